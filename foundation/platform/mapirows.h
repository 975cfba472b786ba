// Property values held by value, and tables of rows in memory, for the objects of the messaging
// layer: the message files of the connector and the objects of a provider module. Header-only,
// so that a provider module (which does not link the library) builds the same objects; every
// buffer handed out goes through the allocator passed in (the library's, CustrelMAPIServices).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "foundation/mapitypes.h"

namespace custrel::platform::rows {

// The size of one value of a fixed-size type; 0 for the variable types.
inline size_t FixedSize(ULONG type) {
  // The flag is masked off, so a multi-valued type gives the size of one element: 4 for PT_LONG
  // with or without it. PT_CLSID gives 16 although an SPropValue holds a pointer to the GUID,
  // which is why From and To treat it apart.
  switch (type & ~MV_FLAG) {
    case PT_I2:
    case PT_BOOLEAN: return 2;
    case PT_LONG:
    case PT_R4:
    case PT_ERROR: return 4;
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME: return 8;
    case PT_CLSID: return 16;
    default: return 0;
  }
}

// The variable types are named here because FixedSize answers 0 for them just as it does for an
// unknown type.
inline bool IsKnownType(ULONG type) {
  const ULONG base = type & ~MV_FLAG;
  return FixedSize(base) != 0 || base == PT_STRING8 || base == PT_UNICODE || base == PT_BINARY;
}

// One property held by value: a single value's bytes (fixed types little-endian in their size;
// strings without their terminator, UTF-16LE for PT_UNICODE), or the values of a multi-valued
// property.
struct CPropData {
  ULONG tag = 0;
  // From fills one of these two lists, as MV_FLAG in the tag decides: bytes for a single value,
  // values with one entry per element for a multi-valued one.
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> values;

  bool IsMulti() const { return (PROP_TYPE(tag) & MV_FLAG) != 0; }

  // Copies memory in the host's byte order, so the little-endian layout described above relies on
  // a little-endian host.
  static std::vector<uint8_t> Fixed(const void *at, size_t size) {
    const auto *p = static_cast<const uint8_t *>(at);
    return std::vector<uint8_t>(p, p + size);
  }
  static std::vector<uint8_t> Text8(const char *text) {
    return text != nullptr ? Fixed(text, std::strlen(text)) : std::vector<uint8_t>();
  }
  // Writes the low byte first whatever the host's order: U+20AC becomes AC 20. A null pointer
  // gives no bytes, just like an empty text.
  static std::vector<uint8_t> Text16(const char16_t *text) {
    std::vector<uint8_t> out;
    for (; text != nullptr && *text != 0; ++text) {
      out.push_back(static_cast<uint8_t>(*text & 0xFF));
      out.push_back(static_cast<uint8_t>(*text >> 8));
    }
    return out;
  }

