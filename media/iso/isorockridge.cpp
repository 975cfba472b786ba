// The ISO-9660 writer's Rock Ridge fields (RRIP 1.09 over SUSP 1.09): the fields of one entry,
// split between the directory record and continuation areas, the extension record, the link
// counts of folders, and the placement of continuation areas after their directory.
#include <cstring>

#include "media/iso/isointernal.h"
#include "media/isofileapi.h"

using custrel::iso::RoundEven;

namespace {

// Field sizes of the system use area.
constexpr int kSpSize = 7;
constexpr int kRrSize = 5;
constexpr int kNmHeader = 5;
constexpr int kPxSize = 36;
constexpr int kTfSize = 26;
constexpr int kCeSize = 28;
// The record's fixed part and its longest identifier count against the record's room.
constexpr int kRecordUsed = 71;
constexpr int kRecordLimit = 248;
// A continuation part lies whole within one sector.
constexpr int kContinuationLimit = 2040;
// The most name bytes one "NM" field carries.
constexpr int kNmPieceLimit = 248;

// RRIP flags of the "RR" field.
constexpr BYTE kRrPx = 0x01;
constexpr BYTE kRrNm = 0x08;
constexpr BYTE kRrTf = 0x80;

// The mode bits of a regular file.
constexpr uint16_t kModeFile = 0x8000;

bool IsField(const BYTE *at, const char *signature) {
  return at[0] == BYTE(signature[0]) && at[1] == BYTE(signature[1]);
}

// Calls visit(offset) for each field of an area, stepping by each field's length.
template <typename Visit>
void ForEachField(const std::vector<BYTE> &area, int total, Visit visit) {
  for (int at = 0; at + 4 <= total && at + 4 <= int(area.size());) {
    const int length = area[size_t(at) + 2];
    if (length < 4 || at + length > total) return;
    if (!visit(at)) return;
    at += length;
  }
}

// The place of a continuation block: one that would reach or cross the end of a sector starts
// at the next sector. The position after it is returned through next.
int PlaceBlock(int position, int length, int *next) {
  const int sector = CISOFileAPI::SECTOR_SIZE;
  if ((position % sector) + length >= sector) position = (position / sector + 1) * sector;
  *next = position + RoundEven(length);
  return position;
}

}  // namespace

// ---- the fields of one entry ----

int CISOFileAPI::generate_rock_ridge_attributes(const char *, const char *name,
                                                directory_entry *entry, _stat64 *status, _stat64 *,
                                                int needs) {
  m_rrPosition = 0;
  m_rrPartStart = 0;
  m_rrUsed = kRecordUsed;
  m_rrRecordEnd = 0;
  m_rrLimit = kRecordLimit;
  std::memset(m_rrArea, 0, sizeof m_rrArea);
  if (entry->de_flags & INHIBIT_ISO9660_ENTRY) {
    entry->rr_attributes.clear();
    entry->rr_attr_size = 0;
    entry->total_rr_attr_size = 0;
    return 0;
  }

  // Appends a field's header and makes room for its body, which the caller fills.
  const auto field = [&](const char *signature, int length) -> BYTE * {
    if (m_rrPosition + length > RR_AREA_SIZE)
      Fail(u"Fatal error - Rock Ridge area overflow for file %S", entry->name.c_str());
    BYTE *at = m_rrArea + m_rrPosition;
    at[0] = BYTE(signature[0]);
    at[1] = BYTE(signature[1]);
    at[2] = BYTE(length);
    at[3] = 1;
    m_rrPosition += length;
    m_rrUsed += length;
    return at;
  };

  if (needs & RR_NEEDS_SP) {
    BYTE *sp = field("SP", kSpSize);
    sp[4] = 0xBE;
    sp[5] = 0xEF;
    sp[6] = 0;
  }
  const int rrAt = m_rrPosition;
  field("RR", kRrSize);
  BYTE present = 0;

  const bool dots = name == nullptr || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
  if (!dots) {
    // The name in pieces: a piece that fills its part is followed by a continuation entry.
    const char *rest = name;
    int left = int(std::strlen(name));
    for (;;) {
      const int room = m_rrLimit - m_rrUsed - kCeSize;
      if (room < 1) {
        add_CE_entry();
        continue;
      }
      if (left <= room && left <= kNmPieceLimit) {
        BYTE *nm = field("NM", kNmHeader + left);
        nm[4] = 0;
        std::memcpy(nm + kNmHeader, rest, size_t(left));
        break;
      }
      const int piece = std::min(std::min(room, kNmPieceLimit), left);
      BYTE *nm = field("NM", kNmHeader + piece);
      nm[4] = 0x01;  // continues in the next field
      std::memcpy(nm + kNmHeader, rest, size_t(piece));
      rest += piece;
      left -= piece;
      if (piece == room) add_CE_entry();
    }
    present |= kRrNm;
  }

  if (m_rrUsed + kPxSize + kCeSize > m_rrLimit) add_CE_entry();
  BYTE *px = field("PX", kPxSize);
  set_733(px + 4, status->st_mode);
  set_733(px + 12, unsigned(status->st_nlink));
  set_733(px + 20, 0);
  set_733(px + 28, 0);
  present |= kRrPx;

  if (m_rrUsed + kTfSize + kCeSize > m_rrLimit) add_CE_entry();
  BYTE *tf = field("TF", kTfSize);
  tf[4] = 0x0E;  // modification, access and attribute change
  iso9660_date(reinterpret_cast<char *>(tf + 5), status->st_mtime);
  iso9660_date(reinterpret_cast<char *>(tf + 12), status->st_atime);
  iso9660_date(reinterpret_cast<char *>(tf + 19), status->st_ctime);
  present |= kRrTf;

  // The root's continuation entry, pointed at the extension record when it is placed.
  if (needs & RR_NEEDS_CE) add_CE_entry();

  m_rrArea[rrAt + 4] = present;
  if (m_rrPartStart > 0)
    set_733(m_rrArea + m_rrPartStart - kCeSize + 20, unsigned(m_rrPosition - m_rrPartStart));
  entry->rr_attributes.assign(m_rrArea, m_rrArea + m_rrPosition);
  entry->total_rr_attr_size = m_rrPosition;
  entry->rr_attr_size = m_rrRecordEnd > 0 ? m_rrRecordEnd : m_rrPosition;
  return m_rrPosition;
}

