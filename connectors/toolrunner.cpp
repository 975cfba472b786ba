#include "connectors/toolrunner.h"

#include <ctime>
#include <string>
#include <vector>

#include "connectors/oraclehome.h"
#include "connectors/toolrunner_internal.h"
#include "engine/dirinfo.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/environment.h"
#include "foundation/platform/files.h"
#include "foundation/platform/fsutil.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/localtime.h"
#include "foundation/platform/process.h"
#include "foundation/platform/waitable.h"
#include "foundation/platform/xdg.h"
#include "foundation/settings.h"
#include "foundation/strconv.h"
#include "foundation/sysutil.h"

namespace pf = custrel::platform;

const KString CSQLToolRunner::START_OF_OUTPUT = u"<<<--- START OF OUTPUT OF SQL COMMAND --->>>";

namespace {

// The stop of the calling thread's tool runs (CToolRunStop), or null.
thread_local const std::atomic<int> *t_toolStop = nullptr;

// How often a run with a stop in place looks at it while its tool works.
constexpr DWORD kStopPollMs = 100;

// A pattern that begins with a blank (" Msg ") stands for a word: it is also found at the start
// of a line, where the trimming of SQL Server's lines leaves the word without its blank.
bool ContainsPattern(const KString &line, const KString &pattern) {
  if (line.Find(pattern) >= 0) return true;
  if (pattern.GetLength() < 2 || pattern[0] != u' ') return false;
  const KString word = pattern.Mid(1);
  return line.Left(word.GetLength()) == word;
}

constexpr char16_t kInputFile[] = u"$(INPUT_FILE)";
constexpr char16_t kSpoolFile[] = u"$(SPOOL_FILE)";
constexpr char16_t kServer[] = u"$(SERVER)";
constexpr char16_t kDefaultServer[] = u"DEFAULT SERVER";
constexpr char16_t kOutputType[] = u"SQL_OUPUT";
constexpr char16_t kErrorType[] = u"ERROR";
constexpr char16_t kBadAccount[] =
    u"The user name or password cannot be given to the database tool";
constexpr char16_t kBadName[] = u"The name '%s' cannot be given to the database tool";
constexpr int kMaxSpoolLine = 5000;

KString MessageText(int id) { return pConfDB != nullptr ? pConfDB->GetValue(id) : KString(); }

bool HasAny(const KString &text, const char16_t *characters) {
  for (const char16_t *c = characters; *c != 0; ++c)
    if (text.Find(*c) >= 0) return true;
  return false;
}

bool StartsWithNoCase(const KString &text, const char16_t *prefix) {
  const int n = KString::SafeStrlen(prefix);
  return text.GetLength() >= n &&
         CompareStringsNoCaseLen(text, prefix, static_cast<unsigned>(n)) == 0;
}

// The host form of one of our paths, for the tool: empty when it cannot be placed or cannot
// stand between quotes in a script or a command line.
KString ToolPath(const KString &path) {
  std::string host;
  if (!pf::ToHostPath(static_cast<const char16_t *>(path), host)) return KString();
  const KString result = pf::NameFromHost(host).c_str();
  if (HasAny(result, u"\"\r\n")) return KString();
  return result;
}

// True for the tool's closing count of rows in English. The scripts ask the tools to print none;
// this catches a tool that prints one all the same.
bool IsRowCountLine(const KString &line) {
  if (line == u"no rows selected") return true;
  KString text = line;
  bool parenthesised = false;
  if (text.GetLength() > 2 && text[0] == u'(' && text[text.GetLength() - 1] == u')') {
    text = text.Mid(1, text.GetLength() - 2);
    parenthesised = true;
  }
  int digits = 0;
  while (digits < text.GetLength() && text[digits] >= u'0' && text[digits] <= u'9') ++digits;
  if (digits == 0) return false;
  const KString rest = text.Mid(digits);
  if (parenthesised) return rest == u" row affected" || rest == u" rows affected";
  return rest == u" row selected." || rest == u" rows selected.";
}

// Runs the command line hidden and waits for its end. standardInput (may be null) is written to a
// private file that becomes the child's standard input; its standard output and error go to the
// null device; environment ("NAME=value") is added to the child's environment. False when the
// child could not be started (last error of the start); otherwise its exit code in exitCode.
bool RunTool(const KString &commandLine, const char16_t *standardInput,
             const std::vector<std::string> &environment, DWORD &exitCode) {
  pf::ProcessStartup startup;
  startup.flags = pf::STARTF_USESHOWWINDOW | pf::STARTF_USESTDHANDLES;
  startup.showWindow = pf::SW_HIDE;
  KString inputName;
  int inputFd = -1;
  if (standardInput != nullptr) {
    inputName = GenerateTempFileName();
    if (inputName.IsEmpty()) return false;
    inputFd =
        pf::CreateFileW(inputName, pf::GENERIC_READ | pf::GENERIC_WRITE, 0, pf::OPEN_EXISTING, 0);
    const CImmutableANSIString bytes(standardInput);
    const unsigned size = static_cast<unsigned>(bytes.GetLength());
    if (inputFd < 0 ||
        (size > 0 && pf::WriteFile(inputFd, bytes.GetData(), size) != static_cast<int>(size)) ||
        pf::SeekFile(inputFd, 0, 0) != 0) {
      if (inputFd >= 0) pf::CloseFile(inputFd);
      RemoveFile(inputName);
      return false;
    }
    startup.stdInput = inputFd;
  }
  HANDLE process = pf::CreateProcessWithArguments(
      pf::SplitCommandLine(static_cast<const char16_t *>(commandLine)), startup, nullptr,
      environment);
  const DWORD startError = pf::GetLastError();
  if (process != nullptr) {
    const std::atomic<int> *stop = t_toolStop;
    if (stop == nullptr) {
      pf::WaitForSingleObject(process, pf::INFINITE);
    } else {
      while (pf::WaitForSingleObject(process, kStopPollMs) == pf::WAIT_TIMEOUT) {
        if (stop->load() == 0) continue;
        // The caller gave up on the tool: it ends now, with all it started.
        pf::KillProcessGroup(process);
        pf::WaitForSingleObject(process, pf::INFINITE);
        break;
      }
    }
    DWORD code = 0xFFFFFFFF;
    if (!pf::GetExitCodeProcess(process, &code)) code = 0xFFFFFFFF;
    exitCode = code;
    pf::CloseHandle(process);
  }
  if (inputFd >= 0) {
    pf::CloseFile(inputFd);
    RemoveFile(inputName);
  }
  if (process == nullptr) {
    pf::SetLastError(startError);
    return false;
  }
  return true;
}

// What an Oracle tool needs of its environment: the instance, and for a Linux installation its
// home and the home's libraries ahead of those the process already names.
std::vector<std::string> OracleToolEnvironment(const KString &sid) {
  std::vector<std::string> environment = {"ORACLE_SID=" +
                                          pf::NameToHost(static_cast<const char16_t *>(sid))};
  const custrel::connectors::COracleHome home = custrel::connectors::FindOracleHome(sid);
  if (!home.IsLinux()) return environment;
  const std::string folder = pf::NameToHost(static_cast<const char16_t *>(home.Home));
  environment.push_back("ORACLE_HOME=" + folder);
  std::string libraries = folder + "/lib";
  std::u16string current;
  if (pf::GetEnvironmentText(u"LD_LIBRARY_PATH", current) && !current.empty()) {
    const std::string rest = pf::NameToHost(current);
    if (rest != libraries && rest.rfind(libraries + ":", 0) != 0) libraries += ":" + rest;
  }
  environment.push_back("LD_LIBRARY_PATH=" + libraries);
  return environment;
}

// SQL*Plus: the setting, else the one of the instance's Linux home.
KString SqlPlusPath(const KString &sid) {
  const KString setting = CSQLPLUSPathResolver::GetPath();
  if (!setting.IsEmpty()) return setting;
  const custrel::connectors::COracleHome home = custrel::connectors::FindOracleHome(sid);
  return home.IsLinux() ? home.Home + u"/bin/sqlplus" : setting;
}

// Writes the text as ANSI into an existing (private) file, replacing its content.
bool WriteScript(const KString &path, const KString &text) {
  const int fd = pf::CreateFileW(path, pf::GENERIC_WRITE, 0, pf::TRUNCATE_EXISTING, 0);
  if (fd < 0) return false;
  const CImmutableANSIString bytes(static_cast<const char16_t *>(text));
  const unsigned size = static_cast<unsigned>(bytes.GetLength());
  const bool written =
      size == 0 || pf::WriteFile(fd, bytes.GetData(), size) == static_cast<int>(size);
  return pf::CloseFile(fd) == 0 && written;
}

// Sets the current folder back when the run ends.
class CurrentFolderKeeper {
 public:
  CurrentFolderKeeper() : m_folder(pf::GetCurrentDirectoryPath()) {}
  ~CurrentFolderKeeper() {
    if (!m_folder.empty()) pf::SetCurrentDirectoryPath(m_folder.c_str());
  }
  CurrentFolderKeeper(const CurrentFolderKeeper &) = delete;
  CurrentFolderKeeper &operator=(const CurrentFolderKeeper &) = delete;

