/*
 * Checks the file layer beneath the on-disk stores: where a store's folder lies, how private
 * folders and lock files are made, and how a file is replaced as a whole. Replacement writes a
 * temporary file in the same folder and renames it over the old one, with one hook before the
 * rename and one after it. The tests work in temporary folders and look at modes, names and bytes
 * through plain system calls. Tests of the folder search change environment variables, which
 * scoped guards put back. A last test covers the shared case tables.
 */
#include "foundation/platform/storefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform/casemap.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/xdg.h"
#include "support/text_tools.h"

namespace fs = std::filesystem;
using namespace custrel::platform;

namespace {

// Sets or clears an environment variable for one scope, putting the old value back at the end.
class ScopedEnv {
 public:
  // Keeps the name as a pointer, so it must outlive the guard, as the literals here do. The old
  // value is copied before the change, because setenv and unsetenv may invalidate what getenv
  // returned. A null value clears the variable.
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = std::string(old);
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Guards for the same variable may be nested: they end in reverse order, so each puts back what
  // it found.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  // Empty when the variable was not set, which differs from a variable set to an empty string.
  std::optional<std::string> old_;
};

unsigned ModeOf(const std::string &path) {
  struct stat st {};
  // The mask drops the file type and keeps the permission bits. 0xFFFF lies above 07777, so a
  // failed stat can never pass for a real mode.
  return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0xFFFFu;
}

TEST(StoreFolder, TheVariableThenTheConfigFolderThenHome) {
  ScopedEnv own("CUSTREL_STOREFILE_TEST_DIR", "/somewhere/else");
  // The variable names the folder itself; the leaf is not added to it.
  EXPECT_EQ(StoreFolder("CUSTREL_STOREFILE_TEST_DIR", "leaf"), "/somewhere/else");
  {
    // A variable that is set but empty counts as not set, so the search goes on to the config
    // folder.
    ScopedEnv empty("CUSTREL_STOREFILE_TEST_DIR", "");
    ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(StoreFolder("CUSTREL_STOREFILE_TEST_DIR", "leaf"), "/cfg/custrel/leaf");
  }
  ScopedEnv unset("CUSTREL_STOREFILE_TEST_DIR", nullptr);
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "cfg");  // only an absolute path counts
    EXPECT_EQ(StoreFolder("CUSTREL_STOREFILE_TEST_DIR", "registry"),
              "/home/someone/.config/custrel/registry");
  }
  ScopedEnv noXdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(StoreFolder("CUSTREL_STOREFILE_TEST_DIR", "services"),
            "/home/someone/.config/custrel/services");
  ScopedEnv noHome("HOME", nullptr);
  const std::string fallback = StoreFolder("CUSTREL_STOREFILE_TEST_DIR", "eventlog");
  const std::string tail = "/.config/custrel/eventlog";  // below the password database's home
  // Makes sure that a home folder stands before the tail, and keeps the subtraction below from
  // wrapping. Only the tail is compared, since the home folder depends on the account that runs
  // the test.
  ASSERT_GT(fallback.size(), tail.size());
  EXPECT_EQ(fallback.substr(fallback.size() - tail.size()), tail) << fallback;
  EXPECT_EQ(fallback[0], '/') << fallback;
}

