// The check of a storage account: its sets and used space, the quota warning mail, the removal
// rules and the removal of old archives, and the "attrib +A" lines of the files its catalogs
// name.
#include <initializer_list>
#include <string>
#include <unordered_set>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/kdateutil.h"
#include "foundation/memblock.h"
#include "services/storageuser_internal.h"
#include "services/usedspace.h"
#include "storage/catalogreader.h"

using custrel::storageuser::Error;
using custrel::storageuser::Log;

namespace {

using CStr = const char16_t *;

constexpr CStr kPermanentRemove = u"PERMANENT_REMOVE";
constexpr int64_t kSecondsPerDay = 86400;

bool BeginsWith(CStr text, CStr prefix) {
  for (int i = 0; prefix[i] != 0; ++i)
    if (text == nullptr || text[i] != prefix[i]) return false;
  return true;
}

// A name that a command between double quotes keeps as one plain name: cmd.exe ends the quotes
// at '"', starts another command at '&' outside them and expands '%' everywhere.
bool IsQuotableName(CStr name) {
  if (custrel::storageuser::HasControlCharacter(name)) return false;
  for (CStr p = name; *p != 0; ++p)
    if (*p == u'"' || *p == u'&' || *p == u'%') return false;
  return true;
}

}  // namespace

void CBackupStorageUser::SetUsedSpaceInformation(const CUsedSpaceInformation *record) {
  m_pUsedSpace = record;
  m_FileSets.SetUsedSpaceInformation(record);
  m_DatabaseSets.SetUsedSpaceInformation(record);
}

// ---- the sets and the used space ----

void CBackupStorageUser::ReadBackupSets() {
  // A second reading starts again rather than adding the folders a second time.
  m_FileSets.RemoveAll(1);
  m_DatabaseSets.RemoveAll(1);
  // The document's figure where it has one (-1 or less is none); else the folder is measured.
  const int64_t figure = m_pUsedSpace != nullptr ? m_pUsedSpace->GetUsedSpace() : -1;
  // An account made from a name alone has no home folder: an empty path would list and measure
  // the current folder instead.
  if (m_HomeFolder.IsEmpty()) {
    m_UsedBytes = figure >= 0 ? static_cast<uint64_t>(figure) : 0;
    Error(u"User %s has no home folder", m_UserName);
    return;
  }
  KStringArray names;
  GetDirectoryListing(m_HomeFolder, static_cast<CStr>(nullptr), names,
                      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FOLDERS);
  m_UsedBytes = figure >= 0 ? static_cast<uint64_t>(figure) : GetDirectorySize(m_HomeFolder, 1);

  m_FileSets.ReadBackupSetList(m_HomeFolder, FILE_SETS_FOLDER, 0);
  m_DatabaseSets.ReadBackupSetList(m_HomeFolder, DATABASE_SETS_FOLDER, 1);
  for (CStr known : {FILE_SETS_FOLDER, DATABASE_SETS_FOLDER}) {
    for (int i = names.FindNoCase(known); i >= 0; i = names.FindNoCase(known)) names.RemoveAt(i);
  }
  names.SortFilenames();
  for (int i = 0; i < names.GetSize(); ++i)
    Error(u"Invalid object found at home folder: %s", names[i]);
}

void CBackupStorageUser::Test(unsigned &problems, IBackupReport *report, const CEmailInfo &mail) {
  ReadBackupSets();
  Log(u"USER %s, HOME: %s, LIMIT %s, USED %s\n", m_UserName, m_HomeFolder,
      KString::FormatSize(custrel::storageuser::SaturatingProduct(m_Quota, 1024)),
      KString::FormatSize(m_UsedBytes));
  SendDiskQuotaEmail(mail);
  for (auto *node = m_FileSets.GetHeadNode(); node != nullptr; node = node->next)
    problems += node->item->CheckStorage(0);
  for (auto *node = m_DatabaseSets.GetHeadNode(); node != nullptr; node = node->next)
    problems += node->item->CheckStorage(1);
  if (report != nullptr) report->ReportStorageUser(this);
  for (auto *node = m_FileSets.GetHeadNode(); node != nullptr; node = node->next)
    node->item->FreeLogData();
  for (auto *node = m_DatabaseSets.GetHeadNode(); node != nullptr; node = node->next)
    node->item->FreeLogData();
}

