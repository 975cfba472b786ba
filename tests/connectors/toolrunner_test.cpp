/*
 * Runs SQL statements through CSQLToolRunner against scripts that stand in for SQL*Plus, Server
 * Manager and osql. A test writes the replies the scripts give, describes the account in a
 * CDirInfo, runs a statement, and then compares three things: the returned lines, the log, and the
 * trace in which the script noted its arguments, input and environment. The settings object, the
 * registry store, the temporary folder and the environment variables belong to the whole process,
 * so the fixture sets them before each test and resets them after it. The last tests cover
 * argument quoting, tool lookup and restore folders without running a tool.
 */
#include "connectors/toolrunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connectors/toolpaths_internal.h"
#include "engine/dirinfo.h"
#include "foundation/fileutil.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/process.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/registry.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"
#include "tests/support/text_tools.h"

namespace pf = custrel::platform;
namespace fs = std::filesystem;

namespace {

// A null pointer reads as empty text, so optional strings can be passed without a check.
std::string Narrow(const char16_t *text) { return pf::NameToHost(text != nullptr ? text : u""); }
std::u16string FromHost(const std::string &text) { return pf::NameFromHost(text); }
std::u16string U(const KString &text) {
  return std::u16string(static_cast<const char16_t *>(text));
}

// Host messages become their numbers, for example "MSG27053", so the assertions show which message
// was chosen without depending on its wording.
KString HostText(int id) {
  KString text;
  text.Format(u"MSG%d", id);
  return text;
}

std::vector<std::string> Lines(const KStringArray &array) {
  std::vector<std::string> out;
  for (int i = 0; i < array.GetSize(); ++i) out.push_back(Narrow(array[i]));
  return out;
}

// Keeps the lines in the order of writing, because the tests check which line opens and which one
// closes a run's report.
class Log : public ISQLToolLog {
 public:
  void WriteToLog(const char16_t *type, const char16_t *text) override {
    lines.emplace_back(Narrow(type), Narrow(text));
  }
  int Count(const std::string &type) const {
    int n = 0;
    for (const auto &line : lines) n += line.first == type ? 1 : 0;
    return n;
  }
  std::vector<std::pair<std::string, std::string>> lines;
};

class ToolRunner : public ::testing::Test {
 protected:
  // Builds a private world for each test: its own registry, temporary folder, settings and copies
  // of the tools. Tests may therefore change paths and settings freely, as long as TearDown resets
  // what is shared by the process.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    setenv("CUSTREL_REGISTRY_DIR", tmp_.File("registry").c_str(), 1);
    // The reset follows the new folder's name, so that nothing read from an earlier test's
    // registry is kept.
    pf::RegistryStoreReset();
    fs::create_directories(tmp_.File("private"));
    // Temporary files go to a folder of this test alone, which lets ExpectNoTemporaryFiles treat
    // any file in it as left behind.
    pf::SetPrivateTempBase(tmp_.File("private").c_str());
    CCustrelSettingStorage::lpGetByID = HostText;
    pConfDB = new CCustrelSettingStorage;
    // The stand-ins, copied so that their names and modes are ours.
    const char *source = std::getenv("CUSTREL_TEST_SOURCE_DIR");
    // Without the variable the path is relative, so the tests then have to be started from the
    // folder that contains "tests".
    const fs::path tools = fs::path(source != nullptr ? source : "tests") / "tools";
    fs::create_directories(tmp_.File("tools"));
    for (const char *name : {"sqlplus", "osql", "standin_common.py"})
      fs::copy_file(tools / name, tmp_.File("tools/") + name);
    // The tools are started as programs and need the execute bit, whatever mode the source files
    // have. The shared Python module does not.
    for (const char *name : {"sqlplus", "osql"})
      fs::permissions(tmp_.File("tools/") + name, fs::perms::owner_all);
    sqlplus_ = tmp_.File("tools/sqlplus");
    osql_ = tmp_.File("tools/osql");
    // ISQL_PATH is the setting for SQL*Plus and SQLPLUS_PATH the one for osql. The names look
    // exchanged, but the resolvers read them this way, and swapping them here would start the
    // wrong tool.
    pConfDB->SetValue(u"ISQL_PATH", FromHost(sqlplus_).c_str());
    pConfDB->SetValue(u"SQLPLUS_PATH", FromHost(osql_).c_str());
    setenv("STANDIN_TRACE", tmp_.File("trace").c_str(), 1);
    setenv("STANDIN_REPLIES", tmp_.File("replies.json").c_str(), 1);
    setenv("STANDIN_USER", "scott", 1);
    setenv("STANDIN_PASSWORD", "tiger", 1);
    unsetenv("STANDIN_OS_AUTH");
    // Remembered so that TearDown can show that no run moved the process to another folder, which
    // would affect its other threads and relative paths.
    folder_ = pf::GetCurrentDirectoryPath();
  }
  void TearDown() override {
    EXPECT_EQ(pf::GetCurrentDirectoryPath(), folder_);
    delete pConfDB;
    // Cleared after the delete, so that no later code finds a pointer to the freed settings.
    pConfDB = nullptr;
    CCustrelSettingStorage::lpGetByID = nullptr;
    pf::SetPrivateTempBase(nullptr);
    pf::RegistryStoreReset();
    // The list includes variables that only some tests set, such as ORACLE_HOME, so a test that
    // stops at a fatal assertion does not pass them on.
    for (const char *name :
         {"CUSTREL_REGISTRY_DIR", "STANDIN_TRACE", "STANDIN_REPLIES", "STANDIN_USER",
          "STANDIN_PASSWORD", "STANDIN_OS_AUTH", "ORACLE_HOME", "LD_LIBRARY_PATH"})
      unsetenv(name);
  }

