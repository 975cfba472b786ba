/*
 * Exercises a file-backed registry through the Win32-style Reg* calls, from plain value queries up
 * to several processes writing at once. Each test gets its own folder through
 * CUSTREL_REGISTRY_DIR, and RegistryStoreReset drops what the process remembers, so that a later
 * read has to come from the file. The fixture's small wrappers create keys and move DWORD values,
 * while the tests call the Reg* functions directly where status codes or sizes matter. Two tests
 * run python3 scripts that read or build the store's file without its code. The helper bodies run
 * in child processes and work on the same file as the test that starts them.
 */
#include "foundation/platform/stores/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "support/helper_process.h"
#include "support/text_tools.h"

namespace fs = std::filesystem;
using namespace custrel::platform;

namespace {

using custrel_test::ReadBytes;
using custrel_test::WriteBytes;

// A private store folder for each test, made with mkdtemp and removed at the end.
class RegistryStore : public ::testing::Test {
 protected:
  // The variable is set before the reset, so that the first registry call of the test starts with
  // nothing remembered and with this test's folder.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    top_ = tmp_.path();
    // Neither "store" nor "registry" exists yet, which lets a test check the permissions of both
    // levels that the store creates.
    dir_ = top_ + "/store/registry";  // made by the store on its first write
    setenv("CUSTREL_REGISTRY_DIR", dir_.c_str(), 1);
    RegistryStoreReset();
  }
  void TearDown() override {
    RegistryStoreReset();
    unsetenv("CUSTREL_REGISTRY_DIR");
  }

  // Failure is only recorded with EXPECT, because ASSERT cannot be used in a function that returns
  // a value. The caller owns the returned handle and closes it.
  HKEY Create(HKEY root, const char16_t *path, DWORD *disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, u"", 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
              ERROR_SUCCESS);
    return key;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on. The 4 is the size of a
  // DWORD in bytes.
  void SetDword(HKEY key, const char16_t *name, DWORD v) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), 4),
              ERROR_SUCCESS);
  }
  // A failed query leaves v at 0, so a missing value and a stored 0 look alike. Callers that must
  // tell them apart pass status.
  DWORD GetDword(HKEY key, const char16_t *name, LONG *status = nullptr) {
    DWORD v = 0, size = 4, type = 0;
    LONG st = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
    if (status) *status = st;
    return v;
  }

  // Destroyed after TearDown has run, so the folder still exists during the last reset.
  custrel_test::TextTempFolder tmp_{"custrel_reg"};
  std::string top_;
  std::string dir_;
};

