// The upload road of a destination: attempts, the host's code-13 answers, the pause between
// sends on the fake clock, opening with retries, the free-space test, encryption through the
// external module (read back with its provider), the password-free set database, the catalog's
// local copy, and the check of the written files against the destination's listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/crypto/securityprovider.h"
#include "engine/dirinfo.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/recordfiles.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/storagehost.h"
#include "support/folder_storage.h"
#include "support/storage_session.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
using custrel_test::AsciiText;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::WriteBytes;

// The folder destination with scripted openings, free space, pause and counters.
class ScriptedStorage : public custrel_test::FolderStorage {
 public:
  using FolderStorage::FolderStorage;
  // Each call counts, and each refusal uses up one of failOpens: with failOpens = 2 the first two
  // calls add a reason and return 0, the third sets opened and returns 1.
  int DoOpen(KStringArray &errors) override {
    ++opens;
    if (failOpens > 0) {
      --failOpens;
      errors.Add(u"the destination is not reachable");
      return 0;
    }
    opened = 1;
    return 1;
  }
  // Clearing opened matters for the retries: the next attempt finds the destination closed and has
  // to open it again, which the opens counter then shows.
  void DoClose() override {
    ++closes;
    opened = 0;
  }
  // The answer succeeds each time, so a test steers the free-space check through freeBytes alone.
  // The preset value with all bits set counts as unlimited room.
  int GetFreeBytes(uint64_t &bytes) override {
    bytes = freeBytes;
    return 1;
  }
  // The unit is seconds: a pause of 2 shows up as 2000 ms on the fake clock.
  int GetUploadRetryTimeout() override { return pause; }
  // Only counts the call and leaves the check itself to the base class, so the written files are
  // still compared with the listing between attempts.
  unsigned int VerifyWrittenFiles() override {
    ++verifies;
    return FolderStorage::VerifyWrittenFiles();
  }
  using CBackupStorage::InitTransferInfo;

  // failOpens and pause are set by a test before the upload; opens, closes and verifies are read
  // after it. They are never reset here, so a test that wants counts from zero makes a new
  // storage.
  int failOpens = 0, opens = 0, closes = 0, verifies = 0, pause = 0;
  uint64_t freeBytes = ~uint64_t{0};
};

// Runs each test on a fake clock, so that pauses between sends take no real time and can be
// measured exactly. The clock is installed for the whole process and is a member of the fixture,
// so it has to be taken out again before the fixture is destroyed.
class UploadTest : public custrel_test::StorageSessionTest {
 protected:
  void SetUp() override {
    StorageSessionTest::SetUp();
    custrel::platform::SetClock(&clock);
  }
  void TearDown() override {
    // Done before the base class cleans up and while the clock member still exists; otherwise the
    // process would keep a pointer to a destroyed clock.
    custrel::platform::SetClock(nullptr);
    StorageSessionTest::TearDown();
  }
  // The slept time adds up over a whole test, which is why the tests compare SleptMs() before and
  // after an upload instead of reading it once.
  custrel::platform::FakeClock clock;
};

