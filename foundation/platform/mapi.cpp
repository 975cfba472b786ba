/*
 * Passes MAPI calls on to a provider module chosen at run time and supplies the buffers that both
 * sides share. SelectMAPIProvider loads the module, checks its function table and publishes it in
 * an atomic pointer, which the forwarding functions read without a lock. Buffers carry a hidden
 * header that chains later parts to their first buffer, so that one MAPIFreeBuffer releases a
 * whole result. The row and property helpers use this allocator and the interfaces handed to them,
 * and need no provider.
 */
#include "foundation/platform/mapi.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "foundation/platform/dynlib.h"

namespace custrel::platform {

namespace {

// ---- the allocator ----
// Each buffer has a header in front: a mark (a first buffer or a later part), the next later
// part of its chain, and the user's bytes behind it, aligned for any value.
constexpr uint64_t kFirstMark = 0x4D41504946495253ull;  // "MAPIFIRS"
constexpr uint64_t kMoreMark = 0x4D4150494D4F5245ull;   // "MAPIMORE"

// The alignment makes the header's size a multiple of 16, so the user's bytes behind it keep the
// alignment that malloc gives.
struct alignas(16) BufferHeader {
  uint64_t mark;
  BufferHeader *next;  // the later parts of a first buffer
};

// Guards the linking of a new part, so that several threads may allocate onto one first buffer.
// MAPIFreeBuffer does not take it: a buffer must not be freed while another thread still allocates
// onto it.
std::mutex g_ChainLock;

// Steps back from the user's pointer unchecked, so the pointer must come from NewBuffer; the mark
// then tells a first buffer from a later part.
BufferHeader *HeaderOf(void *buffer) {
  return reinterpret_cast<BufferHeader *>(static_cast<char *>(buffer) - sizeof(BufferHeader));
}

// The bytes are cleared, so a structure that is filled only in part holds null pointers and zero
// counts. A size of 0 still gives a pointer of its own.
void *NewBuffer(ULONG size, uint64_t mark) {
  void *raw = std::malloc(sizeof(BufferHeader) + (size == 0 ? 1 : size));
  if (raw == nullptr) return nullptr;
  auto *header = static_cast<BufferHeader *>(raw);
  header->mark = mark;
  header->next = nullptr;
  void *user = static_cast<char *>(raw) + sizeof(BufferHeader);
  std::memset(user, 0, size);
  return user;
}

class CDefaultMalloc : public IMalloc {
 public:
  HRESULT QueryInterface(const IID &iid, void **object) override {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    *object = this;
    return S_OK;
  }
  // The one object is static, so the counts are constant and Release destroys nothing.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  void *Alloc(size_t size) override { return std::malloc(size == 0 ? 1 : size); }
  void *Realloc(void *block, size_t size) override {
    // realloc to size 0 may free the block and return null, which a caller would take for a
    // failure.
    return std::realloc(block, size == 0 ? 1 : size);
  }
  void Free(void *block) override { std::free(block); }
};

CDefaultMalloc g_Malloc;

// ---- the provider ----
const CustrelMAPIServices g_Services = {CUSTREL_MAPI_VERSION, MAPIAllocateBuffer, MAPIAllocateMore,
                                        MAPIFreeBuffer};

std::mutex g_ProviderLock;
std::map<std::u16string, void *> g_Modules;  // loaded modules by path; never unloaded
std::atomic<const CustrelMAPIProvider *> g_Provider{nullptr};
void *g_ProviderModule = nullptr;

// The acquire pairs with the release store in SelectMAPIProvider: a thread that sees the pointer
// also sees the table behind it as the module had filled it.
const CustrelMAPIProvider *Provider() { return g_Provider.load(std::memory_order_acquire); }

}  // namespace

bool SelectMAPIProvider(const char16_t *path, std::string *reason) {
  std::lock_guard<std::mutex> hold(g_ProviderLock);
  // The old provider is withdrawn first, so that a failure below leaves the layer absent and not
  // on the earlier module.
  g_Provider.store(nullptr, std::memory_order_release);
  g_ProviderModule = nullptr;
  if (path == nullptr || *path == 0) return true;
  // This refers to the map's own slot, so the assignment below also records the module, and
  // choosing the same path again reuses it.
  void *&module = g_Modules[path];
  if (module == nullptr) module = LoadModule(path, reason);
  if (module == nullptr) {
    g_Modules.erase(path);
    return false;
  }
  void *symbol = ModuleSymbol(module, CUSTREL_MAPI_PROVIDER_ENTRY);
  if (symbol == nullptr) {
    if (reason != nullptr) *reason = "the module has no MAPI provider entry";
    return false;
  }
  CustrelMAPIProviderEntryFunction entry;
  std::memcpy(&entry, &symbol, sizeof entry);
  const CustrelMAPIProvider *provider = entry(&g_Services);
  // LaunchWizard is not among the required functions; a null one reaches the caller of
  // MAPIGetLaunchWizard as a missing wizard.
  if (provider == nullptr || provider->version != CUSTREL_MAPI_VERSION ||
      provider->Initialize == nullptr || provider->Uninitialize == nullptr ||
      provider->LogonEx == nullptr || provider->AdminProfiles == nullptr) {
    if (reason != nullptr) *reason = "the module offers no MAPI provider of this version";
    return false;
  }
  g_ProviderModule = module;
  g_Provider.store(provider, std::memory_order_release);
  return true;
}

const CustrelMAPIServices &MAPIServices() { return g_Services; }

bool IsMAPIProviderSelected() { return Provider() != nullptr; }

void *MAPIProviderSymbol(const char *name) {
  std::lock_guard<std::mutex> hold(g_ProviderLock);
  return ModuleSymbol(g_ProviderModule, name);
}

HRESULT MAPIInitialize(void *init) {
  // One read serves both the test and the call, so a change of provider in between cannot put a
  // null pointer into the call.
  const CustrelMAPIProvider *provider = Provider();
  return provider != nullptr ? provider->Initialize(init) : E_NOTIMPL;
}

void MAPIUninitialize() {
  const CustrelMAPIProvider *provider = Provider();
  if (provider != nullptr) provider->Uninitialize();
}

HRESULT MAPILogonEx(ULONG uiParam, const char16_t *profile, const char16_t *password, ULONG flags,
                    IMAPISession **session) {
  if (session != nullptr) *session = nullptr;
  const CustrelMAPIProvider *provider = Provider();
  return provider != nullptr ? provider->LogonEx(uiParam, profile, password, flags, session)
                             : E_NOTIMPL;
}

HRESULT MAPIAdminProfiles(ULONG flags, IProfAdmin **admin) {
  if (admin != nullptr) *admin = nullptr;
  const CustrelMAPIProvider *provider = Provider();
  return provider != nullptr ? provider->AdminProfiles(flags, admin) : E_NOTIMPL;
}

LaunchWizardFunction MAPIGetLaunchWizard() {
  const CustrelMAPIProvider *provider = Provider();
  return provider != nullptr ? provider->LaunchWizard : nullptr;
}

SCODE MAPIAllocateBuffer(ULONG size, void **buffer) {
  if (buffer == nullptr) return E_INVALIDARG;
  *buffer = NewBuffer(size, kFirstMark);
  return *buffer != nullptr ? S_OK : E_OUTOFMEMORY;
}

SCODE MAPIAllocateMore(ULONG size, void *parent, void **buffer) {
  if (buffer == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  if (parent == nullptr) return E_INVALIDARG;
  BufferHeader *first = HeaderOf(parent);
  // A later part is refused as a parent, which keeps a chain one level deep: MAPIFreeBuffer walks
  // a single list.
  if (first->mark != kFirstMark) return E_INVALIDARG;
  void *user = NewBuffer(size, kMoreMark);
  if (user == nullptr) return E_OUTOFMEMORY;
  BufferHeader *more = HeaderOf(user);
  {
    std::lock_guard<std::mutex> hold(g_ChainLock);
    more->next = first->next;
    first->next = more;
  }
  *buffer = user;
  return S_OK;
}

ULONG MAPIFreeBuffer(void *buffer) {
  if (buffer == nullptr) return 0;
  BufferHeader *first = HeaderOf(buffer);
  if (first->mark != kFirstMark) return 0;  // not a first buffer: left alone
  first->mark = 0;
  BufferHeader *part = first->next;
  while (part != nullptr) {
    BufferHeader *next = part->next;
    part->mark = 0;
    std::free(part);
    part = next;
  }
  std::free(first);
  return 0;
}

IMalloc *MAPIGetDefaultMalloc() { return &g_Malloc; }

// On success the caller gets a set even when no row matched, and frees it with FreeProws. The
// table's cursor is moved, and the columns, restriction and sort order given here are set on the
// table itself.
HRESULT HrQueryAllRows(IMAPITable *table, SPropTagArray *columns, SRestriction *restriction,
                       SSortOrderSet *sortOrder, LONG rowsMax, SRowSet **rows) {
  if (rows == nullptr) return E_INVALIDARG;
  *rows = nullptr;
  if (table == nullptr) return E_INVALIDARG;
  HRESULT result = S_OK;
  if (columns != nullptr && FAILED(result = table->SetColumns(columns, 0))) return result;
  if (restriction != nullptr && FAILED(result = table->Restrict(restriction, 0))) return result;
  if (sortOrder != nullptr && FAILED(result = table->SortTable(sortOrder, 0))) return result;
  if (FAILED(result = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return result;
  // The pages are gathered, then their rows moved into one set.
  constexpr LONG kPage = 1000;
  SRowSet *all = nullptr;
  ULONG total = 0;
  for (;;) {
    // With rowsMax 2500 and full pages the requests are for 1000, 1000 and 500 rows, and the next
    // round stops at a total of 2500.
    LONG want = kPage;
    if (rowsMax > 0) {
      if (total >= static_cast<ULONG>(rowsMax)) break;
      want = std::min<LONG>(kPage, rowsMax - static_cast<LONG>(total));
    }
    SRowSet *page = nullptr;
    result = table->QueryRows(want, 0, &page);
    if (FAILED(result)) {
      FreeProws(page);
      FreeProws(all);
      return result;
    }
    // An empty page is the end of the table; a page shorter than the request is not, so reading
    // goes on after it.
    if (page == nullptr || page->cRows == 0) {
      FreeProws(page);
      break;
    }
    void *grown = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(SizeOfRowSet(total + page->cRows)), &grown))) {
      FreeProws(page);
      FreeProws(all);
      return E_OUTOFMEMORY;
    }
    auto *set = static_cast<SRowSet *>(grown);
    // Only the row structures are copied, and their lpProps pointers move with them. The old set
    // and the page are therefore freed below as bare arrays; FreeProws would free values that the
    // new set now holds.
    for (ULONG i = 0; i < total; ++i) set->aRow[i] = all->aRow[i];
    for (ULONG i = 0; i < page->cRows; ++i) set->aRow[total + i] = page->aRow[i];
    total += page->cRows;
    set->cRows = total;
    MAPIFreeBuffer(all);  // the rows' values now belong to the new set
    MAPIFreeBuffer(page);
    all = set;
  }
  if (all == nullptr) {
    void *empty = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(SizeOfRowSet(0)), &empty)))
      return E_OUTOFMEMORY;
    all = static_cast<SRowSet *>(empty);
    all->cRows = 0;
  }
  *rows = all;
  return S_OK;
}

