// The web console's storage accounts: the list of users, an account's info and infoex files,
// the user's files made from a template, the account information file and the name and address
// checks.
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/datafile.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/memblock.h"
#include "foundation/replacementfile.h"
#include "foundation/storedtext.h"
#include "services/storageuser_internal.h"
#include "services/usedspace.h"

using custrel::storageuser::Error;
using custrel::storageuser::SaturatingProduct;

namespace {

using CStr = const char16_t *;

constexpr CStr kInfoSuffix = u".info";
// Has to stay the length of kInfoSuffix: EndsWithNoCase steps back by it, and LoadInfo cuts as
// many characters off the path to get an account's default home folder.
constexpr int kInfoSuffixLength = 5;
constexpr uint64_t kMegabyte = 1048576;

// Reads a count or a size: a negative number is no count at all.
uint64_t ReadCount(CStr text) {
  // Zero stands for missing, negative and zero numbers alike. LoadInfo relies on this: an m_Quota
  // of 0 is taken as "no limit set".
  const int64_t value = custrel::LeadingInt64(text, custrel::DecimalBlanks::kC);
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

bool EndsWithNoCase(const KString &text, CStr suffix, int suffixLength) {
  // The length is tested first, so the pointer to the tail cannot fall before the start of a text
  // shorter than the suffix.
  return text.GetLength() >= suffixLength &&
         CompareStringsNoCase(static_cast<CStr>(text) + text.GetLength() - suffixLength, suffix) ==
             0;
}

bool HoldsUser(ClassLinkList2<CBackupStorageUser> &users, const KString &name) {
  for (auto *node = users.GetHeadNode(); node != nullptr; node = node->next)
    if (CompareStringsNoCase(node->item->GetUserNameW(), name) == 0) return true;
  return false;
}

// Whether an ANSI file gives the text back as it was.
bool FitsANSI(const KString &text) { return custrel::StoredLength(text, CHARSET_ANSI, false) >= 0; }

bool HasLineBreak(CStr text) {
  for (CStr p = text; p != nullptr && *p != 0; ++p)
    if (*p == u'\r' || *p == u'\n') return true;
  return false;
}

// A value that a template may insert: one that can neither start a line of its own nor be read
// as a macro once inserted.
bool IsInsertableValue(const KString &value) {
  return !HasLineBreak(value) && value.Find(u"$(") < 0;
}

KString WithBackslash(const KString &folder) {
  KString out = folder;
  out.CheckCorrectPath();
  return out;
}

// Gives a lock that was taken back at the end of the scope.
struct CHeldLock {
  // Only a reference: the semaphore must outlive the scope, and it must have been taken before
  // this object is made, since the destructor gives it back unconditionally.
  CLockSemaphore &Lock;
  ~CHeldLock() { Lock.UnLock(); }
};

// ---- templates ----

struct CMacro {
  KString Name;  // without "$(" and ")"
  KString Value;
};

// Replaces every known macro of the line in one pass from left to right: the text a value
// inserts is not looked at again. An unknown macro stays as it is written.
KString ExpandMacros(const KString &line, const std::vector<CMacro> &macros) {
  KString out;
  const int length = line.GetLength();
  int at = 0;
  while (at < length) {
    // Traced for "a$(B)c": open is 1, close is 4, the name is the single character at 3, and the
    // scan goes on at 5. A line with no further "$(", or one whose "$(" has no ")" behind it, ends
    // up with close below zero, and its rest is copied as it stands.
    const int open = line.Find(u"$(", at);
    const int close = open >= 0 ? line.Find(u')', open + 2) : -1;
    if (close < 0) {
      out += line.Mid(at);
      break;
    }
    out += line.Mid(at, open - at);
    const KString name = line.Mid(open + 2, close - open - 2);
    const CMacro *found = nullptr;
    // The first entry of that name wins, so the order of the vector matters: in Save the built-in
    // macros come before the extra ones and cannot be replaced by an extra name equal to theirs.
    for (const CMacro &macro : macros)
      if (macro.Name == name) {
        found = &macro;
        break;
      }
    if (found != nullptr) {
      out += found->Value;
      at = close + 1;
    } else {
      // Only the "$(" is passed over, not the text up to the ")", so a known macro inside an
      // unknown one is still replaced: in "$(X$(HOME))" the second pass of the loop finds $(HOME).
      out += u"$(";
      at = open + 2;
    }
  }
  return out;
}

enum class CTemplateRead { kRead, kCannotRead, kLongLine, kZeroByte };

// The template's ANSI lines without their line ends. A line longer than the limit is not cut
// into pieces that would each be read as lines of their own: the template is refused.
CTemplateRead ReadTemplateLines(CStr path, KStringArray &lines) {
  CDynamicMemoryBlock bytes;
  if (path == nullptr || *path == 0 || bytes.AppendFile(path) == 0)
    return CTemplateRead::kCannotRead;
  const char *data = reinterpret_cast<const char *>(bytes.GetData());
  const size_t size = bytes.GetSize();
  size_t start = 0;
  // Empty lines are kept as entries, which is why Save can report i + 1 as the line number. A line
  // end at the very end of the file adds no further empty line.
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != '\n') ++end;
    // Both the limit and the stored text leave out the line end: the '\n' is never part of the
    // range, and one '\r' before it is dropped here.
    size_t stop = end;
    if (stop > start && data[stop - 1] == '\r') --stop;
    if (stop - start > static_cast<size_t>(CBackupStorageUser::TEMPLATE_LINE_LIMIT))
      return CTemplateRead::kLongLine;
    std::string line(data + start, stop - start);
    if (line.find('\0') != std::string::npos) return CTemplateRead::kZeroByte;
    lines.Add(KString::GetStringFromANSI(line.c_str(), 0));
    start = end + 1;
  }
  return CTemplateRead::kRead;
}

