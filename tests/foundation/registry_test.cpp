/*
 * Exercises the registry helpers and two key-opening classes against a store whose folder the
 * fixture names through an environment variable. The fixture hands each test an open, writable
 * key. Tests write through one helper, read back through another, and turn to the platform calls
 * for what the helpers don't report: stored types, last errors and whether a handle is still open.
 * Closing a handle a second time must fail, which is how the tests prove that a helper or
 * destructor has already closed it.
 */
#include "foundation/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/registry.h"
#include "support/text_tools.h"

namespace pf = custrel::platform;

namespace {

class Registry : public ::testing::Test {
 protected:
  // The variable is set before the reset and the first open, so the key is made in this test's own
  // folder. Mode 3 creates the key if it is absent.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    setenv("CUSTREL_REGISTRY_DIR", dir_.c_str(), 1);
    pf::RegistryStoreReset();
    ASSERT_EQ(ruOpenKey(HKEY_CURRENT_USER, u"Software\\Test", &key_, 3, KEY_ALL_ACCESS), 1);
  }
  // Runs even when SetUp stopped at a failed assertion, hence the check for a key that was never
  // opened.
  void TearDown() override {
    if (key_) pf::RegCloseKey(key_);
    pf::RegistryStoreReset();
    unsetenv("CUSTREL_REGISTRY_DIR");
  }
  // Passing no data buffer asks for the type and byte count alone, so the value's length need not
  // be known beforehand.
  DWORD TypeOf(const char16_t *name, DWORD *size = nullptr) {
    DWORD type = 0, bytes = 0;
    EXPECT_EQ(pf::RegQueryValueExW(key_, name, nullptr, &type, nullptr, &bytes), pf::ERROR_SUCCESS);
    if (size) *size = bytes;
    return type;
  }

  // Outlives TearDown, so the folder is still there while the key is closed and the store reset.
  custrel_test::TextTempFolder tmp_{"custrel_ru"};
  std::string dir_;
  HKEY key_ = nullptr;
};

TEST_F(Registry, OpenKeyModes) {
  HKEY key = nullptr;
  // Mode 2 opens existing keys only, while mode 3 below creates the same missing one.
  EXPECT_EQ(ruOpenKey(HKEY_CURRENT_USER, u"Software\\Missing", &key, 2, KEY_READ), 0);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(ruOpenKey(HKEY_CURRENT_USER, u"Software\\Missing", &key, 3, KEY_ALL_ACCESS), 1);
  ASSERT_NE(key, nullptr);

  // A key held in the in/out handle is closed first, also when the new one cannot be opened.
  HKEY old = key;
  EXPECT_EQ(ruOpenKey(HKEY_CURRENT_USER, u"Software\\Nowhere", &key, 2, KEY_READ), 0);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(pf::RegCloseKey(old), pf::ERROR_INVALID_HANDLE);

  // Succeeds only because key names are matched without regard to case.
  EXPECT_EQ(ruOpenKey(HKEY_CURRENT_USER, u"software\\MISSING", &key, 2, KEY_READ), 1);
  old = key;
  EXPECT_EQ(ruOpenKey(HKEY_CURRENT_USER, u"Software\\Test", &key, 2, KEY_READ), 1);
  EXPECT_EQ(pf::RegCloseKey(old), pf::ERROR_INVALID_HANDLE);
  EXPECT_EQ(pf::RegCloseKey(key), pf::ERROR_SUCCESS);
  EXPECT_EQ(ruOpenKey(HKEY_CURRENT_USER, u"x", nullptr, 3, KEY_READ), 0);
}

