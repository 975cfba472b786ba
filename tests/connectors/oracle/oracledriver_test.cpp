// The copy driver's output file as the engine reads it, and the progress of a copy.
#include "connectors/oracledriver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/process.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/platform/stores/services.h"
#include "foundation/platform/stores/userdriver.h"
#include "foundation/registry.h"
#include "foundation/services.h"
#include "support/drive_path.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

using custrel::connectors::COracleDriverOutputFile;
using custrel::connectors::COracleDriverProgress;
using custrel_test::DefaultDrivePath;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;
namespace fs = std::filesystem;
namespace pf = custrel::platform;

std::string Le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

std::string Header() {
  std::string h =
      Le32(0xE234504F) + std::string("\x00\x08\x00\x00", 4) + std::string(16, 'c') + Le32(4096);
  return h;
}

std::string Record(uint32_t start, uint32_t length, const std::string &data, char tag = '\xA6') {
  return std::string(1, tag) + Le32(start) + Le32(length) +
         Le32(static_cast<uint32_t>(data.size())) + data;
}

TEST(DriverOutputFile, IndexConsistencyAndBlocks) {
  TextTempFolder dir("custrel_driveroutput");
  ASSERT_TRUE(dir.ok());
  const std::string a(3000, 'a'), b(100, 'b');
  struct Case {
    const char *what;
    std::string bytes;
    int consistent;
    int count;
    int header;
  } cases[] = {
      {"header, records that do not follow each other",
       Header() + Record(0, 10, a) + Record(50, 5, b), 1, 2, 1},
      {"header only", Header(), 1, 0, 1},
      {"no header, records that follow each other", Record(0, 3000, a) + Record(3000, 100, b), 1, 2,
       0},
      {"no header, records that do not follow each other",
       Record(0, 3000, a) + Record(3001, 100, b), 0, 2, 0},
      {"a tag break", Record(0, 3000, a) + Record(3000, 100, b, '\x00'), 0, 0, 0},
      {"a short record head", Record(0, 3000, a) + std::string("\xA6\x01\x02", 3), 0, 0, 0},
      {"data past the end of the file", Header() + Record(0, 10, a).substr(0, 200), 0, 0, 1},
      {"a record too large for a frame",
       Header() + std::string(1, '\xA6') + Le32(0) + Le32(1) + Le32(0xFFFFFFF0u), 0, 0, 1},
      {"an empty file", "", 0, 0, 0},
      {"shorter than a header", "\x4F\x50", 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(WriteBytes(dir.File("out"), c.bytes));
    COracleDriverOutputFile file(DefaultDrivePath(dir.File("out")).c_str(), 6);
    EXPECT_EQ(file.IsConsistent(), c.consistent);
    EXPECT_EQ(file.GetCount(), c.count);
    EXPECT_EQ(file.HasHeader(), c.header);
  }
  EXPECT_EQ(
      COracleDriverOutputFile(DefaultDrivePath(dir.File("missing")).c_str(), 6).IsConsistent(), 0);
}

// The data of every record in order, then 0; without a header the first record comes compressed
// (python's zlib inflates it), the others as they are stored.
TEST(DriverOutputFile, BlocksComeInOrderAndTheFirstIsCompressedWithoutAHeader) {
  TextTempFolder dir("custrel_driveroutput");
  ASSERT_TRUE(dir.ok());
  const std::string a(5000, 'a'), b("stored as it is");
  for (bool header : {false, true}) {
    SCOPED_TRACE(header ? "with header" : "without header");
    ASSERT_TRUE(WriteBytes(dir.File("out"), (header ? Header() : std::string()) +
                                                Record(0, 5000, a) + Record(5000, 16, b)));
    COracleDriverOutputFile file(DefaultDrivePath(dir.File("out")).c_str(), 9);
    for (int pass = 0; pass < 2; ++pass) {  // the file is rewound after its last block
      const BYTE *data = nullptr;
      DWORD size = 0;
      ASSERT_EQ(file.GetNextBlock(&data, &size), 1);
      const std::string first(reinterpret_cast<const char *>(data), size);
      if (header) {
        EXPECT_EQ(first, a);
      } else {
        ASSERT_TRUE(WriteBytes(dir.File("first"), first));
        int rc = 0;
        EXPECT_EQ(
            custrel_test::RunPythonScript(
                dir,
                "import "
                "zlib,sys\nprint(len(zlib.decompress(open(sys.argv[1],'rb').read())),end='')\n",
                {dir.File("first")}, &rc),
            "5000");
        EXPECT_LT(size, 100u);
      }
      ASSERT_EQ(file.GetNextBlock(&data, &size), 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), size), b);
      EXPECT_EQ(file.GetNextBlock(&data, &size), 0);
    }
  }
}

TEST(DriverProgress, SixtyFourBitCountsAndPercentages) {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  struct Case {
    uint64_t processed;
    uint64_t size;
    int percent;
  } cases[] = {
      {0, 0, 0},         // an empty file divides by nothing
      {0, 4 * kGiB, 0},  // exactly 4 GiB: the low 32 bits of the size are 0
      {2 * kGiB, 4 * kGiB, 50},
      {4 * kGiB, 4 * kGiB, 100},
      {5 * kGiB, 4 * kGiB, 100},  // never above 100
      {kGiB, 5 * kGiB, 20},
      {99, 100, 99},
      {UINT64_MAX - 1, UINT64_MAX, 99},
  };
  for (const Case &c : cases)
    EXPECT_EQ(COracleDriverProgress::Percent(c.processed, c.size), c.percent)
        << c.processed << " of " << c.size;

  // The driver's 32-bit count wraps past 4 GiB; the full count goes on.
  COracleDriverProgress progress;
  EXPECT_TRUE(progress.Advance(0xF0000000u));
  EXPECT_FALSE(progress.Advance(0xF0000000u));
  EXPECT_TRUE(progress.Advance(0x10000000u));
  EXPECT_EQ(progress.GetProcessed(), (uint64_t(1) << 32) + 0x10000000u);
  EXPECT_TRUE(progress.Advance(0));
  EXPECT_EQ(progress.GetProcessed(), uint64_t(2) << 32);
}

