/*
 * Answers the Win32 calls for services, share connections and devices from tables of its own. The
 * local computer's service table lives in a file that a call reads under a lock file and replaces
 * after a change; a registered remote computer's table lives in memory. Handles carry a service
 * id, so each call finds its service afresh. Starts, stops and queries ask a registered behaviour
 * first, then a user-space driver, and otherwise rely on the stored state. One mutex guards the
 * shared state and is held while a behaviour runs, so a behaviour must not call back into these
 * functions.
 */
#include "foundation/platform/stores/services.h"

#include "foundation/platform/stores/userdriver.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/coding.h"
#include "foundation/platform/casemap.h"
#include "foundation/platform/files.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/storefile.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/platform/xdg.h"

namespace custrel::platform {

namespace {

// ---------------------------------------------------------------------------------------------
// Text helpers

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  // Folding works unit by unit and keeps the length, so texts of different length cannot be equal.
  if (a.size() != b.size()) return false;
  const char16_t *f = UpperCaseTable();
  for (size_t i = 0; i < a.size(); ++i)
    if (f[a[i]] != f[b[i]]) return false;
  return true;
}

std::u16string Text(const char16_t *s) { return s ? std::u16string(s) : std::u16string(); }

// A list of zero-terminated names ended by an empty one, kept as the names each followed by its
// zero (the final empty name left out).
std::u16string MultiText(const char16_t *s) {
  std::u16string out;
  if (!s) return out;
  while (*s) {
    size_t n = std::char_traits<char16_t>::length(s);
    // The n + 1 takes the name's own zero along: the input A,0,B,C,0,0 is kept as A,0,B,C,0. The
    // input must end with an empty name, or the loop reads past it.
    out.append(s, n + 1);
    s += n + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The table

struct Service {
  // Handles refer to this number, not to the name or a position. Numbering starts at 1, which
  // leaves 0 free to mean "no service" in DisplayTaken.
  uint64_t id = 0;
  std::u16string name;
  std::u16string display;
  std::u16string binaryPath;
  std::u16string group;
  // Kept in the form that MultiText makes, without the final empty name; QueryServiceConfigW adds
  // that back.
  std::u16string dependencies;
  std::u16string account;
  DWORD type = 0;
  DWORD start = 0;
  DWORD errorControl = 0;
  DWORD tag = 0;
  DWORD state = SERVICE_STOPPED;
  DWORD exitCode = 0;
  bool marked = false;  // marked for deletion
};

// The services of one computer. Find and FindId return pointers into the vector, so adding,
// removing or sorting entries makes earlier results unusable.
struct Table {
  uint64_t nextId = 1;
  std::vector<Service> services;  // in the order of their folded names

  Service *Find(std::u16string_view name) {
    for (auto &s : services)
      if (EqualNoCase(s.name, name)) return &s;
    return nullptr;
  }
  Service *FindId(uint64_t id) {
    for (auto &s : services)
      if (s.id == id) return &s;
    return nullptr;
  }
  // Both the order of enumeration and the resume index of EnumServicesStatusW rest on this order,
  // so it has to be restored after an insertion.
  void Sort() {
    std::stable_sort(services.begin(), services.end(), [](const Service &a, const Service &b) {
      return UpperCased(a.name) < UpperCased(b.name);
    });
  }
};

// Marks the start of the table file; Parse refuses a file that begins otherwise. The array has no
// terminating zero, so its size is exactly eight.
constexpr char kMagic[8] = {'C', 'S', 'V', 'C', 'T', 'B', 'L', '1'};

// The length counts 16-bit units, not bytes: "ab" is written as the number 2 and then four bytes
// of text.
void PutText(std::string &out, const std::u16string &s) {
  Append32(out, uint32_t(s.size()));
  for (char16_t c : s) Append16(out, c);
}

// The order of the fields is the file format and must match Parse. The checksum comes last and
// covers everything before it, the magic included. An empty table takes 8 + 8 + 4 + 4 = 24 bytes.
std::string Serialize(const Table &t) {
  std::string out(kMagic, sizeof kMagic);
  Append64(out, t.nextId);
  Append32(out, uint32_t(t.services.size()));
  for (const Service &s : t.services) {
    Append64(out, s.id);
    for (DWORD v : {s.type, s.start, s.errorControl, s.tag, s.state, s.exitCode, DWORD(s.marked)})
      Append32(out, v);
    for (const std::u16string *p :
         {&s.name, &s.display, &s.binaryPath, &s.group, &s.dependencies, &s.account})
      PutText(out, *p);
  }
  uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(out.data()), uInt(out.size()));
  Append32(out, uint32_t(crc));
  return out;
}

// Reads numbers and texts in sequence from bytes it does not own. The position never passes the
// end, so the subtraction in each length check cannot wrap around.
class Reader {
 public:
  explicit Reader(std::string_view b) : m_B(b) {}
  bool U32(uint32_t &v) {
    if (m_B.size() - m_Pos < 4) return false;
    v = Get32(Bytes() + m_Pos);
    m_Pos += 4;
    return true;
  }
  bool U64(uint64_t &v) {
    if (m_B.size() - m_Pos < 8) return false;
    v = Get64(Bytes() + m_Pos);
    m_Pos += 8;
    return true;
  }
  bool Text(std::u16string &s) {
    uint32_t n;
    // Compares in units by halving the rest, since doubling a large n could overflow. With 7 bytes
    // left, 3 units fit and a count of 4 is refused, before any memory is set aside for it.
    if (!U32(n) || (m_B.size() - m_Pos) / 2 < n) return false;
    s.resize(n);
    for (uint32_t i = 0; i < n; ++i) s[i] = Get16(Bytes() + m_Pos + 2 * i);
    m_Pos += 2 * size_t(n);
    return true;
  }
  bool AtEnd() const { return m_Pos == m_B.size(); }

 private:
  const BYTE *Bytes() const { return reinterpret_cast<const BYTE *>(m_B.data()); }

  std::string_view m_B;
  size_t m_Pos = 0;
};

bool Parse(const std::string &bytes, Table &t) {
  t = Table();
  // An empty file counts as an empty table. After a false result the table may be partly filled
  // and must not be used.
  if (bytes.empty()) return true;
  // The least possible size is that of an empty table: 8 bytes of magic plus 16 for the next id,
  // the count and the checksum.
  if (bytes.size() < sizeof kMagic + 16 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    return false;
  size_t body = bytes.size() - 4;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(bytes.data()), uInt(body));
  Reader tail(std::string_view(bytes).substr(body));
  uint32_t stored;
  if (!tail.U32(stored) || stored != uint32_t(crc)) return false;
  // The reader sees the body without magic and checksum, so AtEnd at the close also refuses bytes
  // left over after the last service.
  Reader r(std::string_view(bytes.data() + sizeof kMagic, body - sizeof kMagic));
  uint32_t count;
  if (!r.U64(t.nextId) || !r.U32(count)) return false;
  // The count is not used to reserve memory; one that is too large fails at the first read past
  // the end.
  for (uint32_t i = 0; i < count; ++i) {
    Service s;
    uint32_t marked;
    if (!r.U64(s.id) || !r.U32(s.type) || !r.U32(s.start) || !r.U32(s.errorControl) ||
        !r.U32(s.tag) || !r.U32(s.state) || !r.U32(s.exitCode) || !r.U32(marked))
      return false;
    s.marked = marked != 0;
    if (!r.Text(s.name) || !r.Text(s.display) || !r.Text(s.binaryPath) || !r.Text(s.group) ||
        !r.Text(s.dependencies) || !r.Text(s.account))
      return false;
    t.services.push_back(std::move(s));
  }
  return r.AtEnd();
}

// ---------------------------------------------------------------------------------------------
// Process state

constexpr uint32_t kManagerMagic = 0x4D435353;  // "SSCM"
// Differs from the manager's value so that Lookup refuses a manager handle where a service handle
// is needed, and the other way round.
constexpr uint32_t kServiceMagic = 0x56435353;  // "SSCV"

// The object behind an SC_HANDLE. It stores keys and an id instead of pointers because the local
// table is read anew for each call and a remote computer may be gone by then. The access rights
// are fixed when the handle is opened.
struct ScObject {
  uint32_t magic = 0;
  std::u16string machine;  // folded remote name; empty for the local computer
  DWORD access = 0;
  uint64_t serviceId = 0;  // services only
};

struct Remote {
  std::u16string name;
  // Not owned: whoever registers the machine must keep it alive until it is unregistered or the
  // controls are reset.
  RemoteMachine *control = nullptr;
  Table table;
};

constexpr size_t kKeptStartRequests = 64;

// The object behind a device handle. The key is kept beside the pointer so that closing can tell
// whether that device is still registered.
struct DeviceObject {
  std::u16string key;
  FakeDevice *device = nullptr;
  bool exclusive = false;
};

// All state of this layer, guarded by the mutex. The mutex is not recursive, so a function that
// holds it must not call a public function here that takes it again.
struct State {
  std::mutex mutex;
  std::set<ScObject *> handles;
  std::map<std::u16string, Remote> remotes;  // by folded name
  // Keyed by computer and folded service name. An empty computer is the local one, and an empty
  // service name holds the behaviour for services without one of their own.
  std::map<std::pair<std::u16string, std::u16string>, ServiceBehavior> behaviors;
  std::map<std::pair<std::u16string, std::u16string>, std::vector<std::vector<std::u16string>>>
      starts;  // at most kKeptStartRequests for each service
  std::map<std::u16string, std::u16string> connections;  // folded remote name -> user
  std::map<std::u16string, FakeDevice *> devices;        // folded device name
  std::set<DeviceObject *> deviceHandles;
  std::string folder;  // empty until first use
};

// Allocated once and never destroyed, so calls made while static objects are being torn down at
// exit still find it.
State &S() {
  static State *state = new State();
  return *state;
}

std::string DefaultFolder() { return StoreFolder("CUSTREL_SERVICES_DIR", "services"); }

// Worked out at first use and then kept, so a changed environment has no effect until
// ResetServiceControls clears it. The caller holds the mutex.
const std::string &Folder() {
  State &st = S();
  if (st.folder.empty()) st.folder = DefaultFolder();
  return st.folder;
}

// One call's hold on a computer's table: for the local computer, the lock file is held from the
// start to the end of the call and the table is read from its file.
class TableAccess {
 public:
  explicit TableAccess(const std::u16string &machine) : m_Machine(machine) {
    // A remote table is used in place, and the mutex alone protects it. A handle can outlive its
    // computer's registration; the failed lookup then reports the computer as unavailable.
    if (!machine.empty()) {
      auto it = S().remotes.find(machine);
      if (it == S().remotes.end()) {
        m_Status = ERROR_RPC_S_SERVER_UNAVAILABLE;
        return;
      }
      m_Table = &it->second.table;
      return;
    }
    m_Table = &m_Local;
    const std::string &folder = Folder();
    m_Status = MakePrivateFolders(folder);
    if (m_Status != ERROR_SUCCESS) return;
    // The lock has to be held before the file is read: otherwise another process could replace the
    // table between this read and the Commit, and its change would be lost.
    m_LockFd = OpenLockFile(folder + "/services.lock", &m_Status);
    if (m_LockFd < 0) return;
    m_Status = LockExclusive(m_LockFd);
    if (m_Status != ERROR_SUCCESS) return;
    std::string bytes;
    int fd = open((folder + "/services.tbl").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // A file that does not exist yet means an empty table, not an error.
      if (errno != ENOENT) m_Status = Win32ErrorFromErrno(errno);
      return;
    }
    if (int e = ReadToEnd(fd, bytes); e != 0) m_Status = Win32ErrorFromErrno(e);
    close(fd);
    // The error status makes the callers stop before a Commit, so a file that cannot be understood
    // is not overwritten with an empty table.
    if (m_Status == ERROR_SUCCESS && !Parse(bytes, m_Local)) m_Status = ERROR_INVALID_DATA;
  }
  ~TableAccess() {
    if (m_LockFd >= 0) close(m_LockFd);  // releases the lock
  }
  TableAccess(const TableAccess &) = delete;
  TableAccess &operator=(const TableAccess &) = delete;

  DWORD status() const { return m_Status; }
  // Valid only after status() gave ERROR_SUCCESS; for an unknown remote computer there is no table
  // behind the pointer.
  Table &table() { return *m_Table; }

  // Writes the local table to a new file renamed over the old one.
  DWORD Commit() {
    // Changes to a remote table are already in force in memory. For the local one, a call that
    // returns without a Commit leaves the file as it was.
    if (!m_Machine.empty()) return ERROR_SUCCESS;
    const std::string &folder = Folder();
    std::string path = folder + "/services.tbl";
    return ReplaceFileWith(path, folder, Serialize(m_Local));
  }

 private:
  std::u16string m_Machine;
  Table m_Local;
  Table *m_Table = nullptr;
  int m_LockFd = -1;
  DWORD m_Status = ERROR_SUCCESS;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

template <class T>
T *FailNull(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Membership in the set is tested before the object is touched, so a closed or foreign handle is
// never dereferenced.
ScObject *Lookup(SC_HANDLE handle, uint32_t magic) {
  auto *object = reinterpret_cast<ScObject *>(handle);
  if (!object || !S().handles.count(object) || object->magic != magic) return nullptr;
  return object;
}

// Turns generic rights into specific ones and drops unknown bits. GENERIC_READ alone allows
// enumeration but lacks SC_MANAGER_CREATE_SERVICE, so CreateServiceW answers ERROR_ACCESS_DENIED
// for such a handle.
DWORD MapManagerAccess(DWORD access) {
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) return SC_MANAGER_ALL_ACCESS;
  DWORD out = access & SC_MANAGER_ALL_ACCESS;
  if (access & GENERIC_READ)
    out |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & GENERIC_WRITE)
    out |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) out |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  return out;
}

// The same mapping for services: GENERIC_READ lets a handle query status and configuration, while
// StartServiceW needs SERVICE_START, from GENERIC_EXECUTE or asked for directly.
DWORD MapServiceAccess(DWORD access) {
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) return SERVICE_ALL_ACCESS;
  DWORD out = access & SERVICE_ALL_ACCESS;
  if (access & GENERIC_READ)
    out |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
           SERVICE_ENUMERATE_DEPENDENTS;
  if (access & GENERIC_WRITE) out |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    out |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
           SERVICE_USER_DEFINED_CONTROL;
  return out;
}

