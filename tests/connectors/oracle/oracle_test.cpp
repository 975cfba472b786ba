// The Oracle re-creation block, the list of archived logs already backed up and the collection of
// archived logs through the SQL*Plus stand-in and its database state, with the real workers
// writing volumes that python3's zlib reads back.
#include "connectors/oracle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connectors/dbitems.h"
#include "connectors/oraclebackup.h"
#include "connectors/toolentry.h"
#include "engine/backupitems.h"
#include "engine/dirinfo.h"
#include "engine/patchdb.h"
#include "engine/restoreinfo.h"
#include "engine/sendqueue.h"
#include "foundation/fileapi.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/process.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/platform/stores/services.h"
#include "foundation/registry.h"
#include "foundation/settings.h"
#include "support/drive_path.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/mixed_data.h"
#include "support/test_stores.h"
#include "support/text_tools.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
using custrel::connectors::COracleBackedFilesListDatabase;
using custrel_test::DefaultDrivePath;
using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

std::string Narrow(const char16_t *s) { return custrel_test::NarrowAscii(s); }

std::vector<std::string> SplitLines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

void SetTime(const std::string &path, time_t when) {
  struct utimbuf times = {when, when};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

TEST(ControlFileBlock, SendsTheFrameAndPrintsEverySectionInOrder) {
  const std::string block = Narrow(custrel::connectors::GetCreateControlFileScript());
  ASSERT_FALSE(block.empty());
  EXPECT_EQ(block.back(), '\n');
  const std::vector<std::string> lines = SplitLines(block);
  const std::vector<std::string> head = {
      "set serveroutput on size 100000",
      "DECLARE",
      "\tmaxLogMembers integer := 5;",
      "\tlogGroupSize integer := 0;",
      "\tlogItemSize integer := 0;",
      "\tisFirst integer := 1;",
      "\tisFirstLF integer := 1;",
      "BEGIN",
      "SELECT RECORD_SIZE INTO logGroupSize FROM v$controlfile_record_section WHERE "
      "type='REDO LOG';",
      "SELECT RECORD_SIZE INTO logItemSize FROM v$controlfile_record_section WHERE "
      "type='LOG HISTORY';"};
  ASSERT_GT(lines.size(), head.size());
  for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]);
  EXPECT_EQ(lines.back(), "END;");
  // A line of its own that is "/" would make SQL*Plus run half a block.
  for (const std::string &line : lines) EXPECT_NE(line, "/");
  // The printed headings and statements come in the script's order.
  size_t at = 0;
  for (const char *text :
       {"'## LANG_27227'", "CREATE CONTROLFILE $(type) DATABASE \"$(database)\" RESETLOGS",
        "'LOGFILE'", "'DATAFILE'", "'-- CHARACTER SET '", "'## LANG_27206'",
        "'ALTER DATABASE RECOVER AUTOMATIC UNTIL CANCEL USING BACKUP CONTROLFILE'",
        "'ALTER DATABASE RECOVER CANCEL'", "'; '", "'## LANG_27212'",
        "'ALTER DATABASE OPEN RESETLOGS'", "'## LANG_27228'", "'MISSING'",
        "'select sysdate from dual'", "ONLINE'", "'select sysdate from dual'"}) {
    const size_t next = block.find(text, at);
    ASSERT_NE(next, std::string::npos) << text;
    at = next + 1;
  }
  // Each quoted name has its own quote character doubled before it is printed.
  EXPECT_NE(block.find("REPLACE(m.MEMBER, '''', '''''')"), std::string::npos);
  EXPECT_NE(block.find("REPLACE(f.NAME, '''', '''''')"), std::string::npos);
  EXPECT_NE(block.find("REPLACE(t.TABLESPACE_NAME, '\"', '\"\"')"), std::string::npos);
}

class BackedFilesList : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("obfl-test", dir.File("registry"));
    custrel_test::MakeSettings();
  }
  void TearDown() override {
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }
  std::u16string Log(const std::string &name, const std::string &bytes, time_t when) {
    WriteBytes(dir.File(name), bytes);
    SetTime(dir.File(name), when);
    return DefaultDrivePath(dir.File(name));
  }
  std::u16string ListPath() { return DefaultDrivePath(dir.File("ledger.obfl")); }

  TextTempFolder dir{"custrel_obfl"};
};

TEST_F(BackedFilesList, KnowsALogOnlyWhileItsPathSizeAndTimeStay) {
  const std::u16string log = Log("arc1.arc", "redo", 1700000000);
  {
    COracleBackedFilesListDatabase list(ListPath().c_str());
    ASSERT_EQ(list.LockAndLoad(), 1);
    EXPECT_EQ(list.IsFileUnchanged(log.c_str()), 0);
    ASSERT_EQ(list.AddFile(log.c_str()), 1);
    EXPECT_EQ(list.AddFile(DefaultDrivePath(dir.File("gone.arc")).c_str()), 0);
    ASSERT_EQ(list.SaveAndUnlock(), 1);
  }
  // The record file as another program reads it: path, size and time joined by '&'.
  EXPECT_EQ(ReadBytes(dir.File("ledger.obfl")), Narrow(log.c_str()) + "&4&1700000000\r\n");

  struct Case {
    const char *what;
    std::string bytes;
    time_t when;
    bool upper;
    int unchanged;
  } cases[] = {
      {"as it was", "redo", 1700000000, false, 1},
      {"path in other letter case", "redo", 1700000000, true, 1},
      {"size changed", "redo+", 1700000000, false, 0},
      {"time changed", "redo", 1700000001, false, 0},
  };
  for (const Case &c : cases) {
    Log("arc1.arc", c.bytes, c.when);
    // The row's path as the database may have written it in another letter case.
    std::string row = Narrow(log.c_str());
    if (c.upper)
      for (char &ch : row) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    WriteBytes(dir.File("ledger.obfl"), row + "&4&1700000000\r\n");
    COracleBackedFilesListDatabase list(ListPath().c_str());
    ASSERT_EQ(list.LockAndLoad(), 1);
    EXPECT_EQ(list.IsFileUnchanged(log.c_str()), c.unchanged) << c.what;
    list.SaveAndUnlock();
  }
}

TEST_F(BackedFilesList, ChangedLogGetsASecondRowAndGoneLogsLoseTheirs) {
  const std::u16string kept = Log("keep.arc", "a", 1700000000);
  const std::u16string gone = Log("gone.arc", "b", 1700000000);
  COracleBackedFilesListDatabase list(ListPath().c_str());
  ASSERT_EQ(list.LockAndLoad(), 1);
  list.AddFile(kept.c_str());
  list.AddFile(gone.c_str());
  Log("keep.arc", "aa", 1700000100);
  list.AddFile(kept.c_str());
  fs::remove(dir.File("gone.arc"));
  list.RemoveMissingFiles();
  ASSERT_EQ(list.SaveAndUnlock(), 1);
  EXPECT_EQ(ReadBytes(dir.File("ledger.obfl")), Narrow(kept.c_str()) + "&1&1700000000\r\n" +
                                                    Narrow(kept.c_str()) + "&2&1700000100\r\n");
}

TEST_F(BackedFilesList, ASecondListWaitsForTheFirstAndSeesItsRows) {
  const std::u16string log = Log("arc1.arc", "redo", 1700000000);
  COracleBackedFilesListDatabase first(ListPath().c_str());
  ASSERT_EQ(first.LockAndLoad(), 1);
  int seen = -1;
  std::thread other([&] {
    COracleBackedFilesListDatabase second(ListPath().c_str());
    second.LockAndLoad();
    seen = second.IsFileUnchanged(log.c_str());
    second.SaveAndUnlock();
  });
  // The other thread cannot have read the list yet: the row goes in before the lock is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  first.AddFile(log.c_str());
  ASSERT_EQ(first.SaveAndUnlock(), 1);
  other.join();
  EXPECT_EQ(seen, 1);
}

