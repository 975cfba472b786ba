// Shadow-copy snapshots of local drives, over the snapshot provider of the platform layer, and
// the companion program that holds them for a 32-bit process on a 64-bit system.
#include <string>
#include <utility>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/platform/clock.h"
#include "foundation/platform/process.h"
#include "foundation/platform/snapshots.h"
#include "foundation/platform/waitable.h"
#include "foundation/services.h"
#include "foundation/sysutil.h"
#include "net/agentless.h"
#include "net/agentless_internal.h"

namespace pf = custrel::platform;

const char16_t *const CAgentlessVSS::LIBRARY_FILE = u"libcustrelvss.so";
const char16_t *const CAgentlessVSS::OLDER_LIBRARY_FILE = u"libcustrelvssxp.so";
const char16_t *const CAgentlessVSS::LIBRARY64_FILE = u"libcustrelvss64.so";
const char16_t *const CAgentlessVSS::COMPANION_FILE = u"custrel-vss64";

namespace {

constexpr DWORD kCompanionEndMs = 60000;  // the longest wait for the companion's end
constexpr const char16_t *kFailed = u"Failed to create Shadow Volume snapshots";

char16_t UpperLetter(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; }

// The provider's files lie in the agentless engine's folder.
KString ProviderFile(const char16_t *name) { return custrel::net::agentless::EngineFile(name); }

}  // namespace

// State of one set of snapshots. Snapshots maps drive letters to root paths that end in a
// backslash. Library and LibraryPath outlive Free, so a later Init uses the loaded library again;
// the other fields are reset by Free.
struct CAgentlessVSS::CPrivate {
  std::vector<std::pair<char16_t, KString>> Snapshots;
  void *Library = nullptr;
  KString LibraryPath;  // "stub" when snapshots cannot be had here
  DWORD Context = 0;
  int Initialised = 0;
  HANDLE Companion = nullptr;
  CLockSemaphore *CompanionLock = nullptr;
};

CAgentlessVSS::CAgentlessVSS()
    : m_pPrivate(new CPrivate), m_pLog(nullptr), m_pLogContext(nullptr) {}

CAgentlessVSS::~CAgentlessVSS() {
  // The snapshots go before the library, because the function that releases them is looked up in
  // it.
  if (m_pPrivate->Context != 0 || m_pPrivate->CompanionLock != nullptr) Free();
  if (m_pPrivate->Library != nullptr) pf::FreeSnapshotProvider(m_pPrivate->Library);
  // Does nothing when Free has already ended the companion, since both of its fields are null
  // then.
  FreeWow64();
  delete m_pPrivate;
}

void CAgentlessVSS::SetLog(LogCallback callback, void *context) {
  m_pLog = callback;
  m_pLogContext = context;
}

// Takes a line such as "C=\\store\snap1" and keeps the letter C with "\\store\snap1\". The closing
// backslash lets GetVSSFileName append the rest of a path directly.
void CAgentlessVSS::AddSnapshot(const KString &text) {
  const int eq = text.Find(u'=');
  // Covers a text without "=" (-1) and one with nothing before it (0).
  if (eq < 1) return;
  KString path = text.Mid(eq + 1);
  if (path.IsEmpty() || path[path.GetLength() - 1] != u'\\') path += u'\\';
  const char16_t letter = text[0];
  m_pPrivate->Snapshots.emplace_back(letter, path);
  Log(0, u"VSS Link: %C = %s", letter, path);
}

