// The layout of an image: the order of its areas, the primary volume descriptor, the path
// tables, directories whose records never straddle a sector, file data on whole sectors, the end
// padding, and the failures that stop a run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/localtime.h"
#include "tests/media/iso_support.h"
#include "tests/support/memory_fs.h"

namespace pf = custrel::platform;

namespace {

using custrel_test::Be16;
using custrel_test::Be32;
using custrel_test::ImageRecord;
using custrel_test::LastText;
using custrel_test::Le16;
using custrel_test::Le32;
using custrel_test::MemoryImageStorage;
using custrel_test::ReadRecords;
using custrel_test::SourceTree;
using custrel_test::TestISOWriter;

// Runs the writer over the tree into memory; true when the run ended normally.
bool Generate(CISOFileAPI &iso, const SourceTree &tree, MemoryImageStorage &out) {
  try {
    // The null third argument stands where the merge tests pass a previous session, so a run made
    // through this helper merges nothing.
    iso.GenerateISOImage(tree.WinRoot().c_str(), &out, nullptr);
  } catch (int) {
    // An int is how a run reports that it stopped. An exception of another type is not caught here
    // and reaches gtest, which fails the test.
    return false;
  }
  return true;
}

// The caller must keep the whole range inside the image, since nothing is checked here; a length
// of zero gives true.
bool AllZero(const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Sector() takes sector numbers of the medium, so 16 is right for an image that starts at sector
// 0. The test of a later session has to read its descriptor at 1016 instead.
const unsigned char *Pvd(const MemoryImageStorage &out) { return out.Sector(16); }

// The root's directory record is embedded in the descriptor at byte 156, with the extent 2 bytes
// into it and the data length 10 bytes into it. These are the bytes 158 and 166 that other tests
// read directly.
std::vector<ImageRecord> RootRecords(const MemoryImageStorage &out) {
  const unsigned char *root = Pvd(out) + 156;
  return ReadRecords(out.Sector(Le32(root + 2)), Le32(root + 10));
}

TEST(ISOLayout, EmptyFolderGivesTheMinimalImage) {
  SourceTree tree;
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(Generate(iso, tree, out)) << LastText(iso.errorTexts);

  // 16 zero sectors, the descriptor, the terminator, a zero sector, two path tables of two
  // sectors each, the root directory, then padding to 48 sectors.
  EXPECT_TRUE(AllZero(out.Sector(0), 16 * 2048));
  const unsigned char *pvd = Pvd(out);
  // A volume descriptor starts with its type byte, then "CD001" and a version byte. Type 1 is the
  // primary descriptor, and type 255 in the next sector ends the set.
  EXPECT_EQ(pvd[0], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(pvd + 1), 5), "CD001");
  EXPECT_EQ(out.Sector(17)[0], 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.Sector(17) + 1), 5), "CD001");
  EXPECT_EQ(out.Sector(17)[6], 1);
  EXPECT_TRUE(AllZero(out.Sector(17) + 7, 2048 - 7));
  EXPECT_TRUE(AllZero(out.Sector(18), 2048));
  // A path table record has 8 fixed bytes, then the identifier, padded to an even length. The
  // root's identifier is one byte, so 8 + 1 + 1 = 10.
  EXPECT_EQ(Le32(pvd + 132), 10u);  // the path table of a root alone
  EXPECT_EQ(Le32(pvd + 140), 19u);
  EXPECT_EQ(Be32(pvd + 148), 21u);
  // Bytes 144 and 152 locate the optional second copies of the two path tables; zero says there
  // are none.
  EXPECT_EQ(Le32(pvd + 144), 0u);
  EXPECT_EQ(Be32(pvd + 152), 0u);
  const unsigned char *root = pvd + 156;
  // A directory record has 33 fixed bytes before its identifier, and the root's identifier is a
  // single zero byte: 33 + 1 = 34.
  EXPECT_EQ(root[0], 34);
  // Sectors 16 to 18 hold the descriptors and the zero sector, 19 and 20 the little-endian table,
  // 21 and 22 the big-endian one, which puts the root directory at 23.
  EXPECT_EQ(Le32(root + 2), 23u);
  EXPECT_EQ(Be32(root + 6), 23u);
  EXPECT_EQ(Le32(root + 10), 2048u);
  // Flag bit 2 marks a directory.
  EXPECT_EQ(root[25], 2);
  EXPECT_EQ(root[32], 1);
  EXPECT_EQ(root[33], 0);

  const std::vector<ImageRecord> records = RootRecords(out);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].identifier, std::string(1, '\0'));
  EXPECT_EQ(records[1].identifier, std::string(1, '\1'));
  // The "." and ".." records are 34 bytes each, so the directory's used part ends at byte 68.
  EXPECT_EQ(records[1].offset + records[1].length, 68u);
  EXPECT_EQ(records[0].extent, 23u);
  // The root has no parent, so its ".." names the root itself.
  EXPECT_EQ(records[1].extent, 23u);
  // The rest of the sector must be zero, because a reader takes a zero length byte as the end of
  // the records in that sector.
  EXPECT_TRUE(AllZero(out.Sector(23) + 68, 2048 - 68));

  // The path tables: one record of the root, little-endian and big-endian.
  const unsigned char *l = out.Sector(19);
  const unsigned char *m = out.Sector(21);
  EXPECT_EQ(l[0], 1);
  EXPECT_EQ(Le32(l + 2), 23u);
  EXPECT_EQ(Le16(l + 6), 1u);
  EXPECT_EQ(l[8], 0);
  EXPECT_EQ(Be32(m + 2), 23u);
  EXPECT_EQ(Be16(m + 6), 1u);
  // The range runs from the end of the single record at byte 10 through the table's second sector,
  // up to where the big-endian table begins.
  EXPECT_TRUE(AllZero(l + 10, 2 * 2048 - 10));

  // 24 + 16 rounded up to 48; the descriptor counts every sector of the image file.
  EXPECT_EQ(out.Sectors(), 48u);
  EXPECT_EQ(Le32(pvd + 80), 48u);
  EXPECT_EQ(Be32(pvd + 84), 48u);
  EXPECT_TRUE(AllZero(out.Sector(24), 24 * 2048));
  EXPECT_EQ(iso.errorTexts.GetSize(), 0);
}