  // False for a type that cannot be held (PT_OBJECT, PT_ERROR values are not properties).
  bool From(const SPropValue &value) {
    // The old contents go first, so after a false return the object has the new tag but no value.
    // SetProp therefore fills a fresh object and drops it on failure.
    tag = value.ulPropTag;
    bytes.clear();
    values.clear();
    const ULONG type = PROP_TYPE(tag);
    const ULONG base = type & ~MV_FLAG;
    // PT_ERROR has a size of 4 and so passes as a known type; it has to be refused by name.
    if (!IsKnownType(type) || base == PT_ERROR) return false;
    const _PV &v = value.Value;
    if ((type & MV_FLAG) == 0) {
      switch (base) {
        case PT_I2: bytes = Fixed(&v.i, 2); break;
        case PT_BOOLEAN: bytes = Fixed(&v.b, 2); break;
        case PT_LONG: bytes = Fixed(&v.l, 4); break;
        case PT_R4: bytes = Fixed(&v.flt, 4); break;
        case PT_DOUBLE: bytes = Fixed(&v.dbl, 8); break;
        case PT_CURRENCY: bytes = Fixed(&v.cur, 8); break;
        case PT_APPTIME: bytes = Fixed(&v.at, 8); break;
        case PT_I8: bytes = Fixed(&v.li, 8); break;
        case PT_SYSTIME: bytes = Fixed(&v.ft, 8); break;
        case PT_CLSID:
          // The value holds a pointer to the GUID. The 16 bytes behind it are copied, so the
          // source buffer may be freed afterwards.
          if (v.lpguid == nullptr) return false;
          bytes = Fixed(v.lpguid, 16);
          break;
        case PT_STRING8: bytes = Text8(v.lpszA); break;
        case PT_UNICODE: bytes = Text16(v.lpszW); break;
        case PT_BINARY:
          // A length without data is refused, while a length of 0 is a valid empty value whose
          // pointer is not looked at.
          if (v.bin.cb > 0 && v.bin.lpb == nullptr) return false;
          bytes = v.bin.cb > 0 ? Fixed(v.bin.lpb, v.bin.cb) : std::vector<uint8_t>();
          break;
        default: return false;
      }
      return true;
    }
    switch (base) {
      case PT_STRING8:
        // A null string in the list becomes an empty element, so the number and order of the
        // elements are kept.
        for (ULONG i = 0; i < v.MVszA.cValues; ++i) values.push_back(Text8(v.MVszA.lppszA[i]));
        return true;
      case PT_UNICODE:
        for (ULONG i = 0; i < v.MVszW.cValues; ++i) values.push_back(Text16(v.MVszW.lppszW[i]));
        return true;
      case PT_BINARY:
        for (ULONG i = 0; i < v.MVbin.cValues; ++i) {
          const SBinary &b = v.MVbin.lpbin[i];
          values.push_back(b.cb > 0 ? Fixed(b.lpb, b.cb) : std::vector<uint8_t>());
        }
        return true;
      default: {
        // Multi-valued fixed types share one layout: a count and a pointer to the values.
        const size_t size = FixedSize(base);
        // lpl serves as a bare address here; the step comes from size. With 8-byte elements the
        // third one is read at offset 16.
        const auto *at = static_cast<const uint8_t *>(static_cast<const void *>(v.MVl.lpl));
        for (ULONG i = 0; i < v.MVl.cValues; ++i) values.push_back(Fixed(at + i * size, size));
        return true;
      }
    }
  }

  // Fills value, its memory allocated onto parent.
  SCODE To(SPropValue &value, void *parent, const CustrelMAPIServices &mem) const {
    // Clearing first leaves null pointers when an allocation fails and zeros where a stored value
    // is short. A failed call frees nothing itself: the parts already made hang on parent and go
    // when the caller frees it.
    std::memset(&value, 0, sizeof value);
    value.ulPropTag = tag;
    const ULONG type = PROP_TYPE(tag);
    const ULONG base = type & ~MV_FLAG;
    _PV &v = value.Value;
    // A size of 0 becomes 1, so that an empty value or an empty list still asks for a real block.
    auto more = [&](size_t size, void **out) {
      return mem.AllocateMore(static_cast<ULONG>(size == 0 ? 1 : size), parent, out);
    };
    // unit is the size of the terminator: 2 for UTF-16, 1 for 8-bit text and 0 for binary data.
    // "AB" in UTF-16 takes 4 + 2 = 6 bytes. The copy is skipped for an empty value, whose data
    // pointer may be null.
    auto copyText = [&](const std::vector<uint8_t> &from, size_t unit, void **out) -> SCODE {
      SCODE sc = more(from.size() + unit, out);
      if (FAILED(sc)) return sc;
      if (!from.empty()) std::memcpy(*out, from.data(), from.size());
      std::memset(static_cast<uint8_t *>(*out) + from.size(), 0, unit);
      return S_OK;
    };
    if ((type & MV_FLAG) == 0) {
      const size_t fixed = FixedSize(base);
      // This test has to come before the one for fixed sizes: PT_CLSID has size 16, and the plain
      // copy there would put the GUID where the union expects a pointer to it.
      if (base == PT_CLSID) {
        void *guid = nullptr;
        SCODE sc = more(16, &guid);
        if (FAILED(sc)) return sc;
        std::memcpy(guid, bytes.data(), std::min<size_t>(16, bytes.size()));
        v.lpguid = static_cast<GUID *>(guid);
      } else if (fixed != 0) {
        // The members of a union start at the same address, so the bytes land in the right member
        // without a switch over the types. The smaller size is taken so that a value built with
        // fewer bytes is not read past its end.
        std::memcpy(&v, bytes.data(), std::min(fixed, bytes.size()));
      } else if (base == PT_STRING8 || base == PT_UNICODE) {
        void *text = nullptr;
        SCODE sc = copyText(bytes, base == PT_UNICODE ? 2 : 1, &text);
        if (FAILED(sc)) return sc;
        if (base == PT_UNICODE)
          v.lpszW = static_cast<char16_t *>(text);
        else
          v.lpszA = static_cast<char *>(text);
      } else {
        void *data = nullptr;
        SCODE sc = copyText(bytes, 0, &data);
        if (FAILED(sc)) return sc;
        v.bin.cb = static_cast<ULONG>(bytes.size());
        v.bin.lpb = static_cast<BYTE *>(data);
      }
      return S_OK;
    }
    const ULONG count = static_cast<ULONG>(values.size());
    if (base == PT_STRING8 || base == PT_UNICODE || base == PT_BINARY) {
      void *list = nullptr;
      // A binary element needs a length and a pointer in its slot, a string element just the
      // pointer.
      const size_t slot = base == PT_BINARY ? sizeof(SBinary) : sizeof(void *);
      SCODE sc = more(slot * count, &list);
      if (FAILED(sc)) return sc;
      for (ULONG i = 0; i < count; ++i) {
        void *item = nullptr;
        sc = copyText(values[i], base == PT_UNICODE ? 2 : base == PT_STRING8 ? 1 : 0, &item);
        if (FAILED(sc)) return sc;
        if (base == PT_BINARY) {
          static_cast<SBinary *>(list)[i] =
              SBinary{static_cast<ULONG>(values[i].size()), static_cast<BYTE *>(item)};
        } else {
          static_cast<void **>(list)[i] = item;
        }
      }
      // The lists in the union share one layout, a count followed by a pointer, so a reader of a
      // PT_UNICODE list finds the same two fields through MVszW.
      v.MVbin.cValues = count;
      v.MVbin.lpbin = static_cast<SBinary *>(list);  // the same place for every list type
      return S_OK;
    }
    const size_t size = FixedSize(base);
    void *list = nullptr;
    SCODE sc = more(size * count, &list);
    if (FAILED(sc)) return sc;
    // Elements are packed without gaps, element i at i * size, which is how From reads them.
    for (ULONG i = 0; i < count; ++i)
      std::memcpy(static_cast<uint8_t *>(list) + i * size, values[i].data(),
                  std::min(size, values[i].size()));
    v.MVl.cValues = count;
    v.MVl.lpl = static_cast<LONG *>(list);
    return S_OK;
  }

