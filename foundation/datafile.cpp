/*
 * Keeps key=value settings in memory as two parallel arrays and moves them to and from an ANSI
 * text file with one pair to a line. An index found in the keys is used unchanged in the values,
 * so every change has to touch both arrays alike. Loading replaces the whole content, edits act on
 * memory alone, and nothing reaches the disk until the content is saved. A separate writer puts
 * out commented items in the same line format, and both share the checks that keep a text from
 * breaking that format.
 */
#include "foundation/datafile.h"

#include <cstring>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/privatefile.h"
#include "foundation/storedtext.h"

namespace pf = custrel::platform;

namespace {

constexpr int kLineBuffer = 16384;

// A break inside a text would end its line early and turn the rest into a line of its own on
// loading. Null counts as having none.
bool HasLineBreak(const char16_t *text) {
  for (const char16_t *p = text; p != nullptr && *p != 0; ++p)
    if (*p == u'\r' || *p == u'\n') return true;
  return false;
}

// Whether the ANSI file gives the text back as it was: a character outside the code page would
// come back as '?'.
bool FitsTheFile(const char16_t *text) {
  return text == nullptr || custrel::StoredLength(KString(text), CHARSET_ANSI, false) >= 0;
}

bool GoodValue(const char16_t *value) { return !HasLineBreak(value) && FitsTheFile(value); }

// The loader splits a line at its first '=', so a key holding one would come back shortened.
// Unlike a value, a key may not be null.
bool GoodKey(const char16_t *key) {
  if (key == nullptr || !GoodValue(key)) return false;
  for (const char16_t *p = key; *p != 0; ++p)
    if (*p == u'=') return false;
  return true;
}

// Trims the space character (only) at both ends.
KString TrimBlanks(const KString &text) {
  int first = 0;
  int last = text.GetLength();
  while (first < last && text[first] == u' ') ++first;
  while (last > first && text[last - 1] == u' ') --last;
  return text.Mid(first, last - first);
}

}  // namespace

CDataFile::CDataFile() = default;
CDataFile::CDataFile(const CDataFile &other) = default;
CDataFile &CDataFile::operator=(const CDataFile &other) = default;

CDataFile::~CDataFile() = default;

int CDataFile::LoadFileContent(const char16_t *path) {
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (file.IsFailed()) return 0;
  // The old entries go only once the file is open, so a failed open leaves them as they were.
  m_Keys.RemoveAll();
  m_Values.RemoveAll();
  std::vector<char> line(kLineBuffer);
  for (;;) {
    std::memset(line.data(), 0, line.size());
    if (file.get_string(line.data(), kLineBuffer) == 0) break;
    size_t length = std::strlen(line.data());
    // The line feed has to go first to bring the carriage return to the end: "a=1\r\n" becomes
    // "a=1".
    if (length > 0 && line[length - 1] == '\n') line[--length] = 0;
    if (length > 0 && line[length - 1] == '\r') line[--length] = 0;
    if (length == 0 || line[0] == '#') continue;
    // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c". A line without one
    // is passed over.
    char *equal = std::strchr(line.data(), '=');
    if (equal == nullptr) continue;
    *equal = 0;
    KString key = TrimBlanks(KString::GetStringFromANSI(line.data(), 0));
    KString value = TrimBlanks(KString::GetStringFromANSI(equal + 1, 0));
    m_Keys.Add(key);
    m_Values.Add(value);
  }
  return 1;
}

int CDataFile::SaveFileContent(const char16_t *path) const {
  CAutoCloseFileHandle file(CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return 0;
  // Account and settings files may hold credentials: only their owner reads them.
  pf::RestrictFileToOwner(CFileAPI::get_oshandle(file));
  int ok = 1;
  for (int i = 0; i < m_Keys.GetSize() && ok != 0; ++i) {
    KString line;
    line.Format(u"%s=%s\r\n", m_Keys[i], m_Values[i]);
    ok = file.write_string(line, CHARSET_ANSI);
  }
  // A failed close makes the save fail even when each write succeeded.
  if (file.close() != 0) ok = 0;
  return ok;
}

int CDataFile::Find(const char16_t *key) const { return m_Keys.Find(key); }

// A missing key and an empty value both give "". Otherwise the pointer leads into the stored
// string, so use or copy it before changing the entries.
const char16_t *CDataFile::GetValue(const char16_t *key) const {
  int i = Find(key);
  if (i < 0) return u"";
  return m_Values.GetData()[i];
}

// Gives -1 for a missing or empty value, which a stored "-1" gives too. Text without leading
// digits gives 0, and "42x" gives 42.
int CDataFile::GetIntValue(const char16_t *key) const {
  const char16_t *value = GetValue(key);
  if (*value == 0) return -1;
  return custrel::LeadingInt(value, custrel::DecimalBlanks::kC);  // as atoi reads it
}

int CDataFile::SetValue(const char16_t *key, const char16_t *value) {
  // A refusal answers 0 like an append: the last error tells them apart.
  if (!GoodKey(key) || !GoodValue(value)) {
    pf::SetLastError(pf::ERROR_INVALID_DATA);
    return 0;
  }
  // Cleared so that an error left by an earlier call cannot make an append look like a refusal.
  pf::SetLastError(pf::ERROR_SUCCESS);
  int i = Find(key);
  if (i >= 0) {
    m_Values.SetAt(i, value != nullptr ? value : u"");
    return 1;
  }
  m_Keys.Add(key);
  m_Values.Add(value != nullptr ? value : u"");
  return 0;
}

int CDataFile::SetIntValue(const char16_t *key, int value) {
  KString text;
  text.Format(u"%u", unsigned(value));
  return SetValue(key, text);
}

int CDataFile::DeleteValue(const char16_t *key) {
  int i = Find(key);
  if (i < 0) return 0;
  // Both arrays lose the same index, or every later key would be paired with its neighbour's
  // value.
  m_Keys.RemoveAt(i);
  m_Values.RemoveAt(i);
  return 1;
}

// ---------------------------------------------------------------------------------------------

CDataFileItem::CDataFileItem() = default;
CDataFileItem::CDataFileItem(const char16_t *key, const char16_t *comment, const char16_t *value)
    : Key(key), Comment(comment), Value(value) {}
CDataFileItem::CDataFileItem(const CDataFileItem &other) = default;
CDataFileItem &CDataFileItem::operator=(const CDataFileItem &other) = default;
CDataFileItem::~CDataFileItem() = default;

int SaveDataFileItems(const char16_t *path, const CDataFileItem *items, int count) {
  if (count < 0 || (items == nullptr && count > 0)) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  // All items are checked before the file is opened for writing, so one bad item leaves an
  // existing file untouched.
  for (int i = 0; i < count; ++i) {
    if (!GoodKey(items[i].Key) || !GoodValue(items[i].Value) || !GoodValue(items[i].Comment)) {
      pf::SetLastError(pf::ERROR_INVALID_DATA);
      return 0;
    }
  }
  CAutoCloseFileHandle file(CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return 0;
  pf::RestrictFileToOwner(CFileAPI::get_oshandle(file));
  int ok = 1;
  for (int i = 0; i < count && ok != 0; ++i) {
    KString text;
    // The loader skips the empty lines and the one starting with '#', so only the key and value
    // are read back.
    text.Format(u"\n\n# %s\n%s=%s\r\n", items[i].Comment, items[i].Key, items[i].Value);
    ok = file.write_string(text, CHARSET_ANSI);
  }
  if (file.close() != 0) ok = 0;
  return ok;
}
