/*
 * Checks the file API on real files in a temporary folder and on an in-memory file system. H gives
 * a file's host path for shell, Python and byte helpers, and W gives the same file in Windows form
 * for CFileAPI, so results can be confirmed from outside the API. Failures show in return values,
 * in errno and in the error number kept by a CFileHandle, and many tests check the number as well
 * as the failure. Path mappings, the clock and the table of virtual handles are shared by the
 * whole process, so tests put back or release what they change there.
 */
#include "foundation/fileapi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/filehandle.h"
#include "foundation/memblock.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "support/memory_fs.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;
using custrel_test::MemoryFileSystem;
using custrel_test::ReadBytes;
using custrel_test::WriteBytes;

namespace {

// The in-memory file system: paths "mem:\...".
MemoryFileSystem &Memory() {
  MemoryFileSystem &mem = custrel_test::RegisteredFileSystem<MemoryFileSystem>();
  // The object outlives the call and may serve several tests, so files left by an earlier one are
  // dropped here.
  mem.Clear();
  return mem;
}

// ---- fixture: a temporary folder, seen in Windows form ----

class FileApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.ok());
    pf::ResetPathMappings();
  }
  // Some tests map drives and shares to folders below their temporary one; those roots must not
  // reach the next test.
  void TearDown() override { pf::ResetPathMappings(); }

  std::string H(const std::string &name) const { return tmp.File(name); }
  KString W(const std::string &name) const {
    return KString(pf::FromHostPath(tmp.File(name)).c_str());
  }
  // Runs a shell command; its standard output.
  std::string Sh(const std::string &command, int *rc = nullptr) const {
    // Input comes from /dev/null, so a command that reads it meets the end at once and does not
    // wait.
    return custrel_test::RunWithInput(command, "/dev/null", rc);
  }
  // Runs python3 over a script; its standard output with the trailing line end cut.
  std::string Py(const std::string &script) const {
    std::string file = tmp.File(".script.py");
    WriteBytes(file, script);
    std::string out = Sh("python3 '" + file + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  // The stored attribute record as raw text. A file without a record gives an empty string,
  // because the tool's complaint goes to /dev/null.
  std::string Attr(const std::string &name) const {
    return Sh("getfattr --absolute-names --only-values -n user.custrel.attributes '" + H(name) +
              "' 2>/dev/null");
  }

  custrel_test::TextTempFolder tmp;
};

// ---- opening ----

TEST_F(FileApiTest, InvalidFlagsFailWithEinvalAndCreateNothing) {
  KString path = W("never.txt");
  // Two separate faults are tried: an access value of 3 here, and a share mode of 0x50 in the next
  // open. Both come with OPEN_CREAT, so a check made too late would leave a file behind for the
  // stat below to find.
  CFileHandle a = CFileAPI::open(path, 3 | CFileAPI::OPEN_CREAT, CFileAPI::SHARE_DENYNO, 0);
  EXPECT_TRUE(a.IsFailed());
  EXPECT_EQ(a.GetLastErrno(), 22);
  CFileHandle b = CFileAPI::open(path, CFileAPI::OPEN_RDWR | CFileAPI::OPEN_CREAT, 0x50, 0);
  EXPECT_TRUE(b.IsFailed());
  EXPECT_EQ(b.GetLastErrno(), 22);
  EXPECT_EQ(errno, 22);
  _stat64 st;
  EXPECT_EQ(CFileAPI::stat(path, &st), -1);
}

TEST_F(FileApiTest, CreationDispositionsFollowTheFlags) {
  const int RW = CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY;
  const int C = CFileAPI::OPEN_CREAT, T = CFileAPI::OPEN_TRUNC, X = CFileAPI::OPEN_EXCL;
  // err is the expected error number of a refused open: 2 for a missing file, 17 for one that
  // exists. OPEN_EXCL counts only together with OPEN_CREAT: RW | X opens an existing file and
  // keeps its 5 bytes, while RW | C | X refuses it. OPEN_TRUNC empties an existing file but
  // creates none by itself. A sizeAfter of -1 means that no file may be there afterwards.
  struct Case {
    int flags;
    bool exists;
    bool ok;
    int err;
    int64_t sizeAfter;  // of an existing 5-byte file, or of the new file
  } cases[] = {
      {RW, false, false, 2, -1},           {RW, true, true, 0, 5},
      {RW | X, true, true, 0, 5},          {RW | C, false, true, 0, 0},
      {RW | C, true, true, 0, 5},          {RW | C | T, true, true, 0, 0},
      {RW | C | T, false, true, 0, 0},     {RW | C | X, true, false, 17, 5},
      {RW | C | X | T, false, true, 0, 0}, {RW | T, true, true, 0, 0},
      {RW | T, false, false, 2, -1},       {RW | T | X, true, true, 0, 0},
  };
  int i = 0;
  for (const Case &c : cases) {
    // Each row gets its own name, so the file left by one row cannot decide the result of the
    // next.
    std::string name = "disp" + std::to_string(i++);
    if (c.exists) WriteBytes(H(name), "12345");
    CFileHandle h = CFileAPI::open(W(name), c.flags, CFileAPI::SHARE_DENYNO, 0);
    EXPECT_EQ(h.IsOK() != 0, c.ok) << name;
    if (!c.ok) {
      EXPECT_EQ(h.GetLastErrno(), c.err) << name;
    }
    CFileAPI::close(h);
    _stat64 st;
    if (c.sizeAfter < 0) {
      EXPECT_EQ(CFileAPI::stat(W(name), &st), -1) << name;
    } else {
      ASSERT_EQ(CFileAPI::stat(W(name), &st), 0) << name;
      EXPECT_EQ(st.st_size, c.sizeAfter) << name;
    }
  }
}

TEST_F(FileApiTest, ShareModesAreEnforcedWithinTheProcess) {
  WriteBytes(H("shared.dat"), "data");
  KString p = W("shared.dat");
  CFileHandle reader = CFileAPI::open_rb(p);  // others may read, not write
  ASSERT_TRUE(reader.IsOK());
  CFileHandle second = CFileAPI::open_rb(p);
  EXPECT_TRUE(second.IsOK());
  // This open denies nothing to others; it fails because the readers already there do not allow
  // writing. Both sides' share modes count.
  CFileHandle writer = CFileAPI::open(p, CFileAPI::OPEN_WRONLY, CFileAPI::SHARE_DENYNO, 0);
  EXPECT_TRUE(writer.IsFailed());
  EXPECT_EQ(writer.GetLastErrno(), 13);
  // An open file is neither deleted nor renamed.
  EXPECT_EQ(CFileAPI::remove_file(p), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(CFileAPI::rename_file(p, W("moved.dat")), -1);
  CFileAPI::close(reader);
  CFileAPI::close(second);
  // Exclusive open refuses any other.
  CFileHandle excl = CFileAPI::open(p, CFileAPI::OPEN_RDWR, CFileAPI::SHARE_DENYRW, 0);
  ASSERT_TRUE(excl.IsOK());
  EXPECT_TRUE(CFileAPI::open_rb(p).IsFailed());
  CFileAPI::close(excl);
  // Truncation of a refused open must not have happened.
  CFileHandle w = CFileAPI::open(p, CFileAPI::OPEN_RDWR, CFileAPI::SHARE_DENYRD, 0);
  ASSERT_TRUE(w.IsOK());
  CFileHandle t = CFileAPI::open_wb(p, CFileAPI::SHARE_DENYNO, 0);
  EXPECT_TRUE(t.IsFailed());
  CFileAPI::close(w);
  // The four bytes survive, so the share check comes before the truncation.
  EXPECT_EQ(ReadBytes(H("shared.dat")), "data");
  // The same call gave -1 while handles were open; with all of them closed it succeeds.
  EXPECT_EQ(CFileAPI::remove_file(p), 0);
}

TEST_F(FileApiTest, DescriptorsAreCloseOnExecAndFoldersAndPipesDoNotOpen) {
  WriteBytes(H("f"), "x");
  CAutoCloseFileHandle h(CFileAPI::open_rb(W("f")));
  ASSERT_TRUE(h.IsOK());
  intptr_t fd = CFileAPI::get_oshandle(h);
  ASSERT_GE(fd, 0);
  // Host descriptors stay below 10000000, where the numbers of virtual handles begin, so the two
  // kinds can be told apart by value.
  ASSERT_LT(fd, 10000000);
  std::ifstream fdinfo("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key, flags;
  while (fdinfo >> key && key != "flags:") {
  }
  fdinfo >> flags;
  ASSERT_GE(flags.size(), 7u);
  // The kernel prints the flags in octal, and close-on-exec is 02000000. That puts it in the
  // seventh digit from the right, as the bit of value 2.
  EXPECT_TRUE((flags[flags.size() - 7] - '0') & 2) << flags;
  CFileHandle dir = CFileAPI::open_rb(W(""));
  EXPECT_TRUE(dir.IsFailed());
  EXPECT_EQ(dir.GetLastErrno(), 13);
  // A named pipe without a writer is refused at once instead of holding the caller up.
  ASSERT_EQ(Sh("mkfifo '" + H("pipe") + "' && echo ok"), "ok\n");
  CFileHandle pipe = CFileAPI::open_rb(W("pipe"));
  EXPECT_TRUE(pipe.IsFailed());
  EXPECT_EQ(pipe.GetLastErrno(), 13);
}

TEST_F(FileApiTest, AppendMovesToTheEndOnlyAtTheOpen) {
  WriteBytes(H("log"), "abc");
  CFileHandle h = CFileAPI::open(W("log"), CFileAPI::OPEN_RDWR | CFileAPI::OPEN_APPEND,
                                 CFileAPI::SHARE_DENYNO, 0);
  ASSERT_TRUE(h.IsOK());
  // The open moves to offset 3, behind "abc", and "de" follows there. After the seek, X replaces
  // the a, giving "Xbcde"; the host's own append mode would have put it at the end.
  EXPECT_EQ(h.tell(), 3);
  EXPECT_EQ(h.write("de", 2), 2);
  EXPECT_EQ(h.seek(0, 0), 0);
  EXPECT_EQ(h.write("X", 1), 1);  // lands at the start, not at the end
  h.close();
  EXPECT_EQ(ReadBytes(H("log")), "Xbcde");
}

TEST_F(FileApiTest, OpenForceMakesTheFolderAndClearsReadOnly) {
  // None of the three folders exists yet; open_wb has to create them before the file.
  KString deep = W("a\\b\\c\\new.txt");
  CFileHandle h = CFileAPI::open_wb(deep, CFileAPI::SHARE_DENYWR, 0);
  ASSERT_TRUE(h.IsOK());
  h.write("hi", 2);
  h.close();
  EXPECT_EQ(ReadBytes(H("a/b/c/new.txt")), "hi");

  WriteBytes(H("ro.txt"), "old");
  KString ro = W("ro.txt");
  // The three attributes are 1, 2 and 4, which add up to the 7 in the stored record.
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(
                ro, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
            1);
  EXPECT_EQ(Attr("ro.txt"), "0x00000007");
  // Root or not, a read-only file refuses writing and deletion; its times may be set.
  CFileHandle refused = CFileAPI::open(ro, CFileAPI::OPEN_WRONLY, CFileAPI::SHARE_DENYNO, 0);
  EXPECT_TRUE(refused.IsFailed());
  EXPECT_EQ(refused.GetLastErrno(), 13);
  EXPECT_EQ(CFileAPI::remove_file(ro), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(CFileAPI::SetFileTime(ro, 1000, 1000), 1);
  CFileHandle reading = CFileAPI::open_rb(ro);
  EXPECT_TRUE(reading.IsOK());
  CFileAPI::close(reading);
  // open_wb succeeds where the plain open got 13, because it takes the blocking attributes off
  // first. Read-only, hidden and system are all gone afterwards, and the archive mark is set.
  CFileHandle forced = CFileAPI::open_wb(ro, CFileAPI::SHARE_DENYWR, 0);
  ASSERT_TRUE(forced.IsOK());
  forced.write("new", 3);
  forced.close();
  EXPECT_EQ(ReadBytes(H("ro.txt")), "new");
  DWORD a = CFileAPI::RetrieveFileAttributes(ro);
  EXPECT_EQ(a & 7u, 0u);
  EXPECT_TRUE(a & FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FileApiTest, HiddenFilesAreNotOverwrittenWithoutTheirAttributes) {
  WriteBytes(H("h.txt"), "keep");
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(W("h.txt"), FILE_ATTRIBUTE_HIDDEN), 1);
  // Creating with truncation over a hidden file is refused unless the caller passes the hidden
  // attribute too. The second open does so: the file is emptied, stays hidden and gains the
  // archive mark.
  const int flags = CFileAPI::OPEN_RDWR | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC;
  CFileHandle plain = CFileAPI::open(W("h.txt"), flags, CFileAPI::SHARE_DENYNO, 0);
  EXPECT_TRUE(plain.IsFailed());
  EXPECT_EQ(plain.GetLastErrno(), 13);
  CFileHandle same =
      CFileAPI::open(W("h.txt"), flags, CFileAPI::SHARE_DENYNO, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(same.IsOK());
  same.close();
  EXPECT_EQ(ReadBytes(H("h.txt")), "");
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("h.txt")),
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FileApiTest, LongNamesGetThePrefixFrom260Characters) {
  std::u16string n259(259, u'a'), n260(260, u'a');
  char16_t *c259 = CFileAPI::GetUNICODEFileName(n259.c_str(), -1);
  char16_t *c260 = CFileAPI::GetUNICODEFileName(n260.c_str(), -1);
  EXPECT_EQ(std::u16string(c259), n259);
  EXPECT_EQ(std::u16string(c260), u"\\\\?\\" + n260);
  CFileAPI::FreeUNICODEFileName(c259);
  CFileAPI::FreeUNICODEFileName(c260);
  // GetLongWin32FileName differs from the call above: for a short name it returns null, not a
  // copy.
  EXPECT_EQ(CFileAPI::GetLongWin32FileName(n259.c_str(), -1), nullptr);
  char16_t *l260 = CFileAPI::GetLongWin32FileName(n260.c_str(), -1);
  ASSERT_NE(l260, nullptr);
  CFileAPI::FreeUNICODEFileName(l260);
  // With this mode set, short names yield a string as well. The mode is shared by all callers, so
  // it is put back before the assertion, which could leave the test early.
  CFileAPI::AnsiCharEncodeMode = CFileAPI::ANSI_ENCODE_SPECIAL_CHAR1;
  char16_t *l259 = CFileAPI::GetLongWin32FileName(n259.c_str(), -1);
  CFileAPI::AnsiCharEncodeMode = CFileAPI::ANSI_ENCODE_DEFAULT;
  ASSERT_NE(l259, nullptr);
  EXPECT_EQ(std::u16string(l259), n259);  // unchanged below 260 characters
  CFileAPI::FreeUNICODEFileName(l259);

  // A real path of more than 260 characters opens, is found and is removed.
  std::string folder(120, 'd');
  std::string rel = folder + "/" + folder + "/" + std::string(60, 'f');
  KString path = W(rel);
  ASSERT_GE(path.GetLength(), 260);
  CFileHandle h = CFileAPI::open_wb(path, CFileAPI::SHARE_DENYWR, 0);
  ASSERT_TRUE(h.IsOK());
  h.close();
  _stat64 st;
  EXPECT_EQ(CFileAPI::stat(path, &st), 0);
  EXPECT_EQ(CFileAPI::remove_file(path), 0);
}

// ---- sizes ----

TEST_F(FileApiTest, ChsizeGrowsWithZerosAndKeepsThePosition) {
  CFileHandle h = CFileAPI::open_wb(W("grow"), CFileAPI::SHARE_DENYWR, 0);
  ASSERT_TRUE(h.IsOK());
  ASSERT_EQ(h.write("abcdef", 6), 6);
  ASSERT_EQ(h.seek(2, 0), 2);
  ASSERT_EQ(h.chsize(200000), 1);
  EXPECT_EQ(h.tell(), 2);
  EXPECT_EQ(h.length(), 200000);
  // Asked again because length() must leave the position alone as well.
  EXPECT_EQ(h.tell(), 2);
  ASSERT_EQ(h.chsize(4), 1);
  EXPECT_EQ(h.tell(), 2);
  // Growing after the cut to 4 must not bring back the old "ef": the file is "abcd" followed by 96
  // zeros.
  ASSERT_EQ(h.chsize(100), 1);
  h.close();
  EXPECT_EQ(Py("d=open('" + H("grow") +
               "','rb').read()\n"
               "print(len(d), d[:4], d[4:].count(0))"),
            "100 b'abcd' 96");
}

TEST_F(FileApiTest, PreallocateReservesTheSpaceOrSaysItCouldNot) {
  CFileHandle h = CFileAPI::open_wb(W("pre"), CFileAPI::SHARE_DENYWR, 0);
  ASSERT_TRUE(h.IsOK());
  ASSERT_EQ(h.write("xy", 2), 2);
  // The size goes from 2 to 1 << 20 = 1048576 bytes while the position stays at 2. The host counts
  // blocks of 512 bytes, so a file that merely had its length set would show fewer bytes in blocks
  // than in size.
  ASSERT_EQ(h.preallocate(1 << 20), 1);
  EXPECT_EQ(h.tell(), 2);
  // The host sees the size, and blocks behind it (not a sparse hole).
  std::string facts = Py("import os\ns=os.stat('" + H("pre") +
                         "')\nprint(s.st_size, s.st_blocks*512 >= s.st_size)");
  EXPECT_EQ(facts, "1048576 True");
  // Far more space than any disk has: 0, and the file as it was.
  EXPECT_EQ(h.preallocate(int64_t(1) << 56), 0);
  EXPECT_EQ(h.tell(), 2);
  EXPECT_EQ(h.length(), 1 << 20);
  h.close();
}

// ---- lines and text ----

TEST_F(FileApiTest, GetStringReadsOneLineAndLeavesThePositionBehindIt) {
  std::string longLine(150, 'L');
  WriteBytes(H("lines"), "first\nsecond\r\n" + longLine + "\nlast");
  CFileHandle h = CFileAPI::open_rb(W("lines"));
  ASSERT_TRUE(h.IsOK());
  char buf[100];
  buf[0] = 'x';
  // A buffer of one has room for the terminator alone. The call succeeds with an empty string and
  // consumes nothing, since the next read still starts at "first".
  EXPECT_EQ(h.get_string(buf, 1), 1);
  EXPECT_STREQ(buf, "");
  ASSERT_EQ(h.get_string(buf, 100), 1);
  EXPECT_STREQ(buf, "first\n");
  EXPECT_EQ(h.tell(), 6);
  ASSERT_EQ(h.get_string(buf, 100), 1);
  EXPECT_STREQ(buf, "second\r\n");
  ASSERT_EQ(h.get_string(buf, 100), 1);
  // 100 bytes hold 99 characters and the terminator, so the 150 letters arrive in two pieces of 99
  // and 51, the line end coming with the second.
  EXPECT_EQ(std::string(buf), std::string(99, 'L'));
  // 14 is the length of the first two lines: 6 for "first\n" and 8 for "second\r\n".
  EXPECT_EQ(h.tell(), 14 + 99);
  ASSERT_EQ(h.get_string(buf, 100), 1);
  EXPECT_EQ(std::string(buf), std::string(51, 'L') + "\n");
  ASSERT_EQ(h.get_string(buf, 100), 1);
  // The last line has no line end and is still delivered; 0 comes only when nothing is left.
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(h.get_string(buf, 100), 0);
  h.close();
  CFileHandle none;
  // The static form accepts a handle that was not opened and answers 0, as at the end of a file.
  EXPECT_EQ(CFileAPI::get_string(none, buf, 100), 0);
}

TEST_F(FileApiTest, WriteStringInEachCharacterSet) {
  // Two characters of one UTF-16 unit each and one that needs a surrogate pair. In UTF-16 that
  // makes 2 + 2 + 4 = 8 bytes, low byte first and without a byte-order mark. The expected string
  // is given its length because it contains a zero byte.
  KString text(u"\u00e9\u20ac\U0001F600");
  struct Case {
    CStringCharSetMode mode;
    std::string bytes;
  } cases[] = {
      {CHARSET_ANSI, "\xe9\x80??"},  // Windows-1252: e-acute, euro; the emoji cannot be had
      {CHARSET_UTF8, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {CHARSET_UTF16, std::string("\xe9\x00\xac\x20\x3d\xd8\x00\xde", 8)},
  };
  for (const Case &c : cases) {
    CFileHandle h = CFileAPI::open_wb(W("text"), CFileAPI::SHARE_DENYWR, 0);
    ASSERT_TRUE(h.IsOK());
    EXPECT_EQ(h.write_string(text, c.mode), 1);
    h.close();
    std::string got = ReadBytes(H("text"));
    if (c.mode == CHARSET_ANSI) {
      // One or two '?' for the character outside the code page, by the converter's choice.
      EXPECT_EQ(got.substr(0, 2), c.bytes.substr(0, 2));
      EXPECT_EQ(got.find_first_not_of('?', 2), std::string::npos);
    } else {
      EXPECT_EQ(got, c.bytes);
    }
  }
  CFileHandle h = CFileAPI::open_wb(W("text"), CFileAPI::SHARE_DENYWR, 0);
  // An unknown mode is refused before anything is written: the file ends up with just the four
  // bytes of "ab". Those also show that UTF-16 is the mode used when none is given.
  EXPECT_EQ(h.write_string(text, CStringCharSetMode(7)), 0);
  EXPECT_EQ(h.write_string(KString(u"ab")), 1);
  h.close();
  EXPECT_EQ(ReadBytes(H("text")), std::string("a\0b\0", 4));
}

// ---- paths ----

TEST_F(FileApiTest, StatReportsFilesFoldersAndRoots) {
  WriteBytes(H("f.bin"), std::string(1234, 'z'));
  ASSERT_EQ(Sh("mkdir '" + H("sub") + "' && touch -d '2001-02-03 04:05:06 UTC' '" + H("f.bin") +
               "' && echo ok"),
            "ok\n");
  _stat64 st;
  ASSERT_EQ(CFileAPI::stat(W("f.bin"), &st), 0);
  EXPECT_EQ(st.st_size, 1234);
  EXPECT_EQ(st.st_mtime, 981173106);
  // 0x8000 marks a regular file and 0x1B6 is octal 0666. Setting the read-only attribute below
  // takes away the write bits, leaving octal 0444, or 0x8124.
  EXPECT_EQ(st.st_mode, 0x81B6);
  EXPECT_EQ(st.st_nlink, 1);
  EXPECT_EQ(Py("import os\nprint(os.stat('" + H("f.bin") + "').st_atime.__int__())"),
            std::to_string(st.st_atime));
  CFileAPI::ApplyFileAttributes(W("f.bin"), FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(CFileAPI::stat(W("f.bin"), &st), 0);
  EXPECT_EQ(st.st_mode, 0x8124);
  // A trailing separator: the folder itself, and the file found without it.
  ASSERT_EQ(CFileAPI::stat(W("sub") + u"\\", &st), 0);
  // 0x4000 marks a folder and 0x1FF is octal 0777.
  EXPECT_EQ(st.st_mode, 0x41FF);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(CFileAPI::stat(W("f.bin") + u"\\", &st), 0);
  EXPECT_EQ(st.st_size, 1234);
  EXPECT_EQ(CFileAPI::stat(W("missing"), &st), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(CFileAPI::stat(u"", &st), -1);
  // Roots: mapped ones are folders even when the host folder is gone; unmapped ones are not.
  ASSERT_EQ(CFileAPI::stat(u"C:\\", &st), 0);
  EXPECT_EQ(st.st_mode & 0x4000, 0x4000);
  pf::SetDriveMapping(u'Q', pf::NameFromHost(H("gone")).c_str());
  ASSERT_EQ(CFileAPI::stat(u"Q:\\", &st), 0);
  EXPECT_EQ(st.st_mode & 0x4000, 0x4000);
  EXPECT_EQ(st.st_mtime, 0);
  // R: has no mapping, so its root does not exist. The share on the next line fails likewise until
  // it is mapped, and then succeeds.
  EXPECT_EQ(CFileAPI::stat(u"R:\\", &st), -1);
  EXPECT_EQ(CFileAPI::stat(u"\\\\srv\\share\\", &st), -1);
  pf::SetShareMapping(u"\\\\srv\\share", pf::NameFromHost(H("gone")).c_str());
  EXPECT_EQ(CFileAPI::stat(u"\\\\srv\\share\\", &st), 0);
  EXPECT_EQ(CFileAPI::stat(u"//srv/share", &st), 0);  // '/' counts as '\' for a share root
  // Only the root is granted without a host folder; a path below it must really exist.
  EXPECT_EQ(CFileAPI::stat(u"\\\\srv\\share\\x\\y", &st), -1);
}

TEST_F(FileApiTest, MappedDrivesAndSharesServeFiles) {
  Sh("mkdir '" + H("drive") + "' '" + H("share") + "'");
  pf::SetDriveMapping(u'K', pf::NameFromHost(H("drive")).c_str());
  pf::SetDriveMapping(u'L', pf::NameFromHost(H("no-such-root")).c_str());
  pf::SetShareMapping(u"\\\\server\\data", pf::NameFromHost(H("share")).c_str());
  CFileHandle a = CFileAPI::open_wb(u"K:\\sub\\a.txt", CFileAPI::SHARE_DENYWR, 0);
  ASSERT_TRUE(a.IsOK());
  CFileAPI::close(a);
  // The share was mapped in lower case, so this open also shows that server and share names match
  // without regard to case.
  CFileHandle b = CFileAPI::open_wb(u"\\\\SERVER\\Data\\b.txt", CFileAPI::SHARE_DENYWR, 0);
  ASSERT_TRUE(b.IsOK());
  CFileAPI::close(b);
  EXPECT_EQ(Sh("ls '" + H("drive/sub") + "' '" + H("share") + "'"),
            H("drive/sub") + ":\na.txt\n\n" + H("share") + ":\nb.txt\n");
  // No mapping covers this share, so even open_wb, which creates missing folders, fails with 2.
  CFileHandle c = CFileAPI::open_wb(u"\\\\other\\data\\c.txt", CFileAPI::SHARE_DENYWR, 0);
  EXPECT_TRUE(c.IsFailed());
  EXPECT_EQ(c.GetLastErrno(), 2);
  CFileAPI::CDriveArray drives;
  CFileAPI::get_drive_list(drives);
  // Entries are counted, not just looked for, so a drive listed twice fails as well.
  int k = 0, l = 0;
  for (CFileAPI::CDriveInfo *d = drives.GetFirst(); d; d = drives.GetNext()) {
    if (d->RootPath == u"K:\\") k += d->Type == 3 && d->Name == u"K:\\";
    if (d->RootPath == u"L:\\") ++l;
  }
  EXPECT_EQ(k, 1);
  EXPECT_EQ(l, 0);  // a mapped drive without its folder is no drive
  EXPECT_EQ(drives.GetSize(), int(drives.GetCount()));
  drives.Release();
  EXPECT_EQ(drives.GetSize(), 0);
}

TEST_F(FileApiTest, RemoveDeletesFilesOnly) {
  // An empty or null name is no error and gives 0, whereas a name that matches no file gives -1
  // with errno 2.
  EXPECT_EQ(CFileAPI::remove_file(u""), 0);
  EXPECT_EQ(CFileAPI::remove_file(nullptr), 0);
  Sh("mkdir '" + H("empty") + "'");
  EXPECT_EQ(CFileAPI::remove_file(W("empty")), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(Sh("test -d '" + H("empty") + "' && echo there"), "there\n");
  EXPECT_EQ(CFileAPI::remove_file(W("nothing")), -1);
  EXPECT_EQ(errno, 2);
  WriteBytes(H("x"), "1");
  EXPECT_EQ(CFileAPI::remove_file(W("x")), 0);
  EXPECT_EQ(Sh("test -e '" + H("x") + "' || echo gone"), "gone\n");
}

TEST_F(FileApiTest, RenameNeverReplacesAnExistingTarget) {
  WriteBytes(H("a"), "A");
  WriteBytes(H("b"), "B");
  // The host's plain rename would silently replace b. Here the target wins: the call fails with 13
  // and both files keep their contents.
  EXPECT_EQ(CFileAPI::rename_file(W("a"), W("b")), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(ReadBytes(H("a")), "A");
  EXPECT_EQ(ReadBytes(H("b")), "B");
  CFileAPI::ApplyFileAttributes(W("a"), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(CFileAPI::rename_file(W("a"), W("c")), 0);  // read-only files may be renamed
  EXPECT_EQ(ReadBytes(H("c")), "A");
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("c")) & FILE_ATTRIBUTE_READONLY, 1u);
  Sh("mkdir '" + H("d1") + "'");
  EXPECT_EQ(CFileAPI::rename_file(W("d1"), W("d2")), 0);
  EXPECT_EQ(CFileAPI::rename_file(W("nothing"), W("z")), -1);
  EXPECT_EQ(errno, 2);
}

TEST_F(FileApiTest, RenameMovesAFileToAnotherDevice) {
  // Moving between devices needs two file systems. The test is skipped when /dev/shm is missing or
  // has the same device number as the temporary folder.
  if (Sh("test -d /dev/shm && test \"$(stat -c %d /dev/shm)\" != \"$(stat -c %d '" + tmp.path() +
         "')\" && echo yes") != "yes\n") {
    GTEST_SKIP() << "no second file system at hand";
  }
  // The process id keeps parallel runs apart. The target lies outside the temporary folder, so the
  // test removes it itself at the end.
  std::string target = "/dev/shm/custrel_move_" + std::to_string(::getpid());
  WriteBytes(H("m"), std::string(300000, 'm'));
  CFileAPI::ApplyFileAttributes(W("m"), FILE_ATTRIBUTE_HIDDEN);
  KString to(pf::FromHostPath(target).c_str());
  // A host rename cannot cross devices, so the contents have to be copied and the source removed.
  // The checks below cover all 300000 bytes, the vanished source and the hidden attribute, which
  // has to travel along.
  ASSERT_EQ(CFileAPI::rename_file(W("m"), to), 0);
  EXPECT_EQ(ReadBytes(target), std::string(300000, 'm'));
  EXPECT_EQ(Sh("test -e '" + H("m") + "' || echo gone"), "gone\n");
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(to) & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  WriteBytes(H("n"), "n");
  EXPECT_EQ(CFileAPI::rename_file(W("n"), to), -1);  // no replacing across devices either
  EXPECT_EQ(CFileAPI::remove_file(to), 0);
}

TEST_F(FileApiTest, AttributesLiveInAnExtendedAttribute) {
  WriteBytes(H("f"), "1");
  Sh("mkdir '" + H("dir") + "' && ln -s f '" + H("link") + "'");
  // Without a stored record a file counts as archive and a folder as plain directory. The link is
  // described as a link, not by the file it points to.
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("f")), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("dir")), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("link")), FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("none")), CFileAPI::BAD_FILE_ATTR);
  EXPECT_EQ(Attr("f"), "");

  EXPECT_EQ(CFileAPI::ApplyFileAttributes(W("f"), FILE_ATTRIBUTE_NORMAL), 1);
  // FILE_ATTRIBUTE_NORMAL is stored as zero and read back as normal. A zero record thus differs
  // from no record, which reads as archive.
  EXPECT_EQ(Attr("f"), "0x00000000");
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("f")), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(CFileAPI::SetArchiveFileAttribute(W("f")), 1);
  EXPECT_EQ(Attr("f"), "0x00000020");
  EXPECT_EQ(CFileAPI::ApplyFileAttributes(
                W("f"), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_COMPRESSED),
            1);
  // 0x806 is 4 for system, 2 for hidden and 0x800 for compressed. The archive mark of 0x20 is
  // gone, because applying attributes replaces it instead of adding to it.
  EXPECT_EQ(Attr("f"), "0x00000806");
  // The return value is the attributes before the removal, so hidden is still in it; the stored
  // record then drops to 0x804.
  EXPECT_EQ(CFileAPI::RemoveFileAttributes(W("f"), FILE_ATTRIBUTE_HIDDEN), 0x806u);
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("f")),
            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_COMPRESSED);
  EXPECT_EQ(CFileAPI::RemoveFileAttributes(W("none"), 1), CFileAPI::BAD_FILE_ATTR);
  EXPECT_EQ(CFileAPI::ApplyFileAttributes(W("f"), CFileAPI::BAD_FILE_ATTR), 0);
  EXPECT_EQ(CFileAPI::SetArchiveFileAttribute(W("none")), 0);
  // getfattr sees the record as text.
  EXPECT_NE(
      Sh("getfattr -d '" + H("f") + "' 2>/dev/null").find("user.custrel.attributes=\"0x00000804\""),
      std::string::npos);
  // The folder takes over system and compressed from the file but keeps its directory bit, which
  // comes from what it is on the host.
  EXPECT_EQ(CFileAPI::CopyFileAttributes(W("f"), W("dir")), 1);
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("dir")),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_COMPRESSED);
  EXPECT_EQ(CFileAPI::CopyFileAttributes(W("none"), W("dir")), 0);
  // A file opened for change is due for backing up again.
  CFileAPI::ApplyFileAttributes(W("f"), FILE_ATTRIBUTE_NORMAL);
  // Nothing is written through this handle; opening with write access is enough to set the archive
  // mark.
  CFileHandle h = CFileAPI::open(W("f"), CFileAPI::OPEN_RDWR, CFileAPI::SHARE_DENYNO, 0);
  CFileAPI::close(h);
  // (Setting attributes never clears compression; only the archive mark is new.)
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("f")),
            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED);
  // A file created compressed carries the mark.
  CFileHandle c = CFileAPI::open(W("c"), CFileAPI::OPEN_RDWR | CFileAPI::OPEN_CREAT,
                                 CFileAPI::SHARE_DENYNO, FILE_ATTRIBUTE_COMPRESSED);
  CFileAPI::close(c);
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(W("c")),
            FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_COMPRESSED);
}