// Runs one upload per case and checks every trace it leaves: the result, the sends, the questions
// to the host, and the check, close and reopen between two attempts.
TEST_F(UploadTest, AttemptsRetriesAndTheHostsAnswers) {
  struct Case {
    const char *what;
    int attempts, failSends, dialog, pause;
    // Answers are taken from the front, one per question; 0 tells the upload to stop.
    std::vector<unsigned> answers13;  // then 1
    int sent, sends, asked13, verifies, closes, opens;
    uint64_t sleptMs;
  };
  // The work between attempts happens only when another attempt is allowed: three failing sends
  // give two questions, two checks, two closes and two openings, and a single allowed attempt
  // gives none. When the host answers 0, the check and the close have been done but the reopening
  // has not, hence 1, 1 and 0. Without the dialog the retries go on and only the questions drop
  // out. A failSends of 5 exceeds the allowed attempts, so every send fails.
  const Case cases[] = {
      {"first send works", 3, 0, 1, 0, {}, 1, 1, 0, 0, 0, 0, 0},
      {"one attempt only", 1, 5, 1, 0, {}, 0, 1, 0, 0, 0, 0, 0},
      {"second attempt works", 3, 1, 1, 0, {}, 1, 2, 1, 1, 1, 1, 0},
      {"all attempts fail", 3, 5, 1, 0, {}, 0, 3, 2, 2, 2, 2, 0},
      {"host stops the retries", 3, 5, 1, 0, {0}, 0, 1, 1, 1, 1, 0, 0},
      {"no dialog: retries without asking", 3, 2, 0, 0, {}, 1, 3, 0, 2, 2, 2, 0},
      {"a pause of two seconds", 2, 1, 1, 2, {}, 1, 2, 1, 1, 1, 1, 2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The host is shared by all cases, so its messages are emptied and its answers replaced;
    // otherwise Count(13) would include the questions of earlier cases.
    host.messages.clear();
    host.queue[13] = std::deque<unsigned>(c.answers13.begin(), c.answers13.end());
    // A storage made afresh for each case starts with zero counters and no written files, so the
    // expected numbers hold for this case alone.
    ScriptedStorage storage(&set.StorageInfo, dir.File("remote"));
    storage.maxAttempts = c.attempts;
    storage.failSends = c.failSends;
    storage.showErrorDialog = c.dialog;
    storage.pause = c.pause;
    const uint64_t sleptBefore = clock.SleptMs();
    const std::u16string file = Local("a.dat", 100);
    EXPECT_EQ(storage.UploadFile(file.c_str(), u"a.zip", u"a.zip", 0), c.sent);
    // The attempts list also holds failed sends: where all attempts fail it has 3 entries although
    // nothing was sent.
    EXPECT_EQ(static_cast<int>(storage.attempts.size()), c.sends);
    EXPECT_EQ(host.Count(13), c.asked13);
    EXPECT_EQ(storage.verifies, c.verifies);
    EXPECT_EQ(storage.closes, c.closes);
    EXPECT_EQ(storage.opens, c.opens);
    EXPECT_EQ(clock.SleptMs() - sleptBefore, c.sleptMs);
    // A file enters the list once, after the send that worked. Failed sends before it leave no
    // entry.
    EXPECT_EQ(storage.GetWrittenFiles().GetCount(), c.sent != 0 ? 1u : 0u);
    if (c.sent != 0) {
      EXPECT_EQ(ReadBytes(Remote("a.zip")), ReadBytes(dir.File("local/a.dat")));
    }
  }
  // Failures were logged with the standard heading and the reasons.
  EXPECT_NE(Log().find("ERROR\tCannot send C:"), std::string::npos) << Log();
  // The heading is matched in two pieces because the path between the drive and the file name
  // depends on the test's folder. The log is read after the loop and covers all cases.
  EXPECT_NE(Log().find("a.dat as a.zip\r\n"), std::string::npos);
  EXPECT_NE(Log().find("ERROR\tCheck the destination.\r\n"), std::string::npos);
  EXPECT_NE(Log().find("ERROR\t> the folder refused the file\r\n"), std::string::npos);
}

TEST_F(UploadTest, AHostThatCancelsThePauseOrTheSessionEndsTheUpload) {
  ScriptedStorage storage(&set.StorageInfo, dir.File("remote"));
  storage.maxAttempts = 3;
  storage.failSends = 1;
  storage.showErrorDialog = 1;
  // Left to run out, the pause would add 30000 ms, so the 1000 ms expected below can only come
  // from the host's early answer.
  storage.pause = 30;
  // Code 1 during the pause answers 0 after the first second: the pause ends early and the
  // next attempt is made.
  host.queue[1] = {0};
  const std::u16string file = Local("b.dat", 10);
  const uint64_t slept = clock.SleptMs();
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"b.zip", u"b.zip", 0), 1);
  EXPECT_EQ(clock.SleptMs() - slept, 1000u);
  // A host that cancels after a sent file turns the success into a failure.
  host.queue[1] = {0};
  // The one planned failure was used up by the first upload, so this file goes out at the first
  // send. Only the host's 0 afterwards makes the result 0.
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"c.zip", u"c.zip", 0), 0);
  // The cancelled upload does not take the file back: a result of 0 does not mean that the
  // destination lacks it.
  EXPECT_TRUE(fs::exists(Remote("c.zip")));
}