// A service table, stores and private temporary folder of the test's own, and a copy of the
// build's driver as the image "image.sys".
class DriverService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("driverservice-test", dir.File("registry"));
    setenv("CUSTREL_SERVICES_DIR", dir.File("services").c_str(), 1);
    pf::ResetServiceControls();
    fs::create_directories(dir.File("private"));
    pf::SetPrivateTempBase(dir.File("private").c_str());
    fs::copy_file(CUSTREL_HOTCOPY_FILE, dir.File("image.sys"));
  }
  void TearDown() override {
    pf::SetPrivateTempBase(nullptr);
    pf::ResetServiceControls();
    unsetenv("CUSTREL_SERVICES_DIR");
    custrel_test::ReleaseOwnStores();
  }

  TextTempFolder dir{"custrel_driverservice"};
};

// The services layer runs a driver image of our own only when nobody but its user may change it,
// and a driver that gives up before it is ready fails the start and leaves no device.
TEST_F(DriverService, OnlyAnImageNobodyElseMayWriteRunsAndAFailedStartLeavesNoDevice) {
  const std::u16string image = pf::NameFromHost(dir.File("image.sys"));
  {
    CServiceManager manager(SC_MANAGER_ALL_ACCESS);
    ASSERT_EQ(manager.InstallDriver(u"hotcopytest", image.c_str(), u"", SERVICE_DEMAND_START,
                                    SERVICE_KERNEL_DRIVER, nullptr, nullptr),
              1);
    fs::permissions(dir.File("image.sys"), fs::perms::owner_all | fs::perms::group_write);
    EXPECT_EQ(manager.StartDriver(u"hotcopytest"), 0);
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_NOT_SUPPORTED);
    // Its own now, but without the values of a copy: the driver ends before it is ready.
    fs::permissions(dir.File("image.sys"), fs::perms::owner_all);
    EXPECT_EQ(manager.StartDriver(u"hotcopytest"), 0);
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_EQ(manager.IsDriverRunning(u"hotcopytest"), 0);
    // Neither the device nor its folder beside the private temporary folder is left.
    for (const auto &entry : fs::recursive_directory_iterator(dir.File("private")))
      EXPECT_EQ(entry.path().filename().string().rfind("custrel-dev-", 0), std::string::npos)
          << entry.path();
    EXPECT_EQ(manager.RemoveDriver(u"hotcopytest"), 1);
  }
}

// The device of a running driver lies in a folder of its own beside the private temporary folder,
// which others may pass but not list, and is open to the owner of the file granted before the
// start (root hands it over; the device of a file of this user stays this user's).
TEST_F(DriverService, TheDeviceIsOpenToTheAccountOfTheGrantedFile) {
  custrel_test::WriteBytes(dir.File("data.dbf"), "blocks");
  const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
  ASSERT_EQ(chown(dir.File("data.dbf").c_str(), owner, static_cast<gid_t>(-1)), 0);
  {
    CServiceManager manager(SC_MANAGER_ALL_ACCESS);
    ASSERT_EQ(
        manager.InstallDriver(u"hotcopygrant", pf::NameFromHost(dir.File("image.sys")).c_str(), u"",
                              SERVICE_DEMAND_START, SERVICE_KERNEL_DRIVER, nullptr, nullptr),
        1);
    HKEY key = nullptr;
    ASSERT_EQ(ruOpenKey(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\hotcopygrant",
                        &key, 1, KEY_ALL_ACCESS),
              1);
    for (const auto &[name, file] : {std::pair{u"OutputFileName", "out"}, {u"NewPatchDB", "db"}}) {
      const std::string path = pf::NameToHost(DefaultDrivePath(dir.File(file)));
      ASSERT_EQ(
          ruSetDataValue(key, name, path.c_str(), REG_BINARY, static_cast<DWORD>(path.size() + 1)),
          1);
    }
    pf::RegCloseKey(key);
    struct Case {
      const char *what;
      bool grant;
      uid_t uid;
    } cases[] = {{"granted to the data file's owner", true, owner},
                 {"the grant was used up by the start before", false, geteuid()}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.grant)
        pf::GrantUserDriverDevice(u"hotcopygrant", DefaultDrivePath(dir.File("data.dbf")));
      ASSERT_EQ(manager.StartDriver(u"hotcopygrant"), 1) << pf::GetLastError();
      std::string device;
      ASSERT_TRUE(pf::GetUserDriverDevice(u"hotcopygrant", device));
      const fs::path folder = fs::path(device).parent_path();
      EXPECT_EQ(folder.parent_path(), fs::path(dir.File("private")));
      EXPECT_EQ(folder.filename().string().rfind("custrel-dev-", 0), 0u) << device;
      struct stat st {};
      ASSERT_EQ(stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0711u);
      ASSERT_EQ(stat(device.c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(st.st_uid, c.uid);
      // A stop before anything was written ends the driver at once; its device goes with it.
      EXPECT_EQ(manager.StopDriver(u"hotcopygrant"), 1);
      EXPECT_FALSE(fs::exists(folder));
    }
    EXPECT_EQ(manager.RemoveDriver(u"hotcopygrant"), 1);
  }
}

}  // namespace
