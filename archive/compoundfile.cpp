/*
 * Keeps a compound file as a tree of storages and streams in memory, and turns that tree into
 * bytes and back. Saving flattens the tree into directory entries, gives every stream its sectors,
 * and only then writes the whole image, since header, FAT and directory all refer to those sector
 * numbers. Loading goes the other way: header, FAT, directory and mini stream are read in that
 * order, as each step needs the one before, and the entries are then followed from the root.
 * Streams under 4096 bytes live in 64-byte mini sectors inside one shared stream; larger ones have
 * sectors of their own.
 */
#include "archive/compoundfile.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "foundation/coding.h"

namespace {

using custrel::Get16;
using custrel::Get32;
using custrel::Get64;
using custrel::Put16;
using custrel::Put32;
using custrel::Put64;

// The values from here to kDifatSector are marks in the FAT, not sector numbers.
constexpr uint32_t kFreeSector = 0xFFFFFFFFu;
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFatSector = 0xFFFFFFFDu;
constexpr uint32_t kDifatSector = 0xFFFFFFFCu;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFAu;
// Same value as kFreeSector but used for directory links: no sibling or no child.
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
constexpr size_t kSector = 512;
constexpr size_t kMiniSector = 64;
constexpr uint32_t kMiniCutoff = 4096;
constexpr size_t kEntrySize = 128;
// FAT sector numbers that fit in the header: from offset 76 to 512 there is room for (512 - 76) /
// 4 = 109.
constexpr size_t kHeaderDifat = 109;
constexpr BYTE kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

enum : BYTE { kTypeEmpty = 0, kTypeStorage = 1, kTypeStream = 2, kTypeRoot = 5 };
enum : BYTE { kRed = 0, kBlack = 1 };

// Folds ASCII and Latin-1 letters only, so 0xE9 becomes 0xC9. 0xF7 is the division sign and has no
// capital; 0xFF is left out because its capital lies outside Latin-1.
char16_t Upper(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  return c;
}

// The first three fields are numbers and go through the Put helpers; Data4 is a plain byte array
// and is copied as it is.
void PutGuid(BYTE *at, const GUID &g) {
  Put32(at, g.Data1);
  Put16(at + 4, g.Data2);
  Put16(at + 6, g.Data3);
  std::memcpy(at + 8, g.Data4, 8);
}

GUID GetGuid(const BYTE *at) {
  GUID g;
  g.Data1 = Get32(at);
  g.Data2 = Get16(at + 4);
  g.Data3 = Get16(at + 6);
  std::memcpy(g.Data4, at + 8, 8);
  return g;
}

void PutFiletime(BYTE *at, const FILETIME &t) {
  Put32(at, t.dwLowDateTime);
  Put32(at + 4, t.dwHighDateTime);
}

FILETIME GetFiletime(const BYTE *at) { return FILETIME{Get32(at), Get32(at + 4)}; }

// Rounds up: 513 bytes need two sectors of 512, and 0 bytes need none.
size_t SectorsFor(uint64_t bytes, size_t unit) {
  return static_cast<size_t>((bytes + unit - 1) / unit);
}

// ---- writing ----

struct FlatEntry {
  // Borrowed from the tree being saved, which must stay unchanged until the writer is done.
  const CCompoundFile::Entry *entry;
  uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
  // A mini sector number when size is below kMiniCutoff, else a regular one; Emit makes the same
  // choice from size.
  uint32_t start = 0;
  uint64_t size = 0;
};

// Serves for one Write only: the flat list and both tables grow by appending and are never
// cleared.
class CWriter {
 public:
  bool Write(const CCompoundFile::Entry &root, std::vector<uint8_t> &bytes) {
    // The root takes index 0, which LayOut and Emit treat apart from all other entries.
    m_Flat.push_back(FlatEntry{&root});
    if (!Flatten(0)) return false;
    LayOut();
    return Emit(bytes);
  }

