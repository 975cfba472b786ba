#include "foundation/datafile.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "tests/support/helper_process.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;
using custrel_test::ReadBytes;
using custrel_test::WriteBytes;

namespace {

std::u16string Win(const std::string &host) { return pf::FromHostPath(host); }

class DataFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  std::u16string Load(CDataFile &file, const std::string &bytes) {
    EXPECT_TRUE(WriteBytes(tmp_.File("in.txt"), bytes));
    std::u16string path = Win(tmp_.File("in.txt"));
    EXPECT_EQ(file.LoadFileContent(path.c_str()), 1);
    return path;
  }
  custrel_test::TextTempFolder tmp_;
};

TEST_F(DataFile, ReadsLinesAsTheFormatSays) {
  CDataFile file;
  Load(file,
       "  Name =  a=b  \r\n"
       "#x=1\n"
       " #x=1\n"
       "\n"
       "no separator\n"
       "key\t=tab\n"
       "caf\xE9=\xE9t\xE9\r\n"
       "dup=first\n"
       "dup=second\n"
       "Case=upper\n"
       "num=12abc\n"
       "last=no line end");
  EXPECT_EQ(std::u16string(file.GetValue(u"Name")), u"a=b");
  EXPECT_EQ(std::u16string(file.GetValue(u"#x")), u"1");
  EXPECT_EQ(std::u16string(file.GetValue(u"key\t")), u"tab");  // a tab stays in the key
  EXPECT_EQ(std::u16string(file.GetValue(u"caf\u00E9")), u"\u00E9t\u00E9");
  EXPECT_EQ(std::u16string(file.GetValue(u"last")), u"no line end");
  EXPECT_EQ(std::u16string(file.GetValue(u"case")), u"");  // keys count their case
  EXPECT_NE(file.GetValue(u"absent"), nullptr);
  EXPECT_EQ(file.GetIntValue(u"num"), 12);
  EXPECT_EQ(file.GetIntValue(u"absent"), -1);
  EXPECT_EQ(std::u16string(file.GetValueWithFormat(u"%s%d", u"nu", 0)), u"");
  EXPECT_EQ(std::u16string(file.GetValueWithFormat(u"%sm", u"nu")), u"12abc");

  EXPECT_EQ(std::u16string(file.GetValue(u"dup")), u"first");
  EXPECT_EQ(file.DeleteValue(u"dup"), 1);
  EXPECT_EQ(std::u16string(file.GetValue(u"dup")), u"second");
  EXPECT_EQ(file.DeleteValue(u"absent"), 0);

  // A missing file keeps what is in memory.
  EXPECT_EQ(file.LoadFileContent(Win(tmp_.File("missing")).c_str()), 0);
  EXPECT_EQ(std::u16string(file.GetValue(u"Name")), u"a=b");

  // A line longer than 16,383 bytes is read in parts, each a line of its own.
  CDataFile longLines;
  Load(longLines, std::string(16383, 'k') + "=v\nnext=1\n");
  EXPECT_EQ(std::u16string(longLines.GetValue(u"")), u"v");  // the second part, "=v"
  EXPECT_EQ(std::u16string(longLines.GetValue(u"next")), u"1");
  EXPECT_EQ(std::u16string(longLines.GetValue(std::u16string(16383, u'k').c_str())), u"");
}

