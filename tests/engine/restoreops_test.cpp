// The operations around a file's restore, judged by the database stand-ins: the statements that
// SQL*Plus and osql receive, in order, with quoted names; an Oracle data file taken offline only
// when it is online; the copy of each target kept under a name of its own and put back after a
// failure; SQL Server's master restarted through the database type; the remembered answers; the
// archive-log destinations of the parameter files.
#include "engine/restoreinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "connectors/toolentry.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/process.h"
#include "foundation/settings.h"
#include "support/drive_path.h"
#include "support/folder_storage.h"
#include "support/host_texts.h"
#include "support/test_stores.h"
#include "support/text_tools.h"
#include "support/tool_scripts.h"

namespace {

namespace fs = std::filesystem;
namespace pf = custrel::platform;
namespace eng = custrel::engine;
using custrel_test::AsciiText;
using custrel_test::DefaultDrivePath;
using custrel_test::DefaultHostPath;
using custrel_test::HostTexts;
using custrel_test::ReadBytes;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// The host: answers questions from a list (then 1) and keeps every restore text.
class Host : public IProcessMessageController {
 public:
  // The meaning of parameter depends on the code: for the restore texts it is the address of a
  // UTF-16 string, which is copied here, and for a question it is the number of the question's
  // text.
  unsigned ProcessMessage(int code, long parameter) override {
    // Four consecutive codes carry restore texts. The code is kept in front of the text, so a test
    // can check both at once, as in "203:    Recovering".
    if (code >= PM_RESTORE_TEXT && code <= PM_RESTORE_TEXT + 3)
      texts.push_back(std::to_string(code) + ":" +
                      AsciiText(reinterpret_cast<const char16_t *>(parameter)));
    if (code == PM_QUESTION) {
      questions.push_back(parameter);
      // With no answers left, a question gets 1, which lets the restore go on.
      if (answers.empty()) return 1;
      const unsigned answer = answers.front();
      answers.erase(answers.begin());
      return answer;
    }
    return 1;
  }
  std::vector<std::string> texts;
  std::vector<long> questions;
  std::vector<unsigned> answers;
};

// The restart step is a plain function pointer and cannot carry state of its own, so its calls and
// its result live in globals that SetUp resets.
std::vector<std::string> g_restarts;
int g_restartResult = 1;
// Stands in for a server restart: it records the parameters it was given and returns the result
// that the test has chosen.
int FakeRestart(CDirInfo &, const char16_t *parameters) {
  g_restarts.push_back(AsciiText(parameters));
  return g_restartResult;
}

class RestoreOps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    custrel_test::UseOwnStores("restoreops-test", dir.File("registry"));
    for (const char *sub : {"data", "tools", "private", "files/a", "files/b"})
      fs::create_directories(dir.File(sub));
    pf::SetPrivateTempBase(dir.File("private").c_str());
    // The texts keep their %s places, since the tests look for the filled-in sentences in the log
    // and among the host's texts.
    HostTexts() = {{-29, DefaultDrivePath(dir.File("data"))},
                   {27055, u"The status of %s is not known"},
                   {27079, u"Copying %s"},
                   {27099, u"%s cannot be copied"},
                   {27111, u"%s cannot be put back from %s"},
                   {27202, u"The recovery of %s failed"},
                   {27205, u"%s cannot be renamed to %s"},
                   {27206, u"Recovering"},
                   {27208, u"Putting back %s"},
                   {27218, u"%s cannot be taken offline"},
                   {27219, u"%s cannot be set %s"}};
    custrel_test::MakeSettings();
    CCustrelState::SetFileNames(DefaultDrivePath(dir.File("data/hotcopy.dat")).c_str(), u"");
    // The tool and type functions are shared by the whole process. They are saved before anything
    // is installed, so that TearDown can put them back for the tests that follow.
    previousTool = eng::GetDatabaseToolFunctions();
    previousOracle = eng::GetDatabaseTypeFunctions(CDirInfo::DB_ORACLE);
    previousSql = eng::GetDatabaseTypeFunctions(CDirInfo::DB_MSSQL);
    custrel::connectors::InstallDatabaseTool();
    for (const char *name : {"sqlplus", "osql", "standin_common.py", "oracle_state.py"})
      fs::copy_file(custrel_test::ToolPath(name), dir.File("tools/") + name);
    for (const char *name : {"sqlplus", "osql"})
      fs::permissions(dir.File("tools/") + name, fs::perms::owner_all);
    pConfDB->SetValue(u"ISQL_PATH", pf::NameFromHost(dir.File("tools/sqlplus")).c_str());
    pConfDB->SetValue(u"SQLPLUS_PATH", pf::NameFromHost(dir.File("tools/osql")).c_str());
    setenv("STANDIN_TRACE", dir.File("trace").c_str(), 1);
    setenv("STANDIN_REPLIES", dir.File("replies.json").c_str(), 1);
    setenv("STANDIN_ORACLE_STATE", dir.File("state.json").c_str(), 1);
    setenv("STANDIN_USER", "scott", 1);
    setenv("STANDIN_PASSWORD", "tiger", 1);
    g_restarts.clear();
    g_restartResult = 1;

