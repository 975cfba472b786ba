// The patch engine. Every made patch is applied twice, by the engine and by a python3 applier
// that reads the file with the format's python reader, and both results are judged by cmp.
#include "archive/patch.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "archive/patch_search.h"
#include "archive/unzfile.h"
#include "support/drive_path.h"
#include "support/mixed_data.h"
#include "support/patch_support.h"
#include "support/text_tools.h"

namespace {

using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;
using BlockDB = CPatchAPIBlockDatabaseFile;

using custrel_test::Bytes;
using custrel_test::Crc;
using custrel_test::Path;

// Builds pairs of old and new file contents, makes a patch between them, applies it and checks
// that the new bytes come back. The pair functions draw from a seeded generator, and kPairs joins
// them with file extensions. The PatchTest fixture wraps the engine's calls: Make takes either the
// previous version or the signature file that Signature writes, then Apply or PythonApply rebuilds
// the new version and SameBytes compares. Other tests cover jobs that fail and must leave old
// files alone, the rules for extensions, the search for moved data and the buffer window used in
// comparing.
std::string Random(std::mt19937 &rng, size_t size) {
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(rng());
  return out;
}

// ---- generated pairs ----

struct Pair {
  // v0 is the previous version, v1 the new one.
  std::string v0, v1;
};

Pair Inserts(std::mt19937 &rng) {
  Pair p{custrel_test::MixedBytes(rng, 300000), ""};
  p.v1 = p.v0;
  // Each insert adds 1 to 300 bytes at a position in the string as it has grown so far, so later
  // edits can land inside earlier ones.
  for (int i = 0; i < 40; ++i) p.v1.insert(rng() % p.v1.size(), Random(rng, 1 + rng() % 300));
  return p;
}

Pair Deletions(std::mt19937 &rng) {
  Pair p{custrel_test::MixedBytes(rng, 300000), ""};
  p.v1 = p.v0;
  // The position stays more than 400 bytes before the end, so a cut is never shortened by it.
  // Forty cuts take at most 16,000 bytes, which keeps the subtraction far from 0.
  for (int i = 0; i < 40; ++i) p.v1.erase(rng() % (p.v1.size() - 400), 1 + rng() % 400);
  return p;
}

Pair MovedBlocks(std::mt19937 &rng) {
  // The 20,000-byte ranges at 10000 and 50000 swap; the rest keeps its offset, and the length
  // stays 200,000.
  Pair p{Random(rng, 200000), ""};
  // Two blocks change places, and one moves far ahead.
  p.v1 = p.v0.substr(0, 10000) + p.v0.substr(50000, 20000) + p.v0.substr(30000, 20000) +
         p.v0.substr(10000, 20000) + p.v0.substr(70000, 100000) + p.v0.substr(170000, 30000);
  return p;
}

Pair Scattered(std::mt19937 &rng) {
  Pair p{Random(rng, 400000), ""};
  p.v1 = p.v0;
  // About one byte in a hundred changes and the length does not. A position may be drawn twice or
  // get its old value back, so 4,000 is the upper limit of changes.
  for (int i = 0; i < 4000; ++i) p.v1[rng() % p.v1.size()] = static_cast<char>(rng());
  return p;
}

Pair LongShift(std::mt19937 &rng) {
  Pair p{Random(rng, 100000), ""};
  // The rest of the file moves by 6,000 bytes, which is more than the 4,000 that GetCmpSize
  // returns.
  p.v1 = p.v0.substr(0, 30000) + Random(rng, 6000) + p.v0.substr(30000);
  return p;
}

Pair CutTail(std::mt19937 &rng) {
  Pair p{Random(rng, 150000), ""};
  p.v1 = p.v0.substr(0, 123457);
  // The flipped bit keeps v1 from being a plain prefix of v0, so the patch needs a change near the
  // start as well as the cut.
  p.v1[5] ^= 1;
  return p;
}

Pair AddedTail(std::mt19937 &rng) {
  Pair p{Random(rng, 150000), ""};
  // The whole of v0 is the start of v1, so the new data lies past the old end.
  p.v1 = p.v0 + Random(rng, 54321);
  return p;
}

Pair Equal(std::mt19937 &rng) {
  // One string serves both sides; two draws would give different data.
  const std::string same = Random(rng, 77777);
  return {same, same};
}

// Elements in braces are evaluated left to right, so the previous version is drawn first whatever
// the compiler.
Pair Unrelated(std::mt19937 &rng) { return {Random(rng, 250000), Random(rng, 180000)}; }

Pair BothEmpty(std::mt19937 &) { return {"", ""}; }
Pair FromEmpty(std::mt19937 &rng) { return {"", Random(rng, 9000)}; }
Pair ToEmpty(std::mt19937 &rng) { return {Random(rng, 9000), ""}; }

// Applying reads the previous version in pieces of 1 MiB: changes right at, before and after
// the ends of those pieces, and records that span them.
Pair AroundMebibytes(std::mt19937 &rng) {
  constexpr size_t kMiB = size_t(1) << 20;
  // The extra 4,321 bytes leave room for the 3,000-byte replace that starts just before the third
  // MiB ends.
  Pair p{custrel_test::MixedBytes(rng, 3 * kMiB + 4321), ""};
  p.v1 = p.v0;
  // From the back, so that the positions still name bytes of the previous version.
  for (size_t at :
       {3 * kMiB + 1, 3 * kMiB - 1, 2 * kMiB, 2 * kMiB - 50, kMiB + 2, kMiB, kMiB - 1}) {
    // 1 MiB leaves 1 when divided by 3, so the positions get all three edits: kMiB - 1 an insert,
    // kMiB an erase and 2 * kMiB a replace.
    switch (at % 3) {
      case 0: p.v1.insert(at, Random(rng, 7)); break;
      case 1: p.v1.erase(at, 90); break;
      default: p.v1.replace(at, 3000, Random(rng, 3000)); break;
    }
  }
  // XOR with a value other than 0 changes the byte, though a position drawn twice gets its old
  // value back.
  for (int i = 0; i < 300; ++i) p.v1[rng() % p.v1.size()] ^= 0x11;
  return p;
}

Pair TextLines(std::mt19937 &rng) {
  std::string v0, v1;
  for (int i = 0; i < 6000; ++i) {
    const std::string line =
        "line " + std::to_string(i) + " of the catalog " + std::to_string(rng() % 1000) + "\r\n";
    v0 += line;
    if (i % 97 == 0) v1 += "changed " + std::to_string(i) + "\r\n";
    if (i % 131 != 0) v1 += line;
  }
  return {v0, v1};
}

// The extension is part of the case because the engine picks the kind of file from it, and that
// decides how it searches.
struct PairCase {
  const char *name;
  const char *extension;
  Pair (*make)(std::mt19937 &);
};

// Some generators return under other extensions, so that each kind of file meets shifted or
// changed data. The upper-case .CPP also goes through the choice by extension.
const PairCase kPairs[] = {
    {"inserts", ".bin", Inserts},
    {"deletions", ".bin", Deletions},
    {"moved", ".bin", MovedBlocks},
    {"scattered", ".bin", Scattered},
    {"long shift", ".bin", LongShift},
    {"cut tail", ".bin", CutTail},
    {"added tail", ".bin", AddedTail},
    {"equal", ".bin", Equal},
    {"unrelated", ".bin", Unrelated},
    {"both empty", ".bin", BothEmpty},
    {"from empty", ".bin", FromEmpty},
    {"to empty", ".bin", ToEmpty},
    {"text", ".txt", TextLines},
    {"cpp", ".CPP", Inserts},
    {"psd", ".psd", LongShift},
    {"doc", ".doc", Deletions},
    {"xls", ".xls", TextLines},
    {"dbf", ".dbf", Inserts},
    {"ora", ".ora", Scattered},
    {"no extension", "", MovedBlocks},
    {"around the ends of MiB reads", ".bin", AroundMebibytes},
};

// Googletest builds a new fixture for each test, so each one works in a folder of its own and can
// reuse names such as v0 and p.patch.
class PatchTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a folder.
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  std::string File(const std::string &name) const { return dir.File(name); }

