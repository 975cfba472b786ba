// The MySQL backup library over MariaDB Connector/C.
//
// A database is dumped inside one transaction WITH CONSISTENT SNAPSHOT, so all transactional
// tables are read as of one moment. Each table (and each sequence) gets a folder of its own:
//   table.sql     the server's SHOW CREATE TABLE (or SHOW CREATE SEQUENCE)
//   columns.txt   the dumped fields in order, one record each: the column's name and its form
//                 ("" its value as the server gives it, "text" the type's own text form, loaded
//                 through the utf8mb4 character set, "period" a row start or end of the table's
//                 system versioning)
//   rows.txt      the rows in the server's own LOAD DATA format: tab between fields, newline
//                 after rows, backslash escapes, \N for NULL; a system-versioned table's history
//                 rows come with them
//   triggers.txt  the table's triggers in their order, one object record each
//   sequence.txt  a sequence's next value and its round
// Generated columns are left out: the server computes them again. The rows are read with
// character_set_results=binary and loaded with CHARACTER SET binary, so every value keeps its
// bytes whatever the column's character set; the types whose values must arrive as text (UUID,
// INET4, INET6) are loaded through a variable in utf8mb4.
//
// The database itself comes as two folders without a name: before the tables one with its
// SHOW CREATE DATABASE ("database.txt"), after them one with its stored routines, views and
// events ("objects.txt", one object record each); a database without tables and objects has
// neither. Records are lines of fields in the rows' format; an object record holds its kind, its
// name, the sql_mode, character_set_client, collation_connection and time_zone it was made with,
// and its statement as the server keeps it.
//
// The backup checks every table by bringing its first rows back: they are loaded into a
// temporary copy of the table on a connection of the check's own and read again, and a table
// whose rows do not come back unchanged fails the backup.
//
// A table is restored by creating it under a new name without its foreign keys, loading it and
// swapping it in: the table's own triggers and the foreign keys that refer to it are taken off
// the old table, the two tables change names in one RENAME TABLE, and the new table gets its
// foreign keys, the referring keys and its triggers; every step has its way back, so a failure
// leaves the database as it was. A restore without a table name makes the database, or brings
// its options or its objects back from such a folder.
//
// LOCAL INFILE is on only for the connections that load (a table restore's and the backup's
// check), and there only for the one file that the library itself names in its LOAD DATA: a
// server that asks for anything else is refused.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "connectors/mysqlbackup.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxName = 255;
constexpr unsigned long kMaxPacket = 1024ul * 1024ul * 1024ul;
const char kDefinitionFile[] = "table.sql";
const char kColumnsFile[] = "columns.txt";
const char kRowsFile[] = "rows.txt";
const char kTriggersFile[] = "triggers.txt";
const char kSequenceFile[] = "sequence.txt";
const char kDatabaseFile[] = "database.txt";
const char kObjectsFile[] = "objects.txt";
const char kTextForm[] = "text";
const char kPeriodForm[] = "period";
// The settings of every connection: names quoted with backticks, zeros in AUTO_INCREMENT
// columns kept, no checks while tables are loaded, times in UTC.
const char kSessionDefaults[] =
    "SET SESSION sql_mode='NO_AUTO_VALUE_ON_ZERO', sql_quote_show_create=1, "
    "foreign_key_checks=0, unique_checks=0, time_zone='+00:00', character_set_client=utf8mb4, "
    "character_set_results=utf8mb4, collation_connection=utf8mb4_general_ci";
// The first rows of a table that its check brings back.
constexpr size_t kCheckRows = 1000;
constexpr size_t kCheckBytes = 4u << 20;
constexpr size_t kCheckRowBytes = 1u << 20;

// A name as an identifier: in backticks, a backtick inside doubled.
std::string Quote(const std::string &name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

void Escape(std::string &out, const char *value, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
}

// ---- records: lines of escaped fields ----

std::string RecordLine(const std::vector<std::string> &fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    Escape(line, fields[i].data(), fields[i].size());
  }
  return line + '\n';
}

std::string Unescape(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      default: out += text[i];
    }
  }
  return out;
}

// The records of a file; false when it cannot be read.
bool ReadRecords(const fs::path &file, std::vector<std::vector<std::string>> &records) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  records.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> fields;
    size_t from = start;
    for (;;) {
      const size_t tab = text.find('\t', from);
      const size_t stop = tab == std::string::npos || tab > end ? end : tab;
      fields.push_back(Unescape(text.substr(from, stop - from)));
      if (stop == end) break;
      from = stop + 1;
    }
    records.push_back(std::move(fields));
    start = end + 1;
  }
  return true;
}

bool WriteFile(const fs::path &file, const std::string &content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return static_cast<bool>(out);
}

bool ReadFile(const fs::path &file, std::string &content) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool StartsWith(const std::string &text, const std::string &head) {
  return text.compare(0, head.size(), head) == 0;
}

// A statement that makes something: it begins with CREATE, in any case.
bool IsCreate(const std::string &statement) {
  static const char word[] = "CREATE ";
  if (statement.size() < sizeof word - 1) return false;
  for (size_t i = 0; i + 1 < sizeof word; ++i)
    if (std::toupper(static_cast<unsigned char>(statement[i])) != word[i]) return false;
  return true;
}

// A stored object (trigger, routine, view, event) with the settings it was made with.
struct CObject {
  std::string kind, name, sqlMode, client, collation, timeZone, statement;

  std::string Line() const {
    return RecordLine({kind, name, sqlMode, client, collation, timeZone, statement});
  }
  // A record of a known kind whose statement makes an object: a damaged or forged file never
  // gets another statement run.
  static bool FromRecord(const std::vector<std::string> &fields, CObject &object) {
    static const char *const kinds[] = {"TRIGGER",      "PROCEDURE", "FUNCTION", "PACKAGE",
                                        "PACKAGE BODY", "VIEW",      "EVENT"};
    if (fields.size() != 7) return false;
    object = {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]};
    return std::find(std::begin(kinds), std::end(kinds), object.kind) != std::end(kinds) &&
           !object.name.empty() && IsCreate(object.statement);
  }
};

// ---- table definitions ----

// SHOW CREATE TABLE's text: the first line, one element a line (without its comma), the rest.
struct CDefinition {
  std::string head, tail;
  std::vector<std::string> elements;

  bool Split(const std::string &text) {
    const size_t first = text.find('\n');
    const size_t last = text.rfind("\n)");
    if (first == std::string::npos || last == std::string::npos || last < first) return false;
    head = text.substr(0, first);
    tail = text.substr(last + 1);
    elements.clear();
    size_t start = first + 1;
    while (start < last) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos || end > last) end = last;
      std::string element = text.substr(start, end - start);
      if (!element.empty() && element.back() == ',') element.pop_back();
      elements.push_back(element);
      start = end + 1;
    }
    return !elements.empty();
  }
  std::string Join() const {
    std::string text = head + "\n";
    for (size_t i = 0; i < elements.size(); ++i)
      text += elements[i] + (i + 1 < elements.size() ? ",\n" : "\n");
    return text + tail;
  }
};