TEST_F(FileApiTest, WithoutUserExtendedAttributesReadOnlyLivesInTheMode) {
  // ramfs keeps no user extended attributes; mounting it needs privileges a test may not have.
  std::string mnt = H("ramfs");
  if (Sh("mkdir '" + mnt + "' && mount -t ramfs ramfs '" + mnt + "' 2>/dev/null && echo ok") !=
      "ok\n") {
    GTEST_SKIP() << "cannot mount a file system without user extended attributes";
  }
  // The destructor unmounts even when an assertion leaves the test early. As a local it runs
  // before the fixture deletes the temporary folder, which could not be removed with a file system
  // still mounted in it.
  struct Unmount {
    std::string path;
    ~Unmount() { [[maybe_unused]] int rc = std::system(("umount '" + path + "'").c_str()); }
  } unmount{mnt};
  WriteBytes(mnt + "/f", "x");
  KString f = W("ramfs/f");
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(f), FILE_ATTRIBUTE_ARCHIVE);
  // The call reports success although hidden has no place to be kept; the next line shows that it
  // is dropped while read-only holds.
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(f, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 1);
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(f), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(Py("import os\nprint(oct(os.stat('" + mnt + "/f').st_mode & 0o222))"), "0o0");
  // Mounting usually takes root, whom the mode bits alone would not stop, so the refusal has to
  // come from the API's own look at the attribute.
  EXPECT_TRUE(CFileAPI::open(f, CFileAPI::OPEN_WRONLY, CFileAPI::SHARE_DENYNO, 0).IsFailed());
  EXPECT_EQ(CFileAPI::remove_file(f), -1);
  // Like RemoveFileAttributes, this returns the attributes from before the change, so the
  // read-only bit is still set in the result.
  EXPECT_EQ(CFileAPI::RemoveReadOnlyAttributes(f) & FILE_ATTRIBUTE_READONLY, 1u);
  EXPECT_EQ(CFileAPI::RetrieveFileAttributes(f), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(Py("import os\nprint(oct(os.stat('" + mnt + "/f').st_mode & 0o200))"), "0o200");
  EXPECT_EQ(CFileAPI::remove_file(f), 0);
}

