// CBackupStorageUser: one account of a web console that keeps its users' backup archives below
// one root folder. The console keeps each account as small ANSI key=value files in the root
// ("<user>.info", "<user>.infoex", "<user>.infoaccount"); the library reads the list of users,
// makes a user's files from a template, keeps the account information, checks names and
// addresses, and checks an account: the space it uses, a warning mail when it passes its
// threshold, the storage of its sets, the removal of old archives and the "attrib +A" lines of
// the files its catalogs name. Every message goes to the host through the two hooks WriteLog
// and WriteError.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "engine/backupinfo.h"
#include "engine/backupsetstorage.h"
#include "engine/usedspace.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"
#include "services/report.h"

class CUSTREL_API CBackupStorageUser {
 public:
  // The warning mail of an account that uses much of its quota.
  struct CUSTREL_API CDiskQuotaWarning {
    KString Recipients;   // separated by ';'
    uint64_t Size = 0;    // the threshold in bytes; 0: no warning
    KString MessagePath;  // the message template
    KString Subject;
  };

  // The folders below the home folder that hold the account's sets: file sets below the
  // product's abbreviation, database sets below "hotcopy".
  static constexpr const char16_t *FILE_SETS_FOLDER = u"ov";
  static constexpr const char16_t *DATABASE_SETS_FOLDER = u"hotcopy";
  // The named lock under which templates are expanded (global, waited for without limit).
  static constexpr const char16_t *SAVE_LOCK_NAME = u"BrunvikWebConsoleSaveUserLock";
  // The longest template line and account information line that are read.
  static constexpr int TEMPLATE_LINE_LIMIT = 50000;
  static constexpr int ACCOUNT_LINE_LIMIT = 10240;

  // Hooks for progress texts and problems (format and arguments); both start as
  // CBackupInfo::NullLog, which answers "NO LOG FUNCTION DEFINED".
  static CBackupInfo::LogFunc WriteLog;
  static CBackupInfo::LogFunc WriteError;
  // When the host's storage run started: the time of MakeTimedFileName and of the removal rules.
  static SYSTEMTIME StartTime;

  CBackupStorageUser();
  // A copy takes the account's fields and the used-space record (not owned); its set lists take
  // the record but hold no sets until ReadBackupSets. An assignment drops the sets it held.
  CBackupStorageUser(const CBackupStorageUser &other) = default;
  CBackupStorageUser &operator=(const CBackupStorageUser &other);
  virtual ~CBackupStorageUser();

  const KString &GetUserNameW() const { return m_UserName; }
  const KString &GetPassword() const { return m_Password; }
  const KString &GetEMail() const { return m_EMail; }
  const KString &GetHomeFolder() const { return m_HomeFolder; }
  uint64_t GetSize() const { return m_UsedBytes; }
  // The quota in units of 1,024 bytes (0: none).
  uint64_t GetLimit() const { return m_Quota; }
  const KString &GetRemovalInfo() const { return m_RemovalInfo; }
  const KString &GetRemovalFolder() const { return m_RemovalFolder; }
  const CDiskQuotaWarning &GetDiskQuotaWarning() const { return m_DiskQuota; }
  const KString &GetInfoPath() const { return m_InfoPath; }
  CBackupSetStorageAttay &GetFileSets() { return m_FileSets; }
  CBackupSetStorageAttay &GetDatabaseSets() { return m_DatabaseSets; }

  // Home = the folder with a trailing backslash, user name = its last component.
  void Init(const char16_t *folder);
  void Init(const char16_t *name, const char16_t *password, const char16_t *email);

  // Reads the configuration file ("ROOT_FOLDER", "LOG_FILENAME") and appends the users of the
  // root's info files and, unless infoFilesOnly, of its subfolders (a folder only where no info
  // file named that user). 1, or 0 on a configuration error.
  static int ReadUserList(const char16_t *configPath, ClassLinkList2<CBackupStorageUser> &users,
                          KString &logFileName, int infoFilesOnly);
  // One account from its info file and, where there is one, its infoex file. 0 when the info
  // file cannot be read.
  int LoadInfo(const char16_t *infoPath);
  // An account without files: name and home from the folder, no quota. Always 1.
  int LoadInfoFromFolder(const char16_t *folder);