TEST_F(RegistryStore, QueryFollowsTheSizeProtocol) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Test");
  const BYTE blob[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(RegSetValueExW(key, u"Blob", 0, REG_BINARY, blob, sizeof(blob)), ERROR_SUCCESS);

  // With no data buffer the call reports just the type and the size, and succeeds. The lower-case
  // name also shows that values are found without regard to case.
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"blob", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 10u);

  BYTE buf[16] = {};
  // The size is read and written: 4 goes in as the room in buf, and 10 comes out as the room
  // needed.
  size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(buf[0], 0);  // nothing copied into a buffer that is too small

  // The failed call left 10 in size, so the real capacity is put back before the next try.
  size = sizeof(buf);
  EXPECT_EQ(RegQueryValueExW(key, u"BLOB", nullptr, &type, buf, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(std::memcmp(buf, blob, 10), 0);

  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);
  // A data buffer without a size pointer is refused, as the call could not know how much room
  // there is.
  EXPECT_EQ(RegQueryValueExW(key, u"Blob", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);

  // The default value has the empty name; a null name means the same.
  SetDword(key, nullptr, 77);
  EXPECT_EQ(GetDword(key, u""), 77u);

  // Overwriting keeps the value's place and takes the new type and size.
  ASSERT_EQ(RegSetValueExW(key, u"BLOB", 0, REG_SZ, reinterpret_cast<const BYTE *>(u"x"), 4),
            ERROR_SUCCESS);
  // Enumeration shows what a query by name cannot: the position of a value and the spelling it is
  // stored under.
  char16_t name[32];
  DWORD nameSize = 32;
  size = sizeof(buf);
  EXPECT_EQ(RegEnumValueW(key, 0, name, &nameSize, nullptr, &type, buf, &size), ERROR_SUCCESS);
  // The last write said "BLOB", yet the first spelling stays. The value is still at index 0, ahead
  // of the default value that was added after it.
  EXPECT_EQ(std::u16string(name), u"Blob");
  EXPECT_EQ(type, REG_SZ);
  // One letter and its terminating zero are two UTF-16 units, which makes 4 bytes.
  EXPECT_EQ(size, 4u);
  RegCloseKey(key);
}

TEST_F(RegistryStore, KeysAreFoundWithoutCaseAndKeepTheirCase) {
  DWORD disposition = 0;
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brunvik\\Dravonel", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  // Another case and a trailing backslash still lead to the key made above, so the disposition
  // says opened and not created.
  key = Create(HKEY_LOCAL_MACHINE, u"software\\BRUNVIK\\dravonel\\", &disposition);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);

  // Dravonel already lies under this key from the first step, so the enumeration below has five
  // names although four are added here.
  HKEY parent = Create(HKEY_LOCAL_MACHINE, u"Software\\Brunvik");
  for (const char16_t *n : {u"zeta", u"Alpha", u"\u00c9cole", u"beta"})
    RegCloseKey(Create(parent, n));
  HKEY again = Create(parent, u"\u00e9COLE", &disposition);  // Latin letters fold too
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(again);

  std::vector<std::u16string> names;
  char16_t name[64];
  // The index grows until the store answers ERROR_NO_MORE_ITEMS; any other failure ends the test
  // instead of looping on.
  for (DWORD i = 0;; ++i) {
    LONG st = RegEnumKeyW(parent, i, name, 64);
    if (st == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(st, ERROR_SUCCESS);
    names.push_back(name);
  }
  // Names come sorted without regard to case, not in order of creation: "beta" stands before
  // "Dravonel". The accented name comes last because its first letter lies above the ASCII range.
  EXPECT_EQ(names,
            (std::vector<std::u16string>{u"Alpha", u"beta", u"Dravonel", u"zeta", u"\u00c9cole"}));

  DWORD size = 5;  // "Alpha" needs 6 with its zero
  EXPECT_EQ(RegEnumKeyExW(parent, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  // The size going in counts the terminating zero, the size coming out does not: 6 units of room
  // are enough for "Alpha", and 5 is reported.
  size = 6;
  EXPECT_EQ(RegEnumKeyExW(parent, 0, name, &size, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);

  // Open through other case; bad paths.
  HKEY opened = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\brunvik\\ALPHA", 0, KEY_READ, &opened),
            ERROR_SUCCESS);
  RegCloseKey(opened);
  // A non-null value is put in first, so that the null check below proves that a failed open
  // clears the result.
  opened = HKEY(parent);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Nothing", 0, KEY_READ, &opened),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(opened, nullptr);
  // A leading backslash, and below it an empty part between two backslashes, are malformed paths,
  // reported differently from a well-formed path that leads to no key.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\Software", 0, KEY_READ, &opened),
            ERROR_BAD_PATHNAME);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\\\Brunvik", 0, KEY_READ, &opened),
            ERROR_BAD_PATHNAME);
  // The roots are separate stores.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Brunvik", 0, KEY_READ, &opened),
            ERROR_FILE_NOT_FOUND);
  // This predefined root is not served by the store, so it is refused as a handle before any path
  // matters.
  EXPECT_EQ(RegOpenKeyExW(HKEY_PERFORMANCE_DATA, u"x", 0, KEY_READ, &opened), ERROR_INVALID_HANDLE);
  RegCloseKey(parent);
}

