// The walk of a mailbox: depth first from the store's root, every folder below the root with its
// permission list, then its messages, each saved as an Outlook message file built in memory,
// then its subfolders.
#include "connectors/exchangedump.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "archive/structuredstorage.h"
#include "connectors/mailbox/mapihelpers.h"
#include "connectors/mailbox/messagefile.h"
#include "connectors/mailbox/permissionlist.h"
#include "connectors/mapifolderacls.h"
#include "foundation/platform/mapi.h"

namespace {

namespace pf = custrel::platform;
namespace ole = custrel::ole;

// Tables are read in pages of this many rows.
constexpr LONG kPage = 250;
// The mode of a message file's compound file in memory.
constexpr DWORD kMessageFileMode =
    STGM_SIMPLE | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
// With deferred errors MAPI may hold a failure back until the table is first used, so a successful
// open does not yet prove that its rows can be read.
constexpr ULONG kUnicodeDeferred = MAPI_UNICODE | MAPI_DEFERRED_ERRORS;

// The report kinds of a walk.
enum : int { kReportFolder = 2, kReportContents = 3, kReportHierarchy = 4, kReportMessage = 5 };

// The root has an empty path, so its subfolder Inbox becomes "\Inbox" and a folder Old in that
// "\Inbox\Old". A missing name still leaves the trailing backslash.
KString JoinPath(const char16_t *path, const char16_t *name) {
  KString joined(path != nullptr ? path : u"");
  joined += u'\\';
  joined += name != nullptr ? name : u"";
  return joined;
}

// Reads the table page by page (the rows of a page freed before the next is read) and hands each
// row to visit, until a read fails or gives no row, or visit answers non-zero: that answer.
template <class Visit>
long EachRow(IMAPITable *table, Visit visit) {
  // QueryRows moves the table's position on, so each call gives the next page: 600 rows come as
  // 250, 250 and 100, and a fourth, empty read ends the loop. A row's data is valid only during
  // its visit, since the page is freed afterwards.
  for (;;) {
    SRowSet *rows = nullptr;
    if (FAILED(table->QueryRows(kPage, 0, &rows)) || rows == nullptr || rows->cRows == 0) {
      pf::FreeProws(rows);
      return 0;
    }
    long outcome = 0;
    for (ULONG i = 0; i < rows->cRows && outcome == 0; ++i) outcome = visit(rows->aRow[i]);
    pf::FreeProws(rows);
    if (outcome != 0) return outcome;
  }
}

}  // namespace

// ---- the callback ----

CExchangeDumpAPI::CCallbackInfo::CCallbackInfo(KStringArray &names)
    : m_pDatabase(nullptr), m_pData(nullptr), m_bListing(1), m_pNames(&names) {}

// The names are here the selection to back up, not a list to fill; a null pointer selects
// everything.
CExchangeDumpAPI::CCallbackInfo::CCallbackInfo(CMAPIMessageDatabase *database, void *data,
                                               KStringArray *names)
    : m_pDatabase(database), m_pData(data), m_bListing(0), m_pNames(names) {}

// While listing, the name is collected and the answer is 0, so the caller is told not to back it
// up. In a backup the answer tells whether the name is in the selection, without regard to case;
// an empty selection matches nothing.
int CExchangeDumpAPI::CCallbackInfo::IsBackup(const char16_t *name) {
  if (m_bListing) {
    // The mailbox threads of a listing append one at a time.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    if (m_pNames != nullptr) m_pNames->Add(name);
    return 0;
  }
  if (m_pNames == nullptr) return 1;
  return m_pNames->FindNoCase(name) >= 0 ? 1 : 0;
}

// ---- the dump object ----

CExchangeDumpAPI::CExchangeDumpAPI(IMAPISession *session, const char16_t *rootFolder,
                                   CCallbackInfo *callback, LogFunction log, void *logContext)
    : m_pSession(session),
      m_RootFolder(rootFolder != nullptr ? rootFolder : u""),
      m_pCallback(callback),
      m_LastResult(0),
      m_pLog(log),
      m_pLogContext(logContext) {}

void CExchangeDumpAPI::WriteLog(long result, const char16_t *where, const char16_t *text) {
  if (m_pLog != nullptr) m_pLog(result, where, text, m_pLogContext);
}

// ---- one message ----

