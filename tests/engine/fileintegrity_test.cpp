// Integrity lists against independent programs: python3's zlib.crc32 and md5sum for the
// checksums, iconv for the list's charset; and the checker's reports for changed, missing,
// unreadable and badly written entries.
#include "engine/fileintegrity.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/platform/hostpath.h"
#include "support/memory_fs.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace {

// A null pointer is shown as empty text, so a callback that hands one over gives a line such as
// "file:" instead of passing null on to NameToHost.
std::string Utf8(const char16_t *s) { return pf::NameToHost(s != nullptr ? s : u""); }

// Every report of a generation or a check, as "kind:text" lines.
class Recorder : public CFileIntegrityGenerator::CCallback,
                 public CFileIntegrityChecker::CCallback {
 public:
  // Entries are appended in the order of the calls and never cleared here, so a recorder passed to
  // several runs holds the reports of all of them, in sequence.
  std::vector<std::string> reports;

  void OnFolderError(const char16_t *folder) override {
    reports.push_back("folder:" + Utf8(folder));
  }
  void OnFileError(const char16_t *path) override { reports.push_back("file:" + Utf8(path)); }
  void OnListWriteError(const char16_t *path) override { reports.push_back("write:" + Utf8(path)); }
  void OnListReadError(const char16_t *path) override { reports.push_back("read:" + Utf8(path)); }
  void OnBadLine(int count) override { reports.push_back("bad:" + std::to_string(count)); }
  // The parts are joined with '&' as in a list line, but with the full path in place of the bare
  // name. The two texts are the ones recorded in the list, not those of the file as it is now: the
  // case with a deleted file still expects them.
  void OnFileChanged(const char16_t *path, const char16_t *crc, const char16_t *md5) override {
    reports.push_back("changed:" + Utf8(path) + "&" + Utf8(crc) + "&" + Utf8(md5));
  }
};

// Bytes that are not all alike, long enough to span several reads.
std::string Mixed(size_t n) {
  std::string s(n, '\0');
  // The fixed seed makes the bytes the same on every run, and makes a shorter result the beginning
  // of a longer one.
  uint32_t x = 12345;
  for (char &c : s) {
    // The unsigned product wraps modulo 2^32, which is well defined.
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly: its lowest
    // byte has a cycle of at most 256 steps.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// name&CRC&MD5 of every file directly in a folder, from zlib.crc32 and md5sum.
const char kOracle[] = R"(import os, subprocess, sys, zlib
folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    path = os.path.join(folder, name)
    if not os.path.isfile(path):
        continue
    data = open(path, 'rb').read()
    md5 = subprocess.run(['md5sum', path], capture_output=True, check=True).stdout.split()[0]
    sys.stdout.write('%s&%08X&%s\n' % (name, zlib.crc32(data) & 0xFFFFFFFF, md5.decode().upper()))
)";

class FileIntegrityTest : public ::testing::Test {
 protected:
  // The listed files live in a subfolder, so a list or any other file placed directly in the
  // temporary folder does not become part of what is listed. A failed ASSERT here keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    ASSERT_EQ(mkdir(tmp.File("data").c_str(), 0700), 0);
  }

  KString W(const std::string &host) const { return KString(pf::FromHostPath(host).c_str()); }
  std::string Data(const std::string &name) const { return tmp.File("data/" + name); }

  // The lines of a text file, its "\r\n" ends removed (after conversion to UTF-8 by iconv).
  std::vector<std::string> Lines(const std::string &utf8) const {
    std::vector<std::string> lines;
    size_t at = 0;
    // Each pass cuts one line and moves past its two end bytes. For "a\r\nb\r\n", at goes 0, 3, 6
    // and stops at the size of the text; "a\r\nb" would stop at 3 and fail the check below.
    for (size_t end; (end = utf8.find("\r\n", at)) != std::string::npos; at = end + 2)
      lines.push_back(utf8.substr(at, end - at));
    EXPECT_EQ(at, utf8.size()) << "text after the last line end";
    return lines;
  }

  TextTempFolder tmp{"integrity"};
};

