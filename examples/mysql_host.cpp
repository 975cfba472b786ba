// custrel-mysql-host: a small host of the library that backs up the databases of a MySQL or
// MariaDB server into a disk destination and restores them.
//
//   custrel-mysql-host backup  --destination DIR --data DIR --user NAME [options]
//   custrel-mysql-host restore --destination DIR --data DIR --user NAME [options]
//
// It shows the order a host keeps: its texts and file names first, then a set, then the run. The
// run's host messages become a progress bar on the terminal, and the session log's result is
// printed at the end. On restore the engine hands over the restored item archives (one per
// database); the host reads their records and gives every table to RestoreMySQLTable.
//
// The password never goes on the command line: it comes from an environment variable or a file.
// Where the server is (socket, host, port) goes into a private option file of the connector.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <custrel.h>
#include <engine/itemarchive.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr unsigned kUtf8 = 65001;

// ---- text ----

KString Wide(const std::string &utf8) {
  return KString(CImmutableUNICODEString(utf8.c_str(), kUtf8));
}
std::string Narrow(const char16_t *text) {
  return std::string(CImmutableANSIString(text != nullptr ? text : u"", kUtf8));
}

// The engine keeps paths in Windows form; the default drive map makes "C:" the root.
KString EnginePath(const fs::path &host) {
  std::string text = fs::absolute(host).lexically_normal().string();
  for (char &c : text)
    if (c == '/') c = '\\';
  return Wide("C:" + text);
}
fs::path HostPath(const char16_t *engine) {
  std::string text = Narrow(engine);
  if (text.size() >= 2 && text[1] == ':') text.erase(0, 2);
  for (char &c : text)
    if (c == '\\') c = '/';
  return fs::path(text);
}

// The host's message texts and product constants, asked for by number.
std::u16string g_DataFolder;
KString HostText(int id) {
  struct Text {
    int id;
    const char16_t *text;
  };
  static const Text texts[] = {
      {357, u"Stopped by the host"},
      {374, u"No encryption provider is available"},
      {2461, u"Restore"},
      {2493, u"The archive %s cannot be decoded"},
      {2600, u"The archive %s cannot be downloaded"},
      {2906, u"Succeeded"},
      {2907, u"Failed with errors"},
      {2908, u"Succeeded with warnings"},
      {2980, u"The destination cannot be opened"},
      {3287, u"Differential backup"},
      {3288, u"Full backup"},
      {3395, u"The database's archive cannot be begun"},
      {3396, u"The database's archive cannot be closed"},
      {3403, u"A record of the archive cannot be written"},
      {21293, u"Cannot log on to the MySQL server"},
      {21294, u"Cannot restore the table %s.%s"},
      {21295, u"Failed: %s"},
      {21296, u"The table's dump holds no file"},
      {21298, u"Table %s: %s"},
      {21299, u"Database %s: %d tables, %s"},
      {27223, u"Downloading %s"},
  };
  if (id == -29) return KString(g_DataFolder.c_str());
  for (const Text &t : texts)
    if (t.id == id) return KString(t.text);
  return KString();
}

std::string SizeText(uint64_t bytes) {
  char text[32];
  if (bytes >= (1u << 20))
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / 1048576.0);
  else
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  return text;
}

// ---- the command line ----

struct Options {
  std::string command;
  fs::path destination, data;
  std::string set = "MySQL";
  std::string user, socket, host, passwordEnv = "CUSTREL_MYSQL_PASSWORD", passwordFile;
  int port = 0, compression = 6;
  std::vector<std::string> databases;
  bool quiet = false;
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: custrel-mysql-host backup|restore --destination DIR --data DIR --user NAME\n"
      "         [--socket PATH | --host NAME --port N] [--database NAME]... [--set NAME]\n"
      "         [--password-env VARIABLE | --password-file FILE] [--compress 0-9] [--quiet]\n"
      "  The password comes from the environment variable (default CUSTREL_MYSQL_PASSWORD)\n"
      "  or the first line of the file; it is never given on the command line.\n");
}

