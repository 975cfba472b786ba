/*
 * Reads and writes a mail message kept in a structured storage and serves it through the MAPI
 * message and attachment interfaces. OpenIMsgOnIStg loads the whole storage into a CMessageData,
 * whose attachments may hold further CMessageData for embedded messages. CMessageObject and
 * CAttachObject are counted views that share this data, so edits stay in memory until the
 * top-level SaveChanges empties the storage and writes it anew. A new attachment joins its message
 * at its own SaveChanges, which must therefore come before the message's. The writing and reading
 * halves mirror each other, so a change of layout has to be made in both.
 */
#include "connectors/mailbox/messagefile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/platform/mapi.h"
#include "foundation/platform/mapirows.h"

namespace custrel::mailbox {

// The handle that OpenIMsgSession creates and CloseIMsgSession deletes. It keeps the allocator
// pointer as given, without taking a reference.
class IMsgSess {
 public:
  explicit IMsgSess(IMalloc *allocator) : m_Allocator(allocator) {}
  IMalloc *m_Allocator;
};

namespace {

namespace pf = custrel::platform;
using pf::rows::CPropData;
using pf::rows::CPropMap;
using pf::rows::CRowTable;

// Property attributes of an entry of a property stream: readable and writable.
constexpr uint32_t kEntryFlags = 0x6;
// The sizes of the property stream's header: a message, an embedded message, a recipient or
// an attachment.
constexpr size_t kTopHeader = 32, kEmbeddedHeader = 24, kPartHeader = 8;
// Bounds of what a file may ask the reader to hold, so that a damaged one cannot exhaust memory.
constexpr size_t kMaxParts = 65536;
// The top-level message has depth 0 and each embedded level adds one, so depth 16 is still
// accepted and depth 17 is refused. WriteMessage and ReadMessage apply the same limit, which also
// bounds their recursion.
constexpr int kMaxDepth = 16;

// Declared ahead because messages and attachments contain each other; a shared_ptr member may name
// a type that is still incomplete.
struct CMessageData;

struct CAttachData {
  CPropMap props;
  // Null unless the attachment is an embedded message. Shared with the CMessageObject that
  // OpenProperty returns, so edits through that object land here directly.
  std::shared_ptr<CMessageData> embedded;
};

struct CMessageData {
  CPropMap props;
  std::vector<CPropMap> recipients;  // each with its PR_ROWID
  // Keyed by attachment number. The key is the authority on the number: ReadMessage takes
  // PR_ATTACH_NUM out of the properties, and it is added again wherever an attachment is listed,
  // queried or written. The pointers are shared with open CAttachObjects.
  std::map<ULONG, std::shared_ptr<CAttachData>> attachments;
  // The row id that the next added recipient gets. It only grows, so an id is not handed out again
  // after its recipient is removed.
  ULONG nextRecipient = 0;
  // The number that the next created attachment gets, advanced by CreateAttach even if that
  // attachment is never saved.
  ULONG nextAttachment = 0;
};

// Widens byte by byte without any decoding, so it is right for 7-bit text only, such as the digits
// from Hex8.
std::u16string Ascii(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// Eight upper-case digits with leading zeros: 31 gives "0000001F". The buffer's ninth byte is for
// the terminator. PartNames depends on this fixed width.
std::u16string Hex8(uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return Ascii(text);
}

// The whole tag goes into the name, id first and type last: tag 0x0037001F gives
// "__substg1.0_0037001F". Values of one id but of different types thus have different streams.
std::u16string PropStreamName(ULONG tag) { return u"__substg1.0_" + Hex8(tag); }

const char16_t kProperties[] = u"__properties_version1.0";
const char16_t kNameId[] = u"__nameid_version1.0";
const char16_t kRecipientPrefix[] = u"__recip_version1.0_#";
const char16_t kAttachmentPrefix[] = u"__attach_version1.0_#";

// ---- writing ----

HRESULT WriteStream(IStorage *storage, const std::u16string &name,
                    const std::vector<uint8_t> &bytes) {
  IStream *stream = nullptr;
  HRESULT result = storage->CreateStream(
      name.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &stream);
  if (FAILED(result)) return result;
  ULONG written = 0;
  // An empty value still gets its stream, because ReadProps treats a missing one as corrupt data;
  // only the Write call is skipped.
  if (!bytes.empty())
    result = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  stream->Release();
  if (FAILED(result)) return result;
  // A stream may accept fewer bytes than asked and still report success, so the count is checked
  // too. For empty input both sides are 0.
  return written == bytes.size() ? S_OK : STG_E_WRITEFAULT;
}

HRESULT WriteMessage(IStorage *storage, const CMessageData &message, bool embedded, int depth);

// The property stream and the value streams of one set of properties.
HRESULT WriteProps(IStorage *storage, const CPropMap &props, std::vector<uint8_t> head) {
  // Each property adds one 16-byte entry after the header: the tag at 0, the flags at 4 and the
  // value or a size at 8. The entry is appended only once the value's own streams are written, and
  // the first failure ends the work.
  for (const auto &[id, prop] : props) {
    const ULONG type = PROP_TYPE(prop.tag);
    const ULONG base = type & ~MV_FLAG;
    BYTE entry[16] = {};
    custrel::Put32(entry, prop.tag);
    custrel::Put32(entry + 4, kEntryFlags);
    HRESULT result = S_OK;
    // Single values of a fixed size fit in the entry's last 8 bytes. A PT_CLSID has 16 bytes, so
    // it goes to a stream like a variable value.
    if ((type & MV_FLAG) == 0 && pf::rows::FixedSize(base) != 0 && base != PT_CLSID) {
      // A shorter value leaves the rest of the slot zero: a 4-byte PT_LONG fills bytes 8 to 11 and
      // bytes 12 to 15 stay 0.
      std::memcpy(entry + 8, prop.bytes.data(), std::min<size_t>(8, prop.bytes.size()));
    } else if ((type & MV_FLAG) == 0) {
      // A variable value: its stream, and its size (with the terminator of a string).
      std::vector<uint8_t> data = prop.bytes;
      // Values are held in memory without a terminator. The text "Hi" is 4 bytes there, 6 in the
      // stream, and the entry records 6; CutTerminator takes the 2 bytes off again on reading.
      if (base == PT_UNICODE) data.insert(data.end(), {0, 0});
      if (base == PT_STRING8) data.push_back(0);
      result = WriteStream(storage, PropStreamName(prop.tag), data);
      custrel::Put32(entry + 8, static_cast<uint32_t>(data.size()));
    } else if (pf::rows::FixedSize(base) != 0) {
      std::vector<uint8_t> data;
      // Values of a fixed size are packed back to back in one stream, so their number follows from
      // the stream's length and needs no list of lengths.
      for (const auto &value : prop.values) data.insert(data.end(), value.begin(), value.end());
      result = WriteStream(storage, PropStreamName(prop.tag), data);
      custrel::Put32(entry + 8, static_cast<uint32_t>(data.size()));
    } else {
      // Variable values: a stream of their lengths and one stream per value.
      std::vector<uint8_t> lengths;
      for (size_t i = 0; i < prop.values.size() && SUCCEEDED(result); ++i) {
        std::vector<uint8_t> data = prop.values[i];
        if (base == PT_UNICODE) data.insert(data.end(), {0, 0});
        if (base == PT_STRING8) data.push_back(0);
        custrel::Append32(lengths, static_cast<uint32_t>(data.size()));
        // A binary value takes 8 bytes in the list of lengths, a string 4. Two binary values of 3
        // and 5 bytes give the words 3, 0, 5, 0, which is 16 bytes, and ReadProps divides by the
        // same step to get back 2 values.
        if (base == PT_BINARY) custrel::Append32(lengths, 0);
        result = WriteStream(
            storage, PropStreamName(prop.tag) + u"-" + Hex8(static_cast<uint32_t>(i)), data);
      }
      // Written under the plain tag name, while the values carry a suffix from "-00000000"
      // upwards. The entry holds the size of this list, not the total of the values.
      if (SUCCEEDED(result)) result = WriteStream(storage, PropStreamName(prop.tag), lengths);
      custrel::Put32(entry + 8, static_cast<uint32_t>(lengths.size()));
    }
    if (FAILED(result)) return result;
    head.insert(head.end(), entry, entry + 16);
  }
  // Comes last because the entries hold sizes that are known only after the value streams are
  // built.
  return WriteStream(storage, kProperties, head);
}

// Creates a sub-storage, lets the callback fill it and commits it only if that succeeded. The
// sub-storage is released here in both cases, so a callback must not keep the pointer without a
// reference of its own.
HRESULT WithSubStorage(IStorage *storage, const std::u16string &name,
                       const std::function<HRESULT(IStorage *)> &fill) {
  IStorage *sub = nullptr;
  HRESULT result = storage->CreateStorage(
      name.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &sub);
  if (FAILED(result)) return result;
  result = fill(sub);
  if (SUCCEEDED(result)) result = sub->Commit(STGC_DEFAULT);
  sub->Release();
  return result;
}

HRESULT WriteMessage(IStorage *storage, const CMessageData &message, bool embedded, int depth) {
  if (depth > kMaxDepth) return MAPI_E_CALL_FAILED;
  // Eight zero bytes and four 32-bit words make 24 bytes, which is kEmbeddedHeader; a top-level
  // message is padded to 32. ReadMessage finds the two counters at offsets 8 and 12 and derives
  // the numbers of parts from the sub-storages instead.
  std::vector<uint8_t> head(8, 0);
  custrel::Append32(head, message.nextRecipient);
  custrel::Append32(head, message.nextAttachment);
  custrel::Append32(head, static_cast<uint32_t>(message.recipients.size()));
  custrel::Append32(head, static_cast<uint32_t>(message.attachments.size()));
  if (!embedded) head.resize(kTopHeader, 0);
  HRESULT result = WriteProps(storage, message.props, head);
  for (size_t i = 0; i < message.recipients.size() && SUCCEEDED(result); ++i) {
    // The sub-storage is numbered by position, not by row id. The id survives because it is among
    // the recipient's properties as PR_ROWID.
    result = WithSubStorage(
        storage, kRecipientPrefix + Hex8(static_cast<uint32_t>(i)), [&](IStorage *sub) {
          return WriteProps(sub, message.recipients[i], std::vector<uint8_t>(kPartHeader, 0));
        });
  }
  uint32_t index = 0;
  for (const auto &[number, attach] : message.attachments) {
    if (FAILED(result)) break;
    // Sub-storages are numbered without gaps, whatever the attachment numbers are. Attachments 0
    // and 3 go to the sub-storages 00000000 and 00000001, and PR_ATTACH_NUM keeps the 0 and the 3
    // for ReadMessage to use as keys.
    result = WithSubStorage(storage, kAttachmentPrefix + Hex8(index++), [&](IStorage *sub) {
      // A copy, so that adding the number does not change the shared data, where the number is
      // kept out of the properties.
      CPropMap props = attach->props;
      pf::rows::SetLong(props, PR_ATTACH_NUM, number);
      // An embedded message's entry (PR_ATTACH_DATA_OBJ, which shares its id with the data of
      // an attachment by value) has no value stream: it names the sub-storage.
      CPropMap streamed = props;
      if (attach->embedded != nullptr) streamed.erase(PROP_ID(PR_ATTACH_DATA_OBJ));
      std::vector<uint8_t> attachHead(kPartHeader, 0);
      HRESULT inner = S_OK;
      if (attach->embedded != nullptr) {
        // This entry is built by hand and placed in the header bytes, because WriteProps would try
        // to write a value stream for it. ReadProps recognises the tag and reports it through
        // hasObject.
        BYTE entry[16] = {};
        custrel::Put32(entry, PR_ATTACH_DATA_OBJ);
        custrel::Put32(entry + 4, kEntryFlags);
        custrel::Put32(entry + 8, 0xFFFFFFFFu);
        attachHead.insert(attachHead.end(), entry, entry + 16);
        inner = WithSubStorage(sub, PropStreamName(PR_ATTACH_DATA_OBJ), [&](IStorage *object) {
          return WriteMessage(object, *attach->embedded, true, depth + 1);
        });
      }
      return SUCCEEDED(inner) ? WriteProps(sub, streamed, attachHead) : inner;
    });
  }
  // Only the top-level storage gets this mapping; embedded messages are written without one.
  if (SUCCEEDED(result) && !embedded) {
    // The named-property mapping: its three streams, empty.
    result = WithSubStorage(storage, kNameId, [](IStorage *sub) {
      HRESULT r = WriteStream(sub, u"__substg1.0_00020102", {});
      if (SUCCEEDED(r)) r = WriteStream(sub, u"__substg1.0_00030102", {});
      if (SUCCEEDED(r)) r = WriteStream(sub, u"__substg1.0_00040102", {});
      return r;
    });
  }
  return result;
}

// ---- reading ----

bool ReadStream(IStorage *storage, const std::u16string &name, std::vector<uint8_t> &bytes) {
  bytes.clear();
  IStream *stream = nullptr;
  if (FAILED(
          storage->OpenStream(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &stream)))
    return false;
  STATSTG statistics;
  // The size is checked before it is used for the buffer, and it has to fit the 32-bit count that
  // Read takes.
  bool ok = SUCCEEDED(stream->Stat(&statistics, STATFLAG_NONAME)) &&
            statistics.cbSize.QuadPart < 0x7FFFFFFF;
  if (ok) {
    // The size comes from the file, so a failed allocation is reported like any other unreadable
    // stream instead of leaving as an exception, which would also skip the Release below.
    try {
      bytes.resize(static_cast<size_t>(statistics.cbSize.QuadPart));
    } catch (const std::bad_alloc &) {
      ok = false;
    }
  }
  ULONG read = 0;
  if (ok && !bytes.empty())
    ok = SUCCEEDED(stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read)) &&
         read == bytes.size();
  stream->Release();
  return ok;
}

// Cuts strings only; binary and other values may rightly contain zeros and are left alone.
void CutTerminator(std::vector<uint8_t> &data, ULONG base) {
  const size_t unit = base == PT_UNICODE ? 2 : base == PT_STRING8 ? 1 : 0;
  if (unit == 0) return;
  // The value ends at its first terminator (the stream may hold one, or be padded).
  for (size_t i = 0; i + unit <= data.size(); i += unit) {
    bool zero = true;
    for (size_t k = 0; k < unit; ++k) zero = zero && data[i + k] == 0;
    if (zero) {
      data.resize(i);
      return;
    }
  }
  // Reached when no terminator was found: an incomplete last character is dropped, so 5 bytes of
  // UTF-16 become 4.
  if (data.size() % unit != 0) data.resize(data.size() - data.size() % unit);
}

HRESULT ReadProps(IStorage *storage, size_t headerSize, CPropMap &props, std::vector<uint8_t> *head,
                  bool *hasObject) {
  std::vector<uint8_t> stream;
  // The check of the size is what lets ReadMessage take words from fixed offsets of the returned
  // header.
  if (!ReadStream(storage, kProperties, stream) || stream.size() < headerSize)
    return MAPI_E_CORRUPT_DATA;
  if (head != nullptr) head->assign(stream.begin(), stream.begin() + headerSize);
  // Counts whole entries only. With a header of 32 bytes and a stream of 72, two entries are read
  // and the last 8 bytes are ignored.
  for (size_t at = headerSize; at + 16 <= stream.size(); at += 16) {
    const ULONG tag = custrel::Get32(&stream[at]);
    const ULONG type = PROP_TYPE(tag);
    const ULONG base = type & ~MV_FLAG;
    // Compares the full tag, not the id, since the data of an attachment by value has the same id
    // with another type. Nothing is stored for the object; ReadMessage opens its sub-storage when
    // the flag is set.
    if (tag == PR_ATTACH_DATA_OBJ) {
      if (hasObject != nullptr) *hasObject = true;
      continue;
    }
    // An unknown type skips just this property, whereas a missing or damaged stream of a known
    // type fails the whole read.
    if (!pf::rows::IsKnownType(type) || base == PT_ERROR) continue;  // not a value we keep
    CPropData prop;
    prop.tag = tag;
    if ((type & MV_FLAG) == 0 && pf::rows::FixedSize(base) != 0 && base != PT_CLSID) {
      prop.bytes.assign(&stream[at + 8], &stream[at + 8] + pf::rows::FixedSize(base));
    } else if ((type & MV_FLAG) == 0) {
      if (!ReadStream(storage, PropStreamName(tag), prop.bytes)) return MAPI_E_CORRUPT_DATA;
      CutTerminator(prop.bytes, base);
      if (base == PT_CLSID && prop.bytes.size() != 16) return MAPI_E_CORRUPT_DATA;
    } else if (pf::rows::FixedSize(base) != 0) {
      std::vector<uint8_t> data;
      if (!ReadStream(storage, PropStreamName(tag), data)) return MAPI_E_CORRUPT_DATA;
      const size_t size = pf::rows::FixedSize(base);
      // A remainder smaller than one value is dropped: 10 bytes of 4-byte values give 2 values.
      for (size_t i = 0; i + size <= data.size(); i += size)
        prop.values.emplace_back(data.begin() + i, data.begin() + i + size);
    } else {
      std::vector<uint8_t> lengths;
      if (!ReadStream(storage, PropStreamName(tag), lengths)) return MAPI_E_CORRUPT_DATA;
      const size_t step = base == PT_BINARY ? 8 : 4;
      // Only the number of entries is used. The lengths themselves are not read, as each value
      // stream knows its own size.
      const size_t count = lengths.size() / step;
      if (count > kMaxParts) return MAPI_E_CORRUPT_DATA;
      for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> value;
        if (!ReadStream(storage, PropStreamName(tag) + u"-" + Hex8(static_cast<uint32_t>(i)),
                        value))
          return MAPI_E_CORRUPT_DATA;
        CutTerminator(value, base);
        prop.values.push_back(std::move(value));
      }
    }
    // The map is keyed by id without the type, so if two entries share an id the later one
    // replaces the earlier.
    props[PROP_ID(tag)] = std::move(prop);
  }
  return S_OK;
}

// The sub-storages whose names begin with the prefix followed by 8 hex digits, by their number.
HRESULT PartNames(IStorage *storage, const std::u16string &prefix,
                  std::map<uint32_t, std::u16string> &names) {
  IEnumSTATSTG *list = nullptr;
  HRESULT result = storage->EnumElements(0, nullptr, 0, &list);
  if (FAILED(result)) return result;
  STATSTG entry;
  ULONG fetched = 0;
  while (list->Next(1, &entry, &fetched) == S_OK && fetched == 1) {
    // The name is copied before its buffer is freed. The enumerator allocates one for each
    // element, so it has to be freed for skipped elements too, which is why this comes before the
    // filter.
    const std::u16string name = entry.pwcsName != nullptr ? entry.pwcsName : u"";
    pf::MAPIFreeBuffer(entry.pwcsName);
    if (entry.type != STGTY_STORAGE || name.size() != prefix.size() + 8 ||
        name.compare(0, prefix.size(), prefix) != 0)
      continue;
    uint32_t number = 0;
    bool hex = true;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
      const char16_t c = name[i];
      const int digit = c >= u'0' && c <= u'9'   ? c - u'0'
                        : c >= u'A' && c <= u'F' ? c - u'A' + 10
                        : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                 : -1;
      if (digit < 0) hex = false;
      // Builds the number from the highest digit down: "0000001F" becomes 1 * 16 + 15 = 31. Eight
      // digits fit 32 bits exactly. A bad digit counts as 0 here, but the name is then dropped
      // through hex.
      number = number * 16 + static_cast<uint32_t>(digit < 0 ? 0 : digit);
    }
    if (hex) names[number] = name;
    // Leaves the loop instead of returning, so that the list is still released; the return below
    // turns the excess into an error.
    if (names.size() > kMaxParts) break;
  }
  list->Release();
  return names.size() > kMaxParts ? MAPI_E_CORRUPT_DATA : S_OK;
}