 private:
  // Adds the children of the storage at index, then theirs, and links them into a balanced
  // tree under the storage.
  bool Flatten(uint32_t index) {
    // Points at the tree's entry, not at the FlatEntry, so it stays valid while m_Flat grows and
    // moves its elements.
    const CCompoundFile::Entry *storage = m_Flat[index].entry;
    std::vector<const CCompoundFile::Entry *> sorted;
    for (const auto &child : storage->children) sorted.push_back(child.get());
    // The sibling tree is searched by name, so its order must be that of CompareNames, whatever
    // order the children were added in.
    std::sort(sorted.begin(), sorted.end(), [](const auto *a, const auto *b) {
      return CCompoundFile::CompareNames(a->name, b->name) < 0;
    });
    std::vector<uint32_t> ids;
    for (const auto *child : sorted) {
      // With 512-byte sectors the reader takes only 32 bits of a stream's size, so larger streams
      // are refused.
      if (!child->storage && child->data.size() >= 0xFFFFFFFFu) return false;
      ids.push_back(static_cast<uint32_t>(m_Flat.size()));
      m_Flat.push_back(FlatEntry{child});
    }
    m_Flat[index].child = Balance(ids, 0, ids.size());
    // Descends only once all siblings have their indices, so the children of one storage lie side
    // by side in the directory.
    for (uint32_t id : ids)
      if (m_Flat[id].entry->storage && !Flatten(id)) return false;
    return true;
  }

  // Makes the middle of the range the top and halves both sides, so the depth grows with the
  // logarithm of the count. For ids 1, 2, 3 the top is 2 with 1 on its left and 3 on its right;
  // for two ids the second is the top.
  uint32_t Balance(const std::vector<uint32_t> &ids, size_t from, size_t to) {
    if (from >= to) return kNoStream;
    const size_t middle = from + (to - from) / 2;
    const uint32_t id = ids[middle];
    m_Flat[id].left = Balance(ids, from, middle);
    m_Flat[id].right = Balance(ids, middle + 1, to);
    return id;
  }

  // Sector numbers: the large streams, the mini stream, the mini FAT, the directory, then the
  // FAT and the DIFAT sectors.
  void LayOut() {
    // Throughout the layout next equals m_Fat.size(), so that the FAT entry at index n describes
    // sector n. Each run of sectors must therefore be chained before next moves past it.
    uint32_t next = 0;
    uint32_t nextMini = 0;
    for (size_t i = 1; i < m_Flat.size(); ++i) {
      FlatEntry &flat = m_Flat[i];
      if (flat.entry->storage) continue;
      flat.size = flat.entry->data.size();
      if (flat.size == 0) {
        // An empty stream owns no sector; its start is only the end mark.
        flat.start = kEndOfChain;
      } else if (flat.size < kMiniCutoff) {
        flat.start = nextMini;
        const size_t count = SectorsFor(flat.size, kMiniSector);
        // Links consecutive mini sectors: a stream of 100 bytes starting at mini sector 5 takes
        // two, with entry 5 holding 6 and entry 6 the end mark.
        for (size_t k = 0; k < count; ++k)
          m_MiniFat.push_back(k + 1 < count ? nextMini + static_cast<uint32_t>(k) + 1
                                            : kEndOfChain);
        nextMini += static_cast<uint32_t>(count);
      } else {
        flat.start = next;
        const size_t count = SectorsFor(flat.size, kSector);
        Chain(next, count);
        next += static_cast<uint32_t>(count);
      }
    }
    // Counts whole mini sectors, not the bytes used in them: 9 mini sectors make 576 bytes and so
    // need two regular sectors.
    m_MiniStreamSize = static_cast<uint64_t>(nextMini) * kMiniSector;
    const size_t miniStreamSectors = SectorsFor(m_MiniStreamSize, kSector);
    m_MiniStreamStart = miniStreamSectors > 0 ? next : kEndOfChain;
    Chain(next, miniStreamSectors);
    next += static_cast<uint32_t>(miniStreamSectors);
    const size_t miniFatSectors = SectorsFor(m_MiniFat.size() * 4, kSector);
    m_MiniFatStart = miniFatSectors > 0 ? next : kEndOfChain;
    m_MiniFatSectors = static_cast<uint32_t>(miniFatSectors);
    Chain(next, miniFatSectors);
    next += static_cast<uint32_t>(miniFatSectors);
    const size_t directorySectors = SectorsFor(m_Flat.size() * kEntrySize, kSector);
    m_DirectoryStart = next;
    Chain(next, directorySectors);
    next += static_cast<uint32_t>(directorySectors);
    // The FAT must describe itself and the DIFAT sectors too.
    size_t fatSectors = 1, difatSectors = 0;
    // Each added FAT sector needs an entry itself and may call for a DIFAT sector, so the count
    // grows until it covers everything. With 127 sectors before it one FAT sector is enough (128
    // entries); with 128 there are 129 to describe and it takes two.
    for (;;) {
      difatSectors = fatSectors > kHeaderDifat ? SectorsFor(fatSectors - kHeaderDifat, 127) : 0;
      const size_t total = next + fatSectors + difatSectors;
      if (total <= fatSectors * 128) break;
      ++fatSectors;
    }
    m_FatStart = next;
    // FAT and DIFAT sectors are not chained; they carry their own marks. The header and the DIFAT
    // list where the FAT lies.
    for (size_t k = 0; k < fatSectors; ++k) m_Fat.push_back(kFatSector);
    next += static_cast<uint32_t>(fatSectors);
    m_DifatStart = difatSectors > 0 ? next : kEndOfChain;
    for (size_t k = 0; k < difatSectors; ++k) m_Fat.push_back(kDifatSector);
    next += static_cast<uint32_t>(difatSectors);
    m_FatSectors = static_cast<uint32_t>(fatSectors);
    m_DifatSectors = static_cast<uint32_t>(difatSectors);
    m_Sectors = next;
    // Fills the last FAT sector with free entries, so that the table ends on a sector boundary.
    m_Fat.resize(fatSectors * 128, kFreeSector);
  }

