// The destination factory's table: which kind a description selects, the makers that the
// destination files enter, and the tests' maker in front of them.
#include "storage/storagefactory.h"

#include <array>
#include <atomic>
#include <mutex>

#include "foundation/fileutil.h"
#include "storage/storageinfo.h"

namespace custrel::storage {

namespace {

std::atomic<StorageFactory> g_StorageFactory{nullptr};

// The table and the once-flag of its registrations belong to the loaded library and go with it,
// so a reload registers again.
struct CMakerTable {
  std::array<std::atomic<StorageFactory>, kStorageKindCount> Makers{};
  std::once_flag Registered;
};

CMakerTable &MakerTable() {
  static CMakerTable table;
  return table;
}

void RegisterBuiltKinds() {
#define CUSTREL_CALL_STORAGE_REGISTRATION(name) Register##name##Storage();
  CUSTREL_STORAGE_REGISTRATIONS(CUSTREL_CALL_STORAGE_REGISTRATION)
#undef CUSTREL_CALL_STORAGE_REGISTRATION
}

bool StartsWithNoCase(const KString &text, const KString &prefix) {
  return text.GetLength() >= prefix.GetLength() &&
         CompareStringsNoCaseLen(text, prefix, static_cast<unsigned>(prefix.GetLength())) == 0;
}

}  // namespace

StorageFactory SetStorageFactory(StorageFactory factory) {
  return g_StorageFactory.exchange(factory);
}

StorageFactory GetStorageFactory() { return g_StorageFactory.load(); }

StorageFactory RegisterStorageMaker(StorageKind kind, StorageFactory maker) {
  const int index = static_cast<int>(kind);
  if (kind == StorageKind::None || index < 0 || index >= kStorageKindCount) return nullptr;
  return MakerTable().Makers[static_cast<size_t>(index)].exchange(maker);
}

StorageFactory GetStorageMaker(StorageKind kind) {
  CMakerTable &table = MakerTable();
  std::call_once(table.Registered, &RegisterBuiltKinds);
  const int index = static_cast<int>(kind);
  if (kind == StorageKind::None || index < 0 || index >= kStorageKindCount) return nullptr;
  return table.Makers[static_cast<size_t>(index)].load();
}

StorageKind GetStorageKind(const CBackupStorageInfo &info) {
  switch (info.StorageType) {
    case CBackupStorageInfo::STORAGE_DISK:
      // A folder that names a CD/DVD writer unit ("CD:" and the unit's title).
      return StartsWithNoCase(info.DiskDevice.Folder, KString(u"CD:")) ? StorageKind::DiskWriter
                                                                       : StorageKind::Disk;
    case CBackupStorageInfo::STORAGE_TAPE:
      return info.Tape.Host.IsEmpty() ? StorageKind::AspiTape : StorageKind::NetworkTape;
    case CBackupStorageInfo::STORAGE_FTP: {
      // The prefixes are tested in this order; any other server text is plain FTP.
      const KString &server = info.FTPLogon.Host;
      if (StartsWithNoCase(server, CBackupStorageInfo::STORAGE_PREFIX_AMAZON))
        return StorageKind::AmazonS3;
      if (StartsWithNoCase(server, CBackupStorageInfo::STORAGE_PREFIX_AZURE))
        return StorageKind::Azure;
      if (StartsWithNoCase(server, CBackupStorageInfo::STORAGE_PREFIX_GOOGLE))
        return StorageKind::Google;
      return StorageKind::Ftp;
    }
    case CBackupStorageInfo::STORAGE_SMTP: return StorageKind::Smtp;
    case CBackupStorageInfo::STORAGE_SYSMAIL: return StorageKind::SysMail;
    case CBackupStorageInfo::STORAGE_COPY: return StorageKind::Copy;
    case CBackupStorageInfo::STORAGE_FTP_COPY: return StorageKind::FtpCopy;
    default: return StorageKind::None;
  }
}

}  // namespace custrel::storage
