// The run of a restore, end to end: a plain-files set backed up earlier (full, then
// differential) into a test destination folder and restored through the plain-files database
// type, in place and into a target folder; a busy set; the instance name put back; a type
// without a restore function; encrypted volumes whose first decoding fails until the host gives
// the right password, and decodings that the host gives up, which leave nothing behind.
#include "engine/dirinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "archive/crypto/securityprovider.h"
#include "engine/backupitems.h"
#include "engine/catalog.h"
#include "engine/configuration.h"
#include "engine/dbtypes.h"
#include "engine/restoreinfo.h"
#include "foundation/fileapi.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/power.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/storagefactory.h"
#include "storage/storageinfo.h"
#include "support/folder_storage.h"
#include "support/held_set.h"
#include "support/host_texts.h"
#include "support/plain_files.h"
#include "support/plain_sessions.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
namespace eng = custrel::engine;
using custrel_test::DefaultDrivePath;
using custrel_test::DefaultHostPath;
using custrel_test::FailingDownloadStorage;
using custrel_test::FolderStorage;
using custrel_test::Noise;
using custrel_test::PlainFiles;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

constexpr DWORD kKeepAwake = pf::ES_CONTINUOUS | pf::ES_SYSTEM_REQUIRED | pf::ES_AWAYMODE_REQUIRED;

std::string g_remote;
bool g_downloadsFail = false;

CBackupStorage *MakeDestination(CBackupStorageInfo &info) {
  if (info.StorageType != CBackupStorageInfo::STORAGE_DISK) return nullptr;
  if (g_downloadsFail) return new FailingDownloadStorage(&info, g_remote);
  return new FolderStorage(&info, g_remote);
}

// The host: answers code 14 from a list of new passwords (then 0), goes on without archives it
// is told are missing, gives up a volume that failed, and records every message.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    std::lock_guard<std::mutex> guard(mutex);
    seen.emplace_back(code, parameter);
    if (code == PM_DECODE_RETRY) {
      decodeQuestions.push_back(
          custrel_test::NarrowAscii(reinterpret_cast<const char16_t *>(parameter)));
      if (passwords.empty() || request == nullptr) return 0;
      request->Security.Password = passwords.front().c_str();
      passwords.erase(passwords.begin());
      return 1;
    }
    if (code == PM_ARCHIVES_MISSING) return 5;
    if (code == PM_VOLUME_NOT_RESTORED) return 0;
    return 1;
  }
  std::mutex mutex;
  std::vector<std::pair<int, long>> seen;
  std::vector<std::string> decodeQuestions;
  std::vector<std::u16string> passwords;
  CRestoreInfo *request = nullptr;
};

std::string Md5(const std::string &path) {
  int rc = -1;
  const std::string out = RunCommand("md5sum '" + path + "'", &rc);
  return rc == 0 ? out.substr(0, 32) : "md5sum failed";
}

class RunRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    g_remote = dir.File("remote");
    g_downloadsFail = false;
    sessions.Start(dir, "runrestore-test",
                   {{2461, u"Restore"},
                    {3288, u"Full backup"},
                    {3287, u"Differential backup"},
                    {374, u"No encryption provider is available"},
                    {2493, u"The archive %s cannot be decoded"}},
                   {"target"}, &MakeDestination);
    set = sessions.set;
    set->Database.InstanceName = u"ORCL";
    ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
    // Large enough to keep a patch database, so that the second session is differential.
    ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), Noise(70000, 1)));
    ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), Noise(140000, 2)));
  }
  void TearDown() override { sessions.Stop(); }

  int Backup(int type) { return sessions.Backup(type); }
  // A full session, then a differential one after a change to one block of orders.dbf; the
  // content at the second session is what a restore brings back.
  void BackUpTwice() {
    ASSERT_EQ(Backup(0), 1) << Log();
    std::string orders = ReadBytes(dir.File("files/orders.dbf"));
    for (size_t i = 5000; i < 5100; ++i) orders[i] = 'x';
    ASSERT_TRUE(WriteBytes(dir.File("files/orders.dbf"), orders));
    ASSERT_EQ(Backup(1), 1) << Log();
    for (const char *name : {"accounts.dbf", "orders.dbf"})
      expected[name] = Md5(dir.File(std::string("files/") + name));
  }
  void Damage() {
    ASSERT_TRUE(WriteBytes(dir.File("files/accounts.dbf"), "lost"));
    fs::remove(dir.File("files/orders.dbf"));
  }
  std::string Log() { return sessions.Log(); }
  std::vector<std::string> LastSession() { return sessions.LastSession(); }
  std::vector<std::string> LinesOf(const std::string &type) { return sessions.LinesOf(type); }
  std::vector<std::string> TemporaryFiles() { return sessions.TemporaryFiles(); }
  // The backup and restore privileges were each taken once and given back afterwards.
  static void ExpectPrivilegesBalanced() {
    std::map<std::u16string, std::vector<bool>> privileges;
    for (const pf::PrivilegeRequest &r : pf::RecordedPrivilegeRequests())
      privileges[r.name].push_back(r.enable);
    EXPECT_EQ(privileges.size(), 3u);
    for (const auto &[name, requests] : privileges)
      EXPECT_EQ(requests, (std::vector<bool>{true, false}))
          << custrel_test::NarrowAscii(name.c_str());
  }
  // Makes a key of the module's keyring and has the set's uploads encrypted with it.
  void EncryptUploads() {
    CCustrelCryptProvider provider;
    ASSERT_EQ(provider.IsAvailable(), 1);
    ASSERT_NE(provider->GenerateKey(u"ledger-key", u"right horse", 0, 0), 0)
        << custrel_test::NarrowAscii(provider->GetLastErrorText());
    set->StorageInfo.Security.KeyName = u"ledger-key";
    set->StorageInfo.Security.Password = u"right horse";
  }

  TextTempFolder dir;
  custrel_test::PlainSessions sessions;
  PlainFiles &plain = sessions.plain;
  Host host;
  CDirInfo *set = nullptr;
  std::map<std::string, std::string> expected;  // file name -> md5 at the last session
};

TEST_F(RunRestoreTest, FullAndDifferentialCopiesComeBackInPlace) {
  BackUpTwice();
  Damage();
  // The run holds the set, keeps the system awake and is listed with its request meanwhile.
  CRestoreInfo request;
  bool locked = false, awake = false, listed = false;
  plain.onRestore = [&](CDirInfo &s, CRestoreInfo &r) {
    locked = s.IsThisLocked() != 0 && r.GetBackupSet() == &s;
    awake = pf::SetThreadExecutionState(kKeepAwake) == kKeepAwake;
    const CBackupSetProcessInfo *info = CDirInfo::GetProcessInfo(&host);
    listed = info != nullptr && info->RestoreRequest == &r && info->BackupSet == &s;
  };
  pf::ClearRecordedPrivilegeRequests();
  const std::vector<std::string> before = TemporaryFiles();
  ASSERT_EQ(set->RunRestore(request, &host), 0) << Log();

  EXPECT_TRUE(locked);
  EXPECT_TRUE(awake);
  EXPECT_TRUE(listed);
  for (const char *name : {"accounts.dbf", "orders.dbf"})
    EXPECT_EQ(Md5(dir.File(std::string("files/") + name)), expected[name]) << name;
  EXPECT_EQ(plain.restored, (std::vector<std::string>{dir.File("files/accounts.dbf"),
                                                      dir.File("files/orders.dbf")}));
  // A restore session has its title and no result line; the destination is closed again.
  const std::vector<std::string> lines = LastSession();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("BEGIN\tRestore", 0), 0u) << lines.front();
  EXPECT_TRUE(LinesOf("RESULT").empty());
  EXPECT_TRUE(LinesOf("ERROR").empty()) << Log();
  EXPECT_EQ(set->StorageInfo.GetStorage(), nullptr);
  EXPECT_EQ(request.GetStorage(), nullptr);

  // Released: unlocked, allowed to sleep, each privilege given back after it was taken.
  EXPECT_EQ(set->IsThisLocked(), 0);
  EXPECT_EQ(CDirInfo::GetActiveProcessesNumber(), 0u);
  EXPECT_EQ(pf::SetThreadExecutionState(pf::ES_CONTINUOUS), pf::ES_CONTINUOUS);
  ExpectPrivilegesBalanced();
  EXPECT_EQ(TemporaryFiles(), before);
}

