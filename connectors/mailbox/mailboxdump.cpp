// The dump of a server's mailboxes: the server's name in the directory, its stores by provider,
// the mailbox table, and one thread per mailbox, at most four at a time, each with a store of its
// own. Every step reports through the log function under the place names the log reader knows.
#include <atomic>
#include <cstring>
#include <vector>

#include "connectors/exchangedump.h"
#include "connectors/mailbox/mapihelpers.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/mapi.h"
#include "foundation/platform/waitable.h"
#include "foundation/strconv.h"
#include "foundation/threadmanager.h"

// Dumps the mailboxes of one server into storage objects handed out by the callback.
// DumpStockStore opens a store by its provider, GetMailboxList reads the mailbox names through it,
// and DumpParallelMailboxes gives each entry to a thread that opens its own store and calls
// DumpMailbox. The threads share the dump object, its session and its callback, and they point
// into the caller's list, so the list must outlive them. A mailbox that fails is reported through
// the callback and does not stop the other threads, while a failure to open the store or read the
// list ends the run early.
const BYTE kPrivateStoreProvider[16] = {0x54, 0x94, 0xA1, 0xC0, 0x29, 0x7F, 0x10, 0x1B,
                                        0xA5, 0x87, 0x08, 0x00, 0x2B, 0x2A, 0x25, 0x17};
const BYTE kPublicFoldersProvider[16] = {0x78, 0xB2, 0xFA, 0x70, 0xAF, 0xF7, 0x11, 0xCD,
                                         0x9B, 0xC8, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A};

namespace {

namespace pf = custrel::platform;

// Any nonzero value selects the private store. DumpStockStore and the threads both choose through
// here, so a thread opens the same kind of store that the list was read from.
const BYTE *Provider(int privateStore) {
  return privateStore != 0 ? kPrivateStoreProvider : kPublicFoldersProvider;
}

// Rows asked for in one QueryRows call, not a limit on the number of mailboxes.
constexpr LONG kPage = 250;
constexpr unsigned kThreads = 4;
// The pause between two looks at the thread slots, which also spaces out the thread starts.
constexpr uint32_t kPollMs = 100;
constexpr unsigned kUtf8 = 65001;

// A code outside these cases gives an empty text, not null, so LogStatusTable can format the
// answer without a check.
const char16_t *StatusText(ULONG code) {
  switch (code) {
    case 1: return u"operational";
    case 2: return u"only local data or services are available";
    case 4: return u"experiencing a problem";
    case 0x10000: return u"able to receive inbound messages";
    case 0x20000: return u"receiving an inbound message";
    case 0x40000: return u"downloading messages from the inbound queue";
    case 0x100000: return u"able to handle outbound messages";
    case 0x200000: return u"receiving an outbound message";
    case 0x400000: return u"uploading messages from its outbound queue";
    case 0x800000: return u"support remote access";
    default: return u"";
  }
}

// The texts stand in the order of the type numbers, starting at 33: type 36 gives index 3,
// "Transport provider". The range test comes before the subtraction, because the type is unsigned
// and a value below 33 would wrap to a huge index.
const char16_t *ResourceTypeText(ULONG type) {
  static const char16_t *const kTexts[] = {u"Message store provider",  u"Address book",
                                           u"Address book provider",   u"Transport provider",
                                           u"Message spooler",         u"Profile provider",
                                           u"Internal MAPI subsystem", u"Spooler hook provider"};
  return type >= 33 && type <= 40 ? kTexts[type - 33] : u"";
}

// The record a mailbox thread starts with.
struct CMailboxThreadRecord {
  CExchangeDumpAPI *dump;
  // Borrowed from the caller's list; the thread reads its name and DN but does not free it.
  CExchangeDumpAPI::BackupMainboxInfo *entry;
  int privateStore;
};

// The ANSI form of a name for the calls that take 8-bit names; UTF-8 keeps every character.
std::string Narrow(const char16_t *text) {
  return std::string(CImmutableANSIString(text != nullptr ? text : u"", kUtf8));
}

}  // namespace