TEST_F(FileApiTest, FileTimesSetAndCopied) {
  WriteBytes(H("t1"), "1");
  WriteBytes(H("t2"), "2");
  // The access time comes first and the modification time second; two different values would
  // reveal a swap.
  ASSERT_EQ(CFileAPI::SetFileTime(W("t1"), 1500000000, 1400000000), 1);
  EXPECT_EQ(Py("import os\ns=os.stat('" + H("t1") + "')\nprint(int(s.st_atime), int(s.st_mtime))"),
            "1500000000 1400000000");
  ASSERT_EQ(CFileAPI::CopyFileTime(W("t1"), W("t2")), 1);
  EXPECT_EQ(Py("import os\ns=os.stat('" + H("t2") + "')\nprint(int(s.st_atime), int(s.st_mtime))"),
            "1500000000 1400000000");
  // 0 stands for the current time, taken from the engine's clock.
  pf::FakeClock clock(int64_t(1600000000) * 10000000);
  pf::SetClock(&clock);
  // The result is kept and the clock unhooked before the assertion, since a failing one would
  // leave the test with the process still pointing at this local clock.
  int r = CFileAPI::SetFileTime(W("t2"), 0, 0);
  pf::SetClock(nullptr);
  ASSERT_EQ(r, 1);
  _stat64 st;
  ASSERT_EQ(CFileAPI::stat(W("t2"), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000000);
  EXPECT_EQ(st.st_atime, 1600000000);
  EXPECT_EQ(CFileAPI::CopyFileTime(W("none"), W("t2")), 0);
  EXPECT_EQ(CFileAPI::SetFileTime(W("none"), 5, 5), 0);
}

TEST_F(FileApiTest, SecurityStreamsRoundTripOwnerModeAndExtendedAttributes) {
  WriteBytes(H("src"), "s");
  WriteBytes(H("dst"), "d");
  // Changing the owner needs root. Other users get the mode check alone, and the comparison below
  // is cut to the length of the expected text to allow for that.
  bool root = Sh("id -u") == "0\n";
  std::string setup = "import os\nos.chmod('" + H("src") +
                      "', 0o640)\n"
                      "os.setxattr('" +
                      H("src") + "', 'user.note', b'hello')\n";
  if (root) setup += "os.chown('" + H("src") + "', 1234, 2345)\n";
  Py(setup);
  // The target is made read-only to show that copying the security still works on it and leaves
  // that attribute in place.
  ASSERT_EQ(CFileAPI::ApplyFileAttributes(W("dst"), FILE_ATTRIBUTE_READONLY), 1);

  _stat64 st;
  ASSERT_EQ(CFileAPI::stat(W("src"), &st), 0);
  CDynamicMemoryBlock block(0, 10240);
  ASSERT_EQ(CFileAPI::read_security(W("src"), st, block), 1);
  // Backup-stream layout: a security stream first (id 3, 20 bytes of contents).
  ASSERT_GE(block.GetSize(), 40u);
  const BYTE *b = block.GetData();
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[8], 20);
  EXPECT_EQ(b[16], 0);

  ASSERT_EQ(CFileAPI::CopyFileSecurity(W("src"), W("dst")), 1);
  std::string facts = Py("import os\ns=os.stat('" + H("dst") +
                         "')\nprint(oct(s.st_mode & 0o7777), s.st_uid, s.st_gid, "
                         "os.getxattr('" +
                         H("dst") + "', 'user.note'))");
  std::string expect = root ? "0o640 1234 2345 b'hello'" : "0o640";
  EXPECT_EQ(facts.substr(0, expect.size()), expect);
  // The Windows attributes are not part of the security, and stay.
  EXPECT_EQ(Attr("dst"), "0x00000001");
  EXPECT_EQ(ReadBytes(H("dst")), "d");

  CDynamicMemoryBlock bad(0, 0);
  // Six bytes are too few for a stream header. The block is refused as a whole, with error 9.
  bad.Append("\x03\x00\x00\x00\x00\x00", 6);
  EXPECT_EQ(CFileAPI::write_security(W("dst"), bad), 0);
  EXPECT_EQ(pf::GetLastError(), 9u);
  EXPECT_EQ(CFileAPI::CopyFileSecurity(W("none"), W("dst")), 0);
  EXPECT_EQ(CFileAPI::read_security(W("none"), st, block), 0);
}