// A file that a template writes, and what it held before.
struct CSavedFile {
  // The type serves two lists in Save. The planned files use Path and Content; the list for
  // RollBack uses Path, Existed and Before and leaves Content empty.
  KString Path;
  KString Content;
  bool Existed = false;
  CDynamicMemoryBlock Before;
};

int WriteWhole(CStr path, const BYTE *bytes, DWORD size) {
  // Commit is reached only when opening and writing have both succeeded. With a size of 0 the
  // write is skipped and an empty file is committed.
  CReplacementFile file;
  // Account files hold the user's password: only their owner reads them.
  return file.Open(path, true) && (size == 0 || file.Write(bytes, size)) && file.Commit();
}

int WriteANSIFile(CStr path, const KString &text) {
  CDynamicMemoryBlock bytes;
  if (!text.IsEmpty() && bytes.AppendANSIString(text) == 0) return 0;
  return WriteWhole(path, bytes.GetData(), bytes.GetSize());
}

// Puts back what the files of a failed save held before it, the last written first.
void RollBack(std::vector<CSavedFile> &written) {
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    int restored = 1;
    // A file that existed gets its old bytes back; one that did not is removed, but only if it is
    // there now, because the last entry may belong to a write that never produced its file. A
    // failure is reported and the loop goes on with the remaining files.
    if (it->Existed)
      restored = WriteWhole(it->Path, it->Before.GetData(), it->Before.GetSize());
    else if (CFileAPI::RetrieveFileAttributes(it->Path) != CFileAPI::BAD_FILE_ATTR)
      restored = RemoveFile(it->Path);
    if (restored == 0) Error(u"Cannot restore file %s after a failed save", it->Path);
  }
}

}  // namespace

namespace custrel::storageuser {

bool HasControlCharacter(const char16_t *text) {
  for (CStr p = text; p != nullptr && *p != 0; ++p)
    if (*p < 0x20 || *p == 0x7F) return true;
  return false;
}

// Gives the absolute form of the path when it lies below the folder, and an empty string in all
// other cases, so callers test the result with IsEmpty.
KString CanonicalPathBelow(const char16_t *folder, const char16_t *path) {
  if (folder == nullptr || *folder == 0 || path == nullptr || *path == 0 ||
      HasControlCharacter(path))
    return KString();
  KString base = GetPureAbsoluteFileName(folder);
  base.TrimRight(u'\\');
  const KString full = GetPureAbsoluteFileName(path);
  const int n = base.GetLength();
  // The character after the base must be a backslash, with at least one more behind it. With the
  // base "C:\data" (n is 7), "C:\data\a" passes, while "C:\database\a" has a 'b' at index 7 and is
  // refused, as is the folder itself.
  if (n == 0 || full.GetLength() <= n + 1 || full[n] != u'\\') return KString();
  for (int i = 0; i < n; ++i) {
    // Only a drive letter is compared without regard to case; the remaining characters of the base
    // have to match exactly.
    const bool drive = i == 0 && n >= 2 && base[1] == u':';
    if (drive ? CompareStringsNoCaseLen(base, full, 1) != 0 : base[i] != full[i]) return KString();
  }
  return full;
}

}  // namespace custrel::storageuser

