/*
 * Checks CWinRegistryBackup by running its exports and imports against registry stores kept in a
 * temporary folder, then comparing dumps of the store files that a separate python3 script makes.
 * The fixture shares one settings object, one temporary base and the current store among its
 * helpers: UseStore picks the store, Set fills it and Dump reads it back. Because UseStore
 * switches a process-wide state, a test has to return to its source store before it exports again.
 * The last two tests need no store, so they do without the fixture.
 */
#include "engine/winregistrybackup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "connectors/registryfile.h"
#include "engine/dirinfo.h"
#include "foundation/fileutil.h"
#include "foundation/platform/process.h"
#include "foundation/platform/stores/registry.h"
#include "support/drive_path.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

using custrel_test::ToolPath;

namespace {

class WinRegistryBackupTest : public ::testing::Test {
 protected:
  // The order matters: the folder is checked first because the later steps put files in it, and
  // MakeSettings precedes UseStore, which writes the editor's path through pConfDB.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    custrel_test::MakeSettings();
    UseStore("a");
    // Temporary files of the test's own, so that counting them is safe beside other tests.
    fs::create_directories(tmp_.File("private"));
    pf::SetPrivateTempBase(tmp_.File("private").c_str());
  }
  void TearDown() override {
    // Null drops the base set in SetUp, which would otherwise still point into this test's folder.
    pf::SetPrivateTempBase(nullptr);
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }
  // A registry store of its own in the folder of that name (the editor, a child, inherits it),
  // with the setting that names the editor of the build.
  void UseStore(const std::string &name) {
    custrel_test::UseOwnStores("regbackup", tmp_.File(name));
    pConfDB->SetValue(CWinRegistryBackup::EDITOR_FILE_SETTING,
                      DefaultDrivePath(CUSTREL_REGEDIT_FILE).c_str());
  }
  // The keys and values below the prefix in the store file of HKEY_CURRENT_USER, as python3
  // reads the file by its layout.
  std::string Dump(const std::string &prefix) {
    // The single quotes keep the backslashes of the key path from the shell, so a prefix must not
    // hold a single quote itself.
    int rc = 0;
    const std::string out = RunCommand("python3 '" + ToolPath("regstore_dump.py") + "' '" +
                                           pf::RegistryStoreFilePath(HKEY_CURRENT_USER) +
                                           "' HKEY_CURRENT_USER '" + prefix + "'",
                                       &rc);
    // An EXPECT, as ASSERT needs a function that returns void; a failed dump is reported here and
    // its output is still returned.
    EXPECT_EQ(rc, 0);
    return out;
  }
  // Writes the bytes exactly as given, without adding a terminator or checking them against the
  // type, which is what lets FillTree store malformed values. Missing levels of the path are
  // created on the way. A failed ASSERT leaves just this helper, and the test goes on.
  void Set(const char16_t *path, const char16_t *name, DWORD type, const std::string &bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(pf::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
              0);
    ASSERT_EQ(pf::RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE *>(bytes.data()),
                                 static_cast<DWORD>(bytes.size())),
              0);
    pf::RegCloseKey(key);
  }
  static std::string Text(const std::u16string &s, bool terminated = true) {
    // The terminator is two zero bytes, one UTF-16 unit: "abc" gives 8 bytes with it and 6
    // without.
    return custrel_test::Utf16LeBytes(s) + (terminated ? std::string(2, '\0') : std::string());
  }
  // Collects the values that a text format loses most easily: quotes and backslashes, line breaks,
  // lengths that do not fit the type, and types without a text form of their own.
  void FillTree() {
    const std::string blob = [] {
      std::string b;
      // The cast keeps the low byte, so i = 37 gives 259 - 256 = 3. As 7 is odd, the first 256
      // bytes hold each byte value once, and 300 bytes are long enough to need more than one line
      // of usual width in the file.
      for (int i = 0; i < 300; ++i) b.push_back(static_cast<char>(i * 7));
      return b;
    }();
    Set(u"Software\\Tree", u"", REG_SZ, Text(u"the default"));
    Set(u"Software\\Tree", u"quote \"and\" \\slash", REG_SZ, Text(u"C:\\Program Files\\\"x\""));
    // The second letter is Cyrillic and has no place in a Western code page, yet the ANSI pass has
    // to bring it back too.
    Set(u"Software\\Tree", u"latin", REG_SZ, Text(u"caf\u00e9 \u0416"));
    Set(u"Software\\Tree", u"lines", REG_SZ, Text(u"one\r\ntwo"));
    // Six bytes have to come back as six; an import that adds a terminator would make them eight
    // and change the dump.
    Set(u"Software\\Tree", u"unterminated", REG_SZ, Text(u"abc", false));
    Set(u"Software\\Tree", u"empty", REG_SZ, "");
    // The explicit length keeps the zero bytes, at which a plain literal would end. Little-endian,
    // the value is 0x8000002a, with the top bit set.
    Set(u"Software\\Tree", u"number", REG_DWORD, std::string("\x2a\0\0\x80", 4));
    // Two bytes are too few for a DWORD, so writing the value as an ordinary number would lose its
    // real length.
    Set(u"Software\\Tree", u"short number", REG_DWORD, std::string("\x01\x02", 2));
    Set(u"Software\\Tree", u"blob", REG_BINARY, blob);
    Set(u"Software\\Tree\\Sub", u"expand", REG_EXPAND_SZ, Text(u"%TEMP%\\x"));
    // Two terminated strings and the closing empty one: 4 + 4 + 2 = 10 bytes.
    Set(u"Software\\Tree\\Sub", u"multi", REG_MULTI_SZ,
        Text(u"a") + Text(u"b") + std::string(2, '\0'));
    Set(u"Software\\Tree\\Sub\\Deeper", u"q", REG_QWORD, std::string("\1\2\3\4\5\6\7\x08", 8));
    Set(u"Software\\Tree\\Sub\\Deeper", u"odd type", 0x12345, "xyz");
    Set(u"Software\\Tree\\Empty", u"none", REG_NONE, "");
  }

  TextTempFolder tmp_{"custrel_regbackup"};
};

