/*
 * Wraps the registry calls in flat functions that report success as 1 and failure as 0, except the
 * integer reader, which returns the number itself or -1. They keep no state: the caller passes an
 * open key and owns whatever ruOpenKey gave it. The key classes at the end build on this: a
 * derived constructor fills hKey through ruOpenKey, and the base destructor closes it. A
 * constructor cannot report a failed open, so hKey is null then and has to be checked before use.
 */
#include "foundation/registry.h"

#include <cstring>
#include <iterator>
#include <string>

#include "foundation/coding.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/registry.h"

namespace pf = custrel::platform;

// The handle is both input and output: it must be null or an open key on entry, since an open one
// is closed first, and it is null after a failure. Mode 2 opens an existing key only; other modes
// create a missing one.
CUSTREL_C_API int ruOpenKey(HKEY root, const char16_t *subKey, HKEY *key, DWORD mode,
                            REGSAM access) {
  if (!key) return 0;
  if (*key) {
    pf::RegCloseKey(*key);
    *key = nullptr;
  }
  LONG status;
  if (mode == 2) {
    status = pf::RegOpenKeyExW(root, subKey, 0, access, key);
  } else {
    // The mode has done its work by now, and its variable is reused to receive whether the key was
    // created or opened.
    status = pf::RegCreateKeyExW(root, subKey, 0, u"", REG_OPTION_NON_VOLATILE, access, nullptr,
                                 key, &mode);
  }
  if (status != pf::ERROR_SUCCESS) {
    *key = nullptr;
    return 0;
  }
  return 1;
}

// Reads a value as text; the size is in bytes, not characters. A REG_DWORD is turned into decimal
// digits, while other types are left in the buffer as stored.
CUSTREL_C_API int ruGetValue(HKEY key, const char16_t *name, char16_t *buffer, DWORD bufferBytes) {
  if (bufferBytes < 3) {
    pf::SetLastError(pf::ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!buffer) {
    pf::SetLastError(pf::ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::memset(buffer, 0, bufferBytes);
  DWORD type = REG_NONE;
  // Two bytes are held back from the query, so in the zeroed buffer a text stored without its
  // terminator still ends in a zero.
  DWORD size = bufferBytes - 2;
  LONG status =
      pf::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size);
  if (status != pf::ERROR_SUCCESS) {
    pf::SetLastError(DWORD(status));
    return 0;
  }
  if (type == REG_DWORD) {
    DWORD number = 0;
    std::memcpy(&number, buffer, size < 4 ? size : 4);
    // Ten digits are enough for the largest value, 4294967295. They are collected from the last to
    // the first, so 120 arrives as 0, 2, 1 and is reversed when copied.
    char16_t digits[10];
    size_t count = 0;
    do {
      digits[count++] = char16_t(u'0' + number % 10);
      number /= 10;
    } while (number);
    // The text and its zero must fit in the caller's buffer.
    if ((count + 1) * sizeof(char16_t) > bufferBytes) {
      std::memset(buffer, 0, bufferBytes);
      pf::SetLastError(pf::ERROR_MORE_DATA);
      return 0;
    }
    for (size_t i = 0; i < count; ++i) buffer[i] = digits[count - 1 - i];
    buffer[count] = 0;
  }
  return 1;
}

// Returns the value as it was before the increment. The result -1 stands for a failed query, also
// for data over 50 bytes, but a stored 0xFFFFFFFF reads the same. With an increment the value is
// written back as REG_DWORD even if it was text; a missing value is not created.
CUSTREL_C_API int ruGetIntValue(HKEY key, const char16_t *name, int increment) {
  BYTE data[50] = {};
  DWORD size = sizeof(data);
  DWORD type = REG_NONE;
  if (pf::RegQueryValueExW(key, name, nullptr, &type, data, &size) != pf::ERROR_SUCCESS) return -1;
  int number = 0;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    char16_t text[sizeof(data) / 2];
    std::memcpy(text, data, sizeof(text));
    // The text as atoi reads it, within the value's bytes.
    number = custrel::LeadingInt(text, custrel::DecimalBlanks::kC, std::end(text));
  } else if (type == REG_DWORD) {
    DWORD raw = 0;
    std::memcpy(&raw, data, size < 4 ? size : 4);
    number = int(raw);
  }
  if (increment) {
    // Added as unsigned, so 2147483647 goes on to 2147483648 and 0xFFFFFFFF wraps to 0 without
    // signed overflow.
    DWORD next = DWORD(number) + 1u;
    pf::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&next),
                       sizeof(next));
  }
  return number;
}

