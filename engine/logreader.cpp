// Readers of the session log: the search for the last sessions, the summary of one backup
// session and the whole-log reader.
#include "engine/logreader.h"
#include "engine/engine_text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "archive/unzfile.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/pagebuffer.h"

namespace pf = custrel::platform;

namespace {

// Reports a failure. Zero cannot serve for that, because it is the valid answer when the wanted
// session begins the file.
constexpr uint64_t kNoOffset = ~uint64_t(0);
// A session start is "BEGIN" and one blank or tab.
constexpr char kBeginPattern[] = "BEGIN";
constexpr int kPatternLength = 5;
// Bytes read around a window: one before it (is the candidate at a line start?) and, behind it,
// enough for a pattern and its following byte that begin in its last byte.
constexpr DWORD kContextBefore = 1;
constexpr DWORD kContextAfter = kPatternLength;
constexpr unsigned kCopyBuffer = 65536;
constexpr int kLineBuffer = 65536;
constexpr DWORD kReaderGrowStep = 10240;

// At least six bytes must be readable at the given place: the five letters and the separator. The
// first four are compared as one number; head comes from the same Get32, so byte order does not
// matter.
bool IsSessionStart(const BYTE *at, bool atLineStart, uint32_t head) {
  if (!atLineStart) return false;
  if (custrel::Get32(at) != head || at[4] != BYTE(kBeginPattern[4])) return false;
  return at[kPatternLength] == ' ' || at[kPatternLength] == '\t';
}

// The label of a statistics line fits a message when the message's text begins with it.
bool LabelFits(const KString &label, const KString &message) {
  // The label is what stands before the last dash of a log line, including the blank in front of
  // the dash, so the message text must have that blank too. The comparison is exact in case, and
  // an empty label fits every message.
  const int length = label.GetLength();
  if (message.GetLength() < length) return false;
  return std::memcmp(static_cast<const char16_t *>(label), static_cast<const char16_t *>(message),
                     size_t(length) * sizeof(char16_t)) == 0;
}

KString FromUtf8(const BYTE *bytes, size_t count) {
  const std::string text(reinterpret_cast<const char *>(bytes), count);
  return KString::GetStringFromANSI(text.c_str(), 65001);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CCustrelLogFileParser

uint64_t CCustrelLogFileParser::GetBeginOfLastLogSessions(const CFileHandle &file, int count) {
  // Searches backwards from the end of the file, window by window, and counts session starts until
  // the wanted one is reached. On success the file is left positioned at the returned offset, on
  // which SaveLastLogSessions relies. A log with fewer sessions than asked for yields 0, the whole
  // file.
  if (file.IsFailed()) return kNoOffset;
  // The last byte of room is for the zero stored behind the bytes read.
  const size_t room = size_t(kContextBefore) + SEARCH_WINDOW + kContextAfter + 1;
  pf::CPageBuffer window(room);
  if (!window) return kNoOffset;
  const int64_t end = CFileAPI::seek(file, 0, 2);
  if (end < 0) return kNoOffset;

  const uint32_t head = custrel::Get32(reinterpret_cast<const BYTE *>(kBeginPattern));

  int64_t windowEnd = end;
  while (count > 0 && windowEnd > 0) {
    // If SEARCH_WINDOW were 1000, a file of 2500 bytes would be searched as 1500 to 2500, 500 to
    // 1500 and 0 to 500. The middle step would read 1006 bytes from offset 499: one before, the
    // window, and five behind.
    const int64_t length = std::min<int64_t>(windowEnd, SEARCH_WINDOW);
    const int64_t start = windowEnd - length;
    const int64_t before = start > 0 ? kContextBefore : 0;
    const int64_t after = std::min<int64_t>(end - windowEnd, kContextAfter);
    const int64_t readFrom = start - before;
    const unsigned want = unsigned(before + length + after);
    if (CFileAPI::seek(file, readFrom, 0) != readFrom) return kNoOffset;
    const int got = CFileAPI::read(file, window.data(), want);
    // A file cut short while it is searched counts as a failed read.
    if (got < 0 || unsigned(got) != want) return kNoOffset;
    window.data()[size_t(got)] = 0;

    // base[i] is the byte at start + i; base[-1] exists when start is above 0.
    const BYTE *base = window.data() + before;
    const int64_t available = length + after;
    // The pattern and the byte after it must lie in what was read.
    int64_t i = std::min<int64_t>(length - 1, available - (kPatternLength + 1));
    for (; i >= 0; --i) {
      if (base[i] != BYTE('B')) continue;
      // Offset 0 is tested first because no byte exists before it.
      const bool lineStart = (start + i == 0) || base[i - 1] == '\n';
      if (!IsSessionStart(base + i, lineStart, head)) continue;
      if (--count == 0) {
        const int64_t at = start + i;
        if (CFileAPI::seek(file, at, 0) != at) return kNoOffset;
        return uint64_t(at);
      }
    }
    // Candidates are taken only from the window itself, not from the context around it, so a start
    // near a border is counted once.
    windowEnd = start;
  }
  // Either no session was asked for (the end of the file), or the scan reached the start.
  const int64_t at = count > 0 ? 0 : end;
  if (CFileAPI::seek(file, at, 0) != at) return kNoOffset;
  return uint64_t(at);
}

int CCustrelLogFileParser::SaveLastLogSessions(const char16_t *destination, const char16_t *source,
                                               int count) {
  if (destination == nullptr || source == nullptr) return 0;
  CAutoCloseFileHandle in(CFileAPI::open_rb(source));
  if (in.IsFailed()) return 0;
  // The call also moves the input to the first byte to copy; only its failure value is of interest
  // here.
  if (GetBeginOfLastLogSessions(in, count) == kNoOffset) return 0;
  pf::CPageBuffer buffer(kCopyBuffer);
  if (!buffer) return 0;
  // Opened after the search and the allocation have succeeded, so a failure up to here leaves an
  // existing destination untouched.
  CAutoCloseFileHandle out(CFileAPI::open_wb(destination, CFileAPI::SHARE_DENYWR, 0));
  if (out.IsFailed()) return 0;
  for (;;) {
    const int got = CFileAPI::read(in, buffer.data(), kCopyBuffer);
    if (got == 0) break;
    if (got < 0) return 0;
    if (CFileAPI::write(out, buffer.data(), unsigned(got)) != got) return 0;
  }
  // Closed explicitly because an error may show only now, and the copy must then count as failed.
  return CFileAPI::close(out) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// CLogSessionInformation

CLogSessionInformation::CLogSessionInformation() { Init(); }

CLogSessionInformation::CLogSessionInformation(const CLogSessionInformation &other) = default;

CLogSessionInformation &CLogSessionInformation::operator=(const CLogSessionInformation &other) =
    default;

// ParseLogFile calls this first, so nothing of an earlier session remains. Success begins as 1 and
// changes only with a RESULT line; for a session without one, the return value of ParseLogFile has
// to be checked, not Success alone.
void CLogSessionInformation::Init() {
  Success = 1;
  HostValue = 0;
  HostText1.Empty();
  HostText2.Empty();
  StartText.Empty();
  FirstStatistic = u"0";
  SecondStatistic = u"0";
  MegabytesSent = 0.0;
  ArchivesSent = 0;
  HostText3.Empty();
  HostText4.Empty();
  Duration.Empty();
}

// Returns the text behind the tag, or null if the line does not begin with it. The result points
// into the line and is valid only as long as that is.
const char16_t *CLogSessionInformation::IsLogTag(const char16_t *line, const char16_t *tag) {
  if (line == nullptr || tag == nullptr) return nullptr;
  while (*tag != 0) {
    if (*line != *tag) return nullptr;
    ++line;
    ++tag;
  }
  if (*line == u'[') {
    const char16_t *close = line;
    while (*close != 0 && *close != u']') ++close;
    // A bracketed part right after the tag is skipped together with one character behind it:
    // "RESULT", tab, "[12] Done" gives "Done". If the bracket ends the line, the pointer stops at
    // the terminator instead of passing it. An unclosed bracket is kept as text.
    if (*close == u']') return close[1] == 0 ? close + 1 : close + 2;
  }
  return line;
}

// Summarises the one session that begins at the file's current position, such as
// GetBeginOfLastLogSessions leaves it, and stops at the next BEGIN line. It returns 1 only if a
// non-empty result was found; statistics gathered before that stay in the fields either way.
int CLogSessionInformation::ParseLogFile(const CFileHandle &file, MessageTextFunc messageText) {
  Init();
  KString result;
  if (messageText == nullptr) return 0;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kLineBuffer]);
  if (buffer == nullptr) return 0;

  int lineNumber = 0;
  while (CFileAPI::get_string(file, buffer.get(), kLineBuffer) != 0) {
    size_t n = std::strlen(buffer.get());
    // The line feed has to go first, since the carriage return of a CR LF pair is the last
    // character only after that.
    if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = 0;
    if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = 0;
    const KString line = KString::GetStringFromANSI(buffer.get(), 65001);

    if (lineNumber++ == 0) {
      // "BEGIN", tab, "title - start".
      if (line.GetLength() < 6) break;
      const KString rest = line.Mid(6);
      const int dash = rest.Find(u" - ");
      if (dash < 0) break;
      const KString title = rest.Left(dash);
      // The title must equal one of three message texts exactly. Any other session ends the loop
      // with an empty result, so the method returns 0.
      if (title != messageText(HT_BACKUP_TITLE) && title != messageText(HT_DIFFERENTIAL_TITLE) &&
          title != messageText(HT_FULL_BACKUP_TITLE))
        break;  // not a backup session
      StartText = rest.Mid(dash + 3);
      continue;
    }

    const char16_t *text = nullptr;
    if (IsLogTag(line, u"BEGIN\t") != nullptr) break;  // the next session
    if ((text = IsLogTag(line, u"RESULT\t")) != nullptr) {
      result = text;
      // A stopped session is treated as having no result: Success becomes 0 and, unless a later
      // RESULT line follows, the method returns 0.
      if (result == custrel::engine::IdText(HT_RESULT_STOPPED)) result.Empty();
      Success = result == custrel::engine::IdText(HT_RESULT_SUCCEEDED) ? 1 : 0;
    } else if ((text = IsLogTag(line, u"BACKUP_STAT\t")) != nullptr) {
      const KString rest(text);
      // Splits at the last dash, so a label may contain dashes itself. "Files - 12" gives the
      // label "Files " and the value "12", the blank after the dash being skipped.
      const int dash = rest.ReverseFind(u'-');
      if (dash < 0) continue;
      const KString label = rest.Left(dash);
      const KString value = rest.Mid(dash + 2);
      if (LabelFits(label, messageText(HT_FIRST_STATISTIC))) {
        FirstStatistic = value;
      } else if (LabelFits(label, messageText(HT_SECOND_STATISTIC))) {
        SecondStatistic = value;
      } else if (LabelFits(label, messageText(HT_SESSION_TIME))) {
        Duration = value;
      }
    } else if ((text = IsLogTag(line, u"SENT FILE\t")) != nullptr) {
      const KString rest(text);
      // Searching from the end keeps parentheses in the file name out of the way. For "a.dat (
      // 1048576 )" inner is 9, the size text has 7 characters and 1.0 is added to MegabytesSent.
      const int open = rest.ReverseFind(u'(');
      const int close = rest.ReverseFind(u')');
      if (open < 0 || close < 0 || close < open) continue;
      // " ( size )": the size without the blanks around it.
      const int inner = close - open - 1;
      const KString size = inner >= 2 ? rest.Mid(open + 2, inner - 2) : KString();
      MegabytesSent += size.GetDoubleSum() * (1.0 / 1048576.0);
      ++ArchivesSent;
    }
  }
  return result.IsEmpty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// CLogFileReader

CLogFileReader::CLogFileReader() : m_content(0, kReaderGrowStep), m_position(nullptr) {
  CompleteOpen();
}

CLogFileReader::CLogFileReader(const CLogFileReader &other)
    : m_content(other.m_content), m_position(nullptr) {
  // The position is a pointer into the other object's buffer, so it is carried over as an offset
  // into this one's. Differing sizes mean that the content was not copied completely; the reader
  // then becomes empty.
  if (other.m_position != nullptr && m_content.GetSize() == other.m_content.GetSize() &&
      m_content.GetData() != nullptr) {
    m_position = m_content.GetData() + (other.m_position - other.m_content.GetData());
  } else {
    Close();
  }
}

CLogFileReader &CLogFileReader::operator=(const CLogFileReader &other) {
  if (this == &other) return *this;
  m_content = other.m_content;
  m_position = nullptr;
  if (other.m_position != nullptr && m_content.GetSize() == other.m_content.GetSize() &&
      m_content.GetData() != nullptr) {
    m_position = m_content.GetData() + (other.m_position - other.m_content.GetData());
  } else {
    Close();
  }
  return *this;
}

CLogFileReader::~CLogFileReader() { Close(); }

DWORD CLogFileReader::LogSize() const {
  const DWORD size = m_content.GetSize();
  // The terminator appended by CompleteOpen takes the last two bytes and is not part of the log.
  // The test keeps the unsigned subtraction from wrapping.
  return size >= 2 ? size - 2 : 0;
}

// Has to run after the content is complete: appending may move the buffer, so the position is
// taken only afterwards.
int CLogFileReader::CompleteOpen() {
  if (m_content.AppendNull() == 0) {
    m_position = nullptr;
    return 0;
  }
  m_position = m_content.GetData();
  return 1;
}

int CLogFileReader::OpenZipped(const char16_t *path) {
  CUnzFile zip;
  if (zip.Open(path) == 0) return 0;
  int ok = 0;
  unz_file_info_s info;
  // LocateFile, GetCurrentFileInfo and OpenCurrentFile report success with 0, unlike Open above,
  // where 0 is the failure.
  if (zip.LocateFile(u"log.txt", 0) == 0 && zip.GetCurrentFileInfo(&info) == 0 &&
      zip.OpenCurrentFile() == 0) {
    // The size is the archive's claim: checked against the cap in 64 bits before any
    // allocation, and no read goes past it.
    const uint64_t size = info.uncompressed_size;
    if (size <= MAX_ZIPPED_LOG_SIZE && m_content.AllocateBuffer(DWORD(size + 100)) != 0) {
      BYTE *data = m_content.GetData();
      uint64_t got = 0;
      while (got < size) {
        const unsigned want = unsigned(std::min<uint64_t>(size - got, 1u << 20));
        const int n = zip.ReadCurrentFile(data + got, want);
        // An early end or a read error leaves got below size, so the content is never marked as
        // filled and the open fails.
        if (n <= 0 || unsigned(n) > want) break;
        got += unsigned(n);
      }
      if (got == size) {
        m_content.SetFilledSize(DWORD(size));
        ok = 1;
      }
    }
    // A member whose bytes do not match its CRC is damaged.
    if (zip.CloseCurrentFile() != 0) ok = 0;
  }
  zip.Close();
  return ok;
}

int CLogFileReader::Open(const char16_t *path) {
  // The previous log is dropped before the new one is tried, so a failed open leaves an empty
  // reader and not the old lines.
  m_content.Reset();
  m_position = nullptr;
  int ok = 0;
  if (path != nullptr) {
    const KString name(path);
    const int dot = name.ReverseFind(u'.');
    // Only the last extension decides, in any case of letters: "log.ZIP" is unpacked,
    // "log.zip.txt" is read as plain text.
    if (dot >= 0 && CompareStringsNoCase(static_cast<const char16_t *>(name) + dot, u".zip") == 0) {
      ok = OpenZipped(path);
    } else {
      ok = m_content.AppendFile(path);
    }
  }
  if (ok == 0) {
    Close();
    return 0;
  }
  if (CompleteOpen() == 0) {
    Close();
    return 0;
  }
  return 1;
}

// Returns the next line without its line feed; a carriage return before it stays in the text. An
// empty line still returns 1, and 0 means the end.
int CLogFileReader::ReadLine(KString &line) {
  if (m_position == nullptr || m_content.GetData() == nullptr) return 0;
  const BYTE *end = m_content.GetData() + LogSize();
  if (m_position >= end) return 0;
  const size_t rest = size_t(end - m_position);
  const BYTE *feed = static_cast<const BYTE *>(std::memchr(m_position, '\n', rest));
  if (feed != nullptr) {
    line = FromUtf8(m_position, size_t(feed - m_position));
    m_position = feed + 1;
  } else {
    // The last line may lack a line feed. A log that does end with one gives no extra empty line,
    // because the position then already equals the end.
    line = FromUtf8(m_position, rest);
    m_position = end;
  }
  return 1;
}

void CLogFileReader::Reset() { m_position = m_content.GetData(); }

// Leaves an empty but usable reader: with the terminator back in place, ReadLine returns 0 until
// the next Open.
void CLogFileReader::Close() {
  m_content.Reset();
  CompleteOpen();
}
