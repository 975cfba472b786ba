// The shapes of the messaging interface that the mailbox connector speaks: result codes, the
// structured-storage interfaces (byte arrays, streams, storages), the MAPI property values, rows
// and restrictions, and the MAPI objects (sessions, profiles, stores, folders, tables, messages,
// attachments, address books) with the Exchange extensions for store administration and
// permission tables. They are plain C++ interfaces of our own, written from the interfaces'
// published descriptions; no system header is used.
//
// Text parameters that the published interfaces type by a flag (ANSI or, with MAPI_UNICODE,
// UTF-16) are always UTF-16 here, so that both sides of a call agree on one encoding; the flag is
// still passed as the callers give it. Names that a published call takes in 8-bit form only
// (message service names, distinguished names) stay 8-bit.
//
// A provider module (a shared object of ours) fills CustrelMAPIProvider; the platform layer
// (foundation/platform/mapi.h) loads it and is "absent" while none is loaded.
#pragma once

#include <cstdint>

#include "foundation/wintypes.h"

// ---- results ----
using HRESULT = int32_t;
using SCODE = int32_t;

constexpr HRESULT MakeResult(uint32_t value) { return static_cast<HRESULT>(value); }
constexpr bool SUCCEEDED(HRESULT result) { return result >= 0; }
constexpr bool FAILED(HRESULT result) { return result < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_FAIL = MakeResult(0x80004005u);
constexpr HRESULT E_INVALIDARG = MakeResult(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = MakeResult(0x8007000Eu);
constexpr HRESULT E_NOTIMPL = MakeResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeResult(0x80004002u);
constexpr HRESULT E_ACCESSDENIED = MakeResult(0x80070005u);
constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
constexpr HRESULT MAPI_E_NO_SUPPORT = MakeResult(0x80040102u);
constexpr HRESULT MAPI_E_BAD_CHARWIDTH = MakeResult(0x80040103u);
constexpr HRESULT MAPI_E_UNKNOWN_FLAGS = MakeResult(0x80040106u);
constexpr HRESULT MAPI_E_INVALID_ENTRYID = MakeResult(0x80040107u);
constexpr HRESULT MAPI_E_NOT_FOUND = MakeResult(0x8004010Fu);
constexpr HRESULT MAPI_E_LOGON_FAILED = MakeResult(0x80040111u);
constexpr HRESULT MAPI_E_CORRUPT_DATA = MakeResult(0x8004011Bu);
constexpr HRESULT MAPI_E_INVALID_TYPE = MakeResult(0x80040302u);
constexpr HRESULT MAPI_E_COLLISION = MakeResult(0x80040604u);
constexpr HRESULT MAPI_E_NOT_INITIALIZED = MakeResult(0x80040605u);
constexpr HRESULT MAPI_E_INVALID_OBJECT = MakeResult(0x80040108u);
constexpr HRESULT MAPI_E_NO_ACCESS = E_ACCESSDENIED;
constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
constexpr HRESULT MAPI_E_INTERFACE_NOT_SUPPORTED = E_NOINTERFACE;
constexpr HRESULT MAPI_W_ERRORS_RETURNED = MakeResult(0x00040380u);
constexpr HRESULT STG_E_FILENOTFOUND = MakeResult(0x80030002u);
constexpr HRESULT STG_E_ACCESSDENIED = MakeResult(0x80030005u);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeResult(0x80030009u);
constexpr HRESULT STG_E_WRITEFAULT = MakeResult(0x8003001Du);
constexpr HRESULT STG_E_READFAULT = MakeResult(0x8003001Eu);
constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeResult(0x80030050u);
constexpr HRESULT STG_E_INVALIDPARAMETER = MakeResult(0x80030057u);
constexpr HRESULT STG_E_MEDIUMFULL = MakeResult(0x80030070u);
constexpr HRESULT STG_E_INVALIDHEADER = MakeResult(0x800300FBu);
constexpr HRESULT STG_E_INVALIDNAME = MakeResult(0x800300FCu);
constexpr HRESULT STG_E_INVALIDFLAG = MakeResult(0x800300FFu);
constexpr HRESULT STG_E_DOCFILECORRUPT = MakeResult(0x80030109u);

// ---- identifiers ----
using IID = GUID;
using CLSID = GUID;

inline bool operator==(const GUID &a, const GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// {00000000-0000-0000-C000-000000000046} and its siblings of the OLE and MAPI interfaces.
constexpr GUID MakeOleGuid(uint32_t data1) {
  return GUID{data1, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
}
constexpr IID IID_IUnknown = MakeOleGuid(0x00000000);
constexpr IID IID_IStorage = MakeOleGuid(0x0000000B);
constexpr IID IID_IStream = MakeOleGuid(0x0000000C);
constexpr IID IID_IMAPITable = MakeOleGuid(0x00020301);
constexpr IID IID_IMailUser = MakeOleGuid(0x00020303);
constexpr IID IID_IMsgStore = MakeOleGuid(0x00020306);
constexpr IID IID_IMessage = MakeOleGuid(0x00020307);
constexpr IID IID_IAttachment = MakeOleGuid(0x00020308);
constexpr IID IID_IMAPIFolder = MakeOleGuid(0x0002030C);
constexpr IID IID_IABContainer = MakeOleGuid(0x0002030D);
// The class of mail messages kept as compound files.
constexpr CLSID CLSID_MailMessage = MakeOleGuid(0x00020D0B);
// The property sets of named properties.
constexpr GUID PS_MAPI = MakeOleGuid(0x00020328);
constexpr GUID PS_PUBLIC_STRINGS = MakeOleGuid(0x00020329);
constexpr IID IID_IExchangeManageStore = {
    0x559D10B0, 0xA772, 0x11CD, {0x9B, 0xC8, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A}};
constexpr IID IID_IExchangeModifyTable = {
    0x2D734CB0, 0x53FD, 0x101B, {0xB1, 0x9D, 0x08, 0x00, 0x2B, 0x30, 0x56, 0xE3}};

// ---- the shapes of structured storage ----
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  uint64_t QuadPart;
};
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  int64_t QuadPart;
};

// The statistics of a byte array, stream or storage. The name is allocated by the callee's
// allocator (MAPIFreeBuffer) unless STATFLAG_NONAME was given.
struct STATSTG {
  char16_t *pwcsName = nullptr;
  DWORD type = 0;
  ULARGE_INTEGER cbSize{};
  FILETIME mtime{};
  FILETIME ctime{};
  FILETIME atime{};
  DWORD grfMode = 0;
  DWORD grfLocksSupported = 0;
  BYTE clsid[16]{};
  DWORD grfStateBits = 0;
  DWORD reserved = 0;
};

enum : DWORD {
  STGM_READ = 0x0,
  STGM_WRITE = 0x1,
  STGM_READWRITE = 0x2,
  STGM_SHARE_DENY_NONE = 0x40,
  STGM_SHARE_DENY_READ = 0x30,
  STGM_SHARE_DENY_WRITE = 0x20,
  STGM_SHARE_EXCLUSIVE = 0x10,
  STGM_CREATE = 0x1000,
  STGM_TRANSACTED = 0x10000,
  STGM_SIMPLE = 0x8000000,
  STGC_DEFAULT = 0,
  STATFLAG_DEFAULT = 0,
  STATFLAG_NONAME = 1,
  STGTY_STORAGE = 1,
  STGTY_STREAM = 2,
  STGTY_LOCKBYTES = 3,
  STREAM_SEEK_SET = 0,
  STREAM_SEEK_CUR = 1,
  STREAM_SEEK_END = 2,
};

// The base of every interface: reference counted, asked for other interfaces by identifier.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID &iid, void **object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// An allocator handed to message sessions.
class IMalloc : public IUnknown {
 public:
  virtual void *Alloc(size_t size) = 0;
  virtual void *Realloc(void *block, size_t size) = 0;
  virtual void Free(void *block) = 0;

 protected:
  ~IMalloc() = default;
};

// A byte array read and written at offsets; a compound file lives on one.
class ILockBytes : public IUnknown {
 public:
  virtual HRESULT ReadAt(ULARGE_INTEGER offset, void *buffer, ULONG size, ULONG *read) = 0;
  virtual HRESULT WriteAt(ULARGE_INTEGER offset, const void *buffer, ULONG size,
                          ULONG *written) = 0;
  virtual HRESULT Flush() = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT Stat(STATSTG *statistics, DWORD flags) = 0;

 protected:
  ~ILockBytes() = default;
};

class IStream : public IUnknown {
 public:
  virtual HRESULT Read(void *buffer, ULONG size, ULONG *read) = 0;
  virtual HRESULT Write(const void *buffer, ULONG size, ULONG *written) = 0;
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *position) = 0;
  virtual HRESULT SetSize(ULARGE_INTEGER size) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Stat(STATSTG *statistics, DWORD flags) = 0;

 protected:
  ~IStream() = default;
};

class IEnumSTATSTG : public IUnknown {
 public:
  // Up to count entries; S_FALSE when fewer came.
  virtual HRESULT Next(ULONG count, STATSTG *entries, ULONG *fetched) = 0;
  virtual HRESULT Reset() = 0;

 protected:
  ~IEnumSTATSTG() = default;
};

// A storage of a compound file: named streams and sub-storages, and a class identifier.
class IStorage : public IUnknown {
 public:
  virtual HRESULT CreateStream(const char16_t *name, DWORD mode, DWORD reserved1, DWORD reserved2,
                               IStream **stream) = 0;
  virtual HRESULT OpenStream(const char16_t *name, void *reserved1, DWORD mode, DWORD reserved2,
                             IStream **stream) = 0;
  virtual HRESULT CreateStorage(const char16_t *name, DWORD mode, DWORD reserved1, DWORD reserved2,
                                IStorage **storage) = 0;
  virtual HRESULT OpenStorage(const char16_t *name, IStorage *priority, DWORD mode,
                              char16_t **exclude, DWORD reserved, IStorage **storage) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT EnumElements(DWORD reserved1, void *reserved2, DWORD reserved3,
                               IEnumSTATSTG **entries) = 0;
  virtual HRESULT DestroyElement(const char16_t *name) = 0;
  virtual HRESULT SetClass(const CLSID &clsid) = 0;
  virtual HRESULT Stat(STATSTG *statistics, DWORD flags) = 0;

 protected:
  ~IStorage() = default;
};

// ---- property values ----
enum : ULONG {
  PT_UNSPECIFIED = 0x0000,
  PT_NULL = 0x0001,
  PT_I2 = 0x0002,
  PT_LONG = 0x0003,
  PT_R4 = 0x0004,
  PT_DOUBLE = 0x0005,
  PT_CURRENCY = 0x0006,
  PT_APPTIME = 0x0007,
  PT_ERROR = 0x000A,
  PT_BOOLEAN = 0x000B,
  PT_OBJECT = 0x000D,
  PT_I8 = 0x0014,
  PT_STRING8 = 0x001E,
  PT_UNICODE = 0x001F,
  PT_SYSTIME = 0x0040,
  PT_CLSID = 0x0048,
  PT_BINARY = 0x0102,
  MV_FLAG = 0x1000,
  PT_MV_LONG = MV_FLAG | PT_LONG,
  PT_MV_STRING8 = MV_FLAG | PT_STRING8,
  PT_MV_UNICODE = MV_FLAG | PT_UNICODE,
  PT_MV_BINARY = MV_FLAG | PT_BINARY,
};
constexpr ULONG PROP_TYPE(ULONG tag) { return tag & 0xFFFFu; }
constexpr ULONG PROP_ID(ULONG tag) { return tag >> 16; }
constexpr ULONG PROP_TAG(ULONG type, ULONG id) { return (id << 16) | type; }
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) { return (tag & 0xFFFF0000u) | type; }

