// The Azure and Google destinations over the cloud-storage libraries: the loaded library, the
// set's container, its stubs and session folders, the transfers and the operations of the
// storage processors.
#include "storage/azurestorage.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <mutex>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/dynlib.h"
#include "foundation/platform/localtime.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"
#include "storage/storagefactory.h"
#include "storage/storagehost.h"
#include "storage/storageinfo.h"

namespace pf = custrel::platform;
using custrel::settings::HostValue;

namespace {

// These settings name a library file to load in place of the defaults below. LibraryPath reads
// them each time a storage object is made, copied or assigned to.
constexpr char16_t kAzureLibrarySetting[] = u"AzureStorageLibrary";
constexpr char16_t kGoogleLibrarySetting[] = u"GoogleStorageLibrary";
constexpr char16_t kAzureLibrary[] = u"libcustrelazure.so";
constexpr char16_t kGoogleLibrary[] = u"libcustrelcloudfolder.so";
// The fixed limit for the storage processors' transfers, which do not derive one from the size as
// SendFile and DownloadCurrentFile do.
constexpr uint32_t kProcessorTimeout = 86400;
constexpr uint32_t kNotEnoughMemory = 8;

// What one library call reports; the call failed exactly when an error text arrived.
class AzureCallback final : public IStorageOperationCallback {
 public:
  // A null text is still added, as an empty one, because Failed() goes by the number of entries
  // alone.
  void OnError(const char16_t *text) override { Errors.Add(text != nullptr ? text : u""); }
  // Each call adds one entry to Items and one to Milliseconds, so an index means the same blob in
  // both. RestartFileListPosition relies on that when it sorts.
  void OnItem(const char16_t *name, uint64_t size, uint32_t, const SYSTEMTIME *modified) override {
    CBackupStorageAzure::ItemInfo item;
    item.Name = name != nullptr ? name : u"";
    item.Size = size;
    if (modified != nullptr) {
      item.Modified = KDateUtil::SystemTimeToTime(*modified);
      Milliseconds.push_back(modified->wMilliseconds);
    } else {
      Milliseconds.push_back(0);
    }
    Items.push_back(item);
  }
  void OnFolder(const char16_t *name) override { Folders.Add(name != nullptr ? name : u""); }

  bool Failed() const { return Errors.GetSize() > 0; }
  // Appends, so texts that the caller already collected stay in front.
  void HandOn(KStringArray &errors) const {
    for (int i = 0; i < Errors.GetSize(); ++i) errors.Add(Errors[i]);
  }

  KStringArray Errors;
  std::vector<CBackupStorageAzure::ItemInfo> Items;
  // The sub-second part of each item's time, for its place in the time order.
  std::vector<uint16_t> Milliseconds;
  KStringArray Folders;
};

// A full backup's stub: "full_backup_YYYYMMDD_HHMM.txt".
bool IsStub(const KString &name) {
  // The length is 12 for the prefix, 13 for date and time with their underscore, and 4 for the
  // ending, which therefore starts at 25. RestartFileListPosition cuts the date out by fixed
  // offsets, so this length check must hold first.
  return name.GetLength() == 29 && CompareStringsNoCaseLen(name, u"full_backup_", 12) == 0 &&
         CompareStringsNoCase(name.Mid(25), u".txt") == 0;
}

// Turns a listing path back into the blob's name: "Docs/Docs 05.03.2024 14.07/a.zip" gives
// "a.zip".
KString AfterLastSlash(const KString &name) { return name.Mid(name.ReverseFind(u'/') + 1); }

// The setting wins when it holds text; without a settings database, or with an empty value, the
// fallback is used.
KString LibraryPath(const KString &setting, const KString &fallback) {
  KString file = pConfDB != nullptr ? pConfDB->GetValue(setting) : KString();
  if (file.IsEmpty()) file = fallback;
  // A bare file name lies in the module folder.
  if (file.Find(u'\\') < 0 && file.Find(u'/') < 0) return GetModuleFolderFileName(file);
  return file;
}

// The setting counts in units of 1048576 bytes: 32 gives 33554432. A value of 0, or no settings
// database, gives the fallback, which is already in bytes.
uint64_t VolumeSize(const char16_t *setting, uint64_t fallback) {
  const int64_t megabytes =
      pConfDB != nullptr
          ? custrel::LeadingInt64(static_cast<const char16_t *>(pConfDB->GetValue(setting)),
                                  custrel::DecimalBlanks::kC)
          : 0;
  const int64_t size = megabytes * 1048576;
  return size != 0 ? static_cast<uint64_t>(size) : fallback;
}

}  // namespace

