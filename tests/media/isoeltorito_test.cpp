// The El Torito boot catalog: the boot record and the catalog's validation, default and section
// entries, the checks of each boot image for its emulation, the boot information table in the
// image's copy, images and catalog left out of both trees, and catalogs read by xorriso and
// isoinfo.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/media/iso_support.h"

namespace {

using custrel_test::GenerateInto;
using custrel_test::ImageRecord;
using custrel_test::LastText;
using custrel_test::Le16;
using custrel_test::Le32;
using custrel_test::MemoryImageStorage;
using custrel_test::Q;
using custrel_test::ReadBytes;
using custrel_test::ReadRecords;
using custrel_test::RunCommand;
using custrel_test::SourceTree;
using custrel_test::TestISOWriter;
using custrel_test::WriteImageFile;

// 2880 sectors of 512 bytes, the size of a 1.44 MB floppy. Twice this is the 2.88 MB image in
// SectorCountsAndEmulations.
constexpr size_t kFloppy144 = 1474560;

// The catalog that the boot record names.
const unsigned char *Catalog(const MemoryImageStorage &out, unsigned bootRecord = 17) {
  // The boot record keeps the catalog's sector as a little-endian 32-bit number at byte 71. The
  // default 17 holds for an image that starts at sector 0, with the primary descriptor at 16; a
  // later session adds its start, as in 32 + 17.
  return out.Sector(Le32(out.Sector(bootRecord) + 71));
}

// The length is explicit, so zero bytes stay in the string and padding can be compared along with
// the text.
std::string Text(const unsigned char *p, size_t n) {
  return std::string(reinterpret_cast<const char *>(p), n);
}

// Compares whole texts, not parts of them, and in any position. An expected text must therefore be
// complete, down to a trailing blank such as the one after "->".
bool HasText(const KStringArray &texts, const std::string &text) {
  for (int i = 0; i < texts.GetSize(); ++i)
    if (custrel_test::AsciiText(texts[i]) == text) return true;
  return false;
}

// A master boot record with one partition of the geometry (heads, sectors, cylinders), starting
// at 0/1/1, padded to the image's size.
std::string HardDiskImage(unsigned heads, unsigned sectors, unsigned cylinders, bool active = true,
                          bool signature = true, int partitions = 1) {
  // The size follows from the geometry, so the two agree unless a test appends bytes: 2 heads, 8
  // sectors and 10 cylinders give 160 sectors, or 81920 bytes.
  std::string image(size_t(heads) * sectors * cylinders * 512, '\0');
  for (int i = 0; i < partitions; ++i) {
    // The partition table starts at byte 446 with 16 bytes for each entry. Two partitions are the
    // same entry written at 446 and 462; with none, the table stays zero but the signature can
    // still be there.
    char *part = image.data() + 446 + 16 * i;
    part[0] = active ? char(0x80) : 0;
    part[1] = 1;
    part[2] = 1;
    part[3] = 0;
    part[4] = char(0x83);
    // Heads count from 0 but sectors from 1, so the last head is the count less one while the last
    // sector is the count itself.
    part[5] = char(heads - 1);
    // The sector takes the low six bits and the two high bits of the cylinder go above it. For 16
    // sectors and 20 cylinders the last cylinder is 19, so this byte is 16 and the next one 19.
    part[6] = char(sectors | (((cylinders - 1) >> 8) << 6));
    part[7] = char((cylinders - 1) & 0xFF);
  }
  if (signature) {
    image[510] = char(0x55);
    image[511] = char(0xAA);
  }
  return image;
}

TEST(ISOElTorito, FloppyImageGetsTheDefaultEntry) {
  SourceTree tree;
  tree.File("boot/floppy.img", std::string(kFloppy144, 'f'));
  tree.File("other.txt", "other");
  TestISOWriter iso;
  iso.publisherId = u"A PUBLISHER NAME LONGER THAN 23";
  iso.AddBootFileName("boot\\floppy.img");
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  // A successful run empties the list of boot entries. RefusedImages shows the other side: after a
  // failed run the entry is still there.
  EXPECT_EQ(iso.bootEntries.GetCount(), 0u);

  // The boot record right after the primary descriptor.
  const unsigned char *record = out.Sector(17);
  // The text starts with a zero byte, so its length must be given; without it the string would end
  // at once and compare as empty.
  EXPECT_EQ(Text(record, 7), std::string("\0CD001\1", 7));
  // The name has 23 characters and the field 32, so nine zeros follow it, not blanks.
  EXPECT_EQ(Text(record + 7, 32), "EL TORITO SPECIFICATION" + std::string(9, '\0'));
  EXPECT_EQ(out.Sector(18)[0], 255);

  const unsigned char *catalog = Catalog(out);
  // The validation entry: 80x86, the publisher (23 characters), its words summing to 0.
  EXPECT_EQ(catalog[0], 1);
  EXPECT_EQ(catalog[1], 0);
  EXPECT_EQ(Text(catalog + 4, 24), "A PUBLISHER NAME LONGER" + std::string(1, '\0'));
  EXPECT_EQ(catalog[30], 0x55);
  EXPECT_EQ(catalog[31], 0xAA);
  // The checksum word at byte 28 is chosen so that the sixteen words add up to a multiple of
  // 65536. The sum is kept in a wider type, and only its low 16 bits count.
  unsigned sum = 0;
  for (int i = 0; i < 32; i += 2) sum += Le16(catalog + i);
  EXPECT_EQ(sum & 0xFFFF, 0u);
  // The default entry: bootable, 1.44 MB floppy, one sector, at the image's first sector.
  const unsigned char *entry = catalog + 32;
  EXPECT_EQ(entry[0], 0x88);
  EXPECT_EQ(entry[1], 2);
  // The count is in sectors of 512 bytes and says how much is loaded at the start, not how large
  // the image is: a floppy of 2880 sectors still gets 1.
  EXPECT_EQ(Le16(entry + 6), 1u);
  const unsigned imageSector = Le32(entry + 8);
  EXPECT_EQ(Text(out.Sector(imageSector), 4), "ffff");
  // With a single image no section header follows the default entry, so everything after the first
  // 64 bytes of the catalog's sector must be zero.
  EXPECT_EQ(Text(catalog + 64, 2048 - 64), std::string(2048 - 64, '\0'));
  EXPECT_TRUE(HasText(iso.messageTexts, "Emulating a 1.44 meg floppy"));
  EXPECT_TRUE(HasText(iso.messageTexts, "Size of boot image is 2880 sectors -> "));
}

TEST(ISOElTorito, ImageAndCatalogStayOutOfBothTrees) {
  SourceTree tree;
  tree.File("boot/floppy.img", std::string(kFloppy144, 'f'));
  tree.File("boot/kept.txt", "kept");
  // The first argument turns the Joliet tree on and the second leaves Rock Ridge off. The Joliet
  // descriptor then comes after the boot record, at sector 18 instead of 17.
  TestISOWriter iso(1, 0);
  iso.AddBootFileName("boot\\floppy.img");
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  // Primary, boot record, Joliet, terminator.
  EXPECT_EQ(out.Sector(17)[0], 0);
  EXPECT_EQ(out.Sector(18)[0], 2);
  EXPECT_EQ(out.Sector(19)[0], 255);
  // Sector 16 is the primary descriptor and 18 the Joliet one. Both keep their root directory
  // record at byte 156, with the extent at +2 and the size at +10, so one loop can walk both
  // trees.
  for (unsigned descriptor : {16u, 18u}) {
    const unsigned char *root = out.Sector(descriptor) + 156;
    const std::vector<ImageRecord> top = ReadRecords(out.Sector(Le32(root + 2)), Le32(root + 10));
    ASSERT_EQ(top.size(), 3u) << descriptor;  // ".", ".." and the folder: no catalog
    const std::vector<ImageRecord> boot = ReadRecords(out.Sector(top[2].extent), top[2].size);
    ASSERT_EQ(boot.size(), 3u) << descriptor;  // ".", ".." and kept.txt
    // The directory keeps the size computed with the image's record, zeros at its end.
    const ImageRecord &last = boot[2];
    EXPECT_GT(top[2].size, 0u);
    const unsigned char *data = out.Sector(top[2].extent);
    // The listing ends after kept.txt, and the rest of its sector must be zero. A leftover record
    // of the boot image would show up here even though the record count is right.
    EXPECT_EQ(Text(data + last.offset + last.length, 2048 - last.offset - last.length),
              std::string(2048 - last.offset - last.length, '\0'));
  }
  EXPECT_NE(LastText(iso.messageTexts).find("Unexpected joliet directory length"),
            std::string::npos);
  // The catalog's data is there, where the boot record says.
  EXPECT_EQ(Catalog(out)[0], 1);
}

TEST(ISOElTorito, SectorCountsAndEmulations) {
  // Sector counts are in units of 512 bytes. Without a load size the count is derived from the
  // image: 2049 bytes need two sectors of 2048, which makes 8. With load size 4 the count is 4,
  // however large the image is. The emulated floppies and the hard disk get 1.
  const struct {
    const char *what;
    std::string image;
    int noEmulation, hardDisk, loadSize;
    int mediaType, systemType;
    unsigned sectors;
  } cases[] = {
      {"no emulation, derived", std::string(2049, 'n'), 1, 0, 0, 0, 0, 8},
      {"no emulation, load size", std::string(30000, 'n'), 1, 0, 4, 0, 0, 4},
      {"1.2 MB floppy", std::string(1228800, 'f'), 0, 0, 0, 1, 0, 1},
      {"2.88 MB floppy", std::string(2 * kFloppy144, 'f'), 0, 0, 0, 3, 0, 1},
      {"hard disk", HardDiskImage(2, 8, 10), 0, 1, 0, 4, 0x83, 1},
  };
  for (const auto &c : cases) {
    SourceTree tree;
    tree.File("image.bin", c.image);
    TestISOWriter iso;
    CISOFileAPI::eltorito_boot_entry_info info{};
    info.boot_image = "image.bin";
    info.no_emul_boot = c.noEmulation;
    info.hard_disk_boot = c.hardDisk;
    info.load_size = c.loadSize;
    // The same load segment goes into each case, so the check at entry + 2 shows that it is stored
    // for each kind of emulation.
    info.load_addr = 0x7C0;
    iso.AddBootEntry(info);
    MemoryImageStorage out(&iso);
    ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out))
        << c.what << ": " << LastText(iso.errorTexts);
    const unsigned char *entry = Catalog(out) + 32;
    EXPECT_EQ(entry[1], c.mediaType) << c.what;
    EXPECT_EQ(Le16(entry + 2), 0x7C0u) << c.what;
    // The system type is the partition's type byte, 0x83 as HardDiskImage writes it. The floppy
    // and no emulation cases have no partition table to take it from and expect 0.
    EXPECT_EQ(entry[4], c.systemType) << c.what;
    EXPECT_EQ(Le16(entry + 6), c.sectors) << c.what;
    // The entry's extent must lead to the image's own data, so its first 512 bytes are compared
    // with the source.
    EXPECT_EQ(Text(out.Sector(Le32(entry + 8)), 512), c.image.substr(0, 512)) << c.what;
  }
}

