// The check of a storage account over home folders that python3 lays out: the sets and the used
// space (from the folder or the used-space document), the quota mail received by aiosmtpd and
// read by python's email parser, the removal rules, moving and deleting old archives with
// paths that leave the home folder refused, and the "attrib +A" lines of catalogs that python3
// writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/backupsetstorage.h"
#include "foundation/platform/localtime.h"
#include "foundation/xmlreader.h"
#include "net/networksocket.h"
#include "services/report.h"
#include "services/storageuser.h"
#include "support/mail_servers.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "tests/services/storageuser_hooks.h"

namespace pf = custrel::platform;
using namespace custrel_test;

namespace {

using namespace storageuser_test;

// Lays out a set folder: argv[1] the folder, argv[2] the set's name, then sessions "KIND STAMP"
// with KIND F (a successful full backup: its log, an archive and the file list) or D (a database
// session: a catalog whose archive has volumes 0 and 2 but not 1) and STAMP YYYYMMDD_hhmm.
const char kLayout[] = R"PY(
import os, sys, zipfile
folder, name = sys.argv[1], sys.argv[2]
os.makedirs(folder, exist_ok=True)
for n, item in enumerate(sys.argv[3:]):
    kind, stamp = item.split()
    log = 'BEGIN\t[01.01.2024 10.00.00] Full backup - x\r\nBACKUP_STAT\tProcessed files - 2\r\n'
    with open(os.path.join(folder, 'log_%s_%02d.txt' % (stamp, n)), 'wb') as f:
        f.write(log.encode('utf-8'))
    if kind == 'D':
        archive = '%s00_%05d.arc' % (stamp, n)
        with zipfile.ZipFile(os.path.join(folder, 'backup_%s.ocf' % stamp), 'w') as z:
            z.writestr('files.dat', 'C:\\db\\a.dbf&%s&0&2&3\r\n' % archive)
        for v in (0, 2):
            with open(os.path.join(folder, '%s.%03d' % (archive, v)), 'wb') as f:
                f.write(b'v' * 1000)
    else:
        with open(os.path.join(folder, '%s_%s.zip.z01' % (name, stamp)), 'wb') as f:
            f.write(b'a' * (3000 + n))
        with open(os.path.join(folder, 'full_backup_%s.txt' % stamp), 'wb') as f:
            f.write(b'list')
)PY";

// Writes a version 3 storage catalog: argv[1] the target, argv[2] a UTF-8 file of names, one a
// line; each becomes "time&size&name" in UTF-16, compressed with zlib.
const char kCatalog[] = R"PY(
import sys, zlib
names = open(sys.argv[2], encoding='utf-8', newline='\n').read().split('\n')
text = 'VERSION 3\r\n' + ''.join('1700000000&%d&%s\r\n' % (i, n) for i, n in enumerate(names) if n)
open(sys.argv[1], 'wb').write(zlib.compress(b'\xff\xfe' + text.encode('utf-16le')))
)PY";

// What python sees in a folder tree: the relative paths of its files, sorted.
const char kTree[] = R"PY(
import os, sys
top = sys.argv[1]
for base, _, files in sorted(os.walk(top)):
    for f in sorted(files):
        print(os.path.relpath(os.path.join(base, f), top))
)PY";

// The files that the layout writes for the full session n of set Alpha, as Tree lists them.
std::string AlphaSession(const std::string &stamp, int n) {
  // The layout numbers its logs with two digits, so session 0 gives log_20240301_1000_00.txt. The
  // names are in byte order, 'A' before 'f' before 'l', because Tree sorts them that way and the
  // texts are compared whole.
  const std::string number = (n < 10 ? "0" : "") + std::to_string(n);
  return "ov/Alpha/Alpha_" + stamp + ".zip.z01\nov/Alpha/full_backup_" + stamp +
         ".txt\nov/Alpha/log_" + stamp + "_" + number + ".txt\n";
}

// An account whose protected steps the tests call.
class CheckedUser : public CBackupStorageUser {
 public:
  using CBackupStorageUser::GetRemovalDays;
  using CBackupStorageUser::ReadCatFile;
  using CBackupStorageUser::SendDiskQuotaEmail;
};

// A host's report: what it saw of the account when it was called.
class RecordingReport : public IBackupReport {
 public:
  // The counts are copied during the call, so they show that the sets were already read when the
  // report was called, whatever happens to them later.
  void ReportStorageUser(CBackupStorageUser *user) override {
    users.push_back(user);
    fileSets = user->GetFileSets().GetSize();
    databaseSets = user->GetDatabaseSets().GetSize();
  }
  // The pointers are borrowed from the tests' own accounts and serve only for comparing addresses.
  std::vector<CBackupStorageUser *> users;
  unsigned fileSets = 0;
  unsigned databaseSets = 0;
};

