// The mailbox import: the target mailbox opened on the session's server, folders created along
// their paths, saved permission lists written onto new folders, and message files copied into
// new messages.
#include "connectors/exchangeimport.h"

#include <cstring>
#include <string>
#include <vector>

#include "archive/structuredstorage.h"
#include "connectors/mailbox/mapihelpers.h"
#include "connectors/mailbox/messagefile.h"
#include "connectors/mailbox/permissionlist.h"
#include "connectors/mapifolderacls.h"
#include "foundation/platform/mapi.h"
#include "foundation/strconv.h"

namespace {

namespace pf = custrel::platform;
namespace ole = custrel::ole;

// An address list of 1 to 249 rows is read once, in the constructor, and kept; from 250 rows on,
// SetFolderACL reads it in pages of kPage rows whenever it needs it.
constexpr ULONG kMostLoadedRows = 250;
constexpr LONG kPage = 250;
// Transacted mode holds back changes until a commit, and ImportFile makes none, so the message
// file keeps its contents.
constexpr DWORD kMessageFileMode = STGM_TRANSACTED | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
constexpr unsigned kUtf8 = 65001;

std::string Narrow(const KString &text) { return std::string(CImmutableANSIString(text, kUtf8)); }

// One member of the global address list: its display name and entry ID.
struct CListMember {
  KString name;
  // A copy of the bytes, so that a member outlives the row set it was read from.
  std::vector<BYTE> entryId;
};

// Appends to members and accepts a null row set, which adds nothing.
void AddMembers(const SRowSet *rows, std::vector<CListMember> &members) {
  for (ULONG i = 0; rows != nullptr && i < rows->cRows; ++i) {
    const SRow &row = rows->aRow[i];
    const SPropValue *name =
        pf::PpropFindProp(const_cast<SPropValue *>(row.lpProps), row.cValues, PR_DISPLAY_NAME_W);
    const SPropValue *id =
        pf::PpropFindProp(const_cast<SPropValue *>(row.lpProps), row.cValues, PR_ENTRYID);
    // A table column without a value comes back with an error type in its tag, so the whole tag is
    // compared before the value is read. Such a row is skipped.
    if (name == nullptr || name->ulPropTag != PR_DISPLAY_NAME_W || name->Value.lpszW == nullptr ||
        id == nullptr || id->ulPropTag != PR_ENTRYID)
      continue;
    members.push_back(
        CListMember{KString(name->Value.lpszW),
                    std::vector<BYTE>(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb)});
  }
}

}  // namespace