// The destination's state: the library, the open service and the listing with its position.
class CAzureData : public StorageAPIFacade {
 public:
  using StorageAPIFacade::StorageAPIFacade;

  // Null while closed. It comes from this library's GetFileService and has to go back through the
  // same library's FreeFileService before the library is unloaded.
  IFileService *Service = nullptr;
  // Names here are full display paths, "set/folder/blob", not the names that the service knows.
  std::vector<CBackupStorageAzure::ItemInfo> Listing;
  // Index of the item that GetNextFileName hands out next; equal to the listing's size once all
  // are out.
  size_t Next = 0;
  // Index of the item handed out last, on which DownloadCurrentFile and DeleteCurrentFile work; -1
  // until GetNextFileName has moved onto one.
  long Current = -1;
};

// A library that does not load, or lacks an entry point, raises no error here. Callers have to ask
// IsUsable() before they call through the function members.
StorageAPIFacade::StorageAPIFacade(const KString &libraryFile) {
  Module = pf::LoadModule(libraryFile);
  if (Module == nullptr) return;
  auto entry = [this](const char *name, auto &function) {
    void *symbol = pf::ModuleSymbol(Module, name);
    // The address is copied bytewise because C++ does not guarantee a cast from an object pointer
    // to a function pointer. A symbol that is not found leaves the member as it was.
    if (symbol != nullptr) std::memcpy(&function, &symbol, sizeof symbol);
  };
  entry(CUSTREL_CLOUD_GET_FILE_SERVICE, GetFileService);
  entry(CUSTREL_CLOUD_FREE_FILE_SERVICE, FreeFileService);
  entry(CUSTREL_CLOUD_LIST_FILE_SERVICES, ListFileServices);
}

// Unloading takes the library's code away, so a service obtained from it must have been freed by
// now.
StorageAPIFacade::~StorageAPIFacade() { pf::FreeModule(Module); }

// Every set's container name starts with this. GetSetFolders lists containers by it and cuts it
// off again, so changing it would hide the containers that already exist.
const KString CBackupStorageAzure::ContainerPrefix(u"backupset");

namespace custrel::storage {

// Ties both storage kinds to their classes. Each maker returns a newly allocated object.
void RegisterAzureStorage() {
  RegisterStorageMaker(StorageKind::Azure, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageAzure(info);
  });
  RegisterStorageMaker(StorageKind::Google, [](CBackupStorageInfo &info) -> CBackupStorage * {
    return new CBackupStorageGoogle(info);
  });
}

}  // namespace custrel::storage

CBackupStorageAzure::CBackupStorageAzure(CBackupStorageInfo &info)
    : CBackupStorageAzure(info, kAzureLibrarySetting, kAzureLibrary, u"Azure") {}

// The shared constructor, through which the Google class passes its own setting, library and type
// name. m_pData is built from the two members before it, so the class must declare them ahead of
// m_pData: members are initialised in declaration order.
CBackupStorageAzure::CBackupStorageAzure(CBackupStorageInfo &info, const char16_t *librarySetting,
                                         const char16_t *defaultLibrary, const char16_t *typeName)
    : CBackupStorage(info, typeName),
      m_LibrarySetting(librarySetting),
      m_DefaultLibrary(defaultLibrary),
      m_pData(std::make_unique<CAzureData>(LibraryPath(m_LibrarySetting, m_DefaultLibrary))) {}

// The copy loads the library for itself and starts closed, with an empty listing: an open service
// has one owner and is not shared.
CBackupStorageAzure::CBackupStorageAzure(const CBackupStorageAzure &other)
    : CBackupStorage(other),
      m_LibrarySetting(other.m_LibrarySetting),
      m_DefaultLibrary(other.m_DefaultLibrary),
      m_pData(std::make_unique<CAzureData>(LibraryPath(m_LibrarySetting, m_DefaultLibrary))) {}