  // The JSON maps a statement's exact text to its reply: the lines to print and, where given, a
  // row count or an exit code.
  void Replies(const std::string &json) {
    ASSERT_TRUE(custrel_test::WriteBytes(tmp_.File("replies.json"), json));
  }
  // Fills in the account and connection. The description "Accounts" matters as well: it begins the
  // name of the restore folder in the last test.
  void Type(CDirInfo &set, const char16_t *type, const char16_t *instance, const char16_t *user,
            const char16_t *password) {
    set.Database.DatabaseType = type;
    set.Database.InstanceName = instance;
    set.UserName = user;
    set.Password = password;
    set.Description = u"Accounts";
  }
  // A field of the stand-in's last run, as JSON; "" when the tool did not run.
  std::string Trace(const std::string &field) {
    // A missing trace file is the sign that no tool was started, so it is answered before Python
    // is called to read it.
    if (!fs::exists(tmp_.File("trace"))) return "";
    int rc = 0;
    std::string out =
        custrel_test::RunPythonScript(tmp_,
                                      "import json,sys\n"
                                      "r=[json.loads(l) for l in open(sys.argv[1])][-1]\n"
                                      "print(json.dumps(r.get(sys.argv[2])),end='')\n",
                                      {tmp_.File("trace"), field}, &rc);
    EXPECT_EQ(rc, 0);
    return out;
  }
  // The private temporary folder holds nothing once a run ended.
  void ExpectNoTemporaryFiles() {
    // Directories are allowed to remain; only files count as left behind, since scripts and spool
    // files can hold passwords and query results.
    for (const auto &entry : fs::recursive_directory_iterator(tmp_.File("private")))
      if (!entry.is_directory()) ADD_FAILURE() << "left behind: " << entry.path();
  }
  // Trace returns values in the form json.dumps gives them, so expected text goes through the same
  // function. Quotes, backslashes and newlines then carry the same escapes on both sides.
  std::string Json(const std::string &text) {
    int rc = 0;
    std::string out = custrel_test::RunPythonScript(
        tmp_, "import json,sys\nprint(json.dumps(sys.argv[1]),end='')\n", {text}, &rc);
    return out;
  }

  custrel_test::TextTempFolder tmp_{"custrel_toolrun"};
  std::string sqlplus_;
  std::string osql_;
  std::u16string folder_;
};

// Follows one successful query from the script to the returned rows. The reply has an empty row
// and one with trailing blanks: the first must survive, the second must come back trimmed.
TEST_F(ToolRunner, OracleQueryKeepsRowsAndKeepsThePasswordOffTheCommandLine) {
  // The count of rows in the server's language: the script turns it off, so that it cannot
  // become a row.
  Replies(R"j({"select name from v$tablespace": {"lines": ["SYSTEM", "", "USERS  "],
              "count": "2 Zeilen ausgew\u00e4hlt."}})j");
  CDirInfo set;
  Type(set, u"ORACLE", u"ORCL", u"scott", u"tiger");
  Log log;
  CSQLToolRunner runner(set, &log);
  KStringArray output;
  ASSERT_EQ(runner.ExecSQLExpression(u"select name from v$tablespace", output, 1), 1)
      << ::testing::PrintToString(Lines(output));
  // The connection lines and the count of rows are gone; the row after the empty line stays.
  EXPECT_EQ(Lines(output), (std::vector<std::string>{"SYSTEM", "", "USERS"}));

  const std::string argv = Trace("argv");
  // SQL*Plus is started with /NOLOG and logs in through the script's connect line, so the password
  // stays out of the process list.
  EXPECT_EQ(argv.find("tiger"), std::string::npos) << argv;
  EXPECT_EQ(argv.substr(0, 19), "[\"-s\", \"/NOLOG\", \"@") << argv;
  // The script holds the password in plain text, so only its owner may read it.
  EXPECT_EQ(Trace("script_mode"), "\"0o600\"");
  // The instance is chosen through the tool's environment and not in the connect line.
  EXPECT_EQ(Trace("oracle_sid"), "\"ORCL\"");
  const std::string script = Trace("script");
  EXPECT_NE(script.find("set pagesize 0\\nset linesize 1000\\nspool \\\""), std::string::npos)
      << script;
  // The order matters: the login comes before the marker that prompt prints, so its messages can
  // be told from the statement's own output. The statement has no semicolon, and the slash on the
  // next line is what runs it. The backslashes are JSON escapes, as Trace returns them.
  EXPECT_NE(script.find("\\nconnect scott/\\\"tiger\\\" as SYSDBA\\nset feedback off\\n"
                        "prompt <<<--- START OF "
                        "OUTPUT OF SQL COMMAND --->>>\\nselect name from v$tablespace\\n/\\n"
                        "spool off\\nexit;\\n\""),
            std::string::npos)
      << script;

  ASSERT_GE(log.lines.size(), 3u);
  // A run's report opens with the statement and closes with a line of dashes. The tool's own lines
  // stand between them, indented by three blanks.
  EXPECT_EQ(log.lines.front(),
            std::make_pair(std::string("SQL_OUPUT"),
                           std::string("MSG27053 select name from v$tablespace")));
  EXPECT_EQ(log.lines.back(),
            std::make_pair(std::string("SQL_OUPUT"), std::string("--------------------")));
  EXPECT_EQ(log.lines[1].second, "   Connected.");
  EXPECT_EQ(log.Count("ERROR"), 0);
  ExpectNoTemporaryFiles();
}