  // cmp's verdict on two files.
  static bool SameBytes(const std::string &a, const std::string &b) {
    // cmp exits with 0 for equal files, 1 for different ones and 2 for trouble, so a missing file
    // counts as different. The quotes below hold as long as a path has no single quote in it.
    int rc = -1;
    custrel_test::RunShellLine("cmp -s '" + a + "' '" + b + "'", &rc);
    return rc == 0;
  }

  // The python3 applier's verdict on a patch applied to a previous version, written to out.
  std::string PythonApply(const std::string &previous, const std::string &patch,
                          const std::string &out) {
    int rc = -1;
    // Two scripts share the work: the reader turns the patch into lines of text, and the applier
    // builds the new version from the previous one and those lines. No code of the engine takes
    // part.
    const std::string lines =
        custrel_test::RunPythonScript(dir, custrel_test::kPythonReader, {patch}, &rc);
    EXPECT_EQ(rc, 0) << lines;
    const std::string linesPath = File("reader.txt");
    WriteBytes(linesPath, lines);
    std::string verdict = custrel_test::RunPythonScript(dir, custrel_test::kPythonApplier,
                                                        {previous, linesPath, out}, &rc);
    EXPECT_EQ(rc, 0) << verdict;
    while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
    // The trailing newlines are gone, so that callers can compare with a plain "ok".
    return verdict;
  }

  // A block-signature file of the data, its blocks cut afresh at split (the blocks of a new file
  // past the previous version's end start there).
  std::string Signature(const std::string &name, const std::string &data,
                        size_t split = std::string::npos) {
    const std::string path = File(name);
    BlockDB db;
    EXPECT_NE(db.Create(Path(path).c_str()), 0);
    // The default split becomes the data's size: the first write takes everything and the second
    // writes 0 bytes, which must succeed too.
    split = std::min(split, data.size());
    EXPECT_EQ(db.WriteData(Bytes(data), static_cast<DWORD>(split)), 1);
    EXPECT_EQ(db.WriteData(Bytes(data) + split, static_cast<DWORD>(data.size() - split)), 1);
    // The CRC covers the whole data, not the last write, and a job that sees only the signature
    // takes the previous version's CRC from here.
    EXPECT_EQ(db.Close(Crc(data)), 1);
    return path;
  }

