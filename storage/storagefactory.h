// The choice of destination class for a description, and a maker that tests (or a kind built
// outside this folder) install in front of the built-in kinds.
#pragma once

class CBackupStorage;
class CBackupStorageInfo;

namespace custrel::storage {

// The destination class that a description's storage type (and, for type 2, the tape host and,
// for type 3, the server text's prefix) selects.
enum class StorageKind {
  None,  // types 0, 4 and unknown numbers: no destination
  Disk,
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
StorageKind GetStorageKind(const CBackupStorageInfo &info);

// Makes a new, not yet opened destination for the description, or null.
using StorageFactory = CBackupStorage *(*)(CBackupStorageInfo &info);

// Installs the maker (null: none) and returns the one it replaces.
StorageFactory SetStorageFactory(StorageFactory factory);
StorageFactory GetStorageFactory();

}  // namespace custrel::storage
