// A MAPI provider of our own that serves a server of mailboxes from a fixture text: profiles,
// the server's stores with their mailbox table, mailbox stores with folders, messages (with
// recipients, attachments and embedded messages), permission tables, the global address list,
// and failures injected per call. The library loads it when the setting "MAPIProviderFile" names
// it; tests drive it through its control functions (CustrelMAPIFixture*).
//
// The fixture, one directive a line, fields separated by tabs; text fields take %t (a tab), %n (a
// line feed) and %% (a per cent sign):
//   profile NAME [default]              a profile; "default" makes it the default
//   homemta DN                          the session user's home message transfer agent
//   storekey private|public HEX         the record keys of the server's two stores
//   mailbox NAME DN HEX                 a mailbox (DN empty: the public folders) with its store's
//                                       record key; the directives below go to it
//   wellknown TAG FOLDERPATH            a store property (tag in hex) holding a folder's entry ID
//   inbox FOLDERPATH                    the receive folder
//   folder PATH                         a folder below the root ('\' between names), made along
//                                       the path; the folder directives go to it
//   acl NAME RIGHTS MEMBERID [HEX]      a permission row (member id in decimal, -1 all bits)
//   noacl                               the folder has no permission table
//   message [HEX]                       a message (with its record key) in the folder
//   recipient / attachment / embedded / end
//                                       start a recipient, an attachment, an attachment's
//                                       embedded message (until "end")
//   prop TAG VALUE                      a property of what was started last: text for 001F and
//                                       001E, hex for 0102, decimal for the number types
//   gal NAME HEX                        a member of the global address list
//   fail CALL KEY HRESULT [COUNT [SKIP]]
//                                       CALL (for example "IMAPIFolder::GetContentsTable") fails
//                                       with HRESULT (hex) for the object KEY (a folder path, a
//                                       message subject, a mailbox name or "*"), COUNT times
//                                       (default: always), after SKIP calls that pass (default
//                                       0); "Hierarchy::ListOnce" with a folder
//                                       path and any HRESULT lists the folder COUNT times in its
//                                       parent's hierarchy, then hides it
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/mapitypes.h"
#include "foundation/platform/mapirows.h"

namespace {

using custrel::platform::rows::CCountedObject;
using custrel::platform::rows::CPropData;
using custrel::platform::rows::CPropMap;
using custrel::platform::rows::CRowTable;
namespace rows = custrel::platform::rows;

// CustrelMAPIProviderEntry fills this by value before it hands out the provider table. Property
// values, tag lists, tables and entry IDs returned to callers are built with these services, so
// the caller can release them through the library's own allocator; a buffer from plain new would
// not match it.
CustrelMAPIServices g_Mem;

#define FX_EXPORT extern "C" __attribute__((visibility("default")))

// ---- the server ----

struct Message;
// One attachment of a message. The embedded message stays null until the fixture's "embedded"
// directive or CFxAttach::OpenProperty with MAPI_CREATE makes it. It is shared, so an open
// CFxMessage on it keeps working when the attachments vector grows and moves its elements.
struct Attach {
  CPropMap props;
  std::shared_ptr<Message> embedded;
};
// Folder lists, the server's index and open objects share a message, so one removed from its
// folder by CustrelMAPIFixtureChange stays alive for whoever still has it open.
struct Message {
  // Stays 0 for embedded messages. They are not entered in Server::messages, and numbering starts
  // at 100, so an entry ID built from 0 finds nothing there.
  uint32_t id = 0;
  CPropMap props;
  std::vector<CPropMap> recipients;
  std::vector<Attach> attachments;
};
struct AclRow {
  std::u16string name;
  uint32_t rights = 0;
  int64_t memberId = 0;
  std::vector<uint8_t> entryId;
};
// A folder owns its children through unique_ptr, so its address stays the same while the children
// vector grows. The server's index, CFxFolder and CFxAcl rely on that, as they keep raw pointers.
struct Folder {
  uint32_t id = 0;
  // The root's path is empty and each level adds a backslash and its name, so the directive
  // "folder Top\Sub" gives the path "\Top\Sub". Failure rules compare their key with this form,
  // leading backslash included, while FolderByPath accepts a path with or without it.
  std::u16string name, path;
  Folder *parent = nullptr;
  std::vector<std::unique_ptr<Folder>> children;
  std::vector<std::shared_ptr<Message>> messages;
  // False makes CFxFolder::OpenProperty answer MAPI_E_NOT_FOUND for the permission table. That
  // differs from a folder with no rows in acl, which yields an empty table.
  bool hasAcl = true;
  std::vector<AclRow> acl;
};
struct Mailbox {
  std::u16string name;
  std::string dn;
  std::vector<uint8_t> storeKey;
  uint32_t storeId = 0;
  std::unique_ptr<Folder> root;
  // Paths are kept as text and looked up whenever the store's properties are read, so the folder
  // may be declared after the directive or be created at run time.
  std::map<uint32_t, std::u16string> wellKnown;  // tag -> folder path
  std::u16string inbox;
  // Needed beside the path because an empty inbox path is a valid value: FolderByPath resolves it
  // to the root folder.
  bool hasInbox = false;
};
struct GalMember {
  std::u16string name;
  std::vector<uint8_t> entryId;
};
// One rule for making a call fail. Injected counts skip down first and count afterwards, so the
// fields hold what is left of the rule and not what the fixture said.
struct Failure {
  std::string call;
  std::u16string key;
  HRESULT result;
  // Negative means without limit, since Injected lowers only positive counts. Zero means used up;
  // such a rule stays in the list because RuleUsedUp looks for it to hide a folder.
  int count;
  int skip = 0;  // calls that pass before the rule takes effect
};

// All state that the provider's objects share. Load builds a fresh one and moves it over g_Server.
// The trees under mailboxes own the folders; the maps at the end index them by number, so entry
// IDs can be resolved without a walk through the tree.
struct Server {
  std::vector<std::pair<std::u16string, bool>> profiles;  // name, default
  // Keyed by profile name and not by position, so the entries survive changes to the profiles
  // vector. DeleteProfile has to erase here too, or a new profile of the same name would inherit
  // the old services.
  std::map<std::u16string, std::vector<std::pair<MAPIUID, CPropMap>>> services;
  std::u16string homeMta;
  std::vector<uint8_t> privateKey{1, 1, 1, 1}, publicKey{2, 2, 2, 2};
  std::vector<std::unique_ptr<Mailbox>> mailboxes;
  std::vector<GalMember> gal;
  std::vector<Failure> failures;
  std::string journal;
  // One sequence numbers stores, folders, messages and added permission rows alike, so a number is
  // not shared between two kinds of object within one server.
  uint32_t nextId = 100;
  std::map<uint32_t, Folder *> folders;
  // Messages in folders, by number. Whoever adds or removes a message must update both this map
  // and the folder's list: the contents table reads the list, while OpenEntry looks here.
  std::map<uint32_t, std::shared_ptr<Message>> messages;
  std::map<uint32_t, Mailbox *> stores;
  int initialized = 0;
  void (*initHook)(void *) = nullptr;
  void *initContext = nullptr;
};

// Recursive because methods that hold it call Injected, Journal or OpenBookEntry, which take it
// again; with a plain mutex the first such call would deadlock.
std::recursive_mutex g_Lock;
Server g_Server;

// Entry IDs: four flag bytes, "FX", the kind and the object's number.
enum : uint8_t {
  kFolder = 'F',
  kMessage = 'M',
  kStore = 'S',
  kPrivate = 'P',
  kPublic = 'Q',
  kIdentity = 'I',
  kRootBook = 'R',
  kGal = 'G',
  kOtherBook = 'O',
  kMember = 'U'
};

// The number follows the kind byte with its lowest byte first, which makes 11 bytes in all. Folder
// 100 becomes 00 00 00 00 'F' 'X' 'F' 64 00 00 00. ParseId depends on exactly this size and
// layout.
std::vector<uint8_t> MakeId(uint8_t kind, uint32_t number) {
  std::vector<uint8_t> id = {0, 0, 0, 0, 'F', 'X', kind};
  for (int i = 0; i < 4; ++i) id.push_back(static_cast<uint8_t>(number >> (8 * i)));
  return id;
}

// Returns false for a null entry, another size or a missing "FX" mark, and then leaves kind and
// number untouched, which is why callers set them to 0 first. The four flag bytes are not
// compared. The kind is returned as found, so callers must check it themselves.
bool ParseId(ULONG size, const ENTRYID *entry, uint8_t &kind, uint32_t &number) {
  if (entry == nullptr || size != 11) return false;
  const auto *b = reinterpret_cast<const uint8_t *>(entry);
  if (b[4] != 'F' || b[5] != 'X') return false;
  kind = b[6];
  number = static_cast<uint32_t>(b[7] | (b[8] << 8) | (b[9] << 16) | (b[10] << 24));
  return true;
}

void Journal(const std::string &line) {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  g_Server.journal += line + "\n";
}

std::string Narrow(const std::u16string &text) {
  return custrel::Utf16ToUtf8(text, custrel::LoneSurrogates::kKeep);
}

// Turns sequences of one, two and three bytes into one UTF-16 unit each, which covers values up to
// U+FFFF. For example C3 A9 gives (03 << 6) | 29 hex = E9 hex. A sequence cut off by the end of
// the text is dropped.
std::u16string Wide(const std::string &utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out.push_back(c);
    } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (utf8[i + 1] & 0x3F)));
      i += 1;
    } else if ((c & 0xF0) == 0xE0 && i + 2 < utf8.size()) {
      out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((utf8[i + 1] & 0x3F) << 6) |
                                          (utf8[i + 2] & 0x3F)));
      i += 2;
    }
  }
  return out;
}