// Counted bytes (an entry identifier, a record key, a binary value).
struct _SBinary {
  ULONG cb;
  BYTE *lpb;
};
using SBinary = _SBinary;

struct SShortArray {
  ULONG cValues;
  SHORT *lpi;
};
struct SLongArray {
  ULONG cValues;
  LONG *lpl;
};
struct SStringArray {
  ULONG cValues;
  char **lppszA;
};
struct SWStringArray {
  ULONG cValues;
  char16_t **lppszW;
};
struct SBinaryArray {
  ULONG cValues;
  SBinary *lpbin;
};
struct SLargeIntegerArray {
  ULONG cValues;
  int64_t *lpli;
};

union _PV {
  SHORT i;
  LONG l;
  ULONG ul;
  float flt;
  double dbl;
  USHORT b;
  int64_t cur;
  double at;
  FILETIME ft;
  char *lpszA;
  SBinary bin;
  char16_t *lpszW;
  GUID *lpguid;
  int64_t li;
  SShortArray MVi;
  SLongArray MVl;
  SStringArray MVszA;
  SWStringArray MVszW;
  SBinaryArray MVbin;
  SLargeIntegerArray MVli;
  SCODE err;
  LONG x;
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  _PV Value;
};

// Property tags, counted. The array is allocated with room for cValues tags.
struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};
// A tag array of a fixed size for calls with known tags; pass it through AsTagArray.
template <ULONG N>
struct SizedSPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[N];
};
template <ULONG N>
inline SPropTagArray *AsTagArray(SizedSPropTagArray<N> &tags) {
  return reinterpret_cast<SPropTagArray *>(&tags);
}

