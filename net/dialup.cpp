/*
 * Shares dial-up lines by name within the process and hangs them up when their last user is done.
 * GetConnection finds or creates the entry for a name; OpenConnection dials on first use and
 * counts further opens, and CloseConnection counts down and drops the line at zero. The handle
 * decides whether a line is up, and zero means there is nothing to hang up. The line count shared
 * between processes is separate: opening and closing do not change it, so callers must do that
 * through AddSharedLineCount.
 */
#include "net/dialup.h"

#include <new>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/remoteaccess.h"
#include "foundation/platform/sharedcount.h"
#include "foundation/registry.h"

namespace pf = custrel::platform;

namespace {

constexpr int kDropPolls = 100;             // status checks after a hang-up
constexpr int kDropPollsAfterFailure = 30;  // when the hang-up call itself failed
// With this pause the wait after a hang-up is at most about 10 seconds (100 polls), or 3 seconds
// (30) when the call failed.
constexpr DWORD kDropPollMs = 100;
constexpr int kDefaultRedialAttempts = 10;
constexpr int kDefaultRedialWait = 5;

// The connections of this process and the count shared between processes: both go when the
// library unloads (the connections hang up their lines then).
class CProcessConnections : public CDialUpConnectionArray {
 public:
  // The platform's state is made first, so that it is still there when the lines hang up.
  CProcessConnections() { pf::RasKeepState(); }
};

// Guards the search and insertion in g_Connections; dialling and hanging up use each connection's
// own lock.
CLockSemaphore g_ConnectionsLock;
CProcessConnections g_Connections;
pf::SharedCounter g_SharedLines("DialUpLines");

KString FromUtf16(const std::u16string &text) { return KString(text.c_str()); }

}  // namespace

CDialUpConnection::CDialUpConnection()
    : m_hConnection(0), m_OpenCount(0), m_Lock(std::make_shared<CLockSemaphore>()) {}

// A copy takes over the handle and count as they stand and shares the lock object, so hang-ups
// through either run one after the other.
CDialUpConnection::CDialUpConnection(const CDialUpConnection &other) = default;
CDialUpConnection &CDialUpConnection::operator=(const CDialUpConnection &other) = default;

CDialUpConnection::~CDialUpConnection() { DropConnection(); }

// An empty text means success. Otherwise the text describes the error, and fatal is 1 where
// another attempt would meet the same obstacle.
KString CDialUpConnection::OpenConnection(CDialUpConfig &config, int &fatal) {
  if (m_hConnection != 0) {
    ++m_OpenCount;
    return KString();
  }
  if (!pf::RasIsPresent()) {
    fatal = 1;
    return KString(u"Can't init remote access server API. Can't find rasapi32.dll!");
  }
  DWORD error;
  {
    CLockGuard<CLockSemaphore> guard(*m_Lock);
    fatal = 0;
    m_hConnection = 0;
    pf::HRASCONN handle = 0;
    error = pf::RasDial(static_cast<const char16_t *>(config.EntryName),
                        static_cast<const char16_t *>(config.UserName),
                        static_cast<const char16_t *>(config.Password), &handle);
    // Stored even when dialling failed, because RAS can leave a handle that still has to be hung
    // up.
    m_hConnection = handle;
  }
  if (error == 0) {
    ++m_OpenCount;
    return KString();
  }
  // The open count stays unchanged, so a later CloseConnection finds no handle and returns 1 at
  // once.
  if (error == pf::ERROR_RAS_PORT_ALREADY_OPEN || error == pf::ERROR_RAS_DIAL_ALREADY_IN_PROGRESS) {
    // Someone else holds the line: it may be used, but it is not ours to hang up.
    m_hConnection = 0;
    return KString();
  }
  KString text = FromUtf16(pf::RasGetErrorString(error));
  if (text.IsEmpty()) text = u"Undefined RAS Dial Error";
  KString number;
  number.Format(u" (%u)", error);
  text += number;
  if (error == pf::ERROR_RAS_CANNOT_FIND_PHONEBOOK_ENTRY || error == pf::ERROR_RAS_NO_DIALTONE ||
      error == pf::ERROR_RAS_AUTHENTICATION_FAILURE) {
    fatal = 1;
  }
  DropConnection();
  return text;
}