// Allows 1 to 256 characters without slashes. The counter is still 255 at the 256th character and
// reaches 256 at the 257th, which is refused.
bool ValidName(const char16_t *name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const char16_t *p = name; *p; ++p, ++n)
    if (*p == u'/' || *p == u'\\' || n >= 256) return false;
  return true;
}

bool IsDriverType(DWORD type) { return (type & SERVICE_DRIVER) != 0; }

// Removes the interactive flag and then asks for exactly one known type, so a combination such as
// own process with shared process fails. The flag itself is not accepted for drivers.
bool ValidType(DWORD type) {
  DWORD base = type & ~SERVICE_INTERACTIVE_PROCESS;
  bool known = base == SERVICE_KERNEL_DRIVER || base == SERVICE_FILE_SYSTEM_DRIVER ||
               base == SERVICE_WIN32_OWN_PROCESS || base == SERVICE_WIN32_SHARE_PROCESS;
  if (!known) return false;
  return !(type & SERVICE_INTERACTIVE_PROCESS) || !IsDriverType(base);
}

// Boot and system start are for drivers only. The first test relies on SERVICE_DISABLED being the
// highest start value.
bool ValidStart(DWORD type, DWORD start) {
  if (start > SERVICE_DISABLED) return false;
  if ((start == SERVICE_BOOT_START || start == SERVICE_SYSTEM_START) && !IsDriverType(type))
    return false;
  return true;
}