  // Makes the patch from v0 (or from its block-signature file) to v1 with the whole job.
  CPatchCode Make(const std::string &previousPath, const std::string &newPath,
                  const std::string &patchPath, DWORD &records, KString &blockFile) {
    // The second argument is the in-place flag, which has no part in making a patch.
    CPatchPreviousVersionNormalFile previous(Path(previousPath).c_str(), 0);
    CPatch patch;
    return patch.CreatePatch(&previous, Path(newPath).c_str(), Path(patchPath).c_str(), records,
                             blockFile);
  }

  CPatchCode Apply(const std::string &previousPath, const std::string &patchPath,
                   const std::string &target, int inPlace = 0) {
    // With inPlace set, callers pass the previous version's own path as the target.
    CPatchPreviousVersionNormalFile previous(Path(previousPath).c_str(), inPlace);
    CPatch patch;
    return patch.ApplyPatch(&previous, Path(patchPath).c_str(), Path(target).c_str());
  }

  // The names in the folder (to see that nothing was left behind).
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
      out.push_back(e.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted before a test compares
    // the list.
    std::sort(out.begin(), out.end());
    return out;
  }

  static void RemoveHost(const KString &path) {
    // The path is empty when the job compared bytes and so wrote no signature file.
    if (!path.IsEmpty()) {
      EXPECT_EQ(CFileAPI::remove_file(path), 0);
    }
  }

  TextTempFolder dir{"custrel_patch"};
};

TEST_F(PatchTest, ByteComparisonRoundTripsEveryPairAndKind) {
  for (const PairCase &c : kPairs) {
    SCOPED_TRACE(c.name);
    // The same seed for each case keeps its data independent of the cases before it.
    std::mt19937 rng(1234);
    const Pair pair = c.make(rng);
    const std::string v0 = File(std::string("v0") + c.extension),
                      v1 = File(std::string("v1") + c.extension);
    const std::string patch = File("p.patch"), out = File("out"), pyOut = File("py.out");
    ASSERT_TRUE(WriteBytes(v0, pair.v0) && WriteBytes(v1, pair.v1));
    // Starts at a wrong value, so that the count of 0 for equal files must come from the job.
    DWORD records = 99;
    KString blockFile;
    ASSERT_EQ(Make(v0, v1, patch, records, blockFile), PATCH_CODE_CREATED);
    EXPECT_TRUE(blockFile.IsEmpty());
    // Holds for two cases, the equal pair and the pair of empty files; their patch is the bare
    // header.
    if (pair.v0 == pair.v1) {
      EXPECT_EQ(records, 0u);
      // Both CRC fields name the file, so that the patch applies to it.
      EXPECT_EQ(ReadBytes(patch).size(), CPatchAPIFile::kHeaderSize);
    }
    EXPECT_EQ(Apply(v0, patch, out), PATCH_CODE_APPLIED);
    EXPECT_TRUE(SameBytes(out, v1));
    EXPECT_EQ(PythonApply(v0, patch, pyOut), "ok");
    EXPECT_TRUE(SameBytes(pyOut, v1));
  }
}

TEST_F(PatchTest, AZipEntryServesAsThePreviousVersion) {
  std::mt19937 rng(77);
  const Pair pair = Inserts(rng);
  ASSERT_TRUE(WriteBytes(File("v0"), pair.v0) && WriteBytes(File("v1"), pair.v1));
  // python3's zipfile deflates the previous version into an archive.
  int rc = -1;
  custrel_test::RunPythonScript(
      dir,
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.write(sys.argv[2], 'v0')\n",
      {File("v0.zip"), File("v0")}, &rc);
  ASSERT_EQ(rc, 0);
  // Both entry objects below read through this archive object, so it has to outlive them.
  CUnzFile zip;
  ASSERT_EQ(zip.Open(Path(File("v0.zip")).c_str()), 1);
  unz_file_info_s info;
  // The archive has a single entry, and it is the current one right after Open.
  ASSERT_EQ(zip.GetCurrentFileInfo(&info), 0);
  DWORD records = 0;
  KString blockFile;
  {
    // The inner scope ends this entry before a second one is made on the same archive for
    // applying.
    CPatchPreviousVersionCompressedFile entry(&zip, info);
    CPatch patch;
    ASSERT_EQ(patch.CreatePatch(&entry, Path(File("v1")).c_str(), Path(File("p")).c_str(), records,
                                blockFile),
              PATCH_CODE_CREATED);
  }
  // Shows that the job saw the forty inserts and did not take the entry for an equal file.
  EXPECT_GT(records, 0u);
  CPatchPreviousVersionCompressedFile entry(&zip, info);
  CPatch patch;
  EXPECT_EQ(patch.ApplyPatch(&entry, Path(File("p")).c_str(), Path(File("out")).c_str()),
            PATCH_CODE_APPLIED);
  EXPECT_TRUE(SameBytes(File("out"), File("v1")));
}