// Besides the hooks, the time zone and StartTime are state of the whole process. The age of a
// backup depends on both, so they are fixed here to make the dates in the tests independent of the
// machine.
class StorageUserCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_Dir.ok());
    // The return value tells a zone that was set from one that was not, and TearDown needs the
    // difference to put back the right state.
    m_HadZone = pf::GetTimeZone(m_Zone);
    pf::SetTimeZone("UTC");
    g_errors.clear();
    g_logs.clear();
    CBackupStorageUser::WriteError = RecordError;
    CBackupStorageUser::WriteLog = RecordLog;
    // The sets' class has its own pair of hooks. Both classes record into the same lists, so a
    // test sees the messages of an account and of its sets together and in order.
    CBackupSetStorageInfo::WriteLog = RecordLog;
    CBackupSetStorageInfo::WriteError = RecordError;
    // The third field is the day of the week: Wednesday (3), 27 March 2024, 10:00. The limits for
    // old backups are counted back from this moment.
    CBackupStorageUser::StartTime = SYSTEMTIME{2024, 3, 3, 27, 10, 0, 0, 0};
    std::filesystem::create_directories(Host("root"));
  }
  void TearDown() override {
    CBackupStorageUser::WriteError = CBackupInfo::NullLog;
    CBackupStorageUser::WriteLog = CBackupInfo::NullLog;
    CBackupSetStorageInfo::WriteLog = CBackupInfo::NullLog;
    CBackupSetStorageInfo::WriteError = CBackupInfo::NullLog;
    // A null pointer is passed when no zone had been set, instead of an empty name.
    pf::SetTimeZone(m_HadZone ? m_Zone.c_str() : nullptr);
  }

  std::string Host(const std::string &name) const { return m_Dir.File(name); }
  KString Win(const std::string &name) const {
    return KString(DefaultDrivePath(Host(name)).c_str());
  }
  void Write(const std::string &name, const std::string &bytes) const {
    // The parent folders are made first, so a test can write to a nested path such as
    // old/anna/ov/Alpha without preparing it.
    std::filesystem::create_directories(std::filesystem::path(Host(name)).parent_path());
    ASSERT_TRUE(WriteBytes(Host(name), bytes));
  }
  bool Exists(const std::string &name) const { return std::filesystem::exists(Host(name)); }
  void Layout(const std::string &folder, const std::string &set,
              const std::vector<std::string> &sessions) {
    // The script numbers the sessions by their place in this list. The number goes into the log's
    // name and into the archive size, 3000 + n bytes for a full backup.
    std::vector<std::string> args{Host(folder), set};
    args.insert(args.end(), sessions.begin(), sessions.end());
    // Starting at -1 means that a script which did not run cannot be taken for one that ended with
    // 0.
    int rc = -1;
    RunPythonScript(m_Scripts, kLayout, args, &rc);
    ASSERT_EQ(0, rc);
  }
  std::string Tree(const std::string &folder) {
    int rc = -1;
    const std::string out = RunPythonScript(m_Scripts, kTree, {Host(folder)}, &rc);
    // EXPECT, not ASSERT, because the function returns a string. After a failure the caller still
    // compares whatever was printed.
    EXPECT_EQ(0, rc);
    return out;
  }
  // anna's info and infoex files; her home is root/anna.
  void WriteAnna(const std::string &infoex) {
    Write("root/anna.info",
          "PASSWORD=5f4dcc3b\r\nEMAIL_ADDRESS=anna@example.test\r\nQUOTA=1000\r\n");
    // An empty text still makes an infoex file, one without settings. Calling this again replaces
    // both files, which affects only accounts loaded afterwards.
    Write("root/anna.infoex", infoex);
  }

  TextTempFolder m_Dir{"custrel_usercheck"};
  // The Python runs get a folder apart from m_Dir, so nothing put there can turn up in the trees
  // and sizes that the tests measure.
  TextTempFolder m_Scripts{"custrel_usercheck_py"};
  std::string m_Zone;
  bool m_HadZone = false;
};

TEST_F(StorageUserCheckTest, SetsUsedSpaceAndInvalidObjects) {
  Layout("root/anna/ov/Alpha", "Alpha", {"F 20240301_1000"});
  Layout("root/anna/hotcopy/Orders", "Orders", {"D 20240302_1000"});
  Write("root/anna/tmp.txt", "stray");
  std::filesystem::create_directories(Host("root/anna/Stray folder"));
  WriteAnna("");
  CheckedUser user;
  ASSERT_EQ(1, user.LoadInfo(Win("root/anna.info")));
  user.ReadBackupSets();
  // Only the folders ov and hotcopy belong in this home folder. Anything else is reported, one
  // error for each object, and reading goes on, as the two sets found below show.
  EXPECT_EQ((std::vector<std::string>{"Invalid object found at home folder: Stray folder",
                                      "Invalid object found at home folder: tmp.txt"}),
            g_errors);
  ASSERT_EQ(1u, user.GetFileSets().GetSize());
  EXPECT_NE(nullptr, user.GetFileSets().Find(u"Alpha"));
  ASSERT_EQ(1u, user.GetDatabaseSets().GetSize());
  EXPECT_NE(nullptr, user.GetDatabaseSets().Find(u"Orders"));
  // Without a used-space record the home folder is measured, as python counts it.
  int rc = -1;
  const std::string du = RunPythonScript(
      m_Scripts,
      "import os, sys\n"
      "print(sum(os.path.getsize(os.path.join(b, f)) for b, _, fs in os.walk(sys.argv[1]) "
      "for f in fs))\n",
      {Host("root/anna")}, &rc);
  ASSERT_EQ(0, rc);
  // The sum takes in the whole tree, including the 5 bytes of tmp.txt. An object reported as
  // invalid still counts towards the used space.
  EXPECT_EQ(std::stoull(du), user.GetSize());

  // A second reading does not count the sets twice.
  g_errors.clear();
  // Reading again has to replace the sets rather than add to them. The second check looks inside
  // the set, where a doubled session would show as a count of 2.
  user.ReadBackupSets();
  EXPECT_EQ(1u, user.GetFileSets().GetSize());
  EXPECT_EQ(1u, user.GetFileSets().Find(u"Alpha")->GetBackupCount());

  // The used-space document gives the account's figure.
  Write("space.xml",
        "<Root><Users><User><Name>ANNA</Name><Used>4242</Used><Children>"
        "<Set><Name>Alpha</Name><Used>7000</Used></Set></Children></User>"
        "<User><Name>bob</Name><Used>-1</Used></User></Users></Root>");
  CXMLReader reader;
  ASSERT_EQ(1, reader.Load(Win("space.xml")));
  const CUsedSpaceInformation document(reader.GetChildByPath(u"Root"));
  // The document spells the name ANNA, so the search ignores case. The caller owns the object
  // returned, hence the delete at the end of the test.
  CUsedSpaceInformation *anna = document.FindByName(u"anna");
  ASSERT_NE(nullptr, anna);
  user.SetUsedSpaceInformation(anna);
  // The new record takes effect only when the sets are read again, so each SetUsedSpaceInformation
  // is followed by this call before the size is checked.
  user.ReadBackupSets();
  EXPECT_EQ(4242u, user.GetSize());
  // The figure comes from the Children of the user's record, matched by the name of the set, and
  // is independent of the 4242 bytes of the account.
  EXPECT_EQ(7000u, user.GetFileSets().Find(u"Alpha")->GetUsedSpace());
  // A figure of -1 is none: the folder is measured.
  CUsedSpaceInformation *bob = document.FindByName(u"bob");
  ASSERT_NE(nullptr, bob);
  user.SetUsedSpaceInformation(bob);
  user.ReadBackupSets();
  EXPECT_EQ(std::stoull(du), user.GetSize());
  // The account holds the plain pointer, so it has to let go of the record before the record is
  // deleted.
  user.SetUsedSpaceInformation(nullptr);
  delete anna;
  delete bob;
}