// Another service whose name or display name is the display name given.
bool DisplayTaken(Table &t, const std::u16string &display, uint64_t self) {
  // Services marked for deletion count too, as they hold their names until removed. A self of 0
  // matches no service, so a new service is compared with all of them.
  for (const auto &s : t.services)
    if (s.id != self && (EqualNoCase(s.display, display) || EqualNoCase(s.name, display)))
      return true;
  return false;
}

// Stop is the one control announced, and only while the service runs; a paused or pending service
// announces none.
DWORD AcceptedControls(const Service &s) {
  return s.state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

// Accepts null and then does nothing. The wait hint of 2000 ms is given in the four pending states
// and is 0 otherwise.
void FillStatus(const Service &s, SERVICE_STATUS *status) {
  if (!status) return;
  status->dwServiceType = s.type;
  status->dwCurrentState = s.state;
  status->dwControlsAccepted = AcceptedControls(s);
  status->dwWin32ExitCode = s.exitCode;
  status->dwServiceSpecificExitCode = 0;
  status->dwCheckPoint = 0;
  bool pending = s.state == SERVICE_START_PENDING || s.state == SERVICE_STOP_PENDING ||
                 s.state == SERVICE_CONTINUE_PENDING || s.state == SERVICE_PAUSE_PENDING;
  status->dwWaitHint = pending ? 2000 : 0;
}

// The states run without a gap from stopped to paused. A behaviour's answer outside that range is
// not stored: a start then counts as running, and a query keeps the stored state.
bool ValidState(DWORD state) { return state >= SERVICE_STOPPED && state <= SERVICE_PAUSED; }

// A behaviour for the service itself wins over the computer's general one, which is stored under
// an empty name. The pointer leads into the map and holds only while the mutex is held.
ServiceBehavior *BehaviorOf(const std::u16string &machine, const Service &s) {
  auto it = S().behaviors.find({machine, UpperCased(s.name)});
  if (it == S().behaviors.end()) it = S().behaviors.find({machine, std::u16string()});
  return it == S().behaviors.end() ? nullptr : &it->second;
}

// Copies the fields, so a behaviour works on its own request and not on the table. The caller adds
// the arguments or the control code.
ServiceRequest RequestFor(ServiceRequest::Kind kind, const Service &s) {
  ServiceRequest request;
  request.kind = kind;
  request.state = s.state;
  request.name = s.name;
  request.binaryPath = s.binaryPath;
  return request;
}

// Resolves a handle to its service inside an open table, checking the rights the call needs.
class ServiceCall {
 public:
  // The handle and its rights are checked before the table is opened, so a refused call does not
  // wait for the lock file. The table access, and with it the lock, lives as long as this object.
  ServiceCall(SC_HANDLE handle, DWORD needed) {
    m_Object = Lookup(handle, kServiceMagic);
    if (!m_Object) {
      m_Error = ERROR_INVALID_HANDLE;
      return;
    }
    // Each needed bit must be present; having one of several is not enough.
    if ((m_Object->access & needed) != needed) {
      m_Error = ERROR_ACCESS_DENIED;
      return;
    }
    m_Access = std::make_unique<TableAccess>(m_Object->machine);
    if (m_Access->status() != ERROR_SUCCESS) {
      m_Error = m_Access->status();
      return;
    }
    // The service may have been removed since the handle was opened, also by another process, so a
    // missing id is an ordinary error. Use service() only when error() is ERROR_SUCCESS.
    m_Service = m_Access->table().FindId(m_Object->serviceId);
    if (!m_Service) m_Error = ERROR_SERVICE_DOES_NOT_EXIST;
  }
  DWORD error() const { return m_Error; }
  Service &service() { return *m_Service; }
  const std::u16string &machine() const { return m_Object->machine; }
  Table &table() { return m_Access->table(); }
  DWORD Commit() { return m_Access->Commit(); }

 private:
  ScObject *m_Object = nullptr;
  std::unique_ptr<TableAccess> m_Access;
  Service *m_Service = nullptr;
  DWORD m_Error = ERROR_SUCCESS;
};

// Makes "\\HOST" and "HOST" the same name; null becomes the empty name, which means the local
// computer.
std::u16string StripLeadingSlashes(const char16_t *machine) {
  std::u16string m = Text(machine);
  size_t i = 0;
  while (i < m.size() && (m[i] == u'\\' || m[i] == u'/')) ++i;
  return m.substr(i);
}

bool IsLocalName(const std::u16string &name) {
  if (name.empty() || name == u"." || EqualNoCase(name, u"localhost")) return true;
  for (int format :
       {kComputerNameNetBIOS, kComputerNameDnsHostname, kComputerNameDnsFullyQualified}) {
    char16_t buffer[256];
    DWORD size = 256;
    // The last error is put back after each attempt, so a name form that the system cannot supply
    // does not disturb what the caller sees.
    DWORD saved = GetLastError();
    BOOL ok = GetComputerNameExW(format, buffer, &size);
    SetLastError(saved);
    if (ok && EqualNoCase(name, std::u16string_view(buffer, size))) return true;
  }
  return false;
}

// "\\computer\share" split; false when the name is not of that form.
bool SplitRemoteName(const std::u16string &remote, std::u16string &computer,
                     std::u16string &share) {
  auto sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
  // "\\HOST\IPC$" gives "HOST" and "IPC$". "\\HOST" has no share and fails; separators after the
  // share are accepted, but a further path part is not.
  if (remote.size() < 2 || !sep(remote[0]) || !sep(remote[1])) return false;
  size_t i = 2;
  size_t j = i;
  while (j < remote.size() && !sep(remote[j])) ++j;
  if (j == i || j >= remote.size()) return false;
  computer = remote.substr(i, j - i);
  size_t k = j + 1;
  size_t e = k;
  while (e < remote.size() && !sep(remote[e])) ++e;
  share = remote.substr(k, e - k);
  if (share.empty()) return false;
  for (size_t x = e; x < remote.size(); ++x)
    if (!sep(remote[x])) return false;  // a path below the share
  return true;
}

std::u16string ConnectionKey(const std::u16string &computer, const std::u16string &share) {
  // Gives one folded spelling with backslashes, such as "\\HOST\IPC$". Opening a manager and
  // connecting build their keys here, so they meet on the same entry.
  return UpperCased(u"\\\\" + computer + u"\\" + share);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Service control manager

SC_HANDLE OpenSCManagerW(const char16_t *machine, const char16_t *database, DWORD access) {
  std::lock_guard<std::mutex> guard(S().mutex);
  if (database && !EqualNoCase(database, u"ServicesActive"))
    return FailNull<SC_HANDLE__>(ERROR_DATABASE_DOES_NOT_EXIST);
  std::u16string name = StripLeadingSlashes(machine);
  std::u16string key;
  // Registered computers are looked up before local names, so a registration under this machine's
  // own name takes precedence.
  auto it = S().remotes.find(UpperCased(name));
  if (!name.empty() && it != S().remotes.end()) {
    RemoteMachine *control = it->second.control;
    std::u16string conn = ConnectionKey(it->second.name, u"IPC$");
    // As on Windows, the manager needs a session first: a connection to the computer's IPC$ share,
    // unless the machine accepts the caller's own credentials.
    if (!control->acceptsCallerCredentials && !S().connections.count(conn))
      return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
    key = it->first;
  } else if (!IsLocalName(name)) {
    return FailNull<SC_HANDLE__>(ERROR_RPC_S_SERVER_UNAVAILABLE);
  }
  auto *object = new ScObject();
  object->magic = kManagerMagic;
  object->machine = key;
  // The right to connect is always added, even when the caller asked for nothing.
  object->access = MapManagerAccess(access) | SC_MANAGER_CONNECT;
  S().handles.insert(object);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(object);
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, const char16_t *name, const char16_t *displayName,
                         DWORD access, DWORD serviceType, DWORD startType, DWORD errorControl,
                         const char16_t *binaryPath, const char16_t *loadOrderGroup, DWORD *tagId,
                         const char16_t *dependencies, const char16_t *account, const char16_t *) {
  std::lock_guard<std::mutex> guard(S().mutex);
  ScObject *m = Lookup(manager, kManagerMagic);
  if (!m) return FailNull<SC_HANDLE__>(ERROR_INVALID_HANDLE);
  if (!(m->access & SC_MANAGER_CREATE_SERVICE)) return FailNull<SC_HANDLE__>(ERROR_ACCESS_DENIED);
  if (!ValidName(name)) return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
  // A missing or empty display name falls back to the service name.
  std::u16string display = displayName && *displayName ? displayName : name;
  if (display.size() > 256) return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
  if (!ValidType(serviceType) || !ValidStart(serviceType, startType) ||
      errorControl > SERVICE_ERROR_CRITICAL || !binaryPath || !*binaryPath)
    return FailNull<SC_HANDLE__>(ERROR_INVALID_PARAMETER);
  // The table stays locked from here to the return, so no other process can create the same name
  // between the check and the write.
  TableAccess m_Access(m->machine);
  if (m_Access.status() != ERROR_SUCCESS) return FailNull<SC_HANDLE__>(m_Access.status());
  Table &t = m_Access.table();
  // A service marked for deletion keeps its name until it is removed, and the separate error tells
  // the caller to wait rather than to pick another name.
  if (Service *old = t.Find(name))
    return FailNull<SC_HANDLE__>(old->marked ? ERROR_SERVICE_MARKED_FOR_DELETE
                                             : ERROR_SERVICE_EXISTS);
  if (DisplayTaken(t, display, 0)) return FailNull<SC_HANDLE__>(ERROR_DUPLICATE_SERVICE_NAME);
  Service s;
  // The counter is stored with the table, so an id freed by a deletion is not given to a later
  // service, and an old handle cannot come to mean a new one.
  s.id = t.nextId++;
  s.name = name;
  s.display = display;
  s.binaryPath = binaryPath;
  s.group = Text(loadOrderGroup);
  s.dependencies = MultiText(dependencies);
  s.account =
      account && *account ? Text(account) : (IsDriverType(serviceType) ? u"" : u"LocalSystem");
  s.type = serviceType;
  s.start = startType;
  s.errorControl = errorControl;
  // The id is kept by value because the move and the sort below leave no usable reference to the
  // entry.
  uint64_t id = s.id;
  t.services.push_back(std::move(s));
  t.Sort();
  DWORD st = m_Access.Commit();
  if (st != ERROR_SUCCESS) return FailNull<SC_HANDLE__>(st);
  // No load-order tags are handed out here, so the answer is 0.
  if (tagId) *tagId = 0;
  auto *object = new ScObject();
  object->magic = kServiceMagic;
  object->machine = m->machine;
  object->access = MapServiceAccess(access);
  object->serviceId = id;
  S().handles.insert(object);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(object);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, const char16_t *name, DWORD access) {
  std::lock_guard<std::mutex> guard(S().mutex);
  ScObject *m = Lookup(manager, kManagerMagic);
  if (!m) return FailNull<SC_HANDLE__>(ERROR_INVALID_HANDLE);
  if (!ValidName(name)) return FailNull<SC_HANDLE__>(ERROR_INVALID_NAME);
  TableAccess m_Access(m->machine);
  if (m_Access.status() != ERROR_SUCCESS) return FailNull<SC_HANDLE__>(m_Access.status());
  // A service marked for deletion can still be opened, and the new handle then delays its removal.
  Service *s = m_Access.table().Find(name);
  if (!s) return FailNull<SC_HANDLE__>(ERROR_SERVICE_DOES_NOT_EXIST);
  auto *object = new ScObject();
  object->magic = kServiceMagic;
  object->machine = m->machine;
  object->access = MapServiceAccess(access);
  object->serviceId = s->id;
  S().handles.insert(object);
  SetLastError(ERROR_SUCCESS);
  return reinterpret_cast<SC_HANDLE>(object);
}

BOOL StartServiceW(SC_HANDLE service, DWORD argc, const char16_t **argv) {
  std::lock_guard<std::mutex> guard(S().mutex);
  ServiceCall call(service, SERVICE_START);
  if (call.error()) return Fail(call.error());
  if (argc && !argv) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::u16string> args;
  for (DWORD i = 0; i < argc; ++i) {
    if (!argv[i]) return Fail(ERROR_INVALID_PARAMETER);
    args.emplace_back(argv[i]);
  }
  Service &s = call.service();
  if (s.marked) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (s.start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  // Just a stopped service can be started; pending and paused ones also answer as already running.
  if (s.state != SERVICE_STOPPED) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  // Only the latest starts of each service are kept for a look by tests: a host that runs for
  // months must not grow them without end.
  auto &starts = S().starts[{call.machine(), UpperCased(s.name)}];
  // Room is made before the new entry goes in: with 64 kept, the oldest is dropped and the count
  // stays at 64.
  if (starts.size() >= kKeptStartRequests) starts.erase(starts.begin());
  // Recorded before the outcome is known, so failed starts appear in StartRequests too.
  starts.push_back(args);
  DWORD state;
  if (ServiceBehavior *b = BehaviorOf(call.machine(), s)) {
    ServiceRequest request = RequestFor(ServiceRequest::Start, s);
    request.arguments = args;
    ServiceAnswer answer = (*b)(request);
    if (answer.error) {
      // A refused start leaves the service stopped but keeps the reason for a later status query.
      // The start error is returned whatever the result of this write.
      s.exitCode = answer.error;
      call.Commit();
      return Fail(answer.error);
    }
    state = ValidState(answer.state) ? answer.state : SERVICE_RUNNING;
  } else if (IsDriverType(s.type)) {
    // No kernel stands behind a driver here; only a driver of our own runs, in user space.
    DWORD error = 0;
    // Each result has its own answer: a file that is no driver image of ours is unsupported, a
    // failed start passes on its own error, and only a started driver moves the service to
    // running.
    switch (StartUserDriver(s.name, s.binaryPath, Folder(), &error)) {
      case UserDriverStart::NotAnImage: return Fail(ERROR_NOT_SUPPORTED);
      case UserDriverStart::Failed: return Fail(error);
      case UserDriverStart::Started: break;
    }
    state = SERVICE_RUNNING;
  } else {
    // Without a behaviour no process is started for a Win32 service; the state is merely recorded
    // as running.
    state = SERVICE_RUNNING;
  }
  s.state = state;
  s.exitCode = 0;
  DWORD st = call.Commit();
  if (st != ERROR_SUCCESS) return Fail(st);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status) {
  std::lock_guard<std::mutex> guard(S().mutex);
  // Each control needs its own right on the handle. Codes 128 to 255 are user-defined; any other
  // unknown code is refused before the handle is looked at.
  DWORD needed;
  switch (control) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
    default:
      if (control >= 128 && control <= 255) {
        needed = SERVICE_USER_DEFINED_CONTROL;
        break;
      }
      return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  ServiceCall call(service, needed);
  if (call.error()) return Fail(call.error());
  Service &s = call.service();
  // Filled before the state checks, so the caller also gets the stored status along with errors
  // such as ERROR_SERVICE_NOT_ACTIVE.
  FillStatus(s, status);
  if (s.state == SERVICE_STOPPED) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  // Answers from the stored state without asking a behaviour; QueryServiceStatus is the call that
  // refreshes it.
  if (control == SERVICE_CONTROL_INTERROGATE) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  ServiceBehavior *b = BehaviorOf(call.machine(), s);
  // With no behaviour to interpret it, nothing but a stop has a meaning.
  if (!b && control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  if (s.state != SERVICE_RUNNING && s.state != SERVICE_PAUSED)
    return Fail(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  DWORD state = SERVICE_STOPPED;
  if (!b && control == SERVICE_CONTROL_STOP && call.machine().empty() && StopUserDriver(s.name)) {
    DWORD exitCode = 0;
    // A driver may need time to end. Until it has, the service is stop pending, and a later
    // QueryServiceStatus moves it to stopped.
    state = IsUserDriverRunning(s.name, &exitCode) ? SERVICE_STOP_PENDING : SERVICE_STOPPED;
  }
  if (b) {
    ServiceRequest request = RequestFor(ServiceRequest::Control, s);
    request.control = control;
    ServiceAnswer answer = (*b)(request);
    if (answer.error) return Fail(answer.error);
    if (ValidState(answer.state)) state = answer.state;
  }
  s.state = state;
  if (state == SERVICE_STOPPED) s.exitCode = 0;
  DWORD st = call.Commit();
  if (st != ERROR_SUCCESS) return Fail(st);
  // Filled a second time so that the caller sees the state after the control, not the one before
  // it.
  FillStatus(s, status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS *status) {
  std::lock_guard<std::mutex> guard(S().mutex);
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  ServiceCall call(service, SERVICE_QUERY_STATUS);
  if (call.error()) return Fail(call.error());
  Service &s = call.service();
  if (ServiceBehavior *b = BehaviorOf(call.machine(), s)) {
    ServiceRequest request = RequestFor(ServiceRequest::Query, s);
    ServiceAnswer answer = (*b)(request);
    if (answer.error) return Fail(answer.error);
    // The table is written only when the state really changed, so repeated polling does not
    // replace the file each time.
    if (ValidState(answer.state) && answer.state != s.state) {
      s.state = answer.state;
      DWORD st = call.Commit();
      if (st != ERROR_SUCCESS) return Fail(st);
    }
  } else if (call.machine().empty() && s.state != SERVICE_STOPPED && HasUserDriver(s.name)) {
    DWORD exitCode = 0;
    // Notices a driver that ended by itself or after a pending stop, and stores its exit code.
    // When HasUserDriver does not know the service, the stored state stands.
    if (!IsUserDriverRunning(s.name, &exitCode)) {
      s.state = SERVICE_STOPPED;
      s.exitCode = exitCode;
      DWORD st = call.Commit();
      if (st != ERROR_SUCCESS) return Fail(st);
    }
  }
  FillStatus(s, status);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW *config, DWORD bufferSize,
                         DWORD *bytesNeeded) {
  std::lock_guard<std::mutex> guard(S().mutex);
  if (!bytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
  ServiceCall call(service, SERVICE_QUERY_CONFIG);
  if (call.error()) return Fail(call.error());
  const Service &s = call.service();
  // Adds the empty name that ends the list: the stored A,0 becomes A,0,0. The copy below also
  // takes the string's own zero, as it does for the other texts.
  const std::u16string deps = s.dependencies + u'\0';
  const std::u16string *texts[] = {&s.binaryPath, &s.group, &deps, &s.account, &s.display};
  size_t need = sizeof(QUERY_SERVICE_CONFIGW);
  // Each text needs its characters and a zero, two bytes apiece: "a.exe" takes (5 + 1) * 2 = 12
  // bytes.
  for (const auto *t : texts) need += (t->size() + 1) * sizeof(char16_t);
  *bytesNeeded = DWORD(need);
  // The needed size has been reported by now, so a caller can ask with no buffer first and repeat
  // the call with one that is large enough.
  if (!config || bufferSize < need) return Fail(ERROR_INSUFFICIENT_BUFFER);
  auto *base = reinterpret_cast<BYTE *>(config);
  size_t off = sizeof(QUERY_SERVICE_CONFIGW);
  char16_t *ptrs[5];
  // The texts follow the structure without gaps, in the order of the array, and the pointers lead
  // into the caller's own buffer. The indexes used below depend on that order.
  for (int i = 0; i < 5; ++i) {
    ptrs[i] = reinterpret_cast<char16_t *>(base + off);
    size_t bytes = (texts[i]->size() + 1) * sizeof(char16_t);
    std::memcpy(base + off, texts[i]->c_str(), bytes);
    off += bytes;
  }
  QUERY_SERVICE_CONFIGW c{};
  c.dwServiceType = s.type;
  c.dwStartType = s.start;
  c.dwErrorControl = s.errorControl;
  c.lpBinaryPathName = ptrs[0];
  c.lpLoadOrderGroup = ptrs[1];
  c.dwTagId = s.tag;
  c.lpDependencies = ptrs[2];
  c.lpServiceStartName = ptrs[3];
  c.lpDisplayName = ptrs[4];
  std::memcpy(base, &c, sizeof c);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char16_t *binaryPath, const char16_t *loadOrderGroup, DWORD *tagId,
                          const char16_t *dependencies, const char16_t *account, const char16_t *,
                          const char16_t *displayName) {
  std::lock_guard<std::mutex> guard(S().mutex);
  ServiceCall call(service, SERVICE_CHANGE_CONFIG);
  if (call.error()) return Fail(call.error());
  Service &s = call.service();
  if (s.marked) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // The new values are gathered and checked before the first one is stored. A remote table is
  // changed in place, so a refusal half way would leave it partly changed.
  DWORD type = serviceType == SERVICE_NO_CHANGE ? s.type : serviceType;
  DWORD start = startType == SERVICE_NO_CHANGE ? s.start : startType;
  DWORD errors = errorControl == SERVICE_NO_CHANGE ? s.errorControl : errorControl;
  // Type and start are checked as the pair that would result: turning a boot-start driver into a
  // Win32 service while leaving the start type unchanged is refused.
  if (!ValidType(type) || !ValidStart(type, start) || errors > SERVICE_ERROR_CRITICAL ||
      (binaryPath && !*binaryPath))
    return Fail(ERROR_INVALID_PARAMETER);
  if (displayName && *displayName) {
    std::u16string d = displayName;
    if (d.size() > 256) return Fail(ERROR_INVALID_NAME);
    // The service's own id is left out of the comparison, so setting its present display name
    // again is no conflict.
    if (DisplayTaken(call.table(), d, s.id)) return Fail(ERROR_DUPLICATE_SERVICE_NAME);
    s.display = d;
  }
  s.type = type;
  s.start = start;
  s.errorControl = errors;
  // Null leaves a text as it is. An empty group, dependency list or account is stored and so
  // clears the old one, while an empty binary path was refused above.
  if (binaryPath) s.binaryPath = binaryPath;
  if (loadOrderGroup) s.group = loadOrderGroup;
  if (dependencies) s.dependencies = MultiText(dependencies);
  if (account) s.account = account;
  DWORD st = call.Commit();
  if (st != ERROR_SUCCESS) return Fail(st);
  if (tagId) *tagId = s.tag;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL EnumServicesStatusW(SC_HANDLE manager, DWORD serviceType, DWORD serviceState,
                         ENUM_SERVICE_STATUSW *services, DWORD bufferSize, DWORD *bytesNeeded,
                         DWORD *servicesReturned, DWORD *resumeHandle) {
  std::lock_guard<std::mutex> guard(S().mutex);
  ScObject *m = Lookup(manager, kManagerMagic);
  if (!m) return Fail(ERROR_INVALID_HANDLE);
  if (!(m->access & SC_MANAGER_ENUMERATE_SERVICE)) return Fail(ERROR_ACCESS_DENIED);
  // A null buffer is allowed with size 0, which is how a caller asks for the size. At least one
  // driver or Win32 type bit must be set.
  if (!bytesNeeded || !servicesReturned || (bufferSize && !services) ||
      (serviceType & ~SERVICE_TYPE_ALL) || !(serviceType & (SERVICE_DRIVER | SERVICE_WIN32)) ||
      serviceState < SERVICE_ACTIVE || serviceState > SERVICE_STATE_ALL)
    return Fail(ERROR_INVALID_PARAMETER);
  TableAccess access(m->machine);
  if (access.status() != ERROR_SUCCESS) return Fail(access.status());
  std::vector<const Service *> list;
  for (const auto &s : access.table().services) {
    // Services marked for deletion are left out. The extra mask keeps the interactive flag from
    // selecting a service by itself.
    if (s.marked || !(s.type & serviceType & (SERVICE_DRIVER | SERVICE_WIN32))) continue;
    bool active = s.state != SERVICE_STOPPED;
    if ((active && !(serviceState & SERVICE_ACTIVE)) ||
        (!active && !(serviceState & SERVICE_INACTIVE)))
      continue;
    list.push_back(&s);
  }
  auto entryBytes = [](const Service *s) {
    return sizeof(ENUM_SERVICE_STATUSW) + (s->name.size() + 1 + s->display.size() + 1) * 2;
  };
  // The resume value is an index into the filtered list, so it fits only a repeat of the same
  // query. One past the end is cut back and gives an empty result.
  size_t first = resumeHandle ? *resumeHandle : 0;
  if (first > list.size()) first = list.size();
  auto *base = reinterpret_cast<BYTE *>(services);
  size_t entriesEnd = 0;
  size_t textStart = bufferSize & ~size_t(1);  // texts grow down from the end, 2-byte aligned
  size_t i = first;
  for (; i < list.size(); ++i) {
    const Service *s = list[i];
    size_t nameBytes = (s->name.size() + 1) * 2;
    size_t displayBytes = (s->display.size() + 1) * 2;
    // Entries grow from the front and texts from the back, and filling stops before they meet. In
    // a buffer of 100 bytes, a first service "Ab" shown as "Cd" puts its texts at 94 and 88.
    if (entriesEnd + sizeof(ENUM_SERVICE_STATUSW) + nameBytes + displayBytes > textStart) break;
    textStart -= nameBytes;
    std::memcpy(base + textStart, s->name.c_str(), nameBytes);
    char16_t *namePtr = reinterpret_cast<char16_t *>(base + textStart);
    textStart -= displayBytes;
    std::memcpy(base + textStart, s->display.c_str(), displayBytes);
    char16_t *displayPtr = reinterpret_cast<char16_t *>(base + textStart);
    ENUM_SERVICE_STATUSW e{};
    e.lpServiceName = namePtr;
    e.lpDisplayName = displayPtr;
    FillStatus(*s, &e.ServiceStatus);
    std::memcpy(base + entriesEnd, &e, sizeof e);
    entriesEnd += sizeof(ENUM_SERVICE_STATUSW);
  }
  *servicesReturned = DWORD(i - first);
  if (i < list.size()) {
    // Counts what is still to come, not the whole list. With 5 matches of which 3 fit, the caller
    // gets 3 entries, the bytes for the other 2 and a resume index of 3.
    size_t rest = 0;
    for (size_t k = i; k < list.size(); ++k) rest += entryBytes(list[k]);
    *bytesNeeded = DWORD(rest);
    if (resumeHandle) *resumeHandle = DWORD(i);
    return Fail(ERROR_MORE_DATA);
  }
  *bytesNeeded = 0;
  if (resumeHandle) *resumeHandle = 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeleteService(SC_HANDLE service) {
  std::lock_guard<std::mutex> guard(S().mutex);
  ServiceCall call(service, DELETE);
  if (call.error()) return Fail(call.error());
  Service &s = call.service();
  if (s.marked) return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // Merely marks the entry. The call needs an open handle, so a close always follows, and
  // CloseServiceHandle does the removal once the last handle goes.
  s.marked = true;
  DWORD st = call.Commit();
  if (st != ERROR_SUCCESS) return Fail(st);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  std::lock_guard<std::mutex> guard(S().mutex);
  auto *object = reinterpret_cast<ScObject *>(handle);
  if (!object || !S().handles.count(object)) return Fail(ERROR_INVALID_HANDLE);
  // Taken out of the set first, so the search below for other handles does not find this one. The
  // unique_ptr then frees the object on each way out.
  S().handles.erase(object);
  std::unique_ptr<ScObject> owned(object);
  if (object->magic != kServiceMagic) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  for (ScObject *other : S().handles)
    if (other->magic == kServiceMagic && other->machine == object->machine &&
        other->serviceId == object->serviceId) {
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  // The last handle of a service marked for deletion takes it out of the table.
  TableAccess access(object->machine);
  if (access.status() == ERROR_SUCCESS) {
    auto &list = access.table().services;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Service &s) { return s.id == object->serviceId; });
    // The close succeeds even when the table cannot be opened or written; the entry then keeps its
    // mark.
    if (it != list.end() && it->marked) {
      list.erase(it);
      access.Commit();
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Network connections

DWORD WNetAddConnection2W(const NETRESOURCEW *resource, const char16_t *password,
                          const char16_t *user, DWORD) {
  std::lock_guard<std::mutex> guard(S().mutex);
  if (!resource || !resource->lpRemoteName) return ERROR_INVALID_PARAMETER;
  // Connections are made without a drive letter or other local name.
  if (resource->lpLocalName && *resource->lpLocalName) return ERROR_NOT_SUPPORTED;
  std::u16string computer, share;
  if (!SplitRemoteName(resource->lpRemoteName, computer, share)) return ERROR_BAD_NET_NAME;
  auto it = S().remotes.find(UpperCased(computer));
  if (it == S().remotes.end()) return ERROR_BAD_NETPATH;
  RemoteMachine *control = it->second.control;
  // Counts an attempt once the computer is known, whatever its outcome.
  ++control->connectCalls;
  if (!EqualNoCase(share, u"IPC$")) return ERROR_BAD_NET_NAME;
  // Each busy reply is used up by one attempt: with a value of 2, two calls get ERROR_BUSY and the
  // third goes on to the account check.
  if (control->busyReplies > 0) {
    --control->busyReplies;
    return ERROR_BUSY;
  }
  std::u16string who = Text(user);
  // A null user means the caller's own credentials. The account name is compared without regard to
  // case, the password exactly.
  if (user) {
    if (!EqualNoCase(who, control->user) || Text(password) != control->password)
      return ERROR_LOGON_FAILURE;
  } else if (!control->acceptsCallerCredentials) {
    return ERROR_LOGON_FAILURE;
  }
  std::u16string key = ConnectionKey(computer, share);
  auto conn = S().connections.find(key);
  if (conn != S().connections.end()) {
    // Connecting again as the same user succeeds without a second entry. A session made with the
    // caller's own credentials is kept under an empty user, so naming an account afterwards is a
    // conflict.
    return EqualNoCase(conn->second, who) ? NO_ERROR : ERROR_SESSION_CREDENTIAL_CONFLICT;
  }
  S().connections[key] = who;
  return NO_ERROR;
}

DWORD WNetCancelConnection2W(const char16_t *name, DWORD, BOOL) {
  std::lock_guard<std::mutex> guard(S().mutex);
  if (!name) return ERROR_INVALID_PARAMETER;
  std::u16string computer, share;
  // Counts the attempt even when no such connection exists. Manager handles that are already open
  // stay usable after a cancel.
  if (SplitRemoteName(name, computer, share)) {
    auto it = S().remotes.find(UpperCased(computer));
    if (it != S().remotes.end()) ++it->second.control->cancelCalls;
  }
  auto conn = S().connections.find(UpperCased(name));
  if (conn == S().connections.end()) return ERROR_NOT_CONNECTED;
  S().connections.erase(conn);
  return NO_ERROR;
}

// ---------------------------------------------------------------------------------------------
// Devices

HANDLE CreateDeviceFileW(const char16_t *path, DWORD, DWORD share, DWORD, DWORD) {
  std::lock_guard<std::mutex> guard(S().mutex);
  std::u16string p = Text(path);
  auto sep = [](char16_t c) { return c == u'\\' || c == u'/'; };
  // Requires the form "\\.\NAME"; the prefix takes four characters, so five is the least length.
  // "\\.\drv0" is looked up as "DRV0".
  if (p.size() < 5 || !sep(p[0]) || !sep(p[1]) || p[2] != u'.' || !sep(p[3])) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string key = UpperCased(p.substr(4));
  auto it = S().devices.find(key);
  if (it == S().devices.end()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A share mode of 0 asks for sole use: it fails while any handle on the device is open, and
  // while it is held, other opens fail.
  for (DeviceObject *d : S().deviceHandles)
    if (d->key == key && (d->exclusive || share == 0)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
  auto *object = new DeviceObject();
  object->key = key;
  object->device = it->second;
  object->exclusive = share == 0;
  S().deviceHandles.insert(object);
  ++it->second->opens;
  SetLastError(ERROR_SUCCESS);
  return object;
}

BOOL DeviceIoControlOnDevice(HANDLE device, DWORD code, void *input, DWORD inputSize, void *output,
                             DWORD outputSize, DWORD *bytesReturned, void *overlapped) {
  FakeDevice *fake = nullptr;
  {
    // The lock covers just the lookup of the handle. The device's control function runs without
    // it, so a slow one does not hold up other calls; the device must stay alive until it returns.
    std::lock_guard<std::mutex> guard(S().mutex);
    auto *object = static_cast<DeviceObject *>(device);
    if (!object || !S().deviceHandles.count(object)) return Fail(ERROR_INVALID_HANDLE);
    fake = object->device;
  }
  // Without an overlapped structure the caller must supply a place for the byte count; with one, a
  // local variable takes it.
  if (!bytesReturned && !overlapped) return Fail(ERROR_INVALID_PARAMETER);
  DWORD local = 0;
  DWORD *returned = bytesReturned ? bytesReturned : &local;
  *returned = 0;
  if (!fake->control) return Fail(ERROR_INVALID_FUNCTION);
  return fake->control(code, input, inputSize, output, outputSize, returned) ? TRUE : FALSE;
}

BOOL CloseDeviceHandle(HANDLE device) {
  std::lock_guard<std::mutex> guard(S().mutex);
  auto *object = static_cast<DeviceObject *>(device);
  if (!object || !S().deviceHandles.count(object)) return Fail(ERROR_INVALID_HANDLE);
  S().deviceHandles.erase(object);
  auto it = S().devices.find(object->key);
  // The close is counted only while the same device is still registered under the key. After that
  // the pointer may be out of date and is not touched.
  if (it != S().devices.end() && it->second == object->device) ++object->device->closes;
  delete object;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// Short names

DWORD GetShortPathNameW(const char16_t *longPath, char16_t *shortPath, DWORD size) {
  if (!longPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (GetFileAttributesW(longPath) == INVALID_ATTRIBUTES) {
    // Makes sure that a result of 0 always comes with an error code.
    if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  size_t n = std::char_traits<char16_t>::length(longPath);
  // The long path serves as its own short form. For a path of 10 characters, a size of 10 returns
  // the needed 11, zero included, and a size of 11 copies the text and returns 10.
  if (!shortPath || size < n + 1) return DWORD(n + 1);
  // The two buffers may be the same, which memmove allows.
  std::memmove(shortPath, longPath, (n + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return DWORD(n);
}

// ---------------------------------------------------------------------------------------------
// Test controls

namespace {
// An unregistered name gives the empty key, which is the local computer's. A remote computer must
// therefore be registered before a behaviour is set for it and still be registered when that
// behaviour is removed. The caller holds the mutex.
std::u16string MachineKey(const char16_t *machine) {
  std::u16string name = StripLeadingSlashes(machine);
  if (name.empty()) return name;
  std::u16string key = UpperCased(name);
  return S().remotes.count(key) ? key : std::u16string();
}
}  // namespace

void SetServiceBehavior(const char16_t *machine, const char16_t *name, ServiceBehavior behavior) {
  std::lock_guard<std::mutex> guard(S().mutex);
  auto key = std::make_pair(MachineKey(machine), UpperCased(Text(name)));
  // An empty function removes the entry. A null service name addresses the computer's general
  // behaviour.
  if (behavior)
    S().behaviors[key] = std::move(behavior);
  else
    S().behaviors.erase(key);
}

std::vector<std::vector<std::u16string>> StartRequests(const char16_t *machine,
                                                       const char16_t *name) {
  std::lock_guard<std::mutex> guard(S().mutex);
  auto it = S().starts.find({MachineKey(machine), UpperCased(Text(name))});
  return it == S().starts.end() ? std::vector<std::vector<std::u16string>>() : it->second;
}

void RegisterRemoteMachine(const char16_t *name, RemoteMachine *machine) {
  std::lock_guard<std::mutex> guard(S().mutex);
  std::u16string plain = StripLeadingSlashes(name);
  std::u16string key = UpperCased(plain);
  if (key.empty()) return;
  if (!machine) {
    // The computer's table goes with the entry, and service calls on handles still open report it
    // as unavailable. Behaviours are not removed here.
    S().remotes.erase(key);
    for (auto it = S().connections.begin(); it != S().connections.end();) {
      std::u16string computer, share;
      // Connection keys are already folded, so the computer part can be compared with the folded
      // key directly.
      if (SplitRemoteName(it->first, computer, share) && computer == key)
        it = S().connections.erase(it);
      else
        ++it;
    }
    return;
  }
  // Registering a known name again replaces the control object but keeps the service table.
  Remote &r = S().remotes[key];
  r.name = plain;
  r.control = machine;
}

bool IsNetConnected(const char16_t *remoteName) {
  std::lock_guard<std::mutex> guard(S().mutex);
  return remoteName && S().connections.count(UpperCased(remoteName)) != 0;
}

void RegisterFakeDevice(const char16_t *name, FakeDevice *device) {
  std::lock_guard<std::mutex> guard(S().mutex);
  std::u16string key = UpperCased(Text(name));
  // Stores the pointer without taking ownership; null removes the name. Handles already open keep
  // their own pointer to the device.
  if (device)
    S().devices[key] = device;
  else
    S().devices.erase(key);
}

void ResetServiceControls() {
  std::lock_guard<std::mutex> guard(S().mutex);
  State &st = S();
  // The handle objects are owned by this set and freed here; with the set emptied, later calls on
  // old handles give ERROR_INVALID_HANDLE. The local table's file on disk is left alone.
  for (ScObject *o : st.handles) delete o;
  st.handles.clear();
  for (DeviceObject *d : st.deviceHandles) delete d;
  st.deviceHandles.clear();
  st.remotes.clear();
  st.behaviors.clear();
  st.starts.clear();
  st.connections.clear();
  st.devices.clear();
  // Makes the next call work out the folder again from the environment.
  st.folder.clear();
}

std::string ServiceTablePath() {
  std::lock_guard<std::mutex> guard(S().mutex);
  return Folder() + "/services.tbl";
}

}  // namespace custrel::platform