bool HasControl(const std::string &text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool Parse(int argc, char **argv, Options &o, std::string &error) {
  if (argc < 2) return false;
  o.command = argv[1];
  if (o.command != "backup" && o.command != "restore") {
    error = "unknown command " + o.command;
    return false;
  }
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (name == "--password" || name.rfind("--password=", 0) == 0) {
      error =
          "a password is not taken from the command line: use --password-env or --password-file";
      return false;
    }
    if (i + 1 >= argc) {
      error = "missing value of " + name;
      return false;
    }
    const std::string value = argv[++i];
    // Values go into the connector's option file and the engine's settings: one line each.
    if (HasControl(value)) {
      error = "the value of " + name + " holds a control character";
      return false;
    }
    if (name == "--destination")
      o.destination = value;
    else if (name == "--data")
      o.data = value;
    else if (name == "--set")
      o.set = value;
    else if (name == "--user")
      o.user = value;
    else if (name == "--socket")
      o.socket = value;
    else if (name == "--host")
      o.host = value;
    else if (name == "--password-env")
      o.passwordEnv = value;
    else if (name == "--password-file")
      o.passwordFile = value;
    else if (name == "--database")
      o.databases.push_back(value);
    else if (name == "--port" || name == "--compress") {
      char *end = nullptr;
      const long number = std::strtol(value.c_str(), &end, 10);
      const bool port = name == "--port";
      if (end == value.c_str() || *end != 0 || number < (port ? 1 : 0) ||
          number > (port ? 65535 : 9)) {
        error = "bad value of " + name + ": " + value;
        return false;
      }
      (port ? o.port : o.compression) = static_cast<int>(number);
    } else {
      error = "unknown option " + name;
      return false;
    }
  }
  if (o.destination.empty() || o.data.empty() || o.user.empty()) {
    error = "--destination, --data and --user are needed";
    return false;
  }
  if (o.set.empty() || o.set.find_first_of("\\/:*?\"<>|") != std::string::npos) {
    error = "the set's name must be a plain name";
    return false;
  }
  return true;
}

bool ReadPassword(const Options &o, std::string &password, std::string &error) {
  if (!o.passwordFile.empty()) {
    std::ifstream in(o.passwordFile, std::ios::binary);
    if (!in || !std::getline(in, password)) {
      error = "the password file cannot be read: " + o.passwordFile;
      return false;
    }
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
  }
  const char *value = std::getenv(o.passwordEnv.c_str());
  password = value != nullptr ? value : "";
  // The variable goes with the host's own environment, not to the processes it may start.
  unsetenv(o.passwordEnv.c_str());
  return true;
}

// A folder of this run only (mode 0700), removed with the object.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/custrel-host-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;
  fs::path path;
};

// The connector reads the "client" group of $MARIADB_HOME/my.cnf after the system's files, so
// the server given here wins over a system-wide default.
bool WriteClientOptions(const Options &o, const fs::path &folder) {
  if (o.socket.empty() && o.host.empty() && o.port == 0) return true;
  std::ofstream out(folder / "my.cnf", std::ios::binary | std::ios::trunc);
  out << "[client]\n";
  if (!o.socket.empty()) out << "socket=" << o.socket << "\n";
  if (!o.host.empty() || o.port != 0)
    out << "host=" << (o.host.empty() ? "127.0.0.1" : o.host) << "\n";
  if (o.port != 0) out << "port=" << o.port << "\n";
  out.close();
  if (!out) return false;
  chmod((folder / "my.cnf").c_str(), 0600);
  return setenv("MARIADB_HOME", folder.c_str(), 1) == 0;
}

// ---- progress ----

class Progress {
 public:
  explicit Progress(bool quiet) : m_Quiet(quiet), m_Tty(isatty(2) != 0) {}
  void Show(double fraction, const std::string &text) {
    if (m_Quiet) return;
    const auto now = Clock::now();
    if (!m_Tty && now - m_Last < std::chrono::seconds(2) && fraction < 1.0) return;
    m_Last = now;
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "%s[%s] %3d%% %-60.60s%s", m_Tty ? "\r" : "", bar.c_str(),
                 static_cast<int>(fraction * 100), text.c_str(), m_Tty ? "" : "\n");
    m_Open = m_Tty;
  }
  // A line of its own, below the bar.
  void Say(const std::string &text) {
    if (!m_Quiet) Error(text);
  }
  // Shown also when the bar is not.
  void Error(const std::string &text) {
    if (m_Open) std::fputc('\n', stderr);
    m_Open = false;
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void End() {
    if (m_Open) std::fputc('\n', stderr);
    m_Open = false;
  }

 private:
  bool m_Quiet, m_Tty, m_Open = false;
  Clock::time_point m_Last{};
};

// ---- the restored item archives ----