TEST(ISOElTorito, HardDiskImageChecks) {
  // Bad flags, a missing signature and a wrong size only produce a message, while a wrong number
  // of partitions or an unreadable boot record ends the run. Type 131 is 0x83 in decimal. In the
  // geometry case 4096 extra bytes make 168 sectors, against the 2 * 8 * 10 = 160 that the
  // partition describes.
  const struct {
    const char *what;
    std::string image;
    const char *error;    // stops the run, or null
    const char *warning;  // an Information text, or null
  } cases[] = {
      {"a good image", HardDiskImage(4, 16, 20), nullptr, "Partition type 131"},
      {"no boot sector signature", HardDiskImage(2, 8, 10, true, false), nullptr,
       "Warning: boot image 'hd.img' MBR is not a boot sector."},
      {"an inactive partition", HardDiskImage(2, 8, 10, false), nullptr,
       "Warning: partition not marked active."},
      {"another geometry", HardDiskImage(2, 8, 10) + std::string(4096, '\0'), nullptr,
       "Warning: image size does not match geometry (160)"},
      {"two partitions", HardDiskImage(2, 8, 10, true, true, 2),
       "Boot image 'hd.img' has multiple partitions.", nullptr},
      {"no partition", HardDiskImage(2, 8, 10, true, true, 0),
       "Boot image 'hd.img' has no partitions.", nullptr},
      {"shorter than a boot record", std::string(100, 'x'),
       "Error reading MBR from boot image 'hd.img'.", nullptr},
  };
  for (const auto &c : cases) {
    SourceTree tree;
    tree.File("hd.img", c.image);
    TestISOWriter iso;
    CISOFileAPI::eltorito_boot_entry_info info{};
    info.boot_image = "hd.img";
    info.hard_disk_boot = 1;
    iso.AddBootEntry(info);
    MemoryImageStorage out(&iso);
    const bool ok = GenerateInto(iso, tree.WinRoot(), out);
    // An error must be the last one reported, since it ended the run. A warning may stand anywhere
    // among the messages because the run goes on after it.
    if (c.error != nullptr) {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(LastText(iso.errorTexts), c.error) << c.what;
    } else {
      EXPECT_TRUE(ok) << c.what << ": " << LastText(iso.errorTexts);
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(HasText(iso.messageTexts, c.warning)) << c.what;
    }
  }
}

