// The run of a backup session from end to end, with a plain-files database type (each file of a
// folder is one item, backed up by the real workers into volumes) and a test destination (a
// folder that can be told to fail): the log from "BEGIN" to "RESULT", the commands before and
// after, the destination's failures, the database checks, the selection, the set database's
// upload, the success stamp and the time of the last full backup, the host stopping the run at
// each step, the wait for a recently changed archive, and the mailing of the log.
#include "engine/dirinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/configuration.h"
#include "engine/dbtypes.h"
#include "engine/restoreinfo.h"
#include "engine/sendqueue.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/power.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/copystorage.h"
#include "storage/diskstorage.h"
#include "storage/mailstorage.h"
#include "storage/storagefactory.h"
#include "storage/storageinfo.h"
#include "support/folder_storage.h"
#include "support/helper_process.h"
#include "support/host_texts.h"
#include "support/mail_servers.h"
#include "support/plain_files.h"
#include "support/plain_sessions.h"
#include "support/private_mount.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
namespace eng = custrel::engine;
using custrel_test::DefaultDrivePath;
using custrel_test::FolderStorage;
using custrel_test::HostTexts;
using custrel_test::PlainFiles;
using custrel_test::ReadBytes;
using custrel_test::RunShellLine;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// ---- the test destination and the mail destination, made by the factory ----

// What the destinations of a test do and what happened to them (the destination objects belong
// to the descriptions that open them).
struct Destinations {
  std::mutex mutex;
  std::string folder;
  bool failOpen = false;
  bool readOnly = false;
  std::string readOnlyText;  // empty: the destination gives no reason
  bool failPrepare = false;
  bool scripted = false;  // the folder destination above in place of the real disk destination
  bool realMail = false;  // the real SMTP destination in place of the recording one
  int made = 0, opened = 0, closed = 0, verified = 0;
  // The real disk destination's sends: the target's file name, and whether the file that stands
  // there afterwards is the local file itself (taken in place) rather than a copy of it.
  std::vector<std::pair<std::string, bool>> sends;
  // Mail: subject, text and the attachment's bytes of every mail sent.
  struct Mail {
    std::string subject, text, attachment;
  };
  std::vector<Mail> mails;
};
Destinations *g_dest = nullptr;

class TestDestination : public FolderStorage {
 public:
  TestDestination(CBackupStorageInfo *info, std::string folder)
      : FolderStorage(info, std::move(folder)) {}
  int DoOpen(KStringArray &errors) override {
    std::lock_guard<std::mutex> guard(g_dest->mutex);
    if (g_dest->failOpen) {
      errors.Add(u"the folder is not there");
      return 0;
    }
    ++g_dest->opened;
    open_ = true;
    return 1;
  }
  void DoClose() override {
    std::lock_guard<std::mutex> guard(g_dest->mutex);
    if (open_) ++g_dest->closed;
    open_ = false;
  }
  int IsOpened() override { return open_ ? 1 : 0; }
  int IsReadOnly(KStringArray &errors) override {
    if (!g_dest->readOnly) return 0;
    if (!g_dest->readOnlyText.empty())
      errors.Add(std::u16string(g_dest->readOnlyText.begin(), g_dest->readOnlyText.end()).c_str());
    return 1;
  }
  int PrepareStorageForBackup(int, KStringArray &errors) override {
    if (!g_dest->failPrepare) return 1;
    errors.Add(u"the folder cannot be prepared");
    return 0;
  }
  // Counts the checks that had written files to look at: the session's end and the closing
  // both ask, and the files are checked once.
  unsigned VerifyWrittenFiles() override {
    {
      std::lock_guard<std::mutex> guard(g_dest->mutex);
      if (GetWrittenFiles().GetCount() != 0) ++g_dest->verified;
    }
    return FolderStorage::VerifyWrittenFiles();
  }

 private:
  bool open_ = false;
};

class MailDestination : public custrel_test::TestStorageBase {
 public:
  explicit MailDestination(CBackupStorageInfo *info) : TestStorageBase(info, u"Smtp") {}
  int SendFile(const char16_t *local, const char16_t *subject, const char16_t *text,
               KStringArray &) override {
    std::lock_guard<std::mutex> guard(g_dest->mutex);
    Destinations::Mail mail{custrel_test::NarrowAscii(subject), custrel_test::NarrowAscii(text),
                            ""};
    if (local != nullptr && *local != 0)
      mail.attachment = ReadBytes(custrel_test::DefaultHostPath(local));
    g_dest->mails.push_back(mail);
    return 1;
  }
};

std::pair<uint64_t, uint64_t> Identity(const char16_t *path) {
  uint64_t device = 0, inode = 0;
  if (!pf::GetFileIdentity(path, device, inode)) return {0, 0};
  return {device, inode};
}

// The real disk destination, counting what the run does with it.
class CountedDisk : public CBackupStorageDisk {
 public:
  using CBackupStorageDisk::CBackupStorageDisk;
  int SendFile(const char16_t *local, const char16_t *target, const char16_t *archive,
               KStringArray &errors) override {
    const auto before = Identity(local);
    const int sent = CBackupStorageDisk::SendFile(local, target, archive, errors);
    const KString name = GetShortFileName(target);
    const KString placed = GetDestinationFolder() + name;
    std::lock_guard<std::mutex> guard(g_dest->mutex);
    if (sent != 0)
      g_dest->sends.emplace_back(custrel_test::NarrowAscii(name), Identity(placed) == before);
    return sent;
  }
  int DoOpen(KStringArray &errors) override {
    const int opened = CBackupStorageDisk::DoOpen(errors);
    std::lock_guard<std::mutex> guard(g_dest->mutex);
    g_dest->opened += opened;
    return opened;
  }
  void DoClose() override {
    {
      std::lock_guard<std::mutex> guard(g_dest->mutex);
      g_dest->closed += IsOpened();
    }
    CBackupStorageDisk::DoClose();
  }
  unsigned VerifyWrittenFiles() override {
    {
      std::lock_guard<std::mutex> guard(g_dest->mutex);
      if (GetWrittenFiles().GetCount() != 0) ++g_dest->verified;
    }
    return CBackupStorageDisk::VerifyWrittenFiles();
  }
};

