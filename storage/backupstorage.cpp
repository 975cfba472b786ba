// The abstract destination: the upload with its retries and error lines.
#include "storage/backupstorage.h"

#include "engine/dirinfo.h"
#include "foundation/settings_internal.h"
#include "storage/storageinfo.h"

namespace {

constexpr int kNoProviderText = 374;

}  // namespace

CLockSemaphore CBackupStorage::EncryptionLock(u"OrvantaEncryptionLock", 0);

CBackupStorage::CBackupStorage(CBackupStorageInfo *info) : m_pInfo(info) {}

CBackupStorage::~CBackupStorage() = default;

int CBackupStorage::Open(KStringArray &errors) {
  if (DoOpen(errors) != 0) return 1;
  DoClose();
  return 0;
}

void CBackupStorage::Close() {
  if (IsOpened() != 0) DoClose();
}

int CBackupStorage::DoOpen(KStringArray &) { return 1; }

void CBackupStorage::DoClose() {}

int CBackupStorage::IsOpened() { return 1; }

int CBackupStorage::IsReadOnly(KStringArray &) { return 0; }

int CBackupStorage::PrepareStorageForBackup(int, KStringArray &) { return 1; }

unsigned CBackupStorage::VerifyWrittenFiles() { return 0; }

uint64_t CBackupStorage::GetDefaultVolumeSize() { return 0; }

int CBackupStorage::IsSupportHardSplitting() { return 1; }

int CBackupStorage::CanRetryUpload(int) { return 0; }

int CBackupStorage::IsHardwareCompressionEnabled() { return 0; }

CDirInfo *CBackupStorage::GetBackupSet() const {
  return m_pInfo != nullptr ? m_pInfo->GetBackupSet() : nullptr;
}

int CBackupStorage::UploadFile(const char16_t *local, const char16_t *name,
                               const char16_t *secondName, int encrypt) {
  if (local == nullptr) local = u"";
  if (name == nullptr) name = u"";
  CDirInfo *set = GetBackupSet();
  KStringArray errors;
  int sent = 0;
  if (encrypt != 0 && m_pInfo != nullptr && !m_pInfo->Security.KeyName.IsEmpty()) {
    // Never send in the clear what the set asks to be encrypted.
    errors.Add(custrel::settings::HostValue(kNoProviderText));
  } else {
    for (int failed = 0;; ++failed) {
      KStringArray attempt;
      if (SendFile(local, name, secondName, attempt) != 0) {
        sent = 1;
        break;
      }
      errors.Append(attempt);
      if (CanRetryUpload(failed + 1) == 0) break;
      if (set != nullptr && set->SendProcessMessage(PM_SEND_RETRY, 0) == 0) break;
    }
  }
  if (sent == 0 && set != nullptr && m_LogUploadErrors != 0) {
    KString heading;
    heading.Format(u"%s <-- %s", name, local);
    set->WriteToLog(CDirInfo::ERR_TYPE, heading);
    for (int i = 0; i < errors.GetSize(); ++i) set->WriteToLog(CDirInfo::ERR_TYPE, errors[i]);
  }
  return sent;
}
