// The session catalog: entries, archive names, the catalog file and the name parser.
#include "engine/catalog.h"

#include <ctime>
#include <string>

#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "engine/usedspace.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/platform/waitable.h"
#include "foundation/threadmanager.h"
#include "net/upgradeutil.h"

namespace pf = custrel::platform;

namespace {

// The text without a drive prefix ("X:" and the separator after it).
KString WithoutDrive(const char16_t *path) {
  KString text(path);
  if (text.GetLength() >= 2 && text[1] == u':') return text.Mid(text.GetLength() >= 3 ? 3 : 2);
  return text;
}

// A member name or stored path in one form for comparing: '\\' separators, no leading ones.
KString MemberForm(const char16_t *path) {
  KString text = WithoutDrive(path);
  text.Replace(u'/', u'\\');
  text.TrimLeft(u'\\');
  return text;
}

// A decimal number with an optional sign after optional blanks; 0 when none is there.
int ParseInt(const KString &text) {
  const char16_t *digits = text;
  return custrel::LeadingInt(digits, custrel::DecimalBlanks::kSpaceTab, digits + text.GetLength());
}

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const char16_t *path, std::string &bytes) {
  CFileHandle file = CFileAPI::open_rb(path);
  if (!file.IsOK()) return false;
  bytes.clear();
  pf::CPageBuffer buffer(65536);
  bool ok = static_cast<bool>(buffer);
  while (ok) {
    const int got = CFileAPI::read(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    bytes.append(buffer.chars(), static_cast<size_t>(got));
  }
  CFileAPI::close(file);
  return ok;
}

// The list's text. The catalog writes UTF-16 little-endian without a byte-order mark; lists of
// other writers may carry a mark, or be UTF-8 or single-byte text in the ANSI code page. Every
// line of a UTF-16 list holds the ASCII separators and digits of its fields, whose high bytes are
// zero, while 8-bit text never holds a zero byte: a list with a zero byte is UTF-16, whatever
// character its first name begins with. False for UTF-16 cut inside a unit.
bool DecodeList(const std::string &bytes, KString &text) {
  const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
  const size_t size = bytes.size();
  size_t start = 0;
  bool utf16 = false;
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    utf16 = true;
    start = 2;
  } else if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    start = 3;
  } else {
    utf16 = bytes.find('\0') != std::string::npos;
  }
  if (utf16) {
    if ((size - start) % 2 != 0) return false;
    std::u16string units;
    units.reserve((size - start) / 2);
    for (size_t i = start; i < size; i += 2)
      units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    text = KString::GetStringFromUNICODE(units.data(), static_cast<unsigned>(units.size()));
    return true;
  }
  // 8-bit text that is no UTF-8 is the ANSI code page's.
  bool utf8 = true;
  for (size_t i = start; i < size && utf8;) {
    const custrel::Utf8Step step = custrel::NextUtf8(data + i, size - i);
    utf8 = step.valid;
    i += step.length;
  }
  text = KString::GetStringFromANSI(bytes.c_str() + start, utf8 ? 65001 : 0);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// COracleCatalogFile: lifetime

COracleCatalogFile::WorkerFactory COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;

COracleCatalogFile::COracleCatalogFile() { operator=(*this); }

COracleCatalogFile::COracleCatalogFile(const COracleCatalogFile &other)
    : m_ArchiveCounter(other.m_ArchiveCounter),
      m_Tag(other.m_Tag),
      m_Description(other.m_Description),
      m_Stop(other.m_Stop.load()),
      m_pSet(other.m_pSet) {}

COracleCatalogFile &COracleCatalogFile::operator=(const COracleCatalogFile &) {
  m_BackedFiles.RemoveAll(1);
  m_ArchiveCounter = 0;
  m_Stop = 0;
  m_pSet = nullptr;
  m_QueueThread = nullptr;
  return *this;
}