// Fills the message from a storage, calling itself for embedded messages. On failure the message
// may be partly filled, and OpenIMsgOnIStg then discards it.
HRESULT ReadMessage(IStorage *storage, CMessageData &message, bool embedded, int depth) {
  if (depth > kMaxDepth) return MAPI_E_CORRUPT_DATA;
  std::vector<uint8_t> head;
  HRESULT result =
      ReadProps(storage, embedded ? kEmbeddedHeader : kTopHeader, message.props, &head, nullptr);
  if (FAILED(result)) return result;
  message.nextRecipient = custrel::Get32(&head[8]);
  message.nextAttachment = custrel::Get32(&head[12]);
  std::map<uint32_t, std::u16string> names;
  if (FAILED(result = PartNames(storage, kRecipientPrefix, names))) return result;
  // The map is ordered by number, so recipients come back in the order in which WriteMessage
  // numbered them.
  for (const auto &[number, name] : names) {
    IStorage *sub = nullptr;
    if (FAILED(storage->OpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                    nullptr, 0, &sub)))
      return MAPI_E_CORRUPT_DATA;
    CPropMap recipient;
    result = ReadProps(sub, kPartHeader, recipient, nullptr, nullptr);
    sub->Release();
    if (FAILED(result)) return result;
    // Each recipient in memory needs a row id, because ModifyRecipients finds rows by it. Without
    // a stored one, the number of the sub-storage serves.
    if (pf::rows::FindProp(recipient, PR_ROWID) == nullptr)
      pf::rows::SetLong(recipient, PR_ROWID, number);
    // Raises the counter past the numbers in use if the header claims less: a header value of 0
    // with a sub-storage numbered 4 gives 5.
    message.nextRecipient = std::max<ULONG>(message.nextRecipient, number + 1);
    message.recipients.push_back(std::move(recipient));
  }
  names.clear();
  if (FAILED(result = PartNames(storage, kAttachmentPrefix, names))) return result;
  for (const auto &[number, name] : names) {
    IStorage *sub = nullptr;
    if (FAILED(storage->OpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE,
                                    nullptr, 0, &sub)))
      return MAPI_E_CORRUPT_DATA;
    auto attach = std::make_shared<CAttachData>();
    bool hasObject = false;
    result = ReadProps(sub, kPartHeader, attach->props, nullptr, &hasObject);
    // An entry that announces an object without a sub-storage that can be opened makes the file
    // corrupt; the attachment is not kept without its message.
    if (SUCCEEDED(result) && hasObject) {
      IStorage *object = nullptr;
      result = sub->OpenStorage(PropStreamName(PR_ATTACH_DATA_OBJ).c_str(), nullptr,
                                STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &object);
      if (SUCCEEDED(result)) {
        attach->embedded = std::make_shared<CMessageData>();
        result = ReadMessage(object, *attach->embedded, true, depth + 1);
        object->Release();
      } else {
        result = MAPI_E_CORRUPT_DATA;
      }
    }
    sub->Release();
    if (FAILED(result)) return result;
    const CPropData *num = pf::rows::FindProp(attach->props, PR_ATTACH_NUM);
    // The stored PR_ATTACH_NUM wins over the sub-storage's number, since WriteMessage renumbers
    // the sub-storages. Two attachments that claim one number are refused, as the second would
    // replace the first in the map.
    const ULONG key = num != nullptr ? num->Long() : number;
    if (message.attachments.count(key) != 0) return MAPI_E_CORRUPT_DATA;
    attach->props.erase(PROP_ID(PR_ATTACH_NUM));
    message.nextAttachment = std::max<ULONG>(message.nextAttachment, key + 1);
    message.attachments[key] = std::move(attach);
  }
  return S_OK;
}

