// The remote pre-backup command file: each command in both cases, the lines it refuses (settings
// off the allow-list, files outside the set's selection, control characters, bad UTF-8, long
// lines), the log's lines, and the zipped local log read back by bsdtar and python3's zipfile.
#include "engine/prebackupcommands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/backupitems.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "foundation/fileapi.h"
#include "foundation/platform/clock.h"
#include "foundation/settings.h"
#include "storage/backupstorage.h"
#include "storage/storagefactory.h"
#include "storage/storageinfo.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
namespace eng = custrel::engine;
using custrel_test::DefaultDrivePath;
using custrel_test::DefaultHostPath;
using custrel_test::FolderStorage;
using custrel_test::HostTexts;
using custrel_test::ReadBytes;
using custrel_test::RunShellLine;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// These are globals because MakeDestination and ListFiles are plain functions that receive no
// fixture. SetUp must fill both folders before the set is locked and its storage opened.
std::string g_remote;               // the destination's folder
FolderStorage *g_opened = nullptr;  // the destination the set opened
std::string g_files;                // the set's database: every file is one item

CBackupStorage *MakeDestination(CBackupStorageInfo &info) {
  if (info.StorageType != CBackupStorageInfo::STORAGE_DISK) return nullptr;
  // The pointer is kept so that a test can make the open destination fail and count its attempts.
  // TearDown clears it after the storage is closed.
  g_opened = new FolderStorage(&info, g_remote);
  return g_opened;
}

int ListFiles(CDirInfo &, COracleTableSpaceList &items) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(g_files))
    names.push_back(entry.path().filename().string());
  // An item whose file is gone by the time the command file names it.
  names.push_back("missing.dbf");
  // Directory iteration has no fixed order, so sorting gives the set the same item order on each
  // run.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::u16string wide(name.begin(), name.end());
    auto *item = new COracleTableSpaceInfo(wide.c_str(), u"ONLINE");
    // The path is built the same way as in the fixture's File(), so a path written into a command
    // file matches the item's file exactly.
    item->AddFileName(DefaultDrivePath(g_files + "/" + name).c_str());
    items.Add(item);
  }
  return 1;
}

class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int, long) override { return 1; }
};

// Only the low byte of each unit is kept, so the result is UTF-8 only for ASCII text. Names and
// paths outside ASCII would need a real conversion.
std::string Utf8(const std::u16string &s) { return std::string(s.begin(), s.end()); }

class CommandFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("prebackup-test", dir.File("registry"));
    // The folders must exist first, because directory_iterator throws on a missing one and
    // WriteBytes needs a place for its files.
    for (const char *sub : {"data", "remote", "files"}) fs::create_directories(dir.File(sub));
    HostTexts() = {{-29, DefaultDrivePath(dir.File("data"))}};
    custrel_test::MakeSettings();
    CCustrelState::SetFileNames(DefaultDrivePath(dir.File("data/hotcopy.dat")).c_str(), u"");
    g_remote = dir.File("remote");
    g_files = dir.File("files");
    // The factory has to be replaced before OpenStorage below, which is what creates the
    // FolderStorage and sets g_opened. The previous hooks are kept here and put back in TearDown,
    // so later tests in the same process are not affected.
    previousFactory = custrel::storage::SetStorageFactory(&MakeDestination);
    eng::CDatabaseTypeFunctions functions;
    functions.ListItems = &ListFiles;
    previousType = eng::SetDatabaseTypeFunctions(CDirInfo::DB_ORACLE, functions);
    for (const char *name : {"accounts.dbf", "orders.dbf"})
      ASSERT_TRUE(WriteBytes(dir.File(std::string("files/") + name), "data"));

    set.Description = u"Ledger";
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set.StorageInfo.DiskDevice.Folder = DefaultDrivePath(g_remote).c_str();
    // The selection differs in case from the file on disk, so the tests also show that item names
    // are matched without regard to case. Missing.dbf is selected but has no file, while
    // orders.dbf has a file but is not selected; the tests below need both situations.
    set.TablespacesToBackup = u"ACCOUNTS.DBF;Missing.dbf";
    ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
    set.SetMainCatalogFileName();
    set.OpenLog(u"Commands");
    KStringArray errors;
    ASSERT_NE(set.StorageInfo.OpenStorage(errors), nullptr);
    catalogs = DefaultHostPath(set.GetCatalogFolder());
  }
  void TearDown() override {
    // The storage and the log are closed and the set unlocked while the hooks and settings they
    // were opened with are still in place. Only then are these restored or deleted.
    set.StorageInfo.CloseStorage();
    set.CloseLog();
    set.UnLockBackupSet();
    eng::SetDatabaseTypeFunctions(CDirInfo::DB_ORACLE, previousType);
    custrel::storage::SetStorageFactory(previousFactory);
    g_opened = nullptr;
    pf::SetClock(nullptr);
    CCustrelState::SetFileNames(u"", u"");
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // Runs a command file of these bytes; the file is gone afterwards.
  int Run(const std::string &bytes) {
    const std::string path = dir.File("commands.txt");
    // GoogleTest's ASSERT macros return without a value, so a helper that returns a result has to
    // use EXPECT.
    EXPECT_TRUE(WriteBytes(path, bytes));
    int result = -1;
    {
      // The processor lives in its own block, so that it is destroyed before the check that the
      // file is gone, whether Process or the destructor removes it.
      CPreBackupCommandProcessor processor(&set, DefaultDrivePath(path).c_str());
      result = processor.Process();
    }
    EXPECT_FALSE(fs::exists(path));
    return result;
  }
  // The log's lines from the mark on, each "type\ttext".
  std::vector<std::string> NewLines() {
    const std::string text = ReadBytes(DefaultHostPath(set.GetLogFileName()));
    std::vector<std::string> lines;
    // Lines are split at CR LF only, so a lone CR or LF stays visible inside a line. If the last
    // line has no ending, end becomes the text's size, the rest is kept as a line, and start moves
    // past the end to stop the loop.
    for (size_t start = mark; start < text.size();) {
      size_t end = text.find("\r\n", start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  // The mark is a byte offset into the log. Without a call to this, NewLines would also return
  // what was logged when the log was opened or by earlier runs.
  void Mark() { mark = ReadBytes(DefaultHostPath(set.GetLogFileName())).size(); }
  std::string Dump() {
    std::string out;
    for (const std::string &line : NewLines()) out += line + "\n";
    return out;
  }
  std::u16string File(const std::string &name) { return DefaultDrivePath(g_files + "/" + name); }
  bool HasArchiveFlag(const std::string &name) {
    const DWORD a = CFileAPI::RetrieveFileAttributes(File(name).c_str());
    // The error value is excluded before the bit is tested, since a missing file could otherwise
    // be taken for a flagged one.
    return a != CFileAPI::BAD_FILE_ATTR && (a & FILE_ATTRIBUTE_ARCHIVE) != 0;
  }
  // Newly written files may already carry the flag. Clearing it first means that a flag seen later
  // was set by the command file.
  void ClearArchiveFlags() {
    for (const char *name : {"accounts.dbf", "orders.dbf"})
      CFileAPI::RemoveFileAttributes(File(name).c_str(), FILE_ATTRIBUTE_ARCHIVE);
  }
  // REMOVE_LOCAL_CATALOG_FILES deletes both files, so they are written again before each round or
  // case.
  void Catalogs() {
    ASSERT_TRUE(WriteBytes(catalogs + "20250101_000000_00001.ocf", "PK"));
    ASSERT_TRUE(WriteBytes(catalogs + "labels.dsk", "labels"));
  }
  std::string Setting(const char16_t *name) {
    // A setting that was never stored reads as an empty string, which the tests take as
    // "unchanged".
    return Utf8(pConfDB->GetValue(name).operator const char16_t *());
  }
  std::vector<std::string> SentLogs() {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(g_remote))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Members are destroyed in reverse order, so the folder declared first goes last, after the set
  // that uses paths inside it.
  TextTempFolder dir;
  CDirInfo set;
  Host host;
  std::string catalogs;  // the catalog folder as a host path
  size_t mark = 0;
  custrel::storage::StorageFactory previousFactory = nullptr;
  eng::CDatabaseTypeFunctions previousType;
};

TEST_F(CommandFileTest, EveryCommandInEitherCase) {
  const std::string accounts = Utf8(File("accounts.dbf"));
  for (bool lower : {false, true}) {
    SCOPED_TRACE(lower ? "lower case" : "upper case");
    // Only the command word is lowered. The file path and the setting name are appended as they
    // are, so the rounds differ in the command's case alone.
    auto word = [lower](std::string text) {
      if (lower) std::transform(text.begin(), text.end(), text.begin(), ::tolower);
      return text;
    };
    Catalogs();
    ClearArchiveFlags();
    // The sent log's name is made from the session's start, which is the same in both rounds. A
    // log left from the first round could therefore hide a second send that did nothing.
    for (const auto &entry : fs::directory_iterator(g_remote)) fs::remove(entry.path());
    Mark();
    // Each round stores another value, so one left over from the first cannot satisfy the second.
    const std::string value = lower ? "78" : "77";
    const std::vector<std::string> commands = {
        word("REMOVE_LOCAL_CATALOG_FILES"), word("DO_BACKUP_FILE=") + accounts,
        word("SET_REG_VALUE=") + "MaxLogSize=" + value, word("SEND_LOCAL_LOG")};
    std::string file;
    // The rounds also differ in their line endings, CR LF and then LF alone, so both must be
    // accepted.
    for (const std::string &c : commands) file += c + (lower ? "\n" : "\r\n");
    ASSERT_EQ(Run(file), 1) << Dump();

    EXPECT_FALSE(fs::exists(catalogs + "20250101_000000_00001.ocf"));
    EXPECT_FALSE(fs::exists(catalogs + "labels.dsk"));
    EXPECT_TRUE(HasArchiveFlag("accounts.dbf"));
    EXPECT_FALSE(HasArchiveFlag("orders.dbf"));
    EXPECT_EQ(Setting(u"MaxLogSize"), value);
    ASSERT_EQ(SentLogs().size(), 1u);

    // Each line is reported before it acts; the sent log is reported after its line.
    std::vector<std::string> expected;
    for (const std::string &c : commands) expected.push_back("EXT_COMMAND_REPORT\t" + c);
    expected.push_back("SENT FILE\t" + SentLogs().front());
    EXPECT_EQ(NewLines(), expected);
  }
}

TEST_F(CommandFileTest, RefusedLinesChangeNothingAndAreWarned) {
  const std::string accounts = Utf8(File("accounts.dbf"));
  const std::string outside = Utf8(DefaultDrivePath(dir.File("data/hotcopy.dat")));
  // The file really exists, so its refusal comes from the selection and not from a failed access.
  ASSERT_TRUE(WriteBytes(dir.File("data/hotcopy.dat"), "sets"));
  // An empty logged text means that the line is logged unchanged. In the NUL case the length of 15
  // is needed to keep the byte after the 14 letters. In the carriage return case a reader that
  // split the line there would run SEND_LOCAL_LOG, which the check for sent logs would reveal.
  const struct {
    const char *what;
    std::string line;    // as written in the file, before its CR LF
    std::string logged;  // the text of its "EXT_COMMAND_REPORT" line
    std::string reason;
  } cases[] = {
      {"a tool path", "SET_REG_VALUE=GnuPGProgramPath=/tmp/evil", "",
       "the setting \"GnuPGProgramPath\" may not be changed from a remote command file"},
      {"the file-name mode", "set_reg_value=FileNameEncodeMode=SPECIAL_CHAR1", "",
       "the setting \"FileNameEncodeMode\" may not be changed from a remote command file"},
      {"the module folder", "SET_REG_VALUE=EncryptionModuleFolder=C:\\tmp\\", "",
       "the setting \"EncryptionModuleFolder\" may not be changed from a remote command file"},
      {"a file outside the selection", "DO_BACKUP_FILE=" + outside, "",
       outside + " is not a file of the set's selection"},
      {"a file of an item not selected", "DO_BACKUP_FILE=" + Utf8(File("orders.dbf")), "",
       Utf8(File("orders.dbf")) + " is not a file of the set's selection"},
      {"a climb out of the folder", "DO_BACKUP_FILE=" + Utf8(File("x")) + "\\..\\accounts.dbf", "",
       Utf8(File("x")) + "\\..\\accounts.dbf is not a file of the set's selection"},
      {"a carriage return inside", "SET_REG_VALUE=MaxLogSize=5\rSEND_LOCAL_LOG",
       "SET_REG_VALUE=MaxLogSize=5\\x0DSEND_LOCAL_LOG", "the line holds control characters"},
      {"an escape sequence", "REMOVE_LOCAL_CATALOG_FILES\x1b[2J",
       "REMOVE_LOCAL_CATALOG_FILES\\x1B[2J", "the line holds control characters"},
      {"a NUL byte", std::string("SEND_LOCAL_LOG\0", 15), "SEND_LOCAL_LOG\\x00",
       "the line holds control characters"},
      {"bytes that are not UTF-8", "SET_REG_VALUE=MaxLogSize=\xff", "",
       "the line is not UTF-8 text"},
      {"a line too long", "SET_REG_VALUE=CustomMailSubject=" + std::string(5000, 'a'), "",
       "the line is longer than 4096 characters"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Catalogs();
    ClearArchiveFlags();
    Mark();
    // A refused line does not fail the run: the result stays 1 and the refusal shows only as a
    // warning.
    ASSERT_EQ(Run(c.line + "\r\n"), 1) << Dump();
    std::string logged = c.logged.empty() ? c.line : c.logged;
    // The byte FF cannot occur in UTF-8, so the log shows the replacement character U+FFFD in its
    // place, which is EF BF BD.
    if (c.reason == "the line is not UTF-8 text") logged = "SET_REG_VALUE=MaxLogSize=\xef\xbf\xbd";
    // The line is 32 characters of command and name plus 5000 letters, 5032 in all; the log keeps
    // the first 4096.
    if (c.reason == "the line is longer than 4096 characters") logged.resize(4096);
    EXPECT_EQ(NewLines(), (std::vector<std::string>{"EXT_COMMAND_REPORT\t" + logged,
                                                    "WARNING\t> Refused: " + c.reason}));
    EXPECT_TRUE(fs::exists(catalogs + "20250101_000000_00001.ocf"));
    EXPECT_FALSE(HasArchiveFlag("accounts.dbf"));
    EXPECT_FALSE(HasArchiveFlag("orders.dbf"));
    EXPECT_EQ(Setting(u"MaxLogSize"), "");
    EXPECT_EQ(Setting(u"GnuPGProgramPath"), "");
    EXPECT_EQ(Setting(u"FileNameEncodeMode"), "");
    EXPECT_EQ(Setting(u"CustomMailSubject"), "");
    EXPECT_TRUE(SentLogs().empty());
  }
  // The log holds no carriage return or control character but those that end its lines.
  const std::string log = ReadBytes(DefaultHostPath(set.GetLogFileName()));
  for (size_t i = 0; i < log.size(); ++i) {
    // Where char is signed, bytes from 80 up are negative and would pass for control characters;
    // the replacement character logged above contains such bytes.
    const unsigned char c = static_cast<unsigned char>(log[i]);
    if (c == '\r') {
      // Reading one past the last byte is defined for std::string and yields a NUL, so a CR at the
      // very end fails the check instead of reading outside the text.
      EXPECT_EQ(log[i + 1], '\n') << i;
    } else if (c < 0x20) {
      EXPECT_TRUE(c == '\n' || c == '\t') << i;
    }
  }
  EXPECT_EQ(set.IsProcessHasWarnings(), 1);
}

TEST_F(CommandFileTest, LinesThatDoNothingAndAFailedFlag) {
  const std::string accounts = Utf8(File("missing.dbf"));
  Mark();
  // A selected file that is gone cannot be flagged: the result is 0, later lines still run.
  const std::string file =
      "SET_REG_VALUE=NoValueHere\nDO_BACKUP_FILE=\nHELLO\n\nDO_BACKUP_FILE=" + accounts +
      "\nSET_REG_VALUE=QueueSizeLimit=12=3";
  // The last line has no line ending and is still carried out, as the setting checked below shows.
  // The blank line is logged with an empty text.
  EXPECT_EQ(Run(file), 0);
  EXPECT_EQ(NewLines(), (std::vector<std::string>{
                            "EXT_COMMAND_REPORT\tSET_REG_VALUE=NoValueHere",
                            "EXT_COMMAND_REPORT\tDO_BACKUP_FILE=",
                            "EXT_COMMAND_REPORT\tHELLO",
                            "EXT_COMMAND_REPORT\t",
                            "EXT_COMMAND_REPORT\tDO_BACKUP_FILE=" + accounts,
                            "EXT_COMMAND_REPORT\t> Failed to set ARCHIVE attribute to " + accounts,
                            "EXT_COMMAND_REPORT\tSET_REG_VALUE=QueueSizeLimit=12=3",
                        }));
  // The name ends at the first '='.
  EXPECT_EQ(Setting(u"QueueSizeLimit"), "12=3");
  EXPECT_EQ(Setting(u"NoValueHere"), "");
  // A flag that could not be set lowers the result but is logged as a plain report, so unlike a
  // refusal it does not mark the process as having warnings.
  EXPECT_EQ(set.IsProcessHasWarnings(), 0);

  // A file that cannot be read.
  CPreBackupCommandProcessor missing(&set, DefaultDrivePath(dir.File("absent.txt")).c_str());
  // The processor is built directly here because Run would first write the file that has to be
  // absent.
  EXPECT_EQ(missing.Process(), 0);
}

TEST_F(CommandFileTest, SentLogIsAZipOfTheLogReadByBsdtarAndZipfile) {
  Mark();
  ASSERT_EQ(Run("SEND_LOCAL_LOG\r\n"), 1) << Dump();
  // Named after the session's start in local time, as GNU date reads it.
  const std::string expected =
      RunShellLine("date -d @" + std::to_string(set.GetLogStartSessionTime()) +
                   " +log_local_%Y%m%d_%H%M.txt.zip");
  // The output of date ends with a newline, which is cut off. The time is the session's start and
  // not the moment of sending, so the name does not change if a minute passes during the test.
  ASSERT_EQ(SentLogs(), std::vector<std::string>{expected.substr(0, expected.size() - 1)});
  const std::string zip = g_remote + "/" + SentLogs().front();
  const std::string log = ReadBytes(DefaultHostPath(set.GetLogFileName()));

  int rc = -1;
  EXPECT_EQ(RunShellLine("bsdtar -tf '" + zip + "'", &rc), "log.txt\n");
  EXPECT_EQ(rc, 0);
  const std::string member = RunShellLine("bsdtar -xOf '" + zip + "' log.txt", &rc);
  // The packed log is compared with the live one up to the last "SENT FILE" line, which is written
  // only after the archive has been sent.
  EXPECT_EQ(rc, 0);
  // The member is the log as it stood when it was packed: everything before the "SENT FILE" line.
  EXPECT_EQ(member, log.substr(0, log.rfind("SENT FILE\t")));
  // A command is logged before it acts, so the sent log already contains the line that asked for
  // it.
  EXPECT_NE(member.find("EXT_COMMAND_REPORT\tSEND_LOCAL_LOG\r\n"), std::string::npos);

  // Python's testzip returns None when each member's CRC is right. The print joins the member
  // list, the archive comment "local log file" and the unpacked length with spaces, and the last
  // check expects exactly that text.
  const std::string out = custrel_test::RunPythonScript(dir, R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(z.namelist(), z.comment.decode(), len(z.read('log.txt')))
)",
                                                        {zip}, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "['log.txt'] local log file " + std::to_string(member.size()) + "\n");
}

TEST_F(CommandFileTest, AFailedSendIsLoggedAsErrorsAndTheRunGoesOn) {
  // SetUp has already opened the destination, so the failure is switched on in the live object. It
  // affects the sending only, not the opening.
  g_opened->failAll = true;
  Mark();
  // A failed send leaves the result at 1, unlike a failed archive flag, and the setting on the
  // next line is still stored.
  EXPECT_EQ(Run("SEND_LOCAL_LOG\nSET_REG_VALUE=MaxLogSize=9\n"), 1);
  EXPECT_EQ(NewLines(), (std::vector<std::string>{
                            "EXT_COMMAND_REPORT\tSEND_LOCAL_LOG",
                            "ERROR\tFailed to send the local log filethe folder refused the file",
                            "ERROR\t ",
                            "EXT_COMMAND_REPORT\tSET_REG_VALUE=MaxLogSize=9",
                        }));
  EXPECT_EQ(Setting(u"MaxLogSize"), "9");
  // A single attempt is expected: the command does not retry a refused file.
  EXPECT_EQ(g_opened->attempts.size(), 1u);
  EXPECT_TRUE(SentLogs().empty());
}

TEST(CommandFileSettings, AllowListHoldsOnlyHarmlessNames) {
  // The lower-case entry shows that the lookup ignores case. The decision rests on the name alone,
  // whatever value a command file gives, so a name belongs among the allowed ones only if a remote
  // file may set it to anything. An empty name is refused too.
  const struct {
    const char16_t *name;
    bool allowed;
  } cases[] = {
      {u"MaxLogSize", true},
      {u"maxlogsize", true},
      {u"FTPBackupArchiveSize", true},
      {u"CustomMailSubject", true},
      {u"QueueSizeLimit", true},
      {u"FTPStorageMaximumQuota", true},
      {u"GnuPGProgramPath", false},
      {u"EncryptionModuleFolder", false},
      {u"EncryptionModuleFile", false},
      {u"SQLPLUS_PATH", false},
      {u"STSADM_PATH", false},
      {u"RM_TEMP_FOLDER", false},
      {u"QueueFolder", false},
      {u"CustomRootFTPFolder", false},
      {u"CustomLocalCachePath", false},
      {u"DisableArchiveAttrModification", false},
      {u"FileNameEncodeMode", false},
      {u"AutoSaveRepairInformationFolder", false},
      {u"EnableDebugLogging", false},
      {u"", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(custrel_test::AsciiText(c.name));
    EXPECT_EQ(CPreBackupCommandProcessor::IsSettingAllowed(c.name), c.allowed);
  }
}

}  // namespace