// Shows which errors count and what is returned on failure, using a password the tool refuses.
TEST_F(ToolRunner, OracleErrorsAfterTheStartLineFailTheRun) {
  Replies(R"j({"select 1 from dual": {"lines": ["1"]}})j");
  CDirInfo set;
  Type(set, u"ORACLE", u"ORCL", u"scott", u"wrong");
  Log log;
  CSQLToolRunner runner(set, &log);
  KStringArray output;
  // The refused login before the start line does not count; "SP2-0640" after it does.
  EXPECT_EQ(runner.ExecSQLExpression(u"select 1 from dual", output, 0), 0);
  // A failed run returns the login messages and the start line too, which is where the cause can
  // be read. The successful run at the end of this test returns only what follows the start line.
  EXPECT_EQ(Lines(output),
            (std::vector<std::string>{
                "ERROR:", "ORA-01017: invalid username/password; logon denied",
                Narrow(CSQLToolRunner::START_OF_OUTPUT), "SP2-0640: Not connected"}));
  ASSERT_FALSE(log.lines.empty());
  // Five lines: the heading with the statement, and the four lines of output listed above.
  EXPECT_EQ(log.Count("ERROR"), 5);
  bool heading = false;
  for (const auto &line : log.lines)
    heading |=
        line == std::make_pair(std::string("ERROR"), std::string("MSG27060 : select 1 from dual"));
  EXPECT_TRUE(heading);
  EXPECT_EQ(log.lines.back(),
            std::make_pair(std::string("ERROR"), std::string(" > SP2-0640: Not connected")));
  ExpectNoTemporaryFiles();

  // With the right account an unknown statement prints "ORA-": a failure with the pattern, a
  // success with the error lines in the output without one.
  set.Password = u"tiger";
  // The same statement gives both results: the printed error fails the run only while a pattern
  // for it is in force, and a null pattern turns the check off.
  EXPECT_EQ(runner.ExecSQLExpression(u"selec 1", output, 0), 0);
  EXPECT_EQ(runner.ExecSQLExpression(u"selec 1", output, nullptr, 0), 1);
  EXPECT_EQ(Lines(output), (std::vector<std::string>{"ORA-00900: invalid SQL statement"}));
  ExpectNoTemporaryFiles();
}

TEST_F(ToolRunner, AnAmpersandInANameOrThePasswordIsText) {
  // SQL*Plus takes "&name" for a variable and puts what its prompt reads in its place; the
  // stand-in does the same until the script turns substitution off.
  Replies(R"j({"SELECT STATUS FROM sys.dba_tablespaces WHERE TABLESPACE_NAME='R&D'":
                 {"lines": ["ONLINE"]},
              "ALTER DATABASE RENAME FILE '/u01/a&b.dbf' TO '/u02/&&x.dbf'":
                 {"lines": ["Database altered."]}})j");
  // The password holds an ampersand as well, because it stands in the connect line and would be
  // open to substitution just like a name.
  setenv("STANDIN_PASSWORD", "ti&ger", 1);
  CDirInfo set;
  Type(set, u"ORACLE", u"ORCL", u"scott", u"ti&ger");
  Log log;
  CSQLToolRunner runner(set, &log);
  for (const char16_t *statement :
       {u"SELECT STATUS FROM sys.dba_tablespaces WHERE TABLESPACE_NAME='R&D'",
        u"ALTER DATABASE RENAME FILE '/u01/a&b.dbf' TO '/u02/&&x.dbf'"}) {
    KStringArray output;
    EXPECT_EQ(runner.ExecSQLExpression(statement, output, 1), 1)
        << Narrow(statement) << "\n"
        << ::testing::PrintToString(Lines(output));
  }
  // Substitution is off before any line that could hold a name.
  EXPECT_EQ(Trace("script").substr(0, 17), "\"set define off\\n") << Trace("script");
  ExpectNoTemporaryFiles();
}