// The same through the library's own disk destination: backed up into its folder, the local
// catalogs gone, restored from what the destination lists.
TEST_F(RunRestoreTest, ThroughTheDiskDestination) {
  custrel::storage::SetStorageFactory(nullptr);
  BackUpTwice();
  Damage();
  set->DeleteCatalogFiles();
  CRestoreInfo request;
  ASSERT_EQ(set->RunRestore(request, &host), 0) << Log();
  for (const char *name : {"accounts.dbf", "orders.dbf"})
    EXPECT_EQ(Md5(dir.File(std::string("files/") + name)), expected[name]) << name;
  EXPECT_FALSE(LinesOf("DOWNLOADED_FILE").empty());
  EXPECT_TRUE(LinesOf("ERROR").empty()) << Log();
  EXPECT_EQ(set->StorageInfo.GetStorage(), nullptr);
}

TEST_F(RunRestoreTest, CatalogsComeFromTheDestinationIntoATargetFolder) {
  BackUpTwice();
  set->DeleteCatalogFiles();
  ASSERT_EQ(set->IsCatalogFilesExist(), 0);
  plain.restoreFolder = dir.File("target");
  CRestoreInfo request;
  ASSERT_EQ(set->RunRestore(request, &host), 0) << Log();
  EXPECT_EQ(set->IsCatalogFilesExist(), 1) << Log();
  // Fetched within the run, which kept its lock and its open log.
  EXPECT_FALSE(LinesOf("DOWNLOADED_FILE").empty());
  for (const char *name : {"accounts.dbf", "orders.dbf"})
    EXPECT_EQ(Md5(dir.File(std::string("target/") + name)), expected[name]) << name;
  EXPECT_EQ(std::count(host.seen.begin(), host.seen.end(), std::make_pair(0, 2962L)), 1);
}