TEST_F(StorageUserCheckTest, AnAccountWithoutAHomeFolderReadsNothing) {
  // The test runs in a folder of its own that holds a stray file and a set folder: an account
  // without a home folder must not take either for its own.
  const std::filesystem::path before = std::filesystem::current_path();
  Layout("cwd/ov/Alpha", "Alpha", {"F 20240301_1000"});
  Write("cwd/tmp.txt", "stray");
  // The working folder belongs to the whole process. With an empty home folder, "ov" would become
  // a relative path and lead to the Alpha set laid out here.
  std::filesystem::current_path(Host("cwd"));
  CBackupStorageUser user;
  user.Init(u"anna", u"pw", u"anna@example.test");
  user.ReadBackupSets();
  // The old folder is put back before the checks, so it is restored whatever they find.
  std::filesystem::current_path(before);
  EXPECT_EQ(std::vector<std::string>{"User anna has no home folder"}, g_errors);
  EXPECT_EQ(0u, user.GetFileSets().GetSize());
  EXPECT_EQ(0u, user.GetDatabaseSets().GetSize());
  EXPECT_EQ(0u, user.GetSize());
}

TEST_F(StorageUserCheckTest, CopiesHoldNoSetsOfAnotherAccount) {
  Layout("root/anna/ov/Alpha", "Alpha", {"F 20240301_1000"});
  std::filesystem::create_directories(Host("root/bob"));
  WriteAnna("");
  CBackupStorageUser anna;
  ASSERT_EQ(1, anna.LoadInfo(Win("root/anna.info")));
  anna.ReadBackupSets();
  ASSERT_EQ(1u, anna.GetFileSets().GetSize());

  // A copy takes the account's data but starts without sets. It has the home folder, so it can
  // read sets of its own, as the next call shows.
  CBackupStorageUser copy(anna);
  EXPECT_EQ(KString(u"anna"), copy.GetUserNameW());
  EXPECT_EQ(0u, copy.GetFileSets().GetSize());
  copy.ReadBackupSets();
  EXPECT_EQ(1u, copy.GetFileSets().GetSize());

  // Assigned bob's account, the copy no longer holds anna's sets.
  CBackupStorageUser bob;
  ASSERT_EQ(1, bob.LoadInfoFromFolder(Win("root/bob")));
  // Assignment must also drop the sets that the copy read from anna's home. If they stayed, they
  // would be listed under bob's name.
  copy = bob;
  EXPECT_EQ(KString(u"bob"), copy.GetUserNameW());
  EXPECT_EQ(bob.GetHomeFolder(), copy.GetHomeFolder());
  EXPECT_EQ(0u, copy.GetFileSets().GetSize());
  // The original keeps its set: the copy's own sets were separate objects, and dropping them does
  // not touch anna's.
  EXPECT_EQ(1u, anna.GetFileSets().GetSize());
}

TEST_F(StorageUserCheckTest, TestChecksEverySetAndReportsTheAccount) {
  Layout("root/anna/ov/Alpha", "Alpha", {"F 20240301_1000", "F 20240310_1000"});
  Layout("root/anna/hotcopy/Orders", "Orders", {"D 20240302_1000"});
  WriteAnna("");
  CBackupStorageUser user;
  ASSERT_EQ(1, user.LoadInfo(Win("root/anna.info")));
  RecordingReport report;
  // Starting at 5 shows that Test adds to the counter. Its caller can pass the same counter for
  // one account after another.
  unsigned problems = 5;
  // The infoex file has no threshold, so the empty mail settings are not used for a warning.
  user.Test(problems, &report, CEmailInfo());

  // The problems are those the sets' own checks find: the missing volume of Orders.
  CBackupSetStorageAttay files, databases;
  // The same folders are read a second time without the account. This makes the expected count
  // independent of how the account gathers its sets, and the last argument tells databases (1)
  // from files (0).
  files.ReadBackupSetList(Win("root/anna"), u"ov", 0);
  databases.ReadBackupSetList(Win("root/anna"), u"hotcopy", 1);
  unsigned expected = 5;
  for (auto *node = files.GetHeadNode(); node != nullptr; node = node->next)
    expected += node->item->CheckStorage(0);
  for (auto *node = databases.GetHeadNode(); node != nullptr; node = node->next)
    expected += node->item->CheckStorage(1);
  // Without this check, the comparison below would also pass if neither side found a problem. The
  // layout leaves out volume 1 between 0 and 2, so at least one must be found.
  EXPECT_GT(expected, 5u);
  EXPECT_EQ(expected, problems);
  ASSERT_EQ(1u, report.users.size());
  EXPECT_EQ(&user, report.users[0]);
  EXPECT_EQ(1u, report.fileSets);
  EXPECT_EQ(1u, report.databaseSets);
  ASSERT_FALSE(g_logs.empty());
  // The limit is QUOTA=1000, shown with a thousands separator. The used space is formatted here
  // with the same function, because the size depends on the files laid out.
  EXPECT_EQ("USER anna, HOME: " + NarrowText(Win("root/anna")) + "\\, LIMIT 1,000 KB, USED " +
                NarrowText(KString::FormatSize(user.GetSize())) + "\n",
            g_logs[0]);
  // The sets' log data went again after the report.
  for (auto *node = user.GetFileSets().GetHeadNode(); node != nullptr; node = node->next)
    for (CBackupInfo *s = node->item->GetFirstBackup(); s != nullptr;
         s = node->item->GetNextBackup())
      EXPECT_EQ(nullptr, s->GetLogData());
}

