// Our ESE backup client library (libcustrelese.so): the functions of Exchange's client library
// over storage groups kept in a fixture folder, for machines without Exchange (every test of the
// Exchange connector runs against it). The engine loads it like the product's library.
//
// The fixture folder is the host folder named by CUSTREL_ESE_FIXTURE. Its file "fixture.txt"
// (UTF-8, one record a line, fields separated by '|', '#' starts a comment) describes the servers:
//   server|NAME
//   group|NAME|INSTANCE ID|LOG FOLDER           (Windows form)
//   database|DISPLAY NAME|GUID|STREAM|STREAM...  (Windows form)
// A group belongs to the server above it, a database to the group above it. A group's log and
// patch files are the "*.log" and "*.pat" files of its log folder, in the order of their names;
// its checkpoint is the "*.chk" file there, whose name also names the current log ("E00.chk":
// "E00.log"), which a truncation keeps.
//
// Every call is appended to "journal.txt" of the folder: the function, its main arguments and
// its result. "faults.txt" of the folder makes calls fail: a line "Function=0xC7FE1F42" fails
// every call of the function with that status, "Function#3=..." its third call as the journal
// counts them. Without a fixture every call fails as with a server that does not answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connectors/esebackupclient.h"
#include "foundation/coding.h"
#include "foundation/platform/hostpath.h"

// Acts out backups and restores over plain files behind a C interface. Each exported function
// takes g_Lock; those given a context look it up in g_Live before using it, and statuses go out
// through Result, which journals them. A backup runs from Prepare through Setup, the log listing,
// the file reads and the truncation to InstanceEnd and End. A restore runs from Open or Reopen
// through AddDatabase, OpenFile and SaveEnvironment to Complete and Close. A context keeps its own
// copy of the fixture, read when it was made.
#define ESE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

namespace pf = custrel::platform;
namespace ese = custrel::ese;

// Statuses of our own failures, in the form the product's library gives them.
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BAu);  // RPC: no server
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AAu);

// The order of the streams matters: the restore hands them back as destinations in this order, and
// the caller pairs them with its backed-up streams only by position and count.
struct Database {
  std::u16string name;
  GUID guid{};
  std::vector<std::u16string> streams;
};

// A backup picks its group by id (HrESEBackupSetup), a restore by name (FindGroup).
struct Group {
  std::u16string name;
  INSTANCE_ID id = 0;
  std::u16string folder;
  std::vector<Database> databases;
};

struct Server {
  std::u16string name;
  std::vector<Group> groups;
};

struct Fixture {
  std::string folder;  // host folder of the fixture
  std::vector<Server> servers;
};

// The mutex is not recursive, so an exported function must not call another one. The helpers take
// no lock themselves and rely on the caller holding it.
std::mutex g_Lock;  // the journal, the fixture's files and the live objects

// Asked anew on each use, so the journal and the faults follow a change of the variable at once,
// while a live context keeps the fixture it was made with.
std::string FixtureFolder() {
  const char *folder = std::getenv("CUSTREL_ESE_FIXTURE");
  return folder != nullptr ? folder : "";
}

// A null pointer becomes a visible word, so that the journal tells a missing argument from an
// empty one.
std::string Utf8(const char16_t *text) {
  return text != nullptr ? custrel::Utf16ToUtf8(text, custrel::LoneSurrogates::kReplace) : "(null)";
}

std::u16string Wide(const std::string &text) { return custrel::Utf8ToUtf16(text); }

