// The patch database of a file, judged by python3's zlib, and the local patch archive that keeps
// the patch databases of a set.
#include "engine/patchdb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/zipfile.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

using custrel_test::ReadBytes;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// The generator is seeded by the caller, so the same size and seed give the same bytes on each
// run. One draw decides whether a byte is forced to zero, about one time in seven, and a second
// draw gives its value otherwise.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(rng() % 7 == 0 ? 0 : rng());
  return out;
}

// An item that keeps the bytes handed to its volume and the new patch database it is given.
class CKeepingItem : public IPatchCopyItem {
 public:
  // The counter is tested before it is lowered: 0 fails the first call, 1 lets one write through
  // and fails the second, and the default of -1 moves away from zero, so no write fails. A failed
  // write stores nothing, and it leaves the counter at -1, so writes after it would succeed again.
  int WriteStorageFile(const void *data, unsigned int length, int compress, int) override {
    EXPECT_NE(compress, 0);
    if (writesLeft-- == 0) return 0;
    stored.append(static_cast<const char *>(data), length);
    return 1;
  }
  void UpdatePercent(int percent) override { lastPercent = percent; }
  KString GetLocalPatchArchive() override { return KString(archive.c_str()); }
  // A null path is kept as an empty string, so the tests read an empty newPatchDB as "no patch
  // database was handed over".
  void SetNewPatchDatabase(const char16_t *path, const char16_t *name) override {
    newPatchDB = path != nullptr ? path : u"";
    storedName = name != nullptr ? name : u"";
  }
  // The patch database is a file of its own that belongs to the item once handed over. Tests must
  // read it or put it in an archive before the item goes out of scope.
  ~CKeepingItem() override {
    if (!newPatchDB.empty()) CFileAPI::remove_file(newPatchDB.c_str());
  }

  std::u16string archive;
  std::string stored;
  std::u16string newPatchDB;
  std::u16string storedName;
  int lastPercent = -1;
  int writesLeft = -1;  // the writes that succeed before one fails; -1: all
};

// The host form of a Windows-form path under the default drive map.
std::string Narrow(const std::u16string &s) {
  std::string out;
  // A drive prefix is skipped and each backslash turned, so C:\tmp\p becomes /tmp/p. Each unit is
  // cut to one char, which is right for ASCII paths only.
  for (size_t i = (s.size() >= 2 && s[1] == u':') ? 2 : 0; i < s.size(); ++i)
    out.push_back(s[i] == u'\\' ? '/' : static_cast<char>(s[i]));
  return out;
}

// Below 65536 bytes the expected database is empty. Otherwise it is a 16-byte header followed by 8
// bytes for each 2048-byte block, the last block padded with zeros. Both sums start at 0; for
// Adler-32 this differs from zlib's default start of 1, so leaving out the second argument would
// change the sums.
const char kPatchDBScript[] = R"PY(
import sys, zlib, struct
data = open(sys.argv[1], 'rb').read()
out = b''
if len(data) >= 65536:
    head = data[:65536]
    out = struct.pack('<IIII', 1, 2345, zlib.crc32(head, 0), zlib.adler32(head, 0))
    for i in range(0, len(data), 2048):
        block = data[i:i + 2048].ljust(2048, b'\0')
        out += struct.pack('<II', zlib.crc32(block, 0), zlib.adler32(block, 0))
open(sys.argv[2], 'wb').write(out)
)PY";

