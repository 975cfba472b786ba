// MAPI sessions, profiles, property readers and the store and folder helpers of the mailbox
// connector. Nothing here keeps state between calls: what an operation opens it releases or hands
// to its caller.
#include <cstring>

#include "connectors/exchangedump.h"
#include "connectors/mailbox/mapihelpers.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/mapi.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/registry.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "foundation/sysutil.h"

namespace {

namespace pf = custrel::platform;

// The well-known folders: their names and the store properties that hold their entry IDs.
struct WellKnownFolder {
  // The leading @ marks the name for GetFolderEntryIDByPathW, which tries only a first component
  // that starts with it against this table.
  const char16_t *name;
  // The low word 0x0102 is the binary property type, so the entry ID arrives in Value.bin.
  ULONG tag;
};
const WellKnownFolder kWellKnown[] = {
    {u"@PR_IPM_SUBTREE_ENTRYID", 0x35E00102},
    {u"@PR_IPM_OUTBOX_ENTRYID", 0x35E20102},
    {u"@PR_IPM_WASTEBASKET_ENTRYID", 0x35E30102},
    {u"@PR_IPM_SENTMAIL_ENTRYID", 0x35E40102},
    {u"@PR_IPM_PUBLIC_FOLDERS_ENTRYID", 0x66310102},
    {u"@PR_IPM_FAVORITES_ENTRYID", 0x66300102},
    {u"@PR_NON_IPM_SUBTREE_ENTRYID", 0x66200102},
    {u"@PR_GW_MTSIN_ENTRYID", 0x66280102},
    {u"@PR_GW_MTSOUT_ENTRYID", 0x66290102},
    {u"@PR_VIEWS_ENTRYID", 0x35E50102},
    {u"@PR_DEFAULT_VIEW_ENTRYID", 0x36160102},
    {u"@PR_COMMON_VIEWS_ENTRYID", 0x35E60102},
    {u"@PR_FINDER_ENTRYID", 0x35E70102},
    {u"@PR_HEADER_FOLDER_ENTRYID", 0x3E0A0102},
    {u"@PR_SCHEDULE_FOLDER_ENTRYID", 0x661E0102},
    {u"@PR_IPM_DAF_ENTRYID", 0x661F0102},
    {u"@PR_EFORMS_REGISTRY_ENTRYID", 0x66210102},
    {u"@PR_SPLUS_FREE_BUSY_ENTRYID", 0x66220102},
    {u"@PR_OFFLINE_ADDRBOOK_ENTRYID", 0x66230102},
    {u"@PR_EFORMS_FOR_LOCALE_ENTRYID", 0x66240102},
    {u"@PR_FREE_BUSY_FOR_LOCAL_SITE_ENTRYID", 0x66250102},
    {u"@PR_ADDRBOOK_FOR_LOCAL_SITE_ENTRYID", 0x66260102},
};
// The inbox stands apart from the table because it is asked for through GetReceiveFolder, not read
// from a store property.
const char16_t kInboxName[] = u"@PR_IPM_INBOX_ENTRYID";
// The longest first component that can be a well-known name (a buffer of 260 characters).
constexpr size_t kWellKnownBuffer = 260;

// The provider of the Exchange address book, matched against PR_AB_PROVIDER_ID.
const BYTE kExchangeAddressBook[16] = {0xDC, 0xA7, 0x40, 0xC8, 0xC0, 0x42, 0x10, 0x1A,
                                       0xB4, 0xB9, 0x08, 0x00, 0x2B, 0x2F, 0xE1, 0x82};

// The machine-wide value that MAPI's start must not see, and the lock around setting it aside.
const char16_t kMailClientsKey[] = u"SOFTWARE\\Clients\\Mail";
const char16_t kPreFirstRun[] = u"PreFirstRun";
const char16_t kPreFirstRunLock[] = u"OrvantaMAPIPreFirstRunLock";

// The run-time library's case-insensitive comparison of UTF-16 text: only A to Z are folded.
bool EqualNoCaseAZ(const char16_t *a, const char16_t *b) {
  // Two null pointers count as equal; null against a text, even an empty one, does not.
  if (a == nullptr || b == nullptr) return a == b;
  for (;; ++a, ++b) {
    char16_t x = *a, y = *b;
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 0x20);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 0x20);
    if (x != y) return false;
    // Reached only with x equal to y, so both texts end here together; a text that is a mere
    // prefix of the other has already returned false.
    if (x == 0) return true;
  }
}