  // Appends a run of count consecutive sectors, the last one marked as the end. A count of 0
  // appends nothing.
  void Chain(uint32_t start, size_t count) {
    for (size_t k = 0; k < count; ++k)
      m_Fat.push_back(k + 1 < count ? start + static_cast<uint32_t>(k) + 1 : kEndOfChain);
  }

  BYTE *SectorAt(std::vector<uint8_t> &bytes, uint32_t sector) {
    // The header takes the first 512 bytes, so sector 0 starts at offset 512.
    return bytes.data() + kSector + static_cast<size_t>(sector) * kSector;
  }

  bool Emit(std::vector<uint8_t> &bytes) {
    try {
      // Everything starts as zero, so fields not written below, the tails of streams and the rest
      // of the name fields need no padding.
      bytes.assign(kSector + static_cast<size_t>(m_Sectors) * kSector, 0);
    } catch (const std::bad_alloc &) {
      return false;
    }
    BYTE *header = bytes.data();
    std::memcpy(header, kSignature, 8);
    // The fixed fields match what ReadHeader checks: version 3, the byte order mark, sectors of 1
    // << 9 = 512 bytes and mini sectors of 1 << 6 = 64.
    Put16(header + 24, 0x003E);
    Put16(header + 26, 0x0003);
    Put16(header + 28, 0xFFFE);
    Put16(header + 30, 9);
    Put16(header + 32, 6);
    Put32(header + 44, m_FatSectors);
    Put32(header + 48, m_DirectoryStart);
    Put32(header + 56, kMiniCutoff);
    Put32(header + 60, m_MiniFatStart);
    Put32(header + 64, m_MiniFatSectors);
    Put32(header + 68, m_DifatStart);
    Put32(header + 72, m_DifatSectors);
    for (size_t k = 0; k < kHeaderDifat; ++k)
      Put32(header + 76 + 4 * k,
            k < m_FatSectors ? m_FatStart + static_cast<uint32_t>(k) : kFreeSector);
    // DIFAT sectors: 127 FAT sector numbers and the next DIFAT sector.
    for (uint32_t d = 0; d < m_DifatSectors; ++d) {
      BYTE *at = SectorAt(bytes, m_DifatStart + d);
      for (size_t k = 0; k < 127; ++k) {
        // Continues after the header's 109 numbers: the first slot of the first DIFAT sector holds
        // FAT sector 109, the first slot of the second one 236.
        const size_t fat = kHeaderDifat + d * 127 + k;
        Put32(at + 4 * k,
              fat < m_FatSectors ? m_FatStart + static_cast<uint32_t>(fat) : kFreeSector);
      }
      Put32(at + 508, d + 1 < m_DifatSectors ? m_DifatStart + d + 1 : kEndOfChain);
    }
    // The FAT sectors are consecutive, so the table can be written as one array from the first.
    // The same holds for the mini FAT.
    for (size_t k = 0; k < m_Fat.size(); ++k) Put32(SectorAt(bytes, m_FatStart) + 4 * k, m_Fat[k]);
    for (size_t k = 0; k < m_MiniFat.size(); ++k)
      Put32(SectorAt(bytes, m_MiniFatStart) + 4 * k, m_MiniFat[k]);
    // Unused slots must read as free; left at zero they would link to mini sector 0.
    for (size_t k = m_MiniFat.size(); k < m_MiniFatSectors * 128u; ++k)
      Put32(SectorAt(bytes, m_MiniFatStart) + 4 * k, kFreeSector);
    // Stream data: large streams in their sectors, small ones in the mini stream.
    for (size_t i = 1; i < m_Flat.size(); ++i) {
      const FlatEntry &flat = m_Flat[i];
      if (flat.entry->storage || flat.size == 0) continue;
      // The mini stream is contiguous in the file, so a mini sector is a plain offset from its
      // start, without following the FAT.
      BYTE *at = flat.size < kMiniCutoff
                     ? SectorAt(bytes, m_MiniStreamStart) + flat.start * kMiniSector
                     : SectorAt(bytes, flat.start);
      std::memcpy(at, flat.entry->data.data(), flat.size);
    }
    // The directory; unused entries have no siblings and no child.
    const size_t slots = SectorsFor(m_Flat.size() * kEntrySize, kSector) * (kSector / kEntrySize);
    // Covers whole sectors of four entries: five entries take two sectors and leave three unused
    // slots, whose type stays kTypeEmpty.
    for (size_t i = 0; i < slots; ++i) {
      BYTE *at = SectorAt(bytes, m_DirectoryStart) + i * kEntrySize;
      Put32(at + 68, kNoStream);
      Put32(at + 72, kNoStream);
      Put32(at + 76, kNoStream);
      if (i >= m_Flat.size()) continue;
      const FlatEntry &flat = m_Flat[i];
      const CCompoundFile::Entry &entry = *flat.entry;
      const std::u16string name = i == 0 ? std::u16string(u"Root Entry") : entry.name;
      // The field holds 64 bytes, so a name may have 31 characters and its terminator; IsValidName
      // and the reader both keep to that.
      for (size_t c = 0; c < name.size(); ++c) Put16(at + 2 * c, name[c]);
      // Counted in bytes with the terminator: "Root Entry" gives 2 * 11 = 22.
      Put16(at + 64, static_cast<uint16_t>(2 * (name.size() + 1)));
      at[66] = i == 0 ? kTypeRoot : entry.storage ? kTypeStorage : kTypeStream;
      // Balance already gives the tree its shape, so every entry is simply black; CReader does not
      // look at the colour.
      at[67] = kBlack;
      Put32(at + 68, flat.left);
      Put32(at + 72, flat.right);
      Put32(at + 76, flat.child);
      if (i == 0 || entry.storage) PutGuid(at + 80, entry.clsid);
      Put32(at + 96, entry.stateBits);
      // Times are written for storages only. The root gets its modified time below, while its
      // created time stays zero.
      if (i != 0 && entry.storage) {
        PutFiletime(at + 100, entry.created);
        PutFiletime(at + 108, entry.modified);
      }
      if (i == 0) {
        PutFiletime(at + 108, entry.modified);
        // The root's start and size fields describe the mini stream, which holds the data of all
        // small streams.
        Put32(at + 116, m_MiniStreamStart);
        Put64(at + 120, m_MiniStreamSize);
      } else if (!entry.storage) {
        Put32(at + 116, flat.start);
        Put64(at + 120, flat.size);
      }
    }
    return true;
  }