CBackupStorage *MakeDestination(CBackupStorageInfo &info) {
  std::lock_guard<std::mutex> guard(g_dest->mutex);
  ++g_dest->made;
  if (info.StorageType == CBackupStorageInfo::STORAGE_DISK) {
    if (g_dest->scripted) return new TestDestination(&info, g_dest->folder);
    return new CountedDisk(info);
  }
  if (info.StorageType == CBackupStorageInfo::STORAGE_SMTP) {
    if (g_dest->realMail) return new CBackupStorageSmtp(info);
    return new MailDestination(&info);
  }
  if (info.StorageType == CBackupStorageInfo::STORAGE_COPY) return new CBackupStorageCopy(info);
  return nullptr;
}

// ---- the host ----

class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    std::lock_guard<std::mutex> guard(mutex);
    seen.emplace_back(code, parameter);
    if (stopAfter.first != -2 &&
        (stopAfter.first == code && (stopAfter.second == parameter || stopAfter.second == -99)))
      stopping = true;
    if (code == 1) {
      ++polls;
      if (stopAfterPolls > 0 && polls >= stopAfterPolls) stopping = true;
      return stopping ? 0 : 1;
    }
    auto it = answers.find(code);
    return it != answers.end() ? it->second : 1;
  }
  bool Saw(int code, long parameter) {
    std::lock_guard<std::mutex> guard(mutex);
    return std::find(seen.begin(), seen.end(), std::make_pair(code, parameter)) != seen.end();
  }
  std::mutex mutex;
  std::vector<std::pair<int, long>> seen;
  std::map<int, unsigned> answers;
  // Once this code (with this parameter, or any with -99) has been seen, every poll says stop.
  std::pair<int, long> stopAfter{-2, 0};
  int stopAfterPolls = 0;
  int polls = 0;
  bool stopping = false;
};

// The host's texts and the settings of a test whose folder is `folder`.
void UseLedgerTexts(const std::string &folder) {
  HostTexts() = {{-29, DefaultDrivePath(folder + "/data")},
                 {3288, u"Full backup"},
                 {3287, u"Differential backup"},
                 {2980, u"The destination cannot be used"},
                 {395, u"The command %s failed (%u)"},
                 {27052, u"The database does not answer"},
                 {27236, u"A data file is out of range"},
                 {27237, u"The block size is not supported"},
                 {27074, u"The items cannot be listed"},
                 {1100, u"Session time %d:%02d:%02d"},
                 {2906, u"Succeeded"},
                 {2907, u"Failed"},
                 {2882, u"Sent %s"},
                 {27215, u"%s: %d s, %.1f KB/s"},
                 {3373, u"Files written to the destination are missing"}};
  custrel_test::MakeSettings();
  CCustrelState::confInfo = CConfigurationInfo();
}

// The set of the tests: its destination folder on a drive of its own, "D:" being the test's
// folder.
void ConfigureLedger(CDirInfo &set, const std::string &folder) {
  set.Description = u"Ledger";
  set.CompressLevel = 6;
  set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
  pf::SetDriveMapping(u'D', std::u16string(folder.begin(), folder.end()).c_str());
  set.StorageInfo.DiskDevice.Folder = u"D:\\remote\\";
  set.MaxActiveBackupThreads = 2;
}

class RunBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("runbackup-test", dir.File("registry"));
    for (const char *sub : {"data", "remote", "files"}) fs::create_directories(dir.File(sub));
    UseLedgerTexts(dir.path());
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;

    dest.folder = dir.File("remote");
    g_dest = &dest;
    previousFactory = custrel::storage::SetStorageFactory(&MakeDestination);
    plain.folder = dir.File("files");
    previousType = plain.Install(CDirInfo::DB_ORACLE);

    set = new CDirInfo;
    ConfigureLedger(*set, dir.path());
    ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
    // Large enough to keep a patch database (the first 64 KiB head it).
    File("accounts.dbf", 70000, 1);
    File("orders.dbf", 140000, 2);
  }
  void TearDown() override {
    delete set;
    plain.Uninstall(CDirInfo::DB_ORACLE, previousType);
    custrel::storage::SetStorageFactory(previousFactory);
    pf::SetDriveMapping(u'D', nullptr);
    g_dest = nullptr;
    pf::SetClock(nullptr);
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // A file of the plain-files database with bytes that hardly compress.
  void File(const std::string &name, size_t size, uint32_t seed) {
    ASSERT_TRUE(WriteBytes(dir.File("files/" + name), custrel_test::Noise(size, seed)));
  }

  // A run of the set. The session before left the set's main archive (the local patch archive)
  // just written; it is made a few minutes old first, so that the run does not wait for it.
  int Run(int type, IProcessMessageController *controller) {
    set->SetMainCatalogFileName();
    const std::string archive = custrel_test::DefaultHostPath(set->StorageInfo.ArchiveFileName);
    std::error_code ec;
    if (fs::exists(archive, ec))
      fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::minutes(5), ec);
    return set->RunBackup(type, controller, 0);
  }

  // The lines of the log, each "type\ttext" with the time stamp taken out.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    const std::string text = ReadBytes(custrel_test::DefaultHostPath(set->GetLogFileName()));
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      const size_t tab = line.find('\t');
      if (tab != std::string::npos && line.compare(tab + 1, 1, "[") == 0) {
        const size_t close = line.find("] ", tab);
        if (close != std::string::npos) line = line.substr(0, tab + 1) + line.substr(close + 2);
      }
      lines.push_back(line);
      start = end + 2;
    }
    return lines;
  }
  // The lines of the last session of the log (from its last "BEGIN" line).
  std::vector<std::string> SessionLines() {
    std::vector<std::string> lines = LogLines();
    for (size_t i = lines.size(); i-- > 0;)
      if (lines[i].rfind("BEGIN\t", 0) == 0)
        return std::vector<std::string>(lines.begin() + i, lines.end());
    return lines;
  }
  // The last session, for failure messages.
  std::string Dump() {
    std::string out;
    for (const std::string &line : SessionLines()) out += line + "\n";
    return out;
  }
  std::string LastLine() {
    const std::vector<std::string> lines = LogLines();
    return lines.empty() ? std::string() : lines.back();
  }
  bool Logged(const std::string &line) {
    const std::vector<std::string> lines = SessionLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::set<std::string> Remote() {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.File("remote")))
      names.insert(entry.path().filename().string());
    return names;
  }
  bool LoggedPrefix(const std::string &prefix) {
    for (const std::string &line : SessionLines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

  TextTempFolder dir;
  Destinations dest;
  PlainFiles plain;
  Host host;
  CDirInfo *set = nullptr;
  custrel::storage::StorageFactory previousFactory = nullptr;
  eng::CDatabaseTypeFunctions previousType;
};

size_t CountWithSuffix(const std::set<std::string> &names, const std::string &suffix) {
  size_t n = 0;
  for (const std::string &name : names)
    n += name.size() > suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  return n;
}

TEST_F(RunBackupTest, FullThenDifferentialSession) {
  set->StartCommands.Add(u"sh -c \"echo prepared > '$(LF)'; echo before\"");
  set->AfterCommands.Add(u"sh -c \"echo after\"");
  const int64_t stampBefore = set->LastBackupStamp;

  ASSERT_EQ(Run(0, &host), 1) << Dump();
  std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front().rfind("BEGIN\tFull backup - ", 0), 0u) << lines.front();
  EXPECT_EQ(lines.back(), "RESULT\t2906");
  // The command is given the list file's path as this machine names it.
  EXPECT_TRUE(LoggedPrefix("EXT_COMMAND_REPORT\tsh -c \"echo prepared > '/"));
  EXPECT_TRUE(Logged("EXT_COMMAND_REPORT\t> before"));
  EXPECT_TRUE(Logged("EXT_COMMAND_REPORT\t> prepared"));  // the $(LF) file's lines
  EXPECT_TRUE(Logged("EXT_COMMAND_REPORT\t> after"));
  EXPECT_EQ(plain.backedUp, (std::vector<std::string>{"accounts.dbf", "orders.dbf"}));

  // Both files as volumes, the catalog and the set database went to the destination.
  std::set<std::string> remote = Remote();
  EXPECT_EQ(CountWithSuffix(remote, ".dbf.0"), 2u);
  EXPECT_TRUE(remote.count("hotcopy.dat")) << remote.size();
  EXPECT_EQ(CountWithSuffix(remote, ".ocf"), 1u);
  EXPECT_FALSE(LoggedPrefix("ERROR\t")) << Dump();  // the check of the written files passed
  EXPECT_EQ(dest.opened, 1);
  EXPECT_EQ(dest.closed, 1);
  EXPECT_EQ(dest.verified, 1);
  EXPECT_TRUE(host.Saw(12, 0));
  EXPECT_TRUE(host.Saw(0, 703));
  EXPECT_TRUE(host.Saw(105, 27147));
  // Stamped, saved, recorded as fully backed up; the set is free again and may sleep.
  EXPECT_GT(set->LastBackupStamp, stampBefore);
  EXPECT_NE(set->GetLastFullSuccessBackupTime(), 0);
  EXPECT_EQ(set->IsThisLocked(), 0);
  EXPECT_EQ(pf::SetThreadExecutionState(pf::ES_CONTINUOUS), pf::ES_CONTINUOUS);

  // A differential session copies the changed block of one file only.
  std::string bytes = ReadBytes(dir.File("files/orders.dbf"));
  bytes[100000] ^= 0x55;
  ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), bytes));
  const std::string fullMark =
      custrel_test::DefaultHostPath(set->GetCatalogFN(u"last_full_success_backup.txt"));
  fs::last_write_time(fullMark, fs::file_time_type::clock::now() - std::chrono::hours(48));
  const int64_t fullTime = set->GetLastFullSuccessBackupTime();
  // The volume of the second item (orders.dbf) is kept for the restore below.
  std::vector<std::string> volumes;
  for (const std::string &name : remote)
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".dbf.0") == 0) volumes.push_back(name);
  ASSERT_EQ(volumes.size(), 2u);
  fs::copy_file(dir.File("remote/" + volumes[1]), dir.File("full.0"));
  ASSERT_TRUE(fs::exists(custrel_test::DefaultHostPath(set->StorageInfo.ArchiveFileName)));
  const std::set<std::string> first = remote;

  ASSERT_EQ(Run(1, &host), 1) << Dump();
  EXPECT_FALSE(LoggedPrefix("ERROR\t")) << Dump();  // the written files were all found
  // The second session adds its own files and leaves the first's in place.
  std::set<std::string> added;
  for (const std::string &name : Remote())
    if (first.count(name) == 0) added.insert(name);
  for (const std::string &name : first) {
    EXPECT_TRUE(fs::exists(dir.File("remote/" + name))) << name;
  }
  lines = LogLines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string &l) {
                           return l.rfind("BEGIN\tDifferential backup - ", 0) == 0;
                         }),
            lines.end());
  remote = added;
  ASSERT_EQ(CountWithSuffix(remote, ".dbf.0"), 2u);
  size_t smallest = SIZE_MAX;
  for (const std::string &name : remote)
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".dbf.0") == 0)
      smallest = std::min<size_t>(smallest, fs::file_size(dir.File("remote/" + name)));
  EXPECT_LT(smallest, 1000u);  // the unchanged file: a header without records
  EXPECT_EQ(set->GetLastFullSuccessBackupTime(), fullTime);  // not a full backup
  // The second session's catalog lists that session's two archives, none of the first's
  // (bsdtar unpacks its list, iconv reads the UTF-16 text).
  std::string catalogName;
  for (const std::string &name : remote)
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ocf") == 0) catalogName = name;
  ASSERT_FALSE(catalogName.empty());
  int listed = -1;
  const std::string list = RunShellLine(
      "bsdtar -xOf '" + dir.File("remote/" + catalogName) + "' | iconv -f UTF-16LE -t UTF-8",
      &listed);
  ASSERT_EQ(listed, 0);
  std::vector<std::string> archives;
  for (size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = list.substr(at, end - at);
    const size_t from = line.find('&') + 1;
    archives.push_back(line.substr(from, line.find('&', from) - from));
  }
  ASSERT_EQ(archives.size(), 2u) << list;
  for (const std::string &archive : archives) EXPECT_EQ(remote.count(archive + ".0"), 1u) << list;

  // The restore applies the full copy, then the differential one: the changed file comes back.
  volumes.clear();
  for (const std::string &name : remote)
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".dbf.0") == 0) volumes.push_back(name);
  ASSERT_EQ(volumes.size(), 2u);
  const std::u16string target = DefaultDrivePath(dir.File("restored.dbf"));
  CFileHandle file = CFileAPI::open(
      target.c_str(),
      CFileAPI::OPEN_RDWR | CFileAPI::OPEN_CREAT | CFileAPI::OPEN_TRUNC | CFileAPI::OPEN_BINARY,
      CFileAPI::SHARE_DENYNO, 0);
  ASSERT_TRUE(file.IsOK());
  EXPECT_EQ(set->ApplyDBVolumeToSourceFile(CDirInfo::DB_ORACLE, file,
                                           DefaultDrivePath(dir.File("full.0")).c_str(), 0, 0, -1),
            1);
  EXPECT_EQ(
      set->ApplyDBVolumeToSourceFile(CDirInfo::DB_ORACLE, file,
                                     DefaultDrivePath(dir.File("remote/" + volumes[1])).c_str(), 1,
                                     0, CFileAPI::length(file)),
      1);
  EXPECT_EQ(set->CompleteDBCopy(file), 1);
  CFileAPI::close(file);
  int rc = -1;
  RunShellLine("cmp '" + dir.File("restored.dbf") + "' '" + dir.File("files/orders.dbf") + "'",
               &rc);
  EXPECT_EQ(rc, 0);
}