// Length in UTF-16 units without the terminator; null counts as 0.
size_t Length16(const char16_t *text) {
  size_t n = 0;
  while (text != nullptr && text[n] != 0) ++n;
  return n;
}

// A copy of bytes in a buffer of MAPIAllocateBuffer.
HRESULT CopyEntryId(const BYTE *bytes, ULONG size, ULONG *outSize, ENTRYID **out) {
  // The caller owns the copy and frees it with MAPIFreeBuffer. If the allocation fails, both
  // outputs keep the values the caller put there.
  void *buffer = nullptr;
  if (FAILED(pf::MAPIAllocateBuffer(size, &buffer))) return E_OUTOFMEMORY;
  if (size > 0) std::memcpy(buffer, bytes, size);
  *out = static_cast<ENTRYID *>(buffer);
  *outSize = size;
  return S_OK;
}

// Selects the provider module that the setting names (a file name alone: in the module folder).
void SelectProvider() {
  // Without a configuration object the name is empty, as it is when the setting is empty. A name
  // with either kind of slash is taken as it stands.
  KString file = pConfDB != nullptr ? pConfDB->GetValue(u"MAPIProviderFile") : KString();
  if (!file.IsEmpty()) {
    bool hasFolder = false;
    for (int i = 0; i < file.GetLength(); ++i)
      hasFolder = hasFolder || file[i] == u'\\' || file[i] == u'/';
    if (!hasFolder) file = GetModuleFolderFileName(file);
  }
  static KString selected;
  static CLockSemaphore lock;
  // The remembered name is shared by all threads, so the comparison, the selection and the update
  // happen under one lock. Otherwise two threads could both see an old name and select twice.
  CLockGuard<CLockSemaphore> hold(lock);
  // The remembered name starts out empty, so an empty setting makes no selection at all until some
  // other name has been selected.
  if (file == static_cast<const char16_t *>(selected)) return;
  pf::SelectMAPIProvider(file);
  selected = file;
}

}  // namespace

// ---- sessions and profiles ----

long CExchangeDumpAPI::MAPIInit() {
  // The provider has to be chosen before the first MAPI call; the other entry points that may be
  // the first to call MAPI do the same.
  SelectProvider();
  // The value is set aside and put back under one machine-wide lock, so that two runs that start
  // MAPI at once never read each other's absence of it and lose it.
  CLockSemaphore lock(kPreFirstRunLock, 1);
  CLockGuard<CLockSemaphore> hold(lock);
  HKEY key = nullptr;
  char16_t value[4096 / sizeof(char16_t)] = {};
  bool saved = false;
  // The registry helpers report success as nonzero, the reverse of the Win32 registry functions.
  if (ruOpenKey(HKEY_LOCAL_MACHINE, kMailClientsKey, &key, 2, KEY_ALL_ACCESS) != 0 &&
      key != nullptr) {
    // The value is deleted only after it has been read into the buffer, so there is a copy to
    // write back. If it is absent or cannot be read, the registry stays as it is.
    if (ruGetValue(key, kPreFirstRun, value, sizeof value) != 0) {
      saved = true;
      pf::RegDeleteValueW(key, kPreFirstRun);
    }
  }
  const HRESULT result = pf::MAPIInitialize(nullptr);
  // This runs whether or not MAPI started, so a failed start still puts the value back. The guard
  // holds the lock until the function returns, which covers the restore too.
  if (key != nullptr) {
    if (saved) ruSetValue(key, kPreFirstRun, value);
    pf::RegCloseKey(key);
  }
  return result;
}

// MAPI must already be initialised by MAPIInit, as nothing here starts it. The caller owns the
// session on success.
long CExchangeDumpAPI::OpenDefaultMAPISession(IMAPISession *&session) {
  session = nullptr;
  SelectProvider();
  HRESULT result =
      pf::MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT | MAPI_NEW_SESSION, &session);
  // The first logon takes the default profile and shows no dialog. Its error is dropped, and the
  // caller sees the result of the second logon instead.
  if (SUCCEEDED(result)) return result;
  // The second logon lets MAPI ask the user for a profile.
  session = nullptr;
  return pf::MAPILogonEx(0, u"", nullptr, MAPI_LOGON_UI | MAPI_NEW_SESSION | MAPI_EXPLICIT_PROFILE,
                         &session);
}