  std::vector<FlatEntry> m_Flat;
  std::vector<uint32_t> m_Fat, m_MiniFat;
  uint32_t m_Sectors = 0, m_FatStart = 0, m_FatSectors = 0, m_DifatStart = kEndOfChain,
           m_DifatSectors = 0, m_DirectoryStart = 0, m_MiniFatStart = kEndOfChain,
           m_MiniFatSectors = 0, m_MiniStreamStart = kEndOfChain;
  uint64_t m_MiniStreamSize = 0;
};

// ---- reading ----

class CReader {
 public:
  // The bytes are borrowed and must outlive Read; the resulting tree holds copies and does not
  // need them afterwards.
  CReader(const uint8_t *bytes, size_t size) : m_Bytes(bytes), m_Size(size) {}

  bool Read(CCompoundFile::Entry &root, std::string &reason) {
    if (!ReadHeader(reason) || !ReadFat(reason) || !ReadDirectory(reason) ||
        !ReadMiniStream(reason))
      return false;
    std::vector<bool> seen(m_EntryCount, false);
    // Marks the root as used, so no link further down can lead back to it.
    seen[0] = true;
    root = CCompoundFile::Entry();
    root.storage = true;
    root.clsid = GetGuid(EntryAt(0) + 80);
    root.stateBits = Get32(EntryAt(0) + 96);
    root.modified = GetFiletime(EntryAt(0) + 108);
    return ReadChildren(Get32(EntryAt(0) + 76), root, seen, 0, reason);
  }