COracleCatalogFile::~COracleCatalogFile() {
  if (m_QueueThread != nullptr) {
    // A queue thread still running would use this object after it is gone: ask it to end and
    // wait for it (one pass and at most one sleep) rather than leave it behind.
    m_Stop = 1;
    CThreadManager::WaitForThread(m_QueueThread);
    custrel::platform::CloseHandle(m_QueueThread);
    m_QueueThread = nullptr;
  }
  for (int i = 0; i < m_ExtractedFiles.GetSize(); ++i) RemoveFile(m_ExtractedFiles[i]);
  m_ExtractedFiles.RemoveAll();
  m_BackedFiles.RemoveAll(1);
  m_Queue.RemoveAll(1);
}

// ---------------------------------------------------------------------------------------------
// names and entries

int COracleCatalogFile::ConstructArchiveFileNames(const char16_t *source, KString &archiveName,
                                                  KString &storedName) {
  if (m_pSet == nullptr || source == nullptr) return 0;
  KString text(source);
  const int dot = text.ReverseFind(u'.');
  KString extension = dot >= 0 ? text.Mid(dot + 1) : KString(u"dat");
  const std::tm start = m_pSet->GetLogStartSessionTm();
  CLockGuard<CLockSemaphore> guard(m_NameLock);
  ++m_ArchiveCounter;
  archiveName.Format(u"%04d%02d%02d_%02d%02d%02d_%05d.%s", start.tm_year + 1900, start.tm_mon + 1,
                     start.tm_mday, start.tm_hour, start.tm_min, start.tm_sec, m_ArchiveCounter,
                     extension);
  storedName = WithoutDrive(source);
  return 1;
}

COracleBackedUpFileInfo *COracleCatalogFile::AddBackedFile(const char16_t *source,
                                                           const char16_t *archiveName,
                                                           int differential, int fileType) {
  return m_BackedFiles.Add(
      new COracleBackedUpFileInfo(source, archiveName, differential, fileType));
}

int COracleCatalogFile::RemoveNotStoredFiles() {
  int removed = 0;
  for (auto *node = m_BackedFiles.GetHeadNode(); node != nullptr;) {
    auto *next = node->next;
    if (node->item->VolumeCount == kNotStored) {
      m_BackedFiles.RemoveNode(node, 1);
      ++removed;
    }
    node = next;
  }
  return removed;
}

// ---------------------------------------------------------------------------------------------
// the catalog file

int COracleCatalogFile::Save(const char16_t *path, const char16_t *comment) {
  const KString folder = GenerateTempFolder();
  if (folder.IsEmpty()) return 0;
  const KString listPath = folder + u"\\files.dat";
  CFileHandle list = CFileAPI::open_wb(listPath, CFileAPI::SHARE_DENYWR, 0);
  if (!list.IsOK()) {
    DeleteDirectory(folder, nullptr);
    return 0;
  }
  KStringArray files;
  int written = 1;
  for (COracleBackedUpFileInfo *entry = m_BackedFiles.GetFirst(); entry != nullptr;
       entry = m_BackedFiles.GetNext()) {
    KString line;
    line.Format(u"%s&%s&%d&%d&%d\n", entry->SourceName, entry->ArchiveName, entry->Differential,
                entry->FileType, entry->VolumeCount);
    std::string bytes;
    for (int i = 0; i < line.GetLength(); ++i) {
      bytes.push_back(static_cast<char>(line[i] & 0xFF));
      bytes.push_back(static_cast<char>(line[i] >> 8));
    }
    if (CFileAPI::write(list, bytes.data(), static_cast<unsigned>(bytes.size())) !=
        static_cast<int>(bytes.size())) {
      written = 0;
    }
    if (IsStoredFileType(entry->FileType)) files.Add(entry->SourceName);
  }
  if (CFileAPI::close(list) != 0) written = 0;
  files.Add(listPath);
  // A list that could not be written whole would make a catalog that loses entries.
  const int result = written != 0 ? CZipFile::CreateZIPArchive(path, 1, files, comment) : 0;
  DeleteDirectory(folder, nullptr);
  // The control-file scripts are deleted only once they are safe inside the catalog file.
  if (result != 0) {
    for (COracleBackedUpFileInfo *entry = m_BackedFiles.GetFirst(); entry != nullptr;
         entry = m_BackedFiles.GetNext()) {
      if (entry->FileType == 6) RemoveFile(entry->SourceName);
    }
  }
  return result;
}

