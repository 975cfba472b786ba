// Readers of a set's session log (UTF-8 lines "type\t[stamp] text\r\n", each session opened by a
// "BEGIN" line whose text is "title - start time"):
//   CCustrelLogFileParser   finds where the last sessions of a log begin and copies them out;
//   CLogSessionInformation  summarises one backup session from its lines;
//   CLogFileReader          reads a whole log, plain or as the member "log.txt" of a zip archive,
//                           and hands it out line by line.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/filehandle.h"
#include "foundation/kstring.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

class CUSTREL_API CCustrelLogFileParser {
 public:
  // The offset at which the count-th last session begins, found by reading the file backwards
  // in windows of 512 KiB; the file is left positioned there. A session begins where a line
  // begins (at the start of the file or behind a line feed) with "BEGIN" and a blank or a tab;
  // a start that lies across two windows is found as well. 0 when the file holds fewer
  // sessions, the file's length for a count of 0 or less; all ones when the handle is not open,
  // memory is short or a seek or read fails.
  static uint64_t GetBeginOfLastLogSessions(const CFileHandle &file, int count);
  // Copies the last count sessions of the log source into destination (created or emptied).
  // 1 when the copy reached the end of source; 0 when source cannot be opened, no offset is
  // found, destination cannot be opened, or a read or write fails (a partly written destination
  // stays).
  static int SaveLastLogSessions(const char16_t *destination, const char16_t *source, int count);

  // The size of one backward read.
  static constexpr DWORD SEARCH_WINDOW = 524288;
};

// A summary of one backup session of a log.
class CUSTREL_API CLogSessionInformation {
 public:
  // The host's message table: the text of a message by its number.
  typedef KString (*MessageTextFunc)(int id);

  CLogSessionInformation();
  CLogSessionInformation(const CLogSessionInformation &other);
  CLogSessionInformation &operator=(const CLogSessionInformation &other);

  // The values after construction: success 1, statistics "0", sizes and counts 0, texts empty.
  void Init();
  // Reads one session from the file's current position, which the caller places at the
  // session's "BEGIN" line (GetBeginOfLastLogSessions). Only sessions whose title is the text of
  // message 2460, 3287 or 3288 are read. 1 when the session's last "RESULT" line named a result
  // other than "357" (stopped by the host), 0 otherwise.
  int ParseLogFile(const CFileHandle &file, MessageTextFunc messageText);

  int Success;        // 1 after Init; "RESULT" sets 1 for "2906", 0 for anything else
  int HostValue;      // kept for the host: Init sets 0, the parser does not touch it
  KString HostText1;  // kept for the host: Init empties, the parser does not touch it
  KString HostText2;
  KString StartText;        // the start time as the "BEGIN" line gives it
  KString FirstStatistic;   // the value of the statistics line labelled as message 1101
  KString SecondStatistic;  // the value of the statistics line labelled as message 1102
  double MegabytesSent;     // the sum of the "SENT FILE" sizes, in units of 1,048,576 bytes
  int ArchivesSent;         // the number of "SENT FILE" lines
  KString HostText3;        // kept for the host: Init empties, the parser does not touch it
  KString HostText4;
  KString Duration;  // the value of the statistics line labelled as message 1100

 private:
  // The text behind the tag (and behind a "[...] " time stamp), or null when the line does not
  // begin with the tag.
  static const char16_t *IsLogTag(const char16_t *line, const char16_t *tag);
};

// A whole log in memory, handed out line by line.
class CUSTREL_API CLogFileReader {
 public:
  // The largest member "log.txt" of a zipped log that is read (the archives come from
  // destinations, so the size an archive claims is not trusted beyond this).
  static constexpr uint64_t MAX_ZIPPED_LOG_SIZE = 256u * 1024u * 1024u;

  CLogFileReader();
  // An independent reader: its own copy of the content, read position at the same offset.
  CLogFileReader(const CLogFileReader &other);
  CLogFileReader &operator=(const CLogFileReader &other);
  virtual ~CLogFileReader();

  // Reads the log: a path ending in ".zip" (any case) is read as a zip archive whose member
  // "log.txt" (any case) is the log, any other path as the log itself. 1 with the read position
  // at the first line; 0 (and a closed reader) when the file or member cannot be read whole.
  int Open(const char16_t *path);
  // The next line without its line feed (a carriage return before it stays), converted from
  // UTF-8. 1 with a line, 0 at the end.
  int ReadLine(KString &line);
  // Back to the first line.
  void Reset();
  // Drops the content; ReadLine then gives 0.
  void Close();

 private:
  // Appends the two-byte terminator and moves the read position to the start.
  int CompleteOpen();
  int OpenZipped(const char16_t *path);
  // The bytes of the log without the terminator.
  DWORD LogSize() const;

  CDynamicMemoryBlock m_content;
  const BYTE *m_position;
};