// After three opens the first two closes only lower the count, and the third hangs up.
int CDialUpConnection::CloseConnection() {
  if (m_hConnection == 0) return 1;
  if (m_OpenCount > 0) --m_OpenCount;
  if (m_OpenCount > 0) return 1;
  return DropConnection();
}

int CDialUpConnection::DropConnection() {
  if (m_hConnection == 0) return 1;
  if (!pf::RasIsPresent()) return 0;
  CLockGuard<CLockSemaphore> guard(*m_Lock);
  const DWORD hangUp = pf::RasHangUp(m_hConnection);
  const int polls = hangUp == 0 ? kDropPolls : kDropPollsAfterFailure;
  // RasHangUp can return before the line is down; the handle turning invalid shows that it is. If
  // the polls run out, the handle is given up all the same.
  for (int i = 0; i < polls; ++i) {
    if (pf::RasGetConnectStatus(m_hConnection) == pf::ERROR_INVALID_HANDLE) break;
    pf::SleepMs(kDropPollMs);
  }
  m_hConnection = 0;
  return 1;
}

int CDialUpConnection::EnumerateConnectionLines(KStringArray &lines) {
  if (!pf::RasIsPresent()) return 0;
  std::vector<std::u16string> names;
  if (pf::RasEnumEntries(names) != 0) return 0;
  for (const std::u16string &name : names) lines.Add(name.c_str());
  return 1;
}

// Unlike EnumerateConnectionLines, this answers 1 even when the enumeration fails, with no lines
// added.
int CDialUpConnection::GetConnectionLines(KStringArray &lines) {
  if (!pf::RasIsPresent()) return 0;
  EnumerateConnectionLines(lines);
  return 1;
}

// EntryName must be set first, as it selects the key. Each value falls back on its own: attempts 3
// and wait 0 in the registry give 3 and 5.
void CDialUpConnection::LoadRetlyValuesFromRegistry(CDialUpConfig &config) {
  config.RedialAttempts = 0;
  config.RedialWait = 0;
  KString path;
  path.Format(u"RemoteAccess\\Profile\\%s", config.EntryName);
  KRegistryKey key;
  if (ruOpenKey(HKEY_CURRENT_USER, path, &key.hKey, 2, KEY_READ)) {
    const int attempts = ruGetIntValue(key, u"RedialAttempts", 0);
    const int wait = ruGetIntValue(key, u"RedialWait", 0);
    if (attempts > 0) config.RedialAttempts = attempts;
    if (wait > 0) config.RedialWait = wait;
  }
  if (config.RedialAttempts == 0) config.RedialAttempts = kDefaultRedialAttempts;
  if (config.RedialWait == 0) config.RedialWait = kDefaultRedialWait;
}

int CDialUpConnection::IsAcceptReferences() { return pf::RasCountsReferences() ? 1 : 0; }

CDialUpConnection *CDialUpConnectionArray::GetConnection(const char16_t *name) {
  const KString wanted(name);
  // Held over search and insertion, so two threads asking for a new name get the same entry. The
  // list keeps ownership of the returned connection.
  CLockGuard<CLockSemaphore> guard(g_ConnectionsLock);
  for (auto *node = g_Connections.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->Name == wanted) return &node->item->Connection;
  }
  auto *entry = new (std::nothrow) CDialUpEntry;
  if (entry == nullptr) return nullptr;
  entry->Name = wanted;
  g_Connections.Add(entry);
  return &entry->Connection;
}

unsigned int CDialUpConnectionArray::AddSharedLineCount(int delta) {
  return g_SharedLines.Add(delta);
}

unsigned int CDialUpConnectionArray::GetSharedLineCount() { return g_SharedLines.Get(); }