struct SPropProblem {
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[1];
};

// A row of a table: its property values, allocated apart from the row set.
struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue *lpProps;
};
struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
constexpr size_t SizeOfRowSet(ULONG rows) {
  return sizeof(SRowSet) + (rows > 0 ? rows - 1 : 0) * sizeof(SRow);
}

// Recipient lists have the row shape.
using ADRENTRY = SRow;
using ADRLIST = SRowSet;

// The rows of a change to a table (the Exchange permission table).
struct ROWENTRY {
  ULONG ulRowFlags;
  ULONG cValues;
  SPropValue *rgPropVals;
};
struct ROWLIST {
  ULONG cEntries;
  ROWENTRY aEntries[1];
};
constexpr size_t SizeOfRowList(ULONG entries) {
  return sizeof(ROWLIST) + (entries > 0 ? entries - 1 : 0) * sizeof(ROWENTRY);
}

struct SRestriction;
struct SAndRestriction {
  ULONG cRes;
  SRestriction *lpRes;
};
struct SNotRestriction {
  ULONG ulReserved;
  SRestriction *lpRes;
};
struct SContentRestriction {
  ULONG ulFuzzyLevel;
  ULONG ulPropTag;
  SPropValue *lpProp;
};
struct SPropertyRestriction {
  ULONG relop;
  ULONG ulPropTag;
  SPropValue *lpProp;
};
struct SExistRestriction {
  ULONG ulReserved1;
  ULONG ulPropTag;
  ULONG ulReserved2;
};
struct SRestriction {
  ULONG rt;
  union {
    SAndRestriction resAnd;
    SAndRestriction resOr;
    SNotRestriction resNot;
    SContentRestriction resContent;
    SPropertyRestriction resProperty;
    SExistRestriction resExist;
  } res;
};