// The statement tags run through the database's tool (the SQL*Plus stand-in here) and the log-file
// tag adds a file's lines to the log; neither starts a process of its own.
TEST_F(RunBackupTest, StatementAndLogFileCommands) {
  const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
  const fs::path tools = fs::path(source != nullptr ? source : "tests") / "tools";
  fs::create_directories(dir.File("tools"));
  for (const char *name : {"sqlplus", "standin_common.py"})
    fs::copy_file(tools / name, dir.File("tools/") + name);
  fs::permissions(dir.File("tools/sqlplus"), fs::perms::owner_all);
  const std::string sqlplus = dir.File("tools/sqlplus");
  pConfDB->SetValue(u"ISQL_PATH", std::u16string(sqlplus.begin(), sqlplus.end()).c_str());
  setenv("STANDIN_TRACE", dir.File("trace").c_str(), 1);
  ASSERT_TRUE(
      WriteBytes(dir.File("replies.json"), R"j({"SELECT 1 FROM dual": {"lines": ["1"]}})j"));
  setenv("STANDIN_REPLIES", dir.File("replies.json").c_str(), 1);
  setenv("STANDIN_USER", "scott", 1);
  setenv("STANDIN_PASSWORD", "tiger", 1);
  set->UserName = u"scott";
  set->Password = u"tiger";
  ASSERT_TRUE(WriteBytes(dir.File("notes.txt"), "first note\r\nsecond note\r\n"));
  set->StartCommands.Add(u"$(ExecSQL) SELECT 1 FROM dual");
  set->StartCommands.Add((u"$(AddToLog) " + DefaultDrivePath(dir.File("notes.txt"))).c_str());

  EXPECT_EQ(Run(0, &host), 1) << Dump();
  EXPECT_TRUE(host.Saw(0, 27072));
  EXPECT_NE(ReadBytes(dir.File("trace")).find("SELECT 1 FROM dual"), std::string::npos);
  EXPECT_TRUE(LoggedPrefix("EXT_COMMAND_REPORT\t$(AddToLog) "));
  EXPECT_TRUE(Logged("EXT_COMMAND_REPORT\t> first note"));
  EXPECT_TRUE(Logged("EXT_COMMAND_REPORT\t> second note"));
  EXPECT_TRUE(fs::exists(dir.File("notes.txt")));  // the named file is kept
  for (const char *name : {"STANDIN_TRACE", "STANDIN_REPLIES", "STANDIN_USER", "STANDIN_PASSWORD"})
    unsetenv(name);
}

TEST_F(RunBackupTest, WithoutControllerOrWhileBusy) {
  EXPECT_EQ(set->RunBackup(0, nullptr, 0), 2);
  EXPECT_FALSE(fs::exists(custrel_test::DefaultHostPath(set->GetLogFileName())));

  // Another run (here another thread) holds the set.
  CDirInfo other;
  other.Description = u"Ledger";
  Host otherHost;
  std::mutex gate;
  std::condition_variable changed;
  int stage = 0;
  std::thread holder([&] {
    const CDirInfo::CLockError locked = other.LockBackupSet(&otherHost, nullptr);
    std::unique_lock<std::mutex> guard(gate);
    stage = locked == CDirInfo::LOCK_DONE ? 1 : -1;
    changed.notify_all();
    changed.wait(guard, [&] { return stage == 2; });
    other.UnLockBackupSet();
  });
  {
    std::unique_lock<std::mutex> guard(gate);
    changed.wait(guard, [&] { return stage != 0; });
  }
  EXPECT_EQ(stage, 1);
  EXPECT_EQ(Run(0, &host), 2);
  {
    std::lock_guard<std::mutex> guard(gate);
    stage = 2;
  }
  changed.notify_all();
  holder.join();
  EXPECT_EQ(dest.made, 0);
}

TEST_F(RunBackupTest, FailedPreBackupCommand) {
  set->StartCommands.Add(u"sh -c \"echo broken; exit 1\"");
  set->ContinueCommandFail = 0;
  const int64_t stamp = set->LastBackupStamp;
  EXPECT_EQ(Run(0, &host), 0);
  EXPECT_TRUE(Logged("WARNING\tThe command sh -c \"echo broken; exit 1\" failed (1000001)"));
  EXPECT_TRUE(Logged("WARNING\t> broken"));
  EXPECT_EQ(LastLine(), "RESULT\t2907");
  EXPECT_EQ(set->LastBackupStamp, stamp);
  EXPECT_EQ(set->GetLastFullSuccessBackupTime(), 0);
  EXPECT_EQ(dest.made, 0);  // ended before the destination was opened
  EXPECT_TRUE(plain.backedUp.empty());

  // With the default flag the run goes on; the warning stays a warning.
  set->ContinueCommandFail = 1;
  EXPECT_EQ(Run(0, &host), 1);
  EXPECT_EQ(LastLine(), "RESULT\t2908");
  EXPECT_EQ(plain.backedUp.size(), 2u);
}