std::string Hex(const uint8_t *bytes, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Reads two digits at a time and ignores an odd last one, so "0A1" gives the single byte 0A.
// std::stoul throws when a pair holds no number; Load reports that as a bad number and
// CustrelMAPIFixtureChange answers 0.
std::vector<uint8_t> FromHex(const std::string &text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The failure injected for the call on the object, or S_OK.
HRESULT Injected(const char *call, const std::u16string &key) {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  // Rules are tried in the fixture's order and the first that applies decides. With COUNT 2 and
  // SKIP 1 the first matching call passes, the second and third fail, and the fourth passes again.
  // Calls that have no object of their own pass "*" as the key, so they match just the rules whose
  // key is "*".
  for (Failure &f : g_Server.failures) {
    if (f.call != call || (f.key != u"*" && f.key != key) || f.count == 0) continue;
    if (f.skip > 0) {
      // A rule still skipping does not end the search, so a later rule for the same call can fail
      // it meanwhile. The skip is used up only by calls that reach this rule, not by those an
      // earlier rule has answered.
      --f.skip;
      continue;
    }
    if (f.count > 0) --f.count;
    return f.result;
  }
  return S_OK;
}

// For the 8-bit type each UTF-16 unit becomes one byte: U+00E9 is kept as E9, and U+20AC, being
// above 255, becomes '?'. The tag's type picks the branch, so callers choose the encoding by
// passing the _A or the _W tag.
CPropData Text(ULONG tag, const std::u16string &text) {
  CPropData data;
  data.tag = tag;
  if (PROP_TYPE(tag) == PT_STRING8) {
    for (char16_t c : text) data.bytes.push_back(static_cast<uint8_t>(c < 256 ? c : '?'));
  } else {
    data.bytes = CPropData::Text16(text.c_str());
  }
  return data;
}
CPropData Binary(ULONG tag, const std::vector<uint8_t> &bytes) {
  CPropData data;
  data.tag = tag;
  data.bytes = bytes;
  return data;
}
CPropData Long(ULONG tag, uint32_t value) {
  CPropData data;
  data.tag = tag;
  data.bytes = CPropData::Fixed(&value, 4);
  return data;
}
CPropData Int64(ULONG tag, int64_t value) {
  CPropData data;
  data.tag = tag;
  data.bytes = CPropData::Fixed(&value, 8);
  return data;
}
// The key is the property's ID without its type, so a value replaces one of the same ID even when
// the type differs: tags 0037001F and 0037001E share one entry. Readers see the type from the tag
// stored in the data.
void Put(CPropMap &map, const CPropData &data) { map[PROP_ID(data.tag)] = data; }

// SetColumns wants a count followed by the tags, so two columns are laid out as {2, first,
// second}. With no columns the call is left out and the table keeps the column set it starts with.
// The result is null when the table cannot be allocated, and the caller of the MAPI method owns it
// otherwise.
IMAPITable *Table(std::vector<CPropMap> rows, std::vector<ULONG> columns) {
  auto *table = new (std::nothrow) CRowTable(std::move(rows), g_Mem);
  if (table == nullptr) return nullptr;
  std::vector<ULONG> tags(columns.size() + 1);
  tags[0] = static_cast<ULONG>(columns.size());
  std::copy(columns.begin(), columns.end(), tags.begin() + 1);
  if (!columns.empty()) table->SetColumns(reinterpret_cast<SPropTagArray *>(tags.data()), 0);
  return table;
}

// Doubles as the key by which failure rules and CustrelMAPIFixtureChange find a message. A message
// without a subject has the empty key.
std::u16string Subject(const Message &message) {
  const CPropData *subject = rows::FindProp(message.props, PR_SUBJECT_W);
  return subject != nullptr ? subject->Text() : std::u16string();
}

// ---- objects ----

template <class Interface>
class CProps : public CCountedObject<Interface> {
 public:
  // The base accepts a save without doing anything, because SetProps writes straight into the
  // shared data. CFxMessage overrides it, since a new message enters its folder at that point.
  HRESULT SaveChanges(ULONG) override { return S_OK; }
  HRESULT GetProps(SPropTagArray *tags, ULONG, ULONG *count, SPropValue **values) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    // The rule's name is built from the object's kind, for example "IMessage::GetProps" with the
    // subject as key. Every class that inherits this method can therefore be made to fail without
    // code of its own.
    const HRESULT failure = Injected(Name("GetProps"), Key());
    if (FAILED(failure)) return failure;
    return rows::GetValues(Props(), tags, g_Mem, count, values);
  }
  HRESULT GetPropList(ULONG, SPropTagArray **tags) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    return rows::TagList(Props(), g_Mem, tags);
  }
  HRESULT OpenProperty(ULONG, const IID *, ULONG, ULONG, IUnknown **object) override {
    if (object != nullptr) *object = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT SetProps(ULONG count, SPropValue *values, SPropProblemArray **problems) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    if (problems != nullptr) *problems = nullptr;
    // Changes take effect at once, in the data that other open objects on the same message read.
    // Objects that do not override WritableProps get a scratch map here, so the call succeeds and
    // the values are dropped.
    CPropMap &props = WritableProps();
    for (ULONG i = 0; i < count; ++i) rows::SetProp(props, values[i]);
    return S_OK;
  }
  HRESULT DeleteProps(SPropTagArray *tags, SPropProblemArray **problems) override {
    if (problems != nullptr) *problems = nullptr;
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    for (ULONG i = 0; tags != nullptr && i < tags->cValues; ++i)
      WritableProps().erase(PROP_ID((&tags->aulPropTag[0])[i]));
    return S_OK;
  }
  HRESULT CopyTo(ULONG, const IID *, SPropTagArray *, ULONG, IMAPIProgress *, const IID *, void *,
                 ULONG, SPropProblemArray **) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT GetNamesFromIDs(SPropTagArray **, GUID *, ULONG, ULONG *, MAPINAMEID ***) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT GetIDsFromNames(ULONG, MAPINAMEID **, ULONG, SPropTagArray **) override {
    return MAPI_E_NO_SUPPORT;
  }

 protected:
  virtual const char *Kind() const = 0;
  // Returns a copy, to which the derived classes add computed values such as the entry ID or the
  // attachment number. Those additions do not reach the stored properties; a change meant to last
  // has to go through WritableProps.
  virtual CPropMap Props() = 0;
  // Messages and attachments override this with their real map. The others share this static one,
  // which is emptied on each call so that nothing written to one object shows up later. Callers
  // must hold g_Lock, as SetProps and DeleteProps do.
  virtual CPropMap &WritableProps() {
    static CPropMap none;
    none.clear();
    return none;
  }
  // Attachments, users, address book containers and the address book keep this empty key, so a
  // rule for them needs "*" or an empty key field.
  virtual std::u16string Key() { return u""; }
  // The returned pointer refers to m_Name and holds until the next Name call on the same object.
  // That suffices for Injected, which compares the text and does not keep it.
  const char *Name(const char *member) {
    m_Name = std::string(Kind()) + "::" + member;
    return m_Name.c_str();
  }
  HRESULT Check(const char *member) { return Injected(Name(member), Key()); }

 private:
  std::string m_Name;
};

class CFxMessage;
HRESULT OpenFolderObject(Folder *folder, Mailbox *mailbox, IUnknown **object, ULONG *type);
HRESULT OpenMessageObject(std::shared_ptr<Message> message, Folder *folder, IUnknown **object,
                          ULONG *type);

// An open attachment, addressed by its message and its index. Property writes land in the message
// directly, so an attachment is complete without a save of its own.
class CFxAttach : public CProps<IAttach> {
 public:
  CFxAttach(std::shared_ptr<Message> owner, size_t index, bool added)
      : m_Owner(std::move(owner)), m_Index(index), m_Added(added) {}
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return this->AnswerInterface(iid, IID_IAttachment, object);
  }
  HRESULT OpenProperty(ULONG tag, const IID *iid, ULONG, ULONG flags, IUnknown **object) override;
  HRESULT GetProps(SPropTagArray *tags, ULONG flags, ULONG *count, SPropValue **values) override {
    return CProps<IAttach>::GetProps(tags, flags, count, values);
  }

 protected:
  const char *Kind() const override { return "IAttach"; }
  CPropMap Props() override {
    CPropMap props = m_Owner->attachments[m_Index].props;
    Put(props, Long(PR_ATTACH_NUM, static_cast<uint32_t>(m_Index)));
    return props;
  }
  CPropMap &WritableProps() override { return m_Owner->attachments[m_Index].props; }

 private:
  std::shared_ptr<Message> m_Owner;
  // An index and not a pointer, because CreateAttach can make the vector move its elements. It
  // stays valid for the object's life since attachments are appended but not removed: DeleteAttach
  // is not supported.
  size_t m_Index;
  bool m_Added;
};