  // Makes the user's files from a template under the named lock: "DATA_FOLDER=" lines set the
  // home folder, "SAVE_FILE=<path>|<content>" lines name files below the root. The macros
  // $(ROOT), $(HOME), $(USERNAME), $(PASSWORD), $(EMAIL), $(N) (a line feed) and $(<extra name>)
  // are replaced in one pass: text that a value inserts is never read as a macro. The user
  // name and address are checked and a value holding a line break or "$(" is refused before
  // anything is written; so is a template line that is not understood, a file outside the
  // root or content that the ANSI code page cannot hold. A failure leaves every file as it was
  // before the call. 1 on success.
  int Save(const char16_t *templatePath, const char16_t *root, const KStringArray &extraNames,
           const KStringArray &extraValues);

  // The account information file (the info file's path followed by "account"): appends its
  // pairs; 1 when at least one was read.
  int GetAcccountInformation(KStringArray &names, KStringArray &values) const;
  // Rewrites the account information file with the pairs (names in upper case); with merge the
  // pairs already there are kept and a given name replaces the value of its row. Names that are
  // empty or hold '=', values with a line break, text outside the ANSI code page and lines that
  // the reader would not give back whole are refused before anything is written. 1 on success.
  int SaveAcccountInformation(int merge, const KStringArray &names, const KStringArray &values);

  // A user name: at least 2 characters, none of \ / . * ? < > : " | = + - and no control
  // character.
  static int CheckName(const char16_t *name);
  // An address: a local part of the characters RFC 5322 allows in an atom (dots only between
  // them, at most 64), '@', and a domain of at least two labels of letters, digits and inner
  // hyphens (at most 63 each, 253 in all).
  static int CheckEmail(const char16_t *address);
  int CheckEmail() const { return CheckEmail(m_EMail); }

  // The name cut at its last '.', followed by the format filled with year, month, day, hour,
  // minute and second of StartTime.
  static KString MakeTimedFileName(const char16_t *name, const char16_t *format);

  // The used-space record of the account (not owned; null: measure the home folder), handed to
  // both set lists.
  void SetUsedSpaceInformation(const CUsedSpaceInformation *record);
  // Reads the sets below the home folder, works out the used bytes and reports every other
  // object of the home folder.
  void ReadBackupSets();
  // The check of the account: its sets, a log line of its space, the warning mail, every set's
  // storage check (added to problems), the report, and the sets' log data freed again.
  void Test(unsigned &problems, IBackupReport *report, const CEmailInfo &mail);

  // The session from which on the set's sessions stay under the removal rules; null when the
  // rules keep everything.
  CBackupInfo *GetFirstUpToDateBackup(CBackupSetStorageInfo *set);
  // Moves an archive below the removal folder (keeping its path below the home folder), or
  // deletes it when the removal folder begins with "PERMANENT_REMOVE". Only a path without "."
  // or ".." parts inside the home folder, reached through no symbolic link of a folder, is
  // acted on. An empty path gives 1 at once.
  int MoveOldBackupArchive(const char16_t *path);
  // MoveOldBackupArchive for the session's catalog, files and logs; a short HTML text for the
  // console.
  KString MoveOldBackupArchives(CBackupSetStorageInfo *set, CBackupInfo *session);
  // Logs the "attrib +A" lines of every catalog of a set that has search items.
  void FindCatFiles(CBackupSetStorageInfo *set);

 protected:
  // Mails the warning when the used bytes reached the threshold.
  void SendDiskQuotaEmail(const CEmailInfo &mail);
  // Appends an empty line, "REM <catalog>" and one "attrib +A "<name>"" line per file of the
  // catalog (without a set: no registry keys and folders; with a set: its search items only),
  // each once. A name holding '"', '&', '%' or a control character gives no line (it could
  // change the command) and is reported. 0 when the catalog cannot be read whole.
  static int ReadCatFile(const char16_t *catalogPath, KStringArray &lines,
                         CBackupSetStorageInfo *set);

  // The number of days the removal rules give the set (0: keep everything).
  int GetRemovalDays(const char16_t *setName) const;
  // The canonical form of an archive path when the removal may act on it; else empty.
  KString GetRemovablePath(const char16_t *path) const;

  CBackupSetStorageAttay m_FileSets;
  CBackupSetStorageAttay m_DatabaseSets;
  KString m_UserName;
  KString m_Password;
  KString m_HomeFolder;
  KString m_EMail;
  uint64_t m_Quota = 0;
  uint64_t m_UsedBytes = 0;
  KString m_RemovalInfo;
  KString m_RemovalFolder;
  CDiskQuotaWarning m_DiskQuota;
  KString m_InfoPath;
  const CUsedSpaceInformation *m_pUsedSpace = nullptr;  // not owned
};
