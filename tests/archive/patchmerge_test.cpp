// Merging chains of patch files. A merged patch is applied to the first version by the engine
// and by the python3 applier (through the format's python reader), and cmp judges the results.
#include "archive/patchmerge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/compress.h"
#include "archive/patch.h"
#include "support/drive_path.h"
#include "support/patch_support.h"
#include "support/text_tools.h"

namespace {

using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

using custrel_test::Bytes;
using custrel_test::Crc;
using custrel_test::Path;

struct Rec {
  int type;
  int64_t offset;
  std::string data;     // empty for a skip
  // Left at 0 by the insert and replace helpers, so compare and print through Length() and not
  // through this field.
  uint64_t length = 0;  // a skip's length
  // Compares Length() because a walked insert has the field filled in while one from the helper
  // has 0; comparing the fields would make equal records differ.
  bool operator==(const Rec &o) const {
    return type == o.type && offset == o.offset && data == o.data && Length() == o.Length();
  }
  uint64_t Length() const { return type == PATCH_BLOCK_SKIP ? length : data.size(); }
};

std::ostream &operator<<(std::ostream &out, const Rec &r) {
  return out << "{type " << r.type << ", offset " << r.offset << ", length " << r.Length()
             << ", data \"" << r.data << "\"}";
}

Rec Insert(int64_t offset, const std::string &data) { return {PATCH_BLOCK_INSERT, offset, data}; }
Rec Replace(int64_t offset, const std::string &data) { return {PATCH_BLOCK_REPLACE, offset, data}; }
Rec Skip(int64_t offset, uint64_t length) { return {PATCH_BLOCK_SKIP, offset, "", length}; }

std::vector<Rec> Walk(CPatchBlockList &list) {
  std::vector<Rec> out;
  for (CPatchBlock *b = list.GetFirst(); b != nullptr; b = list.GetNext()) {
    // The length is set for every type here, also where Length() takes it from the data.
    Rec r{b->GetType(), b->GetOffset(), "", b->GetLen()};
    if (b->GetData() != nullptr)
      r.data.assign(reinterpret_cast<const char *>(b->GetData()), b->GetLen());
    out.push_back(r);
  }
  return out;
}

// A small alphabet makes short byte sequences repeat throughout the data, so the patch maker meets
// many chance matches; with 256 they are rare.
std::string Random(std::mt19937 &rng, size_t size, unsigned alphabet = 256) {
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(rng() % alphabet);
  return out;
}

// A few inserts, deletions and overwrites at random places.
std::string Edit(std::mt19937 &rng, std::string s) {
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < edits; ++i) {
    // The end of the string is a possible place too, so edits can append. An empty string gets 0,
    // though the modulus would be 1 there anyway.
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    const size_t n = 1 + rng() % 700;
    // erase and replace cut the stretch they remove at the end of the string, but replace still
    // puts in all n bytes, so an overwrite near the end makes the string longer.
    switch (rng() % 3) {
      case 0: s.insert(at, Random(rng, n, 4)); break;
      case 1: s.erase(at, n); break;
      default: s.replace(at, n, Random(rng, n, 4)); break;
    }
  }
  return s;
}

// Changes spread over the whole file, as a day's work on a document or a database leaves them:
// every few KB a run of bytes is inserted, taken out or overwritten.
std::string Scatter(std::mt19937 &rng, const std::string &s) {
  std::string out;
  out.reserve(s.size() + s.size() / 50);
  size_t at = 0;
  while (at < s.size()) {
    // Keeps 1,000 to 30,999 bytes between two changes, or what is left. At least one byte is taken
    // each time, so the loop ends.
    const size_t keep = std::min<size_t>(s.size() - at, 1000 + rng() % 30000);
    out.append(s, at, keep);
    at += keep;
    const size_t n = 1 + rng() % 3000;
    switch (rng() % 3) {
      case 0: out += Random(rng, n, 4); break;
      // A deletion may move past the end; the loop condition then stops before anything is copied
      // from there.
      case 1: at += n; break;
      default:
        out += Random(rng, n, 4);
        at += n;
        break;
    }
  }
  return out;
}

class PatchMergeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  // File gives the path for python, the shell and the standard library; Win gives the same file in
  // the form the engine's interface takes.
  std::string File(const std::string &name) const { return dir.File(name); }
  KString Win(const std::string &name) const { return KString(Path(File(name)).c_str()); }

  // A patch file of the records with the CRC-32 values of the two versions.
  void WritePatch(const std::string &name, const std::vector<Rec> &records, DWORD prev,
                  DWORD next) {
    CPatchBlockList list;
    for (const Rec &r : records) {
      // A failed ASSERT leaves just this helper, not the test that called it. Merging is off, so
      // overlapping and neighbouring records reach the writer as the test lists them.
      ASSERT_EQ(list.Add(static_cast<PatchBlockType>(r.type), r.offset,
                         r.type == PATCH_BLOCK_SKIP ? nullptr : Bytes(r.data),
                         static_cast<int>(r.Length()), 0),
                1);
    }
    CPatchAPIFile::CHeader header;
    header.dwPrevCRC = prev;
    header.dwNewCRC = next;
    ASSERT_EQ(CPatchAPIFile::CreatePatchFile(header, list, Path(File(name)).c_str()), 1);
    list.Release();
  }

  // The patch from one version to the next, made by the engine.
  void MakePatch(const std::string &name, const std::string &from, const std::string &to,
                 bool blocks = false) {
    // Both versions go to fixed names that the next call overwrites; only the patch keeps a name
    // of its own.
    ASSERT_TRUE(WriteBytes(File("from.bin"), from) && WriteBytes(File("to.bin"), to));
    std::string previous = File("from.bin");
    // The block method: the older version is written into a block database, closed with that
    // version's CRC-32, and the patch is then made from the database in place of the file.
    if (blocks) {
      CPatchAPIBlockDatabaseFile db;
      ASSERT_NE(db.Create(Path(File("from.sig")).c_str()), 0);
      ASSERT_EQ(db.WriteData(Bytes(from), static_cast<DWORD>(from.size())), 1);
      ASSERT_EQ(db.Close(Crc(from)), 1);
      previous = File("from.sig");
    }
    CPatchPreviousVersionNormalFile source(Path(previous).c_str(), 0);
    CPatch patch;
    DWORD records = 0;
    KString blockFile;
    ASSERT_EQ(patch.CreatePatch(&source, Path(File("to.bin")).c_str(), Path(File(name)).c_str(),
                                records, blockFile),
              PATCH_CODE_CREATED);
    // Creating a patch may hand back the name of a block file. It is deleted here, so that a long
    // loop doesn't gather them in the folder.
    if (!blockFile.IsEmpty()) {
      EXPECT_EQ(CFileAPI::remove_file(blockFile), 0);
    }
  }

  std::vector<Rec> ReadRecords(const std::string &name, CPatchAPIFile::CHeader &header) {
    CPatchAPIFile file;
    CPatchBlockList list;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return one.
    EXPECT_NE(file.Open(Path(File(name)).c_str(), 1), 0);
    EXPECT_EQ(file.ReadFile(header, list), 1);
    std::vector<Rec> out = Walk(list);
    list.Release();
    return out;
  }

  // Applies the patch file to v0 with the engine and (unless left out) with python; both must
  // give want.
  void ExpectApplies(const std::string &patch, const std::string &v0, const std::string &want,
                     bool python = true) {
    ASSERT_TRUE(WriteBytes(File("v0"), v0) && WriteBytes(File("want"), want));
    CPatchPreviousVersionNormalFile previous(Path(File("v0")).c_str(), 0);
    CPatch engine;
    EXPECT_EQ(engine.ApplyPatch(&previous, Path(File(patch)).c_str(), Path(File("ours")).c_str()),
              PATCH_CODE_APPLIED);
    int rc = -1;
    // cmp exits with 0 only if the files are equal in length and bytes, a judgement that doesn't
    // depend on the engine's own CRC-32 check.
    custrel_test::RunShellLine("cmp -s '" + File("ours") + "' '" + File("want") + "'", &rc);
    EXPECT_EQ(rc, 0);
    if (!python) return;
    // Two scripts in a row: the reader turns the patch into text lines, and the applier builds the
    // new version from v0 and those lines. No engine code takes part, so a mistake shared by the
    // engine's writer and reader would show here.
    const std::string lines =
        custrel_test::RunPythonScript(dir, custrel_test::kPythonReader, {File(patch)}, &rc);
    ASSERT_EQ(rc, 0) << lines;
    WriteBytes(File("lines"), lines);
    const std::string verdict = custrel_test::RunPythonScript(
        dir, custrel_test::kPythonApplier, {File("v0"), File("lines"), File("python")}, &rc);
    EXPECT_EQ(verdict, "ok\n");
    custrel_test::RunShellLine("cmp -s '" + File("python") + "' '" + File("want") + "'", &rc);
    EXPECT_EQ(rc, 0);
  }

  struct MergeCase {
    const char *name;
    std::string v0;
    std::vector<Rec> first;
    std::string v1;
    std::vector<Rec> second;
    std::string v2;
    // States the exact records, not just the outcome, so a change in how pieces are split or
    // joined shows even if the patch still applies.
    std::vector<Rec> merged;  // in any order; compared in the order of offset and type
  };

  // Both patches apply on their own; merged they give the records expected, which apply to v0.
  void ExpectMerges(const MergeCase &c) {
    SCOPED_TRACE(c.name);
    // The new CRC-32 of the first patch is the previous one of the second; merging needs this link
    // between them.
    WritePatch("first", c.first, Crc(c.v0), Crc(c.v1));
    WritePatch("second", c.second, Crc(c.v1), Crc(c.v2));
    // Applying each patch alone first checks the case itself: a mistake in v1 or v2 fails here and
    // isn't taken for a merge error.
    ExpectApplies("first", c.v0, c.v1);
    ExpectApplies("second", c.v1, c.v2);
    KStringArray files;
    files.Add(Win("first"));
    files.Add(Win("second"));
    CMergePatchFilesAPI merge;
    CPatchAPIFile::CHeader header;
    CPatchBlockList list;
    ASSERT_EQ(merge.Do(files, header, list), PATCH_CODE_MERGED);
    std::vector<Rec> want = c.merged;
    // The merged list is walked by offset and type. The stable sort keeps expected records that
    // agree in both in the order the case gives.
    std::stable_sort(want.begin(), want.end(), [](const Rec &a, const Rec &b) {
      return a.offset != b.offset ? a.offset < b.offset : a.type < b.type;
    });
    EXPECT_EQ(Walk(list), want);
    EXPECT_EQ(header.dwPrevCRC, Crc(c.v0));
    EXPECT_EQ(header.dwNewCRC, Crc(c.v2));
    // The header and list from the merge are written as they are, so the file that gets applied is
    // the result just compared.
    ASSERT_EQ(CPatchAPIFile::CreatePatchFile(header, list, Path(File("merged")).c_str()), 1);
    list.Release();
    ExpectApplies("merged", c.v0, c.v2);
  }

  TextTempFolder dir{"custrel_patchmerge"};
};