// ---- searching ----

struct Entry {
  std::u16string name;
  int isFolder;
  DWORD attributes;
  int64_t size;
};

// Runs one search to its end and returns copies of what it found. expectNoMore is the expected
// final value of noMore: 1 when the masks are exhausted, 0 when the search broke off with an
// error, as for a missing folder.
std::vector<Entry> ListAll(const KString &folder, std::initializer_list<const char16_t *> masks,
                           int expectNoMore = 1) {
  KStringArray m;
  for (const char16_t *mask : masks) m.Add(mask);
  CFileAPI::CFindObject *find = CFileAPI::alloc_find_object();
  std::vector<Entry> out;
  // index and find carry the state of the search from call to call, so both live outside the loop;
  // -1 is the start value.
  int index = -1;
  for (;;) {
    CFileAPI::CFindFileInfo info;
    const char16_t *name = nullptr;
    // extra starts at 7 so that the check for 0 proves the call filled it in.
    int isFolder = 0, extra = 7, noMore = 0;
    if (!CFileAPI::find_next_file_object(find, folder, 0, m, index, info, name, isFolder, extra,
                                         noMore)) {
      EXPECT_EQ(noMore, expectNoMore);
      break;
    }
    EXPECT_EQ(extra, 0);
    out.push_back({name, isFolder, info.Attributes, info.Stat.st_size});
  }
  CFileAPI::free_find_object(find);
  return out;
}

