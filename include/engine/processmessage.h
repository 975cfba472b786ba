// IProcessMessageController: the host's callback for a running process of a set. It carries
// status texts, progress, transfer reports and questions; the host cancels a run through it.
// The parameter is a message number, a number, or the address of a text or structure, by code
// (CProcessMessageCode).
#pragma once

#include "custrel_export.h"
#include "foundation/wintypes.h"

// The codes of IProcessMessageController::ProcessMessage, with their parameter and the answer
// the library expects.
enum CProcessMessageCode : int {
  PM_STATUS_TEXT = 0,       // a status text by message number; -1 clears it
  PM_GO_ON = 1,             // may the process go on? 0 cancels it for the rest of the session
  PM_DOWNLOAD_SIZE = 2,     // the size of one chosen file to download (the address of its 64 bits)
  PM_FILE_HANDLED = 3,      // one chosen file was removed from or fetched from the destination
  PM_BYTES_DONE = 4,        // bytes of a plain copy written since the last report (a number)
  PM_QUESTION = 5,          // a yes/no question by message number; nonzero is yes
  PM_ARCHIVES_MISSING = 9,  // archives of a restore are missing (the address of their
                            // KStringArray): 5 goes on without them, 3 gives up, else retry
  PM_SHOW_TEXT = 6,         // a text for the host to show, by message number
  PM_QUEUE_HANDLED = 12,    // the send queue was handled
  PM_SEND_RETRY = 13,       // a send failed; nonzero tries again
  PM_DECODE_RETRY = 14,     // decoding an archive failed; nonzero tries again
  PM_TRANSFER_INFO = 19,    // a destination's transfer of a file, begun or advanced (the
                            // address of its CBackupStorageTransferInfo)
  PM_CATALOG_TEXT = 20,     // a message number while catalog files are fetched
  PM_CATALOG_FETCH = 22,    // a catalog file is fetched from the destination (its name)
  PM_CATALOG_FETCH_FAILED = 23,  // a catalog file could not be fetched (its name)
  PM_DOWNLOAD_EXISTS = 26,       // a download target exists: 0 skip, 1 stop, 3 overwrite all, ...
  PM_UPLOAD_TEXT = 27,           // an upload status text by message number
  PM_QUEUE_CHOICE = 30,          // what to do with queued archives (the address of the choice)
  PM_DOWNLOAD_TRANSFER = 35,     // PM_TRANSFER_INFO of a file downloaded for the version history
  PM_DOWNLOAD_RETRY = 36,        // a download failed (the error lines); nonzero tries again
  PM_KEEP_LOG_COPY = 40,         // a copy of the mailed log to the destination? 2 is yes
  PM_KEEP_ZIPPED_LOG = 41,    // the zipped copy of a long log rather than the plain one? 2 is yes
  PM_EXCHANGE_QUESTION = 42,  // text message: a question of an Exchange run; 1 goes on
  PM_SET_TEXT = 101,          // a text of the set's run by message number (an Oracle backup's)
  PM_TABLESPACE = 102,        // a tablespace enters backup mode (its name)
  PM_TRANSFER_START = 103,    // an archive's transfer begins (the item's address)
  PM_TRANSFER_END = 104,      // an archive's transfer ended (the item's address)
  PM_PROGRESS_TEXT = 105,     // a progress text by message number; -1 clears it
  PM_COUNTDOWN = 106,         // progress of a database item that carries a countdown
  PM_TRANSFER_PERCENT = 107,  // a new percentage of an archive's transfer (the item's address)
  PM_RESTORE_TEXT = 201,      // a restore text at indent level 0; level n is 201 + n
  PM_VOLUME_NOT_RESTORED = 205,  // a volume could not be restored; the host may ask for a retry
  PM_RECOVERY_SCRIPT = 206,      // the recovery script of a database, as text
  PM_SQL_RESTORE_TEXT = 208,     // a message of a SQL Server restore to show
  PM_TARGET_OPEN_FAILED = 210,   // a restore target cannot be opened (the address of its file
                                 // record): 0 tries again
  PM_RESTORED_ARCHIVES = 211,    // the archives that a restore put back (the address of their
                                 // KStringArray)
  PM_SITE_RESTORED = 212,        // one restored SharePoint site file (its file record's address)
  PM_FOLDER_NOTICE = 213,        // text message: a notice with a folder's path
  PM_RESTORE_FOLDER = 214,       // the temporary restore folder (its KString's address): 0 does
                                 // not restore
  PM_RESTORE_FOLDER_DONE = 215,  // the restore folder is no longer needed: 1 lets the engine
                                 // delete it
  PM_FARM_RESTORE = 216,         // one SharePoint farm restore's properties (their address): 0
                                 // stops the farm restore
  PM_SAVE_QUESTION = 217,        // text message: a question whether to save a stream to a file
  PM_SQL_RESTORE_RETRY = 218,    // a retry question of a SQL Server restore
};

// The parameter of PM_STATUS_TEXT and PM_PROGRESS_TEXT that clears the text.
inline constexpr long PM_CLEAR_TEXT = -1;

// The host's answers to PM_ARCHIVES_MISSING; any other answer tries again.
enum CArchivesMissingAnswer : unsigned {
  PM_MISSING_GIVE_UP = 3,  // the restore gives up
  PM_MISSING_GO_ON = 5,    // the restore goes on without the missing archives
};

class CUSTREL_API IProcessMessageController {
 public:
  IProcessMessageController() = default;
  IProcessMessageController(const IProcessMessageController &) = default;
  IProcessMessageController &operator=(const IProcessMessageController &) = default;

  // The one operation: the host's answer to the message.
  virtual unsigned ProcessMessage(int code, long parameter) = 0;

 protected:
  // Not deleted through the interface: the host owns its controllers.
  ~IProcessMessageController() = default;
};
