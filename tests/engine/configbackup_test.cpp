/*
 * Saves the configuration of a small installation into one container file, lets a python3 script
 * read that file or craft damaged ones, and checks what a restore places, skips or refuses. The
 * fixture gives each test its own data, program and work folders and stores; Install then fills
 * them, and the tests save, remove or change files and restore with three flags. Where nothing may
 * be written, snapshots of the whole temporary folder are compared. Settings, host texts, module
 * name and file names are global to the process, so SetUp has to come before Install and TearDown
 * has to reset them.
 */
#include "engine/configbackup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/configuration.h"
#include "engine/dirinfo.h"
#include "engine/dirinfodb.h"
#include "engine/repairinfo.h"
#include "engine/winregistrybackup.h"
#include "foundation/fileutil.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/settings.h"
#include "support/drive_path.h"
#include "support/host_texts.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel_test::DefaultDrivePath;
using custrel_test::HostTexts;
using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

using custrel_test::ToolPath;

namespace {

// Every file below the folder with its bytes: what a restore may have written.
std::map<std::string, std::string> Snapshot(const std::string &folder) {
  // Keyed by full path, so a file that was added, removed or changed makes two snapshots differ.
  // Lock files are left out because they may come and go without a restore having placed anything;
  // empty folders do not show.
  std::map<std::string, std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && e.path().extension() != ".lock")
      files[e.path().string()] = ReadBytes(e.path().string());
  return files;
}

class ConfigBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    for (const char *f : {"data", "prog", "work"}) fs::create_directories(tmp_.File(f));
    custrel_test::UseOwnStores("configbackup", tmp_.File("registry"));
    HostTexts() = {{-29, DefaultDrivePath(tmp_.File("data"))}};
    custrel_test::MakeSettings();
    pConfDB->SetValue(CWinRegistryBackup::EDITOR_FILE_SETTING,
                      DefaultDrivePath(CUSTREL_REGEDIT_FILE).c_str());
    pConfDB->SetValue(u"EncryptionModuleFolder",
                      DefaultDrivePath(CUSTREL_CRYPT_MODULE_FOLDER).c_str());
    // The program folder is the test's own: nothing is taken from there or put there.
    ASSERT_TRUE(WriteBytes(tmp_.File("prog/libcustrel.so"), "stand-in"));
    // Has to be read before the next call replaces it, as TearDown puts this name back.
    savedModule_ = GetCurrentModuleFileName();
    ASSERT_EQ(SetCurrentModuleFileName(DefaultDrivePath(tmp_.File("prog/libcustrel.so")).c_str()),
              1);
  }
  void TearDown() override {
    // Undoes SetUp backwards: the settings go before the stores they were made on are released.
    CCustrelState::SetFileNames(nullptr, nullptr);
    SetCurrentModuleFileName(savedModule_);
    custrel_test::DeleteSettings();
    HostTexts().clear();
    custrel_test::ReleaseOwnStores();
  }

  std::string Data(const std::string &name) { return tmp_.File("data/" + name); }
  std::u16string Win(const std::string &host) { return DefaultDrivePath(host); }

  // An installation: a tape set with catalogs, a set with a password, the small databases, a
  // list file, key rings and a registry setting.
  void Install() {
    CDirInfo tape;
    tape.Description = u"Tape";
    // The type decides what is saved: the catalogs of a tape set go into the container, those of
    // the other set do not.
    tape.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_TAPE;
    tape.StorageInfo.Security.Password = u"tape-secret";
    ASSERT_EQ(tape.Save(), CDirInfo::SAVE_OK);
    CDirInfo local;
    local.Description = u"Local";
    local.StorageInfo.Security.Password = u"s3cret-word";
    ASSERT_EQ(local.Save(), CDirInfo::SAVE_OK);
    const std::string catalogs = custrel_test::AsciiText(CDirInfo::GetRootCatalogFolder());
    // An empty root has to stop the installation here, before folders named Tape and Local are
    // made below it.
    ASSERT_FALSE(catalogs.empty());
    catalogs_ = Host(CDirInfo::GetRootCatalogFolder());
    fs::create_directories(catalogs_ + "/Tape");
    fs::create_directories(catalogs_ + "/Local");
    ASSERT_TRUE(WriteBytes(catalogs_ + "/Tape/backup.ocf", "tape catalog"));
    ASSERT_TRUE(WriteBytes(catalogs_ + "/Tape/labels.dsk", "labels"));
    ASSERT_TRUE(WriteBytes(catalogs_ + "/Local/backup.ocf", "local catalog"));
    ASSERT_TRUE(WriteBytes(Data("filetype.dat"), "file types"));
    ASSERT_TRUE(WriteBytes(Data("hints.dat"), "hints"));
    ASSERT_TRUE(WriteBytes(Data("bsgroups.dat"), "groups"));
    // 1048577 is one byte more than 1 MiB (1048576), so Save leaves this file out and reports it
    // as skipped.
    ASSERT_TRUE(WriteBytes(Data("hotkeys.dat"), std::string(1048577, 'h')));  // too big to restore
    ASSERT_TRUE(WriteBytes(Data("pubring"), "public ring"));
    ASSERT_TRUE(WriteBytes(Data("secring"), "secret ring"));
    ASSERT_TRUE(WriteBytes(Data("menu.ovl"), "list"));
    ASSERT_TRUE(WriteBytes(Data("tools.ovt"), "tools"));
    // A list file in the program folder, which must not turn up in the container: only those of
    // the data folder are expected there.
    ASSERT_TRUE(WriteBytes(tmp_.File("prog/beside.ovl"), "beside the library"));
    // Ends up as a line of repair00.reg. The tests change it, or try to, in order to see whether a
    // restore wrote the registry settings.
    pConfDB->SetValue(u"Marker", u"saved");
    // The configuration file, with a password of the log mail account.
    CConfigurationInfo config;
    config.LogDelivery.Mail.POPUser = u"mailer";
    config.LogDelivery.Mail.POPPassword = u"mail-secret";
    ASSERT_EQ(config.Save(Win(Data("config.cfg")).c_str()), 1);
    // From here on the program's state names this file as its configuration file, which is how
    // Save comes to include it.
    CCustrelState::SetFileNames(nullptr, Win(Data("config.cfg")).c_str());
  }
  static std::string Host(const KString &win) { return custrel_test::HostOfDefaultDrive(win); }
  // python3's reading of the container: "name\tlength\tstate" lines by short name.
  std::map<std::string, std::string> Read(const std::string &file) {
    int rc = 0;
    const std::string out =
        RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) + " read " +
                       custrel_test::Quoted(file),
                   &rc);
    EXPECT_EQ(rc, 0) << out;
    std::map<std::string, std::string> entries;
    size_t start = 0;
    while (start < out.size()) {
      const size_t end = out.find('\n', start);
      const std::string line = out.substr(start, end - start);
      const std::string name = line.substr(0, line.find('\t'));
      // For a name without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the
      // whole name is kept.
      const std::string shortName = name.substr(name.find_last_of("\\/") + 1);
      entries[shortName] = line.substr(line.rfind('\t') + 1);
      // A last line without a line break ends the loop by moving the start to the end of the text.
      start = end == std::string::npos ? out.size() : end + 1;
    }
    return entries;
  }
  // The exit code is not looked at, so a test that expects a text to be absent should also look
  // for one that must be present, as the tests below do with the set names and the mail user.
  std::string EntryText(const std::string &file, const std::string &name) {
    return RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) +
                      " text " + custrel_test::Quoted(file) + " " + custrel_test::Quoted(name));
  }

  TextTempFolder tmp_{"custrel_configbackup"};
  KString savedModule_;
  std::string catalogs_;
};