class CFxMessage : public CProps<IMessage> {
 public:
  CFxMessage(std::shared_ptr<Message> message, Folder *folder, bool added)
      : m_Message(std::move(message)), m_Folder(folder), m_Added(added) {}
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return this->AnswerInterface(iid, IID_IMessage, object);
  }
  HRESULT SaveChanges(ULONG) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    const HRESULT failure = Check("SaveChanges");
    if (FAILED(failure)) return failure;
    // A message from CreateMessage is in neither the folder nor the server's index until this
    // first save, so one released unsaved leaves no trace. Clearing m_Added keeps a second save
    // from listing it twice. Embedded messages have no folder and skip the step.
    if (m_Added && m_Folder != nullptr) {
      m_Folder->messages.push_back(m_Message);
      g_Server.messages[m_Message->id] = m_Message;
      Journal("SaveChanges message " + Narrow(m_Folder->path) + " " + Narrow(Subject(*m_Message)));
      m_Added = false;
    }
    return S_OK;
  }
  HRESULT CopyTo(ULONG, const IID *, SPropTagArray *exclude, ULONG, IMAPIProgress *, const IID *iid,
                 void *destination, ULONG, SPropProblemArray **problems) override {
    if (problems != nullptr) *problems = nullptr;
    const HRESULT failure = Check("CopyTo");
    if (FAILED(failure)) return failure;
    if (iid == nullptr || !(*iid == IID_IMessage) || destination == nullptr)
      return MAPI_E_INTERFACE_NOT_SUPPORTED;
    // The copy works through the two message interfaces, so the destination may be any IMessage
    // and need not come from this provider. The exclude list is passed on unchanged.
    return rows::CopyMessage(this, static_cast<IMessage *>(destination), exclude, g_Mem);
  }
  HRESULT GetAttachmentTable(ULONG, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    std::vector<CPropMap> list;
    for (size_t i = 0; i < m_Message->attachments.size(); ++i) {
      CPropMap row = m_Message->attachments[i].props;
      // The number is the attachment's position, the same one OpenAttach takes. It is put into the
      // row last, so a number that the fixture or a caller stored in the properties cannot
      // disagree with it.
      Put(row, Long(PR_ATTACH_NUM, static_cast<uint32_t>(i)));
      list.push_back(row);
    }
    *table = Table(std::move(list), {});
    return *table != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OpenAttach(ULONG number, const IID *, ULONG, IAttach **attach) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *attach = nullptr;
    if (number >= m_Message->attachments.size()) return MAPI_E_NOT_FOUND;
    *attach = new CFxAttach(m_Message, number, false);
    return S_OK;
  }
  HRESULT CreateAttach(const IID *, ULONG, ULONG *number, IAttach **attach) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    // The attachment belongs to the message from here on, before any save. Its number is the new
    // last index: the first attachment gets 0, the next 1.
    m_Message->attachments.emplace_back();
    *number = static_cast<ULONG>(m_Message->attachments.size() - 1);
    *attach = new CFxAttach(m_Message, *number, true);
    return S_OK;
  }
  HRESULT DeleteAttach(ULONG, ULONG, IMAPIProgress *, ULONG) override { return MAPI_E_NO_SUPPORT; }
  HRESULT GetRecipientTable(ULONG, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    std::vector<CPropMap> list = m_Message->recipients;
    for (size_t i = 0; i < list.size(); ++i) Put(list[i], Long(PR_ROWID, static_cast<uint32_t>(i)));
    *table = Table(std::move(list), {});
    return *table != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT ModifyRecipients(ULONG flags, ADRLIST *list) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    // With flags 0 the given rows replace the recipients, so a null list empties them. With other
    // flags the rows are appended to those already there.
    if (flags == 0) m_Message->recipients.clear();
    for (ULONG i = 0; list != nullptr && i < list->cRows; ++i) {
      CPropMap row;
      for (ULONG k = 0; k < list->aRow[i].cValues; ++k)
        if (PROP_TYPE(list->aRow[i].lpProps[k].ulPropTag) != PT_ERROR)
          rows::SetProp(row, list->aRow[i].lpProps[k]);
      // A row ID is not stored because GetRecipientTable numbers the rows by position. Values of
      // type PT_ERROR are left out above, as they mark a property that the caller's row did not
      // have.
      row.erase(PROP_ID(PR_ROWID));
      m_Message->recipients.push_back(row);
    }
    return S_OK;
  }

 protected:
  const char *Kind() const override { return "IMessage"; }
  CPropMap Props() override {
    CPropMap props = m_Message->props;
    Put(props, Binary(PR_ENTRYID, MakeId(kMessage, m_Message->id)));
    return props;
  }
  CPropMap &WritableProps() override { return m_Message->props; }
  std::u16string Key() override { return Subject(*m_Message); }

 private:
  std::shared_ptr<Message> m_Message;
  Folder *m_Folder;
  bool m_Added;
};

HRESULT CFxAttach::OpenProperty(ULONG tag, const IID *iid, ULONG, ULONG flags, IUnknown **object) {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  *object = nullptr;
  if (tag != PR_ATTACH_DATA_OBJ || iid == nullptr || !(*iid == IID_IMessage))
    return MAPI_E_NO_SUPPORT;
  Attach &attach = m_Owner->attachments[m_Index];
  // MAPI_CREATE makes the message when there is none and opens the existing one otherwise. The
  // message goes straight into the attachment, and the object gets no folder, so its SaveChanges
  // does not file it anywhere. Other properties than the embedded message, and other interfaces
  // than IMessage, are refused above.
  if (attach.embedded == nullptr) {
    if ((flags & MAPI_CREATE) == 0) return MAPI_E_NOT_FOUND;
    attach.embedded = std::make_shared<Message>();
  }
  *object = static_cast<IMessage *>(new CFxMessage(attach.embedded, nullptr, false));
  return S_OK;
}

// The permission table of one folder, reading and writing the folder's rows in place. Failure
// rules for it use the folder's path as the key. It keeps a raw pointer to the folder, so it must
// not be used after a new fixture is loaded.
class CFxAcl : public CCountedObject<IExchangeModifyTable> {
 public:
  explicit CFxAcl(Folder *folder) : m_Folder(folder) {}
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, IID_IExchangeModifyTable, object);
  }
  HRESULT GetTable(ULONG, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *table = nullptr;
    const HRESULT failure = Injected("IExchangeModifyTable::GetTable", m_Folder->path);
    if (FAILED(failure)) return failure;
    std::vector<CPropMap> list;
    for (const AclRow &row : m_Folder->acl) {
      CPropMap props;
      Put(props, Int64(PR_MEMBER_ID, row.memberId));
      // Members without an entry ID, such as "Default" and "Anonymous", get no such property at
      // all, so a reader has to tell them by member ID instead.
      if (!row.entryId.empty()) Put(props, Binary(PR_MEMBER_ENTRYID, row.entryId));
      Put(props, Text(PR_MEMBER_NAME_W, row.name));
      Put(props, Long(PR_MEMBER_RIGHTS, row.rights));
      list.push_back(props);
    }
    *table = Table(std::move(list),
                   {PR_MEMBER_ID, PR_MEMBER_ENTRYID, PR_MEMBER_RIGHTS, PR_MEMBER_NAME_W});
    return *table != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT ModifyTable(ULONG flags, ROWLIST *list) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    const HRESULT failure = Injected("IExchangeModifyTable::ModifyTable", m_Folder->path);
    if (FAILED(failure)) return failure;
    if (list == nullptr) return E_INVALIDARG;
    for (ULONG i = 0; i < list->cEntries; ++i) {
      const ROWENTRY &entry = (&list->aEntries[0])[i];
      CPropMap props;
      for (ULONG k = 0; k < entry.cValues; ++k) rows::SetProp(props, entry.rgPropVals[k]);
      std::ostringstream line;
      // Each row is journaled before it is applied, so the journal also shows rows that change
      // nothing, such as one whose member ID is not in the folder. The line grows by id, rights
      // and entryid just for the values the row carries.
      line << "ModifyTable " << Narrow(m_Folder->path) << " flags=" << flags
           << " row=" << entry.ulRowFlags;
      const CPropData *id = rows::FindProp(props, PR_MEMBER_ID);
      const CPropData *rights = rows::FindProp(props, PR_MEMBER_RIGHTS);
      const CPropData *eid = rows::FindProp(props, PR_MEMBER_ENTRYID);
      int64_t memberId = 0;
      if (id != nullptr) {
        std::memcpy(&memberId, id->bytes.data(), 8);
        line << " id=" << memberId;
      }
      if (rights != nullptr) line << " rights=" << rights->Long();
      if (eid != nullptr) line << " entryid=" << Hex(eid->bytes.data(), eid->bytes.size());
      Journal(line.str());
      // An added member is identified by its entry ID; without one the row is passed over. The
      // server assigns the member ID from its sequence, so the caller must read the table again to
      // learn it. The name comes from the address list and stays empty when no member has this
      // entry ID.
      if (entry.ulRowFlags == ROW_ADD && eid != nullptr) {
        AclRow row;
        row.entryId = eid->bytes;
        row.rights = rights != nullptr ? rights->Long() : 0;
        row.memberId = g_Server.nextId++;
        for (const GalMember &member : g_Server.gal)
          if (member.entryId == eid->bytes) row.name = member.name;
        m_Folder->acl.push_back(row);
      } else if (entry.ulRowFlags == ROW_MODIFY || entry.ulRowFlags == ROW_REMOVE) {
        // Rows to modify or remove are found by member ID, and the first match ends the search.
        // The break is also needed after erase, which makes the iterator invalid. A modify row
        // without rights leaves the old rights in place.
        for (auto it = m_Folder->acl.begin(); it != m_Folder->acl.end(); ++it) {
          if (it->memberId != memberId) continue;
          if (entry.ulRowFlags == ROW_REMOVE)
            m_Folder->acl.erase(it);
          else if (rights != nullptr)
            it->rights = rights->Long();
          break;
        }
      }
    }
    return S_OK;
  }

 private:
  Folder *m_Folder;
};