    set.Description = u"Ledger";
    set.UserName = u"scott";
    set.Password = u"tiger";
    set.Database.InstanceName = u"ORCL";
    set.StorageInfo.ArchiveFileName = DefaultDrivePath(dir.File("ledger.zip")).c_str();
    // The set is locked before its log is opened; TearDown undoes the two in the opposite order.
    ASSERT_EQ(set.LockBackupSet(&host, nullptr), CDirInfo::LOCK_DONE);
    set.SetMainCatalogFileName();
    set.OpenLog(u"Restore");
    request.SetCommonInternalVariables(&set);
    // SetUp does not create this folder. It comes into being with the first copy, and one test
    // puts a file in its place to make that fail.
    request.CopyFolder = DefaultDrivePath(dir.File("copies")).c_str();
  }
  void TearDown() override {
    // The queues and file records made by Queue() are released here, while the set that the
    // request refers to is still locked and its log open.
    request.DeleteAllInternalInfo();
    set.CloseLog();
    set.UnLockBackupSet();
    eng::SetDatabaseTypeFunctions(CDirInfo::DB_ORACLE, previousOracle);
    eng::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, previousSql);
    eng::SetDatabaseToolFunctions(previousTool);
    for (const char *name : {"STANDIN_TRACE", "STANDIN_REPLIES", "STANDIN_ORACLE_STATE",
                             "STANDIN_USER", "STANDIN_PASSWORD"})
      unsetenv(name);
    pf::SetPrivateTempBase(nullptr);
    CCustrelState::SetFileNames(u"", u"");
    custrel_test::DeleteSettings();
    custrel_test::ReleaseOwnStores();
  }

  // An Oracle database whose data files have these statuses (names as the database keeps them).
  void Oracle(const std::vector<std::pair<std::string, std::string>> &files,
              const std::string &extra = "") {
    set.Database.DatabaseType = u"ORACLE";
    std::string json =
        "{\"tablespaces\": [], \"journal\": " + Json(dir.File("journal")) + ", \"datafiles\": {";
    for (size_t i = 0; i < files.size(); ++i)
      json += (i ? ", " : "") + Json(files[i].first) + ": " + Json(files[i].second);
    // The first brace closes the data files, extra then adds further keys at the top level, and
    // the last brace closes the whole. Extra must therefore begin with a comma, as in ', "fail":
    // {...}'.
    ASSERT_TRUE(WriteBytes(dir.File("state.json"), json + "}" + extra + "}"));
  }
  // Escapes backslashes and quotes, which is enough for the paths and statuses used here; a
  // control character would make the JSON invalid.
  std::string Json(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  // The statements the Oracle stand-in's database ran, in order, each "ok " or "failed ".
  std::vector<std::string> Journal() {
    // A missing journal gives an empty list, so a test can expect that no statement was run.
    return Lines(
        RunPython("import json,sys,os\n"
                  "p=sys.argv[1]\n"
                  "for l in (open(p) if os.path.exists(p) else []):\n"
                  "  r=json.loads(l); print(('ok ' if r['ok'] else 'failed ')+r['statement'])\n",
                  dir.File("journal")));
  }
  // The statements osql received, in order (the batch after the session's settings).
  std::vector<std::string> SqlStatements() {
    // One line per osql call: the script's lines are joined with blanks, and empty lines, GO and
    // lines that begin with SET are dropped. Other tools in the same trace are passed over.
    return Lines(
        RunPython("import json,sys,os\n"
                  "p=sys.argv[1]\n"
                  "for l in (open(p) if os.path.exists(p) else []):\n"
                  "  r=json.loads(l)\n"
                  "  if r['tool']!='osql': continue\n"
                  "  print(' '.join(x.strip() for x in r['script'].split('\\n')\n"
                  "                 if x.strip() and x.strip().upper()!='GO' and not "
                  "x.upper().startswith('SET ')))\n",
                  dir.File("trace")));
  }
  std::string RunPython(const char *script, const std::string &argument) {
    int rc = 0;
    // The script finds the argument as sys.argv[1]. A failing script is reported together with its
    // output instead of passing for an empty result.
    const std::string out = RunPythonScript(dir, script, {argument}, &rc);
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
  static std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    // A line counts once its line break is found, so text behind the last break is dropped; the
    // scripts end their lines through print.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
  std::string Log() { return ReadBytes(DefaultHostPath(set.GetLogFileName())); }

  // Adds a selected file record and a queue item for it, as a restore would hold them. The request
  // keeps both, and TearDown releases them. An empty newName leaves the source name as the target.
  CRestoreInfo::CRestoreFileQueue *Queue(const std::u16string &source, int fileType,
                                         const std::u16string &newName = u"") {
    CRestoreInfo::CFileInfo *file = request.AddNewFileInfo();
    file->SourceName = source.c_str();
    file->NewName = newName.c_str();
    // The item name is what some messages show, as in "USERS cannot be taken offline".
    file->ItemName = u"USERS";
    file->FileType = fileType;
    file->Selected = 1;
    auto *queue = new CRestoreInfo::CRestoreFileQueue;
    queue->File = file;
    request.AddFileQueue(queue);
    return queue;
  }
  std::u16string File(const std::string &name) { return DefaultDrivePath(dir.File(name)); }

  // The folder and the host are declared first and so destroyed last; the request goes before the
  // set that it refers to.
  TextTempFolder dir{"custrel_restoreops"};
  Host host;
  CDirInfo set;
  CRestoreInfo request;
  eng::CDatabaseToolFunctions previousTool;
  eng::CDatabaseTypeFunctions previousOracle;
  eng::CDatabaseTypeFunctions previousSql;
};

TEST_F(RestoreOps, OracleDataFileIsTakenOfflineOnlyWhenOnline) {
  std::string windows = AsciiText(File("files/O'Brien]x.dbf").c_str());
  std::string upper = windows;
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string quoted = windows;
  // Doubles the quotes: O'Brien becomes O''Brien. Moving on by two skips the pair; a step of one
  // would find the same quote again without end.
  for (size_t at = 0; (at = quoted.find('\'', at)) != std::string::npos; at += 2)
    quoted.insert(at, "'");
  const std::string query = "SELECT status FROM sys.v$datafile WHERE name=UPPER('" + quoted + "')";
  const std::string offline = "ALTER DATABASE DATAFILE '" + quoted + "' OFFLINE";

  // The status is asked whenever the database is open, but just an ONLINE file is taken offline
  // and has its status kept for later. With the database closed no statement is sent.
  const struct {
    const char *status;  // in the database; "" for a file it does not know
    int databaseOpen;
    std::vector<std::string> statements;
    const char *kept;
  } cases[] = {
      {"ONLINE", 1, {"ok " + query, "ok " + offline}, "ONLINE"},
      {"OFFLINE", 1, {"ok " + query}, ""},
      {"RECOVER", 1, {"ok " + query}, ""},
      {"", 1, {"ok " + query}, ""},
      {"ONLINE", 0, {}, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::pair<std::string, std::string>> files;
    if (*c.status != 0) files.emplace_back(upper, c.status);
    Oracle(files);
    // The journal grows from call to call, so each case starts without the statements of the one
    // before.
    fs::remove(dir.File("journal"));
    request.DatabaseOpen = c.databaseOpen;
    request.SkipRecovery = 1;
    CRestoreInfo::CRestoreFileQueue *queue = Queue(File("files/O'Brien]x.dbf"), 3);
    ASSERT_EQ(request.PerformPREOperationForQueueItem(queue), 1) << c.status;
    EXPECT_EQ(queue->Prepared, 1);
    EXPECT_EQ(AsciiText(queue->Status), c.kept);
    // A second call for the same queue does nothing more.
    EXPECT_EQ(request.PerformPREOperationForQueueItem(queue), 1);
    EXPECT_EQ(Journal(), c.statements) << c.status << " " << c.databaseOpen;
    // Without recovery the file is neither renamed nor brought back.
    EXPECT_EQ(request.PerformPOSTOperationForQueueItem(queue), 1);
    EXPECT_EQ(Journal(), c.statements);
    // The first POST call finishes the item. A further one returns 0, the same as for an item that
    // was never prepared.
    EXPECT_EQ(request.PerformPOSTOperationForQueueItem(queue), 0);
  }
  EXPECT_EQ(set.IsProcessHasErrors(), 0);
}

TEST_F(RestoreOps, OracleDataFileMovedToANewNameIsRenamedAfterItsRestore) {
  const std::u16string source = u"C:\\ora\\O'Brien]x.dbf";
  const std::u16string moved = File("files/O'Brien]x.dbf");
  std::string upper = AsciiText(moved.c_str());
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Both names are known to the database: the PRE step asks about the new name and takes that one
  // offline, and the rename needs the old one.
  Oracle({{upper, "ONLINE"}, {"C:\\ORA\\O'BRIEN]X.DBF", "ONLINE"}});
  request.DatabaseOpen = 1;
  request.SkipRecovery = 1;
  CRestoreInfo::CRestoreFileQueue *queue = Queue(source, 3, moved);
  ASSERT_EQ(request.PerformPREOperationForQueueItem(queue), 1);
  ASSERT_EQ(request.PerformPOSTOperationForQueueItem(queue), 1);
  const std::vector<std::string> journal = Journal();
  // Three statements: the status query, the OFFLINE and, after the restore, the rename.
  ASSERT_EQ(journal.size(), 3u);
  std::string quoted = AsciiText(moved.c_str());
  quoted.replace(quoted.find('\''), 1, "''");
  EXPECT_EQ(journal[1], "ok ALTER DATABASE DATAFILE '" + quoted + "' OFFLINE");
  EXPECT_EQ(journal[2],
            "ok ALTER DATABASE RENAME FILE 'C:\\ora\\O''Brien]x.dbf' TO '" + quoted + "'");
  // A rename that fails is told to the host; the run goes on.
  Oracle({{upper, "ONLINE"}});
  queue = Queue(source, 3, moved);
  ASSERT_EQ(request.PerformPREOperationForQueueItem(queue), 1);
  EXPECT_EQ(request.PerformPOSTOperationForQueueItem(queue), 1);
  // rfind with position 0 matches at the start alone, so this asks whether the entry begins with
  // the text.
  EXPECT_EQ(Journal().back().rfind("failed ALTER DATABASE RENAME FILE", 0), 0u);
  ASSERT_FALSE(host.texts.empty());
  EXPECT_NE(host.texts.back().find("cannot be renamed to"), std::string::npos);
}

TEST_F(RestoreOps, OracleDataFileGoesBackToItsStatusAfterTheRecovery) {
  std::string upper = AsciiText(File("files/users01.dbf").c_str());
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Oracle({{upper, "ONLINE"}});
  // SkipRecovery is left alone here, unlike in the two tests before, so the POST step runs the
  // recovery and then brings the file back.
  request.DatabaseOpen = 1;
  CRestoreInfo::CRestoreFileQueue *queue = Queue(File("files/users01.dbf"), 3);
  ASSERT_EQ(request.PerformPREOperationForQueueItem(queue), 1);
  // Between the two steps the database must really hold the file as offline; the last check on the
  // same file shows the return.
  EXPECT_NE(ReadBytes(dir.File("state.json")).find("OFFLINE"), std::string::npos);
  ASSERT_EQ(request.PerformPOSTOperationForQueueItem(queue), 1);
  // Whatever the recovery ran in between, the file ends as it was before the restore.
  const std::vector<std::string> journal = Journal();
  // The query, the OFFLINE and the final ONLINE make three; the recovery may add statements
  // between them, so the number is a lower bound.
  ASSERT_GE(journal.size(), 3u);
  EXPECT_EQ(journal.back(), "ok ALTER DATABASE DATAFILE '" +
                                AsciiText(File("files/users01.dbf").c_str()) + "' ONLINE");
  EXPECT_EQ(ReadBytes(dir.File("state.json")).find("OFFLINE"), std::string::npos);
  EXPECT_NE(std::find(host.texts.begin(), host.texts.end(), "203:    Recovering"),
            host.texts.end());
}

TEST_F(RestoreOps, OracleStatusThatCannotBeReadOrChangedLeavesTheFileUnprepared) {
  // The first case refuses the status query, the second lets it pass and refuses the OFFLINE
  // statement after it.
  const struct {
    const char *fail;  // part of the statement that the database refuses
    const char *logged;
  } cases[] = {
      {"v$datafile", "The status of"},
      {"offline", "USERS cannot be taken offline"},
  };
  for (const auto &c : cases) {
    Oracle({{"C:\\ORA\\USERS01.DBF", "ONLINE"}},
           std::string(", \"fail\": {\"") + c.fail + "\": \"ORA-01110: refused\"}");
    request.DatabaseOpen = 1;
    CRestoreInfo::CRestoreFileQueue *queue = Queue(u"C:\\ora\\users01.dbf", 3);
    EXPECT_EQ(request.PerformPREOperationForQueueItem(queue), 0) << c.fail;
    EXPECT_EQ(queue->Prepared, 0);
    // The status is kept for a file that really went offline, so a refused OFFLINE leaves nothing
    // to bring back later.
    EXPECT_EQ(AsciiText(queue->Status), "");
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.fail;
    // An item that was not prepared is turned away by the POST step as well.
    EXPECT_EQ(request.PerformPOSTOperationForQueueItem(queue), 0);
  }
  // A name that would end the tool's statement line reaches no tool.
  Oracle({});
  request.DatabaseOpen = 1;
  // The name holds line breaks and lines with a single slash, which SQL*Plus takes as the order to
  // run what stands before. It must be refused before a tool is started.
  CRestoreInfo::CRestoreFileQueue *queue =
      Queue(u"C:\\ora\\x.dbf')\n/\nshutdown immediate\n/\n", 3);
  EXPECT_EQ(request.PerformPREOperationForQueueItem(queue), 0);
  // The trace need not exist when no tool ran, so its existence is checked before it is read.
  EXPECT_FALSE(fs::exists(dir.File("trace")) &&
               ReadBytes(dir.File("trace")).find("shutdown") != std::string::npos);
  EXPECT_NE(Log().find("line break"), std::string::npos);
}

TEST_F(RestoreOps, EachTargetKeepsItsOwnCopyAndAFailedRestorePutsItBack) {
  for (int compress : {0, 1}) {
    Oracle({});
    request.CompressCopies = compress;
    // With the database closed the PRE step sends no statements, and the test is about the copies
    // alone.
    request.DatabaseOpen = 0;
    fs::remove_all(dir.File("copies"));
    // Both targets are called data.dbf and differ just in their folders, so copies named after the
    // file name alone would overwrite each other.
    ASSERT_TRUE(WriteBytes(dir.File("files/a/data.dbf"), std::string(70000, 'a') + "first"));
    ASSERT_TRUE(WriteBytes(dir.File("files/b/data.dbf"), "second"));
    CRestoreInfo::CRestoreFileQueue *failed = Queue(File("files/a/data.dbf"), 3);
    CRestoreInfo::CRestoreFileQueue *restored = Queue(File("files/b/data.dbf"), 3);
    ASSERT_EQ(request.PerformPREOperationForQueueItem(failed), 1);
    ASSERT_EQ(request.PerformPREOperationForQueueItem(restored), 1);

    // Two copies, side by side in the copy folder, each named after its target.
    ASSERT_NE(AsciiText(failed->Copy), AsciiText(restored->Copy));
    for (auto *queue : {failed, restored}) {
      const fs::path copy = DefaultHostPath(queue->Copy);
      EXPECT_EQ(copy.parent_path(), fs::path(dir.File("copies")));
      const std::string name = copy.filename().string();
      // The last nine characters are "_data.dbf"; what stands before them keeps the two names
      // apart.
      EXPECT_EQ(name.substr(name.size() - 9), "_data.dbf");
    }
    // The copy holds the target's bytes; python3's zlib reads a compressed one.
    const std::string firstCopy =
        compress == 0 ? ReadBytes(DefaultHostPath(failed->Copy))
                      : RunPython(
                            "import sys,zlib\n"
                            "d=zlib.decompressobj().decompress(open(sys.argv[1],'rb').read())\n"
                            "sys.stdout.write(d.decode())\n",
                            DefaultHostPath(failed->Copy));
    // The first target was 70,005 bytes long, and its copy gives back every one of them in either
    // form.
    EXPECT_EQ(firstCopy, std::string(70000, 'a') + "first");

    // Both targets are overwritten; the first restore fails, the second succeeds.
    ASSERT_TRUE(WriteBytes(dir.File("files/a/data.dbf"), "broken"));
    ASSERT_TRUE(WriteBytes(dir.File("files/b/data.dbf"), "new"));
    // No restore runs here, so the test sets the results itself. In the POST step, 0 puts the copy
    // back over the target and 1 keeps the restored file.
    failed->Result = 0;
    restored->Result = 1;
    // The step returns 1 for the failed restore too: its own task, putting the copy back,
    // succeeded.
    EXPECT_EQ(request.PerformPOSTOperationForQueueItem(failed), 1);
    EXPECT_EQ(request.PerformPOSTOperationForQueueItem(restored), 1);
    EXPECT_EQ(ReadBytes(dir.File("files/a/data.dbf")), std::string(70000, 'a') + "first");
    EXPECT_EQ(ReadBytes(dir.File("files/b/data.dbf")), "new");
    // A copy is gone after the POST step whether it was put back or not needed, and the item
    // forgets its name.
    EXPECT_TRUE(fs::is_empty(dir.File("copies"))) << compress;
    EXPECT_TRUE(failed->Copy.IsEmpty());
  }
  EXPECT_NE(std::find_if(
                host.texts.begin(), host.texts.end(),
                [](const std::string &t) { return t.find("Putting back") != std::string::npos; }),
            host.texts.end());

  // A target that is missing gets no copy; no copy folder: none either.
  Oracle({});
  // A missing target is no error: there is nothing to keep, and the item still counts as prepared.
  CRestoreInfo::CRestoreFileQueue *missing = Queue(File("files/none.dbf"), 3);
  EXPECT_EQ(request.PerformPREOperationForQueueItem(missing), 1);
  EXPECT_TRUE(missing->Copy.IsEmpty());
  // An empty folder name turns the copying off, even for a target that exists.
  request.CopyFolder.Empty();
  CRestoreInfo::CRestoreFileQueue *plain = Queue(File("files/b/data.dbf"), 3);
  EXPECT_EQ(request.PerformPREOperationForQueueItem(plain), 1);
  EXPECT_TRUE(plain->Copy.IsEmpty());
}

TEST_F(RestoreOps, ACopyNeverLeavesTheCopyFolder) {
  Oracle({});
  // The hex escape ends before the n, so the name holds one control character between "bad" and
  // "name".
  ASSERT_TRUE(WriteBytes(dir.File("files/a/bad\x01name"), "data"));
  const struct {
    std::u16string target;
    int prepared;
  } cases[] = {
      // A folder's name: no file to copy.
      {File("files/a/.."), 1},
      {File("files/a") + u"\\", 1},
      // A name that is no plain file name in the copy folder: refused, the file is not restored.
      {File("files/a/bad\x01name"), 0},
  };
  for (const auto &c : cases) {
    CRestoreInfo::CRestoreFileQueue *queue = Queue(c.target, 3);
    EXPECT_EQ(request.PerformPREOperationForQueueItem(queue), c.prepared);
    EXPECT_TRUE(queue->Copy.IsEmpty());
  }
  // Both outcomes are right: the folder was not created at all, or it holds nothing.
  EXPECT_TRUE(!fs::exists(dir.File("copies")) || fs::is_empty(dir.File("copies")));
  // The files folder still has its two entries a and b, so no copy landed one level up through the
  // ".." name.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir.File("files")), {}).size(), 2u);
  EXPECT_EQ(ReadBytes(dir.File("files/a/bad\x01name")), "data");
}

TEST_F(RestoreOps, ACopyThatCannotBeMadeStopsTheFileAndBringsItBackOnline) {
  ASSERT_TRUE(WriteBytes(dir.File("files/a/data.dbf"), "data"));
  // The copy folder's place is taken by a file.
  ASSERT_TRUE(WriteBytes(dir.File("copies"), "not a folder"));
  std::string upper = AsciiText(File("files/a/data.dbf").c_str());
  for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Oracle({{upper, "ONLINE"}});
  request.DatabaseOpen = 1;
  CRestoreInfo::CRestoreFileQueue *queue = Queue(File("files/a/data.dbf"), 3);
  // The copy is made after the file went offline. When it fails, the PRE step must undo the
  // OFFLINE itself, because the POST step does nothing for an unprepared item.
  EXPECT_EQ(request.PerformPREOperationForQueueItem(queue), 0);
  EXPECT_EQ(queue->Prepared, 0);
  EXPECT_TRUE(queue->Copy.IsEmpty());
  // The kept status is cleared once the file is online again, so nothing is left that would bring
  // it back a second time.
  EXPECT_TRUE(queue->Status.IsEmpty());
  const std::vector<std::string> journal = Journal();
  // The query, the OFFLINE and the ONLINE that takes it back.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1].rfind("ok ALTER DATABASE DATAFILE", 0), 0u);
  EXPECT_NE(journal[1].find("OFFLINE"), std::string::npos);
  EXPECT_NE(journal[2].find("' ONLINE"), std::string::npos);
  EXPECT_EQ(ReadBytes(dir.File("state.json")).find("OFFLINE"), std::string::npos);
  EXPECT_EQ(ReadBytes(dir.File("files/a/data.dbf")), "data");
}

TEST_F(RestoreOps, SqlServerRestartsForMasterAndRecoversOtherDatabases) {
  set.Database.DatabaseType = u"MSSQL";
  set.Database.InstanceName = u"DEFAULT SERVER";
  // The replies are found by the text of the statement. The first one reports success; the second
  // holds an error message of level 16, which must be read as a refused recovery.
  ASSERT_TRUE(WriteBytes(dir.File("replies.json"),
                         "{\"RESTORE DATABASE [O'Brien]]x] WITH RECOVERY\": "
                         "{\"lines\": [\"RESTORE DATABASE successfully processed 0 pages.\"]},"
                         " \"RESTORE DATABASE [sales] WITH RECOVERY\": {\"lines\": ["
                         "\"Msg 3013, Level 16, State 1, Server LOCAL, Line 1\","
                         " \"RESTORE DATABASE is terminating abnormally.\"]}}"));

  // Without a restart step in the database type, master cannot be restored.
  eng::CDatabaseTypeFunctions functions = previousSql;
  // The other functions of the type are kept as they were; just the restart step is taken out.
  functions.RestartServer = nullptr;
  eng::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, functions);
  // The name is written in capitals and must still be recognised as the master database.
  CRestoreInfo::CRestoreFileQueue *master = Queue(u"MASTER", 3);
  EXPECT_EQ(request.PerformPREOperationForQueueItem(master), 0);
  EXPECT_EQ(master->Prepared, 0);
  EXPECT_NE(Log().find("ERROR"), std::string::npos);

  functions.RestartServer = &FakeRestart;
  eng::SetDatabaseTypeFunctions(CDirInfo::DB_MSSQL, functions);
  // The same item can be tried again, because the failed call left it unprepared.
  EXPECT_EQ(request.PerformPREOperationForQueueItem(master), 1);
  EXPECT_EQ(request.PerformPOSTOperationForQueueItem(master), 1);
  // PRE restarts the server with -m, SQL Server's single-user mode, which restoring master needs;
  // POST restarts it without parameters for normal use.
  EXPECT_EQ(g_restarts, (std::vector<std::string>{"-m", ""}));
  // A restart that fails fails the step.
  g_restartResult = 0;
  EXPECT_EQ(request.PerformPREOperationForQueueItem(master), 0);
  g_restartResult = 1;
  // The PRE step has to succeed here. Otherwise the 0 below could come from the unprepared item
  // and not from the failed restart.
  ASSERT_EQ(request.PerformPREOperationForQueueItem(master), 1);
  g_restartResult = 0;
  EXPECT_EQ(request.PerformPOSTOperationForQueueItem(master), 0);
  // For master the work is done by the restarts alone, with no recovery statement.
  EXPECT_TRUE(SqlStatements().empty());

  // Any other database: no restart, and the recovery statement with its name in brackets.
  g_restarts.clear();
  CRestoreInfo::CRestoreFileQueue *other = Queue(u"O'Brien]x", 3);
  EXPECT_EQ(request.PerformPREOperationForQueueItem(other), 1);
  EXPECT_EQ(request.PerformPOSTOperationForQueueItem(other), 1);
  EXPECT_TRUE(g_restarts.empty());
  // Inside brackets a closing bracket is doubled and the apostrophe stays as it is: O'Brien]x
  // becomes [O'Brien]]x].
  EXPECT_EQ(SqlStatements(),
            std::vector<std::string>{"RESTORE DATABASE [O'Brien]]x] WITH RECOVERY"});
  // A refused recovery fails the file, told to the host and logged.
  CRestoreInfo::CRestoreFileQueue *refused = Queue(u"sales", 3);
  ASSERT_EQ(request.PerformPREOperationForQueueItem(refused), 1);
  // The tool did answer, but with an error, so the step must judge the lines of the reply.
  EXPECT_EQ(request.PerformPOSTOperationForQueueItem(refused), 0);
  EXPECT_NE(Log().find("The recovery of sales failed"), std::string::npos);
  ASSERT_FALSE(host.texts.empty());
  EXPECT_EQ(host.texts.back(), "203:    The recovery of sales failed");
}

TEST_F(RestoreOps, RememberedAnswers) {
  // An answer of -1 means that the host has not been asked yet. A reply of 0 is kept as 0 and any
  // other, such as 7, as 1. Once set, 1 means yes, while 0 and 2 mean no, and 2 is stored as 0.
  const struct {
    int answer;
    unsigned reply;  // the host's, when asked
    int result;
    int remembered;
    bool asked;
  } cases[] = {
      {1, 0, 1, 1, false}, {-1, 1, 1, 1, true}, {-1, 7, 1, 1, true},
      {-1, 0, 0, 0, true}, {0, 1, 0, 0, false}, {2, 1, 0, 0, false},
  };
  for (const auto &c : cases) {
    host.questions.clear();
    // A case that does not ask leaves its reply unused; assigning the list anew keeps it from
    // answering the next case.
    host.answers = {c.reply};
    int answer = c.answer;
    // The answer is passed by reference, so the call both reads and updates what is remembered.
    EXPECT_EQ(request.IsCanRestore(answer, 27159), c.result) << c.answer << " " << c.reply;
    EXPECT_EQ(answer, c.remembered);
    EXPECT_EQ(host.questions, c.asked ? std::vector<long>{27159} : std::vector<long>{});
  }
}

TEST_F(RestoreOps, LogDestinationsComeFromTheParameterFiles) {
  set.Database.DatabaseType = u"ORACLE";
  // One line out of four counts: the one behind # is a comment, dest_state_1 is another parameter
  // and db_name has no destination. The "*." in front of a name is accepted.
  ASSERT_TRUE(WriteBytes(dir.File("init1.ora"),
                         "# log_archive_dest_1='LOCATION=C:\\old'\r\n"
                         "*.log_archive_dest_state_1=enable\r\n"
                         "*.log_archive_dest_1='location=C:\\oracle\\orcl\\arch'\r\n"
                         "db_name=ORCL\r\n"));
  // Here the value has blanks around it and stands in double quotes, and the second line has no
  // equals sign, so it yields nothing.
  ASSERT_TRUE(WriteBytes(dir.File("init2.ora"),
                         "log_archive_dest_2 = \"SERVICE=standby_orcl\" \r\n"
                         "LOG_ARCHIVE_DEST no value\r\n"));
  // The archive name of a version is the path of the text that gets read, so the two files stand
  // in for unpacked parameter files.
  for (const char *name : {"init1.ora", "init2.ora"}) {
    CRestoreInfo::CFileInfo *file = request.AddNewFileInfo();
    file->FileType = 1;
    file->AddNewVersion(File(name).c_str(), u"tag", 0, 1);
  }
  // A data file's versions are no parameter file.
  request.AddNewFileInfo()->FileType = 3;
  // The new instance name is what turns the original destinations into the current ones below.
  std::u16string fresh = u"TEST";
  fresh.copy(request.NewInstanceName, fresh.size());

  // The result is the folder of the local destination as the file gives it, without "location="
  // and with the old instance name; the SERVICE entry is not part of it.
  EXPECT_EQ(AsciiText(request.GetOracleLogDestinations()), "C:\\oracle\\orcl\\arch");
  std::vector<std::string> read;
  std::vector<std::string> used;
  for (auto *node = request.GetLogDestinations().GetHeadNode(); node != nullptr;
       node = node->next) {
    read.push_back(AsciiText(node->item->Original));
    used.push_back(AsciiText(node->item->Current));
  }
  // The original values lose their quotes and outer blanks but keep their prefix and spelling.
  EXPECT_EQ(read,
            (std::vector<std::string>{"location=C:\\oracle\\orcl\\arch", "SERVICE=standby_orcl"}));
  // The set's instance name ORCL is found regardless of case and replaced by TEST, also inside a
  // longer word: standby_orcl becomes standby_TEST.
  EXPECT_EQ(used,
            (std::vector<std::string>{"location=C:\\oracle\\TEST\\arch", "SERVICE=standby_TEST"}));
  // Asked again, the list is made anew.
  request.GetOracleLogDestinations();
  // Appending to the former list would give four entries instead of two.
  EXPECT_EQ(request.GetLogDestinations().GetCount(), 2u);
}

}  // namespace