TEST_F(RegistryStore, HandlesRightsAndDeletedKeys) {
  HKEY parent = Create(HKEY_CURRENT_USER, u"A");
  HKEY child = Create(parent, u"B");
  SetDword(child, u"v", 5);

  // The second handle to the same key has read rights only. Rights belong to the handle: child can
  // still write where reader cannot.
  HKEY reader = nullptr;
  ASSERT_EQ(RegOpenKeyExW(parent, u"b", 0, KEY_READ, &reader), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(reader, u"V"), 5u);
  DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(reader, u"w", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4),
            ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  // Asking for no more than KEY_READ on the new key does not help, since creating a subkey needs
  // rights on the parent handle.
  EXPECT_EQ(RegCreateKeyExW(reader, u"New", 0, u"", 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);

  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"A"), ERROR_ACCESS_DENIED);  // it has a subkey
  EXPECT_EQ(RegDeleteKeyW(parent, u"Nothing"), ERROR_FILE_NOT_FOUND);
  // The key goes although child and reader are still open on it; the steps below check what such
  // handles answer.
  EXPECT_EQ(RegDeleteKeyW(parent, u"B"), ERROR_SUCCESS);

  LONG st = 0;
  GetDword(reader, u"v", &st);
  EXPECT_EQ(st, ERROR_KEY_DELETED);
  EXPECT_EQ(RegSetValueExW(child, u"w", 0, REG_DWORD, reinterpret_cast<BYTE *>(&one), 4),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCreateKeyExW(child, u"C", 0, u"", 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
            ERROR_KEY_DELETED);
  // Closing still works on a handle whose key is deleted. The second close fails because the
  // handle itself is gone by then.
  EXPECT_EQ(RegCloseKey(reader), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(reader), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
  // Once closed, the handle is reported as invalid and no longer as belonging to a deleted key.
  GetDword(reader, u"v", &st);
  EXPECT_EQ(st, ERROR_INVALID_HANDLE);

  // A key of the same name made again is a new key, not the deleted one.
  child = Create(parent, u"B");
  // The old B held v = 5. Finding no v here shows that the new key did not inherit the deleted
  // one's values.
  GetDword(child, u"v", &st);
  EXPECT_EQ(st, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteValueW(child, u"v"), ERROR_FILE_NOT_FOUND);
  SetDword(child, u"v", 6);
  EXPECT_EQ(RegDeleteValueW(child, u"V"), ERROR_SUCCESS);
  GetDword(child, u"v", &st);
  EXPECT_EQ(st, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(child, u""), ERROR_SUCCESS);  // the handle's own key
  // An empty path on a predefined root would mean the whole root, and that is refused.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
  RegCloseKey(child);
  RegCloseKey(parent);
}

// Follows one value from an untouched folder to the file and back, then swaps the file behind the
// store's back.
TEST_F(RegistryStore, ChangesLiveInPrivateFilesWrittenWhole) {
  EXPECT_FALSE(fs::exists(dir_));  // reading makes nothing
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(dir_));

  key = Create(HKEY_CURRENT_USER, u"Software\\Keep");
  SetDword(key, u"n", 42);
  RegCloseKey(key);
  // The path is asked from the store, so the test does not depend on how the file of a root is
  // named.
  std::string file = RegistryStoreFilePath(HKEY_CURRENT_USER);
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(dir_));
  // Only the owner may read and write the file. The mask leaves just the permission bits to
  // compare, without the set-id and sticky bits.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
  // The parent folder was made by the same first write and must be as private as the folder inside
  // it.
  EXPECT_EQ(fs::status(top_ + "/store").permissions() & fs::perms::all, fs::perms::owner_all);
  for (auto &entry : fs::directory_iterator(dir_))  // no temporary file is left behind
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

  // Forget the memory: the value comes back from the file.
  RegistryStoreReset();
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\keep", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(key, u"N"), 42u);
  // These bytes hold n = 42. The next write makes it 43, and putting the bytes back must make it
  // 42 again.
  const std::string saved = ReadBytes(file);
  SetDword(key = Create(HKEY_CURRENT_USER, u"Software\\Keep"), u"n", 43);
  RegCloseKey(key);

  // A file put in place by other means is seen when a key is next opened.
  WriteBytes(file + ".by-hand", saved);
  fs::rename(file + ".by-hand", file);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Keep", 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(key, u"n"), 42u);
  RegCloseKey(key);
}

