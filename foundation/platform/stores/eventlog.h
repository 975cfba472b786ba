// The event log: a small store of our own with the behaviour and the numbers of the Win32
// event-log calls that the engine is written against.
//
// Each log is one file "<Log>.evt" of records in the EVENTLOGRECORD layout, one after another,
// oldest first; the logs are "Application", "System" and "Security" (any other log name opens
// the Application log, as Windows does for a log it does not know). The folder is
// CUSTREL_EVENTLOG_DIR when set and non-empty, else "$XDG_CONFIG_HOME/custrel/eventlog" (or
// "~/.config/custrel/eventlog"); missing folders are made with mode 0700, files with 0600.
// A writer holds an exclusive lock on "eventlog.lock" and appends one whole record; a damaged
// tail (a record cut short by a crash) is cut off before the next record is appended, and
// readers never see it.
//
// Only the local computer has an event log: another server name fails with
// RPC_S_SERVER_UNAVAILABLE. Every event source writes to the Application log.
#pragma once

#include <string>

#include "foundation/wintypes.h"

namespace custrel::platform {

constexpr DWORD EVENTLOG_SEQUENTIAL_READ = 0x0001;
constexpr DWORD EVENTLOG_SEEK_READ = 0x0002;
constexpr DWORD EVENTLOG_FORWARDS_READ = 0x0004;
constexpr DWORD EVENTLOG_BACKWARDS_READ = 0x0008;

// The signature in every record's Reserved field ("LfLe").
constexpr DWORD kEventLogSignature = 0x654C664C;

// The fixed part of a record. Behind it: the source name and the computer name (zero-terminated
// UTF-16), the user SID (at a 4-byte boundary), the insertion strings (zero-terminated, from
// StringOffset), the binary data (DataOffset), padding to 4 bytes and a second copy of Length.
struct EVENTLOGRECORD {
  DWORD Length;
  DWORD Reserved;
  DWORD RecordNumber;
  DWORD TimeGenerated;  // seconds since 1970 (UTC)
  DWORD TimeWritten;
  DWORD EventID;
  WORD EventType;
  WORD NumStrings;
  WORD EventCategory;
  WORD ReservedFlags;
  DWORD ClosingRecordNumber;
  DWORD StringOffset;
  DWORD UserSidLength;
  DWORD UserSidOffset;
  DWORD DataLength;
  DWORD DataOffset;
};
static_assert(sizeof(EVENTLOGRECORD) == 56);

// The longest insertion string, in characters.
constexpr size_t kMaxInsertionString = 31839;

HANDLE RegisterEventSourceW(const char16_t *server, const char16_t *sourceName);
BOOL DeregisterEventSource(HANDLE source);
// userSid: a SID in its published layout, or null.
BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD eventId, const void *userSid,
                  WORD numStrings, DWORD dataSize, const char16_t **strings, const void *rawData);

HANDLE OpenEventLogW(const char16_t *server, const char16_t *logName);
// Reads whole records from the handle's position in the given direction (sequential), or from
// record number `recordOffset` (seek), as many as fit. The first one not fitting gives FALSE
// with ERROR_INSUFFICIENT_BUFFER and its size in *minBytesNeeded; the end of the log gives
// ERROR_HANDLE_EOF.
BOOL ReadEventLogW(HANDLE log, DWORD flags, DWORD recordOffset, void *buffer, DWORD bytesToRead,
                   DWORD *bytesRead, DWORD *minBytesNeeded);
BOOL CloseEventLog(HANDLE log);

// Test controls: forget the folder (it is taken from the environment again); the host path of a
// log's file.
void EventLogStoreReset();
std::string EventLogFilePath(const char16_t *logName);

}  // namespace custrel::platform