CBackupStorageAzure &CBackupStorageAzure::operator=(const CBackupStorageAzure &other) {
  if (this == &other) return *this;
  // The open service must be freed while the old m_pData, and with it the library it came from,
  // still exists.
  DoClose();
  CBackupStorage::operator=(other);
  m_LibrarySetting = other.m_LibrarySetting;
  m_DefaultLibrary = other.m_DefaultLibrary;
  m_pData = std::make_unique<CAzureData>(LibraryPath(m_LibrarySetting, m_DefaultLibrary));
  return *this;
}

// Close runs in this body because m_pData is still alive here and virtual calls still reach this
// class's overrides; in the base class's destructor neither would hold.
CBackupStorageAzure::~CBackupStorageAzure() { CBackupStorage::Close(); }

CBackupStorageGoogle::CBackupStorageGoogle(CBackupStorageInfo &info)
    : CBackupStorageAzure(info, kGoogleLibrarySetting, kGoogleLibrary, u"Google") {}

// Numbers of the host's texts for this destination; the Google class overrides them with its own.
// An unknown type gives -1.
int CBackupStorageAzure::GetMessageID(MessageType type) const {
  switch (type) {
    case MESSAGE_NO_LIBRARY: return 3525;
    case MESSAGE_BAD_CONTAINER: return 3524;
    case MESSAGE_CONNECTING: return 3526;
  }
  return -1;
}

int CBackupStorageGoogle::GetMessageID(MessageType type) const {
  switch (type) {
    case MESSAGE_NO_LIBRARY: return 3529;
    case MESSAGE_BAD_CONTAINER: return 3528;
    case MESSAGE_CONNECTING: return 3527;
  }
  return -1;
}

// The host's text for the message, or the built-in English one when the host's is empty, so an
// error never goes out blank.
KString CBackupStorageAzure::MessageText(MessageType type, const char16_t *fallback) const {
  const KString text = HostValue(GetMessageID(type));
  return text.IsEmpty() ? KString(fallback) : text;
}

// Checks the finished container name, prefix included. At most 63 characters pass, so after the 9
// of "backupset" a set name has 54 left. Where the replacement symbol is '-', two spaces in a row
// in the set name become "--" and are refused.
bool CBackupStorageAzure::ValidateContainerName(const KString &name) const {
  if (name.GetLength() >= 64 || name.Find(u"--") >= 0) return false;
  const char16_t replacement = GetSpeceReplacementSymbol();
  for (int i = 0; i < name.GetLength(); ++i) {
    const char16_t c = name[i];
    if (c != replacement && std::iswalnum(static_cast<wint_t>(c)) == 0) return false;
  }
  return true;
}

// With '-' as the replacement symbol, "My Docs" becomes "backupsetmy-docs". The lower-casing
// cannot be undone, so GetSetFolders reads the set back as "my docs", which still leads to the
// same container here.
KString CBackupStorageAzure::GetContainerName(const KString &setName) const {
  KString name = ContainerPrefix + setName;
  name.MakeLower();
  name.Replace(u' ', GetSpeceReplacementSymbol());
  return name;
}

// Without a host there is no set name and the bare prefix stands in for it; DoOpen then uses that
// as the container name without prefixing it again.
KString CBackupStorageAzure::GetSetText() const {
  if (IBackupStorageHost *host = GetStorageHost()) return host->GetDisplayDescription();
  return ContainerPrefix;
}

// The library takes account and endpoint as one string. The storage-kind prefix is cut from the
// host, whatever its case; what remains is the endpoint, giving "user@endpoint", or just the user
// when nothing remains.
KString CBackupStorageAzure::GetAccountName() const {
  const KString &server = FTPLogon.Host;
  int prefix = 0;
  for (const KString *kind : {&STORAGE_PREFIX_AZURE, &STORAGE_PREFIX_GOOGLE})
    if (CompareStringsNoCaseLen(server, *kind, static_cast<unsigned>(kind->GetLength())) == 0)
      prefix = kind->GetLength();
  const KString endpoint = server.Mid(prefix);
  if (endpoint.IsEmpty()) return FTPLogon.User;
  return FTPLogon.User + u"@" + endpoint;
}

// One unit for every 32000 bytes, but at least 90: 1000000 bytes give 31 and so 90, 3200000 bytes
// give 100. The upper bound keeps the cast to 32 bits from wrapping. The all-ones size, which is
// what a length of -1 becomes in SendFile's cast, gives 0.
uint32_t CBackupStorageAzure::TransferTimeout(uint64_t size) {
  if (size == ~uint64_t{0}) return 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>(std::max<uint64_t>(size / 32000, 90), UINT32_MAX));
}

