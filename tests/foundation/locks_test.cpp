#include "foundation/locks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "foundation/platform/mutex.h"
#include "foundation/platform/waitable.h"
#include "support/helper_process.h"
#include "support/text_tools.h"

namespace fs = std::filesystem;
namespace pf = custrel::platform;

namespace {

std::u16string U16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Lock names of one test process: ctest runs the test cases of this program side by side.
std::string UniqueName(const std::string &base) {
  static const std::string suffix = [] {
    std::random_device device;
    return std::to_string(device()) + "-" + std::to_string(device());
  }();
  return "custrel-locktest-" + base + "-" + suffix;
}

// Runs f on another thread and returns its result.
template <class F>
auto OnOtherThread(F f) {
  return std::async(std::launch::async, f).get();
}

// Exposes the full name.
class NamedLock : public CLockSemaphore {
 public:
  using CLockSemaphore::CLockSemaphore;
  std::u16string FullName() const { return static_cast<const char16_t *>(m_Name); }
};

// Plants a file under a lock's system name for the length of a test.
class PlantedFile {
 public:
  explicit PlantedFile(std::string path) : path_(std::move(path)) {}
  ~PlantedFile() { Remove(); }
  void Remove() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Made by the initialisers of globals, before main and in no known order with the library's own.
// Its name is the same in every process of this program (helpers included), so that the last
// one to close it removes its file even when a helper was killed.
CLockSemaphore g_earlyLock(u"custrel-locktest-early", 1);

TEST(LockSemaphore, LockMadeBeforeMainWorks) {
  EXPECT_EQ(g_earlyLock.Lock(0xFFFFFFFF), 1);
  EXPECT_EQ(OnOtherThread([] { return g_earlyLock.TryLock(); }), 0);
  EXPECT_EQ(g_earlyLock.UnLock(), 1);
}

struct LockKind {
  const char *label;
  std::function<std::unique_ptr<CLockSemaphore>(const std::string &)> make;
};

const LockKind kLockKinds[] = {
    {"unnamed", [](const std::string &) { return std::make_unique<CLockSemaphore>(); }},
    {"local",
     [](const std::string &name) {
       return std::make_unique<CLockSemaphore>(U16(name).c_str(), 0);
     }},
    {"global",
     [](const std::string &name) {
       return std::make_unique<CLockSemaphore>(U16(name).c_str(), 1);
     }},
};

TEST(LockSemaphore, OwnedByThreadReentrantAndReleasedOnlyByOwner) {
  for (const LockKind &kind : kLockKinds) {
    SCOPED_TRACE(kind.label);
    auto lock = kind.make(UniqueName(std::string("own-") + kind.label));
    ASSERT_EQ(lock->Lock(0xFFFFFFFF), 1);
    EXPECT_EQ(lock->Lock(0), 1);
    EXPECT_EQ(lock->TryLock(), 1);

    EXPECT_EQ(OnOtherThread([&] { return lock->TryLock(); }), 0);
    EXPECT_EQ(OnOtherThread([&] { return lock->Lock(30); }), 0);
    EXPECT_EQ(OnOtherThread([&] { return lock->UnLock(); }), 0);

    // Three levels held: three releases, and the fourth is refused.
    EXPECT_EQ(lock->UnLock(), 1);
    EXPECT_EQ(lock->UnLock(), 1);
    EXPECT_EQ(OnOtherThread([&] { return lock->TryLock(); }), 0);
    EXPECT_EQ(lock->UnLock(), 1);
    EXPECT_EQ(lock->UnLock(), 0);

    EXPECT_EQ(OnOtherThread([&] { return lock->TryLock() + lock->UnLock(); }), 2);
  }
}

TEST(LockSemaphore, TimedWaitSucceedsWhenReleasedInTime) {
  CLockSemaphore lock;
  ASSERT_EQ(lock.Lock(0xFFFFFFFF), 1);
  std::promise<void> waiting;
  auto result = std::async(std::launch::async, [&] {
    waiting.set_value();
    int got = lock.Lock(20000);
    return got + lock.UnLock();
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(lock.UnLock(), 1);
  EXPECT_EQ(result.get(), 2);
}

TEST(LockSemaphore, UnnamedLocksAreIndependent) {
  CLockSemaphore a;
  CLockSemaphore b;
  ASSERT_EQ(a.Lock(0xFFFFFFFF), 1);
  EXPECT_EQ(OnOtherThread([&] { return b.TryLock() + b.UnLock(); }), 2);
  EXPECT_EQ(a.UnLock(), 1);
  EXPECT_EQ(std::u16string(a.GetName()), u"");
}

TEST(LockSemaphore, NamesNamespacesAndSharing) {
  const std::string base = UniqueName("names");
  NamedLock global(U16(base).c_str(), 1);
  NamedLock local(U16(base).c_str(), 0);
  EXPECT_EQ(global.FullName(), u"Global\\" + U16(base));
  EXPECT_EQ(local.FullName(), u"Local\\" + U16(base));
  EXPECT_EQ(std::u16string(global.GetName()), U16(base));
  EXPECT_EQ(std::u16string(local.GetName()), U16(base));
  NamedLock nested(u"a\\b", 1);
  EXPECT_EQ(std::u16string(nested.GetName()), u"a\\b");

  // Assignment leaves the target as it was.
  global = local;
  EXPECT_EQ(global.FullName(), u"Global\\" + U16(base));

  // The same name in the two namespaces gives two locks; a second object of one name is the
  // same lock.
  ASSERT_EQ(local.Lock(0xFFFFFFFF), 1);
  EXPECT_EQ(OnOtherThread([&] { return global.TryLock() + global.UnLock(); }), 2);
  CLockSemaphore localAgain(U16(base).c_str(), 0);
  EXPECT_EQ(OnOtherThread([&] { return localAgain.TryLock(); }), 0);
  EXPECT_EQ(local.UnLock(), 1);
  EXPECT_EQ(OnOtherThread([&] { return localAgain.TryLock() + localAgain.UnLock(); }), 2);
}

TEST(LockSemaphore, SystemNamesFilesAndTheirModes) {
  const std::string base = UniqueName("files");
  const std::string globalPath = pf::NamedMutexPath((u"Global\\" + U16(base)).c_str());
  const std::string localPath = pf::NamedMutexPath((u"Local\\" + U16(base)).c_str());
  EXPECT_NE(globalPath, localPath);
  EXPECT_NE(localPath.find(".L"), std::string::npos);
  {
    CLockSemaphore global(U16(base).c_str(), 1);
    CLockSemaphore local(U16(base).c_str(), 0);
    ASSERT_TRUE(fs::exists(globalPath));
    ASSERT_TRUE(fs::exists(localPath));
    // Without a data folder shared with others, a Global lock is the user's as a Local one is.
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    EXPECT_EQ(fs::status(globalPath).permissions(), rw);
    EXPECT_EQ(fs::status(localPath).permissions(), rw);
  }
  // The last user removes the files.
  EXPECT_FALSE(fs::exists(globalPath));
  EXPECT_FALSE(fs::exists(localPath));
}

// A handle that only finds the lock taken by another thread of the process (a check whether a
// run is alive) closes whole: the owner's last close still removes the file, and nothing of the
// checking handle stays open.
TEST(LockSemaphore, AHandleThatFoundTheLockTakenLeavesNothingBehind) {
  const std::string base = UniqueName("found-taken");
  const std::string path = pf::NamedMutexPath((u"Local\\" + U16(base)).c_str());
  std::atomic<int> state{0};
  std::thread owner([&] {
    CLockSemaphore lock(U16(base).c_str(), 0);
    if (lock.Lock(5000) == 0) return;
    state = 1;
    while (state == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.UnLock();
  });
  while (state == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const size_t openBefore = std::distance(fs::directory_iterator("/proc/self/fd"), {});
  for (int i = 0; i < 3; ++i) {
    CLockSemaphore probe(U16(base).c_str(), 0);
    EXPECT_EQ(probe.TryLock(), 0);
  }
  EXPECT_EQ(openBefore, size_t(std::distance(fs::directory_iterator("/proc/self/fd"), {})));
  state = 2;
  owner.join();
  EXPECT_FALSE(fs::exists(path));
}

TEST(LockSemaphore, PrefixFromEnvironmentAndNameEscaping) {
  const char *old = std::getenv("CUSTREL_LOCK_PREFIX");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("CUSTREL_LOCK_PREFIX", "run/7-", 1);
  EXPECT_EQ(pf::NamedMutexPath(u"Global\\a/b..\\c d"),
            "/dev/shm/run%2F7-custrel-mutex.G.a%2Fb..%5Cc%20d");
  ::unsetenv("CUSTREL_LOCK_PREFIX");
  // A per-user name carries the user id: "L<digits>.".
  const std::string localPath = pf::NamedMutexPath(u"Local\\x");
  const std::string localStart = "/dev/shm/custrel-mutex.L";
  ASSERT_EQ(localPath.compare(0, localStart.size(), localStart), 0);
  const std::string uid =
      localPath.substr(localStart.size(), localPath.size() - localStart.size() - 2);
  EXPECT_FALSE(uid.empty());
  EXPECT_EQ(uid.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(localPath.substr(localPath.size() - 2), ".x");
  EXPECT_EQ(pf::NamedMutexPath(u"plain"), pf::NamedMutexPath(u"Local\\plain"));
  // Long names are cut and carry a hash of the whole name, so they stay distinct.
  const std::u16string longA(300, u'a');
  const std::u16string longB = longA + u"b";
  const std::string pathA = pf::NamedMutexPath((u"Global\\" + longA).c_str());
  const std::string pathB = pf::NamedMutexPath((u"Global\\" + longB).c_str());
  EXPECT_NE(pathA, pathB);
  EXPECT_LE(fs::path(pathA).filename().string().size(), 200u);
  if (old != nullptr) ::setenv("CUSTREL_LOCK_PREFIX", saved.c_str(), 1);

  CLockSemaphore longLock((U16(UniqueName("long")) + longA).c_str(), 0);
  EXPECT_EQ(longLock.TryLock() + longLock.UnLock(), 2);
}

TEST(LockSemaphore, ForeignFilesUnderTheNameAreRefused) {
  // Something that is no mutex file: the lock cannot be made until it is gone.
  const std::string base = UniqueName("squat");
  PlantedFile junk(pf::NamedMutexPath((u"Local\\" + U16(base)).c_str()));
  { std::ofstream(junk.path()) << "not a mutex"; }
  CLockSemaphore lock(U16(base).c_str(), 0);
  EXPECT_EQ(lock.Lock(0xFFFFFFFF), 0);
  EXPECT_EQ(lock.TryLock(), 0);
  EXPECT_EQ(lock.UnLock(), 0);
  {
    CLockGuard<CLockSemaphore> guard(lock);  // its Lock fails: nothing to undo
  }
  junk.Remove();
  EXPECT_EQ(lock.TryLock(), 1);
  EXPECT_EQ(lock.UnLock(), 1);

  // A symbolic link is not followed.
  const std::string linkBase = UniqueName("link");
  PlantedFile link(pf::NamedMutexPath((u"Global\\" + U16(linkBase)).c_str()));
  const std::string target = link.path() + "-target";
  PlantedFile targetFile(target);
  { std::ofstream(target) << "x"; }
  fs::create_symlink(target, link.path());
  CLockSemaphore linked(U16(linkBase).c_str(), 1);
  EXPECT_EQ(linked.TryLock(), 0);

  // A per-user lock file that others could open is not taken for the user's own.
  const std::string openBase = UniqueName("opened");
  CLockSemaphore first(U16(openBase).c_str(), 0);
  ASSERT_EQ(first.TryLock() + first.UnLock(), 2);
  fs::permissions(pf::NamedMutexPath((u"Local\\" + U16(openBase)).c_str()),
                  fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  CLockSemaphore second(U16(openBase).c_str(), 0);
  EXPECT_EQ(second.TryLock(), 0);
  EXPECT_EQ(first.TryLock() + first.UnLock(), 2);
}

TEST(LockSemaphore, ThreadEndingWhileOwningLeavesItAbandoned) {
  HANDLE mutex = pf::CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  std::thread([&] {
    EXPECT_EQ(pf::WaitForSingleObject(mutex, pf::INFINITE), pf::WAIT_OBJECT_0);
  }).join();
  EXPECT_EQ(pf::WaitForSingleObject(mutex, 0), pf::WAIT_ABANDONED);
  EXPECT_EQ(pf::WaitForSingleObject(mutex, 0), pf::WAIT_OBJECT_0);
  EXPECT_TRUE(pf::ReleaseMutex(mutex));
  EXPECT_TRUE(pf::ReleaseMutex(mutex));
  EXPECT_FALSE(pf::ReleaseMutex(mutex));
  EXPECT_TRUE(pf::CloseHandle(mutex));

  CLockSemaphore lock(U16(UniqueName("thread-abandon")).c_str(), 1);
  std::thread([&] { EXPECT_EQ(lock.Lock(0xFFFFFFFF), 1); }).join();
  EXPECT_EQ(lock.Lock(5000), 1);
  EXPECT_EQ(lock.UnLock(), 1);
}

TEST(LockSemaphore, CreateAndOpenOfPlatformMutexes) {
  const std::u16string name = u"Global\\" + U16(UniqueName("open"));
  EXPECT_EQ(pf::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  HANDLE created = pf::CreateMutexW(nullptr, TRUE, name.c_str());
  ASSERT_NE(created, nullptr);
  HANDLE opened = pf::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  // Made with the default descriptor, a Global mutex stays private to its user.
  EXPECT_EQ(fs::status(pf::NamedMutexPath(name.c_str())).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // Created initially owned: another thread cannot have it.
  EXPECT_EQ(OnOtherThread([&] { return pf::WaitForSingleObject(opened, 0); }), pf::WAIT_TIMEOUT);
  EXPECT_TRUE(pf::ReleaseMutex(created));
  EXPECT_EQ(OnOtherThread([&] {
              DWORD r = pf::WaitForSingleObject(opened, 0);
              pf::ReleaseMutex(opened);
              return r;
            }),
            pf::WAIT_OBJECT_0);
  EXPECT_TRUE(pf::CloseHandle(created));
  EXPECT_TRUE(pf::CloseHandle(opened));
  EXPECT_EQ(pf::WaitForSingleObject(nullptr, 0), pf::WAIT_FAILED);
  EXPECT_FALSE(pf::ReleaseMutex(nullptr));
}

TEST(LockGuard, HoldsForItsScopeAndCopiesUnlockNothing) {
  CLockSemaphore lock;
  {
    CLockGuard<CLockSemaphore> guard(lock);
    EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(); }), 0);
    { CLockGuard<CLockSemaphore> copy(guard); }
    EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(); }), 0);
  }
  EXPECT_EQ(OnOtherThread([&] { return lock.TryLock() + lock.UnLock(); }), 2);
  // Nested guards of one thread.
  {
    CLockGuard<CLockSemaphore> outer(lock);
    { CLockGuard<CLockSemaphore> inner(lock); }
    EXPECT_EQ(OnOtherThread([&] { return lock.TryLock(); }), 0);
  }
  EXPECT_EQ(lock.UnLock(), 0);
}

// Run as another user: reports on stdout what it can do with the Global lock argv[0] (file
// argv[1]) and with the Local lock of the same name.
CUSTREL_TEST_HELPER(other_user_probe) {
  if (argc < 2) return 2;
  std::string report;
  CLockSemaphore global(U16(argv[0]).c_str(), 1);
  if (global.TryLock() == 1) {
    report += "acquired";
    report += global.UnLock() == 1 ? " released" : " stuck";
  } else {
    report += "busy";
  }
  std::error_code error;
  fs::permissions(argv[1], fs::perms::all, error);
  report += error ? " chmod-refused" : " chmod-done";
  fs::remove(argv[1], error);
  report += error ? " remove-refused" : " remove-done";
  // The same name in the Local namespace is this user's own lock.
  CLockSemaphore local(U16(argv[0]).c_str(), 0);
  report += local.TryLock() == 1 && local.UnLock() == 1 ? " local-own" : " local-busy";
  std::printf("%s\n", report.c_str());
  return 0;
}

// Runs the probe as the user nobody with the given group; empty when that is not possible here
// (not root, no setpriv, or the program not reachable for that user).
std::string ProbeAsOtherUser(const std::string &name, const std::string &path, int group = 65534) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command =
      "setpriv --reuid=65534 --regid=" + std::to_string(group) + " --clear-groups -- '" + self +
      "' --custrel-helper=other_user_probe '" + name + "' '" + path + "' 2>/dev/null";
  return custrel_test::RunCommand(command);
}

// Sets an environment variable for a scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Who may use a Global lock follows the data folder: the accounts that may write the engine's
// data, and only when the installation says its accounts share the folder.
TEST(LockSemaphore, GlobalLockIsOpenOnlyToTheAccountsOfTheDataFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  custrel_test::TextTempFolder tmp("custrel_lockdata");
  ASSERT_TRUE(tmp.ok());
  // Other users must reach the data folder to see who may use it.
  fs::permissions(tmp.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const std::string data = tmp.File("data");
  ASSERT_TRUE(fs::create_directory(data));
  ASSERT_EQ(::chown(data.c_str(), 0, 65534), 0);
  ScopedEnv dataDir("CUSTREL_DATA_DIR", data.c_str());

  const std::string refused = "busy chmod-refused remove-refused local-own\n";
  const std::string usable = "acquired released chmod-refused remove-refused local-own\n";
  struct Row {
    const char *what;
    const char *shared;
    fs::perms folderMode;
    fs::perms lockMode;
    int probeGroup;
    std::string whenFree;
  };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const auto groupRw = rw | fs::perms::group_read | fs::perms::group_write;
  const auto groupFolder = fs::perms::owner_all | fs::perms::group_all;
  const Row rows[] = {
      {"private by default", nullptr, groupFolder, rw, 65534, refused},
      {"shared folder, member of its group", "1", groupFolder, groupRw, 65534, usable},
      {"shared folder, not a member", "1", groupFolder, groupRw, 65533, refused},
      {"shared setting, private folder", "1", fs::perms::owner_all, rw, 65534, refused},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    ScopedEnv shared("CUSTREL_SHARED_DATA", row.shared);
    fs::permissions(data, row.folderMode);
    const std::string name = UniqueName("other-user");
    CLockSemaphore global(U16(name).c_str(), 1);
    CLockSemaphore local(U16(name).c_str(), 0);
    const std::string path = pf::NamedMutexPath((u"Global\\" + U16(name)).c_str());
    ASSERT_EQ(global.Lock(0xFFFFFFFF), 1);
    ASSERT_EQ(local.Lock(0xFFFFFFFF), 1);
    EXPECT_EQ(fs::status(path).permissions(), row.lockMode);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (row.lockMode == groupRw) {
      EXPECT_EQ(st.st_gid, 65534u);
    }
    const std::string whileHeld = ProbeAsOtherUser(name, path, row.probeGroup);
    if (whileHeld.empty()) GTEST_SKIP() << "cannot run a process as another user here";
    EXPECT_EQ(whileHeld, refused);
    EXPECT_EQ(global.UnLock(), 1);
    EXPECT_EQ(ProbeAsOtherUser(name, path, row.probeGroup), row.whenFree);
    EXPECT_EQ(global.TryLock() + global.UnLock(), 2);
    EXPECT_EQ(local.UnLock(), 1);
  }
}

// A Global lock file that an account outside those of the data folder could have made is not
// used; one of the user's own that others may write (as earlier versions left them) is narrowed
// to the user before it is used.
TEST(LockSemaphore, GlobalLockFileOpenToOthersIsRefusedOrNarrowed) {
  struct Row {
    const char *what;
    fs::perms mode;
    int owner;  // -1: unchanged
    bool usable;
  };
  const auto rw = fs::perms::owner_read | fs::perms::owner_write;
  const auto all = rw | fs::perms::group_read | fs::perms::group_write | fs::perms::others_read |
                   fs::perms::others_write;
  const Row rows[] = {
      {"as made", rw, -1, true},
      {"own, writable by everyone", all, -1, true},
      {"own, writable by a group that has no part in the data",
       rw | fs::perms::group_read | fs::perms::group_write, -1, true},
      {"made by another account", rw, 65534, false},
      {"made by another account, writable by everyone", all, 65534, false},
  };
  // No data folder: only the user (and root) may use a Global lock.
  custrel_test::TextTempFolder tmp("custrel_lockdata");
  ASSERT_TRUE(tmp.ok());
  ScopedEnv dataDir("CUSTREL_DATA_DIR", tmp.File("none").c_str());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (row.owner >= 0 && geteuid() != 0) continue;  // only root can hand a file to another
    const std::string name = UniqueName("foreign-global");
    CLockSemaphore first(U16(name).c_str(), 1);
    ASSERT_EQ(first.TryLock() + first.UnLock(), 2);
    const std::string path = pf::NamedMutexPath((u"Global\\" + U16(name)).c_str());
    fs::permissions(path, row.mode);
    if (row.owner >= 0) {
      ASSERT_EQ(::chown(path.c_str(), row.owner, -1), 0);
    }
    CLockSemaphore second(U16(name).c_str(), 1);
    const int got = second.TryLock();
    EXPECT_EQ(got, row.usable ? 1 : 0);
    if (got == 1) second.UnLock();
    // A file that is used is open to the user alone; a refused one is left as it was.
    EXPECT_EQ(fs::status(path).permissions(), row.usable ? rw : row.mode);
  }
}

// Whatever four bytes are written into a lock file, a waiter that does not limit its wait still
// comes back: with the lock, or with a failure once the lock stays taken with no owner.
TEST(LockSemaphore, AlteredLockFileNeverStallsAWaiter) {
  for (size_t offset = 0;; offset += 4) {
    SCOPED_TRACE(offset);
    const std::string name = UniqueName("altered-" + std::to_string(offset));
    const std::string path = pf::NamedMutexPath((u"Global\\" + U16(name)).c_str());
    {
      CLockSemaphore holder(U16(name).c_str(), 1);  // keeps the file while it is altered
      ASSERT_EQ(holder.TryLock() + holder.UnLock(), 2);
      const auto size = fs::file_size(path);
      if (offset + 4 > size) break;
      {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        const unsigned char fake[4] = {0xF0, 0xFF, 0xFF, 0x3F};  // an owner id no thread has
        file.write(reinterpret_cast<const char *>(fake), 4);
        ASSERT_TRUE(file.good());
      }
      auto done = std::make_shared<std::promise<int>>();
      std::future<int> result = done->get_future();
      std::thread([done, name] {
        int got;
        {
          CLockSemaphore waiter(U16(name).c_str(), 1);
          got = waiter.Lock(0xFFFFFFFF);
          if (got == 1) waiter.UnLock();
        }
        done->set_value(got);
      }).detach();
      // A guard against a hang only: a sound lock answers within a few seconds.
      ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
      const int got = result.get();
      EXPECT_TRUE(got == 0 || got == 1);
    }
    // Once its users have closed it, the damaged file is gone and the name works again.
    EXPECT_FALSE(fs::exists(path));
    CLockSemaphore fresh(U16(name).c_str(), 1);
    EXPECT_EQ(fresh.TryLock() + fresh.UnLock(), 2);
  }
}

// Takes the lock argv[0] (global when argv[2] is "1"), then waits for the gate argv[1] that the
// parent holds until it saw the lock taken, and dies without releasing either.
CUSTREL_TEST_HELPER(hold_lock_and_die) {
  if (argc < 3) return 2;
  const int global = std::string(argv[2]) == "1" ? 1 : 0;
  CLockSemaphore lock(U16(argv[0]).c_str(), global);
  CLockSemaphore gate(U16(argv[1]).c_str(), global);
  if (lock.Lock(0xFFFFFFFF) != 1) return 3;
  if (gate.Lock(0xFFFFFFFF) != 1) return 4;
  std::raise(SIGKILL);
  return 5;
}

TEST(LockSemaphore, LockOfAKilledProcessCountsAsAcquired) {
  for (int global : {1, 0}) {
    SCOPED_TRACE(global);
    const std::string name = UniqueName("killed-" + std::to_string(global));
    const std::string gateName = UniqueName("gate-" + std::to_string(global));
    CLockSemaphore gate(U16(gateName).c_str(), global);
    ASSERT_EQ(gate.Lock(0xFFFFFFFF), 1);
    CLockSemaphore lock(U16(name).c_str(), global);
    pid_t child =
        custrel_test::StartHelper("hold_lock_and_die", {name, gateName, std::to_string(global)});
    ASSERT_GT(child, 0);
    // Wait until the child holds the lock.
    bool held = false;
    for (int i = 0; i < 4000 && !held; ++i) {
      if (lock.TryLock() == 1) {
        lock.UnLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        held = true;
      }
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(gate.UnLock(), 1);
    const std::u16string full = (global ? u"Global\\" : u"Local\\") + U16(name);
    HANDLE mutex = pf::CreateMutexW(nullptr, FALSE, full.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(pf::WaitForSingleObject(mutex, 20000), pf::WAIT_ABANDONED);
    EXPECT_EQ(custrel_test::WaitHelper(child), 128 + SIGKILL);
    EXPECT_TRUE(pf::ReleaseMutex(mutex));
    pf::CloseHandle(mutex);
    // Through the lock object: the gate was abandoned too, and both stay usable.
    EXPECT_EQ(gate.Lock(20000), 1);
    EXPECT_EQ(gate.UnLock(), 1);
    EXPECT_EQ(lock.Lock(20000), 1);
    EXPECT_EQ(lock.UnLock(), 1);
  }
}

}  // namespace