// Whether a rule for the call and key exists and is used up.
bool RuleUsedUp(const char *call, const std::u16string &key) {
  for (const Failure &f : g_Server.failures)
    if (f.call == call && f.key == key && f.count == 0) return true;
  return false;
}

// A folder under a rule "Hierarchy::ListOnce" is listed as often as the rule's count, then
// vanishes from its parent's hierarchy (a folder removed while a walk reads it).
std::vector<CPropMap> HierarchyRows(const Folder &folder) {
  // Take COUNT 1: the first read finds the rule live, uses it up and lists the child; the second
  // gets S_OK from Injected, sees the rule used up and skips the child. Calling Injected first
  // matters, as it does the counting. A child without a rule gets S_OK but no used-up rule, and is
  // listed.
  std::vector<CPropMap> list;
  for (const auto &child : folder.children) {
    if (Injected("Hierarchy::ListOnce", child->path) == S_OK &&
        RuleUsedUp("Hierarchy::ListOnce", child->path))
      continue;
    CPropMap row;
    Put(row, Binary(PR_ENTRYID, MakeId(kFolder, child->id)));
    Put(row, Text(PR_DISPLAY_NAME_W, child->name));
    list.push_back(row);
  }
  return list;
}

// An open folder. It holds raw pointers to the folder and its mailbox, so it must be given up
// before a new fixture replaces the server. Its name and entry ID are computed for each read and
// not stored as properties.
class CFxFolder : public CProps<IMAPIFolder> {
 public:
  CFxFolder(Folder *folder, Mailbox *mailbox) : m_Folder(folder), m_Mailbox(mailbox) {}
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return this->AnswerInterface(iid, IID_IMAPIFolder, object);
  }
  HRESULT OpenProperty(ULONG tag, const IID *iid, ULONG, ULONG, IUnknown **object) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *object = nullptr;
    const HRESULT failure = Check("OpenProperty");
    if (FAILED(failure)) return failure;
    if (tag != PR_ACL_TABLE || iid == nullptr || !(*iid == IID_IExchangeModifyTable))
      return MAPI_E_NO_SUPPORT;
    if (!m_Folder->hasAcl) return MAPI_E_NOT_FOUND;
    *object = new CFxAcl(m_Folder);
    return S_OK;
  }
  HRESULT GetContentsTable(ULONG, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *table = nullptr;
    const HRESULT failure = Check("GetContentsTable");
    if (FAILED(failure)) return failure;
    std::vector<CPropMap> list;
    for (const auto &message : m_Folder->messages) {
      CPropMap row;
      Put(row, Binary(PR_ENTRYID, MakeId(kMessage, message->id)));
      // A message without a subject gets a row without that property, not one with an empty text.
      if (const CPropData *subject = rows::FindProp(message->props, PR_SUBJECT_W))
        Put(row, *subject);
      list.push_back(row);
    }
    *table = Table(std::move(list), {PR_ENTRYID, PR_SUBJECT_W});
    return *table != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetHierarchyTable(ULONG, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *table = nullptr;
    const HRESULT failure = Check("GetHierarchyTable");
    if (FAILED(failure)) return failure;
    *table = Table(HierarchyRows(*m_Folder), {PR_ENTRYID, PR_DISPLAY_NAME_W});
    return *table != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT OpenEntry(ULONG size, ENTRYID *entry, const IID *, ULONG, ULONG *type,
                    IUnknown **object) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *object = nullptr;
    uint8_t kind = 0;
    uint32_t number = 0;
    if (!ParseId(size, entry, kind, number)) return MAPI_E_INVALID_ENTRYID;
    if (kind == kMessage) {
      auto it = g_Server.messages.find(number);
      if (it == g_Server.messages.end()) return MAPI_E_NOT_FOUND;
      // Opening a message can fail by its subject here. Opening a folder is checked in
      // OpenFolderObject instead, under the call name "OpenFolder" and the folder's path, whether
      // it comes through a folder or a store.
      const HRESULT failure = Injected("IMAPIFolder::OpenEntry", Subject(*it->second));
      if (FAILED(failure)) return failure;
      return OpenMessageObject(it->second, m_Folder, object, type);
    }
    auto it = g_Server.folders.find(number);
    if (kind != kFolder || it == g_Server.folders.end()) return MAPI_E_NOT_FOUND;
    return OpenFolderObject(it->second, m_Mailbox, object, type);
  }
  HRESULT CreateMessage(const IID *, ULONG, IMessage **message) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    const HRESULT failure = Check("CreateMessage");
    if (FAILED(failure)) return failure;
    auto created = std::make_shared<Message>();
    // The message gets its number now but is not yet in Server::messages, so its entry ID cannot
    // be opened until SaveChanges has filed it.
    created->id = g_Server.nextId++;
    *message = new CFxMessage(created, m_Folder, true);
    return S_OK;
  }
  HRESULT CreateFolder(ULONG, const char16_t *name, const char16_t *, const IID *, ULONG,
                       IMAPIFolder **folder) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *folder = nullptr;
    const HRESULT failure = Check("CreateFolder");
    if (FAILED(failure)) return failure;
    for (const auto &child : m_Folder->children)
      if (child->name == name) return MAPI_E_COLLISION;
    auto created = std::make_unique<Folder>();
    created->id = g_Server.nextId++;
    created->name = name;
    // The path is fixed at creation from the parent's path, in the form Load uses, so failure
    // rules and CustrelMAPIFixtureAcl find run-time folders like those of the fixture.
    created->path = m_Folder->path + u"\\" + created->name;
    created->parent = m_Folder;
    // As on Exchange, a new folder's permission table holds the two members every folder has.
    created->acl = {AclRow{u"Default", 0, 0, {}}, AclRow{u"Anonymous", 0, -1, {}}};
    // The index, the new object and the children vector all refer to the same Folder. Moving the
    // unique_ptr into the vector afterwards hands over ownership and leaves the folder's address
    // as it is.
    g_Server.folders[created->id] = created.get();
    Journal("CreateFolder " + Narrow(created->path));
    *folder = new CFxFolder(created.get(), m_Mailbox);
    m_Folder->children.push_back(std::move(created));
    return S_OK;
  }

 protected:
  const char *Kind() const override { return "IMAPIFolder"; }
  CPropMap Props() override {
    CPropMap props;
    Put(props, Binary(PR_ENTRYID, MakeId(kFolder, m_Folder->id)));
    Put(props, Text(PR_DISPLAY_NAME_W, m_Folder->name));
    return props;
  }
  std::u16string Key() override { return m_Folder->path; }

 private:
  Folder *m_Folder;
  Mailbox *m_Mailbox;
};

// The common way to open a folder, for the store's root as well as for entry IDs. On an injected
// failure object and type are left as they were; the callers have already set the object to null.
HRESULT OpenFolderObject(Folder *folder, Mailbox *mailbox, IUnknown **object, ULONG *type) {
  const HRESULT failure = Injected("OpenFolder", folder->path);
  if (FAILED(failure)) return failure;
  *object = static_cast<IMAPIFolder *>(new CFxFolder(folder, mailbox));
  if (type != nullptr) *type = MAPI_FOLDER;
  return S_OK;
}

HRESULT OpenMessageObject(std::shared_ptr<Message> message, Folder *folder, IUnknown **object,
                          ULONG *type) {
  *object = static_cast<IMessage *>(new CFxMessage(std::move(message), folder, false));
  if (type != nullptr) *type = MAPI_MESSAGE;
  return S_OK;
}

// Empty parts between backslashes are skipped, so "\Top\Sub", "Top\Sub" and "Top\\Sub" reach the
// same folder and an empty path gives the root. Names compare exactly, case included. A part that
// is not found makes the result null, which also ends the loop.
Folder *FolderByPath(Mailbox &mailbox, const std::u16string &path) {
  Folder *at = mailbox.root.get();
  size_t start = 0;
  while (at != nullptr && start < path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string::npos) end = path.size();
    const std::u16string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    Folder *next = nullptr;
    for (const auto &child : at->children)
      if (child->name == name) next = child.get();
    at = next;
  }
  return at;
}

// The properties of a mailbox's store, or of one of the server's two stores.
CPropMap StoreProps(Mailbox *mailbox, uint8_t kind) {
  CPropMap props;
  static const uint8_t kPrivateGuid[16] = {0x54, 0x94, 0xA1, 0xC0, 0x29, 0x7F, 0x10, 0x1B,
                                           0xA5, 0x87, 0x08, 0x00, 0x2B, 0x2A, 0x25, 0x17};
  static const uint8_t kPublicGuid[16] = {0x78, 0xB2, 0xFA, 0x70, 0xAF, 0xF7, 0x11, 0xCD,
                                          0x9B, 0xC8, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A};
  // Without a mailbox the properties describe one of the server's two stores, told apart by
  // provider GUID. The record key is the one set by "storekey", or the four-byte default when the
  // fixture sets none.
  if (mailbox == nullptr) {
    const uint8_t *guid = kind == kPrivate ? kPrivateGuid : kPublicGuid;
    Put(props,
        Binary(PR_STORE_RECORD_KEY, kind == kPrivate ? g_Server.privateKey : g_Server.publicKey));
    Put(props, Binary(PR_MDB_PROVIDER, std::vector<uint8_t>(guid, guid + 16)));
    return props;
  }
  Put(props, Binary(PR_STORE_RECORD_KEY, mailbox->storeKey));
  // A path that leads to no folder leaves its property out, so the reader sees it as missing. The
  // tag from the fixture is used as it stands, while the value is a folder entry ID.
  for (const auto &[tag, path] : mailbox->wellKnown) {
    Folder *folder = FolderByPath(*mailbox, path);
    if (folder != nullptr) Put(props, Binary(tag, MakeId(kFolder, folder->id)));
  }
  return props;
}