int COracleCatalogFile::Load(const char16_t *path) {
  // The files an earlier load unpacked are this object's to remove: forgotten, they would stay in
  // the temporary folder for good.
  for (int i = 0; i < m_ExtractedFiles.GetSize(); ++i) RemoveFile(m_ExtractedFiles[i]);
  m_ExtractedFiles.RemoveAll();
  CUnzFile zip;
  if (zip.Open(path) == 0) return 0;
  const KString comment = zip.GetComment();
  const int feed = comment.Find(u'\n');
  if (feed >= 0) {
    m_Tag = comment.Left(feed);
    m_Description = comment.Mid(feed + 1);
  } else {
    m_Tag = comment;
    m_Description.Empty();
  }

  KStringArray memberNames;
  KStringArray memberPaths;
  KString listPath;
  pf::CPageBuffer copyBuffer(131072);
  if (!copyBuffer) return 0;
  int state = zip.GoToFirstFile();
  while (state == 0) {
    unz_file_info_s info{};
    if (zip.GetCurrentFileInfo(&info) != 0) return 0;
    KString temporary = GenerateTempFileName();
    if (temporary.IsEmpty()) return 0;
    m_ExtractedFiles.Add(temporary);
    if (zip.SaveCurrentFileOnDisk(temporary, copyBuffer.data(),
                                  static_cast<unsigned>(copyBuffer.size())) == 0) {
      return 0;
    }
    memberNames.Add(info.name);
    memberPaths.Add(temporary);
    if (CompareStringsNoCase(GetShortFileName(info.name), u"files.dat") == 0) {
      listPath = temporary;
    }
    state = zip.GoToNextFile();
  }
  // The reader ends the walk with "end of list" (-100 for an empty archive, -102 after the last
  // entry); anything else is a damaged directory.
  if (state != -100 && state != -102) return 0;
  if (listPath.IsEmpty()) return 0;
  std::string bytes;
  if (!ReadWholeFile(listPath, bytes)) return 0;
  KString text;
  if (!DecodeList(bytes, text)) return 0;

  m_BackedFiles.RemoveAll(1);
  KStringArray lines;
  text.DivideOnParts(lines, u'\n');
  bool textLines = false, records = false;
  for (int l = 0; l < lines.GetSize(); ++l) {
    KString line = lines[l];
    line.TrimRight(u'\r');
    if (!line.IsEmpty()) textLines = true;
    KStringArray fields;
    line.DivideOnParts(fields, u'&');
    if (fields.GetSize() < 5) continue;
    records = true;
    while (fields.GetSize() > 5) {
      fields[0] += u'&';
      fields[0] += fields[1];
      fields.RemoveAt(1);
    }
    const int volumes = ParseInt(fields[4]);
    const int type = ParseInt(fields[3]);
    if (type == 3 && volumes == 0) continue;
    COracleBackedUpFileInfo *entry = AddBackedFile(fields[0], fields[1], ParseInt(fields[2]), type);
    entry->VolumeCount = volumes;
    if (IsStoredFileType(type)) {
      const KString stored = MemberForm(entry->SourceName);
      for (int m = 0; m < memberNames.GetSize(); ++m) {
        if (CompareStringsNoCase(MemberForm(memberNames[m]), stored) == 0) {
          entry->ArchiveName = memberPaths[m];
          break;
        }
      }
    }
  }
  // Text without a single record is no list that the catalog wrote: reading it as one would
  // leave a restore with nothing to restore and no word of why.
  return textLines && !records ? 0 : 1;
}

