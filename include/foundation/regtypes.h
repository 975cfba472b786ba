// Registry handle type, predefined root keys, value types and access rights, with the numbers
// that hosts and stored data use.
#pragma once

#include <cstdint>

#include "custrel_export.h"
#include "foundation/wintypes.h"

// An open registry key. Opaque: only the registry functions look behind it.
struct HKEY__;
using HKEY = HKEY__ *;
using PHKEY = HKEY *;
// Access rights asked for when a key is opened.
using REGSAM = DWORD;

// Predefined root keys: the 32-bit numbers sign-extended to the width of a pointer.
#define CUSTREL_PREDEFINED_HKEY(value) \
  (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(value))))
#define HKEY_CLASSES_ROOT CUSTREL_PREDEFINED_HKEY(0x80000000u)
#define HKEY_CURRENT_USER CUSTREL_PREDEFINED_HKEY(0x80000001u)
#define HKEY_LOCAL_MACHINE CUSTREL_PREDEFINED_HKEY(0x80000002u)
#define HKEY_USERS CUSTREL_PREDEFINED_HKEY(0x80000003u)
#define HKEY_PERFORMANCE_DATA CUSTREL_PREDEFINED_HKEY(0x80000004u)
#define HKEY_CURRENT_CONFIG CUSTREL_PREDEFINED_HKEY(0x80000005u)
#define HKEY_DYN_DATA CUSTREL_PREDEFINED_HKEY(0x80000006u)

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_RESOURCE_LIST = 8;
constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
constexpr DWORD REG_QWORD = 11;
constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights of a key.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_WOW64_RES = 0x0300;
// Read control (0x20000) with query, enumerate and notify.
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
// Read control (0x20000) with set value and create subkey.
constexpr REGSAM KEY_WRITE = 0x20006;
// All standard rights (0xF0000) with every key right.
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Options when a key is created.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0000;
constexpr DWORD REG_OPTION_VOLATILE = 0x0001;

// Dispositions that creating a key reports.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