 private:
  bool Fail(std::string &reason, const char *text) {
    reason = text;
    return false;
  }

  bool ReadHeader(std::string &reason) {
    if (m_Size < kSector) return Fail(reason, "the file is shorter than its header");
    if (std::memcmp(m_Bytes, kSignature, 8) != 0) return Fail(reason, "no compound-file header");
    const uint16_t major = Get16(m_Bytes + 26);
    const uint16_t shift = Get16(m_Bytes + 30);
    if (Get16(m_Bytes + 28) != 0xFFFE) return Fail(reason, "bad byte order mark");
    if (!((major == 3 && shift == 9) || (major == 4 && shift == 12)))
      return Fail(reason, "unknown version or sector size");
    if (Get16(m_Bytes + 32) != 6) return Fail(reason, "unknown mini sector size");
    m_SectorSize = size_t{1} << shift;
    m_MiniCutoff = Get32(m_Bytes + 56);
    if (m_MiniCutoff != kMiniCutoff) return Fail(reason, "unknown mini stream cutoff");
    // In version 4 the header fills a whole sector of 4096 bytes, more than the size checked at
    // first.
    if (m_Size < m_SectorSize) return Fail(reason, "the file is shorter than its header");
    // Rounds down, so a cut-off last sector does not count and a chain that reaches it fails.
    m_SectorCount = (m_Size - m_SectorSize) / m_SectorSize;
    return true;
  }

  const uint8_t *Sector(uint32_t sector) const {
    return m_Bytes + m_SectorSize + static_cast<size_t>(sector) * m_SectorSize;
  }

  bool ValidSector(uint32_t sector) const {
    return sector <= kMaxRegularSector && sector < m_SectorCount;
  }