TEST_F(RunBackupTest, DestinationFailures) {
  struct Case {
    const char *name;
    bool failOpen, readOnly, failPrepare;
    std::string readOnlyText, expected;
  } cases[] = {
      {"open", true, false, false, "", "ERROR\t> the folder is not there"},
      {"read-only with a reason", false, true, false, "the medium is locked",
       "ERROR\t> the medium is locked"},
      {"read-only without a reason", false, true, false, "", ""},
      {"prepare", false, false, true, "", "ERROR\t> the folder cannot be prepared"},
  };
  dest.scripted = true;  // a destination that fails as each case asks
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dest.failOpen = c.failOpen;
    dest.readOnly = c.readOnly;
    dest.readOnlyText = c.readOnlyText;
    dest.failPrepare = c.failPrepare;
    plain.backedUp.clear();
    EXPECT_EQ(Run(0, &host), 0);
    const std::vector<std::string> lines = SessionLines();
    const auto heading =
        std::find(lines.begin(), lines.end(), "ERROR\tThe destination cannot be used");
    ASSERT_NE(heading, lines.end());
    if (!c.expected.empty()) {
      EXPECT_EQ(*(heading + 1), c.expected);
    } else {
      // The system's text for a write-protected medium stands in for the missing reason.
      EXPECT_EQ((heading + 1)->rfind("ERROR\t> ", 0), 0u);
      EXPECT_GT((heading + 1)->size(), 8u);
    }
    EXPECT_EQ(lines.back(), "RESULT\t2907");
    EXPECT_TRUE(plain.backedUp.empty());
    EXPECT_EQ(set->GetLastFullSuccessBackupTime(), 0);
  }
  EXPECT_EQ(dest.opened, dest.closed);  // every destination opened was closed again
}

// The real disk destination where it cannot be written: a folder that cannot be made, a
// read-only and a full file system. The session fails with the reason, and no volume stands in
// the folder as if it were complete.
TEST_F(RunBackupTest, DiskDestinationThatCannotBeWritten) {
  ASSERT_TRUE(WriteBytes(dir.File("plain"), "a file, not a folder"));
  for (const char *sub : {"ro", "full"}) fs::create_directories(dir.File(sub));
  custrel_test::PrivateMount readOnly(dir.File("ro"), "size=64k", true);
  custrel_test::PrivateMount full(dir.File("full"), "size=64k", false);
  host.answers[13] = 0;  // no retry of a failed upload
  const struct {
    const char *name;
    const char16_t *folder;
    bool needsMount;
    std::string reason;  // empty: the session opens the folder and fails on its uploads
  } cases[] = {
      {"below a file", u"D:\\plain\\sub\\", false,
       "ERROR\t> " + custrel_test::AsciiText(GetSystemErrorText(pf::ERROR_PATH_NOT_FOUND))},
      {"read-only", u"D:\\ro\\", true,
       "ERROR\t> " + custrel_test::AsciiText(GetSystemErrorText(pf::ERROR_WRITE_PROTECT))},
      {"full", u"D:\\full\\", true, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsMount && !(readOnly.ok() && full.ok())) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << readOnly.reason() << "\n";
      continue;
    }
    set->StorageInfo.DiskDevice.Folder = c.folder;
    EXPECT_EQ(Run(0, &host), 0) << Dump();
    const std::vector<std::string> lines = SessionLines();
    EXPECT_EQ(lines.back(), "RESULT\t2907");
    if (!c.reason.empty()) {
      const auto heading =
          std::find(lines.begin(), lines.end(), "ERROR\tThe destination cannot be used");
      ASSERT_NE(heading, lines.end()) << Dump();
      EXPECT_EQ(*(heading + 1), c.reason);
    } else {
      EXPECT_TRUE(LoggedPrefix("ERROR\t> " +
                               custrel_test::AsciiText(GetSystemErrorText(pf::ERROR_DISK_FULL))))
          << Dump();
      for (const auto &entry : fs::directory_iterator(dir.File("full")))
        EXPECT_EQ(entry.path().string().find(".dbf."), std::string::npos) << entry.path();
    }
    EXPECT_EQ(set->GetLastFullSuccessBackupTime(), 0);
  }
  EXPECT_TRUE(fs::is_regular_file(dir.File("plain")));
}

// The disk destination on the file system of the send queue: every volume takes its place in the
// destination folder as the file the session finished, with no second copy of its bytes, the
// queue removes its own name of it afterwards, and the session restores whole.
TEST_F(RunBackupTest, DiskDestinationOnTheQueuesFileSystemTakesTheFinishedVolumes) {
  uint64_t device = 0, inode = 0, remoteDevice = 0;
  ASSERT_TRUE(pf::GetFileIdentity(DefaultDrivePath(dir.File("data")).c_str(), device, inode));
  ASSERT_TRUE(
      pf::GetFileIdentity(DefaultDrivePath(dir.File("remote")).c_str(), remoteDevice, inode));
  ASSERT_EQ(device, remoteDevice);
  ASSERT_EQ(Run(0, &host), 1) << Dump();
  int volumes = 0;
  {
    std::lock_guard<std::mutex> guard(dest.mutex);
    for (const auto &[name, inPlace] : dest.sends) {
      if (name.find(".dbf.") == std::string::npos) continue;
      ++volumes;
      EXPECT_TRUE(inPlace) << name;
    }
  }
  EXPECT_EQ(volumes, 2);
  std::error_code ec;
  for (const auto &entry : fs::recursive_directory_iterator(dir.File("data"), ec))
    EXPECT_EQ(entry.path().extension().string() == ".dat" &&
                  entry.path().parent_path().filename() == "queue",
              false)
        << entry.path();

  fs::create_directories(dir.File("restored"));
  plain.restoreFolder = dir.File("restored");
  CRestoreInfo request;
  ASSERT_EQ(set->RunRestore(request, &host), 0) << Dump();
  for (const char *name : {"accounts.dbf", "orders.dbf"})
    EXPECT_EQ(ReadBytes(dir.File(std::string("restored/") + name)),
              ReadBytes(dir.File(std::string("files/") + name)))
        << name;
}