struct SSortOrder {
  ULONG ulPropTag;
  ULONG ulOrder;
};
struct SSortOrderSet {
  ULONG cSorts;
  ULONG cCategories;
  ULONG cExpanded;
  SSortOrder aSort[1];
};

struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[1];
};
struct MAPIUID {
  BYTE ab[16];
};

// A named property: a property set and a number or a name.
struct MAPINAMEID {
  GUID *lpguid;
  ULONG ulKind;
  union {
    LONG lID;
    char16_t *lpwstrName;
  } Kind;
};
enum : ULONG { MNID_ID = 0, MNID_STRING = 1 };

enum : ULONG {
  RES_AND = 0,
  RES_OR = 1,
  RES_NOT = 2,
  RES_CONTENT = 3,
  RES_PROPERTY = 4,
  RES_EXIST = 8,
  RELOP_EQ = 4,
  RELOP_NE = 5,
  FL_FULLSTRING = 0,
  FL_SUBSTRING = 1,
  FL_PREFIX = 2,
  FL_IGNORECASE = 0x10000,
};

// ---- flags ----
enum : ULONG {
  MAPI_UNICODE = 0x80000000u,
  MAPI_MODIFY = 0x1,
  MAPI_CREATE = 0x2,
  MAPI_DEFERRED_ERRORS = 0x8,
  MAPI_BEST_ACCESS = 0x10,
  MAPI_LOGON_UI = 0x1,
  MAPI_NEW_SESSION = 0x2,
  MAPI_EXPLICIT_PROFILE = 0x10,
  MAPI_USE_DEFAULT = 0x40,
  MDB_NO_DIALOG = 0x1,
  MDB_TEMPORARY = 0x20,
  MDB_NO_MAIL = 0x80,
  OPENSTORE_USE_ADMIN_PRIVILEGE = 0x1,
  OPENSTORE_PUBLIC = 0x2,
  OPENSTORE_TAKE_OWNERSHIP = 0x8,
  LOGOFF_NO_WAIT = 0x1,
  KEEP_OPEN_READONLY = 0x1,
  KEEP_OPEN_READWRITE = 0x2,
  FORCE_SAVE = 0x4,
  CONVENIENT_DEPTH = 0x1,
  AB_NO_DIALOG = 0x1,
  ROW_ADD = 1,
  ROW_MODIFY = 2,
  ROW_REMOVE = 4,
  MODRECIP_ADD = 0x2,
  MODRECIP_MODIFY = 0x4,
  MODRECIP_REMOVE = 0x8,
  MAPI_ORIG = 0,
  MAPI_TO = 1,
  MAPI_CC = 2,
  MAPI_BCC = 3,
  ATTACH_BY_VALUE = 1,
  ATTACH_EMBEDDED_MSG = 5,
  FOLDER_ROOT = 0,
  FOLDER_GENERIC = 1,
  TBL_ALL_COLUMNS = 1,
  BOOKMARK_BEGINNING = 0,
};