// Two independent parts: m_OpenResult records only how opening the mailbox went, while a failure
// in the address book part leaves its pointers null. Folders and messages can then still be
// imported, but SetFolderACL cannot add members.
CExchangeImportAPI::CExchangeImportAPI(IMAPISession *session, const char16_t *mailboxDN,
                                       LogFunction log, void *logContext)
    : CExchangeDumpAPI(session, nullptr, nullptr, log, logContext),
      m_pPrivateStore(nullptr),
      m_pMailboxStore(nullptr),
      m_pAddressBook(nullptr),
      m_pGlobalList(nullptr),
      m_pGlobalTable(nullptr),
      m_pGlobalRows(nullptr),
      m_OpenResult(0) {
  if (session == nullptr) {
    m_OpenResult = E_INVALIDARG;
    return;
  }
  KString server;
  m_OpenResult = GetServerDN(server);
  if (m_OpenResult == 0) {
    // The mailbox is looked for in the organisation and site of the target server.
    KString mailbox(mailboxDN != nullptr ? mailboxDN : u"");
    // Both names go to upper case so that the search for /CN= finds it in whatever case it was
    // written.
    server.MakeUpper();
    mailbox.MakeUpper();
    const int inServer = server.Find(u"/CN=");
    const int inMailbox = mailbox.Find(u"/CN=");
    // For example, server /O=NEW/OU=SITE/CN=SERVERS/CN=S1 and mailbox
    // /O=OLD/OU=HQ/CN=RECIPIENTS/CN=ANNA give /O=NEW/OU=SITE/CN=RECIPIENTS/CN=ANNA. If either has
    // no /CN=, the mailbox name keeps its own prefix.
    if (inServer >= 0 && inMailbox >= 0) mailbox = server.Left(inServer) + mailbox.Mid(inMailbox);
    KString storeDN;
    m_OpenResult = GetMailBoxDN(storeDN);
    // Each step runs only while m_OpenResult is 0, so the first failure is the one kept.
    if (m_OpenResult == 0)
      m_OpenResult = OpenStoreFromGuid(session, kPrivateStoreProvider, m_pPrivateStore);
    if (m_OpenResult == 0)
      m_OpenResult = OpenMailboxStore(session, m_pPrivateStore, Narrow(storeDN).c_str(),
                                      Narrow(mailbox).c_str(), &m_pMailboxStore);
  }
  if (FAILED(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &m_pAddressBook))) {
    pf::UlRelease(m_pAddressBook);
    m_pAddressBook = nullptr;
    return;
  }
  ULONG size = 0;
  ENTRYID *id = nullptr;
  HRESULT result = GetGlobalAddressListEntryID(m_pAddressBook, &size, &id);
  ULONG type = 0;
  IUnknown *object = nullptr;
  if (SUCCEEDED(result))
    result = m_pAddressBook->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS, &type, &object);
  pf::MAPIFreeBuffer(id);
  // The type is checked before the cast below, since OpenEntry returns a plain IUnknown for
  // whatever kind of entry it opened.
  if (SUCCEEDED(result) && (type != MAPI_ABCONT || object == nullptr)) result = E_FAIL;
  if (FAILED(result)) {
    pf::UlRelease(object);
    FreeAddressBookObjects();
    return;
  }
  // The reference from OpenEntry passes to m_pGlobalList and is released in
  // FreeAddressBookObjects.
  m_pGlobalList = static_cast<IABContainer *>(object);
  ULONG count = 0;
  SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_DISPLAY_NAME_W}};
  result = m_pGlobalList->GetContentsTable(0, &m_pGlobalTable);
  if (SUCCEEDED(result)) result = m_pGlobalTable->GetRowCount(0, &count);
  if (SUCCEEDED(result)) result = m_pGlobalTable->SetColumns(AsTagArray(columns), 0);
  // With no rows or too many, m_pGlobalRows stays null and the open table is kept for paging.
  if (SUCCEEDED(result) && count >= 1 && count < kMostLoadedRows)
    result = pf::HrQueryAllRows(m_pGlobalTable, nullptr, nullptr, nullptr, 0, &m_pGlobalRows);
  if (FAILED(result)) FreeAddressBookObjects();
}

CExchangeImportAPI::~CExchangeImportAPI() {
  FreeAddressBookObjects();
  pf::UlRelease(m_pMailboxStore);
  pf::UlRelease(m_pPrivateStore);
}

// Each pointer is set to null once released, because the destructor calls this again after a
// constructor that already gave up on the address book.
void CExchangeImportAPI::FreeAddressBookObjects() {
  pf::FreeProws(m_pGlobalRows);
  m_pGlobalRows = nullptr;
  pf::UlRelease(m_pGlobalTable);
  m_pGlobalTable = nullptr;
  pf::UlRelease(m_pGlobalList);
  m_pGlobalList = nullptr;
  pf::UlRelease(m_pAddressBook);
  m_pAddressBook = nullptr;
}

// Returns 0 both for a new folder and for one that already exists. The permissions are applied
// only to a new one, and incomplete is left untouched when there are none to apply.
long CExchangeImportAPI::ImportFolder(const char16_t *parentPath, const char16_t *name,
                                      const BYTE *permissions, ULONG size, int &incomplete) {
  const KString parentText(parentPath != nullptr ? parentPath : u"");
  IMAPIFolder *parent = nullptr;
  HRESULT result = OpenFolderByPath(m_pMailboxStore, u'\\', parentText, &parent);
  if (FAILED(result)) {
    // The missing ancestors first, from the top down.
    const int slash = parentText.ReverseFind(u'\\');
    // A path without a backslash has no ancestor left to create, which ends the recursion.
    if (slash < 0) return result;
    int ignored = 0;
    // With \Top\Sub missing, this call creates Sub in \Top; if \Top is missing too, the nested
    // call first creates Top in the empty path. The result is not needed, as opening the parent
    // again shows whether it worked.
    ImportFolder(parentText.Left(slash), parentText.Mid(slash + 1), nullptr, 0, ignored);
    result = OpenFolderByPath(m_pMailboxStore, u'\\', parentText, &parent);
    if (FAILED(result)) return result;
  }
  IMAPIFolder *folder = nullptr;
  // No open-if-exists flag is passed, so an existing folder is reported as a collision and can be
  // told from a new one.
  result = parent->CreateFolder(FOLDER_GENERIC, name, u"", nullptr, MAPI_UNICODE, &folder);
  if (SUCCEEDED(result) && folder != nullptr) {
    SPropValue status;
    std::memset(&status, 0, sizeof status);
    status.ulPropTag = PR_STATUS;
    status.Value.l = 0;
    folder->SetProps(1, &status, nullptr);
    if (permissions != nullptr) {
      // SetFolderACL names this path in its warnings, so it is set before the call.
      m_FolderPath = parentText + u"\\" + (name != nullptr ? name : u"");
      SetFolderACL(folder, permissions, size, incomplete);
    }
    result = 0;
  } else if (result == MAPI_E_COLLISION) {
    // The folder exists: it and its permissions stay as they are.
    result = 0;
  }
  pf::UlRelease(folder);
  parent->Release();
  return result;
}

