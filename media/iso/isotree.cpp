// The ISO-9660 writer's source tree: the scan of the source folder into directories and
// entries, the ISO-9660 identifiers made of long names, the order of each directory with its
// identifiers made unique, and the sizes of directories and of the path table.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/filesearcher.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "media/iso/isointernal.h"
#include "media/isofileapi.h"

namespace pf = custrel::platform;
using custrel::iso::ToAnsi;

namespace {

// Paths of the source tree are held to the run-time library's buffer of 1024 characters.
constexpr int kPathLimit = 1024;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The text after the last separator (the whole text when there is none).
KString LastComponent(const KString &path) {
  // A path that ends in a separator gives an empty text; "C:\src\sub" gives "sub".
  int at = path.GetLength();
  while (at > 0 && !IsSeparator(path[at - 1])) --at;
  return path.Mid(at);
}

// The dot entries are told by their records, not their long names: ISO-9660 gives the folder
// itself an identifier of one zero byte and its parent one of a single byte 1. Both name_len and
// name must be set before the test means anything.
bool IsDotRecord(const CISOFileAPI::directory_entry *e) {
  return e->isorec.name_len[0] == 1 && e->isorec.name[0] == 0;
}

bool IsDotDotRecord(const CISOFileAPI::directory_entry *e) {
  return e->isorec.name_len[0] == 1 && e->isorec.name[0] == 1;
}

bool IsFolderRecord(const CISOFileAPI::directory_entry *e) {
  return (e->isorec.flags[0] & custrel::iso::kFlagDirectory) != 0;
}

// Adds one and clears the lowest bit: 45 becomes 46, 46 stays 46.
int RoundEven(int n) { return (n + 1) & ~1; }

}  // namespace

// ---- the scan ----

CISOFileAPI::directory *CISOFileAPI::find_or_create_directory(directory *parent,
                                                              const char16_t *path,
                                                              directory_entry *self,
                                                              int reuseExisting) {
  const KString fullPath(path != nullptr ? path : u"");
  const KString name = LastComponent(fullPath);
  // Reuse compares the last path component exactly, case included. A directory found this way
  // comes back untouched: self is not linked to it, and its path stays as first given.
  if (reuseExisting && parent != nullptr) {
    for (directory *sub = parent->subdir; sub != nullptr; sub = sub->next)
      if (LastComponent(sub->whole_name) == name) return sub;
  }
  directory *dir = NewDirectory();
  dir->self = self;
  dir->whole_name = fullPath;
  dir->de_name = ToAnsi(name);
  if (self != nullptr) self->subdirectory = dir;
  // The first directory made without a parent becomes the root. It is its own parent, so the ".."
  // that attach_dot_entries makes for it is owned by the root and needs no null test.
  if (parent == nullptr && m_pRoot == nullptr) {
    dir->depth = 0;
    dir->parent = dir;
    m_pRoot = dir;
    return dir;
  }
  // Once a root exists, a directory without a parent goes directly below it.
  if (parent == nullptr) parent = m_pRoot;
  dir->parent = parent;
  dir->depth = parent == m_pRoot ? 1 : parent->depth + 1;
  // Appended at the tail, so subfolders stay in the order in which they were created.
  directory **link = &parent->subdir;
  while (*link != nullptr) link = &(*link)->next;
  *link = dir;
  return dir;
}