// A tree exported by the library's call (version 5) or by the editor in its ANSI form comes back
// whole into an empty store; python3 reads both store files.
TEST_F(WinRegistryBackupTest, ExportAndImportRoundTripAKeyTree) {
  FillTree();
  const std::string before = Dump("HKEY_CURRENT_USER\\Software\\Tree");
  // Guards the comparison at the end of the loop, since two empty dumps would be equal as well.
  // The line looked for holds the type 0x12345 in decimal, 74565, and "xyz" in hex.
  ASSERT_NE(before.find("Deeper|odd type|74565|78797a"), std::string::npos) << before;
  for (const bool ansi : {false, true}) {
    SCOPED_TRACE(ansi ? "REGEDIT4" : "version 5");
    // The pass before ended in the store it imported into, so the second export has to go back to
    // the filled one.
    UseStore("a");
    const std::string file = tmp_.File(ansi ? "tree4.reg" : "tree5.reg");
    if (ansi) {
      int rc = 0;
      RunCommand(std::string("'") + CUSTREL_REGEDIT_FILE + "' -e '" + file +
                     "' 'HKEY_CURRENT_USER\\Software\\Tree' -a",
                 &rc);
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(ReadBytes(file).compare(0, 8, "REGEDIT4"), 0);
    } else {
      const KString written = CWinRegistryBackup::Export(u"HKEY_CURRENT_USER\\Software\\Tree",
                                                         DefaultDrivePath(file).c_str());
      ASSERT_EQ(custrel_test::AsciiText(written),
                custrel_test::AsciiText(DefaultDrivePath(file).c_str()));
    }
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The exported file may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Our reader finds the keys in the file.
    CRegistryFile reader;
    ASSERT_EQ(reader.Load(DefaultDrivePath(file).c_str(), nullptr, nullptr), 1);
    EXPECT_NE(reader.FindKey(u"HKEY_CURRENT_USER\\Software\\Tree\\Sub\\Deeper"), nullptr);

    // Each form gets a fresh store, so values left by the other import cannot hide a loss.
    UseStore(ansi ? "b4" : "b5");
    ASSERT_EQ(CWinRegistryBackup::Import(DefaultDrivePath(file).c_str()), 1);
    EXPECT_EQ(Dump("HKEY_CURRENT_USER\\Software\\Tree"), before);
  }
}

