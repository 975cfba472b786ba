// The destination description: its defaults and copies, whether it is complete enough to be
// opened, and the factory that makes, opens and closes its destination.
#include "storage/storageinfo.h"

#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "storage/backupstorage.h"
#include "storage/storagefactory.h"

// GetStorageKind compares these with the start of the FTP server text, without regard to case, to
// tell cloud destinations from plain FTP.
const KString CBackupStorageInfo::STORAGE_PREFIX_AMAZON(u"aws://");
const KString CBackupStorageInfo::STORAGE_PREFIX_AZURE(u"azu://");
const KString CBackupStorageInfo::STORAGE_PREFIX_GOOGLE(u"gs://");

namespace {

constexpr int kDefaultTapePort = 5370;

// The kinds whose main-thread work has run in this process, and the lock over the list. Both
// belong to the loaded library and go with it, so a reload starts with an empty list.
struct CMainThreadInitState {
  CLockSemaphore Lock;
  KStringArray Done;
};

// The state is built on first use, so it doesn't depend on the order in which static objects of
// different files are constructed.
CMainThreadInitState &MainThreadInitState() {
  static CMainThreadInitState state;
  return state;
}

}  // namespace

IBackupStorageHost::~IBackupStorageHost() = default;

// A host that doesn't override these has no commands to run and no running set.
int IBackupStorageHost::RunPreBackupCommands(const char16_t *) { return 0; }
int IBackupStorageHost::IsSetRunning() const { return 0; }

CTapeDeviceInfo::CTapeDeviceInfo() = default;
CTapeDeviceInfo::CTapeDeviceInfo(const CTapeDeviceInfo &other) = default;
CTapeDeviceInfo &CTapeDeviceInfo::operator=(const CTapeDeviceInfo &other) = default;
CTapeDeviceInfo::~CTapeDeviceInfo() = default;

CBackupStorageInfo::CBackupStorageInfo()
    : StorageType(STORAGE_DISK), HardwareCompression(1), m_pHost(nullptr), m_pStorage(nullptr) {
  Tape.Port = kDefaultTapePort;
}

// The open destination isn't copied. Each description deletes its own in CloseStorage, so a shared
// pointer would be deleted twice.
CBackupStorageInfo::CBackupStorageInfo(const CBackupStorageInfo &other)
    : StorageType(other.StorageType),
      Security(other.Security),
      ArchiveFileName(other.ArchiveFileName),
      HardwareCompression(other.HardwareCompression),
      DiskDevice(other.DiskDevice),
      Mail(other.Mail),
      FTPLogon(other.FTPLogon),
      SystemMail(other.SystemMail),
      Tape(other.Tape),
      m_pHost(other.m_pHost),
      m_pStorage(nullptr) {}

// Copies the settings and the host, but leaves m_pStorage alone: a destination already open here
// stays open with its old settings until CloseStorage or the next OpenStorage.
CBackupStorageInfo &CBackupStorageInfo::operator=(const CBackupStorageInfo &other) {
  if (this == &other) return *this;
  StorageType = other.StorageType;
  Security = other.Security;
  ArchiveFileName = other.ArchiveFileName;
  HardwareCompression = other.HardwareCompression;
  DiskDevice = other.DiskDevice;
  Mail = other.Mail;
  FTPLogon = other.FTPLogon;
  SystemMail = other.SystemMail;
  Tape = other.Tape;
  m_pHost = other.m_pHost;
  return *this;
}

CBackupStorageInfo::~CBackupStorageInfo() { CloseStorage(); }

// The caller owns the result: OpenStorage keeps it in m_pStorage, and DoMainThreadInitialization
// deletes it itself. Kind None returns null before an installed maker is asked.
CBackupStorage *CBackupStorageInfo::CreateStorage() {
  namespace cs = custrel::storage;
  const cs::StorageKind kind = cs::GetStorageKind(*this);
  if (kind == cs::StorageKind::None) return nullptr;
  // A maker installed for tests comes first; then the table, where a kind not built yet has no
  // maker and so makes nothing, which reports the unknown type.
  const cs::StorageFactory factory = cs::GetStorageFactory();
  if (factory != nullptr) return factory(*this);
  const cs::StorageFactory maker = cs::GetStorageMaker(kind);
  return maker != nullptr ? maker(*this) : nullptr;
}