// Object types of OpenEntry.
enum : ULONG {
  MAPI_STORE = 1,
  MAPI_ADDRBOOK = 2,
  MAPI_FOLDER = 3,
  MAPI_ABCONT = 4,
  MAPI_MESSAGE = 5,
  MAPI_MAILUSER = 6,
  MAPI_ATTACH = 7,
};

// ---- property tags the connector reads or writes ----
enum : ULONG {
  PR_SUBJECT_W = 0x0037001F,
  PR_CLIENT_SUBMIT_TIME = 0x00390040,
  PR_MESSAGE_CLASS_W = 0x001A001F,
  PR_TRANSPORT_MESSAGE_HEADERS_W = 0x007D001F,
  PR_RECIPIENT_TYPE = 0x0C150003,
  PR_SENDER_NAME_W = 0x0C1A001F,
  PR_SENDER_ADDRTYPE_W = 0x0C1E001F,
  PR_SENDER_EMAIL_ADDRESS_W = 0x0C1F001F,
  PR_DISPLAY_BCC_W = 0x0E02001F,
  PR_DISPLAY_CC_W = 0x0E03001F,
  PR_DISPLAY_TO_W = 0x0E04001F,
  PR_MESSAGE_DELIVERY_TIME = 0x0E060040,
  PR_MESSAGE_FLAGS = 0x0E070003,
  PR_MESSAGE_SIZE = 0x0E080003,
  PR_HASATTACH = 0x0E1B000B,
  PR_ATTACH_SIZE = 0x0E200003,
  PR_ATTACH_NUM = 0x0E210003,
  PR_RECORD_KEY = 0x0FF90102,
  PR_STORE_RECORD_KEY = 0x0FFB0102,
  PR_OBJECT_TYPE = 0x0FFE0003,
  PR_ENTRYID = 0x0FFF0102,
  PR_BODY_W = 0x1000001F,
  PR_HTML = 0x10130102,
  PR_INTERNET_MESSAGE_ID_W = 0x1035001F,
  PR_ROWID = 0x30000003,
  PR_DISPLAY_NAME_A = 0x3001001E,
  PR_DISPLAY_NAME_W = 0x3001001F,
  PR_ADDRTYPE_W = 0x3002001F,
  PR_EMAIL_ADDRESS_A = 0x3003001E,
  PR_EMAIL_ADDRESS_W = 0x3003001F,
  PR_CREATION_TIME = 0x30070040,
  PR_LAST_MODIFICATION_TIME = 0x30080040,
  PR_RESOURCE_FLAGS = 0x30090003,
  PR_PROVIDER_DLL_NAME_A = 0x300A001E,
  PR_MDB_PROVIDER = 0x34140102,
  PR_IPM_SUBTREE_ENTRYID = 0x35E00102,
  PR_FOLDER_TYPE = 0x36010003,
  PR_CONTENT_COUNT = 0x36020003,
  PR_SUBFOLDERS = 0x360A000B,
  PR_STATUS = 0x360B0003,
  PR_AB_PROVIDER_ID = 0x36150102,
  PR_ATTACH_DATA_BIN = 0x37010102,
  PR_ATTACH_DATA_OBJ = 0x3701000D,
  PR_ATTACH_FILENAME_W = 0x3704001F,
  PR_ATTACH_METHOD = 0x37050003,
  PR_ATTACH_LONG_FILENAME_W = 0x3707001F,
  PR_ATTACH_MIME_TAG_W = 0x370E001F,
  PR_DISPLAY_TYPE = 0x39000003,
  PR_SMTP_ADDRESS_W = 0x39FE001F,
  PR_SERVICE_NAME_A = 0x3D09001E,
  PR_SERVICE_NAME_W = 0x3D09001F,
  PR_SERVICE_UID = 0x3D0C0102,
  PR_IDENTITY_ENTRYID = 0x3E010102,
  PR_RESOURCE_METHODS = 0x3E020003,
  PR_RESOURCE_TYPE = 0x3E030003,
  PR_STATUS_CODE = 0x3E040003,
  PR_ACL_TABLE = 0x3FE0000D,
  PR_PROFILE_UNRESOLVED_NAME = 0x6607001E,
  PR_PROFILE_UNRESOLVED_SERVER = 0x6608001E,
  PR_MEMBER_ID = 0x66710014,
  PR_MEMBER_NAME_W = 0x6672001F,
  PR_MEMBER_RIGHTS = 0x66730003,
  PR_MEMBER_ENTRYID = PR_ENTRYID,
  PR_EMS_AB_HOME_MTA_W = 0x8007001F,
  PR_EMS_AB_CONTAINERID = 0xFFFD0003,
};