TEST_F(PatchTest, SmallEditsMakeSmallPatchesButDatabasesSkipTheSearch) {
  std::mt19937 rng(7);
  const std::string base = Random(rng, 200000);
  // Ten bytes go in at the middle, which moves the 100,000 bytes after them.
  const std::string edited = base.substr(0, 100000) + "0123456789" + base.substr(100000);
  struct {
    const char *extension;
    bool small;
  } kinds[] = {{".bin", true}, {".txt", true}, {".psd", true}, {".dbf", false}};
  for (const auto &k : kinds) {
    SCOPED_TRACE(k.extension);
    const std::string v0 = File(std::string("a") + k.extension),
                      v1 = File(std::string("b") + k.extension);
    ASSERT_TRUE(WriteBytes(v0, base) && WriteBytes(v1, edited));
    DWORD records = 0;
    KString blockFile;
    ASSERT_EQ(Make(v0, v1, File("p"), records, blockFile), PATCH_CODE_CREATED);
    const size_t size = ReadBytes(File("p")).size();
    // A search that finds the shift stores little more than the ten new bytes. Without it, almost
    // all of the 100,000 moved bytes differ from what stood at their offset.
    if (k.small) {
      EXPECT_LT(size, 200u);
    } else {
      // Without the search every byte after the insertion is replaced.
      EXPECT_GT(size, 100000u);
    }
    EXPECT_EQ(Apply(v0, File("p"), File("out")), PATCH_CODE_APPLIED);
    EXPECT_TRUE(SameBytes(File("out"), v1));
  }
}

TEST_F(PatchTest, BlockMethodRoundTripsAndWritesTheNewSignature) {
  std::mt19937 rng(99);
  // Five whole blocks of 4,096 bytes and a short one of 1,000, 21,480 bytes in all.
  const std::string base = Random(rng, 5 * 4096 + 1000);
  std::string changed = base;
  // This is byte 7 of the third block, at offset 8199, so one block differs.
  changed[4096 * 2 + 7] ^= 0x55;
  struct {
    const char *name;
    std::string v1;
  } cases[] = {
      {"equal", base},
      {"one block", changed},
      {"100 bytes short of the last block", base.substr(0, base.size() - 100)},
      {"shorter by blocks", base.substr(0, 4096 + 5)},
      {"longer", base + Random(rng, 9000)},
      {"empty", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string v0 = File("v0"), v1 = File("v1"), patch = File("p.patch"), out = File("out");
    ASSERT_TRUE(WriteBytes(v0, base) && WriteBytes(v1, c.v1));
    // Handing Make a signature file in place of the data is what selects the block method.
    const std::string sig = Signature("v0.sig", base);
    DWORD records = 0;
    KString blockFile;
    ASSERT_EQ(Make(sig, v1, patch, records, blockFile), PATCH_CODE_CREATED);
    ASSERT_FALSE(blockFile.IsEmpty());
    // The new block-signature file describes v1.
    const std::string sigOfV1 = ReadBytes(Signature("v1.sig", c.v1, base.size()));
    {
      CPatchPreviousVersionNormalFile written(blockFile, 0);
      // The buffer is one byte larger than the expected file, so a file that is too long shows as
      // a different size. A negative result from ReadFull becomes an empty string.
      std::string got(sigOfV1.size() + 1, '\0');
      got.resize(
          static_cast<size_t>(std::max(0, written.ReadFull(reinterpret_cast<BYTE *>(got.data()),
                                                           static_cast<int>(got.size())))));
      EXPECT_EQ(got, sigOfV1);
    }
    EXPECT_EQ(CFileAPI::remove_file(blockFile), 0);
    // Equal files must give no records, and each of the other cases must give at least one.
    EXPECT_EQ(records == 0, c.v1 == base);
    EXPECT_EQ(Apply(v0, patch, out), PATCH_CODE_APPLIED);
    EXPECT_TRUE(SameBytes(out, v1));
    EXPECT_EQ(PythonApply(v0, patch, File("py.out")), "ok");
    // And in place: the file itself becomes v1.
    EXPECT_EQ(Apply(v0, patch, v0, 1), PATCH_CODE_APPLIED);
    // v0 now holds the new bytes, so this step comes last; the next case writes base back.
    EXPECT_TRUE(SameBytes(v0, v1));
  }
}

TEST_F(PatchTest, BlockMethodRecordsAShortLastBlockAsReplaceAndSkip) {
  std::mt19937 rng(5);
  const std::string base = Random(rng, 3 * 4096);
  // The last block keeps 3,996 of its 4,096 bytes.
  const std::string v1 = base.substr(0, base.size() - 100);
  ASSERT_TRUE(WriteBytes(File("v1"), v1));
  CPatchPreviousVersionNormalFile previous(Path(Signature("v0.sig", base)).c_str(), 0);
  CPatch patch;
  CPatchAPIFile::CHeader header;
  CPatchBlockList list;
  KString blockFile;
  // This form of CreatePatch hands back the header and the records instead of writing a patch
  // file.
  ASSERT_EQ(patch.CreatePatch(&previous, Path(File("v1")).c_str(), PATCH_MODE_BLOCKS, header, list,
                              blockFile),
            PATCH_CODE_CREATED);
  RemoveHost(blockFile);
  // The changed block becomes a replace of 3,996 bytes at 8192, and the 100 old bytes left over
  // become a skip at 12188.
  ASSERT_EQ(list.GetSize(), 2u);
  const CPatchBlock *replace = list.GetFirst();
  EXPECT_EQ(replace->GetType(), PATCH_BLOCK_REPLACE);
  EXPECT_EQ(replace->GetOffset(), 2 * 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(replace->GetData()), replace->GetLen()),
            v1.substr(2 * 4096));
  // GetNext goes on from where GetFirst left the list, so the order of the two calls matters.
  const CPatchBlock *skip = list.GetNext();
  EXPECT_EQ(skip->GetType(), PATCH_BLOCK_SKIP);
  EXPECT_EQ(skip->GetOffset(), 3 * 4096 - 100);
  EXPECT_EQ(skip->GetLen(), 100u);
  // The job was given the signature alone, so this CRC can only come from what Signature stored in
  // Close.
  EXPECT_EQ(header.dwPrevCRC, Crc(base));
  EXPECT_EQ(header.dwNewCRC, Crc(v1));
  list.Release();
}