// The field is a plain long that mailbox threads may reach through the shared object, so it is
// read and written only as an atomic here. The const_cast is needed because atomic_ref<long> binds
// to a non-const long; nothing is changed.
long CExchangeDumpAPI::GetLastResult() const {
  return std::atomic_ref<long>{const_cast<long &>(m_LastResult)}.load();
}

// The last writer wins: storing 0 after a failure hides that failure from GetLastResult.
void CExchangeDumpAPI::SetLastResult(long result) {
  std::atomic_ref<long>{m_LastResult}.store(result);
}

// Without a callback the failure goes unreported here, so callers write their own log line where
// they need one.
void CExchangeDumpAPI::ReportMailboxNotDumped(long result, const char16_t *name) {
  if (m_pCallback != nullptr) m_pCallback->ReportError(MAILBOX_NOT_DUMPED, result, name);
}

// ---- distinguished names ----

long CExchangeDumpAPI::GetServerDN(KString &name) {
  // The session's own identity is the starting point: GetObjectDN opens that directory entry and
  // derives the server from it. The entry ID must stay allocated until that call returns.
  ULONG size = 0;
  ENTRYID *identity = nullptr;
  const HRESULT result = m_pSession->QueryIdentity(&size, &identity);
  if (FAILED(result)) {
    WriteLog(result, u"GetServerDN::QueryIdentity", u"");
    pf::MAPIFreeBuffer(identity);
    return result;
  }
  const long found = GetObjectDN(identity, size, name);
  pf::MAPIFreeBuffer(identity);
  return found;
}

// Appends the private store's name to the server's DN. The suffix is added even when the lookup
// failed, so the result must be checked before the name is used.
long CExchangeDumpAPI::GetMailBoxDN(KString &name) {
  const long result = GetServerDN(name);
  name += u"/cn=Microsoft Private MDB";
  return result;
}

// Derives the server's DN from the home MTA of a directory user by cutting the last component. For
// "/o=Org/ou=Site/cn=Servers/cn=SRV1/cn=Microsoft MTA" the last slash is followed by "/cn=", so
// the name becomes "/o=Org/ou=Site/cn=Servers/cn=SRV1".
long CExchangeDumpAPI::GetObjectDN(ENTRYID *entryId, ULONG size, KString &name) {
  ULONG type = 0;
  IUnknown *object = nullptr;
  // With deferred errors a successful OpenEntry does not prove that the entry can be reached; the
  // failure may only show in GetProps below, which is therefore checked as well.
  HRESULT result = m_pSession->OpenEntry(size, entryId, &IID_IMailUser,
                                         MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS, &type, &object);
  if (FAILED(result) || object == nullptr) {
    WriteLog(result, u"GetServerDN::OpenEntry", u"");
    pf::UlRelease(object);
    return FAILED(result) ? result : E_FAIL;
  }
  auto *user = static_cast<IMailUser *>(object);
  SizedSPropTagArray<1> tags = {1, {PR_EMS_AB_HOME_MTA_W}};
  ULONG count = 0;
  SPropValue *values = nullptr;
  result = user->GetProps(AsTagArray(tags), 0, &count, &values);
  user->Release();
  if (FAILED(result)) {
    WriteLog(result, u"GetServerDN::GetProps", u"");
    pf::MAPIFreeBuffer(values);
    return result;
  }
  // GetProps can succeed with a warning when the property is missing, and the returned value then
  // carries an error type in its tag. Only an exact tag match makes lpszW a valid pointer.
  const char16_t *text =
      count == 1 && values != nullptr && values[0].ulPropTag == PR_EMS_AB_HOME_MTA_W
          ? values[0].Value.lpszW
          : nullptr;
  if (text != nullptr) {
    const KString mta(text);
    const int slash = mta.ReverseFind(u'/');
    // Only a last component that begins with "/cn=", in either case, is cut off; a slash elsewhere
    // is no proof of an MTA name.
    if (slash >= 0 &&
        CompareStringsNoCaseLen(static_cast<const char16_t *>(mta) + slash, u"/cn=", 4) == 0) {
      name = mta.Left(slash);
      pf::MAPIFreeBuffer(values);
      return 0;
    }
  }
  KString line;
  line.Format(u"%u, %p, %s", count, static_cast<void *>(values), text != nullptr ? text : u"NUL");
  WriteLog(result, u"GetServerDN::strrchr", line);
  pf::MAPIFreeBuffer(values);
  return result;
}