TEST_F(PatchMergeTest, AChainOfFourVersionsMergesIntoOnePatch) {
  // A fixed seed gives the same versions on every run, so a failure can be repeated.
  std::mt19937 rng(2024);
  std::vector<std::string> v = {Random(rng, 120000)};
  for (int i = 0; i < 3; ++i) v.push_back(Edit(rng, v.back()));
  // The middle patch comes from the block method.
  MakePatch("p1", v[0], v[1]);
  MakePatch("p2", v[1], v[2], true);
  MakePatch("p3", v[2], v[3]);
  KStringArray files;
  for (const char *name : {"p1", "p2", "p3"}) files.Add(Win(name));
  CMergePatchFilesAPI merge;
  // This form of Do writes the merged file itself, where the form used in ExpectMerges hands back
  // the header and list.
  ASSERT_EQ(merge.Do(files, Path(File("merged")).c_str()), PATCH_CODE_MERGED);
  CPatchAPIFile::CHeader header;
  // Only the header is wanted: it must span the chain, from the first version's CRC-32 to the last
  // one's.
  ReadRecords("merged", header);
  EXPECT_EQ(header.dwPrevCRC, Crc(v[0]));
  EXPECT_EQ(header.dwNewCRC, Crc(v[3]));
  ExpectApplies("merged", v[0], v[3]);
}

