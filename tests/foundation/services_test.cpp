/*
 * Drives the service manager and device wrappers against a simulated service table that lives in a
 * temporary folder. Calls go through CServiceManager or CBaseDriverClass into the platform layer,
 * and the tests then look underneath with the platform calls: last error, recorded start requests,
 * table file, fake devices and remote computers. The wrappers answer 1 or 0 and leave the reason
 * in the last error, so that error has to be read before another call replaces it. Waits run on a
 * fake clock, which lets the tests check exact waiting times without spending them. The fixture
 * resets the layer around each test, because its controls are process-wide.
 */
#include "foundation/services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/platform/clock.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/services.h"
#include "support/helper_process.h"
#include "support/text_tools.h"

namespace fs = std::filesystem;
namespace pf = custrel::platform;

namespace {

// Widens byte by byte, which gives the right text for ASCII input only.
std::u16string U16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Gives each test its own table folder, two program files and a clock at rest, so that no service
// or behavior leaks from one test into the next.
class Services : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    // Neither of these two folder levels is made here; the layer has to create them, and the test
    // of the file modes relies on that.
    store_ = dir_ + "/store/sub";
    setenv("CUSTREL_SERVICES_DIR", store_.c_str(), 1);
    // Comes after the variable is set, so the layer starts anew with this test's folder.
    pf::ResetServiceControls();
    pf::SetClock(&clock_);
    binary_ = U16(dir_ + "/engine.exe");
    spaced_ = U16(dir_ + "/my engine.exe");
    // The content does not matter, but the files must exist: installing a missing program fails
    // with ERROR_FILE_NOT_FOUND.
    std::ofstream(dir_ + "/engine.exe") << "x";
    std::ofstream(dir_ + "/my engine.exe") << "x";
  }
  void TearDown() override {
    // The layer holds a pointer to clock_, so it has to be taken back before the fixture and its
    // clock are destroyed.
    pf::SetClock(nullptr);
    pf::ResetServiceControls();
    unsetenv("CUSTREL_SERVICES_DIR");
  }

  // The configured command line of a service.
  std::u16string BinaryOf(CServiceManager &m, const char16_t *name, DWORD *startType = nullptr) {
    SC_HANDLE s = m.OpenServiceW(name, SERVICE_QUERY_CONFIG);
    // A text that matches none of the expected command lines, so a service that cannot be opened
    // fails the caller's comparison rather than reading through a null handle.
    if (!s) return u"<none>";
    DWORD needed = 0;
    // The usual two-step query: the first call has no buffer, must fail, and reports the size that
    // the second call needs.
    EXPECT_FALSE(pf::QueryServiceConfigW(s, nullptr, 0, &needed));
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_INSUFFICIENT_BUFFER);
    // Elements of 8 bytes align the structure and its pointers; the division rounds up, so 61
    // needed bytes would give 8 elements, or 64 bytes.
    std::vector<uint64_t> buf((needed + 7) / 8);
    auto *c = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buf.data());
    EXPECT_TRUE(pf::QueryServiceConfigW(s, c, needed, &needed));
    // The structure's strings are read through pointers, so the text is copied before the buffer
    // goes out of scope.
    std::u16string path = c->lpBinaryPathName;
    if (startType) *startType = c->dwStartType;
    m.CloseServiceHandle(s);
    return path;
  }

  custrel_test::TextTempFolder tmp_{"custrel_svc"};
  std::string dir_, store_;
  std::u16string binary_, spaced_;
  pf::FakeClock clock_;
};