TEST_F(Registry, GetValueAsText) {
  char16_t buf[64];
  ASSERT_EQ(ruSetIntValue(key_, u"Number", 1234), 1);
  EXPECT_EQ(ruGetValue(key_, u"number", buf, sizeof(buf)), 1);
  EXPECT_EQ(std::u16string(buf), u"1234");

  ASSERT_EQ(ruSetValue(key_, u"Text", u"abcdefgh"), 1);
  DWORD size = 0;
  EXPECT_EQ(TypeOf(u"Text", &size), REG_SZ);
  EXPECT_EQ(size, 18u);  // with the terminating zero
  EXPECT_EQ(ruGetValue(key_, u"Text", buf, sizeof(buf)), 1);
  EXPECT_EQ(std::u16string(buf), u"abcdefgh");

  // Cleared so that the error checked below must come from the failing read.
  pf::SetLastError(0);
  EXPECT_EQ(ruGetValue(key_, u"Missing", buf, sizeof(buf)), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_FILE_NOT_FOUND);

  // Only size - 2 bytes are offered: 8 characters do not fit in 10 bytes.
  EXPECT_EQ(ruGetValue(key_, u"Text", buf, 10), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_MORE_DATA);
  // 20 bytes less the 2 held back leave 18, exactly the 8 characters and their zero.
  EXPECT_EQ(ruGetValue(key_, u"Text", buf, 20), 1);
  EXPECT_EQ(std::u16string(buf), u"abcdefgh");

  // Nothing is left once 2 bytes are held back, and this gets a different error from a text that
  // is merely too long.
  EXPECT_EQ(ruGetValue(key_, u"Text", buf, 2), 0);
  EXPECT_EQ(pf::GetLastError(), pf::ERROR_NOT_ENOUGH_MEMORY);

  // A string stored without its zero still comes back terminated.
  ASSERT_EQ(ruSetDataValue(key_, u"Bare", u"xyz", REG_SZ, 6), 1);
  // Filled with a visible character so that the terminator has to come from the call, not from
  // earlier contents.
  std::fill(std::begin(buf), std::end(buf), u'?');
  EXPECT_EQ(ruGetValue(key_, u"Bare", buf, 8), 1);
  EXPECT_EQ(std::u16string(buf), u"xyz");
}

// The decimal text of a number never goes past the caller's buffer.
TEST_F(Registry, GetValueNumberTextStaysInsideTheBuffer) {
  ASSERT_EQ(ruSetIntValue(key_, u"Big", 4294967295u), 1);  // 10 digits: 22 bytes with the zero
  struct Case {
    DWORD bytes;
    int result;
  };
  // 21 bytes is one short, 22 fits exactly, and 23 adds an odd byte that cannot hold a character.
  for (Case c : {Case{6, 0}, Case{12, 0}, Case{21, 0}, Case{22, 1}, Case{23, 1}}) {
    SCOPED_TRACE(c.bytes);
    unsigned char raw[64];
    // The pattern marks untouched bytes; any write beyond the stated size shows up in the loop
    // after the call.
    std::memset(raw, 0xAB, sizeof(raw));
    auto *buf = reinterpret_cast<char16_t *>(raw);
    pf::SetLastError(0);
    EXPECT_EQ(ruGetValue(key_, u"Big", buf, c.bytes), c.result);
    for (size_t i = c.bytes; i < sizeof(raw); ++i) ASSERT_EQ(raw[i], 0xAB) << "byte " << i;
    if (c.result) {
      EXPECT_EQ(std::u16string(buf), u"4294967295");
    } else {
      EXPECT_EQ(pf::GetLastError(), pf::ERROR_MORE_DATA);
      // A failed read leaves zeros throughout the stated size, never the first digits of a number.
      for (size_t i = 0; i < c.bytes; ++i) EXPECT_EQ(raw[i], 0);
    }
  }
}