// Without its catalogs a restore knows no file to bring back: a destination that cannot deliver
// them fails the restore, and the log says which catalog and why.
TEST_F(RunRestoreTest, CatalogsTheDestinationCannotDeliverFailTheRestore) {
  BackUpTwice();
  Damage();
  set->DeleteCatalogFiles();
  g_downloadsFail = true;
  CRestoreInfo request;
  EXPECT_EQ(set->RunRestore(request, &host), 1) << Log();
  const std::vector<std::string> errors = LinesOf("ERROR");
  ASSERT_EQ(errors.size(), 2u) << Log();  // one line for each session's catalog
  for (const std::string &line : errors) {
    EXPECT_NE(line.find(".ocf: the catalog could not be fetched from the destination: "
                        "the connection was lost"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(std::count_if(host.seen.begin(), host.seen.end(),
                          [](const auto &m) { return m.first == PM_CATALOG_FETCH_FAILED; }),
            2);
  EXPECT_TRUE(plain.restored.empty());
  EXPECT_EQ(ReadBytes(dir.File("files/accounts.dbf")), "lost");
  EXPECT_EQ(set->IsCatalogFilesExist(), 0);
  EXPECT_EQ(set->IsThisLocked(), 0);
  EXPECT_EQ(set->StorageInfo.GetStorage(), nullptr);
}

// A catalog that names files "..", with a drive colon or with a control character restores into
// the target folder only what stays in it.
TEST_F(RunRestoreTest, HostileCatalogNamesNeverLeaveTheTargetFolder) {
  ASSERT_EQ(Backup(0), 1) << Log();
  KStringArray catalogs;
  set->GetCatalogFiles(catalogs);
  ASSERT_EQ(catalogs.GetSize(), 1);
  COracleCatalogFile catalog;
  ASSERT_EQ(catalog.Load(catalogs[0]), 1);
  const COracleBackedUpFileInfo *accounts = catalog.GetFirstBackedFile();
  ASSERT_NE(accounts, nullptr);
  const KString archive = accounts->ArchiveName;
  const int volumes = accounts->VolumeCount;
  for (const char16_t *name :
       {u"C:\\files\\..", u"C:\\files\\D:accounts.dbf", u"C:\\files\\bell\aaccounts.dbf"}) {
    COracleBackedUpFileInfo *entry = catalog.AddBackedFile(name, archive, 0, 3);
    entry->VolumeCount = volumes;
  }
  KString comment(u"01.01.2030 00:00:00\nLedger");
  ASSERT_EQ(catalog.Save(set->GetCatalogFN(u"20300101_000000_00001.ocf"), comment), 1);

  fs::create_directories(dir.File("target/inner"));
  plain.restoreFolder = dir.File("target/inner");
  CRestoreInfo request;
  EXPECT_EQ(set->RunRestore(request, &host), 1);
  EXPECT_EQ(plain.restored, (std::vector<std::string>{dir.File("target/inner/accounts.dbf"),
                                                      dir.File("target/inner/orders.dbf")}));
  EXPECT_EQ(LinesOf("ERROR").size(), 3u) << Log();
  // Nothing but the two files was written below the test's folders.
  std::vector<std::string> written;
  for (const auto &entry : fs::recursive_directory_iterator(dir.File("target")))
    written.push_back(entry.path().string());
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{dir.File("target/inner"),
                                               dir.File("target/inner/accounts.dbf"),
                                               dir.File("target/inner/orders.dbf")}));
  EXPECT_FALSE(fs::exists(dir.File("target/accounts.dbf")));
  EXPECT_FALSE(fs::exists(dir.File("accounts.dbf")));
}

TEST_F(RunRestoreTest, ABusySetGives1345AndNothingRuns) {
  set->SetMainCatalogFileName();
  bool ran = false;
  plain.onRestore = [&](CDirInfo &, CRestoreInfo &) { ran = true; };
  pf::ClearRecordedPrivilegeRequests();
  CRestoreInfo request;
  {
    custrel_test::HeldSet other(u"Ledger");
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(set->RunRestore(request, &host), 1345);
  }
  // No controller: the set cannot be locked either.
  EXPECT_EQ(set->RunRestore(request, nullptr), 1345);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(host.seen.empty());
  EXPECT_TRUE(pf::RecordedPrivilegeRequests().empty());
  EXPECT_FALSE(fs::exists(DefaultHostPath(set->GetLogFileName())));
}

TEST_F(RunRestoreTest, InstanceNameIsPutBackAndFailuresAreTheFunctionsOwn) {
  const struct {
    const char *what;
    bool throws;
    int expected;
  } cases[] = {{"a restore that points the set elsewhere", false, 0},
               {"a restore that throws", true, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CRestoreInfo request;
    plain.onRestore = [&](CDirInfo &s, CRestoreInfo &) {
      s.Database.InstanceName = u"ORCL_COPY";
      if (c.throws) throw std::runtime_error("the tool went away");
    };
    // Nothing was backed up: no catalog, and the destination holds none, so nothing to restore.
    EXPECT_EQ(set->RunRestore(request, &host), c.expected);
    EXPECT_EQ(std::u16string(set->Database.InstanceName), u"ORCL");
    EXPECT_EQ(set->IsThisLocked(), 0);
    EXPECT_EQ(pf::SetThreadExecutionState(pf::ES_CONTINUOUS), pf::ES_CONTINUOUS);
  }
  EXPECT_EQ(LinesOf("ERROR"),
            std::vector<std::string>{"ERROR\tThe restore stopped on an unexpected error: the tool "
                                     "went away"});
}

TEST_F(RunRestoreTest, ATypeWithoutRestoreFunctionFailsThroughTheTable) {
  // The SharePoint entry without its restore function stands for a type that has none.
  eng::CDatabaseTypeFunctions functions = eng::GetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT);
  functions.Restore = nullptr;
  const eng::CDatabaseTypeFunctions installed =
      eng::SetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT, functions);
  struct PutBack {
    eng::CDatabaseTypeFunctions entry;
    ~PutBack() { eng::SetDatabaseTypeFunctions(CDirInfo::DB_SHAREPOINT, entry); }
  } putBack{installed};
  set->Database.DatabaseType = u"SHAREPOINT";
  ASSERT_EQ(set->GetDBType(), CDirInfo::DB_SHAREPOINT);
  pf::ClearRecordedPrivilegeRequests();
  CRestoreInfo request;
  EXPECT_EQ(set->RunRestore(request, &host), 1);
  EXPECT_EQ(
      LinesOf("ERROR"),
      std::vector<std::string>{"ERROR\tThe database type \"SHAREPOINT\" has no restore function: "
                               "nothing was restored"});
  ExpectPrivilegesBalanced();
  EXPECT_EQ(set->IsThisLocked(), 0);
}