// The text as the body of a JSON string.
std::string JsonEscaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The two forms of a server that the stand-in kit plays: a Windows server ("C:\..." paths, the
// installation registered under the Oracle key, SQL*Plus named by the settings) and a Linux server
// (host paths, the instance's home named by an oratab file, its parameter and password files in
// "<home>/dbs", SQL*Plus in "<home>/bin", archived logs in a recovery area of managed files).
enum class Form { Windows, Linux };

std::string FormName(const ::testing::TestParamInfo<Form> &info) {
  return info.param == Form::Windows ? "Windows" : "Linux";
}
void PrintTo(Form form, std::ostream *out) {
  *out << (form == Form::Windows ? "Windows" : "Linux");
}

// The path of a host file as the database of that form names it.
std::string DbPath(Form form, const std::string &host) {
  return form == Form::Windows ? Narrow(DefaultDrivePath(host).c_str()) : host;
}

// The last part of a path of either form.
std::string BaseName(const std::string &path) { return path.substr(path.find_last_of("\\/") + 1); }

// The SQL*Plus stand-in, answering the user scott from the database state in "state.json": in the
// test's "tools" folder and named by the settings, or on a Linux server in the bin folder of the
// home "home" that the oratab file "oratab" names for ORCL (and no setting names SQL*Plus).
void UseStandIn(const TextTempFolder &dir, Form form = Form::Windows) {
  const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
  const fs::path tools = fs::path(source != nullptr ? source : "tests") / "tools";
  const std::string bin = form == Form::Windows ? "tools/" : "home/bin/";
  fs::create_directories(dir.File("tools"));
  fs::create_directories(dir.File(bin));
  for (const char *name : {"sqlplus", "standin_common.py", "oracle_state.py"}) {
    fs::copy_file(tools / name, dir.File("tools/") + name);
    if (form == Form::Linux) fs::copy_file(tools / name, dir.File(bin) + name);
  }
  fs::permissions(dir.File(bin + "sqlplus"), fs::perms::owner_all);
  if (form == Form::Windows) {
    pConfDB->SetValue(u"ISQL_PATH", pf::NameFromHost(dir.File("tools/sqlplus")).c_str());
  } else {
    WriteBytes(dir.File("oratab"), "# written by the installer\nORCL:" + dir.File("home") + ":N\n");
    pConfDB->SetValue(u"OracleOratabFile", pf::NameFromHost(dir.File("oratab")).c_str());
  }
  setenv("STANDIN_ORACLE_STATE", dir.File("state.json").c_str(), 1);
  setenv("STANDIN_USER", "scott", 1);
  setenv("STANDIN_PASSWORD", "tiger", 1);
}
void DropStandIn() {
  for (const char *name : {"STANDIN_ORACLE_STATE", "STANDIN_USER", "STANDIN_PASSWORD"})
    unsetenv(name);
}

// The database state: the tablespaces, an archive folder "arch", the journal "journal"; extra is
// more JSON members (with a leading comma).
void WriteState(const TextTempFolder &dir, Form form, const std::string &tablespaces,
                const std::string &extra) {
  WriteBytes(dir.File("state.json"), "{\"tablespaces\": " + tablespaces +
                                         ", \"log_mode\": \"ARCHIVELOG\", \"archive_dest\": \"" +
                                         JsonEscaped(DbPath(form, dir.File("arch"))) +
                                         "\", \"journal\": \"" + dir.File("journal") + "\"" +
                                         extra + "}");
}

// A name of a database file that no test file stands behind, in the form of the server:
// "C:\ora\x.dbf" on Windows, "/u01/ora/x.dbf" on Linux.
std::string OraName(Form form, const std::string &windows) {
  if (form == Form::Windows) return windows;
  std::string out = "/u01";
  for (char c : windows.substr(2)) out += c == '\\' ? '/' : c;
  return out;
}

// The control files and redo-log members the database names.
std::string ControlFiles(Form form) {
  auto quoted = [&](const char *name) { return "\"" + JsonEscaped(OraName(form, name)) + "\""; };
  return ", \"control_files\": [" + quoted("C:\\ora\\control01.ctl") + ", " +
         quoted("C:\\ora\\control02.ctl") +
         "], \"log_groups\": [{\"group\": 1, \"bytes\": 1048576, \"members\": [" +
         quoted("C:\\ora\\redo01.log") + "]}]";
}

// Two tablespaces: USERS of two files, TOOLS of one.
std::string TwoTablespaces(const std::string &users1, const std::string &users2,
                           const std::string &tools) {
  return "[{\"name\": \"USERS\", \"status\": \"ONLINE\", \"files\": [\"" + JsonEscaped(users1) +
         "\", \"" + JsonEscaped(users2) +
         "\"]}, {\"name\": \"TOOLS\", \"status\": \"ONLINE\", \"files\": [\"" + JsonEscaped(tools) +
         "\"]}]";
}

// A data file of mixed bytes; its name as the database gives it.
std::string DataFile(const TextTempFolder &dir, Form form, const std::string &name, size_t size,
                     uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes = custrel_test::MixedBytes(rng, size);
  bytes.resize(size);
  WriteBytes(dir.File(name), bytes);
  return DbPath(form, dir.File(name));
}

// The instance's parameter files as the Oracle installer leaves them: an init file that includes
// another one, a password file and a file in the pfile folder below ORACLE_BASE ("base"). On a
// Windows server the Oracle key names the folder "home/database" and the base; on a Linux server
// they are in "<home>/dbs" of the home that the oratab file names (UseStandIn), whose
// "install/orabasetab" names the base.
void RegisterOracleHome(const TextTempFolder &dir, Form form = Form::Windows) {
  const std::string control = form == Form::Windows ? "home/database/" : "home/dbs/";
  for (const std::string &sub :
       {control, std::string("base/admin/ORCL/pfile"), std::string("home/install")})
    fs::create_directories(dir.File(sub));
  WriteBytes(dir.File(control + "initORCL.ora"),
             "db_name=ORCL\r\nIFILE='" + DbPath(form, dir.File("extra.ora")) + "'\r\n");
  WriteBytes(dir.File("extra.ora"), "processes=50\r\n");
  WriteBytes(dir.File(control + (form == Form::Windows ? "pwdORCL.ora" : "orapwORCL")), "pw");
  WriteBytes(dir.File("base/admin/ORCL/pfile/site.ora"), "x=1\r\n");
  if (form == Form::Linux) {
    WriteBytes(dir.File("home/install/orabasetab"), "#orabasetab file\n" + dir.File("home") + ":" +
                                                        dir.File("base") + ":OraDB19Home1:N:\n");
    return;
  }
  HKEY key = nullptr;
  ASSERT_EQ(ruOpenKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ORACLE\\HOME0", &key, 3, KEY_ALL_ACCESS), 1);
  ASSERT_EQ(ruSetValue(key, u"ORA_ORCL_AUTOSTART", u"TRUE"), 1);
  ASSERT_EQ(ruSetValue(key, u"RDBMS_CONTROL", DefaultDrivePath(dir.File("home/database")).c_str()),
            1);
  ASSERT_EQ(ruSetValue(key, u"ORACLE_BASE", DefaultDrivePath(dir.File("base")).c_str()), 1);
  pf::RegCloseKey(key);
}

// The journal as short words: "BEGIN name", "END name", "read file" for data files, and the
// other statements' first two words; the reads between two statements sorted.
std::vector<std::string> Journal(const TextTempFolder &dir) {
  int rc = 0;
  const std::string out = custrel_test::RunPythonScript(
      dir,
      "import json,sys,re\n"
      "for l in open(sys.argv[1]):\n"
      "  r=json.loads(l)\n"
      "  s=r['statement']\n"
      "  m=re.match(r'ALTER TABLESPACE \"(.*)\" (BEGIN|END) BACKUP',s)\n"
      "  if m:\n"
      "    if r.get('ok',True): print(m.group(2),m.group(1))\n"
      "  elif s.startswith('FILE_DONE '):\n"
      "    f=s[10:].replace('\\\\','/').split('/')\n"
      "    if '.dbf' in f[-1]: print('read',f[-2]+'/'+f[-1])\n"
      "  else: print(' '.join(s.split()[:2]))\n",
      {dir.File("journal")}, &rc);
  std::vector<std::string> words = SplitLines(out);
  for (size_t i = 0; i < words.size();) {
    size_t j = i;
    while (j < words.size() && words[j].rfind("read ", 0) == 0) ++j;
    std::sort(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(j));
    i = j == i ? i + 1 : j;
  }
  return words;
}

// The words of backup mode and of the reads only.
std::vector<std::string> Only(const std::vector<std::string> &words) {
  std::vector<std::string> out;
  for (const std::string &w : words)
    if (w.rfind("BEGIN", 0) == 0 || w.rfind("END", 0) == 0 || w.rfind("read", 0) == 0)
      out.push_back(w);
  return out;
}

// The tablespaces the database still has in backup mode, as JSON.
std::string StillInBackup(const TextTempFolder &dir) {
  int rc = 0;
  return custrel_test::RunPythonScript(
      dir, "import json,sys\nprint(json.load(open(sys.argv[1]))['backup'],end='')\n",
      {dir.File("state.json")}, &rc);
}

// "same" when the joined volumes inflate to the host file, byte for byte.
std::string InflatesTo(const TextTempFolder &dir, const std::string &hostFile,
                       const std::vector<std::string> &volumes) {
  std::vector<std::string> args = {hostFile};
  args.insert(args.end(), volumes.begin(), volumes.end());
  int rc = 0;
  return custrel_test::RunPythonScript(
      dir,
      "import zlib,sys\n"
      "out=b''.join(zlib.decompressobj().decompress(open(p,'rb').read()) for p in sys.argv[2:])\n"
      "src=open(sys.argv[1],'rb').read()\n"
      "print('same' if out==src else 'differ',end='')\n",
      args, &rc);
}

// The inflated length of a differential copy's volumes and its first record's block number.
std::string DifferentialRecords(const TextTempFolder &dir,
                                const std::vector<std::string> &volumes) {
  int rc = 0;
  return custrel_test::RunPythonScript(
      dir,
      "import zlib,sys,struct\n"
      "d=b''.join(zlib.decompressobj().decompress(open(p,'rb').read()) for p in sys.argv[1:])\n"
      "print(len(d), struct.unpack('<I',d[28:32])[0] if len(d)>=32 else '-', end='')\n",
      volumes, &rc);
}

// The host: answers polls, keeps the codes it was sent and writes the end of each item's
// transfer into the database's journal, so that the journal shows when files were read.
class Host : public IProcessMessageController {
 public:
  unsigned ProcessMessage(int code, long parameter) override {
    std::lock_guard<std::mutex> guard(mutex);
    messages.emplace_back(code, parameter);
    if (code == 104 && !journal.empty()) {
      const auto *item = reinterpret_cast<const COracleBackupFileInfo *>(parameter);
      std::ofstream out(journal, std::ios::app);
      std::string source;
      for (char c : Narrow(item->Source)) {
        if (c == '\\') source += '\\';
        source += c;
      }
      out << "{\"statement\": \"FILE_DONE " << source << "\"}\n";
    }
    if (code == 206) script = Narrow(reinterpret_cast<const char16_t *>(parameter));
    if (code == 1 && cancelAfter >= 0 && polls++ >= cancelAfter) return 0;
    if (code == 5 && questionLimit >= 0 && questions++ >= questionLimit) return 0;
    return 1;
  }
  std::string script;  // the last recovery script handed over
  std::mutex mutex;
  std::vector<std::pair<int, long>> messages;
  std::string journal;
  int cancelAfter = -1;
  int polls = 0;
  int questionLimit = -1;  // questions answered "yes" before the host says no
  int questions = 0;
};

// A kit of a form: the fixtures below run their tests on a server of the form they are given,
// those of a kit made InBothForms once on each.
class FormKit : public ::testing::Test {
 protected:
  Form form = Form::Windows;
};

template <class Kit>
class InBothForms : public Kit, public ::testing::WithParamInterface<Form> {
 protected:
  InBothForms() { this->form = GetParam(); }
};

// A set on the SQL*Plus stand-in, whose database has an archive folder, sending to a test folder.
class RedoLogsKit : public FormKit {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("redologs-test", dir.File("registry"));
    for (const char *sub : {"data", "remote", "arch", "tools", "private"})
      fs::create_directories(dir.File(sub));
    pf::SetPrivateTempBase(dir.File("private").c_str());
    custrel_test::HostTexts() = {{-29, DefaultDrivePath(dir.File("data"))},
                                 {27061, u"The log switch failed"},
                                 {27063, u"No archive folder"},
                                 {21337, u"No archived log"}};
    custrel_test::MakeSettings();
    custrel::connectors::InstallDatabaseTool();
    UseStandIn(dir, form);
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    set.Description = u"Ledger";
    set.Database.DatabaseType = u"ORACLE";
    set.Database.InstanceName = u"ORCL";
    set.UserName = u"scott";
    set.Password = u"tiger";
    set.RedoOperation = 1;
    set.RedoWaitBeforeBackup = -1;
    set.CompressLevel = 6;
    set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set.StorageInfo.DiskDevice.Folder = DefaultDrivePath(dir.File("remote")).c_str();
    set.StorageInfo.ArchiveFileName = DefaultDrivePath(dir.File("ledger.zip")).c_str();
    storage.hardSplitting = 0;
    set.StorageInfo.*custrel_test::StorageSlot::slot = &storage;
    ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
    set.OpenLog(u"Test");
    BindSetSendQueue(&set, &queue);
    host.journal = dir.File("journal");
    State("");
  }
  void TearDown() override {
    set.GetCatalog().StopBackupQueue();
    queue.WaitForSendThreadFinish(0);
    BindSetSendQueue(&set, nullptr);
    set.CloseLog();
    set.UnLockBackupSet();
    set.StorageInfo.*custrel_test::StorageSlot::slot = nullptr;
    DropStandIn();
    pf::SetPrivateTempBase(nullptr);
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // The database's state; extra is more JSON members (with a leading comma).
  void State(const std::string &extra, const std::string &tablespaces = "[]") {
    WriteState(dir, form, tablespaces, extra);
  }
  static std::string Escaped(const std::u16string &path) {
    return JsonEscaped(Narrow(path.c_str()));
  }
  // One collection with the queue run to its end; the names of the logs sent, sorted.
  std::vector<std::string> Collect(int expected) {
    storage.sent.clear();
    COracleCatalogFile &catalog = set.GetCatalog();
    catalog.MarkStartProcessPoint(&set);
    EXPECT_EQ(custrel::connectors::BackupOracleRedoLogs(set), expected);
    EXPECT_EQ(catalog.StartBackupQueue(), 1);
    catalog.WaitForAllBackupThreads();
    catalog.StopBackupQueue();
    std::vector<std::string> names;
    for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile()) {
      names.push_back(BaseName(Narrow(e->SourceName)));
    }
    return names;
  }
  std::string Log() { return ReadBytes(dir.File("ledger.log")); }
  // An empty journal and a new log, for the next case of a table.
  void FreshJournalAndLog() {
    fs::remove(dir.File("journal"));
    set.CloseLog();
    fs::remove(dir.File("ledger.log"));
    set.OpenLog(u"Test");
  }

  TextTempFolder dir{"custrel_redologs"};
  CDirInfo set;
  Host host;
  custrel_test::FolderStorage storage{&set.StorageInfo, dir.File("remote")};
  CSetSendQueue queue{set};
};

class RedoLogs : public InBothForms<RedoLogsKit> {};
INSTANTIATE_TEST_SUITE_P(Forms, RedoLogs, ::testing::Values(Form::Windows, Form::Linux), FormName);

TEST_P(RedoLogs, LogsGoOnceWholeAndTheListStopsThemGoingTwice) {
  fs::create_directories(dir.File("arch/old"));
  WriteBytes(dir.File("arch/old/ARC00000_0001.ARC"), std::string(70000, 'r'));
  std::vector<std::string> sent = Collect(1);
  std::sort(sent.begin(), sent.end());
  // The switch and the archiving of the current log each wrote one log.
  EXPECT_EQ(sent, (std::vector<std::string>{"ARC00000_0001.ARC", "ARC00001_0001.ARC",
                                            "ARC00002_0001.ARC"}));
  EXPECT_EQ(set.IsProcessHasErrors(), 0) << Log();
  // The volumes are zlib streams of the whole logs.
  int rc = 0;
  const std::string out = custrel_test::RunPythonScript(
      dir,
      "import zlib,sys,os,glob\n"
      "data=b''.join(zlib.decompressobj().decompress(open(p,'rb').read())\n"
      "  for p in sorted(glob.glob(os.path.join(sys.argv[1],'*'))))\n"
      "logs=[open(p,'rb').read() for p in glob.glob(os.path.join(sys.argv[2],'**','*.ARC'),"
      "recursive=True)]\n"
      "print(all(l in data for l in logs), len(logs))\n",
      {dir.File("remote"), dir.File("arch")}, &rc);
  EXPECT_EQ(out, "True 3\n");
  // Only the two logs of the next switch go the second time.
  sent = Collect(1);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"ARC00003_0001.ARC", "ARC00004_0001.ARC"}));
  const std::string journal = ReadBytes(dir.File("journal"));
  const size_t sw = journal.find("ALTER SYSTEM SWITCH LOGFILE");
  ASSERT_NE(sw, std::string::npos);
  EXPECT_LT(sw, journal.find("ALTER SYSTEM ARCHIVE LOG CURRENT"));
}