// The name of a foreign key element ("  CONSTRAINT `name` FOREIGN KEY (...) ..."); false for
// any other element.
bool ForeignKeyName(const std::string &element, std::string &name) {
  size_t at = element.find_first_not_of(' ');
  const std::string head = "CONSTRAINT `";
  if (at == std::string::npos || element.compare(at, head.size(), head) != 0) return false;
  name.clear();
  for (at += head.size(); at < element.size(); ++at) {
    if (element[at] == '`') {
      if (at + 1 < element.size() && element[at + 1] == '`') {
        name += '`';
        ++at;
        continue;
      }
      return element.compare(at + 1, 13, " FOREIGN KEY ") == 0;
    }
    name += element[at];
  }
  return false;
}

std::string Trimmed(const std::string &element) {
  const size_t at = element.find_first_not_of(' ');
  return at == std::string::npos ? std::string() : element.substr(at);
}

struct CForeignKey {
  std::string name, clause;
};

// ---- the connector's LOCAL INFILE ----

// What a connection may hand the server for LOAD DATA LOCAL: nothing, or for the length of one
// statement the one source named in it (a file, or bytes held in memory).
struct CInfileSource {
  std::string name;  // as the statement names it
  fs::path file;
  const std::string *memory = nullptr;
  bool armed = false;
  // The state of a transfer.
  FILE *open = nullptr;
  size_t offset = 0;
  std::string error;
};

int InfileInit(void **state, const char *name, void *context) {
  auto *source = static_cast<CInfileSource *>(context);
  *state = source;
  source->open = nullptr;
  source->offset = 0;
  source->error.clear();
  if (!source->armed || name == nullptr || source->name != name) {
    source->error = std::string("The server asked for the file '") + (name != nullptr ? name : "") +
                    "', which the library did not offer";
    return 1;
  }
  if (source->memory != nullptr) return 0;
  source->open = std::fopen(source->file.c_str(), "rbe");  // close-on-exec
  if (source->open == nullptr) {
    source->error = "The rows cannot be read: " + source->file.string();
    return 1;
  }
  return 0;
}

int InfileRead(void *state, char *buffer, unsigned int length) {
  auto *source = static_cast<CInfileSource *>(state);
  if (source->memory != nullptr) {
    const size_t left = source->memory->size() - source->offset;
    const size_t piece = left < length ? left : length;
    std::memcpy(buffer, source->memory->data() + source->offset, piece);
    source->offset += piece;
    return static_cast<int>(piece);
  }
  if (source->open == nullptr) return -1;
  const size_t got = std::fread(buffer, 1, length, source->open);
  if (got == 0 && std::ferror(source->open) != 0) {
    source->error = "The rows cannot be read: " + source->file.string();
    return -1;
  }
  return static_cast<int>(got);
}

void InfileEnd(void *state) {
  auto *source = static_cast<CInfileSource *>(state);
  if (source == nullptr) return;
  if (source->open != nullptr) std::fclose(source->open);
  source->open = nullptr;
}

int InfileError(void *state, char *message, unsigned int length) {
  auto *source = static_cast<CInfileSource *>(state);
  const std::string &text = source != nullptr ? source->error : std::string();
  std::snprintf(message, length, "%s", text.empty() ? "The rows cannot be read" : text.c_str());
  return CR_UNKNOWN_ERROR;
}

// ---- one connection ----

struct CAccount {
  std::string user, password, host, socket;
  unsigned int port = 0;
  unsigned long flags = 0;
};

class CConnection {
 public:
  explicit CConnection(std::string &error) : m_Error(error) {}
  ~CConnection() { Close(); }
  CConnection(const CConnection &) = delete;
  CConnection &operator=(const CConnection &) = delete;

