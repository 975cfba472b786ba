#include "storage/catalogreader.h"
#include "foundation/coding.h"

#include <atomic>
#include <cstring>
#include <string>

#include "archive/compress.h"
#include "archive/compress_memory.h"

namespace {

constexpr DWORD kTextStep = 10240;  // initial size and growth step of the text
constexpr char16_t kExtraMark[] = u"<|>";

std::atomic<uint64_t> g_MaxTextSize{CCustrelCatalogFileReader::DEFAULT_MAX_TEXT_SIZE};

// A decimal field: digits only, no more than the width allows.
bool ParseUnsigned(const char16_t *text, uint64_t max, uint64_t &value) {
  return custrel::WholeDecimal(text, text + std::char_traits<char16_t>::length(text), max, value);
}

bool IsUtf16Text(const BYTE *data, DWORD size) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) return true;  // byte-order mark
  // Single-byte text never holds a zero byte; UTF-16 of any line of a catalog begins with one
  // (the high half of an ASCII letter or digit).
  return size >= 2 && data[0] != 0 && data[1] == 0;
}

}  // namespace

CCustrelCatalogFileReader::CCustrelCatalogFileReader()
    : m_Text(kTextStep, kTextStep), m_nVersion(1), m_pPosition(nullptr) {}

CCustrelCatalogFileReader::CCustrelCatalogFileReader(const CCustrelCatalogFileReader &other)
    : m_Text(kTextStep, kTextStep), m_nVersion(1), m_pPosition(nullptr) {
  *this = other;
}

CCustrelCatalogFileReader &CCustrelCatalogFileReader::operator=(
    const CCustrelCatalogFileReader &other) {
  if (this == &other) return *this;
  Close();
  m_nVersion = other.m_nVersion;
  m_LastError = other.m_LastError;
  if (other.m_Text.GetSize() > 0 && m_Text.Append(other.m_Text.GetData(), other.m_Text.GetSize())) {
    if (other.m_pPosition != nullptr) {
      const auto *base = reinterpret_cast<const char16_t *>(other.m_Text.GetData());
      m_pPosition = reinterpret_cast<char16_t *>(m_Text.GetData()) + (other.m_pPosition - base);
    }
  }
  return *this;
}

CCustrelCatalogFileReader::~CCustrelCatalogFileReader() { Close(); }

void CCustrelCatalogFileReader::SetMaxTextSize(uint64_t bytes) {
  g_MaxTextSize.store(bytes != 0 ? bytes : DEFAULT_MAX_TEXT_SIZE);
}

void CCustrelCatalogFileReader::Close() {
  m_Text.Reset();
  m_pPosition = nullptr;
}