TEST_P(RedoLogs, OnlyTheSessionsLogsWhenAskedForThose) {
  set.RedoOperation = 0;
  const time_t start = static_cast<time_t>(set.GetLogStartSessionTime());
  for (const auto &[name, age] : std::map<std::string, int>{{"A601.ARC", 601}, {"A600.ARC", 600}}) {
    WriteBytes(dir.File("arch/" + name), name);
    SetTime(dir.File("arch/" + name), start - age);
  }
  std::vector<std::string> sent = Collect(1);
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"A600.ARC", "ARC00001_0001.ARC", "ARC00002_0001.ARC"}));
}

TEST_P(RedoLogs, FailuresWriteErrorLines) {
  const std::string recovery = ", \"recovery_dest\": true, \"recovery_dest_root\": \"" +
                               JsonEscaped(DbPath(form, dir.File("fra"))) + "\"";
  struct Case {
    const char *what;
    std::string extra;
    int result;
    const char *line;
  } cases[] = {
      {"the switch fails", ", \"fail\": {\"SWITCH LOGFILE\": \"ORA-00258: manual archiving\"}", 0,
       "The log switch failed"},
      {"no archive folder", ", \"fail\": {\"v$archive_dest\": \"ORA-00942: no table\"}", 0,
       "No archive folder"},
      {"no recovery area", ", \"recovery_dest\": true", 0, "No archive folder"},
      // The archiver wrote nothing yet: the recovery area's ARCHIVELOG folder stays empty.
      {"an empty recovery area", recovery + ", \"archiver_idle\": true", 1, "No archived log"},
  };
  fs::create_directories(
      dir.File(form == Form::Windows ? "fra/ORCL/ARCHIVELOG" : "fra/ORCL/archivelog"));
  for (const Case &c : cases) {
    State(c.extra);
    fs::remove(dir.File("ledger.log"));
    set.CloseLog();
    set.OpenLog(u"Test");
    Collect(c.result);
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("ERROR\t")), std::string::npos) << c.what << "\n" << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << c.what << "\n" << log;
  }
}

TEST_P(RedoLogs, TheRecoveryAreaKeepsTheLogsOfTheDatabasesUniqueName) {
  // Managed files: <area>/<DB_UNIQUE_NAME>/archivelog/<date>/, the names in upper case on a
  // Windows server.
  const std::string archivelog = form == Form::Windows ? "ARCHIVELOG" : "archivelog";
  struct Case {
    const char *what;
    const char16_t *sid;
    std::string unique;  // the parameter db_unique_name; empty: the instance's name
    std::string folder;  // the database's folder in the area
  } cases[] = {
      {"the instance's own name", u"ORCL", "", "ORCL"},
      {"a unique name of its own, given in lower case", u"ORCL", "orcl_site1", "ORCL_SITE1"},
      {"a lower-case instance", u"orcl", "", "ORCL"},
  };
  // On Linux the instance's name counts as it is written: oratab names it in lower case too.
  if (form == Form::Linux)
    WriteBytes(dir.File("oratab"),
               "ORCL:" + dir.File("home") + ":N\norcl:" + dir.File("home") + ":N\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FreshJournalAndLog();
    fs::remove_all(dir.File("fra"));
    // A log of an earlier day is there already.
    const std::string old = "fra/" + c.folder + "/" + archivelog + "/2026_01_02/";
    fs::create_directories(dir.File(old));
    WriteBytes(dir.File(old + "o1_mf_1_7_old_.arc"), "earlier");
    set.Database.InstanceName = c.sid;
    set.GetCatalog() = COracleCatalogFile();
    State(", \"recovery_dest\": true, \"recovery_dest_root\": \"" +
          JsonEscaped(DbPath(form, dir.File("fra"))) + "\"" +
          (c.unique.empty() ? std::string() : ", \"db_unique_name\": \"" + c.unique + "\""));
    std::vector<std::string> sent = Collect(1);
    EXPECT_EQ(Log().find("ERROR\t"), std::string::npos) << Log();
    // The earlier log and the two of the switch and the archiving of the current log.
    ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(sent);
    for (std::string &name : sent)
      for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent[2], "o1_mf_1_7_old_.arc");
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(sent[i].rfind("o1_mf_1_", 0), 0u) << sent[i];
  }
  set.Database.InstanceName = u"ORCL";
}

TEST_P(RedoLogs, NothingWithoutArchiveLogMode) {
  State(", \"log_mode\": \"NOARCHIVELOG\"");
  EXPECT_TRUE(Collect(1).empty());
  EXPECT_EQ(ReadBytes(dir.File("journal")).find("SWITCH"), std::string::npos);
}

