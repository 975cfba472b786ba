// CWinRegistryBackup: registry keys saved and brought back as registry-editor files (".reg")
// through the registry editor of this system, a program of our own built with the library
// ("custrel-regedit" in the library's module folder, or the file that the setting
// "RegistryEditorFile" names). The editor is always started from that full path, never looked
// for on the search path.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

class CUSTREL_API CWinRegistryBackup {
 public:
  // The setting that names the editor's file, and the file's name in the library's module folder.
  static const char16_t *const EDITOR_FILE_SETTING;  // "RegistryEditorFile"
  static const char16_t *const EDITOR_DEFAULT_FILE;  // "custrel-regedit"

  // 0 for a path below HKEY_PERFORMANCE_DATA or HKEY_DYN_DATA (which the editor cannot export),
  // 1 for any other; the registry is not looked at.
  static int IsExistingKey(const char16_t *keyPath);
  // Exports the key with everything below it into target (a fresh temporary file when null).
  // The name of the file written; empty when the editor could not be run, failed (a key that
  // does not exist, for one), or wrote something that is not a registry file.
  static KString Export(const char16_t *keyPath, const char16_t *target);
  // Imports the file. 1 when the editor ran and reported success.
  static int Import(const char16_t *file);
  // Imports the file only when every key it names lies at or below one of the allowed keys
  // (checked by the editor before it changes anything). 1 on success.
  // Values named in keptValues (without regard to case) are left as they are.
  static int Import(const char16_t *file, const KStringArray &allowedKeys,
                    const KStringArray &keptValues = KStringArray());
  // Doubles a hive file in place: the hive is moved to "<path>.original_<n>", a file of twice its
  // length (the hive, then zeros) takes its place and is copied to "<path>.copy_<n>". 1 on
  // success; on failure the hive is back under its name.
  static int RegistryHiveFileFix(const char16_t *hivePath);
  // The editor's file.
  static KString GetEditorPath();

 protected:
  // Runs the editor with the arguments; 1 when it ran to its end with exit code 0.
  static int RunRegedit(const KString &arguments);
};
