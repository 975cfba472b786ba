// The sets and sessions found in a destination folder.
#include "engine/backupsetstorage.h"

#include <memory>

#include "engine/usedspace.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"

namespace {

using CStr = const char16_t *;

// A session counts only when its log flags hold LOG_FULL and lack LOG_ERROR, so a full backup that
// ended with an error is passed over by both GetFullBackup methods.
bool IsSuccessfulFull(const CBackupInfo *session) {
  const int flags = session->GetLogInfo().Flags;
  return (flags & CBackupInfo::LOG_FULL) != 0 && (flags & CBackupInfo::LOG_ERROR) == 0;
}

// A control character would end or split a line of the command file, so that one path could
// smuggle a command of its own.
bool HasControlCharacter(CStr text) {
  // A tab (0x09) or a line feed (0x0A) is found, a space (0x20) is not. The text must not be null.
  for (; *text != 0; ++text)
    if (*text < 0x20 || *text == 0x7F) return true;
  return false;
}

// Carries the arguments of ReadBackups through the untyped context pointer to AddScannedEntry. It
// lives on the stack of ReadBackups, so it is valid only during the scan.
struct ScanContext {
  CBackupSetStorageInfo *set;
  int archiveNames;
};

}  // namespace

// Both hooks are static and so shared by all sets. They start at NullLog, which lets the methods
// write without testing for a hook.
CBackupInfo::LogFunc CBackupSetStorageInfo::WriteLog = CBackupInfo::NullLog;
CBackupInfo::LogFunc CBackupSetStorageInfo::WriteError = CBackupInfo::NullLog;

// ---- one set ----

CBackupSetStorageInfo::CBackupSetStorageInfo(const char16_t *name)
    : m_Name(name != nullptr ? name : u""), m_SearchItems(0) {}

// Copies the name and the search items only. Folders, sessions and the used-space record are owned
// by one set and deleted by its destructor, so sharing their pointers would delete them twice.
CBackupSetStorageInfo::CBackupSetStorageInfo(const CBackupSetStorageInfo &other)
    : m_Name(other.m_Name), m_SearchItems(0) {
  const KStringArray &items = other.m_SearchItems.GetStringArray();
  for (int i = 0; i < items.GetSize(); ++i) AddSearchItem(items[i]);
}

// Replaces the name and the search items, while the target keeps its own folders, sessions and
// used-space record. Without the test for self-assignment, Release would empty the very list that
// is copied next.
CBackupSetStorageInfo &CBackupSetStorageInfo::operator=(const CBackupSetStorageInfo &other) {
  if (this == &other) return *this;
  m_Name = other.m_Name;
  m_SearchItems.Release();
  const KStringArray &items = other.m_SearchItems.GetStringArray();
  for (int i = 0; i < items.GetSize(); ++i) AddSearchItem(items[i]);
  return *this;
}

// The set owns its used-space record, its sessions and its folder entries. The log data is cleared
// first because FreeLogData walks m_Sessions.
CBackupSetStorageInfo::~CBackupSetStorageInfo() {
  FreeLogData();
  delete m_pUsedSpace;
  m_Sessions.RemoveAll(1);
  m_Folders.RemoveAll(1);
}

// Takes ownership of the record and deletes the one held before. Passing the same pointer again
// must do nothing, or the set would keep a deleted record.
void CBackupSetStorageInfo::SetUsedSpaceInformation(const CUsedSpaceInformation *record) {
  if (record == m_pUsedSpace) return;
  delete m_pUsedSpace;
  m_pUsedSpace = record;
}

// Ignores case, as the list's Find does.
int CBackupSetStorageInfo::Compare(const CBackupSetStorageInfo &other) const {
  return CompareStringsNoCase(m_Name, other.m_Name);
}

void CBackupSetStorageInfo::AddSearchItem(const char16_t *item) {
  m_SearchItems.AddString(item, nullptr);
}

int CBackupSetStorageInfo::FindSearchItem(const char16_t *item) const {
  return item != nullptr && m_SearchItems.Find(item) != nullptr ? 1 : 0;
}

// Adds a folder entry to m_Folders, not a CBackupInfo to m_Sessions; those come from the files
// that ReadBackups finds in the folder. A null folder is stored as an empty text.
void CBackupSetStorageInfo::AddSession(const char16_t *folder, uint64_t size, int timeStamped) {
  CSession *session = new CSession;
  session->Folder = folder != nullptr ? folder : u"";
  session->Size = size;
  session->TimeStamped = timeStamped;
  m_Folders.Add(session);
}