// Two different failures end in the same message: a tool that exits with 3 after printing good
// rows, and a tool that is not there.
TEST_F(ToolRunner, AFailingOrMissingToolIsAFailure) {
  Replies(R"j({"select 1 from dual": {"lines": ["1"], "exit": 3}})j");
  CDirInfo set;
  Type(set, u"ORACLE", u"ORCL", u"scott", u"tiger");
  Log log;
  CSQLToolRunner runner(set, &log);
  KStringArray output;
  EXPECT_EQ(runner.ExecSQLExpression(u"select 1 from dual", output, 1), 0);
  EXPECT_EQ(Lines(output).back(), "1");  // what the tool spooled is kept
  bool heading = false;
  for (const auto &line : log.lines) heading |= line.second == "MSG27051 : select 1 from dual";
  EXPECT_TRUE(heading);
  ExpectNoTemporaryFiles();

  // The runner made earlier is used again and still meets the new path, so the setting is read for
  // each run and not when the runner is made.
  pConfDB->SetValue(u"ISQL_PATH", FromHost(tmp_.File("tools/none")).c_str());
  // Emptied so that the first line checked below belongs to the second run.
  log.lines.clear();
  EXPECT_EQ(runner.ExecSQLExpression(u"select 1 from dual", output, 1), 0);
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.front(),
            std::make_pair(std::string("ERROR"), std::string("MSG27051 : select 1 from dual")));
  ExpectNoTemporaryFiles();
}

// The account is written into the script, so some characters would end its line or its quotes: a
// newline in a password starts a new command, a quote closes connect scott/"..." early, and a
// slash or blank in the user shifts what follows. Such accounts have to be turned away before a
// script is run.
TEST_F(ToolRunner, AccountsThatWouldChangeTheScriptAreRefused) {
  struct Case {
    const char16_t *type;
    const char16_t *user;
    const char16_t *password;
  } cases[] = {
      {u"ORACLE", u"scott", u"tiger\nshutdown abort"},
      {u"ORACLE", u"scott", u"ti\"ger"},
      {u"ORACLE", u"scott/tiger as SYSDBA\nshutdown abort\n--", u"x"},
      {u"ORACLE", u"sc ott", u"x"},
      {u"MSSQL", u"sa", u"pass\r\nword"},
  };
  for (const Case &c : cases) {
    CDirInfo set;
    Type(set, c.type, u"ORCL", c.user, c.password);
    Log log;
    CSQLToolRunner runner(set, &log);
    KStringArray output;
    EXPECT_EQ(runner.ExecSQLExpression(u"select 1 from dual", output, 0), 0);
    // The caller gets one line of output and the log one error, with no heading or closing line,
    // because the run ends before a tool is started.
    EXPECT_EQ(output.GetSize(), 1);
    EXPECT_EQ(log.Count("ERROR"), 1);
    // One side is a string object, so the text is compared and not the pointers. Server Manager
    // exists for Oracle alone, and its path has to refuse the same accounts.
    if (c.type == std::u16string(u"ORACLE")) {
      EXPECT_EQ(runner.ExecOracleSRVMGRLExpression(u"startup", output), 0);
    }
  }
  EXPECT_FALSE(fs::exists(tmp_.File("trace")));  // no tool ran
  ExpectNoTemporaryFiles();
}