// Starts MAPI and logs on to the named profile. If the start works and the logon fails, MAPI stays
// initialised; CloseMAPISessionProfile accepts a null session and then only undoes the
// initialisation.
long CExchangeDumpAPI::OpenMAPISessionProfileWithInit(const char16_t *profile,
                                                      IMAPISession *&session) {
  session = nullptr;
  const long init = MAPIInit();
  if (FAILED(init)) return init;
  return pf::MAPILogonEx(0, profile, nullptr, MAPI_UNICODE | MAPI_NEW_SESSION, &session);
}

void CExchangeDumpAPI::CloseMAPISessionProfile(IMAPISession *session) {
  // The session is released first because its code belongs to the MAPI subsystem, which
  // MAPIUninitialize may take down.
  if (session != nullptr) session->Release();
  pf::MAPIUninitialize();
}

// Names are appended to the array; entries it already holds stay. On failure nothing is added.
long CExchangeDumpAPI::GetMAPIProfiles(KStringArray &profiles) {
  SelectProvider();
  IProfAdmin *admin = nullptr;
  HRESULT result = pf::MAPIAdminProfiles(0, &admin);
  if (FAILED(result)) return result;
  IMAPITable *table = nullptr;
  result = admin->GetProfileTable(0, &table);
  if (SUCCEEDED(result)) {
    SRowSet *rows = nullptr;
    result = pf::HrQueryAllRows(table, nullptr, nullptr, nullptr, 0, &rows);
    if (SUCCEEDED(result)) {
      // The first column of the default column set is the profile's name (ANSI).
      for (ULONG i = 0; i < rows->cRows; ++i) {
        const SRow &row = rows->aRow[i];
        // A column without a value comes back with an error type in its tag, and the union then
        // holds a code instead of a pointer. Checking the type first keeps that code from being
        // read as text.
        if (row.cValues > 0 && PROP_TYPE(row.lpProps[0].ulPropTag) == PT_STRING8 &&
            row.lpProps[0].Value.lpszA != nullptr)
          profiles.Add(KString(CImmutableUNICODEString(row.lpProps[0].Value.lpszA)));
      }
      pf::FreeProws(rows);
    }
    table->Release();
  }
  admin->Release();
  return result;
}

// Creates the profile, adds the Exchange service to it, finds that service's UID in the service
// table and configures it with server and mailbox. Each step runs only while the result is still a
// success, so the first error is the one returned.
long CExchangeDumpAPI::CreateMAPIProfile(const char16_t *profile, const char16_t *server,
                                         const char16_t *mailbox) {
  SelectProvider();
  // A null server stands for this computer and a null mailbox for the current user's name. An
  // empty string is not replaced.
  const KString serverName = server != nullptr ? KString(server) : GetHostName();
  const KString mailboxName = mailbox != nullptr ? KString(mailbox) : GetUserNameW();
  // The property values below point straight into these ANSI texts, so they must live until
  // ConfigureMsgService has returned.
  const CImmutableANSIString service(u"MSEMS"), serverA(serverName), mailboxA(mailboxName);
  IProfAdmin *admin = nullptr;
  IMsgServiceAdmin *services = nullptr;
  IMAPITable *table = nullptr;
  SRowSet *rows = nullptr;
  HRESULT result = pf::MAPIAdminProfiles(0, &admin);
  if (SUCCEEDED(result)) result = admin->CreateProfile(profile, nullptr, 0, 0);
  if (SUCCEEDED(result)) result = admin->AdminServices(profile, nullptr, 0, 0, &services);
  if (SUCCEEDED(result)) result = services->CreateMsgService(service, nullptr, 0, 0);
  if (SUCCEEDED(result)) result = services->GetMsgServiceTable(0, &table);
  if (SUCCEEDED(result)) {
    // The order of the columns matters: the UID is read below as lpProps[1].
    SizedSPropTagArray<2> columns = {2, {PR_SERVICE_NAME_W, PR_SERVICE_UID}};
    SPropValue name;
    std::memset(&name, 0, sizeof name);
    name.ulPropTag = PR_SERVICE_NAME_A;
    name.Value.lpszA = const_cast<char *>(service.GetData());
    SRestriction restriction;
    std::memset(&restriction, 0, sizeof restriction);
    // CreateMsgService does not hand back the UID of the new service, so its row is searched for
    // by name. FL_FULLSTRING demands the whole name, so a service whose name merely contains it
    // does not match.
    restriction.rt = RES_CONTENT;
    restriction.res.resContent.ulFuzzyLevel = FL_FULLSTRING;
    restriction.res.resContent.ulPropTag = PR_SERVICE_NAME_A;
    restriction.res.resContent.lpProp = &name;
    result = pf::HrQueryAllRows(table, AsTagArray(columns), &restriction, nullptr, 0, &rows);
    // A query that matches no row still succeeds, so the empty result is turned into an error
    // before aRow[0] is read.
    if (SUCCEEDED(result) && rows->cRows == 0) result = MAPI_E_NOT_FOUND;
  }
  if (SUCCEEDED(result)) {
    const SRow &row = rows->aRow[0];
    // The tag shows that the column really holds a UID and not an error code, and the size check
    // makes the fixed 16-byte copy below fit its source.
    if (row.cValues < 2 || row.lpProps[1].ulPropTag != PR_SERVICE_UID ||
        row.lpProps[1].Value.bin.cb != sizeof(MAPIUID)) {
      result = MAPI_E_NOT_FOUND;
    } else {
      MAPIUID uid;
      std::memcpy(uid.ab, row.lpProps[1].Value.bin.lpb, sizeof uid.ab);
      // The names are given unresolved; the service looks them up itself when it is configured.
      SPropValue values[2];
      std::memset(values, 0, sizeof values);
      values[0].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
      values[0].Value.lpszA = const_cast<char *>(mailboxA.GetData());
      values[1].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
      values[1].Value.lpszA = const_cast<char *>(serverA.GetData());
      result = services->ConfigureMsgService(&uid, 0, 0, 2, values);
    }
  }
  // All paths end here. The four pointers start as null, so after an early failure some of them
  // still are.
  pf::FreeProws(rows);
  pf::UlRelease(table);
  pf::UlRelease(services);
  pf::UlRelease(admin);
  return result;
}