  bool ReadFat(std::string &reason) {
    const uint32_t fatCount = Get32(m_Bytes + 44);
    // Checked before the count sizes any table, which keeps the memory used in proportion to the
    // file.
    if (fatCount > m_SectorCount) return Fail(reason, "more FAT sectors than the file holds");
    std::vector<uint32_t> fatSectors;
    for (size_t k = 0; k < kHeaderDifat && fatSectors.size() < fatCount; ++k)
      fatSectors.push_back(Get32(m_Bytes + 76 + 4 * k));
    uint32_t difat = Get32(m_Bytes + 68);
    size_t steps = 0;
    // The last slot of a DIFAT sector links to the next one, which leaves 127 numbers in 512 bytes
    // and 1023 in 4096.
    const size_t perDifat = m_SectorSize / 4 - 1;
    while (fatSectors.size() < fatCount) {
      if (!ValidSector(difat) || ++steps > m_SectorCount)
        return Fail(reason, "a DIFAT sector lies outside the file");
      const uint8_t *at = Sector(difat);
      for (size_t k = 0; k < perDifat && fatSectors.size() < fatCount; ++k)
        fatSectors.push_back(Get32(at + 4 * k));
      difat = Get32(at + 4 * perDifat);
    }
    try {
      m_Fat.reserve(static_cast<size_t>(fatCount) * (m_SectorSize / 4));
    } catch (const std::bad_alloc &) {
      return Fail(reason, "no memory for the FAT");
    }
    for (uint32_t sector : fatSectors) {
      if (!ValidSector(sector)) return Fail(reason, "a FAT sector lies outside the file");
      const uint8_t *at = Sector(sector);
      for (size_t k = 0; k < m_SectorSize / 4; ++k) m_Fat.push_back(Get32(at + 4 * k));
    }
    m_Used.assign(m_SectorCount, false);
    return true;
  }

  // The bytes of a chain of regular sectors; limit (when given) is the bytes wanted.
  bool ReadChain(uint32_t start, uint64_t limit, std::vector<uint8_t> &out, std::string &reason) {
    // With UINT64_MAX as limit the chain is followed to its end mark, for data whose length is
    // recorded nowhere else. With a size, reading stops once enough sectors are in, and the rest
    // of the chain is not looked at.
    out.clear();
    uint32_t sector = start;
    size_t steps = 0;
    while (sector != kEndOfChain) {
      if (limit != UINT64_MAX && out.size() >= limit) break;
      // The second test guards the lookup of the next link: the FAT may describe fewer sectors
      // than the file holds.
      if (!ValidSector(sector) || sector >= m_Fat.size())
        return Fail(reason, "a sector chain leaves the file");
      // No sector belongs to two chains, nor twice to one.
      if (++steps > m_SectorCount || m_Used[sector])
        return Fail(reason, "a sector chain runs in a circle or into another");
      // The marks last for the whole load, so directory, mini stream, mini FAT and large streams
      // cannot share a sector.
      m_Used[sector] = true;
      out.insert(out.end(), Sector(sector), Sector(sector) + m_SectorSize);
      sector = m_Fat[sector];
    }
    if (limit != UINT64_MAX) {
      // A stream of 5000 bytes needs ten sectors of 512; the 5120 bytes read are then cut to 5000.
      // A chain that ends sooner is an error.
      if (out.size() < limit) return Fail(reason, "a stream is longer than its sectors");
      out.resize(static_cast<size_t>(limit));
    }
    return true;
  }

  bool ReadDirectory(std::string &reason) {
    if (!ReadChain(Get32(m_Bytes + 48), UINT64_MAX, m_Directory, reason)) return false;
    m_EntryCount = m_Directory.size() / kEntrySize;
    // ReadMiniStream and Read use entry 0 without another check, so it must exist and be the root
    // here.
    if (m_EntryCount == 0 || EntryAt(0)[66] != kTypeRoot)
      return Fail(reason, "the directory has no root entry");
    return true;
  }

  const uint8_t *EntryAt(uint32_t index) const { return m_Directory.data() + index * kEntrySize; }

