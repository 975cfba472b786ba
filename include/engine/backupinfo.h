// CBackupInfo: one backup session found in a destination folder: its archives, volumes, session
// catalog or file catalogs and logs, their total size, a summary of its logs with flags, and the
// problems found when the session is examined. The session's time is read from its file names.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/memblock.h"
#include "foundation/wintypes.h"

class CUSTREL_API CBackupInfo {
 public:
  // A host function that formats a problem or message (Windows-style format and its arguments).
  using LogFunc = KString (*)(const char16_t *format, const KFormatArg *args, int count);

  // Flags of the log information.
  enum : int {
    LOG_ERROR = 0x2,
    LOG_WARNING = 0x4,
    LOG_MISSING = 0x8,
    LOG_INCREMENTAL = 0x10,
    LOG_FULL = 0x20,
    LOG_OFB = 0x40,
    LOG_VERSION_HISTORY = 0x80,
    LOG_PROCESSED = 0x100,
  };

  struct CUSTREL_API CLocgInfo {
    CLocgInfo() = default;
    CLocgInfo(const CLocgInfo &other);
    CLocgInfo &operator=(const CLocgInfo &other);
    ~CLocgInfo();

    KStringArray LogFiles;
    KString Version;
    CDynamicMemoryBlock *pLogData = nullptr;  // owned; ANSI text ending in two zero bytes
    int Flags = 0;
  };

  // Formats every problem text; the returned text is what is kept.
  static LogFunc WriteError;
  // The default hook: "NO LOG FUNCTION DEFINED" whatever it is given.
  static KString NullLog(const char16_t *format, const KFormatArg *args, int count);

  explicit CBackupInfo(const SYSTEMTIME &date);
  CBackupInfo(const CBackupInfo &other) = default;
  CBackupInfo &operator=(const CBackupInfo &other) = default;
  virtual ~CBackupInfo();

  // By date, to the minute.
  int Compare(const CBackupInfo &other) const;
  void AddFile(const char16_t *path, int isLog, int isCatalog, int64_t size);
  void AddError(const char16_t *text);
  // "YYYYMMDD_hhmm".
  KString GetBackupTime() const;

  const SYSTEMTIME &GetDate() const { return m_Date; }
  const KStringArray &GetFiles() const { return m_Files; }
  const KStringArray &GetFileCatalogs() const { return m_FileCatalogs; }
  const KString &GetDatabaseCatalog() const { return m_DatabaseCatalog; }
  const CLocgInfo &GetLogInfo() const { return m_LogInfo; }
  const KStringArray &GetErrors() const { return m_Errors; }
  const KStringArray &GetCatalogsWithoutArchives() const { return m_CatalogsWithoutArchives; }
  // The log summary as ANSI text, or null before ReadLogFile.
  const char *GetLogData() const;
  uint64_t GetUsedSize() const { return m_UsedSize; }

  // Builds the log summary and the flags once.
  int ReadLogFile();
  // ReadLogFile when the session falls on that day and time; else 0.
  int HasLogData(const SYSTEMTIME &date);
  void ClearLogData();

  // The number of problems found (catalogs without archives, or archive lines whose volumes are
  // not all present).
  unsigned CheckStorage(int database);
  void GetErrorData(unsigned *untimedCatalogs, unsigned *timedCatalogs, unsigned *missingVolumes,
                    unsigned *otherErrors, CDynamicMemoryBlock *text) const;

  // The session time of a file from its name; see the forms in the source.
  static int GetBackupDate(const char16_t *path, int archiveNames, SYSTEMTIME &date, int &isLog,
                           int &isCatalog);
  static unsigned GetNewLogType(unsigned a, unsigned b);
  // The parent folder and the file name.
  static const char16_t *GetShortName(const char16_t *path);
  // Writes the text as ANSI, appended or replacing the file; 0 when it cannot be opened.
  static int SaveFileData(const char16_t *path, const char16_t *text, int append);

  // Formats through the WriteError hook.
  template <class... Args>
  static KString Problem(const char16_t *format, Args... args) {
    const KFormatArg list[] = {KFormatArg(args)..., KFormatArg()};
    return (WriteError != nullptr ? WriteError : NullLog)(format, list,
                                                          static_cast<int>(sizeof...(Args)));
  }

 protected:
  static int ReadBackupDate(const char16_t *path, int archiveNames, SYSTEMTIME &date, int &isLog,
                            int &isCatalog);
  int ParseLogFile(const char16_t *path);
  unsigned CheckFileBackup();
  unsigned CheckDravonelBackup();
  void InitBackupStatus();
  void AppendSummary(const KString &text);

  SYSTEMTIME m_Date{};
  KString m_DatabaseCatalog;
  KStringArray m_Files;
  KStringArray m_FileCatalogs;
  CLocgInfo m_LogInfo;
  KStringArray m_CatalogsWithoutArchives;
  KStringArray m_Errors;
  uint64_t m_UsedSize = 0;
};
