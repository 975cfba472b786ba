// The storage catalog: its line format and its writers.
#include "storage/backupstorage.h"
#include "storage/storageinfo.h"

KString CBackupStorageInfo::FormatCatalogFileLine(uint64_t, uint64_t, DWORD, DWORD,
                                                  const char16_t *, const char16_t *) {
  return KString();
}

KString CBackupStorageInfo::FormatCatalogFileLine(CFileToBackupInfo *, const char16_t *) {
  return KString();
}

int CBackupStorage::SaveCatalogFile(KStringArray &, const char16_t *) { return 0; }

CFileHandle CBackupStorage::OpenCatalogFile(const char16_t *) { return CFileHandle(); }

int CBackupStorage::WriteCatalogFileLine(const CFileHandle &, const KString &) { return 0; }

int CBackupStorage::CloseCatalogFile(const CFileHandle &, const char16_t *, const char16_t *) {
  return 0;
}
