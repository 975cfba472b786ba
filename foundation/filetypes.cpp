/*
 * Keeps a list of file types, each with a title, extensions and a patch mode, in a text file with
 * one line per type, and turns a selection of types into masks. The database loads the file in its
 * constructor; changes stay in memory until Save or SaveType writes the whole list anew. A
 * complete load and each save run CheckAllFilesType, which leaves one "*.*" entry and sorts the
 * list. CFileTypesUtil loads the database afresh for each lookup, replaces titles by their
 * extensions and splits these at ';'.
 */
#include "foundation/filetypes.h"

#include <cstring>
#include <new>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/settings.h"

namespace {

const char16_t kAllFilesTitle[] = u"All files";
constexpr int kLineBuffer = 8192;

// A null text contains none of the characters.
bool HasAny(const char16_t *text, const char16_t *set) {
  for (const char16_t *p = text; p != nullptr && *p != 0; ++p)
    for (const char16_t *s = set; *s != 0; ++s)
      if (*p == *s) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CFileTypeInfo::CFileTypeInfo() : PatchMode(0) {}
CFileTypeInfo::CFileTypeInfo(const char16_t *title, const char16_t *extensions, int patchMode)
    : Title(title), Extensions(extensions), PatchMode(patchMode) {}
CFileTypeInfo::CFileTypeInfo(const CFileTypeInfo &other) = default;
CFileTypeInfo &CFileTypeInfo::operator=(const CFileTypeInfo &other) = default;
CFileTypeInfo::~CFileTypeInfo() = default;

// Refuses the field separator of the file and the characters typical of masks and paths.
// FindByTitle relies on this: a mask such as "*.txt" can never be taken for a title.
int CFileTypeInfo::IsGoodTitle(const char16_t *title) {
  if (title == nullptr || *title == 0) return 0;
  return HasAny(title, u"&*?./\\") ? 0 : 1;
}

// Gives a text for display, such as "Text ( *.txt )".
KString CFileTypeInfo::GetTitle() const {
  KString text;
  text.Format(u"%s ( %s )", Title, Extensions);
  return text;
}

// PatchMode is left out, so entries that differ only there are equal.
bool CFileTypeInfo::operator==(const CFileTypeInfo &other) const {
  return Title == static_cast<const char16_t *>(other.Title) &&
         Extensions == static_cast<const char16_t *>(other.Extensions);
}

// The "*.*" entry comes before the others. The order holds with at most one such entry, which
// CheckAllFilesType sees to before it sorts.
int CFileTypeInfo::Compare(const CFileTypeInfo &other) const {
  const bool mine = Extensions == static_cast<const char16_t *>(CFileTypesDatabase::AllFilesType);
  const bool theirs =
      other.Extensions == static_cast<const char16_t *>(CFileTypesDatabase::AllFilesType);
  if (mine) return -1;
  if (theirs) return 1;
  const char16_t *a = Title;
  const char16_t *b = other.Title;
  // Compares character by character with regard to case, so "Zip" comes before "audio". A title
  // that is the beginning of another comes first, because its closing zero is the smaller value.
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  if (*a == *b) return 0;
  return *a < *b ? -1 : 1;
}

// Returns 1 for an entry, 0 when no further line could be read and -1 for a line that does not
// have the expected form. Load needs the difference between the last two.
int CFileTypeInfo::ReadFromDisk(CFileHandle &file, void *) {
  std::vector<char> line(kLineBuffer);
  if (file.get_string(line.data(), kLineBuffer) == 0) return 0;
  size_t length = std::strlen(line.data());
  // Removing '\n' before '\r' handles both kinds of line ending, as well as a last line without
  // one.
  if (length > 0 && line[length - 1] == '\n') line[--length] = 0;
  if (length > 0 && line[length - 1] == '\r') line[--length] = 0;
  KString text = KString::GetStringFromANSI(line.data(), 0);
  // Exactly three fields separated by '&'.
  int first = text.Find(u'&');
  if (first < 0) return -1;
  int second = text.Find(u'&', first + 1);
  // For "Text&*.txt;*.log&1", first is 4 and second is 16: the extensions are the 11 characters
  // from position 5, and the patch mode starts at 17. A third '&' makes the line invalid, as does
  // a missing one.
  if (second < 0 || text.Find(u'&', second + 1) >= 0) return -1;
  Title = text.Left(first);
  Extensions = text.Mid(first + 1, second - first - 1);
  PatchMode = custrel::LeadingInt(static_cast<const char16_t *>(text.Mid(second + 1)),
                                  custrel::DecimalBlanks::kSpaceTab);
  return 1;
}

// Nothing is escaped, so title and extensions must be free of '&' and line breaks; Set refuses
// them for that reason.
int CFileTypeInfo::WriteToDisk(CFileHandle &file, void *) const {
  KString line;
  line.Format(u"%s&%s&%d\r\n", Title, Extensions, PatchMode);
  return file.write_string(line, CHARSET_ANSI) != 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------

const KString CFileTypesDatabase::AllFilesType(u"*.*");

// The result of Load is not kept: with a file that cannot be opened, the database simply starts
// empty.
CFileTypesDatabase::CFileTypesDatabase(const char16_t *path) : m_Path(path) { Load(); }

CFileTypesDatabase &CFileTypesDatabase::operator=(const CFileTypesDatabase &other) {
  m_Path = other.m_Path;
  return *this;
}

CFileTypesDatabase::~CFileTypesDatabase() = default;

// Adds to the list without clearing it, which suits the constructor, where the list is still
// empty.
int CFileTypesDatabase::Load() {
  if (m_Path.IsEmpty()) return 0;
  CAutoCloseFileHandle file(CFileAPI::open_rb(m_Path));
  if (file.IsFailed()) return 0;
  for (;;) {
    CFileTypeInfo *entry = new (std::nothrow) CFileTypeInfo;
    if (entry == nullptr) return 0;
    int result = entry->ReadFromDisk(file, nullptr);
    if (result != 1) {
      delete entry;
      // 0 is the normal end of the file. A malformed line ends loading with a failure, and the
      // entries read before it stay in the list.
      if (result != 0) return 0;
      break;
    }
    m_Types.Add(entry);
  }
  CheckAllFilesType();
  return 1;
}

// The list is put in order even when there is no path to save to.
int CFileTypesDatabase::Save() {
  CheckAllFilesType();
  if (m_Path.IsEmpty()) return 0;
  CAutoCloseFileHandle file(CFileAPI::open_wb(m_Path, CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return 0;
  int ok = 1;
  for (CFileTypeInfo *entry = m_Types.GetFirst(); entry != nullptr && ok != 0;
       entry = m_Types.GetNext())
    ok = entry->WriteToDisk(file, nullptr);
  // Closed by hand because a write error may show only now, and the destructor could not report
  // it.
  if (file.close() != 0) ok = 0;
  return ok;
}

int CFileTypesDatabase::GetSize() { return int(m_Types.GetCount()); }

// Walks the list from its head, so the index follows the current order and can mean another entry
// after a save has sorted the list. An index out of range gives null.
CFileTypeInfo *CFileTypesDatabase::GetType(int index) {
  if (index < 0) return nullptr;
  int i = 0;
  for (auto *node = m_Types.GetHeadNode(); node != nullptr; node = node->next, ++i)
    if (i == index) return node->item;
  return nullptr;
}

CFileTypeInfo *CFileTypesDatabase::FindByTitle(const char16_t *title) {
  if (CFileTypeInfo::IsGoodTitle(title) == 0) return nullptr;
  for (auto *node = m_Types.GetHeadNode(); node != nullptr; node = node->next)
    if (node->item->Title == title) return node->item;
  return nullptr;
}

// Compares the whole text: an entry with "*.htm;*.html" is not found by "*.htm".
CFileTypeInfo *CFileTypesDatabase::FindByExtensions(const char16_t *extensions) {
  for (auto *node = m_Types.GetHeadNode(); node != nullptr; node = node->next)
    if (node->item->Extensions == extensions) return node->item;
  return nullptr;
}

// Neither looks for an entry with the same title nor checks the characters; Set does both before
// it calls this.
int CFileTypesDatabase::AddType(const char16_t *title, const char16_t *extensions) {
  CFileTypeInfo *entry = new (std::nothrow) CFileTypeInfo(title, extensions, 0);
  if (entry == nullptr) return 0;
  m_Types.Add(entry);
  return 1;
}

// Changes the extensions of the entry with this title or adds a new one. The patch mode passed in
// is not used: an existing entry keeps its own and a new one starts with 0, so SetPatchMode has to
// set it.
int CFileTypesDatabase::Set(const CFileTypeInfo &entry) {
  // The "*.*" entry belongs to CheckAllFilesType and cannot be changed from here.
  if (entry.Extensions == static_cast<const char16_t *>(AllFilesType)) return 0;
  // A line of the file could not hold these characters.
  if (HasAny(entry.Title, u"&\r\n") || HasAny(entry.Extensions, u"&\r\n")) return 0;
  for (auto *node = m_Types.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->Title == static_cast<const char16_t *>(entry.Title)) {
      node->item->Extensions = entry.Extensions;
      return 1;
    }
  }
  return AddType(entry.Title, entry.Extensions);
}

// Changes the list in memory only; Save has to follow for the mode to last.
int CFileTypesDatabase::SetPatchMode(const char16_t *title, int mode) {
  for (auto *node = m_Types.GetHeadNode(); node != nullptr; node = node->next) {
    if (node->item->Title == title) {
      node->item->PatchMode = mode;
      return 1;
    }
  }
  return 0;
}

// Removing a title that is not in the list is no error: the list is saved all the same, and the
// result is that of Save.
int CFileTypesDatabase::SaveType(const CFileTypeInfo &entry, int remove) {
  if (remove != 0) {
    for (auto *node = m_Types.GetHeadNode(); node != nullptr; node = node->next) {
      if (node->item->Title == static_cast<const char16_t *>(entry.Title)) {
        m_Types.RemoveNode(node, 1);
        // The loop must end here, since the node has been removed and its next pointer can no
        // longer be used.
        break;
      }
    }
  } else if (Set(entry) == 0) {
    return 0;
  }
  return Save();
}

// Removes each "*.*" entry, and others that use its title, then adds a single new one. Only the
// patch mode is carried over, from the last "*.*" entry if there were several.
void CFileTypesDatabase::CheckAllFilesType() {
  int patchMode = 0;
  auto *node = m_Types.GetHeadNode();
  while (node != nullptr) {
    // Read first, because the node may be removed below.
    auto *next = node->next;
    CFileTypeInfo *entry = node->item;
    if (entry->Extensions == static_cast<const char16_t *>(AllFilesType)) {
      patchMode = entry->PatchMode;
      m_Types.RemoveNode(node, 1);
    } else if (entry->Title == kAllFilesTitle) {
      m_Types.RemoveNode(node, 1);
    }
    node = next;
  }
  CFileTypeInfo *all = new CFileTypeInfo(kAllFilesTitle, AllFilesType, 0);
  m_Types.Add(all);
  all->PatchMode = patchMode;
  // Sorting comes last, so that the new entry is moved to its place as well.
  m_Types.Sort([](const CFileTypeInfo &a, const CFileTypeInfo &b) { return a.Compare(b); });
}

// ---------------------------------------------------------------------------------------------

KString CFileTypesUtil::GetFileTypesAsString(const KStringArray &extensions) {
  // Turns extensions back into titles joined by '|'. If "*.txt" belongs to "Text" and "*.xyz" is
  // unknown, the two give "Text|*.xyz".
  CFileTypesDatabase database(CBackupFileNames::GetFileTypesDB());
  KString text;
  for (int i = 0; i < extensions.GetSize(); ++i) {
    const KString &element = extensions.GetData()[i];
    CFileTypeInfo *entry = database.FindByExtensions(element);
    if (i > 0) text += u'|';
    text += entry != nullptr ? static_cast<const char16_t *>(entry->Title)
                             : static_cast<const char16_t *>(element);
  }
  return text;
}

// With "Text" standing for "*.txt;*.md", the selection "Text|*.log" first becomes "*.txt;*.md" and
// "*.log", then the three single masks. Unknown parts are kept as masks, because drop is 0. The
// masks are added to what result already holds.
int CFileTypesUtil::GetExtsList(KStringArray &result, const char16_t *selection) {
  CFileTypesDatabase database(CBackupFileNames::GetFileTypesDB());
  KStringArray parts;
  if (ConvertToExtensions(database, parts, selection, 0) == 0) return 0;
  for (int i = 0; i < parts.GetSize(); ++i) DivideOnParts(result, parts.GetData()[i], u';', 1);
  // This system has no short names: a mask keeps its whole extension, so "*.htm" does not stand
  // for "x.html" here.
  result.RemoveDuplicates(0);
  return result.GetSize() > 0 ? 1 : 0;
}

// Appends the parts to result and skips empty ones: "a;;b;" gives "a" and "b". The return value
// tells whether result holds anything, including parts from before the call.
int CFileTypesUtil::DivideOnParts(KStringArray &result, const char16_t *text, char16_t separator,
                                  int unique) {
  if (text != nullptr) {
    const char16_t *start = text;
    for (const char16_t *p = text;; ++p) {
      // The closing zero counts as a separator, so the last part is added before the loop ends.
      if (*p == separator || *p == 0) {
        if (p > start) {
          KString part;
          char16_t *buffer = part.GetBuffer(int(p - start));
          std::memcpy(buffer, start, size_t(p - start) * sizeof(char16_t));
          // The copied characters have no closing zero, so the length must be given here.
          part.ReleaseBuffer(int(p - start));
          // The comparison ignores case and covers parts already in result; the spelling that came
          // first stays.
          if (unique == 0 || result.FindNoCase(part) < 0) result.Add(part);
        }
        if (*p == 0) break;
        start = p + 1;
      }
    }
  }
  return result.GetSize() > 0 ? 1 : 0;
}

// Replaces the titles in a selection by their extensions. Other parts stay as they are when drop
// is 0; otherwise only those that match the extensions of an entry are kept.
int CFileTypesUtil::ConvertToExtensions(CFileTypesDatabase &database, KStringArray &result,
                                        const char16_t *selection, int drop) {
  DivideOnParts(result, selection, u'|', 1);
  // Runs backwards, so that RemoveAt does not shift the parts still to be visited.
  for (int i = result.GetSize() - 1; i >= 0; --i) {
    KString part = result.GetData()[i];
    CFileTypeInfo *entry = database.FindByTitle(part);
    if (entry != nullptr) {
      result.SetAt(i, entry->Extensions);
    } else if (drop != 0 && database.FindByExtensions(part) == nullptr) {
      result.RemoveAt(i);
    }
  }
  return result.GetSize() > 0 ? 1 : 0;
}
