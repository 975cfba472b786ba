// What the destinations see of a set: the host that each set gives its destination description,
// and the members of the destinations' public classes that take the set itself (they stand on
// this floor, which knows the set, so that no destination includes the set's header).
#include "engine/setstoragehost.h"

#include "engine/dirinfo.h"
#include "engine/prebackupcommands.h"
#include "engine/processmessage.h"
#include "engine/sessionlog.h"
#include "storage/backupstorage.h"
#include "storage/deletedlist.h"
#include "storage/storagehost.h"

namespace {

// Forwards every question to the set; the set outlives its host.
class CSetStorageHost final : public IBackupStorageHost {
 public:
  explicit CSetStorageHost(CDirInfo &set) : m_Set(set) {}

  CDirInfo *GetBackupSet() override { return &m_Set; }
  KString GetSetName() const override { return m_Set.Description; }
  KString GetDisplayDescription() const override { return m_Set.GetDisplayDescription(); }

  KString GetCatalogFN(const char16_t *name) const override { return m_Set.GetCatalogFN(name); }
  KString GetDiskLabelsDBFileName() const override { return m_Set.GetDiskLabelsDBFileName(); }
  void GetCatalogFiles(KStringArray &files) const override { m_Set.GetCatalogFiles(files); }

  int WriteToLog(CLogType type, const char16_t *text) override {
    return m_Set.WriteToLog(TypeWord(type), text);
  }
  int WriteToLog(CLogType type, int messageId) override {
    return m_Set.WriteToLog(TypeWord(type), messageId);
  }
  void WriteMessageWithOutput(CLogType type, int messageId, const KStringArray &output) override {
    m_Set.WriteMessageWithOutput(TypeWord(type), messageId, output);
  }

  unsigned SendProcessMessage(int code, long parameter) override {
    return m_Set.SendProcessMessage(code, parameter);
  }
  unsigned SendTextMessage(int code, const char16_t *text) override {
    return m_Set.SendTextMessage(code, text);
  }
  unsigned SendUploadTextMessage(int messageId) override {
    return m_Set.SendUploadTextMessage(messageId);
  }

  int SaveWithoutPasswords(const char16_t *file) override {
    KStringArray none;
    return m_Set.SaveToFile(file, none);
  }

  int IsSetRunning() const override { return m_Set.IsThisLocked(); }
  int RunPreBackupCommands(const char16_t *file) override {
    // The processor deletes the local file when it goes.
    CPreBackupCommandProcessor processor(&m_Set, file);
    return processor.Process();
  }

 private:
  static const char16_t *TypeWord(CLogType type) {
    switch (type) {
      case LOG_WARNING: return CDirInfo::WAR_TYPE;
      case LOG_REMOVED_FILE: return CDirInfo::REMOVED_TYPE;
      case LOG_PATCH_INFO: return CDirInfo::PATCH_TYPE;
      case LOG_DOWNLOADED_FILE: return custrel::engine::kLogDownloadedFileType;
      case LOG_ERROR:
      default: return CDirInfo::ERR_TYPE;
    }
  }

  CDirInfo &m_Set;
};

}  // namespace

namespace custrel::engine {

IBackupStorageHost *NewSetStorageHost(CDirInfo &set) { return new CSetStorageHost(set); }

}  // namespace custrel::engine

void CBackupStorageInfo::AssociateBackupSet(CDirInfo *set) {
  m_pHost = set != nullptr ? set->GetStorageHost() : nullptr;
  m_pStorage = nullptr;
}

int CBackupStorage::IsCancelled(void *set) {
  if (set == nullptr) return 0;
  return static_cast<CDirInfo *>(set)->SendProcessMessage(PM_GO_ON, 0) == 0 ? 1 : 0;
}

CDeletedArchiveList::CDeletedArchiveList(CDirInfo *set)
    : CDeletedArchiveList(set != nullptr ? set->GetStorageHost() : nullptr) {}
