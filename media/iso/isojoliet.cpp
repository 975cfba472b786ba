// The ISO-9660 writer's Joliet tree: UCS-2 names, the Joliet order of each directory, its
// placement and path tables, its directories (whose file records point at the data of the
// ISO-9660 tree) and the supplementary volume descriptor.
#include <algorithm>
#include <cstring>
#include <vector>

#include "media/iso/isointernal.h"
#include "media/isofileapi.h"
#include "media/isoimagestorage.h"

using custrel::iso::IsDotDotEntry;
using custrel::iso::IsDotEntry;
using custrel::iso::IsFolderEntry;
using custrel::iso::LastComponent;
using custrel::iso::RoundEven;
using custrel::iso::RoundToSector;
using custrel::iso::SectorsOf;

namespace {

// A Joliet name holds at most 64 characters.
constexpr size_t kJolietNameUnits = 64;

// Characters that Joliet names cannot hold.
char16_t JolietCharacter(char16_t c) {
  // Different characters fold into the same underscore, so "a:b" and "a?b" both become "a_b".
  // joliet_sort_directory finds such clashes once the names are sorted.
  switch (c) {
    case u'*':
    case u'/':
    case u':':
    case u';':
    case u'?':
    case u'\\': return u'_';
    default: return c;
  }
}

// The bytes of an entry's Joliet identifier: 1 for "." and "..", else two per unit.
int JolietNameLength(const CISOFileAPI::directory_entry *e) {
  if (IsDotEntry(e) || IsDotDotEntry(e)) return 1;
  // The result counts bytes, not characters: "a.txt" has 5 units and gives 10. Both jreclen and
  // the name length byte of the written record are derived from it.
  return int(e->jname.size() * 2);
}

// Writes the entry's Joliet identifier (big-endian units, or 00h / 01h).
void PutJolietName(BYTE *at, const CISOFileAPI::directory_entry *e) {
  if (IsDotEntry(e) || IsDotDotEntry(e)) {
    at[0] = BYTE(e->isorec.name[0]);
    return;
  }
  // The high byte goes first whatever the byte order of the host, so u'A' becomes 00 41. No
  // padding byte is written, so callers pass a place in a buffer that is already zeroed.
  for (size_t i = 0; i < e->jname.size(); ++i) {
    at[2 * i] = BYTE(e->jname[i] >> 8);
    at[2 * i + 1] = BYTE(e->jname[i]);
  }
}

// "." first, ".." second, then unit by unit (";" before any other unit, two ";" end the
// comparison as equal); a name that ends first comes first.
int CompareJolietNames(const CISOFileAPI::directory_entry *a,
                       const CISOFileAPI::directory_entry *b) {
  const bool aDot = IsDotEntry(a), bDot = IsDotEntry(b);
  // Two "." entries compare as equal rather than as less, because a sort needs a comparison that
  // never puts an element before itself.
  if (aDot || bDot) return aDot == bDot ? 0 : (aDot ? -1 : 1);
  const bool aDotDot = IsDotDotEntry(a), bDotDot = IsDotDotEntry(b);
  if (aDotDot || bDotDot) return aDotDot == bDotDot ? 0 : (aDotDot ? -1 : 1);
  const std::u16string &x = a->jname;
  const std::u16string &y = b->jname;
  for (size_t i = 0;; ++i) {
    // This test has to precede the reads of x[i] and y[i]. "ab" against "abc" ends here at i = 2
    // with -1, and two identical names end here with 0.
    if (i == x.size() || i == y.size()) {
      if (x.size() == y.size()) return 0;
      return i == x.size() ? -1 : 1;
    }
    const char16_t cx = x[i], cy = y[i];
    if (cx == cy) {
      if (cx == u';') return 0;
      continue;
    }
    if (cx == u';') return -1;
    if (cy == u';') return 1;
    // Units compare as plain unsigned numbers, with no locale and no folding of case: "B" (0042h)
    // comes before "a" (0061h).
    return cx < cy ? -1 : 1;
  }
}

// The directory whose own entry describes the folder entry e of directory d, or null.
CISOFileAPI::directory *SubdirectoryOf(CISOFileAPI::directory *d,
                                       const CISOFileAPI::directory_entry *e) {
  // The direct link counts only when that directory names e as its own entry. Otherwise the
  // children of d are searched, and generate_one_joliet_directory turns a null result into a
  // failure.
  if (e->subdirectory != nullptr && e->subdirectory->self == e) return e->subdirectory;
  for (CISOFileAPI::directory *s = d->subdir; s != nullptr; s = s->next)
    if (s->self == e) return s;
  return nullptr;
}

}  // namespace