  // Only the two single-valued text types give a text; others give an empty string. An odd last
  // byte of UTF-16 is dropped. 8-bit characters are widened one by one without a code page, so the
  // byte E9 becomes U+00E9.
  std::u16string Text() const {
    std::u16string out;
    if (PROP_TYPE(tag) == PT_UNICODE)
      for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    if (PROP_TYPE(tag) == PT_STRING8)
      for (uint8_t b : bytes) out.push_back(b);
    return out;
  }
  // Copies at most four bytes and leaves the rest 0, without a look at the type: the bytes 05 00
  // give 5, and a PT_I2 of -1 gives 65535, as the sign is not extended.
  uint32_t Long() const {
    uint32_t out = 0;
    std::memcpy(&out, bytes.data(), std::min<size_t>(4, bytes.size()));
    return out;
  }
};

// Properties by property id (a tag of another type replaces the old one).
using CPropMap = std::map<ULONG, CPropData>;

// The new value is built aside and moved in when complete, so a refused value leaves the
// property's old one in place.
inline bool SetProp(CPropMap &props, const SPropValue &value) {
  CPropData data;
  if (!data.From(value)) return false;
  props[PROP_ID(value.ulPropTag)] = std::move(data);
  return true;
}

// The bytes are UTF-16 whatever the tag says, so the tag must be of type PT_UNICODE for Text to
// read them back. The text ends at its first zero character.
inline void SetText(CPropMap &props, ULONG tag, const std::u16string &text) {
  CPropData data;
  data.tag = tag;
  data.bytes = CPropData::Text16(text.c_str());
  props[PROP_ID(tag)] = std::move(data);
}

// Four bytes are stored whatever the tag says, so the tag must be of a 4-byte type such as
// PT_LONG.
inline void SetLong(CPropMap &props, ULONG tag, uint32_t value) {
  CPropData data;
  data.tag = tag;
  data.bytes = CPropData::Fixed(&value, 4);
  props[PROP_ID(tag)] = std::move(data);
}

// The map has one entry per id, so the type is compared after the search: a PT_STRING8 tag does
// not find a property held as PT_UNICODE, a PT_UNSPECIFIED one does. The pointer leads into the
// map and must not outlive the entry.
inline const CPropData *FindProp(const CPropMap &props, ULONG tag) {
  auto it = props.find(PROP_ID(tag));
  if (it == props.end()) return nullptr;
  if (PROP_TYPE(tag) != PT_UNSPECIFIED && it->second.tag != tag) return nullptr;
  return &it->second;
}

// The values of the tags (all properties when tags is null) in one buffer; a tag that the map
// lacks comes as PT_ERROR with MAPI_E_NOT_FOUND, and the result is MAPI_W_ERRORS_RETURNED then.
inline HRESULT GetValues(const CPropMap &props, const SPropTagArray *tags,
                         const CustrelMAPIServices &mem, ULONG *count, SPropValue **values) {
  if (count == nullptr || values == nullptr) return E_INVALIDARG;
  *count = 0;
  *values = nullptr;
  // Results come in the order of this list. Given tags keep their order and a repeated tag is
  // answered twice; without tags the order is that of the property ids.
  std::vector<ULONG> wanted;
  if (tags != nullptr) {
    for (ULONG i = 0; i < tags->cValues; ++i) wanted.push_back((&tags->aulPropTag[0])[i]);
  } else {
    for (const auto &[id, data] : props) wanted.push_back(data.tag);
  }
  void *buffer = nullptr;
  // The array is the first buffer onto which To hangs strings and other data, so the caller frees
  // the whole result with one call. An empty request still gets a block, and success then means a
  // count of 0 with a valid pointer.
  SCODE sc = mem.AllocateBuffer(
      static_cast<ULONG>(sizeof(SPropValue) * (wanted.empty() ? 1 : wanted.size())), &buffer);
  if (FAILED(sc)) return sc;
  auto *out = static_cast<SPropValue *>(buffer);
  bool missing = false;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const ULONG tag = wanted[i];
    auto it = props.find(PROP_ID(tag));
    const bool typeMatches =
        it != props.end() && (PROP_TYPE(tag) == PT_UNSPECIFIED || it->second.tag == tag);
    if (!typeMatches) {
      // The slot keeps the property id and changes just the type, so answer i still belongs to tag
      // i, and the tags after it are still served.
      std::memset(&out[i], 0, sizeof out[i]);
      out[i].ulPropTag = CHANGE_PROP_TYPE(tag, PT_ERROR);
      out[i].Value.err = MAPI_E_NOT_FOUND;
      missing = true;
      continue;
    }
    sc = it->second.To(out[i], buffer, mem);
    if (FAILED(sc)) {
      mem.FreeBuffer(buffer);
      return sc;
    }
  }
  *count = static_cast<ULONG>(wanted.size());
  *values = out;
  // The warning passes a FAILED test, so a caller has to look at the type of each value before
  // using it.
  return missing ? MAPI_W_ERRORS_RETURNED : S_OK;
}

