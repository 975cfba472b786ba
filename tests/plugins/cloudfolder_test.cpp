// The folder-backed cloud-storage library loaded as the cloud destinations load it: containers
// and blobs as folders and files, listing with sizes and file times, the refusal of names that
// would leave the container, uploads that never leave a cut blob, and failures injected from the
// control file reaching the callback as error texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform/dynlib.h"
#include "storage/cloudstorageapi.h"
#include "support/cloud_collector.h"
#include "support/text_tools.h"

namespace {

using custrel_test::AsciiText;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

namespace pf = custrel::platform;

using Item = custrel_test::CloudItem;
using Collector = custrel_test::CloudCollector;

// Drives the library through three entry points looked up by name, and judges it both by what
// reaches the callback and by the real files below the account folder. Open gives a service for
// one container, its calls report items and error texts to a Collector, and the tests compare
// those. A service has to be released before TearDown unloads the module that holds its code.
// Names and paths are widened one char at a time by U, so they must be ASCII.
std::u16string U(const std::string &text) { return std::u16string(text.begin(), text.end()); }

class CloudFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    module = pf::LoadModule(U(CUSTREL_CLOUD_FOLDER_FILE).c_str());
    ASSERT_NE(module, nullptr);
    // A symbol that is not found leaves its pointer null, and the check after the three lookups
    // stops the test before a call through it.
    Entry(CUSTREL_CLOUD_GET_FILE_SERVICE, get);
    Entry(CUSTREL_CLOUD_FREE_FILE_SERVICE, release);
    Entry(CUSTREL_CLOUD_LIST_FILE_SERVICES, list);
    ASSERT_TRUE(get != nullptr && release != nullptr && list != nullptr);
    // The account is a plain folder whose path is passed as the account name. It must exist
    // beforehand, as listing an account that is not there is an error.
    ASSERT_EQ(::mkdir(dir.File("account").c_str(), 0700), 0);
    account = U(dir.File("account"));
  }
  void TearDown() override { pf::FreeModule(module); }

  // Copies the symbol's address into the function pointer byte by byte, because C++ does not
  // promise a cast from an object pointer to a function pointer. This relies on both having the
  // same size, as they do on POSIX systems.
  template <class Function>
  void Entry(const char *name, Function &function) {
    void *symbol = pf::ModuleSymbol(module, name);
    if (symbol != nullptr) std::memcpy(&function, &symbol, sizeof symbol);
  }

  // Returns null when the container is refused, with the reason in the callback. Otherwise the
  // caller must hand the service to release.
  IFileService *Open(const std::string &container, Collector &callback) {
    return get(account.c_str(), u"key", U(container).c_str(), &callback);
  }
  // The assertion ends only this helper when the write fails, and the calling test goes on.
  void Inject(const std::string &lines) {
    ASSERT_TRUE(WriteBytes(dir.File("account/failures.txt"), lines));
  }

  // Declared in the fixture, the folder outlives TearDown, so the module is unloaded before its
  // files go.
  TextTempFolder dir{"custrel_cloudfolder"};
  void *module = nullptr;
  PFN_GetFileService get = nullptr;
  PFN_FreeFileService release = nullptr;
  PFN_ListFileServices list = nullptr;
  std::u16string account;
};