TEST(ISOElTorito, RefusedImages) {
  // A floppy is recognised by its exact size, and 1000000 bytes match none of the sizes. In the
  // second case a file is in the tree, but the boot entry names another one.
  const struct {
    const char *what;
    std::string content;
    const char *path;
    const char *error;
  } cases[] = {
      {"no floppy size", std::string(1000000, 'f'), "image.img",
       "Error - boot image 'image.img' is not the an allowable size."},
      {"missing", "x", "missing.img", "Can't find the boot image 'missing.img' !"},
  };
  for (const auto &c : cases) {
    SourceTree tree;
    tree.File("image.img", c.content);
    TestISOWriter iso;
    iso.AddBootFileName(c.path);
    MemoryImageStorage out(&iso);
    EXPECT_FALSE(GenerateInto(iso, tree.WinRoot(), out)) << c.what;
    EXPECT_EQ(LastText(iso.errorTexts), c.error) << c.what;
    // The entry stays in the list when the run fails, in contrast to the emptied list after a
    // successful run.
    EXPECT_EQ(iso.bootEntries.GetCount(), 1u) << c.what;
  }
}

TEST(ISOElTorito, FurtherImagesFollowASectionHeader) {
  SourceTree tree;
  tree.File("a.img", std::string(kFloppy144, 'a'));
  tree.File("b.img", std::string(4096, 'b'));
  tree.File("c.img", std::string(4096, 'c'));
  TestISOWriter iso;
  // The first image added becomes the default entry; the ones added after it go into the section,
  // in the order they were added.
  iso.AddBootFileName("a.img");
  CISOFileAPI::eltorito_boot_entry_info info{};
  info.boot_image = "b.img";
  info.no_emul_boot = 1;
  iso.AddBootEntry(info);
  info.boot_image = "c.img";
  // The same structure is passed again, still with no emulation set. The checks below expect b.img
  // to stay bootable, so this later change must not reach the entry added before it.
  info.not_bootable = 1;
  iso.AddBootEntry(info);
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  // Each entry takes 32 bytes: validation at 0, default at 32, section header at 64, b.img at 96
  // and c.img at 128. From 160 on the sector is unused. In an entry the sector count lies at +6
  // and the image's extent at +8.
  const unsigned char *catalog = Catalog(out);
  EXPECT_EQ(catalog[32], 0x88);
  EXPECT_EQ(catalog[33], 2);
  // The last section header: 80x86, two entries.
  EXPECT_EQ(catalog[64], 0x91);
  EXPECT_EQ(catalog[65], 0);
  EXPECT_EQ(Le16(catalog + 66), 2u);
  EXPECT_EQ(catalog[96], 0x88);
  EXPECT_EQ(catalog[97], 0);
  // No load size was set, so the count comes from the file: 4096 / 512 = 8.
  EXPECT_EQ(Le16(catalog + 102), 8u);
  EXPECT_EQ(Text(out.Sector(Le32(catalog + 104)), 1), "b");
  EXPECT_EQ(catalog[128], 0);  // not bootable
  EXPECT_EQ(Text(out.Sector(Le32(catalog + 136)), 1), "c");
  EXPECT_EQ(Text(catalog + 160, 2048 - 160), std::string(2048 - 160, '\0'));
}