// One ULONG is for the count and one for each tag: three properties take 4 * 4 = 16 bytes.
inline HRESULT TagList(const CPropMap &props, const CustrelMAPIServices &mem,
                       SPropTagArray **tags) {
  if (tags == nullptr) return E_INVALIDARG;
  void *buffer = nullptr;
  SCODE sc = mem.AllocateBuffer(static_cast<ULONG>(sizeof(ULONG) * (props.size() + 1)), &buffer);
  if (FAILED(sc)) return sc;
  auto *list = static_cast<SPropTagArray *>(buffer);
  list->cValues = static_cast<ULONG>(props.size());
  ULONG i = 0;
  for (const auto &[id, data] : props) (&list->aulPropTag[0])[i++] = data.tag;
  *tags = list;
  return S_OK;
}

// Whether a row passes a restriction (property and content comparisons, existence, and, or, not).
inline bool Matches(const CPropMap &row, const SRestriction *restriction) {
  // CRowTable::Restrict relies on this to show the whole table again when it is given null.
  if (restriction == nullptr) return true;
  switch (restriction->rt) {
    // An AND without parts passes and an OR without parts fails; both stop at the first part that
    // decides.
    case RES_AND:
      for (ULONG i = 0; i < restriction->res.resAnd.cRes; ++i)
        if (!Matches(row, &restriction->res.resAnd.lpRes[i])) return false;
      return true;
    case RES_OR:
      for (ULONG i = 0; i < restriction->res.resOr.cRes; ++i)
        if (Matches(row, &restriction->res.resOr.lpRes[i])) return true;
      return false;
    case RES_NOT: return !Matches(row, restriction->res.resNot.lpRes);
    case RES_EXIST: return FindProp(row, restriction->res.resExist.ulPropTag) != nullptr;
    case RES_PROPERTY:
    case RES_CONTENT: {
      const bool content = restriction->rt == RES_CONTENT;
      const ULONG tag =
          content ? restriction->res.resContent.ulPropTag : restriction->res.resProperty.ulPropTag;
      const SPropValue *wanted =
          content ? restriction->res.resContent.lpProp : restriction->res.resProperty.lpProp;
      if (wanted == nullptr) return false;
      // A string column answers an 8-bit or a UTF-16 request alike.
      const CPropData *have = FindProp(row, CHANGE_PROP_TYPE(tag, PT_UNSPECIFIED));
      // A row that lacks the property fails the comparison, with RELOP_NE too; a RES_NOT around it
      // turns that into a pass.
      if (have == nullptr) return false;
      CPropData want;
      if (!want.From(*wanted)) return false;
      const ULONG haveType = PROP_TYPE(have->tag), wantType = PROP_TYPE(want.tag);
      const bool texts = (haveType == PT_UNICODE || haveType == PT_STRING8) &&
                         (wantType == PT_UNICODE || wantType == PT_STRING8);
      bool equal;
      if (texts) {
        std::u16string a = have->Text(), b = want.Text();
        if (content && (restriction->res.resContent.ulFuzzyLevel & FL_IGNORECASE) != 0) {
          // Only a to z are folded, so the outcome does not depend on the locale, and accented
          // letters have to match exactly.
          auto fold = [](std::u16string s) {
            for (char16_t &c : s)
              if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
            return s;
          };
          a = fold(a);
          b = fold(b);
        }
        equal = a == b;
      } else {
        // Values that are not both texts must agree in type as well as in bytes: a PT_I2 of 5 does
        // not equal a PT_LONG of 5.
        equal = haveType == wantType && have->bytes == want.bytes;
      }
      if (content) return equal;
      return restriction->res.resProperty.relop == RELOP_NE ? !equal : equal;
    }
    default: return false;
  }
}