// Creates snapshots for the given drive letters and records where each can be read. Failures go to
// the log, and the list stays empty.
void CAgentlessVSS::Init(const char16_t *drives) {
  CLockGuard<CLockSemaphore> guard(m_Lock);
  CPrivate &p = *m_pPrivate;
  if (p.Initialised) return;
  p.Snapshots.clear();
  // Set before the attempt, so a failed one is not repeated until Free resets it.
  p.Initialised = 1;
  // There are no more than 26 drive letters.
  KString letters = KString(drives).Left(26);
  // A 32-bit process cannot load the 64-bit provider, so the companion program holds the snapshots
  // for it.
  if (IsWow64()) {
    if (!InitWow64(letters)) Log(1, kFailed);
    return;
  }
  if (p.LibraryPath.IsEmpty()) {
    bool older = false;
    if (pf::QuerySnapshotSupport(&older)) {
      // The shadow-copy service is started when it is not running; the library is loaded
      // whatever it answers.
      CServiceManager services(SC_MANAGER_CONNECT);
      if (services.IsConnected() && !services.IsDriverRunning(u"VSS")) services.StartDriver(u"VSS");
      p.LibraryPath = ProviderFile(older ? OLDER_LIBRARY_FILE : LIBRARY_FILE);
      p.Library = pf::LoadSnapshotProvider(p.LibraryPath);
    } else {
      // A path that is not empty keeps later calls from asking for support again; with no library
      // loaded they end below.
      p.LibraryPath = u"stub";
    }
  }
  auto create = p.Library != nullptr
                    ? reinterpret_cast<pf::CreateSnapshotForDrivesFunc>(
                          pf::GetSnapshotProviderEntry(p.Library, "CreateSnapshotForDrives"))
                    : nullptr;
  if (create == nullptr) return;
  std::vector<char16_t> area(pf::kSnapshotResultBytes / sizeof(char16_t), 0);
  if (!create(&p.Context, letters, area.data())) {
    Log(1, kFailed);
    return;
  }
  // Zero-terminated texts up to an empty one; the area's last unit stays a terminator.
  area.back() = 0;
  // For "C=a", zero, "D=b", zero, zero the texts start at 0 and 4, and the zero at 8 ends the
  // walk.
  for (size_t at = 0; at < area.size() && area[at] != 0;) {
    const KString text(&area[at]);
    AddSnapshot(text);
    at += static_cast<size_t>(text.GetLength()) + 1;
  }
}

void CAgentlessVSS::InitHardDrives() {
  if (m_pPrivate->Initialised) return;
  CFileAPI::CDriveArray drives;
  CFileAPI::get_drive_list(drives);
  KString letters;
  for (auto *node = drives.GetHeadNode(); node != nullptr; node = node->next) {
    const KString &root = node->item->RootPath;
    // Type 3 is a fixed disk in the Windows drive types. The colon test passes over roots without
    // a drive letter, such as network shares.
    if (root.GetLength() >= 2 && root[1] == u':' && node->item->Type == 3) letters += root[0];
  }
  Init(letters);
}

// Turns "c:\docs\a.txt" into "\\store\snap1\docs\a.txt" when C has that snapshot. Without one it
// returns 0 and leaves the output as it was; it does not create snapshots itself.
int CAgentlessVSS::GetVSSFileName(const char16_t *path, KString &snapshotPath) {
  if (path == nullptr || path[0] == 0 || path[1] != u':') return 0;
  CLockGuard<CLockSemaphore> guard(m_Lock);
  for (const auto &snapshot : m_pPrivate->Snapshots) {
    if (UpperLetter(snapshot.first) != UpperLetter(path[0])) continue;
    // The part behind the drive letter, its colon and its separator.
    const char16_t *rest = path + 2;
    if (*rest == u'\\' || *rest == u'/') ++rest;
    snapshotPath = snapshot.second + rest;
    return 1;
  }
  return 0;
}

// Releases the snapshots by the way they were made and resets the state, after which Init can run
// again.
void CAgentlessVSS::Free() {
  CLockGuard<CLockSemaphore> guard(m_Lock);
  CPrivate &p = *m_pPrivate;
  if (IsWow64() || p.CompanionLock != nullptr) {
    FreeWow64();
    Log(0, u"VSS Free");
  } else if (p.Library != nullptr) {
    auto release = reinterpret_cast<pf::FreeSnapshotsFunc>(
        pf::GetSnapshotProviderEntry(p.Library, "FreeSnapshots"));
    if (release != nullptr) {
      Log(0, u"VSS Free");
      release(&p.Context);
    }
  }
  p.Context = 0;
  p.Snapshots.clear();
  p.Initialised = 0;
}