// Checks run from the cheapest on: the library and the container name are settled locally before
// the service is contacted. Success leaves the service in m_pData, where the transfer and listing
// methods find it.
int CBackupStorageAzure::DoOpen(KStringArray &errors) {
  if (m_pData == nullptr) {
    errors.Add(GetSystemErrorText(kNotEnoughMemory));
    return 0;
  }
  if (!m_pData->IsUsable()) {
    errors.Add(MessageText(MESSAGE_NO_LIBRARY, u"The cloud-storage library cannot be loaded."));
    return 0;
  }
  const KString container =
      GetStorageHost() != nullptr ? GetContainerName(GetSetText()) : ContainerPrefix;
  if (!ValidateContainerName(container)) {
    errors.Add(MessageText(MESSAGE_BAD_CONTAINER,
                           u"The backup set's name does not make a valid container name."));
    return 0;
  }
  UpdateStatusText(GetMessageID(MESSAGE_CONNECTING));
  AzureCallback callback;
  m_pData->Service =
      m_pData->GetFileService(GetAccountName(), FTPLogon.Password, container, &callback);
  if (callback.Failed()) {
    callback.HandOn(errors);
    // The library may have returned a service along with its error; closing frees it and leaves
    // IsOpened() at 0.
    DoClose();
    return 0;
  }
  return m_pData->Service != nullptr ? 1 : 0;
}

// Clearing the pointer after the free makes a second close do nothing.
void CBackupStorageAzure::DoClose() {
  if (m_pData == nullptr || m_pData->Service == nullptr) return;
  m_pData->FreeFileService(m_pData->Service);
  m_pData->Service = nullptr;
}

int CBackupStorageAzure::IsOpened() {
  return m_pData != nullptr && m_pData->Service != nullptr ? 1 : 0;
}

// Needs an open service and returns 0 without a text when there is none. The upload's outcome is
// read from the callback: no error text means it succeeded.
int CBackupStorageAzure::SendFile(const char16_t *localFile, const char16_t *targetName,
                                  const char16_t *, KStringArray &errors) {
  if (IsOpened() == 0) return 0;
  const int64_t length = GetFileLength(localFile);
  AzureCallback callback;
  m_pData->Service->Upload(targetName, localFile, TransferTimeout(static_cast<uint64_t>(length)),
                           &callback);
  if (!callback.Failed()) return 1;
  callback.HandOn(errors);
  return 0;
}

// For run type 0 a stub blob is put into the container to mark where a full backup begins.
// Containers have no folders of their own here; RestartFileListPosition later makes one session
// folder out of each stub.
int CBackupStorageAzure::PrepareStorageForBackup(int runType, KStringArray &) {
  if (runType == 0) {
    std::tm local{};
    pf::LocalTime64(pf::WallSeconds(), local);
    KString name;
    // 5 March 2024, 14:07 gives "full_backup_20240305_1407.txt". The zero padding keeps the name
    // at the 29 characters that IsStub demands. tm counts years from 1900 and months from 0.
    name.Format(u"full_backup_%04d%02d%02d_%02d%02d.txt", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min);
    // A stub that could not be put costs the listing a session folder, not the backup.
    SendStubFile(name);
  }
  return 1;
}