TEST_F(RunBackupTest, DatabaseChecksAndListing) {
  struct Case {
    int compatible;
    bool listFails;
    const char *expected;
  } cases[] = {{1, false, "ERROR\tA data file is out of range"},
               {2, false, "ERROR\tThe block size is not supported"},
               {3, false, "ERROR\tThe database does not answer"},
               {0, true, "ERROR\tThe items cannot be listed"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    plain.compatible = c.compatible;
    plain.listFails = c.listFails;
    EXPECT_EQ(Run(0, &host), 0);
    EXPECT_TRUE(Logged(c.expected));
    if (!c.listFails) {
      EXPECT_TRUE(Logged("ERROR\t> checked the folder"));
    }
    EXPECT_TRUE(plain.backedUp.empty());
    EXPECT_FALSE(Remote().count("hotcopy.dat"));
  }
}

// A database type that cannot back up, and a backup function that throws: each session writes
// an "ERROR" line with the reason and ends as failed.
int ThrowingBackup(CDirInfo &, int, COracleTableSpaceList &, int) {
  throw std::runtime_error("the disk is on fire");
}

TEST_F(RunBackupTest, MissingOrThrowingBackupFunctionFailsTheSession) {
  const struct {
    int (*backup)(CDirInfo &, int, COracleTableSpaceList &, int);
    const char *line;
  } cases[] = {
      {nullptr,
       "ERROR\tThe database type \"ORACLE\" has no backup function: nothing was backed up"},
      {&ThrowingBackup,
       "ERROR\tThe backup session stopped on an unexpected error: the disk is on fire"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    eng::CDatabaseTypeFunctions functions;
    functions.IsCompatible = &PlainFiles::IsCompatible;
    functions.ListItems = &PlainFiles::ListItems;
    functions.Backup = c.backup;
    eng::SetDatabaseTypeFunctions(CDirInfo::DB_ORACLE, functions);
    const int64_t stampBefore = set->LastBackupStamp;
    EXPECT_EQ(Run(0, &host), 0) << Dump();
    EXPECT_TRUE(Logged(c.line)) << Dump();
    EXPECT_EQ(LastLine(), "RESULT\t2907");
    EXPECT_EQ(set->LastBackupStamp, stampBefore);
    EXPECT_EQ(set->GetLastFullSuccessBackupTime(), 0);
    EXPECT_FALSE(Remote().count("hotcopy.dat"));
    EXPECT_EQ(set->IsThisLocked(), 0);
  }
}

// A set of the copy destination runs a whole session: its folder is made, the session's catalog
// becomes a storage catalog, and the archives themselves are not copied into the mirror.
TEST_F(RunBackupTest, CopyDestinationSession) {
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_COPY;
  set->StorageInfo.DiskDevice.Folder = u"D:\\mirror\\";
  ASSERT_EQ(Run(0, &host), 1) << Dump();
  EXPECT_EQ(LastLine(), "RESULT\t2906") << Dump();
  EXPECT_FALSE(LoggedPrefix("ERROR\t")) << Dump();
  ASSERT_TRUE(fs::is_directory(dir.File("mirror")));
  EXPECT_TRUE(fs::is_empty(dir.File("mirror")));
  EXPECT_EQ(plain.backedUp.size(), 2u);
}

TEST_F(RunBackupTest, SelectionAndTheSetDatabaseUpload) {
  // One item named in another case: only that one; an empty selection keeps every item.
  set->TablespacesToBackup = u"ORDERS.DBF;missing";
  ASSERT_EQ(Run(0, &host), 1);
  EXPECT_EQ(plain.backedUp, std::vector<std::string>{"orders.dbf"});
  EXPECT_TRUE(Remote().count("hotcopy.dat"));

  // A failed backup function does not queue the set database.
  fs::remove(dir.File("remote/hotcopy.dat"));
  set->TablespacesToBackup = u"";
  plain.backedUp.clear();
  plain.result = 0;
  Run(0, &host);
  EXPECT_EQ(plain.backedUp.size(), 2u);
  EXPECT_FALSE(Remote().count("hotcopy.dat"));
}

TEST_F(RunBackupTest, LocalSetHasNoDestination) {
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  set->StorageInfo.ArchiveFileName = DefaultDrivePath(dir.File("ledger.zip")).c_str();
  Run(0, &host);
  EXPECT_EQ(dest.made, 0);
  EXPECT_FALSE(host.Saw(12, 0));
  EXPECT_EQ(plain.backedUp.size(), 2u);
  // Database volumes travel only to a destination: without one, each item reports that its
  // volume cannot be written.
  EXPECT_TRUE(LoggedPrefix("ERROR\t : 27084 "));
  EXPECT_FALSE(Remote().count("hotcopy.dat"));
}

TEST_F(RunBackupTest, HostStopsAtEachStep) {
  // After the code is seen every poll answers stop: the run ends with the result 1 and the
  // "357" result, and the set is neither stamped nor recorded as fully backed up.
  const std::pair<int, long> points[] = {{0, 702}, {12, 0}, {105, 27147}, {0, 703}, {103, -99}};
  for (const auto &point : points) {
    SCOPED_TRACE(std::to_string(point.first) + "/" + std::to_string(point.second));
    set->StartCommands.RemoveAll();
    set->StartCommands.Add(u"sh -c \"exit 0\"");
    Host stopper;
    stopper.stopAfter = point;
    const int64_t stamp = set->LastBackupStamp;
    EXPECT_EQ(Run(0, &stopper), 1);
    EXPECT_EQ(LastLine(), "RESULT\t357");
    EXPECT_EQ(set->LastBackupStamp, stamp);
    EXPECT_EQ(set->GetLastFullSuccessBackupTime(), 0);
    EXPECT_EQ(set->IsThisLocked(), 0);
  }
  EXPECT_EQ(dest.opened, dest.closed);
}

// The database type's steps in the order the run calls them.
std::vector<std::string> g_steps;
void BeginRunStep(CDirInfo &) { g_steps.push_back("begin"); }
void EndRunStep(CDirInfo &) { g_steps.push_back("end"); }
int CheckStep(CDirInfo &set, KStringArray &output) {
  g_steps.push_back("check");
  return PlainFiles::IsCompatible(set, output);
}
int ListStep(CDirInfo &set, COracleTableSpaceList &items) {
  g_steps.push_back("list");
  return PlainFiles::ListItems(set, items);
}
int BackupStep(CDirInfo &set, int type, COracleTableSpaceList &items, int option) {
  g_steps.push_back("backup");
  return PlainFiles::Backup(set, type, items, option);
}
int ThrowingBackupStep(CDirInfo &, int, COracleTableSpaceList &, int) {
  g_steps.push_back("backup");
  throw std::runtime_error("the disk is on fire");
}

// The check, the listing and the backup of a run stand between the type's begin and end of the
// run (what a connector keeps for them lasts that long), also when a step fails or throws.
TEST_F(RunBackupTest, TheDatabaseWorkOfARunStandsBetweenItsBeginAndItsEnd) {
  const struct {
    const char *what;
    int compatible;
    bool listFails;
    bool throws;
    std::vector<std::string> steps;
  } cases[] = {
      {"a whole run", 0, false, false, {"begin", "check", "list", "backup", "end"}},
      {"the check fails", 3, false, false, {"begin", "check", "end"}},
      {"the listing fails", 0, true, false, {"begin", "check", "list", "end"}},
      {"the backup throws", 0, false, true, {"begin", "check", "list", "backup", "end"}},
  };
  const eng::CDatabaseTypeFunctions plainEntry = eng::GetDatabaseTypeFunctions(CDirInfo::DB_ORACLE);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    eng::CDatabaseTypeFunctions functions = plainEntry;
    functions.BeginBackupRun = &BeginRunStep;
    functions.EndBackupRun = &EndRunStep;
    functions.IsCompatible = &CheckStep;
    functions.ListItems = &ListStep;
    functions.Backup = c.throws ? &ThrowingBackupStep : &BackupStep;
    eng::SetDatabaseTypeFunctions(CDirInfo::DB_ORACLE, functions);
    plain.compatible = c.compatible;
    plain.listFails = c.listFails;
    g_steps.clear();
    Run(0, &host);
    EXPECT_EQ(g_steps, c.steps) << Dump();
  }
  eng::SetDatabaseTypeFunctions(CDirInfo::DB_ORACLE, plainEntry);
}

COracleBackupFileInfo::CBackupThread *NoWorker(COracleBackupFileInfo *, int) { return nullptr; }

// An item whose worker can never be started holds no slot for ever: once the host stops the run,
// the wait for the workers gives it up and the run ends.
TEST_F(RunBackupTest, AWorkerThatCannotStartDoesNotHoldTheRun) {
  COracleCatalogFile::CreateWorker = &NoWorker;
  pf::FakeClock clock(pf::WallTicks());  // the waits' sleeps pass at once
  pf::SetClock(&clock);
  Host stopper;
  stopper.stopAfterPolls = 200;
  EXPECT_EQ(Run(0, &stopper), 1);
  EXPECT_EQ(LastLine(), "RESULT\t357");
  EXPECT_TRUE(plain.backedUp.size() == 2u);
  pf::SetClock(nullptr);
  COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
}

// Archives are named by the second their session began: a session that follows another at once
// must not take the same names and overwrite the first one's archives in the destination.
TEST_F(RunBackupTest, BackToBackSessionsKeepEachOthersArchives) {
  // Both sessions are made to begin in one second: each runs on a clock that starts there.
  const int64_t second = pf::WallTicks() / 10000000 * 10000000;
  auto runAt = [&](int64_t ticks) {
    pf::FakeClock clock(ticks);
    pf::SetClock(&clock);
    const int result = Run(0, &host);
    pf::SetClock(nullptr);
    return result;
  };
  ASSERT_EQ(runAt(second), 1) << Dump();
  std::map<std::string, std::string> first;
  for (const std::string &name : Remote())
    if (name.find(".dbf.") != std::string::npos)
      first[name] = ReadBytes(dir.File("remote/" + name));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), std::string(5000, 'n')));
  ASSERT_EQ(runAt(second), 1) << Dump();
  EXPECT_EQ(CountWithSuffix(Remote(), ".dbf.0"), 4u);
  for (const auto &[name, bytes] : first)
    EXPECT_EQ(ReadBytes(dir.File("remote/" + name)), bytes) << name;
}