  bool ReadMiniStream(std::string &reason) {
    // With 512-byte sectors only the low 32 bits of the size count, and the upper half is ignored.
    const uint64_t size =
        m_SectorSize == kSector ? Get32(EntryAt(0) + 120) : Get64(EntryAt(0) + 120);
    if (size > m_Size) return Fail(reason, "the mini stream is longer than the file");
    if (size > 0 && !ReadChain(Get32(EntryAt(0) + 116), size, m_MiniStream, reason)) return false;
    std::vector<uint8_t> miniFat;
    const uint32_t miniFatStart = Get32(m_Bytes + 60);
    // Without a mini FAT the table stays empty, and any stream that needs a mini sector then fails
    // in ReadMiniChain.
    if (miniFatStart != kEndOfChain && Get32(m_Bytes + 64) > 0) {
      if (!ReadChain(miniFatStart, UINT64_MAX, miniFat, reason)) return false;
      for (size_t k = 0; k + 4 <= miniFat.size(); k += 4) m_MiniFat.push_back(Get32(&miniFat[k]));
    }
    m_MiniUsed.assign(m_MiniStream.size() / kMiniSector, false);
    return true;
  }

  bool ReadMiniChain(uint32_t start, uint64_t size, std::vector<uint8_t> &out,
                     std::string &reason) {
    out.clear();
    uint32_t sector = start;
    const size_t count = m_MiniStream.size() / kMiniSector;
    size_t steps = 0;
    // Ends by size, not by the end mark. An end mark met too early is larger than any mini sector
    // number and fails the range check.
    while (out.size() < size) {
      if (sector >= count || sector >= m_MiniFat.size())
        return Fail(reason, "a mini sector chain leaves the mini stream");
      if (++steps > count || m_MiniUsed[sector])
        return Fail(reason, "a mini sector chain runs in a circle or into another");
      m_MiniUsed[sector] = true;
      const uint8_t *at = m_MiniStream.data() + static_cast<size_t>(sector) * kMiniSector;
      out.insert(out.end(), at, at + kMiniSector);
      sector = m_MiniFat[sector];
    }
    out.resize(static_cast<size_t>(size));
    return true;
  }

  // Reads the tree of siblings whose top is index into storage's children.
  bool ReadChildren(uint32_t index, CCompoundFile::Entry &storage, std::vector<bool> &seen,
                    int depth, std::string &reason) {
    if (index == kNoStream) return true;
    // Sibling links count as a level just as nested storages do, so this bounds the recursion over
    // the whole tree.
    if (depth > 256) return Fail(reason, "the directory is nested too deeply");
    // seen is shared by the whole tree, so no entry can have two parents or be part of a loop.
    if (index >= m_EntryCount || seen[index])
      return Fail(reason, "a directory entry is out of range or used twice");
    seen[index] = true;
    const uint8_t *at = EntryAt(index);
    // In bytes and with the terminator, so 2 to 64 and even; a value of 10 gives a name of four
    // characters.
    const uint16_t nameBytes = Get16(at + 64);
    if (nameBytes < 2 || nameBytes > 64 || nameBytes % 2 != 0)
      return Fail(reason, "a directory entry has a bad name length");
    auto entry = std::make_unique<CCompoundFile::Entry>();
    for (size_t c = 0; c + 1 < nameBytes / 2u; ++c)
      entry->name.push_back(static_cast<char16_t>(Get16(at + 2 * c)));
    const BYTE type = at[66];
    // Refuses empty entries and a second root as well, as only entry 0 may be one.
    if (type != kTypeStorage && type != kTypeStream)
      return Fail(reason, "a directory entry has a bad type");
    entry->storage = type == kTypeStorage;
    entry->clsid = GetGuid(at + 80);
    entry->stateBits = Get32(at + 96);
    entry->created = GetFiletime(at + 100);
    entry->modified = GetFiletime(at + 108);
    if (!entry->storage) {
      const uint64_t size = m_SectorSize == kSector ? Get32(at + 120) : Get64(at + 120);
      // Stops an absurd size before any data is collected for it.
      if (size > m_Size) return Fail(reason, "a stream is longer than the file");
      const uint32_t start = Get32(at + 116);
      if (size > 0) {
        // The cutoff decides where the data lies: 4095 bytes are in the mini stream, 4096 in
        // regular sectors.
        const bool ok = size < m_MiniCutoff ? ReadMiniChain(start, size, entry->data, reason)
                                            : ReadChain(start, size, entry->data, reason);
        if (!ok) return false;
      }
    } else if (!ReadChildren(Get32(at + 76), *entry, seen, depth + 1, reason)) {
      return false;
    }
    // Must come before the entry is added, or it would find itself. Names that differ only in case
    // count as the same.
    if (storage.Find(entry->name) != nullptr) return Fail(reason, "two entries share a name");
    storage.children.push_back(std::move(entry));
    // An entry comes before its left and right subtrees, so loaded children are not in name order;
    // Flatten sorts them again on saving.
    return ReadChildren(Get32(at + 68), storage, seen, depth + 1, reason) &&
           ReadChildren(Get32(at + 72), storage, seen, depth + 1, reason);
  }