TEST(ISOLayout, DescriptorFieldsAndDates) {
  // 2020-05-06 07:08:09 UTC, in Berlin 09:08:09 with 2 hours (8 quarters) ahead of UTC.
  const int64_t now = 1588748889;
  // The clock counts in units of 100 nanoseconds, hence the factor of ten million from seconds.
  pf::FakeClock clock(now * 10000000);
  std::string savedZone;
  // The zone is remembered together with whether there was one at all, so that the restore can
  // pass null and not an empty name when none was set.
  const bool hadZone = pf::GetTimeZone(savedZone);
  pf::SetTimeZone("Europe/Berlin");
  pf::SetClock(&clock);

  SourceTree tree;
  tree.File("F", "x");
  // 2001-02-03 04:05:06 UTC.
  const std::string file = tree.Root() + "/F";
  // The two entries are the access and the modification time, in that order; the record's date is
  // checked against the second.
  struct timespec times[2] = {{981173106, 0}, {981173106, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  TestISOWriter iso;
  iso.systemId = u"LINUX";
  iso.volumeSetId = u"SET";
  iso.copyrightFileId = u"COPYING";
  iso.abstractFileId = u"ABSTRACT";
  iso.bibliographicFileId = u"BIBLIO";
  MemoryImageStorage out(&iso);
  // The result is kept and asserted after the clock and the zone are put back. A failing
  // ASSERT_TRUE returns from the test at once and would otherwise leave later tests with this zone
  // and with a pointer to a clock that no longer exists.
  const bool ok = Generate(iso, tree, out);
  pf::SetClock(nullptr);
  pf::SetTimeZone(hadZone ? savedZone.c_str() : nullptr);
  ASSERT_TRUE(ok) << LastText(iso.errorTexts);

  const unsigned char *pvd = Pvd(out);
  // Takes the full width of a field, so the comparisons also cover the spaces that fill it up.
  const auto field = [&](int offset, int size) {
    return std::string(reinterpret_cast<const char *>(pvd + offset), size_t(size));
  };
  EXPECT_EQ(field(8, 32), "LINUX" + std::string(27, ' '));
  EXPECT_EQ(field(40, 32), "TESTVOL" + std::string(25, ' '));
  EXPECT_EQ(field(190, 128), "SET" + std::string(125, ' '));
  EXPECT_EQ(field(318, 128), "CUSTREL TESTS" + std::string(115, ' '));
  EXPECT_EQ(field(446, 128), "CUSTREL TESTS" + std::string(115, ' '));
  EXPECT_EQ(field(574, 128), "CUSTREL TESTS" + std::string(115, ' '));
  EXPECT_EQ(field(702, 37), "COPYING" + std::string(30, ' '));
  EXPECT_EQ(field(739, 37), "ABSTRACT" + std::string(29, ' '));
  EXPECT_EQ(field(776, 37), "BIBLIO" + std::string(31, ' '));
  // Each date takes 17 bytes, 16 digits and an offset byte, so the four dates lie at 813, 830, 847
  // and 864. These three are creation, modification and effective date, and the last two digits
  // are hundredths of a second.
  for (int at : {813, 830, 864}) {
    EXPECT_EQ(field(at, 16), "2020050609080900");
    // The offset byte counts quarters of an hour from UTC: two hours are 8.
    EXPECT_EQ(pvd[at + 16], 8);
  }
  // The expiration date is left unset, which is written as sixteen '0' characters and a zero
  // offset byte, not as zero bytes.
  EXPECT_EQ(field(847, 16), std::string(16, '0'));
  EXPECT_EQ(pvd[863], 0);
  EXPECT_EQ(Le16(pvd + 120), 1u);
  EXPECT_EQ(Le16(pvd + 124), 1u);
  // Numbers of this kind are stored twice, little-endian first and then big-endian, so the block
  // size is checked at 128 and again at 130.
  EXPECT_EQ(Le16(pvd + 128), 2048u);
  EXPECT_EQ(Be16(pvd + 130), 2048u);
  EXPECT_EQ(pvd[881], 1);
  // The application's area runs from 883 to 1394 and is filled with spaces; from 1395 on the
  // descriptor is reserved and must be zero.
  EXPECT_EQ(field(883, 512), std::string(512, ' '));
  EXPECT_TRUE(AllZero(pvd + 1395, 2048 - 1395));

  // The root record carries the run's own time; a file's record its modification time, both
  // in local time with the offset from UTC.
  const unsigned char *rootDate = pvd + 156 + 18;
  // A record's date is seven bytes of binary numbers: years since 1900, month, day, hour, minute,
  // second and the quarters of an hour from UTC. 2020 becomes 120.
  EXPECT_EQ(std::vector<int>(rootDate, rootDate + 7), (std::vector<int>{120, 5, 6, 9, 8, 9, 8}));
  const std::vector<ImageRecord> records = RootRecords(out);
  ASSERT_EQ(records.size(), 3u);
  // The record's offset counts from the start of the root directory, and the date lies 18 bytes
  // into the record.
  const unsigned char *fileDate = out.Sector(Le32(pvd + 158)) + records[2].offset + 18;
  // In February Berlin is one hour ahead, so 04:05:06 UTC becomes 05:05:06 with 4 quarters. The
  // offset must be the one in force at the file's date, not the 8 quarters of the run's date in
  // May.
  EXPECT_EQ(std::vector<int>(fileDate, fileDate + 7), (std::vector<int>{101, 2, 3, 5, 5, 6, 4}));
}

TEST(ISOLayout, FileDataOnWholeSectors) {
  SourceTree tree;
  tree.File("a", std::string(2049, 'a'));
  tree.File("b", "");
  tree.File("c", "ccccc");
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(Generate(iso, tree, out)) << LastText(iso.errorTexts);
  const std::vector<ImageRecord> records = RootRecords(out);
  ASSERT_EQ(records.size(), 5u);
  // The identifiers are upper case, get a dot even without an extension, and end with the version
  // ";1".
  EXPECT_EQ(records[2].identifier, "A.;1");
  EXPECT_EQ(records[3].identifier, "B.;1");
  EXPECT_EQ(records[4].identifier, "C.;1");
  // 2049 bytes take two sectors, the second holding one byte and zeros; the empty file has a
  // location and no sector, so the next file starts at that same sector.
  EXPECT_EQ(records[2].extent, 24u);
  EXPECT_EQ(records[2].size, 2049u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.Sector(24)), 2049),
            std::string(2049, 'a'));
  EXPECT_TRUE(AllZero(out.Sector(25) + 1, 2047));
  EXPECT_EQ(records[3].extent, 26u);
  EXPECT_EQ(records[3].size, 0u);
  EXPECT_EQ(records[4].extent, 26u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.Sector(26)), 5), "ccccc");
  EXPECT_EQ(out.Sectors(), 48u);  // 27 + 16 rounded up
}