// python3 reads what Save wrote: each file of the list once, with its bytes; a file that a
// restore would refuse is left out and reported.
TEST_F(ConfigBackupTest, SaveWritesTheListThatAnIndependentReaderFinds) {
  Install();
  CBackupRestoreConfiguration configuration;
  const std::string file = tmp_.File("work/config.bak");
  ASSERT_EQ(configuration.Save(KString(Win(file).c_str())), 1);
  // Exactly read and write for the owner: the container holds passwords and the secret key ring in
  // readable form.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::map<std::string, std::string> entries = Read(file);
  const std::map<std::string, std::string> expected = {
      {"hotcopy.dat", "same"},  {"filetype.dat", "same"}, {"hints.dat", "same"},
      {"config.cfg", "same"},   {"bsgroups.dat", "same"}, {"menu.ovl", "same"},
      {"tools.ovt", "same"},    {"backup.ocf", "same"},   {"labels.dsk", "same"},
      {"repair00.reg", "same"}, {"pubring", "same"},      {"secring", "same"}};
  // Comparing the whole map also shows what must be missing: neither hotkeys.dat nor the program
  // folder's beside.ovl may appear.
  EXPECT_EQ(entries, expected);
  ASSERT_EQ(configuration.GetSkippedFiles().GetSize(), 1);
  EXPECT_EQ(Host(configuration.GetSkippedFiles()[0]), Data("hotkeys.dat"));
  // Only the tape set's catalog is taken.
  const std::string list =
      RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) + " read " +
                 custrel_test::Quoted(file));
  EXPECT_NE(list.find("Tape\\backup.ocf"), std::string::npos) << list;
  EXPECT_EQ(list.find("Local\\backup.ocf"), std::string::npos) << list;
  EXPECT_NE(EntryText(file, "repair00.reg").find("\"Marker\"=\"saved\""), std::string::npos);
  EXPECT_NE(EntryText(file, "hotcopy.dat").find("s3cret-word"), std::string::npos);

  // Without secrets: no password line in the set database and no secret key ring.
  const std::string plain = tmp_.File("work/plain.bak");
  // The second argument 1 asks for a container without secrets.
  ASSERT_EQ(configuration.Save(KString(Win(plain).c_str()), 1), 1);
  const std::map<std::string, std::string> without = Read(plain);
  EXPECT_EQ(without.count("secring"), 0u);
  // With the password lines taken out, the content no longer matches the set database on disk,
  // hence "other".
  EXPECT_EQ(without.at("hotcopy.dat"), "other");
  const std::string sets = EntryText(plain, "hotcopy.dat");
  // The sets themselves have to survive; only their passwords go.
  EXPECT_NE(sets.find("[Tape]"), std::string::npos) << sets;
  EXPECT_NE(sets.find("[Local]"), std::string::npos) << sets;
  EXPECT_EQ(sets.find("s3cret-word"), std::string::npos);
  EXPECT_EQ(sets.find("tape-secret"), std::string::npos);
  EXPECT_EQ(without.at("config.cfg"), "other");
  const std::string config =
      RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) + " text " +
                 custrel_test::Quoted(plain) + " config.cfg");
  EXPECT_NE(config.find("mailer"), std::string::npos);
  EXPECT_EQ(config.find("mail-secret"), std::string::npos);
  // The counterpart from the first container: the mail password is there, so its absence above is
  // the work of the flag.
  EXPECT_NE(EntryText(file, "config.cfg").find("mail-secret"), std::string::npos);
}