// Opening follows other rules than sending. In the case where the host gives up, the first opening
// fails and is answered 1, the second fails and is answered 0: two openings, two questions, no
// send. Without the dialog a failed opening is not repeated at all, whereas a failed send is.
TEST_F(UploadTest, OpeningIsRetriedWhileTheHostSaysSo) {
  const std::u16string file = Local("o.dat", 10);
  struct Case {
    const char *what;
    int failOpens, dialog;
    std::vector<unsigned> answers13;
    int sent, opens, asked13;
  };
  const Case cases[] = {
      {"opens at once", 0, 1, {}, 1, 1, 0},
      {"opens at the third try", 2, 1, {}, 1, 3, 2},
      {"host gives up", 2, 1, {1, 0}, 0, 2, 2},
      {"no dialog: one try", 1, 0, {}, 0, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host.messages.clear();
    host.queue[13] = std::deque<unsigned>(c.answers13.begin(), c.answers13.end());
    ScriptedStorage storage(&set.StorageInfo, dir.File("remote"));
    // The storage has to start closed, since an upload to an open destination does not call DoOpen
    // before its first send.
    storage.opened = 0;
    storage.failOpens = c.failOpens;
    storage.showErrorDialog = c.dialog;
    EXPECT_EQ(storage.UploadFile(file.c_str(), u"o.zip", u"o.zip", 0), c.sent);
    EXPECT_EQ(storage.opens, c.opens);
    EXPECT_EQ(host.Count(13), c.asked13);
    // No sends are set to fail here, so the number of attempts equals the result: one after a
    // successful opening, none when the destination never opened.
    EXPECT_EQ(static_cast<int>(storage.attempts.size()), c.sent);
  }
  // The reason that DoOpen added reaches the log as a line of its own, marked with "> ".
  EXPECT_NE(Log().find("ERROR\t> the destination is not reachable\r\n"), std::string::npos);
}

TEST_F(UploadTest, TheFreeSpaceTestAndTheTransferRecord) {
  const std::u16string file = Local("f.dat", 1000);
  ScriptedStorage storage(&set.StorageInfo, dir.File("remote"));
  storage.maxAttempts = 2;
  // One byte less than the file's 1000, the closest value that must fail. A room of exactly 1000
  // passes below, so the limit itself is allowed.
  storage.freeBytes = 999;
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"f.zip", u"f.zip", 0), 0);
  // The room is tested before anything is sent, so even a first attempt must not appear.
  EXPECT_TRUE(storage.attempts.empty());
  // The expected line is built from the system's own text instead of fixed words. The text must
  // not be empty, or the search below would no longer prove that a reason was logged.
  const std::string full = AsciiText(GetSystemErrorText(112));
  ASSERT_FALSE(full.empty());
  EXPECT_NE(Log().find("ERROR\t> " + full + "\r\n"), std::string::npos) << Log();

  // Exactly enough room, and an unlimited destination, pass.
  storage.freeBytes = 1000;
  // Drops the messages of the refused upload, so that the records read below belong to the two
  // uploads that pass.
  host.messages.clear();
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"dir\\f.zip", u"f.zip", 0), 1);
  storage.freeBytes = ~uint64_t{0};
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"g.zip", u"g.zip", 0), 1);
  // The transfer record went with code 19: the start, then the final count.
  const std::vector<long> records = host.Parameters(19);
  ASSERT_GE(records.size(), 2u);
  // The message carries the address of the storage's own record, not a copy. Even the first
  // message therefore shows the latest state when read here: Done is 1000 although the count was
  // still to come when it was sent. A host that needs the values of one moment has to copy them
  // during the call.
  const auto *record = reinterpret_cast<const CBackupStorageTransferInfo *>(records[0]);
  EXPECT_EQ(record, &storage.GetTransferInfo());
  EXPECT_EQ(record->Total, 1000u);
  EXPECT_EQ(record->Done, 1000u);

  // Without a local file a transfer announces a total of 0 and only the file-name part.
  host.messages.clear();
  // From here on the storage announces transfers with this code instead of 19, which is why the
  // count below asks for 35.
  storage.SetTransferMessageCode(35);
  const char16_t *target = u"folder\\sub\\x.zip";
  storage.InitTransferInfo(nullptr, target);
  ASSERT_EQ(host.Count(35), 1);
  EXPECT_EQ(storage.GetTransferInfo().Total, 0u);
  EXPECT_EQ(std::u16string(storage.GetTransferInfo().Name), u"x.zip");
  EXPECT_EQ(storage.GetTransferInfo().Sender, &storage);
}