TEST_F(FileApiTest, FindWalksEachMaskAndReportsLinksAsReparsePoints) {
  WriteBytes(H("b.txt"), "bb");
  WriteBytes(H("A.TXT"), "a");
  WriteBytes(H("c.log"), "ccc");
  Sh("mkdir '" + H("sub") + "' && ln -s sub '" + H("lnk.txt") + "'");
  KString folder = W("");
  // The path of the temporary folder ends in a separator, which is taken off because the masks and
  // "\\missing" are joined to it.
  folder.RemoveLastPathSymbol();
  // The first mask matches nothing, and the search must go on to the second instead of stopping
  // there. A.TXT shows that masks ignore case.
  auto entries = ListAll(folder, {u"*.none", u"*.txt"});
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, u"A.TXT");
  EXPECT_EQ(entries[0].size, 1);
  EXPECT_EQ(entries[1].name, u"b.txt");
  EXPECT_EQ(entries[2].name, u"lnk.txt");
  EXPECT_EQ(entries[2].isFolder, 0);  // never a folder to walk into
  EXPECT_EQ(entries[2].attributes, FILE_ATTRIBUTE_REPARSE_POINT);

  // *.* also matches names without a dot, such as sub, and "." and ".." come first.
  auto all = ListAll(folder, {u"*.*"});
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].name, u".");
  EXPECT_EQ(all[1].name, u"..");
  bool sawSub = false;
  for (const Entry &e : all) {
    if (e.name == u"sub") {
      sawSub = true;
      EXPECT_EQ(e.isFolder, 1);
      EXPECT_EQ(e.attributes, FILE_ATTRIBUTE_DIRECTORY);
    }
  }
  EXPECT_TRUE(sawSub);
  EXPECT_TRUE(ListAll(folder + u"\\missing", {u"*"}, 0).empty());  // an error, not the end
  EXPECT_TRUE(ListAll(folder, {u"??.log", u"c.lo"}).empty());
  EXPECT_EQ(ListAll(folder, {u"?.LOG"}).size(), 1u);

  KString full;
  // A separator is put between the parts unless the folder already ends in one or is empty.
  CFileAPI::format_full_filename(u"C:\\x", u"y", full);
  EXPECT_EQ(full, u"C:\\x\\y");
  CFileAPI::format_full_filename(u"C:\\", u"y", full);
  EXPECT_EQ(full, u"C:\\y");
  CFileAPI::format_full_filename(u"", u"y", full);
  EXPECT_EQ(full, u"y");
}