// False means that the file did not open; an empty file gives true and empty text.
bool ReadText(const std::string &path, std::string &text) {
  text.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal may interrupt the read before any byte arrives; that is no end of file, so the read
    // is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

// Accepts both line endings and keeps empty lines between others, but a final newline adds none:
// "a\r\nb\n" gives "a" and "b".
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Keeps empty fields: "a||b" gives three and "a|" gives two. Even an empty line gives one field,
// so callers may read f[0] without asking for the size.
std::vector<std::string> Fields(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t bar = line.find('|', start);
    fields.push_back(
        line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return fields;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
bool ParseGuid(const std::string &text, GUID &guid) {
  // The text is checked in full before the GUID is touched: 36 characters less the 4 hyphens leave
  // exactly the 32 digits that the code below indexes.
  if (text.size() != 36) return false;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      continue;
    }
    if (HexDigit(text[i]) < 0) return false;
    hex += text[i];
  }
  // Byte number "at" of the 16, in the order of the text: byte(4) takes the digits 8 and 9.
  auto byte = [&](size_t at) {
    return static_cast<uint8_t>(HexDigit(hex[2 * at]) * 16 + HexDigit(hex[2 * at + 1]));
  };
  // The first three parts are put together by shifts, most significant byte first, so the result
  // does not depend on the machine's byte order: "00112233-4455-..." gives Data1 = 0x00112233 and
  // Data2 = 0x4455. Data4 is an array and takes its bytes as they come.
  guid.Data1 = uint32_t(byte(0)) << 24 | uint32_t(byte(1)) << 16 | uint32_t(byte(2)) << 8 | byte(3);
  guid.Data2 = static_cast<uint16_t>(byte(4) << 8 | byte(5));
  guid.Data3 = static_cast<uint16_t>(byte(6) << 8 | byte(7));
  for (int i = 0; i < 8; ++i) guid.Data4[i] = byte(8 + static_cast<size_t>(i));
  return true;
}

// The inverse of ParseGuid, in upper case and without braces, so the saved environment can be read
// back. The 36 characters and the NUL fit into the 40.
std::string FormatGuid(const GUID &guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// Reads the fixture; false when there is none or it does not read.
bool LoadFixture(Fixture &fixture) {
  // Starts from an empty fixture, as the same object may have been filled before. After a false
  // result it can hold the part read so far, so callers must drop it.
  fixture = Fixture();
  fixture.folder = FixtureFolder();
  std::string text;
  if (fixture.folder.empty() || !ReadText(fixture.folder + "/fixture.txt", text)) return false;
  for (const std::string &line : Lines(text)) {
    // Only a '#' in the first column makes a comment; further on it belongs to the field.
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = Fields(line);
    if (f[0] == "server" && f.size() == 2) {
      fixture.servers.push_back(Server{Wide(f[1]), {}});
    } else if (f[0] == "group" && f.size() == 4 && !fixture.servers.empty()) {
      Group group;
      group.name = Wide(f[1]);
      group.id = std::strtoll(f[2].c_str(), nullptr, 10);
      group.folder = Wide(f[3]);
      fixture.servers.back().groups.push_back(group);
    } else if (f[0] == "database" && f.size() >= 3 && !fixture.servers.empty() &&
               !fixture.servers.back().groups.empty()) {
      Database database;
      database.name = Wide(f[1]);
      // A malformed GUID, like an unknown record or one out of place below, fails the whole
      // fixture. The callers then answer that the server is unavailable, rather than working with
      // half a description.
      if (!ParseGuid(f[2], database.guid)) return false;
      for (size_t i = 3; i < f.size(); ++i) database.streams.push_back(Wide(f[i]));
      fixture.servers.back().groups.back().databases.push_back(database);
    } else {
      return false;
    }
  }
  return true;
}

// ---- the journal and the injected faults ----

void Journal(const std::string &line) {
  // The file is opened anew for each line and written at its end. Failures are swallowed, so a
  // journal that cannot be written does not change a call's result; Fault, however, takes its
  // counts from these lines.
  const std::string folder = FixtureFolder();
  if (folder.empty()) return;
  const int fd =
      ::open((folder + "/journal.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

// The cast to unsigned gives a failure status its usual eight digits; with "0x" and the NUL that
// is 11 of the 16 characters.
std::string Hex(HRESULT status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
  return text;
}

// Written once the outcome is known, so while a call is running the journal holds only the lines
// of the calls before it. Fault builds its count on that.
HRESULT Result(const std::string &call, HRESULT status) {
  Journal(call + " -> " + Hex(status));
  return status;
}

// The status that faults.txt gives this call of the function, or 0.
HRESULT Fault(const char *function) {
  // Must run before the call's own Result, since it counts the journal's lines for the function
  // and adds one for the running call. The first line that fits decides, even with status 0:
  // "F#2=0" above "F=0x80070005" fails every call of F except the second.
  const std::string folder = FixtureFolder();
  std::string text;
  if (folder.empty() || !ReadText(folder + "/faults.txt", text)) return 0;
  int calls = -1;  // counted when a line needs it
  for (const std::string &line : Lines(text)) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    long wanted = 0;
    const size_t hash = name.find('#');
    if (hash != std::string::npos) {
      // Without a positive number after the '#' the line holds for every call.
      wanted = std::strtol(name.c_str() + hash + 1, nullptr, 10);
      name.resize(hash);
    }
    if (name != function) continue;
    if (wanted > 0) {
      if (calls < 0) {
        std::string journal;
        ReadText(folder + "/journal.txt", journal);
        // Starts at 1 for the running call, which is not journalled yet: two earlier lines make it
        // the third. Calls refused for a bad argument or handle count too, as they were
        // journalled.
        calls = 1;
        // The space ends the name, so that lines of HrESERestoreOpenFile do not count for
        // HrESERestoreOpen. Functions without arguments match as well, because Result puts " -> "
        // after the name.
        const std::string prefix = std::string(function) + " ";
        for (const std::string &entry : Lines(journal))
          if (entry.compare(0, prefix.size(), prefix) == 0) ++calls;
      }
      if (calls != wanted) continue;
    }
    // Base 0 takes both hexadecimal with 0x and decimal.
    return static_cast<HRESULT>(std::strtoul(line.c_str() + equals + 1, nullptr, 0));
  }
  return 0;
}

// ---- strings and paths ----

bool SameText(const std::u16string &a, const char16_t *b) { return b != nullptr && a == b; }

// Folds ASCII letters only, 'a' (97) to 'A' (65), and makes '/' a backslash; other characters have
// to match exactly.
char16_t Fold(char16_t c) {
  if (c == u'/') return u'\\';
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
}

// Windows paths compare without regard to case and to the form of the separator.
bool SamePath(const std::u16string &a, const char16_t *b) {
  // Folding keeps the length, so a difference in length already settles the answer. Doubled or
  // trailing separators are not evened out: "C:\a" and "C:\a\" differ.
  if (b == nullptr) return false;
  const std::u16string other = b;
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(other[i])) return false;
  return true;
}

// An empty result means that the path has no host form; callers test for that before they open or
// remove anything.
std::string HostPath(const std::u16string &path) {
  std::string host;
  return pf::ToHostPath(path, host) ? host : std::string();
}

std::u16string Join(const std::u16string &folder, const std::u16string &name) {
  if (folder.empty()) return name;
  if (folder.back() == u'\\' || folder.back() == u'/') return folder + name;
  return folder + u"\\" + name;
}

// The separator is left off, so "D:\r\E01.log" gives "D:\r". A path without a separator, or none
// at all, gives an empty folder.
std::u16string FolderOf(const char16_t *path) {
  const std::u16string text = path != nullptr ? path : u"";
  const size_t slash = text.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : text.substr(0, slash);
}

std::u16string NameOf(const std::u16string &path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Only the name is put in lower case, so the suffix must be given in lower case.
bool EndsWith(const std::string &name, const char *suffix) {
  const size_t n = std::strlen(suffix);
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != suffix[i])
      return false;
  return true;
}

// The names of the folder's files with the suffix, in order.
std::vector<std::string> FilesOf(const std::string &folder, const char *suffix) {
  std::vector<std::string> names;
  DIR *dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent *entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    // The suffix is tested first to spare the stat for other entries. Folders with a fitting name
    // are passed over.
    if (EndsWith(name, suffix) && ::stat((folder + "/" + name).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      names.push_back(name);
  }
  ::closedir(dir);
  // The order in which readdir returns entries is unspecified. Sorting puts names with zero-padded
  // numbers in sequence and makes the first checkpoint a fixed choice.
  std::sort(names.begin(), names.end());
  return names;
}

// The zeroed extra character ends the text. The memory comes from calloc and must go back through
// free, not delete; null means that there was no memory.
WCHAR *NewText(const std::u16string &text) {
  auto *copy = static_cast<WCHAR *>(std::calloc(text.size() + 1, sizeof(WCHAR)));
  if (copy != nullptr) std::copy(text.begin(), text.end(), copy);
  return copy;
}

// A multi-string of the texts (freed with ESEBackupFree); its length in characters in *length.
WCHAR *NewMultiString(const std::vector<std::u16string> &texts, ULONG *length = nullptr) {
  // Each text takes its length and a terminator, the list one more: "ab" and "c" need 1 + 3 + 2 =
  // 6 characters. An empty list gets two, so that it still ends in a double NUL. The last
  // terminator is never written, as calloc has zeroed it.
  size_t size = 1;
  for (const std::u16string &text : texts) size += text.size() + 1;
  if (texts.empty()) ++size;
  auto *list = static_cast<WCHAR *>(std::calloc(size, sizeof(WCHAR)));
  if (list == nullptr) return nullptr;
  WCHAR *at = list;
  for (const std::u16string &text : texts) {
    at = std::copy(text.begin(), text.end(), at);
    *at++ = 0;
  }
  // The length counts the terminators, so it is 6 for "ab" and "c".
  if (length != nullptr) *length = static_cast<ULONG>(size);
  return list;
}

// The list must end in a double NUL, since only an empty text stops the loop. For the same reason
// an empty text within a list cannot be told from its end.
std::vector<std::u16string> SplitMulti(const WCHAR *list) {
  std::vector<std::u16string> texts;
  if (list == nullptr) return texts;
  while (*list != 0) {
    std::u16string text(list);
    list += text.size() + 1;
    texts.push_back(text);
  }
  return texts;
}

// Writes beside the target and renames, so the target name shows either the former file or the
// complete new one, never a part.
bool CopyHostFile(const std::string &from, const std::string &to) {
  std::string bytes;
  if (!ReadText(from, bytes)) return false;
  const std::string temporary = to + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  // The data has to reach the disk before the rename; otherwise the new name could outlive a crash
  // without its contents.
  const bool written = done == bytes.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), to.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// ---- live objects: contexts and file handles ----

struct OpenFile {
  // Stays -1 for handles of a restore, which have no descriptor behind them; whoever closes a
  // handle checks for that.
  int fd = -1;
  std::u16string path;
};

// Owns its open files. The group pointer leads into the context's own fixture, so the fixture must
// not change while a group is set up. A null group means that no storage group is set up, which is
// the state before Setup and after InstanceEnd.
struct BackupContext {
  Fixture fixture;
  size_t server = 0;
  const Group *group = nullptr;  // set up
  ULONG type = 0;
  std::vector<std::u16string> logs;  // handed out by the log listing
  std::set<OpenFile *> files;
};

struct AddedDatabase {
  std::u16string name;
  GUID guid{};
  std::vector<std::u16string> destinations;
};

// Server and group are positions in the fixture and are valid from the moment the context is
// handed out, since Open and Reopen give up when either is not found.
struct RestoreContext {
  Fixture fixture;
  size_t server = 0;
  size_t group = 0;
  std::u16string logPath;
  std::vector<AddedDatabase> databases;
  std::vector<std::u16string> logs;  // opened in the restore log path
  std::set<OpenFile *> files;
};

// The addresses of the contexts and file handles that callers hold at present. What is put in here
// must be taken out before it is deleted.
std::set<void *> g_Live;

// Looks for the bare address before anything is read through it, so a handle closed earlier gives
// null instead of an access to freed memory.
template <typename T>
T *Live(void *object) {
  return object != nullptr && g_Live.count(object) != 0 ? static_cast<T *>(object) : nullptr;
}

// Also closes the files that the caller left open, so that their handles turn invalid together
// with the context.
template <typename T>
void Forget(T *object) {
  if (object == nullptr) return;
  for (OpenFile *file : object->files) {
    if (file->fd >= 0) ::close(file->fd);
    g_Live.erase(file);
    delete file;
  }
  g_Live.erase(object);
  delete object;
}

// Closes a file handle of the context (the caller holds the lock); the function's injected
// fault is its result, the handle is gone all the same.
template <typename T>
HRESULT CloseHandle(void *context, void *handle, const char *function) {
  auto *owner = Live<T>(context);
  auto *open = Live<OpenFile>(handle);
  // A live handle is not enough: it must belong to this very context, so the file of one backup
  // cannot be closed through another.
  if (owner == nullptr || open == nullptr || owner->files.count(open) == 0)
    return Result(function, kInvalidHandle);
  const HRESULT fault = Fault(function);
  // Both sets have to let go of the handle before it is deleted; Forget would otherwise delete it
  // a second time.
  owner->files.erase(open);
  g_Live.erase(open);
  if (open->fd >= 0) ::close(open->fd);
  delete open;
  return Result(function, fault);
}

// Names compare exactly, with regard to case, and a null name matches none. The index is set only
// on a match.
const Server *FindServer(const Fixture &fixture, const char16_t *name, size_t *index = nullptr) {
  for (size_t i = 0; i < fixture.servers.size(); ++i)
    if (SameText(fixture.servers[i].name, name)) {
      if (index != nullptr) *index = i;
      return &fixture.servers[i];
    }
  return nullptr;
}

// Recurses into the children but loops over the siblings, so the depth grows with the levels of
// the tree and not with its width. The next node is read before the current one is deleted.
void FreeTree(BACKUP_NODE_TREE *node) {
  while (node != nullptr) {
    BACKUP_NODE_TREE *next = node->pNextNode;
    FreeTree(node->pChildNode);
    std::free(node->wszName);
    delete node;
    node = next;
  }
}

}  // namespace

// ---- the backup ----

ESE_EXPORT HRESULT HrESEBackupRestoreGetNodes(WCHAR *computer, BACKUP_NODE_TREE **tree) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESEBackupRestoreGetNodes " + Utf8(computer);
  if (tree == nullptr) return Result(call, kInvalidArgument);
  *tree = nullptr;
  if (const HRESULT fault = Fault("HrESEBackupRestoreGetNodes")) return Result(call, fault);
  Fixture fixture;
  if (!LoadFixture(fixture) || fixture.servers.empty()) return Result(call, kServerUnavailable);
  // A computer that is named must be in the fixture; null asks for all servers.
  if (computer != nullptr && FindServer(fixture, computer) == nullptr)
    return Result(call, kServerUnavailable);
  auto *root = new BACKUP_NODE_TREE{
      NewText(u"Exchange Organization"), ese::kNodeAnnotation, {}, nullptr, nullptr};
  // Points at the pointer that the next node goes into: first the root's child, afterwards the
  // last server's next. That keeps the fixture's order without a special case for the first
  // server.
  BACKUP_NODE_TREE **link = &root->pChildNode;
  for (const Server &server : fixture.servers) {
    if (computer != nullptr && !SameText(server.name, computer)) continue;
    *link = new BACKUP_NODE_TREE{NewText(server.name), ese::kNodeMachine, {}, nullptr, nullptr};
    link = &(*link)->pNextNode;
  }
  *tree = root;
  return Result(call, 0);
}

ESE_EXPORT void ESEBackupRestoreFreeNodes(BACKUP_NODE_TREE *tree) {
  std::lock_guard<std::mutex> guard(g_Lock);
  FreeTree(tree);
  Journal("ESEBackupRestoreFreeNodes");
}

ESE_EXPORT HRESULT HrESEBackupRestoreGetRegistered(WCHAR *server, WCHAR *, ULONG, ULONG *count,
                                                   ESE_REGISTERED_INFO **info) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESEBackupRestoreGetRegistered " + Utf8(server);
  if (count == nullptr || info == nullptr) return Result(call, kInvalidArgument);
  *count = 0;
  *info = nullptr;
  if (const HRESULT fault = Fault("HrESEBackupRestoreGetRegistered")) return Result(call, fault);
  Fixture fixture;
  // Unlike the node listing, this needs a server's name, since a null name matches none.
  if (!LoadFixture(fixture) || FindServer(fixture, server) == nullptr)
    return Result(call, kServerUnavailable);
  // The parentheses zero the entry, so the fields not set below are null or 0.
  auto *entries = new ESE_REGISTERED_INFO[1]();
  entries[0].wszDisplayName = NewText(u"Microsoft Exchange Server");
  entries[0].wszEndpointAnnotation = NewText(ese::kInformationStore);
  *count = 1;
  *info = entries;
  return Result(call, 0);
}

ESE_EXPORT void ESEBackupRestoreFreeRegisteredInfo(ULONG count, ESE_REGISTERED_INFO *info) {
  std::lock_guard<std::mutex> guard(g_Lock);
  if (info != nullptr) {
    // The count must be the one handed out with the array, as the array itself does not carry its
    // length.
    for (ULONG i = 0; i < count; ++i) {
      std::free(info[i].wszDisplayName);
      std::free(info[i].wszEndpointAnnotation);
    }
    delete[] info;
  }
  Journal("ESEBackupRestoreFreeRegisteredInfo");
}

ESE_EXPORT HRESULT HrESEBackupPrepare(WCHAR *server, WCHAR *annotation, ULONG *count,
                                      INSTANCE_BACKUP_INFO **instances, HCCX *context) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESEBackupPrepare " + Utf8(server) + " " + Utf8(annotation);
  if (count == nullptr || instances == nullptr || context == nullptr)
    return Result(call, kInvalidArgument);
  *count = 0;
  *instances = nullptr;
  *context = nullptr;
  // The outputs are already cleared at this point, so a call that fails by injection or for want
  // of a server leaves null pointers and a count of 0.
  if (const HRESULT fault = Fault("HrESEBackupPrepare")) return Result(call, fault);
  // The unique_ptr frees the context on the failures below. Once it is registered as live, only
  // HrESEBackupEnd deletes it.
  auto backup = std::make_unique<BackupContext>();
  size_t index = 0;
  if (!LoadFixture(backup->fixture) || FindServer(backup->fixture, server, &index) == nullptr)
    return Result(call, kServerUnavailable);
  if (annotation == nullptr || std::u16string(annotation) != ese::kInformationStore)
    return Result(call, kFileNotFound);
  backup->server = index;
  const std::vector<Group> &groups = backup->fixture.servers[index].groups;
  // Without any group the array still gets one zeroed element, while the count says 0.
  auto *array = new INSTANCE_BACKUP_INFO[groups.size() > 0 ? groups.size() : 1]();
  for (size_t i = 0; i < groups.size(); ++i) {
    INSTANCE_BACKUP_INFO &instance = array[i];
    instance.hInstanceId = groups[i].id;
    instance.wszInstanceName = NewText(groups[i].name);
    instance.cDatabase = static_cast<ULONG>(groups[i].databases.size());
    // One element more than counted, zeroed; the count in cDatabase is what the caller and the
    // release go by.
    instance.rgDatabase = new DATABASE_BACKUP_INFO[groups[i].databases.size() + 1]();
    for (size_t d = 0; d < groups[i].databases.size(); ++d) {
      const Database &database = groups[i].databases[d];
      DATABASE_BACKUP_INFO &info = instance.rgDatabase[d];
      info.wszDatabaseDisplayName = NewText(database.name);
      info.wszDatabaseStreams = NewMultiString(database.streams, &info.cwDatabaseStreams);
      info.guidDatabase = database.guid;
    }
  }
  *count = static_cast<ULONG>(groups.size());
  *instances = array;
  *context = backup.get();
  g_Live.insert(backup.release());
  return Result(call, 0);
}

