// The ISO-9660 writer's merge of a previous session: its primary volume descriptor and
// directories read back, the long names of their translation tables, the matching of old and
// new entries, and the grafting of the old tree into the new one. Files that stay keep their
// data where it lies; every directory is written anew.
//
// A previous session comes from a disc or a file and is not trusted: every record must lie
// within its sector and hold what its lengths say, every kept extent must lie before the new
// session, directories and translation tables are held to sizes a real medium has, and a
// directory met twice (a loop) or a tree nested deeper than a scan could make ends the run.
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "media/iso/isointernal.h"
#include "media/isofileapi.h"
#include "media/isoimagestorage.h"

using custrel::iso::IsDotDotEntry;
using custrel::iso::IsDotEntry;
using custrel::iso::IsFolderEntry;
using custrel::iso::SectorsOf;
using custrel::iso::ToAnsi;

namespace {

// The sectors searched for the previous session's primary volume descriptor.
constexpr int kDescriptorSearch = 100;
// One old directory holds at most this many bytes (some 400,000 records), all of them together
// at most the second figure; a translation table at most the third.
constexpr uint64_t kOldDirectoryLimit = 16u << 20;
constexpr uint64_t kOldDirectoriesLimit = 256u << 20;
constexpr uint64_t kTranslationTableLimit = 16u << 20;
// Levels of old folders below the root: as many as a scanned tree of 1024-character paths has.
constexpr int kOldDepthLimit = 512;
// Record flags: the record is not the file's last extent.
constexpr BYTE kFlagMultiExtent = 0x80;

// The warning about names without translation comes once per process.
std::atomic<bool> g_bNoTranslationWarned{false};

// A long name from a translation table that a tree may carry: no path of its own, no control
// characters.
bool UsableLongName(const std::string &name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace

// ---- the previous session ----

CISOFileAPI::iso_directory_record *CISOFileAPI::merge_isofs(COutputImageStorage *) {
  COutputImageStorage *previous = m_pPrevious;
  if (previous == nullptr) return nullptr;
  BYTE sector[SECTOR_SIZE];
  const unsigned start = previous->GetSessionStart();
  bool found = false;
  for (int i = 0; i < kDescriptorSearch; ++i) {
    if (previous->Read(start + unsigned(i), sector, 1) != SECTOR_SIZE)
      Fail(u"Read error on old image");
    if (sector[0] == 1 && std::memcmp(sector + 1, "CD001", 5) == 0) {
      found = true;
      break;
    }
  }
  if (!found || isonum_723(sector + 128) != SECTOR_SIZE || isonum_723(sector + 120) != 1)
    return nullptr;
  std::memcpy(&m_oldRootRecord, sector + 156, sizeof m_oldRootRecord);
  // The root record must describe a folder.
  if (m_oldRootRecord.length[0] < 34 || m_oldRootRecord.name_len[0] != 1 ||
      !(m_oldRootRecord.flags[0] & custrel::iso::kFlagDirectory)) {
    Fail(u"Previous session's root directory record is damaged");
  }
  return &m_oldRootRecord;
}

std::vector<CISOFileAPI::directory_entry *> CISOFileAPI::read_merging_directory(
    const iso_directory_record *record) {
  std::vector<directory_entry *> old;
  COutputImageStorage *previous = m_pPrevious;
  if (previous == nullptr || record == nullptr) return old;
  // Everything kept lies before the new session, or the new one would overwrite it.
  const unsigned sessionStart = m_pOutput->GetSessionStart();
  const DWORD extent = get_733(record->extent);
  const DWORD size = get_733(record->size);
  const uint64_t sectors = SectorsOf(size);
  if (size == 0) return old;
  if (size > kOldDirectoryLimit) {
    Fail(u"Previous session's directory at sector %u is too large (%u bytes)", unsigned(extent),
         unsigned(size));
  }
  if (extent == 0 || uint64_t(extent) + sectors > sessionStart) {
    Fail(u"Previous session's directory at sector %u lies beyond the new session's start %u",
         unsigned(extent), sessionStart);
  }
  if (!m_visitedOldExtents.insert(extent).second)
    Fail(u"Previous session's directories form a loop at sector %u", unsigned(extent));
  m_nOldDirectoryBytes += sectors * SECTOR_SIZE;
  if (m_nOldDirectoryBytes > kOldDirectoriesLimit)
    Fail(u"Previous session's directories are too large (more than %I64u bytes)",
         uint64_t(kOldDirectoriesLimit));

  std::vector<BYTE> data(size_t(sectors) * SECTOR_SIZE);
  if (previous->Read(extent, data.data(), DWORD(sectors)) != int(data.size()))
    Fail(u"Read error on old image");

  DWORD tableExtent = 0;
  DWORD tableSize = 0;
  for (size_t at = 0; at < size;) {
    const unsigned length = data[at];
    if (length == 0) {
      at = (at / SECTOR_SIZE + 1) * SECTOR_SIZE;
      continue;
    }
    // The record lies within its sector and holds its identifier.
    const unsigned inSector = unsigned(at % SECTOR_SIZE);
    const unsigned nameLength = length > RECORD_FIXED_SIZE ? data[at + 32] : 0;
    if (length < 34 || inSector + length > SECTOR_SIZE || at + length > size || nameLength == 0 ||
        RECORD_FIXED_SIZE + nameLength > length) {
      Fail(u"Previous session's directory at sector %u holds a damaged record at byte %u",
           unsigned(extent), unsigned(at));
    }
    const BYTE *raw = data.data() + at;
    directory_entry *e = NewEntry();
    std::memcpy(&e->isorec, raw, RECORD_FIXED_SIZE);
    const unsigned kept = nameLength >= 38 ? 37 : nameLength;
    std::memset(e->isorec.name, 0, sizeof e->isorec.name);
    std::memcpy(e->isorec.name, raw + RECORD_FIXED_SIZE, kept);
    e->isorec.name_len[0] = static_cast<BYTE>(kept);
    e->starting_block = get_733(e->isorec.extent);
    e->size = get_733(e->isorec.size);
    e->de_flags = SAFE_TO_REUSE_TABLE_ENTRY | PREVIOUS_SESSION_ENTRY;

    const bool dot = kept == 1 && raw[33] == 0;
    const bool dotDot = kept == 1 && raw[33] == 1;
    if (!dot && !dotDot) {
      // An identifier holds no zero byte; the rules make a sound one of a damaged identifier.
      if (std::memchr(e->isorec.name, 0, kept) != nullptr || kept > 31 || checkOldNames)
        iso9660_check(&e->isorec, e);
      if (e->isorec.flags[0] & kFlagMultiExtent) {
        Fail(u"Previous session's file %S is kept in several extents, which cannot be merged",
             e->isorec.name);
      }
      // Its data stays where it is: it must lie before the new session.
      if (!IsFolderEntry(e) && e->size > 0 &&
          (e->starting_block == 0 ||
           uint64_t(e->starting_block) + SectorsOf(e->size) > sessionStart)) {
        Fail(u"Previous session's file %S lies beyond the new session's start %u", e->isorec.name,
             sessionStart);
      }
    }
    if (dot || dotDot) {
      e->name.assign(dot ? 1 : 2, '.');
    } else {
      std::string id(e->isorec.name);
      const size_t semi = id.find(';');
      if (semi != std::string::npos) id.erase(semi);
      e->name = id;
      if (std::strncmp(e->isorec.name, "TRANS.TBL", 9) == 0 && !IsFolderEntry(e)) {
        tableExtent = e->starting_block;
        tableSize = e->size;
      }
    }
    old.push_back(e);
    at += length;
  }

  if (tableExtent != 0 && tableSize != 0) {
    if (tableSize > kTranslationTableLimit)
      Fail(u"Previous session's translation table at sector %u is too large",
           unsigned(tableExtent));
    const uint64_t tableSectors = SectorsOf(tableSize);
    std::vector<BYTE> table(size_t(tableSectors) * SECTOR_SIZE);
    if (previous->Read(tableExtent, table.data(), DWORD(tableSectors)) != int(table.size()))
      Fail(u"Read error on old image");
    // Each line: a type character, a space, the identifier, spaces, a tab and the long name.
    std::multimap<std::string, directory_entry *> byIdentifier;
    for (directory_entry *e : old)
      if (!IsDotEntry(e) && !IsDotDotEntry(e)) byIdentifier.emplace(e->isorec.name, e);
    size_t begin = 0;
    while (begin < tableSize) {
      size_t end = begin;
      while (end < tableSize && table[end] != '\n' && table[end] != 0) ++end;
      const std::string line(reinterpret_cast<const char *>(table.data() + begin), end - begin);
      begin = end + 1;
      if (line.size() < 3) continue;
      const size_t space = line.find(' ', 2);
      const size_t tab = space == std::string::npos ? std::string::npos : line.find('\t', space);
      if (tab == std::string::npos) continue;
      std::string longName = line.substr(tab + 1);
      if (!longName.empty() && longName.back() == '\r') longName.pop_back();
      if (!UsableLongName(longName)) continue;
      const auto range = byIdentifier.equal_range(line.substr(2, space - 2));
      for (auto it = range.first; it != range.second; ++it) it->second->name = longName;
    }
  } else if (!g_bNoTranslationWarned.exchange(true)) {
    SendISOMessage(Information, u"Warning: Neither Rock Ridge (-R) nor TRANS.TBL (-T) ");
    SendISOMessage(Information, u"name translations were found on previous session.");
    SendISOMessage(Information, u"ISO (8.3) file names have been used instead.");
  }
  return old;
}

void CISOFileAPI::iso9660_check(const iso_directory_record *record, directory_entry *entry) {
  std::string oldId(entry->isorec.name, strnlen(entry->isorec.name, sizeof entry->isorec.name));
  const size_t semi = oldId.find(';');
  const std::string oldBase = semi == std::string::npos ? oldId : oldId.substr(0, semi);
  const bool folder = (record->flags[0] & custrel::iso::kFlagDirectory) != 0;
  // The rules write into the entry's own record; the old one is kept to compare.
  const iso_directory_record saved = entry->isorec;
  const int length = iso9660_file_length(oldBase.c_str(), entry, folder ? 1 : 0);
  std::string newId(entry->isorec.name, size_t(length));
  const size_t newSemi = newId.find(';');
  const std::string newBase = newSemi == std::string::npos ? newId : newId.substr(0, newSemi);
  if (newBase == oldBase && oldId.size() == size_t(saved.name_len[0])) {
    entry->isorec = saved;
    return;
  }
  SendISOMessage(Information, u"Old session has illegal name '%S' length %d", oldId.c_str(),
                 int(saved.name_len[0]));
  SendISOMessage(Information, u"New session will use    name '%S'", newId.c_str());
  entry->isorec.name_len[0] = static_cast<BYTE>(length);
}

// ---- matching ----

int CISOFileAPI::check_prev_session(std::vector<directory_entry *> &old, directory_entry *entry,
                                    _stat64 *, _stat64 *, directory_entry **oldDirectory) {
  size_t i = 0;
  for (; i < old.size(); ++i) {
    const directory_entry *o = old[i];
    if (o == nullptr || IsDotEntry(o) || IsDotDotEntry(o)) continue;
    if (o->name == entry->name) break;
  }
  if (i == old.size()) return 0;
  directory_entry *match = old[i];
  old[i] = nullptr;
  // A file and a folder of one name are no match: the new one replaces the old one.
  const bool folder = IsFolderEntry(entry);
  if (folder != IsFolderEntry(match)) return folder ? 0 : 1;
  if (folder) {
    if (oldDirectory != nullptr) *oldDirectory = match;
    return 2;
  }
  if (match->size == entry->size &&
      std::memcmp(match->isorec.date, entry->isorec.date, sizeof entry->isorec.date) == 0) {
    entry->starting_block = match->starting_block;
    set_733(entry->isorec.extent, match->starting_block);
    entry->de_flags |= SAFE_TO_REUSE_TABLE_ENTRY;
  }
  return 1;
}

// ---- grafting ----

int CISOFileAPI::merge_previous_session(directory *dir, const iso_directory_record *record) {
  std::vector<directory_entry *> old = read_merging_directory(record);
  if (old.empty()) return 0;
  for (directory_entry *e = dir->contents; e != nullptr; e = e->next) {
    directory_entry *oldDirectory = nullptr;
    if (check_prev_session(old, e, nullptr, nullptr, &oldDirectory) != 2) continue;
    if (IsDotEntry(e) || IsDotDotEntry(e) || oldDirectory == nullptr) continue;
    directory *sub = e->subdirectory != nullptr
                         ? e->subdirectory
                         : find_or_create_directory(dir, e->whole_name, e, 1);
    merge_previous_session(sub, &oldDirectory->isorec);
  }
  merge_remaining_entries(dir, old);
  free_mdinfo(old);
  return 1;
}

void CISOFileAPI::merge_remaining_entries(directory *dir, std::vector<directory_entry *> &old) {
  const std::string tableName = ToAnsi(transTableName);
  directory_entry *table = nullptr;
  for (directory_entry *&slot : old) {
    directory_entry *o = slot;
    slot = nullptr;
    if (o == nullptr) continue;
    if (!o->name.empty() && o->whole_name.IsEmpty())
      o->whole_name = dir->whole_name + u"\\" + KString::GetStringFromANSI(o->name.c_str(), 0);
    if (o->name == tableName) {
      table = o;
      continue;
    }
    if (IsFolderEntry(o)) {
      if (IsDotEntry(o) || IsDotDotEntry(o)) continue;
      merge_old_directory_into_tree(o, dir);
    }
    o->filedir = dir;
    o->next = dir->contents;
    dir->contents = o;
  }
  if (table == nullptr) return;
  // The old table still names the entries only when none of them is new or changed.
  directory_entry *existing = nullptr;
  for (directory_entry *e = dir->contents; e != nullptr; e = e->next) {
    if (IsDotEntry(e) || IsDotDotEntry(e)) continue;
    if (e->name == tableName) {
      existing = e;
      continue;
    }
    if (!(e->de_flags & SAFE_TO_REUSE_TABLE_ENTRY)) return;
  }
  if (existing != nullptr) {
    // The source folder's own file of that name keeps its own data.
    SendISOMessage(Information, u"Should never get here");
    return;
  }
  table->filedir = dir;
  table->next = dir->contents;
  dir->contents = table;
}

int CISOFileAPI::merge_old_directory_into_tree(directory_entry *oldEntry, directory *parent) {
  if (parent->depth + 1 > kOldDepthLimit)
    Fail(u"Previous session's folders nest deeper than %d levels at %s", kOldDepthLimit,
         oldEntry->whole_name);
  directory *dir = NewDirectory();
  dir->self = oldEntry;
  oldEntry->subdirectory = dir;
  dir->parent = parent;
  dir->depth = parent->depth + 1;
  dir->whole_name = oldEntry->whole_name;
  dir->de_name = oldEntry->name;
  directory **link = &parent->subdir;
  while (*link != nullptr) link = &(*link)->next;
  *link = dir;

  std::vector<directory_entry *> old = read_merging_directory(&oldEntry->isorec);
  std::vector<directory_entry *> subfolders;
  for (directory_entry *o : old) {
    if (IsFolderEntry(o) && !IsDotEntry(o) && !IsDotDotEntry(o)) {
      subfolders.push_back(o);
      continue;
    }
    o->whole_name = dir->whole_name + u"\\" + KString::GetStringFromANSI(o->name.c_str(), 0);
    o->filedir = dir;
    o->next = dir->contents;
    dir->contents = o;
    if (IsDotEntry(o) || IsDotDotEntry(o)) {
      // Placed again with the directory.
      o->starting_block = 0;
      std::memset(o->isorec.extent, 0, sizeof o->isorec.extent);
      dir->dir_flags |= IsDotEntry(o) ? DIR_HAS_DOT : DIR_HAS_DOTDOT;
    }
  }
  // The folder itself is written anew in this session.
  oldEntry->starting_block = 0;
  std::memset(oldEntry->isorec.extent, 0, sizeof oldEntry->isorec.extent);
  merge_remaining_entries(dir, subfolders);
  return 0;
}

int CISOFileAPI::free_mdinfo(std::vector<directory_entry *> &old) {
  // The entries belong to the run; only the list goes.
  std::vector<directory_entry *>().swap(old);
  return 0;
}