CExchangeDumpAPI::CMessage::CMessage(IMAPIFolder *folder, const SBinary &entryId)
    : m_hr(E_INVALIDARG), m_pMessage(nullptr), m_cValues(0), m_pValues(nullptr) {
  // Without a folder m_hr keeps E_INVALIDARG from the initializer, so callers see a failed open.
  if (folder == nullptr) return;
  ULONG type = 0;
  IUnknown *object = nullptr;
  m_hr = folder->OpenEntry(entryId.cb, reinterpret_cast<ENTRYID *>(entryId.lpb), nullptr,
                           MAPI_DEFERRED_ERRORS, &type, &object);
  if (FAILED(m_hr)) {
    pf::UlRelease(object);
    return;
  }
  // The type is checked before the cast below, because an entry id can also name an object that is
  // no message.
  if (type != MAPI_MESSAGE || object == nullptr) {
    pf::UlRelease(object);
    m_hr = E_FAIL;
    return;
  }
  m_pMessage = static_cast<IMessage *>(object);
  // GetProps returns the values in the order of the tags. SaveMessageProps relies on the record
  // key being at index 0, so a new tag belongs at the end.
  SizedSPropTagArray<3> tags = {3, {PR_RECORD_KEY, PR_MESSAGE_SIZE, PR_LAST_MODIFICATION_TIME}};
  // Anything short of plain success (a warning included) leaves the message without attributes.
  if (m_pMessage->GetProps(AsTagArray(tags), 0, &m_cValues, &m_pValues) != S_OK) {
    pf::MAPIFreeBuffer(m_pValues);
    m_pValues = nullptr;
    m_cValues = 0;
  }
}

// The extra reference pays for the release in operator=, which drops the pointer already held
// here. From a count of 1 it goes to 2, then 3, and back to 2: one for each object.
CExchangeDumpAPI::CMessage::CMessage(const CMessage &other)
    : m_hr(other.m_hr), m_pMessage(other.m_pMessage), m_cValues(0), m_pValues(nullptr) {
  // A copy holds its own reference and its own copy of the attributes.
  if (m_pMessage != nullptr) m_pMessage->AddRef();
  *this = other;
}

CExchangeDumpAPI::CMessage &CExchangeDumpAPI::CMessage::operator=(const CMessage &other) {
  if (this == &other) return *this;
  // The new reference is taken before the old one is released; if both objects hold the same
  // message, its count cannot reach zero in between.
  if (other.m_pMessage != nullptr) other.m_pMessage->AddRef();
  pf::UlRelease(m_pMessage);
  pf::MAPIFreeBuffer(m_pValues);
  m_hr = other.m_hr;
  m_pMessage = other.m_pMessage;
  // The attributes start out empty, so when an allocation below fails the object still holds the
  // message but has no attributes.
  m_cValues = 0;
  m_pValues = nullptr;
  if (other.m_pValues != nullptr && other.m_cValues > 0) {
    // Through the layer's own copy: the properties as values held by an array of our own.
    SPropValue *copy = nullptr;
    if (SUCCEEDED(pf::MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * other.m_cValues),
                                         reinterpret_cast<void **>(&copy)))) {
      bool ok = true;
      for (ULONG i = 0; i < other.m_cValues && ok; ++i) {
        // The plain copy is enough for the size and the time, which lie in the value itself. A
        // binary value points to its bytes, so these get memory of their own.
        copy[i] = other.m_pValues[i];
        if (PROP_TYPE(copy[i].ulPropTag) == PT_BINARY && copy[i].Value.bin.cb > 0) {
          void *bytes = nullptr;
          // Memory from MAPIAllocateMore is tied to the array, so one MAPIFreeBuffer of the array
          // frees the bytes too, both in the destructor and on the failure path below.
          ok = SUCCEEDED(pf::MAPIAllocateMore(copy[i].Value.bin.cb, copy, &bytes));
          if (ok) std::memcpy(bytes, other.m_pValues[i].Value.bin.lpb, copy[i].Value.bin.cb);
          copy[i].Value.bin.lpb = static_cast<BYTE *>(bytes);
        }
      }
      if (ok) {
        m_pValues = copy;
        m_cValues = other.m_cValues;
      } else {
        pf::MAPIFreeBuffer(copy);
      }
    }
  }
  return *this;
}

CExchangeDumpAPI::CMessage::~CMessage() {
  pf::UlRelease(m_pMessage);
  pf::MAPIFreeBuffer(m_pValues);
}

// No interface or property is excluded, so the target receives everything the message can copy.
// SaveChanges on the target is left to the caller.
long CExchangeDumpAPI::CMessage::CopyTo(IMessage *target) {
  if (m_pMessage == nullptr) return E_FAIL;
  return m_pMessage->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, target, 0, nullptr);
}

// ---- the walk ----