ESE_EXPORT void ESEBackupFreeInstanceInfo(ULONG count, INSTANCE_BACKUP_INFO *instances) {
  std::lock_guard<std::mutex> guard(g_Lock);
  if (instances != nullptr) {
    for (ULONG i = 0; i < count; ++i) {
      std::free(instances[i].wszInstanceName);
      // Mirrors HrESEBackupPrepare: texts and multi-strings go back through free, arrays through
      // delete[], and the inner ones before the array that points to them.
      for (ULONG d = 0; d < instances[i].cDatabase; ++d) {
        std::free(instances[i].rgDatabase[d].wszDatabaseDisplayName);
        std::free(instances[i].rgDatabase[d].wszDatabaseStreams);
      }
      delete[] instances[i].rgDatabase;
    }
    delete[] instances;
  }
  Journal("ESEBackupFreeInstanceInfo");
}

ESE_EXPORT HRESULT HrESEBackupEnd(HCCX context) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESEBackupEnd";
  auto *backup = Live<BackupContext>(context);
  if (backup == nullptr) return Result(call, kInvalidHandle);
  // The fault is looked up first but does not keep the context alive. Even after an injected
  // failure the handle is gone, and a second call gets kInvalidHandle.
  const HRESULT fault = Fault("HrESEBackupEnd");
  Forget(backup);
  return Result(call, fault);
}

