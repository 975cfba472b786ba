// The S3 file system: the file layer's read-only view of the S3 drives below "\\AWS\".
#include <cerrno>
#include <mutex>

#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/strconv.h"
#include "net/amazons3drive.h"

// AddDrives tries to turn each file this mask finds into one drive.
const char16_t *const CAmazonS3FileSystem::DRIVE_FILE_MASK = u"amazon_drive_*.ini";
const char16_t *const CAmazonS3FileSystem::LOG_FILE_NAME = u"amazon_s3_fs.log";

// One file opened through open, reachable afterwards through CHandleInfo::Handle. It pairs the
// handle number given to the caller with the local file the drive supplied. LocalPath is filled by
// the drive's Open and must go back to the same drive's Close, so the two travel together with the
// Drive pointer.
struct CAmazonS3FileSystem::COpenFile {
  int Handle = -1;
  KString Path;
  CFileHandle Local;
  KString LocalPath;
  CAmazonS3Drive *Drive = nullptr;
};

namespace {

// A refused change: the run-time library's "no such file" and the slot's answer.
template <typename T>
T Refuse(T answer) {
  errno = 2;
  return answer;
}

}  // namespace

CAmazonS3FileSystem::CAmazonS3FileSystem() = default;

// The drives belong to m_Drives from the moment AddDrive stores them. Empty slots are null, which
// delete accepts.
CAmazonS3FileSystem::~CAmazonS3FileSystem() {
  for (CAmazonS3Drive *&drive : m_Drives) {
    delete drive;
    drive = nullptr;
  }
}

// A log file created after the first call has no effect until the process starts again, because
// the answer is kept for its whole life. Threads that arrive during the first look wait for its
// result.
bool CAmazonS3FileSystem::LogEnabled() {
  // Whether the log exists is looked at once, at the first line of the process.
  static std::once_flag looked;
  static bool enabled = false;
  std::call_once(looked,
                 [] { enabled = IsFileExist(GetProgramFolderFileName(LOG_FILE_NAME)) != 0; });
  return enabled;
}

// The log is opened and closed again for each line, so nothing stays locked between lines. The
// flags do not ask for creation, and a line that cannot be written because the open fails is
// dropped silently.
void CAmazonS3FileSystem::WriteLog(const KString &line) {
  CFileHandle file =
      CFileAPI::open(GetProgramFolderFileName(LOG_FILE_NAME),
                     CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_APPEND | CFileAPI::OPEN_BINARY,
                     CFileAPI::SHARE_DENYWR, FILE_ATTRIBUTE_NORMAL);
  if (file.IsFailed()) return;
  file.write_string(line, CHARSET_ANSI);
  file.close();
}

// Takes the first empty slot, which keeps the used slots together at the front of m_Drives; the
// loops that stop at the first null depend on that. The new drive is deleted here unless a slot
// took it over, so both a failed Init and a full table give 0.
int CAmazonS3FileSystem::AddDrive(const char16_t *descriptionFile) {
  auto *drive = new CAmazonS3Drive;
  if (drive->Init(descriptionFile)) {
    for (CAmazonS3Drive *&entry : m_Drives) {
      if (entry == nullptr) {
        entry = drive;
        return 1;
      }
    }
  } else {
    Log(u"DRIVE ERROR: %s\n", drive->GetInitError());
  }
  delete drive;
  return 0;
}

// The answer is the number of drives now held, not the number added by this call. With two drives
// present and three files found, one of them faulty, it is 4. A description that fails does not
// stop the ones after it.
unsigned CAmazonS3FileSystem::AddDrives(const char16_t *folder) {
  KStringArray files;
  GetDirectoryListing(folder, DRIVE_FILE_MASK, files,
                      CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FULL_PATH);
  for (int i = 0; i < files.GetSize(); ++i) AddDrive(files.GetAt(i));
  return GetDrives();
}

unsigned CAmazonS3FileSystem::GetDrives() const {
  unsigned count = 0;
  for (CAmazonS3Drive *drive : m_Drives)
    if (drive != nullptr) ++count;
  return count;
}

// The first drive that claims the path wins, so the order in which drives were added matters. Null
// means that the path belongs to no drive, and callers use that to refuse it.
CAmazonS3Drive *CAmazonS3FileSystem::GetDrive(const char16_t *path) const {
  for (CAmazonS3Drive *drive : m_Drives) {
    if (drive == nullptr) break;
    if (drive->IsOurPath(path)) return drive;
  }
  return nullptr;
}