TEST_F(CloudFolder, BlobsGoUpListAndComeBack) {
  Collector open;
  IFileService *service = Open("backupsetone", open);
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(open.errors.empty());
  ASSERT_TRUE(WriteBytes(dir.File("a.dat"), std::string(70000, 'a')));
  ASSERT_TRUE(WriteBytes(dir.File("b.dat"), "bee"));

  Collector calls;
  service->Upload(u"a.dat", U(dir.File("a.dat")).c_str(), 90, &calls);
  service->Upload(u"b.dat", U(dir.File("b.dat")).c_str(), 90, &calls);
  // The blob's time is its file's: set one to a known time to read it back through the listing.
  struct timespec times[2] = {{1709332200, 250000000}, {1709332200, 250000000}};
  // Both the access and the modification time are set, which needs the upload to have made the
  // file already.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File("account/backupsetone/b.dat").c_str(), times, 0), 0);
  service->List(&calls);
  service->Download(u"a.dat", U(dir.File("back.dat")).c_str(), 90, &calls);
  EXPECT_TRUE(calls.errors.empty());
  EXPECT_EQ(ReadBytes(dir.File("back.dat")), std::string(70000, 'a'));

  // The order of a folder's entries is not fixed, so the items are sorted before they are compared
  // by position.
  std::sort(calls.items.begin(), calls.items.end(),
            [](const Item &x, const Item &y) { return x.name < y.name; });
  ASSERT_EQ(calls.items.size(), 2u);
  EXPECT_EQ(calls.items[0].name, "a.dat");
  EXPECT_EQ(calls.items[0].size, 70000u);
  EXPECT_EQ(calls.items[1].name, "b.dat");
  EXPECT_EQ(calls.items[1].size, 3u);
  const SYSTEMTIME &t = calls.items[1].modified;  // 2024-03-01 22:30:00.250 UTC, a Friday
  // SYSTEMTIME counts weekdays from Sunday as 0, so Friday is 5, and the 250000000 nanoseconds set
  // above come back as 250 milliseconds.
  EXPECT_EQ(std::vector<int>({t.wYear, t.wMonth, t.wDay, t.wDayOfWeek, t.wHour, t.wMinute,
                              t.wSecond, t.wMilliseconds}),
            std::vector<int>({2024, 3, 1, 5, 22, 30, 0, 250}));

  Collector removal;
  service->Delete(u"a.dat", &removal);
  EXPECT_TRUE(removal.errors.empty());
  // The same collector is used again: the first removal left it empty, so the one error belongs to
  // this second call.
  service->Delete(u"a.dat", &removal);  // gone already
  EXPECT_EQ(removal.errors.size(), 1u);
  release(service);
}

TEST_F(CloudFolder, ContainersAreListedByPrefix) {
  for (const char *name : {"backupsetone", "backupsettwo", "other"}) {
    Collector open;
    // Opening a container is enough to create its folder. Nothing is uploaded here, yet the
    // listings below find the three names.
    release(Open(name, open));
    EXPECT_TRUE(open.errors.empty()) << name;
  }
  Collector some;
  list(account.c_str(), u"key", u"backupset", &some);
  std::sort(some.folders.begin(), some.folders.end());
  EXPECT_EQ(some.folders, std::vector<std::string>({"backupsetone", "backupsettwo"}));
  Collector all;
  // A null prefix lists every container, including "other", which the prefix above left out.
  list(account.c_str(), u"key", nullptr, &all);
  EXPECT_EQ(all.folders.size(), 3u);
  // An account that is not there is an error, not an empty account.
  Collector missing;
  list(U(dir.File("nowhere")).c_str(), u"key", u"backupset", &missing);
  EXPECT_EQ(missing.errors.size(), 1u);
  EXPECT_TRUE(missing.folders.empty());
}

TEST_F(CloudFolder, NamesThatLeaveTheContainerAreRefused) {
  ASSERT_TRUE(WriteBytes(dir.File("x"), "x"));
  // Creates the control file with no failures in it, so that the container name "failures.txt"
  // below meets a plain file in the account folder.
  Inject("");
  for (const char *container : {"", ".", "..", "../account", "a/b", "a\\b", "failures.txt"}) {
    Collector open;
    EXPECT_EQ(Open(container, open), nullptr) << container;
    EXPECT_EQ(open.errors.size(), 1u) << container;
  }
  Collector open;
  IFileService *service = Open("backupsetone", open);
  ASSERT_NE(service, nullptr);
  // From the container's folder, "../../x" leads to the file x written above: an upload or delete
  // that followed it would reach that file. The backslash is refused too, although Linux allows it
  // in a file name. The three calls must give one error apiece.
  for (const char16_t *blob : {u"", u"..", u"../../x", u"a/b", u"a\\b"}) {
    Collector calls;
    service->Upload(blob, U(dir.File("x")).c_str(), 0, &calls);
    service->Download(blob, U(dir.File("y")).c_str(), 0, &calls);
    service->Delete(blob, &calls);
    EXPECT_EQ(calls.errors.size(), 3u) << AsciiText(blob);
  }
  EXPECT_TRUE(ReadBytes(dir.File("x")) == "x");
  EXPECT_FALSE(std::filesystem::exists(dir.File("y")));
  release(service);
}