class CFxManage;

class CFxStore : public CProps<IMsgStore> {
 public:
  // A mailbox's store, or one of the server's two stores (no mailbox).
  CFxStore(Mailbox *mailbox, uint8_t kind) : m_Mailbox(mailbox), m_Kind(kind) {}
  HRESULT QueryInterface(const IID &iid, void **object) override;
  HRESULT OpenEntry(ULONG size, ENTRYID *entry, const IID *, ULONG, ULONG *type,
                    IUnknown **object) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *object = nullptr;
    // The server's own two stores have no folder tree here, so no entry can be opened in them;
    // even the null entry, which means the root elsewhere, is not found.
    if (m_Mailbox == nullptr) return MAPI_E_NOT_FOUND;
    if (entry == nullptr) return OpenFolderObject(m_Mailbox->root.get(), m_Mailbox, object, type);
    uint8_t kind = 0;
    uint32_t number = 0;
    if (!ParseId(size, entry, kind, number)) return MAPI_E_INVALID_ENTRYID;
    if (kind == kMessage) {
      auto it = g_Server.messages.find(number);
      if (it == g_Server.messages.end()) return MAPI_E_NOT_FOUND;
      // The store does not know which folder holds the message, so it passes none. That has no
      // effect on saving, as the message is already filed and opens with m_Added false.
      return OpenMessageObject(it->second, nullptr, object, type);
    }
    auto it = g_Server.folders.find(number);
    if (kind != kFolder || it == g_Server.folders.end()) return MAPI_E_NOT_FOUND;
    return OpenFolderObject(it->second, m_Mailbox, object, type);
  }
  HRESULT GetReceiveFolder(const char16_t *, ULONG flags, ULONG *size, ENTRYID **entry,
                           char16_t **explicitClass) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *size = 0;
    *entry = nullptr;
    if (explicitClass != nullptr) *explicitClass = nullptr;
    Journal("GetReceiveFolder flags=" + std::to_string(flags));
    const HRESULT failure = Check("GetReceiveFolder");
    if (FAILED(failure)) return failure;
    // One folder serves every message class, so the class argument is ignored and the explicit
    // class stays null. A mailbox without an "inbox" directive, a path that leads nowhere and a
    // server store all end in MAPI_E_NOT_FOUND.
    Folder *inbox = m_Mailbox != nullptr && m_Mailbox->hasInbox
                        ? FolderByPath(*m_Mailbox, m_Mailbox->inbox)
                        : nullptr;
    if (inbox == nullptr) return MAPI_E_NOT_FOUND;
    const std::vector<uint8_t> id = MakeId(kFolder, inbox->id);
    void *buffer = nullptr;
    g_Mem.AllocateBuffer(static_cast<ULONG>(id.size()), &buffer);
    std::memcpy(buffer, id.data(), id.size());
    *entry = static_cast<ENTRYID *>(buffer);
    *size = static_cast<ULONG>(id.size());
    return S_OK;
  }
  HRESULT StoreLogoff(ULONG *flags) override {
    Journal("StoreLogoff " +
            (m_Mailbox != nullptr ? Narrow(m_Mailbox->name) : std::string("server")) +
            " flags=" + std::to_string(flags != nullptr ? *flags : 0));
    return Check("StoreLogoff");
  }

 protected:
  const char *Kind() const override { return "IMsgStore"; }
  CPropMap Props() override { return StoreProps(m_Mailbox, m_Kind); }
  std::u16string Key() override { return m_Mailbox != nullptr ? m_Mailbox->name : u"server"; }

 private:
  Mailbox *m_Mailbox;
  uint8_t m_Kind;
};

// Distinguished names compare without regard to case, as the directory compares them.
bool SameDN(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  // Lengths are equal by now, so one index serves both. The cast to unsigned char is required
  // because std::tolower is undefined for negative values other than EOF, which plain char can
  // hold for bytes above 127.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

class CFxManage : public CCountedObject<IExchangeManageStore> {
 public:
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, IID_IExchangeManageStore, object);
  }
  HRESULT CreateStoreEntryID(const char *storeDN, const char *mailboxDN, ULONG flags, ULONG *size,
                             ENTRYID **entry) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *size = 0;
    *entry = nullptr;
    const std::string store = storeDN != nullptr ? storeDN : "";
    const std::string mailbox = mailboxDN != nullptr ? mailboxDN : "";
    Journal("CreateStoreEntryID " + store + " | " + mailbox + " flags=" + std::to_string(flags));
    const HRESULT failure = Injected("IExchangeManageStore::CreateStoreEntryID", Wide(mailbox));
    if (FAILED(failure)) return failure;
    // An unknown mailbox still gets a well-formed entry ID and S_OK. The failure shows up later,
    // when OpenMsgStore finds no store with this number and answers MAPI_E_NOT_FOUND. With
    // OPENSTORE_PUBLIC the mailbox DN is ignored and the mailbox with the empty DN is taken.
    uint32_t number = 0xFFFFFFFFu;  // a mailbox the server does not hold
    for (const auto &m : g_Server.mailboxes)
      if ((flags & OPENSTORE_PUBLIC) != 0 ? m->dn.empty()
                                          : (!m->dn.empty() && SameDN(m->dn, mailbox)))
        number = m->storeId;
    const std::vector<uint8_t> id = MakeId(kStore, number);
    void *buffer = nullptr;
    g_Mem.AllocateBuffer(static_cast<ULONG>(id.size()), &buffer);
    std::memcpy(buffer, id.data(), id.size());
    *entry = static_cast<ENTRYID *>(buffer);
    *size = static_cast<ULONG>(id.size());
    return S_OK;
  }
  HRESULT GetMailboxTable(const char *server, IMAPITable **table, ULONG) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    Journal(std::string("GetMailboxTable ") + (server != nullptr ? server : ""));
    *table = nullptr;
    std::vector<CPropMap> list;
    for (const auto &m : g_Server.mailboxes) {
      // The mailbox with the empty DN stands for the public folders and is not listed. The others
      // appear in the fixture's order.
      if (m->dn.empty()) continue;
      CPropMap row;
      Put(row, Text(PR_DISPLAY_NAME_A, m->name));
      Put(row, Text(PR_EMAIL_ADDRESS_A, Wide(m->dn)));
      list.push_back(row);
    }
    *table = Table(std::move(list), {PR_DISPLAY_NAME_A, PR_EMAIL_ADDRESS_A});
    return S_OK;
  }
};

HRESULT CFxStore::QueryInterface(const IID &iid, void **object) {
  if (object == nullptr) return E_INVALIDARG;
  // The manage-store interface is served by a separate object with its own reference count, so it
  // can be released independently of the store. It has no state of its own and works on the server
  // as a whole. An injected failure leaves the result null.
  if (iid == IID_IExchangeManageStore) {
    *object = nullptr;
    const HRESULT failure = Injected("IMsgStore::QueryInterface", Key());
    if (FAILED(failure)) return failure;
    *object = static_cast<IExchangeManageStore *>(new CFxManage());
    return S_OK;
  }
  return AnswerInterface(iid, IID_IMsgStore, object);
}

class CFxUser : public CProps<IMailUser> {
 public:
  explicit CFxUser(CPropMap props) : m_Props(std::move(props)) {}
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, IID_IMailUser, object);
  }

 protected:
  const char *Kind() const override { return "IMailUser"; }
  CPropMap Props() override { return m_Props; }

 private:
  CPropMap m_Props;
};

CPropMap MemberProps(const GalMember &member) {
  CPropMap props;
  Put(props, Binary(PR_ENTRYID, member.entryId));
  Put(props, Text(PR_DISPLAY_NAME_W, member.name));
  return props;
}

class CFxBook;

class CFxContainer : public CProps<IABContainer> {
 public:
  explicit CFxContainer(uint8_t kind) : m_Kind(kind) {}
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, IID_IABContainer, object);
  }
  HRESULT GetContentsTable(ULONG, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    std::vector<CPropMap> list;
    // Just the global list has members; the root and the other containers return an empty table.
    if (m_Kind == kGal)
      for (const GalMember &member : g_Server.gal) list.push_back(MemberProps(member));
    *table = Table(std::move(list), {PR_ENTRYID, PR_DISPLAY_NAME_W});
    return S_OK;
  }
  HRESULT GetHierarchyTable(ULONG flags, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *table = nullptr;
    Journal("AB GetHierarchyTable flags=" + std::to_string(flags));
    const HRESULT failure = Check("GetHierarchyTable");
    if (FAILED(failure)) return failure;
    std::vector<CPropMap> list;
    if (m_Kind == kRootBook) {
      static const uint8_t kExchange[16] = {0xDC, 0xA7, 0x40, 0xC8, 0xC0, 0x42, 0x10, 0x1A,
                                            0xB4, 0xB9, 0x08, 0x00, 0x2B, 0x2F, 0xE1, 0x82};
      // Another provider's container, an Exchange container that is not the list, the list.
      CPropMap other;
      Put(other, Binary(PR_ENTRYID, MakeId(kOtherBook, 1)));
      Put(other, Binary(PR_AB_PROVIDER_ID, std::vector<uint8_t>(16, 0x11)));
      Put(other, Long(PR_EMS_AB_CONTAINERID, 0));
      CPropMap sub;
      Put(sub, Binary(PR_ENTRYID, MakeId(kOtherBook, 2)));
      Put(sub, Binary(PR_AB_PROVIDER_ID, std::vector<uint8_t>(kExchange, kExchange + 16)));
      Put(sub, Long(PR_EMS_AB_CONTAINERID, 7));
      CPropMap gal;
      Put(gal, Binary(PR_ENTRYID, MakeId(kGal, 1)));
      Put(gal, Binary(PR_AB_PROVIDER_ID, std::vector<uint8_t>(kExchange, kExchange + 16)));
      Put(gal, Long(PR_EMS_AB_CONTAINERID, 0));
      list = {other, sub, gal};
    }
    *table = Table(std::move(list), {PR_ENTRYID, PR_AB_PROVIDER_ID, PR_EMS_AB_CONTAINERID});
    return S_OK;
  }
  HRESULT OpenEntry(ULONG size, ENTRYID *entry, const IID *, ULONG, ULONG *type,
                    IUnknown **object) override;

 protected:
  const char *Kind() const override { return "IABContainer"; }
  CPropMap Props() override { return CPropMap(); }

 private:
  uint8_t m_Kind;
};