long CExchangeDumpAPI::DeleteMAPIProfile(const char16_t *profile) {
  SelectProvider();
  IProfAdmin *admin = nullptr;
  HRESULT result = pf::MAPIAdminProfiles(0, &admin);
  if (FAILED(result)) return result;
  result = admin->DeleteProfile(profile, 0);
  admin->Release();
  return result;
}

long CExchangeDumpAPI::CreateProfileWithLaunchWizard(void *window, ULONG flags, KString &profile) {
  SelectProvider();
  // The wizard is looked up at run time; where there is none, the caller gets E_NOTIMPL and
  // profile is left unchanged.
  const pf::LaunchWizardFunction wizard = pf::MAPIGetLaunchWizard();
  if (wizard == nullptr) return E_NOTIMPL;
  // The list of services ends with a null pointer, which tells the wizard where to stop.
  const char16_t *services[] = {u"MSEMS", nullptr};
  char16_t name[256] = {};
  const HRESULT result = wizard(window, flags, services, 256, name);
  if (SUCCEEDED(result)) {
    // The buffer holds 256 characters, so index 255 is the last; ending the text there bounds the
    // copy even if the wizard filled it completely.
    name[255] = 0;
    profile = name;
  }
  return result;
}

// ---- a property of a table row ----

KString CExchangeDumpAPI::GetPropStringA(const SRow &row, ULONG tag) {
  // The tag is compared again in full because PpropFindProp can also match on the property ID
  // alone. Only an equal type guarantees that lpszA is the valid union member, so tag must be a
  // PT_STRING8 one.
  const SPropValue *value = pf::PpropFindProp(row.lpProps, row.cValues, tag);
  if (value == nullptr || value->ulPropTag != tag || value->Value.lpszA == nullptr)
    return KString();
  return KString(CImmutableUNICODEString(value->Value.lpszA));
}

KString CExchangeDumpAPI::GetPropStringW(const SRow &row, ULONG tag) {
  // As in GetPropStringA, but tag must be of type PT_UNICODE. A missing property and an empty text
  // look the same to the caller.
  const SPropValue *value = pf::PpropFindProp(row.lpProps, row.cValues, tag);
  if (value == nullptr || value->ulPropTag != tag || value->Value.lpszW == nullptr)
    return KString();
  return KString(value->Value.lpszW);
}