// Reference counting for the objects of the layer.
template <class Interface>
class CCountedObject : public Interface {
 public:
  ULONG AddRef() override { return ++m_References; }
  ULONG Release() override {
    // The new count is kept in a local, because once this reference is given up another thread may
    // delete the object, and the member must not be read again.
    const ULONG left = --m_References;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected, so that an object ends through Release, and virtual, so that the delete there
  // destroys the derived class. Objects must therefore be made with new.
  virtual ~CCountedObject() = default;
  // On success the pointer carries a reference of its own, which the caller has to release; for an
  // unknown interface it is null.
  HRESULT AnswerInterface(const IID &iid, const IID &own, void **object) {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == own)) return E_NOINTERFACE;
    *object = static_cast<Interface *>(this);
    this->AddRef();
    return S_OK;
  }

 private:
  // Starts at 1: the creator owns the first reference and gives it up with Release, without an
  // AddRef before.
  std::atomic<ULONG> m_References{1};
};

// A table over rows held by value. Without columns set a row gives all its properties; with
// columns, a missing column comes as PT_ERROR (MAPI_E_NOT_FOUND), as tables answer.
class CRowTable : public CCountedObject<IMAPITable> {
 public:
  CRowTable(std::vector<CPropMap> rows, const CustrelMAPIServices &mem)
      : m_All(std::move(rows)), m_Mem(mem) {
    for (size_t i = 0; i < m_All.size(); ++i) m_View.push_back(i);
  }

  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, IID_IMAPITable, object);
  }
  // The tags are copied, so the caller may free its array at once. Null returns the table to
  // giving all properties.
  HRESULT SetColumns(SPropTagArray *columns, ULONG) override {
    m_Columns.clear();
    m_HasColumns = columns != nullptr;
    if (columns != nullptr)
      for (ULONG i = 0; i < columns->cValues; ++i)
        m_Columns.push_back((&columns->aulPropTag[0])[i]);
    return S_OK;
  }
  HRESULT QueryColumns(ULONG, SPropTagArray **columns) override {
    if (columns == nullptr) return E_INVALIDARG;
    void *buffer = nullptr;
    SCODE sc =
        m_Mem.AllocateBuffer(static_cast<ULONG>(sizeof(ULONG) * (m_Columns.size() + 1)), &buffer);
    if (FAILED(sc)) return sc;
    auto *list = static_cast<SPropTagArray *>(buffer);
    list->cValues = static_cast<ULONG>(m_Columns.size());
    for (size_t i = 0; i < m_Columns.size(); ++i) (&list->aulPropTag[0])[i] = m_Columns[i];
    *columns = list;
    return S_OK;
  }
  HRESULT GetRowCount(ULONG, ULONG *count) override {
    if (count == nullptr) return E_INVALIDARG;
    *count = static_cast<ULONG>(m_View.size());
    return S_OK;
  }
  // The target is clamped to the visible rows: with 10 of them, a rowCount of 25 lands on 10 and
  // one of -3 on 0. Position 10 is the end, where QueryRows gives an empty set.
  HRESULT SeekRow(ULONG bookmark, LONG rowCount, LONG *sought) override {
    if (bookmark != BOOKMARK_BEGINNING) return MAPI_E_NO_SUPPORT;
    const LONG target =
        std::max<LONG>(0, std::min<LONG>(rowCount, static_cast<LONG>(m_View.size())));
    m_Cursor = static_cast<size_t>(target);
    if (sought != nullptr) *sought = target;
    return S_OK;
  }
  // Filters all rows anew and not the current view, so a new restriction replaces the last one.
  // The cursor goes back to 0 because its old place could lie beyond the end of a shorter view.
  HRESULT Restrict(SRestriction *restriction, ULONG) override {
    m_View.clear();
    for (size_t i = 0; i < m_All.size(); ++i)
      if (Matches(m_All[i], restriction)) m_View.push_back(i);
    m_Cursor = 0;
    return S_OK;
  }
  HRESULT SortTable(SSortOrderSet *, ULONG) override { return S_OK; }
  // Gives up to rowCount rows from the cursor on. At the end it succeeds with a set of no rows,
  // which is the sign that ends the loops in CopyMessage and HrQueryAllRows.
  HRESULT QueryRows(LONG rowCount, ULONG, SRowSet **rows) override {
    if (rows == nullptr) return E_INVALIDARG;
    *rows = nullptr;
    // A negative count asks for reading backwards, which this table does not support.
    if (rowCount < 0) return MAPI_E_NO_SUPPORT;
    const size_t n = std::min<size_t>(static_cast<size_t>(rowCount), m_View.size() - m_Cursor);
    void *buffer = nullptr;
    SCODE sc =
        m_Mem.AllocateBuffer(static_cast<ULONG>(SizeOfRowSet(static_cast<ULONG>(n))), &buffer);
    if (FAILED(sc)) return sc;
    auto *set = static_cast<SRowSet *>(buffer);
    // Counts finished rows only, so that the clean-up below frees exactly the values already put
    // into the set.
    set->cRows = 0;
    for (size_t i = 0; i < n; ++i) {
      const CPropMap &row = m_All[m_View[m_Cursor + i]];
      SPropTagArray *tags = nullptr;
      std::vector<ULONG> list;
      void *tagBuffer = nullptr;
      if (m_HasColumns) {
        sc = m_Mem.AllocateBuffer(static_cast<ULONG>(sizeof(ULONG) * (m_Columns.size() + 1)),
                                  &tagBuffer);
        if (FAILED(sc)) break;
        tags = static_cast<SPropTagArray *>(tagBuffer);
        tags->cValues = static_cast<ULONG>(m_Columns.size());
        for (size_t c = 0; c < m_Columns.size(); ++c) (&tags->aulPropTag[0])[c] = m_Columns[c];
      }
      ULONG count = 0;
      SPropValue *values = nullptr;
      const HRESULT result = GetValues(row, tags, m_Mem, &count, &values);
      // The tag list has served its purpose after GetValues and is freed before the result is
      // tested, so that a failure does not leave it behind.
      m_Mem.FreeBuffer(tagBuffer);
      // A missing column is a mere warning and does not end the loop; its row is kept with a
      // PT_ERROR value in that place.
      if (FAILED(result)) {
        sc = result;
        break;
      }
      set->aRow[set->cRows].ulAdrEntryPad = 0;
      set->aRow[set->cRows].cValues = count;
      // The row takes over its values as a separate buffer: whoever frees the set has to free
      // these first, as FreeProws does.
      set->aRow[set->cRows].lpProps = values;
      ++set->cRows;
    }
    if (FAILED(sc)) {
      for (ULONG i = 0; i < set->cRows; ++i) m_Mem.FreeBuffer(set->aRow[i].lpProps);
      m_Mem.FreeBuffer(set);
      return sc;
    }
    // The cursor moves on success only, so a failed call can be repeated from the same row.
    m_Cursor += n;
    *rows = set;
    return S_OK;
  }

 private:
  std::vector<CPropMap> m_All;
  // Indexes into m_All of the rows that passed the last restriction, in their original order.
  // Restricting changes this list and leaves the rows alone.
  std::vector<size_t> m_View;
  std::vector<ULONG> m_Columns;
  // Tells "no columns set" from an empty column list: the first gives all properties, the second
  // rows without values.
  bool m_HasColumns = false;
  // A position in m_View, not in m_All. It must not exceed the view's size, or the subtraction in
  // QueryRows would wrap around to a huge count.
  size_t m_Cursor = 0;
  // A copy of the function table, so the one passed in need not outlive this object.
  CustrelMAPIServices m_Mem;
};

}  // namespace custrel::platform::rows