// A restore puts each kind of file back into its own place as the flags choose.
TEST_F(ConfigBackupTest, RestorePlacesTheChosenKinds) {
  Install();
  const std::string file = tmp_.File("work/config.bak");
  {
    CBackupRestoreConfiguration configuration;
    ASSERT_EQ(configuration.Save(KString(Win(file).c_str())), 1);
  }
  struct Case {
    // In the order of Restore's last three arguments.
    int settings, keys, sets;
    std::vector<std::string> back, notBack;
  };
  const std::string tape = catalogs_ + "/Tape/";
  // The first row has all flags off and still gets the tape catalogs and list files back, so these
  // depend on no flag. The list files must land in the data folder, not in the program folder.
  // Each further row turns on one flag and names a file that belongs to another one; hints.dat,
  // for example, comes with the keys and not with the settings.
  const Case cases[] = {
      {0,
       0,
       0,
       {tape + "backup.ocf", tape + "labels.dsk", Data("menu.ovl"), Data("tools.ovt")},
       {Data("filetype.dat"), Data("hints.dat"), Data("pubring"), Data("hotcopy.dat"),
        tmp_.File("prog/menu.ovl"), tmp_.File("prog/tools.ovt")}},
      {1, 0, 0, {Data("filetype.dat"), Data("bsgroups.dat")}, {Data("hints.dat"), Data("secring")}},
      {0, 1, 0, {Data("hints.dat"), Data("pubring"), Data("secring")}, {Data("filetype.dat")}},
      {0, 0, 1, {Data("hotcopy.dat")}, {Data("bsgroups.dat")}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.settings << c.keys << c.sets);
    // Both groups are removed first, so a file that exists afterwards was placed by this restore
    // and not left over from an earlier row.
    for (const auto &f : c.back) fs::remove(f);
    for (const auto &f : c.notBack) fs::remove(f);
    // Set anew for each row, because the row with the settings flag brings "saved" back.
    pConfDB->SetValue(u"Marker", u"changed");
    CBackupRestoreConfiguration configuration;
    EXPECT_EQ(configuration.Restore(Win(file).c_str(), c.settings, c.keys, c.sets), 0);
    for (const auto &f : c.back) EXPECT_TRUE(fs::exists(f)) << f;
    for (const auto &f : c.notBack) EXPECT_FALSE(fs::exists(f)) << f;
    EXPECT_EQ(custrel_test::AsciiText(pConfDB->GetValue(u"Marker")),
              c.settings ? "saved" : "changed");
  }
  // A key ring that is there is kept beside the restored one; without one, the restored ring
  // still went into place above.
  ASSERT_TRUE(WriteBytes(Data("pubring"), "current ring"));
  CBackupRestoreConfiguration configuration;
  EXPECT_EQ(configuration.Restore(Win(file).c_str(), 0, 1, 0), 0);
  EXPECT_EQ(ReadBytes(Data("pubring")), "public ring");
  EXPECT_EQ(ReadBytes(Data("pubring.bak")), "current ring");
  // The fourth row removed the set database and restored it, so the two sets counted here, Tape
  // and Local, come out of the container.
  CDirInfoDatabase database(1);
  int count = 0;
  for (CDirInfo *set = database.GetNext(); set != nullptr; set = database.GetNext()) ++count;
  EXPECT_EQ(count, 2);
}

