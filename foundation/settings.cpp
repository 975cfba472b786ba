/*
 * Reads and writes the product's settings in the registry and builds the full names of the
 * engine's data files. A named setting goes through ReadSetting, which opens the product key and
 * lets TextFromValueData decode the raw bytes; pConfDB, when set, supplies the host's texts. File
 * names come from GetFNFromSessionBackupHome, which tries the host's data folder, then the custom
 * cache path or a special folder, and last the library's data folder. The custom path is shared
 * between threads behind a mutex. The ru* registry calls return 0 on failure, unlike the pf::
 * ones, where ERROR_SUCCESS means success.
 */
#include "foundation/settings.h"
#include "foundation/coding.h"

#include <cstring>
#include <mutex>
#include <string>

#include "foundation/encoders.h"
#include "foundation/fileutil.h"
#include "foundation/hosttexts.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/platform/xdg.h"
#include "foundation/registry.h"
#include "foundation/settings_internal.h"

namespace pf = custrel::platform;

namespace {

// Company and product together name the settings key under SOFTWARE; the custom cache path lies
// one level higher, in the company key, so it does not depend on the product.
const char16_t kCompany[] = u"Brunvik";
const char16_t kProduct[] = u"Dravonel";
const char16_t kCustomCacheValue[] = u"CustomLocalCachePath";
const char16_t kNetworkConsoleSetting[] = u"NetworkAdminConsoleDatabasePath";
// The value buffer of a setting: 4,096 characters, the last one kept zero.
constexpr DWORD kValueBufferBytes = 4096 * sizeof(char16_t);
// The buffer of the custom cache path: 260 characters.
constexpr DWORD kCachePathBytes = 260 * sizeof(char16_t);

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The data of a string value as text. The stored size tells the form: text written as 16-bit
// units ends with a zero unit exactly at the end of the data; single-byte text ends with a zero
// byte. Data without a terminator is taken as 16-bit text when its size is even.
KString TextFromValueData(const BYTE *data, DWORD size) {
  if (size == 0) return KString();
  bool wide;
  // The order of these tests matters. "ABC" with its zero byte has 4 bytes, but the last two are
  // 43 00, so it fails here and is taken as single-byte text below; 16-bit "A" with its terminator
  // is 41 00 00 00 and passes.
  if (size % 2 == 0 && data[size - 1] == 0 && data[size - 2] == 0) {
    wide = true;
  } else if (data[size - 1] == 0) {
    wide = false;
  } else {
    wide = size % 2 == 0;
  }
  if (wide) {
    // The size is even in both cases that lead here, so no byte is left over.
    DWORD units = size / 2;
    KString text;
    char16_t *out = text.GetBuffer(int(units));
    // Counts the units before the first zero. ReleaseBuffer gets this count, so the terminator and
    // whatever follows it stay out of the text's length.
    DWORD n = 0;
    for (; n < units; ++n) {
      char16_t unit = char16_t(custrel::Get16(data + 2 * n));
      if (unit == 0) break;
      out[n] = unit;
    }
    text.ReleaseBuffer(int(n));
    return text;
  }
  // Single-byte text: up to the first zero byte.
  DWORD length = 0;
  while (length < size && data[length] != 0) ++length;
  // The copy supplies a terminator, which the data itself may lack and which the conversion from a
  // bare pointer needs.
  std::string bytes(reinterpret_cast<const char *>(data), length);
  return KString::GetStringFromANSI(bytes.c_str(), 0);
}

// Returns empty text for a key that does not open, a failed query and an empty value alike, so
// callers cannot tell a missing setting from an empty one.
KString ReadSetting(HKEY root, const char16_t *name) {
  KString path;
  path.Format(u"SOFTWARE\\%s\\%s", kCompany, kProduct);
  HKEY key = nullptr;
  if (ruOpenKey(root, path, &key, 2, KEY_QUERY_VALUE) == 0 || key == nullptr) return KString();
  // The buffer keeps its last character zero, so at most 8,190 bytes of data are taken.
  BYTE buffer[kValueBufferBytes] = {};
  DWORD size = kValueBufferBytes - sizeof(char16_t);
  DWORD type = REG_NONE;
  LONG status = pf::RegQueryValueExW(key, name, nullptr, &type, buffer, &size);
  KString result;
  if (status == pf::ERROR_SUCCESS) {
    // The bytes of a number are not text, so the value is fetched again through ruGetValue into a
    // character buffer. If that fails, the result stays empty.
    if (type == REG_DWORD) {
      char16_t text[16] = {};
      if (ruGetValue(key, name, text, sizeof(text)) != 0) result = text;
    } else {
      result = TextFromValueData(buffer, size);
    }
  }
  pf::RegCloseKey(key);
  return result;
}

// The cached "CustomLocalCachePath", read once per process.
struct CustomCache {
  std::mutex mutex;
  bool filled = false;
  KString value;
};

// The object is created on first use and never deleted, so it can be used while other globals are
// being made or destroyed.
CustomCache &Cache() {
  static CustomCache *cache = new CustomCache;  // lives for the process
  return *cache;
}

// The lock is held during the registry read, so threads that arrive together wait for a single
// read. A missing key or value is remembered as empty text too; a value written later is seen only
// after ResetCustomLocalCachePath.
KString CustomLocalCachePath() {
  CustomCache &cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.filled) {
    KString path;
    path.Format(u"SOFTWARE\\%s", kCompany);
    HKEY key = nullptr;
    char16_t buffer[kCachePathBytes / sizeof(char16_t)] = {};
    if (ruOpenKey(HKEY_CURRENT_USER, path, &key, 3, KEY_ALL_ACCESS) != 0 && key != nullptr) {
      // A failed read may not leave part of a value behind, so the buffer is cut back to empty
      // text.
      if (ruGetValue(key, kCustomCacheValue, buffer, kCachePathBytes) == 0) buffer[0] = 0;
      pf::RegCloseKey(key);
    }
    cache.value = buffer;
    cache.filled = true;
  }
  return cache.value;
}