TEST_F(CloudFolder, AFailedUploadKeepsTheBlobThatWasThere) {
  Collector open;
  IFileService *service = Open("backupsetone", open);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(WriteBytes(dir.File("v1"), "first"));
  Collector calls;
  service->Upload(u"a.dat", U(dir.File("v1")).c_str(), 0, &calls);
  // The source does not exist, so this second upload fails while a blob of that name is already in
  // place.
  service->Upload(u"a.dat", U(dir.File("missing")).c_str(), 0, &calls);
  ASSERT_EQ(calls.errors.size(), 1u);
  Collector listing;
  service->List(&listing);
  // One item means the failed upload left no partial file that the listing would show as a blob.
  ASSERT_EQ(listing.items.size(), 1u);
  EXPECT_EQ(ReadBytes(dir.File("account/backupsetone/a.dat")), "first");
  release(service);
}

// Each injected line reaches the callback with its text, for its operation and name only, and
// stops the operation before it changes anything.
TEST_F(CloudFolder, InjectedFailuresReachTheCallback) {
  Collector open;
  IFileService *service = Open("backupsetone", open);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(WriteBytes(dir.File("a.dat"), "a"));
  Collector first;
  service->Upload(u"a.dat", U(dir.File("a.dat")).c_str(), 0, &first);
  ASSERT_TRUE(first.errors.empty());
  // A line is the operation, the name it applies to, and the error text up to the line's end,
  // without a carriage return. The star matches whatever name is given. For List and
  // GetFileService the name is the container, for ListFileServices the prefix. Two lines for the
  // same operation and name both report, in file order. The file is written after a.dat went up,
  // so that the later calls have a blob to leave alone.
  Inject(
      "Upload b.dat The upload was refused\n"
      "Download * The download was cut\r\n"
      "Delete a.dat The blob is leased\n"
      "List backupsetone The listing timed out\n"
      "GetFileService backupsettwo The account is disabled\n"
      "ListFileServices backupset The service is busy\n"
      "Upload b.dat A second text for the same upload\n");

  Collector c;
  service->Upload(u"b.dat", U(dir.File("a.dat")).c_str(), 0, &c);
  EXPECT_EQ(c.errors, std::vector<std::string>(
                          {"The upload was refused", "A second text for the same upload"}));
  Collector other;
  // Same operation, but no line names c.dat, so the upload goes through.
  service->Upload(u"c.dat", U(dir.File("a.dat")).c_str(), 0, &other);
  EXPECT_TRUE(other.errors.empty());
  Collector d;
  service->Download(u"a.dat", U(dir.File("back")).c_str(), 0, &d);
  EXPECT_EQ(d.errors, std::vector<std::string>({"The download was cut"}));
  EXPECT_FALSE(std::filesystem::exists(dir.File("back")));
  Collector r;
  service->Delete(u"a.dat", &r);
  EXPECT_EQ(r.errors, std::vector<std::string>({"The blob is leased"}));
  Collector l;
  service->List(&l);
  EXPECT_EQ(l.errors, std::vector<std::string>({"The listing timed out"}));
  EXPECT_TRUE(l.items.empty());
  Collector g;
  EXPECT_EQ(Open("backupsettwo", g), nullptr);
  EXPECT_EQ(g.errors, std::vector<std::string>({"The account is disabled"}));
  Collector f;
  list(account.c_str(), u"key", u"backupset", &f);
  EXPECT_EQ(f.errors, std::vector<std::string>({"The service is busy"}));
  EXPECT_TRUE(f.folders.empty());
  // The refused delete must have left the blob in place, and the refused upload must have made
  // none.
  EXPECT_TRUE(std::filesystem::exists(dir.File("account/backupsetone/a.dat")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("account/backupsetone/b.dat")));
  release(service);
}

}  // namespace
