// One backup session found in a destination folder.
#include "engine/backupinfo.h"

#include "engine/backupsetstorage.h"
#include "engine/catalog.h"
#include "engine/logreader.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"

namespace {

using CStr = const char16_t *;

// Just the prefix's length is compared, so whatever follows it in the text does not matter.
bool BeginsNoCase(CStr text, CStr prefix) {
  int n = 0;
  while (prefix[n] != 0) ++n;
  return CompareStringsNoCaseLen(text, prefix, static_cast<unsigned>(n)) == 0;
}

bool EndsNoCase(CStr text, CStr suffix) {
  int t = 0, s = 0;
  while (text[t] != 0) ++t;
  while (suffix[s] != 0) ++s;
  // The length test comes first because a text shorter than the suffix would put the pointer
  // before its start.
  return t >= s && CompareStringsNoCase(text + t - s, suffix) == 0;
}

// A text shorter than the prefix fails at its terminating zero, so nothing behind it is read.
// ParseLogFile relies on this when it looks at the character after a match.
bool Begins(CStr text, CStr prefix) {
  for (int i = 0; prefix[i] != 0; ++i)
    if (text[i] != prefix[i]) return false;
  return true;
}

int Length(CStr text) {
  int n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// A stamp YYYYMMDD_hhmm at the text: every field digits.
bool ReadStamp(CStr stamp, SYSTEMTIME &date) {
  auto field = [stamp](int at, int count, WORD &out) {
    return custrel::FixedDecimal(stamp + at, count, out);
  };
  // All 13 characters must exist before the fields are read at fixed offsets. "20240131_0230"
  // gives 2024, 1, 31, 2 and 30; whatever follows, such as seconds, is ignored.
  for (int i = 0; i < 13; ++i)
    if (stamp[i] == 0) return false;
  return field(0, 4, date.wYear) && field(4, 2, date.wMonth) && field(6, 2, date.wDay) &&
         field(9, 2, date.wHour) && field(11, 2, date.wMinute);
}

bool IsFullBackupList(CStr shortName) {
  return BeginsNoCase(shortName, u"full_backup_") && EndsNoCase(shortName, u".txt");
}

// The first archive name of a session catalog's list.
KString FirstArchiveOfCatalog(CStr path) {
  COracleCatalogFile catalog;
  // An unreadable catalog and one without entries both give an empty name, which ReadBackupDate
  // takes as "no date".
  if (catalog.Load(path) == 0) return KString();
  COracleBackedUpFileInfo *first = catalog.GetFirstBackedFile();
  return first != nullptr ? first->ArchiveName : KString();
}

// The summary's text is ANSI; the two zero bytes at its end are kept there between appends.
void Terminate(CDynamicMemoryBlock &block) { block.AppendNull(); }

void Unterminate(CDynamicMemoryBlock &block) {
  // Takes off the two bytes Terminate added, so it must be called on a terminated block. The size
  // test keeps an empty block from wrapping below zero.
  if (block.GetSize() >= 2) block.SetFilledSize(block.GetSize() - 2);
}

}  // namespace

CBackupInfo::LogFunc CBackupInfo::WriteError = CBackupInfo::NullLog;

KString CBackupInfo::NullLog(const char16_t *, const KFormatArg *, int) {
  return KString(u"NO LOG FUNCTION DEFINED");
}

// ---- the log information ----

CBackupInfo::CLocgInfo::CLocgInfo(const CLocgInfo &other)
    : LogFiles(other.LogFiles), Version(other.Version), Flags(other.Flags) {
  // Each object deletes its own block in the destructor, so the data is duplicated and not shared.
  if (other.pLogData != nullptr) pLogData = new CDynamicMemoryBlock(*other.pLogData);
}

CBackupInfo::CLocgInfo &CBackupInfo::CLocgInfo::operator=(const CLocgInfo &other) {
  if (this == &other) return *this;
  // The copy is made before the old block is deleted: if the allocation throws, this object still
  // holds its former data.
  CDynamicMemoryBlock *copy =
      other.pLogData != nullptr ? new CDynamicMemoryBlock(*other.pLogData) : nullptr;
  delete pLogData;
  pLogData = copy;
  LogFiles = other.LogFiles;
  Version = other.Version;
  Flags = other.Flags;
  return *this;
}

CBackupInfo::CLocgInfo::~CLocgInfo() { delete pLogData; }

// ---- the session ----

CBackupInfo::CBackupInfo(const SYSTEMTIME &date) : m_Date(date) {}

CBackupInfo::~CBackupInfo() = default;

int CBackupInfo::Compare(const CBackupInfo &other) const {
  return KDateUtil::CompareDates(m_Date, other.m_Date, 0);
}

// The log flag wins over the catalog flag, and a file with neither is an archive. A second catalog
// replaces the first and leaves an error; the size is added for every kind.
void CBackupInfo::AddFile(const char16_t *path, int isLog, int isCatalog, int64_t size) {
  if (path == nullptr) path = u"";
  if (isLog != 0) {
    m_LogInfo.LogFiles.Add(path);
  } else if (isCatalog != 0) {
    if (!m_DatabaseCatalog.IsEmpty())
      m_Errors.Add(
          Problem(u"Duplicate OFC file %s, %s", path, static_cast<CStr>(m_DatabaseCatalog)));
    m_DatabaseCatalog = path;
  } else {
    m_Files.Add(path);
    // An archive other than the full backup list proves that something was processed. ReadLogFile
    // uses the flag to tell an empty full backup from a good one.
    if (!IsFullBackupList(GetShortFileName(path))) m_LogInfo.Flags |= LOG_PROCESSED;
  }
  m_UsedSize += static_cast<uint64_t>(size);
}

// Adds no terminator; the caller must have removed the old one and must set a new one afterwards.
void CBackupInfo::AppendSummary(const KString &text) {
  if (m_LogInfo.pLogData == nullptr) m_LogInfo.pLogData = new CDynamicMemoryBlock(0, 10240);
  m_LogInfo.pLogData->AppendANSIString(text);
}

void CBackupInfo::AddError(const char16_t *text) {
  if (text == nullptr) text = u"";
  // The terminator is taken off, the text added and the terminator set again; otherwise a reader
  // of the summary would stop at the old zeros and miss the new line. Before the logs are read
  // there is no summary, and the text goes to m_Errors alone.
  if (m_LogInfo.pLogData != nullptr) {
    Unterminate(*m_LogInfo.pLogData);
    AppendSummary(KString(u"\r\n") + text);
    Terminate(*m_LogInfo.pLogData);
  }
  m_LogInfo.Flags |= LOG_ERROR;
  m_Errors.Add(text);
}

KString CBackupInfo::GetBackupTime() const {
  KString text;
  text.Format(u"%04d%02d%02d_%02d%02d", m_Date.wYear, m_Date.wMonth, m_Date.wDay, m_Date.wHour,
              m_Date.wMinute);
  return text;
}

// The pointer leads into the summary block itself, so it must not be used after ClearLogData or a
// further append. It is null until a summary exists.
const char *CBackupInfo::GetLogData() const {
  return m_LogInfo.pLogData != nullptr
             ? reinterpret_cast<const char *>(m_LogInfo.pLogData->GetData())
             : nullptr;
}

// ---- the logs ----

int CBackupInfo::ReadLogFile() {
  // The block doubles as the mark that the logs were read, so a second call costs nothing. After
  // ClearLogData the next call parses them again, adding to the flags already set.
  if (m_LogInfo.pLogData != nullptr) return 1;
  m_LogInfo.pLogData = new CDynamicMemoryBlock(0, 10240);
  m_LogInfo.LogFiles.SortFilenames();
  for (int i = 0; i < m_LogInfo.LogFiles.GetSize(); ++i) ParseLogFile(m_LogInfo.LogFiles[i]);
  if (m_LogInfo.LogFiles.GetSize() == 0)
    m_LogInfo.pLogData->AppendANSIString("ERROR\tBackup session has no log file.");
  Terminate(*m_LogInfo.pLogData);
  // A full backup that processed no file did not succeed.
  if ((m_LogInfo.Flags & LOG_FULL) != 0 && (m_LogInfo.Flags & LOG_PROCESSED) == 0)
    m_LogInfo.Flags |= LOG_ERROR;
  return 1;
}

int CBackupInfo::ParseLogFile(const char16_t *path) {
  CLogFileReader reader;
  // A log that cannot be opened sets LOG_MISSING, not LOG_ERROR, and ReadLogFile goes on with the
  // next one.
  if (reader.Open(path) == 0) {
    m_Errors.Add(Problem(u"Cannot open log file %s", path));
    m_LogInfo.Flags |= LOG_MISSING;
    return 0;
  }
  KString header;
  header.Format(u"PARSING LOG FILE: %s\n", GetShortName(path));
  AppendSummary(header);
  // The position in this table is the case number in the switch below, and the search loop's bound
  // of 9 is its length; the three must change together.
  static const CStr kTypes[] = {u"ERROR",
                                u"WARNING",
                                u"SKIP WAIT",
                                u"OFB",
                                u"VH_DELETE_ARCHIVE_ERROR",
                                u"SENT FILE",
                                u"VH_DELETE_ARCHIVE_OK",
                                u"BACKUP_STAT",
                                u"BEGIN"};
  KString line;
  while (reader.ReadLine(line) != 0) {
    line.TrimRight(u'\r');
    CStr text = line;
    int type = -1;
    CStr rest = nullptr;
    for (int t = 0; t < 9 && type < 0; ++t) {
      const int n = Length(kTypes[t]);
      // The tab must follow the word directly, so "BEGINNING" is not taken for "BEGIN". A line
      // "BEGIN, tab, Full backup - ..." becomes type 8 and sets LOG_FULL.
      if (Begins(text, kTypes[t]) && text[n] == u'\t') {
        type = t;
        rest = text + n + 1;
      }
    }
    // A "[time] " stamp may stand before the text.
    if (rest != nullptr && rest[0] == u'[') {
      // Skips to the text after the first "] ". When there is none, as in a message that is just
      // "[00000001]", the text stays whole, and case 3 depends on that.
      for (CStr p = rest; *p != 0; ++p) {
        if (p[0] == u']' && p[1] == u' ') {
          rest = p + 2;
          break;
        }
      }
    }
    bool keep = true;
    switch (type) {
      case 0: m_LogInfo.Flags |= LOG_ERROR; break;
      case 1: m_LogInfo.Flags |= LOG_WARNING; break;
      // Kept in the summary, but it does not change the session's state.
      case 2: break;
      case 3:
        // The prefix has 10 characters, so a zero at index 10 means the message is exactly this
        // text. Such a line is dropped and does not set LOG_OFB.
        if (Begins(rest, u"[00000001]") && rest[10] == 0)
          keep = false;
        else
          m_LogInfo.Flags |= LOG_OFB;
        break;
      case 4:
      case 6: m_LogInfo.Flags |= LOG_VERSION_HISTORY; break;
      case 5: keep = false; break;
      case 7:
        // The stored text includes the word "VERSION:", and a later line, also from a later log,
        // replaces an earlier one.
        if (Begins(rest, u"VERSION:"))
          m_LogInfo.Version = rest;
        else if (Begins(rest, u"Processed files -"))
          m_LogInfo.Flags |= LOG_PROCESSED;
        break;
      case 8:
        if (Begins(rest, u"Incremental backup -"))
          m_LogInfo.Flags |= LOG_INCREMENTAL;
        else if (Begins(rest, u"Full backup -"))
          m_LogInfo.Flags |= LOG_FULL;
        break;
      default: keep = false; break;
    }
    // The whole line is kept, with its type word and time stamp, not just the part that was
    // examined.
    if (keep) AppendSummary(KString(u"| ") + line + u"\n");
  }
  reader.Close();
  return 1;
}

int CBackupInfo::HasLogData(const SYSTEMTIME &date) {
  // The date is compared first, so the logs of sessions with another date are not opened.
  if (KDateUtil::CompareDates(date, m_Date, 1) != 0) return 0;
  return ReadLogFile();
}

void CBackupInfo::ClearLogData() {
  delete m_LogInfo.pLogData;
  // ReadLogFile tests this pointer and the destructor deletes it, so it must not keep the old
  // address.
  m_LogInfo.pLogData = nullptr;
}

// ---- checks ----

void CBackupInfo::InitBackupStatus() {
  if (m_LogInfo.LogFiles.GetSize() != 0) return;
  m_Errors.Add(Problem(u"Backup session %s has no log file.", static_cast<CStr>(GetBackupTime())));
  m_LogInfo.Flags |= LOG_MISSING;
}

// The logs are read before either check. The result counts catalogs without archives for a file
// backup, and catalog entries with a wrong number of volumes for a database backup.
unsigned CBackupInfo::CheckStorage(int database) {
  InitBackupStatus();
  ReadLogFile();
  return database != 0 ? CheckDravonelBackup() : CheckFileBackup();
}

unsigned CBackupInfo::CheckFileBackup() {
  m_CatalogsWithoutArchives.RemoveAll();
  m_FileCatalogs.RemoveAll();
  for (int i = 0; i < m_Files.GetSize(); ++i) {
    const KString catalog = m_Files[i];
    if (!EndsNoCase(catalog, u".cat")) continue;
    const KString stem = catalog.Left(catalog.GetLength() - 4);
    int belonging = 0;
    for (int j = 0; j < m_Files.GetSize(); ++j)
      if (BeginsNoCase(m_Files[j], stem)) ++belonging;
    // The catalog matches its own stem, so a count of 1 means it stands alone. "docs.cat" with
    // "docs.zip.z01" gives 2 and passes.
    if (belonging < 2) {
      m_CatalogsWithoutArchives.Add(catalog);
      // Not added to m_Errors, because GetErrorData already reports these names from
      // m_CatalogsWithoutArchives.
      Problem(u"CAT - %s", static_cast<CStr>(catalog));
    }
    m_FileCatalogs.Add(catalog);
  }
  m_FileCatalogs.SortCustom(CCatalogFileNameParser::SortCustomFunc);
  return static_cast<unsigned>(m_CatalogsWithoutArchives.GetSize());
}

unsigned CBackupInfo::CheckDravonelBackup() {
  // Without a catalog the result is 0 and the problem shows in m_Errors; an unreadable or empty
  // catalog counts as 1.
  if (m_DatabaseCatalog.IsEmpty()) {
    m_Errors.Add(
        Problem(u"OFC file not found for backup session %s.", static_cast<CStr>(GetBackupTime())));
    return 0;
  }
  COracleCatalogFile catalog;
  if (catalog.Load(m_DatabaseCatalog) == 0 || catalog.GetBackedFilesCount() == 0) {
    m_Errors.Add(Problem(u"Cannot read OCF file %s or it has bad format.",
                         static_cast<CStr>(m_DatabaseCatalog)));
    return 1;
  }
  unsigned missing = 0;
  for (COracleBackedUpFileInfo *line = catalog.GetFirstBackedFile(); line != nullptr;
       line = catalog.GetNextBackedFile()) {
    const KString archive = GetShortFileName(line->ArchiveName);
    unsigned found = 0;
    for (int j = 0; j < m_Files.GetSize(); ++j)
      if (BeginsNoCase(GetShortFileName(m_Files[j]), archive)) ++found;
    const unsigned volumes = static_cast<unsigned>(line->VolumeCount);
    if (found != volumes) {
      m_Errors.Add(Problem(u"BACKUP ARCHIVES NOT FOUND for %s (%u, %u) at %s",
                           static_cast<CStr>(archive), volumes, found,
                           static_cast<CStr>(m_DatabaseCatalog)));
      ++missing;
    }
  }
  return missing;
}

// The counters are added to, not reset, so one caller can sum several sessions and must set them
// to zero first. Any of the pointers may be null.
void CBackupInfo::GetErrorData(unsigned *untimedCatalogs, unsigned *timedCatalogs,
                               unsigned *missingVolumes, unsigned *otherErrors,
                               CDynamicMemoryBlock *text) const {
  for (int i = 0; i < m_CatalogsWithoutArchives.GetSize(); ++i) {
    const KString name = m_CatalogsWithoutArchives[i];
    unsigned *counter =
        CBackupSetStorageInfo::IsTimeStampedFileName(name) != 0 ? timedCatalogs : untimedCatalogs;
    if (counter != nullptr) ++*counter;
    if (text != nullptr) text->AppendUNICODEString(name + u"\r\n");
  }
  for (int i = 0; i < m_Errors.GetSize(); ++i) {
    const KString error = m_Errors[i];
    if (text != nullptr) text->AppendUNICODEString(error + u"\r\n");
    // The kind of error is told by its text, so this phrase must stay the same as in the message
    // of CheckDravonelBackup.
    unsigned *counter =
        error.Find(u"BACKUP ARCHIVES NOT FOUND") >= 0 ? missingVolumes : otherErrors;
    if (counter != nullptr) ++*counter;
  }
}

// ---- names ----

// The session time from a name, in this order of forms:
//   ".ocf" session catalog   the first archive name of its list, read as an archive name;
//   "log_YYYYMMDD_hhmm..."   a session log (at least 21 characters);
//   "full_backup_YYYYMMDD_hhmm....txt"  the list of a full backup;
//   "YYYYMMDD_hhmmss_nnnnn.ext" and its volumes, when archive names are asked for;
//   "...YYYYMMDD_hhmm.zip.zNN" a file archive otherwise.
int CBackupInfo::GetBackupDate(const char16_t *path, int archiveNames, SYSTEMTIME &date, int &isLog,
                               int &isCatalog) {
  date = SYSTEMTIME{};
  const int found = ReadBackupDate(path, archiveNames, date, isLog, isCatalog);
  // A stamp can fail after some of its fields were filled, so the date is cleared again and no
  // half-read value gets out.
  if (found == 0) date = SYSTEMTIME{};
  return found;
}

// isLog and isCatalog are written only when they become 1; the caller must set them to 0
// beforehand.
int CBackupInfo::ReadBackupDate(const char16_t *path, int archiveNames, SYSTEMTIME &date,
                                int &isLog, int &isCatalog) {
  if (path == nullptr) return 0;
  const KString shortName = GetShortFileName(path);
  CStr name = shortName;
  const int length = shortName.GetLength();
  const int dot = shortName.ReverseFind(u'.');
  if (dot < 0) return 0;
  if (CompareStringsNoCase(name + dot, u".ocf") == 0) {
    const KString archive = FirstArchiveOfCatalog(path);
    // The archive name is parsed with its own flags, so the caller's flags describe the catalog
    // and not the archive it lists. Archive names are asked for, since a session catalog holds
    // names of that form.
    int log = 0, catalog = 0;
    if (archive.IsEmpty() || GetBackupDate(archive, 1, date, log, catalog) == 0) return 0;
    isCatalog = 1;
    return 1;
  }
  if (BeginsNoCase(name, u"log_")) {
    // 21 is "log_" with 4, the stamp with 13 and an extension with 4 characters, as in
    // "log_20240131_0230.txt".
    if (length < 21 || name[3] != u'_' || !ReadStamp(name + 4, date)) return 0;
    isLog = 1;
    return 1;
  }
  // The stamp starts at 12, the length of "full_backup_"; ReadStamp itself refuses a name that
  // ends too early.
  if (IsFullBackupList(name)) return ReadStamp(name + 12, date) ? 1 : 0;
  if (archiveNames != 0) {
    // In "20240131_023000_00001.ext" the second underscore stands at index 15, after 8 digits, an
    // underscore and 6 digits.
    if (length < 17 || name[15] != u'_') return 0;
    return ReadStamp(name, date) ? 1 : 0;
  }
  const int zip = shortName.Find(u".zip.z");
  // The stamp is the 13 characters right before ".zip.z". In "docs20240131_0230.zip.z01" that is
  // found at 17, so the stamp starts at 4; a position below 13 leaves no room for it.
  if (zip < 13 || length - (zip - 13) < 19) return 0;
  return ReadStamp(name + zip - 13, date) ? 1 : 0;
}

// 2 outranks 4, and 4 outranks the rest. Two other nonzero values give 8, while a zero beside one
// of them gives 0: (4, 0) is 4, (1, 1) is 8, (1, 0) is 0.
unsigned CBackupInfo::GetNewLogType(unsigned a, unsigned b) {
  if (a == 2 || b == 2) return 2;
  if (a == 4 || b == 4) return 4;
  if (a != 0 && b != 0) return 8;
  return 0;
}

// Gives the file name with its last folder: "D:\set\log_1.txt" becomes "set\log_1.txt". With fewer
// than two backslashes the whole path is returned. The result points into the argument and lives
// no longer than it.
const char16_t *CBackupInfo::GetShortName(const char16_t *path) {
  if (path == nullptr) return u"";
  int last = -1, before = -1;
  for (int i = 0; path[i] != 0; ++i) {
    if (path[i] == u'\\') {
      before = last;
      last = i;
    }
  }
  return before >= 0 ? path + before + 1 : path;
}

// The text is written as ANSI. A null text without append leaves an empty file.
int CBackupInfo::SaveFileData(const char16_t *path, const char16_t *text, int append) {
  const int mode = CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_BINARY |
                   CFileAPI::OPEN_NOINHERIT |
                   (append != 0 ? CFileAPI::OPEN_APPEND : CFileAPI::OPEN_TRUNC);
  CFileHandle file = CFileAPI::open(path, mode, CFileAPI::SHARE_DENYNO, 0);
  if (!file.IsOK()) return 0;
  CFileAPI::write_string(file, KString(text != nullptr ? text : u""), CHARSET_ANSI);
  CFileAPI::close(file);
  return 1;
}
