/*
 * Forwards session, object and database calls to the removable storage library, whose entry points
 * are looked up at the time of the call. Open has to succeed before the object and database
 * methods reach the library; until then they answer with an error code of their own. The folder
 * methods need no session, as they work from the registry and the environment.
 */
#include "media/removablestorage.h"

#include "foundation/platform/environment.h"
#include "foundation/platform/removablestorage.h"
#include "foundation/registry.h"
#include "foundation/regtypes.h"

namespace pf = custrel::platform;

namespace {

constexpr DWORD kInvalidParameter = 87;
constexpr DWORD kPathChars = 260;

// The library's entry point that the member names, or null when the library or the function is
// missing.
template <typename Function>
Function Entry(Function pf::RemovableStorageTable::*member) {
  const pf::RemovableStorageTable *table = pf::LoadRemovableStorageLibrary();
  return table != nullptr ? table->*member : nullptr;
}

}  // namespace

CRemovableStorageManager::CRemovableStorageManager() : m_hSession(INVALID_HANDLE_VALUE) {}

CRemovableStorageManager::CRemovableStorageManager(const CRemovableStorageManager &other)
    : m_hSession(other.m_hSession) {}

CRemovableStorageManager &CRemovableStorageManager::operator=(
    const CRemovableStorageManager &other) {
  m_hSession = other.m_hSession;
  return *this;
}

CRemovableStorageManager::~CRemovableStorageManager() { Close(); }

int CRemovableStorageManager::Open(const char16_t *server, const char16_t *application,
                                   DWORD options) {
  auto open = Entry(&pf::RemovableStorageTable::OpenNtmsSessionW);
  // Without the entry point the stored handle is left as it was.
  if (open == nullptr) return 0;
  m_hSession = open(server, application, options);
  return IsOpened();
}

// Closing an unopened session counts as success. If the entry point is missing, the result is 0
// and the handle is kept; once the library has been called, the handle is dropped even if it
// reported an error, so the same session is not closed twice through this object.
int CRemovableStorageManager::Close() {
  if (!IsOpened()) return 1;
  auto close = Entry(&pf::RemovableStorageTable::CloseNtmsSession);
  if (close == nullptr) return 0;
  const DWORD result = close(m_hSession);
  m_hSession = INVALID_HANDLE_VALUE;
  return result == 0 ? 1 : 0;
}

DWORD CRemovableStorageManager::EnumerateObject(GUID *container, GUID *list, DWORD &count,
                                                DWORD type, DWORD options) {
  auto call = Entry(&pf::RemovableStorageTable::EnumerateNtmsObject);
  // 87 is returned without calling the library, both for a closed session and for a missing entry
  // point, so the caller cannot tell these two cases apart.
  if (!IsOpened() || call == nullptr) return kInvalidParameter;
  return call(m_hSession, container, list, &count, type, options);
}

DWORD CRemovableStorageManager::GetObjectInformation(GUID *object,
                                                     NTMS_OBJECTINFORMATIONW &information,
                                                     DWORD type) {
  auto call = Entry(&pf::RemovableStorageTable::GetNtmsObjectInformationW);
  if (!IsOpened() || call == nullptr) return kInvalidParameter;
  // The size and type are filled in here, replacing whatever the caller put there; the other
  // fields reach the library as passed.
  information.dwSize = sizeof information;
  information.dwType = type;
  return call(m_hSession, object, &information);
}

DWORD CRemovableStorageManager::EnableObject(DWORD type, GUID *object) {
  auto call = Entry(&pf::RemovableStorageTable::EnableNtmsObject);
  if (!IsOpened() || call == nullptr) return kInvalidParameter;
  return call(m_hSession, type, object);
}

DWORD CRemovableStorageManager::DisableObject(DWORD type, GUID *object) {
  auto call = Entry(&pf::RemovableStorageTable::DisableNtmsObject);
  if (!IsOpened() || call == nullptr) return kInvalidParameter;
  return call(m_hSession, type, object);
}

DWORD CRemovableStorageManager::ExportDatabase() {
  auto call = Entry(&pf::RemovableStorageTable::ExportNtmsDatabase);
  if (!IsOpened() || call == nullptr) return kInvalidParameter;
  return call(m_hSession);
}

DWORD CRemovableStorageManager::ImportDatabase() {
  auto call = Entry(&pf::RemovableStorageTable::ImportNtmsDatabase);
  if (!IsOpened() || call == nullptr) return kInvalidParameter;
  return call(m_hSession);
}

KString CRemovableStorageManager::GetDataBaseFolder() {
  // Starts zeroed, so a missing key leaves an empty string, which selects the default below.
  char16_t folder[kPathChars / 2] = {};
  {
    KRegistryKey key;
    // For this function a nonzero result means the key was opened, the reverse of the usual
    // registry convention.
    if (ruOpenKey(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\Control\\NTMS", &key.hKey, 2,
                  KEY_READ) != 0)
      ruGetValue(key, u"NtmsData", folder, sizeof folder);
  }
  const KString stored(folder);
  const KString text = stored.IsEmpty() ? KString(u"%SystemRoot%\\System32\\NtmsData") : stored;
  char16_t expanded[kPathChars] = {};
  // Both the stored text and the default may hold variables, so expansion comes after the choice.
  // With SystemRoot set to C:\Windows, the default becomes C:\Windows\System32\NtmsData.
  pf::ExpandEnvironmentStringsW(text, expanded, kPathChars);
  return KString(expanded);
}

KString CRemovableStorageManager::GetExportDataBaseFolder() {
  // Starts from the resolved database folder, so a location set in the registry moves the export
  // folder too.
  KString folder = GetDataBaseFolder();
  folder.CheckCorrectPath();
  folder += u"Export";
  return folder;
}