TEST(ISOLayout, EndPaddingReachesAMultipleOfSixteen) {
  // The file data starts at sector 24; a last extent of 1001 is padded to 1024 (23 sectors),
  // one of 1024 to 1040 (16 sectors).
  const struct {
    unsigned lastExtent;
    unsigned sectors;
  } cases[] = {{1001, 1024}, {1024, 1040}, {25, 48}, {32, 48}};
  // At least 16 sectors of padding are added and the sum is then rounded up to a multiple of 16.
  // So 25 gives 41 and then 48, while 32 gives exactly 48 and needs no rounding.
  for (const auto &c : cases) {
    SourceTree tree;
    // Whole sectors of data make the file end exactly at the wanted extent: for 1001 it fills 977
    // sectors from 24 on.
    tree.File("data", std::string(size_t(c.lastExtent - 24) * 2048, 'd'));
    TestISOWriter iso;
    MemoryImageStorage out(&iso);
    ASSERT_TRUE(Generate(iso, tree, out)) << LastText(iso.errorTexts);
    EXPECT_EQ(out.Sectors(), c.sectors) << "last extent " << c.lastExtent;
    EXPECT_EQ(Le32(Pvd(out) + 80), c.sectors);
    EXPECT_TRUE(AllZero(out.Sector(c.lastExtent), size_t(c.sectors - c.lastExtent) * 2048));
  }
}