// The records of an item archive (engine/itemarchive.h): a 32-bit tag and a 64-bit length,
// little-endian, then the payload; names are UTF-16LE.
constexpr uint64_t kMaxNameBytes = 4096;

struct TableRestore {
  CDirInfo *set = nullptr;
  fs::path work;
  Progress *progress = nullptr;
  uint64_t done = 0, total = 0;
  int tables = 0, failed = 0, damaged = 0;
};

// A name of a dump file is used as a file name: only a plain one is taken.
bool PlainName(const std::string &name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

class ArchiveReader {
 public:
  ArchiveReader(const fs::path &file, TableRestore &run)
      : m_In(file, std::ios::binary), m_Run(run) {}

  // Restores every table of the archive; false with the reason when the archive is damaged.
  bool Run(std::string &error) {
    if (!m_In) return Fail("cannot be opened", error);
    static const uint32_t opening[] = {ITEM_TAG_START, ITEM_TAG_FIRST_NAME, ITEM_TAG_SECOND_NAME,
                                       ITEM_TAG_FLAGS, ITEM_TAG_SESSION_START};
    for (uint32_t expected : opening) {
      uint32_t tag = 0;
      uint64_t length = 0;
      if (!Header(tag, length) || tag != expected) return Fail("is not an item archive", error);
      std::string payload;
      if (!Small(length, payload)) return Fail("is cut in its opening records", error);
      if (tag == ITEM_TAG_FIRST_NAME) m_Database = Utf16(payload);
    }
    if (m_Database.empty()) return Fail("names no database", error);
    std::string item;
    uint32_t tag = 0;
    uint64_t length = 0;
    for (;;) {
      const int got = Header(tag, length);
      if (got == 0) break;  // the end of the stream
      if (got < 0) return Fail("is cut inside a record header", error);
      std::string payload;
      switch (tag) {
        case ITEM_TAG_FOLDER:
          if (!Small(length, payload)) return Fail("has a damaged table name", error);
          if (!item.empty()) return Fail("holds a file without its data", error);
          FinishTable();
          m_Table = Utf16(payload);
          m_Folder = m_Run.work / std::to_string(++m_Count);
          fs::create_directories(m_Folder);
          break;
        case ITEM_TAG_PROPERTIES:
        case ITEM_TAG_ENTRY_ID:
          if (!Skip(length)) return Fail("is cut inside a record", error);
          break;
        case ITEM_TAG_ITEM_NAME:
          if (!Small(length, payload)) return Fail("has a damaged file name", error);
          item = Utf16(payload);
          if (m_Table.empty() || !PlainName(item))
            return Fail("holds a file outside a table", error);
          break;
        case ITEM_TAG_DATA:
          if (item.empty()) return Fail("holds data without a file name", error);
          if (!Copy(length, m_Folder / item, error)) {
            m_Table.clear();
            return false;
          }
          item.clear();
          break;
        default: return Fail("holds an unknown record", error);
      }
    }
    if (!item.empty()) return Fail("holds a file without its data", error);
    FinishTable();
    // A database without tables is made all the same.
    if (m_Count == 0) {
      const int ok = m_Run.set->RestoreMySQLTable(Wide(m_Database), u"", EnginePath(m_Run.work));
      if (ok == 0) ++m_Run.failed;
      Report(ok, m_Database + " (no table)");
    }
    return true;
  }

 private:
  bool Fail(const char *what, std::string &error) {
    error = std::string("the archive ") + what;
    m_Table.clear();  // a table read only in part is never restored
    return false;
  }
  // 1 read, 0 at a clean end, -1 cut.
  int Header(uint32_t &tag, uint64_t &length) {
    unsigned char bytes[12];
    m_In.read(reinterpret_cast<char *>(bytes), sizeof bytes);
    const std::streamsize got = m_In.gcount();
    if (got == 0) return 0;
    if (got != sizeof bytes) return -1;
    tag = 0;
    length = 0;
    for (int i = 3; i >= 0; --i) tag = (tag << 8) | bytes[i];
    for (int i = 11; i >= 4; --i) length = (length << 8) | bytes[i];
    m_Run.done += sizeof bytes;
    return 1;
  }
  bool Small(uint64_t length, std::string &payload) {
    if (length > kMaxNameBytes) return false;
    payload.resize(static_cast<size_t>(length));
    m_In.read(payload.data(), static_cast<std::streamsize>(length));
    m_Run.done += length;
    return static_cast<uint64_t>(m_In.gcount()) == length;
  }
  bool Skip(uint64_t length) {
    std::vector<char> buffer(65536);
    while (length > 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
      m_In.read(buffer.data(), static_cast<std::streamsize>(piece));
      if (static_cast<size_t>(m_In.gcount()) != piece) return false;
      length -= piece;
      m_Run.done += piece;
    }
    return true;
  }
  bool Copy(uint64_t length, const fs::path &target, std::string &error) {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    while (length > 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, buffer.size()));
      m_In.read(buffer.data(), static_cast<std::streamsize>(piece));
      if (static_cast<size_t>(m_In.gcount()) != piece)
        return Fail("is cut inside a table's file", error);
      out.write(buffer.data(), static_cast<std::streamsize>(piece));
      if (!out) {
        error = "a table's file cannot be written to " + target.string();
        return false;
      }
      length -= piece;
      m_Run.done += piece;
      m_Run.progress->Show(m_Run.total > 0 ? double(m_Run.done) / double(m_Run.total) : 0,
                           m_Database + "." + m_Table);
    }
    out.close();
    if (!out) error = "a table's file cannot be written to " + target.string();
    return static_cast<bool>(out);
  }
  static std::string Utf16(const std::string &bytes) {
    std::u16string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return Narrow(text.c_str());
  }
  void Report(int ok, const std::string &what) {
    if (ok != 0)
      m_Run.progress->Say("  restored " + what);
    else
      m_Run.progress->Error("  FAILED   " + what);
  }
  // The table read so far goes to the engine, and its files go.
  void FinishTable() {
    if (m_Table.empty()) return;
    ++m_Run.tables;
    const int ok =
        m_Run.set->RestoreMySQLTable(Wide(m_Database), Wide(m_Table), EnginePath(m_Folder));
    if (ok == 0) ++m_Run.failed;
    Report(ok, m_Database + "." + m_Table);
    std::error_code ec;
    fs::remove_all(m_Folder, ec);
    m_Table.clear();
  }

  std::ifstream m_In;
  TableRestore &m_Run;
  std::string m_Database, m_Table;
  fs::path m_Folder;
  int m_Count = 0;
};