ESE_EXPORT HRESULT HrESEBackupSetup(HCCX context, INSTANCE_ID instance, ULONG backupType) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call =
      "HrESEBackupSetup " + std::to_string(instance) + " " + std::to_string(backupType);
  auto *backup = Live<BackupContext>(context);
  if (backup == nullptr) return Result(call, kInvalidHandle);
  if (const HRESULT fault = Fault("HrESEBackupSetup")) return Result(call, fault);
  // One storage group at a time: HrESEBackupInstanceEnd has to come before the next Setup on the
  // same context.
  if (backup->group != nullptr) return Result(call, kBusy);
  if (backupType != ese::kBackupTypeFull && backupType != ese::kBackupTypeLogsOnly)
    return Result(call, kInvalidArgument);
  for (const Group &group : backup->fixture.servers[backup->server].groups)
    if (group.id == instance) {
      // The address stays good because the context's fixture is not altered after loading.
      backup->group = &group;
      backup->type = backupType;
      // A log can be opened only once it has been listed for this group, so the list starts empty.
      backup->logs.clear();
      return Result(call, 0);
    }
  return Result(call, kFileNotFound);
}

ESE_EXPORT HRESULT HrESEBackupOpenFile(HCCX context, WCHAR *file, ULONG, ULONG sections,
                                       void **handles, int64_t *sizes) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESEBackupOpenFile " + Utf8(file);
  auto *backup = Live<BackupContext>(context);
  if (backup == nullptr || backup->group == nullptr) return Result(call, kInvalidHandle);
  // With exactly one section a single handle and a single size are written below, and the arrays
  // need hold no more.
  if (file == nullptr || sections != 1 || handles == nullptr || sizes == nullptr)
    return Result(call, kInvalidArgument);
  if (const HRESULT fault = Fault("HrESEBackupOpenFile")) return Result(call, fault);
  // Only the files of the set-up storage group's backup are handed out.
  bool known = std::any_of(backup->logs.begin(), backup->logs.end(),
                           [&](const std::u16string &log) { return SamePath(log, file); });
  // The database streams belong to a full backup only. In a backup of the logs alone a stream gets
  // kAccessDenied, as does a log asked for before HrESEBackupGetLogAndPatchFiles has listed it.
  if (backup->type == ese::kBackupTypeFull)
    for (const Database &database : backup->group->databases)
      for (const std::u16string &stream : database.streams) known = known || SamePath(stream, file);
  if (!known) return Result(call, kAccessDenied);
  const std::string host = HostPath(file);
  const int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // The open may have worked and only the fstat failed; the descriptor is then still to be
    // closed.
    if (fd >= 0) ::close(fd);
    return Result(call, kFileNotFound);
  }
  auto *open = new OpenFile{fd, file};
  // Registered twice: with the context, which closes it at the end if need be, and as live, so
  // that later calls accept the handle.
  backup->files.insert(open);
  g_Live.insert(open);
  handles[0] = open;
  sizes[0] = st.st_size;
  return Result(call, 0);
}

