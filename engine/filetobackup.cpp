// One file chosen for backup, and the list of them.
#include "engine/filetobackup.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "archive/unzfile.h"
#include "engine/folderscomparer.h"
#include "foundation/hosttexts.h"
#include "foundation/settings.h"
#include "foundation/settings_internal.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The text after the last separator, without a copy (sorting a million names must not allocate
// for each comparison).
const char16_t *ShortName(const char16_t *path) {
  const char16_t *name = path;
  for (const char16_t *p = path; *p != 0; ++p)
    if (IsSeparator(*p)) name = p + 1;
  return name;
}

// The name without its drive: "C:\x" is also found as "x".
const char16_t *WithoutDrive(const char16_t *path) {
  // "C:\x" gives "x", "C:\" gives an empty text and "C:" gives null. The tests run left to right,
  // so a shorter name is never read past its terminating zero.
  if (path[0] != 0 && path[1] == u':' && path[2] != 0) return path + 3;
  return nullptr;
}

// -1 unknown, 0 clearing forbidden, 1 allowed.
std::atomic<int> g_archiveAttributeAllowed{-1};

// The answer is worked out once and kept until ReloadArchiveAttributeSetting puts back -1. The
// setting has the reverse sense of the result: "yes" in either case forbids clearing, while an
// empty or different value allows it.
bool ArchiveAttributeAllowed() {
  int allowed = g_archiveAttributeAllowed.load();
  if (allowed < 0) {
    KString value = custrel::settings::HostValue(HT_ARCHIVE_ATTRIBUTE_ALLOWED);
    // The host's value takes precedence; the configuration is asked only when the host gives none.
    if (value.IsEmpty() && pConfDB != nullptr)
      value = pConfDB->GetValue(u"DisableArchiveAttrModification");
    allowed = CompareStringsNoCase(value, u"yes") == 0 ? 0 : 1;
    g_archiveAttributeAllowed.store(allowed);
  }
  return allowed != 0;
}

}  // namespace

// ---- one entry ----

CFileToBackupInfo::CFileToBackupInfo() = default;

CFileToBackupInfo::~CFileToBackupInfo() {
  // m_pName is not freed here: it points either at m_pOwnName or at text that somebody else owns,
  // such as the list's name pool.
  delete m_pBodyIDs;
  delete[] m_pOwnName;
}

// Leaves m_pName alone. If that pointed at the former own text it now dangles, so a caller must
// set it again before the name is read.
void CFileToBackupInfo::SetOwnName(const char16_t *name) {
  char16_t *copy = nullptr;
  if (name != nullptr) {
    size_t n = 0;
    while (name[n] != 0) ++n;
    // The copy is made before the old text is deleted, so name may be the entry's own current
    // text.
    copy = new char16_t[n + 1];
    for (size_t i = 0; i <= n; ++i) copy[i] = name[i];
  }
  delete[] m_pOwnName;
  m_pOwnName = copy;
}

CFileToBackupInfo &CFileToBackupInfo::operator=(const CFileToBackupInfo &other) {
  if (this == &other) return *this;
  CFileAPI::CFileBodyID *ids =
      other.m_pBodyIDs != nullptr ? new CFileAPI::CFileBodyID(*other.m_pBodyIDs) : nullptr;
  delete m_pBodyIDs;
  m_pBodyIDs = ids;
  // An owned name is duplicated, so that the two entries can be destroyed independently. A
  // borrowed name is shared as a pointer, and its text must outlive both entries.
  if (other.m_pOwnName != nullptr && other.m_pName == other.m_pOwnName) {
    SetOwnName(other.m_pOwnName);
    m_pName = m_pOwnName;
  } else {
    SetOwnName(nullptr);
    m_pName = other.m_pName;
  }
  m_Attributes = other.m_Attributes;
  m_FileInfo = other.m_FileInfo;
  m_PatchPosition = other.m_PatchPosition;
  return *this;
}