CBackupInfo::LogFunc CBackupStorageUser::WriteLog = CBackupInfo::NullLog;
CBackupInfo::LogFunc CBackupStorageUser::WriteError = CBackupInfo::NullLog;

CBackupStorageUser::CBackupStorageUser() = default;

CBackupStorageUser &CBackupStorageUser::operator=(const CBackupStorageUser &other) {
  // Without this test, assigning an account to itself would empty its own lists of sets through
  // the RemoveAll calls below.
  if (this == &other) return *this;
  // The sets' lists take only the record: the sets read for this account would no longer
  // belong to its fields.
  m_FileSets = other.m_FileSets;
  m_FileSets.RemoveAll(1);
  m_DatabaseSets = other.m_DatabaseSets;
  m_DatabaseSets.RemoveAll(1);
  m_UserName = other.m_UserName;
  m_Password = other.m_Password;
  m_HomeFolder = other.m_HomeFolder;
  m_EMail = other.m_EMail;
  m_Quota = other.m_Quota;
  m_UsedBytes = other.m_UsedBytes;
  m_RemovalInfo = other.m_RemovalInfo;
  m_RemovalFolder = other.m_RemovalFolder;
  m_DiskQuota = other.m_DiskQuota;
  m_InfoPath = other.m_InfoPath;
  m_pUsedSpace = other.m_pUsedSpace;
  return *this;
}

CBackupStorageUser::~CBackupStorageUser() = default;

void CBackupStorageUser::Init(const char16_t *folder) {
  m_HomeFolder = WithBackslash(folder != nullptr ? folder : u"");
  KString bare = m_HomeFolder;
  bare.TrimRight(u'\\');
  m_UserName = GetShortFileName(bare);
}

void CBackupStorageUser::Init(const char16_t *name, const char16_t *password,
                              const char16_t *email) {
  // The home folder, the quota and the info path are left as they are. An account that has not
  // been through LoadInfo has no info path, and the two account information methods return 0 for
  // it.
  m_UserName = name != nullptr ? name : u"";
  m_Password = password != nullptr ? password : u"";
  m_EMail = email != nullptr ? email : u"";
}

// ---- the list of users ----

int CBackupStorageUser::ReadUserList(const char16_t *configPath,
                                     ClassLinkList2<CBackupStorageUser> &users,
                                     KString &logFileName, int infoFilesOnly) {
  CStr config = configPath != nullptr ? configPath : u"";
  CDataFile settings;
  if (settings.LoadFileContent(config) == 0) {
    Error(u"Cannot load config file %s", config);
    return 0;
  }
  KString root = settings.GetValue(u"ROOT_FOLDER");
  if (root.IsEmpty()) {
    Error(u"Cannot find root folder at the config file %s", config);
    return 0;
  }
  root.CheckCorrectPath();

  KStringArray infoFiles;
  GetDirectoryListing(root, u"*.info", infoFiles,
                      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH);
  // The order decides which account is kept when two files give names that differ only in case:
  // the first one read stays, the later one is deleted.
  infoFiles.SortFilenames();
  for (int i = 0; i < infoFiles.GetSize(); ++i) {
    const KString path = infoFiles[i];
    if (!EndsWithNoCase(path, kInfoSuffix, kInfoSuffixLength)) continue;
    auto *user = new CBackupStorageUser;
    if (user->LoadInfo(path) != 0 && !HoldsUser(users, user->GetUserNameW()))
      users.Add(user);
    else
      delete user;
  }
  // The folders come after the info files so that an account with both is kept as its info file
  // describes it. The entry made from the folder alone has only a name and a home folder, and
  // HoldsUser drops it as a duplicate.
  if (infoFilesOnly == 0) {
    KStringArray folders;
    GetDirectoryListing(root, static_cast<CStr>(nullptr), folders,
                        CFileSearcher::SEARCH_FOLDERS | CFileSearcher::SEARCH_FULL_PATH);
    folders.SortFilenames();
    for (int i = 0; i < folders.GetSize(); ++i) {
      auto *user = new CBackupStorageUser;
      if (user->LoadInfoFromFolder(folders[i]) != 0 && !HoldsUser(users, user->GetUserNameW()))
        users.Add(user);
      else
        delete user;
    }
  }
  // Checked last, so a config file without a log file name returns 0 although the users found are
  // already in the list; logFileName is then unchanged.
  const KString logFile = settings.GetValue(u"LOG_FILENAME");
  if (logFile.IsEmpty()) {
    Error(u"Cannot find log filename at the config file %s", config);
    return 0;
  }
  logFileName = logFile;
  return 1;
}