TEST_F(UploadTest, WrittenFilesAreCheckedAgainstTheListing) {
  ScriptedStorage storage(&set.StorageInfo, dir.File("remote"));
  for (const char *name : {"ok.zip", "short.zip", "gone.zip", "empty.zip"}) {
    const std::u16string file = Local(name, 50);
    // Widens the name character by character, which is enough because these names are plain ASCII.
    const std::u16string target(name, name + std::char_traits<char>::length(name));
    ASSERT_EQ(storage.UploadFile(file.c_str(), target.c_str(), target.c_str(), 0), 1);
  }
  // The set database and repair information never enter the list.
  const std::u16string db = Local("set.dat", 30), repair = Local("repair.dat", 30);
  ASSERT_EQ(storage.UploadFile(db.c_str(), u"hotcopy.dat", u"hotcopy.dat", 0), 1);
  ASSERT_EQ(storage.UploadFile(repair.c_str(), u"repair.rep", u"repair.rep", 0), 1);
  EXPECT_EQ(storage.GetWrittenFiles().GetCount(), 4u);

  // Three of the four listed files are damaged, each in another way: 50 bytes cut to 20, removed,
  // and cut to 0. The set database is removed as well, but since it is not listed its loss must
  // not be reported.
  fs::resize_file(Remote("short.zip"), 20);
  fs::remove(Remote("gone.zip"));
  fs::resize_file(Remote("empty.zip"), 0);
  fs::remove(Remote("hotcopy.dat"));
  const std::string notFound = AsciiText(GetSystemErrorText(2));
  KStringArray errors;
  // The check appends to the lines it is given: with this one and three findings both the result
  // and the array size are 4. The findings follow the order of the uploads, and an empty file is
  // reported like a missing one.
  errors.Add(u"earlier line");
  EXPECT_EQ(storage.CheckWrittenFiles(errors), 4u);
  ASSERT_EQ(errors.GetSize(), 4);
  EXPECT_EQ(AsciiText(errors[1]), "short.zip: size error: has to be 50, found 20");
  EXPECT_EQ(AsciiText(errors[2]), "gone.zip: " + notFound);
  EXPECT_EQ(AsciiText(errors[3]), "empty.zip: " + notFound);

  // Gives the message number a text, so that the heading can be recognised in the log.
  custrel_test::HostTexts()[4100] = u"The destination lacks files.";
  // The result is 3 here because no earlier line is counted in. This variant also empties the
  // list, so the same call repeated further down finds nothing to check and returns 0.
  EXPECT_EQ(storage.CheckWrittenFilesAndLogError(4100), 3u);
  EXPECT_NE(Log().find("ERROR\tThe destination lacks files.\r\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("> gone.zip: " + notFound), std::string::npos);
  EXPECT_EQ(storage.GetWrittenFiles().GetCount(), 0u);
  EXPECT_EQ(storage.CheckWrittenFilesAndLogError(4100), 0u);
  // A closed destination makes no check.
  const std::u16string file = Local("late.zip", 5);
  ASSERT_EQ(storage.UploadFile(file.c_str(), u"late.zip", u"late.zip", 0), 1);
  // Closed only after the upload, because an upload would open the destination again. The list
  // still holds late.zip, so the 0 below comes from the closed state and not from an empty list.
  storage.opened = 0;
  KStringArray none;
  EXPECT_EQ(storage.CheckWrittenFiles(none), 0u);
  EXPECT_EQ(none.GetSize(), 0);
}

TEST_F(UploadTest, ACatalogSentReplacesTheSetsLocalCopy) {
  ScriptedStorage storage(&set.StorageInfo, dir.File("remote"));
  const KString local = set.GetCatalogFN(u"accounts1.ocf");
  // The folder must exist before the old catalog can be planted in it.
  ASSERT_EQ(MakeDirectoryForFile(local), 1);
  // Turns the path into one the test can open directly: the drive letter and colon are cut off and
  // the backslashes become slashes, so C:\x\accounts1.ocf becomes /x/accounts1.ocf.
  const std::string hostCopy = custrel_test::NarrowAscii(local).substr(2);
  std::string hostPath = hostCopy;
  for (char &ch : hostPath)
    if (ch == '\\') ch = '/';
  // The old content differs from the new file, so equal bytes at the end prove that the upload
  // replaced the local copy.
  WriteBytes(hostPath, "old catalog");
  const std::u16string file = Local("new.ocf", 77);
  ASSERT_EQ(storage.UploadFile(file.c_str(), u"accounts1.ocf", u"accounts1.ocf", 0), 1);
  EXPECT_EQ(ReadBytes(hostPath), ReadBytes(dir.File("local/new.ocf")));
}

TEST_F(UploadTest, TheMediumsLabelIsRecordedForEachArchive) {
  class LabelledStorage : public ScriptedStorage {
   public:
    using ScriptedStorage::ScriptedStorage;
    // Returning 1 reports that a label was read; each archive sent is then recorded under it.
    int ReadLabel(KString &label) override {
      label = u"DISK-7";
      return 1;
    }
  };
  LabelledStorage storage(&set.StorageInfo, dir.File("remote"));
  const KString folder = set.GetCatalogFN(u"x");
  ASSERT_EQ(MakeDirectoryForFile(folder), 1);
  const std::u16string file = Local("l.dat", 10);
  // The label is looked up below as l.zip, without the folder sub that is part of the target path.
  ASSERT_EQ(storage.UploadFile(file.c_str(), u"sub\\l.zip", u"l.zip", 0), 1);
  ASSERT_EQ(storage.UploadFile(file.c_str(), u"l.ocf", u"l.ocf", 0), 1);  // catalogs take none
  CDiskLabelsDatabase labels(set.GetDiskLabelsDBFileName());
  KStringArray found;
  EXPECT_EQ(labels.GetLabels(u"l.zip", found), 1);
  ASSERT_EQ(found.GetSize(), 1);
  EXPECT_EQ(AsciiText(found[0]), "DISK-7");
  found.RemoveAll();
  EXPECT_EQ(labels.GetLabels(u"l.ocf", found), 0);
}

TEST_F(UploadTest, TheSetDatabaseGoesWithoutPasswordsUnlessEncrypted) {
  // The two passwords must not arrive at the destination, while the user name must: it shows that
  // the settings were really written and not just left out.
  set.StorageInfo.Security.Password = u"Sekret-Pass-42";
  set.StorageInfo.FTPLogon.Password = u"Ftp-Pass-43";
  set.StorageInfo.FTPLogon.User = u"ftpuser";
  ScriptedStorage storage(&set.StorageInfo, dir.File("remote"));
  // The local set database holds the passwords (here: a stand-in with both words in it).
  const std::string local = dir.File("local/hotcopy.dat");
  WriteBytes(local, "secSenderPassword=Sekret-Pass-42\r\nftp_Password=Ftp-Pass-43\r\n");
  // Encryption is asked for, but no key name is set, so the database goes out readable under its
  // plain name and therefore has to lose its passwords. The user name found in it below does not
  // occur in the planted local file: what was sent was written from the set, not filtered from
  // that file.
  ASSERT_EQ(storage.UploadFile(DefaultDrivePath(local).c_str(), u"hotcopy.dat", u"hotcopy.dat", 1),
            1);
  // The sent file is UTF-16 with a two-byte mark in front, which is skipped before decoding. The
  // size test keeps substr from throwing on a file shorter than that.
  const std::string sent = ReadBytes(Remote("hotcopy.dat"));
  const std::u16string text =
      custrel_test::FromUtf16LeBytes(sent.size() >= 2 ? sent.substr(2) : "");
  const std::string ascii = AsciiText(text.c_str());
  EXPECT_NE(ascii.find("ftpuser"), std::string::npos) << ascii;
  EXPECT_NE(ascii.find("Accounts"), std::string::npos);
  EXPECT_EQ(ascii.find("Sekret-Pass-42"), std::string::npos);
  EXPECT_EQ(ascii.find("Ftp-Pass-43"), std::string::npos);
  // Searches the raw bytes too, since a password stored as single-byte text would be garbled by
  // the UTF-16 decoding and missed above.
  EXPECT_EQ(sent.find("Sekret"), std::string::npos);
  // The local file is untouched and no temporary copy stays behind.
  EXPECT_NE(ReadBytes(local).find("Sekret-Pass-42"), std::string::npos);
  EXPECT_EQ(storage.GetWrittenFiles().GetCount(), 0u);
}

// With no set there is nobody to ask or to log to, yet the retries must still work: the first
// upload succeeds at its second attempt although the dialog is switched on, and the second fails
// after both attempts without a log line.
TEST_F(UploadTest, WithoutAnOwningSetTheHostIsNeverAsked) {
  CBackupStorageInfo loose;
  loose.DiskDevice.Folder = DefaultDrivePath(dir.File("remote")).c_str();
  ScriptedStorage storage(&loose, dir.File("remote"));
  ASSERT_EQ(storage.GetBackupSet(), nullptr);
  storage.maxAttempts = 2;
  storage.showErrorDialog = 1;
  storage.failSends = 1;
  storage.pause = 1;
  const std::string before = Log();
  const std::u16string file = Local("w.dat", 10);
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"w.zip", u"w.zip", 0), 1);
  storage.failSends = 5;
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"v.zip", u"v.zip", 0), 0);
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(Log(), before);
}