void CFileToBackupInfo::Init(const char16_t *name, const CFileSearcher::CFileInfo &info,
                             int registryKey) {
  m_pName = name;
  m_Attributes = info.Attributes;
  // This copy must come before SetFlags, or it would overwrite the flags just set.
  m_FileInfo = info.Stat;
  // The record's device word carries the entry's flags.
  SetFlags(registryKey != 0 ? FLAG_REGISTRY_KEY : 0u);
  m_PatchPosition = PATCH_POSITION_UNKNOWN;
}

// The flags, status included, come along inside m_FileInfo, but the body IDs do not. With a null
// other, the attributes and the file record stay as they were.
void CFileToBackupInfo::Init(const char16_t *name, const CFileToBackupInfo *other) {
  m_pName = name;
  if (other != nullptr) {
    m_Attributes = other->m_Attributes;
    m_FileInfo = other->m_FileInfo;
  }
  m_PatchPosition = PATCH_POSITION_UNKNOWN;
}

// The entry is filled in and owns its name even when the path could not be examined; only the
// result tells the difference.
int CFileToBackupInfo::InitFromPath(const char16_t *path) {
  CFileSearcher::CFileInfo info;
  const int known = info.Init(path);
  SetOwnName(path != nullptr ? path : u"");
  Init(m_pOwnName, info, 0);
  return known;
}

void CFileToBackupInfo::SetStatus(int status) {
  SetFlags((Flags() & ~STATUS_MASK) | (static_cast<unsigned>(status) & STATUS_MASK));
}

// The whole rest of the path after the last dot is compared, so "C:\a.lnk\file" is not taken for a
// link: its tail is ".lnk\file".
int CFileToBackupInfo::IsSoftLink() const {
  const char16_t *name = GetFileName();
  const char16_t *dot = nullptr;
  for (const char16_t *p = name; *p != 0; ++p)
    if (*p == u'.') dot = p;
  return dot != nullptr && CompareStringsNoCase(dot, u".lnk") == 0 ? 1 : 0;
}

KString CFileToBackupInfo::GetSoftLinkFileName() const {
  return CSoftLinkFile(GetFileName()).GetSourceFileName();
}

// The first position set wins; later calls have no effect until Init makes it unknown again.
void CFileToBackupInfo::SetPatchPosition(int position) {
  if (m_PatchPosition == PATCH_POSITION_UNKNOWN) m_PatchPosition = position;
}

void CFileToBackupInfo::SetPatchInfo(const CUnzFile &previous) {
  SetPatchPosition(static_cast<int>(previous.GetCurrentFilePosition()));
}

// A negative position means there is no earlier entry to go to. GoToFile reports success as 0,
// which is turned into 1 here.
int CFileToBackupInfo::InitUnzFileFromPatchInfo(CUnzFile &previous) const {
  if (m_PatchPosition < 0) return 0;
  return previous.GoToFile(static_cast<DWORD>(m_PatchPosition)) == 0 ? 1 : 0;
}

void CFileToBackupInfo::SetFileBodyIDs(const CFileAPI::CFileBodyID &ids) {
  if (m_pBodyIDs == nullptr)
    m_pBodyIDs = new CFileAPI::CFileBodyID(ids);
  else
    *m_pBodyIDs = ids;
}

// Orders by length, then by short name without regard to case. Zero means only a possible
// duplicate, as for "C:\a\x.txt" and "D:\b\X.TXT" of equal length; the contents are not compared.
// A folder never equals anything, not even itself, so this alone is no valid sort order for
// folders.
int CFileToBackupInfo::CompareDuplicate(const CFileToBackupInfo *other) const {
  if (IsDirectory() != 0) return -1;
  if (other->IsDirectory() != 0) return 1;
  if (GetLength() != other->GetLength()) return GetLength() < other->GetLength() ? -1 : 1;
  const int names = CompareStringsNoCase(ShortName(GetFileName()), ShortName(other->GetFileName()));
  return names < 0 ? -1 : (names > 0 ? 1 : 0);
}