// ---- virtual file systems ----

TEST_F(FileApiTest, VirtualFileSystemServesItsPaths) {
  MemoryFileSystem &mem = Memory();
  EXPECT_EQ(CFileAPI::add_file_system(nullptr), 0);
  EXPECT_EQ(CFileAPI::find_file_system_by_path(u"mem:\\x"), &mem);
  // Null means that no virtual file system claims the path, as for ordinary host files.
  EXPECT_EQ(CFileAPI::find_file_system_by_path(W("x")), nullptr);

  CFileHandle h = CFileAPI::open_wb(u"mem:\\dir\\log.txt", CFileAPI::SHARE_DENYWR, 0);
  ASSERT_TRUE(h.IsOK());
  // The info pointer is an entry of the shared slot table, so its distance from the start of the
  // table is its index.
  EXPECT_GE(CFileAPI::CFileSystem::get_handle_info(h) - CFileAPI::CFileSystem::Handles.Slots, 0);
  // No host descriptor stands behind a virtual handle, hence -1.
  EXPECT_EQ(CFileAPI::get_oshandle(h), -1);
  EXPECT_EQ(h.write_string(KString(u"one\ntwo\n"), CHARSET_ANSI), 1);
  EXPECT_EQ(h.length(), 8);
  EXPECT_EQ(h.seek(0, 0), 0);
  char line[32];
  ASSERT_EQ(h.get_string(line, 32), 1);
  EXPECT_STREQ(line, "one\n");
  EXPECT_EQ(h.tell(), 4);
  // The file is cut to two bytes while the position is at 4; "on" is all that remains of
  // "one\ntwo\n".
  EXPECT_EQ(h.chsize(2), 1);
  h.close();
  EXPECT_TRUE(h.IsFailed());
  EXPECT_EQ(mem.files[u"mem:\\dir\\log.txt"], "on");

  _stat64 st;
  EXPECT_EQ(CFileAPI::stat(u"mem:\\dir\\log.txt", &st), 0);
  EXPECT_EQ(st.st_size, 2);
  auto entries = ListAll(KString(u"mem:\\dir"), {u"*.*"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, u"log.txt");
  CFileAPI::CDriveArray drives;
  EXPECT_EQ(CFileAPI::get_drive_list(drives), 1);
  bool sawC = false, sawMem = false;
  // Host drives and the root of the in-memory file system appear in one list; the latter shows up
  // with type 0.
  for (CFileAPI::CDriveInfo *d = drives.GetFirst(); d; d = drives.GetNext()) {
    if (d->RootPath == u"C:\\" && d->Type == 3) sawC = true;
    if (d->RootPath == u"mem:\\" && d->Type == 0) sawMem = true;
  }
  EXPECT_TRUE(sawC);
  EXPECT_TRUE(sawMem);
  EXPECT_EQ(CFileAPI::remove_file(u"mem:\\dir\\log.txt"), 0);
  EXPECT_TRUE(CFileAPI::open_rb(u"mem:\\dir\\log.txt").IsFailed());
}

TEST_F(FileApiTest, VirtualHandlesRunOutAndComeBackInRotation) {
  MemoryFileSystem &mem = Memory();
  int dummy = 0;
  std::vector<int> taken;
  for (;;) {
    // Takes handles until none is left. The numbers run from 10000000 to 10008191, one for each of
    // the 8192 slots.
    int v = CFileAPI::CFileSystem::alloc_handle(&mem, &dummy);
    if (v < 0) break;
    ASSERT_GE(v, 10000000);
    ASSERT_LE(v, 10008191);
    taken.push_back(v);
  }
  EXPECT_EQ(taken.size(), 8192u);
  EXPECT_EQ(CFileAPI::CFileSystem::alloc_handle(&mem, &dummy), -1);
  int freed = taken[100];
  CFileAPI::CFileSystem::free_handle(freed);
  // With a single slot free, the search has to come round to it wherever the rotation stands, so
  // the same number returns.
  EXPECT_EQ(CFileAPI::CFileSystem::alloc_handle(&mem, &dummy), freed);
  for (int v : taken) CFileAPI::CFileSystem::free_handle(v);
  // Rotation: closing and opening again gives the next value, not the same one.
  int a = CFileAPI::CFileSystem::alloc_handle(&mem, &dummy);
  CFileAPI::CFileSystem::free_handle(a);
  int b = CFileAPI::CFileSystem::alloc_handle(&mem, &dummy);
  // The rotation wraps: after 10008191 comes 10000000. A stale copy of a closed handle therefore
  // does not meet the very next file opened.
  EXPECT_EQ(b, a == 10008191 ? 10000000 : a + 1);
  CFileAPI::CFileSystem::free_handle(b);
  CFileHandle local;
  EXPECT_EQ(CFileAPI::CFileSystem::get_handle_info(local), nullptr);
}

TEST_F(FileApiTest, VirtualHandlesAreHandedOutOnceAcrossThreads) {
  MemoryFileSystem &mem = Memory();
  // 4 * 1500 = 6000 handles stay below the 8192 slots, so a -1 here would be a fault and not
  // exhaustion.
  constexpr int kThreads = 4, kEach = 1500;
  // The outer vector has its full size before the threads start and each thread fills its own
  // inner one, so no lock is needed. The checks wait until all threads have joined.
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        got[t].push_back(CFileAPI::CFileSystem::alloc_handle(&mem, &mem));
      }
    });
  }
  for (auto &th : threads) th.join();
  std::set<int> unique;
  for (auto &v : got) {
    for (int h : v) {
      EXPECT_NE(h, -1);
      unique.insert(h);
    }
  }
  // A number handed out twice would collapse in the set and leave fewer than 6000.
  EXPECT_EQ(unique.size(), size_t(kThreads * kEach));
  for (int h : unique) CFileAPI::CFileSystem::free_handle(h);
}