// Containers that python3 crafts: each bad one is refused with the damaged-file result or leaves
// its entry unplaced, and nothing anywhere in the installation changes.
TEST_F(ConfigBackupTest, CraftedContainersWriteNothingOutside) {
  Install();
  // Well formed, but for a key outside the program's own, so the restore has to refuse the entry.
  ASSERT_TRUE(
      WriteBytes(tmp_.File("work/other.reg"),
                 "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Elsewhere]\r\n\"x\"=\"y\"\r\n"));
  // Begins with the program's own key and names another one after it. The entry is refused whole:
  // Marker does not become "x", as the check after the loop shows.
  ASSERT_TRUE(WriteBytes(
      tmp_.File("work/settings.reg"),
      "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Brunvik\\Dravonel]\r\n\"Marker\"=\"x\"\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\r\n"));
  // Addresses the right key, but its values say which programs and modules get run, and its last
  // line asks to delete one. The entry is not counted as refused, yet none of these settings may
  // change. One name is in lower case, so its spelling must not let it through.
  ASSERT_TRUE(WriteBytes(
      tmp_.File("work/programs.reg"),
      "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Brunvik\\Dravonel]\r\n"
      "\"RegistryEditorFile\"=\"C:\\\\bin\\\\sh\"\r\n\"encryptionmodulefolder\"=\"C:\\\\tmp\"\r\n"
      "\"EncryptionModuleFile\"=-\r\n"));
  struct Case {
    const char *what;
    // Names and contents alternate and go to the script as they are: "size:" gives a length,
    // "text:" the bytes, "short:" a stated length and a smaller real one, "@" a file to take the
    // content from.
    std::vector<std::string> entries;  // name, content, ...
    std::string magic;
    // 2755 means that the container is refused as damaged. 0 means that the restore ran through,
    // and then the next field counts the entries it did not place.
    int result;
    int refused;
  };
  // A folder that this installation does not use: an entry such as hints.dat is placed by its
  // short name into the current data folder, whatever path it was saved from.
  const std::string d = "C:\\inst\\data\\";
  // The limits are missed by one: 1048577 bytes against 1048576, and a name of 261 characters
  // against 260. The other magic differs in its last digit only.
  const Case cases[] = {
      {"an entry above the size limit", {d + "hints.dat", "size:1048577"}, "e491af37", 2755, 0},
      {"an empty name", {"-", "text:x"}, "e491af37", 2755, 0},
      {"a name above 260 bytes", {std::string(261, 'a'), "text:x"}, "e491af37", 2755, 0},
      {"a content cut short", {d + "hints.dat", "short:100:10"}, "e491af37", 2755, 0},
      {"another magic", {d + "hints.dat", "text:x"}, "e491af38", 2755, 0},
      {"the send queue's state", {d + "queue.dat", "text:x"}, "e491af37", 0, 1},
      {"a name it does not know", {d + "evil.exe", "text:x"}, "e491af37", 0, 1},
      {"a catalog below a way up", {"C:\\Catalogs\\..\\backup.ocf", "text:x"}, "e491af37", 0, 1},
      {"a catalog without a set folder", {"backup.ocf", "text:x"}, "e491af37", 0, 1},
      {"labels below a dot folder", {"C:\\a\\.\\labels.dsk", "text:x"}, "e491af37", 0, 1},
      {"a registry file for another key",
       {"C:\\w\\repair00.reg", "@" + tmp_.File("work/other.reg")},
       "e491af37",
       0,
       1},
      {"a registry file that names the programs to run",
       {"C:\\w\\repair02.reg", "@" + tmp_.File("work/programs.reg")},
       "e491af37",
       0,
       0},
      {"a registry file that also names another key",
       {"C:\\w\\repair01.reg", "@" + tmp_.File("work/settings.reg")},
       "e491af37",
       0,
       1},
  };
  // Taken after the registry files are written and before the first container, so that the
  // containers are the only expected difference.
  const std::map<std::string, std::string> before = Snapshot(tmp_.path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = tmp_.File("crafted.bak");
    std::string command = "python3 " + custrel_test::Quoted(ToolPath("config_container.py")) +
                          " write " + custrel_test::Quoted(file) + " " + c.magic;
    for (const std::string &e : c.entries) command += " " + custrel_test::Quoted(e);
    int rc = 0;
    RunCommand(command, &rc);
    ASSERT_EQ(rc, 0);
    std::map<std::string, std::string> expected = before;
    // The crafted container lies inside the folder that is compared and has to be expected itself.
    expected[file] = ReadBytes(file);
    CBackupRestoreConfiguration configuration;
    // All three flags are on, so no entry stays unplaced just because its kind was not chosen.
    EXPECT_EQ(configuration.Restore(Win(file).c_str(), 1, 1, 1), c.result);
    EXPECT_EQ(configuration.GetRefusedEntries().GetSize(), c.refused);
    EXPECT_EQ(Snapshot(tmp_.path()), expected);
    // The next row again expects the state from before the loop plus its own container.
    fs::remove(file);
  }
  EXPECT_EQ(custrel_test::AsciiText(pConfDB->GetValue(u"Marker")), "saved");
  // A file that is not compressed at all.
  ASSERT_TRUE(WriteBytes(tmp_.File("plain.bak"), std::string("\x37\xaf\x91\xe4", 4)));
  CBackupRestoreConfiguration configuration;
  EXPECT_EQ(configuration.Restore(Win(tmp_.File("plain.bak")).c_str(), 1, 1, 1), 2755);
}