ULONG CExchangeDumpAPI::GetPropULONG(const SRow &row, ULONG tag) {
  const SPropValue *value = pf::PpropFindProp(row.lpProps, row.cValues, tag);
  // A missing property gives 0, which the caller cannot tell from a stored 0.
  return value != nullptr && value->ulPropTag == tag ? value->Value.ul : 0;
}

// ---- store and folder helpers ----

HRESULT GetWellKnownFolderEntryIDW(IMsgStore *store, const char16_t *name, ULONG *size,
                                   ENTRYID **entryId) {
  // Both outputs are cleared before any other work, so after a failure the caller finds 0 and null
  // and has nothing to free.
  if (size == nullptr || entryId == nullptr) return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (store == nullptr || name == nullptr) return E_INVALIDARG;
  if (EqualNoCaseAZ(name, kInboxName)) {
    // A null message class asks for the default receive folder, which is the inbox.
    const HRESULT result = store->GetReceiveFolder(nullptr, MAPI_UNICODE, size, entryId, nullptr);
    if (SUCCEEDED(result)) return result;
    *size = 0;
    *entryId = nullptr;
    // The translation matters to GetFolderEntryIDByPathW: EXCHANGE_E_NOT_FOUND makes it look the
    // name up as an ordinary folder, while other errors end its search.
    return result == MAPI_E_NOT_FOUND ? EXCHANGE_E_NOT_FOUND : E_FAIL;
  }
  // Sizes in bytes with the terminator, compared before the text: @PR_VIEWS_ENTRYID has 17
  // characters, so 2 * 18 = 36.
  const size_t nameBytes = 2 * (Length16(name) + 1);
  const WellKnownFolder *row = nullptr;
  for (const WellKnownFolder &known : kWellKnown)
    if (nameBytes == 2 * (Length16(known.name) + 1) && EqualNoCaseAZ(name, known.name))
      row = &known;
  if (row == nullptr) return EXCHANGE_E_NOT_FOUND;
  SizedSPropTagArray<1> tags = {1, {row->tag}};
  ULONG count = 0;
  SPropValue *values = nullptr;
  HRESULT result = store->GetProps(AsTagArray(tags), MAPI_UNICODE, &count, &values);
  if (FAILED(result)) {
    pf::MAPIFreeBuffer(values);
    return E_FAIL;
  }
  if (values == nullptr || count < 1) {
    pf::MAPIFreeBuffer(values);
    return E_FAIL;
  }
  // This code is a warning and passes the FAILED test above. The array is there, but the property
  // asked for may hold an error code in place of the entry ID.
  if (result == MAPI_W_ERRORS_RETURNED) {
    const bool notFound =
        PROP_TYPE(values[0].ulPropTag) == PT_ERROR && values[0].Value.err == MAPI_E_NOT_FOUND;
    pf::MAPIFreeBuffer(values);
    // A known name whose property the store lacks gives MAPI_E_NOT_FOUND, not the
    // EXCHANGE_E_NOT_FOUND of a name that is absent from the table.
    return notFound ? MAPI_E_NOT_FOUND : E_FAIL;
  }
  if (values[0].ulPropTag != row->tag) {
    pf::MAPIFreeBuffer(values);
    return E_FAIL;
  }
  // The entry ID lies inside the buffer of values, which is freed next, so the caller gets a copy
  // of its own.
  result = CopyEntryId(values[0].Value.bin.lpb, values[0].Value.bin.cb, size, entryId);
  pf::MAPIFreeBuffer(values);
  return result;
}