// The reply imitates osql's table: a heading, a line of dashes, then rows with a leading blank.
// Only the trimmed rows may come back, with the empty one kept.
TEST_F(ToolRunner, SqlServerQueryWithPasswordOnStandardInput) {
  Replies(R"j({"select name from sys.databases": {"lines": [" name      ", " ----------",
              " master", "", " model"], "count": "(2 Zeilen betroffen)"}})j");
  // A user name that holds blanks, quotes and backslashes stays one argument.
  const char *user = "sa \"-Q drop\\\" x\\";
  setenv("STANDIN_USER", user, 1);
  // The password contains "-P" between blanks and a quote, so a part of it would show up in the
  // arguments if it were passed there.
  setenv("STANDIN_PASSWORD", "p -P w\"d", 1);
  CDirInfo set;
  Type(set, u"MSSQL", u"SQLEXPRESS", FromHost(user).c_str(), u"p -P w\"d");
  Log log;
  CSQLToolRunner runner(set, &log);
  KStringArray output;
  ASSERT_EQ(runner.ExecSQLExpression(u"select name from sys.databases", output, 1), 1)
      << ::testing::PrintToString(Lines(output));
  EXPECT_EQ(Lines(output), (std::vector<std::string>{"master", "", "model"}));

  const std::string argv = Trace("argv");
  // Neither the password nor the option that introduces it may appear among the arguments.
  EXPECT_EQ(argv.find("p -P"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("\"-P\""), std::string::npos) << argv;
  const std::string server = Narrow(GetHostName()) + "\\SQLEXPRESS";
  // The user name contains quotes, blanks and a final backslash. It has to arrive as the single
  // argument after -U, with -i directly behind it.
  EXPECT_NE(argv.find("\"-S\", " + Json(server) + ", \"-U\", " + Json(user) + ", \"-i\""),
            std::string::npos)
      << argv;
  // Without -P the tool asks for the password and reads it from standard input, where it arrives
  // exactly as given, with no added newline.
  EXPECT_EQ(Trace("stdin"), Json("p -P w\"d"));
  // The language is set to English so that errors begin with "Msg", which is what the runner looks
  // for, and NOCOUNT drops the row count that could pass for a row. The first GO ends this
  // preamble before the statement begins.
  EXPECT_EQ(
      Trace("script"),
      Json("SET LANGUAGE us_english\nSET NOCOUNT ON\nGO\nselect name from sys.databases\nGO"));
  EXPECT_EQ(Trace("script_mode"), "\"0o600\"");
  ExpectNoTemporaryFiles();

  // A statement the server refuses: its "Msg" line begins the trimmed line and fails the run.
  EXPECT_EQ(runner.ExecSQLExpression(u"select nothing from nowhere", output, 1), 0);
  const std::vector<std::string> refused = Lines(output);
  EXPECT_TRUE(std::any_of(refused.begin(), refused.end(), [](const std::string &line) {
    // Searching backwards from position 0 can match only at the start of the line, so this tests
    // for a prefix.
    return line.rfind("Msg 102, Level 15", 0) == 0;
  })) << ::testing::PrintToString(refused);
  ExpectNoTemporaryFiles();

  // A wrong password: the tool fails (exit code 1).
  setenv("STANDIN_PASSWORD", "other", 1);
  // The output has no "Msg" line this time; the exit code alone fails the run, and the tool's
  // message is still returned.
  EXPECT_EQ(runner.ExecSQLExpression(u"select name from sys.databases", output, 1), 0);
  EXPECT_EQ(Lines(output).back(), "Login failed for user '" + std::string(user) + "'.");
  ExpectNoTemporaryFiles();
}

TEST_F(ToolRunner, SqlServerInstancesScriptFilesAndLogText) {
  Replies(R"j({"USE [db]\nselect 1": {"lines": ["1"]}, "select 2": {"lines": ["2"]}})j");
  CDirInfo set;
  Log log;
  CSQLToolRunner runner(set, &log);
  KStringArray output;

  // The default instance has no server argument; other letter cases name an instance.
  Type(set, u"MSSQL", u"DEFAULT SERVER", u"", u"");
  ASSERT_EQ(runner.ExecSQLExpression(u"USE [db]\nselect 1", output, 0), 1);
  // With no user the tool is given -E, the login of the system account, and it stands first
  // because the default instance adds no server.
  EXPECT_EQ(Trace("argv").substr(0, 8), "[\"-E\", \"");
  // There is no password to pass, so the tool gets no input at all.
  EXPECT_EQ(Trace("stdin"), "null");
  // The leading USE line is left out of the log's heading, but it is still part of the script that
  // runs.
  EXPECT_EQ(log.lines.front().second, "MSG27053 select 1");

  Type(set, u"MSSQL", u"Default Server", u"", u"");
  // Only the exact spelling "DEFAULT SERVER" means the default instance. This one is taken as an
  // ordinary name and joined to the host's.
  ASSERT_EQ(runner.ExecSQLExpression(u"select 2", output, 0), 1);
  EXPECT_EQ(Trace("argv").find("[\"-S\", " + Json(Narrow(GetHostName()) + "\\Default Server")), 0u)
      << Trace("argv");

  // "@file": the caller's script runs and stays.
  ASSERT_TRUE(custrel_test::WriteBytes(tmp_.File("ready.sql"), "select 2\nGO\n"));
  ASSERT_EQ(runner.ExecSQLExpression(FromHost("@" + tmp_.File("ready.sql")).c_str(), output, 0), 1);
  EXPECT_EQ(Lines(output), (std::vector<std::string>{"2"}));
  // Scripts the runner writes are removed after a run, but this file belongs to the caller and has
  // to outlive it.
  EXPECT_TRUE(fs::exists(tmp_.File("ready.sql")));
  ExpectNoTemporaryFiles();

  // A missing tool and a type without a tool.
  pConfDB->SetValue(u"SQLPLUS_PATH", FromHost(tmp_.File("tools/none")).c_str());
  log.lines.clear();
  EXPECT_EQ(runner.ExecSQLExpression(u"select 2", output, 0), 0);
  // For osql a missing file is reported by its path, and the log gets that single line without a
  // heading.
  EXPECT_EQ(Lines(output),
            (std::vector<std::string>{"File '" + tmp_.File("tools/none") + "' not found"}));
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.Count("ERROR"), 1);
  Type(set, u"MYSQL", u"x", u"", u"");
  log.lines.clear();
  EXPECT_EQ(runner.ExecSQLExpression(u"select 2", output, 0), 0);
  EXPECT_EQ(Lines(output), (std::vector<std::string>{"Not implemented for this database"}));
  // A type without a tool is reported to the caller only; the log stays empty.
  EXPECT_TRUE(log.lines.empty());
  ExpectNoTemporaryFiles();
}

