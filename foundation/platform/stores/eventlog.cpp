/*
 * Keeps event logs as files of back-to-back binary records, which can be appended to and read in
 * either direction. A handle is a LogObject pointer listed in a shared set; it holds a log name
 * and a position but no open file. Reports and reads load the whole file and let Index find its
 * intact records, from which the next record number or the reader's place is worked out. One mutex
 * guards the handles and the cached folder for the whole of each exported call, and the helpers
 * rely on their caller holding it.
 */
#include "foundation/platform/stores/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/storefile.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/platform/xdg.h"

namespace custrel::platform {

namespace {

constexpr uint32_t kSourceMagic = 0x53545645;  // "EVTS"
constexpr uint32_t kReaderMagic = 0x52545645;  // "EVTR"

// A reader's position is a record number, not a file offset, so it keeps its meaning as the log
// grows. next counts only once started is set.
struct LogObject {
  uint32_t magic = 0;
  std::string log;         // the log's name, as its file is named
  std::u16string source;   // sources only
  bool started = false;    // readers: a sequential read has set the position
  bool exhausted = false;  // readers: a backwards read went past the first record
  uint32_t next = 0;       // readers: the record number to read next
};

struct State {
  std::mutex mutex;
  std::set<LogObject *> handles;
  std::string folder;
};

// Never deleted, so the mutex and the set stay usable while static objects are destroyed at exit.
State &S() {
  static State *state = new State();
  return *state;
}

std::string DefaultFolder() { return StoreFolder("CUSTREL_EVENTLOG_DIR", "eventlog"); }

const std::string &Folder() {
  // An empty string means not worked out yet, which is also the state that EventLogStoreReset
  // restores.
  if (S().folder.empty()) S().folder = DefaultFolder();
  return S().folder;
}

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// Only a to z are folded. The cast through uint8_t keeps a byte above 127 from being
// sign-extended.
bool SameAscii(const char16_t *a, const char *b) {
  for (; *a && *b; ++a, ++b)
    if (AsciiUpper(*a) != char16_t(AsciiUpper(char16_t(uint8_t(*b))))) return false;
  return *a == 0 && *b == 0;
}

// Yields one of three fixed names, so a caller's text never becomes part of a path. Null and
// unknown names give Application.
std::string LogFileName(const char16_t *logName) {
  if (logName && SameAscii(logName, "System")) return "System";
  if (logName && SameAscii(logName, "Security")) return "Security";
  return "Application";
}

// Null, an empty name and slashes alone all mean this computer; leading slashes are skipped before
// names are compared.
bool IsLocalServer(const char16_t *server) {
  if (!server) return true;
  while (*server == u'\\' || *server == u'/') ++server;
  if (!*server || SameAscii(server, ".") || SameAscii(server, "localhost")) return true;
  std::u16string name(server);
  for (int format :
       {kComputerNameNetBIOS, kComputerNameDnsHostname, kComputerNameDnsFullyQualified}) {
    char16_t buffer[256];
    DWORD size = 256;
    // A failed query may change the last error, so the caller's value is put back after each one.
    DWORD saved = GetLastError();
    BOOL ok = GetComputerNameExW(format, buffer, &size);
    SetLastError(saved);
    if (!ok || size != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < size && same; ++i) same = AsciiUpper(buffer[i]) == AsciiUpper(name[i]);
    if (same) return true;
  }
  return false;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE FailNull(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// The pointer is looked up in the set before it is read, so a closed or unknown handle is refused
// without touching its memory. The magic keeps sources and readers from standing in for each
// other.
LogObject *Lookup(HANDLE handle, uint32_t magic) {
  auto *object = static_cast<LogObject *>(handle);
  if (!object || !S().handles.count(object) || object->magic != magic) return nullptr;
  return object;
}

// One record found in a log's bytes.
struct Span {
  size_t offset;
  uint32_t length;
  uint32_t number;
};

// The whole records at the start of the bytes; a damaged record ends the list.
std::vector<Span> Index(const std::string &bytes) {
  std::vector<Span> spans;
  const auto *b = reinterpret_cast<const uint8_t *>(bytes.data());
  size_t pos = 0;
  // The 4 extra bytes are the closing copy of the length. pos grows only by lengths already
  // checked against the rest, so the subtraction cannot wrap.
  while (bytes.size() - pos >= sizeof(EVENTLOGRECORD) + 4) {
    uint32_t length = Get32(b + pos);
    // Without a believable length there is no telling where the next record starts, so the first
    // mismatch ends the scan.
    if (length < sizeof(EVENTLOGRECORD) + 4 || length % 4 || length > bytes.size() - pos) break;
    if (Get32(b + pos + 4) != kEventLogSignature) break;
    if (Get32(b + pos + length - 4) != length) break;
    spans.push_back({pos, length, Get32(b + pos + 8)});
    pos += length;
  }
  return spans;
}

DWORD ReadAll(int fd, std::string &bytes) {
  const int e = ReadToEnd(fd, bytes);
  return e == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(e);
}

DWORD ReadLog(const std::string &log, std::string &bytes) {
  bytes.clear();
  std::string path = Folder() + "/" + log + ".evt";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A log that has not been written to has no file; it reads as empty, not as an error.
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
  DWORD st = ReadAll(fd, bytes);
  close(fd);
  return st;
}

void PutText(std::vector<uint8_t> &out, const std::u16string &s) {
  for (char16_t c : s) Append16(out, c);
  Append16(out, 0);
}

void Align4(std::vector<uint8_t> &out) {
  while (out.size() % 4) out.push_back(0);
}

}  // namespace

HANDLE RegisterEventSourceW(const char16_t *server, const char16_t *sourceName) {
  std::lock_guard<std::mutex> guard(S().mutex);
  if (!sourceName || !*sourceName) return FailNull(ERROR_INVALID_PARAMETER);
  if (!IsLocalServer(server)) return FailNull(ERROR_RPC_S_SERVER_UNAVAILABLE);
  auto *object = new LogObject();
  object->magic = kSourceMagic;
  // Sources report to this log whatever their name is.
  object->log = "Application";
  object->source = sourceName;
  S().handles.insert(object);
  SetLastError(ERROR_SUCCESS);
  return object;
}

BOOL DeregisterEventSource(HANDLE source) {
  std::lock_guard<std::mutex> guard(S().mutex);
  LogObject *object = Lookup(source, kSourceMagic);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  S().handles.erase(object);
  delete object;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD eventId, const void *userSid,
                  WORD numStrings, DWORD dataSize, const char16_t **strings, const void *rawData) {
  std::lock_guard<std::mutex> guard(S().mutex);
  LogObject *object = Lookup(source, kSourceMagic);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if ((numStrings && !strings) || (dataSize && !rawData)) return Fail(ERROR_INVALID_PARAMETER);
  for (WORD i = 0; i < numStrings; ++i)
    if (!strings[i] || std::char_traits<char16_t>::length(strings[i]) > kMaxInsertionString)
      return Fail(ERROR_INVALID_PARAMETER);

  char16_t computer[64];
  DWORD computerSize = 64;
  std::u16string computerName;
  DWORD saved = GetLastError();
  if (GetComputerNameW(computer, &computerSize)) computerName.assign(computer, computerSize);
  SetLastError(saved);

  // Variable parts follow the 56-byte header. With source "App", computer "PC", no SID, the string
  // "Hi" and one data byte: the names end at 70, padding makes sidOffset and stringOffset 72,
  // dataOffset is 78, the data ends at 79, and padding plus the closing length make 84.
  std::vector<uint8_t> rec(sizeof(EVENTLOGRECORD), 0);
  PutText(rec, object->source);
  PutText(rec, computerName);
  Align4(rec);
  size_t sidOffset = rec.size();
  size_t sidLength = 0;
  if (userSid) {
    const auto *sid = static_cast<const uint8_t *>(userSid);
    // A SID takes 8 bytes plus 4 for each sub-authority, counted in byte 1: a count of 5 makes 28
    // bytes. The caller must supply that many, since no length is passed to check against.
    sidLength = 8 + 4 * size_t(sid[1]);
    rec.insert(rec.end(), sid, sid + sidLength);
  }
  size_t stringOffset = rec.size();
  for (WORD i = 0; i < numStrings; ++i) PutText(rec, strings[i]);
  size_t dataOffset = rec.size();
  if (dataSize) {
    const auto *data = static_cast<const uint8_t *>(rawData);
    rec.insert(rec.end(), data, data + dataSize);
  }
  Align4(rec);
  rec.resize(rec.size() + 4);
  if (rec.size() > 0x7FFFFFFF) return Fail(ERROR_INVALID_PARAMETER);
  const uint32_t length = uint32_t(rec.size());

  DWORD st = MakePrivateFolders(Folder());
  if (st != ERROR_SUCCESS) return Fail(st);
  // The mutex covers this process only. The lock file is held from before the log is read until
  // after the record is written, so that two processes do not pick the same number and offset.
  int lockFd = OpenLockFile(Folder() + "/eventlog.lock", &st);
  if (lockFd < 0) return Fail(st);
  st = LockExclusive(lockFd);
  if (st != ERROR_SUCCESS) {
    close(lockFd);
    return Fail(st);
  }
  std::string path = Folder() + "/" + object->log + ".evt";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    DWORD e = Win32ErrorFromErrno(errno);
    close(lockFd);
    return Fail(e);
  }
  std::string bytes;
  st = ReadAll(fd, bytes);
  std::vector<Span> spans = st == ERROR_SUCCESS ? Index(bytes) : std::vector<Span>();
  // The append position and number come from the last intact record: one at offset 84 with length
  // 84 and number 2 gives end 168 and number 3. An empty log starts with number 1.
  size_t end = spans.empty() ? 0 : spans.back().offset + spans.back().length;
  uint32_t number = spans.empty() ? 1 : spans.back().number + 1;
  uint32_t now = uint32_t(WallSeconds());

  // The header is filled in only now because the number depends on the log's contents. Index
  // relies on the length at both ends, the signature at 4 and the number at 8.
  BYTE *const r = rec.data();
  Put32(r, length);
  Put32(r + 4, kEventLogSignature);
  Put32(r + 8, number);
  Put32(r + 12, now);
  Put32(r + 16, now);
  Put32(r + 20, eventId);
  Put16(r + 24, type);
  Put16(r + 26, numStrings);
  Put16(r + 28, category);
  Put16(r + 30, 0);
  Put32(r + 32, 0);
  Put32(r + 36, uint32_t(stringOffset));
  Put32(r + 40, uint32_t(sidLength));
  Put32(r + 44, uint32_t(sidOffset));
  Put32(r + 48, dataSize);
  Put32(r + 52, uint32_t(dataOffset));
  Put32(r + length - 4, length);

  // A damaged tail is cut off, then the record goes behind the last whole one.
  bool ok = st == ERROR_SUCCESS && (end == bytes.size() || ftruncate(fd, off_t(end)) == 0);
  size_t done = 0;
  // pwrite may store only part, so the loop goes on from done. An interrupted call is repeated; a
  // result of 0 counts as failure, or the loop might not end.
  while (ok && done < rec.size()) {
    ssize_t n = pwrite(fd, r + done, rec.size() - done, off_t(end + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  // errno is read before the ftruncate below can overwrite it.
  DWORD error = ok ? ERROR_SUCCESS : (st != ERROR_SUCCESS ? st : Win32ErrorFromErrno(errno));
  // After a failed read, end is 0 although the file may hold records; cutting then would empty the
  // log, hence the test of st.
  if (!ok && st == ERROR_SUCCESS) {
    // Leave no part of the record behind.
    [[maybe_unused]] int rc = ftruncate(fd, off_t(end));
    if (error == ERROR_SUCCESS) error = ERROR_CANTWRITE;
  }
  // Success is reported only once the system has flushed the record to storage.
  if (ok && fsync(fd) != 0) {
    ok = false;
    error = Win32ErrorFromErrno(errno);
  }
  close(fd);
  close(lockFd);
  if (!ok) return Fail(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE OpenEventLogW(const char16_t *server, const char16_t *logName) {
  std::lock_guard<std::mutex> guard(S().mutex);
  if (!logName) return FailNull(ERROR_INVALID_PARAMETER);
  if (!IsLocalServer(server)) return FailNull(ERROR_RPC_S_SERVER_UNAVAILABLE);
  auto *object = new LogObject();
  object->magic = kReaderMagic;
  // No file is opened here, so a log without a file still gets a handle, and sequential reads on
  // it end with ERROR_HANDLE_EOF.
  object->log = LogFileName(logName);
  S().handles.insert(object);
  SetLastError(ERROR_SUCCESS);
  return object;
}

BOOL ReadEventLogW(HANDLE log, DWORD flags, DWORD recordOffset, void *buffer, DWORD bytesToRead,
                   DWORD *bytesRead, DWORD *minBytesNeeded) {
  std::lock_guard<std::mutex> guard(S().mutex);
  LogObject *object = Lookup(log, kReaderMagic);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  bool sequential = flags & EVENTLOG_SEQUENTIAL_READ, seek = flags & EVENTLOG_SEEK_READ;
  bool forwards = flags & EVENTLOG_FORWARDS_READ, backwards = flags & EVENTLOG_BACKWARDS_READ;
  // Each equality refuses both "neither" and "both", so exactly one access mode and one direction
  // must be given.
  if (!bytesRead || !minBytesNeeded || sequential == seek || forwards == backwards ||
      (flags & ~DWORD(0xF)) || (bytesToRead && !buffer))
    return Fail(ERROR_INVALID_PARAMETER);
  *bytesRead = 0;
  *minBytesNeeded = 0;
  std::string bytes;
  DWORD st = ReadLog(object->log, bytes);
  if (st != ERROR_SUCCESS) return Fail(st);
  std::vector<Span> spans = Index(bytes);

  // The first record to give.
  long index = -1;
  // A seek needs the exact record number; a missing one is a bad parameter, not the end of the
  // log.
  if (seek) {
    for (size_t i = 0; i < spans.size(); ++i)
      if (spans[i].number == recordOffset) index = long(i);
    if (index < 0) return Fail(ERROR_INVALID_PARAMETER);
  } else if (!object->started) {
    index = spans.empty() ? -1 : (forwards ? 0 : long(spans.size()) - 1);
  } else if (!object->exhausted) {
    // Comparing instead of matching exactly lets a reader pass over gaps in the numbers. A
    // forwards reader that stopped after record 3 has next 4, so it gets the end of the log until
    // record 4 is added and then goes on with it.
    if (forwards) {
      for (size_t i = 0; i < spans.size() && index < 0; ++i)
        if (spans[i].number >= object->next) index = long(i);
    } else {
      for (size_t i = spans.size(); i-- > 0 && index < 0;)
        if (spans[i].number <= object->next) index = long(i);
    }
  }
  if (index < 0) return Fail(ERROR_HANDLE_EOF);

  const Span &first = spans[size_t(index)];
  // The position is not moved here, so the caller can repeat the call with a buffer of the size
  // reported.
  if (first.length > bytesToRead) {
    *minBytesNeeded = first.length;
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  auto *out = static_cast<uint8_t *>(buffer);
  size_t used = 0;
  long i = index;
  // Packs as many whole records as fit: 200 bytes take two records of 84, and the 32 left over
  // stop the loop. The position follows each copied record, also in a seek read, so a sequential
  // read can go on from there.
  while (i >= 0 && size_t(i) < spans.size() && spans[size_t(i)].length <= bytesToRead - used) {
    const Span &s = spans[size_t(i)];
    std::memcpy(out + used, bytes.data() + s.offset, s.length);
    used += s.length;
    object->started = true;
    object->exhausted = false;
    if (forwards) {
      object->next = s.number + 1;
      ++i;
    } else {
      // The subtraction below would wrap 0 to the highest number and start again at the end of the
      // log; the flag stops that. Once set, sequential reads give the end of the log until a seek
      // read clears it.
      if (s.number == 0) object->exhausted = true;
      object->next = s.number - 1;
      --i;
    }
    if (!forwards && i < 0) object->exhausted = true;
  }
  *bytesRead = DWORD(used);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CloseEventLog(HANDLE log) {
  std::lock_guard<std::mutex> guard(S().mutex);
  LogObject *object = Lookup(log, kReaderMagic);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  S().handles.erase(object);
  delete object;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Open handles stay valid: they hold just a log name and a position, so their next use goes to the
// newly worked out folder.
void EventLogStoreReset() {
  std::lock_guard<std::mutex> guard(S().mutex);
  S().folder.clear();
}

// Builds the path just as ReportEventW and ReadLog do; a null name gives the Application log's
// file.
std::string EventLogFilePath(const char16_t *logName) {
  std::lock_guard<std::mutex> guard(S().mutex);
  return Folder() + "/" + LogFileName(logName) + ".evt";
}

}  // namespace custrel::platform
