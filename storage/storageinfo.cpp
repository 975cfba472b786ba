#include "storage/storageinfo.h"

#include <atomic>

#include "storage/backupstorage.h"
#include "storage/storagefactory.h"

const KString CBackupStorageInfo::STORAGE_PREFIX_AMAZON(u"aws://");
const KString CBackupStorageInfo::STORAGE_PREFIX_AZURE(u"azu://");
const KString CBackupStorageInfo::STORAGE_PREFIX_GOOGLE(u"gs://");

namespace {

constexpr int kDefaultTapePort = 5370;

std::atomic<custrel::storage::StorageFactory> g_StorageFactory{nullptr};

}  // namespace

namespace custrel::storage {

StorageFactory SetStorageFactory(StorageFactory factory) { return g_StorageFactory.exchange(factory); }

StorageFactory GetStorageFactory() { return g_StorageFactory.load(); }

}  // namespace custrel::storage

CBackupStorageInfo::CBackupStorageInfo()
    : StorageType(STORAGE_DISK), HardwareCompression(1), m_pBackupSet(nullptr),
      m_pStorage(nullptr) {
  Tape.Port = kDefaultTapePort;
}

CBackupStorageInfo::CBackupStorageInfo(const CBackupStorageInfo &other)
    : StorageType(other.StorageType), Security(other.Security),
      ArchiveFileName(other.ArchiveFileName), HardwareCompression(other.HardwareCompression),
      DiskDevice(other.DiskDevice), Mail(other.Mail), FTPLogon(other.FTPLogon),
      SystemMail(other.SystemMail), Tape(other.Tape), m_pBackupSet(other.m_pBackupSet),
      m_pStorage(nullptr) {}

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
  m_pBackupSet = other.m_pBackupSet;
  return *this;
}

CBackupStorageInfo::~CBackupStorageInfo() { CloseStorage(); }

CBackupStorage *CBackupStorageInfo::OpenStorage(KStringArray &errors) {
  if (IsNeedSend() == 0) {
    errors.Add(u"Storage isn't configured to be opened.");
    return nullptr;
  }
  CloseStorage();
  const custrel::storage::StorageFactory factory = custrel::storage::GetStorageFactory();
  CBackupStorage *storage = factory != nullptr ? factory(*this) : nullptr;
  if (storage == nullptr) {
    KString text;
    text.Format(u"Unknown storage type - %d. Contact support!", static_cast<int>(StorageType));
    errors.Add(text);
    return nullptr;
  }
  if (storage->Open(errors) == 0) {
    delete storage;
    return nullptr;
  }
  m_pStorage = storage;
  return storage;
}

void CBackupStorageInfo::CloseStorage() {
  CBackupStorage *storage = m_pStorage;
  if (storage == nullptr) return;
  m_pStorage = nullptr;
  storage->Close();
  delete storage;
}

void CBackupStorageInfo::AssociateBackupSet(CDirInfo *set) {
  m_pBackupSet = set;
  m_pStorage = nullptr;
}

int CBackupStorageInfo::IsRemoteStorage() const { return StorageType != STORAGE_NONE ? 1 : 0; }

int CBackupStorageInfo::IsNeedSend() const {
  switch (StorageType) {
    case STORAGE_DISK:
    case STORAGE_COPY:
      // Paths take '/' as a separator as well as '\'.
      return DiskDevice.Folder.Find(u'\\') >= 0 || DiskDevice.Folder.Find(u'/') >= 0 ? 1 : 0;
    case STORAGE_TAPE:
      return Tape.DeviceName.IsEmpty() ? 0 : 1;
    case STORAGE_FTP:
    case STORAGE_FTP_COPY:
      return FTPLogon.IsHasAllFields();
    case STORAGE_SMTP:
      return !Mail.SMTPServer.IsEmpty() && !Mail.Recipients.IsEmpty() ? 1 : 0;
    case STORAGE_SYSMAIL:
      return SystemMail.Recipients.IsEmpty() ? 0 : 1;
    default:
      return 0;
  }
}

int CBackupStorageInfo::IsNeedFTPSend() const {
  return StorageType == STORAGE_FTP && IsNeedSend() != 0 ? 1 : 0;
}
