// The one-pass XML reader: see include/foundation/xmlreader.h.
#include "foundation/xmlreader.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "foundation/coding.h"
#include "foundation/platform/codepage.h"

namespace {

using custrel::platform::kAnsiCodePage;
using custrel::platform::kUtf8CodePage;

// The blanks of a tag: XML's white space.
inline bool IsBlank(unsigned c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// 1 when the n bytes at p equal the lower-case ASCII word without regard to case.
bool EqualsNoCaseAscii(const char *p, size_t n, const char *word) {
  // Equal lengths are settled first, so the loop never reads past either text.
  if (std::strlen(word) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (LowerAscii(p[i]) != word[i]) return false;
  }
  return true;
}

// The first place in [from, end) where the lower-case ASCII word starts without regard to case.
const char *FindNoCaseAscii(const char *from, const char *end, const char *word) {
  const size_t n = std::strlen(word);
  const char first = word[0];
  // Comparing the remaining length avoids forming a pointer beyond end. The word must not be
  // empty, since its first letter serves as a quick filter before the full comparison.
  for (const char *p = from; static_cast<size_t>(end - p) >= n; ++p) {
    if (LowerAscii(*p) == first && EqualsNoCaseAscii(p, n, word)) return p;
  }
  return nullptr;
}

// A character that XML lets a reference stand for.
bool IsXmlChar(uint32_t c) {
  // Zero, most control characters, the surrogates D800 to DFFF, FFFE and FFFF are left out, so a
  // reference to one of them stays as written.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Returns -1 for a character that is no digit in the chosen base, which is what ends the digit
// loop in DecodeReferences.
int DigitValue(char16_t c, bool hex) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (hex && c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (hex && c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Decodes the references in the n units at s, in place (a reference is never shorter than what
// it stands for). Returns the new length. A reference that cannot be decoded stays as written.
int DecodeReferences(char16_t *s, int n) {
  // Names are compared exactly, so "&lt;" decodes while "&LT;" stays as written.
  static const struct {
    const char16_t *name;  // behind the '&', with the ';'
    int length;
    char16_t ch;
  } kEntities[] = {{u"lt;", 3, u'<'},
                   {u"gt;", 3, u'>'},
                   {u"amp;", 4, u'&'},
                   {u"quot;", 5, u'"'},
                   {u"apos;", 5, u'\''}};
  int i = 0;
  while (i < n && s[i] != u'&') ++i;  // nothing moves before the first reference
  // From here out trails or equals i, so writing never overtakes the units still to be read.
  int out = i;
  while (i < n) {
    const char16_t c = s[i];
    if (c != u'&') {
      s[out++] = c;
      ++i;
      continue;
    }
    uint32_t code = 0;
    int next = -1;  // behind the reference when it decodes
    if (i + 1 < n && s[i + 1] == u'#') {
      int j = i + 2;
      // Only a lower-case x selects hexadecimal; with "&#X41;" no digit is found and the text is
      // kept.
      const bool hex = j < n && s[j] == u'x';
      if (hex) ++j;
      const int digits = j;
      bool tooBig = false;
      for (int d; j < n && (d = DigitValue(s[j], hex)) >= 0; ++j) {
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        if (code > 0x10FFFF) {
          tooBig = true;
          // From this cap the next step gives at most 0x110000 * 16 + 15 = 0x1100000F, which still
          // fits 32 bits. The flag is needed as well, because it remembers the overflow whatever
          // the later digits are.
          code = 0x110000;  // keeps the product in range while the digits run on
        }
      }
      // At least one digit and the closing ';' are required. For "&#65;" at i = 0, digits is 2, j
      // stops at 4 on the ';', code is 65 and next becomes 5.
      if (j > digits && j < n && s[j] == u';' && !tooBig && IsXmlChar(code)) next = j + 1;
    } else {
      for (const auto &entity : kEntities) {
        // The length test comes first so that the comparison stays inside the n units.
        if (n - (i + 1) >= entity.length &&
            std::memcmp(s + i + 1, entity.name, sizeof(char16_t) * entity.length) == 0) {
          code = entity.ch;
          next = i + 1 + entity.length;
          break;
        }
      }
    }
    if (next < 0) {
      // Only the '&' is copied and the scan goes on behind it, so a valid reference later in the
      // same text is still found.
      s[out++] = c;
      ++i;
      continue;
    }
    // Decoded output is not scanned again: "&amp;lt;" becomes "&lt;" and not "<".
    out += static_cast<int>(custrel::EncodeUtf16(code, s + out));
    i = next;
  }
  return out;
}

// The n bytes at p in the code page as 16-bit text, with references decoded when asked.
KString ToText(const char *p, size_t n, unsigned codePage, bool decode) {
  KString text;
  if (n == 0) return text;
  // Keeps the casts to int below in range. Load turns this exception into a result of 0.
  if (n > static_cast<size_t>(INT_MAX / 2)) throw std::bad_alloc();
  // A code page never gives more 16-bit units than it has bytes.
  char16_t *buffer = text.GetBuffer(static_cast<int>(n));
  int units = custrel::platform::MultiByteToWideChar(codePage, 0, p, static_cast<int>(n), buffer,
                                                     static_cast<int>(n));
  if (units < 0) units = 0;
  if (decode) units = DecodeReferences(buffer, units);
  text.ReleaseBuffer(units);
  return text;
}

// Decodes the references of a text that holds any.
void DecodeText(KString &text) {
  // Texts without '&' are left untouched and skip the buffer access.
  if (text.Find(u'&') < 0) return;
  const int length = text.GetLength();
  char16_t *buffer = text.GetBuffer(length);
  text.ReleaseBuffer(DecodeReferences(buffer, length));
}

// The units [from, to) of s as a string.
KString Slice(const char16_t *s, int from, int to) {
  KString part;
  // An empty range gives an empty string, as for an attribute written a="".
  if (to <= from) return part;
  char16_t *buffer = part.GetBuffer(to - from);
  std::memcpy(buffer, s + from, sizeof(char16_t) * static_cast<size_t>(to - from));
  part.ReleaseBuffer(to - from);
  return part;
}

void WriteUtf8(std::FILE *stream, const KString &text) {
  const int length = text.GetLength();
  if (length == 0) return;
  // The first call only measures; the second fills a buffer of exactly that size. Passing the
  // length explicitly keeps a terminator out of the output.
  const int size = custrel::platform::WideCharToMultiByte(kUtf8CodePage, 0, text, length, nullptr,
                                                          0, nullptr, nullptr);
  if (size <= 0) return;
  std::string bytes(static_cast<size_t>(size), '\0');
  custrel::platform::WideCharToMultiByte(kUtf8CodePage, 0, text, length, bytes.data(), size,
                                         nullptr, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Items

CXMLReader::CItem::CItem() : m_pParent(nullptr) {}

CXMLReader::CItem::~CItem() = default;

// Returns the first match, without regard to case. The search moves the child list's own cursor,
// so calling it inside a GetFirst/GetNext loop over the same children disturbs that loop.
CXMLReader::CItem *CXMLReader::CItem::GetChild(const char16_t *name) {
  for (CItem *child = m_Children.GetFirst(); child != nullptr; child = m_Children.GetNext()) {
    if (CompareStringsNoCase(child->m_strName, name) == 0) return child;
  }
  return nullptr;
}

// With duplicate names the first one wins. A missing name and an empty value both give an empty
// string, so callers cannot tell them apart.
KString CXMLReader::CItem::GetAddonValue(const char16_t *name) const {
  const int count = m_AddonNames.GetSize();
  for (int i = 0; i < count && i < m_AddonValues.GetSize(); ++i) {
    if (CompareStringsNoCase(m_AddonNames.GetData()[i], name) == 0) return m_AddonValues.GetAt(i);
  }
  return KString();
}

// Splits the raw attribute text into two parallel arrays, where equal indexes belong together. For
// encoding="UTF-8" x=1 the first '=' is at 8, the value runs from 10 up to the quote at 15, and
// the scan resumes at 16. The unquoted 1 then reaches the end of the text and sets last.
void CXMLReader::CItem::InitAddonValues() {
  m_AddonNames.RemoveAll();
  m_AddonValues.RemoveAll();
  const char16_t *s = m_strAddonData;
  const int n = m_strAddonData.GetLength();
  int i = 0;
  while (i < n) {
    while (i < n && IsBlank(s[i])) ++i;
    if (i >= n) break;
    int eq = i;
    while (eq < n && s[eq] != u'=') ++eq;
    // A remainder without '=' is dropped, and the pairs found before it stay.
    if (eq >= n) break;
    int nameEnd = eq;
    while (nameEnd > i && IsBlank(s[nameEnd - 1])) --nameEnd;
    const KString name = Slice(s, i, nameEnd);
    int v = eq + 1;
    while (v < n && IsBlank(s[v])) ++v;
    KString value;
    bool last = false;
    if (v < n && (s[v] == u'"' || s[v] == u'\'')) {
      const char16_t quote = s[v];
      int close = v + 1;
      while (close < n && s[close] != quote) ++close;
      value = Slice(s, v + 1, close);
      // Without a closing quote the value takes the rest of the text and the scan ends after this
      // pair.
      last = close >= n;
      i = close + 1;
    } else {
      int blank = v;
      while (blank < n && !IsBlank(s[blank])) ++blank;
      value = Slice(s, v, blank);
      last = blank >= n;
      i = blank + 1;
    }
    // References are decoded only after the value has been cut out, so a &quot; inside it cannot
    // be taken for the closing quote.
    DecodeText(value);
    m_AddonNames.Add(name);
    m_AddonValues.Add(value);
    if (last) break;
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

CXMLReader::CXMLReader() : m_pParseEnd(nullptr) { m_szTag[0] = 0; }

CXMLReader::~CXMLReader() = default;

int CXMLReader::Load(const char16_t *path) {
  CDynamicMemoryBlock block(0, 10240);
  if (path == nullptr || block.AppendFile(path) == 0) return 0;
  // The terminator marks the end of the text for the other Load.
  const BYTE zero = 0;
  if (block.Append(&zero, 1) == 0) return 0;
  return Load(block);
}

// Neither this method nor Parse empties the tree first, so a second document adds its items beside
// the earlier ones unless Clear is called in between. After a failure the items read up to then
// also remain.
int CXMLReader::Load(const CDynamicMemoryBlock &block) {
  const char *data = reinterpret_cast<const char *>(block.GetData());
  const DWORD size = block.GetSize();
  if (data == nullptr || size == 0) return 0;
  // The text ends at the terminator; a block without one ends at its filled size.
  const void *zero = std::memchr(data, 0, size);
  const char *end = zero != nullptr ? static_cast<const char *>(zero) : data + size;
  int result = 0;
  try {
    result = Parse(data, end);
  } catch (const std::bad_alloc &) {
    result = 0;
  }
  // The pointer refers to the caller's block, which may not outlive this call. With it null,
  // GetNextTag finds nothing.
  m_pParseEnd = nullptr;
  return result;
}

// On entry start is where the search begins; on success start is at the '<' and end at the first
// '>' behind it. In "a<b>c" they land on 1 and 3. On failure both arguments keep their values.
int CXMLReader::GetNextTag(const char *&start, const char *&end) {
  if (start == nullptr || m_pParseEnd == nullptr || start >= m_pParseEnd) return 0;
  const void *open = std::memchr(start, '<', static_cast<size_t>(m_pParseEnd - start));
  if (open == nullptr) return 0;
  const char *lt = static_cast<const char *>(open);
  const void *close = std::memchr(lt + 1, '>', static_cast<size_t>(m_pParseEnd - (lt + 1)));
  if (close == nullptr) return 0;
  start = lt;
  end = static_cast<const char *>(close);
  return 1;
}

// Expects the terminated text between the brackets, without the slash of an empty element. The
// name runs to the first blank and the rest becomes the attribute text, kept undecoded because
// InitAddonValues decodes each value separately.
CXMLReader::CItem *CXMLReader::AddChildTag(CItem *parent, const char *tag, unsigned codePage) {
  auto item = std::make_unique<CItem>();
  const size_t length = std::strlen(tag);
  size_t nameLength = 0;
  while (nameLength < length && !IsBlank(static_cast<unsigned char>(tag[nameLength]))) ++nameLength;
  item->m_strName = ToText(tag, nameLength, codePage, false);
  if (nameLength < length) {
    item->m_strAddonData = ToText(tag + nameLength + 1, length - nameLength - 1, codePage, false);
    if (!item->m_strAddonData.IsEmpty()) item->InitAddonValues();
  }
  item->m_pParent = parent;
  parent->m_Children.Add(item.get());
  // Until this point the unique_ptr frees the item if a conversion or the insertion throws; from
  // here the tree holds it.
  return item.release();
}

int CXMLReader::Parse(const char *begin, const char *end) {
  m_pParseEnd = end;
  unsigned codePage = kAnsiCodePage;
  CItem *current = &m_RootItem;
  // Counts the open elements. Its limit also bounds how deep Dump recurses into the parsed tree.
  int depth = 0;
  const char *textStart = nullptr;  // behind the '>' of the current element's start tag
  const char *position = begin;
  for (;;) {
    const char *open = position;
    const char *close = nullptr;
    // Running out of complete tags ends the parse with success, without looking at depth.
    if (GetNextTag(open, close) == 0) return 1;
    const char *tag = open + 1;
    size_t length = static_cast<size_t>(close - tag);
    // Must precede the copy, since this bound is what keeps the tag inside m_szTag.
    if (length > kMaxTagLength) return 0;
    position = close + 1;
    const bool endTag = length > 0 && tag[0] == '/';
    if (endTag) {
      ++tag;
      --length;
    }
    std::memcpy(m_szTag, tag, length);
    m_szTag[length] = 0;

    if (!endTag && length > 0 && m_szTag[0] == '?') {
      // A processing instruction: the XML declaration among them.
      KString declaration = ToText(m_szTag, length, kAnsiCodePage, false);
      // The marks at both ends are removed so that only attributes remain: ?xml version="1.0"?
      // becomes version="1.0" with a leading blank, which InitAddonValues skips.
      if (declaration.GetLength() >= 4 && CompareStringsNoCaseLen(declaration, u"?xml", 4) == 0) {
        declaration = declaration.Mid(4);
      }
      if (!declaration.IsEmpty() && declaration[declaration.GetLength() - 1] == u'?') {
        declaration = declaration.Left(declaration.GetLength() - 1);
      }
      // Each further processing instruction replaces the stored declaration and the root's
      // attributes.
      m_strDeclaration = declaration;
      m_RootItem.m_strAddonData = declaration;
      m_RootItem.InitAddonValues();
      // Tags and text are read in the ANSI code page until this matches; from then on UTF-8 holds
      // for the rest of the document.
      if (CompareStringsNoCase(m_RootItem.GetAddonValue(u"encoding"), u"UTF-8") == 0) {
        codePage = kUtf8CodePage;
      }
      continue;
    }

    if (!endTag && length > 0 && m_szTag[length - 1] == '/') {
      // An empty-element tag.
      if (depth >= kMaxDepth) return 0;
      // Cutting the slash first keeps it out of the name and of an unquoted value. The new item
      // does not become current, because no end tag will follow for it.
      m_szTag[length - 1] = 0;
      AddChildTag(current, m_szTag, codePage);
      continue;
    }

    if (EqualsNoCaseAscii(m_szTag, length, "html")) {
      // An HTML page (an error page of a server) is passed over.
      const char *stop = FindNoCaseAscii(position, end, "</html>");
      if (stop == nullptr) return 1;
      // 7 is the length of "</html>".
      position = stop + 7;
      continue;
    }

    if (endTag) {
      // An end tag with no element open has nothing to close (and no text to take).
      if (current->m_pParent == nullptr) return 0;
      // Trailing blanks are allowed, so "</a >" closes "a".
      size_t nameLength = length;
      while (nameLength > 0 && IsBlank(static_cast<unsigned char>(m_szTag[nameLength - 1]))) {
        --nameLength;
      }
      // The name fits a buffer on the stack: a code page gives no more units than bytes.
      char16_t name[kMaxTagLength + 1];
      int units = 0;
      if (nameLength > 0) {
        units = custrel::platform::MultiByteToWideChar(codePage, 0, m_szTag,
                                                       static_cast<int>(nameLength), name,
                                                       static_cast<int>(kMaxTagLength));
        if (units < 0) units = 0;
      }
      name[units] = 0;
      // Elements must close in reverse order of opening: in <a><b></a> the current item is b, so
      // the parse fails.
      if (CompareStringsNoCase(name, current->m_strName) != 0) return 0;
      // Only an element without children gets text. Having none also means that no start tag came
      // after its own, so textStart still belongs to it. For <a>hi</a> textStart is 3 and open is
      // 5, which gives two bytes.
      if (current->m_Children.GetCount() == 0 && textStart != nullptr && textStart <= open) {
        const size_t textLength = static_cast<size_t>(open - textStart);
        current->m_strData = ToText(textStart, textLength, codePage, true);
      }
      current = current->m_pParent;
      --depth;
      continue;
    }

    // A start tag.
    if (depth >= kMaxDepth) return 0;
    textStart = position;
    current = AddChildTag(current, m_szTag, codePage);
    ++depth;
  }
}

// A null or empty path gives the root, and empty parts are skipped, so "/a//b" finds the same item
// as "a/b". Each level follows only the first child of that name: if b sits under a second a, the
// result is null.
CXMLReader::CItem *CXMLReader::GetChildByPath(const char16_t *path) {
  CItem *item = &m_RootItem;
  if (path == nullptr) return item;
  const char16_t *part = path;
  while (*part != 0) {
    const char16_t *stop = part;
    while (*stop != 0 && *stop != u'/') ++stop;
    if (stop > part) {
      const KString name = Slice(part, 0, static_cast<int>(stop - part));
      item = item->GetChild(name);
      if (item == nullptr) return nullptr;
    }
    part = *stop != 0 ? stop + 1 : stop;
  }
  return item;
}

// Returns the root to the state Parse starts from. Its name and text need no reset here, since
// Parse never sets them.
void CXMLReader::Clear() {
  m_RootItem.m_Children.RemoveAll(1);
  m_strDeclaration.Empty();
  m_RootItem.m_strAddonData.Empty();
  m_RootItem.m_AddonNames.RemoveAll();
  m_RootItem.m_AddonValues.RemoveAll();
  m_RootItem.m_pParent = nullptr;
}

// A null item means the root. Callers pass depth 0 for a whole dump; a larger value indents the
// output and leaves out the closing blank lines.
void CXMLReader::Dump(std::FILE *stream, CItem *item, int depth) {
  if (stream == nullptr) return;
  if (item == nullptr) item = &m_RootItem;
  KString line(u"> ");
  for (int i = 0; i < depth; ++i) line += u"  ";
  KString body;
  // Text is printed for childless items only, matching where Parse stores it.
  if (item->m_Children.GetCount() != 0) {
    body.Format(u"%s (%s)\n", item->m_strName, item->m_strAddonData);
  } else {
    body.Format(u"%s (%s) = %s\n", item->m_strName, item->m_strAddonData, item->m_strData);
  }
  line += body;
  WriteUtf8(stream, line);
  // Walking the nodes directly leaves the list's cursor where it was, unlike GetFirst and GetNext.
  for (auto *node = item->m_Children.GetHeadNode(); node != nullptr; node = node->next) {
    Dump(stream, node->item, depth + 1);
  }
  if (depth == 0) std::fputs("\n\n", stream);
}