// ---- MAPI objects ----
class IMAPIProgress;  // progress of long copies; the connector passes none
class IMAPITable;
class IMessage;
class IAttach;
class IMAPIFolder;
class IMsgStore;
class IAddrBook;
class IMsgServiceAdmin;

// An object with properties.
class IMAPIProp : public IUnknown {
 public:
  virtual HRESULT SaveChanges(ULONG flags) = 0;
  // The values of the tags given (all properties when tags is null), in their order; a value
  // that cannot be given comes as PT_ERROR with MAPI_W_ERRORS_RETURNED as the result.
  virtual HRESULT GetProps(SPropTagArray *tags, ULONG flags, ULONG *count, SPropValue **values) = 0;
  virtual HRESULT GetPropList(ULONG flags, SPropTagArray **tags) = 0;
  virtual HRESULT OpenProperty(ULONG tag, const IID *iid, ULONG interfaceOptions, ULONG flags,
                               IUnknown **object) = 0;
  virtual HRESULT SetProps(ULONG count, SPropValue *values, SPropProblemArray **problems) = 0;
  virtual HRESULT DeleteProps(SPropTagArray *tags, SPropProblemArray **problems) = 0;
  // Copies every property (and, for a message, its recipients and attachments) to the
  // destination, an object of the interface iid, leaving out the tags of exclude.
  virtual HRESULT CopyTo(ULONG excludeInterfaceCount, const IID *excludeInterfaces,
                         SPropTagArray *exclude, ULONG uiParam, IMAPIProgress *progress,
                         const IID *iid, void *destination, ULONG flags,
                         SPropProblemArray **problems) = 0;
  virtual HRESULT GetNamesFromIDs(SPropTagArray **tags, GUID *propertySet, ULONG flags,
                                  ULONG *count, MAPINAMEID ***names) = 0;
  virtual HRESULT GetIDsFromNames(ULONG count, MAPINAMEID **names, ULONG flags,
                                  SPropTagArray **tags) = 0;

 protected:
  ~IMAPIProp() = default;
};