TEST(ISOElTorito, CatalogHoldsSixtyTwoImages) {
  // The validation entry, the default entry, a section header and 61 section entries fill the
  // sector; one more image does not fit.
  for (const unsigned count : {62u, 63u}) {
    SourceTree tree;
    tree.File("n.img", "n");
    TestISOWriter iso;
    CISOFileAPI::eltorito_boot_entry_info info{};
    // Each entry names the same one-byte file, so only the room in the catalog can make the larger
    // count fail.
    info.boot_image = "n.img";
    info.no_emul_boot = 1;
    for (unsigned i = 0; i < count; ++i) iso.AddBootEntry(info);
    MemoryImageStorage out(&iso);
    const bool ok = GenerateInto(iso, tree.WinRoot(), out);
    if (count == 62) {
      ASSERT_TRUE(ok) << LastText(iso.errorTexts);
      const unsigned char *catalog = Catalog(out);
      // The header counts the section entries only, so the default entry is left out: 62 - 1 = 61.
      EXPECT_EQ(Le16(catalog + 66), 61u);
      // The last 32 bytes of the sector, from 2016 on, hold the last section entry, so the catalog
      // is full to its end.
      EXPECT_EQ(catalog[2048 - 32], 0x88);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(LastText(iso.errorTexts), "Too many El Torito boot entries");
    }
  }
}

