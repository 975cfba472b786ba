// The run of a restore: the set's lock, log, privileges and keep-awake request around the restore
// function of the set's database type, and the decoding of encrypted archives.
#include <exception>

#include "archive/crypto/securityprovider.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/engine_text.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "engine/sendqueue.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/power.h"
#include "storage/backupstorage.h"

namespace {

namespace eng = custrel::engine;
namespace pf = custrel::platform;
using eng::HostValue;

// What a restore function answers when it fails.
constexpr int kRestoreFailed = 1;

constexpr DWORD kKeepAwake = pf::ES_CONTINUOUS | pf::ES_SYSTEM_REQUIRED | pf::ES_AWAYMODE_REQUIRED;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

int CDirInfo::RunRestore(CRestoreInfo &request, IProcessMessageController *controller) {
  if (LockBackupSet(controller, &request) != LOCK_DONE) return HT_SET_BUSY;
  OpenLog(HT_RESTORE_TITLE);
  request.DeleteAllInternalInfo();
  InitTemporaryVariables();  // status-text mode 1
  SendProcessMessage(PM_STATUS_TEXT, PM_CLEAR_TEXT);
  EnableBackupRestorePrivileges(1);
  pf::SetThreadExecutionState(kKeepAwake);
  request.SetCommonInternalVariables(this);

  // A restore function may point the set at another instance while it works.
  const KString instance = Database.InstanceName;
  int result = kRestoreFailed;
  // Nothing reaches the host's thread: the restore fails, with the reason in the log.
  auto failed = [this](const char *what) {
    try {
      KString text;
      text.Format(u"The restore stopped on an unexpected error: %hs", what);
      WriteToLog(ERR_TYPE, text);
    } catch (...) {
    }
  };
  try {
    const eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(GetDBType());
    if (functions.Restore != nullptr) {
      result = functions.Restore(*this, request);
    } else {
      KString text;
      text.Format(u"The database type \"%s\" has no restore function: nothing was restored",
                  Database.DatabaseType);
      WriteToLog(ERR_TYPE, text);
    }
  } catch (const std::exception &error) {
    result = kRestoreFailed;
    failed(error.what());
  } catch (...) {
    result = kRestoreFailed;
    failed("unknown exception");
  }
  Database.InstanceName = instance;

  try {
    StorageInfo.CloseStorage();
    request.SetStorage(nullptr);
    WriteSessionStat(0);
    request.DeleteAllInternalInfo();
  } catch (...) {
    result = kRestoreFailed;
  }
  EnableBackupRestorePrivileges(0);
  CloseLog();
  SendProcessMessage(PM_STATUS_TEXT, PM_CLEAR_TEXT);
  pf::SetThreadExecutionState(pf::ES_CONTINUOUS);
  UnLockBackupSet();
  return result;
}

int CDirInfo::DecryptFileW(const char16_t *file, KString &decoded, const CSecurityInfo &security) {
  // Each failure may be tried again with the settings the host changed meanwhile.
  for (;;) {
    KString error = HostValue(HT_NO_PROVIDER);
    decoded = GenerateTempFileName();
    int done = 0;
    if (!decoded.IsEmpty()) {
      CLockGuard<CLockSemaphore> guard(CBackupStorage::EncryptionLock);
      CCustrelCryptProvider provider;
      if (provider.IsAvailable() != 0) {
        char16_t ownPublic[CSecurityProvider::FIELD_LENGTH];
        char16_t ownSecret[CSecurityProvider::FIELD_LENGTH];
        const bool rings = !security.PublicKeyRing.IsEmpty() && !security.SecretKeyRing.IsEmpty();
        if (rings) {
          provider->GetKeyRingFileNames(ownPublic, ownSecret);
          provider->SetKeyRingFileNames(security.PublicKeyRing, security.SecretKeyRing);
        }
        done = provider->Decode(file, decoded, security.KeyName, security.Password);
        if (rings) provider->SetKeyRingFileNames(ownPublic, ownSecret);
        const char16_t *last = provider->GetLastErrorText();
        error = last != nullptr ? last : u"";
      }
    }
    if (done != 0) return 1;
    // A failed decoding may have left part of the plain content: it goes at once.
    if (!decoded.IsEmpty()) CFileAPI::remove_file(decoded);
    decoded.Empty();

    KString question;
    question.Format(u"%s : %s", GetShortFileName(file), error);
    if (SendTextMessage(PM_DECODE_RETRY, question) != 0) continue;
    KString heading;
    heading.Format(HostValue(HT_DECODE_FAILED), file);
    WriteToLog(ERR_TYPE, heading);
    KStringArray lines;
    lines.Add(error);
    WriteStringsToLog(ERR_TYPE, u"> ", lines);
    return 0;
  }
}

int CDirInfo::GetRestoreTargetPath(const char16_t *folder, const char16_t *name, KString &path) {
  path.Empty();
  if (folder == nullptr || *folder == 0 || name == nullptr || *name == 0) return 0;
  if (IsPlainFileName(name) == 0) return 0;
  path = folder;
  if (!IsSeparator(path[path.GetLength() - 1])) path += u'\\';
  path += name;
  return 1;
}