int CBackupStorageUser::LoadInfo(const char16_t *infoPath) {
  const KString path = infoPath != nullptr ? infoPath : u"";
  CDataFile info;
  if (path.IsEmpty() || info.LoadFileContent(path) == 0) {
    Error(u"CANNOT LOAD INFO FILE %s", path);
    return 0;
  }
  m_InfoPath = path;
  // The name comes from the file's title and not from its content. The fields are first touched
  // here, after the file has loaded, so a failed load leaves the account as it was.
  m_UserName = GetFileTitle(path);
  KString home = info.GetValue(u"HOME");
  if (home.IsEmpty()) home = path.Left(path.GetLength() - kInfoSuffixLength);
  m_HomeFolder = WithBackslash(home);
  m_Password = info.GetValue(u"PASSWORD");
  m_EMail = info.GetValue(u"EMAIL_ADDRESS");
  m_Quota = ReadCount(info.GetValue(u"QUOTA"));

  CDataFile extra;
  // The second file's path is the first one's with "ex" added, so ".info" becomes ".infoex". It is
  // optional: without it the load still succeeds, and the disk quota and removal fields keep their
  // former values.
  if (extra.LoadFileContent(path + u"ex") == 0) return 1;
  m_DiskQuota.Recipients = extra.GetValue(u"DISK_QUOTA_EMAIL");
  if (m_DiskQuota.Recipients.IsEmpty()) m_DiskQuota.Recipients = m_EMail;
  m_DiskQuota.MessagePath = extra.GetValue(u"DISK_QUOTA_MESSAGE");
  if (!m_DiskQuota.MessagePath.IsEmpty() && IsFileExist(m_DiskQuota.MessagePath) == 0)
    m_DiskQuota.MessagePath.Empty();
  m_DiskQuota.Subject = extra.GetValue(u"DISK_QUOTA_SUBJECT");
  if (m_DiskQuota.Subject.IsEmpty()) m_DiskQuota.Subject = u"Disk Quota Warning";
  m_DiskQuota.Subject.Replace(u"$(USERNAME)", m_UserName);

  const KString size = extra.GetValue(u"DISK_QUOTA_SIZE");
  // A plain number counts megabytes: "5" gives 5242880. A number with '%' is a share of m_Quota
  // and needs one to be set; without it the size becomes 0 and an error is written, but the load
  // goes on.
  if (size.Find(u'%') < 0) {
    m_DiskQuota.Size = SaturatingProduct(ReadCount(size), kMegabyte);
  } else if (m_Quota == 0) {
    Error(u"Cannot calculate disk quota limit (no limit set) for %s", path);
    m_DiskQuota.Size = 0;
  } else {
    const uint64_t percent = ReadCount(size);
    // The quota is multiplied by 1024 and divided by 100 before the percentage is applied, so the
    // rounding down happens first: a quota of 1000 at "80%" gives 10240 * 80 = 819200, while a
    // quota of 1 gives 10 * 80 = 800.
    m_DiskQuota.Size = SaturatingProduct(SaturatingProduct(m_Quota, 1024) / 100, percent);
  }
  m_RemovalInfo = extra.GetValue(u"REMOVAL_INFO");
  m_RemovalFolder = extra.GetValue(u"REMOVAL_FOLDER");
  if (!m_RemovalFolder.IsEmpty()) {
    m_RemovalFolder.CheckCorrectPath();
    m_RemovalFolder += m_UserName;
    m_RemovalFolder += u'\\';
  }
  return 1;
}

int CBackupStorageUser::LoadInfoFromFolder(const char16_t *folder) {
  Init(folder);
  m_Quota = 0;
  return 1;
}

// ---- the user's files from a template ----