// Lists one folder and hands each name to insert_file_entry, which calls back here for subfolders;
// the recursion thus goes depth first. self is read at once and must not be null.
int CISOFileAPI::scan_directory_tree(directory *dir, const char16_t *path, directory_entry *self) {
  // A hidden folder passes its state down: the bits go from the entry to its directory unchanged,
  // and insert_file_entry tests the directory's flags to hide each new entry in turn. This needs
  // the entry and directory constants to share their values.
  dir->dir_flags = static_cast<WORD>(
      dir->dir_flags | (self->de_flags & (INHIBIT_ISO9660_ENTRY | INHIBIT_JOLIET_ENTRY)));

  // The whole listing first, so that no search stays open while the subfolders are scanned.
  struct Listed {
    // The full path, as SEARCH_FULL_PATH asks for it; the bare name is cut from it again below.
    KString path;
    DWORD attributes;
  };
  std::vector<Listed> listing;
  {
    CFileSearcher searcher;
    CFileSearcher::CFileInfo info;
    // The dot entries are wanted too: they carry the folder's real times and set the DIR_HAS
    // flags. Where a listing lacks them, attach_dot_entries makes them up later.
    const DWORD options = CFileSearcher::SEARCH_FILES | CFileSearcher::SEARCH_FOLDERS |
                          CFileSearcher::SEARCH_DOTS | CFileSearcher::SEARCH_FULL_PATH;
    for (int found = searcher.Open(path, u"*", options, info); found;
         found = searcher.FindNextFileW(info)) {
      listing.push_back(Listed{info.Name, info.Attributes});
    }
    // A folder that cannot be listed would go into the image empty: say so.
    if (!searcher.IsNoMoreFiles())
      SendISOMessage(FileSkipped, u"Unable to list the folder %s", path);
  }

  for (const Listed &entry : listing) {
    // Two characters are held back, so the longest path accepted has 1022.
    if (entry.path.GetLength() + 2 > kPathLimit) Fail(u"Overflow of stat buffer");
    // "." and ".." are exempt from the link test below, since the scanned folder may itself be
    // reached through a link and would otherwise lose its dot entries.
    const KString name = LastComponent(entry.path);
    // A link to a folder is not entered: links can make a folder its own descendant.
    if (entry.attributes != CFileAPI::BAD_FILE_ATTR &&
        (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && name != u"." && name != u"..") {
      _stat64 target;
      // Links to files pass on to insert_file_entry. So does a link whose target cannot be
      // examined, and the failure is reported there.
      if (stat_filter(entry.path, &target) == 0 &&
          (target.st_mode & custrel::iso::kModeTypeMask) == custrel::iso::kModeFolder) {
        SendISOMessage(FileSkipped, u"Link to a folder left out: %s", entry.path);
        continue;
      }
    }
    insert_file_entry(dir, entry.path, name);
  }
  return 1;
}

// Returns 1 when an entry was added and 0 when the path could not be examined. The entry is linked
// into the directory before its subfolder is scanned, so the tree is already connected during the
// recursion.
int CISOFileAPI::insert_file_entry(directory *dir, const char16_t *path, const char16_t *name) {
  _stat64 status;
  if (stat_filter(path, &status) != 0) {
    SendISOMessage(FileSkipped, u"Non-existant or inaccessible: %s", path);
    return 0;
  }
  const bool isFolder = (status.st_mode & custrel::iso::kModeTypeMask) == custrel::iso::kModeFolder;
  if (static_cast<uint64_t>(status.st_size) > MAX_FILE_SIZE)
    SendISOMessage(FileError, u"File %s too big for ISO image: %I64u", path,
                   static_cast<uint64_t>(status.st_size));
  const KString longName(name);
  const bool isDot = longName == u".";
  const bool isDotDot = longName == u"..";
  // What lies above the source folder does not belong in the image, so the root's ".." takes the
  // status of its ".". This relies on "." being listed before "..".
  if (dir == m_pRoot) {
    if (isDot) m_rootStatus = status;
    if (isDotDot) status = m_rootStatus;
  }

  directory_entry *entry = NewEntry();
  // Pushed at the front, so contents runs against the listing order until sort_directory orders
  // it.
  entry->next = dir->contents;
  dir->contents = entry;
  entry->name = ToAnsi(name);
  entry->whole_name = path;
  entry->filedir = dir;
  if (dir->dir_flags & INHIBIT_ISO9660_DIR) entry->de_flags |= INHIBIT_ISO9660_ENTRY;
  iso9660_date(reinterpret_cast<char *>(entry->isorec.date), status.st_mtime);
  set_723(entry->isorec.volume_sequence_number, unsigned(volumeSequenceNumber));
  if (isDot) dir->dir_flags |= DIR_HAS_DOT;
  if (isDotDot) dir->dir_flags |= DIR_HAS_DOTDOT;

  // The call writes the identifier into the record and returns its length, both of which the dot
  // tests and the sort depend on.
  entry->isorec.name_len[0] =
      static_cast<BYTE>(iso9660_file_length(entry->name.c_str(), entry, isFolder));
  if (!isFolder) {
    entry->size = static_cast<DWORD>(status.st_size);
    set_733(entry->isorec.size, entry->size);
  } else {
    entry->isorec.flags[0] |= custrel::iso::kFlagDirectory;
  }
  // The dot entries are folders as well; entering them would scan the same folder, or its parent,
  // without end.
  if (isFolder && !isDot && !isDotDot) {
    directory *sub = find_or_create_directory(dir, path, entry, 1);
    scan_directory_tree(sub, path, entry);
  }
  return 1;
}

// Fills the status once, at the first call, so that made-up dot entries throughout the tree share
// one time.
void CISOFileAPI::init_fstatbuf() {
  if (m_bFstatbufSet) return;
  std::memset(&m_fstatbuf, 0, sizeof m_fstatbuf);
  const int64_t now = pf::WallSeconds();
  m_fstatbuf.st_atime = now;
  m_fstatbuf.st_mtime = now;
  m_fstatbuf.st_ctime = now;
  m_fstatbuf.st_mode = custrel::iso::kModeFolder | custrel::iso::kModeReadExecuteAll;
  m_fstatbuf.st_nlink = 2;
  m_bFstatbufSet = 1;
}

// Adds whichever of "." and ".." the directory still lacks and sets its flag, so a second call
// adds nothing.
void CISOFileAPI::attach_dot_entries(directory *dir, _stat64 *) {
  init_fstatbuf();
  // Each made as a copy of the directory's own record, then given its own name and place.
  auto make = [&](BYTE identifier, directory *owner) {
    directory_entry *entry = NewEntry();
    // The copy brings along the folder's flags, so the dot entries of a hidden folder are hidden
    // too. Without an entry of its own, the directory's dot entries start from a blank record.
    if (dir->self != nullptr) {
      entry->isorec = dir->self->isorec;
      entry->whole_name = dir->self->whole_name;
      entry->de_flags = dir->self->de_flags;
    }
    entry->name.assign(identifier == 0 ? 1 : 2, '.');
    entry->isorec.name_len[0] = 1;
    entry->isorec.name[0] = static_cast<char>(identifier);
    // The copied record still holds the folder's identifier; the zero cuts it off. For "." this
    // makes the text empty, which sort_n_finish counts as length 1.
    entry->isorec.name[1] = 0;
    entry->isorec.flags[0] |= custrel::iso::kFlagDirectory;
    iso9660_date(reinterpret_cast<char *>(entry->isorec.date), m_fstatbuf.st_mtime);
    // The copied extent must not survive: the entry has no place yet and starts with a size of one
    // sector.
    std::memset(entry->isorec.extent, 0, sizeof entry->isorec.extent);
    set_733(entry->isorec.size, SECTOR_SIZE);
    set_723(entry->isorec.volume_sequence_number, unsigned(volumeSequenceNumber));
    entry->starting_block = 0;
    entry->size = 0;
    entry->filedir = owner;
    entry->subdirectory = nullptr;
    // Linked into the directory itself even for "..", whose owner is the parent.
    entry->next = dir->contents;
    dir->contents = entry;
  };
  // ".." is made first because each new entry goes to the front, which leaves "." ahead of it.
  if (!(dir->dir_flags & DIR_HAS_DOTDOT)) {
    make(1, dir->parent);
    dir->dir_flags |= DIR_HAS_DOTDOT;
  }
  if (!(dir->dir_flags & DIR_HAS_DOT)) {
    make(0, dir);
    dir->dir_flags |= DIR_HAS_DOT;
  }
}

// ---- identifiers ----

int CISOFileAPI::iso9660_file_length(const char *name, directory_entry *entry, int isDirectory) {
  // Writes the identifier straight into the entry's record, zero-terminated, and returns its
  // length without the zero. With the 8.3 limits and the options off, "My File.text" becomes
  // "MY_FILE.TEX;1", length 13.
  char *result = entry->isorec.name;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    result[0] = static_cast<char>(name[1] == 0 ? 0 : 1);
    result[1] = 0;
    return 1;
  }
  std::string source(name);

  // A version suffix of the source name (";" and 1 to 5 digits, at most 32767) that is kept.
  std::string version;
  if (keepFileVersions && !isDirectory) {
    const size_t semi = source.rfind(';');
    const size_t digits = semi == std::string::npos ? 0 : source.size() - semi - 1;
    if (digits >= 1 && digits <= 5 &&
        std::all_of(source.begin() + long(semi) + 1, source.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      const long value = std::strtol(source.c_str() + semi + 1, nullptr, 10);
      if (value >= 1 && value <= 32767) {
        // The suffix leaves the source text, or its ";" would be turned into "_" and its digits
        // would use up the extension's room.
        version = source.substr(semi);
        source.erase(semi);
      }
    }
  }

  // The extension dot: the last one, or the one before it when it ends the name or a "~"
  // follows it.
  long extDot = long(source.rfind('.'));
  // For "notes.txt.~1~" the last dot is followed by "~", so the one before "txt" counts. A name
  // whose only dot ends it has no extension.
  if (extDot >= 0 && (size_t(extDot) + 1 == source.size() || source[size_t(extDot) + 1] == '~'))
    extDot = extDot > 0 ? long(source.rfind('.', size_t(extDot) - 1)) : -1;
  // Counts the dot itself: 4 for "a.txt".
  const int extLength = extDot >= 0 ? int(source.size()) - int(extDot) : 0;

  const int nameLimit = std::clamp(isoNameLength, 1, 31);
  int beforeLimit;
  int afterLimit;
  if (longIsoNames || isoLevel > 1) {
    if (isDirectory) {
      beforeLimit = nameLimit;
      afterLimit = 30;
    } else {
      afterLimit = extLength;
      // The extension gets its room first and the base name what remains: with a limit of 31,
      // "report.html" has 5 for the extension and 26 before it.
      beforeLimit = extLength > 16 ? 15 : nameLimit - extLength;
    }
  } else {
    // The 8.3 form; nameLimit still caps the whole text on top of these two.
    beforeLimit = 8;
    afterLimit = 3;
  }

  std::string out;
  int beforeUsed = 0;
  int afterUsed = 0;
  bool seenDot = false;
  for (size_t i = 0; i < source.size() && int(out.size()) < nameLimit; ++i) {
    const char c = source[i];
    if (c == '.') {
      // Two compressed-tar forms keep a three-letter extension.
      const char *rest = source.c_str() + i;
      if (!seenDot && (std::strcmp(rest, ".tar.gz") == 0 || std::strcmp(rest, ".ps.gz") == 0)) {
        // Must be decided before the resize, since rest points into source. "src.tar.gz" becomes
        // "src.tgz" and yields SRC.TGZ, where the last-dot rule alone would give SRC_TAR.GZ.
        const bool tar = std::strcmp(rest, ".tar.gz") == 0;
        source.resize(i);
        source += tar ? ".tgz" : ".psz";
        extDot = long(i);
      }
      if (out.empty()) {
        if (allowLeadingDots && long(i) == extDot) {
          out.push_back('.');
          seenDot = true;
        } else {
          // The leading dot counts as a character of the base name and seenDot stays false:
          // ".profile" under the 8.3 limits becomes "_PROFILE", and the closing period is added
          // after the loop.
          out.push_back(allowLeadingDots ? '.' : '_');
          ++beforeUsed;
        }
      } else if (long(i) == extDot && !seenDot) {
        out.push_back('.');
        seenDot = true;
      } else if (beforeUsed < beforeLimit) {
        // A dot that does not start the extension: "a.b.c" becomes "A_B.C".
        out.push_back(allowMultipleDots ? '.' : '_');
        ++beforeUsed;
      }
      continue;
    }
    int &used = seenDot ? afterUsed : beforeUsed;
    // Skips the character but goes on, since the extension dot may still lie ahead of an overlong
    // base name.
    if (used >= (seenDot ? afterLimit : beforeLimit)) continue;
    const unsigned char u = static_cast<unsigned char>(c);
    char written;
    if (u >= 128) {
      written = '_';
    } else if (c >= 'a' && c <= 'z') {
      written = allowLowercase ? c : static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      written = c;
    } else if (c == '#' || c == '~') {
      // With the option set, both characters are dropped rather than replaced: "a~1" becomes "A1".
      if (translateHashAndTilde) continue;
      written = c;
    } else if (relaxedNames && u > 32 && u < 127 && c != '/' && c != ';' && c != '\\') {
      written = c;
    } else {
      written = '_';
    }
    out.push_back(written);
    ++used;
  }

  if (!isDirectory) {
    if (!seenDot && !omitPeriod) {
      // A file identifier needs its period even without an extension. When the text is within one
      // character of the limit, the period takes the last character's place instead of lengthening
      // it.
      if (int(out.size()) >= nameLimit - 1 && !out.empty())
        out.back() = '.';
      else
        out.push_back('.');
    }
    if (!version.empty())
      out += version;
    else if (!omitVersion)
      out += ";1";
  } else if (out.empty()) {
    out.push_back('_');  // a record needs an identifier
  }
  // At most 31 characters plus a version of six, such as ";32767", come out, so the record's name
  // must have room for 38 bytes with the zero. Later code measures and compares identifiers by
  // that zero.
  std::memcpy(result, out.c_str(), out.size() + 1);
  return int(out.size());
}

// ---- the order of a directory ----

int CISOFileAPI::sort_tree(directory *dir) {
  // Siblings are walked in the loop and children by recursion. Each visit adds to the path table's
  // size without resetting it, so a directory must pass through once per run.
  for (directory *d = dir; d != nullptr; d = d->next) {
    if (sort_n_finish(d) != 0) return 1;
    if (d->subdir != nullptr && sort_tree(d->subdir) != 0) return 1;
  }
  return 0;
}

// Completes the dot entries, fixes the record lengths, sorts, then measures the directory. The
// Rock Ridge fields must be ready beforehand, as their share counts in each record's length.
int CISOFileAPI::sort_n_finish(directory *dir) {
  if (dir->dir_flags & INHIBIT_ISO9660_DIR) return 0;
  attach_dot_entries(dir, nullptr);

  for (directory_entry *e = dir->contents; e != nullptr; e = e->next) {
    if (e->de_flags & INHIBIT_ISO9660_ENTRY) continue;
    // Taken from the text, so the identifier must be zero-terminated. Numbering in sort_directory
    // overwrites characters in place, which keeps the lengths set here valid after the sort.
    int length = int(std::strlen(e->isorec.name));
    if (IsDotRecord(e) || IsDotDotRecord(e) || length == 0) length = 1;
    e->isorec.name_len[0] = static_cast<BYTE>(length);
    if (IsFolderRecord(e) && !IsDotRecord(e) && !IsDotDotRecord(e)) {
      // A path table record is 8 bytes plus the identifier, padded to even: a five-letter folder
      // adds 14. Each folder is counted through its entry in its parent; the root has none, so its
      // "." stands for it and adds 10.
      m_pathTable.path_table_size = RoundEven(m_pathTable.path_table_size + length + 8);
    } else if (dir == m_pRoot && IsDotRecord(e)) {
      m_pathTable.path_table_size = RoundEven(m_pathTable.path_table_size + 9);
    }
    // rr_attr_size is the part kept in the record, without the continuation areas. The total must
    // fit the record's one-byte length field.
    const int recordLength = RoundEven(RECORD_FIXED_SIZE + length) + RoundEven(e->rr_attr_size);
    if (recordLength > 255) Fail(u"Fatal error - RR overflow for file %S", e->name.c_str());
    e->isorec.length[0] = static_cast<BYTE>(recordLength);
  }

  if (sort_directory(&dir->contents, dir == m_pReloc) > 0)
    Fail(u"Unable to sort directory %s", dir->whole_name);

  // Records never straddle a sector.
  int position = 0;
  for (directory_entry *e = dir->contents; e != nullptr; e = e->next) {
    if (e->de_flags & INHIBIT_ISO9660_ENTRY) continue;
    const int length = e->isorec.length[0];
    // A record that would exactly fill the sector moves on as well: with sectors of 2048 bytes, 48
    // bytes at position 2000 go to 2048. The mask needs a sector size that is a power of two.
    if ((position & (SECTOR_SIZE - 1)) + length >= SECTOR_SIZE)
      position = (position + SECTOR_SIZE - 1) & ~(SECTOR_SIZE - 1);
    position += length;
  }
  dir->size = position;
  return 0;
}

// Takes pointers to entry pointers, in the manner of qsort, and returns -1, 0 or 1.
int CISOFileAPI::compare_dirs(const void *left, const void *right) {
  const directory_entry *a = *static_cast<directory_entry *const *>(left);
  const directory_entry *b = *static_cast<directory_entry *const *>(right);
  // "." first, ".." second.
  const bool aDot = IsDotRecord(a), bDot = IsDotRecord(b);
  if (aDot || bDot) return aDot == bDot ? 0 : (aDot ? -1 : 1);
  const bool aDotDot = IsDotDotRecord(a), bDotDot = IsDotDotRecord(b);
  if (aDotDot || bDotDot) return aDotDot == bDotDot ? 0 : (aDotDot ? -1 : 1);
  // Byte by byte; at the first difference ";" and then "." before anything else; identifiers
  // equal up to a ";" on both sides are equal.
  const char *ra = a->isorec.name;
  const char *rb = b->isorec.name;
  for (;; ++ra, ++rb) {
    const char ca = *ra, cb = *rb;
    if (ca == cb) {
      if (ca == 0 || ca == ';') return 0;
      continue;
    }
    // An identifier that is the beginning of the other comes first: "AB" before "ABC".
    if (ca == 0) return -1;
    if (cb == 0) return 1;
    if (ca == ';') return -1;
    if (cb == ';') return 1;
    // The dot wins even over characters with smaller codes, so "A.B" precedes "A-B".
    if (ca == '.') return -1;
    if (cb == '.') return 1;
    return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -1 : 1;
  }
}

namespace {

// Writes the decimal number into the identifier so that its last digit stands right before the
// identifier's last "." (without one: right before its last character). False when the number
// would begin before the identifier's first character.
bool NumberIdentifier(CISOFileAPI::directory_entry *e, int number) {
  // Number 12 turns "FILE.TXT;1" into "FI12.TXT;1". For "A.TXT" the same number finds no room, and
  // the identifier is left as it was.
  char *id = e->isorec.name;
  const int length = e->isorec.name_len[0];
  char digits[16];
  const int count = std::snprintf(digits, sizeof digits, "%d", number);
  const char *dot = std::strrchr(id, '.');
  const int end = dot != nullptr ? int(dot - id) : length - 1;
  const int begin = end - count;
  if (begin < 0) return false;
  std::memcpy(id + begin, digits, size_t(count));
  return true;
}

}  // namespace

// Relinks the list in sorted order and returns the number of pairs that still share an identifier;
// sort_n_finish ends the run when there are any.
int CISOFileAPI::sort_directory(directory_entry **list, int) {
  std::vector<directory_entry *> sorted;
  std::vector<directory_entry *> setAside;
  for (directory_entry *e = *list; e != nullptr; e = e->next) {
    // Both comparisons below run to the terminating zero, so it is set again from the recorded
    // length.
    e->isorec.name[e->isorec.name_len[0]] = 0;
    ((e->de_flags & INHIBIT_ISO9660_ENTRY) ? setAside : sorted).push_back(e);
  }
  // Hidden entries are neither compared nor numbered. They follow the sorted ones, in reverse of
  // their list order.
  std::reverse(setAside.begin(), setAside.end());

  // The comparison only orders. Equal identifiers are numbered apart after each sort, the first
  // of each equal pair in the sorted order taking the next number, and the directory is sorted
  // again until a sort leaves no equal neighbours that can be numbered.
  const auto less = [](directory_entry *a, directory_entry *b) { return compare_dirs(&a, &b) < 0; };
  // Not reset between passes, so an identifier that clashes with an earlier numbered one gets a
  // fresh number.
  int uniqueNumber = 1;
  std::vector<std::pair<directory_entry *, directory_entry *>> clashes;
  for (;;) {
    // Stable, so entries with equal identifiers keep their list order and the numbering is
    // repeatable.
    std::stable_sort(sorted.begin(), sorted.end(), less);
    // Pairs from an earlier pass are forgotten, since numbering may have separated them; those of
    // the last pass count.
    clashes.clear();
    bool numbered = false;
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
      directory_entry *a = sorted[i];
      directory_entry *b = sorted[i + 1];
      if (IsDotRecord(a) || IsDotDotRecord(a)) continue;
      if (std::strcmp(a->isorec.name, b->isorec.name) != 0) continue;
      // The neighbours are compared before the first is changed, so three entries named FILE.TXT
      // become FIL1.TXT, FIL2.TXT and FILE.TXT in one pass.
      if (NumberIdentifier(a, uniqueNumber)) {
        ++uniqueNumber;
        numbered = true;
      } else {
        clashes.emplace_back(a, b);
      }
    }
    if (!numbered) break;
  }
  for (const auto &clash : clashes) {
    SendISOMessage(Information, u"Error: %s and %s have the same ISO9660 name",
                   clash.first->whole_name, clash.second->whole_name);
  }

  directory_entry **link = list;
  for (directory_entry *e : sorted) {
    *link = e;
    link = &e->next;
  }
  for (directory_entry *e : setAside) {
    *link = e;
    link = &e->next;
  }
  *link = nullptr;
  return int(clashes.size());
}