// ---- stores ----

long CExchangeDumpAPI::OpenStoreFromGuid(IMAPISession *session, const BYTE *provider,
                                         IMsgStore *&store) {
  // Cleared first, so that a failing path leaves the caller with null and not with a stale
  // pointer.
  store = nullptr;
  IMAPITable *table = nullptr;
  HRESULT result = session->GetMsgStoresTable(0, &table);
  if (FAILED(result)) {
    WriteLog(result, u"OpenStoreFromGuid::GetMsgStoresTable", u"");
    return E_FAIL;
  }
  // The restriction lets the table return only stores whose provider equals the 16 bytes given.
  // The property value must live until the query has run, since the restriction points to it.
  SPropValue value;
  std::memset(&value, 0, sizeof value);
  value.ulPropTag = PR_MDB_PROVIDER;
  value.Value.bin.cb = 16;
  value.Value.bin.lpb = const_cast<BYTE *>(provider);
  SRestriction restriction;
  std::memset(&restriction, 0, sizeof restriction);
  restriction.rt = RES_PROPERTY;
  restriction.res.resProperty = SPropertyRestriction{RELOP_EQ, PR_MDB_PROVIDER, &value};
  SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
  SRowSet *rows = nullptr;
  result = pf::HrQueryAllRows(table, AsTagArray(columns), &restriction, nullptr, 0, &rows);
  long outcome = 0;
  if (FAILED(result) || rows == nullptr || rows->cRows == 0) {
    WriteLog(result, u"OpenStoreFromGuid::HrQueryAllRows", u"");
    // A query that succeeds with no rows counts as not found, just like MAPI_E_NOT_FOUND; other
    // failures are folded into E_FAIL, and the exact code is left to the log.
    outcome = result == MAPI_E_NOT_FOUND || SUCCEEDED(result) ? EXCHANGE_E_NOT_FOUND : E_FAIL;
  } else if (rows->aRow[0].cValues != 1 || rows->aRow[0].lpProps[0].ulPropTag != PR_ENTRYID) {
    KString text;
    text.Format(u"check: %u, %u\n", rows->aRow[0].cValues,
                rows->aRow[0].cValues > 0 ? rows->aRow[0].lpProps[0].ulPropTag : 0u);
    WriteLog(E_FAIL, u"OpenStoreFromGuid::HrQueryAllRows", text);
    outcome = E_FAIL;
  } else {
    // This refers to memory inside the row set, so the rows are freed only after OpenMsgStore has
    // used the entry ID.
    const SBinary &id = rows->aRow[0].lpProps[0].Value.bin;
    result = session->OpenMsgStore(0, id.cb, reinterpret_cast<ENTRYID *>(id.lpb), nullptr,
                                   MDB_NO_DIALOG | MAPI_BEST_ACCESS, &store);
    if (FAILED(result)) {
      WriteLog(result, u"OpenStoreFromGuid::OpenMsgStore", u"");
      pf::UlRelease(store);
      store = nullptr;
      outcome = E_FAIL;
    }
  }
  pf::FreeProws(rows);
  table->Release();
  return outcome;
}