TEST(ISOLayout, RecordsNeverStraddleASector) {
  // "." and ".." take 68 bytes, each two-letter folder 36: the 54th folder ends at byte 2012,
  // and the 55th would reach the end of the sector, so it starts the next one.
  SourceTree tree;
  std::vector<std::string> names;
  // Gives AA to AZ, BA to BZ and CA to CD, 26 + 26 + 4 = 56 names. They are made in sorted order,
  // so a record can be compared with the name at the same position.
  for (char a = 'A'; a <= 'C'; ++a)
    for (char b = 'A'; b <= 'Z' && names.size() < 56; ++b) names.push_back({a, b});
  for (const std::string &name : names) tree.Folder(name);
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(Generate(iso, tree, out)) << LastText(iso.errorTexts);
  const std::vector<ImageRecord> records = RootRecords(out);
  ASSERT_EQ(records.size(), 58u);
  for (size_t i = 2; i < records.size(); ++i) {
    EXPECT_EQ(records[i].identifier, names[i - 2]);
    // 33 fixed bytes and a name of two letters make 35, padded to the even length of 36.
    EXPECT_EQ(records[i].length, 36u);
    EXPECT_LE(records[i].offset % 2048 + records[i].length, 2048u);
  }
  // The first two records are "." and "..", so index 55 is the 54th folder, at 68 + 53 * 36 =
  // 1976. The record after it would end exactly at byte 2048, and even that exact fit moves on to
  // the next sector.
  EXPECT_EQ(records[55].offset, 68u + 53 * 36);
  EXPECT_EQ(records[56].offset, 2048u);
  // The length counts whole sectors, although the second one holds just the last two folders, 72
  // bytes.
  EXPECT_EQ(Le32(Pvd(out) + 166), 4096u);  // the root's data length: two sectors
  // Each subfolder's ".." points back at the root.
  for (size_t i = 2; i < records.size(); ++i) {
    const std::vector<ImageRecord> sub = ReadRecords(out.Sector(records[i].extent), 2048);
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_EQ(sub[1].extent, records[0].extent);
  }
}