// A session of the set of the test folder argv[0], run by another process (with its stores and
// locks, which it inherits) on a clock that starts at the ticks argv[1]; 0 when it succeeded.
CUSTREL_TEST_HELPER(ledger_session_at) {
  if (argc < 2) return 10;
  const std::string folder = argv[0];
  UseLedgerTexts(folder);
  COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
  PlainFiles plain;
  plain.folder = folder + "/files";
  plain.Install(CDirInfo::DB_ORACLE);
  CDirInfo set;
  ConfigureLedger(set, folder);
  pf::FakeClock clock(std::stoll(argv[1]));
  pf::SetClock(&clock);
  Host host;
  const int result = set.RunBackup(0, &host, 0);
  pf::SetClock(nullptr);
  return result == 1 ? 0 : 1;
}

// The same holds for a session that another process ran in that second: the set's last start is
// kept where every process that locks the set finds it.
TEST_F(RunBackupTest, SessionsOfTwoProcessesInOneSecondKeepEachOthersArchives) {
  const int64_t second = pf::WallTicks() / 10000000 * 10000000;
  ASSERT_EQ(custrel_test::RunHelper("ledger_session_at", {dir.path(), std::to_string(second)}), 0);
  std::map<std::string, std::string> first;
  for (const std::string &name : Remote())
    if (name.find(".dbf.") != std::string::npos)
      first[name] = ReadBytes(dir.File("remote/" + name));
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), std::string(5000, 'n')));
  pf::FakeClock clock(second);
  pf::SetClock(&clock);
  ASSERT_EQ(Run(0, &host), 1) << Dump();
  pf::SetClock(nullptr);
  EXPECT_EQ(CountWithSuffix(Remote(), ".dbf.0"), 4u);
  for (const auto &[name, bytes] : first)
    EXPECT_TRUE(ReadBytes(dir.File("remote/" + name)) == bytes) << name;
}