// Starts the companion, waits for its result and adds the snapshots it lists. The caller holds
// m_Lock. After success the companion keeps running, and it and its lock stay in CPrivate until
// FreeWow64.
int CAgentlessVSS::InitWow64(const char16_t *drives) {
  CPrivate &p = *m_pPrivate;
  const KString companion = ProviderFile(COMPANION_FILE);
  const KString library = ProviderFile(LIBRARY64_FILE);
  if (!IsFileExist(companion) || !IsFileExist(library)) return 0;
  // The companion writes its result beside, under another name, and renames it into place: the
  // file is read once it stands there whole. Its folder is private, and new for this call.
  const KString folder = GenerateTempFolder();
  if (folder.IsEmpty()) return 0;
  const KString result = folder + u"\\snapshots.txt";
  KString lockName;
  // Two clock readings go into the name, so that separate calls get separate locks.
  lockName.Format(u"Brunvik_vss_api_lock_%u_%u", static_cast<uint32_t>(pf::WallSeconds()),
                  static_cast<uint32_t>(pf::MonotonicMs()));
  p.CompanionLock = new CLockSemaphore(lockName, 0);
  // Taken before the companion starts, which gets the name on its command line and so finds the
  // lock held.
  p.CompanionLock->Lock(0xFFFFFFFF);
  KString command;
  command.Format(u"\"%s\" -s \"%s\" \"%s\" \"%s\" \"%s\"", companion, library, drives, result,
                 lockName);
  pf::ProcessStartup startup;
  startup.flags = pf::STARTF_USESHOWWINDOW;
  startup.showWindow = pf::SW_HIDE;
  p.Companion = pf::CreateProcessW(command, startup, nullptr);
  if (p.Companion == nullptr) {
    p.CompanionLock->UnLock();
    delete p.CompanionLock;
    p.CompanionLock = nullptr;
    DeleteDirectory(folder, nullptr);
    return 0;
  }
  for (;;) {
    // The result is looked for first. The exit code ends the wait when the companion stops without
    // writing one.
    if (IsFileExist(result)) break;
    DWORD code = 0;
    if (pf::GetExitCodeProcess(p.Companion, &code) && code != pf::STILL_ACTIVE) break;
    pf::SleepMs(1);
  }
  CDynamicMemoryBlock content;
  KStringArray lines;
  // A missing or unreadable result gives no lines, and the empty list makes the call fail.
  if (content.AppendFile(result)) content.GetStringArray(lines);
  for (int i = 0; i < lines.GetSize(); ++i) AddSnapshot(lines[i]);
  DeleteDirectory(folder, nullptr);
  return p.Snapshots.empty() ? 0 : 1;
}

void CAgentlessVSS::FreeWow64() {
  CPrivate &p = *m_pPrivate;
  if (p.CompanionLock != nullptr) {
    // The companion holds the snapshots while this process holds the lock.
    p.CompanionLock->UnLock();
    delete p.CompanionLock;
    p.CompanionLock = nullptr;
  }
  if (p.Companion != nullptr) {
    // A companion that has not ended after 60 seconds is killed with its process group, then
    // waited for again before its handle is closed.
    if (pf::WaitForSingleObject(p.Companion, kCompanionEndMs) != pf::WAIT_OBJECT_0) {
      pf::KillProcessGroup(p.Companion);
      pf::WaitForSingleObject(p.Companion, kCompanionEndMs);
    }
    pf::CloseHandle(p.Companion);
    p.Companion = nullptr;
  }
}