class IMAPITable : public IUnknown {
 public:
  virtual HRESULT SetColumns(SPropTagArray *columns, ULONG flags) = 0;
  virtual HRESULT QueryColumns(ULONG flags, SPropTagArray **columns) = 0;
  virtual HRESULT GetRowCount(ULONG flags, ULONG *count) = 0;
  virtual HRESULT SeekRow(ULONG bookmark, LONG rowCount, LONG *sought) = 0;
  virtual HRESULT Restrict(SRestriction *restriction, ULONG flags) = 0;
  virtual HRESULT SortTable(SSortOrderSet *sortOrder, ULONG flags) = 0;
  // The next rows from the cursor, at most rowCount; none at the end.
  virtual HRESULT QueryRows(LONG rowCount, ULONG flags, SRowSet **rows) = 0;

 protected:
  ~IMAPITable() = default;
};

class IMAPIContainer : public IMAPIProp {
 public:
  virtual HRESULT GetContentsTable(ULONG flags, IMAPITable **table) = 0;
  virtual HRESULT GetHierarchyTable(ULONG flags, IMAPITable **table) = 0;
  virtual HRESULT OpenEntry(ULONG entryIdSize, ENTRYID *entryId, const IID *iid, ULONG flags,
                            ULONG *objectType, IUnknown **object) = 0;

 protected:
  ~IMAPIContainer() = default;
};

class IMAPIFolder : public IMAPIContainer {
 public:
  virtual HRESULT CreateMessage(const IID *iid, ULONG flags, IMessage **message) = 0;
  virtual HRESULT CreateFolder(ULONG folderType, const char16_t *name, const char16_t *comment,
                               const IID *iid, ULONG flags, IMAPIFolder **folder) = 0;

 protected:
  ~IMAPIFolder() = default;
};

class IABContainer : public IMAPIContainer {
 protected:
  ~IABContainer() = default;
};

class IMailUser : public IMAPIProp {
 protected:
  ~IMailUser() = default;
};

class IAttach : public IMAPIProp {
 protected:
  ~IAttach() = default;
};

class IMessage : public IMAPIProp {
 public:
  virtual HRESULT GetAttachmentTable(ULONG flags, IMAPITable **table) = 0;
  virtual HRESULT OpenAttach(ULONG number, const IID *iid, ULONG flags, IAttach **attach) = 0;
  virtual HRESULT CreateAttach(const IID *iid, ULONG flags, ULONG *number, IAttach **attach) = 0;
  virtual HRESULT DeleteAttach(ULONG number, ULONG uiParam, IMAPIProgress *progress,
                               ULONG flags) = 0;
  virtual HRESULT GetRecipientTable(ULONG flags, IMAPITable **table) = 0;
  virtual HRESULT ModifyRecipients(ULONG flags, ADRLIST *recipients) = 0;

 protected:
  ~IMessage() = default;
};

class IMsgStore : public IMAPIProp {
 public:
  virtual HRESULT OpenEntry(ULONG entryIdSize, ENTRYID *entryId, const IID *iid, ULONG flags,
                            ULONG *objectType, IUnknown **object) = 0;
  // The folder that receives messages of a class (the inbox for none).
  virtual HRESULT GetReceiveFolder(const char16_t *messageClass, ULONG flags, ULONG *entryIdSize,
                                   ENTRYID **entryId, char16_t **explicitClass) = 0;
  virtual HRESULT StoreLogoff(ULONG *flags) = 0;

 protected:
  ~IMsgStore() = default;
};

class IAddrBook : public IMAPIProp {
 public:
  virtual HRESULT OpenEntry(ULONG entryIdSize, ENTRYID *entryId, const IID *iid, ULONG flags,
                            ULONG *objectType, IUnknown **object) = 0;

 protected:
  ~IAddrBook() = default;
};

