// Profiles of the system's users, for the backup of user profiles: which profiles exist, where
// each one's folders and mail stores lie, and copies of a profile's files to another place.
//
// The profile list is the system's accounts that have a home folder; an account's name in the
// list is the SID "S-1-22-1-<uid>" (the published form for Unix users), its profile folder its
// home. A profile's folders are its XDG user folders ("~/.config/user-dirs.dirs"). A user's own
// hive is that user's registry store file of HKEY_CURRENT_USER
// ("<profile>\.config\custrel\registry\HKEY_CURRENT_USER.store"), loaded below HKEY_USERS for the
// time of a read when the user is not the process's own, and always read with read rights only.
#pragma once

#include "custrel_export.h"
#include "foundation/kstring.h"
#include "foundation/kstringarray.h"
#include "foundation/regtypes.h"

class CUSTREL_API CWindowsProfileAPI {
 public:
  // Called with the open key of a user's hive, the profile folder and the three arguments.
  using ReadDataCallback = void (*)(HKEY &key, const char16_t *profileFolder, void *a1, void *a2,
                                    void *a3);

  // The SIDs and profile folders of the accounts, then "All Users" and "Default User" in the
  // folder that holds the profiles; the number of names.
  static int GetList(KStringArray &names, KStringArray &paths);
  // The user folder of that name ("Desktop", "Personal", "My Music", "My Pictures", "My Video",
  // "Templates", or the XDG names "DOCUMENTS" and the like) of the profile; empty when it has
  // none.
  static KString GetShellFolderPath(const char16_t *sid, const char16_t *profileFolder,
                                    const char16_t *valueName);
  // GetShellFolderPath of every profile; the number of paths added.
  static int GetShellFolderPaths(const char16_t *valueName, KStringArray &paths);
  // The Outlook Express store roots and the folders of the Outlook personal-folders files found
  // in a user's hive.
  static void GetOutlookExpressStorePath(HKEY root, const char16_t *profileFolder,
                                         KStringArray &paths);
  static void GetOutlookStorePath(HKEY root, const char16_t *profileFolder, KStringArray &paths);
  // Both of every profile.
  static void GetMailStorePaths(KStringArray &paths);
  // The profile folder of the "LocalService" account, with a final '\'.
  static KString GetLocalServiceFolderPath();
  // The file of a profile's hive.
  static KString GetHiveFile(const char16_t *profileFolder);

 protected:
  // Opens keyPath below the user's hive (loading the hive when it is not loaded) for reading
  // and calls back; unloads what it loaded.
  static void ReadData(const char16_t *sid, const char16_t *keyPath, const char16_t *profileFolder,
                       ReadDataCallback callback, void *a1, void *a2, void *a3);
};

class CUSTREL_API CWindowsProfileFileCopier {
 public:
  CWindowsProfileFileCopier(const char16_t *sourceRoot, const char16_t *targetRoot);
  CWindowsProfileFileCopier(const CWindowsProfileFileCopier &other) = default;
  CWindowsProfileFileCopier &operator=(const CWindowsProfileFileCopier &other) = default;
  virtual ~CWindowsProfileFileCopier() = default;

  // The path with every occurrence of the source root replaced by the target root.
  KString GetTargetFileName(const char16_t *path) const;
  // Copies the file to its target name (the target folder must exist); 0 when the file does not
  // exist or the copy fails.
  int Copy(const char16_t *path, int failIfExists) const;

 protected:
  KString m_SourceRoot;
  KString m_TargetRoot;
};