TEST_F(PatchMergeTest, MergedPairsOfRandomEditsApplyToTheFirstVersion) {
  for (unsigned seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The size can be 0, so an empty first version may occur. Even seeds use four byte values, odd
    // ones all 256.
    const std::string v0 = Random(rng, rng() % 5000, seed % 2 == 0 ? 4 : 256);
    const std::string v1 = Edit(rng, v0), v2 = Edit(rng, v1);
    // Every fifth first patch and every seventh second patch come from the block method, so seeds
    // 35, 70 and 105 merge two of that kind.
    MakePatch("a", v0, v1, seed % 5 == 0);
    MakePatch("b", v1, v2, seed % 7 == 0);
    KStringArray files;
    files.Add(Win("a"));
    files.Add(Win("b"));
    CMergePatchFilesAPI merge;
    ASSERT_EQ(merge.Do(files, Path(File("merged")).c_str()), PATCH_CODE_MERGED);
    // python3 (a slow start) judges every tenth; the engine checks both CRC-32 values on all.
    ExpectApplies("merged", v0, v2, seed % 10 == 0);
    // Stops at the first failing seed, which the trace names, instead of repeating similar
    // failures for the rest.
    if (HasFailure()) break;
  }
}

TEST_F(PatchMergeTest, RecordsOfTheSecondPatchSplitAtTheStretchesOfTheFirst) {
  const std::string v0 = "0123456789";
  // In the first case the replace at 6 covers "bc56" of v1. "bc" came from the insert, so "XY"
  // joins it as "aXY"; "56" is old data, so "ZW" replaces it at 5. In the second, "ad" stands for
  // four old bytes: an insert of two and a skip of four. In the third, 2, 5 and 6 go from v1 while
  // 3 and 4 are already gone, which leaves three neighbouring skips that are not joined.
  const MergeCase cases[] = {
      {"a replace partly inside an insert and partly in copied data",
       v0,
       {Insert(5, "abc")},
       "01234abc56789",
       {Replace(6, "XYZW")},
       "01234aXYZW789",
       {Insert(5, "aXY"), Replace(5, "ZW")}},
      {"a replace shortened by a skip",
       v0,
       {Replace(2, "abcd")},
       "01abcd6789",
       {Skip(3, 2)},
       "01ad6789",
       {Insert(2, "ad"), Skip(2, 4)}},
      {"a skip across a skip of the first",
       v0,
       {Skip(3, 2)},
       "01256789",
       {Skip(2, 3)},
       "01789",
       {Skip(2, 1), Skip(3, 2), Skip(5, 2)}},
      {"an insert into a replace keeps the replace whole",
       v0,
       {Replace(4, "ab")},
       "0123ab6789",
       {Insert(5, "Q")},
       "0123aQb6789",
       {Insert(4, "aQb"), Skip(4, 2)}},
      {"an insert at the end",
       v0,
       {Replace(0, "x")},
       "x123456789",
       {Insert(10, "END")},
       "x123456789END",
       {Insert(10, "END"), Replace(0, "x")}},
  };
  for (const MergeCase &c : cases) ExpectMerges(c);
}

// A replace of the second that reaches from copied data into a replace of the first gives
// pieces at two offsets; they join into one record that keeps every piece.
TEST_F(PatchMergeTest, PiecesOfOneReplaceAtTwoOffsetsJoinWhole) {
  // In the first case "XYZ" covers the copied bytes 2 and 3 and the "a" at 4. "XY" belongs to
  // offset 2, and "Z" with the remaining "bcdef" to offset 4; joined they are eight bytes from 2
  // to the end. In the second, "D" lies behind the three new bytes and must survive the joining,
  // and the skip at 4 stays a record of its own.
  const MergeCase cases[] = {
      {"a replace from copied data into a longer replace",
       "0123456789",
       {Replace(4, "abcdef")},
       "0123abcdef",
       {Replace(2, "XYZ")},
       "01XYZbcdef",
       {Replace(2, "XYZbcdef")}},
      {"a replace from copied data that ends inside a replace followed by a skip",
       "81538",
       {Replace(2, "BD"), Skip(4, 1)},
       "81BD",
       {Replace(0, "XQK")},
       "XQKD",
       {Replace(0, "XQKD"), Skip(4, 1)}},
  };
  for (const MergeCase &c : cases) ExpectMerges(c);
}

