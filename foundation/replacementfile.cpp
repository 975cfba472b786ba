#include "foundation/replacementfile.h"

#include <string>

#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/platform/replacefile.h"

namespace pf = custrel::platform;

int CReplacementFile::Open(const char16_t *target, bool ownerOnly) {
  Abandon();
  m_Target = target;
  m_Temporary = false;
  m_OwnerOnly = ownerOnly;
  if (m_Target.IsEmpty()) return 0;
  if (CFileAPI::find_file_system_by_path(target) != nullptr) {
    m_File = CFileAPI::open_wb(target, CFileAPI::SHARE_DENYWR, 0);
    if (m_File.IsFailed()) return 0;
    m_Written = target;
    return 1;
  }
  // A link keeps leading to the file it names: that file is the one replaced.
  std::u16string resolved;
  if (pf::ResolveReplaceTarget(target, resolved) != 0) return 0;
  m_Target = resolved.c_str();
  const DWORD attributes = CFileAPI::RetrieveFileAttributes(m_Target);
  if (attributes != CFileAPI::BAD_FILE_ATTR) {
    // Only a read-only file is forced open (as a plain write forces it); any other refusal
    // leaves the old file and its attributes as they are.
    const int flags = CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT | CFileAPI::OPEN_RDWR;
    CFileHandle probe = (attributes & FILE_ATTRIBUTE_READONLY) != 0
                            ? CFileAPI::openforce(m_Target, flags, CFileAPI::SHARE_DENYWR, 0)
                            : CFileAPI::open(m_Target, flags, CFileAPI::SHARE_DENYWR, 0);
    if (probe.IsFailed()) return 0;
    CFileAPI::close(probe);
  } else if (!CFileAPI::find_file_system_by_path(m_Target)) {
    ::MakeDirectoryForFile(m_Target);
  }
  pf::RemoveDeadReplacementTemps(m_Target);
  std::u16string temp;
  m_Lock = pf::CreateReplacementTemp(m_Target, temp);
  if (m_Lock < 0) return 0;
  m_Written = temp.c_str();
  m_Temporary = true;
  m_File = CFileAPI::open(m_Written,
                          CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT | CFileAPI::OPEN_RDWR,
                          CFileAPI::SHARE_DENYWR, 0);
  // The file opened must be the one made (and locked) a moment ago.
  if (m_File.IsFailed() || !pf::IsSameOpenFile(m_Lock, CFileAPI::get_oshandle(m_File))) {
    Abandon();
    return 0;
  }
  return 1;
}

int CReplacementFile::Write(const BYTE *bytes, unsigned int size) {
  while (size > 0) {
    const int n = CFileAPI::write(m_File, bytes, size);
    if (n <= 0) return 0;
    bytes += n;
    size -= static_cast<unsigned int>(n);
  }
  return 1;
}

int CReplacementFile::Commit() {
  if (CFileAPI::close(m_File) != 0) return 0;
  if (m_Temporary) {
    const unsigned flags = m_OwnerOnly ? pf::REPLACE_OWNER_ONLY : pf::REPLACE_NEW_FILE_MODE;
    if (pf::MoveFileOverTarget(m_Written, m_Target, flags) != 0) return 0;
    pf::CloseReplacementTemp(m_Lock);
    m_Lock = -1;
  }
  m_Written.Empty();
  return 1;
}

void CReplacementFile::Abandon() {
  if (m_File.IsOK()) CFileAPI::close(m_File);
  if (!m_Written.IsEmpty()) {
    CFileAPI::remove_file(m_Written);
    m_Written.Empty();
  }
  pf::CloseReplacementTemp(m_Lock);
  m_Lock = -1;
}
