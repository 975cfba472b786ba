/*
 * Loads the Exchange backup client library at run time and backs up and restores storage groups
 * through it. The library wrappers go through Call or CallVoid, where Bind looks the function up
 * on first use and turns a missing library or function into a status and a log line. Backups and
 * listings share EnumInstances, which prepares each server and hands its instances to a callback.
 * A restore opens a context, adds the databases, announces the log files, saves the environment,
 * completes and closes. The Exchange bin folder is shared by the whole process and guarded by one
 * lock.
 */
#include "connectors/exchange/esebackup.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "foundation/fileutil.h"
#include "foundation/fileversion.h"
#include "foundation/locks.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/dynlib.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/xdg.h"
#include "foundation/registry.h"
#include "foundation/settings.h"
#include "foundation/sysutil.h"

namespace {

namespace pf = custrel::platform;
namespace ese = custrel::ese;

// The service's key supplies the folder, through ImagePath, and may name a replacement library;
// RegisterStubDll also writes to it.
constexpr char16_t kInformationStoreKey[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS";
constexpr char16_t kClientLibrary[] = u"esebcli2.dll";
// A size in bytes, as the registry calls take it; the buffer holds half as many UTF-16 units.
constexpr DWORD kCustomLibraryBytes = 4096;
// Bind returns this both when the function table could not be allocated and when no library was
// loaded; the log line tells which.
constexpr HRESULT kNoMemoryOrLibrary = 8;
constexpr HRESULT kFunctionMissing = 1;
constexpr HRESULT kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

// Builds the standard HRESULT for a system error: failure bit, facility 7 and the code in the low
// 16 bits. Code 2 becomes 0x80070002.
HRESULT FromWin32(DWORD code) { return static_cast<HRESULT>(0x80070000u | (code & 0xFFFFu)); }

// The process-wide state of the client: the Exchange bin folder and the lock held while a
// library is located and loaded and while the stub is registered.
CLockSemaphore &LoadLock() {
  // A static inside a function is constructed at its first use, so the lock works even for callers
  // that run during static initialization.
  static CLockSemaphore lock;
  return lock;
}
// Use only while holding LoadLock. It is empty until GetExchangeBinDirectory has run and ends with
// a backslash from then on, so file names are appended to it directly.
KString &BinFolder() {
  static KString folder;
  return folder;
}

KString Ascii(const char *text) {
  KString out;
  // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a wrong
  // character.
  for (; *text != 0; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return out;
}

// A writable copy of a constant text for the library's parameters.
class CArgument {
 public:
  // Null stays null: get() then returns nullptr, so the library sees a missing argument and not an
  // empty string. The pointer is valid only as long as this object.
  explicit CArgument(const char16_t *text) {
    if (text == nullptr) return;
    m_Text = text;
    m_Null = false;
  }
  WCHAR *get() { return m_Null ? nullptr : m_Text.data(); }

 private:
  std::u16string m_Text;
  bool m_Null = true;
};

// The client library that the setting "ESEBackupModuleFile" names: a path, or a file name in the
// library's module folder. Empty when the setting is not set.
KString SettingLibrary() {
  const KString file = pConfDB != nullptr ? pConfDB->GetValue(u"ESEBackupModuleFile") : KString();
  // An empty value and anything with a slash of either kind go back unchanged; only a bare file
  // name is looked for in the module folder.
  if (file.IsEmpty() || file.Find(u'\\') >= 0 || file.Find(u'/') >= 0) return file;
  KString folder = GetModuleFolder();
  // Without a module folder the bare name is returned, which leaves the search to the loader.
  if (folder.IsEmpty()) return file;
  folder.CheckCorrectPath();
  return folder + file;
}

}  // namespace

// The name that enumerations report and search for: server MAIL1 and instance Sales give
// MAIL1.Sales. A null part counts as empty, but the dot stays.
KString StorageGroupName(const char16_t *server, const char16_t *instance) {
  KString name;
  name.Format(u"%s.%s", server != nullptr ? server : u"", instance != nullptr ? instance : u"");
  return name;
}

// Reads strings that lie one after another, each ended by a zero, up to an empty string or up to
// limit characters. For ab, zero, c, zero, zero it takes 0 to 2, then 3 to 4, and stops at 5. A
// null list gives no strings.
KStringArray SplitMultiString(const WCHAR *list, size_t limit) {
  KStringArray strings;
  if (list == nullptr) return strings;
  size_t at = 0;
  while (at < limit && list[at] != 0) {
    size_t end = at;
    while (end < limit && list[end] != 0) ++end;
    // The temporary string adds a terminator, which a last string cut off by the limit would not
    // have.
    strings.Add(KString(std::u16string(list + at, end - at).c_str()));
    at = end + 1;
  }
  return strings;
}

// ---------------------------------------------------------------------------------------------
// CESEBackupAPI

CESEBackupAPI::CESEBackupAPI(LogCallback log, void *user, const char16_t *library)
    : m_LogCallback(log), m_pLogData(user) {
  {
    // Held over the whole search and load. GetExchangeBinDirectory takes the same lock again on
    // this thread, so it has to stay one that its holder can enter again.
    CLockGuard<CLockSemaphore> guard(LoadLock());
    KString custom;
    // Runs even when the caller names a library, because it also sets BinFolder, which the default
    // path and the stub's name below need.
    GetExchangeBinDirectory(custom);
    // The order of choice is the caller's library, then the one in the registry, then the one from
    // the settings, then the client in the Exchange bin folder.
    if (library != nullptr && *library != 0) custom = library;
    if (custom.IsEmpty()) custom = SettingLibrary();
    KString path = custom.IsEmpty() ? BinFolder() + kClientLibrary : custom;
    Log(0, u"Load ESE Backup API DLL", path);
    pf::SetLastError(0);
    m_hModule = pf::LoadModule(path);
    // Read at once, before Log runs the caller's callback, which may itself change the last error.
    DWORD error = pf::GetLastError();
    if (m_hModule == nullptr) {
      Log(static_cast<LONG>(error), u"Load ESE Backup API DLL failed", path);
      // Only a 32-bit process on 64-bit Windows tries the stub, which replaces both the module and
      // the error, so the message below reports the last attempt.
      if (IsWow64() != 0) {
        path = GetStubDllName(BinFolder());
        Log(0, u"Load ESE Backup API DLL stub", path);
        pf::SetLastError(0);
        m_hModule = pf::LoadModule(path);
        error = pf::GetLastError();
        if (m_hModule == nullptr)
          Log(static_cast<LONG>(error), u"Load ESE Backup API DLL stub failed", path);
      }
    }
    // A failed load does not stop the construction: the object stays usable, and each library call
    // then returns a status from Bind.
    if (m_hModule == nullptr) {
      KString text;
      text.Format(u"'%s' file cannot be loaded: %u (%s). MS Exchange backups will NOT work!", path,
                  error, GetSystemErrorText(error));
      Log(1, u"LoadLibrary", text);
    }
  }
  // The parentheses zero the table, and a null slot means not looked up yet. If the allocation
  // fails the pointer is null, which Bind checks.
  m_pFunctions = new (std::nothrow) void *[kFunctionSlots]();
  EnableBackupRestorePrivileges(1);
}

// The table's pointers lead into the module, so both go together; no function obtained through
// Bind may be called after this. The privileges enabled by the constructor are given back last.
CESEBackupAPI::~CESEBackupAPI() {
  pf::FreeModule(m_hModule);
  m_hModule = nullptr;
  delete[] m_pFunctions;
  m_pFunctions = nullptr;
  EnableBackupRestorePrivileges(0);
}

// The result tells whether the registry names a replacement library, not whether a folder was
// found. The folder goes into BinFolder and starts from the default under the system drive, which
// stays when the key or its ImagePath cannot be read.
int CESEBackupAPI::GetExchangeBinDirectory(KString &customLibrary) {
  customLibrary.Empty();
  std::u16string drive;
  pf::GetEnvironmentText(u"SystemDrive", drive);
  KString folder;
  folder.Format(u"%s\\Program Files\\Microsoft\\Exchange Server\\Bin", drive.c_str());
  KRegistryKey key;
  if (ruOpenKey(HKEY_LOCAL_MACHINE, kInformationStoreKey, &key.hKey, 2, KEY_READ) != 0) {
    std::vector<char16_t> value(kCustomLibraryBytes / sizeof(char16_t));
    if (ruGetValue(key, u"CustomBackupApiDll", value.data(), kCustomLibraryBytes) != 0 &&
        value[0] != 0)
      customLibrary = value.data();
    if (ruGetValue(key, u"ImagePath", value.data(), kCustomLibraryBytes) != 0 && value[0] != 0) {
      // A quoted path loses its first quote and everything from the next one on, arguments
      // included. "C:\Ex\bin\store.exe" -k thus becomes C:\Ex\bin\store.exe, and the cut at the
      // last backslash leaves C:\Ex\bin.
      KString image = value[0] == u'"' ? value.data() + 1 : value.data();
      const int quote = image.Find(u'"');
      if (quote >= 0) image = image.Left(quote);
      const int slash = image.ReverseFind(u'\\');
      folder = slash >= 0 ? image.Left(slash) : KString();
    }
  }
  // Users of the folder append file names without a separator, so the closing backslash is added
  // here when it is missing.
  if (folder.IsEmpty() || folder[folder.GetLength() - 1] != u'\\') folder += u'\\';
  {
    CLockGuard<CLockSemaphore> guard(LoadLock());
    BinFolder() = folder;
  }
  return customLibrary.IsEmpty() ? 0 : 1;
}

// Returns a copy made under the lock, so a later change of the folder does not reach the caller's
// string.
KString CESEBackupAPI::GetExchangeBinFolder() {
  CLockGuard<CLockSemaphore> guard(LoadLock());
  return BinFolder();
}

// Picks the stub by the product version of ese.dll in the given folder, which must end with a
// backslash. When the version cannot be read, the 2007 stub is taken.
KString CESEBackupAPI::GetStubDllName(const char16_t *binFolder) {
  KString ese;
  ese.Format(u"%sese.dll", binFolder != nullptr ? binFolder : u"");
  CFileVersion version;
  void *value = nullptr;
  UINT length = 0;
  const char16_t *name = u"esebcli2_x32_2007.dll";
  if (version.Load(ese) != 0 && version.GetValue(u"\\", &value, &length) != 0 &&
      length >= sizeof(VS_FIXEDFILEINFO)) {
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, value, sizeof fixed);
    // The high word holds the major version: 6.5 has 6 there and gets the 2000 stub, while 8.0
    // gets the 2007 one.
    if ((fixed.dwProductVersionMS >> 16) < 8) name = u"esebcli2_x32_2000.dll";
  }
  return GetModuleFolderFileName(name);
}

// Returns 1 only when both registry values were written. CDatabaseList calls it before it creates
// the API object, whose constructor then finds the stub under CustomBackupApiDll.
int CESEBackupAPI::RegisterStubDll() {
  CLockGuard<CLockSemaphore> guard(LoadLock());
  KString custom;
  // Called for its effect on BinFolder, which the client's path below is made from; the custom
  // library that it returns is not used.
  GetExchangeBinDirectory(custom);
  if (IsWow64() == 0) return 0;
  const KString stub = GetModuleFolderFileName(u"esebcli2_x86_stub.dll");
  const KString client = BinFolder() + kClientLibrary;
  if (IsFileExist(stub) == 0 || IsFileExist(client) == 0) return 0;
  KRegistryKey key;
  if (ruOpenKey(HKEY_LOCAL_MACHINE, kInformationStoreKey, &key.hKey, 1, KEY_ALL_ACCESS) == 0)
    return 0;
  char16_t existing[8];
  // The buffer is only a probe for the value's presence. A text too long for it fails with
  // ERROR_MORE_DATA, which also proves that the value exists, and an existing registration is left
  // alone.
  if (ruGetValue(key, u"64bitApiDll", existing, sizeof existing) != 0 ||
      pf::GetLastError() == pf::ERROR_MORE_DATA)
    return 0;
  // The value 64bitApiDll is written last because its presence marks the registration as done. If
  // that write fails, the next call finds it missing and writes both again.
  if (ruSetValue(key, u"CustomBackupApiDll", stub) == 0) return 0;
  return ruSetValue(key, u"64bitApiDll", client) != 0 ? 1 : 0;
}

void CESEBackupAPI::Log(LONG code, const char16_t *caption, const char16_t *detail) {
  if (m_LogCallback != nullptr) m_LogCallback(code, caption, detail, m_pLogData);
}

// Returns null with status set on failure; on success status stays as the caller set it. The
// checks run in this order because the lookup needs both the table and the module.
void *CESEBackupAPI::Bind(CFunction slot, const char *name, HRESULT &status) {
  if (m_pFunctions == nullptr) {
    Log(1, Ascii(name), u"Function table is not allocated. No memory.");
    status = kNoMemoryOrLibrary;
    return nullptr;
  }
  if (m_hModule == nullptr) {
    Log(1, Ascii(name), u"No DLL was loaded.");
    status = kNoMemoryOrLibrary;
    return nullptr;
  }
  // A found function is looked up once per object. A missing one leaves its slot null, so it is
  // looked up and logged again at each call.
  if (m_pFunctions[slot] == nullptr) m_pFunctions[slot] = pf::ModuleSymbol(m_hModule, name);
  if (m_pFunctions[slot] == nullptr) {
    Log(1, Ascii(name), u"function cannot be found at DLL");
    status = kFunctionMissing;
    return nullptr;
  }
  return m_pFunctions[slot];
}

// Fn has to be given explicitly, as it appears in no parameter, and it must match the exported
// function's signature, since nothing checks the two against each other.
template <typename Fn, typename... Args>
HRESULT CESEBackupAPI::Call(CFunction slot, const char *name, Args... args) {
  HRESULT status = 0;
  void *function = Bind(slot, name, status);
  if (function == nullptr) return status;
  Fn call;
  // Copying the bytes turns the data pointer into a function pointer without a direct cast between
  // the two kinds, which standard C++ supports only conditionally.
  std::memcpy(&call, &function, sizeof call);
  const HRESULT result = call(args...);
  Log(result, Ascii(name), u"execute");
  return result;
}

// The variant for functions without a result: when Bind fails, the call is skipped and only the
// log shows it.
template <typename Fn, typename... Args>
void CESEBackupAPI::CallVoid(CFunction slot, const char *name, Args... args) {
  HRESULT status = 0;
  void *function = Bind(slot, name, status);
  if (function == nullptr) return;
  Fn call;
  std::memcpy(&call, &function, sizeof call);
  call(args...);
  Log(0, Ascii(name), u"execute");
}

HRESULT CESEBackupAPI::HrESEBackupRestoreGetNodes(WCHAR *computer, BACKUP_NODE_TREE **tree) {
  return Call<PfnHrESEBackupRestoreGetNodes>(FN_GET_NODES, "HrESEBackupRestoreGetNodes", computer,
                                             tree);
}

// Releases the tree from HrESEBackupRestoreGetNodes. Node names point into that tree, so it comes
// after the last use of any of them.
void CESEBackupAPI::ESEBackupRestoreFreeNodes(BACKUP_NODE_TREE *tree) {
  CallVoid<PfnESEBackupRestoreFreeNodes>(FN_FREE_NODES, "ESEBackupRestoreFreeNodes", tree);
}

HRESULT CESEBackupAPI::HrESEBackupRestoreGetRegistered(WCHAR *server, WCHAR *displayName,
                                                       ULONG flags, ULONG *count,
                                                       ESE_REGISTERED_INFO **info) {
  return Call<PfnHrESEBackupRestoreGetRegistered>(FN_GET_REGISTERED,
                                                  "HrESEBackupRestoreGetRegistered", server,
                                                  displayName, flags, count, info);
}

void CESEBackupAPI::ESEBackupRestoreFreeRegisteredInfo(ULONG count, ESE_REGISTERED_INFO *info) {
  CallVoid<PfnESEBackupRestoreFreeRegisteredInfo>(
      FN_FREE_REGISTERED, "ESEBackupRestoreFreeRegisteredInfo", count, info);
}

// On success the caller owes two calls: ESEBackupFreeInstanceInfo for the array and HrESEBackupEnd
// for the context. EnumInstances makes both.
HRESULT CESEBackupAPI::HrESEBackupPrepare(WCHAR *server, WCHAR *annotation, ULONG *count,
                                          INSTANCE_BACKUP_INFO **instances, HCCX *context) {
  return Call<PfnHrESEBackupPrepare>(FN_BACKUP_PREPARE, "HrESEBackupPrepare", server, annotation,
                                     count, instances, context);
}

void CESEBackupAPI::ESEBackupFreeInstanceInfo(ULONG count, INSTANCE_BACKUP_INFO *instances) {
  CallVoid<PfnESEBackupFreeInstanceInfo>(FN_FREE_INSTANCE_INFO, "ESEBackupFreeInstanceInfo", count,
                                         instances);
}

HRESULT CESEBackupAPI::HrESEBackupEnd(HCCX context) {
  return Call<PfnHrESEBackupEnd>(FN_BACKUP_END, "HrESEBackupEnd", context);
}

HRESULT CESEBackupAPI::HrESEBackupSetup(HCCX context, INSTANCE_ID instance, ULONG backupType) {
  return Call<PfnHrESEBackupSetup>(FN_BACKUP_SETUP, "HrESEBackupSetup", context, instance,
                                   backupType);
}

HRESULT CESEBackupAPI::HrESEBackupOpenFile(HCCX context, WCHAR *file, ULONG readHint,
                                           ULONG sections, void **handles, int64_t *sizes) {
  return Call<PfnHrESEBackupOpenFile>(FN_BACKUP_OPEN_FILE, "HrESEBackupOpenFile", context, file,
                                      readHint, sections, handles, sizes);
}

HRESULT CESEBackupAPI::HrESEBackupReadFile(HCCX context, void *handle, void *buffer, ULONG size,
                                           ULONG *read) {
  return Call<PfnHrESEBackupReadFile>(FN_BACKUP_READ_FILE, "HrESEBackupReadFile", context, handle,
                                      buffer, size, read);
}

HRESULT CESEBackupAPI::HrESEBackupCloseFile(HCCX context, void *handle) {
  return Call<PfnHrESEBackupCloseFile>(FN_BACKUP_CLOSE_FILE, "HrESEBackupCloseFile", context,
                                       handle);
}

// The file list comes back as one block of consecutive strings; the caller splits it and then
// releases it with ESEBackupFree.
HRESULT CESEBackupAPI::HrESEBackupGetLogAndPatchFiles(HCCX context, WCHAR **files) {
  return Call<PfnHrESEBackupGetLogAndPatchFiles>(FN_GET_LOG_AND_PATCH_FILES,
                                                 "HrESEBackupGetLogAndPatchFiles", context, files);
}

HRESULT CESEBackupAPI::HrESEBackupTruncateLogs(HCCX context) {
  return Call<PfnHrESEBackupTruncateLogs>(FN_TRUNCATE_LOGS, "HrESEBackupTruncateLogs", context);
}

// The flags carry the outcome: the backup callback passes 0 when it gives up and
// kInstanceEndSucceeded after a full run.
HRESULT CESEBackupAPI::HrESEBackupInstanceEnd(HCCX context, ULONG flags) {
  return Call<PfnHrESEBackupInstanceEnd>(FN_INSTANCE_END, "HrESEBackupInstanceEnd", context, flags);
}

void CESEBackupAPI::ESEBackupFree(void *buffer) {
  CallVoid<PfnESEBackupFree>(FN_FREE, "ESEBackupFree", buffer);
}

HRESULT CESEBackupAPI::HrESERestoreOpen(WCHAR *server, WCHAR *annotation, WCHAR *sourceInstance,
                                        WCHAR *restoreLogPath, HCCX *context) {
  return Call<PfnHrESERestoreOpen>(FN_RESTORE_OPEN, "HrESERestoreOpen", server, annotation,
                                   sourceInstance, restoreLogPath, context);
}

// Takes no source instance, unlike HrESERestoreOpen; RestoreDatabase calls it with the same log
// path after saving and closing the earlier context.
HRESULT CESEBackupAPI::HrESERestoreReopen(WCHAR *server, WCHAR *annotation, WCHAR *restoreLogPath,
                                          HCCX *context) {
  return Call<PfnHrESERestoreReopen>(FN_RESTORE_REOPEN, "HrESERestoreReopen", server, annotation,
                                     restoreLogPath, context);
}

// The destinations are a list allocated by the library, which RestoreDatabase splits and frees
// with ESEBackupFree.
HRESULT CESEBackupAPI::HrESERestoreAddDatabase(HCCX context, WCHAR *displayName, GUID guid,
                                               WCHAR *streamsBackedUp, WCHAR **destinations) {
  return Call<PfnHrESERestoreAddDatabase>(FN_RESTORE_ADD_DATABASE, "HrESERestoreAddDatabase",
                                          context, displayName, guid, streamsBackedUp,
                                          destinations);
}

HRESULT CESEBackupAPI::HrESERestoreOpenFile(HCCX context, WCHAR *file, ULONG sections,
                                            void **handles) {
  return Call<PfnHrESERestoreOpenFile>(FN_RESTORE_OPEN_FILE, "HrESERestoreOpenFile", context, file,
                                       sections, handles);
}

HRESULT CESEBackupAPI::HrESERestoreCloseFile(HCCX context, void *handle) {
  return Call<PfnHrESERestoreCloseFile>(FN_RESTORE_CLOSE_FILE, "HrESERestoreCloseFile", context,
                                        handle);
}

HRESULT CESEBackupAPI::HrESERestoreSaveEnvironment(HCCX context) {
  return Call<PfnHrESERestoreSaveEnvironment>(FN_RESTORE_SAVE_ENVIRONMENT,
                                              "HrESERestoreSaveEnvironment", context);
}

HRESULT CESEBackupAPI::HrESERestoreComplete(HCCX context, WCHAR *checkpointPath, WCHAR *logPath,
                                            WCHAR *targetInstance, ULONG flags) {
  return Call<PfnHrESERestoreComplete>(FN_RESTORE_COMPLETE, "HrESERestoreComplete", context,
                                       checkpointPath, logPath, targetInstance, flags);
}

HRESULT CESEBackupAPI::HrESERestoreClose(HCCX context, ULONG flags) {
  return Call<PfnHrESERestoreClose>(FN_RESTORE_CLOSE, "HrESERestoreClose", context, flags);
}

// Visits the instances of every server below the tree's root and stops at the first callback
// result other than 0, which it returns. The name, the instance and the backup context passed to
// the callback are valid only during that call.
HRESULT CESEBackupAPI::EnumInstances(const char16_t *server, InstanceCallback callback,
                                     void *context) {
  CArgument computer(server);
  BACKUP_NODE_TREE *tree = nullptr;
  const HRESULT listed = HrESEBackupRestoreGetNodes(computer.get(), &tree);
  if (listed != 0) return listed;
  HRESULT result = 0;
  for (BACKUP_NODE_TREE *node = tree != nullptr ? tree->pChildNode : nullptr; node != nullptr;
       node = node->pNextNode) {
    const char16_t *name = node->wszName != nullptr ? node->wszName : u"";
    Log(0, u"EXCHANGE SERVER", name);
    ULONG registered = 0;
    ESE_REGISTERED_INFO *applications = nullptr;
    // The registered applications are fetched for the log only, so a failure here does not affect
    // the enumeration.
    if (HrESEBackupRestoreGetRegistered(node->wszName, nullptr, 1, &registered, &applications) ==
        0) {
      for (ULONG i = 0; applications != nullptr && i < registered; ++i) {
        KString text;
        text.Format(u"Title %s. EndPoint %s", applications[i].wszDisplayName,
                    applications[i].wszEndpointAnnotation);
        Log(0, u"APPLICATION", text);
      }
      ESEBackupRestoreFreeRegisteredInfo(registered, applications);
    }
    CArgument annotation(ese::kInformationStore);
    ULONG count = 0;
    INSTANCE_BACKUP_INFO *instances = nullptr;
    HCCX backup = nullptr;
    // A server that refuses the prepare call is passed over and does not change the result.
    // BackupStorageGroup still reports a group missed this way, because its Found stays 0.
    if (HrESEBackupPrepare(node->wszName, annotation.get(), &count, &instances, &backup) != 0)
      continue;
    HRESULT ended = 0;
    // The loop also ends on a callback error, so the cleanup after it runs for success and failure
    // alike before the error is returned.
    for (ULONG i = 0; instances != nullptr && i < count && ended == 0; ++i)
      if (callback != nullptr) ended = callback(name, &instances[i], backup, context);
    ESEBackupFreeInstanceInfo(count, instances);
    const HRESULT closed = HrESEBackupEnd(backup);
    if (ended != 0) {
      ESEBackupRestoreFreeNodes(tree);
      return ended;
    }
    // A backup context that the server could not end leaves its backup open: the enumeration
    // reports it rather than pass for a whole one.
    if (closed != 0 && result == 0) result = closed;
  }
  ESEBackupRestoreFreeNodes(tree);
  return result;
}

// ---------------------------------------------------------------------------------------------
// CExchangeBackupAPIv2

namespace {

// The enumerations' contexts.
struct CNamesSearch {
  // Borrowed from the caller, like the other pointers in these contexts, which live on the stack
  // for one enumeration.
  KStringArray *Names;
};
struct CDatabasesSearch {
  const char16_t *StorageGroup;
  KStringArray *Names;
  // Set when the group itself turns up, which tells a group without databases from one that does
  // not exist.
  int Found;
};
struct CGuidSearch {
  const char16_t *StorageGroup;
  const char16_t *Database;
  GUID Guid;
};
struct CBackupRun {
  CExchangeBackupAPIv2 *Api;
  const char16_t *StorageGroup;
  // Null or an empty list selects all the databases of the group.
  const KStringArray *Selection;
  ULONG Type;
  CExchangeBackupAPIv2::FileCallback Callback;
  void *User;
  int Found;
};

KStringArray DatabaseStreams(const DATABASE_BACKUP_INFO &database) {
  // A count of 0 means that no length is known, so the list is then read up to its empty string.
  const size_t limit = database.cwDatabaseStreams != 0 ? database.cwDatabaseStreams : SIZE_MAX;
  return SplitMultiString(database.wszDatabaseStreams, limit);
}

// Every storage group's name, each once.
HRESULT AddExchangeDatabaseCallback(const char16_t *server, INSTANCE_BACKUP_INFO *instance, HCCX,
                                    void *user) {
  KStringArray &names = *static_cast<CNamesSearch *>(user)->Names;
  const KString name = StorageGroupName(server, instance->wszInstanceName);
  // The search before adding also covers names that the caller's array already held.
  if (names.Find(name) < 0) names.Add(name);
  return 0;
}

// The databases of the wanted storage group.
HRESULT AddExchangeTablespaceCallback(const char16_t *server, INSTANCE_BACKUP_INFO *instance, HCCX,
                                      void *user) {
  auto &search = *static_cast<CDatabasesSearch *>(user);
  if (StorageGroupName(server, instance->wszInstanceName) != search.StorageGroup) return 0;
  search.Found = 1;
  for (ULONG i = 0; instance->rgDatabase != nullptr && i < instance->cDatabase; ++i)
    search.Names->Add(instance->rgDatabase[i].wszDatabaseDisplayName);
  return 0;
}

// Returns 0 even after a match, so the enumeration runs on over the remaining servers and a later
// match would replace the earlier one.
HRESULT FindDatabaseGuidCallback(const char16_t *server, INSTANCE_BACKUP_INFO *instance, HCCX,
                                 void *user) {
  auto &search = *static_cast<CGuidSearch *>(user);
  if (StorageGroupName(server, instance->wszInstanceName) != search.StorageGroup) return 0;
  for (ULONG i = 0; instance->rgDatabase != nullptr && i < instance->cDatabase; ++i) {
    const DATABASE_BACKUP_INFO &database = instance->rgDatabase[i];
    const KString name = database.wszDatabaseDisplayName;
    if (name == search.Database) search.Guid = database.guidDatabase;
  }
  return 0;
}

// The backup of the wanted storage group: its databases' streams, then its log and patch files.
HRESULT MSExchangeBackupInstanceCallback(const char16_t *server, INSTANCE_BACKUP_INFO *instance,
                                         HCCX context, void *user) {
  auto &run = *static_cast<CBackupRun *>(user);
  if (StorageGroupName(server, instance->wszInstanceName) != run.StorageGroup) return 0;
  run.Found = 1;
  CExchangeBackupAPIv2 &api = *run.Api;
  HRESULT status = api.HrESEBackupSetup(context, instance->hInstanceId, run.Type);
  // The setup did not go through, so there is no instance to end here; EnumInstances still ends
  // the backup context.
  if (status != 0) {
    api.Message(4, instance->wszInstanceName, status);
    return status;
  }
  const bool selected = run.Selection != nullptr && run.Selection->GetSize() > 0;
  for (ULONG i = 0; instance->rgDatabase != nullptr && i < instance->cDatabase; ++i) {
    DATABASE_BACKUP_INFO &database = instance->rgDatabase[i];
    if (selected && run.Selection->Find(database.wszDatabaseDisplayName) < 0) continue;
    // A logs-only backup skips the streams but still goes through the log files and the truncation
    // below.
    if (run.Type == ese::kBackupTypeLogsOnly) continue;
    const KStringArray streams = DatabaseStreams(database);
    for (int s = 0; s < streams.GetSize(); ++s) {
      // The callback gets the database along with each of its streams. The log files further down
      // come with a null database, which is how it can tell the two apart.
      status =
          run.Callback(&api, context, instance->wszInstanceName, streams[s], &database, run.User);
      if (status != 0) {
        // The flag 0 ends the instance without marking it as succeeded, and the callback's own
        // status is returned, not that of this call.
        api.HrESEBackupInstanceEnd(context, 0);
        return status;
      }
    }
  }
  WCHAR *files = nullptr;
  status = api.HrESEBackupGetLogAndPatchFiles(context, &files);
  if (status != 0) {
    api.Message(5, nullptr, status);
    api.HrESEBackupInstanceEnd(context, 0);
    return status;
  }
  // The strings are copied out first, because the block they lie in is released on the next line.
  const KStringArray logs = SplitMultiString(files, SIZE_MAX);
  if (files != nullptr) api.ESEBackupFree(files);
  for (int i = 0; i < logs.GetSize(); ++i) {
    status = run.Callback(&api, context, instance->wszInstanceName, logs[i], nullptr, run.User);
    if (status != 0) {
      api.HrESEBackupInstanceEnd(context, 0);
      return status;
    }
  }
  // Must stay after the loop above: truncation removes logs from the server, so each has to have
  // passed through the callback first. A failure is reported but does not fail the backup.
  status = api.HrESEBackupTruncateLogs(context);
  if (status != 0) api.Message(7, nullptr, status);
  // The server records the backup only when the instance's end went through.
  return api.HrESEBackupInstanceEnd(context, ese::kInstanceEndSucceeded);
}

}  // namespace

CExchangeBackupAPIv2::CExchangeBackupAPIv2(LogCallback log, void *logData, const char16_t *library,
                                           MessageCallback message, void *messageData)
    : CESEBackupAPI(log, logData, library),
      m_MessageCallback(message),
      m_pMessageData(messageData) {}

CExchangeBackupAPIv2::~CExchangeBackupAPIv2() { m_StringPool.RemoveAll(1); }

// The copy is owned by m_StringPool until the destructor empties it, so callers never free it and
// the library can use it across several calls.
WCHAR *CExchangeBackupAPIv2::AllocString(const char16_t *text) {
  const int length = KString::SafeStrlen(text);
  auto *copy = new WCHAR[static_cast<size_t>(length) + 1];
  if (length > 0) std::memcpy(copy, text, static_cast<size_t>(length) * sizeof(WCHAR));
  copy[length] = 0;
  return m_StringPool.Add(copy);
}

WCHAR *CExchangeBackupAPIv2::AllocMultiString(const KStringArray &strings) {
  // Each string needs its length plus one, and the two extra units close the list even when it is
  // empty. For ab and c that is 2 + 3 + 2 = 7.
  size_t size = 2;
  for (int i = 0; i < strings.GetSize(); ++i)
    size += static_cast<size_t>(strings[i].GetLength()) + 1;
  // The parentheses fill the block with zeros, so the copying below need not write any
  // terminators.
  auto *list = new WCHAR[size]();
  WCHAR *at = list;
  for (int i = 0; i < strings.GetSize(); ++i) {
    const KString &text = strings.GetData()[i];
    std::memcpy(at, static_cast<const char16_t *>(text),
                static_cast<size_t>(text.GetLength()) * sizeof(WCHAR));
    at += text.GetLength() + 1;
  }
  return m_StringPool.Add(list);
}

// The answer 1 means give up. For the questions asked in loops, such as a failed copy, any other
// answer means try again.
int CExchangeBackupAPIv2::Message(int code, void *data, HRESULT status) {
  // Without a callback nobody can answer a question: the step is given up.
  if (m_MessageCallback == nullptr) return 1;
  return m_MessageCallback(code, data, status, m_pMessageData);
}

HRESULT CExchangeBackupAPIv2::EnumStorageGroupNames(const char16_t *server, KStringArray &names) {
  CNamesSearch search{&names};
  return EnumInstances(server, AddExchangeDatabaseCallback, &search);
}

HRESULT CExchangeBackupAPIv2::EnumDatabaseNames(const char16_t *server,
                                                const char16_t *storageGroup, KStringArray &names,
                                                int *found) {
  CDatabasesSearch search{storageGroup, &names, 0};
  const HRESULT status = EnumInstances(server, AddExchangeTablespaceCallback, &search);
  if (found != nullptr) *found = search.Found;
  return status;
}

HRESULT CExchangeBackupAPIv2::BackupStorageGroup(const char16_t *server,
                                                 const char16_t *storageGroup,
                                                 const KStringArray *selection, ULONG backupType,
                                                 FileCallback callback, void *user) {
  // The callback is called without a check during the backup, so it is required here. The group's
  // name must have the full server.instance form, since the enumeration compares it with
  // StorageGroupName.
  if (callback == nullptr || storageGroup == nullptr) return kInvalidParameter;
  CBackupRun run{this, storageGroup, selection, backupType, callback, user, 0};
  const HRESULT status = EnumInstances(server, MSExchangeBackupInstanceCallback, &run);
  if (status != 0) return status;
  // A storage group that no server has was not backed up.
  return run.Found != 0 ? 0 : FromWin32(pf::ERROR_FILE_NOT_FOUND);
}

// Takes the storage group in the server.instance form. The GUID is written in any case and is all
// zero when the name was not found.
int CExchangeBackupAPIv2::FindDatabaseGuid(const char16_t *server, const char16_t *storageGroup,
                                           const char16_t *database, GUID &guid) {
  CGuidSearch search{storageGroup, database, GUID{}};
  guid = GUID{};
  const HRESULT status = EnumInstances(server, FindDatabaseGuidCallback, &search);
  guid = search.Guid;
  // The first field serves as the sign of a match, so a GUID whose Data1 is 0 counts as not found.
  return status == 0 && guid.Data1 != 0 ? 1 : 0;
}

// Opens and closes the file in the restore context to learn the server's answer, then copies the
// file itself when a source is given. Both 0 and kStatusRestoreAtFileLevel are good results, and
// callers must accept either.
HRESULT CExchangeBackupAPIv2::RestoreFile(HCCX context, const char16_t *file,
                                          const char16_t *source) {
  void *handle = nullptr;
  const HRESULT status = HrESERestoreOpenFile(context, AllocString(file), 1, &handle);
  if (status == 0) {
    const HRESULT closed = HrESERestoreCloseFile(context, handle);
    if (closed != 0) return closed;
  } else if (status != ese::kStatusRestoreAtFileLevel) {
    return status;
  }
  // RestoreStorageGroup passes no source for log files, so for them only the server's answer
  // counts.
  if (source == nullptr) return status;
  while (CopyFileWithCallback(source, file, 0, nullptr, nullptr, 1) == 0) {
    // Saved before the question is put, since the callback may change the last error. Any answer
    // but 1 repeats the copy.
    const DWORD error = pf::GetLastError();
    // A copy that the user gave up leaves the file out of place: the restore cannot go on.
    if (Message(3, const_cast<char16_t *>(file), static_cast<HRESULT>(error)) == 1)
      return FromWin32(error != 0 ? error : pf::ERROR_CANCELLED);
  }
  return status;
}

// Lets an error path close the context and return its status in one statement. The close's own
// result is dropped so that the first error survives, and clearing the context prevents a second
// close.
HRESULT CExchangeBackupAPIv2::CloseRestore(HCCX &context, HRESULT status) {
  if (context != nullptr) HrESERestoreClose(context, ese::kRestoreCloseNormal);
  context = nullptr;
  return status;
}

// On 0 the context is open, though it may be a different one than was passed in, hence the
// reference. On any error it has been closed and set to null, so the caller must not close it
// again.
HRESULT CExchangeBackupAPIv2::RestoreDatabase(const char16_t *server, const char16_t *storageGroup,
                                              const char16_t *restoreLogPath, HCCX &context,
                                              CDatabaseInfo &database) {
  // Stream i is restored from source file i, so lists of unequal length cannot be paired.
  if (database.StreamNames.GetSize() != database.SourceFiles.GetSize())
    return CloseRestore(context, kInvalidParameter);
  HRESULT status = 0;
  for (;;) {
    WCHAR *destinations = nullptr;
    status = HrESERestoreAddDatabase(context, AllocString(database.Name), database.Guid,
                                     AllocMultiString(database.StreamNames), &destinations);
    // The list is split and released whatever the status, so each new attempt starts without a
    // leftover block.
    const KStringArray targets = SplitMultiString(destinations, SIZE_MAX);
    if (destinations != nullptr) ESEBackupFree(destinations);
    if (status == 0) {
      // A destination without a restored copy of its own would be left as it is.
      if (targets.GetSize() > database.SourceFiles.GetSize()) status = kInvalidParameter;
      for (int i = 0; i < targets.GetSize() && status == 0; ++i) {
        const HRESULT restored = RestoreFile(context, targets[i], database.SourceFiles[i]);
        // A file-level answer means that the file was copied in place, so only other results count
        // as failures; the first of them ends the loop.
        if (restored != 0 && restored != ese::kStatusRestoreAtFileLevel) status = restored;
      }
      if (status == 0) return 0;
      // Adding succeeded but a file did not, and adding the database again would not help, so this
      // goes straight to the failure report and the close.
      break;
    }
    if (status == ese::kStatusAddDatabaseRefused) {
      if (Message(1, &database, status) == 1) break;
      continue;
    }
    if (status == ese::kStatusAddDatabaseNotAllowed) {
      if (Message(11, &database, status) == 1) break;
      continue;
    }
    if (status != ese::kStatusDatabaseGuidChanged) break;
    // The server knows the database under another GUID than the backup recorded. It is looked up
    // by name and replaced only when found; otherwise the old one stays and the question below is
    // asked all the same.
    GUID current;
    if (FindDatabaseGuid(server, StorageGroupName(server, storageGroup), database.Name, current) !=
        0)
      database.Guid = current;
    if (Message(10, &database, status) == 1) break;
    // The next attempt needs a fresh context, so the environment is saved before the close and the
    // restore is then reopened on the same log path.
    HrESERestoreSaveEnvironment(context);
    HrESERestoreClose(context, ese::kRestoreCloseNormal);
    context = nullptr;
    status = HrESERestoreReopen(AllocString(server), AllocString(ese::kInformationStore),
                                AllocString(restoreLogPath), &context);
    // With the old context closed and no new one opened there is nothing to close, so this returns
    // directly and skips the report below.
    if (status != 0) {
      context = nullptr;
      return status;
    }
  }
  Message(2, const_cast<char16_t *>(static_cast<const char16_t *>(database.Name)), status);
  return CloseRestore(context, status);
}

// Here the storage group is the bare instance name, unlike in BackupStorageGroup: it goes to the
// library as it is, and RestoreDatabase puts the server in front when it searches for a GUID.
HRESULT CExchangeBackupAPIv2::RestoreStorageGroup(const char16_t *server,
                                                  const char16_t *storageGroup,
                                                  const char16_t *restoreLogPath,
                                                  ClassLinkList2<CDatabaseInfo> &databases,
                                                  const char16_t *const *logFiles, int logCount) {
  // Without a callback Message would answer every question with giving up, so the restore is
  // refused before anything is opened.
  if (m_MessageCallback == nullptr) return kInvalidParameter;
  HCCX context = nullptr;
  HRESULT status =
      HrESERestoreOpen(AllocString(server), AllocString(ese::kInformationStore),
                       AllocString(storageGroup), AllocString(restoreLogPath), &context);
  if (status != 0) return status;
  for (auto *node = databases.GetHeadNode(); node != nullptr; node = node->next) {
    status = RestoreDatabase(server, storageGroup, restoreLogPath, context, *node->item);
    // RestoreDatabase has already closed the context on this path.
    if (status != 0) return status;
  }
  for (int i = 0; i < logCount; ++i) {
    status = RestoreFile(context, logFiles[i], nullptr);
    if (status != 0 && status != ese::kStatusRestoreAtFileLevel)
      return CloseRestore(context, status);
  }
  // The environment is saved only after all databases and log files have been accepted, and
  // completion follows only if the save succeeds.
  status = HrESERestoreSaveEnvironment(context);
  if (status != 0) return CloseRestore(context, status);
  status = HrESERestoreComplete(context, AllocString(restoreLogPath), AllocString(restoreLogPath),
                                AllocString(storageGroup), ese::kRestoreCompleteAttach);
  if (status != 0) Message(8, nullptr, status);
  // The context is closed after a failed completion too, so it does not stay open on the server.
  const HRESULT closed = HrESERestoreClose(context, ese::kRestoreCloseNormal);
  // A completion that failed leaves the storage group unrestored, whatever the close says.
  return status != 0 ? status : closed;
}
