// The FTP copy destination: a mirror of the set's source files below the set's folder on an FTP
// server, with the storage catalog of the files mirrored.
#include "storage/ftpcopystorage.h"

#include "engine/processmessage.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/platform/lasterror.h"
#include "storage/storagefactory.h"
#include "storage/storagehost.h"

namespace pf = custrel::platform;

namespace {

// The room of one mirrored path beyond the root's and the name's length.
constexpr int kMirrorPathRoom = 33000;
// Folders deeper than this below the mirror root are not walked (a server's looping links).
constexpr int kMaxScanDepth = 64;

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

namespace custrel::storage {

void RegisterFtpCopyStorage() {
  RegisterStorageMaker(StorageKind::FtpCopy, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageFtpCopy(info);
  });
}

}  // namespace custrel::storage

CBackupStorageFtpCopy::CBackupStorageFtpCopy(CBackupStorageInfo &info) : CBackupStorageFtp(info) {}

CBackupStorageFtpCopy::~CBackupStorageFtpCopy() { CBackupStorage::Close(); }

int CBackupStorageFtpCopy::DoOpen(KStringArray &errors) {
  m_CatalogFile = CFileHandle();
  return CBackupStorageFtp::DoOpen(errors);
}

int CBackupStorageFtpCopy::DownloadCurrentFile(const char16_t *, KStringArray &errors) {
  errors.Add(u"No implemented");
  return 0;
}

int CBackupStorageFtpCopy::ProcessBackupFile(const char16_t *source, const char16_t *name,
                                             CFileToBackupInfo *info, int &flag, void *, KString &,
                                             KStringArray &errors) {
  flag = 0;
  if (name == nullptr) name = u"";
  m_MirrorRoot = GetFullFTPPath();
  // A name that climbs out of the mirror would write into another set's folder or elsewhere on
  // the account.
  if (IsNameBelowRoot(name) == 0) {
    errors.Add(GetSystemErrorText(pf::ERROR_INVALID_NAME));
    return 0;
  }
  size_t nameLength = 0;
  while (name[nameLength] != 0) ++nameLength;
  char16_t *out = m_PathBuffer.GetBuffer(static_cast<int>(
      static_cast<size_t>(m_MirrorRoot.GetLength()) + nameLength + kMirrorPathRoom));
  if (out == nullptr) {
    errors.Add(GetSystemErrorText(pf::ERROR_NOT_ENOUGH_MEMORY));
    return 0;
  }
  GenerateTargetFileNameFromPathName(out, name, m_MirrorRoot, u'/');
  m_PathBuffer.ReleaseBuffer();
  const KString remote(m_PathBuffer);
  if (source != nullptr && *source != 0) {
    CPlainCallbackContext progress;
    progress.Host = GetStorageHost();
    CFTPclient::CMoveFileInfo record(CFTPclient::UPLOAD);
    record.Callback = &CBackupStorage::CopyPlainCallback;
    record.Context = &progress;
    m_Client.ClearMessages();
    if (remote.Right(1) == u"/") {
      m_Client.CreateDirectoryW(remote);
    } else if (m_Client.MoveFileW(remote, source, record) == 0) {
      // The first file of a folder finds no folder yet: make it and try once more.
      const int slash = remote.ReverseFind(u'/');
      if (slash > 0) m_Client.CreateDirectoryW(remote.Left(slash));
      m_Client.ClearMessages();
      if (m_Client.MoveFileW(remote, source, record) == 0) {
        const KStringArray &messages = m_Client.GetMessages();
        for (int i = 0; i < messages.GetSize(); ++i) errors.Add(messages[i]);
        if (messages.GetSize() == 0) errors.Add(u"The file could not be sent to the server.");
        return 0;
      }
    }
  }
  const KString line = FormatCatalogFileLine(info, name);
  if (!line.IsEmpty()) m_CatalogLines.Add(line);
  return 1;
}

int CBackupStorageFtpCopy::SendFile(const char16_t *localFile, const char16_t *targetName,
                                    const char16_t *, KStringArray &errors) {
  if (IsCatalogFile(targetName) == 0) return 1;
  if (SaveCatalogFile(m_CatalogLines, localFile) == 0) {
    // The version line the failed save put first is taken out again for the next try.
    if (m_CatalogLines.GetSize() > 0 && m_CatalogLines[0] == u"VERSION 2")
      m_CatalogLines.RemoveAt(0);
    const DWORD error = pf::GetLastError();
    errors.Add(GetSystemErrorText(error != 0 ? error : pf::ERROR_WRITE_FAULT));
    return 0;
  }
  m_CatalogLines.RemoveAll();
  return 1;
}

void CBackupStorageFtpCopy::ScanFTPDirectory(const char16_t *folder, int depth) {
  if (folder == nullptr || depth > kMaxScanDepth) return;
  // A derived class may scan before any file was mirrored.
  if (depth == 0) m_MirrorRoot = GetFullFTPPath();
  if (SendProcessMessage(PM_GO_ON, 0) == 0) return;
  ClassLinkList2<CFTPclient::CFileInfo> entries;
  if (m_Client.ChangeDirectory(folder, 0) == 0 ||
      m_Client.ListCurrentDirectory(entries, nullptr,
                                    CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS) == 0)
    return;
  const KString remoteFolder(folder);
  KString below = remoteFolder.GetLength() > m_MirrorRoot.GetLength()
                      ? remoteFolder.Mid(m_MirrorRoot.GetLength())
                      : KString();
  while (!below.IsEmpty() && below[0] == u'/') below = below.Mid(1);
  if (!below.IsEmpty()) below += u'/';
  for (auto *e = entries.GetFirst(); e != nullptr; e = entries.GetNext()) {
    if (IsPlainEntryName(e->Name) == 0) continue;
    const KString relative = below + e->Name;
    KString local;
    if (relative.GetLength() >= 2 && IsAsciiLetter(relative[0]) && relative[1] == u'/')
      local.Format(u"%C:%C%s", relative[0], u'\\', relative.Mid(2));
    else if (relative.GetLength() == 1 && IsAsciiLetter(relative[0]))
      local.Format(u"%C:%C", relative[0], u'\\');
    else
      local.Format(u"\\\\%s", relative);
    local.Replace(u"/", u"\\");
    int64_t modified = KDateUtil::SystemTimeToTime(e->DateTime);
    _stat64 st{};
    if (CFileAPI::stat(local, &st) == 0) modified = st.st_mtime;
    if (e->IsFolder) local.CheckCorrectPath();
    WriteCatalogFileLine(m_CatalogFile, FormatCatalogFileLine(static_cast<uint64_t>(modified),
                                                              e->Size, 0, 0, local, nullptr));
    if (SendProcessMessage(PM_GO_ON, 0) == 0) break;
    if (e->IsFolder) {
      KString sub;
      sub.Format(u"%s/%s", remoteFolder, e->Name);
      ScanFTPDirectory(sub, depth + 1);
    }
  }
}