// ---- the host's controller ----

// The restore's own messages: volumes that no destination pass found (the parameter is their
// list; 3 gives up, 5 goes on without them), and the restored archives of a MySQL set.
enum : int { kMissingArchives = 9, kGiveUp = 3, kRestoredArchives = 211 };

class Host : public IProcessMessageController {
 public:
  Host(Progress &progress, int databases) : m_Progress(progress), m_Databases(databases) {}

  unsigned ProcessMessage(int code, long parameter) override {
    switch (code) {
      // A database's archive begins and ends; other transfers (the catalog, the set database)
      // end without a beginning and are not counted.
      case PM_TRANSFER_START:
        if (auto *item = reinterpret_cast<COracleBackupFileInfo *>(parameter)) {
          m_Current = Narrow(item->Source);
          m_Open = true;
          Bar();
        }
        return 1;
      case PM_TRANSFER_END:
        if (m_Open) ++m_Done;
        m_Open = false;
        Bar();
        return 1;
      case PM_STATUS_TEXT:
      case PM_PROGRESS_TEXT:
        if (parameter > 0) {
          const std::string text = Narrow(HostText(static_cast<int>(parameter)));
          if (!text.empty()) m_Progress.Say(text);
        }
        return 1;
      case kRestoredArchives:
        if (restore != nullptr && parameter != 0)
          RestoreArchives(*reinterpret_cast<KStringArray *>(parameter));
        return 1;
      case PM_QUESTION: return 1;
      // A host without a user to ask gives up rather than trying again for ever.
      case kMissingArchives:
        if (parameter != 0) {
          const KStringArray &missing = *reinterpret_cast<const KStringArray *>(parameter);
          for (int i = 0; i < missing.GetSize(); ++i)
            m_Progress.Error("  missing  " + Narrow(missing[i]));
        }
        return kGiveUp;
      case PM_SEND_RETRY:
      case PM_DECODE_RETRY:
      case PM_DOWNLOAD_RETRY:
      case PM_VOLUME_NOT_RESTORED: return 0;
      default:
        // Restore texts (201 and the levels after it) carry their text.
        if (code > PM_RESTORE_TEXT && code < PM_RESTORE_TEXT + 4 && parameter != 0) {
          const std::string text = Narrow(reinterpret_cast<const char16_t *>(parameter));
          if (text.find_first_not_of(' ') != std::string::npos) m_Progress.Say(text);
        }
        return 1;
    }
  }
  TableRestore *restore = nullptr;