// A host that stands in for a set: it records what the destination tells it and writes a set
// database of its own.
class StandInHost : public IBackupStorageHost {
 public:
  explicit StandInHost(std::string folder) : folder_(std::move(folder)) {}
  // With no set to fall back on, a destination has to get everything it needs through the other
  // methods of the interface.
  CDirInfo *GetBackupSet() override { return nullptr; }
  KString GetSetName() const override { return KString(u"Stand-in"); }
  KString GetDisplayDescription() const override { return KString(u"Stand-in"); }
  KString GetCatalogFN(const char16_t *name) const override {
    return KString(DefaultDrivePath(folder_ + "/" + AsciiText(name)).c_str());
  }
  KString GetDiskLabelsDBFileName() const override { return GetCatalogFN(u"labels.dat"); }
  void GetCatalogFiles(KStringArray &) const override {}
  int WriteToLog(CLogType type, const char16_t *text) override {
    lines.emplace_back(type, AsciiText(text));
    return 1;
  }
  int WriteToLog(CLogType type, int messageId) override {
    // The "#" keeps entries logged by number apart from those logged as text.
    lines.emplace_back(type, "#" + std::to_string(messageId));
    return 1;
  }
  // Records only the message number; the output lines passed with it are dropped.
  void WriteMessageWithOutput(CLogType type, int messageId, const KStringArray &) override {
    WriteToLog(type, messageId);
  }
  // Answers 1 to every code, so this host never cancels or stops a retry. The code is kept, the
  // parameter is not.
  unsigned SendProcessMessage(int code, long) override {
    codes.push_back(code);
    return 1;
  }
  unsigned SendTextMessage(int code, const char16_t *) override {
    return SendProcessMessage(code, 0);
  }
  unsigned SendUploadTextMessage(int messageId) override {
    statusTexts.push_back(messageId);
    return 1;
  }
  // Writes a fixed text that no other file of the test contains, so the test can tell from the
  // sent bytes that they came from here.
  int SaveWithoutPasswords(const char16_t *file) override {
    ++saves;
    return WriteBytes(custrel_test::DefaultHostPath(file), "stand-in set database") ? 1 : 0;
  }