TEST(ISOElTorito, CatalogInAFolder) {
  SourceTree tree;
  tree.File("boot/isolinux/n.img", std::string(3000, 'n'));
  TestISOWriter iso;
  // The catalog's folder must be one of the source tree; here it exists because n.img lies in it.
  // The catalog file itself is not in the source.
  iso.bootCatalogName = u"boot\\isolinux\\boot.cat";
  CISOFileAPI::eltorito_boot_entry_info info{};
  info.boot_image = "boot\\isolinux\\n.img";
  info.no_emul_boot = 1;
  iso.AddBootEntry(info);
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  EXPECT_EQ(Catalog(out)[0], 1);

  // The image is the same and can be found, so only the catalog's folder can stop this run. The
  // message names the folder without the file name.
  TestISOWriter missing;
  missing.bootCatalogName = u"nowhere\\boot.cat";
  missing.AddBootEntry(info);
  MemoryImageStorage none(&missing);
  EXPECT_FALSE(GenerateInto(missing, tree.WinRoot(), none));
  EXPECT_EQ(LastText(missing.errorTexts), "Can't find the boot catalog directory 'nowhere'!");
}

// The 32-bit sum of the little-endian words of the bytes from 64 on.
uint32_t BootChecksum(const std::string &bytes) {
  std::string padded = bytes;
  // Rounds the size up to a multiple of four with zeros, so that the last bytes are summed too:
  // 5001 becomes 5004.
  padded.resize((padded.size() + 3) & ~size_t(3), '\0');
  uint32_t sum = 0;
  // The sum starts at 64 because the table takes up the bytes before it. That way it is the same
  // for the source and for the copy with the table in it. The unsigned sum simply wraps around at
  // 32 bits.
  for (size_t at = 64; at + 4 <= padded.size(); at += 4)
    sum += Le32(reinterpret_cast<const unsigned char *>(padded.data()) + at);
  return sum;
}

