// Split volumes, judged by joining them again with cat and comparing with cmp, and the merge
// batch, checked as text (its ANSI bytes through iconv).
#include "archive/volumes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/helper_process.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// The generator is seeded by the caller, so a failing case repeats with the same bytes, and each
// char keeps the low 8 bits of one draw. Patternless data lets cmp notice pieces written twice or
// out of order, which a repeated filler byte would hide.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char &ch : out) ch = static_cast<char>(rng());
  return out;
}

KString Win(const std::string &host) { return KString(DefaultDrivePath(host).c_str()); }

std::vector<std::string> Names(const KStringArray &array) {
  std::vector<std::string> out;
  for (int i = 0; i < array.GetSize(); ++i) out.push_back(AsciiText(array[i]));
  return out;
}

// A split request that records every callback and answers through a test-supplied rule.
struct CRecordedSplit : SplitFileInfo {
  // Callback takes a plain function, so a static member is installed here, and it finds its object
  // again through the info pointer it is handed.
  CRecordedSplit() { Callback = &CRecordedSplit::Record; }
  static int Record(SplitFileInfo *info, int code, int value) {
    // The downcast is valid because the constructor sets this callback on a CRecordedSplit.
    // Copying the pointer into a plain SplitFileInfo would make it undefined.
    auto *self = static_cast<CRecordedSplit *>(info);
    self->calls.emplace_back(code, value);
    // The call is recorded before the rule runs, so even the call that stops a split is in the
    // list. Without a rule the answer is 0, which lets the split go on.
    return self->answer ? self->answer(code, value) : 0;
  }
  std::vector<int> Values(int code) const {
    std::vector<int> out;
    for (const auto &c : calls) {
      if (c.first == code) out.push_back(c.second);
    }
    return out;
  }
  std::vector<std::pair<int, int>> calls;
  std::function<int(int, int)> answer;
  // Split() passes the address of this flag to SplitFile, so an answer rule can raise it in the
  // middle of a copy.
  int cancel = 0;
};

class SplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // Output gets a folder of its own, apart from "src", so that an empty "out" proves nothing was
    // written.
    std::filesystem::create_directory(dir.File("out"));
  }
  // Splits "src" (holding the bytes) into dir/out.
  int Split(CRecordedSplit &info, const std::string &bytes, uint64_t size, uint64_t count,
            int always) {
    // EXPECT and not ASSERT, because the fatal gtest macros return without a value and this method
    // returns int.
    EXPECT_TRUE(WriteBytes(dir.File("src"), bytes));
    info.SourceFile = Win(dir.File("src"));
    info.TargetFolder = Win(dir.File("out"));
    info.VolumeSize = size;
    info.VolumeCount = count;
    info.SplitAlways = always;
    // 12345 is a value that no test expects as a result, so the comparison below shows that
    // SplitFile stored its code through the pointer.
    int stored = 12345;
    const int code = SplitFile(&info, &stored, names, &info.cancel);
    EXPECT_EQ(stored, code);
    return code;
  }
  std::string Volume(int i) const { return dir.File("out/src." + std::to_string(i)); }
  // The order matters: volumes by number, counted from 0, and the batch last. For 2 volumes that
  // is src.0, src.1, src.bat.
  std::vector<std::string> Expected(int volumes) const {
    std::vector<std::string> out;
    for (int i = 0; i < volumes; ++i) out.push_back(AsciiText(Win(Volume(i))));
    out.push_back(AsciiText(Win(dir.File("out/src.bat"))));
    return out;
  }
  // cat of the volumes in order, compared with the source by cmp.
  int Rejoin(int volumes) const {
    std::string command = "cat";
    for (int i = 0; i < volumes; ++i) command += " '" + Volume(i) + "'";
    command += " > '" + dir.File("joined") + "' && cmp -s '" + dir.File("src") + "' '" +
               dir.File("joined") + "'";
    // Starts at -1 so that a command that never reports cannot pass for a match. The && runs cmp
    // only after cat succeeded, and cmp exits with 0 only for equal files.
    int rc = -1;
    RunCommand(command, &rc);
    return rc;
  }

  TextTempFolder dir{"custrel_split"};
  KStringArray names;
};