void CISOFileAPI::add_CE_entry() {
  if (m_rrPosition + kCeSize > RR_AREA_SIZE) Fail(u"Fatal error - Rock Ridge area overflow");
  // The open part's entry counts the part's bytes, this entry among them.
  if (m_rrPartStart > 0) {
    set_733(m_rrArea + m_rrPartStart - kCeSize + 20,
            unsigned(m_rrPosition - m_rrPartStart + kCeSize));
  }
  BYTE *ce = m_rrArea + m_rrPosition;
  std::memset(ce, 0, kCeSize);
  ce[0] = 'C';
  ce[1] = 'E';
  ce[2] = kCeSize;
  ce[3] = 1;
  m_rrPosition += kCeSize;
  if (m_rrRecordEnd == 0) m_rrRecordEnd = m_rrPosition;
  m_rrPartStart = m_rrPosition;
  m_rrUsed = 0;
  m_rrLimit = kContinuationLimit;
}

void CISOFileAPI::rock_ridge_of_previous_session(directory *dir) {
  for (directory *d = dir; d != nullptr; d = d->next) {
    for (directory_entry *e = d->contents; e != nullptr; e = e->next) {
      if (!(e->de_flags & PREVIOUS_SESSION_ENTRY) || e->total_rr_attr_size != 0) continue;
      _stat64 status{};
      status.st_mode = (custrel::iso::IsFolderEntry(e) ? custrel::iso::kModeFolder : kModeFile) |
                       custrel::iso::kModeReadExecuteAll;
      status.st_nlink = 1;
      generate_rock_ridge_attributes("", e->name.c_str(), e, &status, &status, 0);
      // The previous session's own times are lost with its fields: its record's date stands
      // for all three.
      ForEachField(e->rr_attributes, e->total_rr_attr_size, [&](int at) {
        if (!IsField(&e->rr_attributes[size_t(at)], "TF")) return true;
        for (const int time : {5, 12, 19})
          std::memcpy(&e->rr_attributes[size_t(at + time)], e->isorec.date, 7);
        return false;
      });
    }
    if (d->subdir != nullptr) rock_ridge_of_previous_session(d->subdir);
  }
}

// ---- the extension record ----