namespace {

// Passed through ScanDirectory as its untyped context. Errors runs on across the drives, while
// Drive is set anew for each.
struct CPreLoadWalk {
  CAmazonS3Drive *Drive;
  int ReadCatalogs;
  unsigned Errors;
};

// Returns 1 on every path, failures included: an error raises the count and leaves the decision to
// PreLoad's caller.
int LogStat(const CFileSearcher::CFileInfo &info, void *context) {
  auto &walk = *static_cast<CPreLoadWalk *>(context);
  const uint64_t listed = static_cast<uint64_t>(info.Stat.st_size);
  if (info.IsFolder()) {
    CAmazonS3FileSystem::Log(u"%s: %s (%I64u bytes), %s\n", u"DIR ", info.Name, listed, u"");
    return 1;
  }
  _stat64 record{};
  // Checks the size from the listing against a separate stat of the same name. Listed 500 and
  // answered 480 counts as one error, and a failed open below would add a second for the same
  // file.
  const bool ok =
      CFileAPI::stat(info.Name, &record) == 0 && static_cast<uint64_t>(record.st_size) == listed;
  if (!ok) ++walk.Errors;
  CAmazonS3FileSystem::Log(u"%s: %s (%I64u bytes), %s\n", u"FILE", info.Name, listed,
                           ok ? u"STAT OK" : u"STAT ERROR");
  // The content is read to its end and thrown away; what remains here is the byte total for the
  // log and the error count.
  if (walk.ReadCatalogs && walk.Drive->IsRemoveOnClose(info.Name) == 0) {
    CFileHandle file = CFileAPI::open_rb(info.Name);
    uint64_t total = 0;
    if (file.IsFailed()) {
      ++walk.Errors;
    } else {
      char buffer[10240];
      for (;;) {
        const int n = file.read(buffer, sizeof buffer);
        // A negative count is an error and zero is the end of the file; both leave the loop, so a
        // broken read is counted once.
        if (n < 0) ++walk.Errors;
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
      }
      file.close();
    }
    CAmazonS3FileSystem::Log(u"READ: %I64u bytes\n", total);
  }
  return 1;
}

}  // namespace

unsigned CAmazonS3FileSystem::PreLoad(int readCatalogs) {
  CPreLoadWalk walk{nullptr, readCatalogs, 0};
  for (CAmazonS3Drive *drive : m_Drives) {
    if (drive == nullptr) break;
    Log(u"DRIVE: %s\n", drive->GetRoot());
    // Must be set before the scan starts, because LogStat asks this drive about each file it may
    // read.
    walk.Drive = drive;
    ScanDirectory(drive->GetRoot() + u"\\", u"*.*", 1, LogStat, &walk);
  }
  return walk.Errors;
}

// ---- the file layer's operations ----

int CAmazonS3FileSystem::IsThis(const char16_t *path) { return GetDrive(path) != nullptr ? 1 : 0; }

int CAmazonS3FileSystem::GetDrives(CFileAPI::CDriveArray &drives) {
  for (CAmazonS3Drive *drive : m_Drives) {
    if (drive == nullptr) break;
    drives.Add(drive->GetRoot(), drive->GetRoot(), 0);
  }
  return 1;
}

int CAmazonS3FileSystem::open(const char16_t *path, int oflag, int, DWORD) {
  // Nothing on S3 is opened for change through this file system.
  if (oflag & (CFileAPI::OPEN_RDWR | CFileAPI::OPEN_WRONLY | CFileAPI::OPEN_CREAT |
               CFileAPI::OPEN_TRUNC | CFileAPI::OPEN_APPEND))
    return Refuse(-1);
  CAmazonS3Drive *drive = GetDrive(path);
  if (drive == nullptr) return Refuse(-1);
  auto *record = new COpenFile;
  record->Path = path;
  record->Drive = drive;
  // The record has to exist before this call, as the drive writes the local path straight into it.
  record->Local = drive->Open(path, record->LocalPath);
  if (record->Local.IsOK()) {
    // If no handle number is free, the local file is already open and must be given back to the
    // drive before the record goes.
    record->Handle = alloc_handle(this, record);
    if (record->Handle >= 0) return record->Handle;
    drive->Close(record->Local, record->LocalPath);
  }
  delete record;
  return Refuse(-1);
}

int CAmazonS3FileSystem::close(CHandleInfo *handle) {
  auto *record = static_cast<COpenFile *>(handle->Handle);
  record->Drive->Close(record->Local, record->LocalPath);
  // The number is saved because the record is deleted before free_handle runs. Freeing it last
  // keeps the number taken until the drive has its file back.
  const int value = record->Handle;
  delete record;
  free_handle(value);
  return 0;
}

// Reads come from the local file obtained at open; the drive is not asked again.
int CAmazonS3FileSystem::read(CHandleInfo *handle, void *buffer, unsigned int size) {
  auto *record = static_cast<COpenFile *>(handle->Handle);
  if (record->Local.IsFailed()) return -1;
  return CFileAPI::read(record->Local, buffer, size);
}

int CAmazonS3FileSystem::write(CHandleInfo *, const void *, unsigned int) { return Refuse(-1); }

