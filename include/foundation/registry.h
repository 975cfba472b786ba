// Registry access: the ru* functions over the registry store, and small classes that hold one
// open key.
#pragma once

#include "custrel_export.h"
#include "foundation/regtypes.h"
#include "foundation/wintypes.h"

// Opens (mode 2) or creates and opens (any other mode) root\subKey with the given rights. A key
// already held in *key is closed first and *key set to null. 1 when the key is open in *key.
CUSTREL_C_API int ruOpenKey(HKEY root, const char16_t *subKey, HKEY *key, DWORD mode,
                            REGSAM access);

// Reads a value into a zeroed buffer of bufferBytes bytes, keeping the last character zero. A
// REG_DWORD comes back as its decimal text. 0 with the last error set on failure (a buffer below
// 3 bytes: ERROR_NOT_ENOUGH_MEMORY; too small for the value or its text: ERROR_MORE_DATA).
CUSTREL_C_API int ruGetValue(HKEY key, const char16_t *name, char16_t *buffer, DWORD bufferBytes);

// A REG_SZ or REG_EXPAND_SZ value as a signed decimal number, a REG_DWORD as it is, any other
// type as 0; -1 when the value cannot be read. With increment non-zero the number + 1 is written
// back as a REG_DWORD. Returns the number read.
CUSTREL_C_API int ruGetIntValue(HKEY key, const char16_t *name, int increment);

// Writes text as a REG_SZ with its terminating zero.
CUSTREL_C_API int ruSetValue(HKEY key, const char16_t *name, const char16_t *text);
// Writes a REG_DWORD.
CUSTREL_C_API int ruSetIntValue(HKEY key, const char16_t *name, DWORD value);
// Writes size bytes with the given type.
CUSTREL_C_API int ruSetDataValue(HKEY key, const char16_t *name, const void *data, DWORD type,
                                 DWORD size);

// The name of the subkey at index in a buffer of size characters (the last one is set to zero).
// 1 only for a non-empty name.
CUSTREL_C_API int ruGetKeyName(HKEY key, DWORD index, char16_t *name, DWORD size);

// The name (nameSize characters), type and data (*dataSize bytes) of the value at index. The
// length of the data read is not given back: *dataSize is left as it is.
CUSTREL_C_API int ruGetValueInfo(HKEY key, DWORD index, char16_t *name, DWORD nameSize, DWORD *type,
                                 BYTE *data, DWORD *dataSize);

// One open registry key; empty (null) when nothing is open. The destructor closes it.
class CUSTREL_API KRegistryKey {
 public:
  KRegistryKey();
  // A copy does not share the key: it starts empty, and assignment keeps the target's own key.
  KRegistryKey(const KRegistryKey &other);
  KRegistryKey &operator=(const KRegistryKey &other);
  virtual ~KRegistryKey();

  operator HKEY() const { return hKey; }

  HKEY hKey;
};

// HKEY_LOCAL_MACHINE "SOFTWARE\ORACLE", or "SOFTWARE\ORACLE\<subKey>" for a non-empty subKey,
// open for reading: in the process's view, then (under WOW64) in the 64-bit view.
class CUSTREL_API COracleRegKey : public KRegistryKey {
 public:
  explicit COracleRegKey(const char16_t *subKey = nullptr);
  COracleRegKey(const COracleRegKey &other);
  COracleRegKey &operator=(const COracleRegKey &other);
  ~COracleRegKey() override;
};

// HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Microsoft SQL Server\90\Tools\ClientSetup" open for
// reading: under WOW64 in the 64-bit view and then in the process's view, elsewhere only in the
// process's view.
class CUSTREL_API CMSSQLRegKey : public KRegistryKey {
 public:
  CMSSQLRegKey();
  CMSSQLRegKey(const CMSSQLRegKey &other);
  CMSSQLRegKey &operator=(const CMSSQLRegKey &other);
  ~CMSSQLRegKey() override;
};