class IMAPISession : public IUnknown {
 public:
  virtual HRESULT GetMsgStoresTable(ULONG flags, IMAPITable **table) = 0;
  virtual HRESULT OpenMsgStore(ULONG uiParam, ULONG entryIdSize, ENTRYID *entryId, const IID *iid,
                               ULONG flags, IMsgStore **store) = 0;
  virtual HRESULT OpenAddressBook(ULONG uiParam, const IID *iid, ULONG flags, IAddrBook **book) = 0;
  virtual HRESULT GetStatusTable(ULONG flags, IMAPITable **table) = 0;
  virtual HRESULT OpenEntry(ULONG entryIdSize, ENTRYID *entryId, const IID *iid, ULONG flags,
                            ULONG *objectType, IUnknown **object) = 0;
  virtual HRESULT QueryIdentity(ULONG *entryIdSize, ENTRYID **entryId) = 0;
  virtual HRESULT Logoff(ULONG uiParam, ULONG flags, ULONG reserved) = 0;

 protected:
  ~IMAPISession() = default;
};

// Profile administration.
class IProfAdmin : public IUnknown {
 public:
  virtual HRESULT GetProfileTable(ULONG flags, IMAPITable **table) = 0;
  virtual HRESULT CreateProfile(const char16_t *name, const char16_t *password, ULONG uiParam,
                                ULONG flags) = 0;
  virtual HRESULT DeleteProfile(const char16_t *name, ULONG flags) = 0;
  virtual HRESULT AdminServices(const char16_t *name, const char16_t *password, ULONG uiParam,
                                ULONG flags, IMsgServiceAdmin **admin) = 0;

 protected:
  ~IProfAdmin() = default;
};

class IMsgServiceAdmin : public IUnknown {
 public:
  virtual HRESULT GetMsgServiceTable(ULONG flags, IMAPITable **table) = 0;
  virtual HRESULT CreateMsgService(const char *service, const char *displayName, ULONG uiParam,
                                   ULONG flags) = 0;
  virtual HRESULT DeleteMsgService(const MAPIUID *uid) = 0;
  virtual HRESULT ConfigureMsgService(const MAPIUID *uid, ULONG uiParam, ULONG flags, ULONG count,
                                      SPropValue *values) = 0;

 protected:
  ~IMsgServiceAdmin() = default;
};

// The Exchange store's administration: stores of other mailboxes and the mailbox table.
class IExchangeManageStore : public IUnknown {
 public:
  virtual HRESULT CreateStoreEntryID(const char *storeDN, const char *mailboxDN, ULONG flags,
                                     ULONG *entryIdSize, ENTRYID **entryId) = 0;
  virtual HRESULT GetMailboxTable(const char *serverName, IMAPITable **table, ULONG flags) = 0;

 protected:
  ~IExchangeManageStore() = default;
};

// An Exchange table that is changed by row lists (a folder's permissions).
class IExchangeModifyTable : public IUnknown {
 public:
  virtual HRESULT GetTable(ULONG flags, IMAPITable **table) = 0;
  virtual HRESULT ModifyTable(ULONG flags, ROWLIST *rows) = 0;

 protected:
  ~IExchangeModifyTable() = default;
};

// ---- the provider module ----
// What the library hands a provider: its allocator, so that buffers cross the module boundary
// in both directions and are freed by one MAPIFreeBuffer.
struct CustrelMAPIServices {
  ULONG version;
  SCODE (*AllocateBuffer)(ULONG size, void **buffer);
  SCODE (*AllocateMore)(ULONG size, void *parent, void **buffer);
  ULONG (*FreeBuffer)(void *buffer);
};

// What a provider offers. LaunchWizard may be null (no profile wizard).
struct CustrelMAPIProvider {
  ULONG version;
  HRESULT (*Initialize)(void *init);
  void (*Uninitialize)();
  HRESULT(*LogonEx)
  (ULONG uiParam, const char16_t *profile, const char16_t *password, ULONG flags,
   IMAPISession **session);
  HRESULT (*AdminProfiles)(ULONG flags, IProfAdmin **admin);
  HRESULT(*LaunchWizard)
  (void *window, ULONG flags, const char16_t **services, ULONG bufferSize, char16_t *profileName);
};

constexpr ULONG CUSTREL_MAPI_VERSION = 1;
// The C entry point of a provider module.
#define CUSTREL_MAPI_PROVIDER_ENTRY "CustrelMAPIProviderEntry"
using CustrelMAPIProviderEntryFunction =
    const CustrelMAPIProvider *(*)(const CustrelMAPIServices *services);
