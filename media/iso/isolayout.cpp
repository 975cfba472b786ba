// The ISO-9660 writer's layout and writing: sectors for directories and file data, the path
// tables, the primary volume descriptor, the directories and the copy of the files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "media/iso/isointernal.h"
#include "media/isofileapi.h"
#include "media/isoimagestorage.h"

namespace pf = custrel::platform;
using custrel::iso::RoundToSector;
using custrel::iso::SectorsOf;

namespace {

// File data goes through one buffer of this size.
constexpr unsigned kCopyBlock = 32768;

bool IsDot(const CISOFileAPI::directory_entry *e) {
  // The length alone is not enough, because an ordinary name may also have one character; only the
  // byte value 0 makes it the "." record.
  return e->isorec.name_len[0] == 1 && e->isorec.name[0] == 0;
}

bool IsDotDot(const CISOFileAPI::directory_entry *e) {
  return e->isorec.name_len[0] == 1 && e->isorec.name[0] == 1;
}

}  // namespace

namespace custrel::iso {

// The texts are literals, so the caller frees nothing, and the default case means the result is
// never null.
const char16_t *CrtErrorText(int error) {
  switch (error) {
    case 1: return u"Operation not permitted";
    case 2: return u"No such file or directory";
    case 5: return u"Input/output error";
    case 9: return u"Bad file descriptor";
    case 12: return u"Not enough space";
    case 13: return u"Permission denied";
    case 16: return u"Resource device";
    case 20: return u"Not a directory";
    case 21: return u"Is a directory";
    case 22: return u"Invalid argument";
    case 23: return u"Too many open files in system";
    case 24: return u"Too many open files";
    default: return u"Unknown error";
  }
}

}  // namespace custrel::iso

// ---- placement ----

int CISOFileAPI::TableInfoSize(path_table_info &info, int extent) {
  // Places the L table at extent and the M table right behind it; the zeros say that there are no
  // optional copies. With extent 20 and path_blocks 2, the tables start at 20 and 22 and 4 sectors
  // are reserved. TableInfoWrite writes them in this order.
  info.path_table[0] = extent;
  info.path_table[1] = 0;
  info.path_table[2] = extent + info.path_blocks;
  info.path_table[3] = 0;
  m_pOutput->MoveLastExtent(2 * info.path_blocks);
  return 0;
}

int CISOFileAPI::assign_directory_addresses(directory *dir) {
  COutputImageStorage *out = m_pOutput;
  for (directory *d = dir; d != nullptr; d = d->next) {
    // A directory left out here takes its whole subtree with it: no number, no sector.
    if (d->dir_flags & INHIBIT_ISO9660_DIR) continue;
    // The number is provisional, in depth-first order; generate_path_tables assigns the final one.
    d->path_index = static_cast<WORD>(m_nNextPathIndex++);
    // An extent that is already set is kept.
    if (d->extent == 0) d->extent = out->GetLastExtent();
    out->MoveLastExtent(int(SectorsOf(unsigned(d->size))));
    if (d->ce_bytes > 0) out->MoveLastExtent(int(SectorsOf(unsigned(d->ce_bytes))));
    if (d->subdir != nullptr) assign_directory_addresses(d->subdir);
  }
  return 0;
}