// An outside reader and writer of the file format: python3 checks the CRC-32 of what we wrote and
// finds the value, and writes a file of its own that the store reads.
TEST_F(RegistryStore, FileFormatAgreesWithAnIndependentReader) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Soft");
  // 0x2A is the 42 that the script looks for, stored with type 4, REG_DWORD.
  SetDword(key, u"Answer", 0x2A);
  RegCloseKey(key);
  std::string file = RegistryStoreFilePath(HKEY_CURRENT_USER);
  std::string script = top_ + "/fmt.py";
  // The script states the layout: a version line, an 8-byte little-endian payload length, the
  // payload and its 4-byte CRC-32. A key is its name, a value count with the values, then a subkey
  // count with the subkeys nested in the same form; the root's name is empty. Name lengths count
  // UTF-16 units, so the bytes taken are twice that. Changing the store's format means changing
  // this script too.
  WriteBytes(script,
             "import struct, sys, zlib\n"
             "VER = b'CUSTREL REGISTRY STORE 1\\n'\n"
             "def name(b, p):\n"
             "    n, = struct.unpack_from('<I', b, p); p += 4\n"
             "    return b[p:p + 2 * n].decode('utf-16-le'), p + 2 * n\n"
             "def key(b, p):\n"
             "    k, p = name(b, p); vals = {}; subs = {}\n"
             "    n, = struct.unpack_from('<I', b, p); p += 4\n"
             "    for _ in range(n):\n"
             "        v, p = name(b, p); t, s = struct.unpack_from('<II', b, p); p += 8\n"
             "        vals[v] = (t, b[p:p + s]); p += s\n"
             "    n, = struct.unpack_from('<I', b, p); p += 4\n"
             "    for _ in range(n):\n"
             "        (k2, v2, s2), p = key(b, p); subs[k2] = (v2, s2)\n"
             "    return (k, vals, subs), p\n"
             "def enc(s):\n"
             "    return struct.pack('<I', len(s)) + s.encode('utf-16-le')\n"
             "data = open(sys.argv[1], 'rb').read()\n"
             "assert data.startswith(VER)\n"
             "L, = struct.unpack_from('<Q', data, len(VER))\n"
             "payload = data[len(VER) + 8:len(VER) + 8 + L]\n"
             "assert len(data) == len(VER) + 12 + L\n"
             "assert struct.unpack_from('<I', data, len(VER) + 8 + L)[0] == zlib.crc32(payload)\n"
             "(root, p) = key(payload, 0)\n"
             "assert p == len(payload)\n"
             "assert root[2]['Soft'][0]['Answer'] == (4, struct.pack('<I', 42))\n"
             "text = 'h\\u00e9llo\\0'.encode('utf-16-le')\n"
             "val = enc('Greeting') + struct.pack('<II', 1, len(text)) + text\n"
             "sub = enc('Made') + struct.pack('<I', 1) + val + struct.pack('<I', 0)\n"
             "pl = enc('') + struct.pack('<I', 0) + struct.pack('<I', 1) + sub\n"
             "open(sys.argv[2], 'wb').write(VER + struct.pack('<Q', len(pl)) + pl + "
             "struct.pack('<I', zlib.crc32(pl)))\n");
  // Nothing has touched this root yet, so what is read from it below can only come from the
  // script's file. The folder already exists thanks to the write above.
  std::string other = RegistryStoreFilePath(HKEY_USERS);
  std::string cmd = "python3 '" + script + "' '" + file + "' '" + other + "'";
  // A failed assert in the script gives a non-zero exit status, which fails the test here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"made", 0, KEY_READ, &key), ERROR_SUCCESS);
  // "héllo" with its zero takes 12 bytes, well within the 32 of the buffer.
  char16_t text[16] = {};
  DWORD size = sizeof(text), type = 0;
  EXPECT_EQ(
      RegQueryValueExW(key, u"greeting", nullptr, &type, reinterpret_cast<BYTE *>(text), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(text), u"h\u00e9llo");
  RegCloseKey(key);
}

TEST_F(RegistryStore, DamagedFileIsKeptAsideAndReported) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"Software\\Data");
  SetDword(key, u"n", 1);
  RegCloseKey(key);
  const std::string file = RegistryStoreFilePath(HKEY_LOCAL_MACHINE);
  const std::string good = ReadBytes(file);
  // The fixed parts alone take 37 bytes, 25 for the version line and 12 for length and checksum.
  // The size must be known to suffice before the positions below are used.
  ASSERT_GT(good.size(), 40u);

  std::string flipped = good;
  // The last 4 bytes are the checksum and the 4 before them are the subkey count of "Data". Its
  // lowest byte turns from 0 to 1.
  flipped[flipped.size() - 8] ^= 0x01;  // inside the payload: the checksum no longer holds
  std::string badVersion = good;
  // Index 23 is the digit at the end of "CUSTREL REGISTRY STORE 1", just before the line break.
  badVersion[23] = '9';
  // In order: cut off inside the checksum, a flipped bit, an unknown version, a byte too many, no
  // header at all, and an empty file.
  const std::vector<std::string> damages = {
      good.substr(0, good.size() - 3), flipped,      badVersion, good + "x",
      std::string("garbage"),          std::string()};
  int round = 0;
  for (const std::string &bad : damages) {
    SCOPED_TRACE(round);
    // The previous round left a file with n = 2, so each round starts again from the good bytes
    // and opens its handle on them.
    WriteBytes(file, good);
    RegistryStoreReset();
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Data", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);

    // The handle stays open while its file is damaged and the memory dropped, so its next use has
    // to read the bad bytes.
    WriteBytes(file, bad);
    RegistryStoreReset();
    LONG st = 0;
    // The first call after the damage reports it. The second call, below, already works on the new
    // empty root.
    GetDword(key, u"n", &st);
    EXPECT_EQ(st, ERROR_REGISTRY_CORRUPT);
    // Round 0 expects ".corrupt", round 1 ".corrupt.2" and round 5 ".corrupt.6".
    std::string aside = file + ".corrupt" + (round ? "." + std::to_string(round + 1) : "");
    EXPECT_EQ(ReadBytes(aside), bad);  // kept as it was, and earlier copies not replaced
    EXPECT_FALSE(fs::exists(file));

    // The root starts empty: the old key is gone and new writes make a sound file.
    GetDword(key, u"n", &st);
    EXPECT_EQ(st, ERROR_KEY_DELETED);
    RegCloseKey(key);
    key = Create(HKEY_LOCAL_MACHINE, u"Software\\Data");
    SetDword(key, u"n", 2);
    RegCloseKey(key);
    // Without this reset the 2 could come from memory and would not prove that the new file can be
    // read.
    RegistryStoreReset();
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Data", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(GetDword(key, u"n"), 2u);
    RegCloseKey(key);
    ++round;
  }
  // Six rounds later the first copy still holds the first damage.
  EXPECT_EQ(ReadBytes(file + ".corrupt"), damages[0]);
}

