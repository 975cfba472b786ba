// The factory that makes the destination object of a description's storage type. The kinds of
// destination install theirs here; with none installed, or for a type the factory does not know
// (null), a description cannot be opened.
#pragma once

class CBackupStorage;
class CBackupStorageInfo;

namespace custrel::storage {

// Makes a new, not yet opened destination for the description's storage type, or null.
using StorageFactory = CBackupStorage *(*)(CBackupStorageInfo &info);

// Installs the factory (null: none) and returns the one it replaces.
StorageFactory SetStorageFactory(StorageFactory factory);
StorageFactory GetStorageFactory();

}  // namespace custrel::storage
