// The ESE backup client of Exchange storage groups.
//
// CESEBackupAPI finds the client library of the machine's Exchange server (the Information
// Store's service key names it, or the bin folder holds "esebcli2.dll"), loads it at run time,
// binds each function by its name the first time it is called and reports every call to a log
// callback. CExchangeBackupAPIv2 adds the pool of strings handed to the library and a message
// callback, and carries the engine's sequences: the storage groups of a server and their
// databases, the backup of one storage group and the restore of one.
//
// Whatever library stands behind the loader (Exchange's own, or our client library of
// plugins/ese/), the engine's calls are the same.
#pragma once

#include <cstdint>

#include "connectors/esebackupclient.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/lists.h"
#include "foundation/wintypes.h"

class CESEBackupAPI {
 public:
  // Every call of the library: its result, the function's name, a detail text, the user data.
  using LogCallback = void (*)(LONG code, const char16_t *caption, const char16_t *detail,
                               void *user);
  // One instance of a server during an enumeration: 0 goes on, anything else ends it with that
  // result.
  using InstanceCallback = HRESULT (*)(const char16_t *server, INSTANCE_BACKUP_INFO *instance,
                                       HCCX context, void *user);

  // Locates and loads the client library (library: a path that replaces the one of the
  // machine, or null). It never fails as a whole: a library that cannot be loaded shows in the
  // log and in every later call.
  CESEBackupAPI(LogCallback log, void *user, const char16_t *library);
  CESEBackupAPI(const CESEBackupAPI &) = delete;
  CESEBackupAPI &operator=(const CESEBackupAPI &) = delete;
  // Frees the library and the function table and gives up the backup and restore privileges.
  virtual ~CESEBackupAPI();

  // Recomputes the Exchange bin folder (with a final '\'): the folder of the Information Store's
  // program, else the default one on the system drive. 1 and the Information Store's
  // "CustomBackupApiDll" in customLibrary when it names one, else 0 and an empty text.
  static int GetExchangeBinDirectory(KString &customLibrary);
  // The bin folder as the last GetExchangeBinDirectory found it.
  static KString GetExchangeBinFolder();
  // The 32-bit client library of the program folder that fits the Exchange of the bin folder.
  static KString GetStubDllName(const char16_t *binFolder);
  // Registers the 32-bit stub as the Information Store's client library on a 64-bit machine; 1
  // when both values were written.
  static int RegisterStubDll();

  // Reports to the log callback when there is one.
  void Log(LONG code, const char16_t *caption, const char16_t *detail);
  // A library was loaded.
  int IsLoaded() const { return m_hModule != nullptr ? 1 : 0; }

  // ---- the functions of the library (their published parameters and results) ----
  HRESULT HrESEBackupRestoreGetNodes(WCHAR *computer, BACKUP_NODE_TREE **tree);
  void ESEBackupRestoreFreeNodes(BACKUP_NODE_TREE *tree);
  HRESULT HrESEBackupRestoreGetRegistered(WCHAR *server, WCHAR *displayName, ULONG flags,
                                          ULONG *count, ESE_REGISTERED_INFO **info);
  void ESEBackupRestoreFreeRegisteredInfo(ULONG count, ESE_REGISTERED_INFO *info);
  HRESULT HrESEBackupPrepare(WCHAR *server, WCHAR *annotation, ULONG *count,
                             INSTANCE_BACKUP_INFO **instances, HCCX *context);
  void ESEBackupFreeInstanceInfo(ULONG count, INSTANCE_BACKUP_INFO *instances);
  HRESULT HrESEBackupEnd(HCCX context);
  HRESULT HrESEBackupSetup(HCCX context, INSTANCE_ID instance, ULONG backupType);
  HRESULT HrESEBackupOpenFile(HCCX context, WCHAR *file, ULONG readHint, ULONG sections,
                              void **handles, int64_t *sizes);
  HRESULT HrESEBackupReadFile(HCCX context, void *handle, void *buffer, ULONG size, ULONG *read);
  HRESULT HrESEBackupCloseFile(HCCX context, void *handle);
  HRESULT HrESEBackupGetLogAndPatchFiles(HCCX context, WCHAR **files);
  HRESULT HrESEBackupTruncateLogs(HCCX context);
  HRESULT HrESEBackupInstanceEnd(HCCX context, ULONG flags);
  void ESEBackupFree(void *buffer);
  HRESULT HrESERestoreOpen(WCHAR *server, WCHAR *annotation, WCHAR *sourceInstance,
                           WCHAR *restoreLogPath, HCCX *context);
  HRESULT HrESERestoreReopen(WCHAR *server, WCHAR *annotation, WCHAR *restoreLogPath,
                             HCCX *context);
  HRESULT HrESERestoreAddDatabase(HCCX context, WCHAR *displayName, GUID guid,
                                  WCHAR *streamsBackedUp, WCHAR **destinations);
  HRESULT HrESERestoreOpenFile(HCCX context, WCHAR *file, ULONG sections, void **handles);
  HRESULT HrESERestoreCloseFile(HCCX context, void *handle);
  HRESULT HrESERestoreSaveEnvironment(HCCX context);
  HRESULT HrESERestoreComplete(HCCX context, WCHAR *checkpointPath, WCHAR *logPath,
                               WCHAR *targetInstance, ULONG flags);
  HRESULT HrESERestoreClose(HCCX context, ULONG flags);

  // Calls the callback for every instance of the Information Store of every server of the tree
  // (server null: the local computer). 0 when every server was enumerated; the result of the
  // node listing when it failed, of the callback that ended the enumeration, or of a backup
  // context that could not be ended.
  HRESULT EnumInstances(const char16_t *server, InstanceCallback callback, void *context);