// Searches the direct children only, and the first match in table order wins. Case is ignored for
// A to Z alone, so names that differ in the case of an accented letter are different. The caller
// frees the entry ID with MAPIFreeBuffer.
HRESULT FindSubfolderEntryIDW(IMAPIFolder *folder, const char16_t *name, ULONG *size,
                              ENTRYID **entryId) {
  if (size == nullptr || entryId == nullptr) return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (folder == nullptr || name == nullptr) return E_INVALIDARG;
  IMAPITable *table = nullptr;
  // With deferred errors a problem with the table may show up only in the query below, so both
  // results are checked.
  if (FAILED(folder->GetHierarchyTable(MAPI_UNICODE | MAPI_DEFERRED_ERRORS, &table))) return E_FAIL;
  SizedSPropTagArray<2> columns = {2, {PR_DISPLAY_NAME_W, PR_ENTRYID}};
  SRowSet *rows = nullptr;
  HRESULT result = pf::HrQueryAllRows(table, AsTagArray(columns), nullptr, nullptr, 0, &rows);
  table->Release();
  if (FAILED(result)) return result == MAPI_E_NOT_FOUND ? EXCHANGE_E_NOT_FOUND : E_FAIL;
  result = EXCHANGE_E_NOT_FOUND;
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow &row = rows->aRow[i];
    // Rows whose name or entry ID came back as an error are skipped before either value is
    // touched.
    if (row.cValues < 2 || row.lpProps[0].ulPropTag != PR_DISPLAY_NAME_W ||
        row.lpProps[1].ulPropTag != PR_ENTRYID || !EqualNoCaseAZ(row.lpProps[0].Value.lpszW, name))
      continue;
    result = CopyEntryId(row.lpProps[1].Value.bin.lpb, row.lpProps[1].Value.bin.cb, size, entryId);
    break;
  }
  pf::FreeProws(rows);
  return result;
}

namespace {

// The components of a path: leading separators skipped, a run of separators counting as one.
KStringArray Components(char16_t separator, const char16_t *path) {
  KStringArray parts;
  KString current;
  for (const char16_t *at = path; at != nullptr && *at != 0; ++at) {
    if (*at == separator) {
      if (!current.IsEmpty()) parts.Add(current);
      current = KString();
    } else {
      current += *at;
    }
  }
  if (!current.IsEmpty()) parts.Add(current);
  return parts;
}

}  // namespace

// Walks down from folder one component at a time. For A, B, C it opens A and B but only looks up
// C, whose entry ID is the result. A path without components succeeds with size 0 and a null entry
// ID.
HRESULT GetSubfolderEntryIDByPathW(IMAPIFolder *folder, char16_t separator, const char16_t *path,
                                   ULONG *size, ENTRYID **entryId) {
  if (size == nullptr || entryId == nullptr) return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (folder == nullptr) return E_INVALIDARG;
  const KStringArray parts = Components(separator, path);
  // This pointer owns nothing: it refers to the caller's folder at first and later to the one in
  // opened. Only opened is released here.
  IMAPIFolder *current = folder;
  IMAPIFolder *opened = nullptr;  // the folder opened for the previous component
  HRESULT result = S_OK;
  for (int i = 0; i < parts.GetSize(); ++i) {
    ULONG found = 0;
    ENTRYID *id = nullptr;
    result = FindSubfolderEntryIDW(current, parts[i], &found, &id);
    if (FAILED(result)) break;
    // The last entry ID goes to the caller without being copied or freed, and the folder it names
    // is not opened.
    if (i + 1 == parts.GetSize()) {
      *size = found;
      *entryId = id;
      break;
    }
    ULONG type = 0;
    IUnknown *object = nullptr;
    result = current->OpenEntry(found, id, nullptr, MAPI_DEFERRED_ERRORS, &type, &object);
    pf::MAPIFreeBuffer(id);
    // An entry of another type must not be cast to a folder, so it is released and reported as
    // E_FAIL.
    if (FAILED(result) || type != MAPI_FOLDER) {
      pf::UlRelease(object);
      result = E_FAIL;
      break;
    }
    // The parent is released only now because current still pointed to it during OpenEntry. In the
    // first round opened is null, as the caller's folder is not ours to release.
    pf::UlRelease(opened);
    opened = static_cast<IMAPIFolder *>(object);
    current = opened;
  }
  pf::UlRelease(opened);
  return result;
}