TEST_F(PatchTest, ANewFileFarLongerIsNotSuitedForEitherMethod) {
  // A sparse new file, 200,000,001 bytes longer than an empty previous version.
  ASSERT_TRUE(WriteBytes(File("v0"), ""));
  ASSERT_TRUE(WriteBytes(File("v1"), ""));
  // resize_file extends the file without writing its bytes, which keeps a 200 MB case quick.
  std::filesystem::resize_file(File("v1"), 200000001);
  // The first path leads to the byte comparison and the second to the block method.
  const std::string previous[] = {File("v0"), Signature("v0.sig", "")};
  for (const std::string &p : previous) {
    DWORD records = 0;
    KString blockFile;
    EXPECT_EQ(Make(p, File("v1"), File("p"), records, blockFile), PATCH_CODE_NOT_SUITED);
    EXPECT_TRUE(blockFile.IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(File("p")));
  }
}

TEST_F(PatchTest, AJobWhosePatchCannotBeWrittenLeavesNoFiles) {
  std::mt19937 rng(21);
  const Pair pair = Inserts(rng);
  ASSERT_TRUE(WriteBytes(File("v0"), pair.v0) && WriteBytes(File("v1"), pair.v1));
  // One path for each method, since the block method has a second output file to clean up.
  const std::string previous[] = {File("v0"), Signature("v0.sig", pair.v0)};
  for (const std::string &p : previous) {
    SCOPED_TRACE(p);
    DWORD records = 0;
    KString blockFile;
    // A folder that is a file: the patch cannot be created.
    EXPECT_EQ(Make(p, File("v1"), File("v1/p.patch"), records, blockFile), PATCH_CODE_FAILED);
    // The new block-signature file went with the patch that could not be written.
    EXPECT_TRUE(blockFile.IsEmpty());
  }
  // Just the three inputs remain, so neither a patch nor a temporary file was left in the folder.
  EXPECT_EQ(Names(), (std::vector<std::string>{"v0", "v0.sig", "v1"}));
}