// ---- names ----

void CISOFileAPI::convert_to_unicode(unsigned char *buffer, int size, const char *text) {
  // size is the length of the field in bytes. Neither source needs a terminating zero, since
  // strnlen stops at size; a descriptor field that is full has none.
  if (buffer == nullptr || size <= 0) return;
  std::string source;
  if (text != nullptr)
    source.assign(text, strnlen(text, size_t(size)));
  else
    source.assign(reinterpret_cast<const char *>(buffer),
                  strnlen(reinterpret_cast<char *>(buffer), size_t(size)));
  const KString wide = KString::GetStringFromANSI(source.c_str(), 0);
  // With a null text the source lies in this same buffer, so it must have been copied and
  // converted before the bytes are cleared. What the text does not fill stays zero.
  std::memset(buffer, 0, size_t(size));
  // Only half as many characters fit as the field has bytes: 32 bytes take 16 characters, and 37
  // bytes take 18 and leave the last byte zero. Longer text is cut.
  const int units = std::min(wide.GetLength(), size / 2);
  for (int i = 0; i < units; ++i) {
    const char16_t c = JolietCharacter(wide[i]);
    buffer[2 * i] = BYTE(c >> 8);
    buffer[2 * i + 1] = BYTE(c);
  }
}

std::u16string CISOFileAPI::joliet_name(const directory_entry *entry) {
  // A scanned entry carries the exact name that the folder listing gave; an entry of a
  // previous session only its long name in the ANSI code page.
  KString name;
  // A scanned entry whose whole_name is empty takes the ANSI name as well.
  if (!(entry->de_flags & PREVIOUS_SESSION_ENTRY) && !entry->whole_name.IsEmpty())
    name = LastComponent(entry->whole_name);
  else
    name = KString::GetStringFromANSI(entry->name.c_str(), 0);
  std::u16string out;
  for (int i = 0; i < name.GetLength(); ++i) out.push_back(JolietCharacter(name[i]));
  // The limit also keeps the record length within its single byte: 64 units are 128 bytes, and 34
  // + 128 = 162. Names that differ only after the cut become equal and are counted as duplicates
  // later.
  if (out.size() > kJolietNameUnits) {
    out.resize(kJolietNameUnits);
    // Half a surrogate pair is no character.
    if (out.back() >= 0xD800 && out.back() <= 0xDBFF) out.pop_back();
  }
  return out;
}

// ---- the Joliet order ----

int CISOFileAPI::joliet_sort_tree(directory *dir) {
  // The loop walks the siblings and the recursion goes down, so a directory is finished before its
  // children. The first directory with a failure ends the walk, leaving later ones without names
  // and sizes.
  for (directory *d = dir; d != nullptr; d = d->next) {
    if (joliet_sort_n_finish(d) != 0) return 1;
    if (d->subdir != nullptr && joliet_sort_tree(d->subdir) != 0) return 1;
  }
  return 0;
}