SYSTEMTIME COracleCatalogFile::GetCreationTime() const {
  SYSTEMTIME time{};
  auto number = [this](int first, int count) {
    int value = 0;
    for (int i = first; i < first + count && i < m_Tag.GetLength(); ++i) {
      if (!custrel::IsDecimalDigit(m_Tag[i])) break;
      value = value * 10 + (m_Tag[i] - u'0');
    }
    return static_cast<WORD>(value);
  };
  time.wDay = number(0, 2);
  time.wMonth = number(3, 2);
  time.wYear = number(6, 4);
  time.wHour = number(11, 2);
  time.wMinute = number(14, 2);
  time.wSecond = 59;
  return time;
}

// ---------------------------------------------------------------------------------------------
// CCatalogFileNameParser

uint64_t CCatalogFileNameParser::GetID(const char16_t *name) {
  if (name == nullptr) return 0;
  const KString text(name);
  int i = text.GetLength() - 1;
  while (i >= 0 && !custrel::IsDecimalDigit(text[i])) --i;
  if (i < 0) return 0;
  uint64_t counter = 0;
  if (CUpgradeUtil::IsLogFileName(name) != 0) {
    i -= 2;
  } else if (CompareStringsNoCase(text.Mid(i + 1), u".txt") == 0) {
    // ends in "_YYYYMMDD_hhmm.txt": no counter, no seconds
  } else {
    auto readCounter = [&](bool allowVolume) {
      uint64_t value = 0;
      uint64_t place = 1;
      while (i >= 0) {
        const char16_t c = text[i];
        if (custrel::IsDecimalDigit(c)) {
          if (place <= 1000000000ULL) value += static_cast<uint64_t>(c - u'0') * place;
          place *= 10;
          --i;
        } else if (allowVolume && c == u'.' && place > 1) {
          value = 0;
          place = 1;
          --i;
        } else {
          break;
        }
      }
      return value;
    };
    counter = readCounter(true);
    if (i < 0) return 0;
    if (text[i] != u'_') {
      // the last letter of a three-letter extension
      i -= 4;
      if (i < 0 || text[i + 1] != u'.') return 0;
      counter = readCounter(false);
      if (i < 0 || text[i] != u'_') return 0;
    }
    i -= 3;  // the '_' and the seconds
  }
  uint64_t id = counter;
  uint64_t place = 10000000ULL;
  for (int n = 0; n < 4; ++n, --i, place *= 10) {
    if (i < 0 || !custrel::IsDecimalDigit(text[i])) return 0;
    id += static_cast<uint64_t>(text[i] - u'0') * place;
  }
  if (i < 0 || text[i] != u'_') return 0;
  --i;
  for (int n = 0; n < 8; ++n, --i, place *= 10) {
    if (i < 0 || !custrel::IsDecimalDigit(text[i])) return 0;
    id += static_cast<uint64_t>(text[i] - u'0') * place;
  }
  return id;
}

int64_t CCatalogFileNameParser::GetBackupTime(const char16_t *name) {
  const uint64_t id = GetID(name);
  if (id == 0) return 0;
  const uint64_t t = id / 10000000ULL;
  std::tm parts{};
  parts.tm_min = static_cast<int>(t % 100);
  parts.tm_hour = static_cast<int>(t / 100 % 100);
  parts.tm_mday = static_cast<int>(t / 10000 % 100);
  parts.tm_mon = static_cast<int>(t / 1000000 % 100) - 1;
  parts.tm_year = static_cast<int>(t / 100000000 % 10000) - 1900;
  parts.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return 0;
  return static_cast<int64_t>(seconds);
}

int CCatalogFileNameParser::SortCustomFunc(const void *a, const void *b) {
  const uint64_t first = GetID(*static_cast<const KString *>(a));
  const uint64_t second = GetID(*static_cast<const KString *>(b));
  return first > second ? 1 : (first < second ? -1 : 0);
}