  // loads: LOCAL INFILE for this connection's own LOAD DATA statements.
  bool Open(const CAccount &account, bool loads) {
    Close();
    m_Db = mysql_init(nullptr);
    if (m_Db == nullptr) return Fail("The connector cannot be initialised");
    const unsigned int localFiles = loads ? 1 : 0;
    mysql_optionsv(m_Db, MYSQL_READ_DEFAULT_GROUP, "client");
    mysql_optionsv(m_Db, MYSQL_OPT_LOCAL_INFILE, &localFiles);
    mysql_optionsv(m_Db, MYSQL_OPT_MAX_ALLOWED_PACKET, &kMaxPacket);
    mysql_optionsv(m_Db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Even where an option file turns LOCAL INFILE on, only the library's own source is served.
    mysql_set_local_infile_handler(m_Db, InfileInit, InfileRead, InfileEnd, InfileError, &m_Source);
    const unsigned long flags =
        loads ? account.flags | CLIENT_LOCAL_FILES
              : account.flags & ~static_cast<unsigned long>(CLIENT_LOCAL_FILES);
    if (mysql_real_connect(m_Db, account.host.empty() ? nullptr : account.host.c_str(),
                           account.user.c_str(), account.password.c_str(), nullptr, account.port,
                           account.socket.empty() ? nullptr : account.socket.c_str(),
                           flags) == nullptr) {
      Fail(mysql_error(m_Db));
      Close();
      return false;
    }
    m_Loads = loads;
    return Run(kSessionDefaults);
  }
  void Close() {
    if (m_Db != nullptr) mysql_close(m_Db);
    m_Db = nullptr;
    m_Loads = false;
  }
  bool IsOpen() const { return m_Db != nullptr; }
  bool Loads() const { return m_Loads; }
  MYSQL *Handle() const { return m_Db; }
  unsigned int Errno() const { return m_Db != nullptr ? mysql_errno(m_Db) : CR_SERVER_GONE_ERROR; }
  // The connection itself broke (as against a refused statement).
  bool Lost() const {
    return m_Db == nullptr || (Errno() >= CR_MIN_ERROR && Errno() <= CR_MAX_ERROR);
  }

  bool Fail(const std::string &text) {
    m_Error = text;
    return false;
  }
  bool Run(const std::string &statement) {
    if (m_Db == nullptr) return Fail("Not logged on");
    if (mysql_real_query(m_Db, statement.data(), statement.size()) != 0)
      return Fail(mysql_error(m_Db));
    // Every result of the statement is read, so that the connection is ready for the next.
    do {
      if (MYSQL_RES *result = mysql_store_result(m_Db)) mysql_free_result(result);
    } while (mysql_next_result(m_Db) == 0);
    return true;
  }
  MYSQL_RES *Query(const std::string &statement) {
    if (m_Db == nullptr) {
      Fail("Not logged on");
      return nullptr;
    }
    if (mysql_real_query(m_Db, statement.data(), statement.size()) != 0) {
      Fail(mysql_error(m_Db));
      return nullptr;
    }
    MYSQL_RES *result = mysql_store_result(m_Db);
    if (result == nullptr) Fail(mysql_errno(m_Db) != 0 ? mysql_error(m_Db) : "No result");
    return result;
  }
  // The rows of a query, each field as text ("" for NULL); false when it fails.
  bool Rows(const std::string &statement, std::vector<std::vector<std::string>> &rows) {
    rows.clear();
    MYSQL_RES *result = Query(statement);
    if (result == nullptr) return false;
    const unsigned int fields = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      unsigned long *lengths = mysql_fetch_lengths(result);
      std::vector<std::string> values;
      for (unsigned int i = 0; i < fields; ++i)
        values.emplace_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : std::string());
      rows.push_back(std::move(values));
    }
    mysql_free_result(result);
    return true;
  }
  // Reads the rows of a query one by one (without holding them all) and hands each on as a
  // line of the dump: fields escaped, tab between them, \N for NULL, a newline at the end.
  bool EachLine(const std::string &select, const std::function<void(const std::string &)> &take) {
    if (m_Db == nullptr) return Fail("Not logged on");
    if (mysql_real_query(m_Db, select.data(), select.size()) != 0) return Fail(mysql_error(m_Db));
    MYSQL_RES *result = mysql_use_result(m_Db);
    if (result == nullptr) return Fail(mysql_error(m_Db));
    const unsigned int fields = mysql_num_fields(result);
    std::string line;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      unsigned long *lengths = mysql_fetch_lengths(result);
      line.clear();
      for (unsigned int i = 0; i < fields; ++i) {
        if (i > 0) line += '\t';
        if (row[i] == nullptr)
          line += "\\N";
        else
          Escape(line, row[i], lengths[i]);
      }
      line += '\n';
      take(line);
    }
    const bool failed = mysql_errno(m_Db) != 0;
    if (failed) Fail(mysql_error(m_Db));
    mysql_free_result(result);
    return !failed;
  }
  // A text as a string literal of this connection.
  std::string Literal(const std::string &text) const {
    std::string out(text.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(m_Db, out.data(), text.data(), text.size()));
    return "'" + out + "'";
  }
  bool Use(const std::string &database) {
    if (m_Db == nullptr) return Fail("Not logged on");
    if (mysql_select_db(m_Db, database.c_str()) != 0) return Fail(mysql_error(m_Db));
    return true;
  }

  // LOAD DATA LOCAL of the source into the table; the statement's tail follows the INFILE name.
  bool Load(const std::string &target, const fs::path *file, const std::string *memory,
            const std::string &tail) {
    m_Source.name = "custrel-load-" + std::to_string(++m_Loaded);
    m_Source.file = file != nullptr ? *file : fs::path();
    m_Source.memory = memory;
    m_Source.armed = true;
    const bool loaded = Run("LOAD DATA LOCAL INFILE " + Literal(m_Source.name) + " INTO TABLE " +
                            target + " CHARACTER SET binary" + tail);
    m_Source.armed = false;
    m_Source.memory = nullptr;
    if (!loaded) return false;
    // A value the table could not take as it was is a failed load, not a changed value.
    if (mysql_warning_count(m_Db) == 0) return true;
    std::string text = "The rows did not load unchanged";
    std::vector<std::vector<std::string>> warnings;
    if (Rows("SHOW WARNINGS LIMIT 1", warnings) && !warnings.empty() && warnings[0].size() >= 3)
      text += ": " + warnings[0][2];
    return Fail(text);
  }

 private:
  MYSQL *m_Db = nullptr;
  std::string &m_Error;
  CInfileSource m_Source;
  unsigned long m_Loaded = 0;
  bool m_Loads = false;
};

// ---- a table's columns as the dump gives them ----

struct CColumn {
  std::string name, form;
  std::string field;  // how the dump selects it
};

// The LOAD DATA column list and SET clause of the dumped fields; `skipPeriods` reads the rows'
// start and end into variables that go nowhere (for a copy without system versioning).
std::string LoadTail(const std::vector<CColumn> &columns, bool skipPeriods) {
  std::string list, set;
  for (size_t i = 0; i < columns.size(); ++i) {
    const CColumn &column = columns[i];
    const std::string variable = "@custrel_" + std::to_string(i);
    if (!list.empty()) list += ", ";
    if (column.form == kTextForm) {
      list += variable;
      set += (set.empty() ? " SET " : ", ") + Quote(column.name) + " = CONVERT(" + variable +
             " USING utf8mb4)";
    } else if (column.form == kPeriodForm && skipPeriods) {
      list += variable;
    } else {
      list += Quote(column.name);
    }
  }
  return " (" + list + ")" + set;
}

bool HasPeriods(const std::vector<CColumn> &columns) {
  for (const CColumn &column : columns)
    if (column.form == kPeriodForm) return true;
  return false;
}

class CMySQLBackup : public CMySQLBackupAPI {
 public:
  CMySQLBackup() : m_Main(m_Error), m_Check(m_Error) {}

  int Logon(const char *user, const char *password, unsigned long flags, const char *host,
            unsigned int port, const char *socket, const char *) override {
    m_Account.user = user != nullptr ? user : "";
    m_Account.password = password != nullptr ? password : "";
    m_Account.host = host != nullptr ? host : "";
    m_Account.socket = socket != nullptr ? socket : "";
    m_Account.port = port;
    m_Account.flags = flags;
    return m_Main.Open(m_Account, false) ? 1 : 0;
  }

  int GetDatabaseList(CStrings &names) override {
    std::vector<std::vector<std::string>> rows;
    if (!m_Main.Rows("SHOW DATABASES", rows)) return 0;
    for (const auto &row : rows) {
      const std::string &name = row[0];
      if (name == "information_schema" || name == "performance_schema" || name == "sys") continue;
      names.Add(name);
    }
    return 1;
  }

  int Backup(CBackupInfo &info) override {
    const std::string database(info.Database, strnlen(info.Database, kNameSize));
    const std::string folder(info.Folder, strnlen(info.Folder, kNameSize));
    if (database.size() > kMaxName || folder.empty()) return Fail("The name is too long");
    // A connection lost with the previous database, or one made for a restore, is made again.
    if (!m_Main.IsOpen() || m_Main.Loads() || mysql_ping(m_Main.Handle()) != 0) {
      if (!m_Main.Open(m_Account, false)) return 0;
    }
    if (!m_Main.Run("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ") ||
        !m_Main.Run("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"))
      return 0;
    const int result = DumpDatabase(info, database, folder);
    const std::string error = m_Error;
    if (m_Main.IsOpen()) m_Main.Run("COMMIT");
    m_Check.Close();
    m_Error = error;
    return result;
  }