// Patches of other writers may hold records that overlap: records apply one after the other,
// each from where the one before left off. Their chains merge into patches that apply.
TEST_F(PatchMergeTest, ChainsWithOverlappingRecordsMergeIntoPatchesThatApply) {
  // No merged records are listed, because here it counts that the result applies and not how it is
  // cut. In the last case the skip of 2 to 6 comes first, so the replace at 4 begins at 6 and
  // takes "wft"; the insert at 6 then follows at 9, giving "dx" + "XZC" + "X" + "q".
  struct {
    const char *name;
    std::string v0;
    std::vector<Rec> first;
    std::string v1;
    std::vector<Rec> second;
    std::string v2;
  } cases[] = {
      {"an insert inside the range of a replace",
       "eshd",
       {Insert(0, "IOKR")},
       "IOKReshd",
       {Replace(3, "UJF"), Insert(4, "OQG")},
       "IOKUJFOQGhd"},
      {"a skip and a replace at one offset",
       "tkvrxbzvsns",
       {Insert(5, "Q"), Skip(6, 3)},
       "tkvrxQbns",
       {Skip(0, 1), Replace(0, "WLVRH")},
       "WLVRHbns"},
      {"a replace and an insert inside a skip, then a skip under a replace",
       "dxfdyywftq",
       {Skip(2, 4), Insert(6, "X"), Replace(4, "XZC")},
       "dxXZCXq",
       {Replace(0, "U"), Skip(0, 5)},
       "Uq"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WritePatch("first", c.first, Crc(c.v0), Crc(c.v1));
    WritePatch("second", c.second, Crc(c.v1), Crc(c.v2));
    // The given patches are checked with the engine alone; the merged one below goes through
    // python as well.
    ExpectApplies("first", c.v0, c.v1, false);
    ExpectApplies("second", c.v1, c.v2, false);
    KStringArray files;
    files.Add(Win("first"));
    files.Add(Win("second"));
    CMergePatchFilesAPI merge;
    ASSERT_EQ(merge.Do(files, Path(File("merged")).c_str()), PATCH_CODE_MERGED);
    ExpectApplies("merged", c.v0, c.v2);
  }
}

// Random files of a few hundred KB, each changed in scattered places a few times over, the
// patches made by both methods: every merged chain applies to the first version.
TEST_F(PatchMergeTest, MergedChainsOfRealisticSizesApply) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed * 7919);
    // Between 50,000 and 449,999 bytes; every third seed uses four byte values.
    std::vector<std::string> v = {Random(rng, 50000 + rng() % 400000, seed % 3 == 0 ? 4 : 256)};
    const int patches = 2 + static_cast<int>(rng() % 3);
    KStringArray files;
    for (int i = 0; i < patches; ++i) {
      v.push_back(Scatter(rng, v.back()));
      const std::string name = "p" + std::to_string(i);
      // The method is drawn anew for each patch, so one chain can mix both. Version i + 1 was
      // added just above, so the index is valid.
      MakePatch(name, v[i], v[i + 1], rng() % 2 == 0);
      files.Add(Win(name));
    }
    CMergePatchFilesAPI merge;
    ASSERT_EQ(merge.Do(files, Path(File("merged")).c_str()), PATCH_CODE_MERGED);
    // python3 (a slow start) judges a few; the engine checks both CRC-32 values on all.
    ExpectApplies("merged", v.front(), v.back(), seed % 8 == 0);
    if (HasFailure()) break;
  }
}

