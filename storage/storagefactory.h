// The destination factory's table: the maker of each kind of destination, keyed by the kind that
// a description selects, which each destination file enters through its registration function,
// and a maker that tests install in front of the table.
#pragma once

class CBackupStorage;
class CBackupStorageInfo;

namespace custrel::storage {

// The destination class that a description's storage type (and, for type 1, a folder that names
// a CD/DVD writer, for type 2, the tape host and, for type 3, the server text's prefix) selects.
enum class StorageKind {
  None,  // types 0, 4 and unknown numbers: no destination
  Disk,
  DiskWriter,  // type 1 whose folder begins with "CD:" (without regard to case)
  AspiTape,
  NetworkTape,
  AmazonS3,
  Azure,
  Google,
  Ftp,
  Smtp,
  SysMail,
  Copy,
  FtpCopy,
};
constexpr int kStorageKindCount = static_cast<int>(StorageKind::FtpCopy) + 1;

StorageKind GetStorageKind(const CBackupStorageInfo &info);

// Makes a new, not yet opened destination for the description, or null.
using StorageFactory = CBackupStorage *(*)(CBackupStorageInfo &info);

// Enters the maker of a kind into the table (null takes it out) and returns the one it
// replaces; a later entry for a kind replaces an earlier one. Kind None takes no maker.
StorageFactory RegisterStorageMaker(StorageKind kind, StorageFactory maker);
// The maker of the kind, or null for a kind not built. The first call runs the registration
// functions below, once.
StorageFactory GetStorageMaker(StorageKind kind);

// Installs the maker that comes before the table (null: none) and returns the one it replaces.
// While one is installed, it alone makes the destinations (tests).
StorageFactory SetStorageFactory(StorageFactory factory);
StorageFactory GetStorageFactory();

// The destination files that enter their kinds into the table, one line each, in this order: a
// file defines Register<name>Storage(), which the factory calls once before its first look-up. A
// static archive leaves out an object file that nothing references, and its static constructors
// with it, so the factory calls these functions itself instead of relying on constructors.
#define CUSTREL_STORAGE_REGISTRATIONS(X) \
  X(Disk)                                \
  X(Copy)                                \
  X(Mail)                                \
  X(AmazonS3)                            \
  X(Azure)                               \
  X(Ftp)                                 \
  X(FtpCopy)                             \
  X(NetworkTape)                         \
  X(AspiTape)

#define CUSTREL_DECLARE_STORAGE_REGISTRATION(name) void Register##name##Storage();
CUSTREL_STORAGE_REGISTRATIONS(CUSTREL_DECLARE_STORAGE_REGISTRATION)
#undef CUSTREL_DECLARE_STORAGE_REGISTRATION

}  // namespace custrel::storage