  int RestoreTable(const char *databaseText, const char *tableText,
                   const char *folderText) override {
    const std::string database = databaseText != nullptr ? databaseText : "";
    const std::string table = tableText != nullptr ? tableText : "";
    const fs::path folder = folderText != nullptr ? folderText : "";
    if (database.empty()) return Fail("A database is needed");
    if (database.size() > kMaxName || table.size() > kMaxName)
      return Fail("The name is longer than 255 bytes");
    if (!m_Main.IsOpen()) return Fail("Not logged on");
    // The restore's own connection is the one that loads.
    if (!m_Main.Loads() && !m_Main.Open(m_Account, true)) return 0;
    if (table.empty()) return RestoreDatabase(database, folder) ? 1 : 0;
    std::string definition;
    if (!ReadFile(folder / kDefinitionFile, definition))
      return Fail("The table's definition is missing: " + (folder / kDefinitionFile).string());
    if (StartsWith(definition, "CREATE SEQUENCE " + Quote(table)))
      return RestoreSequence(database, table, definition, folder) ? 1 : 0;
    return RestoreRows(database, table, definition, folder) ? 1 : 0;
  }

  const char *GetLastError() override { return m_Error.c_str(); }

 private:
  int Fail(const std::string &text) {
    m_Error = text;
    return 0;
  }
  std::string Name(const std::string &database, const std::string &object) const {
    return Quote(database) + "." + Quote(object);
  }

  // ---- the dump ----

  struct CEntry {
    std::string name, type;
  };

  int DumpDatabase(CBackupInfo &info, const std::string &database, const std::string &folder) {
    std::vector<std::vector<std::string>> rows;
    if (!m_Main.Rows("SHOW CREATE DATABASE " + Quote(database), rows) || rows.empty() ||
        rows[0].size() < 2) {
      if (m_Main.Errno() == ER_BAD_DB_ERROR) return Fail("The server has no database " + database);
      return 0;
    }
    const std::string options = rows[0][1];
    if (!m_Main.Rows("SELECT TABLE_NAME, TABLE_TYPE FROM information_schema.TABLES WHERE "
                     "TABLE_SCHEMA = " +
                         m_Main.Literal(database) + " ORDER BY TABLE_NAME",
                     rows))
      return 0;
    // Sequences first: a table's default may take its values from one.
    std::vector<CEntry> tables;
    std::vector<std::string> views;
    for (const auto &row : rows)
      if (row[1] == "SEQUENCE") tables.push_back({row[0], row[1]});
    for (const auto &row : rows) {
      if (row[1] == "BASE TABLE" || row[1] == "SYSTEM VERSIONED")
        tables.push_back({row[0], row[1]});
      if (row[1] == "VIEW") views.push_back(row[0]);
    }
    std::vector<CObject> objects;
    std::vector<std::string> failures;
    if (!ReadObjects(database, views, objects, failures)) return 0;
    if (tables.empty() && objects.empty() && failures.empty()) return 1;

    int index = 0;
    auto hand = [&](bool done, const std::string &table, const fs::path &tableFolder,
                    const std::string &stage, const std::string &reason) {
      CStrings details;
      if (!done) {
        details.Add(stage);
        details.Add(table);
        details.Add(database);
        details.Add(reason);
      } else if (!table.empty()) {
        info.Tables.Add(table);
      }
      if (info.Callback != nullptr)
        info.Callback(done ? 1 : 0, table.c_str(), tableFolder.string().c_str(), &details,
                      info.Context);
      std::error_code ec;
      fs::remove_all(tableFolder, ec);
    };
    auto newFolder = [&](std::error_code &ec) {
      const fs::path tableFolder = fs::path(folder) / std::to_string(index++);
      fs::remove_all(tableFolder, ec);
      fs::create_directories(tableFolder, ec);
      return tableFolder;
    };

    std::error_code ec;
    fs::path part = newFolder(ec);
    const bool written = !ec && WriteFile(part / kDatabaseFile, options);
    hand(written, "", part, "database", ec ? ec.message() : "The options cannot be written");

    for (const CEntry &entry : tables) {
      part = newFolder(ec);
      std::string stage;
      const bool dumped =
          !ec && (entry.type == "SEQUENCE" ? DumpSequence(database, entry.name, part, stage)
                                           : DumpTable(database, entry, part, stage));
      // The connection is gone: the database fails as a whole.
      if (!dumped && m_Main.Lost()) return 0;
      hand(dumped, entry.name, part, stage, ec ? ec.message() : m_Error);
    }

    for (const std::string &failure : failures) hand(false, "", fs::path(), "objects", failure);
    if (!objects.empty()) {
      part = newFolder(ec);
      std::string content;
      for (const CObject &object : objects) content += object.Line();
      const bool done = !ec && WriteFile(part / kObjectsFile, content);
      hand(done, "", part, "objects", ec ? ec.message() : "The objects cannot be written");
    }
    return 1;
  }

  // A stored object's statement and settings from its SHOW CREATE, read with binary results so
  // that its bytes stay as the server keeps them. Columns: the statement's, and where the
  // settings stand (sql_mode, character_set_client, collation_connection, time_zone; -1 none).
  bool ReadObject(const std::string &show, const std::string &kind, const std::string &name,
                  int statement, int mode, int client, int collation, int zone, CObject &object) {
    std::vector<std::vector<std::string>> rows;
    const bool read =
        m_Main.Run("SET SESSION character_set_results=binary") && m_Main.Rows(show, rows);
    const std::string error = m_Error;
    m_Main.Run("SET SESSION character_set_results=utf8mb4");
    m_Error = error;
    if (!read) return false;
    const int needed = std::max({statement, mode, client, collation, zone});
    if (rows.empty() || static_cast<int>(rows[0].size()) <= needed || rows[0][statement].empty())
      return Fail("The server does not show the " + kind + " " + name +
                  " (the account may lack the privilege)") != 0;
    const auto &row = rows[0];
    object.kind = kind;
    object.name = name;
    object.statement = row[statement];
    object.sqlMode = mode >= 0 ? row[mode] : std::string();
    object.client = client >= 0 ? row[client] : std::string();
    object.collation = collation >= 0 ? row[collation] : std::string();
    object.timeZone = zone >= 0 ? row[zone] : std::string();
    return true;
  }

