// The list of the machine's databases (see include/connectors/databaselist.h).
#include "connectors/databaselist.h"

#include <atomic>
#include <vector>

#include "connectors/databaselist_internal.h"
#include "connectors/exchange/esebackup.h"
#include "connectors/exchangedump.h"
#include "engine/dirinfo.h"
#include "foundation/kstringarray.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/localdbserver.h"
#include "foundation/platform/mapi.h"
#include "foundation/services.h"

namespace pf = custrel::platform;

namespace {

std::atomic<SharePointMigrateCheck> g_migrateCheck{nullptr};

// The first enumeration buffer; a service whose entry alone does not fit gets a larger one.
constexpr DWORD kServiceBufferBytes = 1060;

struct CServiceRow {
  const char16_t *name;
  bool wholeName;  // the name itself, else its beginning
  const char16_t *type;
  const char16_t *instance;  // null: the name after the beginning
};

// Tried in this order; the first that matches adds the entry.
constexpr CServiceRow kServiceRows[] = {
    {u"MSSQLServer", true, u"MSSQL", u"DEFAULT SERVER"},
    {u"MSSQL$", false, u"MSSQL", nullptr},
    {u"OracleService", false, u"ORACLE", nullptr},
    {u"MySql", true, u"MYSQL", u"Server"},
};
constexpr int kMySQLRow = 3;

int Length(const char16_t *text) {
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

const CServiceRow *MatchService(const char16_t *name) {
  for (const CServiceRow &row : kServiceRows) {
    const bool matches =
        row.wholeName
            ? CompareStringsNoCase(name, row.name) == 0
            : CompareStringsNoCaseLen(name, row.name, static_cast<unsigned>(Length(row.name))) == 0;
    if (matches) return &row;
  }
  return nullptr;
}

}  // namespace

void SetSharePointMigrateCheck(SharePointMigrateCheck check) { g_migrateCheck = check; }
SharePointMigrateCheck GetSharePointMigrateCheck() { return g_migrateCheck; }

// ---------------------------------------------------------------------------------------------
// CDatabaseList

CDatabaseList::CDatabaseList() {
  AddServices();
  AddStorageGroups();
  AddMailboxProfiles();
  AddSharePoint();
}

CDatabaseList::~CDatabaseList() = default;

void CDatabaseList::Add(const KString &type, const KString &instance) {
  auto *entry = new CDatabaseDescriptionInfo;
  entry->DatabaseType = type;
  entry->InstanceName = instance;
  m_Entries.Add(entry);
}

void CDatabaseList::AddServices() {
  CServiceManager manager(0);
  bool mysql = false;
  if (manager.IsConnected() != 0) {
    std::vector<BYTE> buffer(kServiceBufferBytes);
    DWORD resume = 0;
    for (;;) {
      DWORD needed = 0;
      DWORD returned = 0;
      const DWORD before = resume;
      auto *services = reinterpret_cast<ENUM_SERVICE_STATUSW *>(buffer.data());
      const int done = manager.EnumServicesStatusW(SERVICE_WIN32, SERVICE_STATE_ALL, services,
                                                   static_cast<DWORD>(buffer.size()), &needed,
                                                   &returned, &resume);
      if (done == 0 && pf::GetLastError() != pf::ERROR_MORE_DATA) break;
      for (DWORD i = 0; i < returned; ++i) {
        const char16_t *name = services[i].lpServiceName;
        const CServiceRow *row = name != nullptr ? MatchService(name) : nullptr;
        if (row == nullptr) continue;
        Add(row->type,
            row->instance != nullptr ? KString(row->instance) : KString(name + Length(row->name)));
        mysql = mysql || row == &kServiceRows[kMySQLRow];
      }
      // A service whose entry alone is larger than the buffer would end the enumeration there
      // (or, past the first call, repeat the same call for ever): the buffer grows to it.
      if (done == 0 && returned == 0) {
        if (needed <= buffer.size()) break;
        buffer.resize(needed);
        resume = before;
        continue;
      }
      if (resume == 0) break;
    }
  }
  // On Linux the server is no entry of the service table: it runs under the system's service
  // manager or answers on its socket.
  if (!mysql && pf::FindLocalMySQLServer().source != pf::LocalMySQLServer::None)
    Add(u"MYSQL", u"Server");
}

void CDatabaseList::AddStorageGroups() {
  CESEBackupAPI::RegisterStubDll();
  CExchangeBackupAPIv2 api(nullptr, nullptr, nullptr, nullptr, nullptr);
  KStringArray names;
  if (api.EnumStorageGroupNames(nullptr, names) != 0) return;
  for (int i = 0; i < names.GetSize(); ++i) Add(u"MSEXCHANGE", names[i]);
}

void CDatabaseList::AddMailboxProfiles() {
  if (CExchangeDumpAPI::MAPIInit() != 0) return;
  KStringArray profiles;
  CExchangeDumpAPI::GetMAPIProfiles(profiles);
  for (int i = 0; i < profiles.GetSize(); ++i) Add(u"MAILBOX", profiles[i]);
  // The start is counted by MAPI: the list's own is given back.
  pf::MAPIUninitialize();
}

void CDatabaseList::AddSharePoint() {
  if (CDirInfo::IsSharePointAPIAvailable() != 0) {
    Add(u"SHAREPOINT", u"SITES");
    Add(u"SHAREPOINT_CRASH", u"FULL");
  }
  const SharePointMigrateCheck migrate = GetSharePointMigrateCheck();
  if (migrate != nullptr && migrate() != 0) Add(u"SHAREPOINT_ITEM", u"SITES");
}

// ---------------------------------------------------------------------------------------------
// CReloadableDatabaseList

CReloadableDatabaseList::CReloadableDatabaseList(unsigned int seconds) : m_Threshold(seconds) {}

CReloadableDatabaseList::~CReloadableDatabaseList() { delete m_pList; }

void CReloadableDatabaseList::Load() {
  const uint64_t start = pf::MonotonicMs();
  if (m_LoadState != kKeepList || m_pList == nullptr) {
    delete m_pList;
    m_pList = nullptr;
    m_pList = new CDatabaseList;
  }
  if (m_LoadState == kNotMeasured) {
    const uint64_t spent = pf::MonotonicMs() - start;
    m_LoadState = spent > uint64_t(m_Threshold) * 1000 ? kKeepList : kBuildEveryTime;
  }
}

void CReloadableDatabaseList::ResetLoadState() { m_LoadState = kNotMeasured; }

CDatabaseDescriptionInfo *CReloadableDatabaseList::GetFirst() {
  return m_pList != nullptr ? m_pList->GetFirst() : nullptr;
}

CDatabaseDescriptionInfo *CReloadableDatabaseList::GetNext() {
  return m_pList != nullptr ? m_pList->GetNext() : nullptr;
}