TEST(ISOElTorito, BootInformationTableGoesIntoTheCopy) {
  SourceTree tree;
  std::string image;
  // The step of 7 gives 256 different values before the pattern repeats, so a copy shifted by a
  // few bytes would not compare equal. The 5001 bytes are no multiple of four, which makes the
  // checksum's padding matter.
  for (int i = 0; i < 5001; ++i) image.push_back(char(i * 7 + 3));
  tree.File("isolinux.bin", image);
  TestISOWriter iso;
  CISOFileAPI::eltorito_boot_entry_info info{};
  info.boot_image = "isolinux.bin";
  info.no_emul_boot = 1;
  info.boot_info_table = 1;
  info.load_size = 4;
  iso.AddBootEntry(info);
  // The image starts at sector 32, as a later session would. The numbers in the table and the
  // catalog must then count from the start of the disc, not of the session.
  MemoryImageStorage out(&iso, 32);
  ASSERT_TRUE(GenerateInto(iso, tree.WinRoot(), out)) << LastText(iso.errorTexts);
  // The source file is as it was.
  EXPECT_EQ(ReadBytes(tree.Root() + "/isolinux.bin"), image);
  const unsigned char *entry = Catalog(out, 32 + 17) + 32;
  const unsigned sector = Le32(entry + 8);
  const std::string copy = Text(out.Sector(sector), image.size());
  // Only bytes 8 to 63 may differ from the source. Those 56 bytes are the table: four 32-bit
  // numbers and 40 reserved zero bytes.
  EXPECT_EQ(copy.substr(0, 8), image.substr(0, 8));
  EXPECT_EQ(copy.substr(64), image.substr(64));
  const unsigned char *table = out.Sector(sector) + 8;
  EXPECT_EQ(Le32(table), 32u + 16);  // the primary descriptor of this session
  EXPECT_EQ(Le32(table + 4), sector);
  EXPECT_EQ(Le32(table + 8), 5001u);
  EXPECT_EQ(Le32(table + 12), BootChecksum(image));
  EXPECT_EQ(Text(table + 16, 40), std::string(40, '\0'));
}

TEST(ISOElTorito, BootImageChangedBeforeItsCopyStopsTheRun) {
  // Same size, other bytes: the table's checksum would lie.
  SourceTree tree;
  tree.File("boot.bin", std::string(6000, 'a'));
  TestISOWriter iso;
  CISOFileAPI::eltorito_boot_entry_info info{};
  info.boot_image = "boot.bin";
  info.no_emul_boot = 1;
  info.boot_info_table = 1;
  iso.AddBootEntry(info);
  bool changed = false;
  // The boot record is written before the directories: change the file once the record is out.
  class AfterBootRecord : public MemoryImageStorage {
   public:
    // Takes an action to run once in the middle of a run. It works on the tree and the flag by
    // reference, so both are declared before this object and outlive it.
    AfterBootRecord(CISOFileAPI *owner, std::function<void()> change)
        : MemoryImageStorage(owner), m_Change(std::move(change)) {}
    void DoWrite(unsigned char *data, int size) override {
      // The base class stores the piece first, so the sector count checked next already includes
      // it.
      MemoryImageStorage::DoWrite(data, size);
      if (m_Change && Sectors() > 18) {
        m_Change();
        // Clearing the function makes the change happen only once, although later writes also find
        // more than 18 sectors.
        m_Change = nullptr;
      }
    }
    std::function<void()> m_Change;
  } out(&iso, [&] {
    // 5999 bytes and one more are again 6000, so a comparison of sizes alone would not notice the
    // change.
    tree.File("boot.bin", std::string(5999, 'a') + "b");
    changed = true;
  });
  EXPECT_FALSE(GenerateInto(iso, tree.WinRoot(), out));
  // Proves that the hook ran. Otherwise the run could have failed for some other reason, before
  // the file was changed.
  EXPECT_TRUE(changed);
  EXPECT_NE(LastText(iso.errorTexts).find("changed underneath us!"), std::string::npos)
      << LastText(iso.errorTexts);
}