 private:
  std::u16string m_folder;
};

}  // namespace

namespace custrel::connectors {

CToolRunStop::CToolRunStop(const std::atomic<int> &flag) : m_pPrevious(t_toolStop) {
  t_toolStop = &flag;
}

CToolRunStop::~CToolRunStop() { t_toolStop = m_pPrevious; }

}  // namespace custrel::connectors

CSQLToolRunner::CSQLToolRunner(CDirInfo &set, ISQLToolLog *log) : m_Set(set), m_pLog(log) {}

void CSQLToolRunner::Log(const char16_t *type, const char16_t *text) const {
  if (m_pLog != nullptr) m_pLog->WriteToLog(type, text);
}

void CSQLToolRunner::WriteStringsToLog(const KStringArray &lines) const {
  for (int i = 0; i < lines.GetSize(); ++i) {
    KString line;
    line.Format(u" > %s", lines[i]);
    Log(kErrorType, line);
  }
}

int CSQLToolRunner::Refuse(KStringArray &output, const char16_t *text) const {
  output.RemoveAll();
  output.Add(text);
  Log(kErrorType, text);
  return 0;
}

KString CSQLToolRunner::QuoteArgument(const char16_t *text) {
  KString result = u"\"";
  int backslashes = 0;
  for (const char16_t *c = text != nullptr ? text : u""; *c != 0; ++c) {
    if (*c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote itself escaped.
    const int count = *c == u'"' ? backslashes * 2 + 1 : backslashes;
    for (int i = 0; i < count; ++i) result += u'\\';
    backslashes = 0;
    result += *c;
  }
  for (int i = 0; i < backslashes * 2; ++i) result += u'\\';
  result += u'"';
  return result;
}

int CSQLToolRunner::ExecSQLExpression(const char16_t *statement, KStringArray &output,
                                      int rowsOnly) {
  const char16_t *pattern = m_Set.GetDBType() == CDirInfo::DB_ORACLE ? u"ORA-" : u" Msg ";
  return ExecSQLExpression(statement, output, pattern, rowsOnly);
}

int CSQLToolRunner::ExecSQLExpression(const char16_t *statement, KStringArray &output,
                                      const char16_t *pattern, int rowsOnly) {
  KStringArray patterns;
  if (pattern != nullptr) {
    patterns.Add(pattern);
    if (m_Set.GetDBType() == CDirInfo::DB_MSSQL) {
      patterns.Add(u"Unable to connect");
      patterns.Add(u"Login incorrect.");
      patterns.Add(u"RESTORE DATABASE is terminating abnormally.");
    } else {
      patterns.Add(u"SP2-0640");
    }
  }
  return ExecSQLExpression(statement, output, patterns, rowsOnly);
}

int CSQLToolRunner::ExecSQLExpression(const char16_t *statement, KStringArray &output,
                                      const KStringArray &patterns, int rowsOnly) {
  const KString text = statement != nullptr ? statement : u"";
  const KString &user = m_Set.UserName;
  const KString &password = m_Set.Password;
  switch (m_Set.GetDBType()) {
    case CDirInfo::DB_ORACLE: {
      // The account goes into the script, one line: nothing in it may end the line or the
      // quoted password, and the user name is a single word.
      if (HasAny(user, u" \t\r\n/\"@;") || HasAny(password, u"\r\n\""))
        return Refuse(output, kBadAccount);
      // Substitution first goes off: an '&' in a name, a path or the password is text, never a
      // variable of SQL*Plus that would change the line (or wait for a value).
      KString script =
          u"set define off\nset pagesize 0\nset linesize 1000\nspool \"$(SPOOL_FILE)\"\n";
      KString line;
      if (user.IsEmpty() && password.IsEmpty())
        line = u"connect / as SYSDBA\n";
      else
        line.Format(u"connect %s/\"%s\" as SYSDBA\n", user, password);
      script += line;
      // No count of rows after the rows: its text follows the server's language, so no rule
      // could tell it from a row. Set after the connection, whose login scripts may set it.
      script += u"set feedback off\n";
      line.Format(u"prompt %s\n%s\n/\nspool off\nexit;\n", START_OF_OUTPUT, text);
      script += line;
      const KString tool = SqlPlusPath(m_Set.Database.InstanceName);
      if (tool.Find(u'"') >= 0) {
        KString message;
        message.Format(kBadName, tool);
        return Refuse(output, message);
      }
      KString commandLine;
      commandLine.Format(u"\"%s\" -s /NOLOG @\"$(INPUT_FILE)\"", tool);
      return ExecSQLUtilWithCode(script, commandLine, output, patterns, rowsOnly, 0, text);
    }
    case CDirInfo::DB_MSSQL: {
      KString script;
      int scriptIsFile = 0;
      if (text.GetLength() > 0 && text[0] == u'@') {
        script = text.Mid(1);
        scriptIsFile = 1;
      } else {
        // No "(n rows affected)" lines: their text follows the server's language.
        script.Format(u"SET LANGUAGE us_english\nSET NOCOUNT ON\nGO\n%s\nGO", text);
      }
      const KString tool = CMSSQLUtilPathResolver::GetPath();
      if (!IsFileExist(tool)) {
        KString message;
        message.Format(u"File '%s' not found", tool);
        return Refuse(output, message);
      }
      if (tool.Find(u'"') >= 0) {
        KString message;
        message.Format(kBadName, tool);
        return Refuse(output, message);
      }
      // The password travels on the tool's standard input (osql asks for it when -P is not
      // given); a line break would end it early.
      if (HasAny(password, u"\r\n")) return Refuse(output, kBadAccount);
      KString commandLine;
      const char16_t *standardInput = nullptr;
      KString passwordLine;
      if (!user.IsEmpty()) {
        commandLine.Format(u"\"%s\" %s -U %s -i \"$(INPUT_FILE)\" -o \"$(SPOOL_FILE)\" -w 10000",
                           tool, kServer, QuoteArgument(user));
        passwordLine = password + u"\n";
        standardInput = passwordLine;
      } else {
        commandLine.Format(u"\"%s\" %s -E -i \"$(INPUT_FILE)\" -o \"$(SPOOL_FILE)\" -w 10000", tool,
                           kServer);
      }
      const KString &instance = m_Set.Database.InstanceName;
      KString server;
      if (instance != kDefaultServer) {
        KString name;
        name.Format(u"%s\\%s", GetHostName(), instance);
        server.Format(u"-S %s", QuoteArgument(name));
      }
      commandLine.Replace(kServer, server);
      KString logText = text;
      if (StartsWithNoCase(text, u"USE ")) logText = text.Mid(text.Find(u'\n') + 1);
      return ExecSQLUtilWithCode(script, commandLine, output, patterns, rowsOnly, scriptIsFile,
                                 logText, standardInput);
    }
    default:
      output.RemoveAll();
      output.Add(u"Not implemented for this database");
      return 0;
  }
}

int CSQLToolRunner::ExecOracleSRVMGRLExpression(const char16_t *statement, KStringArray &output) {
  const KString sqlplus = SqlPlusPath(m_Set.Database.InstanceName);
  const KString tool = GetFileFolder(sqlplus) + u"SVRMGRL.EXE";
  if (sqlplus.IsEmpty() || !IsFileExist(tool)) return ExecSQLExpression(statement, output, 0);
  const KString &user = m_Set.UserName;
  const KString &password = m_Set.Password;
  if (HasAny(user, u" \t\r\n/\"@;") || HasAny(password, u"\r\n\"") || tool.Find(u'"') >= 0)
    return Refuse(output, kBadAccount);
  const KString text = statement != nullptr ? statement : u"";
  KString script;
  if (user.IsEmpty() && password.IsEmpty())
    script.Format(u"spool \"$(SPOOL_FILE)\"\nconnect / as SYSDBA\n%s\n/\nspool off\nexit;\n", text);
  else
    script.Format(
        u"spool \"$(SPOOL_FILE)\"\nconnect %s/\"%s\" as SYSDBA\n%s\n/\nspool off\nexit;\n", user,
        password, text);
  KString commandLine;
  commandLine.Format(u"\"%s\" @\"$(INPUT_FILE)\"", tool);
  KStringArray patterns;
  patterns.Add(m_Set.GetDBType() == CDirInfo::DB_ORACLE ? u"ORA-" : u" Msg ");
  patterns.Add(u"MGR-");
  return ExecSQLUtilWithCode(script, commandLine, output, patterns, 0, 0, text);
}

int CSQLToolRunner::ExecSQLUtilWithCode(const char16_t *script, const char16_t *commandLine,
                                        KStringArray &output, const KStringArray &patterns,
                                        int rowsOnly, int scriptIsFile,
                                        const char16_t *statementForLog,
                                        const char16_t *standardInput) {
  const CurrentFolderKeeper folderKeeper;
  const CDirInfo::CDatabaseType type = m_Set.GetDBType();
  const bool oracle = type == CDirInfo::DB_ORACLE;
  const bool mssql = type == CDirInfo::DB_MSSQL;

  KString spoolFile = m_Set.GetTempFileNameW();
  const KString ownInput = m_Set.GetTempFileNameW();
  KString logText = statementForLog != nullptr ? statementForLog : u"";
  logText.Replace(u'\r', u' ');
  logText.Replace(u'\n', u' ');
  output.RemoveAll();

  const KString inputFile = scriptIsFile ? KString(script != nullptr ? script : u"") : ownInput;
  auto cleanUp = [&]() {
    RemoveFile(ownInput);
    RemoveFile(spoolFile);
  };
  auto fail = [&](int message) {
    KString line;
    line.Format(u"%s : %s", MessageText(message), logText);
    Log(kErrorType, line);
    WriteStringsToLog(output);
    cleanUp();
    return 0;
  };

  if (!oracle && !mssql) {
    cleanUp();
    return 0;
  }
  // The variable is also the process's (the child of another set's run may start at the same
  // time, so each child is given its own as well).
  std::vector<std::string> environment;
  if (oracle) {
    pf::SetEnvironmentVariableW(u"ORACLE_SID", m_Set.Database.InstanceName);
    environment = OracleToolEnvironment(m_Set.Database.InstanceName);
  }

  // The spool file was made empty with the name; the tool sees the host names.
  const KString spoolForTool = ToolPath(spoolFile);
  const KString inputForTool = ToolPath(inputFile);
  if (spoolFile.IsEmpty() || ownInput.IsEmpty() || spoolForTool.IsEmpty() || inputForTool.IsEmpty())
    return fail(HT_CANNOT_CREATE_INPUT);
  if (!scriptIsFile) {
    KString text = script != nullptr ? script : u"";
    text.Replace(kSpoolFile, spoolForTool);
    if (!WriteScript(ownInput, text)) return fail(HT_CANNOT_CREATE_INPUT);
  }

  KString command = commandLine != nullptr ? commandLine : u"";
  command.Replace(kSpoolFile, spoolForTool);
  command.Replace(kInputFile, inputForTool);

  DWORD exitCode = 0;
  if (!RunTool(command, standardInput, environment, exitCode)) return fail(HT_TOOL_FAILED);
  if (!output.ReadFromFile(spoolFile, kMaxSpoolLine, 1, CHARSET_ANSI) || output.GetSize() == 0)
    return fail(HT_TOOL_FAILED);
  RemoveFile(ownInput);

  KString heading;
  heading.Format(u"%s %s", MessageText(HT_OUTPUT_HEADING), logText);
  Log(kOutputType, heading);
  bool error = false;
  int startLine = -1;
  for (int i = 0; i < output.GetSize(); ++i) {
    KString line = output[i];
    line.TrimRight();
    if (mssql) line.TrimLeft();
    output.SetAt(i, line);
    KString logLine;
    logLine.Format(u"   %s", line);
    Log(kOutputType, logLine);
    if (!mssql && startLine < 0 && line == START_OF_OUTPUT) {
      startLine = i;
      error = false;
    }
    for (int p = 0; p < patterns.GetSize() && !error; ++p)
      if (ContainsPattern(line, patterns[p])) error = true;
  }
  Log(kOutputType, u"--------------------");
  if (error) return fail(HT_ERROR_PATTERN);
  if (exitCode != 0) {
    KString line;
    line.Format(u"The database tool ended with exit code %u", exitCode);
    Log(kErrorType, line);
    return fail(HT_TOOL_FAILED);
  }

  if (oracle && startLine >= 0) output.RemoveAt(0, startLine + 1);
  if (rowsOnly) {
    if (mssql) {
      for (int i = 0; i < output.GetSize(); ++i) {
        if (StartsWithNoCase(output[i], u"----------")) {
          output.RemoveAt(0, i + 1);
          break;
        }
      }
    }
    // The rows stay, also empty ones and those after an empty line; only the empty lines at the
    // end (and an English count of rows among them) go.
    auto dropTrailingEmpty = [&]() {
      while (output.GetSize() > 0 && output[output.GetSize() - 1].IsEmpty())
        output.RemoveAt(output.GetSize() - 1);
    };
    dropTrailingEmpty();
    if (output.GetSize() > 0 && IsRowCountLine(output[output.GetSize() - 1])) {
      output.RemoveAt(output.GetSize() - 1);
      dropTrailingEmpty();
    }
  }
  cleanUp();
  return 1;
}

KString CSQLToolRunner::GetTemporaryRestoreFolder() {
  const KString folder =
      pConfDB != nullptr ? pConfDB->GetValue(u"DatabaseRestoreFolder") : KString();
  if (folder.IsEmpty()) {
    // The name comes made as an empty file in the user's private folder; the callers make it as
    // a folder, so the file gives the name back.
    const KString name = GenerateTempFileName();
    RemoveFile(name);
    return name;
  }
  std::tm local{};
  pf::LocalTime64(pf::WallSeconds(), local);
  KString result = folder;
  if (result[result.GetLength() - 1] != u'\\' && result[result.GetLength() - 1] != u'/')
    result += u'\\';
  KString name;
  name.Format(u"%s_%04d%02d%02d_%02d%02d%02d", m_Set.Description, local.tm_year + 1900,
              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  result += name;
  MakeDirectory(result);
  return result;
}