ESE_EXPORT HRESULT HrESEBackupReadFile(HCCX context, void *handle, void *buffer, ULONG size,
                                       ULONG *read) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESEBackupReadFile";
  auto *backup = Live<BackupContext>(context);
  auto *open = Live<OpenFile>(handle);
  if (backup == nullptr || open == nullptr || backup->files.count(open) == 0)
    return Result(call, kInvalidHandle);
  if (buffer == nullptr || read == nullptr) return Result(call, kInvalidArgument);
  *read = 0;
  if (const HRESULT fault = Fault("HrESEBackupReadFile")) return Result(call, fault);
  ssize_t got = 0;
  do {
    // Reads on from where the last call stopped, as the descriptor keeps the position. Fewer bytes
    // than asked for are a success too, so the caller must go by the count.
    got = ::read(open->fd, buffer, size);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Result(call, static_cast<HRESULT>(0x8007001Eu));  // a read fault
  // The end shows as a status of its own with a count of 0, not as a success without bytes; a
  // reading loop has to test for it.
  if (got == 0) return Result(call, ese::kStatusEndOfFile);
  *read = static_cast<ULONG>(got);
  return Result(call, 0);
}

ESE_EXPORT HRESULT HrESEBackupCloseFile(HCCX context, void *handle) {
  std::lock_guard<std::mutex> guard(g_Lock);
  return CloseHandle<BackupContext>(context, handle, "HrESEBackupCloseFile");
}

