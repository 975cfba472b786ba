// The Azure and Google destinations over the folder-backed cloud-storage library: the set's
// container name and its checks, the session folders that the full backups' stubs make in the
// listing, a refresh that lists every blob once, the purge, the newest repair information
// across the sets of the account, the time-outs of transfers, the volume sizes and a missing
// library.
#include "storage/azurestorage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "storage/storagehost.h"
#include "support/destination_set.h"
#include "support/storage_session.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;
using custrel_test::DestinationSet;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WideText;
using custrel_test::WriteBytes;

// The tests run the Azure and Google destinations against a plain folder that plays the account:
// its subfolders are containers, its files are blobs, and lines in failures.txt make chosen
// library calls fail. The fixture binds a set, names the library in the settings and puts the
// account folder into the logon; a helper then gives the set its name and builds a destination of
// either kind on the same StorageInfo. Blobs are planted with fixed times, because time decides
// the session folder a blob is listed under and which repair file counts as newest. Most checks
// compare the listing, the error texts or the files left in the account folder.
std::u16string U(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class CloudStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    // The texts in the map are what the tests later expect in the errors array, so a changed text
    // here must change there too.
    place = std::make_unique<DestinationSet>(
        dir, "cloudstorage-test",
        std::map<int, std::u16string>{{3524, u"Azure: the container name is not valid"},
                                      {3525, u"Azure: no library"},
                                      {3528, u"Google: the container name is not valid"},
                                      {3529, u"Google: no library"}},
        &host, CBackupStorageInfo::STORAGE_FTP, u"");
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
    // unbound set.
    ASSERT_TRUE(place->bound);
    std::filesystem::create_directories(dir.File("account"));
    // Both kinds load the same library file, so a difference between them in a test comes from the
    // destination classes and not from the library.
    pConfDB->SetValue(u"AzureStorageLibrary", U(CUSTREL_CLOUD_FOLDER_FILE).c_str());
    pConfDB->SetValue(u"GoogleStorageLibrary", U(CUSTREL_CLOUD_FOLDER_FILE).c_str());
    CBackupStorageInfo &info = place->set->StorageInfo;
    info.FTPLogon.User = WideText(dir.File("account"));
    info.FTPLogon.Password = u"key";
  }

  // A destination of the kind for the set of that name.
  std::unique_ptr<CBackupStorageAzure> Make(bool google, const char16_t *setName = u"Ledger") {
    // The container name comes from this description, so "Ledger" leads to backupsetledger.
    // Description and host belong to the one shared set: a second call changes them for a
    // destination made earlier as well.
    place->set->Description = setName;
    CBackupStorageInfo &info = place->set->StorageInfo;
    info.FTPLogon.Host = google ? u"gs://" : u"azu://";
    if (google) return std::make_unique<CBackupStorageGoogle>(info);
    return std::make_unique<CBackupStorageAzure>(info);
  }
  // A blob with its time, seconds after a fixed moment.
  void Blob(const std::string &container, const std::string &name, int seconds,
            const std::string &bytes = "x") {
    const std::string path = dir.File("account/" + container + "/" + name);
    std::filesystem::create_directories(dir.File("account/" + container));
    ASSERT_TRUE(WriteBytes(path, bytes));
    // The time is set after the write, since writing would stamp the file with the present moment.
    // Seconds of 60 give 1700000060.
    struct utimbuf times {};
    times.actime = times.modtime = 1700000000 + seconds;
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  static std::vector<std::string> Listing(CBackupStorageAzure &storage, int refresh = 1) {
    std::vector<std::string> names;
    // A refused restart yields one marker entry, so a failed listing can't pass for an empty one.
    if (storage.RestartFileListPosition(refresh) == 0) return {"no listing"};
    CDiskFileInfo file;
    // The last argument 1 asks for names with their set and session folders; 0 gives the bare blob
    // name.
    while (storage.GetNextFileName(file, nullptr, nullptr, 1) != 0)
      names.push_back(AsciiText(file.Name));
    return names;
  }

  // Members are destroyed in reverse order, so the set goes first, while the host and the folder
  // it was given still exist.
  TextTempFolder dir{"custrel_cloudstorage"};
  custrel_test::ScriptedHost host;
  std::unique_ptr<DestinationSet> place;
};