TEST(StoreFiles, PrivateFoldersAreMadeFromTheTopDown) {
  custrel_test::TextTempFolder tmp("custrel_store");
  ASSERT_TRUE(tmp.ok());
  const std::string deep = tmp.File("a/b/c");
  EXPECT_EQ(MakePrivateFolders(deep), ERROR_SUCCESS);
  EXPECT_EQ(ModeOf(tmp.File("a")), 0700u);
  EXPECT_EQ(ModeOf(tmp.File("a/b")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_EQ(MakePrivateFolders(deep + "/"), ERROR_SUCCESS);  // there already

  ASSERT_TRUE(custrel_test::WriteBytes(tmp.File("file"), "x"));
  EXPECT_EQ(MakePrivateFolders(tmp.File("file")), ERROR_PATH_NOT_FOUND);
  // Only a failure is required here, not a certain code; the next line checks that nothing was
  // made.
  EXPECT_NE(MakePrivateFolders(tmp.File("file/below")), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(tmp.File("file/below")));
}

TEST(StoreFiles, LockReadWriteAndTemporaryFiles) {
  custrel_test::TextTempFolder tmp("custrel_store");
  ASSERT_TRUE(tmp.ok());
  DWORD error = ERROR_SUCCESS;
  const int lock = OpenLockFile(tmp.File("x.lock"), &error);
  ASSERT_GE(lock, 0) << error;
  EXPECT_EQ(ModeOf(tmp.File("x.lock")), 0600u);
  // Close-on-exec keeps a program started by this process from inheriting the lock file's
  // descriptor.
  EXPECT_EQ(::fcntl(lock, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(LockExclusive(lock), ERROR_SUCCESS);
  ::close(lock);
  // A missing folder is reported, not created: making folders is left to MakePrivateFolders.
  EXPECT_LT(OpenLockFile(tmp.File("missing/x.lock"), &error), 0);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

  // Two temporary files beside one path never share a name.
  std::string first, second;
  // The first file still exists when the second is asked for, so the second call has to find
  // another name.
  const int a = CreateTempBeside(tmp.File("table"), first, &error);
  const int b = CreateTempBeside(tmp.File("table"), second, &error);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.compare(0, tmp.File("table.tmp.").size(), tmp.File("table.tmp.")), 0) << first;
  EXPECT_EQ(ModeOf(first), 0600u);

  std::string bytes(200000, '\0');
  // i * 7 repeats every 256 bytes; the shifted part adds one for every 2048, reaching 97 at the
  // end of the 200000 bytes. Each stretch therefore differs, and a piece written twice, dropped or
  // misplaced is noticed.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + (i >> 11));
  EXPECT_EQ(WriteFully(a, bytes.data(), bytes.size()), 0);
  ::close(a);
  ::close(b);
  EXPECT_EQ(custrel_test::ReadBytes(first), bytes);

  const int in = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  // Filled beforehand to show that ReadToEnd replaces the content and does not append to it.
  std::string back = "left over";
  EXPECT_EQ(ReadToEnd(in, back), 0);
  ::close(in);
  EXPECT_EQ(back, bytes);

  EXPECT_LT(CreateTempBeside(tmp.File("missing/table"), first, &error), 0);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}

// The names in a folder, sorted.
std::vector<std::string> NamesIn(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory is listed in no set order, so the names are sorted to compare them with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StoreFiles, ReplacingAFileIsWholeOrNotAtAll) {
  custrel_test::TextTempFolder tmp("custrel_store");
  ASSERT_TRUE(tmp.ok());
  const std::string path = tmp.File("table");
  custrel_test::WriteBytes(path, "old");

  // A hook that fails before the rename leaves the old file and no temporary file behind.
  int seenBefore = -1;
  bool renamed = false;
  const auto full = [&](int fd) {
    // Starts as -1, which is no descriptor, so a value of 0 or more proves that the hook ran with
    // the new file open. The errno value it returns stops the replacement and is turned into the
    // matching error code.
    seenBefore = fd;
    return ENOSPC;
  };
  EXPECT_EQ(ReplaceFileWith(path, tmp.path(), "new", full, [&](int) { renamed = true; }),
            DWORD(ERROR_DISK_FULL));
  EXPECT_GE(seenBefore, 0);
  EXPECT_FALSE(renamed);
  EXPECT_EQ(custrel_test::ReadBytes(path), "old");
  EXPECT_EQ(NamesIn(tmp.path()), std::vector<std::string>{"table"});

  // An I/O error reads as a write that could not be made.
  EXPECT_EQ(ReplaceFileWith(path, tmp.path(), "new", [](int) { return EIO; }),
            DWORD(ERROR_CANTWRITE));
  EXPECT_EQ(custrel_test::ReadBytes(path), "old");

  // Success: the new content under the old name, private, and the descriptor of the new file
  // handed to the hook after the rename.
  struct stat after {};
  // The first hook may be empty. The second keeps the status of the open file, so that its inode
  // can be compared with the one found under the path.
  EXPECT_EQ(ReplaceFileWith(path, tmp.path(), "new", {}, [&](int fd) { ::fstat(fd, &after); }),
            DWORD(ERROR_SUCCESS));
  EXPECT_EQ(custrel_test::ReadBytes(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u);
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  // Equal inodes show that the descriptor belongs to the file now under the name, not to the one
  // it replaced.
  EXPECT_EQ(after.st_ino, now.st_ino);
  EXPECT_EQ(NamesIn(tmp.path()), std::vector<std::string>{"table"});

  // A folder that does not exist fails before anything is written.
  EXPECT_EQ(ReplaceFileWith(tmp.File("missing/table"), tmp.File("missing"), "new"),
            DWORD(ERROR_FILE_NOT_FOUND));
}

TEST(CaseTables, OneSharedCopyAndUpperCasedText) {
  // Compares the addresses, not the contents: both calls must return the same table.
  EXPECT_EQ(UpperCaseTable(), UpperCaseTable());
  EXPECT_EQ(UpperCaseTable()[u'a'], u'A');
  EXPECT_EQ(LowerCaseTable()[u'Z'], u'z');
  EXPECT_EQ(UpperCaseTable()[0xD800], char16_t(0xD800));  // surrogate halves stay
  // Characters without an upper case, such as the backslash, the underscore and the digit, stay as
  // they are.
  EXPECT_EQ(UpperCased(u"Software\\Test_1"), u"SOFTWARE\\TEST_1");
  EXPECT_EQ(UpperCased(u""), u"");
}

}  // namespace
