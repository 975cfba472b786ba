// The dial-up line of a network destination: the line named by the installation's
// configuration, shared by the destinations of the process (one connection per phone-book entry)
// and counted across the processes that load the library.
#include <map>
#include <mutex>

#include "engine/configuration.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/platform/clock.h"
#include "foundation/settings.h"
#include "net/dialup.h"
#include "storage/backupstorage.h"

namespace pf = custrel::platform;

namespace {

constexpr int kDiallingText = 1851;
constexpr int kWaitingForLineUsersText = 3100;
constexpr int kCodeGoOn = 1;
constexpr DWORD kErrorNotEnoughMemory = 8;
constexpr DWORD kLineUsersPollMs = 500;

// The entry each destination holding a line dialled, so that it lets go of that line even when
// the configuration names another one (or none) by the time it closes.
std::mutex g_HeldEntriesMutex;
std::map<const CBackupStorage *, KString> g_HeldEntries;

void RememberEntry(const CBackupStorage *storage, const KString &entry) {
  std::lock_guard<std::mutex> guard(g_HeldEntriesMutex);
  g_HeldEntries[storage] = entry;
}

KString ForgetEntry(const CBackupStorage *storage) {
  std::lock_guard<std::mutex> guard(g_HeldEntriesMutex);
  const auto it = g_HeldEntries.find(storage);
  if (it == g_HeldEntries.end()) return CCustrelState::confInfo.DialUp.EntryName;
  const KString entry = it->second;
  g_HeldEntries.erase(it);
  return entry;
}

// The configuration file belongs to the installation: the host, the other processes of the user
// and other threads of this one read and write it. This lock (per user, across processes) is
// held for every change of it made here.
CLockSemaphore &ConfigurationLock() {
  static CLockSemaphore lock(u"OrvantaConfigurationLock", 0);
  return lock;
}

// Forgets the dial-up entry that the phone book no longer lists: in the file as it stands now,
// so that nothing another writer saved since this process read it is lost, and in memory.
void ForgetDialUpEntry(CConfigurationInfo &configuration) {
  CLockGuard<CLockSemaphore> guard(ConfigurationLock());
  const KString entry = configuration.DialUp.EntryName;
  configuration.DialUp.EntryName.Empty();
  CConfigurationInfo stored;
  if (stored.Load(nullptr) == 0) {
    // No file to read (or none that can be read): what is in memory is the configuration.
    configuration.Save(nullptr);
    return;
  }
  if (CompareStringsNoCase(stored.DialUp.EntryName, entry) != 0) return;
  stored.DialUp.EntryName.Empty();
  stored.Save(nullptr);
}

}  // namespace

KString CBackupStorage::OpenDialUpConnection() {
  CConfigurationInfo &configuration = CCustrelState::confInfo;
  CDialUpConfig &config = configuration.DialUp;
  if (!config.EntryName.IsEmpty()) {
    // Only a phone book that was really read may show that the entry is gone: a manager that
    // failed to answer, or none at all, leaves the setting as it is.
    KStringArray lines;
    if (CDialUpConnection::EnumerateConnectionLines(lines) != 0 &&
        lines.FindNoCase(config.EntryName) < 0)
      ForgetDialUpEntry(configuration);
  }
  if (config.EntryName.IsEmpty() || m_bDialUpOpened != 0) return KString();

  // The redial settings belong to this dialling, not to the saved configuration.
  CDialUpConfig dial = config;
  CDialUpConnection::LoadRetlyValuesFromRegistry(dial);
  if (dial.RedialAttempts < 1) return KString();

  for (int attempt = 0;; ++attempt) {
    UpdateStatusText(kDiallingText);
    if (SendProcessMessage(kCodeGoOn, 0) == 0) return KString();
    int fatal = 0;
    KString reason;
    CDialUpConnection *connection = CDialUpConnectionArray::GetConnection(dial.EntryName);
    if (connection == nullptr) {
      reason = GetSystemErrorText(kErrorNotEnoughMemory);
    } else {
      reason = connection->OpenConnection(dial, fatal);
      if (reason.IsEmpty()) {
        CDialUpConnectionArray::AddSharedLineCount(1);
        RememberEntry(this, dial.EntryName);
        m_bDialUpOpened = 1;
        return KString();
      }
    }
    KString error(u"RAS ERROR : ");
    error += reason;
    if (attempt >= dial.RedialAttempts - 1 || fatal != 0) return error;
    if (IBackupStorageHost *host = GetStorageHost())
      host->WriteToLog(IBackupStorageHost::LOG_WARNING, error);
    pf::SleepMs(static_cast<uint32_t>(dial.RedialWait > 0 ? dial.RedialWait : 0) * 1000u);
  }
}

void CBackupStorage::CloseDialUpConnection() {
  if (m_bDialUpOpened == 0) return;
  CDialUpConnection *connection = CDialUpConnectionArray::GetConnection(ForgetEntry(this));
  if (connection != nullptr) {
    if (CDialUpConnection::IsAcceptReferences() == 0) {
      // The system hangs up for everyone: the last user of this process waits while
      // destinations of other processes still use the line. The host may end the wait (an
      // answer of 0), so that a user that died without letting go cannot hold it for ever.
      while (connection->IsConnected() != 0 && connection->GetOpenCount() == 1 &&
             CDialUpConnectionArray::GetSharedLineCount() > 1) {
        UpdateStatusText(kWaitingForLineUsersText);
        pf::SleepMs(kLineUsersPollMs);
        if (SendProcessMessage(kCodeGoOn, 0) == 0) break;
      }
    }
    connection->CloseConnection();
  }
  CDialUpConnectionArray::AddSharedLineCount(-1);
  m_bDialUpOpened = 0;
}

void CBackupStorage::GetDialUpLines(KStringArray &lines) {
  CDialUpConnection::GetConnectionLines(lines);
}
