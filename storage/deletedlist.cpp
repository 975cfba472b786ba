#include "storage/deletedlist.h"

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/kstringarray.h"
#include "foundation/memblock.h"
#include "foundation/strconv.h"

namespace {

constexpr char16_t kLockName[] = u"OrvantaSetDeletedArchiveListLock";
constexpr char16_t kListFile[] = u"deleted_files.dat";

KString LockName(const IBackupStorageHost *host) {
  KString name(kLockName);
  if (host != nullptr) name += host->GetSetName();
  return name;
}

// The text as the file keeps it: through the ANSI code page and back, so that a character the
// code page cannot hold compares as the '?' that was written for it.
KString AsStored(const KString &text) {
  const CImmutableANSIString bytes(static_cast<const char16_t *>(text), 0);
  return KString::GetStringFromANSI(bytes, 0);
}

}  // namespace

CDeletedArchiveList::CDeletedArchiveList(IBackupStorageHost *host)
    : m_Lock(LockName(host), 1),
      m_Path(host != nullptr ? host->GetCatalogFN(kListFile) : KString()) {}

CDeletedArchiveList::~CDeletedArchiveList() = default;

KString CDeletedArchiveList::GetBareName(const KString &name) {
  int slash = name.ReverseFind(u'/');
  if (slash < 0) slash = name.ReverseFind(u'\\');
  return slash < 0 ? name : name.Mid(slash + 1);
}

bool CDeletedArchiveList::Add(const KString &name) {
  if (m_Path.IsEmpty()) return false;
  CLockGuard<CLockSemaphore> guard(m_Lock);
  // A list cut by a crash may end inside its last line: the name goes on a line of its own, or
  // it would join that line and neither name would be found again.
  bool lineEnded = true;
  _stat64 st{};
  if (CFileAPI::stat(m_Path, &st) == 0 && st.st_size > 0) {
    CAutoCloseFileHandle list(CFileAPI::open_rb(m_Path));
    char last = 0;
    lineEnded = list.IsOK() && list.seek(st.st_size - 1, 0) == st.st_size - 1 &&
                list.read(&last, 1) == 1 && last == '\n';
  }
  CAutoCloseFileHandle file(CFileAPI::open(
      m_Path,
      CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_APPEND | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_BINARY,
      CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return false;
  KString line = lineEnded ? KString() : KString(u"\r\n");
  line += GetBareName(name);
  line += u"\r\n";
  const CImmutableANSIString bytes(static_cast<const char16_t *>(line), 0);
  const int length = bytes.GetLength();
  return file.write(bytes.GetData(), static_cast<unsigned>(length)) == length;
}

bool CDeletedArchiveList::Contains(const KString &name) {
  if (m_Path.IsEmpty()) return false;
  CLockGuard<CLockSemaphore> guard(m_Lock);
  _stat64 st{};
  if (CFileAPI::stat(m_Path, &st) != 0 || st.st_size == 0) return false;
  CDynamicMemoryBlock data;
  if (!data.AppendFile(m_Path)) return false;
  // Zero bytes (where a crash left a block of the file unwritten) end a line like a line end,
  // so that the names behind them are read too.
  BYTE *bytes = data.GetData();
  for (DWORD i = 0; i < data.GetSize(); ++i)
    if (bytes[i] == 0) bytes[i] = '\n';
  if (!data.Append("", 1)) return false;
  const KString text =
      KString::GetStringFromANSI(reinterpret_cast<const char *>(data.GetData()), 0);
  // Whole lines only: "b_1.zip" in the list must not make "_1.zip" look deleted.
  KStringArray lines;
  text.DivideOnParts(lines, u'\n');
  for (int i = 0; i < lines.GetSize(); ++i) lines[i].TrimRight(u'\r');
  const KString wanted = AsStored(GetBareName(name));
  if (wanted.IsEmpty()) return false;
  return lines.FindNoCase(wanted) >= 0;
}