// Prepares all that placement needs: the names, the record lengths, the sorted chain, jsize and
// this directory's share of the path table size. It therefore has to run before
// assign_joliet_directory_addresses.
int CISOFileAPI::joliet_sort_n_finish(directory *dir) {
  if (dir->dir_flags & INHIBIT_JOLIET_DIR) return 0;
  for (directory_entry *e = dir->contents; e != nullptr; e = e->next) {
    if (e->de_flags & INHIBIT_JOLIET_ENTRY) continue;
    const bool dots = IsDotEntry(e) || IsDotDotEntry(e);
    e->jname = dots ? std::u16string() : joliet_name(e);
    const int length = JolietNameLength(e);
    if (IsFolderEntry(e) && !dots) {
      // A path table record is 8 bytes plus the name, padded to an even length, so a folder "docs"
      // adds 8 + 8 = 16. generate_joliet_path_tables computes the same lengths and compares its
      // total with this sum.
      m_jpathTable.path_table_size = RoundEven(m_jpathTable.path_table_size + length + 8);
    } else if (dir == m_pRoot && IsDotEntry(e)) {
      // The root has no folder entry in a parent, so its own "." entry stands for it: 8 bytes and
      // a one-byte name, padded to 10.
      m_jpathTable.path_table_size = RoundEven(m_jpathTable.path_table_size + 9);
    }
    // The fixed part has 33 bytes and a name in two-byte units is even, so one padding byte is
    // always due: "a.txt" gives 34 + 10 = 44. For the dot entries, 33 + 1 is even already.
    e->jreclen = static_cast<BYTE>(dots ? 34 : 34 + length);
  }
  // The Joliet chain holds the entries of the Joliet tree, sorted then.
  directory_entry **chain = &dir->jcontents;
  for (directory_entry *e = dir->contents; e != nullptr; e = e->next) {
    if (e->de_flags & INHIBIT_JOLIET_ENTRY) continue;
    *chain = e;
    chain = &e->jnext;
  }
  *chain = nullptr;
  const int failures = joliet_sort_directory(&dir->jcontents);

  int position = 0;
  for (directory_entry *e = dir->jcontents; e != nullptr; e = e->jnext) {
    const int length = e->jreclen;
    // No record may cross a sector boundary. One that would end exactly on it moves too: at 2000,
    // a length of 48 reaches 2048 and the record starts at 2048. generate_one_joliet_directory
    // must apply the identical test, or its total differs from jsize.
    if ((position & (SECTOR_SIZE - 1)) + length >= SECTOR_SIZE)
      position = (position + SECTOR_SIZE - 1) & ~(SECTOR_SIZE - 1);
    position += length;
  }
  // jsize stays the exact byte count; its users round it up to sectors themselves.
  dir->jsize = position;
  return failures;
}

int CISOFileAPI::joliet_sort_directory(directory_entry **list) {
  std::vector<directory_entry *> sorted;
  for (directory_entry *e = *list; e != nullptr; e = e->jnext) sorted.push_back(e);
  // Entries with equal names keep the order in which they were listed, so the same input gives the
  // same chain.
  std::stable_sort(sorted.begin(), sorted.end(), [](directory_entry *a, directory_entry *b) {
    return joliet_compare_dirs(&a, &b) < 0;
  });
  // The names that are written must differ: equal ones stand next to each other now.
  int failures = 0;
  // Writing the bound as i + 1 keeps an empty list from wrapping the unsigned size. Three equal
  // names give two failures, one for each neighbouring pair.
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    directory_entry *a = sorted[i];
    directory_entry *b = sorted[i + 1];
    if (IsDotEntry(a) || IsDotDotEntry(a) || IsDotEntry(b) || IsDotDotEntry(b)) continue;
    if (a->jname != b->jname) continue;
    SendISOMessage(Information, u"Error: %s and %s have the same Joliet name", a->whole_name,
                   b->whole_name);
    ++failures;
  }
  directory_entry **link = list;
  for (directory_entry *e : sorted) {
    *link = e;
    link = &e->jnext;
  }
  *link = nullptr;
  return failures;
}

// The arguments follow the qsort convention: each points to an array element, and that element is
// itself a pointer to an entry.
int CISOFileAPI::joliet_compare_dirs(const void *left, const void *right) {
  return CompareJolietNames(*static_cast<directory_entry *const *>(left),
                            *static_cast<directory_entry *const *>(right));
}

// ---- placement and path tables ----

void CISOFileAPI::assign_joliet_directory_addresses(directory *dir) {
  COutputImageStorage *out = m_pOutput;
  for (directory *d = dir; d != nullptr; d = d->next) {
    // The continue also passes over everything below the directory, as the later Joliet walks do.
    if (d->dir_flags & INHIBIT_JOLIET_DIR) continue;
    // These numbers are provisional, given depth first. generate_joliet_path_tables replaces them
    // with the order the path table requires.
    d->jpath_index = static_cast<WORD>(m_nNextJolietPathIndex++);
    if (d->jextent == 0) d->jextent = out->GetLastExtent();
    // Sectors are handed out in the order in which generate_joliet_directories visits the tree. A
    // jsize of 2100 takes 2 sectors.
    out->MoveLastExtent(int(SectorsOf(unsigned(d->jsize))));
    if (d->subdir != nullptr) assign_joliet_directory_addresses(d->subdir);
  }
}

void CISOFileAPI::build_jpathlist(directory *dir) {
  for (directory *d = dir; d != nullptr; d = d->next) {
    if (d->dir_flags & INHIBIT_JOLIET_DIR) continue;
    // Each directory goes into the slot of its number. The caller has to size the list and fill it
    // with null first, so that a missing number shows up as a null slot.
    if (d->jpath_index < m_jpathlist.size()) m_jpathlist[d->jpath_index] = d;
    if (d->subdir != nullptr) build_jpathlist(d->subdir);
  }
}