TEST(ISOLayout, PathTablesAreOrderedByParentAndName) {
  SourceTree tree;
  // The folders are made out of order, so that a table which merely followed their creation would
  // fail.
  tree.Folder("b/y");
  tree.Folder("a/z");
  tree.Folder("a/x");
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(Generate(iso, tree, out)) << LastText(iso.errorTexts);
  const unsigned char *pvd = Pvd(out);
  const unsigned size = Le32(pvd + 132);
  EXPECT_EQ(size, 10u + 5 * 10);
  struct Row {
    std::string name;
    unsigned parent;
    unsigned extent;
  };
  // Walks a table by its size in bytes, as no record marks the end. The extent is at byte 2, the
  // parent's number at byte 6 and the name at byte 8, followed by a pad byte when its length is
  // odd.
  const auto read = [&](const unsigned char *t, bool little) {
    std::vector<Row> rows;
    for (unsigned at = 0; at < size;) {
      const unsigned n = t[at];
      rows.push_back({std::string(reinterpret_cast<const char *>(t + at + 8), n),
                      little ? Le16(t + at + 6) : Be16(t + at + 6),
                      little ? Le32(t + at + 2) : Be32(t + at + 2)});
      at += 8 + n + (n & 1);
    }
    return rows;
  };
  const std::vector<Row> l = read(out.Sector(Le32(pvd + 140)), true);
  const std::vector<Row> m = read(out.Sector(Be32(pvd + 148)), false);
  ASSERT_EQ(l.size(), 6u);
  // A parent is given as the number of its row, counted from 1, and the root is its own parent.
  // Rows are sorted by level, then by parent, then by name: Z under A (row 2) comes before Y under
  // B (row 3), although Y is the smaller name.
  const std::vector<std::pair<std::string, unsigned>> expected = {
      {std::string(1, '\0'), 1}, {"A", 1}, {"B", 1}, {"X", 2}, {"Z", 2}, {"Y", 3}};
  for (size_t i = 0; i < l.size(); ++i) {
    EXPECT_EQ(l[i].name, expected[i].first);
    EXPECT_EQ(l[i].parent, expected[i].second);
    EXPECT_EQ(m[i].name, l[i].name);
    EXPECT_EQ(m[i].parent, l[i].parent);
    EXPECT_EQ(m[i].extent, l[i].extent);
    // Each table row names the sector of the directory whose "." record is there.
    const std::vector<ImageRecord> self = ReadRecords(out.Sector(l[i].extent), 2048);
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(self[0].extent, l[i].extent);
  }
}

TEST(ISOLayout, DeepTreesKeepEveryLevel) {
  // Twelve levels, beyond the eight that ECMA-119 names: nothing is relocated.
  SourceTree tree;
  std::string path;
  for (int level = 1; level <= 12; ++level)
    path += (path.empty() ? "L" : "/L") + std::to_string(level);
  tree.File(path + "/LEAF.TXT", "leaf");
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(Generate(iso, tree, out)) << LastText(iso.errorTexts);
  // From here the test goes down the tree by the extents in the directory records alone, one level
  // for each round.
  unsigned extent = Le32(Pvd(out) + 158);
  for (int level = 1; level <= 12; ++level) {
    const std::vector<ImageRecord> records = ReadRecords(out.Sector(extent), 2048);
    // Each level holds ".", ".." and one child, so a folder moved elsewhere in the tree would
    // change the count or the name found here.
    ASSERT_EQ(records.size(), 3u) << "level " << level;
    EXPECT_EQ(records[2].identifier, "L" + std::to_string(level));
    extent = records[2].extent;
  }
  const std::vector<ImageRecord> leaf = ReadRecords(out.Sector(extent), 2048);
  ASSERT_EQ(leaf.size(), 3u);
  EXPECT_EQ(leaf[2].identifier, "LEAF.TXT;1");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.Sector(leaf[2].extent)), 4), "leaf");
  // A name of two letters takes 8 + 2 = 10 bytes and one of three takes 8 + 3 + 1 = 12, so the
  // total is 136. The file at the bottom adds nothing, as path tables list directories.
  EXPECT_EQ(Le32(Pvd(out) + 132), 10u + 9 * 10 + 3 * 12);  // "L1" to "L9", "L10" to "L12"
}