int CFileToBackupInfo::IsArchiveAttributeEnabled(DWORD attributes) {
  return ArchiveAttributeAllowed() && (attributes & ARCHIVE_ATTRIBUTE) != 0 ? 1 : 0;
}

int CFileToBackupInfo::RemoveArchiveAttribute() {
  if (m_Attributes == CFileAPI::BAD_FILE_ATTR || IsArchiveAttributeEnabled(m_Attributes) == 0)
    return 0;
  const DWORD cleared = m_Attributes & ~ARCHIVE_ATTRIBUTE;
  // The remembered attributes change only after the file's own have, so a failure leaves the entry
  // as it was. The result 0 covers both a failure and nothing to clear.
  if (CFileAPI::ApplyFileAttributes(GetFileName(), cleared) == 0) return 0;
  m_Attributes = cleared;
  return 1;
}

void CFileToBackupInfo::ReloadArchiveAttributeSetting() { g_archiveAttributeAllowed.store(-1); }

// ---- the list ----

CFilesToBackupArray::CFilesToBackupArray() : m_Index(0), m_Names(NAME_BLOCK_SIZE) {}

CFilesToBackupArray::CFilesToBackupArray(const CFilesToBackupArray &other)
    : ClassMassAllocList<CFileToBackupInfo, 1024>(), m_Index(0), m_Names(NAME_BLOCK_SIZE) {
  CopyFrom(other);
}

CFilesToBackupArray &CFilesToBackupArray::operator=(const CFilesToBackupArray &other) {
  // Without this test, Release would empty the source before it is copied.
  if (this != &other) {
    Release();
    CopyFrom(other);
  }
  return *this;
}

CFilesToBackupArray::~CFilesToBackupArray() { Release(); }

void CFilesToBackupArray::CopyFrom(const CFilesToBackupArray &other) {
  for (DWORD i = 0; i < other.m_count; ++i) {
    const CFileToBackupInfo *from = other.Item(i);
    CFileToBackupInfo *entry = GetNewItem();
    *entry = *from;
    // The name moves into this list's own pool, so the copy does not depend on the other list's
    // lifetime. Index reads m_pName and therefore has to come last.
    entry->m_pName = m_Names.AddString(from->GetFileName());
    entry->SetOwnName(nullptr);
    Index(entry);
  }
  m_RegistryKeys = other.m_RegistryKeys;
}

// The sorted array holds exactly m_count pointers, so it must go whenever entries are added or
// released. Traversal then falls back to insertion order.
void CFilesToBackupArray::DropOrder() {
  delete[] m_pOrder;
  m_pOrder = nullptr;
  m_OrderCursor = 0;
}

void CFilesToBackupArray::Index(CFileToBackupInfo *entry) {
  m_Index.AddReference(entry->m_pName, entry);
  const char16_t *bare = WithoutDrive(entry->m_pName);
  if (bare != nullptr) m_Index.AddReference(bare, entry);
}

// Does not look for an existing entry, so adding a name twice gives two entries. It also discards
// the sorted order: call Normalize again before using FindDuplicateItem.
CFileToBackupInfo *CFilesToBackupArray::Add(const CFileSearcher::CFileInfo &info, int registryKey) {
  CFileToBackupInfo *entry = GetNewItem();
  entry->Init(m_Names.AddString(info.Name), info, registryKey);
  if (registryKey != 0) ++m_RegistryKeys;
  Index(entry);
  DropOrder();
  return entry;
}

CFileToBackupInfo *CFilesToBackupArray::Add(const char16_t *path) {
  CFileSearcher::CFileInfo info;
  if (info.Init(path) == 0) return nullptr;
  return Add(info, 0);
}

CFileToBackupInfo *CFilesToBackupArray::AddWhole(const char16_t *path) {
  CFileToBackupInfo *entry = Find(path);
  if (entry == nullptr) entry = Add(path);
  if (entry != nullptr) entry->DisablePatching();
  return entry;
}