TEST_F(CloudStorageTest, ContainerNamesFollowEachServicesRules) {
  struct Case {
    const char16_t *set;
    bool google;
    const char *container;  // empty: refused before any library call
  };
  // The prefix backupset has 9 characters: 54 more make 63, the longest container name Azure
  // takes, and 55 make 64, which is refused.
  const std::u16string longest(54, u'a'), tooLong(55, u'a');
  // A space becomes '-' for Azure and '_' for Google. Two spaces therefore give "--", which Azure
  // refuses, while "__" passes for Google; a '-' already in the set name passes for Azure and is
  // refused for Google.
  const Case cases[] = {
      {u"My Set", false, "backupsetmy-set"},
      {u"My Set", true, "backupsetmy_set"},
      {u"Two  Spaces", false, ""},
      {u"Two  Spaces", true, "backupsettwo__spaces"},
      {u"with-dash", false, "backupsetwith-dash"},
      {u"with-dash", true, ""},
      {longest.c_str(), false, "backupsetaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {tooLong.c_str(), false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(AsciiText(c.set) + (c.google ? " (Google)" : " (Azure)"));
    auto storage = Make(c.google, c.set);
    KStringArray errors;
    const int opened = storage->Open(errors);
    if (*c.container == 0) {
      EXPECT_EQ(opened, 0);
      ASSERT_EQ(errors.GetSize(), 1);
      EXPECT_EQ(AsciiText(errors[0]), c.google ? "Google: the container name is not valid"
                                               : "Azure: the container name is not valid");
      continue;
    }
    EXPECT_EQ(opened, 1);
    // No earlier case uses the same container, so the folder can only come from this Open.
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("account/") + c.container));
    storage->Close();
  }
  // The sets come back from their containers' names, the replacement symbol as a space.
  auto azure = Make(false);
  // Both kinds left containers in the one account, five in all, and the Azure rules read them all.
  // The way back is not exact: "with-dash" returns as "with dash", and Google's "my_set" keeps its
  // underscore.
  KStringArray sets = azure->GetSetFolders();
  std::vector<std::string> names;
  for (int i = 0; i < sets.GetSize(); ++i) names.push_back(AsciiText(sets[i]));
  // Sorting keeps the check free of the order in which the library returns the containers.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(54, 'a'), "my set", "my_set",
                                             "two__spaces", "with dash"}));
}

// Blobs fall under the latest stub not newer than themselves: a.dat at 0 precedes the stub at 10
// and stays in the plain folder, b.dat at 20 follows it. At 60 a stub and c.dat tie, and the stub
// comes first. Its upper-case name still counts, while full_backup_x.txt carries no date and is
// listed as an ordinary file.
TEST_F(CloudStorageTest, StubsMakeSessionFoldersAndARefreshListsEveryBlobOnce) {
  Blob("backupsetledger", "a.dat", 0);
  Blob("backupsetledger", "full_backup_20240301_2230.txt", 10, " ");
  Blob("backupsetledger", "b.dat", 20);
  Blob("backupsetledger", "full_backup_x.txt", 30);
  Blob("backupsetledger", "hotcopy.dat", 40);
  Blob("backupsetledger", "repair.rep", 50);
  Blob("backupsetledger", "FULL_BACKUP_20240302_0105.TXT", 60, " ");
  Blob("backupsetledger", "c.dat", 60);
  auto storage = Make(false);
  KStringArray errors;
  ASSERT_EQ(storage->Open(errors), 1);
  const std::vector<std::string> expected = {
      "Ledger/Ledger/a.dat", "Ledger/Ledger 01.03.2024 22.30/b.dat",
      "Ledger/Ledger 01.03.2024 22.30/full_backup_x.txt", "Ledger/Ledger 02.03.2024 01.05/c.dat"};
  EXPECT_EQ(Listing(*storage), expected);
  // A second refresh must replace the list; if it appended, each name would come twice.
  EXPECT_EQ(Listing(*storage), expected);
  EXPECT_EQ(Listing(*storage, 0), expected);
  // The bare names, with their sizes and times; the current item is the one downloaded.
  ASSERT_EQ(storage->RestartFileListPosition(0), 1);
  CDiskFileInfo file;
  ASSERT_EQ(storage->GetNextFileName(file, nullptr, nullptr, 0), 1);
  EXPECT_EQ(AsciiText(file.Name), "a.dat");
  EXPECT_EQ(file.Stat.st_size, 1);
  EXPECT_EQ(file.Stat.st_mtime, 1700000000);
  ASSERT_EQ(storage->DownloadCurrentFile(U(dir.File("a.copy")).c_str(), errors), 1);
  EXPECT_EQ(ReadBytes(dir.File("a.copy")), "x");
  // Nothing has moved the position since a.dat was fetched, so the delete acts on that same item.
  ASSERT_EQ(storage->DeleteCurrentFile(), 1);
  EXPECT_FALSE(std::filesystem::exists(dir.File("account/backupsetledger/a.dat")));
  storage->Close();
}

