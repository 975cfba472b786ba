// The backup set: defaults, copying, names, predicates and the checks of its destination.
#include "engine/dirinfo.h"

#include "engine/dirinfodb.h"
#include "engine/engine_text.h"
#include "engine/setstoragehost.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/settings.h"
#include "media/cdrecorderpath.h"
#include "storage/storagehost.h"

namespace {

using custrel::engine::HostValue;
using custrel::engine::LeadingNumber;

// A letter counts as upper case when the lower-case table maps it to something else, so digits and
// punctuation give false. Without a table the answer is false for every character.
bool IsUpperCaseLetter(char16_t c) {
  const char16_t *lower = GetQuickCharTable(0);
  return lower != nullptr && lower[c] != c;
}

bool IsPathSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

const char16_t kCatalogsFolder[] = u"Catalogs";
const char16_t kZipExtension[] = u".zip";

// Positions of the host's list of destinations and their storage types.
const int kStorageTypeOfPosition[6] = {0, 1, 3, 2, 7, 8};

}  // namespace

// ---------------------------------------------------------------------------------------------

bool CBackupSetProperties::CSchedulerInfo::operator==(const CSchedulerInfo &other) const {
  if (Type != other.Type || MonthDay != other.MonthDay) return false;
  // The flags are compared by value, not as on or off: a flag read from a record as 2 differs from
  // a 1, although both switch the day on.
  for (int i = 0; i < 7; ++i) {
    if (DayFlags[i] != other.DayFlags[i] || FullBackupFlags[i] != other.FullBackupFlags[i])
      return false;
  }
  return RepeatFullDays == other.RepeatFullDays && Hour == other.Hour && Minute == other.Minute &&
         RepeatHours == other.RepeatHours && RepeatMinutes == other.RepeatMinutes;
}

