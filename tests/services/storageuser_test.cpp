// Storage accounts: a fixture root with info, infoex and account files read into users, the
// quota thresholds, the user list of a console's configuration, user files made from templates
// (one pass, refused values and paths, rollback) and the account information file.
#include "services/storageuser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/locks.h"
#include "support/net_tools.h"
#include "support/text_tools.h"
#include "tests/services/storageuser_hooks.h"

using custrel_test::DefaultDrivePath;
using custrel_test::NarrowText;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace {

using namespace storageuser_test;

KString Wide(const std::string &text) { return KString::GetStringFromANSI(text.c_str(), 0); }

// The order of the items is kept, which matters because Save and SaveAcccountInformation take
// names and values as two lists paired by index.
KStringArray Strings(const std::vector<std::string> &items) {
  KStringArray out;
  for (const std::string &item : items) out.Add(Wide(item));
  return out;
}

std::vector<std::string> Narrow(const KStringArray &items) {
  std::vector<std::string> out;
  for (int i = 0; i < items.GetSize(); ++i) out.push_back(NarrowText(items[i]));
  return out;
}

// Masking with 0777 drops the file type bits, so the result compares directly with an octal mode
// such as 0600. A path that stat cannot read gives 0, which makes such a comparison fail instead
// of passing unnoticed.
unsigned Mode(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Each test gets a fixture object, and so a temporary folder, of its own. The hooks and the
// recorded texts are globals that outlive a test, so SetUp and TearDown have to reset them.
class StorageUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against a folder
    // that was not made. TearDown still runs.
    ASSERT_TRUE(m_Dir.ok());
    std::filesystem::create_directories(Host("root"));
    // The lists are shared by all tests of the process. Tests compare g_errors as a whole, so
    // texts left by an earlier test would break them.
    g_errors.clear();
    g_logs.clear();
    CBackupStorageUser::WriteError = RecordError;
    CBackupStorageUser::WriteLog = RecordLog;
  }
  void TearDown() override {
    // The default hooks must come back, because TimedFileNameAndTheDefaultHooks expects to find
    // NullLog in both statics whatever ran before it.
    CBackupStorageUser::WriteError = CBackupInfo::NullLog;
    CBackupStorageUser::WriteLog = CBackupInfo::NullLog;
  }

  std::string Host(const std::string &name) const { return m_Dir.File(name); }
  // Host gives the path for the standard library and Win the same file in the drive form that the
  // engine takes. A test writes through one and hands the other to the account.
  KString Win(const std::string &name) const {
    return KString(DefaultDrivePath(Host(name)).c_str());
  }
  // The root in the engine's form, with its trailing backslash.
  KString Root() const { return Win("root") + u"\\"; }
  // ASSERT_TRUE returns only from this helper. The calling test is marked as failed but goes on
  // with its next statement.
  void Write(const std::string &name, const std::string &bytes) const {
    ASSERT_TRUE(WriteBytes(Host(name), bytes));
  }
  bool Exists(const std::string &name) const { return std::filesystem::exists(Host(name)); }

  TextTempFolder m_Dir{"custrel_storageuser"};
};

