// The sets found in a destination folder: one folder per set, or for destinations that make a
// folder per session, several folders whose names end with the session's time
// (" DD.MM.YYYY HH.MM"). Each set holds its folders with their sizes and the backup sessions
// found in them, oldest first, and answers the questions of the host, the storage checks and the
// archive cleaner.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "engine/backupinfo.h"
#include "foundation/filesearcher.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/memblock.h"
#include "foundation/strconv.h"
#include "foundation/wintypes.h"

class CUsedSpaceInformation;

class CUSTREL_API CBackupSetStorageInfo {
 public:
  // One folder of a set.
  struct CUSTREL_API CSession {
    KString Folder;
    uint64_t Size = 0;
    int TimeStamped = 0;
  };

  // The name of the command file that a remote destination hands back to its client.
  static constexpr const char16_t *PRE_BACKUP_COMMANDS_FILE = u"custom_pre_backup_commands.txt";
  static constexpr int TIME_STAMP_LENGTH = 17;

  // Hooks for messages and problems; the returned text is discarded here.
  static CBackupInfo::LogFunc WriteLog;
  static CBackupInfo::LogFunc WriteError;

  explicit CBackupSetStorageInfo(const char16_t *name);
  // Takes the name and the search items; folders, sessions and the used-space record stay the
  // set's own.
  CBackupSetStorageInfo(const CBackupSetStorageInfo &other);
  CBackupSetStorageInfo &operator=(const CBackupSetStorageInfo &other);
  virtual ~CBackupSetStorageInfo();

  const char16_t *GetName() const { return m_Name; }
  int Compare(const CBackupSetStorageInfo &other) const;

  void AddSearchItem(const char16_t *item);
  unsigned GetSearchCount() const { return m_SearchItems.GetReferenceCount(); }
  int FindSearchItem(const char16_t *item) const;

  // The set's entry of the used-space document, which the set owns from then on (the record held
  // before is deleted; null only deletes it). The files of the set take their sizes from its
  // entries of their names.
  void SetUsedSpaceInformation(const CUsedSpaceInformation *record);

  void AddSession(const char16_t *folder, uint64_t size, int timeStamped);
  // Files the entry under the session of the time in its name, with the size that the set's
  // used-space record gives for its name, else its own; 0 when the name holds no time.
  int AddStorageFile(const CFileSearcher::CFileInfo &entry, int archiveNames);
  int AddStorageFile(const char16_t *path, int archiveNames);

  // Reads every folder's entries into sessions and sorts them by date.
  void ReadBackups(int archiveNames);
  void ReadLogFile();
  void FreeLogData();

  // The number of folders.
  unsigned GetSessionCount() const { return m_Folders.GetCount(); }
  DWORD GetBackupCount() const { return m_Sessions.GetCount(); }
  CBackupInfo *GetFirstBackup() { return m_Sessions.GetFirst(); }
  CBackupInfo *GetNextBackup() { return m_Sessions.GetNext(); }
  // The session of exactly that time, made when missing.
  CBackupInfo *GetBackup(const SYSTEMTIME &date);

  // The n-th newest successful full backup (1 the newest); null when there are fewer or n is 0.
  CBackupInfo *GetFullBackup(unsigned n);
  // The full backup that a retention limit reaches: the newest successful full backup on or
  // before the limit's day; only when there is none, the oldest one after it.
  CBackupInfo *GetFullBackup(const SYSTEMTIME &limit);
  unsigned GetBackupType(const SYSTEMTIME &date);
  int64_t GetLastBackupTime() const;

  uint64_t GetUsedSpace() const;
  KString GetSessionSizes() const;
  KString GetDisplayFolderName() const;
  void GetStorageListing(const char16_t *mask, KStringArray &out, DWORD options) const;
  void GetStorageFolders(KStringArray &out) const;
  // 1 when the path lies inside one of the set's folders and has no "." or ".." part: names
  // that a listing gave never address files outside the set.
  int IsInsideSet(const char16_t *path) const;

  unsigned CheckStorage(int database);
  void GetErrorData(unsigned *untimedCatalogs, unsigned *timedCatalogs, unsigned *missingVolumes,
                    unsigned *otherErrors, CDynamicMemoryBlock *text) const;

  // Appends the commands for the client's next backup to the command file of the set's first
  // folder that is not time-stamped, as UTF-8. 0 when there is no such folder, the file cannot
  // be opened, or a path holds a control character (then nothing is written).
  int SavePreBackupCommands(int removeLocalCatalogs, const KStringArray *files);

  static int IsTimeStampedFolderName(const char16_t *name);
  static int IsTimeStampedFileName(const char16_t *path);

  // Formats through the hook (a null hook counts as the default one).
  template <class... Args>
  static KString Format(CBackupInfo::LogFunc hook, const char16_t *format, Args... args) {
    const KFormatArg list[] = {KFormatArg(args)..., KFormatArg()};
    return (hook != nullptr ? hook : CBackupInfo::NullLog)(format, list,
                                                           static_cast<int>(sizeof...(Args)));
  }

 protected:
  static int AddScannedEntry(const CFileSearcher::CFileInfo &entry, void *context);

  KString m_Name;
  CQuickStringSearcher m_SearchItems;
  ClassLinkList2<CSession> m_Folders;
  ClassLinkList2<CBackupInfo> m_Sessions;
  const CUsedSpaceInformation *m_pUsedSpace = nullptr;  // owned
  int m_ArchiveNames = 0;                               // during ReadBackups
};

class CUSTREL_API CBackupSetStorageAttay : public ClassLinkList2<CBackupSetStorageInfo> {
 public:
  CBackupSetStorageAttay();
  // Takes the used-space document and starts with no sets; assignment takes only the document.
  CBackupSetStorageAttay(const CBackupSetStorageAttay &other);
  CBackupSetStorageAttay &operator=(const CBackupSetStorageAttay &other);
  ~CBackupSetStorageAttay() override;

  // The used-space document (not owned; null: none). Folders added from then on take their sizes
  // from the entries of their sets' names, and the sets keep those entries for their files;
  // without an entry, or with a figure of -1, the folder listing measures the folder.
  void SetUsedSpaceInformation(const CUsedSpaceInformation *document) { m_pUsedSpace = document; }

  DWORD GetSize() const { return GetCount(); }
  // The set of that name, made and appended when missing.
  CBackupSetStorageInfo *Get(const char16_t *name);
  CBackupSetStorageInfo *Find(const char16_t *name) const;
  void Sort();

  // The set of a folder (its short name without a time stamp); a folder that holds bytes is
  // added to it.
  CBackupSetStorageInfo *AddFolder(const char16_t *path);
  void ReadBackups(int archiveNames);
  // Every subfolder of root\subfolder as a set folder, then ReadBackups.
  void ReadBackupSetList(const char16_t *root, const char16_t *subfolder, int archiveNames);

 protected:
  const CUsedSpaceInformation *m_pUsedSpace = nullptr;
};