TEST(ISOLayout, ExtensionsNotYetWrittenFailBeforeAnySector) {
  const struct {
    int joliet;
    int rockRidge;
    const char *text;
  } cases[] = {{1, 0, "Joliet trees cannot be written yet"},
               {0, 1, "Rock Ridge attributes cannot be written yet"}};
  for (const auto &c : cases) {
    SourceTree tree;
    CISOFileAPI iso(u"V", u"I", c.joliet, c.rockRidge);
    MemoryImageStorage out(&iso);
    EXPECT_FALSE(Generate(iso, tree, out));
    EXPECT_EQ(LastText(iso.errorTexts), c.text);
    EXPECT_TRUE(out.m_Bytes.empty());
  }
  SourceTree tree;
  TestISOWriter iso;
  iso.AddBootFileName("boot.img");
  MemoryImageStorage out(&iso);
  EXPECT_FALSE(Generate(iso, tree, out));
  EXPECT_EQ(LastText(iso.errorTexts), "El Torito boot catalogs cannot be written yet");
}

TEST(ISOLayout, MissingFolderFailsTheRun) {
  SourceTree tree;
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  // Calls the writer directly because Generate takes the folder from the tree, and the folder
  // wanted here does not exist.
  EXPECT_THROW(iso.GenerateISOImage(custrel_test::DefaultDrivePath(tree.Temp("missing")).c_str(),
                                    &out, nullptr),
               int);
  EXPECT_NE(LastText(iso.errorTexts).find("cannot open"), std::string::npos);
  EXPECT_TRUE(out.m_Bytes.empty());
}

TEST(ISOLayout, FileTooBigForTheImageStopsTheRun) {
  SourceTree tree;
  // The size is 4294967295 bytes, the largest number that fits the 32-bit length of a directory
  // record, and it is already refused.
  ASSERT_TRUE(tree.Sparse("huge.bin", (uint64_t(4) << 30) - 1));
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  EXPECT_FALSE(Generate(iso, tree, out));
  const std::string text = LastText(iso.errorTexts);
  EXPECT_NE(text.find("huge.bin too big for ISO image: 4294967295"), std::string::npos) << text;
  // The size is found too big before the first sector goes out, so the failed run leaves the
  // storage empty.
  EXPECT_TRUE(out.m_Bytes.empty());
}

// A storage that changes a source file when the image starts to be written, after the scan.
class ChangingStorage : public MemoryImageStorage {
 public:
  ChangingStorage(CISOFileAPI *owner, std::function<void()> change)
      : MemoryImageStorage(owner), m_Change(std::move(change)) {}
  void DoWrite(unsigned char *data, int size) override {
    // The change is made once, before the first data is stored, and then cleared; otherwise every
    // later write would change the file again.
    if (m_Change) {
      m_Change();
      m_Change = nullptr;
    }
    MemoryImageStorage::DoWrite(data, size);
  }
  std::function<void()> m_Change;
};