  std::vector<std::pair<CLogType, std::string>> lines;
  std::vector<int> codes, statusTexts;
  int saves = 0;

 private:
  std::string folder_;
};

TEST_F(UploadTest, AStandInHostIsAllADestinationSeesOfItsSet) {
  // Declared before the info and the storage that refer to it, so it is destroyed after them.
  StandInHost standIn(dir.File("local"));
  CBackupStorageInfo loose;
  loose.SetStorageHost(&standIn);
  ScriptedStorage storage(&loose, dir.File("remote"));
  EXPECT_EQ(storage.GetStorageHost(), &standIn);
  EXPECT_EQ(storage.GetBackupSet(), nullptr);

  // The set database that goes is the one the host writes without passwords.
  const std::u16string database = Local("hotcopy.dat", 40);
  ASSERT_EQ(storage.UploadFile(database.c_str(), u"hotcopy.dat", u"hotcopy.dat", 0), 1);
  EXPECT_EQ(standIn.saves, 1);
  // The 40 bytes of the local file are not what arrives: the host's text has taken their place.
  EXPECT_EQ(ReadBytes(Remote("hotcopy.dat")), "stand-in set database");
  EXPECT_FALSE(standIn.statusTexts.empty());
  EXPECT_FALSE(standIn.codes.empty());

  // A failed upload is told to the host as error lines, and nothing reaches the set's log.
  const std::string before = Log();
  storage.failSends = 1;
  EXPECT_EQ(storage.UploadFile(Local("a.dat", 10).c_str(), u"a.zip", u"a.zip", 0), 0);
  // At least the heading and one reason; the heading comes first and names the local path and the
  // target.
  ASSERT_GE(standIn.lines.size(), 2u);
  for (const auto &line : standIn.lines) EXPECT_EQ(line.first, IBackupStorageHost::LOG_ERROR);
  EXPECT_EQ(standIn.lines[0].second,
            "Cannot send " + AsciiText(Local("a.dat", 10).c_str()) + " as a.zip");
  EXPECT_EQ(Log(), before);
}