// Two tablespaces with real data files, the control files and redo-log members named by the
// database, and a run of the whole backup with the queue's workers beside it.
class OracleBackupKit : public RedoLogsKit {
 protected:
  void SetUp() override {
    RedoLogsKit::SetUp();
    custrel_test::HostTexts()[27222] = u"The tablespace %s is still in backup mode";
    custrel_test::HostTexts()[27071] = u"%s could not be copied to %s";
    fs::create_directories(dir.File("oradata/a"));
    fs::create_directories(dir.File("oradata/b"));
    // Each file is longer than the 65,536 bytes whose checksums head its patch database: a
    // shorter one gets an empty patch database and is copied whole by every session.
    users1 = DataFile("oradata/a/users01.dbf", 300000, 1);
    users2 = DataFile("oradata/b/users01.dbf", 90000, 2);
    tools = DataFile("oradata/a/tools01.dbf", 80000, 3);
    Database("");
    RegisterOracleHome(dir, form);
  }
  void TearDown() override {
    items.RemoveAll(1);
    RedoLogsKit::TearDown();
  }
  std::string DataFile(const std::string &name, size_t size, uint32_t seed) {
    return ::DataFile(dir, form, name, size, seed);
  }
  void Database(const std::string &extra) {
    State(ControlFiles(form) + extra, TwoTablespaces(users1, users2, tools));
    items.RemoveAll(1);
    items.Add(new COracleTableSpaceInfo(u"USERS", u"ONLINE"));
    items.GetLast()->AddFileName(pf::NameFromHost(users1).c_str());
    items.GetLast()->AddFileName(pf::NameFromHost(users2).c_str());
    items.Add(new COracleTableSpaceInfo(u"TOOLS", u"ONLINE"));
    items.GetLast()->AddFileName(pf::NameFromHost(tools).c_str());
  }
  // Runs the backup with the queue's workers going, as the run of a backup does for a hot set.
  void Run(int runType) {
    COracleCatalogFile &catalog = set.GetCatalog();
    catalog.MarkStartProcessPoint(&set);
    if (set.OracleBackupMode != 1) {
      ASSERT_EQ(catalog.StartBackupQueue(), 1);
    }
    EXPECT_EQ(set.RunOracleBackup(runType, items, 0), -1);
    catalog.WaitForAllBackupThreads();
    catalog.StopBackupQueue();
  }
  std::vector<std::string> Journal() { return ::Journal(dir); }
  // One changed byte in the third 2,048-byte block of the file, and the bytes appended to it.
  void ChangeThirdBlock(const std::string &file, const std::string &appended = "") {
    std::string bytes = ReadBytes(HostOf(file));
    bytes[5000] ^= 0x55;
    WriteBytes(HostOf(file), bytes + appended);
  }
  // The next session: its own start time, hence its own archive names.
  void RunNextSession() {
    set.GetCatalog() = COracleCatalogFile();
    set.CloseLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    set.OpenLog(u"Test");
    storage.sent.clear();
    Run(1);
  }
  // The catalog entry of that name, its volumes' host paths appended to paths; null when the
  // catalog has no such entry.
  COracleBackedUpFileInfo *Volumes(const std::string &catalogName,
                                   std::vector<std::string> &paths) {
    COracleCatalogFile &catalog = set.GetCatalog();
    for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile()) {
      if (Narrow(e->SourceName) != catalogName) continue;
      for (int i = 0; i < e->VolumeCount; ++i)
        paths.push_back(dir.File("remote/" + Narrow(e->ArchiveName) + "." + std::to_string(i)));
      return e;
    }
    return nullptr;
  }
  std::string Inflated(const char *catalogName, const std::string &hostFile) {
    std::vector<std::string> volumes;
    if (Volumes(catalogName, volumes) == nullptr) return "no entry";
    return InflatesTo(dir, hostFile, volumes);
  }
  std::string StillInBackup() { return ::StillInBackup(dir); }
  std::string HostOf(const std::string &win) {
    return custrel_test::DefaultHostPath(pf::NameFromHost(win).c_str());
  }

  ClassLinkList2<COracleTableSpaceInfo> items;
  std::string users1, users2, tools;
};

class OracleBackup : public InBothForms<OracleBackupKit> {};
INSTANTIATE_TEST_SUITE_P(Forms, OracleBackup, ::testing::Values(Form::Windows, Form::Linux),
                         FormName);

TEST_P(OracleBackup, EachTablespaceIsInBackupModeWhileItsFilesAreRead) {
  set.OracleBackupMode = 0;
  Run(0);
  EXPECT_EQ(set.IsProcessHasErrors(), 0) << Log();
  EXPECT_EQ(Only(Journal()), (std::vector<std::string>{
                                 "BEGIN USERS", "read a/users01.dbf", "read b/users01.dbf",
                                 "END USERS", "BEGIN TOOLS", "read a/tools01.dbf", "END TOOLS"}));
  EXPECT_EQ(StillInBackup(), "[]");
  EXPECT_EQ(Inflated(("USERS|" + users1).c_str(), HostOf(users1)), "same");
  EXPECT_EQ(Inflated(("USERS|" + users2).c_str(), HostOf(users2)), "same");
  EXPECT_EQ(Inflated(("TOOLS|" + tools).c_str(), HostOf(tools)), "same");
  // The names and the script that the catalog records beside the data files.
  std::map<int, std::vector<std::string>> byType;
  COracleCatalogFile &catalog = set.GetCatalog();
  for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile()) {
    byType[e->FileType].push_back(BaseName(Narrow(e->SourceName)));
  }
  EXPECT_EQ(byType[2], (std::vector<std::string>{"control01.ctl", "control02.ctl"}));
  EXPECT_EQ(byType[4], std::vector<std::string>{"redo01.log"});
  EXPECT_EQ(byType[5].size(), 2u);
  ASSERT_EQ(byType[6].size(), 1u);
  const std::string log = Log();
  EXPECT_NE(log.find("CONTROLFILE_DUMP\t"), std::string::npos);
  EXPECT_NE(log.find("CREATE CONTROLFILE $(type) DATABASE"), std::string::npos);
  // The dump ends at the script's last ";" line: the tool's closing text is not part of it.
  for (const std::string &line : SplitLines(log)) {
    if (line.rfind("CONTROLFILE_DUMP\t", 0) != 0) continue;
    EXPECT_EQ(line.find("PL/SQL"), std::string::npos) << line;
    EXPECT_EQ(line.find("LANG_27228"), std::string::npos) << line;
  }
  // The parameter file, the file it includes and the password file are in the catalog.
  std::vector<std::string> parameters = byType[1];
  std::sort(parameters.begin(), parameters.end());
  EXPECT_EQ(parameters, (std::vector<std::string>{"extra.ora", "initORCL.ora", "site.ora"}));
  EXPECT_EQ(byType[7],
            std::vector<std::string>{form == Form::Windows ? "pwdORCL.ora" : "orapwORCL"});
  EXPECT_EQ(log.find("tiger"), std::string::npos);
}

TEST_P(OracleBackup, OfflineBackupReadsTheFilesWhileTheDatabaseIsDown) {
  set.OracleBackupMode = 1;
  Run(0);
  EXPECT_EQ(set.IsProcessHasErrors(), 0) << Log();
  std::vector<std::string> words = Journal();
  std::vector<std::string> order;
  for (const std::string &w : words)
    if (w == "shutdown immediate" || w == "startup" || w.rfind("read", 0) == 0 ||
        w.rfind("BEGIN", 0) == 0)
      order.push_back(w);
  EXPECT_EQ(order,
            (std::vector<std::string>{"shutdown immediate", "read a/tools01.dbf",
                                      "read a/users01.dbf", "read b/users01.dbf", "startup"}));
  EXPECT_EQ(Inflated(("USERS|" + users2).c_str(), HostOf(users2)), "same");
}

TEST_P(OracleBackup, StagingCopiesNeverCollideNorOverwrite) {
  set.OracleBackupMode = 0;
  fs::create_directories(dir.File("stage"));
  // Someone else's file where the first tools copy would go.
  WriteBytes(dir.File("stage/tools01.dbf"), "not ours");
  set.FullBackupCopyToFolder = DefaultDrivePath(dir.File("stage")).c_str();
  Run(0);
  EXPECT_EQ(ReadBytes(dir.File("stage/tools01.dbf")), "not ours");
  // Both users01.dbf files were copied under their own names and read from the copies, after the
  // tablespace had left backup mode; the tools file was read from its own place inside it.
  EXPECT_EQ(Inflated(("USERS|" + users1).c_str(), HostOf(users1)), "same");
  EXPECT_EQ(Inflated(("USERS|" + users2).c_str(), HostOf(users2)), "same");
  EXPECT_EQ(Inflated(("TOOLS|" + tools).c_str(), HostOf(tools)), "same");
  std::vector<std::string> words = Only(Journal());
  EXPECT_EQ(words, (std::vector<std::string>{"BEGIN USERS", "END USERS", "read stage/users01.dbf",
                                             "read stage/users01.dbf.1", "BEGIN TOOLS",
                                             "read a/tools01.dbf", "END TOOLS"}));
  EXPECT_NE(Log().find("WARNING\t"), std::string::npos);
  // The copies are gone once backed up; the other file stays.
  EXPECT_FALSE(fs::exists(dir.File("stage/users01.dbf")));
  EXPECT_FALSE(fs::exists(dir.File("stage/users01.dbf.1")));
  EXPECT_EQ(StillInBackup(), "[]");
}

TEST_P(OracleBackup, AFailureOrACancelStillEndsBackupMode) {
  struct Case {
    const char *what;
    std::string extra;
    bool removeFile;
    int cancelAfter;
  } cases[] = {
      {"a data file cannot be read", "", true, -1},
      {"the second tablespace cannot begin", ", \"fail\": {\"TOOLS\\\" BEGIN\": \"ORA-01123: no\"}",
       false, -1},
      {"the control-file query fails", ", \"fail\": {\"control_files\": \"ORA-00942: no\"}", false,
       -1},
      {"the host cancels after the first tablespace", "", false, 1},
  };
  set.OracleBackupMode = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FreshJournalAndLog();
    Database(c.extra);
    if (c.removeFile) fs::remove(HostOf(users2));
    host.cancelAfter = c.cancelAfter;
    host.polls = 0;
    Run(0);
    EXPECT_EQ(StillInBackup(), "[]");
    // Every BEGIN has its END.
    std::vector<std::string> begun, ended;
    for (const std::string &w : Journal()) {
      if (w.rfind("BEGIN ", 0) == 0) begun.push_back(w.substr(6));
      if (w.rfind("END ", 0) == 0) ended.push_back(w.substr(4));
    }
    EXPECT_EQ(begun, ended);
    if (c.cancelAfter < 0) {
      EXPECT_NE(Log().find("ERROR\t"), std::string::npos) << Log();
      EXPECT_NE(set.IsProcessHasErrors(), 0);
    }
    if (c.removeFile) DataFile("oradata/b/users01.dbf", 90000, 2);
  }
  host.cancelAfter = -1;
}