// ---- the objects ----

// The display list of the recipients of one type.
std::u16string DisplayList(const CMessageData &message, ULONG type) {
  std::u16string out;
  for (const CPropMap &recipient : message.recipients) {
    const CPropData *kind = pf::rows::FindProp(recipient, PR_RECIPIENT_TYPE);
    // Compares the low byte only, so flags in the higher bits of the recipient type do not hide a
    // recipient. One without a type appears in no list.
    if (kind == nullptr || (kind->Long() & 0xFF) != type) continue;
    const CPropData *name =
        pf::rows::FindProp(recipient, CHANGE_PROP_TYPE(PR_DISPLAY_NAME_W, PT_UNSPECIFIED));
    if (!out.empty()) out += u"; ";
    if (name != nullptr) out += name->Text();
  }
  return out;
}

// Replaces whatever was set for these four properties with values derived from the recipients and
// attachments. CMessageObject::SaveChanges calls it, so between saves they can lag behind the
// lists.
void ComputeProps(CMessageData &message) {
  pf::rows::SetText(message.props, PR_DISPLAY_TO_W, DisplayList(message, MAPI_TO));
  pf::rows::SetText(message.props, PR_DISPLAY_CC_W, DisplayList(message, MAPI_CC));
  pf::rows::SetText(message.props, PR_DISPLAY_BCC_W, DisplayList(message, MAPI_BCC));
  CPropData has;
  has.tag = PR_HASATTACH;
  const uint16_t flag = message.attachments.empty() ? 0 : 1;
  has.bytes = CPropData::Fixed(&flag, 2);
  message.props[PROP_ID(PR_HASATTACH)] = has;
}

