#include "foundation/replacementfile.h"

#include "foundation/fileapi.h"
#include "foundation/platform/random.h"
#include "foundation/platform/replacefile.h"

namespace {

constexpr int kTempNameTries = 16;
constexpr int kNameTaken = 17;  // the run-time library's EEXIST

}  // namespace

int CReplacementFile::Open(const char16_t *target) {
  Abandon();
  m_Target = target;
  m_Temporary = false;
  if (m_Target.IsEmpty()) return 0;
  if (CFileAPI::find_file_system_by_path(target) != nullptr) {
    m_File = CFileAPI::open_wb(target, CFileAPI::SHARE_DENYWR, 0);
    if (m_File.IsFailed()) return 0;
    m_Written = target;
    return 1;
  }
  if (CFileAPI::RetrieveFileAttributes(target) != CFileAPI::BAD_FILE_ATTR) {
    CFileHandle probe = CFileAPI::openforce(
        target, CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT | CFileAPI::OPEN_RDWR,
        CFileAPI::SHARE_DENYWR, 0);
    if (probe.IsFailed()) return 0;
    CFileAPI::close(probe);
  }
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    DWORD tag = 0;
    if (!custrel::platform::GetRandomBytes(&tag, sizeof tag)) return 0;
    KString name;
    name.Format(u"%s.%08X.tmp", static_cast<const char16_t *>(m_Target), tag);
    m_File = CFileAPI::openforce(name,
                                 CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT |
                                     CFileAPI::OPEN_CREAT | CFileAPI::OPEN_EXCL |
                                     CFileAPI::OPEN_RDWR,
                                 CFileAPI::SHARE_DENYWR, 0);
    if (m_File.IsOK()) {
      m_Written = name;
      m_Temporary = true;
      return 1;
    }
    if (m_File.GetLastErrno() != kNameTaken) return 0;  // only a name already taken is tried again
  }
  return 0;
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
  if (m_Temporary && custrel::platform::MoveFileOverTarget(m_Written, m_Target) != 0) return 0;
  m_Written.Empty();
  return 1;
}

void CReplacementFile::Abandon() {
  if (m_File.IsOK()) CFileAPI::close(m_File);
  if (!m_Written.IsEmpty()) {
    CFileAPI::remove_file(m_Written);
    m_Written.Empty();
  }
}