TEST_F(RunRestoreTest, EncryptedVolumesRestoreOnceTheHostGivesTheRightPassword) {
  EncryptUploads();
  BackUpTwice();
  // Only encrypted volumes lie in the destination.
  for (const auto &entry : fs::directory_iterator(g_remote)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".dbf.") != std::string::npos) {
      EXPECT_EQ(name.substr(name.size() - 4), ".pgp") << name;
    }
  }
  Damage();
  CRestoreInfo request;
  request.Security.KeyName = u"ledger-key";
  request.Security.Password = u"wrong horse";
  host.request = &request;
  host.passwords = {u"still wrong", u"right horse"};
  const std::vector<std::string> before = TemporaryFiles();
  ASSERT_EQ(set->RunRestore(request, &host), 0) << Log();
  for (const char *name : {"accounts.dbf", "orders.dbf"})
    EXPECT_EQ(Md5(dir.File(std::string("files/") + name)), expected[name]) << name;
  // The first volume asked twice, the host's answers used in turn; nothing was logged.
  ASSERT_EQ(host.decodeQuestions.size(), 2u);
  for (const std::string &question : host.decodeQuestions)
    EXPECT_NE(question.find(".dbf.0.pgp : Wrong password"), std::string::npos) << question;
  EXPECT_TRUE(LinesOf("ERROR").empty()) << Log();
  EXPECT_EQ(TemporaryFiles(), before);
}

TEST_F(RunRestoreTest, ADecodingTheHostGivesUpIsLoggedAndLeavesNothing) {
  EncryptUploads();
  ASSERT_EQ(Backup(0), 1) << Log();
  Damage();
  CRestoreInfo request;
  request.Security.KeyName = u"ledger-key";
  request.Security.Password = u"wrong horse";
  host.request = &request;
  host.passwords = {u"still wrong"};
  const std::vector<std::string> before = TemporaryFiles();
  EXPECT_EQ(set->RunRestore(request, &host), 1);
  // The first file's volume is asked twice (the host's one new password fails too), the second
  // file's once.
  EXPECT_EQ(host.decodeQuestions.size(), 3u);
  const std::vector<std::string> errors = LinesOf("ERROR");
  ASSERT_EQ(errors.size(), 6u) << Log();
  for (size_t i = 0; i < errors.size(); i += 3) {
    EXPECT_EQ(errors[i].rfind("ERROR\tThe archive C:", 0), 0u) << errors[i];
    EXPECT_NE(errors[i].find(".dbf.0.pgp cannot be decoded"), std::string::npos) << errors[i];
    EXPECT_EQ(errors[i + 1], "ERROR\t> Wrong password");
    EXPECT_EQ(errors[i + 2], "ERROR\t ");
  }
  EXPECT_EQ(TemporaryFiles(), before);
}

// The decoding itself, with the key-ring files the settings name: both replace the provider's
// own for the call, one alone changes nothing.
struct Decoder : CDirInfo {
  static int Decrypt(CDirInfo &set, const char16_t *file, KString &decoded,
                     const CSecurityInfo &security) {
    return (set.*&Decoder::DecryptFileW)(file, decoded, security);
  }
};

TEST_F(RunRestoreTest, DecodingWithTheKeyRingsTheSettingsName) {
  EncryptUploads();
  const std::string plainFile = dir.File("files/accounts.dbf");
  const std::string sealed = dir.File("accounts.pgp");
  {
    CCustrelCryptProvider provider;
    ASSERT_NE(provider->Encrypt(DefaultDrivePath(plainFile).c_str(),
                                DefaultDrivePath(sealed).c_str(), u"ledger-key", u"right horse"),
              0);
  }
  const std::u16string data = DefaultDrivePath(dir.File("data")) + u"\\";
  const std::u16string nowhere = DefaultDrivePath(dir.File("nowhere")) + u"\\";
  const struct {
    const char *what;
    std::u16string publicRing, secretRing;
    int result;
  } cases[] = {
      {"the provider's own rings", u"", u"", 1},
      {"only a public ring named", nowhere + u"pubring", u"", 1},
      {"only a secret ring named", u"", nowhere + u"secring", 1},
      {"both rings named, where they are", data + u"pubring", data + u"secring", 1},
      {"both rings named, missing", nowhere + u"pubring", nowhere + u"secring", 0},
  };
  ASSERT_EQ(set->LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
  set->SetMainCatalogFileName();
  set->OpenLog(u"Decoding");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CSecurityInfo security;
    security.KeyName = u"ledger-key";
    security.Password = u"right horse";
    security.PublicKeyRing = c.publicRing.c_str();
    security.SecretKeyRing = c.secretRing.c_str();
    const std::vector<std::string> before = TemporaryFiles();
    KString decoded;
    ASSERT_EQ(Decoder::Decrypt(*set, DefaultDrivePath(sealed).c_str(), decoded, security),
              c.result);
    if (c.result != 0) {
      EXPECT_EQ(Md5(DefaultHostPath(decoded)), Md5(plainFile));
      CFileAPI::remove_file(decoded);
    } else {
      EXPECT_TRUE(decoded.IsEmpty());
    }
    EXPECT_EQ(TemporaryFiles(), before);
  }
  set->CloseLog();
  set->UnLockBackupSet();
}

