// What the differential copy of a file (BackupDatabaseFileWithPatch) needs of an item of the
// backup queue, forwarded to the item: its volumes, its progress, the set's local patch archive
// and the new patch database it records.
#pragma once

#include "engine/catalog.h"
#include "engine/dirinfo.h"
#include "engine/patchdb.h"

class CItemCopyTarget : public IPatchCopyItem {
 public:
  explicit CItemCopyTarget(COracleBackupFileInfo &item) : m_Item(item) {}
  int WriteStorageFile(const void *data, unsigned int length, int compress,
                       int closeAfter) override {
    return m_Item.WriteStorageFile(data, length, compress, closeAfter);
  }
  void UpdatePercent(int percent) override { m_Item.UpdatePercent(percent); }
  KString GetLocalPatchArchive() override {
    return m_Item.Set != nullptr ? m_Item.Set->StorageInfo.ArchiveFileName : KString();
  }
  void SetNewPatchDatabase(const char16_t *path, const char16_t *) override {
    m_Item.NewPatchDatabase = path != nullptr ? path : u"";
  }

 private:
  COracleBackupFileInfo &m_Item;
};