void CBackupStorageUser::SendDiskQuotaEmail(const CEmailInfo &mail) {
  if (m_DiskQuota.Recipients.IsEmpty() || m_DiskQuota.MessagePath.IsEmpty() ||
      m_DiskQuota.Size == 0 || m_UsedBytes < m_DiskQuota.Size)
    return;
  // The user's own texts go in as text only, never as the name of a file to insert.
  KStringArray names;
  KStringArray values;
  names.Add(u"$(USERNAME)");
  values.Add(m_UserName);
  names.Add(u"$(LIMIT)");
  values.Add(KString::FormatSize(custrel::storageuser::SaturatingProduct(m_Quota, 1024)));
  names.Add(u"$(USED)");
  values.Add(KString::FormatSize(m_UsedBytes));
  const KStringArray none;
  CDynamicMemoryBlock body;
  if (body.AppendFileWithVariables(m_DiskQuota.MessagePath, none, none, names, values) == 0) {
    Error(u"Cannot format message body for 'disk quota warning' email for %s", m_UserName);
    return;
  }
  CEmailInfo warning = mail;
  warning.Recipients.RemoveAll();
  KStringArray recipients;
  m_DiskQuota.Recipients.DivideOnParts(recipients, u';');
  for (int i = 0; i < recipients.GetSize(); ++i) {
    KString recipient = recipients[i];
    recipient.TrimLeft();
    recipient.TrimRight();
    if (!recipient.IsEmpty()) warning.Recipients.Add(recipient);
  }
  warning.SendEmail(m_DiskQuota.Subject, &body, nullptr);
}

// ---- the removal rules ----

int CBackupStorageUser::GetRemovalDays(const char16_t *setName) const {
  KStringArray items;
  m_RemovalInfo.DivideOnParts(items, u'|');
  int own = 0;
  int all = 0;
  for (int i = 0; i < items.GetSize(); ++i) {
    const KString item = items[i];
    const int equal = item.Find(u'=');
    if (equal < 0) continue;
    const KString name = item.Left(equal);
    const int days =
        custrel::LeadingInt(static_cast<CStr>(item) + equal + 1, custrel::DecimalBlanks::kC);
    if (CompareStringsNoCase(name, setName) == 0)
      own = days;
    else if (name == u"ALL")
      all = days;
  }
  return own != 0 ? own : all;
}

CBackupInfo *CBackupStorageUser::GetFirstUpToDateBackup(CBackupSetStorageInfo *set) {
  if (set == nullptr) return nullptr;
  const int days = GetRemovalDays(set->GetName());
  if (days <= 0) return nullptr;
  const int64_t start = KDateUtil::SystemTimeToTime(StartTime);
  SYSTEMTIME cutOff{};
  if (start <= 0 || KDateUtil::TimeToSystemTime(start - days * kSecondsPerDay, cutOff) == 0)
    return nullptr;
  set->ReadLogFile();
  return set->GetFullBackup(cutOff);
}

// ---- removal of old archives ----