// ---- encryption through the external module ----

class EncryptedUploadTest : public UploadTest {
 protected:
  // The variable applies to the whole process, so TearDown removes it and later tests do not run
  // with it.
  void SetUp() override {
    UploadTest::SetUp();
    setenv("CUSTREL_CRYPT_COST", "10", 1);
  }
  void TearDown() override {
    unsetenv("CUSTREL_CRYPT_COST");
    UploadTest::TearDown();
  }
  // The folder setting decides which case is tested: with the module's folder encryption works,
  // with an empty folder no provider is found.
  void UseModuleFolder(const std::string &folder) {
    pConfDB->SetValue(u"EncryptionModuleFolder", DefaultDrivePath(folder).c_str());
  }
};

TEST_F(EncryptedUploadTest, AnEncryptedUploadReadsBackWithTheModulesProvider) {
  UseModuleFolder(CUSTREL_CRYPT_MODULE_FOLDER);
  {
    // The key has to be in the keyring before an upload can name it. The block ends the provider's
    // life before the storage is used.
    CCustrelCryptProvider provider;
    ASSERT_EQ(provider.IsAvailable(), 1);
    ASSERT_EQ(provider->GenerateKey(u"set-key", u"pw-9", 256, 0), 1)
        << AsciiText(provider->GetLastErrorText());
  }
  ScriptedStorage storage(&set.StorageInfo, dir.File("remote"));
  // The upload takes key name and password from the storage's own Security, so they are set there
  // and not on the set.
  storage.Security.KeyName = u"set-key";
  storage.Security.Password = u"pw-9";
  const std::u16string file = Local("e.dat", 70000);
  ASSERT_EQ(storage.UploadFile(file.c_str(), u"e.zip", u"e.zip", 1), 1) << Log();
  EXPECT_EQ(storage.sent, (std::vector<std::string>{"e.zip.pgp"}));
  EXPECT_FALSE(fs::exists(Remote("e.zip")));
  EXPECT_FALSE(fs::exists(dir.File("local/e.dat.pgp")));
  // The written-file entry carries the encrypted name and length.
  ASSERT_EQ(storage.GetWrittenFiles().GetCount(), 1u);
  // The entry has to describe the file as it lies on the destination. With the original name or
  // length, the later check against the listing would report a correct upload as missing or wrong
  // in size.
  const CDiskFileInfo *entry = storage.GetWrittenFiles().GetHeadNode()->item;
  EXPECT_EQ(AsciiText(entry->Name), "e.zip.pgp");
  EXPECT_EQ(static_cast<uintmax_t>(entry->Stat.st_size), fs::file_size(Remote("e.zip.pgp")));
  EXPECT_NE(ReadBytes(Remote("e.zip.pgp")), ReadBytes(dir.File("local/e.dat")));
  {
    // The provider is used under the same lock that the storage class offers for encryption, and
    // the block releases it before the next upload.
    CLockGuard<CLockSemaphore> lock(CBackupStorage::EncryptionLock);
    CCustrelCryptProvider provider;
    ASSERT_EQ(provider->Decode(DefaultDrivePath(Remote("e.zip.pgp")).c_str(),
                               DefaultDrivePath(dir.File("decoded")).c_str(), u"set-key", u"pw-9"),
              1)
        << AsciiText(provider->GetLastErrorText());
    // A wrong password must fail. It decodes to a separate file, so the good result compared below
    // is not touched.
    EXPECT_EQ(provider->Decode(DefaultDrivePath(Remote("e.zip.pgp")).c_str(),
                               DefaultDrivePath(dir.File("wrong")).c_str(), u"set-key", u"pw-0"),
              0);
  }
  EXPECT_EQ(ReadBytes(dir.File("decoded")), ReadBytes(dir.File("local/e.dat")));

  // The encrypted set database keeps its passwords (it is not readable without the key).
  const std::string db = dir.File("local/hotcopy.dat");
  WriteBytes(db, "secSenderPassword=pw-9\r\n");
  ASSERT_EQ(storage.UploadFile(DefaultDrivePath(db).c_str(), u"hotcopy.dat", u"hotcopy.dat", 1), 1);
  {
    CLockGuard<CLockSemaphore> lock(CBackupStorage::EncryptionLock);
    CCustrelCryptProvider provider;
    ASSERT_EQ(provider->Decode(DefaultDrivePath(Remote("hotcopy.dat.pgp")).c_str(),
                               DefaultDrivePath(dir.File("db")).c_str(), u"set-key", u"pw-9"),
              1);
  }
  // Equal bytes show that the local file itself was encrypted, without being replaced by a copy
  // that lacks the passwords.
  EXPECT_EQ(ReadBytes(dir.File("db")), ReadBytes(db));

  // A key the keyring does not hold: the provider's reasons are logged and nothing is sent.
  storage.sent.clear();
  storage.Security.KeyName = u"no-such-key";
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"n.zip", u"n.zip", 1), 0);
  // The attempts list was not cleared: its 2 entries are the archive and the set database sent
  // before. A failed encryption thus ends the upload before any send is tried.
  EXPECT_TRUE(storage.attempts.size() == 2 && storage.sent.empty());
  EXPECT_NE(Log().find("ERROR\tCannot encrypt: C:"), std::string::npos) << Log();
}

