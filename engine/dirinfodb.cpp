// The set database file: compressed (or plain) UTF-16 (or ANSI) text of set records.
#include "engine/dirinfodb.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "archive/compress_memory.h"
#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/platform/privatefile.h"
#include "foundation/replacementfile.h"
#include "foundation/settings.h"

namespace pf = custrel::platform;

namespace {

const char16_t kDatabaseLockName[] = u"OrvantaBackupSetDatabaseLock";
// Whole files are read into blocks that grow a megabyte at a time.
constexpr DWORD kBlockStep = 1u << 20;

// Holds the lock of every rewrite of the set database, shared by all processes, for a scope;
// Locked() tells whether it was had. Each scope opens the lock and closes it again, so that no
// lock outlives its use: the lock's file goes with its last user, also when the library is
// unloaded or the process ends without running its destructors.
class CDatabaseLockScope {
 public:
  CDatabaseLockScope() : m_Lock(kDatabaseLockName, 1), m_bLocked(m_Lock.Lock(0xFFFFFFFF) != 0) {}
  ~CDatabaseLockScope() {
    if (m_bLocked) m_Lock.UnLock();
  }
  CDatabaseLockScope(const CDatabaseLockScope &) = delete;
  CDatabaseLockScope &operator=(const CDatabaseLockScope &) = delete;
  bool Locked() const { return m_bLocked; }