long CExchangeDumpAPI::DumpMAPIFolder(IMsgStore *store, const char16_t *path, int level,
                                      IExchangeMailboxStorage *storage) {
  // A null path means the root, whose own path is empty. The result 0 lets the walk go on; any
  // other value passes up through EachRow and the calling levels and ends it.
  const KString folderPath(path != nullptr ? path : u"");
  IMAPIFolder *folder = nullptr;
  HRESULT result;
  if (path != nullptr) {
    result = OpenFolderByPath(store, u'\\', path, &folder);
  } else {
    ULONG type = 0;
    IUnknown *object = nullptr;
    // An entry id of length zero opens the root folder of the store.
    result = store->OpenEntry(0, nullptr, nullptr, MAPI_DEFERRED_ERRORS, &type, &object);
    if (SUCCEEDED(result) && type != MAPI_FOLDER) {
      pf::UlRelease(object);
      object = nullptr;
      result = E_FAIL;
    }
    folder = static_cast<IMAPIFolder *>(object);
  }
  if (FAILED(result)) {
    // A folder that is not found is reported as 3 instead of the MAPI code. If the callback
    // answers non-zero, this folder is passed over with its subfolders; without a callback the
    // error ends the walk.
    const long passed = result == EXCHANGE_E_NOT_FOUND ? 3 : result;
    const int answer =
        m_pCallback != nullptr ? m_pCallback->ReportError(kReportFolder, passed, folderPath) : 0;
    return answer != 0 ? 0 : passed;
  }
  long outcome = 0;
  if (!folderPath.IsEmpty()) outcome = SaveFolderProps(store, folder, folderPath, storage);
  // The messages, page by page.
  IMAPITable *table = nullptr;
  bool skipMessages = false;
  if (outcome == 0) {
    result = folder->GetContentsTable(kUnicodeDeferred, &table);
    if (FAILED(result)) {
      const int answer = m_pCallback != nullptr
                             ? m_pCallback->ReportError(kReportContents, result, folderPath)
                             : 0;
      // A non-zero answer gives up the messages only: outcome stays 0 and the subfolders are still
      // walked.
      if (answer == 0) outcome = result;
      skipMessages = true;
    }
  }
  if (outcome == 0 && !skipMessages) {
    outcome = EachRow(table, [&](const SRow &row) -> long {
      // The first column is taken as the message's entry id, so a row that does not start with a
      // binary value is passed over.
      if (row.cValues < 1 || PROP_TYPE(row.lpProps[0].ulPropTag) != PT_BINARY) return 0;
      const KString subject = GetPropStringW(row, PR_SUBJECT_W);
      return SaveMessageProps(folder, folderPath, subject, row.lpProps[0].Value.bin, storage);
    });
  }
  // The contents table is released before the subfolders are walked, so it is not held open
  // through the recursion.
  pf::UlRelease(table);
  table = nullptr;
  // The subfolders, each by its path.
  if (outcome == 0) {
    result = folder->GetHierarchyTable(kUnicodeDeferred, &table);
    if (FAILED(result)) {
      const int answer = m_pCallback != nullptr
                             ? m_pCallback->ReportError(kReportHierarchy, result, folderPath)
                             : 0;
      outcome = answer != 0 ? 0 : result;
    } else {
      outcome = EachRow(table, [&](const SRow &row) -> long {
        // A row without a display name has no path of its own: it is passed over.
        const SPropValue *name = pf::PpropFindProp(row.lpProps, row.cValues, PR_DISPLAY_NAME_W);
        if (name == nullptr || name->Value.lpszW == nullptr) return 0;
        // The subfolder is opened anew from the store by its path. This folder, its hierarchy
        // table and the current page of rows stay open until the call returns, at each level of
        // depth.
        return DumpMAPIFolder(store, JoinPath(folderPath, name->Value.lpszW), level + 1, storage);
      });
    }
  }
  pf::UlRelease(table);
  pf::UlRelease(folder);
  return outcome;
}

// The permission rows are gathered first, each with its own copy of the entry id, and then written
// as one block. A failure to build or write the block, or a missing storage, gives
// EXCHANGE_WRITE_FAULT and so ends the walk.
long CExchangeDumpAPI::SaveFolderProps(IMsgStore *, IMAPIFolder *folder, const char16_t *path,
                                       IExchangeMailboxStorage *storage) {
  CDynamicMemoryBlock block(0, 1024);
  std::vector<CPermissionEntry> entries;
  {
    CMAPIFolderACLs acls(folder);
    for (;;) {
      ULONG rights = 0, size = 0;
      KString name;
      BYTE *entryId = nullptr;
      if (acls.GetRows(&rights, &name, &size, &entryId) != 0) break;
      CPermissionEntry entry;
      entry.rights = rights;
      entry.name = name;
      if (entryId != nullptr && size > 0) entry.entryId.assign(entryId, entryId + size);
      entries.push_back(std::move(entry));
    }
  }
  if (!AppendPermissionList(block, entries) || storage == nullptr ||
      storage->WriteFolder(folder, path, block) == 0) {
    WriteLog(EXCHANGE_WRITE_FAULT, u"CallbackInfo->SaveFolder", path);
    return EXCHANGE_WRITE_FAULT;
  }
  return 0;
}