// ---- the quota mail ----

class QuotaMailTest : public StorageUserCheckTest {
 protected:
  // The base fixture comes first, because the stores, the certificates and the settings all use
  // its folder.
  void SetUp() override {
    StorageUserCheckTest::SetUp();
    UseOwnStores("usercheck", Host("registry"));
    MakeSettings();
    ASSERT_TRUE(MakeTestCertificates(m_Dir));
    // The server's certificate is made for the test, so the client has to be told to trust the
    // authority behind it. The setting is static, which is why TearDown sets it back to null.
    CNetworkSocket::SetDefaultTrust(WideText(Host("ca.pem")), nullptr);
  }
  // The steps are undone in reverse. The settings and the stores have to go before the base
  // class's part of the clean-up.
  void TearDown() override {
    CNetworkSocket::SetDefaultTrust(nullptr, nullptr);
    DeleteSettings();
    ReleaseOwnStores();
    StorageUserCheckTest::TearDown();
  }
  CEmailInfo Settings(unsigned port) {
    CEmailInfo mail;
    // The fields are split at ':'. The third is the sender that the warning test finds in the
    // mail. The fourth is an address that must not appear as a recipient when the infoex file
    // names others. The last two match the server's --auth option.
    EXPECT_EQ(1, mail.Parse(WideText("localhost:" + std::to_string(port) +
                                     ":backup@example.test:unused@example.test:ann:s3cret")));
    return mail;
  }
  std::string TLSOptions() const {
    // The server demands both STARTTLS and a login, so a mail that arrives proves that the client
    // did both.
    return "--starttls " + Quoted(Host("server.pem")) + " " + Quoted(Host("server.key")) +
           " --auth ann:s3cret --require-tls";
  }
  // The account with its used bytes from a used-space document.
  void Account(CheckedUser &user, int64_t used) {
    Write("space.xml", "<Root><Users><User><Name>anna</Name><Used>" + std::to_string(used) +
                           "</Used></User></Users></Root>");
    m_Reader = std::make_unique<CXMLReader>();
    ASSERT_EQ(1, m_Reader->Load(Win("space.xml")));
    m_Document = CUsedSpaceInformation(m_Reader->GetChildByPath(u"Root"));
    // The account only borrows this record. A further call to Account frees it, so a test has to
    // be done with the earlier account by then.
    m_Record.reset(m_Document.FindByName(u"anna"));
    ASSERT_NE(nullptr, m_Record);
    ASSERT_EQ(1, user.LoadInfo(Win("root/anna.info")));
    // The figure is only handed over here. It becomes the account's size when ReadBackupSets runs,
    // either directly or within Test.
    user.SetUsedSpaceInformation(m_Record.get());
  }

  // The three are members so that they last beyond Account, whose caller goes on using the record.
  // Members are destroyed in reverse order, so the record goes first and the reader last.
  std::unique_ptr<CXMLReader> m_Reader;
  CUsedSpaceInformation m_Document;
  std::unique_ptr<CUsedSpaceInformation> m_Record;
};

TEST_F(QuotaMailTest, WarningAtTheThresholdReadByPythonsEmail) {
  SmtpServer server(m_Dir, "mail", TLSOptions());
  ASSERT_TRUE(server.ready());
  // The two figures are filled in as formatted sizes, not as plain byte counts.
  Write("quota.txt", "Dear $(USERNAME),\nyou use $(USED) of $(LIMIT).\n");
  WriteAnna("DISK_QUOTA_SIZE=80%\r\nDISK_QUOTA_MESSAGE=" + NarrowText(Win("quota.txt")) +
            "\r\nDISK_QUOTA_SUBJECT=Quota of $(USERNAME)\r\n"
            "DISK_QUOTA_EMAIL=ops@example.test; audit@example.test;\r\n");
  std::filesystem::create_directories(Host("root/anna"));
  const CEmailInfo mail = Settings(server.port());

  // One byte under the threshold: no mail.
  {
    CheckedUser user;
    // The threshold is 80% of 1000 KB, 819200 bytes. This is one less, and the case below uses the
    // exact value, so the comparison has to include equality.
    Account(user, 819199);
    unsigned problems = 0;
    user.Test(problems, nullptr, mail);
    EXPECT_EQ(0, server.Count());
  }
  // At the threshold: the warning.
  CheckedUser user;
  Account(user, 819200);
  unsigned problems = 0;
  user.Test(problems, nullptr, mail);
  ASSERT_EQ(1, server.Count());
  EXPECT_NE(std::string::npos, server.Record(1).find("\"tls\": true"));
  EXPECT_NE(std::string::npos,
            server.Record(1).find("\"to\": [\"ops@example.test\", \"audit@example.test\"]"));
  const ParsedMail parsed = ParseMail(server.File(1, ".eml"), Host("parsed"));
  EXPECT_EQ(0, parsed.rc);
  EXPECT_EQ("Quota of anna", parsed.Get("subject"));
  EXPECT_EQ("backup@example.test", parsed.Get("from"));
  EXPECT_EQ((std::vector<std::string>{"ops@example.test", "audit@example.test"}), parsed.All("to"));
  // 819200 / 1024 is 800, hence "800 KB". Comparing find with 0 means that the text must start
  // with these lines, not merely contain them.
  EXPECT_EQ(0u, parsed.Text().find("Dear anna,\nyou use 800 KB of 1,000 KB.\n"));
  EXPECT_EQ("", parsed.Get("defects"));
  // Only the first recipient is named in the log, though the mail goes to both.
  EXPECT_NE(g_logs.end(), std::find(g_logs.begin(), g_logs.end(),
                                    "Email 'Quota of anna' was sent to ops@example.test\n"));
}