CBackupSetProperties::CBackupSetProperties()
    : RemoteSyncEnabled(1),
      ContinueCommandFail(1),
      CompressLevel(6),
      LastBackupStamp(0),
      OracleBackupMode(0),
      MaxActiveBackupThreads(1),
      KeepOldBackupSessionDays(0),
      RedoOperation(0),
      RedoWaitBeforeBackup(10) {
  Database.DatabaseType = u"ORACLE";
  // The machine's processors, counted once (the count is read from the system's files).
  static const unsigned processors = custrel::platform::GetProcessorCount();
  // With a count of 0 the single thread set in the initializer list stays.
  if (processors > 0) MaxActiveBackupThreads = static_cast<int>(processors);

  // Daily at 00:00 on Monday, Wednesday and Friday, repeated every hour.
  Scheduler.DayFlags[0] = 1;
  Scheduler.DayFlags[2] = 1;
  Scheduler.DayFlags[4] = 1;
  Scheduler.RepeatHours = 1;
  // The host's default start time ("hh:mm") and weekdays (seven characters from Monday).
  KString start = HostValue(HT_DEFAULT_START_TIME);
  // Text of another length leaves the hour and minute as they are. For "07:30" the first two
  // characters give hour 7, and the text from index 3, past the colon, gives minute 30.
  if (start.GetLength() == 5) {
    Scheduler.Hour = LeadingNumber(start.Left(2));
    Scheduler.Minute = LeadingNumber(static_cast<const char16_t *>(start) + 3);
  }
  KString days = HostValue(HT_DEFAULT_WEEKDAYS);
  // An upper-case letter switches its day on, and an F in either case marks the day for a full
  // backup: "MtWtFss" gives the day flags 1010100 and a full backup on Friday. A small "f" sets
  // only the full-backup flag. All seven days are overwritten, so the days set above survive only
  // when the text has another length.
  if (days.GetLength() == 7) {
    for (int i = 0; i < 7; ++i) {
      const char16_t c = days[i];
      Scheduler.DayFlags[i] = IsUpperCaseLetter(c) ? 1 : 0;
      Scheduler.FullBackupFlags[i] = c == u'F' || c == u'f' ? 1 : 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------

CDirInfo::CDirInfo() : m_pStorageHost(custrel::engine::NewSetStorageHost(*this)) {
  StorageInfo.AssociateBackupSet(this);
}

CDirInfo::CDirInfo(KStringArray &lines)
    : m_pStorageHost(custrel::engine::NewSetStorageHost(*this)) {
  StorageInfo.AssociateBackupSet(this);
  // The base constructor has already filled in the defaults, so a property whose key is absent
  // keeps its default, except the weekday flags and the month day, which reading resets.
  GetStringsFromItem(lines, 1);
}

// The copy makes its own storage host and does not take over the pointer of the other set: every
// set deletes its host in the destructor, so a shared one would be deleted twice.
CDirInfo::CDirInfo(const CDirInfo &other)
    : CBackupSetProperties(other),
      m_TempFiles(other.m_TempFiles),
      m_CustomCatalogFiles(other.m_CustomCatalogFiles),
      m_pStorageHost(custrel::engine::NewSetStorageHost(*this)) {
  StorageInfo.AssociateBackupSet(this);
  CopyRunState(other);
}

CDirInfo &CDirInfo::operator=(const CDirInfo &other) {
  if (this == &other) return *this;
  CBackupSetProperties::operator=(other);
  // The description stays bound to the set that holds it.
  StorageInfo.SetStorageHost(m_pStorageHost);
  m_TempFiles = other.m_TempFiles;
  m_CustomCatalogFiles = other.m_CustomCatalogFiles;
  CopyRunState(other);
  return *this;
}

// The session parts go first, because the send queue and the applier's host were made with a
// reference to this set. The unlock loop ends at the first result other than LOCK_DONE, so a lock
// that cannot be released does not keep the destructor running.
CDirInfo::~CDirInfo() {
  ReleaseRunParts();
  DeleteTempFiles();
  // Only the object that took the set lock gives it up: a copy of a running set must not end
  // the run's lock.
  while (m_bOwnsSetLock > 0 && UnLockBackupSet() == LOCK_DONE) {
  }
  CloseLog();
  // A destination still open is closed while its host is there to answer it.
  StorageInfo.CloseStorage();
  // StorageInfo is destroyed only after this body ends, so it must not keep a pointer to the host
  // deleted on the next line.
  StorageInfo.SetStorageHost(nullptr);
  delete m_pStorageHost;
}

void CDirInfo::Copy(CDirInfo &other) {
  *this = other;
  // Only an object that holds the set lock itself keeps a controller after the assignment.
  if (m_bOwnsSetLock == 0) m_pController = nullptr;
  StorageInfo.AssociateBackupSet(this);
}

// ---- type and names ----

CDirInfo::CDatabaseType CDirInfo::GetDBType() const {
  // Case is ignored. A word that is not in this table, "ORACLE" and an empty one included, ends as
  // DB_ORACLE, so a new database type needs an entry here or it is handled as Oracle.
  static const struct {
    const char16_t *word;
    CDatabaseType type;
  } kTypes[] = {{u"MAILBOX", DB_MAILBOX},
                {u"MSSQL", DB_MSSQL},
                {u"MSEXCHANGE", DB_MSEXCHANGE},
                {u"MYSQL", DB_MYSQL},
                {u"SHAREPOINT", DB_SHAREPOINT},
                {u"SHAREPOINT_ITEM", DB_SHAREPOINT_ITEM},
                {u"SHAREPOINT_CRASH", DB_SHAREPOINT_CRASH}};
  for (const auto &entry : kTypes)
    if (CompareStringsNoCase(Database.DatabaseType, entry.word) == 0) return entry.type;
  return DB_ORACLE;
}

// Only the part after the last backslash is compared, without regard to case: "HOST\Orders"
// matches a set called "orders".
bool CDirInfo::IsThisBackupSet(const char16_t *name) const {
  if (name != nullptr) {
    for (const char16_t *p = name; *p != 0; ++p)
      if (*p == u'\\') name = p + 1;
  }
  return CompareStringsNoCase(name, Description) == 0;
}

// Two objects are the same set when their names match, so a record loaded from the database
// matches the copy being edited in memory.
bool CDirInfo::IsThisBackupSet(const CDirInfo *other) const {
  return other != nullptr && IsThisBackupSet(other->Description);
}

// The name becomes a folder, an archive file name and the header of the record. Characters that
// Windows forbids in file names are therefore refused, and so are line breaks, tabs and '&'.
// Lengths 2 and 50 are both still accepted.
bool CDirInfo::IsCorrectDescription() const {
  const int length = Description.GetLength();
  if (length < 2 || length > 50) return false;
  static const char16_t kForbidden[] = u"\n\r\t\\/:*?\"<>|&";
  for (int i = 0; i < length; ++i) {
    for (const char16_t *f = kForbidden; *f != 0; ++f)
      if (Description[i] == *f) return false;
  }
  return true;
}

KString CDirInfo::GetRootCatalogFolder() { return GetFNFromSessionBackupHome(kCatalogsFolder, 0); }

// Asking for the path also tries to create a missing folder, so methods that seem to return only a
// name, such as GetLocalArchiveName, touch the disk too. For the set "Orders" the path ends in
// "\Catalogs\Orders\", and GetCatalogFN relies on that closing separator.
KString CDirInfo::GetCatalogFolder() const {
  KString folder;
  folder.Format(u"%s%c%s%c", GetRootCatalogFolder(), u'\\', Description, u'\\');
  if (!custrel::platform::IsExistingFolder(folder)) MakeDirectory(folder);
  return folder;
}

KString CDirInfo::GetCatalogFN(const char16_t *name) const {
  KString path = GetCatalogFolder();
  path += name;
  return path;
}

KString CDirInfo::GetDiskLabelsDBFileName() const { return GetCatalogFN(u"labels.dsk"); }

KString CDirInfo::GetBackupStorageStatusFileName() const {
  return GetCatalogFN(u"storage_stat.dat");
}

KString CDirInfo::GetLastFullSuccessBackupFileName() const {
  return GetCatalogFN(u"last_full_success_backup.txt");
}

KString CDirInfo::GetLocalArchiveName() const {
  // Without a set name the path would be a bare ".zip" in the catalog root, so an empty name is
  // returned.
  if (Description.IsEmpty()) return KString();
  KString name = Description;
  name += kZipExtension;
  return GetCatalogFN(name);
}

void CDirInfo::SetMainCatalogFileName() {
  // With remote storage the local archive path replaces whatever name was there; otherwise a name
  // already given is kept and only an empty one is filled. Description and storage type must be
  // known before this call.
  if (StorageInfo.IsRemoteStorage() == 0) {
    if (StorageInfo.ArchiveFileName.IsEmpty()) {
      // The set's own name alone would be taken from the host's current folder, and the log and
      // the other child files with it: the default archive is kept in the catalog folder.
      StorageInfo.ArchiveFileName = Description;
      StorageInfo.ArchiveFileName += kZipExtension;
      if (!Description.IsEmpty()) StorageInfo.ArchiveFileName = GetLocalArchiveName();
    }
  } else {
    StorageInfo.ArchiveFileName = GetLocalArchiveName();
  }
}

// "D:\bak.old\orders.zip" with the suffix ".log" gives "D:\bak.old\orders.log". For
// "D:\bak.old\orders" the scan stops at the last separator without a dot, and the suffix is added
// to the whole name.
KString CDirInfo::GetChildFileName(const char16_t *suffix) const {
  const KString &name = StorageInfo.ArchiveFileName;
  // The extension is looked for in the file name only, not in the folders above it.
  int cut = -1;
  for (int i = name.GetLength() - 1; i >= 0 && !IsPathSeparator(name[i]); --i) {
    if (name[i] == u'.') {
      cut = i;
      break;
    }
  }
  KString result = cut >= 0 ? name.Left(cut) : name;
  result += suffix;
  return result;
}

KString CDirInfo::GetTempFileNameW(const char16_t *extension) {
  KString name = GenerateTempFileName();
  if (name.IsEmpty()) return name;
  CLockGuard<CLockSemaphore> guard(m_TempFilesLock);
  // The plain name and the one with the extension are both recorded, so DeleteTempFiles can remove
  // whichever of them exists.
  m_TempFiles.Add(name);
  if (extension != nullptr && *extension != 0) {
    name += extension;
    m_TempFiles.Add(name);
  }
  return name;
}

void CDirInfo::DeleteTempFiles() {
  CLockGuard<CLockSemaphore> guard(m_TempFilesLock);
  // The list is walked backwards because RemoveAt shifts the entries behind the removed one. A
  // file that cannot be deleted stays listed for the next call; one that no longer exists is
  // dropped.
  for (int i = m_TempFiles.GetSize() - 1; i >= 0; --i) {
    const KString &path = m_TempFiles[i];
    if (CFileAPI::remove_file(path) == 0 || IsFileExist(path) == 0) m_TempFiles.RemoveAt(i);
  }
}

// "orders.tar" becomes "orders.tar.zip", and "ORDERS.ZIP" stays as it is. An empty name becomes
// ".zip", which TestZipFileName then refuses.
void CDirInfo::CheckZIPExtension(KString &name) {
  const int length = name.GetLength();
  if (length >= 4 &&
      CompareStringsNoCase(static_cast<const char16_t *>(name) + length - 4, kZipExtension) == 0)
    return;
  name += kZipExtension;
}

// ---- predicates ----

bool CDirInfo::IsZipCopyStorage() const {
  const int type = StorageInfo.StorageType;
  return type == 0 || type == 7 || type == 8;
}

bool CDirInfo::IsVersionControlAvailable() const {
  if (StorageInfo.IsNeedSend() == 0) return false;
  if (StorageInfo.StorageType == CBackupStorageInfo::STORAGE_FTP) return true;
  if (StorageInfo.StorageType == CBackupStorageInfo::STORAGE_DISK) {
    const KString &folder = StorageInfo.DiskDevice.Folder;
    // The length test also protects the two index reads below. "D:" alone fails it, "D:\bak" and
    // "\\server\bak" pass, and a relative folder such as "bak" gives false.
    if (folder.GetLength() <= 2) return false;
    return folder[1] == u':' || (folder[0] == u'\\' && folder[1] == u'\\');
  }
  return false;
}

bool CDirInfo::IsNeedPeriodicalBackup(const std::tm &day) const {
  switch (Scheduler.Type) {
    case 1: {
      const int wday = day.tm_wday;  // 0 is Sunday
      if (wday < 0 || wday > 6) return false;
      // The flags start at Monday but tm_wday starts at Sunday: Sunday 0 becomes index 6 and
      // Wednesday 3 becomes index 2.
      return Scheduler.DayFlags[wday == 0 ? 6 : wday - 1] != 0;
    }
    // MonthDay counts from 0, so 14 means the 15th. A value of 30 matches only in months with 31
    // days, and -1 never matches.
    case 2: return day.tm_mday == Scheduler.MonthDay + 1;
    case 0:
    case 4: return true;
    default: return false;
  }
}

int64_t CDirInfo::GetLastFullSuccessBackupTime() const {
  _stat64 st{};
  const KString path = GetLastFullSuccessBackupFileName();
  if (CFileAPI::stat(path, &st) != 0) return 0;
  // The result lies 60 seconds before the file's modification time; 0 stands for a file that
  // cannot be found.
  return st.st_mtim.tv_sec - 60;
}

// Positions 2 and 3 hold types 3 and 2, so a position must not be used as a type. Both directions
// fall back to 1, and they agree because position 1 holds type 1.
int CDirInfo::GetStorageTypeByGUIIndex(int position) {
  if (position < 0 || position > 5) return 1;
  return kStorageTypeOfPosition[position];
}

int CDirInfo::GetGUIIndexByStorageType(int type) {
  for (int i = 0; i < 6; ++i)
    if (kStorageTypeOfPosition[i] == type) return i;
  return 1;
}

// ---- checks ----

void CDirInfo::CheckStoragePropertiesAndThrow() {
  // The archive name is settled first, because the test at the end works on it. Failures leave
  // this method as thrown HT_ constants.
  SetMainCatalogFileName();
  switch (StorageInfo.StorageType) {
    case CBackupStorageInfo::STORAGE_DISK: {
      if (StorageInfo.IsNeedSend() == 0) throw HT_BAD_DESTINATION_FOLDER;
      const KString &folder = StorageInfo.DiskDevice.Folder;
      // A recorder path may be shared by several sets and skips the search. For other folders, a
      // stored set with this set's name is passed over: it is the saved state of this same set and
      // would otherwise collide with it.
      if (CCDRecorderPath::IsPath(folder) == 0) {
        CDirInfoDatabase database(1);
        for (CDirInfo *set = database.GetNext(); set != nullptr; set = database.GetNext()) {
          if (set->StorageInfo.StorageType == CBackupStorageInfo::STORAGE_DISK &&
              !set->IsThisBackupSet(this) &&
              CompareStringsNoCase(set->StorageInfo.DiskDevice.Folder, folder) == 0)
            throw HT_FOLDER_OF_OTHER_SET;
        }
      }
      break;
    }
    case CBackupStorageInfo::STORAGE_COPY:
      if (StorageInfo.IsNeedSend() == 0) throw HT_BAD_DESTINATION_FOLDER;
      break;
    case CBackupStorageInfo::STORAGE_FTP:
    case CBackupStorageInfo::STORAGE_FTP_COPY:
      if (StorageInfo.IsNeedSend() == 0) throw HT_BAD_FTP_DESTINATION;
      break;
    case CBackupStorageInfo::STORAGE_TAPE:
      if (StorageInfo.IsNeedSend() == 0) throw HT_BAD_TAPE_DESTINATION;
      break;
    default: break;
  }
  TestZipFileName(StorageInfo.ArchiveFileName);
}

void CDirInfo::SetGUIStoragePropertiesAndThrow(int position) {
  // The type is stored before the check because the check reads it, and it stays stored when the
  // check throws.
  StorageInfo.StorageType =
      static_cast<CBackupStorageInfo::CStorageType>(GetStorageTypeByGUIIndex(position));
  CheckStoragePropertiesAndThrow();
}

void CDirInfo::TestZipFileName(KString &name) {
  CheckZIPExtension(name);
  // The extension is already there, so four characters or fewer mean that nothing stands before
  // ".zip".
  if (GetShortFileName(name).GetLength() <= 4) throw HT_BAD_ARCHIVE_NAME;
  // A drive letter must be followed by a '\' (checked before any folder is made for the name).
  if (name.GetLength() > 3 && name[1] == u':' && name[2] != u'\\') throw HT_DRIVE_WITHOUT_BACKSLASH;
  MakeDirectoryForFile(name);
  // An archive that exists and can be read is accepted and left untouched.
  CFileHandle file = CFileAPI::open_rb(name);
  if (file.IsOK()) {
    CFileAPI::close(file);
    return;
  }
  // Errno 2 is ENOENT. Only a missing file goes on to the trial below; an error such as denied
  // access is refused here.
  if (file.GetLastErrno() != 2) throw HT_BAD_ARCHIVE_NAME;
  // Creating the file shows that the folder can be written to. OPEN_EXCL makes the call fail if
  // the file has appeared in the meantime, so the removal below is meant for the empty file made
  // here and not for an archive.
  CFileHandle created =
      CFileAPI::open(name,
                     CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_EXCL |
                         CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                     CFileAPI::SHARE_DENYNO, 0);
  if (created.IsFailed()) throw HT_BAD_ARCHIVE_NAME;
  CFileAPI::close(created);
  CFileAPI::remove_file(name);
}
