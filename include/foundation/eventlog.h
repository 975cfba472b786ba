// The event log: CEventLogManager registers the product as an event source of the Application
// log and writes events to it; CEventReader reads the records of a log one at a time.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/wintypes.h"

// Event types.
constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// An event source of the Application log. The handle is owned (Close, also from the
// destructor), so the object is neither copied nor assigned.
class CUSTREL_API CEventLogManager {
 public:
  CEventLogManager();
  virtual ~CEventLogManager();
  CEventLogManager(const CEventLogManager &) = delete;
  CEventLogManager &operator=(const CEventLogManager &) = delete;

  // Registers the source below HKEY_LOCAL_MACHINE in the key
  // "SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>" ("EventMessageFile" =
  // the message file, "TypesSupported" = 7) and opens it. The key is written where the caller
  // may write it; without it the source still opens (its events then show without their message
  // texts). 1 when the source is open.
  int Open(const char16_t *sourceName, const char16_t *messageFile);
  // Reports an event whose insertion strings are the non-empty lines of the text (split at each
  // line feed; a carriage return before it stays with its line). 0 when not open.
  int Write(WORD eventId, WORD eventType, const char16_t *text);
  // Deregisters the source when open; returns 1.
  int Close();

  HANDLE hEventSource;  // null when not open
};

// Reads the records of one event log. The handle is owned (Close, also from the destructor), so
// the object is neither copied nor assigned.
class CUSTREL_API CEventReader {
 public:
  // What Read gives of one record.
  class CUSTREL_API CRecord {
   public:
    CRecord();
    CRecord(const CRecord &other);
    CRecord &operator=(const CRecord &other);
    virtual ~CRecord();

    KStringArray Strings;  // the insertion strings, in the record's order
    KString SourceName;
    KString ComputerName;
  };

  CEventReader();
  virtual ~CEventReader();
  CEventReader(const CEventReader &) = delete;
  CEventReader &operator=(const CEventReader &) = delete;

  // Opens a log (server: null for the local computer). forwards non-zero reads from the oldest
  // record on, 0 from the newest back. 1 when open.
  int Open(const char16_t *serverName, const char16_t *logName, int forwards);
  // Reads the next record; 0 at the end of the log or on an error.
  int Read(CRecord &record);
  // Closes the log; its result, or 0 when it was not open.
  int Close();

  HANDLE hEventLog;  // null when not open
  int bForwards;     // non-zero: forwards (1 after construction)
};