int CISOFileAPI::joliet_compare_paths(const void *left, const void *right) {
  const directory *a = *static_cast<directory *const *>(left);
  const directory *b = *static_cast<directory *const *>(right);
  // The root first, then by the parent's number, then by name.
  const bool aRoot = a->parent == a, bRoot = b->parent == b;
  if (aRoot || bRoot) return aRoot == bRoot ? 0 : (aRoot ? -1 : 1);
  // The result depends on the parents' current numbers, so renumbering the directories can change
  // the order of their children.
  if (a->parent->jpath_index != b->parent->jpath_index)
    return a->parent->jpath_index < b->parent->jpath_index ? -1 : 1;
  const std::u16string &x = a->self->jname;
  const std::u16string &y = b->self->jname;
  return x < y ? -1 : (y < x ? 1 : 0);
}

int CISOFileAPI::generate_joliet_path_tables() {
  path_table_info &info = m_jpathTable;
  const size_t bytes = size_t(info.path_blocks) * SECTOR_SIZE;
  info.path_table_l.assign(bytes, 0);
  info.path_table_m.assign(bytes, 0);
  // The numbers are stored in 16 bits. The highest one given is one less than this counter, so
  // 65534 is the last that passes.
  if (m_nNextJolietPathIndex > 65535) {
    Fail(u"Unable to generate sane path tables - too many directories (%d)",
         m_nNextJolietPathIndex);
  }
  m_jpathlist.assign(size_t(m_nNextJolietPathIndex), nullptr);
  build_jpathlist(m_pRoot);

  std::vector<directory *> order;
  for (size_t i = 1; i < m_jpathlist.size(); ++i) {
    if (m_jpathlist[i] == nullptr) continue;
    if (m_jpathlist[i]->self == nullptr) Fail(u"Fatal Joliet - directory has amnesia");
    order.push_back(m_jpathlist[i]);
  }
  const auto less = [](directory *a, directory *b) { return joliet_compare_paths(&a, &b) < 0; };
  // From here on jpath_index holds the final numbers, so the list is cleared and filled again by
  // them.
  custrel::iso::NumberInPathOrder(order, &directory::jpath_index, less);
  std::fill(m_jpathlist.begin(), m_jpathlist.end(), nullptr);
  for (directory *d : order) m_jpathlist[d->jpath_index] = d;

  size_t position = 0;
  for (int i = 1; i < m_nNextJolietPathIndex; ++i) {
    directory *d = m_jpathlist[size_t(i)];
    // A path table record does not store its own number; its place in the table is the number. A
    // gap would shift all later directories, hence the failure. The code below relies on Fail not
    // returning.
    if (d == nullptr) Fail(u"Entry %d not in path tables", i);
    if (d->self == nullptr) Fail(u"Fatal Joliet - directory has amnesia");
    const bool root = d == m_pRoot;
    const int length = root ? 1 : int(d->self->jname.size() * 2);
    // An odd name takes one padding byte: the root needs 8 + 1 + 1 = 10, a folder "docs" 8 + 8 =
    // 16.
    const size_t record = size_t(8 + length + (length & 1));
    if (position + record > bytes) Fail(u"Path table overflow: %d bytes set aside", int(bytes));
    BYTE *l = info.path_table_l.data() + position;
    BYTE *m = info.path_table_m.data() + position;
    l[0] = m[0] = static_cast<BYTE>(length);
    // Both tables hold the same records; the L table stores its numbers little-endian, the M table
    // big-endian.
    set_731(l + 2, d->jextent);
    set_732(m + 2, d->jextent);
    set_721(l + 6, d->parent->jpath_index);
    set_722(m + 6, d->parent->jpath_index);
    // The root's name is a single zero byte, which the cleared tables already hold.
    if (!root) {
      PutJolietName(l + 8, d->self);
      PutJolietName(m + 8, d->self);
    }
    position += record;
  }
  if (int(position) != info.path_table_size) {
    SendISOMessage(Information, u"Joliet path table lengths do not match %d expected: %d",
                   int(position), info.path_table_size);
  }
  return 0;
}

// ---- directories ----

void CISOFileAPI::generate_joliet_directories(directory *dir, COutputImageStorage *out) {
  for (directory *d = dir; d != nullptr; d = d->next) {
    if (d->dir_flags & INHIBIT_JOLIET_DIR) continue;
    // A directory at or before the start of the session is not written, but its subdirectories are
    // still visited.
    if (d->jextent > out->GetSessionStart()) generate_one_joliet_directory(d, out);
    if (d->subdir != nullptr) generate_joliet_directories(d->subdir, out);
  }
}