 private:
  CLockSemaphore m_Lock;
  bool m_bLocked;
};

bool IsHeader(const KString &line) {
  const int length = line.GetLength();
  return length >= 2 && line[0] == u'[' && line[length - 1] == u']';
}

// Whether the bytes begin as a zlib stream does (RFC 1950: deflate, a window of at most 32 KB, no
// preset dictionary, the header check); a single byte is taken by its first half alone. Text of
// the database never does: a record begins with a line feed.
bool StartsLikeZlib(const BYTE *bytes, DWORD size) {
  if (size == 0 || (bytes[0] & 0x0F) != 8 || (bytes[0] >> 4) > 7) return false;
  if (size == 1) return true;
  return (bytes[1] & 0x20) == 0 && ((unsigned{bytes[0]} << 8) | bytes[1]) % 31 == 0;
}

// Splits text at line feeds into lines, each without one carriage return before its line feed;
// empty lines are left out. The text ends at its first zero unit.
void SplitLines(const char16_t *text, size_t length, KStringArray &lines) {
  size_t start = 0;
  for (size_t i = 0; i <= length; ++i) {
    const bool end = i == length || text[i] == 0;
    if (!end && text[i] != u'\n') continue;
    size_t stop = i;
    if (stop > start && text[stop - 1] == u'\r') --stop;
    if (stop > start) {
      KString line;
      const int n = static_cast<int>(stop - start);
      char16_t *out = line.GetBufferSetLength(n);
      std::memcpy(out, text + start, static_cast<size_t>(n) * sizeof(char16_t));
      line.ReleaseBuffer(n);
      lines.Add(line);
    }
    if (end) break;
    start = i + 1;
  }
}

// The lines as UTF-16 (little-endian) text, each ended by a carriage return and a line feed.
std::string TextBytes(const KStringArray &text) {
  std::string bytes;
  for (int i = 0; i < text.GetSize(); ++i) {
    const KString &line = text[i];
    custrel::AppendUtf16LE(bytes, std::u16string_view(line, size_t(line.GetLength())));
    bytes.append("\r\0\n\0", 4);
  }
  return bytes;
}

// Writes the text (UTF-16) compressed over the database file, through a new file beside it. The
// plain text never reaches the disk: it holds the sets' passwords.
int WriteDatabaseFile(const KString &path, const KStringArray &text) {
  if (path.IsEmpty()) return 0;
  if (custrel::platform::PreparePrivateFolderOf(path) != 0) return 0;
  const std::string plain = TextBytes(text);
  std::string packed;
  if (CompressBytes(reinterpret_cast<const BYTE *>(plain.data()), plain.size(), packed) == 0)
    return 0;
  // What is written must give back exactly the text before it replaces the old file.
  CDynamicMemoryBlock back(0, kBlockStep);
  if (UnCompressBytes(reinterpret_cast<const BYTE *>(packed.data()), packed.size(), back) == 0 ||
      back.GetSize() != plain.size() ||
      (!plain.empty() && std::memcmp(back.GetData(), plain.data(), plain.size()) != 0)) {
    return 0;
  }
  CReplacementFile output;
  return output.Open(path, true) &&
         output.Write(reinterpret_cast<const BYTE *>(packed.data()),
                      static_cast<unsigned int>(packed.size())) &&
         output.Commit();
}

// Copies a file over another through a new file beside the target, so that a failed copy
// leaves the old target as it was. The copy is the owner's alone.
int CopyPrivateFile(const KString &from, const KString &to) {
  if (IsFileExist(from) == 0) return 0;
  if (custrel::platform::PreparePrivateFolderOf(to) != 0) return 0;
  CAutoCloseFileHandle input(CFileAPI::open_rb(from));
  if (input.IsFailed()) return 0;
  CReplacementFile output;
  if (!output.Open(to, true)) return 0;
  pf::CPageBuffer buffer(kBlockStep);
  if (!buffer) return 0;
  for (;;) {
    const int n = CFileAPI::read_full(input, buffer.data(), kBlockStep);
    if (n < 0) return 0;
    if (n == 0) break;
    if (!output.Write(buffer.data(), static_cast<unsigned int>(n))) return 0;
  }
  input.close();
  return output.Commit();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

KString CDirInfoDatabase::GetDefaultFileName() {
  KString path = CCustrelState::GetSetsFile();
  if (path.IsEmpty()) path = CBackupFileNames::GetSetDB();
  return path;
}

CDirInfoDatabase::CDirInfoDatabase(int autoDelete) { Init(GetDefaultFileName(), autoDelete); }

CDirInfoDatabase::CDirInfoDatabase(const char16_t *file, int autoDelete) { Init(file, autoDelete); }

CDirInfoDatabase::CDirInfoDatabase(const CDirInfoDatabase &other)
    : m_pCurrent(nullptr),
      m_Lines(other.m_Lines),
      m_nPosition(other.m_nPosition),
      m_nHeaders(other.m_nHeaders),
      m_FileName(other.m_FileName),
      m_BackupFileName(other.m_BackupFileName),
      m_bAutoDelete(other.m_bAutoDelete) {}

CDirInfoDatabase &CDirInfoDatabase::operator=(const CDirInfoDatabase &other) {
  if (this == &other) return *this;
  if (m_bAutoDelete != 0) delete m_pCurrent;
  m_pCurrent = nullptr;
  m_Lines = other.m_Lines;
  m_nPosition = other.m_nPosition;
  m_nHeaders = other.m_nHeaders;
  m_FileName = other.m_FileName;
  m_BackupFileName = other.m_BackupFileName;
  m_bAutoDelete = other.m_bAutoDelete;
  return *this;
}

CDirInfoDatabase::~CDirInfoDatabase() {
  if (m_bAutoDelete != 0) delete m_pCurrent;
}

void CDirInfoDatabase::Init(const char16_t *file, int autoDelete) {
  m_pCurrent = nullptr;
  m_nPosition = 0;
  m_nHeaders = 0;
  m_FileName = file;
  m_BackupFileName = m_FileName;
  m_BackupFileName += u".bak";
  m_bAutoDelete = autoDelete;
}

CDirInfoDatabase::CReadResult CDirInfoDatabase::ReadFile() {
  CloseDatabase();
  if (m_FileName.IsEmpty() || IsFileExist(m_FileName) == 0) return READ_MISSING;
  CDynamicMemoryBlock block(0, kBlockStep);
  if (UnCompressData(m_FileName, block) == 0) {
    // Not compressed: the file's bytes as they are.
    block.Reset();
    if (block.AppendFile(m_FileName) == 0)
      return IsFileExist(m_FileName) ? READ_FAILED : READ_MISSING;
    // A compressed file that does not inflate whole (cut short while it was written or copied)
    // is damaged, not text: read as text it would give no sets or only some of them.
    if (StartsLikeZlib(block.GetData(), block.GetSize())) return READ_FAILED;
  }
  const DWORD size = block.GetSize();
  if (size == 0) return READ_EMPTY;
  const BYTE *bytes = block.GetData();
  // A record begins with a line feed: the unit 10 in UTF-16. A first unit above 255 is two
  // characters of ANSI text.
  const unsigned first = size >= 2 ? (bytes[0] | (bytes[1] << 8)) : bytes[0];
  if (first > 255) {
    if (block.Append("", 1) == 0) return READ_FAILED;
    const KString text =
        KString::GetStringFromANSI(reinterpret_cast<const char *>(block.GetData()), 0);
    SplitLines(text, static_cast<size_t>(text.GetLength()), m_Lines);
  } else {
    const size_t units = size / 2;
    const std::u16string text = custrel::Utf16FromLE(bytes, units);
    SplitLines(text.data(), units, m_Lines);
  }
  return m_Lines.GetSize() > 0 ? READ_OK : READ_EMPTY;
}

int CDirInfoDatabase::OpenDatabase() { return ReadFile() == READ_OK ? 1 : 0; }

void CDirInfoDatabase::CloseDatabase() {
  m_Lines.RemoveAll();
  m_nPosition = 0;
  m_nHeaders = 0;
}

int CDirInfoDatabase::GetNext(KStringArray &lines) {
  if (m_Lines.GetSize() == 0 && OpenDatabase() == 0) return 0;
  const int count = m_Lines.GetSize();
  int i = m_nPosition;
  for (;;) {
    while (i < count && !IsHeader(m_Lines[i])) ++i;  // lines before a header are dropped
    if (i >= count) {
      m_nPosition = count;
      return 0;
    }
    ++m_nHeaders;
    ++i;
    int added = 0;
    for (; i < count && !IsHeader(m_Lines[i]); ++i) {
      lines.Add(m_Lines[i]);
      ++added;
    }
    m_nPosition = i;
    // A header without lines is no set; the walk goes on with the next record.
    if (added > 0) return 1;
  }
}

CDirInfo *CDirInfoDatabase::GetNext() {
  if (m_bAutoDelete != 0) delete m_pCurrent;
  m_pCurrent = nullptr;
  KStringArray lines;
  if (GetNext(lines) == 0) return nullptr;
  m_pCurrent = new CDirInfo(lines);
  return m_pCurrent;
}

void CDirInfoDatabase::Delete(CDirInfo *&set) {
  delete set;
  set = nullptr;
}

int CDirInfoDatabase::IsDatabaseExist() const { return IsFileExist(m_FileName); }

int CDirInfoDatabase::IsCorrectDatabase() {
  if (m_FileName.IsEmpty()) return 0;
  CDirInfoDatabase probe(m_FileName, 1);
  KStringArray lines;
  return probe.GetNext(lines);
}

int CDirInfoDatabase::Backup() { return CopyPrivateFile(m_FileName, m_BackupFileName); }

int CDirInfoDatabase::Restore() {
  CDatabaseLockScope lock;
  if (!lock.Locked()) return 0;
  CloseDatabase();
  return CopyPrivateFile(m_BackupFileName, m_FileName);
}

CDirInfo::CSaveError CDirInfoDatabase::Save(CDirInfo *set) {
  if (set == nullptr) return CDirInfo::SAVE_FAILED;
  if (set->LastBackupStamp != -1 && !set->FindValueWithLineBreak().IsEmpty())
    return CDirInfo::SAVE_FAILED;
  CDatabaseLockScope lock;
  if (!lock.Locked()) return CDirInfo::SAVE_FAILED;

  // The file is read afresh; one that exists but cannot be read, or holds no record at all,
  // is left alone rather than replaced by a database of this set only.
  CDirInfoDatabase current(m_FileName, 1);
  const CReadResult read = current.ReadFile();
  if (read == READ_FAILED) return CDirInfo::SAVE_FAILED;
  KStringArray text;
  bool found = false;
  if (read == READ_OK) {
    for (CDirInfo *other = current.GetNext(); other != nullptr; other = current.GetNext()) {
      if (other->IsThisBackupSet(set)) {
        found = true;
        continue;
      }
      other->GetStringsFromItem(text, 0);
    }
    if (current.m_nHeaders == 0) return CDirInfo::SAVE_FAILED;
  }
  const int64_t oldStamp = set->LastBackupStamp;
  if (oldStamp != -1) {
    if (oldStamp == 0 && found) return CDirInfo::SAVE_NAME_EXISTS;
    if (oldStamp == 0 || !found)
      set->LastBackupStamp = custrel::platform::WallSeconds() - CDirInfo::kStampOffset;
    set->GetStringsFromItem(text, 0);
  }
  if (WriteDatabaseFile(m_FileName, text) == 0) {
    // Not saved: a new set stays new, so that a later attempt still finds a name taken.
    set->LastBackupStamp = oldStamp;
    return CDirInfo::SAVE_FAILED;
  }
  return CDirInfo::SAVE_OK;
}

int CDirInfoDatabase::ReplaceDatabaseFile(const char16_t *file) {
  CloseDatabase();
  // The new sets are read first, so that naming the set database itself, a missing file or an
  // unreadable one never empties the database.
  CDirInfoDatabase source(file, 1);
  if (source.ReadFile() != READ_OK) return 0;

  CDatabaseLockScope lock;
  if (!lock.Locked()) return 0;
  if (IsDatabaseExist() != 0 && Backup() == 0) return 0;

  // Each set as a save of it into an empty database would leave it: in file order, a set of a
  // name met before replaces it at the end, a never-saved set gets the current time, a set
  // marked for deletion removes its name, and a never-saved set whose name is taken fails all.
  std::vector<std::unique_ptr<CDirInfo>> sets;
  source.m_bAutoDelete = 0;
  for (CDirInfo *set = source.GetNext(); set != nullptr; set = source.GetNext()) {
    std::unique_ptr<CDirInfo> owned(set);
    size_t same = sets.size();
    for (size_t i = 0; i < sets.size(); ++i) {
      if (sets[i]->IsThisBackupSet(owned.get())) {
        same = i;
        break;
      }
    }
    const bool found = same < sets.size();
    if (owned->LastBackupStamp != -1 && !owned->FindValueWithLineBreak().IsEmpty()) return 0;
    if (owned->LastBackupStamp == 0 && found) return 0;
    if (found) sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(same));
    if (owned->LastBackupStamp == -1) continue;
    if (owned->LastBackupStamp == 0 || !found)
      owned->LastBackupStamp = custrel::platform::WallSeconds() - CDirInfo::kStampOffset;
    sets.push_back(std::move(owned));
  }
  KStringArray text;
  for (auto &set : sets) set->GetStringsFromItem(text, 0);
  return WriteDatabaseFile(m_FileName, text);
}