KString CBackupStorageUser::GetRemovablePath(const char16_t *path) const {
  // Names come from the user's own folders and catalogs: none may lead out of the home folder,
  // by "." or ".." parts or through a folder that is a symbolic link.
  for (CStr p = path, part = path;; ++p) {
    if (*p == u'\\' || *p == u'/' || *p == 0) {
      const long n = p - part;
      if ((n == 1 && part[0] == u'.') || (n == 2 && part[0] == u'.' && part[1] == u'.'))
        return KString();
      if (*p == 0) break;
      part = p + 1;
    }
  }
  const KString canonical = custrel::storageuser::CanonicalPathBelow(m_HomeFolder, path);
  if (canonical.IsEmpty()) return canonical;
  KString home = GetPureAbsoluteFileName(m_HomeFolder);
  home.CheckCorrectPath();
  for (int at = canonical.Find(u'\\', home.GetLength()); at >= 0;
       at = canonical.Find(u'\\', at + 1)) {
    const DWORD attributes = CFileAPI::RetrieveFileAttributes(canonical.Left(at));
    if (attributes != CFileAPI::BAD_FILE_ATTR && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return KString();
  }
  return canonical;
}

int CBackupStorageUser::MoveOldBackupArchive(const char16_t *path) {
  if (path == nullptr || *path == 0) return 1;
  const KString archive = GetRemovablePath(path);
  if (archive.IsEmpty()) {
    Error(u"Old backup archive %s is not inside the home folder %s", path, m_HomeFolder);
    return 0;
  }
  if (BeginsWith(m_RemovalFolder, kPermanentRemove)) {
    if (RemoveFile(archive) == 0) {
      Error(u"Cannot remove old backup archive %s", archive);
      return 0;
    }
    Log(u"Old backup archive %s was removed.\n", archive);
    return 1;
  }
  if (m_RemovalFolder.IsEmpty()) {
    Error(u"Cannot move old backup archive %s: no move folder is set", archive);
    return 0;
  }
  KString home = GetPureAbsoluteFileName(m_HomeFolder);
  home.CheckCorrectPath();
  const KString target = m_RemovalFolder + archive.Mid(home.GetLength());
  MakeDirectoryForFile(target);
  if (CFileAPI::RetrieveFileAttributes(target) != CFileAPI::BAD_FILE_ATTR) {
    Error(u"Old backup archive exists: %s", target);
    return 0;
  }
  // The move never replaces a file that appeared at the target in the meantime.
  if (CFileAPI::rename_file(archive, target) != 0) {
    Error(u"Old backup archive failed to move %s to %s", archive, target);
    return 0;
  }
  Log(u"Old backup archive was moved %s to %s\n", archive, target);
  return 1;
}

KString CBackupStorageUser::MoveOldBackupArchives(CBackupSetStorageInfo *, CBackupInfo *session) {
  if (m_RemovalFolder.IsEmpty()) return KString(u"<FONT COLOR=red>move folder not set</FONT>");
  int failures = 0;
  if (session != nullptr) {
    failures += MoveOldBackupArchive(session->GetDatabaseCatalog()) == 0 ? 1 : 0;
    const KStringArray &files = session->GetFiles();
    for (int i = 0; i < files.GetSize(); ++i)
      failures += MoveOldBackupArchive(files[i]) == 0 ? 1 : 0;
    const KStringArray &logs = session->GetLogInfo().LogFiles;
    for (int i = 0; i < logs.GetSize(); ++i) failures += MoveOldBackupArchive(logs[i]) == 0 ? 1 : 0;
  }
  if (failures != 0) return KString(u"<FONT COLOR=red>Failed to move old archives!</FONT>");
  KString text;
  text.Format(u"<FONT COLOR=green>old archives were moved to %s</FONT>",
              CReportObject::EscapeHTML(m_RemovalFolder));
  return text;
}

// ---- the files of the catalogs ----

void CBackupStorageUser::FindCatFiles(CBackupSetStorageInfo *set) {
  if (set == nullptr || set->GetSearchCount() == 0) return;
  Log(u"\n\nUSER %s - %s\n", m_UserName, set->GetName());
  KStringArray catalogs;
  set->GetStorageListing(u"*.cat", catalogs,
                         CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH);
  for (int c = 0; c < catalogs.GetSize(); ++c) {
    KStringArray lines;
    ReadCatFile(catalogs[c], lines, set);
    Log(u"CAT: %s\n", catalogs[c]);
    for (int i = 2; i < lines.GetSize(); ++i) Log(u"> %s\n", lines[i]);
  }
}

int CBackupStorageUser::ReadCatFile(const char16_t *catalogPath, KStringArray &lines,
                                    CBackupSetStorageInfo *set) {
  const KString catalog = catalogPath != nullptr ? catalogPath : u"";
  lines.Add(u"");
  // The catalog's own name goes into a comment line: one with a control character could end
  // the comment and start a command.
  if (custrel::storageuser::HasControlCharacter(catalog)) {
    lines.Add(u"REM");
    Error(u"Cannot read CAT file - its name holds a control character");
    return 0;
  }
  KString comment;
  comment.Format(u"REM %s", catalog);
  lines.Add(comment);
  CCustrelCatalogFileReader reader;
  if (reader.Open(catalog) == 0) {
    Error(u"Cannot read CAT file - %s", catalog);
    return 0;
  }
  std::unordered_set<std::u16string> listed;
  unz_file_info_s entry{};
  char16_t *extra = nullptr;
  int refused = 0;
  while (reader.Read(entry, extra) != 0) {
    const KString &name = entry.name;
    if (set == nullptr) {
      if (name.GetLength() > 5 && BeginsWith(name, u"HKEY_")) continue;
      if (name.GetLength() > 0 && name[name.GetLength() - 1] == u'\\') continue;
    } else if (set->FindSearchItem(name) == 0) {
      continue;
    }
    if (!IsQuotableName(name)) {
      ++refused;
      continue;
    }
    KString line;
    line.Format(u"attrib +A \"%s\"", name);
    if (listed.insert(std::u16string(static_cast<CStr>(line))).second) lines.Add(line);
  }
  if (refused != 0)
    Error(
        u"CAT file %s: %d file names hold '\"', '&', '%%' or a control character and are not "
        u"listed",
        catalog, refused);
  if (!reader.GetLastErrorText().IsEmpty()) {
    Error(u"Cannot read CAT file - %s: %s", catalog, reader.GetLastErrorText());
    return 0;
  }
  return 1;
}