// With refresh 0 this only rewinds to the start of the listing already held. Otherwise it asks the
// service anew, and a failure returns before the old listing or its position is touched.
int CBackupStorageAzure::RestartFileListPosition(int refresh) {
  if (m_pData == nullptr) return 0;
  if (refresh) {
    if (IsOpened() == 0) return 0;
    AzureCallback callback;
    m_pData->Service->List(&callback);
    if (callback.Failed()) return 0;
    // Oldest first; a stub goes before the blobs of its own second, which its full backup
    // wrote after it.
    std::vector<size_t> order(callback.Items.size());
    // Indices are sorted rather than items, so that items, milliseconds and stub flags stay
    // matched by position.
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<bool> stub(order.size());
    for (size_t i = 0; i < order.size(); ++i) stub[i] = IsStub(callback.Items[i].Name);
    // Seconds decide first, then milliseconds; the stub rule settles only a full tie. Being
    // stable, the sort leaves other ties in the order the library reported.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      const auto &x = callback.Items[a], &y = callback.Items[b];
      if (x.Modified != y.Modified) return x.Modified < y.Modified;
      if (callback.Milliseconds[a] != callback.Milliseconds[b])
        return callback.Milliseconds[a] < callback.Milliseconds[b];
      return stub[a] && !stub[b];
    });
    const KString set = GetSetText();
    // Blobs older than the first stub fall into a folder named like the set itself, as in
    // "Docs/Docs/a.zip".
    KString folder = set + u"/";
    // A refresh replaces the listing: the items are those of this listing alone.
    m_pData->Listing.clear();
    for (size_t index : order) {
      ItemInfo item = callback.Items[index];
      if (stub[index]) {
        const KString &n = item.Name;
        // In "full_backup_20240305_1407.txt" the year starts at 12, the month at 16, the day at
        // 18, the hour at 21 and the minute at 23, so set "Docs" gets the folder "Docs 05.03.2024
        // 14.07/". It holds for every later blob until the next stub.
        folder.Format(u"%s %s.%s.%s %s.%s/", set, n.Mid(18, 2), n.Mid(16, 2), n.Mid(12, 4),
                      n.Mid(21, 2), n.Mid(23, 2));
        // The stub only switches the folder and is not listed itself.
        continue;
      }
      if (CBackupFileNames::IsBackupInformationFile(item.Name)) continue;
      KString full;
      full.Format(u"%s/%s%s", set, folder, item.Name);
      // The blob's own name stays last in the path, because downloads and deletes recover it with
      // AfterLastSlash.
      item.Name = full;
      m_pData->Listing.push_back(item);
    }
  }
  m_pData->Next = 0;
  m_pData->Current = -1;
  return 1;
}

// Steps through the listing made by RestartFileListPosition without contacting the service. Both
// the end of the listing and a cancel return 0.
int CBackupStorageAzure::GetNextFileName(CDiskFileInfo &file, int (*cancelled)(void *),
                                         void *context, int fullPath) {
  if (m_pData == nullptr || m_pData->Next >= m_pData->Listing.size()) return 0;
  // The position moves before the cancel check, so a call after a cancel goes on with the
  // following item.
  m_pData->Current = static_cast<long>(m_pData->Next++);
  if (cancelled != nullptr && cancelled(context)) return 0;
  const ItemInfo &item = m_pData->Listing[static_cast<size_t>(m_pData->Current)];
  file.Name = fullPath ? item.Name : AfterLastSlash(item.Name);
  file.Stat = _stat64{};
  file.Stat.st_size = static_cast<int64_t>(item.Size);
  // The listing carries one time per blob, so it fills all three fields.
  file.Stat.st_mtime = item.Modified;
  file.Stat.st_atime = item.Modified;
  file.Stat.st_ctime = item.Modified;
  return 1;
}

// Works on the item that GetNextFileName handed out last, and returns 0 without a text when there
// is none or the storage is closed.
int CBackupStorageAzure::DownloadCurrentFile(const char16_t *localFile, KStringArray &errors) {
  if (IsOpened() == 0 || m_pData->Current < 0) return 0;
  const ItemInfo &item = m_pData->Listing[static_cast<size_t>(m_pData->Current)];
  if (item.Name.Find(u'/') < 0) return 0;
  AzureCallback callback;
  m_pData->Service->Download(AfterLastSlash(item.Name), localFile, TransferTimeout(item.Size),
                             &callback);
  if (!callback.Failed()) return 1;
  callback.HandOn(errors);
  return 0;
}

// Deletes the blob but leaves the listing and the position alone, so a loop over GetNextFileName
// can go on; the entry disappears with the next refresh.
int CBackupStorageAzure::DeleteCurrentFile() {
  if (IsOpened() == 0 || m_pData->Current < 0) return 0;
  const ItemInfo &item = m_pData->Listing[static_cast<size_t>(m_pData->Current)];
  if (item.Name.Find(u'/') < 0) return 0;
  AzureCallback callback;
  m_pData->Service->Delete(AfterLastSlash(item.Name), &callback);
  return callback.Failed() ? 0 : 1;
}