TEST(ISOElTorito, ReadersSeeTheCatalog) {
  NEED_TOOLS("xorriso", "isoinfo");
  SourceTree tree;
  tree.File("boot/floppy.img", std::string(kFloppy144, 'f'));
  tree.File("boot/loader.bin", std::string(6000, 'l'));
  tree.File("boot/disk.img", HardDiskImage(2, 8, 10));
  tree.File("readme.txt", "read me");
  TestISOWriter iso(1, 1);
  // The order of adding decides the numbers in xorriso's report: the floppy is 1, the loader 2 and
  // the disk 3.
  iso.AddBootFileName("boot\\floppy.img");
  CISOFileAPI::eltorito_boot_entry_info info{};
  info.boot_image = "boot\\loader.bin";
  info.no_emul_boot = 1;
  info.load_size = 4;
  iso.AddBootEntry(info);
  CISOFileAPI::eltorito_boot_entry_info disk{};
  disk.boot_image = "boot\\disk.img";
  disk.hard_disk_boot = 1;
  iso.AddBootEntry(disk);
  const std::string image = tree.Temp("boot.iso");
  ASSERT_TRUE(WriteImageFile(iso, tree.WinRoot(), image)) << LastText(iso.errorTexts);

  int rc = -1;
  const std::string report =
      RunCommand("xorriso -indev " + Q(image) + " -report_el_torito plain 2>&1", &rc);
  EXPECT_EQ(rc, 0) << report;
  // Each entry's emulation, system type, sector count and the image's first sector, where the
  // image's bytes lie.
  const std::string bytes = ReadBytes(image);
  // Each line stops just before the image's sector number, which depends on the layout and is read
  // from the report instead of being fixed here.
  const struct {
    const char *line;
    std::string content;
  } entries[] = {{"El Torito boot img :   1  BIOS  y  fd1.4  0x0000  0x00      1 ",
                  ReadBytes(tree.Root() + "/boot/floppy.img")},
                 {"El Torito boot img :   2  BIOS  y   none  0x0000  0x00      4 ",
                  ReadBytes(tree.Root() + "/boot/loader.bin")},
                 {"El Torito boot img :   3  BIOS  y     hd  0x0000  0x83      1 ",
                  ReadBytes(tree.Root() + "/boot/disk.img")}};
  for (const auto &e : entries) {
    const size_t at = report.find(e.line);
    ASSERT_NE(at, std::string::npos) << e.line << "\n" << report;
    // stoul skips the blanks in front of the number and stops at the first character that is no
    // digit.
    const size_t lba = std::stoul(report.substr(at + std::string(e.line).size()));
    // The reported number counts sectors of 2048 bytes. The whole file is compared, so an image
    // that is cut short or placed wrongly fails as well.
    EXPECT_EQ(bytes.substr(lba * 2048, e.content.size()), e.content) << e.line;
  }
  EXPECT_NE(report.find("Boot record  : El Torito"), std::string::npos);

  const std::string described = RunCommand("isoinfo -d -i " + Q(image) + " 2>&1", &rc);
  EXPECT_EQ(rc, 0);
  for (const char *line : {"El Torito VD version 1 found", "ID 'CUSTREL TESTS'", "Key 55 AA",
                           "Boot media 2 (1.44MB Floppy)", "Bootid 88 (bootable)"})
    EXPECT_NE(described.find(line), std::string::npos) << line << "\n" << described;
}

}  // namespace