long CExchangeImportAPI::ImportFile(const char16_t *folderPath, const char16_t *subject,
                                    const char16_t *messageFile) {
  IMalloc *allocator = pf::MAPIGetDefaultMalloc();
  IStorage *storage = nullptr;
  HRESULT result =
      ole::StgOpenStorage(messageFile, nullptr, kMessageFileMode, nullptr, 0, &storage);
  if (FAILED(result)) return result;
  IMessage *saved = nullptr;
  result = custrel::mailbox::OpenIMsgOnIStg(nullptr, pf::MAPIAllocateBuffer, pf::MAPIAllocateMore,
                                            pf::MAPIFreeBuffer, allocator, nullptr, storage,
                                            nullptr, 0, 0, &saved);
  if (FAILED(result)) {
    storage->Release();
    return result;
  }
  const KString path(folderPath != nullptr ? folderPath : u"");
  const int slash = path.ReverseFind(u'\\');
  // Creates the target folder and its ancestors where missing, without permissions. A path with no
  // backslash is only opened, not created.
  if (slash >= 0) {
    int ignored = 0;
    result = ImportFolder(path.Left(slash), path.Mid(slash + 1), nullptr, 0, ignored);
  }
  IMAPIFolder *folder = nullptr;
  IMessage *message = nullptr;
  if (SUCCEEDED(result)) result = OpenFolderByPath(m_pMailboxStore, u'\\', path, &folder);
  // With deferred errors, a failure to create the message may surface only in a later call on it.
  if (SUCCEEDED(result)) result = folder->CreateMessage(nullptr, MAPI_DEFERRED_ERRORS, &message);
  if (SUCCEEDED(result))
    result = saved->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, message, 0, nullptr);
  // The subject is set after the copy, which would otherwise overwrite it with the one in the
  // file. A message whose copy failed is released unsaved, so it does not appear in the folder.
  if (message != nullptr) {
    SPropValue value;
    std::memset(&value, 0, sizeof value);
    value.ulPropTag = PR_SUBJECT_W;
    value.Value.lpszW = const_cast<char16_t *>(subject != nullptr ? subject : u"");
    pf::HrSetOneProp(message, &value);
    if (SUCCEEDED(result)) result = message->SaveChanges(KEEP_OPEN_READWRITE);
  }
  // The saved message reads from the storage, so it is released first.
  pf::UlRelease(saved);
  pf::UlRelease(message);
  storage->Release();
  pf::UlRelease(folder);
  return result;
}