int64_t CAmazonS3FileSystem::seek(CHandleInfo *handle, int64_t offset, int origin) {
  auto *record = static_cast<COpenFile *>(handle->Handle);
  if (record->Local.IsFailed()) return -1;
  return CFileAPI::seek(record->Local, offset, origin);
}

// In these slots the refusal is 0, whereas open and write refuse with -1.
int CAmazonS3FileSystem::chsize(CHandleInfo *, int64_t) { return Refuse(0); }
int CAmazonS3FileSystem::preallocate(CHandleInfo *, int64_t) { return Refuse(0); }
int CAmazonS3FileSystem::set_file_end(CHandleInfo *) { return Refuse(0); }

int CAmazonS3FileSystem::stat(const char16_t *path, _stat64 *st) {
  CAmazonS3Drive *drive = GetDrive(path);
  return drive != nullptr ? drive->Stat(path, st) : -1;
}

// Unlike renaming and attribute changes, removal is not refused here: the drive that owns the path
// decides.
int CAmazonS3FileSystem::remove_file(const char16_t *path) {
  CAmazonS3Drive *drive = GetDrive(path);
  return drive != nullptr ? drive->remove_file(path) : -1;
}

int CAmazonS3FileSystem::rename_file(const char16_t *, CFileSystem *, const char16_t *) {
  return Refuse(0);
}

// The first call for a find object lists the whole folder and returns its first entry; later calls
// only move the cursor. With two entries, calls one and two return them, and call three finds
// cursor 2 at size 2 and answers 0 with noMore set. A failed listing stores no search, so the next
// call lists again.
int CAmazonS3FileSystem::find_next_file_object(CFileAPI::CFindObject *find, const char16_t *folder,
                                               int flags, const KStringArray &masks, int &,
                                               CFileAPI::CFindFileInfo &info, const char16_t *&name,
                                               int &isFolder, int &extra, int &noMore) {
  name = nullptr;
  isFolder = 0;
  extra = 0;
  noMore = 1;
  CAmazonS3Drive *drive = GetDrive(folder);
  if (drive == nullptr) return 0;
  CFindInfo *search = nullptr;
  {
    // The lock covers the table of searches but not FindFiles, so a slow listing does not hold up
    // other searches. Each search is its own heap object, so the pointer outlives the lock as long
    // as nobody closes this same find object meanwhile.
    CLockGuard<CLockSemaphore> guard(m_Lock);
    for (auto &s : m_Searches) {
      if (s->Find == find) {
        search = s.get();
        ++search->Cursor;
      }
    }
  }
  if (search == nullptr) {
    ClassLinkList2<CFileSearcher::CFileInfo> entries;
    if (!drive->FindFiles(folder, flags, masks, entries)) return 0;
    auto made = std::make_unique<CFindInfo>();
    made->Find = find;
    for (auto *e = entries.GetFirst(); e != nullptr; e = entries.GetNext())
      made->Entries.push_back(*e);
    CLockGuard<CLockSemaphore> guard(m_Lock);
    search = made.get();
    m_Searches.push_back(std::move(made));
  }
  if (search->Cursor >= search->Entries.size()) {
    // Used up: further calls keep answering "no more" until the search is closed.
    search->Entries.clear();
    return 0;
  }
  const CFileSearcher::CFileInfo &entry = search->Entries[search->Cursor];
  info.Name = entry.Name;
  info.Attributes = entry.Attributes;
  info.Stat = entry.Stat;
  // The returned name points into the find object, so it holds until the next call overwrites it.
  find->CurrentName = entry.Name;
  name = find->CurrentName;
  // 0x4000 is the directory bit of st_mode: 0x41FF gives 1, 0x81B6 gives 0.
  isFolder = (entry.Stat.st_mode & 0x4000) != 0 ? 1 : 0;
  noMore = 0;
  return 1;
}

// A finished search stays in the table until this call. Without it, a later find object at the
// same address would carry on with the old cursor. Closing one that has no search does nothing.
void CAmazonS3FileSystem::close_find_object(CFileAPI::CFindObject *find) {
  CLockGuard<CLockSemaphore> guard(m_Lock);
  for (auto s = m_Searches.begin(); s != m_Searches.end(); ++s) {
    if ((*s)->Find == find) {
      m_Searches.erase(s);
      return;
    }
  }
}

int CAmazonS3FileSystem::set_file_attributes(const char16_t *, DWORD) { return Refuse(0); }
DWORD CAmazonS3FileSystem::get_file_attributes(const char16_t *) { return CFileAPI::BAD_FILE_ATTR; }
int CAmazonS3FileSystem::set_file_time(const char16_t *, int64_t, int64_t) { return Refuse(0); }
int CAmazonS3FileSystem::read_security(const char16_t *, const _stat64 &, CDynamicMemoryBlock &) {
  return Refuse(0);
}
int CAmazonS3FileSystem::write_security(const char16_t *, const CDynamicMemoryBlock &) {
  return Refuse(0);
}
