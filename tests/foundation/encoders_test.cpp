/*
 * Tests the Base64 and UU coders on buffers and files, the URL form coder, and the lookup of
 * special folders together with the folder dialog. Where a standard tool exists (base64, uudecode,
 * python3), it judges the encoded output, so an error shared by our encoder and decoder would
 * still show. The write failure is provoked in a helper process, because the file size limit it
 * sets applies to a whole process. The folder tests depend on environment variables and
 * process-wide platform state, which their fixture sets before each test and largely clears
 * afterwards.
 */
#include "foundation/encoders.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/memblock.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/platform/xdg.h"
#include "foundation/registry.h"
#include "tests/support/helper_process.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;
using custrel_test::ReadBytes;
using custrel_test::RunWithInput;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace {

// The temporary folder hands out host paths while the functions under test take UTF-16 paths, so
// every path goes through this conversion.
std::u16string Win(const std::string &host) { return pf::FromHostPath(host); }

// The C++ standard fixes the sequence of mt19937, so a size and seed give the same bytes on every
// run and a failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = char(gen() & 0xFF);
  return s;
}

// Encodes into a memory block and returns exactly GetSize() characters. Encode must return 1 for
// empty input too, and the closing zero byte is not part of the size.
std::string EncodeToText(CUUEncoder::CType type, const std::string &bytes) {
  CDynamicMemoryBlock block;
  EXPECT_EQ(CUUEncoder::Encode(type, reinterpret_cast<const BYTE *>(bytes.data()),
                               DWORD(bytes.size()), block),
            1);
  std::string text(reinterpret_cast<const char *>(block.GetData()), block.GetSize());
  EXPECT_EQ(block.GetData()[block.GetSize()], 0);  // a zero byte follows the characters
  return text;
}