// ---- handles ----

TEST_F(FileApiTest, FileHandleKeepsTheErrorNumberAndClosesOnce) {
  WriteBytes(H("w"), "");
  CFileHandle h = CFileAPI::open(W("w"), CFileAPI::OPEN_WRONLY, CFileAPI::SHARE_DENYNO, 0);
  ASSERT_TRUE(h.IsOK());
  char c;
  EXPECT_EQ(h.read(&c, 1), -1);
  EXPECT_EQ(h.GetLastErrno(), 9);  // not open for reading
  CFileHandle copy;
  // Copy hands the file over: the source becomes a failed handle with error number 0, so just one
  // of the two can close it.
  h.Copy(copy);
  EXPECT_TRUE(h.IsFailed());
  EXPECT_EQ(h.GetLastErrno(), 0);
  EXPECT_TRUE(copy.IsOK());
  copy.close();
  EXPECT_TRUE(copy.IsFailed());
  EXPECT_EQ(copy.close(), 0);  // the second close sees -1
  {
    CAutoCloseFileHandle owner(
        CFileAPI::open(W("w"), CFileAPI::OPEN_RDWR, CFileAPI::SHARE_DENYRW, 0));
    ASSERT_TRUE(owner.IsOK());
    EXPECT_TRUE(CFileAPI::open_rb(W("w")).IsFailed());
    // The owner held the file exclusively. That the exclusive open after this block succeeds shows
    // that the handle was really given back.
    owner = CFileAPI::open_rb(W("missing"));  // closes what it held
    EXPECT_TRUE(owner.IsFailed());
  }
  CAutoCloseFileHandle again(
      CFileAPI::open(W("w"), CFileAPI::OPEN_RDWR, CFileAPI::SHARE_DENYRW, 0));
  EXPECT_TRUE(again.IsOK());
}