// Finds the session of this date or makes one. A new session goes into the list unsorted and
// belongs to it, so callers must not delete the result.
CBackupInfo *CBackupSetStorageInfo::GetBackup(const SYSTEMTIME &date) {
  for (auto *node = m_Sessions.GetHeadNode(); node != nullptr; node = node->next)
    if (KDateUtil::CompareDates(node->item->GetDate(), date, 0) == 0) return node->item;
  return m_Sessions.Add(new CBackupInfo(date));
}

// Files the entry under the session whose date its name gives; files with equal dates therefore
// meet in one session. Returns 0, and adds nothing, when the name holds no date.
int CBackupSetStorageInfo::AddStorageFile(const CFileSearcher::CFileInfo &entry, int archiveNames) {
  SYSTEMTIME date{};
  int isLog = 0, isCatalog = 0;
  if (CBackupInfo::GetBackupDate(entry.Name, archiveNames, date, isLog, isCatalog) == 0) return 0;
  int64_t size = entry.Stat.st_size;
  if (m_pUsedSpace != nullptr) {
    // FindByName hands over an object that the caller must free. A recorded size replaces the size
    // on disk unless it is -1: with 4096 on disk and 900000 recorded, the session gets 900000.
    const std::unique_ptr<CUsedSpaceInformation> file(
        m_pUsedSpace->FindByName(GetShortFileName(entry.Name)));
    if (file != nullptr && file->GetUsedSpace() != -1) size = file->GetUsedSpace();
  }
  GetBackup(date)->AddFile(entry.Name, isLog, isCatalog, size);
  return 1;
}

// Here 0 has two meanings: the path could not be read, or its name holds no date.
int CBackupSetStorageInfo::AddStorageFile(const char16_t *path, int archiveNames) {
  CFileSearcher::CFileInfo entry;
  if (entry.Init(path) == 0) return 0;
  return AddStorageFile(entry, archiveNames);
}

// Callback of the scan in ReadBackups. It returns 1 in every case: folders are skipped, and a name
// without a date is only reported through WriteError.
int CBackupSetStorageInfo::AddScannedEntry(const CFileSearcher::CFileInfo &entry, void *context) {
  ScanContext *scan = static_cast<ScanContext *>(context);
  if (entry.IsFolder() != 0) return 1;
  if (scan->set->AddStorageFile(entry, scan->archiveNames) == 0)
    Format(WriteError, u"Cannot get file date from %s", static_cast<CStr>(entry.Name));
  return 1;
}

// Scans all folders of the set before sorting, because files of one session may lie in several
// folders. Sessions already in the list are kept.
void CBackupSetStorageInfo::ReadBackups(int archiveNames) {
  ScanContext scan{this, archiveNames};
  for (auto *node = m_Folders.GetHeadNode(); node != nullptr; node = node->next)
    ScanDirectory(node->item->Folder, static_cast<CStr>(nullptr), 0, AddScannedEntry, &scan);
  // Both GetFullBackup methods rely on this order, oldest first: one counts back from the tail,
  // the other takes the last match.
  m_Sessions.Sort([](const CBackupInfo *a, const CBackupInfo *b) { return a->Compare(*b); });
}

void CBackupSetStorageInfo::ReadLogFile() {
  for (auto *node = m_Sessions.GetHeadNode(); node != nullptr; node = node->next)
    node->item->ReadLogFile();
}

// Drops only the log data; the sessions themselves stay in the list.
void CBackupSetStorageInfo::FreeLogData() {
  for (auto *node = m_Sessions.GetHeadNode(); node != nullptr; node = node->next)
    node->item->ClearLogData();
}

// Counts successful full backups from the newest back, n = 1 being the newest. With full backups
// A, B (failed) and C in date order, n = 1 gives C and n = 2 gives A. The result is null for n = 0
// or when there are fewer than n.
CBackupInfo *CBackupSetStorageInfo::GetFullBackup(unsigned n) {
  if (n == 0) return nullptr;
  unsigned seen = 0;
  for (auto *node = m_Sessions.GetTailNode() != nullptr ? m_Sessions.GetTailNode()
                                                        : m_Sessions.GetHeadNode();
       node != nullptr; node = node->prev)
    if (IsSuccessfulFull(node->item) && ++seen == n) return node->item;
  return nullptr;
}