// The shell's "command -v" exits with 0 only when it finds the name. The name is pasted in
// unquoted, so it must be a single plain word.
bool HasProgram(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Both types cut three bytes into four 6-bit values and differ in the alphabet and the padding.
// "Cat" gives 16, 54, 5 and 52; UU adds 32 to each, which makes "0V%T", and writes the value 0 as
// a backquote instead of a space.
TEST(UUEncoder, EncodeBuffers) {
  struct {
    CUUEncoder::CType type;
    std::string in, out;
  } const rows[] = {
      {CUUEncoder::BASE64, "abc", "YWJj"},
      {CUUEncoder::BASE64, "a", "YQ=="},
      {CUUEncoder::BASE64, "ab", "YWI="},
      {CUUEncoder::BASE64, "", ""},
      {CUUEncoder::BASE64, std::string("\xFF\xFE\x00", 3), "//4A"},
      // 'a' = 0x61: values 24, 16 and two missing characters.
      {CUUEncoder::UUENCODE, "a", "80``"},
      {CUUEncoder::UUENCODE, std::string("\0\0\0", 3), "````"},
      {CUUEncoder::UUENCODE, "Cat", "0V%T"},
  };
  for (const auto &row : rows) EXPECT_EQ(EncodeToText(row.type, row.in), row.out) << row.in;

  // The same bytes as coreutils' base64 gives them.
  TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  // Sizes 1, 2 and 3 cover the three possible remainders, that is two, one and no padding
  // characters; the larger ones check many groups in a row.
  for (size_t n : {1u, 2u, 3u, 100u, 1000u}) {
    std::string bytes = RandomBytes(n, unsigned(n));
    ASSERT_TRUE(WriteBytes(tmp.File("in"), bytes));
    // -w0 keeps base64 from breaking its output into lines, as Encode into memory does not break
    // them either.
    std::string expected = RunWithInput("base64 -w0", tmp.File("in"));
    EXPECT_EQ(EncodeToText(CUUEncoder::BASE64, bytes), expected) << n;
  }

  KString text(u"kept");
  // Empty input succeeds without touching the string, so a caller that reuses a KString still
  // finds its earlier text there.
  EXPECT_EQ(CUUEncoder::Encode(CUUEncoder::BASE64, nullptr, 0, text), 1);
  EXPECT_EQ(std::u16string(text), u"kept");
  EXPECT_EQ(CUUEncoder::Encode(CUUEncoder::BASE64, reinterpret_cast<const BYTE *>("ab"), 2, text),
            1);
  // With real input the earlier text is replaced, not extended.
  EXPECT_EQ(std::u16string(text), u"YWI=");
  EXPECT_EQ(EncodeToText(CUUEncoder::CType(5), "a"), "80``");  // any other type is UU
}

// The rows show when a text is refused: its length, line breaks included, is no multiple of four
// and it does not end with '='. The nine characters of "YWJ\njZA==" pass because of the final '='.
// A refused text gives 0 bytes.
TEST(UUEncoder, Decode64) {
  struct {
    std::string in;
    std::string out;
  } const rows[] = {
      {"YWJj", "abc"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJjZGVm", "abcdef"},
      {"YWJj\r\nZGVm", ""},    // 10 characters, not ending with '=': refused
      {"YWJ\njZA==", "abcd"},  // other characters are skipped
      {"YWJjZ", ""},           // 5 characters
      {"", ""},
      {"YQ==YWJj", "a"},  // decoding stops after a short group
  };
  for (const auto &row : rows) {
    // Decode64 is not told how large the buffer is, so the caller must provide the room. The
    // longest result here has six bytes.
    BYTE out[64] = {};
    int n = CUUEncoder::Decode64(reinterpret_cast<const BYTE *>(row.in.data()), int(row.in.size()),
                                 out);
    // The string is built from the returned count, so a wrong count fails just as wrong bytes do.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size_t(n)), row.out) << row.in;
  }
}

// Files: UU with its header decodes with uudecode, Base64 with base64 -d; DecodeFile reads back
// what EncodeFileEx wrote without a header.
TEST(UUEncoder, EncodedFilesDecodeWithStandardTools) {
  TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  // Only the uudecode comparison depends on this program, so its absence must not keep the other
  // checks from running.
  const bool haveUudecode = HasProgram("uudecode");
  // 45 bytes fill one Base64 line of 60 characters, so 44, 45 and 46 lie around the first line
  // break and 90 fills two lines exactly. 4099 is 91 times 45 plus 4 and ends in a short line.
  for (size_t n : {0u, 1u, 44u, 45u, 46u, 90u, 1000u, 4099u}) {
    SCOPED_TRACE(n);
    std::string bytes = RandomBytes(n, unsigned(n) + 7);
    ASSERT_TRUE(WriteBytes(tmp.File("data.bin"), bytes));
    const std::u16string source = Win(tmp.File("data.bin"));

    KString target;
    // EncodeFile chooses the target itself and reports it through the last argument: the source's
    // extension is replaced, so data.bin becomes data.B64 in the same folder.
    ASSERT_EQ(CUUEncoder::EncodeFile(CUUEncoder::BASE64, source.c_str(), target), 1);
    EXPECT_EQ(std::u16string(target), Win(tmp.File("data.B64")));
    std::string b64 = ReadBytes(tmp.File("data.B64"));
    const std::string header =
        "Content-Type: application/octet-stream; name=\"data.bin\"\n"
        "Content-Transfer-Encoding: base64\n"
        "Content-Disposition: inline; filename=\"data.bin\"\n\n";
    // This has to stop the test on a mismatch, because the next line cuts off header.size()
    // characters and substr throws when the text is shorter than that.
    ASSERT_EQ(b64.compare(0, header.size(), header), 0);
    // base64 does not understand the mail header, so only the text after the blank line is handed
    // to it.
    ASSERT_TRUE(WriteBytes(tmp.File("body"), b64.substr(header.size())));
    int rc = -1;
    // -i makes base64 skip characters outside its alphabet, which it needs for the '\r' at the
    // line ends.
    EXPECT_EQ(RunWithInput("base64 -d -i", tmp.File("body"), &rc), bytes);
    EXPECT_EQ(rc, 0);

    ASSERT_EQ(CUUEncoder::EncodeFile(CUUEncoder::UUENCODE, source.c_str(), target), 1);
    EXPECT_EQ(std::u16string(target), Win(tmp.File("data.UUE")));
    std::string uue = ReadBytes(tmp.File("data.UUE"));
    const std::string uuHeader =
        "\n_=_ \n_=_ Part 001 of 001 of file data.bin\n_=_ \n\nbegin 666 data.bin\n";
    EXPECT_EQ(uue.compare(0, uuHeader.size(), uuHeader), 0);
    // The last six characters are the backquote line, which stands for a line of zero bytes, and
    // the "end" line that closes the data.
    EXPECT_EQ(uue.substr(uue.size() - 6), "`\nend\n");
    // An empty source has no data lines, so the closing lines follow "begin" directly.
    if (n == 0) {
      EXPECT_EQ(uue, uuHeader + "`\nend\n");
    }
    if (haveUudecode) {
      EXPECT_EQ(RunWithInput("uudecode -o /dev/stdout", tmp.File("data.UUE"), &rc), bytes);
      EXPECT_EQ(rc, 0);
    }

    // Without a header: lines of 60 characters separated by "\r\n", read back by DecodeFile.
    ASSERT_EQ(CUUEncoder::EncodeFileEx(CUUEncoder::BASE64, source.c_str(),
                                       Win(tmp.File("plain.b64")).c_str(), 0),
              1);
    std::string plain = ReadBytes(tmp.File("plain.b64"));
    // Up to 45 bytes the text is a single line without a break. A source of one byte gives only
    // four characters, and substr(60, 2) would throw.
    if (n > 45) {
      EXPECT_EQ(plain.substr(60, 2), "\r\n");
    }
    EXPECT_EQ(RunWithInput("base64 -d -i", tmp.File("plain.b64"), &rc), bytes);
    // DecodeFile must skip the line breaks itself, and for the empty source it must succeed and
    // leave an empty file.
    ASSERT_EQ(CUUEncoder::DecodeFile(CUUEncoder::BASE64, Win(tmp.File("plain.b64")).c_str(),
                                     Win(tmp.File("back.bin")).c_str()),
              1);
    EXPECT_EQ(ReadBytes(tmp.File("back.bin")), bytes);
  }
  // The skip comes last so that every size has been through the other checks before the test is
  // marked as skipped.
  if (!haveUudecode) GTEST_SKIP() << "uudecode not found: install the Debian package sharutils";
}

TEST(UUEncoder, FileNamesAndFailures) {
  TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_EQ(std::system(("mkdir -p '" + tmp.File("my.dir") + "'").c_str()), 0);
  // The file has no extension but its folder has a dot, which is the case where a search for the
  // last '.' must stop at the folder separator.
  ASSERT_TRUE(WriteBytes(tmp.File("my.dir/report"), "abc"));
  KString target;
  // A '.' in a folder's name is no extension.
  ASSERT_EQ(
      CUUEncoder::EncodeFile(CUUEncoder::BASE64, Win(tmp.File("my.dir/report")).c_str(), target),
      1);
  // A search through the whole path would have cut it at the folder and given my.B64.
  EXPECT_EQ(std::u16string(target), Win(tmp.File("my.dir/report.B64")));
  // EncodeFile refuses an unknown type, unlike Encode into memory, which treats one as UU.
  EXPECT_EQ(
      CUUEncoder::EncodeFile(CUUEncoder::CType(3), Win(tmp.File("my.dir/report")).c_str(), target),
      0);
  // A source that is its own target is refused and left whole.
  ASSERT_TRUE(WriteBytes(tmp.File("x.B64"), "payload"));
  // Replacing the extension of x.B64 with B64 gives the same name again, so source and target
  // coincide without the caller asking for it.
  EXPECT_EQ(CUUEncoder::EncodeFile(CUUEncoder::BASE64, Win(tmp.File("x.B64")).c_str(), target), 0);
  EXPECT_EQ(CUUEncoder::DecodeFile(CUUEncoder::BASE64, Win(tmp.File("x.B64")).c_str(),
                                   Win(tmp.File("x.B64")).c_str()),
            0);
  // The content survives only if both calls refuse before they open the target, since opening it
  // for writing would empty the file.
  EXPECT_EQ(ReadBytes(tmp.File("x.B64")), "payload");

  // A missing source, a target that cannot be opened, a source that cannot be read.
  EXPECT_EQ(CUUEncoder::EncodeFileEx(CUUEncoder::BASE64, Win(tmp.File("none")).c_str(),
                                     Win(tmp.File("t1")).c_str(), 1),
            0);
  EXPECT_EQ(CUUEncoder::EncodeFileEx(CUUEncoder::BASE64, Win(tmp.File("my.dir/report")).c_str(),
                                     Win(tmp.File("my.dir")).c_str(), 0),
            0);
  EXPECT_EQ(CUUEncoder::EncodeFileEx(CUUEncoder::BASE64, Win(tmp.File("my.dir")).c_str(),
                                     Win(tmp.File("t2")).c_str(), 0),
            0);
  struct stat st {};
  // A folder can be opened for reading on Linux, but reading from it fails. By then the target may
  // already exist, so the failure path has to remove it.
  EXPECT_NE(::stat(tmp.File("t2").c_str(), &st), 0);  // the half-written target is gone

  EXPECT_EQ(CUUEncoder::DecodeFile(CUUEncoder::UUENCODE, Win(tmp.File("my.dir/report")).c_str(),
                                   Win(tmp.File("t3")).c_str()),
            0);
  // A header line decodes to nothing: DecodeFile does not read files with a header.
  EXPECT_EQ(CUUEncoder::DecodeFile(CUUEncoder::BASE64, Win(tmp.File("my.dir/report.B64")).c_str(),
                                   Win(tmp.File("t4")).c_str()),
            0);
}

// A file whose size says more than it holds (a kernel attribute file) ends where its data ends.
TEST(UUEncoder, SourceShorterThanItsSize) {
  // Such attributes commonly report a whole memory page as their size while holding a few bytes.
  // Which of them exist depends on the kernel, so the first one that fits is used.
  const char *candidates[] = {"/sys/kernel/profiling", "/sys/kernel/uevent_seqnum",
                              "/sys/kernel/mm/transparent_hugepage/enabled"};
  std::string source;
  for (const char *c : candidates) {
    struct stat st {};
    // The content is really read and measured, because the reported size alone does not prove the
    // mismatch that the test needs.
    if (::stat(c, &st) == 0 && st.st_size > 0 && ReadBytes(c).size() < size_t(st.st_size)) {
      source = c;
      break;
    }
  }
  if (source.empty()) GTEST_SKIP() << "no file here reports a size larger than its content";
  TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  ASSERT_EQ(CUUEncoder::EncodeFileEx(CUUEncoder::BASE64, Win(source).c_str(),
                                     Win(tmp.File("out")).c_str(), 0),
            1);
  int rc = -1;
  // Equal bytes show that the encoder stopped at the end of the data, without failing and without
  // padding the output up to the reported size.
  EXPECT_EQ(RunWithInput("base64 -d -i", tmp.File("out"), &rc), ReadBytes(source));
}

// Writes fail once the file passes the process's size limit.
CUSTREL_TEST_HELPER(encode_over_limit) {
  // By default SIGXFSZ ends the process when a write passes the limit. With the signal ignored the
  // write returns an error instead, and that error is what EncodeFileEx has to handle.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{1000, 1000};
  // The value 3 tells a limit that could not be set apart from 1, an encoding that wrongly
  // reported success.
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  // argv[0] is the first argument given to RunHelper, not a program name.
  std::u16string source = pf::FromHostPath(argv[0]);
  std::u16string target = pf::FromHostPath(argv[1]);
  // The result is turned round: the helper succeeds with 0 exactly when EncodeFileEx reports
  // failure.
  return CUUEncoder::EncodeFileEx(CUUEncoder::UUENCODE, source.c_str(), target.c_str(), 1) == 0 ? 0
                                                                                                : 1;
}

TEST(UUEncoder, FailedWriteRemovesTarget) {
  TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  // The source of 900 bytes fits under the limit of 1000, but its UU form needs at least 1200
  // characters, so the failure falls on the target.
  ASSERT_TRUE(WriteBytes(tmp.File("big"), RandomBytes(900, 1)));
  EXPECT_EQ(custrel_test::RunHelper("encode_over_limit", {tmp.File("big"), tmp.File("big.uue")}),
            0);
  struct stat st {};
  // EncodeFileEx must delete what it had written up to the limit, so that a cut-off file is not
  // taken for a complete one.
  EXPECT_NE(::stat(tmp.File("big.uue").c_str(), &st), 0);
}

// Letters and digits stay as they are, a space becomes '+', and the other bytes in these rows, '.'
// included, become '%' and two capital hexadecimal digits.
TEST(URLEncoder, EncodeAndDecode) {
  struct {
    std::string in, out;
  } const rows[] = {
      {"a.b c|d", "a%2Eb+c%7Cd"},  // '|' stays inside the value
      {"x=1&y=2", "x%3D1%26y%3D2"}, {"AZaz09", "AZaz09"}, {"\xE9\x01", "%E9%01"}, {"", ""},
  };
  TextTempFolder tmp;
  ASSERT_TRUE(tmp.ok());
  for (const auto &row : rows) {
    // The encoder gets no buffer size. One character can grow to three, so a text of n characters
    // needs up to 3n + 1; the longest row here has seven.
    char out[64] = {};
    CURLEncoder::EncodeVariable(row.in.c_str(), out);
    EXPECT_EQ(std::string(out), row.out);
    // python's form decoding gives the bytes back.
    ASSERT_TRUE(WriteBytes(tmp.File("q"), out));
    // latin-1 maps each byte to the character of the same number and back, so bytes such as E9,
    // which are not valid UTF-8 alone, survive the round trip.
    std::string decoded = RunWithInput(
        "python3 -c \"import sys,urllib.parse;sys.stdout.buffer.write(urllib.parse.unquote_plus("
        "sys.stdin.read(),encoding='latin-1').encode('latin-1'))\"",
        tmp.File("q"));
    EXPECT_EQ(decoded, row.in);
  }

  // These texts are mostly ones the encoder would not produce: lower-case digits, pairs that are
  // not hexadecimal and a '%' too close to the end.
  struct {
    std::string in, out;
  } const decodeRows[] = {
      {"%41+%42", "A B"},   {"%4a%4A%e9", "JJ\xE9"},
      {"100%zz", "100%zz"},  // not a hexadecimal pair: kept as it is
      {"ab%4", "ab"},        // a '%' without two characters ends the text
      {"ab%", "ab"},        {"", ""},
  };
  for (const auto &row : decodeRows) {
    char out[64] = {};
    CURLEncoder::DecodeVariable(row.in.c_str(), out);
    EXPECT_EQ(std::string(out), row.out) << row.in;
  }

  char16_t wide[64] = {};
  CURLEncoder::EncodeVariable(u"caf\u00E9 \u20AC|", wide);
  // The wide form writes one byte of the ANSI code page for each character here: the euro sign
  // becomes %80, its place in CP1252, and not the three bytes of UTF-8.
  EXPECT_EQ(std::u16string(wide), u"caf%E9+%80%7C");
  char16_t back[64] = {};
  CURLEncoder::DecodeVariable(wide, back);
  EXPECT_EQ(std::u16string(back), u"caf\u00E9 \u20AC|");
}

// Points the registry store, the home folder and the XDG variables into a temporary folder, so the
// lookups depend neither on the user's real folders nor on values left by another test.
class ShellFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    setenv("CUSTREL_REGISTRY_DIR", tmp_.File("registry").c_str(), 1);
    setenv("HOME", tmp_.File("home").c_str(), 1);
    setenv("XDG_DATA_HOME", tmp_.File("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", tmp_.File("config").c_str(), 1);
    setenv("XDG_CACHE_HOME", "relative/cache", 1);  // not absolute: not taken
    // An inherited USERPROFILE would answer lookups that these tests expect to stay empty.
    unsetenv("USERPROFILE");
    // The reset comes after CUSTREL_REGISTRY_DIR is set, so that the store starts afresh with the
    // new folder.
    pf::RegistryStoreReset();
  }
  void TearDown() override {
    // The shell flag and the dialog choice belong to the process, not to the fixture, so a test
    // that changed them would otherwise affect the ones after it.
    pf::SetShellFoldersAvailable(true);
    pf::SetFolderDialogChoice(nullptr);
    pf::RegistryStoreReset();
    unsetenv("CUSTREL_REGISTRY_DIR");
    unsetenv("USERPROFILE");
    unsetenv("XDG_CACHE_HOME");
  }
  TextTempFolder tmp_;
};

TEST_F(ShellFolders, XdgFoldersStandInForSpecialFolders) {
  ASSERT_EQ(std::system(("mkdir -p '" + tmp_.File("config") + "'").c_str()), 0);
  ASSERT_TRUE(WriteBytes(tmp_.File("config/user-dirs.dirs"),
                         "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"));
  struct {
    int csidl;
    std::string host;
  } const rows[] = {
      {28, tmp_.File("data")},
      {26, tmp_.File("config")},
      {32, tmp_.File("home/.cache")},
      {40, tmp_.File("home")},
      {0, tmp_.File("home/Schreibtisch")},
      {5, tmp_.File("home/Documents")},
      {20, tmp_.File("data/fonts")},
  };
  for (const auto &row : rows) {
    // Each path comes back with a closing backslash, so callers can append a file name directly.
    EXPECT_EQ(std::u16string(GetPathOfSpecialFolder(nullptr, row.csidl)), Win(row.host) + u"\\")
        << row.csidl;
  }
  // The title is the last part of the folder's path, here the name given in user-dirs.dirs.
  EXPECT_EQ(std::u16string(GetDisplayTitleOfSpecialFolder(nullptr, 0)), u"Schreibtisch");
  EXPECT_TRUE(GetPathOfSpecialFolder(nullptr, 33).IsEmpty());  // no cookies folder here

  CCSIDLInfo *table = nullptr;
  // The call points table at the entries and returns their number. Stopping on any other count
  // keeps the access to table[18], the last of 19, within the array.
  ASSERT_EQ(GetCSIDLInfoArray(table), 19);
  EXPECT_EQ(table[0].nCSIDL, 0);
  EXPECT_EQ(std::u16string(table[18].szRegName), u"Local AppData");
}

// Follows the fallbacks step by step once the shell gives no answer: first nothing at all, then
// paths built from USERPROFILE, and finally registry values, which take precedence over the
// profile.
TEST_F(ShellFolders, RegistryAndProfileWhenTheShellFindsNothing) {
  pf::SetShellFoldersAvailable(false);
  // The temporary registry has no value yet and USERPROFILE is unset, so no source can answer and
  // the result is empty.
  EXPECT_TRUE(GetPathOfSpecialFolder(nullptr, 26).IsEmpty());
  setenv("USERPROFILE", "C:\\Users\\kim", 1);
  EXPECT_EQ(std::u16string(GetPathOfSpecialFolder(nullptr, 26)),
            u"C:\\Users\\kim\\Application Data\\");
  EXPECT_EQ(std::u16string(GetPathOfSpecialFolder(nullptr, 28)),
            u"C:\\Users\\kim\\Local Settings\\Application Data\\");
  EXPECT_EQ(std::u16string(GetPathOfSpecialFolder(nullptr, 40)), u"C:\\Users\\kim\\");
  // Not every folder can be derived from the profile: number 5 stays empty although USERPROFILE is
  // now set.
  EXPECT_TRUE(GetPathOfSpecialFolder(nullptr, 5).IsEmpty());

  HKEY key = nullptr;
  ASSERT_EQ(ruOpenKey(HKEY_CURRENT_USER,
                      u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                      &key, 3, KEY_ALL_ACCESS),
            1);
  ruSetValue(key, u"AppData", u"D:\\Roaming");
  pf::RegCloseKey(key);
  ASSERT_EQ(ruOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", &key, 3,
                      KEY_ALL_ACCESS),
            1);
  ruSetValue(key, u"ProgramFilesDir", u"C:\\Program Files");
  pf::RegCloseKey(key);
  // The same number gave a path under C:\Users\kim above; the stored AppData value now wins and
  // gets its closing backslash.
  EXPECT_EQ(std::u16string(GetPathOfSpecialFolder(nullptr, 26)), u"D:\\Roaming\\");
  EXPECT_EQ(std::u16string(GetPathOfSpecialFolder(nullptr, 38)), u"C:\\Program Files\\");
}