  // The routines, views and events of the database, in the order they are made again. An
  // object that cannot be read is a failure of its own; false when the connection is gone.
  bool ReadObjects(const std::string &database, const std::vector<std::string> &views,
                   std::vector<CObject> &objects, std::vector<std::string> &failures) {
    const std::string schema = m_Main.Literal(database);
    std::vector<std::vector<std::string>> rows;
    if (!m_Main.Rows("SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                     "ROUTINE_SCHEMA = " +
                         schema +
                         " ORDER BY ROUTINE_TYPE = 'PACKAGE BODY', "
                         "ROUTINE_TYPE, ROUTINE_NAME",
                     rows))
      return false;
    auto add = [&](bool read, CObject &object) {
      if (read)
        objects.push_back(object);
      else
        failures.push_back(m_Error);
      return !m_Main.Lost();
    };
    for (const auto &row : rows) {
      CObject object;
      const bool read = ReadObject("SHOW CREATE " + row[0] + " " + Name(database, row[1]), row[0],
                                   row[1], 2, 1, 3, 4, -1, object);
      if (!add(read, object)) return false;
    }
    for (const std::string &view : views) {
      CObject object;
      const bool read = ReadObject("SHOW CREATE VIEW " + Name(database, view), "VIEW", view, 1, -1,
                                   2, 3, -1, object);
      if (!add(read, object)) return false;
    }
    if (!m_Main.Rows("SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA = " +
                         schema + " ORDER BY EVENT_NAME",
                     rows))
      return false;
    for (const auto &row : rows) {
      CObject object;
      const bool read = ReadObject("SHOW CREATE EVENT " + Name(database, row[0]), "EVENT", row[0],
                                   3, 1, 4, 5, 2, object);
      if (!add(read, object)) return false;
    }
    return true;
  }

  bool ReadTriggers(const std::string &database, const std::string &table,
                    std::vector<CObject> &triggers) {
    std::vector<std::vector<std::string>> rows;
    if (!m_Main.Rows("SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                     "EVENT_OBJECT_SCHEMA = " +
                         m_Main.Literal(database) +
                         " AND EVENT_OBJECT_TABLE = " + m_Main.Literal(table) +
                         " ORDER BY ACTION_TIMING, EVENT_MANIPULATION, ACTION_ORDER",
                     rows))
      return false;
    triggers.clear();
    for (const auto &row : rows) {
      CObject trigger;
      if (!ReadObject("SHOW CREATE TRIGGER " + Name(database, row[0]), "TRIGGER", row[0], 2, 1, 3,
                      4, -1, trigger))
        return false;
      triggers.push_back(trigger);
    }
    return true;
  }

  // The dumped fields of a table and the select list that reads them.
  bool DumpColumns(const std::string &database, const CEntry &table, std::vector<CColumn> &columns,
                   std::string &select) {
    std::vector<std::vector<std::string>> rows;
    if (!m_Main.Rows("SELECT COLUMN_NAME, DATA_TYPE, IS_GENERATED, GENERATION_EXPRESSION FROM "
                     "information_schema.COLUMNS WHERE TABLE_SCHEMA = " +
                         m_Main.Literal(database) + " AND TABLE_NAME = " +
                         m_Main.Literal(table.name) + " ORDER BY ORDINAL_POSITION",
                     rows))
      return false;
    const bool versioned = table.type == "SYSTEM VERSIONED";
    columns.clear();
    select.clear();
    bool explicitPeriod = false;
    auto add = [&](const std::string &name, const std::string &form, const std::string &field) {
      columns.push_back({name, form, field});
      select += (select.empty() ? "" : ", ") + field;
    };
    for (const auto &row : rows) {
      const std::string &name = row[0], &type = row[1];
      const bool period = row[3] == "ROW START" || row[3] == "ROW END";
      if (row[2] == "ALWAYS" && !(versioned && period)) continue;  // computed by the server
      if (period) {
        explicitPeriod = true;
        add(name, kPeriodForm, Quote(name));
      } else if (type == "uuid" || type == "inet4" || type == "inet6") {
        add(name, kTextForm, Quote(name));
      } else if (type == "float") {
        // The server shows a FLOAT with six digits, which does not load back to the same value;
        // as a DOUBLE it shows every digit.
        add(name, "", "CAST(" + Quote(name) + " AS DOUBLE)");
      } else {
        add(name, "", Quote(name));
      }
    }
    // The start and end of a row that the table does not name are the server's own columns.
    if (versioned && !explicitPeriod) {
      add("row_start", kPeriodForm, "row_start");
      add("row_end", kPeriodForm, "row_end");
    }
    if (columns.empty()) return Fail("The table has no column that can be dumped") != 0;
    return true;
  }

  bool DumpTable(const std::string &database, const CEntry &table, const fs::path &folder,
                 std::string &stage) {
    const std::string name = Name(database, table.name);
    stage = "definition";
    std::vector<std::vector<std::string>> rows;
    if (!m_Main.Rows("SHOW CREATE TABLE " + name, rows)) return false;
    if (rows.empty() || rows[0].size() < 2 || rows[0][1].empty())
      return Fail("The server gave no definition") != 0;
    std::vector<CColumn> columns;
    std::string select;
    if (!WriteFile(folder / kDefinitionFile, rows[0][1]))
      return Fail("The definition cannot be written") != 0;
    if (!DumpColumns(database, table, columns, select)) return false;
    std::string list;
    for (const CColumn &column : columns) list += RecordLine({column.name, column.form});
    if (!WriteFile(folder / kColumnsFile, list)) return Fail("The columns cannot be written") != 0;
    stage = "triggers";
    std::vector<CObject> triggers;
    if (!ReadTriggers(database, table.name, triggers)) return false;
    std::string content;
    for (const CObject &trigger : triggers) content += trigger.Line();
    if (!WriteFile(folder / kTriggersFile, content))
      return Fail("The triggers cannot be written") != 0;
    stage = "rows";
    if (!m_Main.Run("SET SESSION character_set_results=binary")) return false;
    std::string sample;
    const bool versioned = table.type == "SYSTEM VERSIONED";
    const bool dumped =
        DumpRows("SELECT " + select + " FROM " + name + (versioned ? " FOR SYSTEM_TIME ALL" : ""),
                 folder / kRowsFile, sample);
    const std::string error = m_Error;
    if (!m_Main.Lost()) m_Main.Run("SET SESSION character_set_results=utf8mb4");
    m_Error = error;
    if (!dumped) return false;
    stage = "check";
    return CheckRows(database, table.name, columns, sample);
  }

  bool DumpSequence(const std::string &database, const std::string &sequence,
                    const fs::path &folder, std::string &stage) {
    const std::string name = Name(database, sequence);
    stage = "definition";
    std::vector<std::vector<std::string>> rows;
    if (!m_Main.Rows("SHOW CREATE SEQUENCE " + name, rows)) return false;
    if (rows.empty() || rows[0].size() < 2 || rows[0][1].empty())
      return Fail("The server gave no definition") != 0;
    if (!WriteFile(folder / kDefinitionFile, rows[0][1]))
      return Fail("The definition cannot be written") != 0;
    stage = "rows";
    if (!m_Main.Rows("SELECT next_not_cached_value, cycle_count FROM " + name, rows)) return false;
    if (rows.size() != 1) return Fail("The sequence has no value") != 0;
    if (!WriteFile(folder / kSequenceFile, RecordLine(rows[0])))
      return Fail("The sequence cannot be written") != 0;
    return true;
  }