// Fills in the locations of all records and queues the file data. Folder records copy the extents
// of other directories, so assign_directory_addresses must have placed the whole tree before.
void CISOFileAPI::assign_file_addresses(directory *dir) {
  COutputImageStorage *out = m_pOutput;
  for (directory *d = dir; d != nullptr; d = d->next) {
    if (d->dir_flags & INHIBIT_ISO9660_DIR) continue;
    for (directory_entry *e = d->contents; e != nullptr; e = e->next) {
      if (e->starting_block != 0) continue;  // already on the medium
      const bool isFolder = (e->isorec.flags[0] & custrel::iso::kFlagDirectory) != 0;
      if (isFolder && !IsDot(e) && !IsDotDot(e)) {
        directory *sub = e->subdirectory;
        // The direct link is used only if that directory names e as its own entry; otherwise the
        // children of d are searched.
        if (sub == nullptr || sub->self != e) {
          sub = nullptr;
          for (directory *s = d->subdir; s != nullptr; s = s->next)
            if (s->self == e) sub = s;
        }
        if (sub == nullptr)
          Fail(u"Fatal goof - could not find dir entry for '%S'", e->name.c_str());
        e->starting_block = sub->extent;
        set_733(e->isorec.extent, sub->extent);
        // A directory's recorded size covers whole sectors: 2100 bytes become 4096.
        set_733(e->isorec.size, RoundToSector(unsigned(sub->size)));
      } else if (IsDot(e) || IsDotDot(e)) {
        // The records "." and ".." have no subdirectory of their own to look up; they describe
        // this directory and its parent.
        const directory *target = IsDot(e) ? d : d->parent;
        e->starting_block = target->extent;
        set_733(e->isorec.extent, target->extent);
        set_733(e->isorec.size, RoundToSector(unsigned(target->size)));
      } else {
        const DWORD extent = out->GetLastExtent();
        e->starting_block = extent;
        set_733(e->isorec.extent, extent);
        // An empty file gets the next free sector as its location but does not use it up: if that
        // is 500, the following file starts at 500 too. Nothing is queued for it.
        if (e->size == 0) continue;  // a location, and no sector
        // The sum is made in 64 bits so that it cannot wrap before the test. A file of 5000 bytes
        // at sector 500 takes 3 sectors and ends at 503, where the next one starts.
        const uint64_t end = uint64_t(extent) + SectorsOf(e->size);
        if (end > 0xFFFFFFFFull)
          Fail(u"Image too large: %S would end beyond sector 4294967295", e->name.c_str());
        deferred_write pending;
        // A non-null table_entry tells write_files to take the data from memory; null makes it
        // read the file named by whole_name.
        pending.table_entry = (e->de_flags & MEMORY_FILE) ? e : nullptr;
        pending.extent = extent;
        pending.size = e->size;
        pending.name = e->whole_name;
        pending.s_entry = e;
        // The queue is in ascending order of extents without gaps between its items, and
        // write_files depends on that because it writes straight through.
        m_deferredWrites.push_back(pending);
        out->SetLastExtent(static_cast<DWORD>(end));
      }
    }
    if (d->subdir != nullptr) assign_file_addresses(d->subdir);
  }
}

// ---- path tables ----

void CISOFileAPI::build_pathlist(directory *dir) {
  for (directory *d = dir; d != nullptr; d = d->next) {
    if (d->dir_flags & INHIBIT_ISO9660_DIR) continue;
    // The slot is the directory's current number. Slots that no directory claims stay null, and
    // generate_path_tables reports them.
    if (d->path_index < m_pathlist.size()) m_pathlist[d->path_index] = d;
    if (d->subdir != nullptr) build_pathlist(d->subdir);
  }
}