// Returns the last successful full backup on or before the limit, else the first one after it,
// else null. With full backups on the 1st, 8th and 15th, a limit on the 10th gives the 8th, and a
// limit before the 1st gives the 1st.
CBackupInfo *CBackupSetStorageInfo::GetFullBackup(const SYSTEMTIME &limit) {
  CBackupInfo *onOrBefore = nullptr;
  CBackupInfo *firstAfter = nullptr;
  for (auto *node = m_Sessions.GetHeadNode(); node != nullptr; node = node->next) {
    if (!IsSuccessfulFull(node->item)) continue;
    // The loop does not stop at a match: in the sorted list each later match replaces the earlier
    // one, so the newest remains.
    if (KDateUtil::CompareDates(node->item->GetDate(), limit, 1) <= 0)
      onOrBefore = node->item;
    else if (firstAfter == nullptr)
      firstAfter = node->item;
  }
  // The newest full backup the window still needs keeps every restore point inside it.
  return onOrBefore != nullptr ? onOrBefore : firstAfter;
}

// Folds the LOG_MISSING bits of each session that has log data for the date into one type, each
// result being the input of the next step. With no such session the starting value 8 comes back.
unsigned CBackupSetStorageInfo::GetBackupType(const SYSTEMTIME &date) {
  unsigned type = 8;
  for (auto *node = m_Sessions.GetHeadNode(); node != nullptr; node = node->next)
    if (node->item->HasLogData(date) != 0)
      type = CBackupInfo::GetNewLogType(
          type, static_cast<unsigned>(node->item->GetLogInfo().Flags & CBackupInfo::LOG_MISSING));
  return type;
}

// Compares all sessions, so it does not depend on their order. Without sessions the result is 0.
int64_t CBackupSetStorageInfo::GetLastBackupTime() const {
  int64_t last = 0;
  for (auto *node = m_Sessions.GetHeadNode(); node != nullptr; node = node->next) {
    const int64_t t = KDateUtil::SystemTimeToTime(node->item->GetDate());
    if (t > last) last = t;
  }
  return last;
}

// Adds the sizes that AddSession recorded for the folders, not those of the files in the sessions.
uint64_t CBackupSetStorageInfo::GetUsedSpace() const {
  uint64_t total = 0;
  for (auto *node = m_Folders.GetHeadNode(); node != nullptr; node = node->next)
    total += node->item->Size;
  return total;
}

KString CBackupSetStorageInfo::GetSessionSizes() const {
  KString text;
  for (auto *node = m_Folders.GetHeadNode(); node != nullptr; node = node->next) {
    if (!text.IsEmpty()) text += u", ";
    text += KString::FormatSize(node->item->Size);
  }
  return text;
}

KString CBackupSetStorageInfo::GetDisplayFolderName() const {
  auto *node = m_Folders.GetHeadNode();
  return node != nullptr ? node->item->Folder : KString(u"???");
}

void CBackupSetStorageInfo::GetStorageListing(const char16_t *mask, KStringArray &out,
                                              DWORD options) const {
  for (auto *node = m_Folders.GetHeadNode(); node != nullptr; node = node->next)
    GetDirectoryListing(node->item->Folder, mask, out, options);
}

void CBackupSetStorageInfo::GetStorageFolders(KStringArray &out) const {
  for (auto *node = m_Folders.GetHeadNode(); node != nullptr; node = node->next)
    out.Add(node->item->Folder);
  // Runs over the whole array, so entries the caller had in it before are passed through
  // CheckCorrectPath as well.
  for (int i = 0; i < out.GetSize(); ++i) out[i].CheckCorrectPath();
}

// Works in two steps: first any "." or ".." part refuses the path, then one of the set's folders
// must contain it. "D:\Sets\..\x" is refused at its second part, while a name such as "a..b"
// passes the first step.
int CBackupSetStorageInfo::IsInsideSet(const char16_t *path) const {
  if (path == nullptr) return 0;
  // No "." or ".." part: the name must not climb out of the folder it is found in.
  CStr part = path;
  // The terminating zero ends a part just as a separator does, so a last part such as the ".." in
  // "D:\Sets\.." is tested before the loop ends.
  for (CStr p = path;; ++p) {
    if (*p == u'\\' || *p == u'/' || *p == 0) {
      const long n = p - part;
      if ((n == 1 && part[0] == u'.') || (n == 2 && part[0] == u'.' && part[1] == u'.')) return 0;
      if (*p == 0) break;
      part = p + 1;
    }
  }
  for (auto *node = m_Folders.GetHeadNode(); node != nullptr; node = node->next) {
    KString folder = node->item->Folder;
    // A folder may be stored with or without a trailing backslash; trimming gives IsSubFolder one
    // form.
    folder.TrimRight(u'\\');
    if (IsSubFolder(folder, path) != 0) return 1;
  }
  return 0;
}