TEST_F(CloudStorageTest, APurgeRemovesWhatTheListingShowsOrSaysWhyItCannot) {
  Blob("backupsetledger", "full_backup_20240301_2230.txt", 0, " ");
  Blob("backupsetledger", "a.dat", 10);
  Blob("backupsetledger", "b.dat", 20);
  Blob("backupsetledger", "hotcopy.dat", 30);
  auto storage = Make(true);
  place->set->Description = u"Ledger";
  KStringArray errors;
  ASSERT_EQ(storage->Open(errors), 1);
  // A line names the operation, the blob or '*' for any, and then the text to fail with.
  ASSERT_TRUE(WriteBytes(dir.File("account/failures.txt"), "List * the listing is down\n"));
  // The purge fails at its own listing, before any delete, which is why a.dat must survive.
  EXPECT_EQ(storage->PurgeBackupStorage(errors), 0);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_NE(AsciiText(errors[0]).find("cannot be listed"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.File("account/backupsetledger/a.dat")));

  errors.RemoveAll();
  // Writing the file anew drops the List line, so the listing works again and only b.dat is
  // refused.
  ASSERT_TRUE(WriteBytes(dir.File("account/failures.txt"), "Delete b.dat the blob is held\n"));
  EXPECT_EQ(storage->PurgeBackupStorage(errors), 0);
  // One refused blob adds two entries, the destination's own text and then the library's.
  EXPECT_EQ(AsciiText(errors[0]), "Cannot remove b.dat");
  EXPECT_EQ(AsciiText(errors[1]), "the blob is held");
  EXPECT_FALSE(std::filesystem::exists(dir.File("account/backupsetledger/a.dat")));

  std::filesystem::remove(dir.File("account/failures.txt"));
  errors.RemoveAll();
  // Only b.dat is left from the failed attempt, so a purge can be repeated until it succeeds.
  EXPECT_EQ(storage->PurgeBackupStorage(errors), 1);
  EXPECT_EQ(errors.GetSize(), 0);
  EXPECT_TRUE(Listing(*storage).empty());
  // The set database and the stubs are not archives of the listing: they stay.
  EXPECT_TRUE(std::filesystem::exists(dir.File("account/backupsetledger/hotcopy.dat")));
  storage->Close();
}

TEST_F(CloudStorageTest, RepairInformationIsTheNewestOfEverySet) {
  Blob("backupsetledger", "repair.rep", 100, "old repair");
  Blob("backupsetledger", "hotcopy.dat", 150, "ledger database");
  Blob("backupsetpayroll", "repair.rep", 200, "new repair");
  Blob("backupsetpayroll", "hotcopy.dat.1", 120, "payroll database");
  Blob("unrelated", "repair.rep", 900, "not a set's");
  auto storage = Make(false);
  KString repair(U(dir.File("repair.rep")).c_str()), info(U(dir.File("hotcopy.dat")).c_str());
  KStringArray errors;
  // Of the repair files at 100 and 200 the later wins, whichever set holds it. The one at 900 is
  // passed over because its container lacks the set prefix. The databases at 150 and 120 are both
  // older than 200, so the call clears the database path.
  EXPECT_EQ(storage->DownloadRepairInformation(repair, info, errors), 1);
  EXPECT_EQ(errors.GetSize(), 0);
  EXPECT_EQ(ReadBytes(dir.File("repair.rep")), "new repair");
  // The repair file is newer than every set database: only it remains.
  EXPECT_TRUE(info.IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir.File("hotcopy.dat")));

  Blob("backupsetledger", "hotcopy.dat", 300, "newest database");
  // The first call emptied the other path, so the second needs a new one. The database at 300 is
  // now newer than the repair file at 200 and is fetched too.
  KString info2(U(dir.File("hotcopy2.dat")).c_str());
  EXPECT_EQ(storage->DownloadRepairInformation(repair, info2, errors), 1);
  EXPECT_EQ(ReadBytes(dir.File("hotcopy2.dat")), "newest database");
}