// A message that cannot be opened or copied is reported and the walk goes on, whatever the
// callback answers. Only a write that fails after it has started gives a non-zero result.
long CExchangeDumpAPI::SaveMessageProps(IMAPIFolder *folder, const char16_t *path,
                                        const char16_t *subject, const SBinary &entryId,
                                        IExchangeMailboxStorage *storage) {
  IMalloc *allocator = pf::MAPIGetDefaultMalloc();
  // Asked once, so that the storage's check and the early return below act on the same answer.
  const int timeUp = m_pCallback != nullptr ? m_pCallback->IsTimeLimitReached() : 0;
  const KString messagePath = JoinPath(path, subject);
  CMessage message(folder, entryId);
  // The storage is asked before the time limit takes effect, so it learns of a message with
  // attributes even when time is up. Its answer 0 means that the message is not to be saved.
  if (SUCCEEDED(message.GetHR()) && message.HasAttrs() && storage != nullptr &&
      storage->CheckMessage(message.GetAttrs(), timeUp) == 0)
    return 0;
  if (timeUp) return 0;
  if (FAILED(message.GetHR())) {
    if (m_pCallback != nullptr)
      m_pCallback->ReportError(kReportMessage, message.GetHR(), messagePath);
    return 0;
  }
  // The message file, built in memory.
  ILockBytes *bytes = nullptr;
  IStorage *storageFile = nullptr;
  custrel::mailbox::IMsgSess *session = nullptr;
  IMessage *copy = nullptr;
  // TRUE ties the memory to the byte array: it is freed with the last reference, so bytes must be
  // held until WriteMessage has read it.
  HRESULT result = ole::CreateILockBytesOnHGlobal(nullptr, TRUE, &bytes);
  if (SUCCEEDED(result))
    result = ole::StgCreateDocfileOnILockBytes(bytes, kMessageFileMode, 0, &storageFile);
  if (SUCCEEDED(result)) result = ole::WriteClassStg(storageFile, CLSID_MailMessage);
  if (SUCCEEDED(result)) result = custrel::mailbox::OpenIMsgSession(allocator, 0, &session);
  if (SUCCEEDED(result))
    result = custrel::mailbox::OpenIMsgOnIStg(session, pf::MAPIAllocateBuffer, pf::MAPIAllocateMore,
                                              pf::MAPIFreeBuffer, allocator, nullptr, storageFile,
                                              nullptr, 0, 0, &copy);
  if (SUCCEEDED(result)) result = message.CopyTo(copy);
  // The message has to be saved into its storage before the storage is committed to the bytes;
  // each step runs only if those before it succeeded.
  if (SUCCEEDED(result)) result = copy->SaveChanges(KEEP_OPEN_READWRITE);
  if (SUCCEEDED(result)) result = storageFile->Commit(STGC_DEFAULT);
  // Released from the inside out: the message, the storage below it, and then the session in which
  // the message was opened.
  pf::UlRelease(copy);
  pf::UlRelease(storageFile);
  if (session != nullptr) custrel::mailbox::CloseIMsgSession(session);
  long outcome = 0;
  if (FAILED(result)) {
    if (m_pCallback != nullptr) m_pCallback->ReportError(kReportMessage, result, messagePath);
  } else if (storage != nullptr) {
    // The key points into the attributes of message and is valid as long as that object lives.
    // Without attributes, or if the first value is not the record key, the storage gets null.
    SBinary *recordKey = message.HasAttrs() ? &message.GetAttrs()[0].Value.bin : nullptr;
    if (recordKey != nullptr && message.GetAttrs()[0].ulPropTag != PR_RECORD_KEY)
      recordKey = nullptr;
    int started = 0;
    if (storage->WriteMessage(bytes, subject, recordKey, started) == 0) {
      // A write that broke off midway ends the walk with a write fault. One that failed before it
      // began costs just this message, which is reported with the code 0.
      if (started) {
        WriteLog(EXCHANGE_WRITE_FAULT, messagePath, messagePath);
        outcome = EXCHANGE_WRITE_FAULT;
      } else if (m_pCallback != nullptr) {
        m_pCallback->ReportError(kReportMessage, 0, messagePath);
      }
    }
  }
  pf::UlRelease(bytes);
  return outcome;
}