int CBackupStorageAzure::PurgeBackupStorage(KStringArray &errors) {
  // Every archive that the listing shows goes; a purge that cannot list says so.
  if (RestartFileListPosition(1) == 0) {
    errors.Add(u"The container cannot be listed, so nothing was purged.");
    return 0;
  }
  CDiskFileInfo file;
  int failed = 0;
  // A blob that cannot be deleted is noted and the loop goes on, so one failure does not keep the
  // rest. Stubs and information files are not in the listing and therefore stay in the container.
  while (GetNextFileName(file, nullptr, nullptr, 0) != 0) {
    if (m_pData->Service == nullptr) break;
    const ItemInfo &item = m_pData->Listing[static_cast<size_t>(m_pData->Current)];
    AzureCallback callback;
    m_pData->Service->Delete(AfterLastSlash(item.Name), &callback);
    if (callback.Failed()) {
      KString title;
      title.Format(u"Cannot remove %s", file.Name);
      // The title with the file's name comes first, so that the library's texts after it can be
      // told apart by file.
      errors.Add(title);
      callback.HandOn(errors);
      ++failed;
    }
  }
  return failed == 0 ? 1 : 0;
}

int CBackupStorageAzure::DownloadCatalogFiles(int onlyChanged, KStringArray &files) {
  return DownloadSingleMediaCatalogFiles(onlyChanged, files);
}

// Runs one operation on a set's container through a service opened for it alone. It does not touch
// m_pData->Service, so the storage processors can work on any set without DoOpen. One callback
// gathers the errors of both the opening and the operation.
template <class Operation>
int CBackupStorageAzure::WithSetService(const KString &setName, KStringArray &errors,
                                        Operation operation) {
  if (m_pData == nullptr || !m_pData->IsUsable()) {
    errors.Add(MessageText(MESSAGE_NO_LIBRARY, u"The cloud-storage library cannot be loaded."));
    return 0;
  }
  AzureCallback callback;
  IFileService *service = m_pData->GetFileService(GetAccountName(), FTPLogon.Password,
                                                  GetContainerName(setName), &callback);
  if (!callback.Failed() && service != nullptr) operation(service, callback);
  // Freed whether or not the operation ran or failed, since this function is the service's only
  // owner.
  if (service != nullptr) m_pData->FreeFileService(service);
  if (!callback.Failed()) return 1;
  callback.HandOn(errors);
  return 0;
}

// The callback dies inside WithSetService, so its items are copied out first. They reach the
// caller's list only when the whole call succeeded; a failed listing adds none.
int CBackupStorageAzure::ListSetFolderItems(const KString &setName, ClassLinkList2<ItemInfo> &items,
                                            KStringArray &errors) {
  std::vector<ItemInfo> listed;
  const int result = WithSetService(setName, errors, [&](IFileService *service, auto &callback) {
    service->List(&callback);
    listed = callback.Items;
  });
  if (result != 0)
    for (const ItemInfo &item : listed) items.Add(new ItemInfo(item));
  return result;
}

int CBackupStorageAzure::DoDeleteFile(const KString &setName, const KString &blobName,
                                      KStringArray &errors) {
  return WithSetService(setName, errors, [&](IFileService *service, auto &callback) {
    service->Delete(blobName, &callback);
  });
}

// Only the blob's name is known here, not its size, hence the fixed limit instead of
// TransferTimeout.
int CBackupStorageAzure::DoDownloadFile(const KString &setName, const KString &blobName,
                                        const KString &localPath, KStringArray &errors) {
  return WithSetService(setName, errors, [&](IFileService *service, auto &callback) {
    service->Download(blobName, localPath, kProcessorTimeout, &callback);
  });
}

int CBackupStorageAzure::DoUploadFile(const KString &setName, const KString &blobName,
                                      const KString &localPath, KStringArray &errors) {
  return WithSetService(setName, errors, [&](IFileService *service, auto &callback) {
    service->Upload(blobName, localPath, kProcessorTimeout, &callback);
  });
}

// Set names are recovered from the account's container names. A failure of any kind gives an empty
// list, which callers cannot tell from an account without sets.
KStringArray CBackupStorageAzure::GetSetFolders() {
  KStringArray sets;
  if (m_pData == nullptr || !m_pData->IsUsable()) return sets;
  AzureCallback callback;
  m_pData->ListFileServices(GetAccountName(), FTPLogon.Password, ContainerPrefix, &callback);
  if (callback.Failed()) return sets;
  for (int i = 0; i < callback.Folders.GetSize(); ++i) {
    KString name = callback.Folders[i].Mid(ContainerPrefix.GetLength());
    // The container named by the prefix alone, which DoOpen uses when there is no host, has no set
    // name to show.
    if (name.IsEmpty()) continue;
    name.Replace(GetSpeceReplacementSymbol(), u' ');
    sets.Add(name);
  }
  return sets;
}