TEST_F(Registry, GetIntValue) {
  ASSERT_EQ(ruSetValue(key_, u"Count", u"12"), 1);
  EXPECT_EQ(ruGetIntValue(key_, u"Count", 0), 12);
  EXPECT_EQ(TypeOf(u"Count"), REG_SZ);
  // A last argument of 1 returns the old number and stores it plus one as a REG_DWORD: the text 12
  // is returned, then 13 is read.
  EXPECT_EQ(ruGetIntValue(key_, u"count", 1), 12);
  EXPECT_EQ(TypeOf(u"Count"), REG_DWORD);
  EXPECT_EQ(ruGetIntValue(key_, u"Count", 0), 13);

  // A missing value gives -1, and asking for the increment does not create it.
  EXPECT_EQ(ruGetIntValue(key_, u"Missing", 1), -1);
  DWORD type = 0;
  EXPECT_EQ(pf::RegQueryValueExW(key_, u"Missing", nullptr, &type, nullptr, nullptr),
            pf::ERROR_FILE_NOT_FOUND);

  struct Case {
    const char16_t *text;
    DWORD type;
    int number;
  };
  // Leading blanks and a sign are accepted, parsing stops at the first other character, and
  // numbers out of range are clamped to the int limits. Types other than the two plain string ones
  // give 0 here.
  for (Case c :
       {Case{u"  -7abc", REG_SZ, -7}, Case{u"+15", REG_EXPAND_SZ, 15}, Case{u"abc", REG_SZ, 0},
        Case{u"99999999999", REG_SZ, 2147483647}, Case{u"-99999999999", REG_SZ, -2147483647 - 1},
        Case{u"5", REG_BINARY, 0}, Case{u"5", REG_MULTI_SZ, 0}}) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    DWORD bytes = DWORD((std::char_traits<char16_t>::length(c.text) + 1) * 2);
    ASSERT_EQ(ruSetDataValue(key_, u"V", c.text, c.type, bytes), 1);
    EXPECT_EQ(ruGetIntValue(key_, u"V", 0), c.number);
  }
  // 25 digits fill the 50-byte buffer without a zero; a longer text cannot be read.
  ASSERT_EQ(ruSetDataValue(key_, u"V", u"1111111111111111111111111", REG_SZ, 50), 1);
  EXPECT_EQ(ruGetIntValue(key_, u"V", 0), 2147483647);
  // The added zero makes 52 bytes, so the read fails and the increment must leave the stored text
  // alone.
  ASSERT_EQ(ruSetValue(key_, u"V", u"1111111111111111111111111"), 1);
  EXPECT_EQ(ruGetIntValue(key_, u"V", 1), -1);
  EXPECT_EQ(TypeOf(u"V"), REG_SZ);

  ASSERT_EQ(ruSetIntValue(key_, u"W", 0xFFFFFFFFu), 1);
  // Here -1 is the stored number, not a failure; only the next read shows that the increment took
  // place.
  EXPECT_EQ(ruGetIntValue(key_, u"W", 1), -1);
  EXPECT_EQ(ruGetIntValue(key_, u"W", 0), 0);  // the increment wrapped round
}

