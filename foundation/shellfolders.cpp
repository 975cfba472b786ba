/*
 * Finds the paths of the shell's special folders and lets the user choose a folder in a dialog.
 * GetPathOfSpecialFolder goes from the platform's answer to the registry and then to the user
 * profile, using the next source only while the path is still empty. Paths from the lookup and
 * from the dialog end in a backslash unless they are empty, so callers can append names directly.
 */
#include <string>

#include "foundation/encoders.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/platform/sysinfo.h"
#include "foundation/platform/xdg.h"
#include "foundation/registry.h"

namespace pf = custrel::platform;

namespace {

// GetCSIDLInfoArray hands out this very table, not a copy, so a caller's change to a row also
// changes the registry names looked up here. Callers must not free it.
CCSIDLInfo g_csidlTable[] = {
    {0, u"Desktop"},          {2, u"Programs"},        {20, u"Fonts"},         {11, u"Start Menu"},
    {21, u"Templates"},       {7, u"Startup"},         {8, u"Recent"},         {9, u"SendTo"},
    {6, u"Favorites"},        {32, u"Cache"},          {33, u"Cookies"},       {34, u"History"},
    {5, u"Personal"},         {26, u"AppData"},        {19, u"NetHood"},       {27, u"PrintHood"},
    {38, u"ProgramFilesDir"}, {43, u"CommonFilesDir"}, {28, u"Local AppData"},
};
constexpr int kCSIDLCount = int(sizeof(g_csidlTable) / sizeof(g_csidlTable[0]));

// The shell's buffer for a folder path, in characters.
constexpr DWORD kPathBufferChars = 1040;

const char16_t *RegistryNameOf(int csidl) {
  for (const CCSIDLInfo &row : g_csidlTable)
    if (row.nCSIDL == csidl) return row.szRegName;
  return nullptr;
}

KString ReadFolderValue(HKEY root, const char16_t *keyPath, const char16_t *name) {
  HKEY key = nullptr;
  if (ruOpenKey(root, keyPath, &key, 2, KEY_QUERY_VALUE) == 0 || key == nullptr) return KString();
  char16_t buffer[kPathBufferChars] = {};
  KString value;
  if (ruGetValue(key, name, buffer, sizeof(buffer)) != 0) value = buffer;
  pf::RegCloseKey(key);
  return value;
}

// Empty text stays empty, because a lone backslash would look like a valid root path and hide the
// failure.
void AddFinalSeparator(KString &path) {
  if (!path.IsEmpty() && path[path.GetLength() - 1] != u'\\') path += u'\\';
}

}  // namespace

KString GetPathOfSpecialFolder(HWND, int csidl) {
  KString path(pf::GetSpecialFolderPath(csidl).c_str());
  const char16_t *name = RegistryNameOf(csidl);
  // A folder without a row in the table has no registry name, so it goes straight on to the
  // profile.
  if (path.IsEmpty() && name != nullptr) {
    path = ReadFolderValue(HKEY_CURRENT_USER,
                           u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                           name);
    if (path.IsEmpty())
      path = ReadFolderValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                             name);
  }
  if (path.IsEmpty()) {
    std::u16string profile;
    if (pf::GetEnvironmentText(u"USERPROFILE", profile) && !profile.empty()) {
      KString base(profile.c_str());
      AddFinalSeparator(base);
      // Only these three folders can be derived from the profile. With USERPROFILE "C:\U" folder
      // 28 becomes "C:\U\Local Settings\Application Data\"; other numbers leave the path empty.
      if (csidl == 26) {
        path = base + u"Application Data";
      } else if (csidl == 28) {
        path = base + u"Local Settings\\Application Data";
      } else if (csidl == 40) {
        path = base;
      }
    }
  }
  AddFinalSeparator(path);
  return path;
}

KString GetDisplayTitleOfSpecialFolder(HWND, int csidl) {
  return KString(pf::GetSpecialFolderDisplayName(csidl).c_str());
}

int GetCSIDLInfoArray(CCSIDLInfo *&table) {
  table = g_csidlTable;
  return kCSIDLCount;
}

// Returns empty text when the dialog yields no folder.
KString InvokeSelectDirectoryDlg(HWND owner, const char16_t *title, UINT flags) {
  std::u16string chosen;
  if (!pf::ShowFolderDialog(owner, title, flags | BIF_NEWDIALOGSTYLE | BIF_UAHINT, chosen))
    return KString();
  KString path(chosen.c_str());
  AddFinalSeparator(path);
  return path;
}

// A controlID of -1 means that no control is to be filled. The control keeps its old text when no
// folder was chosen.
KString BrowseForDirectory(HWND owner, const char16_t *title, int controlID) {
  KString path = InvokeSelectDirectoryDlg(owner, title,
                                          BIF_DONTGOBELOWDOMAIN | BIF_NEWDIALOGSTYLE | BIF_UAHINT);
  if (!path.IsEmpty() && controlID != -1) {
    void *control = pf::GetDlgItem(owner, controlID);
    if (control != nullptr) pf::SetWindowTextW(control, path);
  }
  return path;
}

void SetSelectDirectoryDlgChoice(const char16_t *folder) { pf::SetFolderDialogChoice(folder); }