TEST_P(OracleBackup, ATablespaceLeftInBackupModeStopsTheRunBeforeAnythingIsQueued) {
  set.OracleBackupMode = 0;
  Database(", \"backup\": [\"USERS\", \"TOOLS\"]");
  Run(0);
  const std::string log = Log();
  EXPECT_NE(log.find("ERROR\t"), std::string::npos);
  EXPECT_EQ(set.GetCatalog().GetFirstBackedFile(), nullptr);
  for (const std::string &w : Journal()) EXPECT_EQ(w.rfind("BEGIN", 0), std::string::npos) << w;
}

TEST_P(OracleBackup, ADifferentialSessionSendsOnlyTheChangedBlocks) {
  set.OracleBackupMode = 0;
  Run(0);
  ASSERT_EQ(set.IsProcessHasErrors(), 0) << Log();
  ASSERT_EQ(set.GetCatalog().UpdateLocalPatchArchive(), 1);
  set.GetCatalog().DeleteNewPatchDBFile();
  // A changed block in a file of each tablespace.
  ChangeThirdBlock(users1);
  ChangeThirdBlock(tools);
  RunNextSession();
  EXPECT_EQ(set.IsProcessHasErrors(), 0) << Log();
  // Inflated length and first record's block number of each data file's volumes.
  auto records = [&](const std::string &catalogName) {
    std::vector<std::string> args;
    COracleBackedUpFileInfo *entry = Volumes(catalogName, args);
    if (entry == nullptr) return std::string("no entry");
    EXPECT_EQ(entry->Differential, 1) << catalogName;
    return DifferentialRecords(dir, args);
  };
  // A header and the one changed block (index 2) for each changed file, the last tablespace's
  // too; the unchanged file sends no block.
  EXPECT_EQ(records("USERS|" + users1), "2088 2");
  EXPECT_EQ(records("TOOLS|" + tools), "2088 2");
  const std::string unchanged = records("USERS|" + users2);
  ASSERT_NE(unchanged, "no entry");
  EXPECT_LT(std::stoi(unchanged.substr(0, unchanged.find(' '))), 2048) << unchanged;
  set.GetCatalog().DeleteNewPatchDBFile();
}

// Applies volumes as the restore does (a full copy into an emptied target, a differential one
// over it) and tells whether the target then equals the file, by cmp.
std::string AppliedEquals(CDirInfo &set, const std::string &target,
                          const std::vector<std::string> &volumes, int differential,
                          const std::string &expected) {
  const std::u16string path = DefaultDrivePath(target);
  CAutoCloseFileHandle file(CFileAPI::open(path.c_str(),
                                           CFileAPI::OPEN_RDWR | CFileAPI::OPEN_BINARY |
                                               CFileAPI::OPEN_CREAT |
                                               (differential != 0 ? 0 : CFileAPI::OPEN_TRUNC),
                                           CFileAPI::SHARE_DENYWR, 0));
  if (file.IsFailed()) return "no target";
  const long long limit = file.length();
  for (size_t i = 0; i < volumes.size(); ++i)
    if (set.ApplyDBVolumeToSourceFile(CDirInfo::DB_ORACLE, file,
                                      DefaultDrivePath(volumes[i]).c_str(), differential,
                                      static_cast<int>(i), limit) == 0)
      return "not applied";
  if (set.CompleteDBCopy(file) == 0) return "not whole";
  file.close();
  int rc = -1;
  custrel_test::RunShellLine("cmp -s '" + target + "' '" + expected + "'", &rc);
  return rc == 0 ? "same" : "differ";
}

// The copy driver of the build, with a service table and devices of the test's own.
void UseTheBuildsDriver(const TextTempFolder &dir) {
  setenv("CUSTREL_SERVICES_DIR", dir.File("services").c_str(), 1);
  pf::ResetServiceControls();
  pConfDB->SetValue(u"HotCopyDriverFile", pf::NameFromHost(CUSTREL_HOTCOPY_FILE).c_str());
}
void DropTheBuildsDriver() {
  pf::ResetServiceControls();
  unsetenv("CUSTREL_SERVICES_DIR");
}

// Mode 2: the database copies each data file into the copy driver's device; the driver of the
// build runs as the service's program, with its own service table and devices.
class DriverCopyKit : public OracleBackupKit {
 protected:
  void SetUp() override {
    OracleBackupKit::SetUp();
    UseTheBuildsDriver(dir);
    set.OracleBackupMode = 2;
    // Data files are whole blocks, as the database's files are.
    users1 = DataFile("oradata/a/users01.dbf", 150 * 2048, 1);
    users2 = DataFile("oradata/b/users01.dbf", 45 * 2048, 2);
    tools = DataFile("oradata/a/tools01.dbf", 40 * 2048, 3);
    Database("");
  }
  void TearDown() override {
    OracleBackupKit::TearDown();
    DropTheBuildsDriver();
  }
  // What a copy may leave behind: driver files, devices, services and their registry keys.
  std::vector<std::string> LeftBehind() {
    std::vector<std::string> found;
    for (const char *folder : {"private", "services/devices"}) {
      std::error_code ec;
      for (const auto &e : fs::recursive_directory_iterator(dir.File(folder), ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("hotcopy", 0) == 0 || name.rfind("custrel-dev-", 0) == 0)
          found.push_back(name);
      }
    }
    HKEY key = nullptr;
    if (pf::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ,
                          &key) == 0) {
      char16_t name[256];
      for (DWORD i = 0; pf::RegEnumKeyW(key, i, name, 256) == 0; ++i)
        found.push_back("key " + Narrow(name));
      pf::RegCloseKey(key);
    }
    // The service table keeps names as UTF-16.
    std::string wide;
    for (char c : std::string("hotcopy")) wide += std::string{c, '\0'};
    if (ReadBytes(dir.File("services/services.tbl")).find(wide) != std::string::npos)
      found.push_back("service");
    return found;
  }
  // The inflated length of a differential copy's framed volumes and its first record's block.
  std::string FramedRecords(const std::vector<std::string> &volumes) {
    int rc = 0;
    return custrel_test::RunPythonScript(
        dir,
        "import zlib,sys,struct\n"
        "d=b''\n"
        "for p in sys.argv[1:]:\n"
        "  b=open(p,'rb').read()\n"
        "  assert b[:4]==bytes.fromhex('e349af45')\n"
        "  i=4\n"
        "  while i<len(b):\n"
        "    assert b[i:i+4]==bytes.fromhex('c751ad93')\n"
        "    n=struct.unpack('<I',b[i+4:i+8])[0]\n"
        "    d+=zlib.decompress(b[i+8:i+8+n]); i+=8+n\n"
        "print(len(d), struct.unpack('<I',d[28:32])[0] if len(d)>=32 else '-', end='')\n",
        volumes, &rc);
  }
  std::string Restored(const std::string &catalogName, const std::string &file, int differential) {
    std::vector<std::string> volumes;
    COracleBackedUpFileInfo *entry = Volumes(catalogName, volumes);
    if (entry == nullptr) return "no entry";
    if (entry->Differential != differential)
      return "differential " + std::to_string(entry->Differential);
    return AppliedEquals(set, dir.File("restored/" + file), volumes, differential,
                         HostOf(catalogName.substr(catalogName.find('|') + 1)));
  }
};

class DriverCopy : public InBothForms<DriverCopyKit> {};
INSTANTIATE_TEST_SUITE_P(Forms, DriverCopy, ::testing::Values(Form::Windows, Form::Linux),
                         FormName);

TEST_P(DriverCopy, AFullAndADifferentialCopyGiveTheDataFilesBack) {
  fs::create_directories(dir.File("restored"));
  Run(0);
  ASSERT_EQ(set.IsProcessHasErrors(), 0) << Log();
  // The database was asked to copy each file into a device of its own.
  int copies = 0;
  for (const std::string &line : SplitLines(ReadBytes(dir.File("journal"))))
    if (line.find("copyDataFile") != std::string::npos) ++copies;
  EXPECT_EQ(copies, 3);
  EXPECT_EQ(Restored("USERS|" + users1, "users1", 0), "same");
  EXPECT_EQ(Restored("USERS|" + users2, "users2", 0), "same");
  EXPECT_EQ(Restored("TOOLS|" + tools, "tools", 0), "same");
  EXPECT_EQ(LeftBehind(), std::vector<std::string>{});
  // The patch databases the driver made are the base of the next session.
  ASSERT_EQ(set.GetCatalog().UpdateLocalPatchArchive(), 1);
  set.GetCatalog().DeleteNewPatchDBFile();

  // A changed block in a file of each tablespace, and a block more at the end of one of them.
  ChangeThirdBlock(users1);
  ChangeThirdBlock(tools, std::string(2048, 't'));
  RunNextSession();
  EXPECT_EQ(set.IsProcessHasErrors(), 0) << Log();
  std::vector<std::string> volumes;
  ASSERT_NE(Volumes("USERS|" + users1, volumes), nullptr);
  // The header and the one changed block (index 2).
  EXPECT_EQ(FramedRecords(volumes), "2088 2");
  EXPECT_EQ(Restored("USERS|" + users1, "users1", 1), "same");
  EXPECT_EQ(Restored("TOOLS|" + tools, "tools", 1), "same");
  // The unchanged file: a differential copy without any block, hence without a volume.
  volumes.clear();
  COracleBackedUpFileInfo *unchanged = Volumes("USERS|" + users2, volumes);
  ASSERT_NE(unchanged, nullptr);
  EXPECT_EQ(unchanged->Differential, 1);
  EXPECT_EQ(unchanged->VolumeCount, 0);
  EXPECT_EQ(LeftBehind(), std::vector<std::string>{});
  set.GetCatalog().DeleteNewPatchDBFile();
}

