/*
 * Writes events to the application event log under a registered source, and reads event records
 * back from a log. The writer must be opened before it can write; opening also enters the source
 * in the registry, and a text is then split at line breaks into the strings of one event. The
 * reader steps through a log in the direction chosen at its opening, copying the names and strings
 * out of one raw record per call. Both classes own one handle, which is released by Close, by a
 * new Open and by the destructor.
 */
#include "foundation/eventlog.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/eventlog.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/registry.h"

namespace pf = custrel::platform;

namespace {

// A zero-terminated UTF-16 text at offset in the record, read no further than limit.
KString TextAt(const uint8_t *record, size_t offset, size_t limit, size_t *next) {
  // Text that starts at 56 and reads "AB" has its terminator at 60, so two units are copied and
  // next becomes 62, where a following text would start. Without a terminator the text ends at
  // limit, and next is limit as well.
  KString text;
  if (offset >= limit) {
    if (next) *next = limit;
    return text;
  }
  size_t end = offset;
  while (end + 1 < limit && (record[end] | record[end + 1]) != 0) end += 2;
  size_t count = (end - offset) / 2;
  // Copied bytewise into aligned storage, because offset may fall on any byte of the record.
  std::u16string units(count, u'\0');
  if (count) std::memcpy(units.data(), record + offset, count * 2);
  text = units.c_str();
  if (next) *next = end + 2 <= limit ? end + 2 : limit;
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CEventLogManager

CEventLogManager::CEventLogManager() : hEventSource(nullptr) {}

CEventLogManager::~CEventLogManager() { Close(); }

int CEventLogManager::Open(const char16_t *sourceName, const char16_t *messageFile) {
  Close();  // a source held already is not leaked
  if (!sourceName || !*sourceName) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  KString keyName;
  keyName.Format(u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s", sourceName);
  HKEY key = nullptr;
  if (ruOpenKey(HKEY_LOCAL_MACHINE, keyName, &key, 3, KEY_ALL_ACCESS)) {
    // A null messageFile is stored as an empty value, which replaces one left from an earlier
    // opening.
    ruSetValue(key, u"EventMessageFile", messageFile ? messageFile : u"");
    ruSetIntValue(key, u"TypesSupported", 7);
    pf::RegCloseKey(key);
  }
  // Without the machine-wide key (a caller who may not write there) the source still opens:
  // its events are kept, only their message texts cannot be found.
  hEventSource = pf::RegisterEventSourceW(nullptr, sourceName);
  return hEventSource != nullptr;
}

int CEventLogManager::Write(WORD eventId, WORD eventType, const char16_t *text) {
  if (!hEventSource) return 0;
  KStringArray lines;
  if (text) {
    const char16_t *start = text;
    for (const char16_t *p = text;; ++p) {
      if (*p == u'\n' || *p == 0) {
        // Empty lines are left out: "a\n\nb" gives the two strings "a" and "b". Null or empty text
        // gives an event without strings.
        if (p > start) lines.Add(std::u16string(start, size_t(p - start)).c_str());
        if (*p == 0) break;
        start = p + 1;
      }
    }
  }
  // The number of strings is passed on as a WORD, so a larger count would be cut.
  if (lines.GetSize() > 0xFFFF) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  // These pointers are borrowed from lines, which must stay alive and unchanged until the event
  // has been reported.
  std::vector<const char16_t *> strings(size_t(lines.GetSize()));
  for (int i = 0; i < lines.GetSize(); ++i) strings[size_t(i)] = lines.GetData()[i];
  return pf::ReportEventW(hEventSource, eventType, 0, eventId, nullptr, WORD(strings.size()), 0,
                          strings.empty() ? nullptr : strings.data(), nullptr)
             ? 1
             : 0;
}

int CEventLogManager::Close() {
  if (hEventSource) pf::DeregisterEventSource(hEventSource);
  hEventSource = nullptr;
  return 1;
}

// ---------------------------------------------------------------------------------------------
// CEventReader

CEventReader::CRecord::CRecord() = default;
CEventReader::CRecord::CRecord(const CRecord &other) = default;
CEventReader::CRecord &CEventReader::CRecord::operator=(const CRecord &other) = default;
CEventReader::CRecord::~CRecord() = default;

CEventReader::CEventReader() : hEventLog(nullptr), bForwards(1) {}

CEventReader::~CEventReader() { Close(); }

int CEventReader::Open(const char16_t *serverName, const char16_t *logName, int forwards) {
  Close();  // a log held already is not leaked
  bForwards = forwards;
  hEventLog = pf::OpenEventLogW(serverName, logName);
  return hEventLog != nullptr;
}

int CEventReader::Read(CRecord &record) {
  if (!hEventLog) {
    pf::SetLastError(pf::ERROR_INVALID_HANDLE);
    return 0;
  }
  const DWORD flags = pf::EVENTLOG_SEQUENTIAL_READ |
                      (bForwards ? pf::EVENTLOG_FORWARDS_READ : pf::EVENTLOG_BACKWARDS_READ);
  uint64_t empty = 0;
  DWORD read = 0, needed = 0;
  // A read with no room is expected to fail and to tell the size needed. Any other outcome, the
  // end of the log among them, returns 0 and leaves the last error for the caller. The read
  // position stays put, so the second call fetches the same record.
  if (pf::ReadEventLogW(hEventLog, flags, 0, &empty, 0, &read, &needed) ||
      pf::GetLastError() != pf::ERROR_INSUFFICIENT_BUFFER || needed < sizeof(pf::EVENTLOGRECORD))
    return 0;
  // Whole 8-byte units keep the record aligned: 57 bytes take 8 units, or 64 bytes.
  std::vector<uint64_t> storage((needed + 7) / 8);
  auto *bytes = reinterpret_cast<uint8_t *>(storage.data());
  if (!pf::ReadEventLogW(hEventLog, flags, 0, bytes, needed, &read, &needed) ||
      read < sizeof(pf::EVENTLOGRECORD))
    return 0;
  pf::EVENTLOGRECORD head;
  std::memcpy(&head, bytes, sizeof head);
  // Every offset the record states is kept within the record.
  size_t limit = head.Length < read ? head.Length : read;
  size_t next = 0;
  // The source name follows the fixed header directly and the computer name follows the source
  // name, so the first call has to find where the second starts.
  record.SourceName = TextAt(bytes, sizeof head, limit, &next);
  record.ComputerName = TextAt(bytes, next, limit, nullptr);
  record.Strings.RemoveAll();
  size_t offset = head.StringOffset;
  // Each call moves offset to the next string. The loop ends at the record's end even if
  // NumStrings promises more.
  for (WORD i = 0; i < head.NumStrings && offset < limit; ++i)
    record.Strings.Add(TextAt(bytes, offset, limit, &offset));
  return 1;
}

int CEventReader::Close() {
  // Unlike the writer's Close, this returns 0 when nothing is open.
  if (!hEventLog) return 0;
  int result = pf::CloseEventLog(hEventLog) ? 1 : 0;
  hEventLog = nullptr;
  return result;
}