TEST_F(ShellFolders, FolderDialog) {
  // The owner is a made-up number that only identifies the dialog. It points to no object, so
  // nothing may read through it.
  void *owner = reinterpret_cast<void *>(0x1234);
  void *control = pf::CreateTestControl(u"before");
  // Registers the control as item 7 of the owner, which is how BrowseForDirectory finds it when
  // given that number.
  pf::SetDialogItem(owner, 7, control);

  SetSelectDirectoryDlgChoice(nullptr);  // the user cancels
  EXPECT_TRUE(BrowseForDirectory(owner, u"Pick", 7).IsEmpty());
  // A cancelled dialog must leave the text the user had before, not clear it.
  EXPECT_EQ(pf::TestControlText(control), u"before");
  pf::FolderDialogCall call = pf::LastFolderDialogCall();
  EXPECT_EQ(call.flags, 0x142u);
  EXPECT_EQ(call.title, u"Pick");
  EXPECT_EQ(call.owner, owner);

  // The choice stays in force for later calls, so the direct InvokeSelectDirectoryDlg call below
  // gets the same folder.
  SetSelectDirectoryDlgChoice(u"D:\\chosen");
  EXPECT_EQ(std::u16string(BrowseForDirectory(owner, u"Pick", 7)), u"D:\\chosen\\");
  EXPECT_EQ(pf::TestControlText(control), u"D:\\chosen\\");
  EXPECT_EQ(std::u16string(InvokeSelectDirectoryDlg(owner, u"T", 0)), u"D:\\chosen\\");
  EXPECT_EQ(pf::LastFolderDialogCall().flags, 0x140u);

  // The item is taken off the owner before the control is destroyed, so the dialog table never
  // refers to a control that is gone.
  pf::SetDialogItem(owner, 7, nullptr);
  pf::DestroyTestControl(control);
}

}  // namespace
