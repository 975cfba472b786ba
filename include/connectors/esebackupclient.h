// The ESE backup and restore client interface that an Exchange server publishes for the backup of
// its storage groups: the structures and the functions of the client library, as plain types of
// our own written from the interface's public documentation. The engine never links a client
// library: it loads one at run time and binds each function by its name (connectors/exchange/).
// Our own client library (plugins/ese/, libcustrelese.so) implements the same functions.
//
// Text is 16-bit; a "multi-string" is a list of strings, each ended by a zero, with a second
// zero after the last one.
#pragma once

#include <cstdint>

#include "foundation/wintypes.h"

using HRESULT = int32_t;
// The context of one backup or one restore, made and ended by the library.
using HCCX = void *;
// The 64-bit identifier of an instance (a storage group).
using INSTANCE_ID = int64_t;

// An icon the library describes for a node (not used by the engine).
struct ESE_ICON_DESCRIPTION {
  ULONG ulSize;
  char *pvData;
};

// A node of the tree of backup nodes: its name, its kind, its siblings and its children. The
// children of the root are the servers.
struct BACKUP_NODE_TREE {
  WCHAR *wszName;
  ULONG fFlags;
  ESE_ICON_DESCRIPTION iconDescription;
  BACKUP_NODE_TREE *pNextNode;
  BACKUP_NODE_TREE *pChildNode;
};

// An application that registered its backup with a server.
struct ESE_REGISTERED_INFO {
  WCHAR *wszDisplayName;
  WCHAR *wszEndpointAnnotation;
  ULONG fFlags;
  ESE_ICON_DESCRIPTION iconDescription;
};

// One database of an instance: its display name, its stream files (a multi-string of
// cwDatabaseStreams characters) and its identifier.
struct DATABASE_BACKUP_INFO {
  WCHAR *wszDatabaseDisplayName;
  ULONG cwDatabaseStreams;
  WCHAR *wszDatabaseStreams;
  GUID guidDatabase;
  ULONG ulIconIndexDatabase;
  ULONG fDatabaseFlags;
};

// One instance (storage group) of a server with its databases.
struct INSTANCE_BACKUP_INFO {
  INSTANCE_ID hInstanceId;
  WCHAR *wszInstanceName;
  ULONG ulIconIndexInstance;
  ULONG cDatabase;
  DATABASE_BACKUP_INFO *rgDatabase;
  ULONG cIconDescription;
  ESE_ICON_DESCRIPTION *rgIconDescription;
};

namespace custrel::ese {

// Node kinds of the backup node tree.
constexpr ULONG kNodeMachine = 0x1;
constexpr ULONG kNodeAnnotation = 0x10;

// The backup types of HrESEBackupSetup.
constexpr ULONG kBackupTypeFull = 1;
constexpr ULONG kBackupTypeLogsOnly = 2;

// HrESEBackupInstanceEnd: the instance's backup succeeded.
constexpr ULONG kInstanceEndSucceeded = 1;
// HrESERestoreComplete: the restored databases are attached.
constexpr ULONG kRestoreCompleteAttach = 1;
// HrESERestoreClose: a normal close.
constexpr ULONG kRestoreCloseNormal = 0;

// The annotation under which the Information Store registers its backup.
inline constexpr char16_t kInformationStore[] = u"Microsoft Information Store";

// Statuses the engine tells apart; every other one it passes on.
constexpr HRESULT kStatusEndOfFile = 38;  // HrESEBackupReadFile: the end of the file
// HrESERestoreOpenFile: the file is restored at file level (the caller copies it into place).
constexpr HRESULT kStatusRestoreAtFileLevel = static_cast<HRESULT>(0xC7FF0FA5u);
// HrESERestoreAddDatabase: the database is in a state that the user may change (dismounted, or
// allowed to be overwritten) before the add is tried again.
constexpr HRESULT kStatusAddDatabaseRefused = static_cast<HRESULT>(0xC7FE1F41u);
constexpr HRESULT kStatusAddDatabaseNotAllowed = static_cast<HRESULT>(0xC7FE1F46u);
// HrESERestoreAddDatabase: the server knows the database under another identifier now.
constexpr HRESULT kStatusDatabaseGuidChanged = static_cast<HRESULT>(0xC7FE1F42u);

}  // namespace custrel::ese

// The functions of the client library, in its published form.
extern "C" {
using PfnHrESEBackupRestoreGetNodes = HRESULT (*)(WCHAR *computer, BACKUP_NODE_TREE **tree);
using PfnESEBackupRestoreFreeNodes = void (*)(BACKUP_NODE_TREE *tree);
using PfnHrESEBackupRestoreGetRegistered = HRESULT (*)(WCHAR *server, WCHAR *displayName,
                                                       ULONG flags, ULONG *count,
                                                       ESE_REGISTERED_INFO **info);
using PfnESEBackupRestoreFreeRegisteredInfo = void (*)(ULONG count, ESE_REGISTERED_INFO *info);
using PfnHrESEBackupPrepare = HRESULT (*)(WCHAR *server, WCHAR *annotation, ULONG *count,
                                          INSTANCE_BACKUP_INFO **instances, HCCX *context);
using PfnESEBackupFreeInstanceInfo = void (*)(ULONG count, INSTANCE_BACKUP_INFO *instances);
using PfnHrESEBackupEnd = HRESULT (*)(HCCX context);
using PfnHrESEBackupSetup = HRESULT (*)(HCCX context, INSTANCE_ID instance, ULONG backupType);
using PfnHrESEBackupOpenFile = HRESULT (*)(HCCX context, WCHAR *file, ULONG readHint,
                                           ULONG sections, void **handles, int64_t *sizes);
using PfnHrESEBackupReadFile = HRESULT (*)(HCCX context, void *handle, void *buffer, ULONG size,
                                           ULONG *read);
using PfnHrESEBackupCloseFile = HRESULT (*)(HCCX context, void *handle);
using PfnHrESEBackupGetLogAndPatchFiles = HRESULT (*)(HCCX context, WCHAR **files);
using PfnHrESEBackupTruncateLogs = HRESULT (*)(HCCX context);
using PfnHrESEBackupInstanceEnd = HRESULT (*)(HCCX context, ULONG flags);
using PfnESEBackupFree = void (*)(void *buffer);
using PfnHrESERestoreOpen = HRESULT (*)(WCHAR *server, WCHAR *annotation, WCHAR *sourceInstance,
                                        WCHAR *restoreLogPath, HCCX *context);
using PfnHrESERestoreReopen = HRESULT (*)(WCHAR *server, WCHAR *annotation, WCHAR *restoreLogPath,
                                          HCCX *context);
using PfnHrESERestoreAddDatabase = HRESULT (*)(HCCX context, WCHAR *displayName, GUID guid,
                                               WCHAR *streamsBackedUp, WCHAR **destinations);
using PfnHrESERestoreOpenFile = HRESULT (*)(HCCX context, WCHAR *file, ULONG sections,
                                            void **handles);
using PfnHrESERestoreWriteFile = HRESULT (*)(HCCX context, void *handle, void *buffer, ULONG size);
using PfnHrESERestoreCloseFile = HRESULT (*)(HCCX context, void *handle);
using PfnHrESERestoreSaveEnvironment = HRESULT (*)(HCCX context);
using PfnHrESERestoreComplete = HRESULT (*)(HCCX context, WCHAR *checkpointPath, WCHAR *logPath,
                                            WCHAR *targetInstance, ULONG flags);
using PfnHrESERestoreClose = HRESULT (*)(HCCX context, ULONG flags);
}