TEST(ISOLayout, FileThatChangesSizeWhileWrittenFailsTheRun) {
  const struct {
    const char *what;
    std::string after;
  } cases[] = {{"grown", std::string(70000, 'g')},
               {"shrunk", std::string(100, 's')},
               {"emptied", std::string()}};
  for (const auto &c : cases) {
    SourceTree tree;
    tree.File("first.dat", "first");
    tree.File("moving.dat", std::string(40000, 'm'));
    TestISOWriter iso;
    const std::string after = c.after;
    // The lambda refers to the tree and to the new content, and both are declared before the
    // storage and so outlive it.
    ChangingStorage out(&iso, [&] { tree.File("moving.dat", after); });
    try {
      iso.GenerateISOImage(tree.WinRoot().c_str(), &out, nullptr);
      ADD_FAILURE() << c.what << ": the run ended normally";
    } catch (int) {
    }
    const std::string text = LastText(iso.errorTexts);
    // The text gives the size found by the scan, so it is 40000 whichever way the file changed. By
    // then writing has begun, so nothing is said here about the storage being empty, unlike in the
    // failures found earlier.
    EXPECT_NE(text.find("moving.dat changed its size while the image was written (40000 bytes"),
              std::string::npos)
        << c.what << ": " << text;
  }
}

TEST(ISOLayout, LinksToFoldersAreLeftOut) {
  SourceTree tree;
  tree.File("SUB/F.TXT", "f");
  // The link leads back to the folder that holds it, so following it would never end.
  ASSERT_EQ(symlink(".", (tree.Root() + "/SUB/LOOP").c_str()), 0);
  ASSERT_EQ(symlink("F.TXT", (tree.Root() + "/SUB/LINK.TXT").c_str()), 0);
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  ASSERT_TRUE(Generate(iso, tree, out)) << LastText(iso.errorTexts);
  const std::vector<ImageRecord> root = RootRecords(out);
  ASSERT_EQ(root.size(), 3u);
  const std::vector<ImageRecord> sub = ReadRecords(out.Sector(root[2].extent), 2048);
  // The four are ".", "..", F.TXT and LINK.TXT; LOOP has no record.
  ASSERT_EQ(sub.size(), 4u);
  EXPECT_EQ(sub[2].identifier, "F.TXT;1");
  // A link to a file stands for the file.
  EXPECT_EQ(sub[3].identifier, "LINK.TXT;1");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.Sector(sub[3].extent)), 1), "f");
  // Leaving out a link is reported as a message and not as an error, and the run still ends
  // normally.
  ASSERT_EQ(iso.messageTexts.GetSize(), 1);
  EXPECT_NE(LastText(iso.messageTexts).find("Link to a folder left out"), std::string::npos);
}

TEST(ISOLayout, OneWriterRunsAgainAndKeepsItsMessages) {
  SourceTree tree;
  tree.File("one", "1");
  ASSERT_EQ(symlink(".", (tree.Root() + "/LOOP").c_str()), 0);
  TestISOWriter iso;
  for (int run = 1; run <= 2; ++run) {
    // Each run gets a new storage while the writer stays the same, so state left over from the
    // first run would show in the second image's size.
    MemoryImageStorage out(&iso);
    ASSERT_TRUE(Generate(iso, tree, out)) << LastText(iso.errorTexts);
    EXPECT_EQ(out.Sectors(), 48u);
    // The link adds one message in each run and earlier ones are not cleared, so the count equals
    // the number of runs.
    EXPECT_EQ(iso.messageTexts.GetSize(), run);
  }
}

TEST(ISOLayout, LaterSessionIsPlacedFromItsStart) {
  SourceTree tree;
  tree.File("F", "session");
  TestISOWriter iso;
  MemoryImageStorage out(&iso, 1000);
  ASSERT_TRUE(Generate(iso, tree, out)) << LastText(iso.errorTexts);
  // Locations in the image are sectors of the medium: the descriptor is at 1000 + 16, the first
  // path table at 1000 + 19 and the file's data at 1000 + 24.
  const unsigned char *pvd = out.Sector(1016);
  EXPECT_EQ(pvd[0], 1);
  EXPECT_EQ(Le32(pvd + 140), 1019u);
  const std::vector<ImageRecord> records = ReadRecords(out.Sector(Le32(pvd + 158)), 2048);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].extent, 1024u);
  // 1025 + 16 rounded up: the medium ends at 1056; the session holds 56 sectors.
  EXPECT_EQ(out.Sectors(), 56u);
  // Unlike the locations, the size in the descriptor counts the sectors of this session alone.
  EXPECT_EQ(Le32(pvd + 80), 56u);
}

