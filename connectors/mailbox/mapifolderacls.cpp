// The permission table of a folder.
#include "connectors/mapifolderacls.h"

#include <cstring>

#include "foundation/platform/mapi.h"

namespace {

namespace pf = custrel::platform;

// The members whose identifiers are fixed.
const char16_t kDefaultMember[] = u"Default";
const char16_t kAnonymousMember[] = u"Anonymous";

// An exact comparison that respects case; a null text equals nothing, not even another null. The
// loop stops at the first difference or at the end of the first text, so the last test is true
// only when both end together.
bool SameText(const char16_t *a, const char16_t *b) {
  if (a == nullptr || b == nullptr) return false;
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Sends a row list of one row with the given properties.
long SendRow(IExchangeModifyTable *table, ULONG flags, SPropValue *values, ULONG count) {
  if (table == nullptr) return E_INVALIDARG;
  void *buffer = nullptr;
  // The row list is allocated with room for exactly one entry. The property values are not part of
  // that block: the entry points to the caller's array, which must live until ModifyTable returns.
  if (FAILED(pf::MAPIAllocateBuffer(static_cast<ULONG>(SizeOfRowList(1)), &buffer)))
    return E_OUTOFMEMORY;
  auto *list = static_cast<ROWLIST *>(buffer);
  list->cEntries = 1;
  list->aEntries[0].ulRowFlags = flags;
  list->aEntries[0].cValues = count;
  list->aEntries[0].rgPropVals = values;
  // With flags 0 the row is applied to the existing table; the other members keep their rights.
  const long result = table->ModifyTable(0, list);
  pf::MAPIFreeBuffer(buffer);
  return result;
}

}  // namespace

// The folder is borrowed and not released by the destructor. When it is null or its permission
// table cannot be opened, m_pModifyTable stays null and the later calls answer with an error.
// Index -1 means that no row has been read yet.
CMAPIFolderACLs::CMAPIFolderACLs(IMAPIFolder *folder)
    : m_pFolder(folder),
      m_pModifyTable(nullptr),
      m_pTable(nullptr),
      m_pRows(nullptr),
      m_nIndex(-1) {
  if (m_pFolder == nullptr) return;
  IUnknown *object = nullptr;
  const HRESULT result = m_pFolder->OpenProperty(PR_ACL_TABLE, &IID_IExchangeModifyTable, 0,
                                                 MAPI_DEFERRED_ERRORS, &object);
  if (FAILED(result)) {
    pf::UlRelease(object);
    return;
  }
  m_pModifyTable = static_cast<IExchangeModifyTable *>(object);
}

CMAPIFolderACLs::~CMAPIFolderACLs() {
  Free();
  pf::UlRelease(m_pModifyTable);
}

// Setting both pointers to null makes a second call harmless, which matters because GetRows may
// free before the destructor does.
void CMAPIFolderACLs::Free() {
  pf::FreeProws(m_pRows);
  m_pRows = nullptr;
  pf::UlRelease(m_pTable);
  m_pTable = nullptr;
}

// Hands out one member per call. The first call loads the whole table; with two rows the calls use
// index 0 and 1, and the third returns MAPI_E_NOT_FOUND. A null out-parameter is skipped, and one
// whose property the row lacks keeps its old value.
long CMAPIFolderACLs::GetRows(ULONG *rights, KString *name, ULONG *entryIdSize, BYTE **entryId) {
  if (m_pModifyTable == nullptr) return E_NOINTERFACE;
  if (m_nIndex == -1) {
    Free();
    // If loading fails the index is still -1, so the next call tries again.
    if (FAILED(m_pModifyTable->GetTable(MAPI_UNICODE, &m_pTable)) ||
        FAILED(pf::HrQueryAllRows(m_pTable, nullptr, nullptr, nullptr, 0, &m_pRows))) {
      Free();
      return E_NOINTERFACE;
    }
  }
  if (m_pRows == nullptr) return E_NOINTERFACE;
  ++m_nIndex;
  if (m_nIndex >= static_cast<int>(m_pRows->cRows)) return MAPI_E_NOT_FOUND;
  const SRow &row = m_pRows->aRow[m_nIndex];
  for (ULONG i = 0; i < row.cValues; ++i) {
    const SPropValue &value = row.lpProps[i];
    if (value.ulPropTag == PR_MEMBER_ENTRYID) {
      if (entryIdSize != nullptr) *entryIdSize = value.Value.bin.cb;
      // Points into the loaded rows, so the caller must not free it or use it after this object is
      // gone.
      if (entryId != nullptr) *entryId = value.Value.bin.lpb;
    } else if (value.ulPropTag == PR_MEMBER_NAME_W) {
      if (name != nullptr) *name = value.Value.lpszW != nullptr ? value.Value.lpszW : u"";
    } else if (value.ulPropTag == PR_MEMBER_RIGHTS) {
      if (rights != nullptr) *rights = value.Value.ul;
    }
  }
  return 0;
}

// A new member is identified by its entry ID, whereas changing or removing one uses the member ID.
// The loaded rows are not refreshed, so GetRows does not show the addition.
long CMAPIFolderACLs::AddMember(ULONG rights, ULONG entryIdSize, const BYTE *entryId) {
  SPropValue values[2];
  std::memset(values, 0, sizeof values);
  values[0].ulPropTag = PR_MEMBER_ENTRYID;
  values[0].Value.bin.cb = entryIdSize;
  values[0].Value.bin.lpb = const_cast<BYTE *>(entryId);
  values[1].ulPropTag = PR_MEMBER_RIGHTS;
  values[1].Value.ul = rights;
  return SendRow(m_pModifyTable, ROW_ADD, values, 2);
}

namespace {

// The current row's member identifier and name; false when the row lacks either.
bool CurrentMember(const SRowSet *rows, int index, int64_t &id, const char16_t *&name) {
  // Rejects index -1 before the first GetRows as well as the index behind the last row.
  if (rows == nullptr || index < 0 || index >= static_cast<int>(rows->cRows)) return false;
  const SRow &row = rows->aRow[index];
  const SPropValue *member = pf::PpropFindProp(row.lpProps, row.cValues, PR_MEMBER_ID);
  const SPropValue *text = pf::PpropFindProp(row.lpProps, row.cValues, PR_MEMBER_NAME_W);
  if (member == nullptr || text == nullptr || text->Value.lpszW == nullptr) return false;
  id = member->Value.li;
  name = text->Value.lpszW;
  return true;
}

}  // namespace

// Changes the member that GetRows returned last. Only the folder's table is updated; the loaded
// row keeps its old rights.
long CMAPIFolderACLs::ModifyCurrentRow(ULONG rights) {
  int64_t id = 0;
  const char16_t *name = nullptr;
  if (!CurrentMember(m_pRows, m_nIndex, id, name)) return E_INVALIDARG;
  SPropValue values[2];
  std::memset(values, 0, sizeof values);
  values[0].ulPropTag = PR_MEMBER_ID;
  // The two built-in members are recognised by name and get their fixed identifiers, 0 for
  // "Default" and -1 for "Anonymous", whatever the row says; other members keep the row's own.
  values[0].Value.li = SameText(name, kDefaultMember)     ? 0
                       : SameText(name, kAnonymousMember) ? -1
                                                          : id;
  values[1].ulPropTag = PR_MEMBER_RIGHTS;
  values[1].Value.ul = rights;
  return SendRow(m_pModifyTable, ROW_MODIFY, values, 2);
}

// The loaded rows and the index stay as they are, so a loop over GetRows can remove while it runs:
// after removing row 1 of three, the next call returns row 2.
long CMAPIFolderACLs::RemoveCurrentRow() {
  int64_t id = 0;
  const char16_t *name = nullptr;
  if (!CurrentMember(m_pRows, m_nIndex, id, name)) return E_INVALIDARG;
  // The built-in members can only have their rights changed, so the request is refused before
  // anything is sent.
  if (SameText(name, kDefaultMember) || SameText(name, kAnonymousMember)) return E_INVALIDARG;
  SPropValue value;
  std::memset(&value, 0, sizeof value);
  value.ulPropTag = PR_MEMBER_ID;
  value.Value.li = id;
  return SendRow(m_pModifyTable, ROW_REMOVE, &value, 1);
}