TEST(PatchDatabase, MatchesAnIndependentComputationAndTheFullCopyIsTheFile) {
  TextTempFolder dir("patchdb");
  ASSERT_TRUE(dir.ok());
  // Sizes around the 65,536-byte head, whole and partial blocks, several chunks.
  for (size_t size : {size_t{0}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000},
                      size_t{131072 * 2 + 2048}}) {
    SCOPED_TRACE(size);
    const std::string data = RandomBytes(size, static_cast<unsigned>(size));
    const std::string source = dir.File("source.dbf");
    ASSERT_TRUE(WriteBytes(source, data));
    CKeepingItem item;
    // No archive exists at this path, so there is no earlier patch database to compare with and
    // the copy has to be a full one.
    item.archive = Wide(dir.File("absent.zip"));
    int differential = -1;
    ASSERT_EQ(
        BackupDatabaseFileWithPatch(Wide(source).c_str(), u"DB\\source.dbf", item, &differential),
        0);
    EXPECT_EQ(differential, 0);
    EXPECT_EQ(item.storedName, u"DB\\source.dbf");
    ASSERT_FALSE(item.newPatchDB.empty());

    // The copy holds the file's own bytes; the pairs are taken over zero-padded blocks.
    EXPECT_TRUE(item.stored == data);
    std::string padded = data;
    // The size is rounded up to whole blocks: 65537 bytes make 33 blocks, or 67584 bytes.
    padded.resize((size + 2047) / 2048 * 2048, '\0');
    // An empty source reports no progress at all, so the percent keeps its initial -1.
    EXPECT_EQ(item.lastPercent, size > 0 ? 100 : -1);

    int rc = -1;
    RunPythonScript(dir, kPatchDBScript, {source, dir.File("expected.pdb")}, &rc);
    ASSERT_EQ(rc, 0);
    const std::string ours = ReadBytes(Narrow(item.newPatchDB));
    // Eight bytes for 2048 is one in 256, so 65537 bytes of source give 16 + 67584 / 256 = 280
    // bytes. Shorter sources still hand over a file, but an empty one, which the usability check
    // below refuses.
    EXPECT_EQ(ours.size(), size < 65536 ? 0u : 16 + padded.size() / 256);
    EXPECT_TRUE(ours == ReadBytes(dir.File("expected.pdb")));
    EXPECT_EQ(IsUsablePatchDatabase(item.newPatchDB.c_str()), size < 65536 ? 0 : 1);
  }
}

TEST(PatchDatabase, WithoutStoredNameNoPatchDatabaseIsMade) {
  TextTempFolder dir("patchdb");
  ASSERT_TRUE(dir.ok());
  const std::string source = dir.File("site.bak");
  ASSERT_TRUE(WriteBytes(source, RandomBytes(70000, 3)));
  CKeepingItem item;
  int differential = -1;
  EXPECT_EQ(BackupDatabaseFileWithPatch(Wide(source).c_str(), nullptr, item, &differential), 0);
  EXPECT_EQ(differential, 0);
  EXPECT_TRUE(item.newPatchDB.empty());
  EXPECT_EQ(item.stored.size(), 70000u);

  // The item is the one from the copy above; only the return code matters here, since the source
  // cannot be opened.
  EXPECT_EQ(
      BackupDatabaseFileWithPatch(Wide(dir.File("missing")).c_str(), u"x", item, &differential),
      HT_PATCH_SOURCE_OPEN);
}

TEST(PatchDatabase, UsabilityTest) {
  TextTempFolder dir("patchdb");
  ASSERT_TRUE(dir.ok());
  // The length is given because the bytes hold NULs, at which a plain C string would end. They are
  // the little-endian numbers 1 and 2345 that begin the header in kPatchDBScript.
  const std::string head("\x01\x00\x00\x00\x29\x09\x00\x00", 8);
  // Usable means that the first 8 bytes match and the size is a multiple of 8: 24 bytes pass, 23
  // do not. The filler of x bytes passes too, so the sums themselves are not judged here.
  const struct {
    std::string bytes;
    int usable;
  } cases[] = {
      {head, 1},
      {head + std::string(16, 'x'), 1},
      {head + std::string(15, 'x'), 0},  // not a multiple of 8
      {std::string(""), 0},
      {std::string("\x02\x00\x00\x00\x29\x09\x00\x00", 8), 0},
      {std::string("\x01\x00\x00\x00\x2a\x09\x00\x00", 8), 0},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(WriteBytes(dir.File("p"), c.bytes));
    EXPECT_EQ(IsUsablePatchDatabase(Wide(dir.File("p")).c_str()), c.usable)
        << custrel_test::HexBytes(c.bytes.data(), c.bytes.size());
  }
  EXPECT_EQ(IsUsablePatchDatabase(Wide(dir.File("none")).c_str()), 0);
}