TEST_F(RunBackupTest, WaitsForARecentlyChangedArchive) {
  set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_NONE;
  set->StorageInfo.ArchiveFileName = DefaultDrivePath(dir.File("ledger.zip")).c_str();
  ASSERT_TRUE(WriteBytes(dir.File("ledger.zip"), "archive"));
  pf::FakeClock clock(pf::WallTicks());
  pf::SetClock(&clock);
  const int64_t now = pf::WallSeconds();
  CFileAPI::SetFileTime(set->StorageInfo.ArchiveFileName, now - 10, now - 10);

  // A stop during the wait ends the run before its log is opened.
  Host stopper;
  stopper.stopAfterPolls = 3;
  EXPECT_EQ(set->RunBackup(0, &stopper, 0), 1);
  EXPECT_TRUE(stopper.Saw(0, 708));
  EXPECT_EQ(clock.SleptMs(), 3000u);
  EXPECT_FALSE(fs::exists(custrel_test::DefaultHostPath(set->GetLogFileName())));
  EXPECT_TRUE(plain.backedUp.empty());

  // Without a stop the run waits until 65 seconds after the change: 55 seconds here.
  pf::FakeClock second(pf::WallTicks());
  pf::SetClock(&second);
  const int64_t then = pf::WallSeconds();
  CFileAPI::SetFileTime(set->StorageInfo.ArchiveFileName, then - 10, then - 10);
  Host patient;
  plain.listFails = true;     // the wait is what is looked at; the session ends early
  set->OracleBackupMode = 1;  // and no queue thread sleeps on the clock meanwhile
  EXPECT_EQ(set->RunBackup(0, &patient, 0), 0);
  EXPECT_GE(second.SleptMs(), 55000u);
  EXPECT_LT(second.SleptMs(), 60000u);
  pf::SetClock(nullptr);
}

TEST_F(RunBackupTest, LogByMailAndCopyInTheDestination) {
  CCustrelState::confInfo.LogDelivery.StorageType = CBackupStorageInfo::STORAGE_SMTP;
  CCustrelState::confInfo.LogDelivery.Mail.SMTPServer = u"mail.example.test";
  CCustrelState::confInfo.LogDelivery.Mail.Recipients = u"ops@example.test";
  host.answers[40] = 2;  // keep a copy of the log in the destination

  ASSERT_EQ(Run(0, &host), 1);
  ASSERT_EQ(dest.mails.size(), 1u);
  const Destinations::Mail &mail = dest.mails[0];
  EXPECT_EQ(mail.subject.rfind("Succeeded Ledger on ", 0), 0u) << mail.subject;
  EXPECT_NE(mail.subject.find(" [Full backup - "), std::string::npos) << mail.subject;
  EXPECT_NE(mail.text.find("BEGIN\t"), std::string::npos);
  EXPECT_TRUE(mail.attachment.empty());
  std::string copy;
  for (const std::string &name : Remote())
    if (name.rfind("log_", 0) == 0 && name.size() == 21) copy = name;  // log_yyyymmdd_hhmm.txt
  ASSERT_FALSE(copy.empty());
  EXPECT_NE(ReadBytes(dir.File("remote/" + copy)).find("BEGIN\t"), std::string::npos);

  // Mail only for sessions with errors or warnings: a clean session sends none.
  CCustrelState::confInfo.LogDelivery.MailOnlyOnErrorsOrWarnings = 1;
  host.answers.erase(40);
  ASSERT_EQ(Run(0, &host), 1);
  EXPECT_EQ(dest.mails.size(), 1u);

  // A long log goes as a zip attachment.
  CCustrelState::confInfo.LogDelivery.MailOnlyOnErrorsOrWarnings = 0;
  set->StartCommands.Add(u"sh -c \"seq 1 20000\"");
  ASSERT_EQ(Run(0, &host), 1);
  ASSERT_EQ(dest.mails.size(), 2u);
  EXPECT_EQ(dest.mails[1].text, "See attached archive");
  // The program's zip variant with UTF-8 names, which bsdtar reads.
  const std::string zip = dir.File("attached.zip");
  ASSERT_TRUE(WriteBytes(zip, dest.mails[1].attachment));
  int rc = -1;
  const std::string unpacked = RunShellLine("bsdtar -xOf '" + zip + "'", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(unpacked.find("EXT_COMMAND_REPORT\t"), std::string::npos);
  EXPECT_NE(unpacked.find("> 19999\r\n"), std::string::npos);
  EXPECT_GT(unpacked.size(), 70000u);
}

// The log of a session reaches a real SMTP server once, through the mail destination.
TEST_F(RunBackupTest, LogReachesTheSMTPServer) {
  custrel_test::SmtpServer server(dir, "mail");
  ASSERT_TRUE(server.ready());
  dest.realMail = true;
  CCustrelState::confInfo.LogDelivery.StorageType = CBackupStorageInfo::STORAGE_SMTP;
  CCustrelState::confInfo.LogDelivery.Mail.SMTPServer = u"127.0.0.1";
  CCustrelState::confInfo.LogDelivery.Mail.SMTPPort = static_cast<int>(server.port());
  CCustrelState::confInfo.LogDelivery.Mail.Recipients = u"ops@example.test";

  ASSERT_EQ(Run(0, &host), 1) << Dump();
  ASSERT_EQ(1, server.Count());
  const custrel_test::ParsedMail mail =
      custrel_test::ParseMail(server.File(1, ".eml"), dir.File("parsed"));
  EXPECT_EQ(0u, mail.Get("subject").rfind("Succeeded Ledger on ", 0)) << mail.Get("subject");
  EXPECT_EQ("ops@example.test", mail.Get("from"));
  EXPECT_EQ("0", mail.Get("mime"));
  EXPECT_NE(std::string::npos, mail.Text().find("BEGIN\t")) << mail.Text();
}

}  // namespace