// Returns the sum of the problems of all sessions. The set's name is logged first, so that the
// lines of its sessions follow it.
unsigned CBackupSetStorageInfo::CheckStorage(int database) {
  Format(WriteLog, u"  Backup Set: %s\n", static_cast<CStr>(m_Name));
  unsigned problems = 0;
  for (auto *node = m_Sessions.GetHeadNode(); node != nullptr; node = node->next)
    problems += node->item->CheckStorage(database);
  return problems;
}

// Sets none of the counters itself: the caller provides their start values, which stay as they are
// when the set has no sessions.
void CBackupSetStorageInfo::GetErrorData(unsigned *untimedCatalogs, unsigned *timedCatalogs,
                                         unsigned *missingVolumes, unsigned *otherErrors,
                                         CDynamicMemoryBlock *text) const {
  for (auto *node = m_Sessions.GetHeadNode(); node != nullptr; node = node->next)
    node->item->GetErrorData(untimedCatalogs, timedCatalogs, missingVolumes, otherErrors, text);
}

// Writes to the first folder without a time stamp and returns 0 when the set has none. The files
// argument may be null. One file with the removal flag gives two lines,
// "REMOVE_LOCAL_CATALOG_FILES" and "DO_BACKUP_FILE=D:\a.dbf".
int CBackupSetStorageInfo::SavePreBackupCommands(int removeLocalCatalogs,
                                                 const KStringArray *files) {
  const CSession *plain = nullptr;
  for (auto *node = m_Folders.GetHeadNode(); node != nullptr && plain == nullptr; node = node->next)
    if (node->item->TimeStamped == 0) plain = node->item;
  if (plain == nullptr) return 0;
  KString text;
  if (removeLocalCatalogs != 0) text += u"REMOVE_LOCAL_CATALOG_FILES\n";
  for (int i = 0; files != nullptr && i < files->GetSize(); ++i) {
    const KString path = (*files)[i];
    // The whole text is built before the file is opened, so one refused path leaves the command
    // file untouched.
    if (HasControlCharacter(path)) return 0;
    text += u"DO_BACKUP_FILE=";
    text += path;
    text += u"\n";
  }
  KString name = plain->Folder;
  name.CheckCorrectPath();
  name += PRE_BACKUP_COMMANDS_FILE;
  // Append mode keeps the commands already waiting in the file, and binary mode keeps each "\n" as
  // a single byte.
  CFileHandle file =
      CFileAPI::open(name,
                     CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_APPEND |
                         CFileAPI::OPEN_BINARY | CFileAPI::OPEN_NOINHERIT,
                     CFileAPI::SHARE_DENYNO, 0);
  if (!file.IsOK()) return 0;
  // With no commands there is nothing to write, and that counts as success.
  const int written = text.IsEmpty() ? 1 : CFileAPI::write_string(file, text, CHARSET_UTF8);
  CFileAPI::close(file);
  return written != 0 ? 1 : 0;
}

// Accepts a name that ends in the stamp and has at least one character before it, such as "Daily
// 05.03.2024 22.30". Only the form is tested, not whether day, month or hour are in range.
int CBackupSetStorageInfo::IsTimeStampedFolderName(const char16_t *name) {
  if (name == nullptr) return 0;
  int length = 0;
  while (name[length] != 0) ++length;
  if (length < TIME_STAMP_LENGTH + 1) return 0;
  CStr s = name + length - TIME_STAMP_LENGTH;
  // The 17 characters, with the leading space, must agree with TIME_STAMP_LENGTH, which is also
  // what AddFolder cuts off. Blanks and dots must match exactly; any letter stands for one digit.
  static const char kForm[] = " dd.mm.yyyy hh.mm";
  for (int i = 0; i < TIME_STAMP_LENGTH; ++i) {
    const char f = kForm[i];
    if (f == ' ' || f == '.') {
      if (s[i] != static_cast<char16_t>(f)) return 0;
    } else if (!custrel::IsDecimalDigit(s[i])) {
      return 0;
    }
  }
  return 1;
}