// Server Manager is looked for in the folder of SQL*Plus. The test starts without it and then adds
// it, so the same statement takes both ways.
TEST_F(ToolRunner, ServerManagerBesideSqlPlus) {
  Replies(R"j({"startup": {"lines": ["ORACLE instance started."]},
              "shutdown immediate": {"lines": ["MGR-00001: failed"]}})j");
  CDirInfo set;
  Type(set, u"ORACLE", u"ORCL", u"", u"");
  Log log;
  CSQLToolRunner runner(set, &log);
  KStringArray output;
  // Without Server Manager the statement goes through SQL*Plus.
  ASSERT_EQ(runner.ExecOracleSRVMGRLExpression(u"startup", output), 1);
  EXPECT_EQ(Trace("tool"), "\"sqlplus\"");
  EXPECT_EQ(Lines(output), (std::vector<std::string>{"ORACLE instance started."}));

  // The link runs the SQL*Plus script under another name, and the trace tells the two apart by the
  // name the tool was started with.
  fs::create_symlink(sqlplus_, tmp_.File("tools/SVRMGRL.EXE"));
  ASSERT_EQ(runner.ExecOracleSRVMGRLExpression(u"startup", output), 1);
  EXPECT_EQ(Trace("tool"), "\"SVRMGRL.EXE\"");
  // The script is the first argument: the options -s and /NOLOG belong to SQL*Plus and are not
  // passed here.
  EXPECT_EQ(Trace("argv").substr(0, 3), "[\"@");
  // The login line stays in the output on this way, while SQL*Plus returned the statement's line
  // alone.
  EXPECT_EQ(Lines(output), (std::vector<std::string>{"Connected.", "ORACLE instance started."}));
  // The tool's reply begins with "MGR-", which counts as an error although the process itself ends
  // normally.
  EXPECT_EQ(runner.ExecOracleSRVMGRLExpression(u"shutdown immediate", output), 0);
  ExpectNoTemporaryFiles();
}