int CCustrelCatalogFileReader::Open(const char16_t *path) {
  Close();
  m_nVersion = 1;
  m_LastError.Empty();
  const uint64_t limit = g_MaxTextSize.load();
  CDynamicMemoryBlock data(kTextStep, kTextStep);
  const int inflated = UnCompressDataLimited(path, data, limit);
  if (inflated < 0) {
    m_LastError.Format(u"%s: the catalog is larger than %I64u bytes", path, limit);
    return 0;
  }
  if (inflated == 0) {
    m_LastError.Format(u"%s: the catalog cannot be read or is damaged", path);
    return 0;
  }

  const BYTE *bytes = data.GetData();
  const DWORD size = data.GetSize();
  if (IsUtf16Text(bytes, size)) {
    DWORD skip = bytes[0] == 0xFF && bytes[1] == 0xFE ? 2 : 0;
    if (!m_Text.Append(bytes + skip, (size - skip) & ~1u) || !m_Text.AppendNull()) {
      m_LastError.Format(u"%s: not enough memory for the catalog", path);
      Close();
      return 0;
    }
  } else {
    // Older writers kept the text in the ANSI code page.
    if (!data.Append("", 1)) {
      m_LastError.Format(u"%s: not enough memory for the catalog", path);
      return 0;
    }
    const KString text =
        KString::GetStringFromANSI(reinterpret_cast<const char *>(data.GetData()), 0);
    if (!m_Text.AppendUNICODEString(text) || !m_Text.AppendNull()) {
      m_LastError.Format(u"%s: not enough memory for the catalog", path);
      Close();
      return 0;
    }
  }
  m_pPosition = reinterpret_cast<char16_t *>(m_Text.GetData());

  // The first non-empty line, looked at before it is consumed: without a version line it is a
  // file line of a version 1 catalog and stays to be read.
  const char16_t *first = m_pPosition;
  while (*first == u'\r' || *first == u'\n') ++first;
  if (*first == 0) {
    m_LastError.Format(u"%s: the catalog holds no line", path);
    Close();
    return 0;
  }
  const char16_t *end = first;
  while (*end != 0 && *end != u'\n') ++end;
  std::u16string line(first, end);
  if (!line.empty() && line.back() == u'\r') line.pop_back();
  int version = 0;
  if (line == u"VERSION 1") version = 1;
  if (line == u"VERSION 2") version = 2;
  if (line == u"VERSION 3") version = 3;
  if (version != 0) {
    // Consumed by its place, not as the next line: lines of carriage returns only before it
    // count as blank, and the version line must never be handed out as a file line.
    m_nVersion = version;
    m_pPosition = *end == u'\n' ? m_pPosition + (end - m_pPosition) + 1 : nullptr;
  }
  return 1;
}

char16_t *CCustrelCatalogFileReader::ReadLine() {
  while (m_pPosition != nullptr) {
    char16_t *line = m_pPosition;
    char16_t *end = line;
    while (*end != 0 && *end != u'\n') ++end;
    if (*end == u'\n') {
      *end = 0;
      m_pPosition = end + 1;
    } else {
      m_pPosition = nullptr;
    }
    if (end > line && end[-1] == u'\r') *--end = 0;
    // A line of carriage returns only is as blank as an empty one.
    const char16_t *text = line;
    while (text < end && *text == u'\r') ++text;
    if (text < end) return line;
  }
  return nullptr;
}

int CCustrelCatalogFileReader::Read(unz_file_info_s &entry, char16_t *&extra) {
  m_LastError.Empty();
  extra = nullptr;
  char16_t *line = ReadLine();
  if (line == nullptr) return 0;
  entry = unz_file_info_s{};
  const KString shown(line);

  const int fieldCount = m_nVersion == 2 ? 5 : 3;
  char16_t *fields[5] = {};
  fields[0] = line;
  int found = 1;
  for (char16_t *p = line; *p != 0 && found < fieldCount; ++p) {
    if (*p == u'&') {
      *p = 0;
      fields[found++] = p + 1;
    }
  }
  if (found < fieldCount) {
    m_LastError.Format(u"damaged catalog line: %s", shown);
    return 0;
  }
  uint64_t modified = 0, length = 0, attributes2 = 0, attributes = 0;
  bool good = ParseUnsigned(fields[0], UINT64_MAX, modified) &&
              ParseUnsigned(fields[1], UINT64_MAX, length);
  if (fieldCount == 5) {
    good = good && ParseUnsigned(fields[2], UINT32_MAX, attributes2) &&
           ParseUnsigned(fields[3], UINT32_MAX, attributes);
  }
  if (!good) {
    m_LastError.Format(u"damaged catalog line (a number field): %s", shown);
    return 0;
  }

  char16_t *name = fields[fieldCount - 1];
  // The extra text is split off first, so that only the name's separators are changed.
  const KString rest(name);
  const int mark = rest.Find(kExtraMark);
  if (mark >= 0) {
    name[mark] = 0;
    extra = name + mark + 3;
  }
  KString fileName(name);
  fileName.Replace(u'/', u'\\');

  entry.time = static_cast<int64_t>(modified);
  entry.uncompressed_size = length;
  entry.internal_fa = static_cast<DWORD>(attributes2);
  entry.external_fa = static_cast<DWORD>(attributes);
  entry.name = fileName;
  return 1;
}
