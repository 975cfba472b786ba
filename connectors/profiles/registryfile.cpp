/*
 * Reads an exported registry text file into a tree of keys and values, which can be searched,
 * sorted, displayed and written to the registry value by value. Load pulls bytes through Fill,
 * characters and lines through ReadLine and GetLine, and hands key paths to ConstructKey and value
 * lines to CKey::AddValue, whose CValue::Init parses them. Key titles and value data lie in one
 * CStorageData owned by the file object, so keys and values hold bare pointers that last only
 * until the next Clear or Load. The first GetLine after Clear has to settle the format, because it
 * decides whether a character takes one byte or two.
 */
#include "connectors/registryfile.h"

#include <cstring>
#include <new>

#include "foundation/fileapi.h"
#include "foundation/platform/codepage.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/strconv.h"

namespace pf = custrel::platform;

namespace {

constexpr DWORD kStorageBlock = 1024000;
constexpr DWORD kWorkStep = 320000;
constexpr DWORD kLineStep = 10240;
constexpr DWORD kReadPiece = 1u << 20;
// The progress callback is asked after this many lines.
constexpr int kProgressLines = 101;

constexpr char16_t kVersion5Header[] = u"Windows Registry Editor Version 5.00";
// Counted in 16-bit units without the terminating zero. GetLine therefore needs 2 + 2 * 36 = 74
// bytes in the buffer before it compares this header.
constexpr DWORD kVersion5Length = 36;

bool IsHex(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
// Valid only for characters that IsHex accepts. The tests rely on the code order digits, upper
// case, lower case: 'a' and 'A' both give 10.
unsigned HexValue(char16_t c) {
  if (c <= u'9') return c - u'0';
  if (c >= u'a') return c - u'a' + 10u;
  return c - u'A' + 10u;
}

bool StartsWith(const char16_t *s, const char16_t *prefix) {
  for (; *prefix; ++s, ++prefix)
    if (*s != *prefix) return false;
  return true;
}

size_t Length(const char16_t *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The 16-bit character of every byte of the ANSI code page.
const char16_t *AnsiTable() {
  // Built once, at the first call. A byte that does not convert to exactly one 16-bit unit by
  // itself is mapped to '?', so one byte of the file always gives one character.
  static const struct Table {
    char16_t map[256];
    Table() {
      for (int i = 0; i < 256; ++i) {
        const char byte = static_cast<char>(i);
        char16_t ch = u'?';
        if (pf::MultiByteToWideChar(pf::kAnsiCodePage, 0, &byte, 1, &ch, 1) != 1) ch = u'?';
        map[i] = ch;
      }
    }
  } table;
  return table.map;
}

// A quoted text from p (at the opening quote) into the work block as 16-bit units; '\' makes
// the next character literal. p ends behind the closing quote; false without one.
bool ReadQuoted(const char16_t *&p, CDynamicMemoryBlock &out) {
  // Appends to the block without clearing it, so the caller sets the filled size to 0 first. In
  // the file, "C:\\a\"b" with its quotes becomes C:\a"b.
  if (*p != u'"') return false;
  for (++p; *p; ++p) {
    char16_t ch = *p;
    if (ch == u'"') {
      ++p;
      return true;
    }
    // A backslash that is the last character before the terminating zero has nothing to escape. It
    // is kept as it is, and the loop then ends without a closing quote.
    if (ch == u'\\' && p[1] != 0) ch = *++p;
    if (!out.Append(&ch, sizeof ch)) return false;
  }
  return false;
}

// Pairs of hexadecimal digits, each followed by any number of ',' and blanks.
bool ReadByteList(const char16_t *p, CDynamicMemoryBlock &out) {
  // "0a,ff" gives the bytes 10 and 255. Blanks are skipped because Load joins continuation lines
  // with their indentation: "01,02," and "  03" arrive as "01,02,  03" and give three bytes. An
  // empty list is accepted and gives no bytes; a single digit left over is refused.
  while (*p) {
    if (!IsHex(p[0]) || !IsHex(p[1])) return false;
    const BYTE b = static_cast<BYTE>(HexValue(p[0]) * 16 + HexValue(p[1]));
    if (!out.Append(&b, 1)) return false;
    p += 2;
    while (*p == u',' || *p == u' ' || *p == u'\t') ++p;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CRegistryFile::CStorageData::CStorageData() : m_Storage(kStorageBlock), m_Work(0, kWorkStep) {}
CRegistryFile::CStorageData::~CStorageData() = default;

// ---------------------------------------------------------------------------------------------

CRegistryFile::CValue::CValue()
    : m_nType(kUnparsedType), m_nNumber(0), m_pData(nullptr), m_nDataSize(0) {}
CRegistryFile::CValue::~CValue() = default;

// Parses one joined line of the form "name"=data or @=data, where '@' leaves the title empty.
// Type, number and data are set only once the data has been accepted, so a new value whose line is
// refused keeps kUnparsedType, although its title may already be filled.
int CRegistryFile::CValue::Init(const char16_t *text, CStorageData &storage) {
  if (text == nullptr) return 0;
  CDynamicMemoryBlock &work = storage.m_Work;
  const char16_t *p = text;
  m_Title.Empty();
  if (*p == u'@') {
    ++p;
  } else {
    work.SetFilledSize(0);
    if (!ReadQuoted(p, work)) return 0;
    const int n = static_cast<int>(work.GetSize() / sizeof(char16_t));
    char16_t *title = m_Title.GetBufferSetLength(n);
    if (n > 0) std::memcpy(title, work.GetData(), work.GetSize());
    m_Title.ReleaseBuffer(n);
  }
  if (*p++ != u'=') return 0;
  // The work block is used twice: the title has been copied to m_Title by now, so its room can
  // serve for the data.
  work.SetFilledSize(0);
  DWORD type = 0;
  if (*p == u'"') {
    // The terminating zero is appended before the size is taken, so it counts as part of the
    // stored data.
    if (!ReadQuoted(p, work) || !work.AppendNull()) return 0;
    type = REG_SZ;
  } else if (StartsWith(p, u"dword:")) {
    p += 6;
    uint64_t number = 0;
    int digits = 0;
    for (; IsHex(*p); ++p, ++digits) {
      number = number * 16 + HexValue(*p);
      // Checked after each digit, so the 64-bit number cannot overflow itself. Leading zeros do no
      // harm: "dword:000000001" is 1, while "dword:100000000" is refused.
      if (number > 0xFFFFFFFFull) return 0;
    }
    if (digits == 0) return 0;
    m_nType = REG_DWORD;
    m_nNumber = static_cast<DWORD>(number);
    // A DWORD lives in m_nNumber alone and takes no room in the storage; Save and GetDisplayText
    // treat it apart for that reason.
    m_pData = nullptr;
    m_nDataSize = 0;
    return 1;
  } else if (StartsWith(p, u"hex:")) {
    p += 4;
    type = REG_BINARY;
    if (!ReadByteList(p, work)) return 0;
  } else {
    // Every prefix here is 7 characters long, which the p += 7 below depends on. The letters match
    // in lower case only, and a form that is not listed makes Init fail.
    static const struct {
      const char16_t *prefix;
      DWORD type;
    } kForms[] = {{u"hex(0):", 0},  {u"hex(2):", 2}, {u"hex(3):", 3}, {u"hex(5):", 5},
                  {u"hex(6):", 6},  {u"hex(7):", 7}, {u"hex(8):", 8}, {u"hex(9):", 9},
                  {u"hex(a):", 10}, {u"hex(b):", 11}};
    bool found = false;
    for (const auto &form : kForms) {
      if (!StartsWith(p, form.prefix)) continue;
      p += 7;
      type = form.type;
      found = true;
      break;
    }
    if (!found || !ReadByteList(p, work)) return 0;
  }
  // Taken before the padding, so that m_nDataSize stays the true count: three bytes are stored as
  // four, but Save writes three.
  const DWORD size = work.GetSize();
  const BYTE *data = nullptr;
  if (size > 0) {
    // The storage also keeps the keys' 16-bit titles: an odd count of bytes gets one byte of
    // padding, so that whatever is added after it stays at an even address.
    const BYTE pad = 0;
    if ((size & 1) != 0 && !work.Append(&pad, 1)) return 0;
    // Running out of memory here becomes a return of 0, so the caller handles it like any other
    // line that gives no value.
    try {
      data = static_cast<const BYTE *>(storage.m_Storage.Add(work.GetData(), work.GetSize()));
    } catch (const std::bad_alloc &) {
      return 0;
    }
    if (data == nullptr) return 0;
  }
  m_nType = type;
  m_nNumber = 0;
  m_pData = data;
  m_nDataSize = size;
  return 1;
}

// The type number is the index, so the names must stay in the order of the numbers 0 to 11. Any
// higher number gives an empty text.
const char16_t *CRegistryFile::CValue::GetDisplayType() const {
  static const char16_t *const kNames[] = {u"REG_NONE",
                                           u"REG_SZ",
                                           u"REG_EXPAND_SZ",
                                           u"REG_BINARY",
                                           u"REG_DWORD",
                                           u"REG_DWORD_BIG_ENDIAN",
                                           u"REG_LINK",
                                           u"REG_MULTI_SZ",
                                           u"REG_RESOURCE_LIST",
                                           u"REG_FULL_RESOURCE_DESCRIPTOR",
                                           u"REG_RESOURCE_REQUIREMENTS_LIST",
                                           u"REG_QWORD"};
  return m_nType < sizeof kNames / sizeof kNames[0] ? kNames[m_nType] : u"";
}

// A DWORD of 255 is shown as ": 0x000000FF (255)" after its type. A REG_SZ shows its text only
// below 80 bytes, terminator included; everything else shows title and type alone. The default
// name stands in for an empty title.
KString CRegistryFile::CValue::GetDisplayText(const char16_t *defaultName) const {
  KString text;
  const char16_t *title = m_Title.IsEmpty() && defaultName != nullptr
                              ? defaultName
                              : static_cast<const char16_t *>(m_Title);
  text.Format(u"%s = %s", title, GetDisplayType());
  if (m_nType == REG_DWORD) {
    KString number;
    number.Format(u": 0x%08X (%u)", m_nNumber, m_nNumber);
    text += number;
  } else if (m_nType == REG_SZ && m_pData != nullptr && m_nDataSize < 80) {
    KString data;
    const int n = static_cast<int>(m_nDataSize / sizeof(char16_t));
    char16_t *out = data.GetBufferSetLength(n);
    std::memcpy(out, m_pData, static_cast<size_t>(n) * sizeof(char16_t));
    data.ReleaseBuffer(-1);  // up to the terminating zero
    text += u": ";
    text += data;
  }
  return text;
}

int CRegistryFile::CValue::Save(HKEY key) const {
  if (m_nType == kUnparsedType) return 0;
  if (m_nType == REG_DWORD) {
    BYTE number[4];
    // The lowest byte goes first whatever the byte order of the host: 0x12345678 is written as 78
    // 56 34 12.
    for (int i = 0; i < 4; ++i) number[i] = static_cast<BYTE>(m_nNumber >> (8 * i));
    return pf::RegSetValueExW(key, m_Title, 0, REG_DWORD, number, 4) == 0 ? 1 : 0;
  }
  return pf::RegSetValueExW(key, m_Title, 0, m_nType, m_pData, m_nDataSize) == 0 ? 1 : 0;
}

// Passes on the registry's own code, where 0 means success, whereas Save returns 1 for success.
LONG CRegistryFile::CValue::Delete(HKEY key) const { return pf::RegDeleteValueW(key, m_Title); }

int CRegistryFile::CValue::Compare(const CValue &other) const {
  return CompareStringsNoCase(m_Title, other.m_Title);
}

// ---------------------------------------------------------------------------------------------

CRegistryFile::CKey::CKey() : m_pTitle(nullptr), m_nTitleID(0), m_pLastChild(nullptr) {}
CRegistryFile::CKey::~CKey() = default;

// An id of 0 skips the quick test on the title's ID. The titles are then compared exactly,
// terminating zero included, so that a mere prefix does not match. Only a key without a title,
// such as the root, accepts a null title.
int CRegistryFile::CKey::IsEqual(const char16_t *title, DWORD id) const {
  if (id != 0 && id != m_nTitleID) return 0;
  if (m_pTitle == nullptr) return title == nullptr || *title == 0;
  return std::char_traits<char16_t>::compare(m_pTitle, title, Length(title) + 1) == 0 ? 1 : 0;
}

CRegistryFile::CKey *CRegistryFile::CKey::FindChild(const char16_t *title, DWORD id) {
  if (title == nullptr) return nullptr;
  // Each path in a file is walked from the root again, mostly through the keys added last. After
  // "A\B\C", the path "A\B\D" finds A and B here without a scan of the children.
  if (m_pLastChild != nullptr && m_pLastChild->IsEqual(title, id)) return m_pLastChild;
  CKey *current = m_Children.GetCurrent();
  if (current != nullptr && current->IsEqual(title, id)) return current;
  for (auto *node = m_Children.GetHeadNode(); node != nullptr; node = node->next)
    if (node->item->IsEqual(title, id)) return node->item;
  return nullptr;
}

// Does not look for a child of the same title; ConstructKey calls FindChild first. The ID must be
// generated with the same arguments as there, or FindChild would never match the new key.
CRegistryFile::CKey *CRegistryFile::CKey::AddChild(const char16_t *title, CStorageData &storage) {
  CKey *child = new (std::nothrow) CKey;
  if (child == nullptr) return nullptr;
  try {
    child->m_pTitle = storage.m_Storage.AddString(title);
  } catch (const std::bad_alloc &) {
    delete child;
    return nullptr;
  }
  child->m_nTitleID = CQuickStringSearcher::GenerateFileNameID(title, 0);
  m_Children.Add(child);
  m_pLastChild = child;
  return child;
}

CRegistryFile::CValue *CRegistryFile::CKey::AddValue(const char16_t *text, CStorageData &storage) {
  CValue *value = new (std::nothrow) CValue;
  if (value == nullptr) return nullptr;
  if (!value->Init(text, storage)) {
    delete value;
    return nullptr;
  }
  // Only a value that Init accepted enters the list; a refused one is deleted above and the caller
  // gets null.
  return m_Values.Add(value);
}

// Sorts the whole subtree, one level of recursion for each level of keys. The order ignores case,
// unlike the exact match in IsEqual.
void CRegistryFile::CKey::Sort() {
  m_Children.Sort([](CKey *a, CKey *b) { return a->Compare(*b); });
  for (auto *node = m_Children.GetHeadNode(); node != nullptr; node = node->next)
    node->item->Sort();
  m_Values.Sort([](CValue *a, CValue *b) { return a->Compare(*b); });
}

int CRegistryFile::CKey::Compare(const CKey &other) const {
  return CompareStringsNoCase(m_pTitle != nullptr ? m_pTitle : u"",
                              other.m_pTitle != nullptr ? other.m_pTitle : u"");
}

// Meant for the top keys of the tree, whose titles are the full root names. Null is returned for a
// title not in the table, such as a short form, and for the untitled root object.
HKEY CRegistryFile::CKey::DecodeRoot() const {
  if (m_pTitle == nullptr) return nullptr;
  static const struct {
    const char16_t *name;
    HKEY root;
  } kRoots[] = {{u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
                {u"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
                {u"HKEY_DYN_DATA", HKEY_DYN_DATA},
                {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                {u"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
                {u"HKEY_USERS", HKEY_USERS}};
  for (const auto &r : kRoots)
    if (KString(m_pTitle) == r.name) return r.root;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------

CRegistryFile::CRegistryFile()
    : m_nType(TYPE_NONE),
      m_Line(0, kLineStep),
      m_pStorage(new CStorageData),
      m_nKeys(0),
      m_nValueLines(0),
      m_bReadError(0),
      m_Buffer(0, kReadPiece),
      m_nBufferPos(0),
      m_nPosition(0),
      m_bHeaderRead(0) {}

CRegistryFile::~CRegistryFile() {
  // The storage may go before the members of m_Root do, because the destructors of CKey and CValue
  // do not follow their pointers into it.
  CFileAPI::close(m_File);
  delete m_pStorage;
}

// The keys and values go before the storage they point into. m_pLastChild must be reset with them,
// as FindChild would otherwise read a deleted key.
void CRegistryFile::Clear() {
  m_Root.m_Children.RemoveAll(1);
  m_Root.m_Values.RemoveAll(1);
  m_Root.m_pLastChild = nullptr;
  delete m_pStorage;
  m_pStorage = new CStorageData;
  m_nType = TYPE_NONE;
  m_nKeys = 0;
  m_nValueLines = 0;
  m_bReadError = 0;
  m_Buffer.SetFilledSize(0);
  m_nBufferPos = 0;
  m_nPosition = 0;
  m_bHeaderRead = 0;
}

// Moves the unread bytes to the front and reads up to kReadPiece more behind them, so a 16-bit
// unit split between two reads is joined again. False means the end of the file or a failure; only
// m_bReadError tells which.
bool CRegistryFile::Fill() {
  const DWORD left = m_Buffer.GetSize() - m_nBufferPos;
  if (left > 0 && m_nBufferPos > 0)
    std::memmove(m_Buffer.GetData(), m_Buffer.GetData() + m_nBufferPos, left);
  m_Buffer.SetFilledSize(left);
  m_nBufferPos = 0;
  if (m_Buffer.GetAllocatedSize() < left + kReadPiece &&
      !m_Buffer.ResizeBuffer(left + kReadPiece)) {
    m_bReadError = 1;
    return false;
  }
  const int n = CFileAPI::read(m_File, m_Buffer.GetData() + left, kReadPiece);
  if (n < 0) {
    m_bReadError = 1;
    return false;
  }
  m_Buffer.SetFilledSize(left + static_cast<DWORD>(n));
  return n > 0;
}

// Returns the next line that is not empty, as zero-terminated 16-bit text in m_Line. With "\r\n"
// the '\r' ends the line and the '\n' is skipped at the start of the next call. 0 means that no
// line is left or that m_bReadError is set.
int CRegistryFile::ReadLine(int width) {
  m_Line.SetFilledSize(0);
  const char16_t *ansi = width == 1 ? AnsiTable() : nullptr;
  bool started = false;
  for (;;) {
    if (m_Buffer.GetSize() - m_nBufferPos < static_cast<DWORD>(width)) {
      if (!Fill()) {
        if (m_bReadError) return 0;
        break;  // the end of the file; a last line without a line end still counts
      }
      continue;
    }
    const BYTE *b = m_Buffer.GetData() + m_nBufferPos;
    // Two-byte text is little-endian: the bytes 41 00 give 'A'.
    const char16_t ch = width == 1 ? ansi[b[0]] : static_cast<char16_t>(b[0] | (b[1] << 8));
    m_nBufferPos += static_cast<DWORD>(width);
    // Counts the bytes consumed rather than those read ahead, so the progress callback gets the
    // place of the current line.
    m_nPosition += width;
    if (ch == u'\r' || ch == u'\n') {
      if (started) break;
      continue;
    }
    started = true;
    if (!m_Line.Append(&ch, sizeof ch)) {
      m_bReadError = 1;
      return 0;
    }
  }
  if (!started) return 0;
  if (!m_Line.AppendNull()) {
    m_bReadError = 1;
    return 0;
  }
  return 1;
}

int CRegistryFile::GetLine() {
  // Done once per load. An unknown header leaves TYPE_NONE, and every later call then returns 0
  // too. Apart from the two bytes ahead of the version 5 text nothing is consumed here, so the
  // first line returned is the header itself.
  if (!m_bHeaderRead) {
    m_bHeaderRead = 1;
    if (!Fill() && m_bReadError) return 0;
    const BYTE *b = m_Buffer.GetData();
    const DWORD size = m_Buffer.GetSize();
    if (size >= 8 && std::memcmp(b, "REGEDIT4", 8) == 0) {
      m_nType = TYPE_REGEDIT4;
    } else if (size >= 2 + 2 * kVersion5Length) {
      bool same = true;
      for (DWORD i = 0; i < kVersion5Length && same; ++i)
        same = (b[2 + 2 * i] | (b[3 + 2 * i] << 8)) == kVersion5Header[i];
      if (!same) return 0;
      m_nType = TYPE_VERSION5;
      m_nBufferPos = 2;
      m_nPosition = 2;
    } else {
      return 0;
    }
  }
  if (m_nType == TYPE_NONE) return 0;
  return ReadLine(m_nType == TYPE_REGEDIT4 ? 1 : 2);
}

// Walks the path part by part from m_Root. With create set, each missing part is added and counted
// in m_nKeys, so "A\B\C" in an empty tree adds three keys. Without it, the first missing part
// gives null and the tree stays as it was. An empty path means a child with an empty title, not
// the root.
CRegistryFile::CKey *CRegistryFile::ConstructKey(const char16_t *path, int create) {
  if (path == nullptr) return nullptr;
  CKey *key = &m_Root;
  KString part;
  const char16_t *p = path;
  for (;;) {
    const char16_t *end = p;
    while (*end && *end != u'\\') ++end;
    const int n = static_cast<int>(end - p);
    char16_t *out = part.GetBufferSetLength(n);
    std::memcpy(out, p, static_cast<size_t>(n) * sizeof(char16_t));
    part.ReleaseBuffer(n);
    const DWORD id = CQuickStringSearcher::GenerateFileNameID(part, 0);
    CKey *child = key->FindChild(part, id);
    if (child == nullptr) {
      if (!create) return nullptr;
      child = key->AddChild(part, *m_pStorage);
      if (child == nullptr) return nullptr;
      ++m_nKeys;
    }
    key = child;
    if (*end == 0) return key;
    p = end + 1;
  }
}

CRegistryFile::CKey *CRegistryFile::FindKey(const char16_t *path) { return ConstructKey(path, 0); }

int CRegistryFile::Load(const char16_t *path, ProgressCallback callback, void *context) {
  Clear();
  CFileAPI::close(m_File);
  m_File = CFileAPI::open_rb(path);
  if (!m_File.IsOK()) return 0;
  const int64_t size = CFileAPI::length(m_File);
  // The answer to this first call, at position 0, is not looked at; only the calls in the loop can
  // stop the load.
  if (callback != nullptr) callback(context, path, nullptr, size, 0);
  int result = 1;
  // Takes the header line, which is not parsed any further, and with it the format.
  if (!GetLine() || m_nType == TYPE_NONE) {
    result = 0;
  } else {
    CKey *current = nullptr;
    int lines = 0;
    bool have = GetLine() != 0;
    while (have) {
      if (callback != nullptr && ++lines >= kProgressLines) {
        lines = 0;
        // An answer of 0 ends the reading but leaves the result at 1, with the keys and values
        // read so far in the tree.
        if (callback(context, path, nullptr, size, m_nPosition) == 0) break;
      }
      // Points into m_Line, which the next GetLine overwrites. The key path or value text has to
      // be copied out before that call.
      const char16_t *line = reinterpret_cast<const char16_t *>(m_Line.GetData());
      const size_t length = Length(line);
      if (line[0] == u'[' && line[length - 1] == u']') {
        KString keyPath;
        const int n = static_cast<int>(length - 2);
        char16_t *out = keyPath.GetBufferSetLength(n);
        std::memcpy(out, line + 1, static_cast<size_t>(n) * sizeof(char16_t));
        keyPath.ReleaseBuffer(n);
        current = ConstructKey(keyPath, 1);
        if (current == nullptr) {
          result = 0;
          break;
        }
        have = GetLine() != 0;
        continue;
      }
      // A value with its continuation lines.
      KString value(line);
      // One line is read ahead, as only a '\' at the end of the value says whether that line
      // belongs to it. When the loop ends, the line in m_Line is the one for the next round.
      have = GetLine() != 0;
      while (have && value.GetLength() > 0 && value[value.GetLength() - 1] == u'\\') {
        value = value.Left(value.GetLength() - 1);
        value += reinterpret_cast<const char16_t *>(m_Line.GetData());
        have = GetLine() != 0;
      }
      // A value line ahead of the first key line has nowhere to go and fails the load.
      if (current == nullptr) {
        result = 0;
        break;
      }
      ++m_nValueLines;
      // The result is not looked at: a line that Init refuses adds no value, but it has been
      // counted in m_nValueLines and the load goes on.
      current->AddValue(value, *m_pStorage);
    }
  }
  CFileAPI::close(m_File);
  // GetLine returns 0 for a read error as for the end of the file, so the flag is what turns a
  // partial load into a failure. The tree keeps what was read until the next Clear.
  if (m_bReadError) result = 0;
  return result;
}