ESE_EXPORT HRESULT HrESEBackupGetLogAndPatchFiles(HCCX context, WCHAR **files) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESEBackupGetLogAndPatchFiles";
  auto *backup = Live<BackupContext>(context);
  if (backup == nullptr || backup->group == nullptr) return Result(call, kInvalidHandle);
  if (files == nullptr) return Result(call, kInvalidArgument);
  *files = nullptr;
  if (const HRESULT fault = Fault("HrESEBackupGetLogAndPatchFiles")) return Result(call, fault);
  const std::string folder = HostPath(backup->group->folder);
  // The new listing replaces the last one, which changes both what can be opened and what a
  // truncation removes.
  backup->logs.clear();
  // All logs come before all patch files, each kind sorted by name. They are joined to the group's
  // Windows folder, "C:\logs" and "E00.log" giving "C:\logs\E00.log", so that the caller can pass
  // them straight back for opening.
  for (const char *suffix : {".log", ".pat"})
    for (const std::string &name : FilesOf(folder, suffix))
      backup->logs.push_back(Join(backup->group->folder, Wide(name)));
  *files = NewMultiString(backup->logs);
  return Result(call, 0);
}

ESE_EXPORT HRESULT HrESEBackupTruncateLogs(HCCX context) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESEBackupTruncateLogs";
  auto *backup = Live<BackupContext>(context);
  if (backup == nullptr || backup->group == nullptr) return Result(call, kInvalidHandle);
  if (const HRESULT fault = Fault("HrESEBackupTruncateLogs")) return Result(call, fault);
  // The logs and patch files handed out are no longer needed, but for the current log, which
  // the checkpoint names.
  const std::string folder = HostPath(backup->group->folder);
  const std::vector<std::string> checkpoints = FilesOf(folder, ".chk");
  // Without a checkpoint the current log is unknown, so nothing is removed and the call still
  // succeeds.
  if (checkpoints.empty()) return Result(call, 0);
  // Takes off the four characters of the suffix: "E00.chk" has 7, the first 3 give "E00", and the
  // log to keep is "E00.log". With several checkpoints the first by name counts.
  const std::string current =
      checkpoints.front().substr(0, checkpoints.front().size() - 4) + ".log";
  // Goes by the list handed out and not by the folder, so logs that appeared after the listing
  // stay. Without a listing nothing is removed.
  for (const std::u16string &log : backup->logs) {
    const std::string host = HostPath(log);
    const std::string name = host.substr(host.find_last_of('/') + 1);
    if (name != current && !host.empty()) ::unlink(host.c_str());
  }
  return Result(call, 0);
}

ESE_EXPORT HRESULT HrESEBackupInstanceEnd(HCCX context, ULONG flags) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESEBackupInstanceEnd " + std::to_string(flags);
  auto *backup = Live<BackupContext>(context);
  if (backup == nullptr || backup->group == nullptr) return Result(call, kInvalidHandle);
  // The group is let go before the fault is looked up, so it ends even when the call reports a
  // failure. The context lives on for another Setup, and files still open stay open until they are
  // closed or the backup ends.
  backup->group = nullptr;
  backup->logs.clear();
  return Result(call, Fault("HrESEBackupInstanceEnd"));
}

// Meant for the memory from calloc, such as the multi-strings of the log listing and of
// HrESERestoreAddDatabase. The arrays made with new have release functions of their own.
ESE_EXPORT void ESEBackupFree(void *buffer) {
  std::lock_guard<std::mutex> guard(g_Lock);
  std::free(buffer);
  Journal("ESEBackupFree");
}

// ---- the restore ----

namespace {

// The index must not be null and is written only on a match; names compare exactly.
const Group *FindGroup(const Fixture &fixture, size_t server, const char16_t *name, size_t *index) {
  const std::vector<Group> &groups = fixture.servers[server].groups;
  for (size_t i = 0; i < groups.size(); ++i)
    if (SameText(groups[i].name, name)) {
      *index = i;
      return &groups[i];
    }
  return nullptr;
}

// The restore environment of a restore log path: the server, the storage group and the
// databases added so far.
std::string EnvironmentFile(const std::u16string &logPath) {
  // A path without a host form stays empty, so that no "/restore.env" at the root of the file
  // system comes of it.
  const std::string host = HostPath(logPath);
  return host.empty() ? host : host + "/restore.env";
}

}  // namespace