// Purely diagnostic: failures are logged and nothing is returned, so GetMailboxList goes on
// whatever happens here.
void CExchangeDumpAPI::LogStatusTable() {
  ULONG identitySize = 0;
  ENTRYID *identity = nullptr;
  const HRESULT identityResult = m_pSession->QueryIdentity(&identitySize, &identity);
  KString text;
  text.Format(u"%u", identitySize);
  WriteLog(identityResult, u"LogStatusTable::QueryIdentity", text);
  IMAPITable *table = nullptr;
  HRESULT result = m_pSession->GetStatusTable(0, &table);
  WriteLog(result, u"LogStatusTable::GetStatusTable", u"");
  SRowSet *rows = nullptr;
  if (SUCCEEDED(result)) {
    result = pf::HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows);
    text.Format(u"%u", SUCCEEDED(result) && rows != nullptr ? rows->cRows : 0u);
    WriteLog(result, u"LogStatusTable::HrQueryAllRows", text);
  }
  for (ULONG i = 0; SUCCEEDED(result) && rows != nullptr && i < rows->cRows; ++i) {
    const SRow &row = rows->aRow[i];
    const KString display = GetPropStringA(row, PR_DISPLAY_NAME_A);
    const KString dll = GetPropStringA(row, PR_PROVIDER_DLL_NAME_A);
    const ULONG status = GetPropULONG(row, PR_STATUS_CODE);
    const ULONG resourceType = GetPropULONG(row, PR_RESOURCE_TYPE);
    SPropValue *id = pf::PpropFindProp(row.lpProps, row.cValues, PR_IDENTITY_ENTRYID);
    // A value of another type, such as an error, is treated as absent, because its binary member
    // must not be read.
    if (id != nullptr && id->ulPropTag != PR_IDENTITY_ENTRYID) id = nullptr;
    // A row is marked primary when its identity has the same length and the same bytes as the
    // session's identity. The length is compared first, so memcmp does not run past the shorter
    // one.
    const bool primary = SUCCEEDED(identityResult) && id != nullptr &&
                         id->Value.bin.cb == identitySize && identity != nullptr &&
                         std::memcmp(id->Value.bin.lpb, identity, identitySize) == 0;
    text.Format(u"%s (%s): %u, %u, %X, %u, %p", display, dll, status,
                GetPropULONG(row, PR_RESOURCE_METHODS), GetPropULONG(row, PR_RESOURCE_FLAGS),
                resourceType, static_cast<void *>(id));
    WriteLog(0, u"LogStatusTable::STATUS", text);
    text.Format(u"> %s, %s, %s", ResourceTypeText(resourceType), StatusText(status),
                primary ? u"PRIMARY ENTRY" : u"");
    WriteLog(0, u"LogStatusTable::STATUS", text);
    if (id != nullptr) {
      KString name;
      const long found =
          GetObjectDN(reinterpret_cast<ENTRYID *>(id->Value.bin.lpb), id->Value.bin.cb, name);
      if (found == 0) {
        text.Format(u"= %s: %s", display, name);
        WriteLog(0, u"LogStatusTable::STATUS", text);
      } else {
        WriteLog(found, u"LogStatusTable::GetObjectDN", u"");
      }
    }
  }
  pf::FreeProws(rows);
  pf::UlRelease(table);
  pf::MAPIFreeBuffer(identity);
}