// Looks through all sets for the newest repair database and the newest main information file. On
// entry both strings hold the local paths to write to; on return infoFile may be empty.
int CBackupStorageAzure::DownloadRepairInformation(KString &repairFile, KString &infoFile,
                                                   KStringArray &errors) {
  int64_t repairBest = 0, infoBest = 0;
  const KStringArray sets = GetSetFolders();
  for (int s = 0; s < sets.GetSize(); ++s) {
    AzureCallback opened;
    IFileService *service = m_pData->GetFileService(GetAccountName(), FTPLogon.Password,
                                                    GetContainerName(sets[s]), &opened);
    if (opened.Failed() || service == nullptr) {
      opened.HandOn(errors);
      if (service != nullptr) m_pData->FreeFileService(service);
      // A set that does not open reports its errors and is passed over, so the other sets still
      // get their turn.
      continue;
    }
    AzureCallback listed;
    service->List(&listed);
    listed.HandOn(errors);
    for (const ItemInfo &item : listed.Items) {
      KString *target = nullptr;
      int64_t *best = nullptr;
      if (CompareStringsNoCase(item.Name, CBackupFileNames::REPAIR_DATABASE_FILE) == 0) {
        target = &repairFile;
        best = &repairBest;
      } else if (CompareStringsNoCaseLen(
                     item.Name, CBackupFileNames::SHORT_MAIN_INFO_FILE,
                     static_cast<unsigned>(CBackupFileNames::SHORT_MAIN_INFO_FILE.GetLength())) ==
                 0) {
        target = &infoFile;
        best = &infoBest;
      }
      // Blobs timed 100, 300 and 200 in that order lead to two fetches, the second over the first,
      // and the last is skipped. At equal times the one fetched first stays.
      if (target == nullptr || item.Modified <= *best) continue;
      AzureCallback fetched;
      service->Download(item.Name, *target, 0, &fetched);
      fetched.HandOn(errors);
      // The mark rises only after a successful fetch, so when a newer blob fails, an older one met
      // later can still be taken.
      if (!fetched.Failed()) *best = item.Modified;
    }
    m_pData->FreeFileService(service);
  }
  // An information file older than the repair database is dropped. The file has to be removed
  // before its path is emptied.
  if (repairBest > infoBest) {
    RemoveFile(infoFile);
    infoFile.Empty();
  }
  return IsFileExist(repairFile) != 0 || (!infoFile.IsEmpty() && IsFileExist(infoFile) != 0) ? 1
                                                                                             : 0;
}

// The fallback is 32 times 1048576 bytes. As the value is kept, a changed setting takes effect
// only in a new process.
uint64_t CBackupStorageAzure::GetDefaultVolumeSize() {
  // Read once for the process; the once flag keeps threads from filling it at the same time.
  static std::once_flag read;
  static uint64_t size = 0;
  std::call_once(read, [] { size = VolumeSize(u"AzureBackupArchiveSize", 33554432); });
  return size;
}

// Has its own flag and value, apart from the Azure ones, with a fallback of 16 times 1048576
// bytes.
uint64_t CBackupStorageGoogle::GetDefaultVolumeSize() {
  static std::once_flag read;
  static uint64_t size = 0;
  std::call_once(read, [] { size = VolumeSize(u"GoogleBackupArchiveSize", 16777216); });
  return size;
}

// The service is not asked: bytes gets the largest 64-bit value, so a caller that compares it with
// a needed size finds no shortage, and the result is 0.
int CBackupStorageAzure::GetFreeBytes(uint64_t &bytes) {
  bytes = ~uint64_t{0};
  return 0;
}

void CBackupStorageAzure::PerformMainThreadInitialization() {
  // The library sets itself up once on the host's main thread; an empty account reaches no
  // service, and whatever the call reports is of no interest.
  StorageAPIFacade library(LibraryPath(m_LibrarySetting, m_DefaultLibrary));
  // A library that is not there is passed over silently here; DoOpen reports it when the storage
  // is really used.
  if (!library.IsUsable()) return;
  AzureCallback callback;
  library.ListFileServices(u"", u"", nullptr, &callback);
}
