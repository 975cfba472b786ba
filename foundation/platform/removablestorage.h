// The removable-storage service (the Windows Removable Storage Manager's library, loaded at run
// time by name): its entry points as a table. Nothing stands behind the service on Linux, so the
// library is missing unless a test installs a table that stands for it; the callers then take
// their own path for a missing library.
#pragma once

#include "foundation/wintypes.h"

namespace custrel::platform {

// The library's entry points, under their names; a null member is a function the library lacks.
struct RemovableStorageTable {
  HANDLE (*OpenNtmsSessionW)(const char16_t *server, const char16_t *application, DWORD options);
  DWORD (*CloseNtmsSession)(HANDLE session);
  DWORD(*EnumerateNtmsObject)
  (HANDLE session, const GUID *container, GUID *list, DWORD *count, DWORD type, DWORD options);
  DWORD (*GetNtmsObjectInformationW)(HANDLE session, const GUID *object, void *information);
  DWORD (*EnableNtmsObject)(HANDLE session, DWORD type, GUID *object);
  DWORD (*DisableNtmsObject)(HANDLE session, DWORD type, GUID *object);
  DWORD (*ExportNtmsDatabase)(HANDLE session);
  DWORD (*ImportNtmsDatabase)(HANDLE session);
};

// Loads the library once (it stays loaded): its entry points, or null when it is missing. The
// callers take the entry point they need at every call.
const RemovableStorageTable *LoadRemovableStorageLibrary();
// Installs a table that stands for the library (null: the library is missing again). The caller
// keeps the table alive while it is installed.
void SetRemovableStorageTable(const RemovableStorageTable *table);

}  // namespace custrel::platform