TEST_F(FileApiTest, CharsetDetection) {
  // A leading FF FE decides for UTF-16, as do characters whose high bytes are zero. Empty input
  // and "abc" also give UTF-16, and UTF-8 text without a mark is reported as ANSI. One literal is
  // split after \xfe because the letter a that follows would otherwise be read as another hex
  // digit.
  struct Case {
    std::string bytes;
    CStringCharSetMode expected;
  } cases[] = {
      {"", CHARSET_UTF16},
      {"abc", CHARSET_UTF16},
      {"plain text", CHARSET_ANSI},
      {std::string("a\0b\0", 4), CHARSET_UTF16},
      {std::string("\x3a\x04\x3b\x04", 4), CHARSET_ANSI},           // both high bytes non-zero
      {std::string("\xff\xfe\x3a\x04\x3b\x04", 6), CHARSET_UTF16},  // the byte-order mark decides
      {std::string("\xff\xfe"
                   "a\0",
                   4),
       CHARSET_UTF16},
      {"caf\xc3\xa9", CHARSET_ANSI},
  };
  int i = 0;
  for (const Case &c : cases) {
    std::string name = "cs" + std::to_string(i++);
    WriteBytes(H(name), c.bytes);
    // The same bytes go through the file and the memory variant, which have to agree.
    EXPECT_EQ(CFileCharsetDetector::get_text_file_charset(W(name)), c.expected) << name;
    EXPECT_EQ(CFileCharsetDetector::get_charset(reinterpret_cast<const BYTE *>(c.bytes.data()),
                                                int(c.bytes.size())),
              c.expected)
        << name;
  }
  // A file that cannot be read gives the same answer as an empty one.
  EXPECT_EQ(CFileCharsetDetector::get_text_file_charset(W("missing")), CHARSET_UTF16);
}

}  // namespace