TEST(ISOLayout, ListingWithoutDotEntriesStillGetsThem) {
  // A drive's root folder lists no "." and ".." entries; the file system here lists only files.
  auto &fs = custrel_test::RegisteredFileSystem<custrel_test::MemoryFileSystem>();
  // Emptied first as well as at the end, so that the listing holds just the two entries added
  // here, whatever was registered before.
  fs.Clear();
  fs.folders.insert(fs.Path(u"src"));
  fs.files[fs.Path(u"src\\a.txt")] = "memory";
  TestISOWriter iso;
  MemoryImageStorage out(&iso);
  try {
    iso.GenerateISOImage(fs.Path(u"src").c_str(), &out, nullptr);
  } catch (int) {
    FAIL() << LastText(iso.errorTexts);
  }
  const std::vector<ImageRecord> records = RootRecords(out);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].identifier, std::string(1, '\0'));
  EXPECT_EQ(records[1].identifier, std::string(1, '\1'));
  EXPECT_EQ(records[0].extent, 23u);
  // With no ".." in the listing the writer has to make the record itself, and for the root it must
  // still point at the root.
  EXPECT_EQ(records[1].extent, 23u);
  EXPECT_EQ(records[0].flags, 2u);
  EXPECT_EQ(records[2].identifier, "A.TXT;1");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.Sector(records[2].extent)), 6),
            "memory");
  // The volume sequence number of the records made by the writer itself.
  EXPECT_EQ(Le16(out.Sector(23) + 28), 1u);
  fs.Clear();
}

// The using declarations make these three members public here, so that the test can call them one
// at a time without a whole run.
class FragmentWriter : public TestISOWriter {
 public:
  using CISOFileAPI::FragmentGenerate;
  using CISOFileAPI::FragmentSize;
  using CISOFileAPI::FragmentWrite;
};

TEST(ISOLayout, FragmentsBeyondTheLastAreRefused) {
  FragmentWriter iso;
  for (int value : {15, 99}) {
    // The cast makes values that name no fragment; each of the three calls must answer -1 and add
    // no error text.
    const auto type = static_cast<CISOFileAPI::COutputFragmentType>(value);
    EXPECT_EQ(iso.FragmentSize(type, 0), -1);
    EXPECT_EQ(iso.FragmentGenerate(type), -1);
    EXPECT_EQ(iso.FragmentWrite(type), -1);
  }
  // NoFragment is a valid type that takes no space, so its size is 0 and must not be mixed up with
  // the -1 of a refusal.
  EXPECT_EQ(iso.FragmentSize(CISOFileAPI::NoFragment, 0), 0);
  EXPECT_EQ(iso.errorTexts.GetSize(), 0);
}

TEST(ISOLayout, BootEntriesStayUntilARunEndsNormally) {
  TestISOWriter iso;
  iso.AddBootFileName("first.img");
  // The braces set the fields not named below to zero or null.
  CISOFileAPI::eltorito_boot_entry_info info{};
  info.boot_image = "second.img";
  info.no_emul_boot = 1;
  info.load_size = 4;
  iso.AddBootEntry(info);
  ASSERT_EQ(iso.bootEntries.GetCount(), 2u);
  // The list keeps a position: GetFirst sets it, GetNext moves it on, and GetCurrent reads the
  // entry that GetNext reached. The order of these checks therefore matters.
  EXPECT_STREQ(iso.bootEntries.GetFirst()->boot_image, "first.img");
  EXPECT_EQ(iso.bootEntries.GetFirst()->no_emul_boot, 0);
  EXPECT_STREQ(iso.bootEntries.GetNext()->boot_image, "second.img");
  EXPECT_EQ(iso.bootEntries.GetCurrent()->load_size, 4);
  SourceTree tree;
  MemoryImageStorage out(&iso);
  // The run fails because boot entries are present. They must survive that failure, so both are
  // still counted afterwards.
  EXPECT_FALSE(Generate(iso, tree, out));
  EXPECT_EQ(iso.bootEntries.GetCount(), 2u);
}

}  // namespace