int CISOFileAPI::generate_path_tables() {
  path_table_info &info = m_pathTable;
  const size_t bytes = size_t(info.path_blocks) * SECTOR_SIZE;
  info.path_table_l.assign(bytes, 0);
  info.path_table_m.assign(bytes, 0);
  // The numbers are stored in 16 bits, and the highest one given is one less than this counter.
  if (m_nNextPathIndex > 65535)
    Fail(u"Unable to generate sane path tables - too many directories (%d)", m_nNextPathIndex);

  m_pathlist.assign(size_t(m_nNextPathIndex), nullptr);
  build_pathlist(m_pRoot);

  // By the parent's number, then by the identifier; the numbers follow the new order, and the
  // sort runs again until no number changes.
  std::vector<directory *> order;
  for (size_t i = 1; i < m_pathlist.size(); ++i) {
    if (m_pathlist[i] == nullptr) continue;
    if (m_pathlist[i]->self == nullptr) Fail(u"Fatal ISO9660 goof - directory has amnesia");
    order.push_back(m_pathlist[i]);
  }
  const auto less = [](const directory *a, const directory *b) {
    if (a->parent->path_index != b->parent->path_index)
      return a->parent->path_index < b->parent->path_index;
    // The common part of the names decides first; if it is equal, the shorter name comes first, so
    // "AB" precedes "ABC".
    const int la = a->self->isorec.name_len[0], lb = b->self->isorec.name_len[0];
    const int common =
        std::memcmp(a->self->isorec.name, b->self->isorec.name, size_t(std::min(la, lb)));
    return common != 0 ? common < 0 : la < lb;
  };
  // One pass may not do, since new parent numbers reorder the children. Take root 1, B 2, B/X 3, A
  // 4, A/Y 5. The first pass gives A 2, B 3, X 4, Y 5. Now Y's parent has the lower number, so the
  // second pass gives Y 4 and X 5, and the third changes nothing.
  for (bool changed = true; changed;) {
    std::stable_sort(order.begin(), order.end(), less);
    changed = false;
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i]->path_index != i + 1) {
        order[i]->path_index = static_cast<WORD>(i + 1);
        changed = true;
      }
    }
  }
  // The list still follows the provisional numbers, so it is rebuilt before the records are
  // written in order.
  std::fill(m_pathlist.begin(), m_pathlist.end(), nullptr);
  for (directory *d : order) m_pathlist[d->path_index] = d;

  size_t position = 0;
  for (int i = 1; i < m_nNextPathIndex; ++i) {
    directory *d = m_pathlist[size_t(i)];
    // A record's number is its place in the table, so a gap would make parent numbers point at the
    // wrong directories. The lines below rely on Fail not returning.
    if (d == nullptr) Fail(u"Entry %d not in path tables", i);
    if (d->self == nullptr) Fail(u"Fatal ISO9660 goof - directory has amnesia");
    const int length = d->self->isorec.name_len[0];
    // Records have an even length: "DOCS" takes 8 + 4 = 12 bytes, and "SUB" takes 8 + 3 and one
    // padding byte, also 12.
    const size_t record = size_t(8 + length + (length & 1));
    if (position + record > bytes) Fail(u"Path table overflow: %d bytes set aside", int(bytes));
    BYTE *l = info.path_table_l.data() + position;
    BYTE *m = info.path_table_m.data() + position;
    l[0] = m[0] = static_cast<BYTE>(length);
    // The L table gets little-endian numbers and the M table big-endian ones; the names are the
    // same bytes in both.
    set_731(l + 2, d->extent);
    set_732(m + 2, d->extent);
    set_721(l + 6, d->parent->path_index);
    set_722(m + 6, d->parent->path_index);
    std::memcpy(l + 8, d->self->isorec.name, size_t(length));
    std::memcpy(m + 8, d->self->isorec.name, size_t(length));
    position += record;
  }
  if (int(position) != info.path_table_size) {
    SendISOMessage(Information, u"Path table lengths do not match %d expected: %d", int(position),
                   info.path_table_size);
  }
  return 0;
}

int CISOFileAPI::TableInfoWrite(path_table_info &info) {
  const int bytes = info.path_blocks * SECTOR_SIZE;
  // The order has to match TableInfoSize, which placed the L table first. generate_path_tables
  // must have filled both buffers, each path_blocks sectors long.
  m_pOutput->Write(info.path_table_l.data(), bytes);
  m_pOutput->Write(info.path_table_m.data(), bytes);
  // Swapping with an empty vector gives the memory back, which clear would not guarantee. The
  // tables cannot be written a second time without being generated again.
  std::vector<BYTE>().swap(info.path_table_l);
  std::vector<BYTE>().swap(info.path_table_m);
  return 0;
}

// ---- the primary volume descriptor ----