// Walks one service through its whole life; each block starts from the state the block before it
// left behind.
TEST_F(Services, InstallStartStopRemove) {
  CServiceManager m(SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(m.IsConnected());

  // Clears leftovers, so the error read below must come from the failed install.
  pf::SetLastError(0);
  EXPECT_EQ(m.InstallDriver(u"Eng", U16(dir_ + "/missing.exe").c_str(), u"", SERVICE_DEMAND_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(m.IsDriverExist(u"Eng"), 0);

  ASSERT_EQ(m.InstallDriver(u"Eng", binary_.c_str(), u"-service", SERVICE_DEMAND_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            1);
  // Installed as "Eng" and found as "eng": names are looked up without regard to case.
  EXPECT_EQ(BinaryOf(m, u"eng"), binary_ + u" -service");
  ASSERT_EQ(m.InstallDriver(u"Spaced", spaced_.c_str(), u"/x", SERVICE_DEMAND_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            1);
  // Only the path is put in quotes, because of its space; the arguments follow outside them.
  // Without the quotes the end of the program name would be ambiguous.
  EXPECT_EQ(BinaryOf(m, u"Spaced"), u"\"" + spaced_ + u"\" /x");

  EXPECT_EQ(m.IsDriverExist(u"ENG"), 1);
  EXPECT_EQ(m.IsDriverRunning(u"Eng"), 0);
  const char16_t *args[] = {u"one", u"two"};
  EXPECT_EQ(m.StartDriver(u"Eng", 2, args), 1);
  EXPECT_EQ(m.IsDriverRunning(u"Eng"), 1);
  EXPECT_EQ(m.StartDriver(u"Eng"), 1);  // already running counts as started
  // The second StartDriver returned 1 without sending a request, so one entry is recorded, with
  // the arguments of the first call.
  auto starts = pf::StartRequests(nullptr, u"Eng");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0], (std::vector<std::u16string>{u"one", u"two"}));

  EXPECT_EQ(m.StopDriver(u"Eng"), 1);
  EXPECT_EQ(m.IsDriverRunning(u"Eng"), 0);
  EXPECT_EQ(m.StopDriver(u"Eng"), 1);  // a stopped service: at once
  // Neither stop needed a wait: the state was already stopped when it was first looked at.
  EXPECT_EQ(clock_.SleptMs(), 0u);

  // A service marked for deletion goes with its last handle.
  SC_HANDLE held = m.OpenServiceW(u"Eng", SERVICE_QUERY_STATUS);
  ASSERT_NE(held, nullptr);
  // Removal succeeds while "held" is open, but the entry stays in the table as marked, which
  // blocks a new install under the same name.
  EXPECT_EQ(m.RemoveDriver(u"Eng"), 1);
  EXPECT_EQ(m.InstallDriver(u"Eng", binary_.c_str(), u"", SERVICE_DEMAND_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_SERVICE_MARKED_FOR_DELETE);
  // Marking a service that is already marked fails, so a second removal is not reported as a
  // success.
  EXPECT_EQ(m.UninstallDriver(u"Eng"), 0);
  // This was the last open handle, so closing it takes the entry out of the table and the
  // following calls find no such service.
  EXPECT_EQ(m.CloseServiceHandle(held), 1);
  EXPECT_EQ(m.IsDriverExist(u"Eng"), 0);
  EXPECT_EQ(m.OpenServiceW(u"Eng", READ_CONTROL), nullptr);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(m.StopDriver(u"Eng"), 0);
  EXPECT_EQ(m.StartDriver(u"Eng"), 0);

  // Rights are checked per handle.
  SC_HANDLE readOnly = m.OpenServiceW(u"Spaced", SERVICE_QUERY_STATUS);
  ASSERT_NE(readOnly, nullptr);
  // The handle was opened for status queries only; the start is refused although the manager
  // itself has full access.
  EXPECT_FALSE(pf::StartServiceW(readOnly, 0, nullptr));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_ACCESS_DENIED);
  m.CloseServiceHandle(readOnly);
  // A closed handle is recognized and refused, so closing twice gives an error and does not touch
  // another handle.
  EXPECT_FALSE(pf::CloseServiceHandle(readOnly));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_HANDLE);
}

// A manager built on a null handle stays usable as an object: its calls fail with 0 or null, so
// callers need not test IsConnected before each one.
TEST_F(Services, NotConnectedManagerFails) {
  CServiceManager m(nullptr, u"ignored");
  EXPECT_FALSE(m.IsConnected());
  EXPECT_EQ(m.InstallDriver(u"Eng", binary_.c_str(), u"", SERVICE_DEMAND_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_ACCESS_DENIED);
  DWORD needed = 0, count = 0, resume = 0;
  EXPECT_EQ(
      m.EnumServicesStatusW(SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume),
      0);
  EXPECT_EQ(m.OpenServiceW(u"Eng", READ_CONTROL), nullptr);
  EXPECT_EQ(m.StartDriver(u"Eng"), 0);
  EXPECT_EQ(m.IsDriverRunning(u"Eng"), 0);
}

// Runs in a process of its own, which shares no memory with the test and so can learn the state
// from the stored table only.
CUSTREL_TEST_HELPER(service_state) {
  // argv[0]: the service name. Exit code: 2 missing, 1 stopped, 0 running.
  CServiceManager m(0);
  std::u16string name = U16(argv[0]);
  // Existence is tested first, because IsDriverRunning answers 0 for a missing service as well as
  // for a stopped one.
  if (!m.IsDriverExist(name.c_str())) return 2;
  return m.IsDriverRunning(name.c_str()) ? 0 : 1;
}

TEST_F(Services, TableIsPersistedPrivatelyAndSharedWithOtherProcesses) {
  {
    // The inner scope ends this manager before the other process looks, so the result cannot
    // depend on a handle still open here.
    CServiceManager m(SC_MANAGER_ALL_ACCESS);
    ASSERT_EQ(m.InstallStartDriver(u"Shared", binary_.c_str(), SERVICE_AUTO_START,
                                   SERVICE_WIN32_OWN_PROCESS),
              1);
  }
  // Exit code 0 means present and running, so the running state is stored along with the
  // configuration.
  EXPECT_EQ(custrel_test::RunHelper("service_state", {"Shared"}), 0);
  EXPECT_EQ(custrel_test::RunHelper("service_state", {"Other"}), 2);

  struct stat st {};
  ASSERT_EQ(stat(store_.c_str(), &st), 0);
  // The owner alone may enter the folder and read the table, whose entries describe what is
  // started and under which account.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(pf::ServiceTablePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto &e : fs::directory_iterator(store_))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

  // A fresh start of the layer reads the same table.
  pf::ResetServiceControls();
  // Opened while the table is still intact. The same manager is used after the damage, which shows
  // that calls read the table again and do not rely on what was loaded at connection.
  CServiceManager again(SC_MANAGER_ALL_ACCESS);
  EXPECT_EQ(again.IsDriverRunning(u"shared"), 1);

  // A damaged table fails the calls and is left as it is.
  std::string path = pf::ServiceTablePath();
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // XOR with a nonzero value changes the byte whatever it was, and the length stays the same, so
  // the damage has to be found in the content.
  bytes[bytes.size() / 2] ^= 0x5A;
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
  EXPECT_EQ(again.OpenServiceW(u"Shared", READ_CONTROL), nullptr);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_DATA);
  EXPECT_EQ(again.InstallDriver(u"New", binary_.c_str(), u"", SERVICE_DEMAND_START,
                                SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            0);
  std::ifstream in(path, std::ios::binary);
  // The failed install must not write a new table over the damaged one, or the old entries would
  // be lost for good.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

// Three cases, told apart by the configured binary and the running state: same binary, other
// binary stopped, other binary running.
TEST_F(Services, InstallOverAnExistingService) {
  CServiceManager m(SC_MANAGER_ALL_ACCESS);
  ASSERT_EQ(m.InstallDriver(u"Drv", binary_.c_str(), u"", SERVICE_DEMAND_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            1);
  // The same binary: installed as it is, its configuration unchanged.
  ASSERT_EQ(m.ChangeServiceConfigW(u"Drv", SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            1);
  // The service was just set to disabled and this call asks for automatic start; finding it still
  // disabled below proves that the configuration was not rewritten.
  EXPECT_EQ(m.InstallDriver(u"DRV", binary_.c_str(), u"", SERVICE_AUTO_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            1);
  DWORD start = 0;
  // The separating space is kept even when the arguments are empty, hence the space at the end of
  // the expected text.
  EXPECT_EQ(BinaryOf(m, u"Drv", &start), binary_ + u" ");
  EXPECT_EQ(start, SERVICE_DISABLED);

  // Another binary, stopped: made to run ours.
  ASSERT_EQ(m.ChangeServiceConfigW(u"Drv", SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                   SERVICE_NO_CHANGE, u"C:\\other\\foreign.exe", nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr),
            1);
  EXPECT_EQ(m.InstallStartDriver(u"Drv", binary_.c_str(), SERVICE_DEMAND_START,
                                 SERVICE_WIN32_OWN_PROCESS),
            1);
  EXPECT_EQ(BinaryOf(m, u"Drv"), binary_ + u" ");
  // This is the first start of the service in this test, so a count of one shows that the replaced
  // configuration was really started.
  EXPECT_EQ(pf::StartRequests(nullptr, u"Drv").size(), 1u);

  // Another binary that runs: refused, and the foreign service is not counted as ours.
  ASSERT_EQ(m.ChangeServiceConfigW(u"Drv", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   u"C:\\other\\foreign.exe", nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr),
            1);
  // The service still runs from the previous step. Changing its configuration did not stop it, and
  // that is what makes this a refusal and not another replacement.
  EXPECT_EQ(m.InstallStartDriver(u"Drv", binary_.c_str(), SERVICE_DEMAND_START,
                                 SERVICE_WIN32_OWN_PROCESS),
            0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_SERVICE_EXISTS);
  EXPECT_EQ(BinaryOf(m, u"Drv"), u"C:\\other\\foreign.exe");
}

TEST_F(Services, KernelDriversHaveNothingBehindThem) {
  CServiceManager m(SC_MANAGER_ALL_ACCESS);
  // Installing and starting are separate steps: the start fails, the call returns 0, but the
  // installed entry stays, as the next checks show.
  EXPECT_EQ(
      m.InstallStartDriver(u"ocopy", binary_.c_str(), SERVICE_DEMAND_START, SERVICE_KERNEL_DRIVER),
      0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_NOT_SUPPORTED);
  EXPECT_EQ(m.IsDriverExist(u"ocopy"), 1);
  EXPECT_EQ(m.IsDriverRunning(u"ocopy"), 0);
  // The request is recorded before its outcome is known, so the failed start counts too.
  EXPECT_EQ(pf::StartRequests(nullptr, u"ocopy").size(), 1u);

  // A test can stand in for the driver.
  pf::SetServiceBehavior(nullptr, u"ocopy", [](const pf::ServiceRequest &r) {
    pf::ServiceAnswer a;
    // A start leads to running and a control request to stopped, both at once; other requests
    // return the state unchanged.
    a.state = r.kind == pf::ServiceRequest::Start     ? SERVICE_RUNNING
              : r.kind == pf::ServiceRequest::Control ? SERVICE_STOPPED
                                                      : r.state;
    return a;
  });
  EXPECT_EQ(m.StartDriver(u"ocopy"), 1);
  EXPECT_EQ(m.IsDriverRunning(u"ocopy"), 1);
  // The driver is running here, yet RemoveDriver needs no StopDriver before it, and the entry is
  // gone right afterwards.
  EXPECT_EQ(m.RemoveDriver(u"ocopy"), 1);
  EXPECT_EQ(m.IsDriverExist(u"ocopy"), 0);
}

TEST_F(Services, StopAndStartPendingStates) {
  CServiceManager m(SC_MANAGER_ALL_ACCESS);
  ASSERT_EQ(m.InstallDriver(u"Slow", binary_.c_str(), u"", SERVICE_DEMAND_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            1);
  pf::SetServiceBehavior(nullptr, u"Slow", [](const pf::ServiceRequest &r) {
    pf::ServiceAnswer a;
    // Queries hand back the state they are given, so this service stays start-pending until
    // something else changes it.
    a.state = r.kind == pf::ServiceRequest::Start ? SERVICE_START_PENDING : r.state;
    return a;
  });
  ASSERT_EQ(m.StartDriver(u"Slow"), 1);
  EXPECT_EQ(m.IsDriverRunning(u"Slow"), 1);  // start-pending counts as running
  // A start-pending service cannot take the stop request.
  EXPECT_EQ(m.StopDriver(u"Slow"), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // The refusal comes back at once; no time is spent waiting for a stop that was not accepted.
  EXPECT_EQ(clock_.SleptMs(), 0u);

  struct Case {
    const char16_t *name;
    int pendingPolls;  // polls that still see stop-pending; -1: it never stops
    int result;
    // Three waits of 250 ms make 750 for the first row; the second row uses up the full limit.
    uint64_t slept;
  };
  for (Case c : {Case{u"Stops", 3, 1, 750}, Case{u"Hangs", -1, 0, CServiceManager::kStopWaitMs}}) {
    ASSERT_EQ(m.InstallDriver(c.name, binary_.c_str(), u"", SERVICE_DEMAND_START,
                              SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
              1);
    // With pendingPolls 3, the queries see 0, 1 and 2 and stay pending; the fourth sees 3 and
    // reports stopped. The behavior refers to this counter and to c, so the service must not be
    // queried after this round of the loop.
    int polls = 0;
    pf::SetServiceBehavior(nullptr, c.name, [&](const pf::ServiceRequest &r) {
      pf::ServiceAnswer a;
      a.state = r.state;
      if (r.kind == pf::ServiceRequest::Start) a.state = SERVICE_RUNNING;
      if (r.kind == pf::ServiceRequest::Control) a.state = SERVICE_STOP_PENDING;
      // The first query follows the stop request at once; every further one follows a poll.
      if (r.kind == pf::ServiceRequest::Query && r.state == SERVICE_STOP_PENDING &&
          c.pendingPolls >= 0 && polls++ == c.pendingPolls)
        a.state = SERVICE_STOPPED;
      return a;
    });
    ASSERT_EQ(m.StartDriver(c.name), 1);
    // The clock adds up all sleeping since the test began, so the time of one stop is a
    // difference.
    uint64_t before = clock_.SleptMs();
    EXPECT_EQ(m.StopDriver(c.name), c.result);
    EXPECT_EQ(clock_.SleptMs() - before, c.slept);
    if (c.result == 0) {
      EXPECT_EQ(pf::GetLastError(), pf::ERROR_SERVICE_REQUEST_TIMEOUT);
      // Stop-pending counts as not running, unlike start-pending above, although the service has
      // not finished stopping.
      EXPECT_EQ(m.IsDriverRunning(c.name), 0);
      SC_HANDLE h = m.OpenServiceW(c.name, SERVICE_QUERY_STATUS);
      SERVICE_STATUS st{};
      EXPECT_TRUE(pf::QueryServiceStatus(h, &st));
      EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
      m.CloseServiceHandle(h);
    }
  }
}

TEST_F(Services, EnumerationPagesThroughTheTable) {
  CServiceManager m(SC_MANAGER_ALL_ACCESS);
  const std::vector<std::u16string> names = {u"delta", u"Alpha", u"charlie-longer-name", u"Bravo",
                                             u"echo"};
  for (const auto &n : names)
    ASSERT_EQ(m.InstallDriver(n.c_str(), binary_.c_str(), u"", SERVICE_DEMAND_START,
                              SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
              1);
  // Kernel drivers have nothing to run by default, so this one needs an answer of its own before
  // it can be started and appear among the active entries.
  pf::SetServiceBehavior(nullptr, u"kdrv", [](const pf::ServiceRequest &r) {
    pf::ServiceAnswer a;
    a.state = r.kind == pf::ServiceRequest::Start ? SERVICE_RUNNING : r.state;
    return a;
  });
  ASSERT_EQ(
      m.InstallStartDriver(u"kdrv", binary_.c_str(), SERVICE_DEMAND_START, SERVICE_KERNEL_DRIVER),
      1);
  ASSERT_EQ(m.StartDriver(u"Bravo"), 1);

  auto entryBytes = [](const std::u16string &n) {
    // Two UTF-16 strings of equal length, each with its zero: 2 * 2 * (n + 1) bytes. For "echo"
    // that is 20 on top of the structure.
    return sizeof(ENUM_SERVICE_STATUSW) + 4 * (n.size() + 1);  // display name = name
  };
  size_t total = 0;
  for (const auto &n : names) total += entryBytes(n);

  // The count starts at 99 so that the zero checked below must have been written by the call.
  DWORD needed = 0, count = 99, resume = 0;
  EXPECT_EQ(
      m.EnumServicesStatusW(SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume),
      0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_MORE_DATA);
  EXPECT_EQ(needed, total);
  EXPECT_EQ(count, 0u);

  // Pages of a buffer that holds about two entries.
  std::vector<uint64_t> storage(entryBytes(u"charlie-longer-name") * 2 / 8 + 1);
  auto *buf = reinterpret_cast<ENUM_SERVICE_STATUSW *>(storage.data());
  const DWORD bufBytes = DWORD(storage.size() * 8);
  const auto *lo = reinterpret_cast<const char *>(storage.data());
  std::vector<std::u16string> seen;
  resume = 0;
  int pages = 0;
  // The limit of ten ends the loop even if the resume value stops moving. The final page leaves by
  // break and does not raise "pages", so a value of 2 means at least three calls.
  for (int page = 0; page < 10; ++page, ++pages) {
    int ok = m.EnumServicesStatusW(SERVICE_WIN32, SERVICE_STATE_ALL, buf, bufBytes, &needed, &count,
                                   &resume);
    ASSERT_GT(count, 0u);
    size_t rest = 0;
    for (DWORD i = 0; i < count; ++i) {
      const char *p = reinterpret_cast<const char *>(buf[i].lpServiceName);
      // The strings lie in the caller's buffer behind the array of structures; a pointer below
      // that limit would mean that text overlaps an entry.
      EXPECT_TRUE(p >= lo + count * sizeof(ENUM_SERVICE_STATUSW) && p < lo + bufBytes);
      seen.push_back(buf[i].lpServiceName);
      EXPECT_EQ(std::u16string(buf[i].lpDisplayName), seen.back());
      EXPECT_EQ(buf[i].ServiceStatus.dwCurrentState,
                seen.back() == u"Bravo" ? SERVICE_RUNNING : SERVICE_STOPPED);
    }
    // Adds up what has not been returned yet; "needed" must report this remainder and not the size
    // of the full list.
    for (const auto &n : names)
      if (std::find(seen.begin(), seen.end(), n) == seen.end()) rest += entryBytes(n);
    if (ok) {
      EXPECT_EQ(resume, 0u);
      EXPECT_EQ(needed, 0u);
      break;
    }
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_MORE_DATA);
    EXPECT_EQ(needed, rest);
    // Entries come in name order and "kdrv" sorts after "echo", so the filtered driver does not
    // shift this position.
    EXPECT_EQ(resume, seen.size());
  }
  EXPECT_GE(pages, 2);
  // The order follows the names without regard to case, not the order of installation.
  EXPECT_EQ(seen, (std::vector<std::u16string>{u"Alpha", u"Bravo", u"charlie-longer-name", u"delta",
                                               u"echo"}));

  // Filters by state and type.
  std::vector<uint64_t> big(512);
  auto *all = reinterpret_cast<ENUM_SERVICE_STATUSW *>(big.data());
  resume = 0;
  ASSERT_EQ(m.EnumServicesStatusW(SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_ACTIVE, all,
                                  DWORD(big.size() * 8), &needed, &count, &resume),
            1);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(all[0].lpServiceName), u"Bravo");
  EXPECT_EQ(std::u16string(all[1].lpServiceName), u"kdrv");
  EXPECT_EQ(all[1].ServiceStatus.dwServiceType, SERVICE_KERNEL_DRIVER);
  ASSERT_EQ(m.EnumServicesStatusW(SERVICE_DRIVER, SERVICE_INACTIVE, all, DWORD(big.size() * 8),
                                  &needed, &count, &resume),
            1);
  // The only driver is running, so nothing matches; an empty result is still a success.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(m.EnumServicesStatusW(0x4000, SERVICE_STATE_ALL, all, DWORD(big.size() * 8), &needed,
                                  &count, &resume),
            0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
}

TEST_F(Services, ChangeConfigKeepsWhatIsNotChanged) {
  CServiceManager m(SC_MANAGER_ALL_ACCESS);
  ASSERT_EQ(m.InstallDriver(u"Schedule", binary_.c_str(), u"-k", SERVICE_DEMAND_START,
                            SERVICE_WIN32_SHARE_PROCESS, nullptr, nullptr),
            1);
  ASSERT_EQ(m.InstallDriver(u"Other", binary_.c_str(), u"", SERVICE_DEMAND_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            1);
  DWORD tag = 77;
  EXPECT_EQ(
      m.ChangeServiceConfigW(u"Schedule", SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                             nullptr, nullptr, &tag, nullptr, nullptr, nullptr, nullptr),
      1);
  // The tag starts at 77, so the zero shows that the call wrote it.
  EXPECT_EQ(tag, 0u);
  DWORD start = 0;
  EXPECT_EQ(BinaryOf(m, u"Schedule", &start), binary_ + u" -k");
  EXPECT_EQ(start, SERVICE_AUTO_START);

  // Invalid values and a display name that another service holds are refused.
  EXPECT_EQ(m.ChangeServiceConfigW(u"Schedule", SERVICE_NO_CHANGE, 9, SERVICE_NO_CHANGE, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_PARAMETER);
  // Boot start is meant for drivers, so it is refused for a service that runs as a process.
  EXPECT_EQ(
      m.ChangeServiceConfigW(u"Schedule", SERVICE_NO_CHANGE, SERVICE_BOOT_START, SERVICE_NO_CHANGE,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0);
  // "Other" was installed without a display name and uses its own name as one; the clash is found
  // although the case differs.
  EXPECT_EQ(
      m.ChangeServiceConfigW(u"Schedule", SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, u"OTHER"),
      0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_DUPLICATE_SERVICE_NAME);
  EXPECT_EQ(
      m.ChangeServiceConfigW(u"Missing", SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_SERVICE_DOES_NOT_EXIST);
  // A backslash is not allowed in a service name.
  EXPECT_EQ(m.InstallDriver(u"bad\\name", binary_.c_str(), u"", SERVICE_DEMAND_START,
                            SERVICE_WIN32_OWN_PROCESS, nullptr, nullptr),
            0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_NAME);
}

TEST_F(Services, RemoteComputers) {
  DWORD net = 99;
  // A computer nobody knows.
  EXPECT_EQ(CServiceManager::OpenRemoteServiceManager(u"nowhere", u"u", u"p", SC_MANAGER_ALL_ACCESS,
                                                      1, &net),
            nullptr);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_RPC_S_SERVER_UNAVAILABLE);
  // Two errors come back from one call: the last error belongs to opening the manager, and "net"
  // tells how connecting to the share went.
  EXPECT_EQ(net, pf::ERROR_BAD_NETPATH);

  // Accepting the caller's own credentials: the share is not touched.
  pf::RemoteMachine trusted;
  trusted.acceptsCallerCredentials = true;
  pf::RegisterRemoteMachine(u"trusted", &trusted);
  SC_HANDLE h = CServiceManager::OpenRemoteServiceManager(u"trusted", u"u", u"p",
                                                          SC_MANAGER_ALL_ACCESS, 1, &net);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(net, 0u);
  EXPECT_EQ(trusted.connectCalls, 0);
  EXPECT_EQ(trusted.cancelCalls, 0);
  pf::CloseServiceHandle(h);

  // Needing the share: retried while busy, closed again once the manager is open.
  pf::RemoteMachine box;
  box.user = u"DOMAIN\\admin";
  box.password = u"s3cret";
  box.busyReplies = 3;
  pf::RegisterRemoteMachine(u"box", &box);
  // The leading backslashes name the same computer as the plain "box" used for registration.
  EXPECT_EQ(CServiceManager::OpenRemoteServiceManager(u"\\\\box", u"domain\\admin", u"wrong",
                                                      SC_MANAGER_ALL_ACCESS, 1, &net),
            nullptr);
  EXPECT_EQ(net, pf::ERROR_LOGON_FAILURE);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_ACCESS_DENIED);
  // Three busy replies cost 100 ms each; the fourth attempt gets the logon failure, which is final
  // and is not retried.
  EXPECT_EQ(clock_.SleptMs(), 300u);
  box.busyReplies = 2;
  uint64_t before = clock_.SleptMs();
  h = CServiceManager::OpenRemoteServiceManager(u"box", u"DOMAIN\\admin", u"s3cret",
                                                SC_MANAGER_ALL_ACCESS, 0, &net);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(net, 0u);
  // Two busy replies now, so 200 ms; the difference leaves out the 300 spent above.
  EXPECT_EQ(clock_.SleptMs() - before, 200u);
  EXPECT_FALSE(pf::IsNetConnected(u"\\\\box\\IPC$"));

  // The remote manager works on the remote computer's own table.
  CServiceManager remote(h, u"box");
  ASSERT_EQ(remote.InstallDriver(u"RemoteEngine", binary_.c_str(), u"", SERVICE_DEMAND_START,
                                 SERVICE_WIN32_OWN_PROCESS, u".\\backup", u"pw"),
            1);
  EXPECT_EQ(remote.IsDriverExist(u"RemoteEngine"), 1);
  CServiceManager local(SC_MANAGER_ALL_ACCESS);
  // The same name is unknown to the local manager, so an install on another computer does not
  // reach the local table.
  EXPECT_EQ(local.IsDriverExist(u"RemoteEngine"), 0);
  EXPECT_EQ(remote.StartDriver(u"RemoteEngine"), 1);
  EXPECT_EQ(pf::StartRequests(u"box", u"RemoteEngine").size(), 1u);

  // Every attempt busy: a bounded number of tries.
  box.busyReplies = 1000;
  // Set back to zero, so the hundred attempts counted below belong to this one call.
  box.connectCalls = 0;
  EXPECT_EQ(CServiceManager::OpenRemoteServiceManager(u"box", u"DOMAIN\\admin", u"s3cret",
                                                      SC_MANAGER_ALL_ACCESS, 0, &net),
            nullptr);
  EXPECT_EQ(net, pf::ERROR_BUSY);
  EXPECT_EQ(box.connectCalls, 100);
}

TEST_F(Services, Devices) {
  CBaseDriverClass missing;
  EXPECT_EQ(missing.OpenDriver(u"NoSuchDevice"), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_NOT_FOUND);
  // Closing succeeds with nothing open and may be repeated, so cleanup code can call it without
  // tracking the state.
  EXPECT_EQ(missing.CloseDriver(), 1);
  EXPECT_EQ(missing.CloseDriver(), 1);
  EXPECT_FALSE(missing.DeviceControl(1, nullptr, 0, nullptr, 0));
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_INVALID_HANDLE);

  pf::FakeDevice device;
  std::vector<DWORD> codes;
  device.control = [&](DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                       DWORD *returned) -> BOOL {
    codes.push_back(code);
    // Copies no more than the smaller buffer holds: 4 bytes into 8 gives 4, and 2 bytes into 8
    // gives 2.
    DWORD n = std::min(inSize, outSize);
    std::memcpy(out, in, n);
    *returned = n;
    return TRUE;
  };
  pf::RegisterFakeDevice(u"OraCopy", &device);
  {
    CBaseDriverClass driver;
    ASSERT_EQ(driver.OpenDriver(u"oracopy"), 1);
    char in[4] = {'a', 'b', 'c', 'd'}, out[8] = {};
    DWORD returned = 0;
    EXPECT_TRUE(driver.DeviceIoControl(0x222004, in, 4, out, 8, &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::string(out, 4), "abcd");
    // The shorter form has no output for the byte count but reaches the same handler, as the two
    // recorded codes show.
    EXPECT_TRUE(driver.DeviceControl(0x222008, in, 2, out, 8));
    EXPECT_EQ(codes, (std::vector<DWORD>{0x222004, 0x222008}));

    // Opened without sharing: a second open is refused.
    CBaseDriverClass second;
    EXPECT_EQ(second.OpenDriver(u"OraCopy"), 0);
    EXPECT_EQ(pf::GetLastError(), pf::ERROR_SHARING_VIOLATION);
    EXPECT_EQ(driver.CloseDriver(), 1);
    EXPECT_EQ(driver.CloseDriver(), 1);
    EXPECT_EQ(second.OpenDriver(u"OraCopy"), 1);
  }
  // The refused open is not counted. Of the two closes, one is driver's explicit one, its repeat
  // adding nothing, and the other comes when "second" goes out of scope.
  EXPECT_EQ(device.opens, 2);
  EXPECT_EQ(device.closes, 2);
  // The device is a local object, so its registration has to end before the test returns.
  pf::RegisterFakeDevice(u"OraCopy", nullptr);
}

}  // namespace