BYTE *CISOFileAPI::generate_rr_extension_record(const char *id, const char *descriptor,
                                                const char *source, int *length) {
  const size_t idLength = std::strlen(id);
  const size_t descriptorLength = std::strlen(descriptor);
  const size_t sourceLength = std::strlen(source);
  const size_t total = 8 + idLength + descriptorLength + sourceLength;
  // The field's length is one byte.
  if (total > 255 || idLength > 255 || descriptorLength > 255 || sourceLength > 255)
    Fail(u"Extension record too long");
  std::memset(m_extensionRecord, 0, sizeof m_extensionRecord);
  BYTE *er = m_extensionRecord;
  er[0] = 'E';
  er[1] = 'R';
  er[2] = BYTE(total);
  er[3] = 1;
  er[4] = BYTE(idLength);
  er[5] = BYTE(descriptorLength);
  er[6] = BYTE(sourceLength);
  er[7] = 1;
  std::memcpy(er + 8, id, idLength);
  std::memcpy(er + 8 + idLength, descriptor, descriptorLength);
  std::memcpy(er + 8 + idLength + descriptorLength, source, sourceLength);
  if (length != nullptr) *length = int(total);
  return m_extensionRecord;
}

// ---- link counts ----

void CISOFileAPI::update_nlink_field(directory *dir) {
  for (directory *d = dir; d != nullptr; d = d->next) {
    if (d->dir_flags & INHIBIT_ISO9660_DIR) continue;
    int links = 2;
    for (directory *sub = d->subdir; sub != nullptr; sub = sub->next)
      if (!(sub->dir_flags & INHIBIT_ISO9660_DIR)) ++links;
    if (d->self != nullptr) update_nlink(d->self, links);
    if (d->contents != nullptr) {
      update_nlink(d->contents, links);
      // The root's ".." is the root itself.
      if (d == m_pRoot && d->contents->next != nullptr) update_nlink(d->contents->next, links);
    }
    for (directory *sub = d->subdir; sub != nullptr; sub = sub->next) {
      if (sub->dir_flags & INHIBIT_ISO9660_DIR) continue;
      if (sub->contents != nullptr && sub->contents->next != nullptr)
        update_nlink(sub->contents->next, links);
    }
    if (d->subdir != nullptr) update_nlink_field(d->subdir);
  }
}

void CISOFileAPI::update_nlink(directory_entry *entry, int links) {
  std::vector<BYTE> &area = entry->rr_attributes;
  ForEachField(area, entry->total_rr_attr_size, [&](int at) {
    if (!IsField(area.data() + at, "PX") || area[size_t(at) + 2] < kPxSize) return true;
    set_733(area.data() + at + 12, unsigned(links));
    return false;
  });
}

// ---- continuation areas ----

int CISOFileAPI::continuation_bytes(directory *dir) {
  int position = 0;
  for (directory_entry *e = dir->contents; e != nullptr; e = e->next) {
    if (e->de_flags & INHIBIT_ISO9660_ENTRY) continue;
    if (e->total_rr_attr_size <= e->rr_attr_size) continue;
    const std::vector<BYTE> &area = e->rr_attributes;
    ForEachField(area, e->total_rr_attr_size, [&](int at) {
      if (IsField(area.data() + at, "CE"))
        PlaceBlock(position, int(get_733(area.data() + at + 20)), &position);
      return true;
    });
  }
  return RoundEven(position);
}

namespace custrel::iso {

void PlaceContinuationBlocks(CISOFileAPI::directory_entry *entry, std::vector<BYTE> &buffer,
                             uint64_t base, int &position) {
  std::vector<BYTE> &area = entry->rr_attributes;
  const int total = entry->total_rr_attr_size;
  // First every entry's place, then the blocks: a block holds the next entry.
  struct Block {
    int from;
    int length;
    int to;
  };
  std::vector<Block> blocks;
  ForEachField(area, total, [&](int at) {
    if (!IsField(area.data() + at, "CE")) return true;
    const int from = at + kCeSize;
    const int length = int(CISOFileAPI::get_733(area.data() + at + 20));
    if (length < 0 || from + length > total) return false;
    int next = 0;
    const int to = PlaceBlock(position, length, &next);
    if (size_t(to) + size_t(length) > buffer.size()) return false;
    const uint64_t address = base + uint64_t(to);
    CISOFileAPI::set_733(area.data() + at + 4, unsigned(address / CISOFileAPI::SECTOR_SIZE));
    CISOFileAPI::set_733(area.data() + at + 12, unsigned(address % CISOFileAPI::SECTOR_SIZE));
    blocks.push_back(Block{from, length, to});
    position = next;
    return true;
  });
  for (const Block &b : blocks)
    std::memcpy(buffer.data() + b.to, area.data() + b.from, size_t(b.length));
}

}  // namespace custrel::iso