TEST_F(SplitTest, VolumesRejoinAndBatchNamesThem) {
  struct Case {
    size_t length;
    uint64_t size;
    std::vector<size_t> volumes;
  };
  // The number of volumes is length / size rounded down, plus one: 150 at 100 gives 2, and an
  // empty source gives 1. An exact multiple therefore ends with an empty volume, as 200 at 100
  // gives 100, 100 and 0.
  const Case cases[] = {
      {150, 100, {100, 50}},
      {200, 100, {100, 100, 0}},
      {0, 100, {0}},
      // Volumes across the 50,000-byte copy pieces, one ending exactly on a piece.
      {260001, 100000, {100000, 100000, 60001}},
      {250000, 150000, {150000, 100000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    // Emptied for each case, so that the check for a missing volume n is not upset by files of the
    // case before: the third case has one volume where the second left three.
    std::filesystem::remove_all(dir.File("out"));
    std::filesystem::create_directory(dir.File("out"));
    CRecordedSplit info;
    const std::string bytes = Noise(c.length, static_cast<unsigned>(c.length));
    ASSERT_EQ(Split(info, bytes, c.size, 0, 1), 0);
    const int n = static_cast<int>(c.volumes.size());
    // The list belongs to the fixture and is not cleared between cases, so equality also requires
    // SplitFile to drop the entries of the previous run.
    EXPECT_EQ(Names(names), Expected(n));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(std::filesystem::file_size(Volume(i)), c.volumes[i]) << i;
    }
    EXPECT_FALSE(std::filesystem::exists(Volume(n)));
    EXPECT_EQ(Rejoin(n), 0);
    // The count line ends in a bare line feed but the copy line in CR LF, and names carry no
    // folder. For n = 2: REM 2, then copy /B "src.0"+"src.1" "src".
    std::string batch = "REM " + std::to_string(n) + "\ncopy /B ";
    for (int i = 0; i < n; ++i) batch += (i ? "+\"src." : "\"src.") + std::to_string(i) + "\"";
    batch += " \"src\"\r\n";
    EXPECT_EQ(ReadBytes(dir.File("out/src.bat")), batch);
    EXPECT_EQ(CMergeFile::GetNumberOfVolumeFiles(Win(dir.File("out/src.bat"))), n);

    // Progress rises to 100 (an empty source included), volume ends are announced, no error.
    const std::vector<int> progress = info.Values(SPLIT_CALLBACK_PROGRESS);
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    // The end of the last volume is not announced, hence n - 1: one call for 150 bytes at 100,
    // none for an empty source.
    EXPECT_EQ(info.Values(SPLIT_CALLBACK_VOLUME_DONE).size(), static_cast<size_t>(n - 1));
    EXPECT_TRUE(info.Values(SPLIT_CALLBACK_ERROR).empty());
  }
}

TEST_F(SplitTest, FileThatFitsIsNotSplit) {
  CRecordedSplit info;
  // Planted to show that the list is replaced, not appended to. When nothing is split, the source
  // itself becomes the single entry, and no batch is made.
  names.Add(u"left over");
  ASSERT_EQ(Split(info, Noise(99, 1), 100, 0, 0), 0);
  EXPECT_EQ(Names(names), std::vector<std::string>{AsciiText(info.SourceFile)});
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
  EXPECT_TRUE(info.calls.empty());
}

TEST_F(SplitTest, NumberOfVolumesAndBadSizes) {
  {
    CRecordedSplit info;
    ASSERT_EQ(Split(info, Noise(30000, 2), 0, 3, 0), 0);
    // The computed size is written back into the request. An even share would be 10,000, but
    // 10,010 is expected, which leaves 30,000 - 2 * 10,010 = 9,980 for the last volume.
    EXPECT_EQ(info.VolumeSize, 10010u);
    EXPECT_EQ(std::filesystem::file_size(Volume(0)), 10010u);
    EXPECT_EQ(std::filesystem::file_size(Volume(1)), 10010u);
    EXPECT_EQ(std::filesystem::file_size(Volume(2)), 9980u);
    EXPECT_EQ(Rejoin(3), 0);
  }
  struct Case {
    uint64_t size, count;
  };
  // Volumes below 10,000 bytes, a size above 100,000,000, and a size of 0 (no division by zero).
  for (const Case c : {Case{0, 4}, Case{100000001, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.size);
    std::filesystem::remove_all(dir.File("out"));
    std::filesystem::create_directory(dir.File("out"));
    CRecordedSplit info;
    // SplitAlways is 1 so that a file smaller than the volume size, as 30,000 is against
    // 100,000,001, cannot leave by the unsplit path before the size is judged.
    EXPECT_EQ(Split(info, Noise(30000, 3), c.size, c.count, 1), SPLIT_BAD_SIZE);
    // The whole call list is compared, so a progress report ahead of the refusal would fail too.
    EXPECT_EQ(info.calls, (std::vector<std::pair<int, int>>{{SPLIT_CALLBACK_ERROR, 1902}}));
    EXPECT_EQ(names.GetSize(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
  }
}

TEST_F(SplitTest, MissingSourceAndTarget) {
  CRecordedSplit info;
  info.VolumeSize = 100;
  // SourceFile is still unset here. The result pointer and the cancel flag are both optional, and
  // null is passed for each.
  EXPECT_EQ(SplitFile(&info, nullptr, names, nullptr), SPLIT_OPEN_SOURCE);
  info.SourceFile = Win(dir.File("nothing"));
  EXPECT_EQ(SplitFile(&info, nullptr, names, nullptr), SPLIT_OPEN_SOURCE);
  EXPECT_EQ(info.Values(SPLIT_CALLBACK_ERROR), (std::vector<int>{600, 600}));

  CRecordedSplit missingFolder;
  // The source has to exist here, otherwise the call would fail on opening it and never reach the
  // target folder, which SplitFile does not create.
  ASSERT_TRUE(WriteBytes(dir.File("src"), Noise(500, 4)));
  missingFolder.SourceFile = Win(dir.File("src"));
  missingFolder.TargetFolder = Win(dir.File("no/such/folder"));
  missingFolder.VolumeSize = 100;
  EXPECT_EQ(SplitFile(&missingFolder, nullptr, names, nullptr), SPLIT_CREATE_VOLUME);
  EXPECT_EQ(missingFolder.Values(SPLIT_CALLBACK_ERROR), std::vector<int>{604});
}

TEST_F(SplitTest, OldVolumesAreDeletedFirst) {
  CRecordedSplit first;
  // 650 bytes make volumes 0 to 6, and the second split of 250 makes 0 to 2. Numbers 3 to 6 must
  // then be gone, or the folder would mix two splits.
  ASSERT_EQ(Split(first, Noise(650, 5), 100, 0, 1), 0);
  ASSERT_TRUE(std::filesystem::exists(Volume(6)));
  CRecordedSplit second;
  ASSERT_EQ(Split(second, Noise(250, 6), 100, 0, 1), 0);
  for (int i = 3; i <= 6; ++i) EXPECT_FALSE(std::filesystem::exists(Volume(i))) << i;
  EXPECT_EQ(Rejoin(3), 0);
  EXPECT_EQ(CMergeFile::GetNumberOfVolumeFiles(Win(dir.File("out/src.bat"))), 3);
}

TEST_F(SplitTest, HostStopsOrCancels) {
  {
    // Code 4 answered 1 after the first volume.
    CRecordedSplit info;
    // A nonzero answer to this code ends the split. The finished volume stays on disk and in the
    // list, but no batch is written for the incomplete set.
    info.answer = [](int code, int) { return code == SPLIT_CALLBACK_VOLUME_DONE ? 1 : 0; };
    EXPECT_EQ(Split(info, Noise(250, 7), 100, 0, 1), SPLIT_STOPPED);
    EXPECT_EQ(names.GetSize(), 1);
    EXPECT_EQ(std::filesystem::file_size(Volume(0)), 100u);
    EXPECT_FALSE(std::filesystem::exists(Volume(1)));
    EXPECT_FALSE(std::filesystem::exists(dir.File("out/src.bat")));
    // The int() cast makes the pair's type equal to the recorded pair of ints, whatever type the
    // constant has.
    EXPECT_EQ(info.calls.back(), std::make_pair(int(SPLIT_CALLBACK_ERROR), 357));
  }
  {
    // The cancel flag, set during the second volume's copy; what was written stays.
    CRecordedSplit info;
    // The rule returns 0 throughout, so the stop comes from the flag alone. Half of 300,000 bytes
    // is 150,000, which lies inside the second volume; that volume is already listed, hence two
    // names.
    info.answer = [&info](int code, int value) {
      if (code == SPLIT_CALLBACK_PROGRESS && value >= 50) info.cancel = 1;
      return 0;
    };
    EXPECT_EQ(Split(info, Noise(300000, 8), 100000, 0, 1), SPLIT_CANCELLED);
    EXPECT_EQ(names.GetSize(), 2);
    EXPECT_EQ(std::filesystem::file_size(Volume(0)), 100000u);
    EXPECT_FALSE(std::filesystem::exists(Volume(2)));
    EXPECT_EQ(info.calls.back(), std::make_pair(int(SPLIT_CALLBACK_ERROR), -1));
  }
}

// Volume writes fall short past the process's file-size limit. The host either lifts the limit
// and asks for the volume again (which is then written whole, listed once), or gives up.
CUSTREL_TEST_HELPER(split_short_write) {
  // The size limit and the ignored signal apply to a whole process, so this runs as a helper. Each
  // failed check returns its own number, from 10 to 18, to tell the test which one it was.
  const std::string folder = argv[0];
  const bool retry = std::string(argv[1]) == "retry";
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Once it is ignored,
  // the write itself fails and SplitFile gets to see it.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
  const rlim_t hard = limit.rlim_max;
  // Two 50,000-byte pieces of the first volume fit under 120,000 and the third does not. Only the
  // soft limit is lowered: an unprivileged process could not raise the hard one again.
  limit.rlim_cur = 120000;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 11;
  CRecordedSplit info;
  info.answer = [&](int code, int) {
    if (code != SPLIT_CALLBACK_DISK_FULL || !retry) return 0;
    struct rlimit lifted {};
    lifted.rlim_cur = lifted.rlim_max = hard;
    setrlimit(RLIMIT_FSIZE, &lifted);
    // 1 asks for the volume to be written again, while the 0 above gives up and ends in
    // SPLIT_WRITE_VOLUME.
    return 1;
  };
  info.SourceFile = Win(folder + "/src");
  info.TargetFolder = Win(folder + "/out");
  info.VolumeSize = 200000;
  KStringArray names;
  const int code = SplitFile(&info, nullptr, names, nullptr);
  // Exactly one report in both modes: the repeated volume must succeed under the lifted limit, and
  // giving up must not ask twice.
  if (info.Values(SPLIT_CALLBACK_DISK_FULL).size() != 1) return 12;
  if (retry) {
    if (code != 0) return 13;
    if (names.GetSize() != 3) return 14;  // two volumes and the batch
    if (info.Values(SPLIT_CALLBACK_PROGRESS).back() != 100) return 15;
  } else {
    // After giving up, the partial volume file is removed, though the list still holds one name.
    if (code != SPLIT_WRITE_VOLUME || info.calls.back().second != 606) return 16;
    if (names.GetSize() != 1) return 17;
    if (std::filesystem::exists(folder + "/out/src.0")) return 18;
  }
  return 0;
}

TEST_F(SplitTest, ShortVolumeWrite) {
  ASSERT_TRUE(WriteBytes(dir.File("src"), Noise(300000, 9)));
  // Giving up runs first because it leaves no src.0. The files of the retry run then remain for
  // the size and rejoin checks below.
  EXPECT_EQ(custrel_test::RunHelper("split_short_write", {dir.path(), "give up"}), 0);
  EXPECT_EQ(custrel_test::RunHelper("split_short_write", {dir.path(), "retry"}), 0);
  EXPECT_EQ(std::filesystem::file_size(Volume(0)), 200000u);
  EXPECT_EQ(Rejoin(2), 0);
}

TEST(MergeFileTest, BatchText) {
  TextTempFolder dir("custrel_merge");
  ASSERT_TRUE(dir.ok());
  struct Case {
    int volumes;
    std::string name;      // the target's file name
    std::string expected;  // the batch's bytes after the count line
  };
  // Builds the quoted operands from number from up to, but not including, to. For "x", 0, 2 that
  // is "x.0"+"x.1".
  auto list = [](const std::string &name, int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i)
      out += (i > from ? "+\"" : "\"") + name + "." + std::to_string(i) + "\"";
    return out;
  };
  // One copy command takes at most ten volumes. Later commands begin with the target itself and
  // append to it: 12 volumes give one line for 0 to 9 and a second with the target plus 10 and 11.
  // Ten need no second line, and none leaves just the count line.
  const Case cases[] = {
      {12, "data.bak",
       "copy /B " + list("data.bak", 0, 10) + " \"data.bak\"\r\ncopy /B \"data.bak\"+" +
           list("data.bak", 10, 12) + " \"data.bak\"\r\n"},
      {11, "a b.zip",
       "copy /B " + list("a b.zip", 0, 10) +
           " \"a b.zip\"\r\ncopy /B \"a b.zip\"+\"a b.zip.10\" \"a b.zip\"\r\n"},
      {10, "x", "copy /B " + list("x", 0, 10) + " \"x\"\r\n"},
      // '%' is taken literally by the command interpreter only when doubled.
      {2, "100%done", "copy /B \"100%%done.0\"+\"100%%done.1\" \"100%%done\"\r\n"},
      {0, "none", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    KStringArray volumes;
    for (int i = 0; i < c.volumes; ++i) {
      // These volume files are never written, so the batch is made from their names alone, with
      // the "parts" folder left out.
      volumes.Add(Win(dir.File("parts/" + c.name + "." + std::to_string(i))));
    }
    const KString base = Win(dir.File(c.name));
    // The first argument decides where the batch goes, with .bat added. The second supplies the
    // target name inside it, stripped of its folder.
    ASSERT_EQ(CMergeFile::GenerateMergeFile(base, Win("/elsewhere/" + c.name), volumes), 1);
    // On success the batch's own path is appended to the caller's list, so the list is both input
    // and output.
    ASSERT_EQ(volumes.GetSize(), c.volumes + 1);
    EXPECT_EQ(AsciiText(volumes[c.volumes]), AsciiText(base) + ".bat");
    EXPECT_EQ(ReadBytes(dir.File(c.name + ".bat")),
              "REM " + std::to_string(c.volumes) + "\n" + c.expected);
    EXPECT_EQ(CMergeFile::GetNumberOfVolumeFiles(volumes[c.volumes]), c.volumes);
  }

  // ANSI text: iconv reads the Windows-1252 bytes back as the name.
  KStringArray volumes;
  // The accented letter is one byte in Windows-1252 and two in UTF-8 (C3 A9), so a batch written
  // as UTF-8 would come out of iconv garbled.
  volumes.Add(u"C:\\x\\caf\u00e9.0");
  const KString base = Win(dir.File("ansi"));
  ASSERT_EQ(CMergeFile::GenerateMergeFile(base, u"caf\u00e9", volumes), 1);
  int rc = -1;
  EXPECT_EQ(RunCommand("iconv -f WINDOWS-1252 -t UTF-8 '" + dir.File("ansi.bat") + "'", &rc),
            "REM 1\ncopy /B \"caf\xc3\xa9.0\" \"caf\xc3\xa9\"\r\n");
  EXPECT_EQ(rc, 0);

  // A quote or line break in a name would break out of the quoted name: refused, nothing written.
  for (const char16_t *bad : {u"C:\\x\\a\"&del x.0", u"C:\\x\\a\r\nb.0"}) {
    KStringArray parts;
    parts.Add(bad);
    EXPECT_EQ(CMergeFile::GenerateMergeFile(Win(dir.File("bad")), u"a", parts), 0);
    EXPECT_EQ(parts.GetSize(), 1);
    EXPECT_FALSE(std::filesystem::exists(dir.File("bad.bat")));
  }
  KStringArray none;
  // A batch that cannot be created returns 0 and leaves the list as it was.
  EXPECT_EQ(CMergeFile::GenerateMergeFile(Win(dir.File("no/folder/x")), u"x", none), 0);
  EXPECT_EQ(none.GetSize(), 0);
}

TEST(MergeFileTest, NumberOfVolumes) {
  TextTempFolder dir("custrel_merge");
  ASSERT_TRUE(dir.ok());
  // The text must open with REM and a space, otherwise the result is -1, as for a missing file.
  // Digits count up to the first other character, so "5 6" gives 5; an empty file or a missing
  // number gives 0.
  const std::pair<std::string, int> cases[] = {
      {"REM 12\r\ncopy /B ...", 12},
      {"REM 7", 7},
      {"REM12\n", -1},
      {"\nREM 3\n", -1},
      {"", 0},
      {"REM x\n", 0},
      {"REM 5 6\n", 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.first);
    ASSERT_TRUE(WriteBytes(dir.File("m.bat"), c.first));
    EXPECT_EQ(CMergeFile::GetNumberOfVolumeFiles(Win(dir.File("m.bat"))), c.second);
  }
  EXPECT_EQ(CMergeFile::GetNumberOfVolumeFiles(Win(dir.File("missing.bat"))), -1);
}

TEST(CreateVolumeFileTest, CopiesRange) {
  TextTempFolder dir("custrel_volume");
  ASSERT_TRUE(dir.ok());
  const std::string bytes = Noise(100000, 10);
  ASSERT_TRUE(WriteBytes(dir.File("src"), bytes));
  const KString src = Win(dir.File("src"));
  const KString target = Win(dir.File("vol"));
  // copied is what the source can still supply: at offset 90,000 of 100,000 bytes, a request for
  // 50,000 yields 10,000. The 70,000-byte range takes two full pieces and 4,464 bytes more.
  struct Case {
    int64_t offset, length, copied;
  };
  // Across several 32,768-byte pieces, up to the end, past the end, and empty.
  for (const Case c : {Case{1000, 70000, 70000}, Case{90000, 50000, 10000}, Case{0, 100000, 100000},
                       Case{200000, 10, 0}, Case{5, 0, 0}}) {
    SCOPED_TRACE(c.offset);
    // The return value is the number of bytes copied, so a range cut short by the end of the
    // source is a success with a smaller number, and -1 is kept for failures.
    ASSERT_EQ(CreateVolumeFile(src, c.offset, c.length, target), c.copied);
    // The same target is reused, so a shorter range also proves that the old content was cut off.
    // The condition avoids substr at offset 200,000, which would throw.
    EXPECT_EQ(ReadBytes(dir.File("vol")),
              c.copied ? bytes.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.copied))
                       : std::string());
  }
  // Failures leave no target.
  ASSERT_TRUE(WriteBytes(dir.File("vol"), "old"));
  EXPECT_EQ(CreateVolumeFile(Win(dir.File("missing")), 0, 10, target), -1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("vol")));
  EXPECT_EQ(CreateVolumeFile(src, -1, 10, target), -1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("vol")));
  EXPECT_EQ(CreateVolumeFile(src, 0, 10, Win(dir.File("no/folder/vol"))), -1);
}

}  // namespace