CFileToBackupInfo *CFilesToBackupArray::Find(const char16_t *name) const {
  if (name == nullptr) return nullptr;
  return static_cast<CFileToBackupInfo *>(m_Index.Find(name));
}

CFileToBackupInfo *CFilesToBackupArray::GetFirst() {
  if (m_pOrder == nullptr) return ClassMassAllocList::GetFirst();
  m_OrderCursor = 0;
  return m_count > 0 ? m_pOrder[0] : nullptr;
}

CFileToBackupInfo *CFilesToBackupArray::GetNext() {
  if (m_pOrder == nullptr) return ClassMassAllocList::GetNext();
  // The cursor stays on the last entry at the end, with 3 entries at 2, and never leaves the
  // array.
  if (m_OrderCursor + 1 >= m_count) return nullptr;
  return m_pOrder[++m_OrderCursor];
}

// The first argument is ignored. An order of 0 just returns the list to insertion order.
void CFilesToBackupArray::Normalize(int, int order) {
  DropOrder();
  if (m_count == 0 || order == 0) return;
  m_pOrder = new CFileToBackupInfo *[m_count];
  for (DWORD i = 0; i < m_count; ++i) m_pOrder[i] = Item(i);
  // Stable, so that equal entries keep their insertion order.
  // Folders first, among themselves in insertion order, so that the sort sees a strict order.
  std::stable_sort(m_pOrder, m_pOrder + m_count,
                   [](const CFileToBackupInfo *a, const CFileToBackupInfo *b) {
                     if (a->IsDirectory() != 0 || b->IsDirectory() != 0)
                       return a->IsDirectory() != 0 && b->IsDirectory() == 0;
                     return a->CompareDuplicate(b) < 0;
                   });
  // Sorting has put possible duplicates side by side, so comparing neighbours is enough; in a run
  // of three with different paths, all three get marked.
  for (DWORD i = 1; i < m_count; ++i) {
    CFileToBackupInfo *a = m_pOrder[i - 1];
    CFileToBackupInfo *b = m_pOrder[i];
    if (a->IsDirectory() != 0 || b->IsDirectory() != 0) continue;
    if (a->CompareDuplicate(b) != 0 || a->GetLength() < MIN_DUPLICATE_SIZE) continue;
    // The same full path listed twice is one file, not a pair of duplicates.
    if (CompareStringsNoCase(a->GetFileName(), b->GetFileName()) == 0) continue;
    a->SetNeedFileBodyIDs();
    b->SetNeedFileBodyIDs();
  }
}

// Works only for the entry on which GetFirst or GetNext last stopped in sorted order; otherwise
// the result is null. The match is by length and short name, so the caller still has to compare
// the body IDs.
CFileToBackupInfo *CFilesToBackupArray::FindDuplicateItem(const CFileToBackupInfo *entry) const {
  if (m_pOrder == nullptr || entry == nullptr || m_OrderCursor >= m_count ||
      m_pOrder[m_OrderCursor] != entry)
    return nullptr;
  // Equal entries are contiguous, so the walk back ends at the first different one. With equals at
  // 4, 5 and 6 and the cursor on 6, it tries 5, then 4, and stops at 3.
  for (DWORD i = m_OrderCursor; i > 0; --i) {
    const CFileToBackupInfo *before = m_pOrder[i - 1];
    if (before->CompareDuplicate(entry) != 0) break;
    if (before->GetStatus() == CFileToBackupInfo::STATUS_STORED_ORIGINAL &&
        before->GetFileBodyIDs() != nullptr)
      return m_pOrder[i - 1];
  }
  return nullptr;
}

// The names go last, because the entries and the index are built on text in that pool.
void CFilesToBackupArray::Release() {
  DropOrder();
  m_Index.Release();
  ClassMassAllocList::Release();
  m_Names.Release();
  m_RegistryKeys = 0;
}