// Sets each value on its own: a refused one is recorded with its index and the rest are still
// applied. The result is S_OK even then, so a caller learns of refusals only from the problem
// array.
HRESULT SetValues(CPropMap &props, ULONG count, SPropValue *values, SPropProblemArray **problems,
                  const std::vector<ULONG> &readOnly) {
  if (count > 0 && values == nullptr) return E_INVALIDARG;
  std::vector<SPropProblem> found;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG tag = values[i].ulPropTag;
    bool locked = false;
    // The list holds ids, not tags, so a read-only property cannot be set by asking for it with
    // another type.
    for (ULONG id : readOnly) locked = locked || PROP_ID(tag) == id;
    if (locked) {
      found.push_back(SPropProblem{i, tag, MAPI_E_NO_ACCESS});
    } else if (!pf::rows::SetProp(props, values[i])) {
      found.push_back(SPropProblem{i, tag, MAPI_E_INVALID_TYPE});
    }
  }
  if (problems != nullptr) {
    *problems = nullptr;
    // Without refusals the pointer stays null, so a non-null array always means that at least one
    // value was not set. The array comes from the MAPI allocator and the caller frees it.
    if (!found.empty()) {
      void *buffer = nullptr;
      if (FAILED(pf::MAPIAllocateBuffer(
              static_cast<ULONG>(sizeof(SPropProblemArray) + found.size() * sizeof(SPropProblem)),
              &buffer)))
        return E_OUTOFMEMORY;
      auto *array = static_cast<SPropProblemArray *>(buffer);
      array->cProblem = static_cast<ULONG>(found.size());
      for (size_t i = 0; i < found.size(); ++i) (&array->aProblem[0])[i] = found[i];
      *problems = array;
    }
  }
  return S_OK;
}