TEST_F(Registry, EnumerateKeysAndValues) {
  HKEY sub = nullptr;
  for (const char16_t *n : {u"Second", u"first"}) {
    // The second pass closes the handle from the first, so one close after the loop is enough.
    ASSERT_EQ(ruOpenKey(key_, n, &sub, 3, KEY_ALL_ACCESS), 1);
  }
  pf::RegCloseKey(sub);
  char16_t name[16];
  // Made second but listed first: the order is by name ignoring case, as plain character codes
  // would put the capital S first.
  EXPECT_EQ(ruGetKeyName(key_, 0, name, 16), 1);
  EXPECT_EQ(std::u16string(name), u"first");
  EXPECT_EQ(ruGetKeyName(key_, 1, name, 16), 1);
  EXPECT_EQ(std::u16string(name), u"Second");
  EXPECT_EQ(ruGetKeyName(key_, 2, name, 16), 0);
  EXPECT_EQ(ruGetKeyName(key_, 1, name, 6), 0);  // "Second" needs 7

  const BYTE blob[3] = {9, 8, 7};
  ASSERT_EQ(ruSetDataValue(key_, u"Blob", blob, REG_BINARY, 3), 1);
  ASSERT_EQ(ruSetIntValue(key_, u"Num", 3), 1);
  BYTE data[8] = {};
  DWORD dataSize = sizeof(data), type = 0;
  char16_t vname[8];
  EXPECT_EQ(ruGetValueInfo(key_, 0, vname, 8, &type, data, &dataSize), 1);
  EXPECT_EQ(std::u16string(vname), u"Blob");
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::memcmp(data, blob, 3), 0);
  EXPECT_EQ(dataSize, sizeof(data));  // the length read is not given back
  // dataSize can be passed again as it stands, because the call before left it at the full
  // capacity.
  EXPECT_EQ(ruGetValueInfo(key_, 1, vname, 8, &type, data, &dataSize), 1);
  EXPECT_EQ(std::u16string(vname), u"Num");
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(ruGetValueInfo(key_, 2, vname, 8, &type, data, &dataSize), 0);
  EXPECT_EQ(ruGetValueInfo(key_, 0, vname, 4, &type, data, &dataSize), 0);  // "Blob" needs 5
  dataSize = 2;
  EXPECT_EQ(ruGetValueInfo(key_, 0, vname, 8, &type, data, &dataSize), 0);  // data too small
}

TEST_F(Registry, KeyClassesOpenTheirKeysForReading) {
  {
    // With no such keys in the store yet, construction leaves a null handle.
    COracleRegKey missing;
    EXPECT_EQ(static_cast<HKEY>(missing), nullptr);
    CMSSQLRegKey none;
    EXPECT_EQ(none.hKey, nullptr);
  }
  HKEY made = nullptr;
  ASSERT_EQ(ruOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORACLE\\HOME0", &made, 3, KEY_ALL_ACCESS), 1);
  ASSERT_EQ(ruSetValue(made, u"ORACLE_HOME", u"C:\\oracle"), 1);
  // Reusing made closes the HOME0 handle before the second key is opened.
  ASSERT_EQ(ruOpenKey(HKEY_LOCAL_MACHINE,
                      u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\90\\Tools\\ClientSetup", &made,
                      3, KEY_ALL_ACCESS),
            1);
  ASSERT_EQ(ruSetValue(made, u"SQLPath", u"C:\\sql"), 1);
  pf::RegCloseKey(made);

  // Declared outside the block so that the handle's value can be tested after its owner is gone.
  HKEY held = nullptr;
  char16_t buf[32];
  {
    COracleRegKey oracle;
    ASSERT_NE(oracle.hKey, nullptr);
    EXPECT_EQ(ruGetKeyName(oracle, 0, buf, 32), 1);
    EXPECT_EQ(std::u16string(buf), u"HOME0");
    COracleRegKey home(u"home0");
    ASSERT_NE(home.hKey, nullptr);
    EXPECT_EQ(ruGetValue(home, u"ORACLE_HOME", buf, sizeof(buf)), 1);
    EXPECT_EQ(std::u16string(buf), u"C:\\oracle");
    EXPECT_EQ(ruSetValue(home, u"x", u"y"), 0);  // opened for reading only
    CMSSQLRegKey sql;
    EXPECT_EQ(ruGetValue(sql, u"SQLPath", buf, sizeof(buf)), 1);
    EXPECT_EQ(std::u16string(buf), u"C:\\sql");

    // A copy starts empty and assignment keeps the target's own key.
    COracleRegKey copy(home);
    EXPECT_EQ(copy.hKey, nullptr);
    COracleRegKey other(u"Nothing");
    EXPECT_EQ(other.hKey, nullptr);
    oracle = home;
    // If both objects held one handle, each destructor would close it.
    EXPECT_NE(oracle.hKey, home.hKey);
    held = home.hKey;
  }
  EXPECT_EQ(pf::RegCloseKey(held), pf::ERROR_INVALID_HANDLE);  // closed by the destructor
}

}  // namespace