// Works in two passes: the folder's present rows are changed or removed to match the saved list,
// then saved entries that had no row are looked up in the address list and added. A member that
// fails sets incomplete and the work goes on with the next.
long CExchangeImportAPI::SetFolderACL(IMAPIFolder *folder, const BYTE *permissions, ULONG size,
                                      int &incomplete) {
  if (permissions == nullptr || size < 4) return 0;
  incomplete = 0;
  std::vector<CPermissionEntry> entries;
  std::string reason;
  if (!ParsePermissionList(permissions, size, entries, &reason)) {
    // A damaged list changes nothing.
    incomplete = 1;
    return MAPI_E_CORRUPT_DATA;
  }
  // open[i] stays true while saved entry i is unsettled; left counts the entries that matched no
  // row in the first pass.
  std::vector<bool> open(entries.size(), true);
  size_t left = entries.size();
  long result = 0;
  CMAPIFolderACLs acls(folder);
  for (;;) {
    ULONG rights = 0, idSize = 0;
    KString name;
    BYTE *id = nullptr;
    result = acls.GetRows(&rights, &name, &idSize, &id);
    if (result != 0) break;
    // The member of the row: by its entry ID where both have one, else by its name.
    size_t found = entries.size();
    // Only open entries are tried, so each one matches at most one row. With one saved entry and
    // two rows that both match it, the first row takes the entry and the second is removed.
    for (size_t i = 0; i < entries.size() && found == entries.size(); ++i) {
      if (!open[i]) continue;
      const std::vector<BYTE> &saved = entries[i].entryId;
      // When both sides have an entry ID the name is not consulted, so a renamed member still
      // matches and a namesake with another ID does not.
      const bool same = !saved.empty() && id != nullptr && idSize > 0
                            ? saved.size() == idSize && std::memcmp(saved.data(), id, idSize) == 0
                            : entries[i].name == name;
      if (same) found = i;
    }
    long change = 0;
    if (found < entries.size()) {
      if (entries[found].rights != rights) {
        change = acls.ModifyCurrentRow(entries[found].rights);
        result = change;
      }
      // The entry is settled even if the change failed, so the second pass does not add the member
      // again.
      open[found] = false;
      --left;
    } else {
      change = acls.RemoveCurrentRow();
    }
    if (change != 0) incomplete = 1;
  }
  if (left > 0 && m_pGlobalTable != nullptr) {
    std::vector<CListMember> members;
    // The table is shared by all calls and an earlier one may have left it at its end, so paging
    // starts by seeking back to the first row.
    if (m_pGlobalRows != nullptr) {
      AddMembers(m_pGlobalRows, members);
    } else if (SUCCEEDED(m_pGlobalTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) {
      for (;;) {
        SRowSet *rows = nullptr;
        // Each query moves the table on, and an empty page marks the end: 600 rows read in full
        // pages come as 250, 250, 100 and then 0.
        if (FAILED(m_pGlobalTable->QueryRows(kPage, 0, &rows)) || rows == nullptr ||
            rows->cRows == 0) {
          pf::FreeProws(rows);
          break;
        }
        AddMembers(rows, members);
        pf::FreeProws(rows);
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!open[i]) continue;
      // The member whose entry ID the list kept; failing that, the one member of that name.
      const CListMember *member = nullptr;
      int named = 0;
      for (const CListMember &candidate : members) {
        // A matching ID overrides any namesakes counted so far: after two members of the same
        // name, a third with the saved ID gives named = 1 and is the one chosen.
        if (!entries[i].entryId.empty() && candidate.entryId == entries[i].entryId) {
          member = &candidate;
          named = 1;
          break;
        }
        if (candidate.name == entries[i].name) {
          // Only the first namesake is kept, but counting goes on so that the warning can give the
          // number.
          if (named++ == 0) member = &candidate;
        }
      }
      // With several namesakes and no matching ID, nobody is given the rights. The entry stays
      // open, so the last loop marks the result incomplete.
      if (named > 1) {
        KString text;
        text.Format(
            u"The permissions of %s on the folder %s are not restored: %d members of the address "
            u"book have that name",
            entries[i].name, m_FolderPath, named);
        WriteLog(0, u"WARNING", text);
        continue;
      }
      if (member == nullptr) continue;
      ULONG type = 0;
      IUnknown *object = nullptr;
      // Entry IDs in a table may be short-term ones. The user is opened to read its own
      // PR_ENTRYID, the long-term ID, which is the one written to the folder.
      result = m_pGlobalList->OpenEntry(
          static_cast<ULONG>(member->entryId.size()),
          reinterpret_cast<ENTRYID *>(const_cast<BYTE *>(member->entryId.data())), &IID_IMailUser,
          MAPI_BEST_ACCESS, &type, &object);
      if (FAILED(result) || object == nullptr) {
        pf::UlRelease(object);
        incomplete = 1;
        open[i] = false;
        continue;
      }
      auto *user = static_cast<IMailUser *>(object);
      SizedSPropTagArray<1> tags = {1, {PR_ENTRYID}};
      ULONG count = 0;
      SPropValue *values = nullptr;
      result = user->GetProps(AsTagArray(tags), 0, &count, &values);
      user->Release();
      // GetProps returns a success code with a warning when a property is missing, so the test is
      // for S_OK exactly.
      if (result == S_OK && count == 1 && values != nullptr && values[0].ulPropTag == PR_ENTRYID) {
        if (acls.AddMember(entries[i].rights, values[0].Value.bin.cb, values[0].Value.bin.lpb) != 0)
          incomplete = 1;
      } else {
        incomplete = 1;
      }
      // The ID given to AddMember lies inside this buffer, so it is freed only afterwards.
      pf::MAPIFreeBuffer(values);
      open[i] = false;
    }
  }
  // Still open here are entries with several namesakes, those not found in the address list, and
  // every unmatched one when there was no list to search.
  for (size_t i = 0; i < entries.size(); ++i)
    if (open[i]) incomplete = 1;
  return result;
}