// What ExtractCurrentPatchDatabase gives for a name: the file's bytes, or "" when refused.
std::string Extracted(const std::string &archive, const char16_t *name) {
  KString path;
  // A refusal must also leave the path empty, so that no caller goes on to use or delete a file
  // that was never extracted.
  if (ExtractCurrentPatchDatabase(Wide(archive).c_str(), name, path) == 0) {
    EXPECT_TRUE(path.IsEmpty());
    return std::string();
  }
  std::string bytes = ReadBytes(Narrow(std::u16string(path)));
  // A successful extraction leaves a file that the caller has to delete.
  CFileAPI::remove_file(path);
  return bytes;
}

TEST(LocalPatchArchive, UpdateReplacesMembersKeepsOthersAndExtractChecksThem) {
  TextTempFolder dir("patchdb");
  ASSERT_TRUE(dir.ok());
  const std::string head("\x01\x00\x00\x00\x29\x09\x00\x00", 8);
  // The random parts are multiples of 8 long, like the header before them; any other length would
  // make extraction refuse the member. The junk below is also 8 bytes, so it is refused for its
  // content and not for its size.
  const std::string a1 = head + RandomBytes(64, 1), b1 = head + RandomBytes(800, 2);
  const std::string a2 = head + RandomBytes(24, 3), bad = std::string("junkjunk");
  ASSERT_TRUE(WriteBytes(dir.File("a1"), a1));
  ASSERT_TRUE(WriteBytes(dir.File("b1"), b1));
  ASSERT_TRUE(WriteBytes(dir.File("a2"), a2));
  ASSERT_TRUE(WriteBytes(dir.File("bad"), bad));
  const std::string archive = dir.File("set.zip");

  KStringArray files, names;
  EXPECT_EQ(UpdateLocalPatchArchive(Wide(archive).c_str(), files, names), 1);  // nothing to put
  EXPECT_FALSE(IsFileExist(Wide(archive).c_str()));

  files.Add(Wide(dir.File("a1")).c_str());
  names.Add(u"ORA\\a.dbf");
  files.Add(Wide(dir.File("b1")).c_str());
  names.Add(u"ORA\\b.dbf");
  // Files and names are paired by index, so both arrays must be filled in step.
  ASSERT_EQ(UpdateLocalPatchArchive(Wide(archive).c_str(), files, names), 1);
  EXPECT_TRUE(Extracted(archive, u"ORA\\a.dbf") == a1);
  EXPECT_TRUE(Extracted(archive, u"ORA\\b.dbf") == b1);

  KStringArray files2, names2;
  files2.Add(Wide(dir.File("a2")).c_str());
  names2.Add(u"ORA\\a.dbf");
  files2.Add(Wide(dir.File("bad")).c_str());
  names2.Add(u"ORA\\c.dbf");
  // The update succeeds although one of its files is junk: contents are judged when a member is
  // extracted, not when it is stored.
  ASSERT_EQ(UpdateLocalPatchArchive(Wide(archive).c_str(), files2, names2), 1);
  EXPECT_TRUE(Extracted(archive, u"ORA\\a.dbf") == a2);
  EXPECT_TRUE(Extracted(archive, u"ORA\\b.dbf") == b1);
  EXPECT_EQ(Extracted(archive, u"ORA\\c.dbf"), "");  // present but unusable
  EXPECT_EQ(Extracted(archive, u"ORA\\d.dbf"), "");  // absent
  EXPECT_EQ(Extracted(dir.File("nothing.zip"), u"ORA\\a.dbf"), "");

  // A failed update leaves no archive behind, so no stale base is used.
  KStringArray files3, names3;
  files3.Add(Wide(dir.File("missing")).c_str());
  names3.Add(u"ORA\\a.dbf");
  EXPECT_EQ(UpdateLocalPatchArchive(Wide(archive).c_str(), files3, names3), 0);
  EXPECT_FALSE(IsFileExist(Wide(archive).c_str()));
  std::vector<std::string> left;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // The full listing shows more than the loss of set.zip: the failed update has left no temporary
  // file beside the sources either.
  EXPECT_EQ(left, (std::vector<std::string>{"a1", "a2", "b1", "bad"}));
}