TEST_F(RegistryStore, WellFormedFileWithDuplicateNamesIsDamaged) {
  std::string file = RegistryStoreFilePath(HKEY_CURRENT_USER);
  // No registry call has written yet, so the folder for the script's output has to be made by
  // hand.
  fs::create_directories(dir_);
  std::string script = top_ + "/dup.py";
  // Each leaf is a name followed by two zero counts, for no values and no subkeys. Length and
  // checksum are right, so the fault left to find is that "Same" and "SAME" are one name when case
  // is ignored.
  WriteBytes(
      script,
      "import struct, sys, zlib\n"
      "def enc(s): return struct.pack('<I', len(s)) + s.encode('utf-16-le')\n"
      "leaf = lambda n: enc(n) + struct.pack('<II', 0, 0)\n"
      "pl = enc('') + struct.pack('<I', 0) + struct.pack('<I', 2) + leaf('Same') + leaf('SAME')\n"
      "open(sys.argv[1], 'wb').write(b'CUSTREL REGISTRY STORE 1\\n' + struct.pack('<Q', len(pl)) + "
      "pl"
      " + struct.pack('<I', zlib.crc32(pl)))\n");
  ASSERT_EQ(std::system(("python3 '" + script + "' '" + file + "'").c_str()), 0);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Same", 0, KEY_READ, &key), ERROR_REGISTRY_CORRUPT);
  EXPECT_TRUE(fs::exists(file + ".corrupt"));
}

// ---------------------------------------------------------------------------------------------
// Other processes.

CUSTREL_TEST_HELPER(registry_write) {
  // args: key path (UTF-8 ASCII), value name, number
  if (argc < 3) return 2;
  // Arguments start at argv[0], with no program name before them. Widening byte by byte is right
  // for ASCII text only.
  std::u16string path(argv[0], argv[0] + std::strlen(argv[0]));
  std::u16string name(argv[1], argv[1] + std::strlen(argv[1]));
  DWORD v = DWORD(std::strtoul(argv[2], nullptr, 10));
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, u"", 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr))
    return 3;
  // Each step that can fail has its own exit code, so the status seen by the test tells where the
  // helper stopped.
  if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4)) return 4;
  RegCloseKey(key);
  return 0;
}

CUSTREL_TEST_HELPER(registry_delete) {
  if (argc < 1) return 2;
  std::u16string path(argv[0], argv[0] + std::strlen(argv[0]));
  // Returns 3 for any failure; a test that expects 0 therefore also proves that the key was there.
  return RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()) == ERROR_SUCCESS ? 0 : 3;
}

CUSTREL_TEST_HELPER(registry_many) {
  // Writes values prefix0..prefixN-1 into "Shared", one call each.
  if (argc < 2) return 2;
  int count = std::atoi(argv[1]);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Shared", 0, u"", 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr))
    return 3;
  // One handle stays open over all the writes, so each write has to take in what other processes
  // saved since the last one.
  for (int i = 0; i < count; ++i) {
    std::string n = std::string(argv[0]) + std::to_string(i);
    std::u16string name(n.begin(), n.end());
    DWORD v = DWORD(i);
    if (RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE *>(&v), 4)) return 4;
  }
  RegCloseKey(key);
  return 0;
}