KString HostValue(int id) { return pConfDB != nullptr ? pConfDB->GetValue(id) : KString(); }

// Without a settings object a temporary one is used, which reads from HKEY_CURRENT_USER.
KString SettingValue(const char16_t *name) {
  return pConfDB != nullptr ? pConfDB->GetValue(name) : CCustrelSettingStorage().GetValue(name);
}

}  // namespace

namespace custrel::settings {

// Takes the same mutex as the reader, so a reset cannot fall between a read of the value and the
// setting of the filled flag.
void ResetCustomLocalCachePath() {
  CustomCache &cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.filled = false;
  cache.value.Empty();
}

}  // namespace custrel::settings

// ---------------------------------------------------------------------------------------------

CCustrelSettingStorage::GetByIDFunc CCustrelSettingStorage::lpGetByID = nullptr;
CCustrelSettingStorage *pConfDB = nullptr;

CCustrelSettingStorage::CCustrelSettingStorage() : m_hRootKey(HKEY_CURRENT_USER) {}

CCustrelSettingStorage::CCustrelSettingStorage(const CCustrelSettingStorage &other)
    : m_hRootKey(other.m_hRootKey) {}

CCustrelSettingStorage &CCustrelSettingStorage::operator=(const CCustrelSettingStorage &other) =
    default;

CCustrelSettingStorage::~CCustrelSettingStorage() = default;

KString CCustrelSettingStorage::GetValue(int id) const {
  // The pointer is copied first, so that the null test and the call use the same function even if
  // lpGetByID is changed in between.
  GetByIDFunc function = lpGetByID;
  return function != nullptr ? function(id) : KString();
}

KString CCustrelSettingStorage::GetValue(const char16_t *name) const {
  return ReadSetting(m_hRootKey, name);
}

// Does nothing when the key cannot be opened, and gives the caller no sign of it. A null value is
// stored as empty text; it does not remove the setting.
void CCustrelSettingStorage::SetValue(const char16_t *name, const char16_t *value) {
  HKEY key = OpenSettingsKey(0);
  if (key == nullptr) return;
  ruSetValue(key, name, value != nullptr ? value : u"");
  pf::RegCloseKey(key);
}

// Ignores m_hRootKey and reads the same product key under HKEY_LOCAL_MACHINE.
KString CCustrelSettingStorage::GetLocalMachineValue(const char16_t *name) const {
  return ReadSetting(HKEY_LOCAL_MACHINE, name);
}