void CISOFileAPI::generate_one_joliet_directory(directory *dir, COutputImageStorage *out) {
  // The directory's sector is already recorded in the path tables and in other directories, so
  // writing it anywhere else would break those references.
  if (out->GetWrittenExtentsCount() != dir->jextent) {
    Fail(u"Fatal error - Joliet directory %s would be written at sector %u instead of %u",
         dir->whole_name, out->GetWrittenExtentsCount(), unsigned(dir->jextent));
  }
  const size_t total = RoundToSector(unsigned(dir->jsize));
  std::vector<BYTE> buffer(total, 0);
  size_t position = 0;
  for (directory_entry *e = dir->jcontents; e != nullptr; e = e->jnext) {
    if (e->de_flags & INHIBIT_JOLIET_ENTRY) continue;
    const size_t length = e->jreclen;
    // The skipped bytes stay zero, and a zero length byte tells a reader to go on with the next
    // sector.
    if ((position & (SECTOR_SIZE - 1)) + length >= SECTOR_SIZE)
      position = (position + SECTOR_SIZE - 1) & ~size_t(SECTOR_SIZE - 1);
    if (position + length > total) {
      Fail(u"Fatal error - Joliet directory %s is longer than its %d bytes", dir->whole_name,
           int(total));
    }
    BYTE *record = buffer.data() + position;
    // The fixed part comes from the ISO-9660 record, which is how a file keeps the location and
    // size of the shared data. assign_file_addresses must therefore have filled in the location
    // before this runs.
    std::memcpy(record, &e->isorec, RECORD_FIXED_SIZE);
    record[0] = e->jreclen;
    // Folders cannot share their location, since the Joliet directories have sectors of their own.
    // Location and size are replaced by those of the Joliet directory.
    if (IsFolderEntry(e)) {
      const directory *target = nullptr;
      if (IsDotEntry(e))
        target = dir;
      else if (IsDotDotEntry(e))
        target = dir->parent;
      else
        target = SubdirectoryOf(dir, e);
      if (target == nullptr) Fail(u"Fatal error - unable to find directory location");
      set_733(record + 2, target->jextent);
      // The recorded size covers whole sectors, just as the directory is written: a jsize of 2100
      // is recorded as 4096.
      set_733(record + 10, RoundToSector(unsigned(target->jsize)));
    }
    record[32] = static_cast<BYTE>(JolietNameLength(e));
    PutJolietName(record + RECORD_FIXED_SIZE, e);
    position += length;
  }
  if (int(position) != dir->jsize) {
    SendISOMessage(Information, u"Unexpected joliet directory length %d expected: %d '%S'",
                   int(position), dir->jsize, dir->de_name.c_str());
  }
  out->Write(buffer.data(), int(total));
}

// ---- the supplementary volume descriptor ----

void CISOFileAPI::get_joliet_vol_desc(BYTE *descriptor) {
  // Type 2 marks a supplementary descriptor. The text fields must already hold their ANSI text,
  // because they are converted in place at the end.
  descriptor[0] = 2;
  // UCS-2 level 3.
  descriptor[88] = 0x25;
  descriptor[89] = 0x2F;
  descriptor[90] = 0x45;
  set_733(descriptor + 132, unsigned(m_jpathTable.path_table_size));
  // The first two locations belong to the little-endian table and its optional copy, the next two
  // to the big-endian one.
  set_731(descriptor + 140, unsigned(m_jpathTable.path_table[0]));
  set_731(descriptor + 144, unsigned(m_jpathTable.path_table[1]));
  set_732(descriptor + 148, unsigned(m_jpathTable.path_table[2]));
  set_732(descriptor + 152, unsigned(m_jpathTable.path_table[3]));
  std::memcpy(descriptor + 156, &m_jrootRecord, 34);
  for (const auto &[offset, size] : {std::pair{8, 32},
                                     {40, 32},
                                     {190, 128},
                                     {318, 128},
                                     {446, 128},
                                     {574, 128},
                                     {702, 37},
                                     {739, 37},
                                     {776, 37}}) {
    // A null text makes the field its own source. A second call on the same descriptor would
    // convert text that is already UCS-2.
    convert_to_unicode(descriptor + offset, size, nullptr);
  }
}