ESE_EXPORT HRESULT HrESERestoreOpen(WCHAR *server, WCHAR *annotation, WCHAR *sourceInstance,
                                    WCHAR *restoreLogPath, HCCX *context) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESERestoreOpen " + Utf8(server) + " " + Utf8(annotation) + " " +
                           Utf8(sourceInstance) + " " + Utf8(restoreLogPath);
  if (context == nullptr) return Result(call, kInvalidArgument);
  *context = nullptr;
  if (const HRESULT fault = Fault("HrESERestoreOpen")) return Result(call, fault);
  auto restore = std::make_unique<RestoreContext>();
  if (!LoadFixture(restore->fixture) ||
      FindServer(restore->fixture, server, &restore->server) == nullptr)
    return Result(call, kServerUnavailable);
  if (annotation == nullptr || std::u16string(annotation) != ese::kInformationStore ||
      FindGroup(restore->fixture, restore->server, sourceInstance, &restore->group) == nullptr)
    return Result(call, kFileNotFound);
  struct stat st {};
  const std::string logFolder = restoreLogPath != nullptr ? HostPath(restoreLogPath) : "";
  // The folder must be there before the restore begins; it is not created here.
  if (logFolder.empty() || ::stat(logFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Result(call, kFileNotFound);
  // Kept in the caller's form, as HrESERestoreOpenFile and HrESERestoreComplete compare later
  // paths with it.
  restore->logPath = restoreLogPath;
  *context = restore.get();
  g_Live.insert(restore.release());
  return Result(call, 0);
}

ESE_EXPORT HRESULT HrESERestoreReopen(WCHAR *server, WCHAR *annotation, WCHAR *restoreLogPath,
                                      HCCX *context) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call =
      "HrESERestoreReopen " + Utf8(server) + " " + Utf8(annotation) + " " + Utf8(restoreLogPath);
  if (context == nullptr) return Result(call, kInvalidArgument);
  *context = nullptr;
  if (const HRESULT fault = Fault("HrESERestoreReopen")) return Result(call, fault);
  auto restore = std::make_unique<RestoreContext>();
  if (!LoadFixture(restore->fixture) ||
      FindServer(restore->fixture, server, &restore->server) == nullptr)
    return Result(call, kServerUnavailable);
  // Only what HrESERestoreSaveEnvironment wrote comes back. The logs opened earlier are not part
  // of it, so HrESERestoreComplete replays just those opened through the new context.
  std::string text;
  if (restoreLogPath == nullptr || annotation == nullptr ||
      std::u16string(annotation) != ese::kInformationStore ||
      !ReadText(EnvironmentFile(restoreLogPath), text))
    return Result(call, kFileNotFound);
  // The storage group and the databases added before the environment was saved.
  bool grouped = false;
  for (const std::string &line : Lines(text)) {
    // The "server" line falls through both branches: the server is the one given by the argument.
    const std::vector<std::string> f = Fields(line);
    if (f[0] == "group" && f.size() == 2) {
      const std::u16string name = Wide(f[1]);
      grouped =
          FindGroup(restore->fixture, restore->server, name.c_str(), &restore->group) != nullptr;
    } else if (f[0] == "database" && f.size() == 3 && grouped) {
      const Group &group = restore->fixture.servers[restore->server].groups[restore->group];
      const std::u16string name = Wide(f[1]);
      GUID guid{};
      const auto found = std::find_if(group.databases.begin(), group.databases.end(),
                                      [&](const Database &d) { return d.name == name; });
      // Databases are found again by name in the present fixture, and their destinations come from
      // there. The GUID is the one saved and is only checked for its form.
      if (found == group.databases.end() || !ParseGuid(f[2], guid))
        return Result(call, kFileNotFound);
      restore->databases.push_back(AddedDatabase{found->name, guid, found->streams});
    }
  }
  if (!grouped) return Result(call, kFileNotFound);
  restore->logPath = restoreLogPath;
  *context = restore.get();
  g_Live.insert(restore.release());
  return Result(call, 0);
}

ESE_EXPORT HRESULT HrESERestoreAddDatabase(HCCX context, WCHAR *displayName, GUID guid,
                                           WCHAR *streamsBackedUp, WCHAR **destinations) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call =
      "HrESERestoreAddDatabase " + Utf8(displayName) + " {" + FormatGuid(guid) + "}";
  auto *restore = Live<RestoreContext>(context);
  if (restore == nullptr) return Result(call, kInvalidHandle);
  if (destinations == nullptr || streamsBackedUp == nullptr) return Result(call, kInvalidArgument);
  *destinations = nullptr;
  if (const HRESULT fault = Fault("HrESERestoreAddDatabase")) return Result(call, fault);
  const Group &group = restore->fixture.servers[restore->server].groups[restore->group];
  const auto found = std::find_if(group.databases.begin(), group.databases.end(),
                                  [&](const Database &d) { return SameText(d.name, displayName); });
  if (found == group.databases.end()) return Result(call, kFileNotFound);
  // Name and GUID must both fit; a database of the same name with another GUID gets a status of
  // its own, so the caller can tell it from an unknown one.
  if (std::memcmp(&found->guid, &guid, sizeof guid) != 0)
    return Result(call, ese::kStatusDatabaseGuidChanged);
  // Only the number of streams is compared, not their paths, because the destinations are returned
  // in the fixture's order for the caller to pair one by one.
  if (SplitMulti(streamsBackedUp).size() != found->streams.size())
    return Result(call, kInvalidArgument);
  restore->databases.push_back(AddedDatabase{found->name, guid, found->streams});
  *destinations = NewMultiString(found->streams);
  return Result(call, 0);
}

ESE_EXPORT HRESULT HrESERestoreOpenFile(HCCX context, WCHAR *file, ULONG sections, void **handles) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESERestoreOpenFile " + Utf8(file);
  auto *restore = Live<RestoreContext>(context);
  if (restore == nullptr) return Result(call, kInvalidHandle);
  if (file == nullptr || sections != 1 || handles == nullptr) return Result(call, kInvalidArgument);
  // Cleared ahead of the fault and the file-level answer, so the caller finds null whenever no
  // handle was made.
  handles[0] = nullptr;
  if (const HRESULT fault = Fault("HrESERestoreOpenFile")) return Result(call, fault);
  // A database's streams go into place at file level: the caller copies them.
  for (const AddedDatabase &database : restore->databases)
    for (const std::u16string &destination : database.destinations)
      if (SamePath(destination, file)) return Result(call, ese::kStatusRestoreAtFileLevel);
  // A log or patch file lies in the restore log path already.
  const std::string host = HostPath(file);
  struct stat st {};
  // The folder is compared without its closing separator, so "D:\r\E01.log" belongs to the restore
  // log path "D:\r". The file must already be there as a regular log or patch file.
  if (!SamePath(restore->logPath, FolderOf(file).c_str()) || host.empty() ||
      ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !(EndsWith(host, ".log") || EndsWith(host, ".pat")))
    return Result(call, kFileNotFound);
  // No descriptor is opened, since no contents pass through this handle; it exists to be closed.
  auto *open = new OpenFile{-1, file};
  restore->files.insert(open);
  g_Live.insert(open);
  // This entry is what makes HrESERestoreComplete replay the file; closing the handle does not
  // take it back.
  restore->logs.push_back(file);
  handles[0] = open;
  return Result(call, 0);
}