// Fills the list from the server's mailbox table and sorts it by name, ignoring case. The entries
// are allocated here and passed to the list; the store is only borrowed and stays open for the
// caller.
long CExchangeDumpAPI::GetMailboxList(IMsgStore *store, ClassLinkList2<BackupMainboxInfo> &list) {
  LogStatusTable();
  KString server;
  long result = GetServerDN(server);
  if (result != 0) {
    WriteLog(result, u"DumpStore::GetServerDN", server);
    return result;
  }
  void *object = nullptr;
  // The mailbox table is offered only by the store's administration interface, so a store without
  // it cannot be listed.
  result = store->QueryInterface(IID_IExchangeManageStore, &object);
  if (FAILED(result) || object == nullptr) {
    WriteLog(result, u"DumpStore::QueryInterface", u"");
    return FAILED(result) ? result : E_FAIL;
  }
  auto *manage = static_cast<IExchangeManageStore *>(object);
  IMAPITable *table = nullptr;
  // The temporary made by Narrow lives until the end of the whole call, so its pointer stays valid
  // for GetMailboxTable.
  result = manage->GetMailboxTable(Narrow(server).c_str(), &table, 0);
  if (FAILED(result) || table == nullptr) {
    WriteLog(result, u"DumpStore::GetMailboxTable", server);
    manage->Release();
    return FAILED(result) ? result : E_FAIL;
  }
  // Each QueryRows continues behind the previous page, and only an empty page ends the loop, not a
  // short one. With 600 mailboxes the calls yield 250, 250, 100 and then 0 rows. A failure also
  // leaves the loop, and its code is returned at the end.
  for (;;) {
    SRowSet *rows = nullptr;
    result = table->QueryRows(kPage, 0, &rows);
    if (FAILED(result)) {
      WriteLog(result, u"DumpStore::QueryRows", u"");
      pf::FreeProws(rows);
      break;
    }
    const bool none = rows == nullptr || rows->cRows == 0;
    for (ULONG i = 0; !none && i < rows->cRows; ++i) {
      auto *entry = new BackupMainboxInfo;
      entry->Name = GetPropStringA(rows->aRow[i], PR_DISPLAY_NAME_A);
      entry->DN = GetPropStringA(rows->aRow[i], PR_EMAIL_ADDRESS_A);
      list.Add(entry);
    }
    pf::FreeProws(rows);
    if (none) break;
  }
  list.Sort([](const BackupMainboxInfo &a, const BackupMainboxInfo &b) {
    return CompareStringsNoCase(a.Name, b.Name);
  });
  // Added after the sort, so it comes last whatever the mailbox names are. Its DN stays empty,
  // which makes OpenMailboxStore open the public folders.
  auto *publicFolders = new BackupMainboxInfo;
  publicFolders->Name = u"Public Folders";
  list.Add(publicFolders);
  table->Release();
  manage->Release();
  return result;
}

// ---- the dump ----

long CExchangeDumpAPI::DumpStockStore(int privateStore) {
  IMsgStore *store = nullptr;
  long result = OpenStoreFromGuid(m_pSession, Provider(privateStore), store);
  // Stored at each stage, because the return value at the end is read back from the last result.
  SetLastResult(result);
  if (result != 0) {
    WriteLog(result, u"DumpStockStore::OpenStoreFromGuid", u"");
    return result;
  }
  ClassLinkList2<BackupMainboxInfo> list;
  result = GetMailboxList(store, list);
  SetLastResult(result);
  // The list is read: the threads open stores of their own.
  pf::UlRelease(store);
  if (result != 0) return result;
  // Returns only when its threads have ended, so the entries they point to can be dropped on the
  // next line. Failures of single mailboxes reach the callback and are not returned from here.
  DumpParallelMailboxes(privateStore, list, kThreads);
  list.RemoveAll(1);
  return GetLastResult();
}

void CExchangeDumpAPI::DumpParallelMailboxes(int privateStore,
                                             ClassLinkList2<BackupMainboxInfo> &list,
                                             unsigned threads) {
  if (threads == 0) threads = 1;
  // A null slot is free; any other holds the handle of a thread that still has to be waited for
  // and closed.
  std::vector<HANDLE> slots(threads, nullptr);
  for (auto *node = list.GetHeadNode(); node != nullptr;) {
    size_t free = slots.size();
    // The scan stops at the first slot that is free or whose thread has ended. With four slots
    // busy and a fifth mailbox next, no slot is found, the node stays where it is and the scan
    // repeats after the pause.
    for (size_t i = 0; i < slots.size() && free == slots.size(); ++i) {
      if (slots[i] != nullptr && CThreadManager::IsThreadWorking(slots[i]) == 0) {
        CThreadManager::WaitForThread(slots[i]);
        pf::CloseHandle(slots[i]);
        slots[i] = nullptr;
      }
      if (slots[i] == nullptr) free = i;
    }
    if (free < slots.size()) {
      // The thread owns the record from a successful start on and deletes it in BackupMailboxFunc.
      auto *record = new CMailboxThreadRecord{this, node->item, privateStore};
      slots[free] = CThreadManager::Create(BackupMailboxFunc, record, 0, 0);
      if (slots[free] == nullptr) {
        // The mailbox is not dumped: said so, so that the run does not pass it over unseen.
        delete record;
        WriteLog(E_FAIL, u"DumpParallelMailboxes::CreateThread", node->item->Name);
        ReportMailboxNotDumped(E_FAIL, node->item->Name);
      }
      // Moves on even when the thread could not be started, so one mailbox is not retried forever.
      node = node->next;
    }
    pf::SleepMs(kPollMs);
  }
  // The threads still running use this object and the list, so neither may go away before each of
  // them has ended.
  for (HANDLE &slot : slots) {
    if (slot == nullptr) continue;
    CThreadManager::WaitForThread(slot);
    pf::CloseHandle(slot);
    slot = nullptr;
  }
}

