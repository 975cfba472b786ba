// Settings and host texts: the settings object pConfDB (named settings in the registry, message
// texts and product constants by number from the host), the paths the host chose for the set
// database and the configuration file, the names of the program's data files, and the rules that
// place a data file in the data folder or in the program's common folder.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/regtypes.h"
#include "foundation/wintypes.h"

// Named settings below "SOFTWARE\Brunvik\Dravonel" of a root key (HKEY_CURRENT_USER unless set
// otherwise), and the host's texts (positive numbers) and product constants (negative numbers).
class CUSTREL_API CCustrelSettingStorage {
 public:
  // The host's function for texts and product constants; null until the host sets it.
  using GetByIDFunc = KString (*)(int id);
  static GetByIDFunc lpGetByID;

  CCustrelSettingStorage();
  CCustrelSettingStorage(const CCustrelSettingStorage &other);
  CCustrelSettingStorage &operator=(const CCustrelSettingStorage &other);
  ~CCustrelSettingStorage();

  void SetRootKey(HKEY root) { m_hRootKey = root; }
  HKEY GetRootKey() const { return m_hRootKey; }

  // The host's text or product constant; empty when the host set no function.
  KString GetValue(int id) const;
  // The string setting of that name; empty when the key or the value is missing or cannot be
  // read. A value stored as single-byte text (ANSI) is converted; a REG_DWORD reads as its
  // decimal text.
  KString GetValue(const char16_t *name) const;
  // Writes the setting as a string value (the key is created when missing). Failures are silent.
  void SetValue(const char16_t *name, const char16_t *value);
  // The setting of that name below HKEY_LOCAL_MACHINE; the object's own root is not touched.
  KString GetLocalMachineValue(const char16_t *name) const;
  // The settings key below the root: with readOnly non-zero an existing key opened for queries,
  // else the key opened or created with full access. Null on failure; the caller closes the key
  // (a KRegistryKey can hold it).
  HKEY OpenSettingsKey(int readOnly) const;

 protected:
  HKEY m_hRootKey;
};

// The one settings object of the library, made at module start-up (null before that; the
// functions below then answer as with no host function).
extern CUSTREL_API CCustrelSettingStorage *pConfDB;

// The paths of the set database and the configuration file chosen by the host.
class CConfigurationInfo;

class CUSTREL_API CCustrelState {
 public:
  CCustrelState() = default;
  CCustrelState(const CCustrelState &) = default;
  // The state is static: assignment copies nothing.
  CCustrelState &operator=(const CCustrelState &) { return *this; }

  static void SetFileNames(const char16_t *setsFile, const char16_t *configFile);
  static KString GetSetsFile() { return m_setsFile; }
  static KString GetConfigFile() { return m_configFile; }
  // Non-zero when the sets file differs (unit by unit) from CBackupFileNames::GetSetDB().
  static int IsNetworkAdminMode();

  static KString m_setsFile;
  static KString m_configFile;
  // The program's configuration, made at load with its defaults (engine/configuration.h).
  static CConfigurationInfo confInfo;
};

// Names of the program's data files and tests of file kinds.
class CUSTREL_API CBackupFileNames {
 public:
  static const KString ARCH_INFO_FILE;        // "ovinfo.dsc"
  static const KString SEC_INFO_FILE;         // "ovinfo.sec"
  static const KString REPAIR_DATABASE_FILE;  // "repair.rep"
  static const KString SHORT_MAIN_INFO_FILE;  // "hotcopy.dat", the set database
  static const KString CATALOG_EXT;           // ".ocf"
  static const KString PATCH_FILE_EXT;        // ".bvpatch"

  // Full paths in the data folder (the folder is made when missing).
  static KString GetSetDB();
  static KString GetFileTypesDB();
  static KString GetKeyHintDB();
  static KString GetSetGroupDB();
  static KString GetHotKeyDB();
  static KString GetConfigDB();

  // 1 when the bare file name is ARCH_INFO_FILE or SEC_INFO_FILE without regard to case, its
  // first character matching exactly.
  static int IsServiceFile(const char16_t *name);
  // 1 when the name is longer than CATALOG_EXT and ends with it (without regard to case).
  static int IsCatalogFile(const char16_t *name);
  // 1 when the name begins with SHORT_MAIN_INFO_FILE or REPAIR_DATABASE_FILE (without regard to
  // case).
  static int IsBackupInformationFile(const char16_t *name);
  // 1 when the path begins with "HKEY_".
  static int IsRegPath(const char16_t *path);
};

// The full path of a data file: in the folder of product constant -29 when the host gives one;
// else below the base folder ("CustomLocalCachePath" of the current user's "SOFTWARE\Brunvik",
// or the local application-data folder) with the product's folder names (constant -11 when
// configFolder is non-zero, else -2, then -1); else in the library's data folder
// ($XDG_DATA_HOME/custrel or ~/.local/share/custrel for a user, /var/lib/custrel for root,
// $CUSTREL_DATA_DIR when set). The file's folder is made when missing (not for the folder of
// constant -29).
CUSTREL_API KString GetFNFromSessionBackupHome(const char16_t *name, int configFolder);
// The setting "NetworkAdminConsoleDatabasePath".
CUSTREL_API KString GetCustomNetworkConsoleDatabasePath();
// The custom path, else "NACDB\" in the data folder; always with a final '\'.
CUSTREL_API KString GetNetworkConsoleDatabasePath();
// The name in the parent of the program folder when a front-end program lies there, else in the
// program folder.
CUSTREL_API KString GetCommonFolderFileName(const char16_t *name);
// The first of the front-end programs found as prefix + name below the program folder (full
// path), or an empty string.
CUSTREL_API KString FindProductExecutableInFolder(const char16_t *prefix);
