// CRemovableStorageManager: a session of the Windows Removable Storage Manager (the NTMS
// interface of "NTMSAPI.DLL"), whose library is loaded at run time on first use so that the
// program also runs where the service is not installed. The CD/DVD recorder uses it to map a
// drive to its drive letter; the host enables and disables objects, exports and imports the
// service's database and finds its database folder. Without the library (always so on Linux,
// unless a test installs a table that stands for it) Open answers 0, every other operation 87
// and Close 1.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/wintypes.h"

// The service's object record (1,408 bytes), laid out as the Windows one; the type-specific
// part is kept as bytes.
struct NTMS_OBJECTINFORMATIONW {
  DWORD dwSize;
  DWORD dwType;
  SYSTEMTIME Created;
  SYSTEMTIME Modified;
  GUID ObjectGuid;
  BOOL Enabled;
  DWORD dwOperationalState;
  char16_t szName[64];
  char16_t szDescription[127];
  BYTE Info[962];
};
static_assert(sizeof(NTMS_OBJECTINFORMATIONW) == 1408);

class CUSTREL_API CRemovableStorageManager {
 public:
  CRemovableStorageManager();
  // A copy shares the session; each object closes it when destroyed.
  CRemovableStorageManager(const CRemovableStorageManager &other);
  CRemovableStorageManager &operator=(const CRemovableStorageManager &other);
  // Close.
  virtual ~CRemovableStorageManager();

  // Opens a session on the server (null: this computer); whether a session is open afterwards
  // (0, the handle unchanged, when the library or the function is missing).
  int Open(const char16_t *server, const char16_t *application, DWORD options);
  int IsOpened() const { return m_hSession != INVALID_HANDLE_VALUE; }
  // 1 when no session is open or the session was closed; 0 when the library or the function is
  // missing (the handle unchanged) or the service refused.
  int Close();
  // The service's codes; 87 when no session is open or the library or function is missing.
  DWORD EnumerateObject(GUID *container, GUID *list, DWORD &count, DWORD type, DWORD options);
  // Sets the record's size (1,408) and type first.
  DWORD GetObjectInformation(GUID *object, NTMS_OBJECTINFORMATIONW &information, DWORD type);
  DWORD EnableObject(DWORD type, GUID *object);
  DWORD DisableObject(DWORD type, GUID *object);
  DWORD ExportDatabase();
  DWORD ImportDatabase();

  // The service's database folder: the value "NtmsData" of the key
  // "System\CurrentControlSet\Control\NTMS" of HKEY_LOCAL_MACHINE, or
  // "%SystemRoot%\System32\NtmsData" when it is missing or empty, with the environment's
  // variables expanded.
  static KString GetDataBaseFolder();
  // The database folder, a backslash and "Export".
  static KString GetExportDataBaseFolder();

 protected:
  HANDLE m_hSession;
};