// Deletes by id, whatever type the tag names. A property that is not there is no problem and is
// not reported.
HRESULT DeleteValues(CPropMap &props, SPropTagArray *tags, SPropProblemArray **problems) {
  if (problems != nullptr) *problems = nullptr;
  if (tags == nullptr) return E_INVALIDARG;
  for (ULONG i = 0; i < tags->cValues; ++i) props.erase(PROP_ID((&tags->aulPropTag[0])[i]));
  return S_OK;
}

// Members that a message and an attachment answer alike.
template <class Interface>
class CPropObject : public pf::rows::CCountedObject<Interface> {
 protected:
  // The one thing a derived class must supply here: the live property map, which DeleteProps
  // changes in place.
  virtual CPropMap &Props() = 0;

 public:
  HRESULT GetProps(SPropTagArray *tags, ULONG, ULONG *count, SPropValue **values) override {
    return pf::rows::GetValues(Props(), tags, pf::MAPIServices(), count, values);
  }
  HRESULT GetPropList(ULONG, SPropTagArray **tags) override {
    return pf::rows::TagList(Props(), pf::MAPIServices(), tags);
  }
  HRESULT DeleteProps(SPropTagArray *tags, SPropProblemArray **problems) override {
    return DeleteValues(Props(), tags, problems);
  }
  HRESULT GetNamesFromIDs(SPropTagArray **, GUID *, ULONG, ULONG *, MAPINAMEID ***) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT GetIDsFromNames(ULONG, MAPINAMEID **, ULONG, SPropTagArray **) override {
    return MAPI_E_NO_SUPPORT;
  }
};

