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
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The host's message texts and product constants, asked for by number: every text that the runs
// of this host (a MySQL set, a disk destination, backup and restore) can show or write into the
// session log. A number the engine asks for that is not here gives an empty text.
std::u16string g_DataFolder;
KString HostText(int id) {
  struct Text {
    int id;
    const char16_t *text;
  };
  static const Text texts[] = {
      // The product, for the log's version line.
      {HT_PRODUCT_NAME, u"custrel-mysql-host"},
      {HT_PRODUCT_VERSION, u"1.0"},
      // Status and progress.
      {HT_RESULT_STOPPED, u"Stopped by the host"},
      {HT_PRE_COMMANDS, u"Running the commands before the backup"},
      {HT_BACKING_UP, u"Backing up"},
      {HT_POST_COMMANDS, u"Running the commands after the backup"},
      {HT_WAIT_FOR_ARCHIVE, u"Waiting until the archive of the last session is quiet"},
      {HT_ENCRYPTING, u"Encrypting"},
      {HT_SENDING, u"Sending"},
      {HT_WAIT_UPLOAD, u"Waiting for the uploads to end"},
      {HT_UNSENT, u"Some archives were not sent; they go with the next session"},
      {HT_WRITING_ARCHIVES, u"Writing the archives"},
      {HT_CATALOGS_FROM_STORAGE, u"The session catalogs came from the destination"},
      {HT_FETCHING_CATALOGS, u"Fetching the session catalogs"},
      {HT_STORAGE_BUSY, u"The destination is busy; waiting"},
      {HT_CHECKING_FOLDER, u"Checking the destination folder"},
      {HT_CHECKING_WRITTEN, u"Checking the archives written"},
      {HT_CHECKING_DATABASE, u"Checking the database server"},
      // Titles and results.
      {HT_SESSION_TIME, u"Session time: %d:%02d:%02d"},
      {HT_RESTORE_TITLE, u"Restore"},
      {HT_RESULT_SUCCEEDED, u"Succeeded"},
      {HT_RESULT_FAILED, u"Failed with errors"},
      {HT_RESULT_WARNINGS, u"Succeeded with warnings"},
      {HT_DIFFERENTIAL_TITLE, u"Differential backup"},
      {HT_FULL_BACKUP_TITLE, u"Full backup"},
      // The backup and its destination.
      {HT_NO_PROVIDER, u"No encryption provider is available"},
      {HT_ENCRYPT_FAILED, u"The archive cannot be encrypted"},
      {HT_STORAGE_LIST_FAILED, u"The destination's files cannot be listed"},
      {HT_SEND_FAILED_HINT,
       u"The archive stays in the send queue and is sent with the next session"},
      {HT_BAD_DESTINATION_FOLDER, u"The destination folder must be a full path"},
      {HT_SEND_FAILED, u"%s cannot be sent to the destination as %s"},
      {HT_SENT_FILE, u"Sent %s"},
      {HT_STORAGE_OPEN_FAILED, u"The destination cannot be opened"},
      {HT_CDROM_READ_ONLY, u"The destination is a read-only disc"},
      {HT_NOT_BACKUP_MEDIUM, u"The destination holds no backup medium"},
      {HT_VERIFY_FAILED, u"The archives in the destination do not match what was sent"},
      {HT_QUEUE_FULL, u"The send queue is full"},
      {HT_BEGIN_ARCHIVE_FAILED, u"The database's archive cannot be begun"},
      {HT_CLOSE_ARCHIVE_FAILED, u"The database's archive cannot be closed"},
      {HT_RECORD_FAILED, u"A record of the archive cannot be written"},
      {HT_MYSQL_LOGON_FAILED, u"Cannot log on to the MySQL server"},
      {HT_TABLE_RESTORE_FAILED, u"Cannot restore the table %s.%s"},
      {HT_ITEM_FAILED, u"Failed: %s"},
      {HT_NO_DUMP_FILES, u"The table's dump holds no file"},
      {HT_TABLE_STAT, u"Table %s: %s"},
      {HT_DATABASE_STAT, u"Database %s: %d tables, %s"},
      {HT_DATABASE_NOT_ANSWERING, u"The database server does not answer"},
      {HT_CANNOT_LIST_ITEMS, u"The databases of the server cannot be listed"},
      {HT_PATCH_ARCHIVE_FAILED, u"The session's patch archive cannot be updated"},
      // The restore.
      {HT_DECODE_FAILED, u"The archive %s cannot be decoded"},
      {HT_DOWNLOAD_FAILED, u"The archive %s cannot be downloaded"},
      {HT_RESTORING_FILE, u"Restoring %s"},
      {HT_TARGET_OPEN_FAILED, u"%s cannot be opened (%d: %s)"},
      {HT_VOLUME_FAILED, u"The volume %s cannot be applied"},
      {HT_APPLYING, u"Applying %s to %s"},
      {HT_FILE_KIND_FIRST + 3, u"the databases' archives"},
      {HT_DOWNLOADING, u"Downloading %s"},
      {HT_VOLUME_RETRY, u"%s could not be restored; try again?"},
      {HT_DECODING, u"Decoding %s"},
  };
  if (id == HT_DATA_FOLDER) return KString(g_DataFolder.c_str());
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
  std::string session;  // the session a restore takes, by its name; empty: the newest
  bool quiet = false;
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: custrel-mysql-host backup|restore --destination DIR --data DIR --user NAME\n"
      "         [--socket PATH | --host NAME --port N] [--database NAME]... [--set NAME]\n"
      "         [--password-env VARIABLE | --password-file FILE] [--compress 0-9] [--quiet]\n"
      "         [--session YYYYMMDD_hhmmss] (restore: that session instead of the newest)\n"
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
    else if (name == "--session")
      o.session = value;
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

// ---- private folders ----

// Makes the folder and its missing parents, each folder made here with mode 0700 whatever the
// umask: the data folder keeps the set (its password among it) and the destination the archives,
// which hold the databases' rows (of the whole server, mysql.global_priv's password hashes too).
bool MakePrivateFolders(const fs::path &folder, std::string &error) {
  fs::path path;
  for (const fs::path &part : fs::absolute(folder).lexically_normal()) {
    if (part.empty()) continue;
    path /= part;
    if (mkdir(path.c_str(), 0700) == 0) {
      chmod(path.c_str(), 0700);
    } else if (errno != EEXIST) {
      error = path.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  error = folder.string() + ": not a folder";
  return false;
}

// The option file of the run, removed also when a signal ends the host (a plain C string: the
// handler may only unlink).
char g_OptionFile[4096];

void RemoveOptionFileAndEnd(int signal) {
  if (g_OptionFile[0] != 0) unlink(g_OptionFile);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigaction(signal, &standard, nullptr);
  raise(signal);
}

void RemoveOptionFileOnSignals() {
  struct sigaction action {};
  action.sa_handler = RemoveOptionFileAndEnd;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
}

// A folder of this run only (mode 0700), removed with the object. It holds the connector's option
// file and, on restore, the tables' files; a lock file inside stays locked while the run lives, so
// that the next run removes what a run that was killed left behind.
class PrivateFolder {
 public:
  static constexpr const char *kPrefix = "custrel-host-";
  static constexpr const char *kLockName = ".lock";

  PrivateFolder() {
    const char *variable = std::getenv("TMPDIR");
    const std::string base = variable != nullptr && *variable != 0 ? variable : "/tmp";
    RemoveDeadRuns(base);
    std::string pattern = base + "/" + kPrefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    m_Lock = open((pattern + "/" + kLockName).c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_Lock < 0 || flock(m_Lock, LOCK_EX | LOCK_NB) != 0) {
      std::error_code ec;
      fs::remove_all(pattern, ec);
      return;
    }
    path = pattern;
  }
  ~PrivateFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
    if (m_Lock >= 0) close(m_Lock);
  }
  PrivateFolder(const PrivateFolder &) = delete;
  PrivateFolder &operator=(const PrivateFolder &) = delete;
  fs::path path;

 private:
  // The folders of this user's runs whose lock nobody holds; one without a lock file only once
  // it is a minute old (a run makes its lock file at once).
  static void RemoveDeadRuns(const std::string &base) {
    DIR *folder = opendir(base.c_str());
    if (folder == nullptr) return;
    std::vector<std::string> dead;
    while (const dirent *entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.rfind(kPrefix, 0) != 0) continue;
      const std::string run = base + "/" + name;
      struct stat st {};
      if (lstat(run.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
      const int lock = open((run + "/" + kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (lock < 0) {
        if (errno == ENOENT && st.st_mtime + 60 < time(nullptr)) dead.push_back(run);
        continue;
      }
      if (flock(lock, LOCK_EX | LOCK_NB) == 0) dead.push_back(run);
      close(lock);
    }
    closedir(folder);
    for (const std::string &run : dead) {
      std::error_code ec;
      fs::remove_all(run, ec);
    }
  }

  int m_Lock = -1;
};

// The connector reads the "client" group of $MARIADB_HOME/my.cnf after the system's files, so
// the server given here wins over a system-wide default.
bool WriteClientOptions(const Options &o, const fs::path &folder) {
  if (o.socket.empty() && o.host.empty() && o.port == 0) return true;
  const fs::path file = folder / "my.cnf";
  if (file.string().size() >= sizeof g_OptionFile) return false;
  std::snprintf(g_OptionFile, sizeof g_OptionFile, "%s", file.c_str());
  RemoveOptionFileOnSignals();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << "[client]\n";
  if (!o.socket.empty()) out << "socket=" << o.socket << "\n";
  if (!o.host.empty() || o.port != 0)
    out << "host=" << (o.host.empty() ? "127.0.0.1" : o.host) << "\n";
  if (o.port != 0) out << "port=" << o.port << "\n";
  out.close();
  if (!out) return false;
  chmod(file.c_str(), 0600);
  return setenv("MARIADB_HOME", folder.c_str(), 1) == 0;
}

// ---- progress ----

class Progress {
 public:
  explicit Progress(bool quiet) : m_Quiet(quiet), m_Tty(isatty(2) != 0) {}
  void Show(double fraction, const std::string &text) {
    if (m_Quiet) return;
    const auto now = Clock::now();
    // Without a terminal: a line every two seconds, and one when the bar is full.
    const bool full = fraction >= 1.0 && !m_Full;
    if (!m_Tty && now - m_Last < std::chrono::seconds(2) && !full) return;
    m_Last = now;
    m_Full = m_Full || fraction >= 1.0;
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
  bool m_Quiet, m_Tty, m_Open = false, m_Full = false;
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
          // A folder without a name holds the database's own options or objects.
          m_Table = Utf16(payload);
          m_InFolder = true;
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
          if (!m_InFolder || !PlainName(item)) return Fail("holds a file outside a table", error);
          break;
        case ITEM_TAG_DATA:
          if (item.empty()) return Fail("holds data without a file name", error);
          if (!Copy(length, m_Folder / item, error)) {
            m_InFolder = false;
            return false;
          }
          item.clear();
          break;
        default: return Fail("holds an unknown record", error);
      }
    }
    if (!item.empty()) return Fail("holds a file without its data", error);
    FinishTable();
    // A database without tables and objects is made all the same.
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
    m_InFolder = false;  // a table read only in part is never restored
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
  // The table read so far goes to the engine, and its files go. The database's own folders go
  // the same way, with an empty table name: its options before the tables, its routines, views
  // and events after them.
  void FinishTable() {
    if (!m_InFolder) return;
    m_InFolder = false;
    const bool table = !m_Table.empty();
    if (table) ++m_Run.tables;
    const int ok =
        m_Run.set->RestoreMySQLTable(Wide(m_Database), Wide(m_Table), EnginePath(m_Folder));
    if (ok == 0) ++m_Run.failed;
    Report(ok, m_Database + (table ? "." + m_Table : " (the database's own)"));
    std::error_code ec;
    fs::remove_all(m_Folder, ec);
    m_Table.clear();
  }

  std::ifstream m_In;
  TableRestore &m_Run;
  std::string m_Database, m_Table;
  bool m_InFolder = false;
  fs::path m_Folder;
  int m_Count = 0;
};

// ---- the host's controller ----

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
      // What the run is doing goes into the bar, not a line of its own.
      case PM_STATUS_TEXT:
      case PM_PROGRESS_TEXT:
        if (parameter > 0) {
          const std::string text = Narrow(HostText(static_cast<int>(parameter)));
          if (!text.empty() && text != m_Status) {
            m_Status = text;
            Bar();
          }
        }
        return 1;
      case PM_RESTORED_ARCHIVES:
        if (restore != nullptr && parameter != 0)
          RestoreArchives(*reinterpret_cast<KStringArray *>(parameter));
        return 1;
      case PM_QUESTION: return 1;
      // A host without a user to ask goes on without them rather than trying again for ever:
      // the databases whose archives came back whole are restored, and each of the others is
      // named in an "ERROR" line of the session log.
      case PM_ARCHIVES_MISSING:
        if (parameter != 0) {
          const KStringArray &missing = *reinterpret_cast<const KStringArray *>(parameter);
          for (int i = 0; i < missing.GetSize(); ++i)
            m_Progress.Error("  missing  " + Narrow(missing[i]));
        }
        return PM_MISSING_GO_ON;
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
    if (m_Databases == 0) {
      m_Progress.Show(0, m_Status);
      return;
    }
    m_Progress.Show(double(m_Done) / m_Databases, std::to_string(m_Done) + "/" +
                                                      std::to_string(m_Databases) + " databases  " +
                                                      (m_Open ? m_Current : m_Status));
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
  std::string m_Current, m_Status;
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
  return run != 0 && (result == std::to_string(HT_RESULT_SUCCEEDED) ||
                      result == std::to_string(HT_RESULT_WARNINGS))
             ? 0
             : 1;
}

// A session of the set as its catalog in the data folder tells it; its name is the time its
// archives carry ("YYYYMMDD_hhmmss").
struct Session {
  std::string name;
  std::unique_ptr<COracleCatalogFile> catalog;
};

// The sessions whose catalogs the data folder holds, newest first.
std::vector<Session> Sessions(CDirInfo &set) {
  KStringArray files;
  set.GetCatalogFiles(files);
  std::vector<Session> sessions;
  for (int i = files.GetSize() - 1; i >= 0; --i) {
    Session session;
    session.name = HostPath(files[i]).filename().string().substr(0, 15);
    session.catalog = std::make_unique<COracleCatalogFile>();
    if (session.catalog->Load(files[i]) != 0) sessions.push_back(std::move(session));
  }
  return sessions;
}

// The archive of the database in the session's catalog, or null.
COracleBackedUpFileInfo *ArchiveOf(Session &session, const std::string &database) {
  for (COracleBackedUpFileInfo *entry = session.catalog->GetFirstBackedFile(); entry != nullptr;
       entry = session.catalog->GetNextBackedFile())
    if (entry->FileType == 3 && CompareStringsNoCase(Wide(database), entry->SourceName) == 0)
      return entry;
  return nullptr;
}

// Whether every volume of the archive stands in the destination folder.
bool IsWhole(CRestoreInfo &request, const KString &destination, COracleBackedUpFileInfo &entry) {
  for (int i = 0; i < entry.VolumeCount; ++i) {
    KString volume;
    volume.Format(u"%s.%d", entry.ArchiveName, i);
    KStringArray found;
    request.GetLocalBackupArchivesList(destination, volume, found);
    if (found.GetSize() == 0) return false;
  }
  return entry.VolumeCount > 0;
}

int RunRestore(CDirInfo &set, const Options &o, const fs::path &work) {
  Progress progress(o.quiet);
  Host host(progress, 0);
  // The destination holds the catalogs of every session; the data folder may lack some (a full
  // backup keeps only its own there, and another machine or a lost folder has none).
  KStringArray local;
  set.GetCatalogFiles(local);
  const int fetched = set.DownloadCatalogFiles(1, &host);
  if (fetched != 0 && local.GetSize() == 0) {
    std::fprintf(stderr,
                 "custrel-mysql-host: the session catalogs cannot be fetched from the "
                 "destination (%d)\n",
                 fetched);
    return 1;
  }
  std::vector<Session> sessions = Sessions(set);
  if (!o.session.empty()) {
    std::string names;
    for (const Session &session : sessions) names += " " + session.name;
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                  [&](const Session &s) { return s.name != o.session; }),
                   sessions.end());
    if (sessions.empty()) {
      std::fprintf(stderr, "custrel-mysql-host: the set has no session %s (its sessions:%s)\n",
                   o.session.c_str(), names.empty() ? " none" : names.c_str());
      return 1;
    }
  }
  // Without a choice, the databases of the newest session that holds any.
  std::vector<std::string> databases = o.databases;
  for (Session &session : sessions) {
    if (!databases.empty() || !o.databases.empty()) break;
    for (COracleBackedUpFileInfo *entry = session.catalog->GetFirstBackedFile(); entry != nullptr;
         entry = session.catalog->GetNextBackedFile())
      if (entry->FileType == 3) databases.push_back(Narrow(entry->SourceName));
  }
  if (databases.empty()) {
    std::fprintf(stderr, "custrel-mysql-host: the set has no session catalog to restore from\n");
    return 1;
  }

  // Each database from the newest session that holds its archive whole; one that no session
  // holds whole is still asked for from the newest that names it, so that the session log says
  // that it did not come back, and one that no session names is reported here.
  CRestoreInfo request;
  request.SetCommonInternalVariables(&set);
  const KString destination = EnginePath(o.destination) + u"\\";
  int chosen = 0, unknown = 0;
  for (const std::string &database : databases) {
    Session *point = nullptr, *named = nullptr;
    COracleBackedUpFileInfo *archive = nullptr;
    for (Session &session : sessions) {
      COracleBackedUpFileInfo *entry = ArchiveOf(session, database);
      if (entry == nullptr) continue;
      if (named == nullptr) {
        named = &session;
        archive = entry;
      }
      if (IsWhole(request, destination, *entry)) {
        point = &session;
        archive = entry;
        break;
      }
    }
    if (archive == nullptr) {
      std::printf("  ERROR\tNo session of the set holds the database %s\n", database.c_str());
      ++unknown;
      continue;
    }
    Session &from = point != nullptr ? *point : *named;
    progress.Say("  " + database + ": session " + from.name +
                 (point != nullptr ? "" : " (its archive is not whole there)"));
    request.AddDBFileToRestore(from.catalog.get(), archive);
    ++chosen;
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
  const bool done = run == 0 && unknown == 0 && tables.failed == 0 && tables.damaged == 0;
  // A restore writes no result line of its own: the host says how it went.
  std::printf("restore result: %s\n",
              Narrow(HostText(done ? HT_RESULT_SUCCEEDED : HT_RESULT_FAILED)).c_str());
  std::printf(
      "restore: %d database(s), %d table(s) restored, %d failed, %d damaged archive(s), "
      "%s read in %.1f s\n",
      chosen + unknown, tables.tables - tables.failed, tables.failed, tables.damaged,
      SizeText(tables.done).c_str(), seconds);
  return done ? 0 : 1;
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
  // The folders that the host makes are the user's alone.
  if (!MakePrivateFolders(options.data, error)) {
    std::fprintf(stderr, "custrel-mysql-host: the data folder cannot be made: %s\n", error.c_str());
    return 2;
  }
  if (options.command == "backup" && !MakePrivateFolders(options.destination, error)) {
    std::fprintf(stderr, "custrel-mysql-host: the destination folder cannot be made: %s\n",
                 error.c_str());
    return 2;
  }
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