ESE_EXPORT HRESULT HrESERestoreWriteFile(HCCX context, void *, void *, ULONG) {
  std::lock_guard<std::mutex> guard(g_Lock);
  (void)context;
  // There is nothing to write through this interface: streams are copied by the caller and logs
  // lie in place already. The call is journalled like the others.
  return Result("HrESERestoreWriteFile", kNotImplemented);
}

ESE_EXPORT HRESULT HrESERestoreCloseFile(HCCX context, void *handle) {
  std::lock_guard<std::mutex> guard(g_Lock);
  return CloseHandle<RestoreContext>(context, handle, "HrESERestoreCloseFile");
}

ESE_EXPORT HRESULT HrESERestoreSaveEnvironment(HCCX context) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESERestoreSaveEnvironment";
  auto *restore = Live<RestoreContext>(context);
  if (restore == nullptr) return Result(call, kInvalidHandle);
  if (const HRESULT fault = Fault("HrESERestoreSaveEnvironment")) return Result(call, fault);
  const Server &server = restore->fixture.servers[restore->server];
  // Uses the fixture's field form, so that Fields and ParseGuid can read it back. The group comes
  // before the databases because HrESERestoreReopen skips a database without a known group above
  // it.
  std::string text = "server|" + Utf8(server.name.c_str()) + "\ngroup|" +
                     Utf8(server.groups[restore->group].name.c_str()) + "\n";
  for (const AddedDatabase &database : restore->databases)
    text += "database|" + Utf8(database.name.c_str()) + "|" + FormatGuid(database.guid) + "\n";
  const std::string file = EnvironmentFile(restore->logPath);
  // Truncates an earlier environment, so each save replaces the one before.
  const int fd =
      file.empty() ? -1 : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Result(call, kAccessDenied);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return Result(call, written ? 0 : kAccessDenied);
}

ESE_EXPORT HRESULT HrESERestoreComplete(HCCX context, WCHAR *checkpointPath, WCHAR *logPath,
                                        WCHAR *targetInstance, ULONG flags) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESERestoreComplete " + Utf8(checkpointPath) + " " + Utf8(logPath) +
                           " " + Utf8(targetInstance) + " " + std::to_string(flags);
  auto *restore = Live<RestoreContext>(context);
  if (restore == nullptr) return Result(call, kInvalidHandle);
  if (const HRESULT fault = Fault("HrESERestoreComplete")) return Result(call, fault);
  size_t index = 0;
  // The target may be another group than the one the restore was opened for; the logs and the
  // checkpoint go into the target's folder.
  const Group *target = FindGroup(restore->fixture, restore->server, targetInstance, &index);
  if (target == nullptr || logPath == nullptr || !SamePath(restore->logPath, logPath))
    return Result(call, kFileNotFound);
  // Every database restored in place, and the logs replayed: copied into the storage group's
  // log folder, with a checkpoint that names the last of them.
  for (const AddedDatabase &database : restore->databases)
    for (const std::u16string &destination : database.destinations) {
      struct stat st {};
      const std::string host = HostPath(destination);
      // All destinations are checked before the first log is copied, so a missing database leaves
      // the target's log folder as it was.
      if (host.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Result(call, kFileNotFound);
    }
  const std::string folder = HostPath(target->folder);
  std::string last;
  for (const std::u16string &log : restore->logs) {
    const std::string name = Utf8(NameOf(log).c_str());
    // Stops at the first log that cannot be copied; those before it stay in the folder and in the
    // journal.
    if (!CopyHostFile(HostPath(log), folder + "/" + name)) return Result(call, kAccessDenied);
    Journal("replayed " + name);
    // Keeps the greatest name, not the one opened last: E02.log followed by E01.log leaves
    // E02.log.
    last = std::max(last, name);
  }
  const std::vector<std::string> checkpoints = FilesOf(folder, ".chk");
  // An existing checkpoint keeps its name, because HrESEBackupTruncateLogs derives the log to keep
  // from it; only a folder without one gets "E00.chk".
  const std::string checkpoint =
      folder + "/" + (checkpoints.empty() ? "E00.chk" : checkpoints.front());
  const int fd = ::open(checkpoint.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string text = "restored through " + last + "\n";
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
  }
  // Attaching shows only as journal lines. Like the "replayed" lines they come before the line of
  // the call itself.
  if ((flags & ese::kRestoreCompleteAttach) != 0)
    for (const AddedDatabase &database : restore->databases)
      Journal("attached " + Utf8(database.name.c_str()));
  return Result(call, 0);
}

ESE_EXPORT HRESULT HrESERestoreClose(HCCX context, ULONG flags) {
  std::lock_guard<std::mutex> guard(g_Lock);
  const std::string call = "HrESERestoreClose " + std::to_string(flags);
  auto *restore = Live<RestoreContext>(context);
  if (restore == nullptr) return Result(call, kInvalidHandle);
  // As with HrESEBackupEnd, an injected fault changes only the status: the context and its files
  // are released all the same.
  const HRESULT fault = Fault("HrESERestoreClose");
  Forget(restore);
  return Result(call, fault);
}