// The two classes refer to each other: a message creates attachment objects and an attachment
// calls its message. The members of CAttachObject that need the complete CMessageObject are
// therefore defined after both.
class CMessageObject;

class CAttachObject : public CPropObject<IAttach> {
 public:
  CAttachObject(CMessageObject *parent, ULONG number, std::shared_ptr<CAttachData> data,
                bool added);
  ~CAttachObject() override;

  HRESULT QueryInterface(const IID &iid, void **object) override {
    return this->AnswerInterface(iid, IID_IAttachment, object);
  }
  HRESULT SaveChanges(ULONG flags) override;
  HRESULT OpenProperty(ULONG tag, const IID *iid, ULONG, ULONG flags, IUnknown **object) override;
  HRESULT SetProps(ULONG count, SPropValue *values, SPropProblemArray **problems) override {
    return SetValues(m_Data->props, count, values, problems, {PROP_ID(PR_ATTACH_NUM)});
  }
  HRESULT GetProps(SPropTagArray *tags, ULONG flags, ULONG *count, SPropValue **values) override {
    // Works on a copy with the number added, because the shared properties do not hold it. This is
    // why the base class's version is not used.
    CPropMap props = m_Data->props;
    pf::rows::SetLong(props, PR_ATTACH_NUM, m_Number);
    (void)flags;
    return pf::rows::GetValues(props, tags, pf::MAPIServices(), count, values);
  }
  HRESULT CopyTo(ULONG, const IID *, SPropTagArray *, ULONG, IMAPIProgress *, const IID *, void *,
                 ULONG, SPropProblemArray **) override {
    return MAPI_E_NO_SUPPORT;
  }

 protected:
  CPropMap &Props() override { return m_Data->props; }

 private:
  // Counted: the constructor takes a reference and the destructor gives it back, so the message
  // outlives its open attachments.
  CMessageObject *m_Parent;
  ULONG m_Number;
  std::shared_ptr<CAttachData> m_Data;
  // True for an attachment from CreateAttach until its first SaveChanges puts it into the parent's
  // map. If the object is released before that, the attachment is lost and its number stays used.
  bool m_Added;
};

class CMessageObject : public CPropObject<IMessage> {
 public:
  // A message of a storage (top level), or an embedded message of an attachment (owner set).
  CMessageObject(IStorage *storage, std::shared_ptr<CMessageData> data, IUnknown *owner)
      : m_Storage(storage), m_Data(std::move(data)), m_Owner(owner) {
    // Either pointer may be null. An embedded message holds its attachment object, which holds the
    // parent message, so the whole chain up to the top stays alive while the innermost object is
    // in use.
    if (m_Storage != nullptr) m_Storage->AddRef();
    if (m_Owner != nullptr) m_Owner->AddRef();
  }
  ~CMessageObject() override {
    if (m_Storage != nullptr) m_Storage->Release();
    if (m_Owner != nullptr) m_Owner->Release();
  }