TEST_F(PatchMergeTest, BrokenChainsAndRecordsOutsideTheVersionFail) {
  const std::string v0 = "0123456789", v1 = "01234567", v2 = "0123";
  // p1 takes the last two bytes off v0 and p2 the last four off v1, so the two form a proper
  // chain; the cases below each break one thing about it.
  WritePatch("p1", {Skip(8, 2)}, Crc(v0), Crc(v1));
  WritePatch("p2", {Skip(4, 4)}, Crc(v1), Crc(v2));
  WritePatch("stray", {Skip(0, 1)}, Crc("other"), Crc(v2));
  // A record at an offset no version has (the highest bit set) is refused.
  WritePatch("outside", {Replace(-5, "zz")}, Crc(v1), Crc(v2));
  // Twenty bytes end inside the first run header: the file header has 14, and a run header takes
  // 10.
  WriteBytes(File("cut"), ReadBytes(File("p2")).substr(0, 20));
  struct {
    const char *name;
    std::vector<const char *> files;
  } cases[] = {
      {"a patch that does not start at the version before", {"p1", "stray"}},
      {"the order reversed", {"p2", "p1"}},
      {"a record outside any version", {"p1", "outside"}},
      {"a damaged patch", {"p1", "cut"}},
      {"a missing patch", {"p1", "none"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    KStringArray files;
    for (const char *name : c.files) files.Add(Win(name));
    CMergePatchFilesAPI merge;
    EXPECT_EQ(merge.Do(files, Path(File("merged")).c_str()), PATCH_CODE_MERGE_FAILED);
    // A failed merge must leave no output file behind, which a caller could take for a result.
    EXPECT_FALSE(std::filesystem::exists(File("merged")));
  }
  KStringArray none;
  CMergePatchFilesAPI merge;
  CPatchAPIFile::CHeader header;
  CPatchBlockList list;
  // No files at all is not an error: the merge succeeds with an empty list, unlike a chain that
  // names a missing file.
  EXPECT_EQ(merge.Do(none, header, list), PATCH_CODE_MERGED);
  EXPECT_EQ(list.GetSize(), 0u);
}

TEST_F(PatchMergeTest, OnePatchMergesIntoTheSameRecords) {
  // The two CRC-32 values belong to no data. Merging compares such values only between patches,
  // and nothing is applied here.
  WritePatch("only", {Insert(0, "head"), Skip(3, 2), Replace(9, "tail"), Insert(12, "more")},
             0x1234, 0x5678);
  KStringArray files;
  files.Add(Win("only"));
  CMergePatchFilesAPI merge;
  ASSERT_EQ(merge.Do(files, Path(File("merged")).c_str()), PATCH_CODE_MERGED);
  CPatchAPIFile::CHeader a, b;
  EXPECT_EQ(ReadRecords("merged", b), ReadRecords("only", a));
  EXPECT_EQ(b.dwPrevCRC, 0x1234u);
  EXPECT_EQ(b.dwNewCRC, 0x5678u);
  EXPECT_EQ(b.dwRecords, 4u);
}

TEST_F(PatchMergeTest, ChainsSortByCrcAndEmptyPatchesGo) {
  // The CRC-32 values are plain numbers, since sorting looks at the headers alone: 100 to 200 to
  // 300 to 400.
  WritePatch("p1", {Skip(0, 1)}, 100, 200);
  WritePatch("p2", {Skip(0, 1)}, 200, 300);
  WritePatch("p3", {Skip(0, 1)}, 300, 400);
  WritePatch("stray", {Skip(0, 1)}, 900, 950);
  WritePatch("loop", {Skip(0, 1)}, 400, 200);  // leads back into the chain
  KStringArray files, sorted, rest;
  for (const char *name : {"loop", "p3", "stray", "p2", "p1"}) files.Add(Win(name));
  CMergePatchFilesAPI merge;
  // Starts at 100 and looks for the patch that begins where the last one ended. After p3 stands
  // 400, which "loop" takes back to 200; p2 begins there but is already used, so the chain ends
  // with four files. "stray" is never reached and goes to rest.
  merge.SortPatchFiles(100, files, sorted, rest);
  ASSERT_EQ(sorted.GetSize(), 4);
  EXPECT_EQ(sorted[0], Win("p1"));
  EXPECT_EQ(sorted[1], Win("p2"));
  EXPECT_EQ(sorted[2], Win("p3"));
  EXPECT_EQ(sorted[3], Win("loop"));
  ASSERT_EQ(rest.GetSize(), 1);
  EXPECT_EQ(rest[0], Win("stray"));

  WritePatch("empty1", {}, 1, 1);
  WritePatch("empty2", {}, 2, 2);
  KStringArray all;
  for (const char *name : {"empty1", "p1", "none", "empty2", "p2"}) all.Add(Win(name));
  // Works on the array in place and keeps the order of what remains. "none" can't be read, so it
  // isn't known to be empty and stays in the list for the merge to report.
  CMergePatchFilesAPI::RemoveEmptyPatchFiles(all);
  ASSERT_EQ(all.GetSize(), 3);
  EXPECT_EQ(all[0], Win("p1"));
  EXPECT_EQ(all[1], Win("none"));
  EXPECT_EQ(all[2], Win("p2"));
  // The empty patches are deleted from the disk as well as from the array, so a caller must not
  // need those files afterwards.
  EXPECT_FALSE(std::filesystem::exists(File("empty1")));
  EXPECT_FALSE(std::filesystem::exists(File("empty2")));
  EXPECT_TRUE(std::filesystem::exists(File("p1")));
}

}  // namespace