// A container that inflates past the setting's limit is refused whole before any entry is
// placed; a wider limit takes it. Another magic is refused from the stream's first bytes, even
// when the rest would inflate to far more than the limit.
TEST_F(ConfigBackupTest, ContainersAboveTheLimitAreRefusedWhole) {
  Install();
  const std::string d = "C:\\inst\\data\\";
  const std::string file = tmp_.File("big.bak");
  int rc = 0;
  // Each entry of 60000 bytes is below the limit for one file, but together they make 120000 bytes
  // and some headers: above the limit of 100000 set first and below the 200000 set later.
  RunCommand("python3 " + custrel_test::Quoted(ToolPath("config_container.py")) + " write " +
                 custrel_test::Quoted(file) + " e491af37 " + custrel_test::Quoted(d + "hints.dat") +
                 " size:60000 " + custrel_test::Quoted(d + "filetype.dat") + " size:60000",
             &rc);
  ASSERT_EQ(rc, 0);
  pConfDB->SetValue(CBackupRestoreConfiguration::MAX_CONTAINER_SETTING, u"100000");
  const std::map<std::string, std::string> before = Snapshot(tmp_.path());
  {
    CBackupRestoreConfiguration configuration;
    EXPECT_EQ(configuration.Restore(Win(file).c_str(), 1, 1, 1),
              CBackupRestoreConfiguration::RESTORE_DAMAGED);
    // A plain truth check keeps the two maps, with more than 1 MiB of file content, out of the
    // output on a failure.
    EXPECT_TRUE(Snapshot(tmp_.path()) == before) << "nothing placed";
    CRepairInformationFile repair;
    // The repair reader keeps to the same limit, but its results run the other way: 0 is a refusal
    // here and 1 is success, whereas Restore gives 0 for success.
    EXPECT_EQ(repair.Open(Win(file).c_str()), 0);
  }
  pConfDB->SetValue(CBackupRestoreConfiguration::MAX_CONTAINER_SETTING, u"200000");
  {
    CBackupRestoreConfiguration configuration;
    EXPECT_EQ(configuration.Restore(Win(file).c_str(), 1, 1, 1), 0);
    // Install left a hints.dat of five bytes, so the new content shows that the file was replaced.
    EXPECT_EQ(ReadBytes(Data("hints.dat")), std::string(60000, 'x'));
    CRepairInformationFile repair;
    EXPECT_EQ(repair.Open(Win(file).c_str()), 1);
  }
  // Another magic in front of 64 MiB of zeros (64 KiB compressed): refused at its first bytes.
  const std::string bomb = tmp_.File("bomb.bak");
  // The script writes the bytes 38 af 91 e4, the magic e491af38 with its lowest byte first, then
  // compresses 64 blocks of 1 MiB of zeros behind them in the same stream.
  ASSERT_TRUE(WriteBytes(tmp_.File("bomb.py"),
                         "import sys, zlib\n"
                         "c = zlib.compressobj(9)\n"
                         "data = c.compress(b'\\x38\\xaf\\x91\\xe4')\n"
                         "for _ in range(64): data += c.compress(bytes(1 << 20))\n"
                         "open(sys.argv[1], 'wb').write(data + c.flush())\n"));
  RunCommand(
      "python3 " + custrel_test::Quoted(tmp_.File("bomb.py")) + " " + custrel_test::Quoted(bomb),
      &rc);
  ASSERT_EQ(rc, 0);
  CBackupRestoreConfiguration configuration;
  EXPECT_EQ(configuration.Restore(Win(bomb).c_str(), 1, 1, 1),
            CBackupRestoreConfiguration::RESTORE_DAMAGED);
  CRepairInformationFile repair;
  EXPECT_EQ(repair.Open(Win(bomb).c_str()), 0);
}

}  // namespace
