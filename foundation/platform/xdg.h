// The user's folders as the freedesktop.org (XDG) base-directory and user-directory rules give
// them, standing in for the shell's special folders (by their CSIDL numbers), the environment,
// and the shell's folder-selection dialog.
//
// Special folders (host folders, handed up in Windows form through the path map):
//   0  Desktop           XDG_DESKTOP_DIR of user-dirs.dirs, else $HOME/Desktop
//   2  Programs          $XDG_DATA_HOME/applications
//   5  Personal          XDG_DOCUMENTS_DIR of user-dirs.dirs, else $HOME/Documents
//   7  Startup           $XDG_CONFIG_HOME/autostart
//   11 Start Menu        $XDG_DATA_HOME/applications
//   20 Fonts             $XDG_DATA_HOME/fonts
//   21 Templates         XDG_TEMPLATES_DIR of user-dirs.dirs, else $HOME/Templates
//   26 AppData           $XDG_CONFIG_HOME (default $HOME/.config)
//   28 Local AppData     $XDG_DATA_HOME (default $HOME/.local/share)
//   32 Cache             $XDG_CACHE_HOME (default $HOME/.cache)
//   40 Profile           $HOME
// Every other number has no folder here. XDG variables count only when they hold an absolute
// path. The environment is read at every call, so tests can point the folders elsewhere.
#pragma once

#include <string>

#include "foundation/wintypes.h"

namespace custrel::platform {

// The host folder of one of the platform layer's own stores: the environment variable's value
// when it is set and not empty; else "custrel/<leaf>" below $XDG_CONFIG_HOME (when it holds an
// absolute path), $HOME/.config or the user's home folder of the password database; an account
// with no home folder at all gets "custrel-config/<leaf>" in its private temporary folder.
// The folder is not created.
std::string StoreFolder(const char *envVariable, const char *leaf);

// The library's data folder, where the engine keeps by default what it would keep in its program
// or common folder (host path, no final '/'): $CUSTREL_DATA_DIR when it holds an absolute path;
// else /var/lib/custrel for root (effective uid 0); else "custrel" below $XDG_DATA_HOME (when it
// holds an absolute path) or $HOME/.local/share; for an account without a home folder, "custrel"
// in the user's private temporary folder. Empty when none can be had. The folder is not created.
std::string DataFolderHostPath();

// The data folder in Windows form with a final '\', made when missing: the folders it adds are
// the user's alone (mode 0700, as the XDG rules ask), folders that exist keep their mode. When it
// cannot be made, the last error tells why and the path is still returned; empty only when no
// folder can be named at all.
std::u16string GetDataFolderPath();

// Test control: the account the data folder is chosen for (tests of root's default run as any
// user, and the user's default can be tried as root).
enum class DataFolderAccount { Actual, User, Superuser };
void SetDataFolderAccount(DataFolderAccount account);

// The variable's value converted from UTF-8; false when it is not set.
bool GetEnvironmentText(const char16_t *name, std::u16string &value);

// The special folder in Windows form without a final '\'; empty when there is none (or when a
// test switched the shell off). The folder is not created.
std::u16string GetSpecialFolderPath(int csidl);
// The name the user sees for the special folder (the folder's own name); empty when none.
std::u16string GetSpecialFolderDisplayName(int csidl);

// Test control: with false, the shell answers nothing, as when it cannot be loaded.
void SetShellFoldersAvailable(bool available);

// The folder-selection dialog. There is no desktop shell to show one: the answer is the choice
// set beforehand by the host or a test (a Windows-form folder), or a cancel when none is set.
// Each call is recorded.
struct FolderDialogCall {
  void *owner = nullptr;
  std::u16string title;
  UINT flags = 0;
  int count = 0;  // dialogs shown so far
};
// The folder that the next dialogs answer with; null or empty: they are cancelled.
void SetFolderDialogChoice(const char16_t *folder);
// True with the chosen folder, false when cancelled.
bool ShowFolderDialog(void *owner, const char16_t *title, UINT flags, std::u16string &chosen);
FolderDialogCall LastFolderDialogCall();

// Controls of a dialog by their identifier: a test or host registers the control (a handle of
// the control layer) that stands for an identifier of an owner window; null removes it.
void SetDialogItem(void *owner, int id, void *control);
// The registered control, or null.
void *GetDlgItem(void *owner, int id);

}  // namespace custrel::platform