  // The slots of the function table, one per function.
  enum CFunction : int {
    FN_GET_NODES,
    FN_FREE_NODES,
    FN_GET_REGISTERED,
    FN_FREE_REGISTERED,
    FN_BACKUP_PREPARE,
    FN_FREE_INSTANCE_INFO,
    FN_BACKUP_END,
    FN_BACKUP_SETUP,
    FN_BACKUP_OPEN_FILE,
    FN_BACKUP_READ_FILE,
    FN_BACKUP_CLOSE_FILE,
    FN_GET_LOG_AND_PATCH_FILES,
    FN_TRUNCATE_LOGS,
    FN_INSTANCE_END,
    FN_FREE,
    FN_RESTORE_OPEN,
    FN_RESTORE_REOPEN,
    FN_RESTORE_ADD_DATABASE,
    FN_RESTORE_OPEN_FILE,
    FN_RESTORE_CLOSE_FILE,
    FN_RESTORE_SAVE_ENVIRONMENT,
    FN_RESTORE_COMPLETE,
    FN_RESTORE_CLOSE,
    FN_COUNT
  };
  static constexpr int kFunctionSlots = 100;

 protected:
  // The function of the slot, bound at its first use; null (with the reason logged, and the
  // wrapper's result in status) when it cannot be called.
  void *Bind(CFunction slot, const char *name, HRESULT &status);
  // Calls a function of the library with the caller's arguments and logs its result.
  template <typename Fn, typename... Args>
  HRESULT Call(CFunction slot, const char *name, Args... args);
  template <typename Fn, typename... Args>
  void CallVoid(CFunction slot, const char *name, Args... args);

  void *m_hModule = nullptr;
  void **m_pFunctions = nullptr;  // kFunctionSlots slots, null until bound
  LogCallback m_LogCallback = nullptr;
  void *m_pLogData = nullptr;
};

class CExchangeBackupAPIv2 : public CESEBackupAPI {
 public:
  // The message callback of the sequences: a situation code (see ExchangeStatusCallback), its
  // data, the status, the user data. 1 gives the step up.
  using MessageCallback = int (*)(int code, void *data, HRESULT status, void *user);
  // The file callback of a backup: the object, the backup context, the instance's name, the
  // file's path, the database whose stream it is (null for a log or patch file), the user data.
  // 0 goes on, anything else ends the storage group's backup with it.
  using FileCallback = HRESULT (*)(CExchangeBackupAPIv2 *api, HCCX context,
                                   const char16_t *instance, const char16_t *file,
                                   DATABASE_BACKUP_INFO *database, void *user);

  // One database to restore: its name, its identifier, its stream names as backed up and the
  // restored copies of those streams, in the same order.
  class CDatabaseInfo {
   public:
    KString Name;
    GUID Guid = {};
    KStringArray StreamNames;
    KStringArray SourceFiles;
  };

  CExchangeBackupAPIv2(LogCallback log, void *logData, const char16_t *library,
                       MessageCallback message, void *messageData);
  // The pool frees every string it handed out.
  ~CExchangeBackupAPIv2() override;

  // A copy of the text that the pool owns until the object goes.
  WCHAR *AllocString(const char16_t *text);
  // The strings of the array as one multi-string that the pool owns.
  WCHAR *AllocMultiString(const KStringArray &strings);

  // Every storage group's name "server.instance", each once, in enumeration order.
  HRESULT EnumStorageGroupNames(const char16_t *server, KStringArray &names);
  // The display names of the databases of one storage group; *found (when given) tells whether
  // a server had the storage group.
  HRESULT EnumDatabaseNames(const char16_t *server, const char16_t *storageGroup,
                            KStringArray &names, int *found = nullptr);
  // The backup of one storage group (selection null or empty: every database); backupType
  // custrel::ese::kBackupTypeFull or kBackupTypeLogsOnly. 0 when the storage group was backed
  // up; a storage group that the server does not have is a failure.
  HRESULT BackupStorageGroup(const char16_t *server, const char16_t *storageGroup,
                             const KStringArray *selection, ULONG backupType, FileCallback callback,
                             void *user);
  // The database's current identifier; 1 when found.
  int FindDatabaseGuid(const char16_t *server, const char16_t *storageGroup,
                       const char16_t *database, GUID &guid);
  // Restores one file as ESE names it, from the source file when one is given. 0 or
  // custrel::ese::kStatusRestoreAtFileLevel when the file is in place; any other status when it
  // is not (a copy that the user gave up included).
  HRESULT RestoreFile(HCCX context, const char16_t *file, const char16_t *source);
  // Restores one storage group from the files of the restore log path: 0 when the restore was
  // completed, else the status of the step that failed.
  HRESULT RestoreStorageGroup(const char16_t *server, const char16_t *storageGroup,
                              const char16_t *restoreLogPath,
                              ClassLinkList2<CDatabaseInfo> &databases,
                              const char16_t *const *logFiles, int logCount);

  // The message callback's answer; 1 (give the step up) without a callback.
  int Message(int code, void *data, HRESULT status);

 protected:
  // Closes the open restore context and gives the status back.
  HRESULT CloseRestore(HCCX &context, HRESULT status);
  // Adds one database to the open restore and restores its streams; 0 when done.
  HRESULT RestoreDatabase(const char16_t *server, const char16_t *storageGroup,
                          const char16_t *restoreLogPath, HCCX &context, CDatabaseInfo &database);

  ClassLinkList2<WCHAR> m_StringPool;
  MessageCallback m_MessageCallback = nullptr;
  void *m_pMessageData = nullptr;
};

// "server.instance": the name of a storage group.
KString StorageGroupName(const char16_t *server, const char16_t *instance);
// The strings of a multi-string (null: none), read no further than limit characters.
KStringArray SplitMultiString(const WCHAR *list, size_t limit = SIZE_MAX);