// ---- lookups and release ----

CISOFileAPI::directory_entry *CISOFileAPI::search_tree_file(directory *root, const char *path) {
  // Walks the path by long names, matched exactly, not by ISO identifiers. Only the backslash
  // separates components, and null is returned as soon as a folder is not found.
  if (root == nullptr || path == nullptr) return nullptr;
  std::string rest(path);
  // Drops the drive together with the character after the colon: "C:\docs\a.txt" leaves
  // "docs\a.txt".
  if (rest.size() >= 2 && rest[1] == ':') rest.erase(0, rest.size() > 2 ? 3 : 2);
  while (!rest.empty() && rest[0] == '\\') rest.erase(0, 1);
  directory *dir = root;
  for (;;) {
    const size_t sep = rest.find('\\');
    if (sep == std::string::npos) break;
    const std::string component = rest.substr(0, sep);
    rest.erase(0, sep + 1);
    directory *found = nullptr;
    for (directory *sub = dir->subdir; sub != nullptr; sub = sub->next) {
      if (sub->de_name == component) {
        found = sub;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    dir = found;
  }
  for (directory_entry *e = dir->contents; e != nullptr; e = e->next)
    if (e->name == rest) return e;
  return nullptr;
}

// Lookups by entry name and reads of the Rock Ridge fields must be finished before this runs, as
// both are emptied throughout the tree.
void CISOFileAPI::free_directories(directory *dir) {
  for (directory *d = dir; d != nullptr; d = d->next) {
    // The node stays with the run; what it holds goes now. In-memory data stays for its
    // pending write.
    for (directory_entry *e = d->contents; e != nullptr; e = e->next) {
      // Swapping with an empty object gives the memory back, which clear() need not do.
      std::vector<BYTE>().swap(e->rr_attributes);
      std::string().swap(e->name);
      e->whole_name = KString();
    }
    if (d->subdir != nullptr) free_directories(d->subdir);
  }
}