// Judges the folder the file lies in, not the file's own name. The trailing backslash is trimmed
// so that the short name is that of the folder.
int CBackupSetStorageInfo::IsTimeStampedFileName(const char16_t *path) {
  KString folder = GetFileFolder(path);
  folder.TrimRight(u'\\');
  return IsTimeStampedFolderName(GetShortFileName(folder));
}

// ---- the list of sets ----

CBackupSetStorageAttay::CBackupSetStorageAttay() = default;

// The copy gets the used-space document but none of the sets, since each list deletes its own
// sets.
CBackupSetStorageAttay::CBackupSetStorageAttay(const CBackupSetStorageAttay &other)
    : ClassLinkList2<CBackupSetStorageInfo>(), m_pUsedSpace(other.m_pUsedSpace) {}

// The sets already in the target stay; only the pointer to the used-space document changes.
CBackupSetStorageAttay &CBackupSetStorageAttay::operator=(const CBackupSetStorageAttay &other) {
  m_pUsedSpace = other.m_pUsedSpace;
  return *this;
}

// Deletes the sets but not the used-space document, which the list only points to.
CBackupSetStorageAttay::~CBackupSetStorageAttay() { RemoveAll(1); }

CBackupSetStorageInfo *CBackupSetStorageAttay::Find(const char16_t *name) const {
  if (name == nullptr) name = u"";
  for (auto *node = GetHeadNode(); node != nullptr; node = node->next)
    if (CompareStringsNoCase(node->item->GetName(), name) == 0) return node->item;
  return nullptr;
}

// Finds the set or makes one, so the result is not null. The list owns it; a new set stays
// unsorted until Sort runs.
CBackupSetStorageInfo *CBackupSetStorageAttay::Get(const char16_t *name) {
  CBackupSetStorageInfo *set = Find(name);
  return set != nullptr ? set : Add(new CBackupSetStorageInfo(name));
}

void CBackupSetStorageAttay::Sort() {
  ClassLinkList2::Sort([](const CBackupSetStorageInfo *a, const CBackupSetStorageInfo *b) {
    return a->Compare(*b);
  });
}

// Cuts the time stamp off the folder name, so that stamped and plain folders share one set: "Daily
// 05.03.2024 22.30" has 22 characters, and the first 5 give "Daily".
CBackupSetStorageInfo *CBackupSetStorageAttay::AddFolder(const char16_t *path) {
  KString name = GetShortFileName(path);
  int timeStamped = 0;
  if (CBackupSetStorageInfo::IsTimeStampedFolderName(name) != 0) {
    name = name.Left(name.GetLength() - CBackupSetStorageInfo::TIME_STAMP_LENGTH);
    timeStamped = 1;
  }
  CBackupSetStorageInfo *set = Get(name);
  // The used-space document's figure where it has one; the folder listing where it has none.
  int64_t size = -1;
  if (m_pUsedSpace != nullptr) {
    CUsedSpaceInformation *record = m_pUsedSpace->FindByName(name);
    if (record != nullptr) {
      size = record->GetUsedSpace();
      // The set owns the record from here on and deletes it, so it must not be freed in this
      // method.
      set->SetUsedSpaceInformation(record);
    }
  }
  // A size of -1 means no figure: no document, no record for the name, or a record without a
  // value.
  if (size == -1) size = static_cast<int64_t>(GetDirectorySize(path, 1));
  // A folder of size 0 is not added, so ReadBackups does not scan it, yet the set made for its
  // name stays in the list.
  if (size > 0) set->AddSession(path, static_cast<uint64_t>(size), timeStamped);
  return set;
}

void CBackupSetStorageAttay::ReadBackups(int archiveNames) {
  Sort();
  for (auto *node = GetHeadNode(); node != nullptr; node = node->next)
    node->item->ReadBackups(archiveNames);
}

// Treats each folder directly under root and subfolder as a folder of some set. All are added
// before ReadBackups, because one set may collect several of them. Null for root or subfolder
// counts as empty.
void CBackupSetStorageAttay::ReadBackupSetList(const char16_t *root, const char16_t *subfolder,
                                               int archiveNames) {
  KString path = root != nullptr ? root : u"";
  path.CheckCorrectPath();
  path += subfolder != nullptr ? subfolder : u"";
  path.CheckCorrectPath();
  KStringArray folders;
  GetDirectoryListing(path, static_cast<CStr>(nullptr), folders,
                      CFileSearcher::SEARCH_FOLDERS | CFileSearcher::SEARCH_FULL_PATH);
  for (int i = 0; i < folders.GetSize(); ++i) AddFolder(folders[i]);
  ReadBackups(archiveNames);
}