CUSTREL_C_API int ruSetValue(HKEY key, const char16_t *name, const char16_t *text) {
  if (!text) return 0;
  size_t length = 0;
  while (text[length]) ++length;
  // The terminator is part of the stored data: "ab" takes 6 bytes.
  DWORD bytes = DWORD((length + 1) * sizeof(char16_t));
  return pf::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), bytes) ==
         pf::ERROR_SUCCESS;
}

CUSTREL_C_API int ruSetIntValue(HKEY key, const char16_t *name, DWORD value) {
  return pf::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                            sizeof(value)) == pf::ERROR_SUCCESS;
}

CUSTREL_C_API int ruSetDataValue(HKEY key, const char16_t *name, const void *data, DWORD type,
                                 DWORD size) {
  return pf::RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), size) ==
         pf::ERROR_SUCCESS;
}

// The size is in characters. To list the subkeys, count the index up from 0 until the result is 0.
CUSTREL_C_API int ruGetKeyName(HKEY key, DWORD index, char16_t *name, DWORD size) {
  if (!name || size == 0) return 0;
  LONG status = pf::RegEnumKeyW(key, index, name, size);
  name[size - 1] = 0;
  if (status != pf::ERROR_SUCCESS) return 0;
  return name[0] != 0;
}

CUSTREL_C_API int ruGetValueInfo(HKEY key, DWORD index, char16_t *name, DWORD nameSize, DWORD *type,
                                 BYTE *data, DWORD *dataSize) {
  if (!name || nameSize == 0) return 0;
  DWORD nameLength = nameSize;
  DWORD size = dataSize ? *dataSize : 0;
  LONG status = pf::RegEnumValueW(key, index, name, &nameLength, nullptr, type, data,
                                  dataSize ? &size : nullptr);
  if (status != pf::ERROR_SUCCESS) return 0;
  // On success nameLength excludes the terminator and is below nameSize, so this stays inside the
  // buffer.
  name[nameLength] = 0;
  return 1;
}

// ---------------------------------------------------------------------------------------------

KRegistryKey::KRegistryKey() : hKey(nullptr) {}

// A copy starts without a handle, and assignment keeps the target's own: two objects with one
// handle would both close it.
KRegistryKey::KRegistryKey(const KRegistryKey &) : hKey(nullptr) {}

KRegistryKey &KRegistryKey::operator=(const KRegistryKey &) { return *this; }

KRegistryKey::~KRegistryKey() {
  if (hKey) pf::RegCloseKey(hKey);
}

namespace {

const char16_t kOracleKey[] = u"SOFTWARE\\ORACLE";
const char16_t kMSSQLKey[] = u"SOFTWARE\\Microsoft\\Microsoft SQL Server\\90\\Tools\\ClientSetup";

}  // namespace

// Opens, never creates, the key or a subkey of it. A 32-bit process on 64-bit Windows first looks
// in its own view and turns to the 64-bit one only when that fails.
COracleRegKey::COracleRegKey(const char16_t *subKey) {
  std::u16string path = kOracleKey;
  if (subKey && *subKey) {
    path += u'\\';
    path += subKey;
  }
  if (!ruOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), &hKey, 2, KEY_READ) &&
      pf::RegistryProcessUnderWow64())
    ruOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), &hKey, 2, KEY_READ | KEY_WOW64_64KEY);
}

COracleRegKey::COracleRegKey(const COracleRegKey &other) : KRegistryKey(other) {}

COracleRegKey &COracleRegKey::operator=(const COracleRegKey &other) {
  KRegistryKey::operator=(other);
  return *this;
}

COracleRegKey::~COracleRegKey() = default;

// Here the 64-bit view comes first, the reverse of COracleRegKey, and the ordinary view is the
// fallback.
CMSSQLRegKey::CMSSQLRegKey() {
  if (pf::RegistryProcessUnderWow64() &&
      ruOpenKey(HKEY_LOCAL_MACHINE, kMSSQLKey, &hKey, 2, KEY_READ | KEY_WOW64_64KEY))
    return;
  ruOpenKey(HKEY_LOCAL_MACHINE, kMSSQLKey, &hKey, 2, KEY_READ);
}

CMSSQLRegKey::CMSSQLRegKey(const CMSSQLRegKey &other) : KRegistryKey(other) {}

CMSSQLRegKey &CMSSQLRegKey::operator=(const CMSSQLRegKey &other) {
  KRegistryKey::operator=(other);
  return *this;
}

CMSSQLRegKey::~CMSSQLRegKey() = default;