TEST_P(DriverCopy, AFailedCopyIsReportedAndLeavesNothingBehind) {
  WriteBytes(dir.File("not-a-driver"), "MZ not ours");
  struct Case {
    const char *what;
    std::string extra;
    std::string driver;  // empty: the build's driver
    int message;
  } cases[] = {
      {"the driver file is missing", "", dir.File("missing-driver"), 27230},
      {"the driver file is no driver", "", dir.File("not-a-driver"), 27233},
      {"the copy makes no progress", ", \"copy_stall\": 65536", "", 27234},
      {"the statement fails", ", \"fail\": {\"dbms_backup_restore\": \"ORA-19504: no\"}", "",
       27238},
      // A database that neither writes nor lets go once the device is gone: its tool is ended.
      {"the copy stalls and the database goes on waiting",
       ", \"copy_stall\": 65536, \"copy_hang\": true", "", 27234},
  };
  pConfDB->SetValue(u"OracleDriverCopyStallSeconds", u"1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FreshJournalAndLog();
    set.GetCatalog() = COracleCatalogFile();
    Database(c.extra);
    pConfDB->SetValue(u"HotCopyDriverFile",
                      pf::NameFromHost(c.driver.empty() ? CUSTREL_HOTCOPY_FILE : c.driver).c_str());
    Run(0);
    EXPECT_NE(Log().find(" : " + std::to_string(c.message) + "  - "), std::string::npos) << Log();
    EXPECT_EQ(StillInBackup(), "[]");
    EXPECT_EQ(LeftBehind(), std::vector<std::string>{});
  }
}

// The database runs as an account of its own, which owns the data files; the backup runs as
// root. The device is one that account can open, and the database is told its host path.
TEST_P(DriverCopy, TheDatabasesOwnAccountWritesIntoTheDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the database as another account here";
  constexpr uid_t kDatabaseAccount = 65534;
  // The other account reaches its files and the device's folder through the test's folders, as
  // through /tmp.
  for (fs::path folder = dir.path(); folder != folder.root_path(); folder = folder.parent_path()) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    if (folder == fs::path(dir.path())) {
      chmod(folder.c_str(), 0711);
    } else if ((st.st_mode & S_IXOTH) == 0) {
      GTEST_SKIP() << folder << " is closed to other accounts";
    }
  }
  for (const std::string *file : {&users1, &users2, &tools})
    ASSERT_EQ(chown(HostOf(*file).c_str(), kDatabaseAccount, kDatabaseAccount), 0);
  fs::create_directories(dir.File("restored"));
  Run(0);
  ASSERT_EQ(set.IsProcessHasErrors(), 0) << Log();
  EXPECT_EQ(Restored("USERS|" + users1, "users1", 0), "same");
  EXPECT_EQ(Restored("TOOLS|" + tools, "tools", 0), "same");
  // Each copy wrote into a device of its own below the temporary folders, named by its path.
  int copies = 0;
  const std::string devices = dir.File("private/custrel-dev-");
  for (const std::string &line : SplitLines(ReadBytes(dir.File("journal")))) {
    const size_t at = line.find("copyDataFile(i.FILE#, '");
    if (at == std::string::npos) continue;
    ++copies;
    EXPECT_EQ(line.compare(at + 23, devices.size(), devices), 0) << line;
  }
  EXPECT_EQ(copies, 3);
  EXPECT_EQ(LeftBehind(), std::vector<std::string>{});
  set.GetCatalog().DeleteNewPatchDBFile();
}

// The Oracle restore's statements against the stand-in, with a closed database and the script
// that the backup of that database stored.
class OracleRestoreKit : public RedoLogsKit {
 protected:
  void SetUp() override {
    RedoLogsKit::SetUp();
    for (const auto &[id, text] :
         std::map<int, std::u16string>{{27227, u"Creating the control file"},
                                       {27206, u"Recovering the database"},
                                       {27212, u"Opening the database"},
                                       {27228, u"Read-only files"},
                                       {27202, u"The recovery failed"},
                                       {27213, u"The database stays closed"},
                                       {27257, u"No duplicate with a server parameter file"}})
      custrel_test::HostTexts()[id] = text;
    Database("");
    request.SetCommonInternalVariables(&set);
    request.RestoreMode = 1;
    request.RestorePoint = SYSTEMTIME{2026, 12, 0, 27, 7, 5, 9, 0};
  }
  void TearDown() override {
    request.DeleteFilesInfo();
    RedoLogsKit::TearDown();
  }
  // The database, closed; extra is more JSON members (with a leading comma).
  void Database(const std::string &extra) {
    State(ControlFiles(form) + std::string(", \"running\": false") + extra,
          "[{\"name\": \"USERS\", \"status\": \"ONLINE\", \"files\": [\"" +
              JsonEscaped(S("C:\\ora\\users01.dbf")) + "\"]}]");
  }
  // A name of the database in the server's form (see OraName).
  std::string S(const char *windows) const { return OraName(form, windows); }
  std::u16string N(const char *windows) const { return pf::NameFromHost(S(windows)); }
  // The control-file script as the backup stored it, and its record in the request.
  void Script(const std::string &text = "") {
    int rc = 0;
    const std::string script =
        text.empty()
            ? custrel_test::RunPythonScript(
                  dir,
                  "import sys\nsys.path.insert(0,sys.argv[1])\nimport oracle_state\n"
                  "print('\\r\\n'.join(oracle_state.open_state().control_file_script()))\n",
                  {dir.File("tools")}, &rc)
            : text;
    WriteBytes(dir.File("unpacked.cfs"), script);
    CRestoreInfo::CFileInfo *file = request.AddNewFileInfo();
    file->FileType = 6;
    file->SourceName = N("C:\\temp\\bv.cfs").c_str();
    file->AddNewVersion(DefaultDrivePath(dir.File("unpacked.cfs")).c_str(), u"tag", 0, 0);
  }
  CRestoreInfo::CFileInfo *File(int type, const char16_t *item, const char16_t *source,
                                const char16_t *newName, int selected) {
    CRestoreInfo::CFileInfo *file = request.AddNewFileInfo();
    file->FileType = type;
    file->ItemName = item;
    file->SourceName = source;
    file->NewName = newName;
    file->Selected = selected;
    return file;
  }
  // The statements the database was given, in order, each on one line.
  std::vector<std::string> Statements() {
    int rc = 0;
    return SplitLines(
        custrel_test::RunPythonScript(dir,
                                      "import json,sys\n"
                                      "for l in open(sys.argv[1]):\n"
                                      "  print(' '.join(json.loads(l)['statement'].split()))\n",
                                      {dir.File("journal")}, &rc));
  }
  // The statements that change the database (no queries), in order.
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    for (const std::string &s : Statements())
      if (s.rfind("SELECT", 0) != 0 && s.rfind("select", 0) != 0) out.push_back(s);
    return out;
  }
  std::vector<std::string> Texts(int code) {
    std::vector<std::string> out;
    for (const auto &[c, parameter] : host.messages)
      if (c == code) out.push_back(std::to_string(parameter));
    return out;
  }

  CRestoreInfo request;
};

class OracleRestore : public InBothForms<OracleRestoreKit> {};
INSTANTIATE_TEST_SUITE_P(Forms, OracleRestore, ::testing::Values(Form::Windows, Form::Linux),
                         FormName);

TEST_P(OracleRestore, ControlFileScriptRunsStatementByStatement) {
  struct Case {
    int mode;
    std::vector<std::string> changes;
  } cases[] = {
      {1,
       {"startup nomount",
        "CREATE CONTROLFILE REUSE DATABASE \"ORCL\" RESETLOGS ARCHIVELOG MAXLOGFILES 32 "
        "MAXLOGMEMBERS 3 MAXDATAFILES 100 MAXINSTANCES 8 MAXLOGHISTORY 292 LOGFILE GROUP 1 ( "
        "'" +
            S("C:\\ora\\redo01.log") + "' ) SIZE 1024K DATAFILE '" + S("D:\\new\\o''neil.dbf") +
            "' -- CHARACTER SET WE8MSWIN1252",
        "ALTER DATABASE RECOVER AUTOMATIC UNTIL TIME '2026-12-27:07:05:09' USING BACKUP "
        "CONTROLFILE",
        "ALTER DATABASE OPEN RESETLOGS"}},
      {2,
       {"startup nomount",
        "CREATE CONTROLFILE REUSE SET DATABASE \"NEW\"\"DB\" RESETLOGS ARCHIVELOG MAXLOGFILES 32 "
        "MAXLOGMEMBERS 3 MAXDATAFILES 100 MAXINSTANCES 8 MAXLOGHISTORY 292 LOGFILE GROUP 1 ( "
        "'" +
            S("E:\\logs\\redo01.log") + "' ) SIZE 1024K DATAFILE '" + S("D:\\new\\o''neil.dbf") +
            "' -- CHARACTER SET WE8MSWIN1252",
        "ALTER DATABASE RECOVER AUTOMATIC UNTIL TIME '2026-12-27:07:05:09' USING BACKUP "
        "CONTROLFILE",
        "ALTER DATABASE OPEN RESETLOGS"}},
  };
  // On Linux the duplicate's instance has an oratab entry of its own.
  if (form == Form::Linux)
    WriteBytes(dir.File("oratab"),
               "ORCL:" + dir.File("home") + ":N\nNEW\"DB:" + dir.File("home") + ":N\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(dir.File("journal"));
    Database("");
    request.DeleteFilesInfo();
    request.RestoreMode = c.mode;
    std::u16string name = u"NEW\"DB";
    std::copy(name.begin(), name.end() + 1, request.NewInstanceName);
    set.Database.InstanceName = u"ORCL";
    Script();
    File(3, u"USERS", N("C:\\ora\\users01.dbf").c_str(), N("D:\\new\\o'neil.dbf").c_str(), 1);
    File(4, u"1", N("C:\\ora\\redo01.log").c_str(), N("E:\\logs\\redo01.log").c_str(), 1);
    EXPECT_EQ(set.RunOracleRestore(request), 0) << Log();
    EXPECT_EQ(Changes(), c.changes);
    // The script's headings went to the restore log, in order.
    const std::string log = Log();
    const size_t create = log.find("RESTORE_MESSAGE\tCreating the control file");
    const size_t recover = log.find("RESTORE_MESSAGE\tRecovering the database");
    const size_t open = log.find("RESTORE_MESSAGE\tOpening the database");
    EXPECT_TRUE(create < recover && recover < open && open != std::string::npos) << log;
  }
}