TEST_F(RegistryStore, AnotherProcessSeesChangesAndOpenHandlesFollow) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Shared");
  SetDword(key, u"n", 1);
  HKEY held = Create(HKEY_CURRENT_USER, u"Software\\Gone");

  // The helper reads our file and writes into it; our open handle sees its value.
  ASSERT_EQ(custrel_test::RunHelper("registry_write", {"SOFTWARE\\SHARED", "m", "7"}), 0);
  // The handle was opened before the helper ran. Reading n as well shows that the helper added to
  // the file and did not replace its content.
  EXPECT_EQ(GetDword(key, u"m"), 7u);
  EXPECT_EQ(GetDword(key, u"n"), 1u);
  // A second change to the same value shows that the handle keeps following the file, not just the
  // first time.
  ASSERT_EQ(custrel_test::RunHelper("registry_write", {"Software\\Shared", "m", "8"}), 0);
  EXPECT_EQ(GetDword(key, u"m"), 8u);

  // A key that the other process deleted is deleted here too.
  ASSERT_EQ(custrel_test::RunHelper("registry_delete", {"Software\\Gone"}), 0);
  LONG st = 0;
  GetDword(held, u"x", &st);
  EXPECT_EQ(st, ERROR_KEY_DELETED);
  RegCloseKey(held);
  RegCloseKey(key);
}

TEST_F(RegistryStore, WritersInSeveralProcessesLoseNothing) {
  HKEY key = Create(HKEY_CURRENT_USER, u"Shared");
  // Both helpers and this process write 40 values each into one key. A writer that saved a state
  // read before another's save would drop that other's value.
  pid_t a = custrel_test::StartHelper("registry_many", {"a", "40"});
  pid_t b = custrel_test::StartHelper("registry_many", {"b", "40"});
  for (DWORD i = 0; i < 40; ++i) {
    std::string n = "c" + std::to_string(i);
    SetDword(key, std::u16string(n.begin(), n.end()).c_str(), i);
  }
  // Both writers must have finished before the check, or values still to come would count as lost.
  ASSERT_EQ(custrel_test::WaitHelper(a), 0);
  ASSERT_EQ(custrel_test::WaitHelper(b), 0);
  for (const char *prefix : {"a", "b", "c"}) {
    for (DWORD i = 0; i < 40; ++i) {
      std::string n = prefix + std::to_string(i);
      LONG st = 0;
      // The status is checked as well, because a lost value with i = 0 would read as 0 and pass
      // the comparison.
      EXPECT_EQ(GetDword(key, std::u16string(n.begin(), n.end()).c_str(), &st), i) << n;
      EXPECT_EQ(st, ERROR_SUCCESS) << n;
    }
  }
  RegCloseKey(key);
}

TEST_F(RegistryStore, ThreadsShareOneStore) {
  HKEY top = Create(HKEY_CURRENT_USER, u"Threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, since the loop changes it while the threads start. The fixture
    // outlives them, as they are joined before the test ends.
    threads.emplace_back([this, t] {
      std::u16string name = u"T" + std::u16string(1, char16_t(u'0' + t));
      HKEY key = Create(HKEY_CURRENT_USER, (u"Threads\\" + name).c_str());
      for (DWORD i = 0; i < 25; ++i) {
        // i runs from 0 to 24, giving the names "va" to "vy".
        std::u16string v = u"v" + std::u16string(1, char16_t(u'a' + i));
        // Each thread has its own range, 300 to 324 for t = 3, so a value that landed in another
        // thread's key would show.
        SetDword(key, v.c_str(), i + 100 * DWORD(t));
        EXPECT_EQ(GetDword(key, v.c_str()), i + 100 * DWORD(t));
        char16_t sub[8];
        // The result does not matter; the call mixes enumeration of the root with the other
        // threads' writes.
        RegEnumKeyW(HKEY_CURRENT_USER, 0, sub, 8);
      }
      RegCloseKey(key);
    });
  }
  for (auto &th : threads) th.join();
  RegistryStoreReset();  // and all of it reached the file
  for (int t = 0; t < 4; ++t) {
    HKEY key = nullptr;
    std::u16string path = u"Threads\\T" + std::u16string(1, char16_t(u'0' + t));
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    // "vy" is the last value each thread wrote: 24 for thread 0 and 324 for thread 3.
    EXPECT_EQ(GetDword(key, u"vy"), 24u + 100 * DWORD(t));
    RegCloseKey(key);
  }
  RegCloseKey(top);
}

}  // namespace