TEST_F(QuotaMailTest, TheUsersTextsAreNeverFileNames) {
  SmtpServer server(m_Dir, "mail", TLSOptions());
  ASSERT_TRUE(server.ready());
  Write("secret.txt", "not for the user");
  Write("quota.txt", "Account $(USERNAME)\n");
  // The size 1 means 1 MB, 1048576 bytes, so the 2000000 bytes of the account are over the
  // threshold.
  WriteAnna("DISK_QUOTA_SIZE=1\r\nDISK_QUOTA_MESSAGE=" + NarrowText(Win("quota.txt")) +
            "\r\nDISK_QUOTA_EMAIL=ops@example.test\r\n");
  std::filesystem::create_directories(Host("root/anna"));
  CheckedUser user;
  Account(user, 2000000);
  const std::string name = "FILE_BODY_" + NarrowText(Win("secret.txt"));
  // The name is changed after loading. The threshold and the template read from the infoex file
  // stay as they are, so only the value of $(USERNAME) differs.
  user.Init(WideText(name), u"pw", u"anna@example.test");
  user.ReadBackupSets();
  user.SendDiskQuotaEmail(Settings(server.port()));
  ASSERT_EQ(1, server.Count());
  const ParsedMail parsed = ParseMail(server.File(1, ".eml"), Host("parsed"));
  // The name has the look of an instruction to insert a file. It must arrive as plain text in the
  // body, and the content of the file it points to must not.
  EXPECT_EQ(0u, parsed.Text().find("Account " + name + "\n"));
  EXPECT_EQ(std::string::npos, parsed.Text().find("not for the user"));
}

TEST_F(QuotaMailTest, ASubjectWithALineBreakSendsNoMail) {
  SmtpServer server(m_Dir, "mail", TLSOptions());
  ASSERT_TRUE(server.ready());
  Write("quota.txt", "Account $(USERNAME)\n");
  WriteAnna("");
  // The user name is the info file's title, and a file name may hold a line feed: in the
  // subject it would start a header of its own, so the mail is refused.
  const std::string evil = "root/anna\nBcc: evil@example.test";
  Write(evil + ".info", "QUOTA=1000\r\n");
  Write(evil + ".infoex",
        "DISK_QUOTA_SIZE=1\r\nDISK_QUOTA_MESSAGE=" + NarrowText(Win("quota.txt")) +
            "\r\nDISK_QUOTA_EMAIL=ops@example.test\r\n"
            "DISK_QUOTA_SUBJECT=Quota of $(USERNAME)\r\n");
  CheckedUser user;
  Account(user, 2000000);
  // The second load replaces name and settings, while the record with 2000000 bytes remains. The
  // account is thus over its threshold, and only the subject can stop the mail.
  ASSERT_EQ(1, user.LoadInfo(Win(evil + ".info")));
  user.ReadBackupSets();
  // Whatever the reading reported is dropped, so the count of one below belongs to the mail alone.
  g_errors.clear();
  user.SendDiskQuotaEmail(Settings(server.port()));
  EXPECT_EQ(0, server.Count());
  ASSERT_EQ(1u, g_errors.size());
  EXPECT_EQ(0u, g_errors[0].find("Cannot send 'Quota of anna\nBcc: "));
}