HRESULT OpenBookEntry(ULONG size, ENTRYID *entry, ULONG *type, IUnknown **object) {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  *object = nullptr;
  // A null entry means the root of the address book, whose failure rule uses the key "root". The
  // session, the address book and its containers all open their entries through this function, so
  // a rule affects each of them.
  if (entry == nullptr) {
    const HRESULT failure = Injected("IAddrBook::OpenEntry", u"root");
    if (FAILED(failure)) return failure;
    *object = static_cast<IABContainer *>(new CFxContainer(kRootBook));
    if (type != nullptr) *type = MAPI_ABCONT;
    return S_OK;
  }
  uint8_t kind = 0;
  uint32_t number = 0;
  // Containers are recognised by their kind before the members are searched. Members carry
  // whatever bytes the fixture gave them, so they are compared whole with the entry and need not
  // have the layout that MakeId produces.
  if (ParseId(size, entry, kind, number) && (kind == kGal || kind == kOtherBook)) {
    *object = static_cast<IABContainer *>(new CFxContainer(kind));
    if (type != nullptr) *type = MAPI_ABCONT;
    return S_OK;
  }
  const std::vector<uint8_t> wanted(reinterpret_cast<uint8_t *>(entry),
                                    reinterpret_cast<uint8_t *>(entry) + size);
  for (const GalMember &member : g_Server.gal) {
    if (member.entryId != wanted) continue;
    *object = static_cast<IMailUser *>(new CFxUser(MemberProps(member)));
    if (type != nullptr) *type = MAPI_MAILUSER;
    return S_OK;
  }
  return MAPI_E_NOT_FOUND;
}

HRESULT CFxContainer::OpenEntry(ULONG size, ENTRYID *entry, const IID *, ULONG, ULONG *type,
                                IUnknown **object) {
  return OpenBookEntry(size, entry, type, object);
}

class CFxBook : public CProps<IAddrBook> {
 public:
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, MakeOleGuid(0x00020309), object);
  }
  HRESULT OpenEntry(ULONG size, ENTRYID *entry, const IID *, ULONG, ULONG *type,
                    IUnknown **object) override {
    return OpenBookEntry(size, entry, type, object);
  }

 protected:
  const char *Kind() const override { return "IAddrBook"; }
  CPropMap Props() override { return CPropMap(); }
};

class CFxSession : public CCountedObject<IMAPISession> {
 public:
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, MakeOleGuid(0x00020300), object);
  }
  HRESULT GetMsgStoresTable(ULONG, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *table = nullptr;
    const HRESULT failure = Injected("IMAPISession::GetMsgStoresTable", u"*");
    if (FAILED(failure)) return failure;
    std::vector<CPropMap> list;
    // Just the server's two stores are listed, the public one first, so a reader must choose by
    // provider and not by position. Mailbox stores are reached through CreateStoreEntryID instead.
    // The number 0 is a filler, as OpenMsgStore goes by the kind alone for these two.
    for (uint8_t kind : {kPublic, kPrivate}) {
      CPropMap row = StoreProps(nullptr, kind);
      Put(row, Binary(PR_ENTRYID, MakeId(kind, 0)));
      list.push_back(row);
    }
    *table = Table(std::move(list), {});
    return S_OK;
  }
  HRESULT OpenMsgStore(ULONG, ULONG size, ENTRYID *entry, const IID *, ULONG flags,
                       IMsgStore **store) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *store = nullptr;
    uint8_t kind = 0;
    uint32_t number = 0;
    if (!ParseId(size, entry, kind, number)) return MAPI_E_INVALID_ENTRYID;
    Journal("OpenMsgStore kind=" + std::string(1, static_cast<char>(kind)) +
            " flags=" + std::to_string(flags));
    if (kind == kPrivate || kind == kPublic) {
      *store = new CFxStore(nullptr, kind);
      return S_OK;
    }
    auto it = g_Server.stores.find(number);
    if (kind != kStore || it == g_Server.stores.end()) return MAPI_E_NOT_FOUND;
    const HRESULT failure = Injected("IMAPISession::OpenMsgStore", it->second->name);
    // Compared with S_OK and not tested with FAILED, so that a warning can be injected as well.
    // MAPI_W_ERRORS_RETURNED comes back together with an open store; other codes come back with a
    // null store.
    if (failure != S_OK) {
      if (failure == MAPI_W_ERRORS_RETURNED) *store = new CFxStore(it->second, kStore);
      return failure;
    }
    *store = new CFxStore(it->second, kStore);
    return S_OK;
  }
  HRESULT OpenAddressBook(ULONG, const IID *, ULONG, IAddrBook **book) override {
    *book = new CFxBook();
    return S_OK;
  }
  HRESULT GetStatusTable(ULONG, IMAPITable **table) override {
    *table = Table({}, {});
    return S_OK;
  }
  HRESULT OpenEntry(ULONG size, ENTRYID *entry, const IID *, ULONG, ULONG *type,
                    IUnknown **object) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *object = nullptr;
    uint8_t kind = 0;
    uint32_t number = 0;
    // The entry ID from QueryIdentity leads to a user whose one property is the home message
    // transfer agent of the fixture. Any other entry goes on to the address book.
    if (ParseId(size, entry, kind, number) && kind == kIdentity) {
      CPropMap props;
      Put(props, Text(PR_EMS_AB_HOME_MTA_W, g_Server.homeMta));
      *object = static_cast<IMailUser *>(new CFxUser(props));
      if (type != nullptr) *type = MAPI_MAILUSER;
      return S_OK;
    }
    return OpenBookEntry(size, entry, type, object);
  }
  HRESULT QueryIdentity(ULONG *size, ENTRYID **entry) override {
    const std::vector<uint8_t> id = MakeId(kIdentity, 1);
    void *buffer = nullptr;
    g_Mem.AllocateBuffer(static_cast<ULONG>(id.size()), &buffer);
    std::memcpy(buffer, id.data(), id.size());
    *entry = static_cast<ENTRYID *>(buffer);
    *size = static_cast<ULONG>(id.size());
    return S_OK;
  }
  HRESULT Logoff(ULONG, ULONG, ULONG) override { return S_OK; }
};

// Administers the services of one profile, held by name. A pointer into the profiles vector would
// go stale when a profile is added or deleted.
class CFxServiceAdmin : public CCountedObject<IMsgServiceAdmin> {
 public:
  explicit CFxServiceAdmin(std::u16string profile) : m_Profile(std::move(profile)) {}
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, MakeOleGuid(0x0002031D), object);
  }
  HRESULT GetMsgServiceTable(ULONG, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    std::vector<CPropMap> list;
    for (const auto &[uid, props] : g_Server.services[m_Profile]) {
      CPropMap row = props;
      // The stored properties do not contain the service's UID. It is added to each row here, as
      // the caller needs it to name the service to ConfigureMsgService.
      Put(row, Binary(PR_SERVICE_UID, std::vector<uint8_t>(uid.ab, uid.ab + 16)));
      list.push_back(row);
    }
    *table = Table(std::move(list), {});
    return S_OK;
  }
  HRESULT CreateMsgService(const char *service, const char *, ULONG, ULONG) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    Journal(std::string("CreateMsgService ") + (service != nullptr ? service : ""));
    const HRESULT failure = Injected("IMsgServiceAdmin::CreateMsgService", m_Profile);
    if (FAILED(failure)) return failure;
    MAPIUID uid{};
    uid.ab[0] = static_cast<BYTE>(g_Server.nextId++);
    CPropMap props;
    Put(props, Text(PR_SERVICE_NAME_W, Wide(service != nullptr ? service : "")));
    g_Server.services[m_Profile].emplace_back(uid, props);
    return S_OK;
  }
  HRESULT DeleteMsgService(const MAPIUID *) override { return MAPI_E_NO_SUPPORT; }
  HRESULT ConfigureMsgService(const MAPIUID *uid, ULONG, ULONG, ULONG count,
                              SPropValue *values) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    std::ostringstream line;
    line << "ConfigureMsgService " << Narrow(m_Profile) << " uid=" << Hex(uid->ab, 16);
    // The settings are journaled but not stored, so a test checks the configuration through the
    // journal. Each value is written as its tag in eight hex digits and "="; text follows for
    // 8-bit strings, and other types leave that part empty.
    for (ULONG i = 0; i < count; ++i) {
      char tag[16];
      std::snprintf(tag, sizeof tag, "%08X", values[i].ulPropTag);
      line << " " << tag << "=";
      if (PROP_TYPE(values[i].ulPropTag) == PT_STRING8 && values[i].Value.lpszA != nullptr)
        line << values[i].Value.lpszA;
    }
    Journal(line.str());
    return Injected("IMsgServiceAdmin::ConfigureMsgService", m_Profile);
  }

 private:
  std::u16string m_Profile;
};