 private:
  void Bar() {
    m_Progress.Show(
        m_Databases > 0 ? double(m_Done) / m_Databases : 0,
        std::to_string(m_Done) + "/" + std::to_string(m_Databases) + " databases  " + m_Current);
  }
  void RestoreArchives(KStringArray &files) {
    for (int i = 0; i < files.GetSize(); ++i) {
      std::error_code ec;
      restore->total += fs::file_size(HostPath(files[i]), ec);
    }
    for (int i = 0; i < files.GetSize(); ++i) {
      ArchiveReader reader(HostPath(files[i]), *restore);
      std::string error;
      if (!reader.Run(error)) {
        ++restore->damaged;
        m_Progress.Error("  FAILED   " + Narrow(files[i]) + ": " + error);
      }
    }
    m_Progress.End();
  }

  Progress &m_Progress;
  int m_Databases;
  int m_Done = 0;
  bool m_Open = false;
  std::string m_Current;
};

// ---- the session log ----

// The lines of the last session in the log (from its last "BEGIN" line) whose type is wanted.
std::vector<std::string> LogLines(CDirInfo &set, std::string &result) {
  std::ifstream in(HostPath(set.GetLogFileName()), std::ios::binary);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("BEGIN\t", 0) == 0) {
      lines.clear();
      result.clear();
    } else if (line.rfind("RESULT\t", 0) == 0) {
      result = line.substr(7);
    } else if ((line.rfind("ERROR\t", 0) == 0 || line.rfind("WARNING\t", 0) == 0 ||
                line.rfind("BACKUP_STAT\t", 0) == 0) &&
               line.find_first_not_of(" ", line.find('\t') + 1) != std::string::npos &&
               line.rfind("BACKUP_STAT\tVERSION:", 0) != 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

void PrintLog(CDirInfo &set, std::string &result) {
  for (const std::string &line : LogLines(set, result)) std::printf("  %s\n", line.c_str());
  if (!result.empty()) {
    char *end = nullptr;
    const long id = std::strtol(result.c_str(), &end, 10);
    const std::string text = *end == 0 ? Narrow(HostText(static_cast<int>(id))) : std::string();
    std::printf("session result: %s%s\n", result.c_str(),
                text.empty() ? "" : (" (" + text + ")").c_str());
  }
}

// ---- the runs ----

// The stamp of the set's record in the set database (0 when there is none), so that saving the set
// again replaces its record.
int64_t StoredStamp(const KString &name) {
  CDirInfoDatabase database(1);
  for (CDirInfo *stored = database.GetNext(); stored != nullptr; stored = database.GetNext())
    if (stored->IsThisBackupSet(name)) return stored->LastBackupStamp;
  return 0;
}

// The set as the command line gives it, saved into the set database.
bool Configure(CDirInfo &set, const Options &o, const std::string &password) {
  set.Description = Wide(o.set);
  set.LastBackupStamp = StoredStamp(set.Description);
  set.Database.DatabaseType = u"MYSQL";
  set.UserName = Wide(o.user);
  set.Password = Wide(password);
  set.CompressLevel = o.compression;
  set.StorageInfo.StorageType = CBackupStorageInfo::STORAGE_DISK;
  KString folder = EnginePath(o.destination);
  folder += u'\\';
  set.StorageInfo.DiskDevice.Folder = folder;
  std::string selection;
  for (const std::string &name : o.databases) selection += (selection.empty() ? "" : ";") + name;
  set.TablespacesToBackup = Wide(selection);
  return set.Save() == CDirInfo::SAVE_OK;
}

int RunBackup(CDirInfo &set, const Options &o) {
  int databases = static_cast<int>(o.databases.size());
  if (databases == 0) {
    ClassLinkList2<COracleTableSpaceInfo> listed;
    if (set.GetListOfTablespaces(listed) != 0) databases = listed.GetCount();
    CDirInfo::FreeListOfTablespaces(listed);
  }
  Progress progress(o.quiet);
  Host host(progress, databases);
  const auto start = Clock::now();
  const int run = set.RunBackup(0, &host, 0);
  progress.End();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string result;
  PrintLog(set, result);
  uint64_t stored = 0;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(o.destination, ec))
    if (entry.is_regular_file(ec)) stored += entry.file_size(ec);
  std::printf("backup: %d database(s) in %.1f s, destination holds %s\n", databases, seconds,
              SizeText(stored).c_str());
  return run != 0 && (result == "2906" || result == "2908") ? 0 : 1;
}