  const uint8_t *m_Bytes;
  size_t m_Size;
  size_t m_SectorSize = kSector;
  size_t m_SectorCount = 0;
  uint32_t m_MiniCutoff = kMiniCutoff;
  std::vector<uint32_t> m_Fat, m_MiniFat;
  std::vector<uint8_t> m_Directory, m_MiniStream;
  std::vector<bool> m_Used, m_MiniUsed;  // sectors already in a chain
  size_t m_EntryCount = 0;
};

}  // namespace

// Without this flag AddStream and AddStorage would refuse to add anything to the root.
CCompoundFile::CCompoundFile() { m_Root.storage = true; }

// Shorter names come first whatever their letters, so "b" sorts before "aa"; only equal lengths
// are compared by capitals. Sorting and lookup both rely on this order.
int CCompoundFile::CompareNames(const std::u16string &a, const std::u16string &b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    const char16_t x = Upper(a[i]), y = Upper(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool CCompoundFile::IsValidName(const std::u16string &name) {
  if (name.empty() || name.size() > 31) return false;
  for (char16_t c : name)
    if (c == u'/' || c == u'\\' || c == u':' || c == u'!' || c == 0) return false;
  return true;
}

// The storage keeps ownership. The pointer survives the adding of further children, which are held
// one by one on the heap, but not the removal of the entry.
CCompoundFile::Entry *CCompoundFile::Entry::Find(const std::u16string &childName) const {
  for (const auto &child : children)
    if (CompareNames(child->name, childName) == 0) return child.get();
  return nullptr;
}

// Null when this entry is a stream, the name is not valid or a child already has it, compared
// without case.
CCompoundFile::Entry *CCompoundFile::Entry::AddStream(const std::u16string &childName) {
  if (!storage || !IsValidName(childName) || Find(childName) != nullptr) return nullptr;
  children.push_back(std::make_unique<Entry>());
  children.back()->name = childName;
  return children.back().get();
}

// Goes through AddStream for the same checks and then turns the new, still empty entry into a
// storage.
CCompoundFile::Entry *CCompoundFile::Entry::AddStorage(const std::u16string &childName) {
  Entry *entry = AddStream(childName);
  if (entry != nullptr) entry->storage = true;
  return entry;
}

// Removing a storage destroys all that is below it, so pointers to entries in it become invalid.
bool CCompoundFile::Entry::Remove(const std::u16string &childName) {
  for (auto it = children.begin(); it != children.end(); ++it) {
    if (CompareNames((*it)->name, childName) == 0) {
      children.erase(it);
      return true;
    }
  }
  return false;
}

// bytes is touched only when the image is written, after the layout; a stream that is too large
// leaves it unchanged.
bool CCompoundFile::Save(std::vector<uint8_t> &bytes) const {
  try {
    CWriter writer;
    return writer.Write(m_Root, bytes);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

bool CCompoundFile::Load(const uint8_t *bytes, size_t size, std::string *reason) {
  std::string why;
  try {
    CReader reader(bytes, size);
    // Read into a local tree, so a failed load leaves the present one as it was. Success replaces
    // it, and pointers to its old entries become invalid.
    Entry root;
    if (!reader.Read(root, why)) {
      if (reason != nullptr) *reason = why;
      return false;
    }
    m_Root = std::move(root);
    return true;
  } catch (const std::bad_alloc &) {
    if (reason != nullptr) *reason = "no memory for the compound file";
    return false;
  }
}