int CBackupStorageUser::Save(const char16_t *templatePath, const char16_t *root,
                             const KStringArray &extraNames, const KStringArray &extraValues) {
  // One static lock serves all calls, and the wait for it has no time limit. Holding it for the
  // whole save keeps two saves from mixing their files or their roll-backs.
  static CLockSemaphore lock(SAVE_LOCK_NAME, 1);
  if (lock.Lock(0xFFFFFFFF) == 0) {
    Error(u"Cannot take the lock %s to save user %s", SAVE_LOCK_NAME, m_UserName);
    return 0;
  }
  const CHeldLock held{lock};

  const KString templateFile = templatePath != nullptr ? templatePath : u"";
  if (CheckName(m_UserName) == 0) {
    Error(u"Cannot save the user: the user name is not valid");
    return 0;
  }
  if (!m_EMail.IsEmpty() && CheckEmail(m_EMail) == 0) {
    Error(u"Cannot save user %s: the e-mail address is not valid", m_UserName);
    return 0;
  }
  const KString rootFolder = WithBackslash(root != nullptr ? root : u"");
  if (rootFolder.IsEmpty()) {
    Error(u"Cannot save user %s: no root folder is given", m_UserName);
    return 0;
  }
  std::vector<CMacro> macros = {{u"ROOT", rootFolder},
                                {u"HOME", WithBackslash(m_HomeFolder)},
                                {u"USERNAME", m_UserName},
                                {u"PASSWORD", m_Password},
                                {u"EMAIL", m_EMail}};
  // Names and values pair up by index. If the two lists differ in length, none of the extras is
  // used, and their macros stay in the template's text as written.
  if (extraNames.GetSize() != 0 && extraNames.GetSize() == extraValues.GetSize()) {
    for (int i = 0; i < extraNames.GetSize(); ++i) {
      KString name = extraNames[i];
      name.MakeUpper();
      macros.push_back({name, extraValues[i]});
    }
  }
  for (const CMacro &macro : macros) {
    if (!IsInsertableValue(macro.Value)) {
      Error(u"Cannot save user %s: the value of $(%s) holds a line break or \"$(\"", m_UserName,
            macro.Name);
      return 0;
    }
  }
  // The index of HOME in the initialiser of macros above. A DATA_FOLDER line changes the entry
  // through it, so the two must be kept in step.
  constexpr size_t kHome = 1;
  // Added only after the check above, which would refuse its line break. Since the template is
  // split into lines before macros are expanded, $(N) puts a line break into a file's content
  // without starting a new template line.
  macros.push_back({u"N", u"\n"});

  KStringArray lines;
  switch (ReadTemplateLines(templateFile, lines)) {
    case CTemplateRead::kRead: break;
    case CTemplateRead::kCannotRead: Error(u"Cannot read template file %s", templateFile); return 0;
    case CTemplateRead::kLongLine:
      Error(u"Template file %s has a line longer than %d characters", templateFile,
            TEMPLATE_LINE_LIMIT);
      return 0;
    case CTemplateRead::kZeroByte:
      Error(u"Template file %s holds a zero byte", templateFile);
      return 0;
  }

  // Every line is understood and every file checked before the first file is written.
  KString home = m_HomeFolder;
  std::vector<CSavedFile> files;
  for (int i = 0; i < lines.GetSize(); ++i) {
    const KString line = ExpandMacros(lines[i], macros);
    const int equal = line.Find(u'=');
    // Lines without '=' are skipped, blank ones among them, whereas an unknown key in front of an
    // '=' refuses the whole template.
    if (equal < 0) continue;
    const KString key = line.Left(equal);
    const KString value = line.Mid(equal + 1);
    if (key == u"DATA_FOLDER") {
      if (HasLineBreak(value)) {
        Error(u"Template file %s, line %d: the data folder holds a line break", templateFile,
              i + 1);
        return 0;
      }
      // The new folder applies to $(HOME) from the next line on; SAVE_FILE lines above it have
      // already been expanded with the former one. The member itself is set only after all files
      // are written, so a failed save leaves it alone.
      home = value;
      macros[kHome].Value = WithBackslash(home);
      continue;
    }
    if (key != u"SAVE_FILE") {
      Error(u"Template file %s, line %d: unknown key", templateFile, i + 1);
      return 0;
    }
    // The first '|' ends the path and later ones belong to the content, as do further '=' signs:
    // "SAVE_FILE=C:\r\a.txt|x=1|2" writes "x=1|2".
    const int bar = value.Find(u'|');
    if (bar < 0) {
      Error(u"Template file %s, line %d: SAVE_FILE without '|'", templateFile, i + 1);
      return 0;
    }
    CSavedFile file;
    file.Path = custrel::storageuser::CanonicalPathBelow(rootFolder, value.Left(bar));
    if (file.Path.IsEmpty()) {
      Error(u"Template file %s, line %d: the file is not below the root folder %s", templateFile,
            i + 1, rootFolder);
      return 0;
    }
    file.Content = value.Mid(bar + 1);
    if (!FitsANSI(file.Content)) {
      Error(u"Template file %s, line %d: the content holds characters that the file cannot keep",
            templateFile, i + 1);
      return 0;
    }
    files.push_back(file);
  }

  std::vector<CSavedFile> written;
  for (const CSavedFile &file : files) {
    bool seen = false;
    // A file named by several lines is recorded only the first time. Recording it again would
    // store the content written by this very save, and RollBack could not bring back the earlier
    // one.
    for (const CSavedFile &done : written) seen = seen || done.Path == file.Path;
    if (!seen) {
      CSavedFile before;
      before.Path = file.Path;
      const DWORD attributes = CFileAPI::RetrieveFileAttributes(file.Path);
      before.Existed = attributes != CFileAPI::BAD_FILE_ATTR;
      // A file that cannot be read is refused because its content could not be put back later. The
      // refusal comes before the entry is added, so RollBack deals only with the files before it.
      const bool refused =
          before.Existed &&
          ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
           before.Before.AppendFile(file.Path) == 0);
      if (refused) {
        Error(u"Cannot save file %s: it is a folder, a link or cannot be read", file.Path);
        RollBack(written);
        return 0;
      }
      // Recorded before the write, so that a write that fails is rolled back together with the
      // earlier ones.
      written.push_back(before);
    }
    if (WriteANSIFile(file.Path, file.Content) == 0) {
      Error(u"Cannot save file %s", file.Path);
      RollBack(written);
      return 0;
    }
  }
  m_HomeFolder = WithBackslash(home);
  return 1;
}