// Checks two separate choices: which home the tool's environment names, and which program is run.
// The home comes from the oratab entry, then from ORACLE_HOME; the program comes from the setting,
// then from that home.
TEST_F(ToolRunner, SqlPlusOfALinuxHomeRunsWithTheHomesEnvironment) {
  Replies(R"j({"select 1 from dual": {"lines": ["1"]}})j");
  // Two Linux homes, each with its SQL*Plus in "bin"; the oratab names the first for ORCL.
  for (const char *home : {"homes/19c", "homes/21c"}) {
    fs::create_directories(tmp_.File(std::string(home) + "/bin"));
    for (const char *name : {"sqlplus", "standin_common.py"})
      fs::copy_file(tmp_.File(std::string("tools/") + name),
                    tmp_.File(std::string(home) + "/bin/" + name));
  }
  // The file has what a reader must cope with: a comment, an empty line, another instance, and an
  // entry with a slash after the home and a comment behind it. The home is expected without that
  // slash.
  ASSERT_TRUE(custrel_test::WriteBytes(tmp_.File("oratab"),
                                       "# instances of this host\n\nTEST:/nowhere:N\nORCL:" +
                                           tmp_.File("homes/19c") + "/:Y   # the ledger\n"));
  pConfDB->SetValue(u"OracleOratabFile", FromHost(tmp_.File("oratab")).c_str());
  pConfDB->SetValue(u"ISQL_PATH", u"");
  // ORACLE_HOME names the other home, so a result of 19c for ORCL can only come from the oratab.
  setenv("ORACLE_HOME", tmp_.File("homes/21c").c_str(), 1);
  setenv("LD_LIBRARY_PATH", "/opt/other/lib", 1);
  struct Case {
    const char *what;
    const char16_t *sid;
    std::string tool;  // the setting; empty: none
    std::string home;
  } cases[] = {
      {"the oratab entry of the instance", u"ORCL", "", "homes/19c"},
      {"$ORACLE_HOME without an entry", u"PROD", "", "homes/21c"},
      {"the setting names SQL*Plus, the home still comes from oratab", u"ORCL", sqlplus_,
       "homes/19c"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    pConfDB->SetValue(u"ISQL_PATH", FromHost(c.tool).c_str());
    CDirInfo set;
    Type(set, u"ORACLE", c.sid, u"scott", u"tiger");
    CSQLToolRunner runner(set, nullptr);
    KStringArray output;
    ASSERT_EQ(runner.ExecSQLExpression(u"select 1 from dual", output, 1), 1)
        << ::testing::PrintToString(Lines(output));
    EXPECT_EQ(Trace("oracle_home"), Json(tmp_.File(c.home)));
    // The home's libraries go in front of the path that was already set, which is kept, so the
    // tool finds the libraries of its own version first.
    EXPECT_EQ(Trace("ld_library_path"), Json(tmp_.File(c.home) + "/lib:/opt/other/lib"));
    EXPECT_EQ(Trace("oracle_sid"), Json(Narrow(c.sid)));
    EXPECT_EQ(Trace("program"), Json(c.tool.empty() ? tmp_.File(c.home) + "/bin/sqlplus" : c.tool));
  }
  // Neither an entry nor $ORACLE_HOME: no home, no SQL*Plus, nothing of a home in the
  // environment.
  unsetenv("ORACLE_HOME");
  pConfDB->SetValue(u"ISQL_PATH", FromHost(sqlplus_).c_str());
  CDirInfo set;
  Type(set, u"ORACLE", u"PROD", u"scott", u"tiger");
  CSQLToolRunner runner(set, nullptr);
  KStringArray output;
  ASSERT_EQ(runner.ExecSQLExpression(u"select 1 from dual", output, 1), 1);
  // The value is null when the variable is not in the tool's environment, which is different from
  // one set to empty text.
  EXPECT_EQ(Trace("oracle_home"), "null");
  EXPECT_EQ(Trace("ld_library_path"), "\"/opt/other/lib\"");
  pConfDB->SetValue(u"ISQL_PATH", u"");
  // With the setting empty and no home there is no program to start, so the statement that just
  // succeeded now fails.
  EXPECT_EQ(runner.ExecSQLExpression(u"select 1 from dual", output, 1), 0);
  unsetenv("LD_LIBRARY_PATH");
  ExpectNoTemporaryFiles();
}

// Two threads share one CDirInfo, each with a runner of its own. Each expects its own number back,
// so scripts or output files that shared a name would show as wrong rows.
TEST_F(ToolRunner, ConcurrentRunsOfOneSet) {
  Replies(R"j({"select 1 from dual": {"lines": ["1"]}, "select 2 from dual": {"lines": ["2"]}})j");
  CDirInfo set;
  Type(set, u"ORACLE", u"ORCL", u"scott", u"tiger");
  int good[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // The index is captured by value, because the loop changes it while the thread is running.
    threads.emplace_back([&, t] {
      CSQLToolRunner runner(set, nullptr);
      const char16_t *statement = t == 0 ? u"select 1 from dual" : u"select 2 from dual";
      const std::string expected = t == 0 ? "1" : "2";
      for (int i = 0; i < 4; ++i) {
        KStringArray output;
        if (runner.ExecSQLExpression(statement, output, 1) == 1 &&
            Lines(output) == std::vector<std::string>{expected})
          ++good[t];
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(good[0], 4);
  EXPECT_EQ(good[1], 4);
  ExpectNoTemporaryFiles();
}

TEST_F(ToolRunner, QuotedArgumentsSplitBackToTheName) {
  for (const char16_t *name : {u"plain", u"two words", u"a\"b", u"trailing\\", u"\\\\server\\x\\",
                               u"x\\\"y", u"", u"-P secret\" -Q \"drop"}) {
    const KString line = KString(u"tool ") + CSQLToolRunner::QuoteArgument(name) + u" end";
    const std::vector<std::u16string> words = pf::SplitCommandLine(std::u16string(line));
    // Three words are needed before the second is read; a name that broke apart or joined its
    // neighbour changes the count.
    ASSERT_EQ(words.size(), 3u) << Narrow(line);
    EXPECT_EQ(words[1], std::u16string(name)) << Narrow(line);
  }
}

TEST_F(ToolRunner, ToolPaths) {
  EXPECT_EQ(U(CSQLPLUSPathResolver::REGNAME), u"ISQL_PATH");
  EXPECT_EQ(U(CMSSQLUtilPathResolver::REGNAME), u"SQLPLUS_PATH");
  EXPECT_EQ(U(CSTSADMPathResolver::REGNAME), u"STSADM_PATH");

  // SQL*Plus: the setting, whether or not it exists.
  pConfDB->SetValue(u"ISQL_PATH", u"C:\\nowhere\\sqlplus.exe");
  EXPECT_EQ(U(CSQLPLUSPathResolver::GetPath()), u"C:\\nowhere\\sqlplus.exe");

  // osql: an existing setting first; else the client key's folder.
  EXPECT_EQ(Narrow(CMSSQLUtilPathResolver::GetPath()), osql_);
  pConfDB->SetValue(u"SQLPLUS_PATH", u"C:\\nowhere\\osql.exe");
  // The path does not exist and there is no registry key to replace it, so the setting is returned
  // as it stands.
  EXPECT_EQ(U(CMSSQLUtilPathResolver::GetPath()), u"C:\\nowhere\\osql.exe");  // no key
  HKEY key = nullptr;
  ASSERT_EQ(ruOpenKey(HKEY_LOCAL_MACHINE,
                      u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\90\\Tools\\ClientSetup", &key, 3,
                      KEY_ALL_ACCESS),
            1);
  const std::u16string client = FromHost(tmp_.File("client"));
  fs::create_directories(tmp_.File("client"));
  ASSERT_EQ(ruSetValue(key, u"Path", client.c_str()), 1);
  // The folder holds neither tool yet, so the answer is the folder itself, ended with a backslash.
  EXPECT_EQ(U(CMSSQLUtilPathResolver::GetPath()), client + u"\\");
  ASSERT_TRUE(custrel_test::WriteBytes(tmp_.File("client/isql.exe"), "x"));
  EXPECT_EQ(U(CMSSQLUtilPathResolver::GetPath()), client + u"\\isql.exe");
  ASSERT_TRUE(custrel_test::WriteBytes(tmp_.File("client/osql.exe"), "x"));
  ASSERT_EQ(ruSetValue(key, u"Path", (client + u"\\").c_str()), 1);
  // osql is preferred although isql is still there, and a Path value that already ends with a
  // backslash does not get a second one.
  EXPECT_EQ(U(CMSSQLUtilPathResolver::GetPath()), client + u"\\osql.exe");
  ASSERT_EQ(ruSetValue(key, u"Path", u""), 1);
  // An empty Path value gives an empty result, unlike a missing key, where the setting was
  // returned.
  EXPECT_EQ(U(CMSSQLUtilPathResolver::GetPath()), u"");
  pf::RegCloseKey(key);

  // SharePoint: an existing setting, else the tool's lookup (no tool on this machine: nothing
  // known).
  EXPECT_EQ(U(CSTSADMPathResolver::GetPath()), u"");
  EXPECT_EQ(CSQLToolRunner::IsSharePointAPIAvailable(), 0);
  // Static, because the hooks are lambdas without captures and can reach only variables of that
  // kind.
  static KString stored;
  static const SharePointToolHooks hooks = {[] { return stored.IsEmpty() ? 0 : 1; },
                                            [] { return stored; },
                                            [](const KString &path) { stored = path; }};
  SetSharePointToolHooks(&hooks);
  // Any existing file will do here: only its presence is checked, after which the path is handed
  // to the hook that stores it.
  pConfDB->SetValue(u"STSADM_PATH", FromHost(osql_).c_str());
  EXPECT_EQ(CSQLToolRunner::IsSharePointAPIAvailable(), 1);
  EXPECT_EQ(Narrow(stored), osql_);
  // The hooks are taken out again, so later tests do not meet a tool path stored by this one.
  SetSharePointToolHooks(nullptr);
}

TEST_F(ToolRunner, TemporaryRestoreFolder) {
  CDirInfo set;
  Type(set, u"MSSQL", u"x", u"", u"");
  CSQLToolRunner runner(set, nullptr);
  const KString fresh = runner.GetTemporaryRestoreFolder();
  ASSERT_FALSE(fresh.IsEmpty());
  EXPECT_EQ(IsFileExist(fresh), 0);  // a name the caller makes as a folder
  EXPECT_EQ(MakeDirectory(fresh), 1);
  DeleteDirectory(fresh, nullptr);

  // With the setting, the folder is made below the given one and is named after the set.
  pConfDB->SetValue(u"DatabaseRestoreFolder", FromHost(tmp_.File("restore")).c_str());
  const std::string folder = Narrow(runner.GetTemporaryRestoreFolder());
  const std::string prefix = tmp_.File("restore") + "\\Accounts_";
  // Fifteen characters follow the prefix: eight digits, an underscore at offset 8, and six digits.
  // The loop below checks each of them.
  ASSERT_EQ(folder.size(), prefix.size() + 15) << folder;
  EXPECT_EQ(folder.substr(0, prefix.size()), prefix);
  for (size_t i = prefix.size(); i < folder.size(); ++i)
    EXPECT_TRUE(i == prefix.size() + 8 ? folder[i] == '_' : (folder[i] >= '0' && folder[i] <= '9'))
        << folder;
  // Here the folder already exists when its name is returned, while the name given without the
  // setting was not yet in use.
  EXPECT_EQ(fs::directory_iterator(tmp_.File("restore"))->path().filename().string().substr(0, 9),
            "Accounts_");
}

}  // namespace