DWORD CExchangeDumpAPI::BackupMailboxFunc(LPVOID record) {
  auto *start = static_cast<CMailboxThreadRecord *>(record);
  start->dump->BackupMailboxThread(start->entry, start->privateStore);
  delete start;
  return 0;
}

// Runs on its own thread with its own store. A failure has no caller to return to, so it goes to
// the callback, from which the run learns that the mailbox is incomplete.
void CExchangeDumpAPI::BackupMailboxThread(BackupMainboxInfo *entry, int privateStore) {
  IMsgStore *store = nullptr;
  const long result = OpenStoreFromGuid(m_pSession, Provider(privateStore), store);
  if (result != 0) {
    // The mailbox is named as not dumped; the dump of the others and their catalog go on.
    WriteLog(result, u"DumpStockStore::OpenStoreFromGuid", u"");
    ReportMailboxNotDumped(result, entry->Name);
    return;
  }
  const long dumped = DumpMailbox(store, entry->Name, entry->DN);
  pf::UlRelease(store);
  if (dumped != 0) ReportMailboxNotDumped(dumped, entry->Name);
}

// The sequential way: the mailboxes are dumped one after another through the caller's store, and
// the first failure ends the loop. Going on would let a later success overwrite that failure in
// the last result.
long CExchangeDumpAPI::DumpMailboxes(IMsgStore *store, ClassLinkList2<BackupMainboxInfo> &list) {
  for (auto *node = list.GetHeadNode(); node != nullptr; node = node->next) {
    const long result = DumpMailbox(store, node->item->Name, node->item->DN);
    SetLastResult(result);
    if (result != 0) break;
  }
  return GetLastResult();
}

// Turns a mailbox name into one path component. Control characters and those Windows forbids in
// file names become "_", so "a/b" gives "a_b" and "a..b" gives "a._b". Different names can give
// the same part, which MakeMailboxFolder resolves.
KString CExchangeDumpAPI::MailboxFolderPart(const char16_t *name) {
  KString part;
  for (const char16_t *at = name != nullptr ? name : u""; *at != 0; ++at) {
    char16_t c = *at;
    if (c < 0x20 || c == 0x7F || c == u'\\' || c == u'/' || c == u':' || c == u'*' || c == u'?' ||
        c == u'"' || c == u'<' || c == u'>' || c == u'|')
      c = u'_';
    // A second dot in a row never follows a first: no "..", anywhere in the name.
    if (c == u'.' && !part.IsEmpty() && part[part.GetLength() - 1] == u'.') c = u'_';
    part += c;
  }
  // An empty part or a lone dot would name the root folder itself.
  if (part.IsEmpty() || part == u".") part = u"_";
  return part;
}

namespace {

// A folder of the mailbox's own below the root: made new, so that two mailboxes whose names
// give one part never share it. Without a root there is none.
KString MakeMailboxFolder(const KString &root, const char16_t *name) {
  if (root.IsEmpty() || MakeDirectory(root) == 0) return KString();
  const KString base = root + u"\\" + CExchangeDumpAPI::MailboxFolderPart(name);
  KString path = base;
  // Creating the directory is itself the test for a free name, so two threads cannot both take it.
  // If "a_b" exists, "a_b~2" is tried next, then "a_b~3"; an error other than an existing name
  // ends the search at once.
  for (int attempt = 2; attempt < 10000; ++attempt) {
    if (pf::CreateDirectoryW(path)) return path;
    if (pf::GetLastError() != pf::ERROR_ALREADY_EXISTS) return KString();
    path.Format(u"%s~%d", base, attempt);
  }
  return KString();
}

// The deleted-message callback of FindStore: a deletion record in the storage.
void WriteDeletedMessage(const BYTE *key, ULONG size, void *context) {
  auto *storage = static_cast<IExchangeMailboxStorage *>(context);
  // A null message together with a record key marks a deletion. The cast is needed because SBinary
  // holds a non-const pointer.
  SBinary recordKey{size, const_cast<BYTE *>(key)};
  int started = 0;
  storage->WriteMessage(nullptr, u"", &recordKey, started);
}

}  // namespace