  HRESULT QueryInterface(const IID &iid, void **object) override {
    return this->AnswerInterface(iid, IID_IMessage, object);
  }
  HRESULT SaveChanges(ULONG) override {
    ComputeProps(*m_Data);
    if (m_Storage == nullptr) return S_OK;  // embedded: saved with its attachment
    // The storage gets the message whole: what it held before goes first.
    std::vector<std::u16string> old;
    IEnumSTATSTG *list = nullptr;
    HRESULT result = m_Storage->EnumElements(0, nullptr, 0, &list);
    if (FAILED(result)) return result;
    STATSTG entry;
    ULONG fetched = 0;
    while (list->Next(1, &entry, &fetched) == S_OK && fetched == 1) {
      if (entry.pwcsName != nullptr) old.push_back(entry.pwcsName);
      pf::MAPIFreeBuffer(entry.pwcsName);
    }
    list->Release();
    // Destroying the old elements loses no message data, because ReadMessage loaded all that is
    // kept into memory when the message was opened.
    for (const auto &name : old)
      if (FAILED(result = m_Storage->DestroyElement(name.c_str()))) return result;
    // The sub-storages are committed on the way, but m_Storage itself is not. If it was opened in
    // transacted mode, the caller has to commit it for the save to last.
    return WriteMessage(m_Storage, *m_Data, false, 0);
  }
  HRESULT OpenProperty(ULONG, const IID *, ULONG, ULONG, IUnknown **object) override {
    if (object != nullptr) *object = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT SetProps(ULONG count, SPropValue *values, SPropProblemArray **problems) override {
    return SetValues(m_Data->props, count, values, problems, {});
  }
  HRESULT CopyTo(ULONG, const IID *, SPropTagArray *exclude, ULONG, IMAPIProgress *, const IID *iid,
                 void *destination, ULONG, SPropProblemArray **problems) override {
    if (problems != nullptr) *problems = nullptr;
    // Copies only to another message; the caller has to pass a destination that really is an
    // IMessage, since the cast relies on the given interface id.
    if (destination == nullptr || iid == nullptr || !(*iid == IID_IMessage))
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    return pf::rows::CopyMessage(this, static_cast<IMessage *>(destination), exclude,
                                 pf::MAPIServices());
  }
  HRESULT GetAttachmentTable(ULONG, IMAPITable **table) override {
    if (table == nullptr) return E_INVALIDARG;
    // The rows are copies, so later changes to the attachments do not show in a table already
    // handed out. Attachments created but not yet saved are missing, as they are not in the map.
    std::vector<CPropMap> rows;
    for (const auto &[number, attach] : m_Data->attachments) {
      CPropMap row = attach->props;
      pf::rows::SetLong(row, PR_ATTACH_NUM, number);
      rows.push_back(std::move(row));
    }
    *table = new (std::nothrow) CRowTable(std::move(rows), pf::MAPIServices());
    return *table != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OpenAttach(ULONG number, const IID *, ULONG, IAttach **attach) override {
    if (attach == nullptr) return E_INVALIDARG;
    *attach = nullptr;
    auto it = m_Data->attachments.find(number);
    if (it == m_Data->attachments.end()) return MAPI_E_NOT_FOUND;
    *attach = new (std::nothrow) CAttachObject(this, number, it->second, false);
    return *attach != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT CreateAttach(const IID *, ULONG, ULONG *number, IAttach **attach) override {
    if (attach == nullptr || number == nullptr) return E_INVALIDARG;
    *attach = nullptr;
    *number = m_Data->nextAttachment++;
    *attach =
        new (std::nothrow) CAttachObject(this, *number, std::make_shared<CAttachData>(), true);
    return *attach != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT DeleteAttach(ULONG number, ULONG, IMAPIProgress *, ULONG) override {
    // Removes the attachment from the message only. An open CAttachObject still shares the data
    // and stays usable.
    return m_Data->attachments.erase(number) != 0 ? S_OK : MAPI_E_NOT_FOUND;
  }
  HRESULT GetRecipientTable(ULONG, IMAPITable **table) override {
    if (table == nullptr) return E_INVALIDARG;
    *table = new (std::nothrow) CRowTable(m_Data->recipients, pf::MAPIServices());
    return *table != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // With flags of 0 the given rows replace the list, with MODRECIP_MODIFY or MODRECIP_REMOVE they
  // are matched by PR_ROWID, and otherwise they are appended. A row to change or remove whose id
  // is not found is passed over without an error.
  HRESULT ModifyRecipients(ULONG flags, ADRLIST *list) override {
    if (list == nullptr) return E_INVALIDARG;
    auto rowIdOf = [](const CPropMap &row) {
      const CPropData *id = pf::rows::FindProp(row, PR_ROWID);
      return id != nullptr ? static_cast<LONG>(id->Long()) : -1;
    };
    // All input rows are converted before the list is touched, so the clearing below happens only
    // once the new rows are ready.
    std::vector<CPropMap> rows;
    for (ULONG i = 0; i < list->cRows; ++i) {
      CPropMap row;
      for (ULONG k = 0; k < list->aRow[i].cValues; ++k) {
        const SPropValue &value = list->aRow[i].lpProps[k];
        if (PROP_TYPE(value.ulPropTag) != PT_ERROR) pf::rows::SetProp(row, value);
      }
      rows.push_back(std::move(row));
    }
    // The counter is not reset: after replacing recipients with the ids 0 and 1, the first new one
    // gets 2.
    if (flags == 0) m_Data->recipients.clear();
    for (CPropMap &row : rows) {
      const LONG id = rowIdOf(row);
      if ((flags & (MODRECIP_MODIFY | MODRECIP_REMOVE)) != 0) {
        for (auto it = m_Data->recipients.begin(); it != m_Data->recipients.end(); ++it) {
          if (rowIdOf(*it) != id) continue;
          if ((flags & MODRECIP_REMOVE) != 0)
            m_Data->recipients.erase(it);
          else
            *it = row;
          // Needed after an erase, which makes the iterator invalid. It also means that one input
          // row affects one recipient at most. A modified row is replaced whole, so properties
          // absent from the input row are gone.
          break;
        }
        continue;
      }
      // Overrides any PR_ROWID the caller gave, so that ids come from the message's own counter.
      pf::rows::SetLong(row, PR_ROWID, m_Data->nextRecipient++);
      m_Data->recipients.push_back(std::move(row));
    }
    return S_OK;
  }

  CMessageData &Data() { return *m_Data; }

 protected:
  CPropMap &Props() override { return m_Data->props; }

 private:
  IStorage *m_Storage;
  std::shared_ptr<CMessageData> m_Data;
  IUnknown *m_Owner;
};

CAttachObject::CAttachObject(CMessageObject *parent, ULONG number,
                             std::shared_ptr<CAttachData> data, bool added)
    : m_Parent(parent), m_Number(number), m_Data(std::move(data)), m_Added(added) {
  m_Parent->AddRef();
}

CAttachObject::~CAttachObject() { m_Parent->Release(); }

// Puts a new attachment into the parent's map. One that came from OpenAttach is there already and
// its edits went straight to the shared data, so nothing remains to be done. The storage is
// written only by the top-level message's SaveChanges.
HRESULT CAttachObject::SaveChanges(ULONG) {
  if (m_Added) {
    m_Parent->Data().attachments[m_Number] = m_Data;
    m_Added = false;
  }
  return S_OK;
}

HRESULT CAttachObject::OpenProperty(ULONG tag, const IID *iid, ULONG, ULONG flags,
                                    IUnknown **object) {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  if (tag != PR_ATTACH_DATA_OBJ || iid == nullptr || !(*iid == IID_IMessage))
    return MAPI_E_NO_SUPPORT;
  // Without MAPI_CREATE a missing embedded message is an error. With it an empty one is made, and
  // the attachment method is set to match.
  if (m_Data->embedded == nullptr) {
    if ((flags & MAPI_CREATE) == 0) return MAPI_E_NOT_FOUND;
    m_Data->embedded = std::make_shared<CMessageData>();
    pf::rows::SetLong(m_Data->props, PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
  }
  // The null storage marks the message as embedded: its SaveChanges computes properties but writes
  // nothing. Passing this attachment as the owner keeps it alive as long as the message is.
  auto *message = new (std::nothrow) CMessageObject(nullptr, m_Data->embedded, this);
  if (message == nullptr) return E_OUTOFMEMORY;
  *object = static_cast<IMessage *>(message);
  return S_OK;
}

}  // namespace

HRESULT OpenIMsgSession(IMalloc *allocator, ULONG, IMsgSess **session) {
  if (session == nullptr) return E_INVALIDARG;
  *session = new (std::nothrow) IMsgSess(allocator);
  return *session != nullptr ? S_OK : E_OUTOFMEMORY;
}

void CloseIMsgSession(IMsgSess *session) { delete session; }

// Loads the message at once, so damage in the file shows up here and not in later calls. The
// message object takes its own reference on the storage, which SaveChanges needs.
HRESULT OpenIMsgOnIStg(IMsgSess *session, AllocateBufferFunction allocate,
                       AllocateMoreFunction allocateMore, FreeBufferFunction freeBuffer, IMalloc *,
                       void *, IStorage *storage, void *, ULONG, ULONG, IMessage **message) {
  if (message == nullptr) return E_INVALIDARG;
  *message = nullptr;
  if (storage == nullptr) return E_INVALIDARG;
  // The objects hand out buffers of the layer's allocator only.
  const CustrelMAPIServices &mem = pf::MAPIServices();
  // All three functions have to match, because callers free the buffers they receive with the
  // function they passed in.
  if (allocate != mem.AllocateBuffer || allocateMore != mem.AllocateMore ||
      freeBuffer != mem.FreeBuffer)
    return MAPI_E_NO_SUPPORT;
  (void)session;
  auto data = std::make_shared<CMessageData>();
  // A storage that holds a message is read; an empty one starts a new message.
  std::vector<uint8_t> probe;
  if (ReadStream(storage, kProperties, probe)) {
    // Containers grow with what the file holds and may throw; the exception is turned into a
    // result code, as callers expect an HRESULT.
    try {
      const HRESULT result = ReadMessage(storage, *data, false, 0);
      if (FAILED(result)) return result;
    } catch (const std::bad_alloc &) {
      return E_OUTOFMEMORY;
    }
  }
  auto *object = new (std::nothrow) CMessageObject(storage, std::move(data), nullptr);
  if (object == nullptr) return E_OUTOFMEMORY;
  *message = object;
  return S_OK;
}

}  // namespace custrel::mailbox