  // Writes the rows of the query; the first of them, as long as they are few and small, are kept
  // in `sample` for the table's check.
  bool DumpRows(const std::string &select, const fs::path &path, std::string &sample) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    size_t sampled = 0;
    const bool read = m_Main.EachLine(select, [&](const std::string &line) {
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
      if (sampled < kCheckRows && sample.size() + line.size() <= kCheckBytes &&
          line.size() <= kCheckRowBytes) {
        sample += line;
        ++sampled;
      }
    });
    out.close();
    if (read && !out) return Fail("The rows cannot be written") != 0;
    return read;
  }

  // The fields of a dumped line, still escaped; the period fields are left out.
  static std::vector<std::string> CheckedFields(const std::string &line,
                                                const std::vector<CColumn> &columns) {
    std::vector<std::string> fields;
    size_t from = 0;
    for (size_t i = 0;; ++i) {
      const size_t tab = line.find('\t', from);
      const std::string field = line.substr(from, tab == std::string::npos ? tab : tab - from);
      if (i >= columns.size() || columns[i].form != kPeriodForm) fields.push_back(field);
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    return fields;
  }

  // The first rows brought back into a temporary copy of the table on the check's connection
  // and read again: a table whose rows do not come back unchanged fails. A copy that the server
  // does not make (a partitioned table, an account without the privilege) leaves the check out.
  bool CheckRows(const std::string &database, const std::string &table,
                 const std::vector<CColumn> &columns, const std::string &sample) {
    if (sample.empty()) return true;
    const std::string error = m_Error;
    if (!m_Check.IsOpen() && !m_Check.Open(m_Account, true)) {
      m_Error = error;
      return true;
    }
    const std::string copy = Name(database, "custrel_check");
    if (!m_Check.Run("DROP TEMPORARY TABLE IF EXISTS " + copy) ||
        !m_Check.Run("CREATE TEMPORARY TABLE " + copy + " LIKE " + Name(database, table))) {
      m_Error = error;
      if (m_Check.Lost()) m_Check.Close();
      return true;
    }
    std::string back;
    bool same = m_Check.Load(copy, nullptr, &sample, LoadTail(columns, true));
    if (!same) m_Error = "The table's rows cannot be restored: " + m_Error;
    if (same) {
      same =
          m_Check.Run("SET SESSION character_set_results=binary") && ReadBack(copy, columns, back);
      m_Check.Run("SET SESSION character_set_results=utf8mb4");
    }
    // The fields compared are those the copy has: a row's start and end are not among them.
    std::vector<CColumn> kept;
    for (const CColumn &column : columns)
      if (column.form != kPeriodForm) kept.push_back(column);
    for (size_t from = 0, at = 0, row = 1; same && from < sample.size(); ++row) {
      const size_t end = sample.find('\n', from);
      const size_t stop = back.find('\n', at);
      if (stop == std::string::npos || CheckedFields(sample.substr(from, end - from), columns) !=
                                           CheckedFields(back.substr(at, stop - at), kept)) {
        m_Error = "Row " + std::to_string(row) + " of the table does not come back unchanged";
        same = false;
      }
      from = end + 1;
      at = stop + 1;
    }
    const std::string outcome = m_Error;
    m_Check.Run("DROP TEMPORARY TABLE IF EXISTS " + copy);
    if (m_Check.Lost()) m_Check.Close();
    m_Error = same ? error : outcome;
    return same;
  }

  // The copy's rows as the dump writes them (without the period fields).
  bool ReadBack(const std::string &copy, const std::vector<CColumn> &columns, std::string &back) {
    std::string select;
    for (const CColumn &column : columns)
      if (column.form != kPeriodForm) select += (select.empty() ? "" : ", ") + column.field;
    return m_Check.EachLine("SELECT " + select + " FROM " + copy,
                            [&](const std::string &line) { back += line; });
  }

  // ---- the restore ----

  // Makes an object with the settings it was made with; the connection's own come back after.
  bool MakeObject(const CObject &object, bool replace) {
    std::string settings;
    auto set = [&](const char *variable, const std::string &value) {
      if (value.empty()) return;
      settings += (settings.empty() ? "SET SESSION " : ", ") + std::string(variable) + " = " +
                  m_Main.Literal(value);
    };
    set("sql_mode", object.sqlMode);
    set("character_set_client", object.client);
    set("collation_connection", object.collation);
    set("time_zone", object.timeZone);
    std::string statement = object.statement;
    if (replace && IsCreate(statement)) statement = "CREATE OR REPLACE " + statement.substr(7);
    const bool made = (settings.empty() || m_Main.Run(settings)) && m_Main.Run(statement);
    const std::string error = m_Error;
    m_ObjectErrno = made ? 0 : m_Main.Errno();
    const bool back = m_Main.Run(kSessionDefaults);
    m_Error = error;
    if (!made)
      return Fail("The " + object.kind + " " + object.name + " cannot be made: " + error) != 0;
    return back;
  }

  // The database, with its options and its objects when the folder holds them.
  bool RestoreDatabase(const std::string &database, const fs::path &folder) {
    const std::string db = Quote(database);
    std::string options;
    if (!folder.empty() && ReadFile(folder / kDatabaseFile, options)) {
      const std::string head = "CREATE DATABASE " + db;
      if (!StartsWith(options, head))
        return Fail("The database's options do not make the database " + database) != 0;
      const std::string rest = options.substr(head.size());
      // A database that is there already takes the options as well.
      if (!m_Main.Run("CREATE DATABASE IF NOT EXISTS " + db + rest) ||
          (rest.find_first_not_of(" \n") != std::string::npos &&
           !m_Main.Run("ALTER DATABASE " + db + rest)))
        return false;
    } else if (!m_Main.Run("CREATE DATABASE IF NOT EXISTS " + db)) {
      return false;
    }
    std::vector<std::vector<std::string>> records;
    if (folder.empty() || !ReadRecords(folder / kObjectsFile, records)) return true;
    std::vector<CObject> objects;
    for (const auto &record : records) {
      CObject object;
      if (!CObject::FromRecord(record, object))
        return Fail("The database's objects are damaged") != 0;
      objects.push_back(object);
    }
    if (!m_Main.Use(database)) return false;
    // The routines first, then the views, each after those it reads (a view whose table or view
    // is not there yet is tried again once another came), then the events.
    std::vector<const CObject *> views;
    for (const CObject &object : objects) {
      if (object.kind == "VIEW")
        views.push_back(&object);
      else if (object.kind != "EVENT" && !MakeObject(object, true))
        return false;
    }
    while (!views.empty()) {
      std::vector<const CObject *> waiting;
      std::string first;
      for (const CObject *view : views) {
        if (MakeObject(*view, true)) continue;
        if (m_ObjectErrno != ER_NO_SUCH_TABLE && m_ObjectErrno != ER_VIEW_INVALID) return false;
        if (first.empty()) first = m_Error;
        waiting.push_back(view);
      }
      if (waiting.size() == views.size()) return Fail(first) != 0;
      views = waiting;
    }
    for (const CObject &object : objects)
      if (object.kind == "EVENT" && !MakeObject(object, true)) return false;
    return true;
  }

  std::string ScratchName() {
    return "restore_" + std::to_string(mysql_thread_id(m_Main.Handle())) + "_" +
           std::to_string(++m_Scratch);
  }

  bool Exists(const std::string &database, const std::string &table, bool &exists) {
    std::vector<std::vector<std::string>> rows;
    if (!m_Main.Rows("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                         m_Main.Literal(database) + " AND TABLE_NAME = " + m_Main.Literal(table),
                     rows))
      return false;
    exists = !rows.empty() && rows[0][0] != "0";
    return true;
  }

  // The foreign keys of a table's definition.
  bool ForeignKeysOf(const std::string &name, std::vector<CForeignKey> &keys) {
    std::vector<std::vector<std::string>> rows;
    if (!m_Main.Rows("SHOW CREATE TABLE " + name, rows) || rows.empty() || rows[0].size() < 2)
      return false;
    keys.clear();
    CDefinition definition;
    if (!definition.Split(rows[0][1])) return true;
    for (const std::string &element : definition.elements) {
      std::string key;
      if (ForeignKeyName(element, key)) keys.push_back({key, Trimmed(element)});
    }
    return true;
  }

  // One step of a swap and the step that takes it back.
  struct CStep {
    std::function<bool()> apply, undo;
  };

  // Applies the steps in order; after a failure the applied ones are taken back in reverse.
  bool RunSteps(const std::vector<CStep> &steps) {
    size_t done = 0;
    for (; done < steps.size(); ++done)
      if (!steps[done].apply()) break;
    if (done == steps.size()) return true;
    const std::string error = m_Error;
    std::string undoErrors;
    while (done-- > 0)
      if (steps[done].undo && !steps[done].undo()) undoErrors += "; " + m_Error;
    m_Error = error;
    if (!undoErrors.empty()) m_Error += " (and taking the restore back failed" + undoErrors + ")";
    return false;
  }
  CStep Statement(const std::string &apply, const std::string &undo) {
    return {[this, apply] { return m_Main.Run(apply); },
            undo.empty() ? std::function<bool()>() : [this, undo] { return m_Main.Run(undo); }};
  }

  // The new table, loaded under the scratch name `fresh`, takes the place of the table (when
  // there is one) with the keys that refer to it and the given triggers; `keys` are its own
  // foreign keys. After a failure the database is as it was and `fresh` is gone.
  bool SwapIn(const std::string &database, const std::string &table, const std::string &scratch,
              const std::vector<CForeignKey> &keys, const std::vector<CObject> *triggers) {
    const std::string target = Name(database, table);
    const std::string fresh = Name(database, scratch);
    const std::string old = Name(database, scratch + "_old");
    bool exists = false;
    if (!Exists(database, table, exists)) return false;
    std::vector<CStep> steps;
    std::vector<CObject> oldTriggers;
    if (exists) {
      // The table's own foreign keys and triggers go with it; their names are the new table's.
      std::vector<CForeignKey> oldKeys;
      if (!ForeignKeysOf(target, oldKeys) || !ReadTriggers(database, table, oldTriggers))
        return false;
      if (triggers == nullptr) triggers = &oldTriggers;  // a dump without triggers keeps them
      if (!oldTriggers.empty())
        steps.push_back(
            {[this, database, oldTriggers] { return DropTriggers(database, oldTriggers); },
             [this, database, oldTriggers] { return MakeTriggers(database, oldTriggers); }});
      std::string drop, add;
      for (const CForeignKey &key : oldKeys) {
        drop += (drop.empty() ? " " : ", ") + std::string("DROP FOREIGN KEY ") + Quote(key.name);
        add += (add.empty() ? " " : ", ") + std::string("ADD ") + key.clause;
      }
      if (!drop.empty())
        steps.push_back(Statement("ALTER TABLE " + target + drop, "ALTER TABLE " + target + add));
      // The keys of other tables that refer to the table: a RENAME would take them along.
      std::vector<std::vector<std::string>> rows;
      if (!m_Main.Rows("SELECT CONSTRAINT_SCHEMA, TABLE_NAME, CONSTRAINT_NAME FROM "
                       "information_schema.REFERENTIAL_CONSTRAINTS WHERE "
                       "UNIQUE_CONSTRAINT_SCHEMA = " +
                           m_Main.Literal(database) +
                           " AND REFERENCED_TABLE_NAME = " + m_Main.Literal(table),
                       rows))
        return false;
      std::vector<std::pair<std::string, CForeignKey>> referring;
      for (const auto &row : rows) {
        if (row[0] == database && row[1] == table) continue;
        const std::string child = Name(row[0], row[1]);
        std::vector<CForeignKey> childKeys;
        if (!ForeignKeysOf(child, childKeys)) return false;
        for (const CForeignKey &key : childKeys)
          if (key.name == row[2]) referring.push_back({child, key});
      }
      for (const auto &[child, key] : referring)
        steps.push_back(Statement("ALTER TABLE " + child + " DROP FOREIGN KEY " + Quote(key.name),
                                  "ALTER TABLE " + child + " ADD " + key.clause));
      steps.push_back(
          Statement("RENAME TABLE " + target + " TO " + old + ", " + fresh + " TO " + target,
                    "RENAME TABLE " + target + " TO " + fresh + ", " + old + " TO " + target));
      AddKeysAndTriggers(steps, database, target, keys, triggers);
      for (const auto &[child, key] : referring)
        steps.push_back(Statement("ALTER TABLE " + child + " ADD " + key.clause,
                                  "ALTER TABLE " + child + " DROP FOREIGN KEY " + Quote(key.name)));
      steps.push_back(Statement("DROP TABLE " + old, ""));
    } else {
      steps.push_back(Statement("RENAME TABLE " + fresh + " TO " + target,
                                "RENAME TABLE " + target + " TO " + fresh));
      AddKeysAndTriggers(steps, database, target, keys, triggers);
    }
    return RunSteps(steps);
  }

  void AddKeysAndTriggers(std::vector<CStep> &steps, const std::string &database,
                          const std::string &target, const std::vector<CForeignKey> &keys,
                          const std::vector<CObject> *triggers) {
    std::string add, drop;
    for (const CForeignKey &key : keys) {
      add += (add.empty() ? " " : ", ") + std::string("ADD ") + key.clause;
      drop += (drop.empty() ? " " : ", ") + std::string("DROP FOREIGN KEY ") + Quote(key.name);
    }
    if (!add.empty())
      steps.push_back(Statement("ALTER TABLE " + target + add, "ALTER TABLE " + target + drop));
    if (triggers == nullptr || triggers->empty()) return;
    const std::vector<CObject> made = *triggers;
    steps.push_back({[this, database, made] { return MakeTriggers(database, made); },
                     [this, database, made] { return DropTriggers(database, made); }});
  }

  // The triggers made in their order (which is their order of action); after a failure those
  // made go again.
  bool MakeTriggers(const std::string &database, const std::vector<CObject> &triggers) {
    if (!m_Main.Use(database)) return false;
    for (size_t i = 0; i < triggers.size(); ++i) {
      if (MakeObject(triggers[i], false)) continue;
      const std::string error = m_Error;
      for (size_t made = 0; made < i; ++made)
        m_Main.Run("DROP TRIGGER IF EXISTS " + Name(database, triggers[made].name));
      m_Error = error;
      return false;
    }
    return true;
  }
  // The triggers dropped; after a failure those dropped are made again, in their order.
  bool DropTriggers(const std::string &database, const std::vector<CObject> &triggers) {
    for (size_t i = 0; i < triggers.size(); ++i) {
      if (m_Main.Run("DROP TRIGGER " + Name(database, triggers[i].name))) continue;
      const std::string error = m_Error;
      MakeTriggers(database, std::vector<CObject>(triggers.begin(), triggers.begin() + i));
      m_Error = error;
      return false;
    }
    return true;
  }

  bool ReadTriggerFile(const fs::path &folder, std::vector<CObject> &triggers, bool &present) {
    std::vector<std::vector<std::string>> records;
    present = ReadRecords(folder / kTriggersFile, records);
    triggers.clear();
    for (const auto &record : records) {
      CObject trigger;
      if (!CObject::FromRecord(record, trigger) || trigger.kind != "TRIGGER")
        return Fail("The table's triggers are damaged") != 0;
      triggers.push_back(trigger);
    }
    return true;
  }

  bool RestoreRows(const std::string &database, const std::string &table, const std::string &text,
                   const fs::path &folder) {
    const fs::path rows = folder / kRowsFile;
    if (!fs::exists(rows)) return Fail("The table's rows are missing: " + rows.string()) != 0;
    // The definition names the table; it is created under the new name instead.
    const std::string head = "CREATE TABLE " + Quote(table);
    if (!StartsWith(text, head))
      return Fail("The table's definition does not create the table " + table) != 0;
    // The columns of the dump; a dump without the list has every visible column in order.
    std::vector<CColumn> columns;
    std::vector<std::vector<std::string>> records;
    if (ReadRecords(folder / kColumnsFile, records)) {
      for (const auto &record : records) {
        if (record.size() != 2 || record[0].empty())
          return Fail("The table's column list is damaged") != 0;
        columns.push_back({record[0], record[1], Quote(record[0])});
      }
      if (columns.empty()) return Fail("The table's column list is empty") != 0;
    }
    std::vector<CObject> triggers;
    bool triggersDumped = false;
    if (!ReadTriggerFile(folder, triggers, triggersDumped)) return false;
    // Its foreign keys come once it has its name: in the database they have theirs already.
    CDefinition definition;
    std::vector<CForeignKey> keys;
    std::string body = text.substr(head.size());
    if (definition.Split(text)) {
      std::vector<std::string> kept;
      for (const std::string &element : definition.elements) {
        std::string key;
        if (ForeignKeyName(element, key))
          keys.push_back({key, Trimmed(element)});
        else
          kept.push_back(element);
      }
      if (kept.empty()) return Fail("The table's definition has no column") != 0;
      definition.elements = kept;
      body = definition.Join().substr(head.size());
    }
    const std::string scratch = ScratchName();
    const std::string fresh = Name(database, scratch);
    if (!m_Main.Run("CREATE DATABASE IF NOT EXISTS " + Quote(database))) return false;
    if (!m_Main.Run("DROP TABLE IF EXISTS " + fresh) || !m_Main.Run("CREATE TABLE " + fresh + body))
      return false;
    const bool history = HasPeriods(columns);
    bool done = true;
    if (history && !m_Main.Run("SET SESSION system_versioning_insert_history=1")) {
      m_Error = "The server cannot take the history of a system-versioned table: " + m_Error;
      done = false;
    }
    done =
        done && m_Main.Load(fresh, &rows, nullptr, columns.empty() ? "" : LoadTail(columns, false));
    if (history) {
      const std::string error = m_Error;
      m_Main.Run("SET SESSION system_versioning_insert_history=0");
      m_Error = error;
    }
    done = done && SwapIn(database, table, scratch, keys, triggersDumped ? &triggers : nullptr);
    if (!done) {
      const std::string error = m_Error;
      m_Main.Run("DROP TABLE IF EXISTS " + fresh);
      m_Error = error;
    }
    return done;
  }

  bool RestoreSequence(const std::string &database, const std::string &sequence,
                       const std::string &text, const fs::path &folder) {
    std::vector<std::vector<std::string>> records;
    if (!ReadRecords(folder / kSequenceFile, records) || records.size() != 1 ||
        records[0].size() != 2)
      return Fail("The sequence's value is missing: " + (folder / kSequenceFile).string()) != 0;
    for (const std::string &number : records[0])
      if (number.empty() || number.find_first_not_of("-0123456789") != std::string::npos)
        return Fail("The sequence's value is damaged") != 0;
    const std::string head = "CREATE SEQUENCE " + Quote(sequence);
    const std::string scratch = ScratchName();
    const std::string fresh = Name(database, scratch);
    if (!m_Main.Run("CREATE DATABASE IF NOT EXISTS " + Quote(database))) return false;
    bool done =
        m_Main.Run("DROP SEQUENCE IF EXISTS " + fresh) &&
        m_Main.Run("CREATE SEQUENCE " + fresh + text.substr(head.size())) &&
        m_Main.Run("SELECT SETVAL(" + fresh + ", " + records[0][0] + ", 0, " + records[0][1] + ")");
    done = done && SwapIn(database, sequence, scratch, {}, nullptr);
    if (!done) {
      const std::string error = m_Error;
      m_Main.Run("DROP SEQUENCE IF EXISTS " + fresh);
      m_Error = error;
    }
    return done;
  }

  CAccount m_Account;
  std::string m_Error;
  CConnection m_Main;   // the listing's and the dump's, or a table restore's (which loads)
  CConnection m_Check;  // the backup's check, which loads
  unsigned long m_Scratch = 0;
  unsigned int m_ObjectErrno = 0;  // the server's number for the last object that was not made
};

}  // namespace

extern "C" __attribute__((visibility("default"))) CMySQLBackupAPI *CreateMySQLBackupAPI() {
  return new (std::nothrow) CMySQLBackup;
}
