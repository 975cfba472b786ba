// The MySQL backup library over MariaDB Connector/C.
//
// A database is dumped inside one transaction WITH CONSISTENT SNAPSHOT, so all transactional
// tables are read as of one moment. Each table gets a folder of its own holding its definition
// ("table.sql", the server's SHOW CREATE TABLE) and its rows ("rows.txt", the server's own
// LOAD DATA format: tab between fields, newline after rows, backslash escapes, \N for NULL). The
// rows are read with character_set_results=binary and loaded with CHARACTER SET binary, so every
// value keeps its bytes whatever the column's character set.
//
// A table is restored by creating it under a new name, loading it and swapping it in with one
// RENAME TABLE; a failure drops the new table and leaves the database as it was. A restore
// without a table name makes the database only (one that had no tables).
#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "connectors/mysqlbackup.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxName = 255;
constexpr unsigned long kMaxPacket = 1024ul * 1024ul * 1024ul;
const char kDefinitionFile[] = "table.sql";
const char kRowsFile[] = "rows.txt";

// A name as an identifier: in backticks, a backtick inside doubled.
std::string Quote(const std::string &name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

void Escape(std::string &out, const char *value, unsigned long length) {
  for (unsigned long i = 0; i < length; ++i) {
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

class CMySQLBackup : public CMySQLBackupAPI {
 public:
  ~CMySQLBackup() override { Disconnect(); }

  int Logon(const char *user, const char *password, unsigned long flags, const char *host,
            unsigned int port, const char *socket, const char *) override {
    m_User = user != nullptr ? user : "";
    m_Password = password != nullptr ? password : "";
    m_Host = host != nullptr ? host : "";
    m_Socket = socket != nullptr ? socket : "";
    m_Port = port;
    m_Flags = flags;
    return Connect() ? 1 : 0;
  }

  int GetDatabaseList(CStrings &names) override {
    if (!Connected()) return 0;
    MYSQL_RES *result = Query("SHOW DATABASES");
    if (result == nullptr) return 0;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      const std::string name = row[0] != nullptr ? row[0] : "";
      if (name == "information_schema" || name == "performance_schema" || name == "sys")
        continue;
      names.Add(name);
    }
    mysql_free_result(result);
    return 1;
  }

  int Backup(CBackupInfo &info) override {
    const std::string database(info.Database, strnlen(info.Database, kNameSize));
    const std::string folder(info.Folder, strnlen(info.Folder, kNameSize));
    if (database.size() > kMaxName || folder.empty()) return Fail("The name is too long");
    // A connection lost with the previous database is made again.
    if (!Connected() || mysql_ping(m_Db) != 0) {
      Disconnect();
      if (!Connect()) return 0;
    }
    if (!Run("SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ") ||
        !Run("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY"))
      return 0;
    const int result = DumpTables(info, database, folder);
    Run("COMMIT");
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
    if (!Connected()) return Fail("Not logged on");
    // Without a table the database itself is made, so that one without tables comes back too.
    if (table.empty()) return Run("CREATE DATABASE IF NOT EXISTS " + Quote(database)) ? 1 : 0;
    std::string definition;
    {
      std::ifstream in(folder / kDefinitionFile, std::ios::binary);
      if (!in) return Fail("The table's definition is missing: " + (folder / kDefinitionFile).string());
      definition.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const fs::path rows = folder / kRowsFile;
    if (!fs::exists(rows)) return Fail("The table's rows are missing: " + rows.string());
    // The definition names the table; it is created under the new name instead.
    const std::string head = "CREATE TABLE " + Quote(table);
    if (definition.compare(0, head.size(), head) != 0)
      return Fail("The table's definition does not create the table " + table);
    const std::string scratch = "restore_" + std::to_string(mysql_thread_id(m_Db)) + "_" +
                                std::to_string(++m_Scratch);
    const std::string db = Quote(database);
    const std::string target = db + "." + Quote(table);
    const std::string fresh = db + "." + Quote(scratch);
    const std::string old = db + "." + Quote(scratch + "_old");
    if (!Run("CREATE DATABASE IF NOT EXISTS " + db)) return 0;
    if (!Run("DROP TABLE IF EXISTS " + fresh) ||
        !Run("CREATE TABLE " + fresh + definition.substr(head.size())))
      return 0;
    if (!Load(fresh, rows.string()) ||
        !(Swap(target, fresh, old))) {
      const std::string error = m_Error;
      Run("DROP TABLE IF EXISTS " + fresh);
      m_Error = error;
      return 0;
    }
    return 1;
  }

  const char *GetLastError() override { return m_Error.c_str(); }

 private:
  bool Connected() const { return m_Db != nullptr; }

  bool Connect() {
    m_Db = mysql_init(nullptr);
    if (m_Db == nullptr) return Fail("The connector cannot be initialised") != 0;
    const unsigned int localFiles = 1;
    mysql_optionsv(m_Db, MYSQL_READ_DEFAULT_GROUP, "client");
    mysql_optionsv(m_Db, MYSQL_OPT_LOCAL_INFILE, &localFiles);
    mysql_optionsv(m_Db, MYSQL_OPT_MAX_ALLOWED_PACKET, &kMaxPacket);
    mysql_optionsv(m_Db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(m_Db, m_Host.empty() ? nullptr : m_Host.c_str(), m_User.c_str(),
                           m_Password.c_str(), nullptr, m_Port,
                           m_Socket.empty() ? nullptr : m_Socket.c_str(),
                           m_Flags | CLIENT_LOCAL_FILES) == nullptr) {
      Fail(mysql_error(m_Db));
      Disconnect();
      return false;
    }
    // Names are quoted with backticks; zeros in AUTO_INCREMENT columns stay zeros.
    return Run("SET SESSION sql_mode='NO_AUTO_VALUE_ON_ZERO', sql_quote_show_create=1, "
               "foreign_key_checks=0, unique_checks=0, time_zone='+00:00'");
  }

  void Disconnect() {
    if (m_Db != nullptr) mysql_close(m_Db);
    m_Db = nullptr;
  }

  int Fail(const std::string &text) {
    m_Error = text;
    return 0;
  }

  bool Run(const std::string &statement) {
    if (m_Db == nullptr) return Fail("Not logged on") != 0;
    if (mysql_real_query(m_Db, statement.data(), statement.size()) != 0)
      return Fail(mysql_error(m_Db)) != 0;
    if (MYSQL_RES *result = mysql_store_result(m_Db)) mysql_free_result(result);
    return true;
  }

  MYSQL_RES *Query(const std::string &statement) {
    if (mysql_real_query(m_Db, statement.data(), statement.size()) != 0) {
      Fail(mysql_error(m_Db));
      return nullptr;
    }
    MYSQL_RES *result = mysql_store_result(m_Db);
    if (result == nullptr) Fail(mysql_error(m_Db));
    return result;
  }

  int DumpTables(CBackupInfo &info, const std::string &database, const std::string &folder) {
    MYSQL_RES *tables = Query("SHOW FULL TABLES FROM " + Quote(database));
    if (tables == nullptr) return 0;
    std::vector<std::string> names;
    while (MYSQL_ROW row = mysql_fetch_row(tables))
      if (row[0] != nullptr && row[1] != nullptr && std::string(row[1]) == "BASE TABLE")
        names.emplace_back(row[0]);
    mysql_free_result(tables);
    int index = 0;
    for (const std::string &table : names) {
      const fs::path tableFolder = fs::path(folder) / std::to_string(index++);
      std::error_code ec;
      fs::remove_all(tableFolder, ec);
      fs::create_directories(tableFolder, ec);
      std::string stage;
      const bool dumped = !ec && DumpTable(database, table, tableFolder, stage);
      if (!dumped && !Connected()) return 0;
      if (!dumped && mysql_errno(m_Db) >= CR_MIN_ERROR && mysql_errno(m_Db) <= CR_MAX_ERROR)
        return 0;  // the connection is gone: the database fails as a whole
      CStrings details;
      if (!dumped) {
        details.Add(stage);
        details.Add(table);
        details.Add(database);
        details.Add(ec ? ec.message() : m_Error);
      } else {
        info.Tables.Add(table);
      }
      if (info.Callback != nullptr)
        info.Callback(dumped ? 1 : 0, table.c_str(), tableFolder.string().c_str(), &details,
                      info.Context);
      fs::remove_all(tableFolder, ec);
    }
    return 1;
  }

  bool DumpTable(const std::string &database, const std::string &table, const fs::path &folder,
                 std::string &stage) {
    const std::string name = Quote(database) + "." + Quote(table);
    stage = "definition";
    MYSQL_RES *create = Query("SHOW CREATE TABLE " + name);
    if (create == nullptr) return false;
    MYSQL_ROW row = mysql_fetch_row(create);
    unsigned long *lengths = mysql_fetch_lengths(create);
    if (row == nullptr || mysql_num_fields(create) < 2 || row[1] == nullptr) {
      mysql_free_result(create);
      return Fail("The server gave no definition") != 0;
    }
    {
      std::ofstream out(folder / kDefinitionFile, std::ios::binary | std::ios::trunc);
      out.write(row[1], static_cast<std::streamsize>(lengths[1]));
      if (!out) {
        mysql_free_result(create);
        return Fail("The definition cannot be written") != 0;
      }
    }
    mysql_free_result(create);
    stage = "rows";
    if (!Run("SET SESSION character_set_results=binary")) return false;
    const bool rows = DumpRows(name, folder / kRowsFile);
    const std::string error = m_Error;
    if (Connected() && mysql_errno(m_Db) < CR_MIN_ERROR)
      Run("SET SESSION character_set_results=utf8mb4");
    m_Error = error;
    return rows;
  }

  // The columns in their order, each as the dump selects it. The server shows a FLOAT with six
  // digits, which does not load back to the same value; as a DOUBLE it shows every digit.
  bool SelectList(const std::string &name, std::string &list) {
    MYSQL_RES *columns = Query("SHOW COLUMNS FROM " + name);
    if (columns == nullptr) return false;
    list.clear();
    while (MYSQL_ROW row = mysql_fetch_row(columns)) {
      if (row[0] == nullptr) continue;
      const std::string column = Quote(row[0]);
      const bool single = row[1] != nullptr && std::strncmp(row[1], "float", 5) == 0;
      if (!list.empty()) list += ", ";
      list += single ? "CAST(" + column + " AS DOUBLE)" : column;
    }
    mysql_free_result(columns);
    if (list.empty()) return Fail("The table has no column") != 0;
    return true;
  }

  bool DumpRows(const std::string &name, const fs::path &path) {
    std::string list;
    if (!SelectList(name, list)) return false;
    const std::string select = "SELECT " + list + " FROM " + name;
    if (mysql_real_query(m_Db, select.data(), select.size()) != 0)
      return Fail(mysql_error(m_Db)) != 0;
    MYSQL_RES *result = mysql_use_result(m_Db);
    if (result == nullptr) return Fail(mysql_error(m_Db)) != 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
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
      out.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    const bool failed = mysql_errno(m_Db) != 0;
    if (failed) Fail(mysql_error(m_Db));
    mysql_free_result(result);
    out.close();
    if (!failed && !out) return Fail("The rows cannot be written") != 0;
    return !failed;
  }

  bool Load(const std::string &table, const std::string &path) {
    std::string literal(path.size() * 2 + 1, '\0');
    literal.resize(mysql_real_escape_string(m_Db, literal.data(), path.data(), path.size()));
    if (!Run("LOAD DATA LOCAL INFILE '" + literal + "' INTO TABLE " + table +
             " CHARACTER SET binary"))
      return false;
    // A value the table could not take as it was is a failed restore, not a changed value.
    if (mysql_warning_count(m_Db) != 0) {
      std::string text = "The rows did not load unchanged";
      if (MYSQL_RES *warnings = Query("SHOW WARNINGS LIMIT 1")) {
        if (MYSQL_ROW row = mysql_fetch_row(warnings))
          if (mysql_num_fields(warnings) >= 3 && row[2] != nullptr) text += std::string(": ") + row[2];
        mysql_free_result(warnings);
      }
      return Fail(text) != 0;
    }
    return true;
  }

  // The new table takes the name in one step; an earlier table of the name is dropped after.
  bool Swap(const std::string &target, const std::string &fresh, const std::string &old) {
    const std::string both = "RENAME TABLE " + target + " TO " + old + ", " + fresh + " TO " + target;
    if (mysql_real_query(m_Db, both.data(), both.size()) == 0) return Run("DROP TABLE " + old);
    if (mysql_errno(m_Db) != ER_NO_SUCH_TABLE) return Fail(mysql_error(m_Db)) != 0;
    return Run("RENAME TABLE " + fresh + " TO " + target);
  }

  MYSQL *m_Db = nullptr;
  std::string m_User, m_Password, m_Host, m_Socket, m_Error;
  unsigned int m_Port = 0;
  unsigned long m_Flags = 0;
  unsigned long m_Scratch = 0;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) CMySQLBackupAPI *CreateMySQLBackupAPI() {
  return new (std::nothrow) CMySQLBackup;
}