TEST_F(CloudStorageTest, TheProcessorsOperationsNeedNoOpenDestination) {
  auto storage = Make(false);
  ASSERT_TRUE(WriteBytes(dir.File("local"), "payload"));
  KStringArray errors;
  // The set is passed by name and differs from the fixture's Ledger; the upload makes its
  // container.
  EXPECT_EQ(storage->DoUploadFile(u"Other Set", u"x.zip", U(dir.File("local")).c_str(), errors), 1);
  EXPECT_EQ(ReadBytes(dir.File("account/backupsetother-set/x.zip")), "payload");
  ClassLinkList2<CBackupStorageAzure::ItemInfo> items;
  EXPECT_EQ(storage->ListSetFolderItems(u"Other Set", items, errors), 1);
  ASSERT_NE(items.GetFirst(), nullptr);
  EXPECT_EQ(AsciiText(items.GetFirst()->Name), "x.zip");
  EXPECT_EQ(items.GetFirst()->Size, 7u);
  EXPECT_EQ(storage->DoDownloadFile(u"Other Set", u"x.zip", U(dir.File("back")).c_str(), errors),
            1);
  EXPECT_EQ(ReadBytes(dir.File("back")), "payload");
  EXPECT_EQ(storage->DoDeleteFile(u"Other Set", u"x.zip", errors), 1);
  EXPECT_EQ(errors.GetSize(), 0);
  // A failed open of the container leaves the operation unattempted, with the library's text.
  ASSERT_TRUE(WriteBytes(dir.File("account/failures.txt"),
                         "GetFileService backupsetother-set the account is locked\n"
                         "Delete * must not be reached\n"));
  // The Delete line is a trap: had the delete been tried, its text would show up in the errors.
  EXPECT_EQ(storage->DoDeleteFile(u"Other Set", u"x.zip", errors), 0);
  ASSERT_EQ(errors.GetSize(), 1);
  EXPECT_EQ(AsciiText(errors[0]), "the account is locked");
}

TEST_F(CloudStorageTest, AMissingLibraryFailsTheOpenWithTheKindsText) {
  pConfDB->SetValue(u"AzureStorageLibrary", U(dir.File("no-such-library.so")).c_str());
  pConfDB->SetValue(u"GoogleStorageLibrary", U(dir.File("no-such-library.so")).c_str());
  for (bool google : {false, true}) {
    auto storage = Make(google);
    KStringArray errors;
    EXPECT_EQ(storage->Open(errors), 0);
    ASSERT_EQ(errors.GetSize(), 1);
    EXPECT_EQ(AsciiText(errors[0]), google ? "Google: no library" : "Azure: no library");
    // Without a library the account reads as having no sets, and the initialization call below
    // must simply return.
    EXPECT_TRUE(storage->GetSetFolders().GetSize() == 0);
    storage->PerformMainThreadInitialization();
  }
}

TEST(CloudStorageTimes, TransferTimeOutsFollowTheSize) {
  // 64000000 bytes in 2000 seconds is 32000 a second. At that rate 1000000 bytes would get about
  // 31, yet 90 is expected, so small transfers get more than their share. The largest size must
  // give 0, not a wrapped number.
  EXPECT_EQ(CBackupStorageAzure::TransferTimeout(1000000), 90u);
  EXPECT_EQ(CBackupStorageAzure::TransferTimeout(64000000), 2000u);
  EXPECT_EQ(CBackupStorageAzure::TransferTimeout(~uint64_t{0}), 0u);
}

// The volume sizes are read once for the process: each case is a test of its own.
TEST_F(CloudStorageTest, TheAzureVolumeSizeIsTheSettingInMegabytes) {
  pConfDB->SetValue(u"AzureBackupArchiveSize", u"100");
  // 100 * 1048576 = 104857600.
  EXPECT_EQ(Make(false)->GetDefaultVolumeSize(), 104857600u);
  // A fresh read would give 5242880; the unchanged result, even from a new destination, shows that
  // the first value is kept.
  pConfDB->SetValue(u"AzureBackupArchiveSize", u"5");
  EXPECT_EQ(Make(false)->GetDefaultVolumeSize(), 104857600u);
}

TEST_F(CloudStorageTest, AVolumeSizeThatIsNoNumberIsTheKindsDefault) {
  pConfDB->SetValue(u"AzureBackupArchiveSize", u"many");
  pConfDB->SetValue(u"GoogleBackupArchiveSize", u"");
  // The defaults are 32 * 1048576 for Azure and 16 * 1048576 for Google. This holds only in a
  // process that has not read a valid size before.
  EXPECT_EQ(Make(false)->GetDefaultVolumeSize(), 33554432u);
  EXPECT_EQ(Make(true)->GetDefaultVolumeSize(), 16777216u);
}

}  // namespace