TEST_P(OracleRestore, AFailedOrEmptyScriptStopsAndFails) {
  struct Case {
    const char *what;
    std::string script;  // empty: the stored one
    std::string extra;
    std::vector<std::string> changes;
  } cases[] = {
      {"CREATE CONTROLFILE fails",
       "",
       ", \"fail\": {\"CREATE CONTROLFILE\": \"ORA-01503: no\"}",
       {"startup nomount", "CREATE"}},
      {"the recovery fails",
       "",
       ", \"recovery_answer\": \"ORA-01547: warning\"",
       {"startup nomount", "CREATE", "ALTER DATABASE RECOVER"}},
      {"a script without a statement end",
       "CREATE CONTROLFILE REUSE DATABASE \"ORCL\"\r\n",
       "",
       {"startup nomount"}},
      {"an empty script", "\r\n", "", {"startup nomount"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FreshJournalAndLog();
    request.DeleteFilesInfo();
    Database(c.extra);
    Script(c.script);
    EXPECT_EQ(set.RunOracleRestore(request), 1);
    std::vector<std::string> changes;
    for (const std::string &s : Changes()) {
      const size_t cut = s.rfind("ALTER DATABASE RECOVER", 0) == 0 ? 22 : s.find(' ');
      changes.push_back(s.rfind("startup", 0) == 0 ? s : s.substr(0, cut));
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_NE(Log().find("ERROR\tThe recovery failed"), std::string::npos) << Log();
  }
}

TEST_P(OracleRestore, ModeZeroRecoversAndOpensAndADuplicateWithAServerParameterFileIsRefused) {
  request.RestoreMode = 0;
  Script();
  EXPECT_EQ(set.RunOracleRestore(request), 0) << Log();
  EXPECT_EQ(Changes(),
            (std::vector<std::string>{"startup mount", "ALTER DATABASE RECOVER AUTOMATIC",
                                      "ALTER DATABASE OPEN"}));
  // A database that does not open is no restored one.
  Database(", \"fail\": {\"ALTER DATABASE OPEN\": \"ORA-01113: file 1 needs media recovery\"}");
  EXPECT_EQ(set.RunOracleRestore(request), 1);
  EXPECT_NE(Log().find("ERROR\tThe database stays closed"), std::string::npos) << Log();
  EXPECT_NE(Log().find("ERROR\tThe recovery failed"), std::string::npos) << Log();

  fs::remove(dir.File("journal"));
  request.RestoreMode = 2;
  File(1, u"", N("C:\\ora\\spfileORCL.ora").c_str(), u"", 1);
  EXPECT_EQ(set.RunOracleRestore(request), 1);
  EXPECT_NE(Log().find("ERROR\tNo duplicate with a server parameter file"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.File("journal")));
}

TEST_P(OracleRestore, ADatabaseToolThatDoesNotRunEndsTheRestoreWithoutAQuestion) {
  // Nothing can tell whether the database is open: the host is not asked to close it.
  pConfDB->SetValue(u"ISQL_PATH", pf::NameFromHost(dir.File("tools/none")).c_str());
  WriteBytes(dir.File("oratab"), "# no instance\n");
  host.questionLimit = 3;
  Script();
  EXPECT_EQ(set.RunOracleRestore(request), 1);
  EXPECT_EQ(Texts(5), std::vector<std::string>{});
  EXPECT_NE(Log().find("ERROR\t"), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists(dir.File("journal")));
}

TEST_P(OracleRestore, SkippedRecoveryHandsTheScriptToTheHost) {
  request.SkipRecovery = 1;
  Script();
  EXPECT_EQ(set.RunOracleRestore(request), 0) << Log();
  EXPECT_EQ(Changes(), std::vector<std::string>{});
  ASSERT_EQ(Texts(206).size(), 1u);
  // The script as it would run: headings readable, names filled in, every "/" a ";".
  const std::string &script = host.script;
  EXPECT_EQ(script.find("\n/\n"), std::string::npos) << script;
  for (const char *part :
       {"## Creating the control file\n", "CREATE CONTROLFILE REUSE DATABASE \"ORCL\" RESETLOGS\n",
        "MAXLOGMEMBERS 3\n",
        "UNTIL CANCEL USING BACKUP CONTROLFILE\n;\nALTER DATABASE RECOVER CANCEL"})
    EXPECT_NE(script.find(part), std::string::npos) << part << "\n" << script;
}

TEST_P(OracleRestore, WhenTheOpenDatabaseMustBeClosed) {
  struct Case {
    const char *what;
    int mode;
    const char16_t *tablespace;
    std::string extra;
    int mustClose;
  } cases[] = {
      {"a restore that re-creates the control file", 1, u"USERS", "", 1},
      {"the SYSTEM tablespace", 0, u"SYSTEM", "", 1},
      {"a tablespace without rollback segments", 0, u"USERS", "", 0},
      {"a tablespace with an online rollback segment", 0, u"O'DATA",
       ", \"rollback_segments\": {\"O'DATA\": [\"RBS1\"]}", 1},
      {"no archive-log mode", 0, u"USERS", ", \"log_mode\": \"NOARCHIVELOG\"", 1},
      {"no rollback statistics to be had", 0, u"USERS", ", \"rollstat\": [\"ORA-00942: no\"]", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    State(ControlFiles(form) + c.extra, "[]");
    request.DeleteFilesInfo();
    request.RestoreMode = c.mode;
    File(3, c.tablespace, N("C:\\ora\\x.dbf").c_str(), u"", 1);
    File(3, u"SYSTEM", N("C:\\ora\\system.dbf").c_str(), u"", 0);  // not chosen
    EXPECT_EQ(set.IsDataBaseMustBeClosedBeforeRestore(request), c.mustClose);
  }
}

TEST_P(OracleRestore, RecoveryOfOneFileAndEditsOfParameterFiles) {
  State(ControlFiles(form), "[]");
  EXPECT_EQ(request.RecoveryOracleDatabase(0, N("C:\\ora\\o'neil.dbf").c_str()), 1);
  EXPECT_EQ(Statements().back(),
            "ALTER DATABASE RECOVER AUTOMATIC DATAFILE '" + S("C:\\ora\\o''neil.dbf") + "'");
  State(ControlFiles(form) +
            std::string(", \"recovery_answer\": \"ORA-00264: no recovery required\""),
        "[]");
  EXPECT_EQ(request.RecoveryOracleDatabase(0, nullptr), 1);
  State(ControlFiles(form) + std::string(", \"recovery_answer\": \"ORA-00283: cancelled\""), "[]");
  EXPECT_EQ(request.RecoveryOracleDatabase(0, nullptr), 0);

  // Comments stay; in a setting only its value changes.
  WriteBytes(dir.File("init.ora"),
             "# orcl was here\r\ndb_name=orcl\r\norcl_dest=C:\\orcl\\arch\r\nplain orcl line\r\n");
  CRestoreInfo::CFileInfo *file = File(1, u"", N("C:\\ora\\initORCL.ora").c_str(), u"", 1);
  file->AddNewVersion(DefaultDrivePath(dir.File("init.ora")).c_str(), u"tag", 0, 0);
  EXPECT_EQ(request.UpdateFileBodies(1, u"ORCL", u"NEWDB"), 1);
  EXPECT_EQ(ReadBytes(dir.File("init.ora")).find("# orcl was here"), 0u);
  const std::string edited = ReadBytes(dir.File("init.ora"));
  EXPECT_NE(edited.find("db_name=NEWDB"), std::string::npos) << edited;
  EXPECT_NE(edited.find("orcl_dest=C:\\NEWDB\\arch"), std::string::npos) << edited;
  EXPECT_NE(edited.find("plain NEWDB line"), std::string::npos) << edited;
}

// Whole sessions of an Oracle set (database type 1) run by the engine through the stand-in into
// the real disk destination: the folder "remote" on the drive "D:", mapped to the test's folder.
// The database of a Linux server archives its logs into a recovery area "fra".
class OracleSessionKit : public FormKit {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("oraclesession-test", dir.File("registry"));
    for (const char *sub : {"data", "remote", "arch", "tools", "private", "oradata/a", "oradata/b"})
      fs::create_directories(dir.File(sub));
    pf::SetPrivateTempBase(dir.File("private").c_str());
    custrel_test::HostTexts() = {
        {-29, DefaultDrivePath(dir.File("data"))}, {2906, u"Succeeded"}, {2907, u"Failed"}};
    custrel_test::MakeSettings();
    custrel::connectors::InstallDatabaseTool();
    custrel::connectors::InstallDatabaseItems();
    UseStandIn(dir, form);
    RegisterOracleHome(dir, form);
    COracleCatalogFile::CreateWorker = &CreateBackupItemWorker;
    // The compatibility check refuses data files shorter than 128 KiB.
    users1 = DataFile(dir, form, "oradata/a/users01.dbf", 300000, 1);
    users2 = DataFile(dir, form, "oradata/b/users01.dbf", 140000, 2);
    tools = DataFile(dir, form, "oradata/a/tools01.dbf", 135000, 3);
    const std::string recoveryArea = form == Form::Windows
                                         ? std::string()
                                         : ", \"recovery_dest\": true, \"recovery_dest_root\": \"" +
                                               JsonEscaped(dir.File("fra")) + "\"";
    WriteState(dir, form, TwoTablespaces(users1, users2, tools), ControlFiles(form) + recoveryArea);
    pf::SetDriveMapping(u'D', std::u16string(dir.path().begin(), dir.path().end()).c_str());
    host.journal = dir.File("journal");
    set = new CDirInfo;
    set->Description = u"Ledger";
    set->Database.DatabaseType = u"ORACLE";
    set->Database.InstanceName = u"ORCL";
    set->UserName = u"scott";
    set->Password = u"tiger";
    set->RedoOperation = 1;
    set->RedoWaitBeforeBackup = -1;
    set->OracleBackupMode = 0;
    set->CompressLevel = 6;
    set->MaxActiveBackupThreads = 2;
    set->StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
    set->StorageInfo.DiskDevice.Folder = u"D:\\remote\\";
    ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
  }
  void TearDown() override {
    delete set;
    pf::SetDriveMapping(u'D', nullptr);
    DropStandIn();
    pf::SetPrivateTempBase(nullptr);
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // A session of the set. The one before left the set's main archive just written; it is made a
  // few minutes old, so that the run does not wait for it.
  int Run(int type) {
    set->SetMainCatalogFileName();
    const std::string archive = custrel_test::DefaultHostPath(set->StorageInfo.ArchiveFileName);
    std::error_code ec;
    if (fs::exists(archive, ec))
      fs::last_write_time(archive, fs::file_time_type::clock::now() - std::chrono::minutes(5), ec);
    return set->RunBackup(type, &host, 0);
  }
  std::string Log() { return ReadBytes(custrel_test::DefaultHostPath(set->GetLogFileName())); }
  std::string LastLine() {
    std::vector<std::string> lines = SplitLines(Log());
    if (lines.empty()) return std::string();
    if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
    return lines.back();
  }
  std::set<std::string> Remote() {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.File("remote")))
      names.insert(entry.path().filename().string());
    return names;
  }
  // The last copy of the data file that the set's catalogs record, its volumes in the destination
  // folder appended to volumes; -1 when there is none, else whether it is differential.
  int LastCopy(const std::string &catalogName, std::vector<std::string> &volumes) {
    KStringArray catalogs;
    set->GetCatalogFiles(catalogs);
    int differential = -1;
    for (int c = 0; c < catalogs.GetSize(); ++c) {
      COracleCatalogFile catalog;
      EXPECT_EQ(catalog.Load(catalogs[c]), 1);
      for (auto *e = catalog.GetFirstBackedFile(); e != nullptr; e = catalog.GetNextBackedFile()) {
        if (e->FileType != 3 || Narrow(e->SourceName) != catalogName) continue;
        volumes.clear();
        for (int i = 0; i < e->VolumeCount; ++i)
          volumes.push_back(dir.File("remote/" + Narrow(e->ArchiveName) + "." + std::to_string(i)));
        differential = e->Differential;
      }
    }
    return differential;
  }
  std::string HostOf(const std::string &win) {
    return custrel_test::DefaultHostPath(pf::NameFromHost(win).c_str());
  }

  TextTempFolder dir{"custrel_oraclesession"};
  Host host;
  CDirInfo *set = nullptr;
  std::string users1, users2, tools;
};

size_t CountWithSuffix(const std::set<std::string> &names, const std::string &suffix) {
  return static_cast<size_t>(std::count_if(names.begin(), names.end(), [&](const std::string &n) {
    return n.size() > suffix.size() &&
           n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0;
  }));
}

class OracleSession : public InBothForms<OracleSessionKit> {};
INSTANTIATE_TEST_SUITE_P(Forms, OracleSession, ::testing::Values(Form::Windows, Form::Linux),
                         FormName);

TEST_P(OracleSession, FullThenDifferentialSessionToTheDisk) {
  ASSERT_EQ(Run(0), 1) << Log();
  EXPECT_EQ(Log().find("ERROR\t"), std::string::npos) << Log();
  EXPECT_EQ(LastLine(), "RESULT\t2906");
  EXPECT_EQ(
      Only(Journal(dir)),
      (std::vector<std::string>{"BEGIN USERS", "read a/users01.dbf", "read b/users01.dbf",
                                "END USERS", "BEGIN TOOLS", "read a/tools01.dbf", "END TOOLS"}));
  EXPECT_EQ(StillInBackup(dir), "[]");
  std::set<std::string> remote = Remote();
  EXPECT_EQ(CountWithSuffix(remote, ".ocf"), 1u);
  EXPECT_TRUE(remote.count("hotcopy.dat"));
  for (const std::string *file : {&users1, &users2, &tools}) {
    const std::string name = (file == &tools ? "TOOLS|" : "USERS|") + *file;
    std::vector<std::string> volumes;
    ASSERT_EQ(LastCopy(name, volumes), 0) << name;
    EXPECT_EQ(InflatesTo(dir, HostOf(*file), volumes), "same") << name;
  }

  // One changed byte in the third 2,048-byte block of a file of each tablespace.
  for (const std::string *file : {&users1, &tools}) {
    std::string bytes = ReadBytes(HostOf(*file));
    bytes[5000] ^= 0x55;
    WriteBytes(HostOf(*file), bytes);
  }
  fs::remove(dir.File("journal"));
  // Its own start time, hence its own archive names.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(Run(1), 1) << Log();
  EXPECT_EQ(LastLine(), "RESULT\t2906");
  EXPECT_EQ(
      Only(Journal(dir)),
      (std::vector<std::string>{"BEGIN USERS", "read a/users01.dbf", "read b/users01.dbf",
                                "END USERS", "BEGIN TOOLS", "read a/tools01.dbf", "END TOOLS"}));
  for (const std::string &name : remote)
    EXPECT_TRUE(fs::exists(dir.File("remote/" + name))) << name;
  EXPECT_EQ(CountWithSuffix(Remote(), ".ocf"), 2u);
  // A header and the one changed block (index 2) for each changed file; none for the other.
  std::vector<std::string> volumes;
  ASSERT_EQ(LastCopy("USERS|" + users1, volumes), 1);
  EXPECT_EQ(DifferentialRecords(dir, volumes), "2088 2");
  ASSERT_EQ(LastCopy("TOOLS|" + tools, volumes), 1);
  EXPECT_EQ(DifferentialRecords(dir, volumes), "2088 2");
  ASSERT_EQ(LastCopy("USERS|" + users2, volumes), 1);
  const std::string unchanged = DifferentialRecords(dir, volumes);
  EXPECT_LT(std::stoi(unchanged.substr(0, unchanged.find(' '))), 2048) << unchanged;
}

// A full and a differential session, then a restore of every data file into a new folder.
class OracleSessionRestoreKit : public OracleSessionKit {
 protected:
  void SetUp() override {
    OracleSessionKit::SetUp();
    UseTheBuildsDriver(dir);
    // Whole blocks, as the database's files are; larger than the compatibility check's 128 KiB.
    users1 = DataFile(dir, form, "oradata/a/users01.dbf", 150 * 2048, 1);
    users2 = DataFile(dir, form, "oradata/b/users01.dbf", 70 * 2048, 2);
    tools = DataFile(dir, form, "oradata/a/tools01.dbf", 67 * 2048, 3);
  }
  void TearDown() override {
    OracleSessionKit::TearDown();
    DropTheBuildsDriver();
  }
  void BackUpChangeBackUpAndRestore() {
    ASSERT_EQ(Run(0), 1) << Log();
    for (const std::string *file : {&users1, &tools}) {
      std::string bytes = ReadBytes(HostOf(*file));
      bytes[5000] ^= 0x55;
      bytes[bytes.size() - 1] ^= 0x55;
      WriteBytes(HostOf(*file), bytes);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(Run(1), 1) << Log();

    CRestoreInfo request;
    request.LoadCatalogFileInfoArray(set);
    ASSERT_EQ(request.GetCatalogs().GetCount(), 2u);
    KString characterSet;
    request.RestoreMode = 0;
    request.ConstructListOfFilesToRestore(request.GetCatalogs().GetHeadNode()->item, characterSet,
                                          0);
    int dataFiles = 0;
    for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
      CRestoreInfo::CFileInfo *file = node->item;
      if (file->FileType != 3) continue;
      const std::string source = Narrow(file->SourceName);
      const std::string folder = source.substr(0, source.find_last_of("\\/"));
      file->NewName = pf::NameFromHost(DbPath(form, dir.File("restored/" + BaseName(folder) + "/" +
                                                             BaseName(source))))
                          .c_str();
      file->Selected = 1;
      ++dataFiles;
    }
    EXPECT_EQ(dataFiles, 3);
    fs::remove(dir.File("journal"));
    ASSERT_EQ(set->RunRestore(request, &host), 0) << Log();
    for (const char *name : {"a/users01.dbf", "b/users01.dbf", "a/tools01.dbf"}) {
      int rc = -1;
      custrel_test::RunShellLine("cmp '" + dir.File(std::string("restored/") + name) + "' '" +
                                     dir.File(std::string("oradata/") + name) + "'",
                                 &rc);
      EXPECT_EQ(rc, 0) << name;
    }
    // The open database in archive-log mode kept running: nothing was stopped or started.
    for (const std::string &s : Journal(dir))
      EXPECT_EQ(s.rfind("startup", 0), std::string::npos) << s;
  }
};

class OracleSessionRestore : public InBothForms<OracleSessionRestoreKit> {};
INSTANTIATE_TEST_SUITE_P(Forms, OracleSessionRestore, ::testing::Values(Form::Windows, Form::Linux),
                         FormName);

TEST_P(OracleSessionRestore, EngineCopiesComeBackByteForByte) {
  set->OracleBackupMode = 0;
  BackUpChangeBackUpAndRestore();
}

TEST_P(OracleSessionRestore, DriverCopiesComeBackByteForByte) {
  set->OracleBackupMode = 2;
  ASSERT_EQ(set->Save(), CDirInfo::SAVE_OK);
  BackUpChangeBackUpAndRestore();
}

TEST_P(OracleSession, AnUnreadableDataFileFailsTheSessionWithBackupModeEnded) {
  fs::remove(HostOf(users2));
  EXPECT_EQ(Run(0), 0) << Log();
  // An error line names the file.
  const std::vector<std::string> lines = SplitLines(Log());
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
    return line.rfind("ERROR\t", 0) == 0 && line.find(users2) != std::string::npos;
  })) << Log();
  EXPECT_EQ(LastLine(), "RESULT\t2907");
  EXPECT_EQ(StillInBackup(dir), "[]");
  std::vector<std::string> begun, ended;
  for (const std::string &w : Journal(dir)) {
    if (w.rfind("BEGIN ", 0) == 0) begun.push_back(w.substr(6));
    if (w.rfind("END ", 0) == 0) ended.push_back(w.substr(4));
  }
  EXPECT_FALSE(begun.empty());
  EXPECT_EQ(begun, ended);
  EXPECT_EQ(set->GetLastFullSuccessBackupTime(), 0);
}

}  // namespace