// Writes a folder of awkward files, has the script compute the expected lines, then for each
// charset generates a list, converts it with iconv, compares the two and finally lets the checker
// read the same list back.
TEST_F(FileIntegrityTest, ListAgreesWithZlibAndMd5sumInEveryCharset) {
  ASSERT_TRUE(WriteBytes(Data("empty"), ""));
  ASSERT_TRUE(WriteBytes(Data("small.txt"), "hello\n"));
  // 2097169 bytes: the 17 extra leave a short last piece for a reader working in power-of-two
  // blocks.
  ASSERT_TRUE(WriteBytes(Data("big.bin"), Mixed((1 << 20) * 2 + 17)));
  // Exactly 1 MiB, so that such a reader meets the end of the file on a block boundary, with no
  // short piece before it.
  ASSERT_TRUE(WriteBytes(Data("exact.bin"), Mixed(1 << 20)));
  // The accented letters exist in Windows-1252 too, so this name can be written in all three
  // charsets, with different bytes in each.
  ASSERT_TRUE(WriteBytes(Data("caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.txt"), "accents"));
  ASSERT_EQ(mkdir(tmp.File("data/sub").c_str(), 0700), 0);
  ASSERT_TRUE(WriteBytes(tmp.File("data/sub/inner.txt"), "not listed"));
  // Links count as what they lead to: a file is listed, a folder is not.
  ASSERT_EQ(symlink("small.txt", Data("link.txt").c_str()), 0);
  // Link targets are relative to the folder holding the link, so both resolve inside "data". The
  // script's isfile follows links as well and makes the same choice.
  ASSERT_EQ(symlink("sub", Data("link-dir").c_str()), 0);

  int rc = -1;
  const std::string expected = RunPythonScript(tmp, kOracle, {tmp.File("data")}, &rc);
  ASSERT_EQ(rc, 0);
  std::map<std::string, std::string> want;
  for (size_t at = 0, end; (end = expected.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = expected.substr(at, end - at);
    // Keyed by the text before the first '&', which is the whole name because no file here has
    // that character in its name.
    want[line.substr(0, line.find('&'))] = line;
  }
  // Four plain files, the accented one and link.txt. Without this count, a script that printed
  // nothing would agree with an empty list.
  ASSERT_EQ(want.size(), 6u);
  // Ties the script itself to the known sums of empty input. It has to follow the count, since
  // operator[] would add a missing key.
  EXPECT_EQ(want["empty"], "empty&00000000&D41D8CD98F00B204E9800998ECF8427E");

  const struct {
    CStringCharSetMode mode;
    const char *iconvName;
  } kCharsets[] = {
      {CHARSET_ANSI, "WINDOWS-1252"}, {CHARSET_UTF8, "UTF-8"}, {CHARSET_UTF16, "UTF-16LE"}};
  for (const auto &charset : kCharsets) {
    SCOPED_TRACE(charset.iconvName);
    const std::string list = tmp.File("list.txt");
    Recorder recorder;
    CFileIntegrityGenerator generator;
    ASSERT_EQ(generator.Generate(W(tmp.File("data")), W(list), charset.mode, recorder), 1);
    EXPECT_TRUE(recorder.reports.empty());
    const std::string text =
        RunCommand(std::string("iconv -f ") + charset.iconvName + " -t UTF-8 '" + list + "'", &rc);
    ASSERT_EQ(rc, 0);
    std::map<std::string, std::string> got;
    // Comparing maps leaves the order of the list's lines open; only names and sums have to agree.
    for (const std::string &line : Lines(text)) got[line.substr(0, line.find('&'))] = line;
    EXPECT_EQ(got, want);

    // The list read back in the folder it describes: every file intact.
    const std::string placed = Data("list.txt");
    // The checker looks for the named files beside the list, so the list is copied into the folder
    // it describes.
    ASSERT_TRUE(WriteBytes(placed, ReadBytes(list)));
    CFileIntegrityChecker checker;
    EXPECT_EQ(checker.Check(W(placed), charset.mode, recorder), 1);
    EXPECT_TRUE(recorder.reports.empty());
    // Removed before the next charset, whose generated list would otherwise contain a seventh
    // entry.
    ASSERT_EQ(unlink(placed.c_str()), 0);
  }
}

TEST_F(FileIntegrityTest, StaticGenerateGivesTheTextsOfOneFile) {
  ASSERT_TRUE(WriteBytes(Data("empty"), ""));
  KString crc, md5;
  ASSERT_EQ(CFileIntegrityGenerator::Generate(W(Data("empty")), crc, md5), 1);
  EXPECT_EQ(Utf8(crc), "00000000");
  EXPECT_EQ(Utf8(md5), "D41D8CD98F00B204E9800998ECF8427E");
  KString crc2, md5_2;
  // A file that cannot be opened gives the result 0; this overload has no callback to report it
  // through.
  EXPECT_EQ(CFileIntegrityGenerator::Generate(W(Data("missing")), crc2, md5_2), 0);
}

// Each case changes the folder or the list after the list was written, then checks it.
TEST_F(FileIntegrityTest, CheckReportsWhatChanged) {
  const std::string kA = "A&3BB935C6&D8E8FCA2DC0F896FD7CB4CB0031BA249";  // "test\n"
  // The cases also fix how a line is read. Sums are compared as text, so lower-case digits count
  // as a change. The name ends at the second '&' from the right, so "a&b.txt&3BB9...&D8E8..."
  // names "a&b.txt". The list's own line is recognised whatever its letter case, and its zero sums
  // are not compared. An empty line or one with a field missing is counted as bad, and any bad
  // line makes the result 0.
  struct Case {
    const char *name;
    std::string list;                                        // the list's bytes
    std::vector<std::pair<std::string, std::string>> files;  // the folder's files
    std::vector<std::string> reports;                        // with "@" for the folder's path
    int result;
  } cases[] = {
      {"intact", {kA + "\r\n"}, {{"A", "test\n"}}, {}, 1},
      {"one byte changed",
       {kA + "\r\n"},
       {{"A", "tesT\n"}},
       {"changed:@A&3BB935C6&D8E8FCA2DC0F896FD7CB4CB0031BA249"},
       0},
      {"deleted", {kA + "\r\n"}, {}, {"changed:@A&3BB935C6&D8E8FCA2DC0F896FD7CB4CB0031BA249"}, 0},
      {"lower-case texts",
       {"A&3bb935c6&d8e8fca2dc0f896fd7cb4cb0031ba249\r\n"},
       {{"A", "test\n"}},
       {"changed:@A&3bb935c6&d8e8fca2dc0f896fd7cb4cb0031ba249"},
       0},
      {"empty line", {kA + "\r\n\r\n"}, {{"A", "test\n"}}, {"bad:1"}, 0},
      {"two fields", {"A&3BB935C6\r\n"}, {{"A", "test\n"}}, {"bad:1"}, 0},
      {"own line skipped",
       {"LIST.TXT&00000000&00000000000000000000000000000000\r\n" + kA + "\r\n"},
       {{"A", "test\n"}},
       {},
       1},
      {"name holding '&'",
       {"a&b.txt&3BB935C6&D8E8FCA2DC0F896FD7CB4CB0031BA249\r\n"},
       {{"a&b.txt", "test\n"}},
       {},
       1},
      {"name holding '&', changed",
       {"a&b.txt&3BB935C6&D8E8FCA2DC0F896FD7CB4CB0031BA249\r\n"},
       {{"a&b.txt", "x"}},
       {"changed:@a&b.txt&3BB935C6&D8E8FCA2DC0F896FD7CB4CB0031BA249"},
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files left by one cannot satisfy the next.
    TextTempFolder dir("integrity_case");
    ASSERT_TRUE(dir.ok());
    for (const auto &[name, bytes] : c.files) ASSERT_TRUE(WriteBytes(dir.File(name), bytes));
    ASSERT_TRUE(WriteBytes(dir.File("list.txt"), c.list));
    // Goes through the engine's form of the path and back, so that the expected text is spelled
    // like the reported one, with a backslash before the name.
    const std::string folder = Utf8(W(dir.path())) + "\\";
    std::vector<std::string> want;
    for (std::string r : c.reports) {
      // "changed:@A&..." becomes "changed:" followed by the folder and "A&..."; a report without
      // '@', such as "bad:1", stays as it is.
      if (size_t at = r.find('@'); at != std::string::npos) r.replace(at, 1, folder);
      want.push_back(r);
    }
    Recorder recorder;
    CFileIntegrityChecker checker;
    EXPECT_EQ(checker.Check(W(dir.File("list.txt")), CHARSET_UTF8, recorder), c.result);
    EXPECT_EQ(recorder.reports, want);
  }
}

// A record whose name leaves the list's folder is refused, also when the file it reaches is
// there with the recorded checksums; the files of the folder are still checked.
TEST_F(FileIntegrityTest, NamesThatLeaveTheFolderAreRefused) {
  // All three files below hold "test\n", so these sums would match wherever a name led, and a
  // refusal can come only from the name.
  const std::string sums = "&3BB935C6&D8E8FCA2DC0F896FD7CB4CB0031BA249";  // "test\n"
  TextTempFolder dir("integrity_outside");
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir(dir.File("list").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.File("list/sub").c_str(), 0700), 0);
  ASSERT_TRUE(WriteBytes(dir.File("outside.txt"), "test\n"));
  ASSERT_TRUE(WriteBytes(dir.File("list/sub/inner.txt"), "test\n"));
  ASSERT_TRUE(WriteBytes(dir.File("list/A"), "test\n"));
  const std::string outside = Utf8(W(dir.File("outside.txt")));
  // Parent steps with either slash, a detour through an existing subfolder, the absolute path and
  // the same path without its first two characters. "sub\inner.txt" stays inside but is refused
  // too: a record may name only a file directly in the folder.
  for (const std::string &name :
       std::vector<std::string>{"..\\outside.txt", "../outside.txt", "sub\\..\\..\\outside.txt",
                                outside, outside.substr(2), "sub\\inner.txt", "..", "."}) {
    SCOPED_TRACE(name);
    // The good record for A comes after the refused one, and must add neither a second bad line
    // nor a change.
    ASSERT_TRUE(WriteBytes(dir.File("list/list.txt"), name + sums + "\r\nA" + sums + "\r\n"));
    Recorder recorder;
    CFileIntegrityChecker checker;
    EXPECT_EQ(checker.Check(W(dir.File("list/list.txt")), CHARSET_UTF8, recorder), 0);
    EXPECT_EQ(recorder.reports, std::vector<std::string>{"bad:1"});
  }
}

TEST_F(FileIntegrityTest, ListInItsOwnFolderIsSkippedWhenWrittenAgain) {
  ASSERT_TRUE(WriteBytes(Data("a"), "one"));
  const KString list = W(Data("sums.txt"));
  Recorder recorder;
  CFileIntegrityGenerator generator;
  ASSERT_EQ(generator.Generate(W(tmp.File("data")), list, CHARSET_UTF8, recorder), 1);
  // The first run put sums.txt into the folder, so this one finds it there and lists it along with
  // "a".
  ASSERT_EQ(generator.Generate(W(tmp.File("data")), list, CHARSET_UTF8, recorder), 1);
  // Makes sure the list really has a line for itself; otherwise the check below would pass without
  // skipping anything.
  EXPECT_NE(ReadBytes(Data("sums.txt")).find("sums.txt&"), std::string::npos);
  CFileIntegrityChecker checker;
  // The sums on that line cannot fit the text that contains them, so success means the line was
  // passed over.
  EXPECT_EQ(checker.Check(list, CHARSET_UTF8, recorder), 1);
  EXPECT_TRUE(recorder.reports.empty());
}

TEST_F(FileIntegrityTest, GenerationErrorsAreReportedAndLeaveTheOldList) {
  ASSERT_TRUE(WriteBytes(Data("a"), "one"));
  ASSERT_TRUE(WriteBytes(Data("locked"), "two"));
  const std::string list = tmp.File("list.txt");
  ASSERT_TRUE(WriteBytes(list, "earlier list\r\n"));
  CFileIntegrityGenerator generator;

  {
    // Held by a handle that refuses every other reader.
    CFileHandle lock =
        CFileAPI::open(W(Data("locked")), CFileAPI::OPEN_RDWR, CFileAPI::SHARE_DENYRW, 0);
    // Without the lock the generation would succeed and the case would prove nothing.
    ASSERT_TRUE(lock.IsOK());
    Recorder recorder;
    EXPECT_EQ(generator.Generate(W(tmp.File("data")), W(list), CHARSET_UTF8, recorder), 0);
    // A single report: after an unreadable file no write is attempted that would add a "write:"
    // entry.
    EXPECT_EQ(recorder.reports, std::vector<std::string>{"file:" + Utf8(W(Data("locked")))});
    // Released before the later runs, which have to read this file to get as far as writing the
    // list.
    CFileAPI::close(lock);
  }
  EXPECT_EQ(ReadBytes(list), "earlier list\r\n");

  // A list path that is a folder cannot be written.
  ASSERT_EQ(mkdir(Data("sub").c_str(), 0700), 0);
  // Shared by the next three failures, so the comparison below also fixes that each gives exactly
  // one report.
  Recorder recorder;
  EXPECT_EQ(generator.Generate(W(tmp.File("none")), W(list), CHARSET_UTF8, recorder), 0);
  EXPECT_EQ(
      generator.Generate(W(tmp.File("data")), W(tmp.File("data/sub")), CHARSET_UTF8, recorder), 0);
  CFileIntegrityChecker checker;
  EXPECT_EQ(checker.Check(W(tmp.File("no-list.txt")), CHARSET_UTF8, recorder), 0);
  EXPECT_EQ(recorder.reports,
            (std::vector<std::string>{"folder:" + Utf8(W(tmp.File("none"))),
                                      "write:" + Utf8(W(tmp.File("data/sub"))),
                                      "read:" + Utf8(W(tmp.File("no-list.txt")))}));
  EXPECT_EQ(ReadBytes(list), "earlier list\r\n");

  // A name that Windows-1252 cannot hold: no list that would name another file.
  ASSERT_EQ(unlink(Data("locked").c_str()), 0);
  ASSERT_EQ(rmdir(Data("sub").c_str()), 0);
  // The name starts with U+0416, a Cyrillic letter.
  ASSERT_TRUE(WriteBytes(Data("\xd0\x96.txt"), "three"));
  Recorder ansi;
  EXPECT_EQ(generator.Generate(W(tmp.File("data")), W(list), CHARSET_ANSI, ansi), 0);
  // The failure is reported against the list, not against the file whose name does not fit.
  EXPECT_EQ(ansi.reports, std::vector<std::string>{"write:" + Utf8(W(list))});
  EXPECT_EQ(ReadBytes(list), "earlier list\r\n");
  // The same folder succeeds in UTF-8, which shows that the charset alone caused the refusal.
  EXPECT_EQ(generator.Generate(W(tmp.File("data")), W(list), CHARSET_UTF8, ansi), 1);
}

// Files whose reading fails after the first read: what was read must not pass for the file.
class FailingReads : public custrel_test::MemoryFileSystem {
 public:
  FailingReads() : MemoryFileSystem(u"failread:") {}
  int read(CHandleInfo *info, void *buffer, unsigned size) override {
    // The first read after a reset is served and later ones return -1. The counter belongs to the
    // file system, not to a handle, so it must be set to 0 before each file is opened.
    if (reads++ > 0) return -1;
    return MemoryFileSystem::read(info, buffer, size);
  }
  int reads = 0;
};

TEST_F(FileIntegrityTest, AFileThatCannotBeReadIsNeverIntact) {
  FailingReads &fs = custrel_test::RegisteredFileSystem<FailingReads>();
  fs.Clear();
  // The size has to equal the reader's first read. With another size the sums of head would differ
  // from those of the bytes read, and CheckFile would return 0 even if it mistook the error for
  // the end of the file.
  const std::string head = Mixed(51200);
  fs.files[fs.Path(u"big")] = head + "tail";
  // The texts of the first chunk alone, as a reader that took the error for the end would see.
  ASSERT_TRUE(WriteBytes(Data("head"), head));
  KString crc, md5;
  ASSERT_EQ(CFileIntegrityGenerator::Generate(W(Data("head")), crc, md5), 1);

  fs.reads = 0;
  KString crc2, md5_2;
  EXPECT_EQ(CFileIntegrityGenerator::Generate(fs.Path(u"big").c_str(), crc2, md5_2), 0);
  fs.reads = 0;
  CFileIntegrityChecker checker;
  // The sums passed are those of the bytes delivered before the error, so only noticing the failed
  // read can give 0 here.
  EXPECT_EQ(checker.CheckFile(fs.Path(u"big").c_str(), crc, md5), 0);
  fs.Clear();
}

}  // namespace