class CFxProfAdmin : public CCountedObject<IProfAdmin> {
 public:
  HRESULT QueryInterface(const IID &iid, void **object) override {
    return AnswerInterface(iid, MakeOleGuid(0x0002031C), object);
  }
  HRESULT GetProfileTable(ULONG, IMAPITable **table) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *table = nullptr;
    const HRESULT failure = Injected("IProfAdmin::GetProfileTable", u"*");
    if (FAILED(failure)) return failure;
    std::vector<CPropMap> list;
    for (const auto &[name, isDefault] : g_Server.profiles) {
      CPropMap row;
      Put(row, Text(PR_DISPLAY_NAME_A, name));
      list.push_back(row);
    }
    *table = Table(std::move(list), {PR_DISPLAY_NAME_A});
    return S_OK;
  }
  HRESULT CreateProfile(const char16_t *name, const char16_t *, ULONG, ULONG) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    Journal("CreateProfile " + Narrow(name != nullptr ? name : u""));
    const HRESULT failure = Injected("IProfAdmin::CreateProfile", name != nullptr ? name : u"");
    if (FAILED(failure)) return failure;
    for (const auto &profile : g_Server.profiles)
      if (profile.first == name) return MAPI_E_NO_ACCESS;
    g_Server.profiles.emplace_back(name, false);
    return S_OK;
  }
  HRESULT DeleteProfile(const char16_t *name, ULONG) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    Journal("DeleteProfile " + Narrow(name != nullptr ? name : u""));
    for (auto it = g_Server.profiles.begin(); it != g_Server.profiles.end(); ++it) {
      if (it->first != name) continue;
      g_Server.profiles.erase(it);
      // The services go with the profile, so a profile created later under the same name starts
      // without any.
      g_Server.services.erase(name);
      return S_OK;
    }
    return MAPI_E_NOT_FOUND;
  }
  HRESULT AdminServices(const char16_t *name, const char16_t *, ULONG, ULONG,
                        IMsgServiceAdmin **admin) override {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    *admin = nullptr;
    for (const auto &profile : g_Server.profiles)
      if (profile.first == name) {
        *admin = new CFxServiceAdmin(name);
        return S_OK;
      }
    return MAPI_E_NOT_FOUND;
  }
};

// ---- the fixture text ----