namespace custrel::platform::rows {

// Copies a message through its interfaces: every property but those excluded (and PR_ENTRYID,
// PR_RECORD_KEY-like identities stay with the source only when excluded by the caller), its
// recipients, and its attachments with their embedded messages. The target is not saved.
inline HRESULT CopyMessage(IMessage *source, IMessage *target, const SPropTagArray *exclude,
                           const CustrelMAPIServices &mem, int depth = 0) {
  if (source == nullptr || target == nullptr) return E_INVALIDARG;
  // Bounds the recursion through embedded messages. The outermost message has depth 0, so at most
  // 33 levels are copied before the call fails.
  if (depth > 32) return MAPI_E_CALL_FAILED;
  // Compares property ids, so the type in an excluded tag does not matter.
  auto excluded = [&](ULONG tag) {
    if (exclude == nullptr) return false;
    for (ULONG i = 0; i < exclude->cValues; ++i)
      if (PROP_ID((&exclude->aulPropTag[0])[i]) == PROP_ID(tag)) return true;
    return false;
  };
  // skip1 and skip2 leave out two more ids besides the excluded ones; 0 stands for none, as id 0
  // names no real property.
  auto copyProps = [&](IMAPIProp *from, IMAPIProp *to, ULONG skip1, ULONG skip2) -> HRESULT {
    ULONG count = 0;
    SPropValue *values = nullptr;
    HRESULT result = from->GetProps(nullptr, MAPI_UNICODE, &count, &values);
    if (FAILED(result)) {
      mem.FreeBuffer(values);
      return result;
    }
    std::vector<SPropValue> kept;
    for (ULONG i = 0; i < count; ++i) {
      const ULONG tag = values[i].ulPropTag;
      const ULONG type = PROP_TYPE(tag);
      // PT_ERROR marks a value the source did not give, and PT_OBJECT one that has to be opened as
      // an interface, so neither can go through SetProps.
      if (type == PT_ERROR || type == PT_OBJECT || excluded(tag) ||
          PROP_ID(tag) == PROP_ID(skip1) || PROP_ID(tag) == PROP_ID(skip2))
        continue;
      // A shallow copy whose pointers still lead into values, which is why values is freed only
      // after SetProps.
      kept.push_back(values[i]);
    }
    result =
        kept.empty() ? S_OK : to->SetProps(static_cast<ULONG>(kept.size()), kept.data(), nullptr);
    mem.FreeBuffer(values);
    return result;
  };
  HRESULT result = copyProps(source, target, 0, 0);
  if (FAILED(result)) return result;
  // Recipients: the rows of the recipient table, as one list.
  IMAPITable *table = nullptr;
  if (SUCCEEDED(source->GetRecipientTable(MAPI_UNICODE, &table)) && table != nullptr) {
    // The pages are kept until the recipients are handed over, because the joined list borrows
    // their property pointers.
    std::vector<SRowSet *> pages;
    ULONG total = 0;
    for (;;) {
      SRowSet *page = nullptr;
      result = table->QueryRows(250, 0, &page);
      if (FAILED(result) || page == nullptr || page->cRows == 0) {
        if (page != nullptr) mem.FreeBuffer(page);
        break;
      }
      total += page->cRows;
      pages.push_back(page);
    }
    table->Release();
    if (SUCCEEDED(result) && total > 0) {
      void *buffer = nullptr;
      // Sized as a row set but filled as an ADRLIST, which relies on the two having the same
      // layout.
      result = mem.AllocateBuffer(static_cast<ULONG>(SizeOfRowSet(total)), &buffer);
      if (SUCCEEDED(result)) {
        auto *list = static_cast<ADRLIST *>(buffer);
        list->cRows = 0;
        // 300 recipients arrive as pages of 250 and 50 rows and go on as one list of 300.
        for (SRowSet *page : pages)
          for (ULONG i = 0; i < page->cRows; ++i) list->aRow[list->cRows++] = page->aRow[i];
        // With flags of 0 the list replaces all recipients of the target, so it has to go over in
        // one call; a call per page would leave just the last page.
        result = target->ModifyRecipients(0, list);
        mem.FreeBuffer(buffer);
      }
    }
    // Runs after a failure too, before the error is returned. The values are freed here and not
    // with the list, which only borrowed them.
    for (SRowSet *page : pages) {
      for (ULONG i = 0; i < page->cRows; ++i) mem.FreeBuffer(page->aRow[i].lpProps);
      mem.FreeBuffer(page);
    }
    if (FAILED(result)) return result;
  }
  // Attachments, one by one.
  table = nullptr;
  if (SUCCEEDED(source->GetAttachmentTable(MAPI_UNICODE, &table)) && table != nullptr) {
    SizedSPropTagArray<1> columns = {1, {PR_ATTACH_NUM}};
    table->SetColumns(AsTagArray(columns), 0);
    for (;;) {
      SRowSet *page = nullptr;
      result = table->QueryRows(250, 0, &page);
      if (FAILED(result) || page == nullptr || page->cRows == 0) {
        if (page != nullptr) mem.FreeBuffer(page);
        break;
      }
      for (ULONG i = 0; i < page->cRows && SUCCEEDED(result); ++i) {
        const SRow &row = page->aRow[i];
        // The attachment can be opened by its number alone, so a row without one is passed over.
        if (row.cValues < 1 || row.lpProps[0].ulPropTag != PR_ATTACH_NUM) continue;
        IAttach *from = nullptr, *to = nullptr;
        ULONG number = 0;
        result = source->OpenAttach(row.lpProps[0].Value.ul, nullptr, 0, &from);
        if (SUCCEEDED(result)) result = target->CreateAttach(nullptr, 0, &number, &to);
        // The number is left out because CreateAttach has already given the new attachment one of
        // its own.
        if (SUCCEEDED(result)) result = copyProps(from, to, PR_ATTACH_NUM, 0);
        // An embedded message goes along as a message of its own.
        IUnknown *inner = nullptr, *innerTarget = nullptr;
        // An attachment without an embedded message fails this OpenProperty. That is no error of
        // the copy, so the outcome is not stored in result.
        if (SUCCEEDED(result) &&
            SUCCEEDED(from->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, &inner)) &&
            inner != nullptr) {
          result = to->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY,
                                    &innerTarget);
          // The embedded message is copied whole: the exclude list applies to the outer message
          // and its attachments and is not passed on.
          if (SUCCEEDED(result))
            result = CopyMessage(static_cast<IMessage *>(inner),
                                 static_cast<IMessage *>(innerTarget), nullptr, mem, depth + 1);
          // Saving goes from the inside out: the embedded message first, then the attachment that
          // holds it.
          if (SUCCEEDED(result))
            result = static_cast<IMessage *>(innerTarget)->SaveChanges(KEEP_OPEN_READWRITE);
        }
        if (inner != nullptr) inner->Release();
        if (innerTarget != nullptr) innerTarget->Release();
        if (SUCCEEDED(result)) result = to->SaveChanges(KEEP_OPEN_READWRITE);
        if (from != nullptr) from->Release();
        if (to != nullptr) to->Release();
      }
      // A failure ends the row loop through its condition and not by a return, so the page and its
      // values are freed here before the error leaves.
      for (ULONG i = 0; i < page->cRows; ++i) mem.FreeBuffer(page->aRow[i].lpProps);
      mem.FreeBuffer(page);
      if (FAILED(result)) break;
    }
    table->Release();
    if (FAILED(result)) return result;
  }
  return S_OK;
}

}  // namespace custrel::platform::rows