// Finds the starting folder, either the root or a well-known folder named first, and leaves the
// remaining components to GetSubfolderEntryIDByPathW. With / as separator,
// @PR_IPM_SUBTREE_ENTRYID/Inbox takes 23 characters as the well-known name and looks up Inbox
// below that folder.
HRESULT GetFolderEntryIDByPathW(IMsgStore *store, char16_t separator, const char16_t *path,
                                ULONG *size, ENTRYID **entryId) {
  if (size == nullptr || entryId == nullptr) return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (store == nullptr) return E_INVALIDARG;
  const char16_t *rest = path != nullptr ? path : u"";
  while (*rest == separator) ++rest;
  ULONG startSize = 0;
  ENTRYID *start = nullptr;  // null: the root
  if (*rest == u'@') {
    size_t n = 0;
    while (rest[n] != 0 && rest[n] != separator) ++n;
    // A longer component cannot be in the table and goes straight to the ordinary lookup.
    if (n < kWellKnownBuffer) {
      const KString name = KString(rest).Left(static_cast<int>(n));
      const HRESULT result = GetWellKnownFolderEntryIDW(store, name, &startSize, &start);
      if (SUCCEEDED(result)) {
        // Only a recognised name is consumed. Otherwise rest still begins with the @ and start
        // remains null, so the component is sought below the root.
        rest += n;
        while (*rest == separator) ++rest;
      } else if (result != EXCHANGE_E_NOT_FOUND) {
        return result;
      }
      // Not a well-known name: looked up from the root as an ordinary folder name.
    }
  }
  // Nothing is left to look up, so the starting folder is the answer and its entry ID passes to
  // the caller. For an empty path that is size 0 and null, which OpenEntry takes as the root.
  if (*rest == 0) {
    *size = startSize;
    *entryId = start;
    return S_OK;
  }
  ULONG type = 0;
  IUnknown *object = nullptr;
  HRESULT result = store->OpenEntry(startSize, start, nullptr,
                                    MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS, &type, &object);
  // Freed before the result is examined, so that the error returns below need not do it.
  pf::MAPIFreeBuffer(start);
  if (FAILED(result)) return result;
  if (type != MAPI_FOLDER) {
    pf::UlRelease(object);
    return E_FAIL;
  }
  // The entry ID found is separate memory, so the starting folder can be released right after the
  // search.
  result = GetSubfolderEntryIDByPathW(static_cast<IMAPIFolder *>(object), separator, rest, size,
                                      entryId);
  object->Release();
  return result;
}

// The caller releases the folder. An empty path opens the root, because the lookup then gives a
// null entry ID.
HRESULT OpenFolderByPath(IMsgStore *store, char16_t separator, const char16_t *path,
                         IMAPIFolder **folder) {
  if (folder == nullptr) return E_INVALIDARG;
  *folder = nullptr;
  ULONG size = 0;
  ENTRYID *id = nullptr;
  HRESULT result = GetFolderEntryIDByPathW(store, separator, path, &size, &id);
  if (FAILED(result)) return result;
  ULONG type = 0;
  IUnknown *object = nullptr;
  result =
      store->OpenEntry(size, id, nullptr, MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS, &type, &object);
  pf::MAPIFreeBuffer(id);
  if (FAILED(result)) return result;
  if (type != MAPI_FOLDER) {
    pf::UlRelease(object);
    return E_FAIL;
  }
  *folder = static_cast<IMAPIFolder *>(object);
  return S_OK;
}

// Has the server store build an entry ID for the wanted store and opens it through the session. A
// null or empty mailboxDN selects the public folder store. The caller owns the result and can
// close it with LogoffMailboxStore.
HRESULT OpenMailboxStore(IMAPISession *session, IMsgStore *serverStore, const char *storeDN,
                         const char *mailboxDN, IMsgStore **mailboxStore) {
  if (mailboxStore == nullptr) return E_INVALIDARG;
  *mailboxStore = nullptr;
  if (session == nullptr || serverStore == nullptr || storeDN == nullptr) return E_INVALIDARG;
  void *object = nullptr;
  if (FAILED(serverStore->QueryInterface(IID_IExchangeManageStore, &object)) || object == nullptr)
    return E_FAIL;
  auto *manage = static_cast<IExchangeManageStore *>(object);
  const bool publicFolders = mailboxDN == nullptr || *mailboxDN == 0;
  ULONG flags = OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP;
  if (publicFolders) flags |= OPENSTORE_PUBLIC;
  ULONG size = 0;
  ENTRYID *id = nullptr;
  HRESULT result = manage->CreateStoreEntryID(storeDN, mailboxDN, flags, &size, &id);
  if (FAILED(result)) {
    manage->Release();
    return E_FAIL;
  }
  IMsgStore *store = nullptr;
  // The open shows no dialog, and MDB_TEMPORARY keeps the store out of the profile's list of
  // message stores.
  result = session->OpenMsgStore(
      0, size, id, nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS | MDB_TEMPORARY | MDB_NO_MAIL, &store);
  pf::MAPIFreeBuffer(id);
  manage->Release();
  // A warning would pass the FAILED test below, so a store opened with errors is released and
  // refused here.
  if (result == MAPI_W_ERRORS_RETURNED) {
    pf::UlRelease(store);
    return E_FAIL;
  }
  if (FAILED(result)) {
    pf::UlRelease(store);
    return result == MAPI_E_NOT_FOUND ? EXCHANGE_E_NOT_FOUND : E_FAIL;
  }
  *mailboxStore = store;
  return result;
}