// ---- the account information ----

int CBackupStorageUser::GetAcccountInformation(KStringArray &names, KStringArray &values) const {
  if (m_InfoPath.IsEmpty()) return 0;
  KStringArray lines;
  if (lines.ReadFromFile(m_InfoPath + u"account", ACCOUNT_LINE_LIMIT + 1, 1, CHARSET_ANSI) == 0)
    return 0;
  int found = 0;
  for (int i = 0; i < lines.GetSize(); ++i) {
    const KString line = lines[i];
    // The first '=' splits the pair, so a value may itself hold '='. The pairs are appended to
    // whatever the caller's arrays already contain, and a file without a single pair counts as a
    // failure.
    const int equal = line.Find(u'=');
    if (equal < 0) continue;
    names.Add(line.Left(equal));
    values.Add(line.Mid(equal + 1));
    ++found;
  }
  return found > 0 ? 1 : 0;
}

int CBackupStorageUser::SaveAcccountInformation(int merge, const KStringArray &names,
                                                const KStringArray &values) {
  if (m_InfoPath.IsEmpty() || names.GetSize() != values.GetSize()) return 0;
  KStringArray allNames;
  KStringArray allValues;
  // Merging needs an account file with at least one pair in it; the first save of an account
  // therefore has to be made with merge at 0.
  if (merge != 0 && GetAcccountInformation(allNames, allValues) == 0) return 0;
  for (int i = 0; i < names.GetSize(); ++i) {
    const KString name = names[i];
    const KString value = values[i];
    // These are the characters that would make GetAcccountInformation read back other pairs than
    // were saved. An '=' is refused in the name only, since the reader splits at the first one.
    if (name.IsEmpty() || name.Find(u'=') >= 0 || HasLineBreak(name) || HasLineBreak(value)) {
      Error(
          u"Cannot save account information of %s: a name is empty or holds '=' or a line "
          u"break, or a value holds a line break",
          m_UserName);
      return 0;
    }
    // A known name keeps its place and gets the new value, whatever its case. The same lookup
    // covers names added in this loop, so of two equal names the later value stays.
    const int row = allNames.FindNoCase(name);
    if (row < 0) {
      allNames.Add(name);
      allValues.Add(value);
    } else {
      allValues[row] = value;
    }
  }
  KString text;
  for (int i = 0; i < allNames.GetSize(); ++i) {
    KString name = allNames[i];
    name.MakeUpper();
    KString line;
    line.Format(u"%s=%s\r\n", name, allValues[i]);
    // The reader takes lines of at most ACCOUNT_LINE_LIMIT bytes; a longer one would come back
    // as several pairs.
    const int64_t bytes = custrel::StoredLength(line, CHARSET_ANSI, false);
    // The line already contains its "\r\n", so these two bytes count towards the limit. A negative
    // length means, as in FitsANSI, that the text cannot be kept in ANSI.
    if (bytes < 0 || bytes > ACCOUNT_LINE_LIMIT) {
      Error(
          u"Cannot save account information of %s: the pair %s is too long or holds "
          u"characters that the file cannot keep",
          m_UserName, name);
      return 0;
    }
    text += line;
  }
  // The file is touched only once all pairs have passed, so a refused pair leaves the former
  // account file unchanged.
  if (WriteANSIFile(m_InfoPath + u"account", text) == 0) {
    Error(u"Cannot save account information file %saccount", m_InfoPath);
    return 0;
  }
  return 1;
}