// An export that does not give a registry file gives no name, and a temporary file made for it
// is gone again.
TEST_F(WinRegistryBackupTest, FailedExportsGiveNoFile) {
  Set(u"Software\\There", u"v", REG_DWORD, std::string(4, '\1'));
  struct Case {
    const char *what;
    std::u16string editor;  // empty: the editor of the build
    const char16_t *key;
  };
  // All but the first two cases name a key that exists, so there the editor alone is the cause of
  // the failure. In the second, the quotes inside the key would split a quoted argument in two,
  // the latter being -x.
  const Case cases[] = {
      {"a key that does not exist", u"", u"HKEY_CURRENT_USER\\Software\\Missing"},
      {"a key with a double quote", u"", u"HKEY_CURRENT_USER\\Software\\There\" \"-x"},
      {"an editor that writes nothing", DefaultDrivePath("/bin/true"),
       u"HKEY_CURRENT_USER\\Software\\There"},
      {"an editor that fails", DefaultDrivePath("/bin/false"),
       u"HKEY_CURRENT_USER\\Software\\There"},
      {"an editor by bare name", u"custrel-regedit", u"HKEY_CURRENT_USER\\Software\\There"},
      {"an editor that is not there", DefaultDrivePath(tmp_.File("none")),
       u"HKEY_CURRENT_USER\\Software\\There"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary string behind c_str() lives until the end of this whole statement, so it
    // outlasts the call.
    pConfDB->SetValue(
        CWinRegistryBackup::EDITOR_FILE_SETTING,
        c.editor.empty() ? DefaultDrivePath(CUSTREL_REGEDIT_FILE).c_str() : c.editor.c_str());
    const std::string target = tmp_.File("given.reg");
    EXPECT_TRUE(CWinRegistryBackup::Export(c.key, DefaultDrivePath(target).c_str()).IsEmpty());
    // The generated name serves to find the folder of the temporary files. It is removed before
    // the first count, so that it cannot distort the comparison.
    const KString temp = GenerateTempFileName();
    const std::string folder = fs::path(custrel_test::HostOfDefaultDrive(temp)).parent_path();
    RemoveFile(temp);
    const auto count = [&] {
      return std::distance(fs::directory_iterator(folder), fs::directory_iterator());
    };
    const auto files = count();
    EXPECT_TRUE(CWinRegistryBackup::Export(c.key, nullptr).IsEmpty());
    EXPECT_EQ(count(), files);
  }
  pConfDB->SetValue(CWinRegistryBackup::EDITOR_FILE_SETTING,
                    DefaultDrivePath(CUSTREL_REGEDIT_FILE).c_str());
  // The same key exports once the editor is right again, which shows that the failures above came
  // from their cases. With no target given, the file is temporary and the caller removes it.
  const KString temp = CWinRegistryBackup::Export(u"HKEY_CURRENT_USER\\Software\\There", nullptr);
  ASSERT_FALSE(temp.IsEmpty());
  EXPECT_EQ(IsFileExist(temp), 1);
  RemoveFile(temp);
}

// An import limited to allowed keys refuses a file that names any other key, and a damaged file,
// before it changes anything.
TEST_F(WinRegistryBackupTest, LimitedImportRefusesOtherKeysAndDamagedFiles) {
  Set(u"SOFTWARE\\Brunvik\\Dravonel", u"kept", REG_DWORD, std::string(4, '\1'));
  const std::string before = Dump("HKEY_CURRENT_USER");
  KStringArray allowed;
  allowed.Add(u"HKEY_CURRENT_USER\\SOFTWARE\\Brunvik\\Dravonel");
  struct Case {
    const char *what;
    std::string text;
    int result;
  };
  // This part is acceptable by itself and would add the value "new", so an import that applied
  // sections while still checking the later ones would show up in the dump.
  const std::string head =
      "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Brunvik\\Dravonel]\r\n\"new\"=dword:"
      "00000001\r\n";
  // A match by leading text alone would let DravonelX through; the comparison has to end at a
  // whole key name. The last case names just the allowed key and is refused for its missing
  // header.
  const Case cases[] = {
      {"another key", head + "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"x\"=\"y\"\r\n", 0},
      {"a key that only begins like it",
       head + "[HKEY_CURRENT_USER\\SOFTWARE\\Brunvik\\DravonelX]\r\n", 0},
      {"a way up", head + "[HKEY_CURRENT_USER\\SOFTWARE\\Brunvik\\Dravonel\\..\\..\\Other]\r\n", 0},
      {"a deletion of another key", head + "[-HKEY_CURRENT_USER\\Software]\r\n", 0},
      {"another root", head + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Brunvik\\Dravonel]\r\n", 0},
      {"a damaged value", head + "\"bad\"=dword:zz\r\n", 0},
      {"no header",
       "[HKEY_CURRENT_USER\\SOFTWARE\\Brunvik\\Dravonel]\r\n\"new\"=dword:00000001\r\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = tmp_.File("in.reg");
    ASSERT_TRUE(WriteBytes(file, c.text));
    EXPECT_EQ(CWinRegistryBackup::Import(DefaultDrivePath(file).c_str(), allowed), c.result);
    EXPECT_EQ(Dump("HKEY_CURRENT_USER"), before);
  }
  const std::string file = tmp_.File("ok.reg");
  // The lower-case spelling and the subkey are both accepted: names compare without regard to
  // case, and an allowed key covers those below it.
  ASSERT_TRUE(
      WriteBytes(file, head + "[HKEY_CURRENT_USER\\software\\brunvik\\dravonel\\Below]\r\n"));
  EXPECT_EQ(CWinRegistryBackup::Import(DefaultDrivePath(file).c_str(), allowed), 1);
  const std::string after = Dump("HKEY_CURRENT_USER\\SOFTWARE\\Brunvik\\Dravonel");
  // Type 4 is REG_DWORD, and the number 1 is stored with its low byte first, hence 01000000.
  EXPECT_NE(after.find("Dravonel|new|4|01000000"), std::string::npos) << after;
  EXPECT_NE(after.find("Dravonel\\Below"), std::string::npos) << after;
}

// A set exports its registry key into a temporary file of its run; a key that cannot be exported
// gives no file and a warning, one the editor cannot export not even an attempt.
TEST_F(WinRegistryBackupTest, SetExportsItsKeyIntoATemporaryFile) {
  Set(u"Software\\SetKey", u"v", REG_DWORD, std::string(4, '\2'));
  struct Case {
    const char16_t *key;
    bool file;
    int warning;
  };
  // Each case uses a new CDirInfo, so a warning cannot carry over. The key under HKEY_DYN_DATA
  // yields no file but no warning either, unlike the missing key.
  for (const Case &c : {Case{u"HKEY_CURRENT_USER\\Software\\SetKey", true, 0},
                        Case{u"HKEY_DYN_DATA\\Config", false, 0},
                        Case{u"HKEY_CURRENT_USER\\Software\\Missing", false, 1}}) {
    SCOPED_TRACE(custrel_test::AsciiText(c.key));
    CDirInfo set;
    const KString file = set.BackupRegistryKey(c.key);
    EXPECT_EQ(!file.IsEmpty(), c.file);
    EXPECT_EQ(set.IsProcessHasWarnings(), c.warning);
    if (c.file) {
      CRegistryFile reader;
      ASSERT_EQ(reader.Load(file, nullptr, nullptr), 1);
      EXPECT_NE(reader.FindKey(u"HKEY_CURRENT_USER\\Software\\SetKey"), nullptr);
      // The temporary file belongs to the set's run and lasts until this call, so it has to be
      // read before.
      set.DeleteTempFiles();
      EXPECT_EQ(IsFileExist(file), 0);
    }
  }
}

TEST(WinRegistryBackupKeys, KeysThatTheEditorCannotExport) {
  struct Case {
    const char16_t *path;
    int result;
  };
  // The expected results follow the start of the path, in either case of letters: HKEY_DYN_DATAX
  // is turned down along with the real root, while an empty path passes.
  for (const Case &c : {Case{u"HKEY_DYN_DATA\\Config", 0}, Case{u"hkey_performance_data", 0},
                        Case{u"HKEY_DYN_DATAX", 0}, Case{u"HKEY_LOCAL_MACHINE\\SOFTWARE", 1},
                        Case{u"HKEY_CURRENT_USER", 1}, Case{u"", 1}}) {
    EXPECT_EQ(CWinRegistryBackup::IsExistingKey(c.path), c.result)
        << custrel_test::AsciiText(c.path);
  }
}

// A hive of 256 KB becomes a file of 512 KB whose first half is the hive; the hive is kept under
// the first free number and the result is copied under the same number.
TEST(WinRegistryHiveFix, DoublesTheHiveAndKeepsTheOriginal) {
  TextTempFolder tmp("custrel_hivefix");
  const std::string hive = tmp.File("NTUSER.DAT");
  std::string content(256 * 1024, '\0');
  // The product alone repeats every 256 bytes. The shift adds one more for each 512-byte block, so
  // block 0 starts with 0 and block 1 with 1, and swapped neighbours would be noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + (i >> 9));
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "number 0 taken" : "first");
    // Files numbered 0 from the first pass would otherwise decide which number is free in the
    // second.
    for (const auto &entry : fs::directory_iterator(tmp.path())) fs::remove(entry.path());
    ASSERT_TRUE(WriteBytes(hive, content));
    if (taken) {
      ASSERT_TRUE(WriteBytes(hive + ".original_0", "old"));
    }
    const std::string n = taken ? "1" : "0";
    ASSERT_EQ(CWinRegistryBackup::RegistryHiveFileFix(DefaultDrivePath(hive).c_str()), 1);
    // The added half is all zeros: 262144 bytes of hive and as many zero bytes make 524288.
    EXPECT_EQ(ReadBytes(hive), content + std::string(content.size(), '\0'));
    EXPECT_EQ(ReadBytes(hive + ".original_" + n), content);
    EXPECT_EQ(ReadBytes(hive + ".copy_" + n), ReadBytes(hive));
  }
  EXPECT_EQ(CWinRegistryBackup::RegistryHiveFileFix(DefaultDrivePath(tmp.File("missing")).c_str()),
            0);
}

}  // namespace