TEST(RestoreRequest, CopiesTakeTheOptionsAndKeepTheirOwnLists) {
  CRestoreInfo request;
  EXPECT_EQ(request.UseStorage, 1);
  EXPECT_EQ(request.LastAnnouncedFileType, -1);
  EXPECT_NE(request.RestorePoint.wYear, 0);
  EXPECT_EQ(request.SendProcessMessage(PM_GO_ON, 0), 1u);  // no set: nobody to ask
  CDirInfo set;
  request.SetCommonInternalVariables(&set);
  request.Security.Password = u"secret";
  request.RestoreMode = 2;
  request.CopyFolder = u"C:\\copies";
  std::u16string(u"ORCL2").copy(request.NewInstanceName, 5);
  request.GetLogDestinations().Add(new CRestoreInfo::CLogDestinationInfo{u"a", u"b"});

  CRestoreInfo copy(request);
  CRestoreInfo assigned;
  assigned.GetLogDestinations().Add(new CRestoreInfo::CLogDestinationInfo{u"c", u"d"});
  assigned = request;
  for (CRestoreInfo *other : {&copy, &assigned}) {
    EXPECT_EQ(other->GetBackupSet(), &set);
    EXPECT_EQ(std::u16string(other->Security.Password), u"secret");
    EXPECT_EQ(other->RestoreMode, 2);
    EXPECT_EQ(std::u16string(other->CopyFolder), u"C:\\copies");
    EXPECT_EQ(std::u16string(other->NewInstanceName), u"ORCL2");
  }
  EXPECT_EQ(copy.GetLogDestinations().GetCount(), 0u);
  EXPECT_EQ(assigned.GetLogDestinations().GetFirst()->Original, KString(u"c"));
  request.DeleteAllInternalInfo();
  EXPECT_EQ(request.GetLogDestinations().GetCount(), 0u);
}

TEST(RestoreTargetPath, NamesFromCatalogsStayInTheFolder) {
  const struct {
    const char16_t *name;
    const char16_t *path;  // null: refused
  } cases[] = {
      {u"accounts.dbf", u"C:\\restore\\accounts.dbf"},
      {u"..data", u"C:\\restore\\..data"},
      {u"..", nullptr},
      {u".", nullptr},
      {u"", nullptr},
      {u"..\\accounts.dbf", nullptr},
      {u"sub/accounts.dbf", nullptr},
      {u"sub\\accounts.dbf", nullptr},
      {u"D:accounts.dbf", nullptr},
      {u"accounts.dbf:stream", nullptr},
      {u"line\nfeed", nullptr},
  };
  for (const char16_t *folder : {u"C:\\restore", u"C:\\restore\\"}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(custrel_test::NarrowAscii(c.name));
      KString path(u"left over");
      EXPECT_EQ(CDirInfo::GetRestoreTargetPath(folder, c.name, path), c.path != nullptr ? 1 : 0);
      EXPECT_EQ(std::u16string(path), c.path != nullptr ? std::u16string(c.path) : u"");
    }
  }
  KString path;
  EXPECT_EQ(CDirInfo::GetRestoreTargetPath(u"", u"accounts.dbf", path), 0);
  EXPECT_EQ(CDirInfo::GetRestoreTargetPath(nullptr, u"accounts.dbf", path), 0);
}

}  // namespace
