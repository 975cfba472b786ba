// The MySQL backup library's interface: the engine logs on, lists databases, dumps one database
// at a time into a folder (a callback per table with the folder of that table's dump files) and
// restores a table from such a folder. The library is a module of its own
// (libcustrelmysql.so); the engine loads it and reaches it only through this header.
//
// Strings are UTF-8. Names are at most 255 bytes; longer ones are refused.
#pragma once

#include <cstring>
#include <string>
#include <vector>

class CMySQLBackupAPI {
 public:
  // A list of strings owned by the library.
  class CStrings {
   public:
    CStrings() = default;
    ~CStrings() = default;
    int GetSize() const { return static_cast<int>(m_Items.size()); }
    const char *GetAt(unsigned int index) const {
      return index < m_Items.size() ? m_Items[index].c_str() : nullptr;
    }
    void Add(const std::string &text) { m_Items.push_back(text); }
    void Clear() { m_Items.clear(); }

   private:
    std::vector<std::string> m_Items;
  };

  // The table callback: success flag, the table's name, the folder of its dump files, details of
  // a failure (four strings: stage, table, statement, the server's text), the context. Returns 0
  // when the caller could not keep the table (the dump goes on with the next one).
  using TableCallback = int (*)(int success, const char *table, const char *folder,
                                CStrings *details, void *context);

  static constexpr size_t kNameSize = 256;

  struct CBackupInfo {
    char Database[kNameSize] = {};
    CStrings Tables;  // the tables dumped, filled by Backup
    char Folder[kNameSize] = {};
    TableCallback Callback = nullptr;
    void *Context = nullptr;
  };

  virtual ~CMySQLBackupAPI() = default;

  // Connects with the account. host, port and socket may be null/0: the "client" group of the
  // option files then tells where the server is; the password goes to the connector only.
  virtual int Logon(const char *user, const char *password, unsigned long flags, const char *host,
                    unsigned int port, const char *socket, const char *options) = 0;
  // The server's databases but its own schemas (information_schema, performance_schema, sys).
  virtual int GetDatabaseList(CStrings &names) = 0;
  // Dumps one database from one consistent snapshot, each table and sequence into a folder of
  // its own below info.Folder (its definition "table.sql", its columns, rows and triggers), and
  // the database's own options and its routines, views and events into folders that the callback
  // gets with an empty table name (the options before the tables, the objects after them).
  // Fails for a database that the server does not have.
  virtual int Backup(CBackupInfo &info) = 0;
  // Re-creates the table of the database from the folder of its dump files. The table is loaded
  // under a new name and swapped in with its keys and triggers and the keys that refer to it:
  // after a failure the database is as it was. An empty table name makes the database, with the
  // options or objects of such a folder when it holds them.
  virtual int RestoreTable(const char *database, const char *table, const char *folder) = 0;
  virtual const char *GetLastError() = 0;
};

// The module's entry point, by this name: a new object, deleted by the caller.
extern "C" {
using CreateMySQLBackupAPIFunction = CMySQLBackupAPI *(*)();
}
#define CUSTREL_MYSQL_BACKUP_ENTRY "CreateMySQLBackupAPI"