int CISOFileAPI::pvd_write(COutputImageStorage *out) {
  BYTE *pvd = m_pvd;
  std::memset(pvd, 0, SECTOR_SIZE);
  pvd[0] = 1;
  std::memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  auto text = [&](int offset, int size, const KString &value) {
    // The field is filled with spaces first, so a value shorter than the field is padded as the
    // descriptor requires.
    std::memset(pvd + offset, ' ', size_t(size));
    memcpy_max(reinterpret_cast<char *>(pvd + offset), value, size);
  };
  text(8, 32, systemId);
  text(40, 32, volumeId);
  // The volume size is counted in sectors from the start of the session, so the last extent has to
  // be final before this runs.
  set_733(pvd + 80, static_cast<unsigned>(out->GetLastExtent() - out->GetSessionStart()));
  set_723(pvd + 120, unsigned(volumeSetSize));
  set_723(pvd + 124, unsigned(volumeSequenceNumber));
  set_723(pvd + 128, SECTOR_SIZE);
  set_733(pvd + 132, unsigned(m_pathTable.path_table_size));
  set_731(pvd + 140, unsigned(m_pathTable.path_table[0]));
  set_731(pvd + 144, unsigned(m_pathTable.path_table[1]));
  set_732(pvd + 148, unsigned(m_pathTable.path_table[2]));
  set_732(pvd + 152, unsigned(m_pathTable.path_table[3]));
  // The root directory's record is 34 bytes: 33 fixed ones and a one-byte name.
  std::memcpy(pvd + 156, &m_rootRecord, 34);
  text(190, 128, volumeSetId);
  text(318, 128, publisherId);
  text(446, 128, preparerId);
  text(574, 128, applicationId);
  text(702, 37, copyrightFileId);
  text(739, 37, abstractFileId);
  text(776, 37, bibliographicFileId);

  // Creation, modification and effective time: now, in local time with its offset from UTC.
  const int64_t now = pf::WallSeconds();
  std::tm local{};
  pf::LocalTime64(now, local);
  char stamp[80];
  // Each part is padded with zeros to its full width, and the closing 00 stands for hundredths of
  // a second. That makes 14 + 2 = 16 digits, and exactly these are copied below, without the
  // terminating zero.
  std::snprintf(stamp, sizeof stamp, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d00", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The offset counts quarter hours as a signed byte: two hours ahead of UTC is 7200 / 900 = 8,
  // five hours behind is -20, stored as ECh.
  const BYTE offset = static_cast<BYTE>(static_cast<signed char>(pf::UtcOffsetAt(now) / (15 * 60)));
  for (int at : {813, 830, 864}) {
    std::memcpy(pvd + at, stamp, 16);
    pvd[at + 16] = offset;
  }
  // The expiration time consists of digits "0" and a zero offset, which means that none is given.
  std::memset(pvd + 847, '0', 16);
  pvd[847 + 16] = 0;
  pvd[881] = 1;
  std::memset(pvd + 883, ' ', 512);
  out->Write(pvd, SECTOR_SIZE);
  return 0;
}

// ---- directories ----

void CISOFileAPI::generate_iso9660_directories(directory *dir, COutputImageStorage *out) {
  for (directory *d = dir; d != nullptr; d = d->next) {
    if (d->dir_flags & INHIBIT_ISO9660_DIR) continue;
    // Directories at or before the session start are not written, though the walk still goes down
    // into them.
    if (d->extent > out->GetSessionStart()) generate_one_directory(d, out);
    if (d->subdir != nullptr) generate_iso9660_directories(d->subdir, out);
  }
}

void CISOFileAPI::generate_one_directory(directory *dir, COutputImageStorage *out) {
  // The directory goes where it was placed, or its records point elsewhere than its sectors.
  if (out->GetWrittenExtentsCount() != dir->extent) {
    Fail(u"Fatal error - directory %s would be written at sector %u instead of %u", dir->whole_name,
         out->GetWrittenExtentsCount(), unsigned(dir->extent));
  }
  const size_t total = RoundToSector(unsigned(dir->size));
  std::vector<BYTE> buffer(total, 0);
  size_t position = 0;
  for (directory_entry *e = dir->contents; e != nullptr; e = e->next) {
    if (e->de_flags & INHIBIT_ISO9660_ENTRY) continue;
    const size_t length = e->isorec.length[0];
    // A record that would cross or exactly reach the end of the sector starts in the next one. The
    // skipped bytes stay zero, which tells a reader to move on to the next sector.
    if ((position & (SECTOR_SIZE - 1)) + length >= SECTOR_SIZE)
      position = (position + SECTOR_SIZE - 1) & ~size_t(SECTOR_SIZE - 1);
    if (position + length > total)
      Fail(u"Fatal error - directory %s is longer than its %d bytes", dir->whole_name, int(total));
    // The fixed part and the name are copied separately; a padding byte counted in the record
    // length is left zero by the buffer.
    std::memcpy(buffer.data() + position, &e->isorec, RECORD_FIXED_SIZE);
    std::memcpy(buffer.data() + position + RECORD_FIXED_SIZE, e->isorec.name,
                e->isorec.name_len[0]);
    std::vector<BYTE>().swap(e->rr_attributes);
    position += length;
  }
  out->Write(buffer.data(), int(total));
}

// ---- file data ----

void CISOFileAPI::write_files(COutputImageStorage *out) {
  for (deferred_write &pending : m_deferredWrites) {
    // The data goes where its records point.
    if (out->GetWrittenExtentsCount() != pending.extent) {
      Fail(u"Fatal error - data of %s would be written at sector %u instead of %u", pending.name,
           out->GetWrittenExtentsCount(), unsigned(pending.extent));
    }
    // Data held in memory is padded with zeros to whole sectors, so 3000 bytes are written as
    // 4096, and is released at once. After that the entry's table is empty.
    if (pending.table_entry != nullptr) {
      std::vector<BYTE> &data = pending.table_entry->table;
      data.resize(RoundToSector(pending.size), 0);
      out->Write(data.data(), int(data.size()));
      std::vector<BYTE>().swap(data);
    } else {
      write_one_file(pending.name, pending.size, out);
      pending.name = KString();
    }
  }
  // With the queue emptied, another call writes nothing until assign_file_addresses has queued
  // files again.
  m_deferredWrites.clear();
}

void CISOFileAPI::write_one_file(const char16_t *path, unsigned int size,
                                 COutputImageStorage *out) {
  CAutoCloseFileHandle file(CFileAPI::open_rb(path));
  if (file.IsFailed()) {
    // The handle's own error number is preferred; errno serves only when the handle has none.
    const int error = file.GetLastErrno() != 0 ? file.GetLastErrno() : errno;
    Fail(u"cannot open %s: %s", path, custrel::iso::CrtErrorText(error));
  }
  std::vector<BYTE> buffer(kCopyBlock);
  uint64_t remaining = size;
  while (remaining > 0) {
    // A file of 70000 bytes is read as 32768, 32768 and 4464 bytes. The last piece is written as
    // 6144 with 1680 zeros behind it, which makes 35 sectors in all, the number
    // assign_file_addresses reserved.
    const unsigned want = unsigned(std::min<uint64_t>(remaining, kCopyBlock));
    // Rounding cannot exceed the buffer, because kCopyBlock is itself 16 whole sectors. Only the
    // last piece can be a partial sector, so no padding falls inside the data.
    const unsigned block = RoundToSector(want);
    const int got = CFileAPI::read_full(file, buffer.data(), want);
    if (got < 0) Fail(u"cannot read %s", path);
    // A file that became shorter since the folder was scanned would leave its record lying
    // about its data.
    if (unsigned(got) < want) {
      Fail(
          u"File %s changed its size while the image was written (%I64u bytes when the folder "
          u"was scanned)",
          path, uint64_t(size));
    }
    // The buffer still holds the previous piece, so the rest of the last sector has to be cleared
    // or old data would end up in the image.
    if (block > want) std::memset(buffer.data() + want, 0, block - want);
    out->Write(buffer.data(), int(block));
    remaining -= want;
  }
  // Nor may it have grown: the image would hold only part of it.
  BYTE extra;
  // The scanned size has been read in full by now, so one more byte can come only from a file that
  // has grown. The check follows the writing, so the data is already in the output when it fails.
  if (CFileAPI::read(file, &extra, 1) > 0) {
    Fail(
        u"File %s changed its size while the image was written (%I64u bytes when the folder was "
        u"scanned)",
        path, uint64_t(size));
  }
}