TEST_F(QuotaMailTest, NoWarningWithoutItsSettingsAndNoMailWithoutABody) {
  SmtpServer server(m_Dir, "mail", TLSOptions());
  ASSERT_TRUE(server.ready());
  Write("quota.txt", "Dear $(USERNAME)\n");
  const std::string message = "DISK_QUOTA_MESSAGE=" + NarrowText(Win("quota.txt")) + "\r\n";
  struct Case {
    const char *what;
    std::string infoex;
  };
  // Each case lacks one setting, while the 5000000 used bytes would exceed a threshold of 1 MB. A
  // missing template counts as no template, because its path is dropped when the account is
  // loaded.
  const Case cases[] = {
      {"no threshold", message},
      {"no template", "DISK_QUOTA_SIZE=1\r\n"},
      {"a template that is not there",
       "DISK_QUOTA_SIZE=1\r\nDISK_QUOTA_MESSAGE=" + NarrowText(Win("gone.txt")) + "\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteAnna(c.infoex);
    CheckedUser user;
    Account(user, 5000000);
    user.ReadBackupSets();
    user.SendDiskQuotaEmail(Settings(server.port()));
  }
  // The template went after the account was read.
  g_errors.clear();
  WriteAnna("DISK_QUOTA_SIZE=1\r\n" + message);
  CheckedUser user;
  // The account has to be loaded while the file still exists, or the path would be dropped and no
  // mail tried. Removing the file afterwards leads to the other outcome, an error about the
  // message body.
  Account(user, 5000000);
  std::filesystem::remove(Host("quota.txt"));
  user.ReadBackupSets();
  user.SendDiskQuotaEmail(Settings(server.port()));
  EXPECT_EQ(
      std::vector<std::string>{
          "Cannot format message body for 'disk quota warning' email for anna"},
      g_errors);
  // The server ran through the whole test, so this one count covers the three cases as well as the
  // vanished template.
  EXPECT_EQ(0, server.Count());
}

// ---- the removal rules and old archives ----

TEST_F(StorageUserCheckTest, RemovalRules) {
  struct Case {
    const char *rules;
    const char16_t *set;
    int days;
  };
  // A rule for the set itself wins over ALL wherever it stands, and names match without regard to
  // case. "Alpha=0" counts as no rule, so ALL applies. A part without '=' or without a number is
  // skipped and the parts after it are still read. The result 0 means that no rule applies.
  const Case cases[] = {
      {"ALL=30|Alpha=7", u"Alpha", 7},
      {"ALL=30|Alpha=7", u"ALPHA", 7},
      {"ALL=30|Alpha=7", u"Beta", 30},
      {"Alpha=0|ALL=30", u"Alpha", 30},
      {"Alpha=7", u"Beta", 0},
      {"Alpha|ALL=x|Beta=3", u"Beta", 3},
      {"Alpha|ALL=x|Beta=3", u"Alpha", 0},
      {"", u"Alpha", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rules);
    WriteAnna(std::string("REMOVAL_INFO=") + c.rules + "\r\n");
    CheckedUser user;
    ASSERT_EQ(1, user.LoadInfo(Win("root/anna.info")));
    EXPECT_EQ(c.days, user.GetRemovalDays(c.set));
  }
}

TEST_F(StorageUserCheckTest, FirstUpToDateBackupOfEachSet) {
  // The sessions are of 1, 10 and 20 March, each at 10:00, the same time of day as StartTime. A
  // limit of 7 days therefore falls exactly on the third session.
  const std::vector<std::string> sessions = {"F 20240301_1000", "F 20240310_1000",
                                             "F 20240320_1000"};
  Layout("root/anna/ov/Alpha", "Alpha", sessions);
  Layout("root/anna/ov/Beta", "Beta", sessions);
  Layout("root/anna/ov/Gamma", "Gamma", sessions);
  struct Case {
    const char *rules;
    const char16_t *set;
    int day;  // of the session in March, 0 for none
  };
  // StartTime is 27 March 2024, 10:00.
  const Case cases[] = {
      {"ALL=30|Alpha=7", u"Alpha", 20},  // 20 March: the full backup of the limit's day
      {"ALL=30|Alpha=7", u"Beta", 1},    // 26 February: none before, the oldest after it
      {"ALL=12|Alpha=7", u"Beta", 10},   // 15 March: the newest before it
      {"Alpha=0|ALL=30", u"Alpha", 1},  {"Alpha=7", u"Gamma", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " " + NarrowText(c.set));
    WriteAnna(std::string("REMOVAL_INFO=") + c.rules + "\r\n");
    CBackupStorageUser user;
    ASSERT_EQ(1, user.LoadInfo(Win("root/anna.info")));
    user.ReadBackupSets();
    CBackupSetStorageInfo *set = user.GetFileSets().Find(c.set);
    ASSERT_NE(nullptr, set);
    // The result points to a session within the set, so it is valid only as long as the account
    // keeps its sets.
    CBackupInfo *first = user.GetFirstUpToDateBackup(set);
    // Gamma has no rule of its own and there is no ALL, so no limit exists and nothing counts as
    // old.
    if (c.day == 0) {
      EXPECT_EQ(nullptr, first);
    } else {
      ASSERT_NE(nullptr, first);
      EXPECT_EQ(c.day, first->GetDate().wDay);
      EXPECT_EQ(3, first->GetDate().wMonth);
    }
  }
}

TEST_F(StorageUserCheckTest, OldArchivesMoveBelowTheRemovalFolder) {
  Layout("root/anna/ov/Alpha", "Alpha", {"F 20240301_1000", "F 20240320_1000"});
  // Five days before 27 March is 22 March. The newest session before that is the one of 20 March,
  // so it is the first to keep, and the session of 1 March is old.
  WriteAnna("REMOVAL_INFO=ALL=5\r\nREMOVAL_FOLDER=" + NarrowText(Win("old")) + "\r\n");
  CBackupStorageUser user;
  ASSERT_EQ(1, user.LoadInfo(Win("root/anna.info")));
  user.ReadBackupSets();
  CBackupSetStorageInfo *set = user.GetFileSets().Find(u"Alpha");
  ASSERT_NE(nullptr, set);
  CBackupInfo *first = user.GetFirstUpToDateBackup(set);
  ASSERT_NE(nullptr, first);
  CBackupInfo *old = set->GetFirstBackup();
  ASSERT_NE(first, old);
  // The call takes one session and moves its files. The text it returns is HTML that gives the
  // outcome in colour.
  const KString text = user.MoveOldBackupArchives(set, old);
  EXPECT_EQ(
      "<FONT COLOR=green>old archives were moved to " + NarrowText(Win("old")) + "\\anna\\</FONT>",
      NarrowText(text));
  EXPECT_TRUE(g_errors.empty());
  // The path below the home folder is kept, so ov/Alpha appears again under old/anna. The tree on
  // the other side shows that the later session was not touched.
  EXPECT_EQ(AlphaSession("20240301_1000", 0), Tree("old/anna"));
  EXPECT_EQ(AlphaSession("20240320_1000", 1), Tree("root/anna"));
  // One line for each file moved: the archive, the file list and the log.
  EXPECT_EQ(3u, g_logs.size());

  // Moving onto a file that is there fails and leaves both files in place.
  g_errors.clear();
  Write("root/anna/ov/Alpha/again.zip", "new");
  Write("old/anna/ov/Alpha/again.zip", "old");
  // An existing target is not overwritten. The two files have different contents, so the checks
  // below would notice either one taking the other's place.
  EXPECT_EQ(0, user.MoveOldBackupArchive(Win("root/anna/ov/Alpha/again.zip")));
  EXPECT_EQ("new", ReadBytes(Host("root/anna/ov/Alpha/again.zip")));
  EXPECT_EQ("old", ReadBytes(Host("old/anna/ov/Alpha/again.zip")));
  EXPECT_EQ(std::vector<std::string>{"Old backup archive exists: " +
                                     NarrowText(Win("old/anna/ov/Alpha/again.zip"))},
            g_errors);
  // A session whose file cannot be moved.
  EXPECT_EQ("<FONT COLOR=red>Failed to move old archives!</FONT>",
            NarrowText(user.MoveOldBackupArchives(set, set->GetFirstBackup())));
  // An empty path counts as done and is not an error.
  EXPECT_EQ(1, user.MoveOldBackupArchive(u""));

  // Without a removal folder nothing moves.
  WriteAnna("");
  CBackupStorageUser keep;
  ASSERT_EQ(1, keep.LoadInfo(Win("root/anna.info")));
  keep.ReadBackupSets();
  CBackupSetStorageInfo *kept = keep.GetFileSets().Find(u"Alpha");
  ASSERT_NE(nullptr, kept);
  // Without a folder the session is refused as a whole and the text gives the reason. The method
  // for a single file refuses too, and the file stays.
  EXPECT_EQ("<FONT COLOR=red>move folder not set</FONT>",
            NarrowText(keep.MoveOldBackupArchives(kept, kept->GetFirstBackup())));
  EXPECT_EQ(0, keep.MoveOldBackupArchive(Win("root/anna/ov/Alpha/again.zip")));
  EXPECT_TRUE(Exists("root/anna/ov/Alpha/again.zip"));
}

TEST_F(StorageUserCheckTest, PermanentRemoveDeletes) {
  Layout("root/anna/ov/Alpha", "Alpha", {"F 20240301_1000", "F 20240320_1000"});
  // PERMANENT_REMOVE is a keyword in the place of a folder: files are deleted instead of moved.
  // There is no REMOVAL_INFO here, which shows that the rules are not asked again. The caller
  // decides which session is old.
  WriteAnna("REMOVAL_FOLDER=PERMANENT_REMOVE\r\n");
  CBackupStorageUser user;
  ASSERT_EQ(1, user.LoadInfo(Win("root/anna.info")));
  user.ReadBackupSets();
  CBackupSetStorageInfo *set = user.GetFileSets().Find(u"Alpha");
  ASSERT_NE(nullptr, set);
  const KString text = user.MoveOldBackupArchives(set, set->GetFirstBackup());
  // The text is the same as for a move. The user name is added to the keyword as it would be to a
  // folder, hence PERMANENT_REMOVE\anna\.
  EXPECT_EQ("<FONT COLOR=green>old archives were moved to PERMANENT_REMOVE\\anna\\</FONT>",
            NarrowText(text));
  EXPECT_EQ(AlphaSession("20240320_1000", 1), Tree("root/anna"));
  EXPECT_EQ(3u, g_logs.size());
  const std::string removed = "Old backup archive " + NarrowText(Win("root/anna/ov/Alpha")) +
                              "\\Alpha_20240301_1000.zip.z01 was removed.\n";
  EXPECT_NE(g_logs.end(), std::find(g_logs.begin(), g_logs.end(), removed));
  EXPECT_TRUE(g_errors.empty());
  EXPECT_EQ(0, user.MoveOldBackupArchive(Win("root/anna/ov/Alpha/gone.zip")));
  EXPECT_EQ(std::vector<std::string>{"Cannot remove old backup archive " +
                                     NarrowText(Win("root/anna/ov/Alpha/gone.zip"))},
            g_errors);
}

TEST_F(StorageUserCheckTest, PathsLeavingTheHomeFolderAreRefused) {
  Write("root/bob.txt", "bob's");
  Write("outside.txt", "outside");
  // The name anna2 begins with anna, so a comparison of prefixes without the final backslash would
  // take this file as part of anna's home.
  Write("root/anna2/x.txt", "beside");
  std::filesystem::create_directories(Host("root/anna/ov"));
  std::filesystem::create_directories(Host("elsewhere/Set"));
  Write("elsewhere/Set/a.zip", "linked");
  std::filesystem::create_directory_symlink(Host("elsewhere/Set"), Host("root/anna/ov/Link"));
  // The absolute paths name files that exist, so a refusal cannot be put down to a missing file.
  // In the second, ov\..\..\.. climbs from ov to anna, to the root and to the folder above it. The
  // link path looks as if it lay within the home folder and leaves it only when the link is
  // followed.
  const std::vector<std::string> paths = {
      NarrowText(Win("root/anna")) + "\\..\\bob.txt",
      NarrowText(Win("root/anna")) + "\\ov\\..\\..\\..\\outside.txt",
      NarrowText(Win("root/anna")) + "\\.\\ov\\..\\..\\bob.txt",
      NarrowText(Win("root/anna2/x.txt")),
      NarrowText(Win("outside.txt")),
      NarrowText(Win("root/anna/ov/Link/a.zip")),
      "ov\\Link\\a.zip",
  };
  // Both ways of removing are tried, because a path let through would delete the file in the one
  // case and carry it off in the other.
  for (const char *folder : {"PERMANENT_REMOVE", "old"}) {
    SCOPED_TRACE(folder);
    const std::string removal =
        std::string(folder) == "old" ? NarrowText(Win("old")) : std::string(folder);
    WriteAnna("REMOVAL_FOLDER=" + removal + "\r\n");
    CBackupStorageUser user;
    ASSERT_EQ(1, user.LoadInfo(Win("root/anna.info")));
    for (const std::string &path : paths) {
      SCOPED_TRACE(path);
      g_errors.clear();
      EXPECT_EQ(0, user.MoveOldBackupArchive(WideText(path)));
      ASSERT_EQ(1u, g_errors.size());
      EXPECT_EQ(0u, g_errors[0].find("Old backup archive "));
    }
    EXPECT_EQ("bob's", ReadBytes(Host("root/bob.txt")));
    EXPECT_EQ("outside", ReadBytes(Host("outside.txt")));
    EXPECT_EQ("beside", ReadBytes(Host("root/anna2/x.txt")));
    EXPECT_EQ("linked", ReadBytes(Host("elsewhere/Set/a.zip")));
    // The path is refused before the target folder is made, so not even an empty removal folder is
    // left behind.
    EXPECT_FALSE(Exists("old"));
  }
}

// ---- the files of the catalogs ----

class CatalogLinesTest : public StorageUserCheckTest {
 protected:
  // The names go through a text file with one name a line, so a name with a line feed would become
  // two entries. The path is returned in the engine's form, ready for ReadCatFile.
  KString Catalog(const std::string &name, const std::vector<std::string> &names) {
    std::string list;
    for (const std::string &n : names) list += n + "\n";
    Write("names.txt", list);
    int rc = -1;
    RunPythonScript(m_Scripts, kCatalog, {Host(name), Host("names.txt")}, &rc);
    EXPECT_EQ(0, rc);
    return Win(name);
  }
};

TEST_F(CatalogLinesTest, WithoutASetRegistryKeysAndFoldersAreSkipped) {
  const KString catalog =
      Catalog("files.cat", {"C:\\Data\\a.txt", "HKEY_LOCAL_MACHINE\\Software", "C:\\Data\\",
                            "C:\\Data\\a.txt", "HKEY_", "C:\\Data\\b c.txt"});
  KStringArray lines;
  lines.Add(u"kept");
  // With a null set there are no search items, and the general filter applies: registry keys,
  // names ending in a backslash and repeated names are left out. "HKEY_" alone is no registry key
  // and gets a line.
  ASSERT_EQ(1, CheckedUser::ReadCatFile(catalog, lines, nullptr));
  // The lines are added after those already there. Each catalog starts with an empty line and a
  // REM line that names it.
  EXPECT_EQ((std::vector<std::string>{"kept", "", "REM " + NarrowText(catalog),
                                      "attrib +A \"C:\\Data\\a.txt\"", "attrib +A \"HKEY_\"",
                                      "attrib +A \"C:\\Data\\b c.txt\""}),
            [&] {
              std::vector<std::string> out;
              for (int i = 0; i < lines.GetSize(); ++i) out.push_back(NarrowText(lines[i]));
              return out;
            }());
  EXPECT_TRUE(g_errors.empty());
}

TEST_F(CatalogLinesTest, NamesThatWouldChangeTheCommandAreRefused) {
  // The lines are commands for the Windows shell. There a '"' ends the quoting, so an '&' after it
  // would start another command, and '%' is expanded even between quotes. The '\t' in the fourth
  // name is a real tab.
  const KString catalog =
      Catalog("files.cat", {"C:\\a\" & del /q C:\\x & \".txt", "C:\\b & c.txt", "C:\\100%PATH%.txt",
                            "C:\\tab\there.txt", "C:\\plain.txt"});
  KStringArray lines;
  ASSERT_EQ(1, CheckedUser::ReadCatFile(catalog, lines, nullptr));
  // The three are the empty line, the REM line and the one accepted name. Refused names do not
  // make the call fail; a single error gives their number.
  ASSERT_EQ(3, lines.GetSize());
  EXPECT_EQ("attrib +A \"C:\\plain.txt\"", NarrowText(lines[2]));
  EXPECT_EQ(std::vector<std::string>{"CAT file " + NarrowText(catalog) +
                                     ": 4 file names hold '\"', '&', '%' or a control character "
                                     "and are not listed"},
            g_errors);

  g_errors.clear();
  lines.RemoveAll();
  Write("damaged.cat", "not a catalog");
  EXPECT_EQ(0, CheckedUser::ReadCatFile(Win("damaged.cat"), lines, nullptr));
  // The empty line and the REM line were added before the reading failed, so a caller gets them
  // even when the result is 0.
  EXPECT_EQ(2, lines.GetSize());
  EXPECT_EQ(std::vector<std::string>{"Cannot read CAT file - " + NarrowText(Win("damaged.cat"))},
            g_errors);
}

TEST_F(CatalogLinesTest, ASetsSearchItemsChooseTheNamesAndFindCatFilesLogsThem) {
  Layout("root/anna/ov/Alpha", "Alpha", {"F 20240301_1000"});
  // The catalog lies in the set's own folder, where FindCatFiles looks for it.
  const KString catalog = Catalog("root/anna/ov/Alpha/files.cat",
                                  {"C:\\Data\\a.txt", "C:\\Data\\b.txt", "HKEY_CURRENT_USER\\x"});
  WriteAnna("");
  CBackupStorageUser user;
  ASSERT_EQ(1, user.LoadInfo(Win("root/anna.info")));
  user.ReadBackupSets();
  CBackupSetStorageInfo *set = user.GetFileSets().Find(u"Alpha");
  ASSERT_NE(nullptr, set);
  user.FindCatFiles(set);  // no search items: nothing
  EXPECT_TRUE(g_logs.empty());
  // The search items decide which names are listed. a.txt is in the catalog but not asked for, so
  // it is missing below, while the registry key is listed, unlike in the call without a set.
  set->AddSearchItem(u"C:\\Data\\b.txt");
  set->AddSearchItem(u"HKEY_CURRENT_USER\\x");
  user.FindCatFiles(set);
  // The log has its own heading for the account and the set, then a CAT line for each catalog. The
  // empty line and the REM line of ReadCatFile are not logged, and the commands get "> " in front.
  EXPECT_EQ((std::vector<std::string>{
                "\n\nUSER anna - Alpha\n", "CAT: " + NarrowText(catalog) + "\n",
                "> attrib +A \"C:\\Data\\b.txt\"\n", "> attrib +A \"HKEY_CURRENT_USER\\x\"\n"}),
            g_logs);
}

}  // namespace