std::string Unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size()) {
      const char c = text[++i];
      out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Turns the fixture's text into a value by the tag's type and returns false for types not listed.
// Numbers that cannot be read throw out of the std functions, so callers need a handler for
// std::exception.
bool ParseValue(ULONG tag, const std::string &text, CPropData &data) {
  data.tag = tag;
  const ULONG type = PROP_TYPE(tag);
  switch (type) {
    case PT_UNICODE:
    case PT_STRING8: data = Text(tag, Wide(text)); return true;
    case PT_BINARY: data.bytes = FromHex(text); return true;
    // Read as 64 bits and then cut to 32, so that "-1" and "4294967295" both give FFFFFFFF.
    case PT_LONG: data = Long(tag, static_cast<uint32_t>(std::stoll(text))); return true;
    case PT_I2:
    case PT_BOOLEAN: {
      const uint16_t value = static_cast<uint16_t>(std::stoi(text));
      data.bytes = CPropData::Fixed(&value, 2);
      return true;
    }
    case PT_I8:
    case PT_SYSTIME: data = Int64(tag, std::stoll(text)); return true;
    default: return false;
  }
}

// Builds the new server in a local object and swaps it in at the very end, so a fixture with an
// error leaves the current server as it was. The directives work on a running position: mailbox,
// folder, message, and the stack of open embedded messages.
bool Load(const std::string &text, std::string &error) {
  Server server;
  Mailbox *mailbox = nullptr;
  Folder *folder = nullptr;
  std::vector<CPropMap *> targets;  // what "prop" writes to, innermost last
  std::vector<std::shared_ptr<Message>> embedded;
  std::shared_ptr<Message> message;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string &why) {
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      f.push_back(Unescape(line.substr(start, tab == std::string::npos ? tab : tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    const std::string &what = f[0];
    try {
      if (what == "profile" && f.size() >= 2) {
        server.profiles.emplace_back(Wide(f[1]), f.size() > 2 && f[2] == "default");
      } else if (what == "homemta" && f.size() >= 2) {
        server.homeMta = Wide(f[1]);
      } else if (what == "storekey" && f.size() >= 3) {
        (f[1] == "private" ? server.privateKey : server.publicKey) = FromHex(f[2]);
      } else if (what == "mailbox" && f.size() >= 4) {
        auto m = std::make_unique<Mailbox>();
        m->name = Wide(f[1]);
        m->dn = f[2];
        m->storeKey = FromHex(f[3]);
        m->storeId = server.nextId++;
        m->root = std::make_unique<Folder>();
        m->root->id = server.nextId++;
        server.folders[m->root->id] = m->root.get();
        server.stores[m->storeId] = m.get();
        mailbox = m.get();
        // The mailbox's root becomes the current folder, so "acl" and "message" before any
        // "folder" directive go to the root. Clearing targets makes a "prop" fail until a message,
        // recipient, attachment or embedded message has been started.
        folder = m->root.get();
        targets.clear();
        server.mailboxes.push_back(std::move(m));
      } else if (mailbox == nullptr &&
                 (what == "folder" || what == "wellknown" || what == "inbox")) {
        return fail("no mailbox before " + what);
      } else if (what == "wellknown" && f.size() >= 3) {
        mailbox->wellKnown[static_cast<uint32_t>(std::stoul(f[1], nullptr, 16))] = Wide(f[2]);
      } else if (what == "inbox" && f.size() >= 2) {
        mailbox->inbox = Wide(f[1]);
        mailbox->hasInbox = true;
      } else if (what == "folder" && f.size() >= 2) {
        // Each path starts from the mailbox's root and not from the last folder. Parts that exist
        // are reused, so after "Top\A" the directive "Top\B" adds just B, and naming a folder a
        // second time returns to it.
        folder = mailbox->root.get();
        const std::u16string path = Wide(f[1]);
        size_t at = 0;
        while (at < path.size()) {
          size_t end = path.find(u'\\', at);
          if (end == std::u16string::npos) end = path.size();
          const std::u16string name = path.substr(at, end - at);
          at = end + 1;
          if (name.empty()) continue;
          Folder *next = nullptr;
          for (const auto &child : folder->children)
            if (child->name == name) next = child.get();
          if (next == nullptr) {
            auto created = std::make_unique<Folder>();
            created->id = server.nextId++;
            created->name = name;
            created->path = folder->path + u"\\" + name;
            created->parent = folder;
            server.folders[created->id] = created.get();
            next = created.get();
            folder->children.push_back(std::move(created));
          }
          folder = next;
        }
        targets.clear();
      } else if (folder == nullptr && (what == "acl" || what == "noacl" || what == "message")) {
        return fail("no folder before " + what);
      } else if (what == "acl" && f.size() >= 4) {
        AclRow row;
        row.name = Wide(f[1]);
        row.rights = static_cast<uint32_t>(std::stoul(f[2]));
        row.memberId = std::stoll(f[3]);
        if (f.size() > 4) row.entryId = FromHex(f[4]);
        folder->acl.push_back(row);
      } else if (what == "noacl") {
        folder->hasAcl = false;
      } else if (what == "message") {
        message = std::make_shared<Message>();
        message->id = server.nextId++;
        if (f.size() > 1 && !f[1].empty())
          Put(message->props, Binary(PR_RECORD_KEY, FromHex(f[1])));
        folder->messages.push_back(message);
        server.messages[message->id] = message;
        // A new message closes any embedded ones still open, so a missing "end" does not make
        // later recipients go to the wrong message.
        embedded.clear();
        targets = {&message->props};
      } else if ((what == "recipient" || what == "attachment" || what == "embedded") &&
                 message == nullptr) {
        return fail("no message before " + what);
      } else if (what == "recipient") {
        // Recipients and attachments go to the innermost open embedded message, or to the folder's
        // message when none is open.
        Message &owner = embedded.empty() ? *message : *embedded.back();
        owner.recipients.emplace_back();
        Put(owner.recipients.back(), Long(PR_RECIPIENT_TYPE, MAPI_TO));
        // The pointer to the previous recipient or attachment is dropped before the new one is
        // pushed; it may be stale, as emplace_back can move the vector's elements. Outside an
        // embedded message the list shrinks to the message's own entry, and the new recipient
        // becomes the second one, which "prop" then writes to.
        targets.resize(1 + embedded.size());
        targets.push_back(&owner.recipients.back());
      } else if (what == "attachment") {
        Message &owner = embedded.empty() ? *message : *embedded.back();
        owner.attachments.emplace_back();
        Put(owner.attachments.back().props, Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE));
        targets.resize(1 + embedded.size());
        targets.push_back(&owner.attachments.back().props);
      } else if (what == "embedded") {
        Message &owner = embedded.empty() ? *message : *embedded.back();
        if (owner.attachments.empty()) return fail("no attachment before embedded");
        Attach &attach = owner.attachments.back();
        attach.embedded = std::make_shared<Message>();
        // Overwrites the by-value method that "attachment" has put in. The attachment's own "prop"
        // lines belong before "embedded", because from here on properties go to the embedded
        // message.
        Put(attach.props, Long(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG));
        embedded.push_back(attach.embedded);
        targets.push_back(&attach.embedded->props);
      } else if (what == "end") {
        if (embedded.empty()) return fail("end without embedded");
        // For an embedded message directly in a folder's message, this leaves the stack empty and
        // shrinks targets to one entry, so a following "prop" writes to the outer message again.
        embedded.pop_back();
        targets.resize(1 + embedded.size());
      } else if (what == "prop" && f.size() >= 3) {
        if (targets.empty()) return fail("no object before prop");
        CPropData data;
        if (!ParseValue(static_cast<ULONG>(std::stoul(f[1], nullptr, 16)), f[2], data))
          return fail("unknown property type");
        Put(*targets.back(), data);
      } else if (what == "gal" && f.size() >= 3) {
        server.gal.push_back(GalMember{Wide(f[1]), FromHex(f[2])});
      } else if (what == "fail" && f.size() >= 4) {
        // The result is read as unsigned hex and then cast, so 80070005 becomes a negative
        // HRESULT, which FAILED recognises. A missing COUNT becomes -1, which does not run out.
        server.failures.push_back(
            Failure{f[1], Wide(f[2]), static_cast<HRESULT>(std::stoul(f[3], nullptr, 16)),
                    f.size() > 4 ? std::stoi(f[4]) : -1, f.size() > 5 ? std::stoi(f[5]) : 0});
      } else {
        return fail("unknown or short directive " + what);
      }
    } catch (const std::exception &) {
      return fail("bad number in " + what);
    }
  }
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  // The hook is kept across loads, so a test may set it before or after loading the fixture. The
  // rest starts anew, including the journal and the count of initialize calls, so a logon after a
  // load needs another MAPIInitialize.
  server.initHook = g_Server.initHook;
  server.initContext = g_Server.initContext;
  // Moving the server keeps the addresses of mailboxes and folders, as they live on the heap, so
  // the indexes built above stay correct. The old ones are destroyed, however: store, folder and
  // permission objects opened before must not be used any more.
  g_Server = std::move(server);
  return true;
}

// ---- the provider's functions ----

HRESULT Initialize(void *) {
  void (*hook)(void *) = nullptr;
  void *context = nullptr;
  {
    std::lock_guard<std::recursive_mutex> hold(g_Lock);
    Journal("MAPIInitialize");
    const HRESULT failure = Injected("MAPIInitialize", u"*");
    if (FAILED(failure)) return failure;
    ++g_Server.initialized;
    // The hook is copied under the lock and called after it is released, so it may wait for
    // another thread that uses the provider without a deadlock. It runs after the count was
    // raised, and not at all when a failure was injected.
    hook = g_Server.initHook;
    context = g_Server.initContext;
  }
  if (hook != nullptr) hook(context);
  return S_OK;
}

void Uninitialize() {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  Journal("MAPIUninitialize");
  if (g_Server.initialized > 0) --g_Server.initialized;
}

HRESULT LogonEx(ULONG, const char16_t *profile, const char16_t *, ULONG flags,
                IMAPISession **session) {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  *session = nullptr;
  const std::u16string name = profile != nullptr ? profile : u"";
  // Noted before any check, so a refused logon appears in the journal too. A null profile is
  // written as null and an empty one as a pair of quotes, as the two follow different rules below;
  // failure rules use the key "null" for the former.
  Journal("MAPILogonEx " + std::string(profile != nullptr ? "\"" + Narrow(name) + "\"" : "null") +
          " flags=" + std::to_string(flags));
  if (g_Server.initialized == 0) return MAPI_E_NOT_INITIALIZED;
  const HRESULT failure = Injected("MAPILogonEx", profile != nullptr ? name : u"null");
  if (FAILED(failure)) return failure;
  // A named profile must be in the list. A null one needs both the MAPI_USE_DEFAULT flag and a
  // profile marked "default" in the fixture; either alone ends in MAPI_E_LOGON_FAILED.
  bool found = false;
  for (const auto &[known, isDefault] : g_Server.profiles)
    if (profile != nullptr ? known == name : ((flags & MAPI_USE_DEFAULT) != 0 && isDefault))
      found = true;
  // The logon dialog of an explicit empty profile answers with the first profile.
  if (!found && profile != nullptr && name.empty() && (flags & MAPI_LOGON_UI) != 0)
    found = !g_Server.profiles.empty();
  if (!found) return MAPI_E_LOGON_FAILED;
  *session = new CFxSession();
  return S_OK;
}

HRESULT AdminProfiles(ULONG, IProfAdmin **admin) {
  const HRESULT failure = Injected("MAPIAdminProfiles", u"*");
  if (FAILED(failure)) return failure;
  *admin = new CFxProfAdmin();
  return S_OK;
}

HRESULT LaunchWizard(void *, ULONG flags, const char16_t **services, ULONG size, char16_t *name) {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  std::string line = "LAUNCHWIZARD flags=" + std::to_string(flags) + " services=";
  for (const char16_t **s = services; s != nullptr && *s != nullptr; ++s) line += Narrow(*s) + ",";
  line += " size=" + std::to_string(size) + " first=" + std::to_string(name[0]);
  Journal(line);
  const HRESULT failure = Injected("LAUNCHWIZARD", u"*");
  if (FAILED(failure)) return failure;
  const std::u16string made = u"Wizard Profile";
  // The new profile is not marked as default, so a logon has to use the name returned in the
  // buffer.
  g_Server.profiles.emplace_back(made, false);
  std::copy(made.begin(), made.end(), name);
  name[made.size()] = 0;
  return S_OK;
}

const CustrelMAPIProvider g_Provider = {CUSTREL_MAPI_VERSION, Initialize,  Uninitialize, LogonEx,
                                        AdminProfiles,        LaunchWizard};

std::string g_LastError;
std::string g_JournalCopy;

}  // namespace

FX_EXPORT const CustrelMAPIProvider *CustrelMAPIProviderEntry(const CustrelMAPIServices *services) {
  // A null result tells the library that this provider does not fit its version. The check comes
  // before the copy, so services of another version are not taken over.
  if (services == nullptr || services->version != CUSTREL_MAPI_VERSION) return nullptr;
  g_Mem = *services;
  return &g_Provider;
}

// Replaces the server with the fixture's; 0 with the reason kept for CustrelMAPIFixtureError.
FX_EXPORT int CustrelMAPIFixtureLoad(const char *text) {
  std::string error;
  if (Load(text != nullptr ? text : "", error)) return 1;
  // Set on failure alone: a successful load leaves the earlier reason in place, so the return
  // value has to be checked before the text is read. The pointer from CustrelMAPIFixtureError
  // holds until the next failed load.
  g_LastError = error;
  return 0;
}

FX_EXPORT const char *CustrelMAPIFixtureError() { return g_LastError.c_str(); }

// The calls noted so far, one a line, and the journal emptied.
FX_EXPORT const char *CustrelMAPIFixtureJournal() {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  // The text is copied out because the journal itself is emptied. CustrelMAPIFixtureAcl uses the
  // same buffer, so the returned pointer holds until the next call of either function.
  g_JournalCopy = g_Server.journal;
  g_Server.journal.clear();
  return g_JournalCopy.c_str();
}

// A function that MAPIInitialize calls (tests look at the machine's state during it).
FX_EXPORT void CustrelMAPIFixtureSetInitHook(void (*hook)(void *), void *context) {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  g_Server.initHook = hook;
  g_Server.initContext = context;
}

// The permission rows of a folder of a mailbox, "name:rights:id" joined by ';'.
FX_EXPORT const char *CustrelMAPIFixtureAcl(const char *mailbox, const char *path) {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  // Cleared first, so an unknown mailbox gives an empty text and not the result of an earlier
  // call. A row with rights 1024 and member ID -1 named Anonymous reads "Anonymous:1024:-1;", the
  // semicolon closing each row.
  g_JournalCopy.clear();
  for (const auto &m : g_Server.mailboxes) {
    if (Narrow(m->name) != mailbox) continue;
    Folder *folder = FolderByPath(*m, Wide(path));
    if (folder == nullptr) return "";
    for (const AclRow &row : folder->acl)
      g_JournalCopy += Narrow(row.name) + ":" + std::to_string(row.rights) + ":" +
                       std::to_string(row.memberId) + ";";
  }
  return g_JournalCopy.c_str();
}

// Changes a message's property (tag in hex, value as in the fixture) by subject, or removes
// the message (an empty tag); 0 when there is no such message.
FX_EXPORT int CustrelMAPIFixtureChange(const char *subject, const char *tag, const char *value) {
  std::lock_guard<std::recursive_mutex> hold(g_Lock);
  // Folders are visited in the order of their numbers, and the first message with the subject is
  // the one changed. Embedded messages and new ones not yet saved are in no folder list, so they
  // are not found.
  for (auto &[id, folder] : g_Server.folders) {
    for (auto it = folder->messages.begin(); it != folder->messages.end(); ++it) {
      if (Narrow(Subject(**it)) != subject) continue;
      if (tag == nullptr || *tag == 0) {
        // The index entry is removed first, while the iterator can still read the message's
        // number. Erasing from the vector makes the iterator invalid, so the function must return
        // at once.
        g_Server.messages.erase((*it)->id);
        folder->messages.erase(it);
        return 1;
      }
      CPropData data;
      try {
        if (!ParseValue(static_cast<ULONG>(std::stoul(tag, nullptr, 16)), value, data)) return 0;
      } catch (const std::exception &) {
        return 0;
      }
      Put((*it)->props, data);
      return 1;
    }
  }
  return 0;
}
