// The FAT image generator: boot sector, FATs, directories and data in disk order.
#include "media/fatimage.h"

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "media/fatimage_names.h"

namespace pf = custrel::platform;
using custrel::Get32;
using custrel::Put16;
using custrel::Put32;
using custrel::media::ShortName;
using custrel::media::ShortNameTable;

namespace {

constexpr DWORD kSector = 512;
constexpr DWORD kEntryBytes = 32;
constexpr DWORD kSmallBootBytes = 512;
constexpr DWORD kFat32BootBytes = 16384;  // the 32 reserved sectors of FAT32
constexpr DWORD kFloppySectors = 2880;
constexpr DWORD kRootEntries = 512;
constexpr DWORD kFloppyRootEntries = 224;
constexpr uint64_t kFat32MaxSectors = 63488000;
// A multiple of the sector size, which WriteData demands of each piece.
constexpr DWORD kWriteChunk = 128 * 1024;
// A reader names an entry on a drive: "X:\" and its path in the image.
constexpr int kReaderPathLimit = 255;
const char16_t kReaderRoot[] = u"X:\\";
// Readers that tell the FAT type by the count of clusters (the published rule; mtools, some
// firmware) take a FAT16 below this many clusters for FAT12, and a FAT32 for FAT16.
constexpr uint64_t kMinFat16Clusters = 4087;
constexpr uint64_t kMinFat32Clusters = 65525;

uint64_t MinClusterCount(DWORD type) {
  return type == CFATImageGenerator::FAT16   ? kMinFat16Clusters
         : type == CFATImageGenerator::FAT32 ? kMinFat32Clusters
                                             : 0;
}
constexpr uint64_t kMaxFatFileSize = 0xFFFFFFFFull;
constexpr BYTE kAttrLabel = 0x08;
constexpr BYTE kAttrFolder = 0x10;
constexpr DWORD kKeptAttributes = 0x01 | 0x02 | 0x04 | 0x20;  // read-only, hidden, system, archive
constexpr DWORD kFsInfoLead = 0x41615252, kFsInfoStruct = 0x61417272;

DWORD MaxClusterCount(DWORD type) {
  switch (type) {
    case CFATImageGenerator::FAT12: return 4086;
    case CFATImageGenerator::FAT16: return 65526;
    default: return 0x1FFFFE;
  }
}

DWORD GetFATSectorCount(DWORD type, uint64_t clusters) {
  // Entries that fit one FAT sector. A FAT12 entry has 12 bits, so 341 would fit and 340 is used;
  // 2880 clusters then need 9 sectors.
  const uint64_t perSector =
      type == CFATImageGenerator::FAT12 ? 340 : (type == CFATImageGenerator::FAT16 ? 256 : 128);
  return static_cast<DWORD>((clusters + perSector - 1) / perSector);
}

DWORD EndOfChain(DWORD type) {
  return type == CFATImageGenerator::FAT12
             ? 0xFFF
             : (type == CFATImageGenerator::FAT16 ? 0xFFFF : 0x0FFFFFFF);
}

// The layout that a total of sectors gives a FAT type.
struct Geometry {
  uint64_t totalSectors = 0;  // FAT32: capped
  DWORD sectorsPerCluster = 1;
  DWORD fatSectors = 1;
  DWORD reservedSectors = 1;
  DWORD rootEntries = 0;
  DWORD rootSectors = 0;
  uint64_t dataClusters = 0;
  // The two FATs follow the reserved sectors. On a 2880-sector floppy that is 1 + 2 * 9 = 19
  // sectors, byte 9728; the 14 root sectors put the data at sector 33, byte 16896. FAT32 has no
  // root sectors, so both offsets are equal.
  uint64_t RootOffset() const { return uint64_t{reservedSectors + 2 * fatSectors} * kSector; }
  uint64_t DataOffset() const { return RootOffset() + uint64_t{rootSectors} * kSector; }
};

// Sectors per cluster double until the cluster count is below the type's largest; 128 sectors
// per cluster is too many.
bool ComputeGeometry(DWORD type, uint64_t total, Geometry &g) {
  g = Geometry();
  if (type == CFATImageGenerator::FAT32) {
    // Sectors beyond the cap belong to no cluster; AppendZeroBytes still fills the file up to the
    // size that was asked for.
    if (total > kFat32MaxSectors) total = kFat32MaxSectors;
    g.reservedSectors = 32;
  } else {
    g.reservedSectors = 1;
    g.rootEntries = type == CFATImageGenerator::FAT12 && total == kFloppySectors
                        ? kFloppyRootEntries
                        : kRootEntries;
  }
  g.totalSectors = total;
  const DWORD limit = MaxClusterCount(type);
  // For FAT16 and 1 GiB, 2097152 sectors, 32 sectors per cluster give 65536 clusters, which is not
  // below 65526, so 64 are taken. That is also the largest size allowed, 32 KiB.
  while ((total + g.sectorsPerCluster - 1) / g.sectorsPerCluster >= limit) {
    g.sectorsPerCluster *= 2;
    if (g.sectorsPerCluster >= 128) return false;
  }
  // The FAT is sized for all sectors, its own included, which avoids solving for two values that
  // depend on each other and makes it slightly larger than needed. In the 1 GiB example it takes
  // 128 sectors, the overhead is 1 + 256 + 32 = 289, and 32763 clusters remain.
  g.fatSectors = GetFATSectorCount(type, (total + g.sectorsPerCluster - 1) / g.sectorsPerCluster);
  g.rootSectors = g.rootEntries * kEntryBytes / kSector;
  const uint64_t overhead = uint64_t{g.reservedSectors} + 2ull * g.fatSectors + g.rootSectors;
  g.dataClusters = total > overhead ? (total - overhead) / g.sectorsPerCluster : 0;
  return true;
}

void PutText(BYTE *at, const char *text, size_t size) { std::memcpy(at, text, size); }

// A serial number from the clock: two images made one after the other differ, and a fake clock
// gives the same one each time.
DWORD VolumeSerial() {
  uint64_t x = static_cast<uint64_t>(pf::WallTicks()) ^ (pf::MonotonicMs() << 24);
  // The mixing steps of splitmix64: they spread small differences of the clocks over the 32 bits
  // that are kept.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<DWORD>(x ^ (x >> 31));
}

void InitFAT16BootSector(const BYTE *tmpl, BYTE *boot, DWORD type, const Geometry &g,
                         DWORD serial) {
  // The boot code and the signature stay as in the template; only the fields that describe the
  // layout are replaced. The media byte at 21 is also kept, and GenerateImage copies it into FAT
  // entry 0.
  std::memcpy(boot, tmpl, kSmallBootBytes);
  const bool floppy = type == CFATImageGenerator::FAT12 && g.totalSectors == kFloppySectors;
  PutText(boot + 3, type == CFATImageGenerator::FAT12 ? "MSDOS5.0" : "MSWIN4.0", 8);
  Put16(boot + 11, kSector);
  boot[13] = static_cast<BYTE>(g.sectorsPerCluster);
  Put16(boot + 14, 1);
  boot[16] = 2;
  Put16(boot + 17, static_cast<uint16_t>(g.rootEntries));
  // Exactly one of the two fields holds the total: 2880 goes into the 16-bit one, 65535 and more
  // into the 32-bit one with the other set to 0.
  if (g.totalSectors < 65535) {
    Put16(boot + 19, static_cast<uint16_t>(g.totalSectors));
    Put32(boot + 32, 0);
  } else {
    Put16(boot + 19, 0);
    Put32(boot + 32, static_cast<DWORD>(g.totalSectors));
  }
  Put16(boot + 22, static_cast<uint16_t>(g.fatSectors));
  Put16(boot + 24, floppy ? 18 : 63);
  Put16(boot + 26, floppy ? 2 : 255);
  boot[38] = 0x29;
  Put32(boot + 39, serial);
  PutText(boot + 54, type == CFATImageGenerator::FAT12 ? "FAT12   " : "FAT16   ", 8);
}

void InitFAT32BootSector(const BYTE *tmpl, BYTE *boot, const Geometry &g, DWORD serial) {
  // Only the first sector is set here. The caller has already copied the remaining reserved
  // sectors from the template, and it fills in the fields at 40 to 50 afterwards.
  std::memcpy(boot, tmpl, kSmallBootBytes);
  PutText(boot + 3, "MSWIN4.1", 8);
  Put16(boot + 11, kSector);
  boot[13] = static_cast<BYTE>(g.sectorsPerCluster);
  Put16(boot + 14, static_cast<uint16_t>(g.reservedSectors));
  boot[16] = 2;
  Put16(boot + 17, 0);
  Put16(boot + 19, 0);
  boot[21] = 0xF8;
  // On FAT32 the 16-bit FAT size is 0 and the real one stands at 36; the root entry count and the
  // 16-bit total above are 0 for the same reason.
  Put16(boot + 22, 0);
  Put16(boot + 24, 63);
  Put16(boot + 26, 255);
  Put32(boot + 32, static_cast<DWORD>(g.totalSectors));
  Put32(boot + 36, g.fatSectors);
  std::memset(boot + 52, 0, 12);
  boot[66] = 0x29;
  Put32(boot + 67, serial);
  PutText(boot + 82, "FAT32   ", 8);
}

// The FAT date and time of a time in seconds since 1970, in local time. FAT counts years from
// 1980 to 2107: an earlier time is written as 1 January 1980, a later one as the last second
// FAT holds.
void FatDateTime(int64_t t, WORD &date, WORD &time) {
  std::tm tm{};
  // A time that cannot be converted is treated like one before 1980.
  if (!pf::LocalTime64(t, tm) || tm.tm_year + 1900 < 1980) {
    date = (1 << 5) | 1;
    time = 0;
    return;
  }
  if (tm.tm_year + 1900 > 2107) {
    date = static_cast<WORD>((127 << 9) | (12 << 5) | 31);
    time = static_cast<WORD>((23 << 11) | (59 << 5) | 29);
    return;
  }
  // FAT stores seconds in steps of two, so 31 becomes 15 and reads back as 30. A leap second of 60
  // would give 30, which is outside the field's range of 0 to 29.
  const int seconds = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  // Year since 1980, month and day are packed in 7, 4 and 5 bits: 15 March 2024 is 44 * 512 + 3 *
  // 32 + 15 = 22639.
  date = static_cast<WORD>(((tm.tm_year + 1900 - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  time = static_cast<WORD>((tm.tm_hour << 11) | (tm.tm_min << 5) | (seconds / 2));
}

void InitDirEntry(BYTE *entry, const BYTE *name, BYTE attributes, int64_t time, DWORD size) {
  // Clears the whole entry, start cluster included, so the start cluster and byte 12 have to be
  // set after this call.
  std::memset(entry, 0, kEntryBytes);
  std::memcpy(entry, name, 11);
  entry[11] = attributes;
  WORD date = 0, clock = 0;
  FatDateTime(time, date, clock);
  Put16(entry + 16, date);  // created
  Put16(entry + 18, date);  // last access
  Put16(entry + 22, clock);
  Put16(entry + 24, date);
  Put32(entry + 28, size);
}

BYTE EntryAttributes(const CFileSystemImageGenerator::CObject &object) {
  // The folder bit comes from the kind of object, not from the local attributes, of which only the
  // four kept bits pass.
  BYTE attributes = object.IsFolder() ? kAttrFolder : 0;
  if (object.m_Info.Attributes != CFileAPI::BAD_FILE_ATTR)
    attributes |= static_cast<BYTE>(object.m_Info.Attributes & kKeptAttributes);
  return attributes;
}

uint64_t ObjectSize(const CFileSystemImageGenerator::CObject &object) {
  return object.m_Info.Stat.st_size > 0 ? static_cast<uint64_t>(object.m_Info.Stat.st_size) : 0;
}

KString ChildPath(const KString &folder, const KString &name) {
  return folder.IsEmpty() ? name : folder + u"\\" + name;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

}  // namespace

// ---- one generation ----

struct CFATImageGenerator::CGeneration {
  struct Names {
    ShortName shortName;
    // True when the short name was generated; long-name entries then go before the short entry.
    bool longName = false;
  };

  std::vector<BYTE> boot;
  // Held once in memory; WriteFATHeader writes it twice.
  std::vector<BYTE> fat;
  Geometry geometry;
  DWORD clusterBytes = kSector;
  uint64_t imageSize = 0;
  // Taken once, so the dot entries and the label carry the same time in the whole image.
  int64_t now = 0;
  ShortName label{};
  bool hasLabel = false;
  // The objects that go into the image, with their names; the others are left out.
  std::unordered_map<const CObject *, Names> names;
  // Keeps the message about missing room from being given more than once.
  bool outOfRoom = false;
};

CFATImageGenerator::CBlockInfo::CBlockInfo() : m_nLength(0), m_nDataLength(0), m_nStartCluster(0) {}

CFATImageGenerator::CBlockInfo::~CBlockInfo() = default;

CFATImageGenerator::CFATImageGenerator(DWORD fatType)
    : m_nFATSize(0), m_nFATType(fatType), m_pGeneration(nullptr) {}

CFATImageGenerator::~CFATImageGenerator() {
  delete m_pGeneration;
  m_Blocks.RemoveAll(1);
}

// The result is in sectors, whereas GenerateImage takes bytes; 0xFFFFFFFF means that no size of
// this FAT type holds the tree. The first loop finds a cluster size for a first estimate, the
// second tests that estimate against the real layout.
DWORD CFATImageGenerator::GetImageSize() {
  if (m_nFATType < FAT12 || m_nFATType > FAT32) return 0xFFFFFFFF;
  const DWORD limit = MaxClusterCount(m_nFATType);
  DWORD clusterBytes = kSector;
  uint64_t clusters = m_Root.GetClusterCount(clusterBytes);
  while (clusters > limit) {
    clusterBytes *= 2;
    if (clusterBytes > 32768) return 0xFFFFFFFF;
    clusters = m_Root.GetClusterCount(clusterBytes);
  }
  uint64_t total = uint64_t{clusterBytes / kSector} * clusters + (m_nFATType == FAT32 ? 32 : 1) +
                   GetFATSectorCount(m_nFATType, clusters) + (m_nFATType == FAT32 ? 10240 : 10272);
  // The layout of that size chooses its own cluster size: grow the size until that layout holds
  // the tree (many small files need as many clusters when the clusters double).
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (total >= 0xFFFFFFFF) return 0xFFFFFFFF;
    Geometry g;
    if (!ComputeGeometry(m_nFATType, total, g)) return 0xFFFFFFFF;
    // A small tree is raised to the least cluster count of the type, so that the image will not be
    // read as a smaller FAT.
    uint64_t need = m_Root.GetClusterCount(g.sectorsPerCluster * kSector);
    if (need < MinClusterCount(m_nFATType)) need = MinClusterCount(m_nFATType);
    if (need <= g.dataClusters) return static_cast<DWORD>(total);
    // At the cap a larger total adds no clusters, so growing further is pointless.
    if (m_nFATType == FAT32 && total >= kFat32MaxSectors) return 0xFFFFFFFF;
    // Adds the missing clusters and one more: 5000 needed, 4990 held and 4 sectors per cluster add
    // 44 sectors. The larger FAT takes part of the gain, which is why the layout is computed
    // again.
    total += (need - g.dataClusters) * g.sectorsPerCluster + g.sectorsPerCluster;
  }
  return 0xFFFFFFFF;
}

int CFATImageGenerator::GenerateImage(const char16_t *imageFile, const char16_t *bootSectorFile,
                                      const char16_t *volumeLabel, uint64_t imageSize,
                                      DWORD compressionLevel) {
  // The whole layout is made in memory before the first sector is written, because the FATs stand
  // before the data on disk and must already know the place of each file. The output file is then
  // written strictly from front to back.
  if (m_nFATType < FAT12 || m_nFATType > FAT32) {
    AddErrorText(u"Unknown FAT type %u", m_nFATType);
    return GENERATE_FAILED;
  }
  // The blocks, the FAT and the names live for one generation only.
  struct Scope {
    CFATImageGenerator *self;
    ~Scope() {
      self->m_Blocks.RemoveAll(1);
      delete self->m_pGeneration;
      self->m_pGeneration = nullptr;
    }
  } scope{this};

  const bool fat32 = m_nFATType == FAT32;
  const DWORD bootBytes = fat32 ? kFat32BootBytes : kSmallBootBytes;
  bool opened = false;
  bool ok = false;
  try {
    std::vector<BYTE> tmpl(bootBytes, 0);
    if (bootSectorFile == nullptr) return GENERATE_NO_BOOT_SECTOR;
    {
      CAutoCloseFileHandle file(CFileAPI::open_rb(bootSectorFile));
      if (file.IsFailed()) return GENERATE_NO_BOOT_SECTOR;
      // A FAT32 template must supply all 32 reserved sectors, and either kind must end its first
      // sector with 55 AA.
      if (CFileAPI::read_full(file, tmpl.data(), bootBytes) != static_cast<int>(bootBytes) ||
          tmpl[510] != 0x55 || tmpl[511] != 0xAA)
        return GENERATE_BAD_BOOT_SECTOR;
    }
    // The naming and FAT methods below work through this pointer, so it has to exist before the
    // first of them is called.
    m_pGeneration = new CGeneration();
    CGeneration &gen = *m_pGeneration;
    gen.imageSize = imageSize;
    gen.now = pf::WallSeconds();
    const KString label(volumeLabel);
    // The label becomes the name of the root. It does not show up in the paths of messages, since
    // both walks start with an empty image path.
    m_Root.m_Info.Name = label.GetLength() > 11 ? label.Left(11) : label;
    gen.hasLabel = custrel::media::MakeLabel(m_Root.m_Info.Name, gen.label);

    const uint64_t total = imageSize / kSector;
    if (fat32)
      AddErrorText(u"ConvertFAT32BootSector: %u, %I64u",
                   static_cast<DWORD>(total > 0xFFFFFFFF ? 0xFFFFFFFF : total), imageSize);
    Geometry &g = gen.geometry;
    // The boot area, the FATs and a fixed root must leave room for clusters.
    if (total > 0xFFFFFFFF || !ComputeGeometry(m_nFATType, total, g) || g.dataClusters == 0) {
      AddErrorText(u"An image of %I64u bytes cannot be made a FAT%u disk", imageSize,
                   fat32 ? 32u : (m_nFATType == FAT16 ? 16u : 12u));
      return GENERATE_FAILED;
    }
    if (g.dataClusters < MinClusterCount(m_nFATType)) {
      AddErrorText(u"An image of %I64u bytes is too small for FAT%u: it would be read as FAT%u",
                   imageSize, fat32 ? 32u : 16u, fat32 ? 16u : 12u);
      return GENERATE_FAILED;
    }
    gen.clusterBytes = g.sectorsPerCluster * kSector;
    gen.boot = tmpl;
    const DWORD serial = VolumeSerial();
    static const BYTE kNoName[11] = {'N', 'O', ' ', 'N', 'A', 'M', 'E', ' ', ' ', ' ', ' '};
    const BYTE *labelBytes = gen.hasLabel ? gen.label.bytes : kNoName;
    if (fat32) {
      InitFAT32BootSector(tmpl.data(), gen.boot.data(), g, serial);
      std::memcpy(gen.boot.data() + 71, labelBytes, 11);
      Put16(gen.boot.data() + 40, 0);  // extended flags: the FATs mirrored
      Put16(gen.boot.data() + 42, 0);  // version
      Put32(gen.boot.data() + 44, 2);  // root cluster
      Put16(gen.boot.data() + 48, 1);  // FSInfo sector
      Put16(gen.boot.data() + 50, 6);  // backup boot sector
      // Copied after the label and all the fields are set, so that the backup in sector 6 equals
      // sector 0.
      std::memcpy(gen.boot.data() + 6 * kSector, gen.boot.data(), kSector);
    } else {
      InitFAT16BootSector(tmpl.data(), gen.boot.data(), m_nFATType, g, serial);
      std::memcpy(gen.boot.data() + 43, labelBytes, 11);
    }

    m_nFATSize = g.fatSectors * kSector;
    gen.fat.assign(m_nFATSize, 0);
    // Entry 0 holds the media byte with ones above it. OccupyFATCluster cuts the value to the
    // width of the type: 0xF8 gives FF8, FFF8 or 0FFFFFF8.
    OccupyFATCluster(0, 0xFFFFFF00u | gen.boot[21]);  // the media byte
    OccupyFATCluster(1, EndOfChain(m_nFATType));

    KString typeText;
    for (int i = 0; i < 8; ++i) typeText += static_cast<char16_t>(gen.boot[(fat32 ? 82 : 54) + i]);
    if (!OpenDiscImageFile(imageFile, compressionLevel, typeText, imageSize)) {
      // Looked up before closing. A file that could not be opened at all was not made here and
      // must not be deleted.
      const bool made = IsDiscImageFileOpen() != 0;
      CloseDiscImageFile();
      if (made) CFileAPI::remove_file(imageFile);
      return GENERATE_NO_IMAGE_FILE;
    }
    opened = true;

    // The first data cluster has the number 2. Names for the whole tree come first, because the
    // layout looks them up and a link may point into a folder that is laid out later.
    DWORD nextCluster = 2;
    ok = AssignShortNames(&m_Root, kReaderRoot, KString()) &&
         PrepareFolderToWrite(&m_Root, nextCluster, 0, true, KString());
    if (ok && fat32) {
      // The FSInfo sector and its copy tell the free clusters and where the free ones begin.
      const uint64_t used = nextCluster - 2;
      // Clusters are handed out without gaps, so the next number tells how many are taken: 102
      // means 100 used, and of 1000 clusters 900 are free. On a full disk the next free cluster is
      // given as unknown, 0xFFFFFFFF.
      const DWORD freeCount = static_cast<DWORD>(g.dataClusters - used);
      const DWORD nextFree = used < g.dataClusters ? nextCluster : 0xFFFFFFFF;
      // Sector 7 is the copy that belongs to the backup boot sector in 6. A sector without the
      // FSInfo signatures stays as the template has it. This must be done before WriteFATHeader
      // writes the boot area.
      for (DWORD sector : {1u, 7u}) {
        BYTE *info = gen.boot.data() + sector * kSector;
        if (Get32(info) != kFsInfoLead || Get32(info + 484) != kFsInfoStruct) continue;
        Put32(info + 488, freeCount);
        Put32(info + 492, nextFree);
      }
    }
    // The calls follow the order on disk, and the first failure skips the others.
    ok = ok && WriteFATHeader() && WriteDataBlocks() && AppendZeroBytes();
  } catch (const std::bad_alloc &) {
    if (!opened) return GENERATE_NO_MEMORY;
    AddErrorText(u"No memory to make the image");
    ok = false;
  }
  // Closing writes what is still buffered and, for a large container, the index, so its failure
  // spoils the image as well. The file must be closed before it is removed.
  if (!CloseDiscImageFile()) ok = false;
  if (ok) return GENERATE_OK;
  CFileAPI::remove_file(imageFile);
  return GENERATE_FAILED;
}

// ---- names ----

int CFATImageGenerator::AssignShortNames(CObject *folder, const KString &readerPath,
                                         const KString &imagePath) {
  CGeneration &gen = *m_pGeneration;
  // Short names have to be unique within one folder only, so each call has its own table.
  ShortNameTable table;
  std::vector<CObject *> generated;
  std::vector<CObject *> included;
  for (auto *node = folder->m_Children.GetHeadNode(); node != nullptr; node = node->next) {
    CObject *child = node->item;
    const KString &name = child->GetName();
    if (readerPath.GetLength() + name.GetLength() >= kReaderPathLimit) {
      AddErrorText(u"Left out of the image, its path is too long: %s", ChildPath(imagePath, name));
      continue;
    }
    if (!child->IsFolder() && !child->IsLink() && ObjectSize(*child) > kMaxFatFileSize) {
      AddErrorText(u"Left out of the image, a FAT file holds less than 4 GiB: %s",
                   ChildPath(imagePath, name));
      continue;
    }
    included.push_back(child);
    CGeneration::Names names;
    // Names that are already valid short names are reserved in this first pass, so that no
    // generated name can take one of them later. If the short form is already taken, the object
    // joins the generated ones.
    if (ShortNameTable::ExactShortName(name, names.shortName) && table.Reserve(names.shortName)) {
      gen.names[child] = names;
    } else {
      generated.push_back(child);
    }
  }
  for (CObject *child : generated) {
    CGeneration::Names names;
    names.longName = true;
    if (!table.Generate(child->GetName(), names.shortName)) {
      AddErrorText(u"Cannot get short file name for %s", ChildPath(imagePath, child->GetName()));
      return 0;
    }
    gen.names[child] = names;
  }
  for (CObject *child : included) {
    if (!child->IsFolder()) continue;
    if (!AssignShortNames(child, readerPath + child->GetName() + u"\\",
                          ChildPath(imagePath, child->GetName())))
      return 0;
  }
  return 1;
}

// Rewrites the target of a link with the short names of the objects on its way from the root,
// joined by backslashes without a leading one. It fails when a component is not in the image or
// was left out of it.
int CFATImageGenerator::GetShortFN(const KString &linkText, CDynamicMemoryBlock &shortPath) {
  CGeneration &gen = *m_pGeneration;
  const CObject *at = &m_Root;
  int start = 0;
  const int length = linkText.GetLength();
  if (length >= 2 && linkText[1] == u':') start = 2;
  bool any = false;
  while (start < length) {
    int end = start;
    while (end < length && !IsSeparator(linkText[end])) ++end;
    if (end > start) {
      // Once a component is missing, or stands below a file, the pointer is null and the lookup
      // below ends the walk.
      at = at->IsFolder() ? at->FindChild(linkText.Mid(start, end - start)) : nullptr;
      const auto it = at != nullptr ? gen.names.find(at) : gen.names.end();
      if (it == gen.names.end()) return 0;
      const std::string text = it->second.shortName.Text();
      if (any && !shortPath.Append("\\", 1)) return 0;
      if (!shortPath.Append(text.data(), static_cast<DWORD>(text.size()))) return 0;
      any = true;
    }
    start = end + 1;
  }
  return any ? 1 : 0;
}

// ---- layout ----

int CFATImageGenerator::PrepareFolderToWrite(CObject *folder, DWORD &nextCluster,
                                             DWORD parentCluster, bool root,
                                             const KString &imagePath) {
  CGeneration &gen = *m_pGeneration;
  const Geometry &g = gen.geometry;
  const bool fixedRoot = root && m_nFATType != FAT32;
  const uint64_t dataSize = fixedRoot ? uint64_t{g.rootEntries} * kEntryBytes
                                      : folder->GetFolderDataSize(gen.clusterBytes);
  // A folder takes its own clusters first, then its children follow depth first. If a FAT32 root
  // takes cluster 2, a first file of 3 clusters gets 3 to 5 and the next object starts at 6. The
  // fixed root of FAT12 and FAT16 lies before the clusters and is marked by 0.
  const DWORD first = fixedRoot ? 0 : nextCluster;
  const DWORD dirClusters = fixedRoot ? 0 : static_cast<DWORD>(dataSize / gen.clusterBytes);
  DWORD counter = nextCluster + dirClusters;

  if (fixedRoot) {
    // The fixed root holds a set number of entries: count them before writing any.
    uint64_t entries = gen.hasLabel ? 1 : 0;
    for (auto *node = folder->m_Children.GetHeadNode(); node != nullptr; node = node->next) {
      const auto it = gen.names.find(node->item);
      if (it == gen.names.end()) continue;
      entries += 1;
      if (it->second.longName) entries += custrel::media::LongNameEntryCount(node->item->GetName());
    }
    if (entries > g.rootEntries) {
      AddErrorText(u"The root folder needs %I64u entries, but holds only %u", entries,
                   g.rootEntries);
      return 0;
    }
  }
  if (dataSize > 0xFFFFFFF0ull) {
    AddErrorText(u"No memory for forder data");
    return 0;
  }

  std::unique_ptr<CBlockInfo> block(new (std::nothrow) CBlockInfo());
  if (!block) {
    AddErrorText(u"Cannot allocate new CBlockInfo");
    return 0;
  }
  if (!block->m_Data.AllocateBuffer(static_cast<DWORD>(dataSize))) {
    AddErrorText(u"No memory for forder data");
    return 0;
  }
  BYTE *data = block->m_Data.GetData();
  // A zero first byte ends a FAT directory, so the unused rest needs no further mark.
  std::memset(data, 0, static_cast<size_t>(dataSize));
  block->m_Data.SetFilledSize(static_cast<DWORD>(dataSize));
  uint64_t used = 0;  // entries
  // Asked before writing entries, so that the data cannot run past the allocated buffer.
  const auto room = [&](uint64_t n) { return (used + n) * kEntryBytes <= dataSize; };
  const auto setStart = [&](BYTE *entry, DWORD cluster) {
    // The cluster number is split: 0x00012345 puts 0x2345 at 26 and 0x0001 at 20. FAT12 and FAT16
    // leave the upper half 0.
    Put16(entry + 26, static_cast<uint16_t>(cluster & 0xFFFF));
    Put16(entry + 20, m_nFATType == FAT32 ? static_cast<uint16_t>(cluster >> 16) : 0);
  };

  if (!root) {
    static const BYTE kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    static const BYTE kDotDot[11] = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    if (!room(2)) {
      AddErrorText(u"Cannot init FAT entry1");
      return 0;
    }
    InitDirEntry(data, kDot, kAttrFolder, gen.now, 0);
    setStart(data, first);
    InitDirEntry(data + kEntryBytes, kDotDot, kAttrFolder, gen.now, 0);
    // For a folder directly below the root this is 0, even on FAT32 where the root has a cluster
    // of its own: that is how FAT names the root here.
    setStart(data + kEntryBytes, parentCluster);
    used = 2;
  }

  for (auto *node = folder->m_Children.GetHeadNode(); node != nullptr; node = node->next) {
    CObject *child = node->item;
    const auto it = gen.names.find(child);
    if (it == gen.names.end()) continue;  // left out, reported when named
    const CGeneration::Names &names = it->second;
    const KString path = ChildPath(imagePath, child->GetName());
    if (names.longName) {
      const int count = custrel::media::LongNameEntryCount(child->GetName());
      int written = 0;
      // The long-name entries must stand directly before the short entry they belong to, so room
      // for both is checked together.
      if (!room(uint64_t(count) + 1) ||
          !custrel::media::FormLongNameEntries(child->GetName(), names.shortName,
                                               data + used * kEntryBytes, written)) {
        AddErrorText(u"Cannot get long file name for %s", path);
        return 0;
      }
      used += static_cast<uint64_t>(written);
    }
    if (!room(1)) {
      AddErrorText(u"Cannot init FAT entry3 for %s", path);
      return 0;
    }
    BYTE *entry = data + used * kEntryBytes;
    ++used;

    CDynamicMemoryBlock linkData;
    uint64_t size = child->IsFolder() ? 0 : ObjectSize(*child);
    if (child->IsLink()) {
      if (!GetShortFN(child->m_LinkTarget, linkData)) {
        AddErrorText(u"Cannot get link short name for %s", child->m_LinkTarget);
        return 0;
      }
      // What is stored for a link is the short path as the content of a small file, so its length
      // replaces the size of the target text.
      size = linkData.GetSize();
    }
    InitDirEntry(entry, names.shortName.bytes, EntryAttributes(*child), child->m_Info.Stat.st_mtime,
                 static_cast<DWORD>(size));
    if (child->IsFolder()) {
      // The child takes exactly this cluster as its first one, so the entry can be filled in
      // before the recursion, which then moves the counter past the child's whole subtree.
      setStart(entry, counter);
      if (!PrepareFolderToWrite(child, counter, root ? 0 : first, false, path)) return 0;
    } else if (size > 0) {
      setStart(entry, counter);
      entry[12] = static_cast<BYTE>((child->IsLink() ? 0x01 : 0) | (child->m_nFlags & 0x02));
      std::unique_ptr<CBlockInfo> file(new (std::nothrow) CBlockInfo());
      if (!file) {
        AddErrorText(u"Cannot allocate new CBlockInfo");
        return 0;
      }
      if (child->IsLink()) {
        if (!file->m_Data.Append(linkData.GetData(), linkData.GetSize())) {
          AddErrorText(u"PrepareFileToWrite - can't open file %s", path);
          return 0;
        }
      } else {
        file->m_SourcePath = child->m_SourcePath;
      }
      file->m_nDataLength = size;
      // Ownership passes to the block list at once, so the block is released with the list even
      // when chaining fails.
      if (!PrepareFileToWrite(file.release(), counter)) return 0;
    }
  }

  // On FAT32 the label still finds room: GetFolderDataSize counted two dot entries, which a root
  // does not write.
  if (root && gen.hasLabel) {
    if (!room(1)) {
      AddErrorText(u"Cannot init FAT entry3 for %s", m_Root.GetName());
      return 0;
    }
    InitDirEntry(data + used * kEntryBytes, gen.label.bytes, kAttrLabel, gen.now, 0);
    ++used;
  }

  block->m_nLength = dataSize;
  block->m_nDataLength = dataSize;
  block->m_nStartCluster = first;
  // A folder joins the list after its children although its clusters come before theirs;
  // WriteDataBlocks therefore sorts the list.
  m_Blocks.Add(block.release());
  if (!fixedRoot && !ChainClusters(first, dirClusters)) return 0;
  nextCluster = counter;
  return 1;
}

int CFATImageGenerator::PrepareFileToWrite(CBlockInfo *block, DWORD &nextCluster) {
  CGeneration &gen = *m_pGeneration;
  m_Blocks.Add(block);
  // Rounds up to whole clusters: 5000 bytes in clusters of 2048 take 3, so m_nLength is 6144 while
  // m_nDataLength stays 5000.
  const uint64_t clusters64 = (block->m_nDataLength + gen.clusterBytes - 1) / gen.clusterBytes;
  const DWORD clusters = static_cast<DWORD>(clusters64 > 0 ? clusters64 : 1);
  block->m_nLength = uint64_t{clusters} * gen.clusterBytes;
  block->m_nStartCluster = nextCluster;
  if (!ChainClusters(nextCluster, clusters)) return 0;
  nextCluster += clusters;
  return 1;
}

int CFATImageGenerator::ChainClusters(DWORD first, DWORD count) {
  if (count == 0) return 1;
  CGeneration &gen = *m_pGeneration;
  const uint64_t last = uint64_t{first} + count - 1;
  // Numbers start at 2, so with 100 data clusters the last valid one is 101. The sum is made in 64
  // bits and cannot wrap.
  if (last > gen.geometry.dataClusters + 1) {
    if (!gen.outOfRoom)
      AddErrorText(u"The files do not fit into the image: it holds %I64u clusters of %u bytes",
                   gen.geometry.dataClusters, gen.clusterBytes);
    gen.outOfRoom = true;
    return 0;
  }
  // Each entry points to the next cluster and the last one holds the end mark: first 5 and count 3
  // give 5 to 6, 6 to 7, and 7 ends the chain.
  for (DWORD cluster = first; cluster < last; ++cluster) {
    if (!OccupyFATCluster(cluster, cluster + 1)) {
      AddErrorText(u"Cannot occupy FAT cluster");
      return 0;
    }
  }
  if (!OccupyFATCluster(static_cast<DWORD>(last), EndOfChain(m_nFATType))) {
    AddErrorText(u"Cannot occupy last FAT cluster");
    return 0;
  }
  return 1;
}

int CFATImageGenerator::OccupyFATCluster(DWORD cluster, DWORD value) {
  CGeneration &gen = *m_pGeneration;
  // A FAT12 entry takes one and a half bytes: cluster 4 is the low 12 bits of the word at byte 6,
  // cluster 5 the high 12 bits of the word at byte 7.
  const uint64_t offset = m_nFATType == FAT12 ? uint64_t{cluster} * 3 / 2
                                              : uint64_t{cluster} * (m_nFATType == FAT16 ? 2 : 4);
  const uint64_t width = m_nFATType == FAT32 ? 4 : 2;
  if (offset + width > gen.fat.size()) {
    AddErrorText(u"GetFATEntryOffset: %u, %u, %u, %u\n", static_cast<DWORD>(offset), m_nFATSize,
                 value, cluster);
    return 0;
  }
  BYTE *at = gen.fat.data() + offset;
  switch (m_nFATType) {
    case FAT12: {
      const uint16_t word = custrel::Get16(at);
      const uint16_t cell = static_cast<uint16_t>(value & 0xFFF);
      // The word also holds 4 bits of a neighbouring entry, which must be kept.
      Put16(at, (cluster & 1) != 0 ? static_cast<uint16_t>((word & 0x000F) | (cell << 4))
                                   : static_cast<uint16_t>((word & 0xF000) | cell));
      break;
    }
    case FAT16: Put16(at, static_cast<uint16_t>(value)); break;
    // The top 4 bits of a FAT32 entry are not part of the cluster number and stay as they are.
    default: Put32(at, (Get32(at) & 0xF0000000u) | (value & 0x0FFFFFFFu)); break;
  }
  return 1;
}

// ---- writing ----

int CFATImageGenerator::WriteFATHeader() {
  CGeneration &gen = *m_pGeneration;
  // The boot area is 1 sector, or 32 for FAT32, and so matches reservedSectors; with the two FATs
  // the output then stands at RootOffset.
  if (!WriteData(gen.boot.data(), static_cast<DWORD>(gen.boot.size()))) {
    AddErrorText(u"Cannot write boot sector");
    return 0;
  }
  for (int copy = 0; copy < 2; ++copy) {
    if (!WriteData(gen.fat.data(), m_nFATSize)) {
      AddErrorText(u"Cannot write FATs");
      return 0;
    }
  }
  return 1;
}

int CFATImageGenerator::WriteDataBlocks() {
  CGeneration &gen = *m_pGeneration;
  const Geometry &g = gen.geometry;
  // Start clusters are unique, and the fixed root with its 0 comes first, which is also its place
  // on disk.
  m_Blocks.Sort([](const CBlockInfo *a, const CBlockInfo *b) {
    return a->m_nStartCluster < b->m_nStartCluster ? -1 : (a->m_nStartCluster > b->m_nStartCluster);
  });
  std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kWriteChunk]);
  if (!buffer) {
    AddErrorText(u"No memory to write data blocks");
    return 0;
  }
  for (auto *node = m_Blocks.GetHeadNode(); node != nullptr; node = node->next) {
    const CBlockInfo &block = *node->item;
    // Clusters were handed out without gaps in the order of the walk: each block begins where
    // the one before ended.
    const uint64_t at =
        block.m_nStartCluster == 0
            ? g.RootOffset()
            : g.DataOffset() + uint64_t{block.m_nStartCluster - 2} * gen.clusterBytes;
    if (GetWrittenBytesCount() != at) {
      AddErrorText(u"WriteDataBlocks: the data of cluster %u is out of place",
                   block.m_nStartCluster);
      return 0;
    }
    CAutoCloseFileHandle file;
    if (!block.m_SourcePath.IsEmpty()) {
      file = CFileAPI::open_rb(block.m_SourcePath);
      if (file.IsFailed()) {
        AddErrorText(u"WriteDataBlocks: Cannot open %s", block.m_SourcePath);
        return 0;
      }
    }
    uint64_t done = 0;
    bool shorter = false;
    // Runs to the end of the last cluster, not just of the data: a file of 5000 bytes in 6144 is
    // followed by 1144 zeros, which keeps the next block in place.
    while (done < block.m_nLength) {
      const DWORD chunk = static_cast<DWORD>(
          block.m_nLength - done < kWriteChunk ? block.m_nLength - done : kWriteChunk);
      DWORD filled = 0;
      if (done < block.m_nDataLength) {
        const uint64_t left = block.m_nDataLength - done;
        const DWORD want = static_cast<DWORD>(left < chunk ? left : chunk);
        if (block.m_SourcePath.IsEmpty()) {
          std::memcpy(buffer.get(), block.m_Data.GetData() + done, want);
          filled = want;
        } else {
          const int n = CFileAPI::read_full(file, buffer.get(), want);
          if (n < 0) {
            AddErrorText(u"WriteDataBlocks: Cannot read %s", block.m_SourcePath);
            return 0;
          }
          filled = static_cast<DWORD>(n);
          // A file that has shrunk since it was added does not stop the image: zeros fill its
          // clusters and a message names it. Bytes that a file has gained are not read.
          if (filled < want) shorter = true;
        }
      }
      if (filled < chunk) std::memset(buffer.get() + filled, 0, chunk - filled);
      if (!WriteData(buffer.get(), chunk)) {
        AddErrorText(
            u"WriteDataBlocks: Cannot write data. You may have not enough free space on the "
            u"drive.");
        return 0;
      }
      done += chunk;
    }
    if (shorter)
      AddErrorText(
          u"WriteDataBlocks: %s is shorter than when it was added; zeros stand for the rest",
          block.m_SourcePath);
  }
  return 1;
}

int CFATImageGenerator::AppendZeroBytes() {
  CGeneration &gen = *m_pGeneration;
  // Fills what lies behind the last used cluster: the free clusters, a remainder too small for a
  // cluster and, on FAT32, the sectors above the cap. A size that is not a multiple of 512 is
  // rounded down.
  if (!WriteZeroData(gen.imageSize / kSector * kSector)) {
    AddErrorText(u"Cannot append zero bytes");
    return 0;
  }
  return 1;
}