TEST(PatchDatabase, AFailedVolumeWriteFailsTheCopyAndDropsTheNewPatchDatabase) {
  TextTempFolder dir("patchdb");
  ASSERT_TRUE(dir.ok());
  const std::string source = dir.File("users01.dbf");
  ASSERT_TRUE(WriteBytes(source, RandomBytes(400000, 8)));
  const std::string archive = dir.File("set.zip");
  {
    // The inner block keeps the first item alive until its patch database is in the archive; its
    // destructor deletes the file.
    CKeepingItem first;
    ASSERT_EQ(BackupDatabaseFileWithPatch(Wide(source).c_str(), u"a.dbf", first, nullptr), 0);
    KStringArray files, names;
    files.Add(first.newPatchDB.c_str());
    names.Add(u"a.dbf");
    ASSERT_EQ(UpdateLocalPatchArchive(Wide(archive).c_str(), files, names), 1);
  }
  // The first write of a differential copy is its header; of a full copy its first chunk.
  for (const char16_t *name : {u"a.dbf", u"b.dbf"}) {
    // The archive holds a.dbf but not b.dbf, so the first name gives a differential copy and the
    // second a full one. Each is failed once at its first write and once at its second.
    for (int writesLeft : {0, 1}) {
      CKeepingItem item;
      item.archive = Wide(archive);
      item.writesLeft = writesLeft;
      if (std::u16string(name) == u"a.dbf") {
        // Changes in the first and the third chunk, so that the differential copy writes twice.
        std::string data = ReadBytes(source);
        // Flipping a bit is sure to change the byte, whatever the random data holds, while
        // assigning a fixed value might not. Bytes 10 and 300000 lie in the 2048-byte blocks 0 and
        // 146.
        data[10] ^= 1;
        data[300000] ^= 1;
        ASSERT_TRUE(WriteBytes(dir.File("changed.dbf"), data));
      } else {
        ASSERT_TRUE(WriteBytes(dir.File("changed.dbf"), ReadBytes(source)));
      }
      int differential = -1;
      EXPECT_EQ(BackupDatabaseFileWithPatch(Wide(dir.File("changed.dbf")).c_str(), name, item,
                                            &differential),
                HT_VOLUME_NOT_WRITTEN);
      EXPECT_TRUE(item.newPatchDB.empty());
    }
  }
}

TEST(LocalPatchArchive, WorkersExtractAtTheSameTime) {
  TextTempFolder dir("patchdb");
  ASSERT_TRUE(dir.ok());
  const std::string head("\x01\x00\x00\x00\x29\x09\x00\x00", 8);
  KStringArray files, names;
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    // The members differ in content and length, from 8008 to 20416 bytes, so a worker that
    // received another worker's file, or part of one, would fail the comparison.
    contents.push_back(head + RandomBytes(8 * (1000 + i * 517), 20 + i));
    const std::string file = dir.File("p" + std::to_string(i));
    ASSERT_TRUE(WriteBytes(file, contents.back()));
    files.Add(Wide(file).c_str());
    names.Add(Wide("DB\\f" + std::to_string(i) + ".dbf").c_str());
  }
  const std::string archive = dir.File("set.zip");
  ASSERT_EQ(UpdateLocalPatchArchive(Wide(archive).c_str(), files, names), 1);
  // Each worker touches only its own element, so no lock is needed. This holds for int elements,
  // but not for vector<bool>, which packs its flags together.
  std::vector<int> good(4, 0);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the workers, which are joined before the counts are read.
    workers.emplace_back([&, t] {
      const std::u16string name = Wide("DB\\f" + std::to_string(t) + ".dbf");
      for (int round = 0; round < 10; ++round)
        if (Extracted(archive, name.c_str()) == contents[t]) ++good[t];
    });
  }
  for (auto &w : workers) w.join();
  EXPECT_EQ(good, (std::vector<int>{10, 10, 10, 10}));
}

}  // namespace