TEST(StorageUserChecks, Names) {
  struct Case {
    const char16_t *name;
    int valid;
  };
  // "a" is refused and "ab" accepted, which sets the shortest name at two characters. Letters,
  // digits and the underscore pass. The refused characters include path separators, wildcards, the
  // '=' of the info files, and control characters up to DEL; in "\x7Fna" the escape ends before
  // 'n', which is no hexadecimal digit.
  const Case cases[] = {{u"ab", 1},     {u"anna_2024", 1}, {u"a", 0},      {u"", 0},
                        {u"my-set", 0}, {u"a.b", 0},       {u"x=y", 0},    {u"a\\b", 0},
                        {u"a/b", 0},    {u"a*b", 0},       {u"a?b", 0},    {u"a<b", 0},
                        {u"a>b", 0},    {u"a:b", 0},       {u"a\"b", 0},   {u"a|b", 0},
                        {u"a+b", 0},    {u"an\nna", 0},    {u"an\tna", 0}, {u"an\x7Fna", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(NarrowText(c.name));
    EXPECT_EQ(c.valid, CBackupStorageUser::CheckName(c.name));
  }
  EXPECT_EQ(0, CBackupStorageUser::CheckName(nullptr));
}

TEST(StorageUserChecks, Addresses) {
  struct Case {
    const char16_t *address;
    int valid;
  };
  const Case cases[] = {
      {u"anna@example.com", 1},
      {u"first.last+tag@mail.example.org", 1},
      {u"o'hara!#$%&*/=?^_`{|}~-@x-y.example", 1},
      // Not just an '@': a local part and a domain of at least two labels.
      {u"a@", 0},
      {u"@example.com", 0},
      {u"anna", 0},
      {u"anna@localhost", 0},
      {u"anna@@example.com", 0},
      {u"anna@b@example.com", 0},
      {u".anna@example.com", 0},
      {u"anna.@example.com", 0},
      {u"an..na@example.com", 0},
      {u"an na@example.com", 0},
      {u"anna@-example.com", 0},
      {u"anna@example-.com", 0},
      {u"anna@example..com", 0},
      {u"anna@exa_mple.com", 0},
      {u"anna@example.com.", 0},
      // A value that would add lines to a template's files.
      {u"anna@example.com$(N)QUOTA=999999", 0},
      {u"anna@example.com\r\nQUOTA=999999", 0},
      {u"(anna)@example.com", 0},
      {u"", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(NarrowText(c.address));
    EXPECT_EQ(c.valid, CBackupStorageUser::CheckEmail(c.address));
  }
  EXPECT_EQ(0, CBackupStorageUser::CheckEmail(nullptr));
  // The limits are tested from both sides: 65 characters before the '@' are refused, and substr(1)
  // leaves 64, which pass. A domain label of 64 characters is one too many.
  const std::u16string longLocal(65, u'a');
  EXPECT_EQ(0, CBackupStorageUser::CheckEmail((longLocal + u"@example.com").c_str()));
  EXPECT_EQ(1, CBackupStorageUser::CheckEmail((longLocal.substr(1) + u"@example.com").c_str()));
  const std::u16string longLabel(64, u'b');
  EXPECT_EQ(0, CBackupStorageUser::CheckEmail((u"a@" + longLabel + u".com").c_str()));

  // The overload without arguments checks the address stored in the object. It is empty before
  // Init, and an empty address is not valid.
  CBackupStorageUser user;
  EXPECT_EQ(0, user.CheckEmail());
  user.Init(u"anna", u"pw", u"anna@example.com");
  EXPECT_EQ(1, user.CheckEmail());
}

TEST(StorageUserChecks, TimedFileNameAndTheDefaultHooks) {
  // SYSTEMTIME has the day of the week as its third field, before the day: this is Tuesday (2), 5
  // March 2024, 14:07:09. Swapping the two would give 20240302 in the names below.
  CBackupStorageUser::StartTime = SYSTEMTIME{2024, 3, 2, 5, 14, 7, 9, 0};
  // The extension is cut before the time is added, so "report.html" becomes "report" and then
  // "report_20240305". The format may use only the first of the six time values, here year, month
  // and day.
  EXPECT_EQ(KString(u"report_20240305"),
            CBackupStorageUser::MakeTimedFileName(u"report.html", u"_%04u%02u%02u"));
  EXPECT_EQ(KString(u"C:\\r\\day.20240305.140709"),
            CBackupStorageUser::MakeTimedFileName(u"C:\\r\\day", u".%04u%02u%02u.%02u%02u%02u"));
  // These checks hold only while no fixture has its hooks installed, which is why this is a plain
  // TEST and the fixture restores the defaults.
  EXPECT_EQ(CBackupInfo::NullLog, CBackupStorageUser::WriteLog);
  EXPECT_EQ(CBackupInfo::NullLog, CBackupStorageUser::WriteError);
  EXPECT_EQ(KString(u"NO LOG FUNCTION DEFINED"), CBackupStorageUser::WriteLog(u"x", nullptr, 0));
}

TEST_F(StorageUserTest, InfoAndInfoexFilesAndTheQuotaThresholds) {
  Write("root/anna.info",
        "HOME=" + NarrowText(Win("homes/anna")) +
            "\r\nPASSWORD=5f4dcc3b\r\nEMAIL_ADDRESS=anna@example.com\r\nQUOTA=1000\r\n");
  // The message file has to exist before LoadInfo runs, because the path of a missing template is
  // dropped, as the account bob shows further down.
  Write("message.txt", "Dear $(USERNAME)");
  struct Case {
    const char *quotaSize;
    uint64_t threshold;
  };
  // The quota is in kilobytes and the threshold in bytes: 80% of 1000 KB is 1000 * 1024 * 80 / 100
  // = 819200. A number without '%' is in megabytes, so 5 gives 5 * 1024 * 1024 = 5242880. Empty,
  // negative and unreadable sizes give 0, which stands for no threshold.
  const Case cases[] = {{"80%", 819200}, {"5", 5242880}, {"100%", 1024000},
                        {"", 0},         {"-3", 0},      {"x", 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.quotaSize);
    Write("root/anna.infoex", std::string("DISK_QUOTA_SIZE=") + c.quotaSize +
                                  "\r\nDISK_QUOTA_MESSAGE=" + NarrowText(Win("message.txt")) +
                                  "\r\nDISK_QUOTA_SUBJECT=Quota of $(USERNAME)\r\n"
                                  "REMOVAL_INFO=ALL=30\r\nREMOVAL_FOLDER=" +
                                  NarrowText(Win("old")) + "\r\n");
    // A new object for each case is needed, since an account that is loaded again can keep warning
    // fields from its earlier load.
    CBackupStorageUser user;
    ASSERT_EQ(1, user.LoadInfo(Root() + u"anna.info"));
    EXPECT_EQ(c.threshold, user.GetDiskQuotaWarning().Size);
    EXPECT_EQ(KString(u"anna"), user.GetUserNameW());
    // The info file names the home folder without a final backslash; the account adds it. Code
    // that appends names to GetHomeFolder relies on that.
    EXPECT_EQ(Win("homes/anna") + u"\\", user.GetHomeFolder());
    EXPECT_EQ(KString(u"5f4dcc3b"), user.GetPassword());
    EXPECT_EQ(KString(u"anna@example.com"), user.GetEMail());
    EXPECT_EQ(1000u, user.GetLimit());
    EXPECT_EQ(Root() + u"anna.info", user.GetInfoPath());
    // The warning goes to the account's address unless the infoex file names others.
    EXPECT_EQ(KString(u"anna@example.com"), user.GetDiskQuotaWarning().Recipients);
    EXPECT_EQ(Win("message.txt"), user.GetDiskQuotaWarning().MessagePath);
    EXPECT_EQ(KString(u"Quota of anna"), user.GetDiskQuotaWarning().Subject);
    EXPECT_EQ(KString(u"ALL=30"), user.GetRemovalInfo());
    // The user name is added as a folder below the configured one, so accounts that share a
    // removal folder do not mix their archives.
    EXPECT_EQ(Win("old") + u"\\anna\\", user.GetRemovalFolder());
  }
  // The list is not cleared between the cases, so this one check covers all six: even the sizes
  // that give no threshold are accepted without an error.
  EXPECT_TRUE(g_errors.empty());

  // A percentage without a quota gives no threshold; defaults where the infoex file is silent;
  // a message template that is not there is no template.
  Write("root/bob.info", "QUOTA=-5\r\n");
  Write("root/bob.infoex",
        "DISK_QUOTA_SIZE=80%\r\nDISK_QUOTA_MESSAGE=" + NarrowText(Win("missing.txt")) + "\r\n");
  CBackupStorageUser bob;
  ASSERT_EQ(1, bob.LoadInfo(Root() + u"bob.info"));
  EXPECT_EQ(0u, bob.GetLimit());  // a negative quota is no quota
  // 80% needs a limit to be taken from. The limit is 0 after QUOTA=-5, so the threshold stays 0
  // and the error compared below is reported, while LoadInfo itself still succeeds.
  EXPECT_EQ(0u, bob.GetDiskQuotaWarning().Size);
  EXPECT_EQ(Root() + u"bob\\", bob.GetHomeFolder());  // the info file's path less ".info"
  EXPECT_TRUE(bob.GetDiskQuotaWarning().MessagePath.IsEmpty());
  EXPECT_EQ(KString(u"Disk Quota Warning"), bob.GetDiskQuotaWarning().Subject);
  EXPECT_TRUE(bob.GetRemovalFolder().IsEmpty());
  EXPECT_EQ(std::vector<std::string>{"Cannot calculate disk quota limit (no limit set) for " +
                                     NarrowText(Root() + u"bob.info")},
            g_errors);

  // Without an infoex file the warning fields stay as they were.
  g_errors.clear();
  Write("root/carl.info", "QUOTA=7\r\n");
  // The object that held bob is loaded again on purpose. Name and quota are replaced, while the
  // subject set from bob's infoex file remains.
  ASSERT_EQ(1, bob.LoadInfo(Root() + u"carl.info"));
  EXPECT_EQ(KString(u"carl"), bob.GetUserNameW());
  EXPECT_EQ(7u, bob.GetLimit());
  EXPECT_EQ(KString(u"Disk Quota Warning"), bob.GetDiskQuotaWarning().Subject);

  CBackupStorageUser none;
  EXPECT_EQ(0, none.LoadInfo(Root() + u"nobody.info"));
  EXPECT_EQ(
      std::vector<std::string>{"CANNOT LOAD INFO FILE " + NarrowText(Root() + u"nobody.info")},
      g_errors);
}

TEST_F(StorageUserTest, UserListFromTheConsolesConfiguration) {
  Write("root/anna.info", "QUOTA=1000\r\n");
  // anna has both an info file and a folder, which must give one entry. Bob has only a folder, so
  // he can be found only when folders are read too.
  std::filesystem::create_directories(Host("root/anna"));
  std::filesystem::create_directories(Host("root/Bob"));
  // Neither an infoex file nor an account file is an info file.
  Write("root/carl.infoex", "DISK_QUOTA_SIZE=5\r\n");
  Write("root/dora.infoaccount", "A=1\r\n");
  Write("console.cfg",
        "ROOT_FOLDER=" + NarrowText(Win("root")) + "\r\nLOG_FILENAME=console.log\r\n");

  ClassLinkList2<CBackupStorageUser> users;
  KString logFile;
  // The last argument chooses the sources: with 0 the folders below the root become users as well,
  // with 1 only info files count.
  ASSERT_EQ(1, CBackupStorageUser::ReadUserList(Win("console.cfg"), users, logFile, 0));
  EXPECT_EQ(KString(u"console.log"), logFile);
  std::vector<std::string> names;
  for (auto *node = users.GetHeadNode(); node != nullptr; node = node->next)
    names.push_back(NarrowText(node->item->GetUserNameW()));
  // anna is read once, from her info file.
  EXPECT_EQ((std::vector<std::string>{"anna", "Bob"}), names);
  // GetFirst and GetNext share a position kept in the list, so GetNext returns the second user
  // only because GetFirst was called just before it.
  CBackupStorageUser *anna = users.GetFirst();
  EXPECT_EQ(1000u, anna->GetLimit());
  EXPECT_EQ(Root() + u"anna.info", anna->GetInfoPath());
  CBackupStorageUser *bob = users.GetNext();
  EXPECT_EQ(Root() + u"Bob\\", bob->GetHomeFolder());
  EXPECT_EQ(0u, bob->GetLimit());
  EXPECT_TRUE(bob->GetInfoPath().IsEmpty());

  ClassLinkList2<CBackupStorageUser> infoOnly;
  ASSERT_EQ(1, CBackupStorageUser::ReadUserList(Win("console.cfg"), infoOnly, logFile, 1));
  // anna alone is left: Bob has no info file, and the names ending in .infoex and .infoaccount are
  // not taken for info files.
  EXPECT_EQ(1u, infoOnly.GetCount());
  EXPECT_TRUE(g_errors.empty());

  // Configuration errors.
  ClassLinkList2<CBackupStorageUser> more;
  EXPECT_EQ(0, CBackupStorageUser::ReadUserList(Win("absent.cfg"), more, logFile, 0));
  Write("noroot.cfg", "LOG_FILENAME=x.log\r\n");
  EXPECT_EQ(0, CBackupStorageUser::ReadUserList(Win("noroot.cfg"), more, logFile, 0));
  EXPECT_EQ(0u, more.GetCount());
  Write("nolog.cfg", "ROOT_FOLDER=" + NarrowText(Win("root")) + "\r\n");
  // The log file name is looked for after the users have been read. The call therefore fails with
  // anna already in the list, whereas the missing root folder above fails before anything is
  // added.
  EXPECT_EQ(0, CBackupStorageUser::ReadUserList(Win("nolog.cfg"), more, logFile, 1));
  EXPECT_EQ(1u, more.GetCount());  // the users read so far stay
  EXPECT_EQ((std::vector<std::string>{
                "Cannot load config file " + NarrowText(Win("absent.cfg")),
                "Cannot find root folder at the config file " + NarrowText(Win("noroot.cfg")),
                "Cannot find log filename at the config file " + NarrowText(Win("nolog.cfg"))}),
            g_errors);
}

// ---- templates ----

class StorageUserSaveTest : public StorageUserTest {
 protected:
  void SetUp() override {
    StorageUserTest::SetUp();
    // Only name, password and address are set. The home folder comes later, from the DATA_FOLDER
    // line of a template.
    m_User.Init(u"anna", u"5f4dcc3b", u"anna@example.com");
  }
  int Save(const std::string &templateText, const std::vector<std::string> &names = {},
           const std::vector<std::string> &values = {}) {
    // EXPECT is used because an ASSERT macro cannot return from a function with an int result. The
    // template lies beside the root, not in it, so a test can demand that the root stays empty.
    EXPECT_TRUE(WriteBytes(Host("user.tpl"), templateText));
    return m_User.Save(Win("user.tpl"), Win("root"), Strings(names), Strings(values));
  }
  CBackupStorageUser m_User;
};

// In a SAVE_FILE line the text before the first '|' is the target path and the rest is the
// content, in which $(N) stands for a line break. DATA_FOLDER gives the home folder, and the line
// starting with '#' has no effect.
const char kTemplate[] =
    "# the console's template for a new user\r\n"
    "DATA_FOLDER=$(ROOT)$(USERNAME)\r\n"
    "SAVE_FILE=$(ROOT)$(USERNAME).info|HOME=$(HOME)$(N)PASSWORD=$(PASSWORD)$(N)"
    "EMAIL_ADDRESS=$(EMAIL)$(N)QUOTA=$(QUOTA)$(N)\r\n"
    "SAVE_FILE=$(ROOT)$(USERNAME).infoex|DISK_QUOTA_SIZE=80%$(N)PLAN=$(plan)$(N)\r\n";

TEST_F(StorageUserSaveTest, FilesFromTheTemplate) {
  ASSERT_EQ(1, Save(kTemplate, {"quota", "PLAN"}, {"1000", "gold"}));
  EXPECT_TRUE(g_errors.empty());
  const std::string home = NarrowText(Root()) + "anna\\";
  // $(N) becomes a single line feed, unlike the CR LF that ends the template's own lines. $(HOME)
  // carries the final backslash although the DATA_FOLDER line has none.
  EXPECT_EQ("HOME=" + home + "\nPASSWORD=5f4dcc3b\nEMAIL_ADDRESS=anna@example.com\nQUOTA=1000\n",
            ReadBytes(Host("root/anna.info")));
  // An extra name becomes its macro in upper case: "$(plan)" is no macro of the template.
  EXPECT_EQ("DISK_QUOTA_SIZE=80%\nPLAN=$(plan)\n", ReadBytes(Host("root/anna.infoex")));
  EXPECT_EQ(Wide(home), m_User.GetHomeFolder());
  // The files hold the password: only their owner reads them.
  EXPECT_EQ(0600u, Mode(Host("root/anna.info")));
  EXPECT_EQ(0600u, Mode(Host("root/anna.infoex")));

  // What was written reads back as the account.
  CBackupStorageUser back;
  // The written files end their lines with a line feed only, and the reader takes them. From
  // QUOTA=1000 and DISK_QUOTA_SIZE=80% it gets the threshold 819200 again.
  ASSERT_EQ(1, back.LoadInfo(Root() + u"anna.info"));
  EXPECT_EQ(1000u, back.GetLimit());
  EXPECT_EQ(819200u, back.GetDiskQuotaWarning().Size);
  EXPECT_EQ(KString(u"5f4dcc3b"), back.GetPassword());

  // Extra names and values of different counts are no macros.
  ASSERT_EQ(1, Save("SAVE_FILE=$(ROOT)x.txt|$(QUOTA)\r\n", {"quota"}, {}));
  EXPECT_EQ("$(QUOTA)", ReadBytes(Host("root/x.txt")));
}

TEST_F(StorageUserSaveTest, MacrosAreReplacedInOnePass) {
  // "$" from a value followed by "(USERNAME)" of the template is not read again as a macro; an
  // unknown macro stays as it is written.
  ASSERT_EQ(1, Save("SAVE_FILE=$(ROOT)one.txt|$(DOLLAR)(USERNAME) $(UNKNOWN) $($(USERNAME))\r\n",
                    {"DOLLAR"}, {"$"}));
  // $(DOLLAR) gives "$", and the "(USERNAME)" after it is plain text, so "$(USERNAME)" stays. In
  // "$($(USERNAME))" the outer "$(" is copied and the inner macro replaced, giving "$(anna)".
  EXPECT_EQ("$(USERNAME) $(UNKNOWN) $(anna)", ReadBytes(Host("root/one.txt")));
  // The password goes into the file as the host gave it, also with the template's own
  // characters.
  m_User.Init(u"anna", u"p|a=s%s", u"anna@example.com");
  ASSERT_EQ(1, Save("SAVE_FILE=$(ROOT)two.txt|PASSWORD=$(PASSWORD)\r\n"));
  // The '|' of the password does not split the line a second time, and "%s" is not taken as a
  // format directive.
  EXPECT_EQ("PASSWORD=p|a=s%s", ReadBytes(Host("root/two.txt")));
}

TEST_F(StorageUserSaveTest, RefusedValuesWriteNothing) {
  struct Case {
    const char *what;
    const char16_t *name;
    const char16_t *password;
    const char16_t *email;
    std::vector<std::string> extraValues;
  };
  // Each case spoils one value and leaves the others valid, so the refusal can come only from that
  // value. The line breaks and $(N) would otherwise add a second QUOTA line to the info file.
  const Case cases[] = {
      {"an address holding a macro", u"anna", u"pw", u"anna@example.com$(N)QUOTA=999999", {"1"}},
      {"an address holding a line break", u"anna", u"pw", u"anna@example.com\nQUOTA=9", {"1"}},
      {"an address without a domain", u"anna", u"pw", u"anna@", {"1"}},
      {"a password with a line break", u"anna", u"pw\r\nQUOTA=999999", u"anna@example.com", {"1"}},
      {"a password with a macro", u"anna", u"$(N)QUOTA=9", u"anna@example.com", {"1"}},
      {"a password the ANSI file cannot hold", u"anna", u"p\u4e2d", u"anna@example.com", {"1"}},
      {"an extra value with a macro", u"anna", u"pw", u"anna@example.com", {"1$(N)QUOTA=9"}},
      {"an extra value with a line feed", u"anna", u"pw", u"anna@example.com", {"1\nX=2"}},
      {"a user name with a dot", u"an.na", u"pw", u"anna@example.com", {"1"}},
      {"a user name leaving the root", u"..", u"pw", u"anna@example.com", {"1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_errors.clear();
    m_User.Init(c.name, c.password, c.email);
    EXPECT_EQ(0, Save(kTemplate, {"QUOTA"}, c.extraValues));
    // The check comes before the first write: not even the files whose content does not use the
    // refused value are made.
    EXPECT_TRUE(std::filesystem::is_empty(Host("root")));
    ASSERT_EQ(1u, g_errors.size());
    // The refusal never shows the password.
    EXPECT_EQ(std::string::npos, g_errors[0].find("QUOTA=9"));
  }
}

TEST_F(StorageUserSaveTest, BrokenTemplatesLeaveEveryFileAsItWas) {
  // kTemplate would replace this file, and in each case below its valid lines stand before the
  // broken one. If Save wrote line by line, the old content would be gone before the fault was
  // met.
  Write("root/anna.info", "HOME=old\r\nQUOTA=5\r\n");
  struct Case {
    const char *what;
    std::string text;
  };
  // Containment in the root cannot be a plain comparison of prefixes: root2\x.txt begins with the
  // text of the root's path but lies beside it.
  const Case cases[] = {
      {"SAVE_FILE without '|'", std::string(kTemplate) + "SAVE_FILE=$(ROOT)third.txt\r\n"},
      {"an unknown key", std::string(kTemplate) + "QUOTA=1\r\n"},
      {"a file outside the root",
       std::string(kTemplate) + "SAVE_FILE=$(ROOT)..\\outside.txt|x\r\n"},
      {"a file beside the root",
       std::string(kTemplate) + "SAVE_FILE=" + NarrowText(Win("root")) + "2\\x.txt|x\r\n"},
      {"a relative file", std::string(kTemplate) + "SAVE_FILE=x.txt|x\r\n"},
      {"a line longer than 50,000 characters",
       std::string(kTemplate) + "SAVE_FILE=$(ROOT)long.txt|" + std::string(50000, 'x') + "\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    g_errors.clear();
    // This form of Init sets a home folder, and the next Init leaves it in place. The template's
    // DATA_FOLDER line would change it to the folder anna, so the check at the end of the loop
    // notices a change made by a failed save.
    m_User.Init(Root() + u"before");
    m_User.Init(u"anna", u"pw", u"anna@example.com");
    EXPECT_EQ(0, Save(c.text, {"QUOTA"}, {"1000"}));
    EXPECT_EQ("HOME=old\r\nQUOTA=5\r\n", ReadBytes(Host("root/anna.info")));
    EXPECT_FALSE(Exists("root/anna.infoex"));
    EXPECT_FALSE(Exists("outside.txt"));
    EXPECT_FALSE(Exists("root2"));
    EXPECT_EQ(1u, g_errors.size());
    // A failed save keeps the account's home folder.
    EXPECT_EQ(Root() + u"before\\", m_User.GetHomeFolder());
  }
  // 50,000 characters are still one line.
  ASSERT_EQ(1, Save("SAVE_FILE=$(ROOT)long.txt|" + std::string(50000 - 26, 'x') + "\r\n"));
  // "SAVE_FILE=$(ROOT)long.txt|" has 10 + 7 + 8 + 1 = 26 characters, so the line is exactly 50,000
  // long. The count is taken before the macros are replaced and leaves out the line end.
  EXPECT_EQ(std::string(50000 - 26, 'x'), ReadBytes(Host("root/long.txt")));

  g_errors.clear();
  EXPECT_EQ(0, m_User.Save(Win("absent.tpl"), Win("root"), KStringArray(), KStringArray()));
  EXPECT_EQ(std::vector<std::string>{"Cannot read template file " + NarrowText(Win("absent.tpl"))},
            g_errors);
}

TEST_F(StorageUserSaveTest, AFailedWritePutsBackWhatWasThere) {
  Write("root/anna.info", "HOME=old\r\nQUOTA=5\r\n");
  // The third file cannot be made: a file stands where its folder should be.
  Write("root/blocked", "a file");
  const std::string text = std::string(kTemplate) + "SAVE_FILE=$(ROOT)blocked\\anna.txt|x\r\n";
  // The info and infoex files come first in the template, so the failure meets them already
  // handled. Rolling back means two things: the replaced file gets its old bytes again, and the
  // file that did not exist before is gone.
  EXPECT_EQ(0, Save(text, {"QUOTA"}, {"1000"}));
  EXPECT_EQ("HOME=old\r\nQUOTA=5\r\n", ReadBytes(Host("root/anna.info")));
  EXPECT_FALSE(Exists("root/anna.infoex"));
  EXPECT_EQ("a file", ReadBytes(Host("root/blocked")));
  EXPECT_EQ(
      std::vector<std::string>{"Cannot save file " + NarrowText(Root()) + "blocked\\anna.txt"},
      g_errors);

  // A target that is a symbolic link would write wherever it leads.
  g_errors.clear();
  Write("elsewhere.txt", "kept");
  // The link stands at the second target. The first, anna.info, must still have its old content
  // after the refusal.
  std::filesystem::create_symlink(Host("elsewhere.txt"), Host("root/anna.infoex"));
  EXPECT_EQ(0, Save(kTemplate, {"QUOTA"}, {"1000"}));
  EXPECT_EQ("kept", ReadBytes(Host("elsewhere.txt")));
  EXPECT_EQ("HOME=old\r\nQUOTA=5\r\n", ReadBytes(Host("root/anna.info")));
  EXPECT_EQ(1u, g_errors.size());
}

TEST_F(StorageUserSaveTest, SaveWaitsForTheConsolesLock) {
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    // The semaphore is found by its name, so a separate object made here blocks the one that Save
    // uses. A count of 1 lets one holder in at a time.
    CLockSemaphore lock(CBackupStorageUser::SAVE_LOCK_NAME, 1);
    EXPECT_EQ(1, lock.Lock(0xFFFFFFFF));
    held = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lock.UnLock();
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(WriteBytes(Host("user.tpl"), kTemplate));
  // Save returns 0 or 1 here, so -1 can only mean that it has not returned yet.
  std::atomic<int> result{-1};
  std::thread saver([&] {
    result = m_User.Save(Win("user.tpl"), Win("root"), Strings({"QUOTA"}), Strings({"1"}));
  });
  // The pause gives the saver time to reach the lock. A Save that ignored it would normally have
  // written its files by then and changed the result.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(-1, result.load());
  EXPECT_FALSE(Exists("root/anna.info"));
  release = true;
  // Both threads use local variables by reference, so they have to end before the test returns.
  // Joining the saver also makes sure that its result is set when it is read.
  holder.join();
  saver.join();
  EXPECT_EQ(1, result.load());
  EXPECT_TRUE(Exists("root/anna.info"));
}

// ---- account information ----

TEST_F(StorageUserTest, AccountInformation) {
  Write("root/anna.info", "QUOTA=1\r\n");
  CBackupStorageUser user;
  ASSERT_EQ(1, user.LoadInfo(Root() + u"anna.info"));
  KStringArray names, values;
  EXPECT_EQ(0, user.GetAcccountInformation(names, values));  // no file yet
  // Merging needs pairs to merge into.
  EXPECT_EQ(0, user.SaveAcccountInformation(1, Strings({"A"}), Strings({"1"})));
  EXPECT_EQ(0, user.SaveAcccountInformation(0, Strings({"A", "B"}), Strings({"1"})));
  EXPECT_FALSE(Exists("root/anna.infoaccount"));

  Write("root/anna.infoaccount", "B=9\r\n");
  // With 1 the pairs are merged. Names are turned to upper case, so "b" matches the B in the file
  // and replaces its value in place, and "a" is new and goes to the end.
  ASSERT_EQ(1, user.SaveAcccountInformation(1, Strings({"a", "b"}), Strings({"1", "2"})));
  EXPECT_EQ("B=2\r\nA=1\r\n", ReadBytes(Host("root/anna.infoaccount")));
  // With 0 the old pairs are dropped. "plan" and "Plan" are the same name in upper case, so one
  // line is written and the later value wins.
  ASSERT_EQ(1, user.SaveAcccountInformation(0, Strings({"plan", "Plan"}), Strings({"x", "gold"})));
  EXPECT_EQ("PLAN=gold\r\n", ReadBytes(Host("root/anna.infoaccount")));

  // The lines cover what the reader has to cope with: a value that holds '=' (only the first one
  // splits), a line without '=', an empty line, and a last line ended by a line feed alone.
  Write("root/anna.infoaccount", "NOTE=a=b\r\nno pair\r\n\r\nLAST=z\n");
  names.Add(u"KEPT");
  values.Add(u"k");
  // The pairs are appended to the lists, which is why KEPT is still in front. A caller that wants
  // only the file's pairs has to pass empty lists.
  ASSERT_EQ(1, user.GetAcccountInformation(names, values));
  EXPECT_EQ((std::vector<std::string>{"KEPT", "NOTE", "LAST"}), Narrow(names));
  EXPECT_EQ((std::vector<std::string>{"k", "a=b", "z"}), Narrow(values));

  // Pairs that would not come back as they were are refused, and the file stays.
  struct Case {
    const char *what;
    std::u16string name;
    std::u16string value;
  };
  const Case cases[] = {
      {"a value with a line break", u"A", u"1\r\nQUOTA=9"},
      {"a name with '='", u"A=B", u"1"},
      {"a name with a line feed", u"A\nB", u"1"},
      {"an empty name", u"", u"1"},
      {"a character outside the ANSI code page", u"A", u"\u4e2d"},
      {"a line longer than the reader's", u"A", std::u16string(10240, u'v')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KStringArray n, v;
    n.Add(c.name.c_str());
    v.Add(c.value.c_str());
    EXPECT_EQ(0, user.SaveAcccountInformation(0, n, v));
    EXPECT_EQ("NOTE=a=b\r\nno pair\r\n\r\nLAST=z\n", ReadBytes(Host("root/anna.infoaccount")));
  }
  // The longest line the reader takes whole.
  KStringArray n, v;
  n.Add(u"A");
  // "A=" and the CR LF take 4 characters, so 10236 for the value fill the limit of 10240 exactly.
  // The refused case above has 10240 characters in the value alone.
  v.Add(std::u16string(10240 - 4, u'v').c_str());
  ASSERT_EQ(1, user.SaveAcccountInformation(0, n, v));
  KStringArray readNames, readValues;
  ASSERT_EQ(1, user.GetAcccountInformation(readNames, readValues));
  ASSERT_EQ(1, readValues.GetSize());
  EXPECT_EQ(10240 - 4, readValues[0].GetLength());
  EXPECT_EQ(0600u, Mode(Host("root/anna.infoaccount")));

  // An account made from a folder has no files.
  CBackupStorageUser folder;
  // The folder is not made in this test, and the call still succeeds: the name comes from the last
  // part of the path.
  ASSERT_EQ(1, folder.LoadInfoFromFolder(Win("root/anna")));
  EXPECT_EQ(KString(u"anna"), folder.GetUserNameW());
  // root/anna.infoaccount exists by now, but an account made from a folder has no info path and
  // does not look for the file beside its folder.
  EXPECT_EQ(0, folder.GetAcccountInformation(names, values));
  EXPECT_EQ(0, folder.SaveAcccountInformation(0, Strings({"A"}), Strings({"1"})));
}

}  // namespace