TEST_F(DataFile, WritesAndRefusesWhatCannotBeReadBack) {
  CDataFile file;
  const std::u16string path = Load(file, "a=1\nb=2\n");
  EXPECT_EQ(file.SetValue(u"a", u"one"), 1);
  pf::SetLastError(pf::ERROR_INVALID_DATA);
  EXPECT_EQ(file.SetValue(u"new", u"x y"), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_SUCCESS);  // appended, not refused
  EXPECT_EQ(file.SetIntValue(u"neg", -1), 0);
  EXPECT_EQ(std::u16string(file.GetValue(u"neg")), u"4294967295");

  // A line break in a value or key, or '=' in a key, would change the file's keys.
  for (auto [key, value] : {std::pair{u"evil", u"x\nadmin=1"}, std::pair{u"evil", u"x\r"},
                            std::pair{u"k\ney", u"1"}, std::pair{u"k=ey", u"1"}}) {
    pf::SetLastError(0);
    EXPECT_EQ(file.SetValue(key, value), 0);
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_DATA);
  }
  EXPECT_EQ(std::u16string(file.GetValue(u"evil")), u"");

  const std::u16string out = Win(tmp_.File("out.txt"));
  ASSERT_EQ(file.SaveFileContent(out.c_str()), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("out.txt")), "a=one\r\nb=2\r\nnew=x y\r\nneg=4294967295\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.File("out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // such files may hold credentials
  CDataFile back;
  ASSERT_EQ(back.LoadFileContent(out.c_str()), 1);
  EXPECT_EQ(std::u16string(back.GetValue(u"new")), u"x y");
  EXPECT_EQ(std::u16string(back.GetValue(u"admin")), u"");

  CDataFile copy(file);
  copy.SetValue(u"a", u"changed");
  EXPECT_EQ(std::u16string(file.GetValue(u"a")), u"one");

  EXPECT_EQ(file.SaveFileContent(Win(tmp_.path()).c_str()), 0);  // a folder cannot be opened

  const CDataFileItem items[] = {CDataFileItem(u"user", u"The user's name", u"kim"),
                                 CDataFileItem(u"quota", u"In MB", u"10")};
  ASSERT_EQ(SaveDataFileItems(Win(tmp_.File("items.txt")).c_str(), items, 2), 1);
  EXPECT_EQ(ReadBytes(tmp_.File("items.txt")),
            "\n\n# The user's name\nuser=kim\r\n\n\n# In MB\nquota=10\r\n");
  ASSERT_EQ(::stat(tmp_.File("items.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CDataFile itemsBack;
  ASSERT_EQ(itemsBack.LoadFileContent(Win(tmp_.File("items.txt")).c_str()), 1);
  EXPECT_EQ(itemsBack.GetIntValue(u"quota"), 10);
  const CDataFileItem bad[] = {CDataFileItem(u"user", u"two\nlines=1", u"kim")};
  EXPECT_EQ(SaveDataFileItems(Win(tmp_.File("bad.txt")).c_str(), bad, 1), 0);
}

// The file holds the ANSI code page only: a key or value with a character outside it would come
// back as '?', so it is refused like a line break; what the page holds is written and read back
// as it was, as iconv reads the file.
TEST_F(DataFile, RefusesCharactersTheCodePageCannotHold) {
  const struct {
    const char16_t *key;
    const char16_t *value;
    const char *line;  // the line as iconv reads it (UTF-8), or null when refused
  } cases[] = {
      {u"euro", u"\u20AC 5", "euro=\xE2\x82\xAC 5"},  // in the page (0x80)
      {u"caf\u00E9", u"\u00E9t\u00E9 \u00FF", "caf\xC3\xA9=\xC3\xA9t\xC3\xA9 \xC3\xBF"},
      {u"asked", u"why?", "asked=why?"},  // a '?' of its own stays
      {u"greek", u"\u03A9mega", nullptr},
      {u"\u03A9", u"1", nullptr},
      {u"cjk", u"\u65E5\u672C", nullptr},
      {u"emoji", u"\U0001F600", nullptr},
      {u"lone",
       u"a\xD800"
       u"b",
       nullptr},
  };
  CDataFile file;
  file.SetValue(u"old", u"kept");
  std::string expected = "old=kept\r\n";
  for (const auto &c : cases) {
    SCOPED_TRACE(custrel_test::AsciiText(c.key));
    pf::SetLastError(pf::ERROR_INVALID_DATA);
    const bool kept = c.line != nullptr;
    const int result = file.SetValue(c.key, c.value);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pf::GetLastError(), kept ? pf::ERROR_SUCCESS : pf::ERROR_INVALID_DATA);
    if (kept) expected += std::string(c.line) + "\r\n";
  }
  // A refused value does not replace a stored one either.
  EXPECT_EQ(file.SetValue(u"old", u"\u03A9"), 0);
  EXPECT_EQ(std::u16string(file.GetValue(u"old")), u"kept");
  const CDataFileItem items[] = {CDataFileItem(u"k", u"\u03A9", u"v")};
  pf::SetLastError(0);
  EXPECT_EQ(SaveDataFileItems(Win(tmp_.File("items.txt")).c_str(), items, 1), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_DATA);

  ASSERT_EQ(file.SaveFileContent(Win(tmp_.File("out.txt")).c_str()), 1);
  int rc = -1;
  const std::string read =
      custrel_test::RunWithInput("iconv -f CP1252 -t UTF-8", tmp_.File("out.txt"), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read, expected);
}

CUSTREL_TEST_HELPER(save_over_limit) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{100, 100};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  CDataFile file;
  for (int i = 0; i < 20; ++i) file.SetIntValue(KString().Format(u"key%d", i), i);
  std::u16string target = pf::FromHostPath(argv[0]);
  int saved = file.SaveFileContent(target.c_str());
  const CDataFileItem items[] = {CDataFileItem(u"k", std::u16string(200, u'c').c_str(), u"v")};
  int itemsSaved = SaveDataFileItems(target.c_str(), items, 1);
  return saved == 0 && itemsSaved == 0 ? 0 : 1;
}

TEST_F(DataFile, FailedWritesAreReported) {
  EXPECT_EQ(custrel_test::RunHelper("save_over_limit", {tmp_.File("limited.txt")}), 0);
}

}  // namespace
