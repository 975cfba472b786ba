// The FTP storage processor: the recursive scan from the account's home folder, deletes, and the
// receipt of what the folder processor sends.
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/settings.h"
#include "net/ftpclient.h"
#include "storage/ftpstorage.h"
#include "storage/storageprocessors.h"

namespace {

// Listings of a looping server (links to parents) end here.
constexpr int kMaxDepth = 64;

// An empty folder becomes "/", and a folder that ends in a slash comes back unchanged. ScanFolder
// relies on this form twice: it compares whole paths with the two roots, and it appends entry
// names with no separator of its own.
KString WithSlash(const KString &folder) {
  if (!folder.IsEmpty() && folder[folder.GetLength() - 1] == u'/') return folder;
  return folder + u"/";
}

// The name must be longer than the extension, so a file called just ".iso" does not count.
bool HasExtensionNoCase(const KString &name, const char16_t *extension) {
  const int n = KString::SafeStrlen(extension);
  return name.GetLength() > n && CompareStringsNoCase(name.Right(n), extension) == 0;
}

// A name of a listing that names one entry of the folder listed (a server's name holding a
// separator, or naming the folder or its parent, would lead the walk elsewhere).
bool IsPlainEntry(const KString &name) { return IsPlainFileName(name) != 0; }

}  // namespace

CFTPStorageProcessor::CFTPStorageProcessor(CFTPclient &client, const KString &productRoot,
                                           const KString &databaseRoot, const KString &setsFolder,
                                           CBackupStorageProcessorCallback &callback)
    : CBackupStorageProcessor(callback),
      m_Client(client),
      m_ProductRoot(WithSlash(productRoot)),
      m_DatabaseRoot(WithSlash(databaseRoot)),
      m_SetsFolder(WithSlash(setsFolder)) {}

// m_SetsFolder already ends in a slash, so the set's name follows directly.
KString CFTPStorageProcessor::GetRemoteFolder(const CSetInfo &set) const {
  return m_SetsFolder + set.GetName();
}

// The walk starts at the home folder with no set, so TotalBytes covers the whole account and not
// just the sets. The product and database subtotals are filled in when the walk passes those
// folders.
void CFTPStorageProcessor::Scan(CStorageInfo &info) {
  info.TotalBytes = ScanFolder(WithSlash(m_Client.GetHomeFolder()), info, nullptr, 0);
}

// Returns the bytes of the folder with its subfolders, or 0 for a folder that is too deep or
// cannot be entered or listed. A set starts directly below one of the two roots. Folders further
// down get a null set, so their files count in the totals but are added to no set.
uint64_t CFTPStorageProcessor::ScanFolder(const KString &folder, CStorageInfo &info, CSetInfo *set,
                                          int depth) {
  const bool product = CompareStringsNoCase(folder, m_ProductRoot) == 0;
  const bool database = CompareStringsNoCase(folder, m_DatabaseRoot) == 0;
  const bool root = product || database;
  ClassLinkList2<CFTPclient::CFileInfo> listing;
  if (depth > kMaxDepth || m_Client.ChangeDirectory(folder, 0) == 0 ||
      m_Client.ListCurrentDirectory(
          listing, nullptr,
          CFTPclient::LIST_FILES | CFTPclient::LIST_FOLDERS | CFTPclient::LIST_EMPTY_FIRST) == 0)
    return 0;
  uint64_t total = 0;
  for (auto *node = listing.GetHeadNode(); node != nullptr; node = node->next) {
    const CFTPclient::CFileInfo &entry = *node->item;
    if (!IsPlainEntry(entry.Name)) continue;
    if (entry.IsFolder != 0) {
      CSetInfo *inner = nullptr;
      if (root) {
        // A folder with an old-files suffix is an older session of the set it names.
        KString name = entry.Name;
        // The suffix takes 17 characters, and the name must be longer so that a set name remains:
        // "Docs 05.03.2024 14.30" becomes "Docs".
        if (name.GetLength() > 17 && CBackupStorageFtp::IsOldFilesPrefix(name.Right(17)) != 0)
          name = name.Left(name.GetLength() - 17);
        inner = info.AddSetSize(name, 0);
      }
      total += ScanFolder(folder + entry.Name + u"/", info, inner, depth + 1);
      // The folder itself is listed after its files with size 0, since its bytes are already
      // counted. DeleteFileW can take this path, as it tries a folder too.
      if (inner != nullptr) inner->AddArchive(folder + entry.Name, 0);
    } else {
      const int64_t size = static_cast<int64_t>(entry.Size);
      total += entry.Size;
      if (set != nullptr) {
        set->AddUsed(size);
        set->AddArchive(folder + entry.Name, size);
      }
      if (root && HasExtensionNoCase(entry.Name, u".iso")) info.ImageFileBytes += entry.Size;
      if (root && CompareStringsNoCase(entry.Name, CBackupFileNames::REPAIR_DATABASE_FILE) == 0)
        info.AddRepairFile(folder + entry.Name);
    }
    // A cancelled scan still returns and stores the part counted so far.
    if (IsCancelled() != 0) break;
  }
  if (product) info.ProductFolderBytes = total;
  if (database) info.DatabaseFolderBytes = total;
  return total;
}

// The last reply stands in when the client gathered no messages, so the exception carries a text.
// Callers clear the messages before their first command, which keeps older ones out of it.
void CFTPStorageProcessor::ThrowClientError() {
  KStringArray texts = m_Client.GetMessages();
  if (texts.GetSize() == 0) texts.Add(m_Client.GetLastReply());
  throw Exception(texts);
}

void CFTPStorageProcessor::DeleteFileW(const CSetInfo &, const CArchive &archive) {
  m_Client.ClearMessages();
  // The archive does not say whether it is a file or a folder, so the file delete is tried first
  // and the folder delete second.
  if (m_Client.DeleteFileW(archive.GetFileName()) != 0) return;
  if (m_Client.DeleteFolder(archive.GetFileName()) != 0) return;
  // Neither went: the caller must not report the archive as removed.
  ThrowClientError();
}

void CFTPStorageProcessor::UploadFile(CBackupStorageProcessor &, const CSetInfo &,
                                      const CArchive &) {
  ThrowNotImplementedException();
}

void CFTPStorageProcessor::DownloadFile(CBackupStorageProcessor &, const CSetInfo &,
                                        const CArchive &) {
  ThrowNotImplementedException();
}

// CDiskStorageProcessor::UploadFile calls this once it finds that its target is an FTP processor.
void CFTPStorageProcessor::SendArchive(const CSetInfo &set, const CArchive &archive) {
  m_Client.ClearMessages();
  const KString &local = archive.GetFileName();
  _stat64 st{};
  if (CFileAPI::stat(local, &st) != 0) ThrowFileNotFound();
  // The disk scan lists folders as archives too; they are passed over without an error.
  if ((st.st_mode & 0x4000) != 0) return;
  CFTPclient::CMoveFileInfo transfer(CFTPclient::UPLOAD);
  // The upload names the archive without a path, so it must not run unless the change to the set's
  // folder succeeded.
  const bool sent = m_Client.ChangeDirectory(GetRemoteFolder(set), 1) != 0 &&
                    m_Client.MoveFileW(archive.GetName(), local, transfer) != 0;
  if (!sent) ThrowClientError();
  m_Client.ChangeDirectory(m_Client.GetHomeFolder(), 0);
}