ULONG UlRelease(void *object) {
  return object != nullptr ? static_cast<IUnknown *>(object)->Release() : 0;
}

HRESULT HrGetOneProp(IMAPIProp *object, ULONG tag, SPropValue **value) {
  if (value == nullptr) return E_INVALIDARG;
  *value = nullptr;
  if (object == nullptr) return E_INVALIDARG;
  SizedSPropTagArray<1> tags = {1, {tag}};
  ULONG count = 0;
  SPropValue *values = nullptr;
  HRESULT result = object->GetProps(AsTagArray(tags), 0, &count, &values);
  if (FAILED(result)) {
    MAPIFreeBuffer(values);
    return result;
  }
  if (values == nullptr || count != 1) {
    MAPIFreeBuffer(values);
    return MAPI_E_NOT_FOUND;
  }
  // GetProps reports a property it cannot give as a success with a warning and puts the error code
  // into a PT_ERROR value. This turns it into a plain failure, with MAPI_E_NOT_FOUND where the
  // code itself is no failure.
  if (result == MAPI_W_ERRORS_RETURNED || PROP_TYPE(values[0].ulPropTag) == PT_ERROR) {
    const HRESULT error =
        PROP_TYPE(values[0].ulPropTag) == PT_ERROR ? values[0].Value.err : MAPI_E_NOT_FOUND;
    MAPIFreeBuffer(values);
    return FAILED(error) ? error : MAPI_E_NOT_FOUND;
  }
  *value = values;
  return S_OK;
}