TEST_F(EncryptedUploadTest, WithoutTheModuleNothingGoesInTheClear) {
  fs::create_directories(dir.File("nomodule"));
  UseModuleFolder(dir.File("nomodule"));
  ScriptedStorage storage(&set.StorageInfo, dir.File("remote"));
  // A key name makes the request for encryption count; without one the file would be sent as it
  // is, as the end of this test shows.
  storage.Security.KeyName = u"set-key";
  const std::u16string file = Local("p.dat", 10);
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"p.zip", u"p.zip", 1), 0);
  EXPECT_TRUE(storage.attempts.empty());
  EXPECT_NE(Log().find("ERROR\tCannot encrypt: C:"), std::string::npos) << Log();
  EXPECT_NE(Log().find("ERROR\t> No encryption provider is available.\r\n"), std::string::npos)
      << Log();
  // Errors stay out of the log while the session turned logging off.
  const std::string before = Log();
  // The upload fails for the same reason as before, so the unchanged log is due to the flag alone.
  storage.SetLogUploadErrorsFlag(0);
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"p.zip", u"p.zip", 1), 0);
  EXPECT_EQ(Log(), before);

  // Not asked to encrypt, or no key name: sent as it is, and a stale ".pgp" copy is removed.
  WriteBytes(dir.File("local/p.dat.pgp"), "stale");
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"p.zip", u"p.zip", 0), 1);
  EXPECT_FALSE(fs::exists(dir.File("local/p.dat.pgp")));
  // Now encryption is asked for but no key is named, the reverse of the upload before. The old
  // copy is planted again because that upload removed the first one.
  storage.Security.KeyName.Empty();
  WriteBytes(dir.File("local/p.dat.pgp"), "stale");
  EXPECT_EQ(storage.UploadFile(file.c_str(), u"q.zip", u"q.zip", 1), 1);
  EXPECT_FALSE(fs::exists(dir.File("local/p.dat.pgp")));
  // Both files went out under their plain names, and the two refused uploads left nothing in the
  // list.
  EXPECT_EQ(storage.sent, (std::vector<std::string>{"p.zip", "q.zip"}));
}

}  // namespace