// Returns the opened destination, or null with the reason added to errors. The description keeps
// ownership, so callers must not delete the result, and it is valid only until the next
// OpenStorage or CloseStorage.
CBackupStorage *CBackupStorageInfo::OpenStorage(KStringArray &errors) {
  if (IsNeedSend() == 0) {
    errors.Add(u"Storage isn't configured to be opened.");
    return nullptr;
  }
  // Only a complete description gets this far; an incomplete one fails above and leaves an earlier
  // destination open.
  CloseStorage();
  m_pStorage = CreateStorage();
  if (m_pStorage == nullptr) {
    KString text;
    text.Format(u"Unknown storage type - %d. Contact support!", static_cast<int>(StorageType));
    errors.Add(text);
    return nullptr;
  }
  // The dial-up connection must stand before Open tries to reach the server. An empty text means
  // that it worked.
  if (m_pStorage->IsNetworkConnectedStorage() != 0) {
    const KString failure = m_pStorage->OpenDialUpConnection();
    if (!failure.IsEmpty()) {
      errors.Add(failure);
      CloseStorage();
      return nullptr;
    }
  }
  if (m_pStorage->Open(errors) == 0) {
    // Deletes the destination that failed to open and ends its dial-up connection, so m_pStorage
    // never keeps a failed one.
    CloseStorage();
    return nullptr;
  }
  m_pStorage->SetHardwareCompression(HardwareCompression);
  return m_pStorage;
}

void CBackupStorageInfo::CloseStorage() {
  CBackupStorage *storage = m_pStorage;
  if (storage == nullptr) return;
  if (storage->IsOpened() != 0) storage->Close();
  storage->CloseDialUpConnection();
  // Cleared before the delete, so a CloseStorage call made while the destination is being
  // destroyed finds null and returns.
  m_pStorage = nullptr;
  delete storage;
}

void CBackupStorageInfo::DoMainThreadInitialization() {
  CMainThreadInitState &state = MainThreadInitState();
  // The lock is held until the work is done and entered in the list, so two threads can't both do
  // it for the same key.
  CLockGuard<CLockSemaphore> guard(state.Lock);
  CBackupStorage *storage = CreateStorage();
  if (storage == nullptr) return;
  // The key may be a reference into the destination, which is why the delete comes after the last
  // use of it.
  const KString &key = storage->GetKey();
  bool done = false;
  for (int i = 0; i < state.Done.GetSize() && !done; ++i) done = state.Done[i] == key;
  if (!done) {
    storage->PerformMainThreadInitialization();
    state.Done.Add(key);
  }
  delete storage;
}

// Disk destinations count as remote here too; only type none doesn't.
int CBackupStorageInfo::IsRemoteStorage() const { return StorageType != STORAGE_NONE ? 1 : 0; }

// Tells whether the fields that the type needs are filled in, without trying to reach the
// destination. For disk and copy the folder needs a separator: "C:\Backups" passes and "Backups"
// doesn't.
int CBackupStorageInfo::IsNeedSend() const {
  switch (StorageType) {
    case STORAGE_DISK:
    case STORAGE_COPY:
      // Paths take '/' as a separator as well as '\'.
      return DiskDevice.Folder.Find(u'\\') >= 0 || DiskDevice.Folder.Find(u'/') >= 0 ? 1 : 0;
    case STORAGE_TAPE: return Tape.DeviceName.IsEmpty() ? 0 : 1;
    case STORAGE_FTP:
    case STORAGE_FTP_COPY: return FTPLogon.IsHasAllFields();
    case STORAGE_SMTP: return !Mail.SMTPServer.IsEmpty() && !Mail.Recipients.IsEmpty() ? 1 : 0;
    case STORAGE_SYSMAIL: return SystemMail.Recipients.IsEmpty() ? 0 : 1;
    default: return 0;
  }
}

int CBackupStorageInfo::IsNeedFTPSend() const {
  // Type STORAGE_FTP_COPY doesn't count, though it uses the same log-on fields.
  return StorageType == STORAGE_FTP && IsNeedSend() != 0 ? 1 : 0;
}

// Builds a folder beside the program's own and creates it. For "C:\App\bin\tool.exe" and "Data"
// the steps give "C:\App\bin\", then "C:\App\", then "C:\App\Data\". The result ends with a
// backslash, so a file name can be added directly.
KString CBackupStorageInfo::GetLocalStorageFolder(const char16_t *subFolder) {
  KString folder = GetCurrentModuleFileName();
  const int slash = folder.ReverseFind(u'\\');
  folder = slash >= 0 ? folder.Left(slash + 1) : KString();
  // The test takes in the backslash before "bin", so a folder such as "C:\cabin\" isn't cut. Only
  // four characters are removed, which keeps that backslash as the end of the parent folder.
  if (folder.GetLength() > 5 &&
      CompareStringsNoCase(static_cast<const char16_t *>(folder) + folder.GetLength() - 5,
                           u"\\bin\\") == 0)
    folder = folder.Left(folder.GetLength() - 4);
  if (folder.IsEmpty() || folder[folder.GetLength() - 1] != u'\\') folder += u'\\';
  folder += subFolder != nullptr ? subFolder : u"";
  // With a null or empty subfolder the text already ends with a backslash and gets no second one.
  if (folder[folder.GetLength() - 1] != u'\\') folder += u'\\';
  MakeDirectory(folder);
  return folder;
}
