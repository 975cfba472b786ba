// IBackupStorageHost: what a destination sees of the set that owns its description. A
// destination needs of its set only its names, its folders, its log, the messages to the host
// that runs it and the set database in the form that may leave the machine; it reaches them
// through this interface and nothing else of the set. The engine implements it for every set
// (engine/setstoragehost.cpp); a test may stand in with a host of its own.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

class CDirInfo;

class CUSTREL_API IBackupStorageHost {
 public:
  // The kinds of line that destinations write into the set's log; the host writes each under
  // the set log's own type word ("ERROR", "WARNING", "REMOVED_FILE", "PATCH_INFO",
  // "DOWNLOADED_FILE").
  enum CLogType : int {
    LOG_ERROR = 0,
    LOG_WARNING = 1,
    LOG_REMOVED_FILE = 2,
    LOG_PATCH_INFO = 3,
    LOG_DOWNLOADED_FILE = 4,
  };

  virtual ~IBackupStorageHost();

  // ---- the set ----
  // The set behind the host, for the callers of the library that hold a description; null for
  // a host that stands in for a set. Destinations never use it.
  virtual CDirInfo *GetBackupSet() = 0;
  // The set's name, which identifies it.
  virtual KString GetSetName() const = 0;
  // The name as the set's catalogs carry it.
  virtual KString GetDisplayDescription() const = 0;

  // ---- folders ----
  // The path of a file of that name in the set's catalog folder.
  virtual KString GetCatalogFN(const char16_t *name) const = 0;
  // The set's disk-label database.
  virtual KString GetDiskLabelsDBFileName() const = 0;
  // Appends the set's local catalog files.
  virtual void GetCatalogFiles(KStringArray &files) const = 0;

  // ---- the log ----
  // One line of the kind; the log's answer (0 when no log is open).
  virtual int WriteToLog(CLogType type, const char16_t *text) = 0;
  // One line of the kind with the text of the host's message.
  virtual int WriteToLog(CLogType type, int messageId) = 0;
  // The message's text, then the output lines behind "> ".
  virtual void WriteMessageWithOutput(CLogType type, int messageId, const KStringArray &output) = 0;

  // ---- messages to the host ----
  // The host's answer to a process message; 1 when no host runs the set.
  virtual unsigned SendProcessMessage(int code, long parameter) = 0;
  // The code with the text's address as parameter.
  virtual unsigned SendTextMessage(int code, const char16_t *text) = 0;
  // An upload status text by message number.
  virtual unsigned SendUploadTextMessage(int messageId) = 0;

  // ---- settings ----
  // Writes the set database of this set as it may go to a destination, without its passwords.
  // 1 when the file was written.
  virtual int SaveWithoutPasswords(const char16_t *file) = 0;

  // ---- remote commands ----
  // Carries out the remote command file that the destination downloaded into that local file,
  // on the set, before a backup. 1 when every command was carried out (the destination then
  // removes the file from its remote folder); 0 otherwise. The host may delete the local file;
  // the destination deletes it in any case. A host that stands in for a set carries out nothing
  // and answers 0, so that the remote file stays for the set it was left for.
  virtual int RunPreBackupCommands(const char16_t *file);

  // ---- the set's run ----
  // Nonzero while a backup or restore of this process runs the set (a destination that cannot
  // open then tries again for a while); a host that stands in for a set answers 0.
  virtual int IsSetRunning() const;
};