int RunRestore(CDirInfo &set, const Options &o, const fs::path &work) {
  Progress progress(o.quiet);
  Host host(progress, 0);
  // A data folder without the set's catalogs (another machine, a lost folder) gets them from
  // the destination.
  KStringArray local;
  set.GetCatalogFiles(local);
  if (local.GetSize() == 0) {
    const int fetched = set.DownloadCatalogFiles(0, &host);
    if (fetched != 0) {
      std::fprintf(stderr,
                   "custrel-mysql-host: the session catalogs cannot be fetched from the "
                   "destination (%d)\n",
                   fetched);
      return 1;
    }
  }
  CRestoreInfo request;
  request.LoadCatalogFileInfoArray(&set);
  // The newest session is the restore point.
  auto *newest = request.GetCatalogs().GetHeadNode();
  COracleCatalogFile *point = newest != nullptr ? newest->item : nullptr;
  if (point == nullptr) {
    std::fprintf(stderr, "custrel-mysql-host: the set has no session catalog to restore from\n");
    return 1;
  }
  KString characterSet;
  request.ConstructListOfFilesToRestore(point, characterSet, 0);
  int chosen = 0;
  for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
    CRestoreInfo::CFileInfo *file = node->item;
    bool wanted = o.databases.empty();
    for (const std::string &name : o.databases)
      if (CompareStringsNoCase(Wide(name), file->SourceName) == 0) wanted = true;
    file->Selected = wanted ? 1 : 0;
    chosen += wanted ? 1 : 0;
  }
  if (chosen == 0) {
    std::fprintf(stderr, "custrel-mysql-host: no database of the restore point was chosen\n");
    return 1;
  }
  fs::create_directories(work / "download");
  fs::create_directories(work / "tables");
  request.LocalFolder = EnginePath(work / "download") + u"\\";
  TableRestore tables;
  tables.set = &set;
  tables.work = work / "tables";
  tables.progress = &progress;
  host.restore = &tables;
  const auto start = Clock::now();
  const int run = set.RunRestore(request, &host);
  progress.End();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::string result;
  PrintLog(set, result);
  std::printf(
      "restore: %d database(s), %d table(s) restored, %d failed, %d damaged archive(s), "
      "%s read in %.1f s\n",
      chosen, tables.tables - tables.failed, tables.failed, tables.damaged,
      SizeText(tables.done).c_str(), seconds);
  return run == 0 && tables.failed == 0 && tables.damaged == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  std::string error;
  if (!Parse(argc, argv, options, error)) {
    if (!error.empty()) std::fprintf(stderr, "custrel-mysql-host: %s\n", error.c_str());
    Usage();
    return 2;
  }
  std::string password;
  if (!ReadPassword(options, password, error)) {
    std::fprintf(stderr, "custrel-mysql-host: %s\n", error.c_str());
    return 2;
  }
  std::error_code ec;
  fs::create_directories(options.data, ec);
  if (ec) {
    std::fprintf(stderr, "custrel-mysql-host: the data folder cannot be made: %s\n",
                 ec.message().c_str());
    return 2;
  }
  fs::create_directories(options.destination, ec);
  PrivateFolder work;
  if (work.path.empty() || !WriteClientOptions(options, work.path)) {
    std::fprintf(stderr, "custrel-mysql-host: no private folder can be made\n");
    return 2;
  }

  // First the texts and the file names, then everything else.
  g_DataFolder = std::u16string(static_cast<const char16_t *>(EnginePath(options.data)));
  CCustrelSettingStorage::lpGetByID = HostText;
  CCustrelState::SetFileNames(u"", u"");

  int rc = 0;
  {
    CDirInfo set;
    const bool saved = Configure(set, options, password);
    std::fill(password.begin(), password.end(), '\0');
    if (!saved) {
      std::fprintf(stderr, "custrel-mysql-host: the set cannot be saved in %s\n",
                   options.data.c_str());
      rc = 1;
    } else {
      rc = options.command == "backup" ? RunBackup(set, options)
                                       : RunRestore(set, options, work.path);
    }
  }
  CCustrelSettingStorage::lpGetByID = nullptr;
  return rc;
}