// The caller owns the returned key and must close it with pf::RegCloseKey, as SetValue does. Null
// means that the key did not open. Any readOnly value other than 0 asks for query access only.
HKEY CCustrelSettingStorage::OpenSettingsKey(int readOnly) const {
  KString path;
  path.Format(u"SOFTWARE\\%s\\%s", kCompany, kProduct);
  HKEY key = nullptr;
  if (readOnly != 0) {
    if (ruOpenKey(m_hRootKey, path, &key, 2, KEY_QUERY_VALUE) == 0) return nullptr;
  } else {
    if (ruOpenKey(m_hRootKey, path, &key, 3, KEY_ALL_ACCESS) == 0) return nullptr;
  }
  return key;
}

// ---------------------------------------------------------------------------------------------

// Made before the library's other globals: the configuration (CCustrelState::confInfo, made with
// the engine in engine/configuration.cpp) reads the file names when it is made at load.
__attribute__((init_priority(200))) KString CCustrelState::m_setsFile;
__attribute__((init_priority(200))) KString CCustrelState::m_configFile;

void CCustrelState::SetFileNames(const char16_t *setsFile, const char16_t *configFile) {
  m_setsFile = setsFile;
  m_configFile = configFile;
}

// Gives 0 when the sets file is the default one and 1 for any other name. The default name is
// built anew on each call, which can also create its folder, so the call is not a plain
// comparison.
int CCustrelState::IsNetworkAdminMode() {
  return m_setsFile == static_cast<const char16_t *>(CBackupFileNames::GetSetDB()) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------

const KString CBackupFileNames::ARCH_INFO_FILE(u"ovinfo.dsc");
const KString CBackupFileNames::SEC_INFO_FILE(u"ovinfo.sec");
const KString CBackupFileNames::REPAIR_DATABASE_FILE(u"repair.rep");
const KString CBackupFileNames::SHORT_MAIN_INFO_FILE(u"hotcopy.dat");
const KString CBackupFileNames::CATALOG_EXT(u".ocf");
const KString CBackupFileNames::PATCH_FILE_EXT(u".bvpatch");

KString CBackupFileNames::GetSetDB() { return GetFNFromSessionBackupHome(SHORT_MAIN_INFO_FILE, 0); }
KString CBackupFileNames::GetFileTypesDB() {
  return GetFNFromSessionBackupHome(u"filetype.dat", 0);
}
KString CBackupFileNames::GetKeyHintDB() { return GetFNFromSessionBackupHome(u"hints.dat", 0); }
KString CBackupFileNames::GetSetGroupDB() { return GetFNFromSessionBackupHome(u"bsgroups.dat", 0); }
KString CBackupFileNames::GetHotKeyDB() { return GetFNFromSessionBackupHome(u"hotkeys.dat", 0); }
KString CBackupFileNames::GetConfigDB() { return GetFNFromSessionBackupHome(u"conf.dat", 1); }

int CBackupFileNames::IsServiceFile(const char16_t *name) {
  if (name == nullptr) return 0;
  // Only the part after the last separator is compared, so a full path works as well as a bare
  // name. A path that ends in a separator leaves an empty name, which matches nothing.
  const char16_t *bare = name;
  for (const char16_t *p = name; *p != 0; ++p)
    if (IsSeparator(*p)) bare = p + 1;
  // Cheap rejection before the two full comparisons; the first letter has to match exactly here.
  if (bare[0] != ARCH_INFO_FILE[0] && bare[0] != SEC_INFO_FILE[0]) return 0;
  return CompareStringsNoCase(bare, ARCH_INFO_FILE) == 0 ||
                 CompareStringsNoCase(bare, SEC_INFO_FILE) == 0
             ? 1
             : 0;
}

int CBackupFileNames::IsCatalogFile(const char16_t *name) {
  int length = KString::SafeStrlen(name);
  int ext = CATALOG_EXT.GetLength();
  // The name must be longer than the extension: ".ocf" alone gives 0, while "a.ocf" has 5
  // characters and is compared from index 1. The test also keeps the offset below from going
  // negative.
  if (length <= ext) return 0;
  return CompareStringsNoCase(name + (length - ext), CATALOG_EXT) == 0 ? 1 : 0;
}

// Compares only the beginning of the name, so "hotcopy.dat.1" counts as well. Folders are not
// stripped, so the caller has to pass a bare file name.
int CBackupFileNames::IsBackupInformationFile(const char16_t *name) {
  if (name == nullptr) return 0;
  for (const KString *prefix : {&SHORT_MAIN_INFO_FILE, &REPAIR_DATABASE_FILE}) {
    if (CompareStringsNoCaseLen(name, *prefix, unsigned(prefix->GetLength())) == 0) return 1;
  }
  return 0;
}

// The prefix must match in upper case. A shorter path such as "HKEY" differs at its terminator, so
// the loop never reads past the end.
int CBackupFileNames::IsRegPath(const char16_t *path) {
  if (path == nullptr) return 0;
  const char16_t prefix[] = u"HKEY_";
  for (int i = 0; prefix[i] != 0; ++i)
    if (path[i] != prefix[i]) return 0;
  return 1;
}

// ---------------------------------------------------------------------------------------------

KString GetFNFromSessionBackupHome(const char16_t *name, int configFolder) {
  if (name == nullptr) name = u"";
  // A folder given by the host wins outright: configFolder, the product and the company play no
  // part, and the folder is not created here.
  KString folder = HostValue(HT_DATA_FOLDER);
  if (!folder.IsEmpty()) {
    if (!IsSeparator(folder[folder.GetLength() - 1])) folder += u'\\';
    folder += name;
    return folder;
  }
  KString custom = CustomLocalCachePath();
  // configFolder only selects the first folder level. With base "C:\X\", first "P", second "C" and
  // the name "a.dat" the result is "C:\X\P\C\a.dat".
  KString first = HostValue(configFolder != 0 ? HT_CONFIG_FOLDER_NAME : HT_PRODUCT_NAME);
  KString second = HostValue(HT_PRODUCT_COMPANY);
  KString base = !custom.IsEmpty() ? custom : GetPathOfSpecialFolder(nullptr, 28);
  if (!base.IsEmpty() && !IsSeparator(base[base.GetLength() - 1])) base += u'\\';
  KString result;
  if (!base.IsEmpty() && !second.IsEmpty()) {
    result.Format(u"%s%s%s%s%s%s", base, first, u"\\", second, u"\\", name);
  } else {
    // The program folder here is the shared object's own, no place for data: what the engine
    // would keep there goes to the library's data folder.
    result = KString(pf::GetDataFolderPath().c_str());
    // No separator is put in between, so the data folder's path has to end in one.
    result += name;
  }
  // Done for both branches, so that a caller can create the file at once.
  MakeDirectoryForFile(result);
  return result;
}

KString GetCustomNetworkConsoleDatabasePath() { return SettingValue(kNetworkConsoleSetting); }

// The result ends in a backslash, so callers can append a file name directly. The user's setting
// comes before the default folder.
KString GetNetworkConsoleDatabasePath() {
  KString path = GetCustomNetworkConsoleDatabasePath();
  if (path.IsEmpty()) path = GetFNFromSessionBackupHome(u"NACDB\\", 0);
  if (path.IsEmpty() || path[path.GetLength() - 1] != u'\\') path += u'\\';
  return path;
}

// The name is placed in the parent of the program folder when one of the product's programs is
// found there, and in the program folder otherwise.
KString GetCommonFolderFileName(const char16_t *name) {
  if (name == nullptr) name = u"";
  if (!FindProductExecutableInFolder(u"..\\").IsEmpty()) {
    KString parent(u"..\\");
    parent += name;
    return GetProgramFolderFileName(parent);
  }
  return GetProgramFolderFileName(name);
}

// Tries the programs in table order and returns the first that exists, or empty text when there is
// none. The prefix is put in front as it is, so it must carry its own final separator; null or
// empty means the program folder itself.
KString FindProductExecutableInFolder(const char16_t *prefix) {
  static const char16_t *const kPrograms[] = {u"ovshell.exe", u"Quorvel.exe", u"Pendrake.exe",
                                              u"Lumaterm.exe"};
  for (const char16_t *program : kPrograms) {
    KString relative;
    if (prefix != nullptr && *prefix != 0)
      relative.Format(u"%s%s", prefix, program);
    else
      relative = program;
    KString path = GetProgramFolderFileName(relative);
    if (IsFileExist(path) != 0) return path;
  }
  return KString();
}