// ---- checks ----

int CBackupStorageUser::CheckName(const char16_t *name) {
  if (name == nullptr || KString::SafeStrlen(name) < 2) return 0;
  // Besides the separators and wildcards, the dot is refused too, so neither ".." nor a name with
  // an extension passes.
  static constexpr char16_t kRefused[] = u"\\/.*?<>:\"|=+-";
  for (CStr p = name; *p != 0; ++p) {
    if (*p < 0x20 || *p == 0x7F) return 0;
    for (CStr r = kRefused; *r != 0; ++r)
      if (*p == *r) return 0;
  }
  return 1;
}

namespace {

bool IsAtomCharacter(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) return true;
  static constexpr char16_t kOthers[] = u"!#$%&'*+-/=?^_`{|}~";
  for (CStr p = kOthers; *p != 0; ++p)
    if (c == *p) return true;
  return false;
}

bool IsLabelCharacter(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'-';
}

// A dot-atom: atoms of the allowed characters with single dots between them.
bool IsLocalPart(CStr begin, CStr end) {
  // The empty range is ruled out first, which makes reading *begin and end[-1] valid.
  if (begin == end || end - begin > 64 || *begin == u'.' || end[-1] == u'.') return false;
  for (CStr p = begin; p < end; ++p) {
    if (*p == u'.') {
      // Looking one character ahead stays inside the range, because the last character is known
      // not to be a dot.
      if (p[1] == u'.') return false;
    } else if (!IsAtomCharacter(*p)) {
      return false;
    }
  }
  return true;
}

bool IsDomain(CStr begin, CStr end) {
  if (begin == end || end - begin > 253) return false;
  int labels = 0;
  CStr label = begin;
  // The loop has no end condition of its own because the last label has no dot behind it: it is
  // checked when p reaches end, and the break follows.
  for (CStr p = begin;; ++p) {
    if (p == end || *p == u'.') {
      const long n = p - label;
      // An empty label is caught by n < 1 before its first and last characters are read. In "a..b"
      // the second dot gives n = 0.
      if (n < 1 || n > 63 || *label == u'-' || p[-1] == u'-') return false;
      ++labels;
      if (p == end) break;
      label = p + 1;
    } else if (!IsLabelCharacter(*p)) {
      return false;
    }
  }
  // A single label such as "localhost" is not enough; "a.bc" has two and passes.
  return labels >= 2;
}

}  // namespace

int CBackupStorageUser::CheckEmail(const char16_t *address) {
  if (address == nullptr || *address == 0) return 0;
  CStr at = nullptr;
  CStr end = address;
  for (; *end != 0; ++end)
    if (*end == u'@') {
      // A second '@' refuses the address at once, so at marks the only one, and the same loop
      // leaves end at the closing zero. An empty part on either side is refused by IsLocalPart or
      // IsDomain.
      if (at != nullptr) return 0;
      at = end;
    }
  if (at == nullptr) return 0;
  return IsLocalPart(address, at) && IsDomain(at + 1, end) ? 1 : 0;
}