// Logs off, releases the store and clears the caller's pointer, so a second call does nothing and
// returns 0. If the logoff fails, the pointer and its reference stay with the caller.
HRESULT LogoffMailboxStore(IMsgStore **store) {
  if (store == nullptr || *store == nullptr) return 0;
  // StoreLogoff also writes to its flags, so it needs a variable.
  ULONG flags = LOGOFF_NO_WAIT;
  const HRESULT result = (*store)->StoreLogoff(&flags);
  if (FAILED(result)) return result;
  (*store)->Release();
  *store = nullptr;
  return result;
}

// Searches the address book's container hierarchy for the one row that matches both conditions and
// returns a copy of its entry ID, to be freed with MAPIFreeBuffer.
HRESULT GetGlobalAddressListEntryID(IAddrBook *book, ULONG *size, ENTRYID **entryId) {
  if (size == nullptr || entryId == nullptr) return E_INVALIDARG;
  *size = 0;
  *entryId = nullptr;
  if (book == nullptr) return E_INVALIDARG;
  ULONG type = 0;
  IUnknown *object = nullptr;
  // An empty entry ID opens the root container of the address book.
  HRESULT result = book->OpenEntry(0, nullptr, nullptr, MAPI_DEFERRED_ERRORS, &type, &object);
  if (FAILED(result)) return result;
  if (type != MAPI_ABCONT) {
    pf::UlRelease(object);
    return E_FAIL;
  }
  auto *root = static_cast<IABContainer *>(object);
  IMAPITable *table = nullptr;
  // CONVENIENT_DEPTH lists containers from more than the top level, so the search is not limited
  // to direct children of the root.
  result = root->GetHierarchyTable(CONVENIENT_DEPTH | MAPI_DEFERRED_ERRORS, &table);
  if (FAILED(result)) {
    root->Release();
    return result;
  }
  // The Exchange provider's container whose container ID is 0.
  SPropValue provider, container;
  std::memset(&provider, 0, sizeof provider);
  std::memset(&container, 0, sizeof container);
  provider.ulPropTag = PR_AB_PROVIDER_ID;
  provider.Value.bin.cb = sizeof kExchangeAddressBook;
  provider.Value.bin.lpb = const_cast<BYTE *>(kExchangeAddressBook);
  container.ulPropTag = PR_EMS_AB_CONTAINERID;
  container.Value.l = 0;
  // The restriction only points to these two conditions, and they to provider and container; all
  // must stay in scope until the query has run.
  SRestriction both[2];
  std::memset(both, 0, sizeof both);
  both[0].rt = RES_PROPERTY;
  both[0].res.resProperty = SPropertyRestriction{RELOP_EQ, PR_AB_PROVIDER_ID, &provider};
  both[1].rt = RES_PROPERTY;
  both[1].res.resProperty = SPropertyRestriction{RELOP_EQ, PR_EMS_AB_CONTAINERID, &container};
  SRestriction restriction;
  std::memset(&restriction, 0, sizeof restriction);
  restriction.rt = RES_AND;
  restriction.res.resAnd = SAndRestriction{2, both};
  SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
  SRowSet *rows = nullptr;
  result = pf::HrQueryAllRows(table, AsTagArray(columns), &restriction, nullptr, 0, &rows);
  if (FAILED(result)) {
    result = E_FAIL;
  } else if (rows->cRows != 1) {
    result = E_FAIL;
  } else if (rows->aRow[0].cValues < 1 || rows->aRow[0].lpProps[0].ulPropTag != PR_ENTRYID) {
    result = EXCHANGE_E_NOT_FOUND;
  } else {
    const SBinary &bin = rows->aRow[0].lpProps[0].Value.bin;
    result = CopyEntryId(bin.lpb, bin.cb, size, entryId);
  }
  pf::FreeProws(rows);
  table->Release();
  root->Release();
  if (FAILED(result)) {
    *size = 0;
    *entryId = nullptr;
  }
  return result;
}