TEST_F(PatchTest, FailedApplicationsLeaveThePreviousVersionAsItWas) {
  std::mt19937 rng(3);
  const Pair shifted = Inserts(rng);  // records that need a temporary file in place
  std::string blocks = shifted.v0;
  blocks[100] ^= 1;  // records that are rewritten where they lie
  ASSERT_TRUE(WriteBytes(File("v0"), shifted.v0) && WriteBytes(File("keep"), shifted.v0));
  ASSERT_TRUE(WriteBytes(File("v1"), shifted.v1) && WriteBytes(File("v1b"), blocks));
  // The same length as v0, so that the records still fit and the CRC is what tells the files
  // apart.
  ASSERT_TRUE(WriteBytes(File("other"), Random(rng, shifted.v0.size())));
  DWORD records = 0;
  KString blockFile;
  ASSERT_EQ(Make(File("v0"), File("v1"), File("shift.patch"), records, blockFile),
            PATCH_CODE_CREATED);
  ASSERT_EQ(
      Make(Signature("v0.sig", shifted.v0), File("v1b"), File("block.patch"), records, blockFile),
      PATCH_CODE_CREATED);
  RemoveHost(blockFile);

  // A damaged copy of each: a byte of a record's data, and a cut.
  for (const char *name : {"shift", "block"}) {
    std::string bytes = ReadBytes(File(std::string(name) + ".patch"));
    std::string flipped = bytes;
    // Flipping a bit keeps the file's length, so the patch still reads as whole and the damage
    // shows in the CRC of the result.
    flipped[flipped.size() - 2] ^= 0x40;
    WriteBytes(File(std::string(name) + ".flipped"), flipped);
    // With three bytes gone the last record's data ends early, which is a read error rather than a
    // CRC mismatch.
    WriteBytes(File(std::string(name) + ".cut"), bytes.substr(0, bytes.size() - 3));
  }
  struct {
    const char *name;
    const char *previous;
    const char *patch;
    CPatchCode code;
  } cases[] = {
      {"wrong previous version", "other", "shift.patch", PATCH_CODE_APPLIED_CRC_DIFFERS},
      {"wrong previous version, block records", "other", "block.patch",
       PATCH_CODE_APPLIED_CRC_DIFFERS},
      {"damaged data", "v0", "shift.flipped", PATCH_CODE_APPLIED_CRC_DIFFERS},
      {"damaged data, block records", "v0", "block.flipped", PATCH_CODE_APPLIED_CRC_DIFFERS},
      {"cut patch", "v0", "shift.cut", PATCH_CODE_IO_ERROR},
      {"cut patch, block records", "v0", "block.cut", PATCH_CODE_IO_ERROR},
      {"missing patch", "v0", "none.patch", PATCH_CODE_CANNOT_OPEN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because the cases use different previous versions.
    const std::string before = ReadBytes(File(c.previous));
    // To a new target: none is left behind.
    EXPECT_EQ(Apply(File(c.previous), File(c.patch), File("new")), c.code);
    // The target is written before its CRC can be judged, so a failed job has to remove it.
    EXPECT_FALSE(std::filesystem::exists(File("new")));
    // In place: the file keeps its bytes.
    EXPECT_EQ(Apply(File(c.previous), File(c.patch), File(c.previous), 1), c.code);
    EXPECT_EQ(ReadBytes(File(c.previous)), before);
  }
  // Names are checked after all the cases, so a temporary file left by one of them would still
  // show.
  for (const std::string &name : Names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(PatchTest, AWriteThatFailsInPlaceIsUndone) {
  std::mt19937 rng(11);
  const std::string base = Random(rng, 64 * 1024);
  std::string blocks = base + Random(rng, 200000);  // a replace and a long tail
  blocks[10] ^= 1;
  // 300,000 new bytes at offset 1000 shift the rest, so the result can't be written over the old
  // bytes as it is read.
  const Pair shifted{base, base.substr(0, 1000) + Random(rng, 300000) + base.substr(1000)};
  struct {
    const char *name;
    std::string v1;
    // True takes the block method through a signature file, false the byte comparison.
    bool fromSignature;
  } cases[] = {{"rewritten where it lies", blocks, true},
               {"through a temporary file", shifted.v1, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteBytes(File("v0"), base) && WriteBytes(File("v1"), c.v1));
    DWORD records = 0;
    KString blockFile;
    const std::string from = c.fromSignature ? Signature("v0.sig", base) : File("v0");
    ASSERT_EQ(Make(from, File("v1"), File("p.patch"), records, blockFile), PATCH_CODE_CREATED);
    RemoveHost(blockFile);
    // No file of this process may grow past the previous version's length and a little.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // SIGXFSZ would end the process by default. When it is ignored, a write past the limit fails
    // with an error that the engine can handle.
    auto handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = old;
    // The limit is 65536 + 4096 = 69,632 bytes, and both new versions are far longer, so writing
    // starts well and fails partway. Only the soft limit goes down, so that it can be raised
    // again.
    low.rlim_cur = base.size() + 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const CPatchCode code = Apply(File("v0"), File("p.patch"), File("v0"), 1);
    // The limit and the handler hold for the whole process, so they go back before any check can
    // write output or files.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, handler);
    EXPECT_EQ(code, PATCH_CODE_IO_ERROR);
    // Bytes that were already overwritten must be back, and whatever was added at the end must be
    // gone.
    EXPECT_EQ(ReadBytes(File("v0")), base);
    // Given room, the same patch applies.
    EXPECT_EQ(Apply(File("v0"), File("p.patch"), File("v0"), 1), PATCH_CODE_APPLIED);
    EXPECT_TRUE(SameBytes(File("v0"), File("v1")));
  }
  for (const std::string &name : Names()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST_F(PatchTest, RecordListsApplyInMemoryWithTheirCrcChecked) {
  const std::string v0 = "0123456789abcdef";
  ASSERT_TRUE(WriteBytes(File("v0"), v0));
  struct {
    const char *name;
    bool rightNewCrc;
    CPatchCode code;
  } cases[] = {{"no records, the copy's CRC", true, PATCH_CODE_APPLIED},
               {"no records, another CRC", false, PATCH_CODE_APPLIED_CRC_DIFFERS}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CPatchAPIFile::CHeader header;
    header.dwPrevCRC = Crc(v0);
    // Flipping one bit gives a CRC that the copy can't have.
    header.dwNewCRC = c.rightNewCrc ? Crc(v0) : Crc(v0) ^ 1;
    // With no records the result is a plain copy of v0, so the new CRC alone decides the outcome.
    CPatchBlockList list;
    CPatchPreviousVersionNormalFile previous(Path(File("v0")).c_str(), 0);
    CPatch patch;
    EXPECT_EQ(patch.ApplyPatch(&previous, Path(File("copy")).c_str(), header, list), c.code);
    EXPECT_EQ(std::filesystem::exists(File("copy")), c.code == PATCH_CODE_APPLIED);
    if (c.code == PATCH_CODE_APPLIED) {
      EXPECT_EQ(ReadBytes(File("copy")), v0);
    }
    // Removes the copy of the first case, which would otherwise make the second case find a file.
    // A missing file is no error here.
    std::filesystem::remove(File("copy"));
  }
}

TEST_F(PatchTest, HostileRecordsFailWithoutTouchingThePreviousVersion) {
  const std::string v0 = "0123456789abcdef";
  ASSERT_TRUE(WriteBytes(File("v0"), v0));
  struct Record {
    PatchBlockType type;
    int64_t offset;
    std::string data;
  };
  const std::string four = "WXYZ";
  struct {
    const char *name;
    std::vector<Record> records;
    // Tells where a case has to fail: true when ReadFile must refuse the offset, false when the
    // file reads well and applying it must fail.
    bool refusedOnReading;
  } cases[] = {
      {"an offset below 0", {{PATCH_BLOCK_REPLACE, -3, four}}, true},
      {"a range past the largest offset", {{PATCH_BLOCK_REPLACE, INT64_MAX - 1, four}}, true},
      {"overlapping replaces",
       {{PATCH_BLOCK_REPLACE, 2, four}, {PATCH_BLOCK_REPLACE, 4, four}},
       false},
      {"a skip past the end", {{PATCH_BLOCK_SKIP, 12, std::string(40, 's')}}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CPatchBlockList list;
    for (const Record &r : c.records) {
      // A skip carries no bytes; its string just supplies the length. The skip of 40 at offset 12
      // would end at 52 in a 16-byte file.
      const bool skip = r.type == PATCH_BLOCK_SKIP;
      ASSERT_EQ(list.Add(r.type, r.offset, skip ? nullptr : Bytes(r.data),
                         static_cast<int>(r.data.size()), 0),
                1);
    }
    CPatchAPIFile::CHeader header;
    header.dwPrevCRC = Crc(v0);
    header.dwNewCRC = 0x12345678;
    // Writing succeeds even for the offsets out of range, so the refusal is left to the reader.
    ASSERT_EQ(CPatchAPIFile::CreatePatchFile(header, list, Path(File("hostile")).c_str()), 1);
    // Emptied first, so that the list then holds just what ReadFile puts in it.
    list.Release();
    CPatchAPIFile reader;
    ASSERT_NE(reader.Open(Path(File("hostile")).c_str(), 1), 0);
    EXPECT_EQ(reader.ReadFile(header, list), c.refusedOnReading ? 0 : 1);
    EXPECT_EQ(reader.GetLastError(), c.refusedOnReading
                                         ? CPatchAPIFile::FILE_ERROR_OFFSET_OUT_OF_RANGE
                                         : CPatchAPIFile::FILE_ERROR_NONE);
    reader.Close();
    list.Release();
    // Both ways of applying are tried, since in place the file at risk is the previous version
    // itself.
    for (int inPlace : {0, 1}) {
      const CPatchCode code =
          Apply(File("v0"), File("hostile"), inPlace ? File("v0") : File("new"), inPlace);
      EXPECT_NE(code, PATCH_CODE_APPLIED);
      EXPECT_EQ(ReadBytes(File("v0")), v0);
      EXPECT_FALSE(std::filesystem::exists(File("new")));
    }
  }
}

TEST(PatchFileKinds, ExtensionsChooseKindMethodAndExclusion) {
  // The table also has near misses: a dot in a folder name, as in a.doc\file, is no extension, and
  // .txt2 is not .txt.
  struct {
    const char16_t *path;
    CPatch::PatchFileTypes kind;
    int block;
    int excluded;
  } cases[] = {
      {u"C:\\a\\notes.TXT", CPatch::PATCH_FILE_TEXT, 1, 0},
      {u"C:\\a\\x.htm", CPatch::PATCH_FILE_TEXT, 1, 0},
      {u"C:\\a\\x.html", CPatch::PATCH_FILE_TEXT, 1, 0},
      {u"C:\\a\\x.h", CPatch::PATCH_FILE_TEXT, 1, 0},
      {u"C:\\a\\x.pl", CPatch::PATCH_FILE_TEXT, 1, 0},
      {u"C:\\a\\x.cpp", CPatch::PATCH_FILE_TEXT, 1, 0},
      {u"C:\\a\\x.psd", CPatch::PATCH_FILE_PSD, 1, 0},
      {u"C:\\a\\x.Doc", CPatch::PATCH_FILE_DOC, 0, 0},
      {u"C:\\a\\x.xls", CPatch::PATCH_FILE_XLS, 0, 0},
      {u"C:\\a\\x.dbf", CPatch::PATCH_FILE_DATABASE, 1, 0},
      {u"C:\\a\\x.ora", CPatch::PATCH_FILE_DATABASE, 1, 0},
      {u"C:\\a\\x.DBX", CPatch::PATCH_FILE_DATABASE, 1, 0},
      {u"C:\\a\\archive.ZIP", CPatch::PATCH_FILE_BINARY, 1, 1},
      {u"C:\\a\\x.tar.gz", CPatch::PATCH_FILE_BINARY, 1, 1},
      {u"C:\\a\\x.jpeg", CPatch::PATCH_FILE_BINARY, 1, 1},
      {u"C:\\a\\x.ocx", CPatch::PATCH_FILE_BINARY, 1, 1},
      {u"C:\\a\\x.exe", CPatch::PATCH_FILE_BINARY, 1, 1},
      {u"C:\\a\\noextension", CPatch::PATCH_FILE_BINARY, 1, 0},
      {u"C:\\a.doc\\file", CPatch::PATCH_FILE_BINARY, 1, 0},
      {u"C:\\a\\x.txt2", CPatch::PATCH_FILE_BINARY, 1, 0},
  };
  for (const auto &c : cases) {
    // The paths are plain ASCII, so cutting each char16_t down to a char keeps the text readable.
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    EXPECT_EQ(CPatch::DeterminateFileTypes(c.path), c.kind);
    EXPECT_EQ(CPatch::IsBlockModeFile(c.path), c.block);
    EXPECT_EQ(CPatch::IsExcludeFile(c.path), c.excluded);
  }
  // The host's hooks decide when they are set.
  CPatch::lpBlockModeFunc = [](const char16_t *) { return 7; };
  // 7 and 3 are not answers of the built-in rules in the table, so they show that the hook's value
  // is passed on unchanged.
  CPatch::lpExcludeFunc = [](const char16_t *) { return 3; };
  EXPECT_EQ(CPatch::IsBlockModeFile(u"C:\\x.doc"), 7);
  EXPECT_EQ(CPatch::IsExcludeFile(u"C:\\x.txt"), 3);
  // The hooks are static members and would stay set for later tests in the process. The last check
  // sees the built-in answer for .doc return.
  CPatch::lpBlockModeFunc = nullptr;
  CPatch::lpExcludeFunc = nullptr;
  EXPECT_EQ(CPatch::IsBlockModeFile(u"C:\\x.doc"), 0);
}

// The indexed search for moved data takes the pair that the walk over every pair takes first,
// so that patches stay what they were.
TEST(PatchMovedDataSearch, IndexFindsThePairTheWalkFindsFirst) {
  std::mt19937 rng(42);
  // One index serves all the rounds, so anything left over from an earlier search would show as a
  // wrong pair.
  custrel::patchsearch::CPairIndex index;
  int found = 0;
  for (int round = 0; round < 3000; ++round) {
    // Small alphabets make matches, large ones make them rare.
    const unsigned alphabet = 2 + rng() % (round % 3 == 0 ? 254 : 6);
    const int limit = 1 + static_cast<int>(rng() % 300);
    std::string p(limit + 5, '\0'), n(limit + 5, '\0');
    for (char &c : p) c = static_cast<char>('a' + rng() % alphabet);
    for (char &c : n) c = static_cast<char>('a' + rng() % alphabet);
    if (round % 5 == 0) n = p;  // equal windows: only the pairs off the diagonal outside text
    for (bool text : {false, true}) {
      int wa = -1, wb = -1, ia = -1, ib = -1;
      const bool walk =
          custrel::patchsearch::FindPairByWalk(Bytes(p), Bytes(n), limit, text, wa, wb);
      const bool indexed = index.Find(Bytes(p), Bytes(n), limit, text, ia, ib);
      // The positions are compared only when a pair was found; without one they carry no meaning.
      ASSERT_EQ(walk, indexed) << round;
      if (walk) {
        ++found;
        ASSERT_EQ(wa, ia) << round;
        ASSERT_EQ(wb, ib) << round;
      }
    }
  }
  // Of 6,000 searches more than 1,000 must find a pair, so the test can't pass on two searches
  // that agree on finding nothing.
  EXPECT_GT(found, 1000);
}

TEST(PatchProcessInfo, WindowsPositionsAndTheCrcOfWhatWasPassed) {
  CPatchProcessInfo info(250000);
  EXPECT_EQ(CPatchProcessInfo::GetRealBufLen(), 100000u);
  EXPECT_EQ(CPatchProcessInfo::GetCmpSize(), 4000u);
  EXPECT_EQ(info.GetReadLen(0), 100000);
  // The length to read is the buffer's size or what is left of the file: 250000 - 200000 gives
  // 50000.
  EXPECT_EQ(info.GetReadLen(200000), 50000);
  for (DWORD i = 0; i < 6000; ++i) info.GetBuffer()[i] = static_cast<BYTE>(i * 7);
  info.SetFilled(6000);
  // 6,000 bytes are filled, but one comparison takes at most 4,000.
  EXPECT_EQ(info.GetReadBytes(), 4000u);
  info.MoveBufPos(1500);
  // CalcCRC covers the bytes passed since its last call, here the first 1,500.
  EXPECT_EQ(info.CalcCRC(0), patch_crc32(0, info.GetBuffer(), 1500));
  EXPECT_EQ(info.GetRead(), 1500);
  EXPECT_EQ(info.GetLeft(), 4500u);
  // 4,500 bytes are left, still more than one comparison takes.
  EXPECT_EQ(info.GetReadBytes(), 4000u);
  info.MoveBufPos(4500);
  EXPECT_EQ(info.GetEndPos(info.GetPos(), 100), 0u);
  // The second call starts at byte 1500, where the first one stopped, and takes the 4,500 bytes
  // passed since then.
  EXPECT_EQ(info.CalcCRC(0), patch_crc32(0, info.GetBuffer() + 1500, 4500));
  // Everything filled has been passed, so nothing is left to compare until the buffer is filled
  // again.
  EXPECT_EQ(info.GetReadBytes(), 0u);
  EXPECT_EQ(info.GetReadLen(0), 100000);
}

}  // namespace
