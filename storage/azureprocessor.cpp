// The cloud-library destinations' storage processor (Azure and Google): the scan of every set
// container of the account, deletes, fetches into a folder processor's folder, and the receipt of
// what the folder processor sends.
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "storage/azurestorage.h"
#include "storage/storageprocessors.h"

namespace {

// The library's texts, or one of our own when it gave none, so that no failure passes unnamed.
KStringArray Reasons(const KStringArray &errors, const char16_t *what, const KString &name) {
  if (errors.GetSize() > 0) return errors;
  KStringArray texts;
  KString text;
  text.Format(u"%s \"%s\" failed.", what, name);
  texts.Add(text);
  return texts;
}

}  // namespace

CAzureStorageProcessor::CAzureStorageProcessor(CBackupStorageAzure &storage,
                                               CBackupStorageProcessorCallback &callback)
    : CBackupStorageProcessor(callback), m_Storage(storage) {}

void CAzureStorageProcessor::Scan(CStorageInfo &info) {
  uint64_t total = 0;
  const KStringArray sets = m_Storage.GetSetFolders();
  for (int s = 0; s < sets.GetSize() && IsCancelled() == 0; ++s) {
    // Every listed set starts with 100 bytes, so that an empty container still shows as a set.
    CSetInfo *set = info.AddSetSize(sets[s], 100);
    ClassLinkList2<CBackupStorageAzure::ItemInfo> items;
    KStringArray errors;
    if (m_Storage.ListSetFolderItems(sets[s], items, errors) == 0) continue;
    for (auto *item = items.GetFirst(); item != nullptr; item = items.GetNext()) {
      const auto size = static_cast<int64_t>(item->Size);
      total += item->Size;
      // A blob name that is not one plain name would place a fetched archive outside the set's
      // local folder: such a blob only counts.
      if (IsPlainFileName(item->Name) == 0) continue;
      set->AddArchive(item->Name, size);
      set->AddUsed(size);
    }
  }
  info.TotalBytes = total;
}

void CAzureStorageProcessor::DeleteFileW(const CSetInfo &set, const CArchive &archive) {
  KStringArray errors;
  if (m_Storage.DoDeleteFile(set.GetName(), archive.GetFileName(), errors) == 0)
    throw Exception(Reasons(errors, u"Deleting the blob", archive.GetFileName()));
}

void CAzureStorageProcessor::UploadFile(CBackupStorageProcessor &, const CSetInfo &,
                                        const CArchive &) {
  ThrowNotImplementedException();
}

void CAzureStorageProcessor::DownloadFile(CBackupStorageProcessor &target, const CSetInfo &set,
                                          const CArchive &archive) {
  auto *disk = dynamic_cast<CDiskStorageProcessor *>(&target);
  if (disk == nullptr) return;
  // The local path is made of names from the service: each must name one entry of its folder.
  const KString &name = archive.GetFileName();
  if (IsPlainFileName(set.GetName()) == 0 || IsPlainFileName(name) == 0)
    throw Exception(KString(u"Invalid filename: ") + name);
  const KString local = disk->GetTargetFileName(set.GetName(), name);
  // The library writes straight into the file it is given: the blob comes beside the target and
  // replaces it only once it came whole, so a failed fetch never cuts a local archive.
  const KString part = GenerateTempFileName(local);
  if (part.IsEmpty()) throw Exception(Reasons({}, u"Making a file beside", local));
  KStringArray errors;
  if (m_Storage.DoDownloadFile(set.GetName(), name, part, errors) == 0) {
    RemoveFile(part);
    throw Exception(Reasons(errors, u"Downloading the blob", name));
  }
  if (DoMoveFile(part, local) == 0) {
    RemoveFile(part);
    throw Exception(Reasons({}, u"Putting in place the file", local));
  }
}

void CAzureStorageProcessor::SendArchive(const CSetInfo &set, const CArchive &archive) {
  const KString &local = archive.GetFileName();
  _stat64 st{};
  if (CFileAPI::stat(local, &st) != 0) ThrowFileNotFound();
  if ((st.st_mode & 0x4000) != 0) return;
  const KString name = GetShortFileName(local);
  KStringArray errors;
  if (m_Storage.DoUploadFile(set.GetName(), name, local, errors) == 0)
    throw Exception(Reasons(errors, u"Uploading the blob", name));
}