HRESULT HrSetOneProp(IMAPIProp *object, SPropValue *value) {
  if (object == nullptr || value == nullptr) return E_INVALIDARG;
  SPropProblemArray *problems = nullptr;
  HRESULT result = object->SetProps(1, value, &problems);
  // SetProps can succeed as a whole and still list a property as a problem. One property was sent,
  // so the first entry is its result.
  if (SUCCEEDED(result) && problems != nullptr && problems->cProblem > 0)
    result = problems->aProblem[0].scode;
  MAPIFreeBuffer(problems);
  return result;
}

// The result points into the caller's array and is not to be freed by itself; of several matches
// the first is given.
SPropValue *PpropFindProp(SPropValue *values, ULONG count, ULONG tag) {
  if (values == nullptr) return nullptr;
  const bool anyType = PROP_TYPE(tag) == PT_UNSPECIFIED;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG have = values[i].ulPropTag;
    if (have == tag || (anyType && PROP_ID(have) == PROP_ID(tag))) return &values[i];
  }
  return nullptr;
}

void FreeProws(SRowSet *rows) {
  if (rows == nullptr) return;
  // A row's values are a first buffer of their own and not a part of the set, so freeing the set
  // alone would leave them behind.
  for (ULONG i = 0; i < rows->cRows; ++i) MAPIFreeBuffer(rows->aRow[i].lpProps);
  MAPIFreeBuffer(rows);
}

}  // namespace custrel::platform