// Opens one mailbox, passes its content to the callback's storage and closes both. The answer is 0
// for a mailbox that was dumped, left out by IsBackup or could not be opened; a mailbox that was
// started but not completed gives EXCHANGE_WRITE_FAULT.
long CExchangeDumpAPI::DumpMailbox(IMsgStore *store, const char16_t *name, const char16_t *dn) {
  KString storeDN;
  long result = GetMailBoxDN(storeDN);
  IMsgStore *mailbox = nullptr;
  if (result != 0) {
    WriteLog(result, u"DumpMailbox::GetMailBoxDN", dn);
  } else {
    result =
        OpenMailboxStore(m_pSession, store, Narrow(storeDN).c_str(), Narrow(dn).c_str(), &mailbox);
    WriteLog(result, u"DumpMailbox", name);
  }
  if (FAILED(result) || result != 0) {
    // Kind 1 is a warning, and the 0 returned below keeps the caller from also reporting the
    // mailbox as not dumped.
    if (m_pCallback != nullptr) m_pCallback->ReportError(1, result, name);
    pf::UlRelease(mailbox);
    return 0;
  }
  if (m_pCallback == nullptr || m_pCallback->IsBackup(name) == 0) {
    LogoffMailboxStore(&mailbox);
    pf::UlRelease(mailbox);
    return 0;
  }
  IExchangeMailboxStorage *storage = m_pCallback->OpenMailBox(name, dn);
  if (storage == nullptr) {
    WriteLog(EXCHANGE_WRITE_FAULT, u"CallbackInfo->OpenMailBox", name);
    LogoffMailboxStore(&mailbox);
    pf::UlRelease(mailbox);
    WriteLog(EXCHANGE_WRITE_FAULT, u"HrMailboxLogoff", u"");
    return EXCHANGE_WRITE_FAULT;
  }
  // The mailbox's folder, of its own; nothing is written into it here.
  const KString folder = MakeMailboxFolder(m_RootFolder, name);
  if (folder.IsEmpty() && !m_RootFolder.IsEmpty())
    WriteLog(EXCHANGE_WRITE_FAULT, u"DumpMailbox::MakeDirectory", name);
  SPropValue *key = nullptr;
  // The store ID comes before the folder walk because the message database keeps its records per
  // store.
  if (SUCCEEDED(pf::HrGetOneProp(mailbox, PR_STORE_RECORD_KEY, &key)) && key != nullptr)
    storage->SetStoreId(key->Value.bin.lpb, key->Value.bin.cb);
  pf::MAPIFreeBuffer(key);
  long dumped = DumpMAPIFolder(mailbox, nullptr, 0, storage);
  // Must follow the walk: the database takes the earlier messages that were not met during it as
  // deleted. It must also precede CloseMailbox, since the deletion records go into the same
  // storage.
  if (storage->FindStore(WriteDeletedMessage, storage) == 0) {
    WriteLog(EXCHANGE_WRITE_FAULT, u"MarkDeletedMessages", u"");
    dumped = EXCHANGE_WRITE_FAULT;
  }
  const int closed = storage->CloseMailbox();
  LogoffMailboxStore(&mailbox);
  pf::UlRelease(mailbox);
  // Closing can fail even after a good walk, so both answers count. The exact code is only logged;
  // the caller gets one common fault code.
  if (dumped != 0 || closed == 0) {
    WriteLog(dumped, u"HrMailboxLogoff", u"");
    return EXCHANGE_WRITE_FAULT;
  }
  return 0;
}
