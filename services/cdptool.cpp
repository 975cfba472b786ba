/*
 * Switches the program's start at log-on on and off, and launches it on request. Autostart is kept
 * in two places, a value under the registry's Run key and a desktop entry in the startup folder;
 * the registry value alone decides what is reported as the state. UpdateAutoStartupKey either
 * reads that state, repairing what has fallen behind, or changes both places, the registry first.
 * Run asks IsRunning, which probes a named lock, before it starts anything. The int results are 0
 * for failure or "no".
 */
#include "services/cdptool.h"

#include <string>
#include <string_view>

#include "foundation/coding.h"
#include "foundation/encoders.h"
#include "foundation/fileapi.h"
#include "foundation/fileutil.h"
#include "foundation/locks.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/registry.h"
#include "foundation/registry.h"
#include "foundation/replacementfile.h"
#include "foundation/settings.h"
#include "net/upgradeutil.h"

namespace pf = custrel::platform;

const char16_t *const CCDPToolAPI::PROGRAM_FILE = u"custrel-cdp";
const char16_t *const CCDPToolAPI::RUN_KEY = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char16_t *const CCDPToolAPI::AUTOSTART_FILE = u"custrel-cdp.desktop";

namespace {

// The product constant that names the Run value.
constexpr int kRunValueName = -22;
// The special folder of the programs started at log-on.
constexpr int kStartupFolder = 7;
// In bytes, as ruGetValue is given it; the buffer therefore holds 1024 characters.
constexpr DWORD kRunValueBytes = 2048;

// Gives an empty name while pConfDB is null.
KString RunValueName() { return pConfDB != nullptr ? pConfDB->GetValue(kRunValueName) : KString(); }

KString Quoted(const KString &path) {
  KString text(u"\"");
  text += path;
  text += u"\"";
  return text;
}

// One argument of an Exec line in quotes: '"', '`', '$' and '\' escaped by a backslash, then
// every backslash doubled as the string values of a desktop entry ask, and '%' written as "%%"
// (field codes). False for a text with control characters, which no entry can hold.
bool QuoteExecArgument(const std::string &text, std::string &out) {
  std::string quoted("\"");
  for (const char c : text) {
    // The cast matters where char is signed: bytes of UTF-8 from 0x80 up would otherwise be
    // negative and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The second pass runs over the quoted text, so it doubles the backslashes added by the first
  // one too: a$b becomes "a\$b" and then "a\\$b", and a single backslash ends up as four.
  out.clear();
  for (const char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return true;
}

// The entry's Name: the Run value's name without control characters (the program's name when
// nothing is left), with the escapes of a string value.
std::string EntryName(const KString &valueName) {
  std::string name;
  const std::u16string_view text(valueName, static_cast<size_t>(valueName.GetLength()));
  for (const char c : custrel::Utf16ToUtf8(text, custrel::LoneSurrogates::kReplace)) {
    // A line feed kept here would end the Name line and make the rest of the name a line of its
    // own in the entry.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) continue;
    if (c == '\\') name += '\\';
    name += c;
  }
  return name.empty() ? std::string("custrel-cdp") : name;
}

// Returns 0 without touching the disk when the startup folder is unknown, the path has no host
// form or it holds control characters.
int WriteAutostartEntry(const KString &valueName, const KString &program) {
  const KString entry = CCDPToolAPI::GetAutostartEntryName();
  if (entry.IsEmpty()) return 0;
  std::string hostPath;
  std::string exec;
  if (!pf::ToHostPath(static_cast<const char16_t *>(program), hostPath) ||
      !QuoteExecArgument(hostPath, exec))
    return 0;
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + EntryName(valueName) +
                           "\nComment=Starts the continuous data protection program at log-on\n"
                           "Exec=" +
                           exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (MakeDirectoryForFile(entry) == 0) return 0;
  CReplacementFile file;
  if (file.Open(entry) == 0) return 0;
  if (file.Write(reinterpret_cast<const BYTE *>(text.data()),
                 static_cast<unsigned int>(text.size())) == 0)
    return 0;
  // The entry counts as written only if the commit succeeds.
  return file.Commit();
}

// An entry that is not there counts as removed, so switching off twice succeeds.
int RemoveAutostartEntry() {
  const KString entry = CCDPToolAPI::GetAutostartEntryName();
  if (entry.IsEmpty() || CFileAPI::RetrieveFileAttributes(entry) == CFileAPI::BAD_FILE_ATTR)
    return 1;
  // remove_file reports success as 0, the opposite of the other results here.
  return CFileAPI::remove_file(entry) == 0 ? 1 : 0;
}

}  // namespace

KString CCDPToolAPI::GetPath() { return GetProgramFolderFileName(PROGRAM_FILE); }

KString CCDPToolAPI::GetIniFileName() { return GetFNFromSessionBackupHome(u"cdp.ini", 0); }

KString CCDPToolAPI::GetLogFileName() { return GetFNFromSessionBackupHome(u"cdp.log", 0); }

KString CCDPToolAPI::GetRunLockName() { return KString(u"OrvantaCDPToolRunLock"); }

// Empty when the folder is unknown, which the callers test. The file name is appended directly, so
// the folder has to end with its separator.
KString CCDPToolAPI::GetAutostartEntryName() {
  const KString folder = GetPathOfSpecialFolder(nullptr, kStartupFolder);
  if (folder.IsEmpty()) return KString();
  return folder + AUTOSTART_FILE;
}

// A lock that cannot be taken means that an instance holds it. One that can be taken is released
// at once, so the answer describes only that moment.
int CCDPToolAPI::IsRunning() {
  CLockSemaphore lock(GetRunLockName(), 0);
  if (lock.TryLock() == 0) return 1;
  lock.UnLock();
  return 0;
}

// With update 0 the state is read into on; otherwise on is the wanted state. A missing program or
// a key that cannot be opened gives 0 and leaves on unchanged.
int CCDPToolAPI::UpdateAutoStartupKey(int update, int &on) {
  const KString valueName = RunValueName();
  const KString program = GetPath();
  if (IsFileExist(program) == 0) return 0;
  KRegistryKey key;
  if (ruOpenKey(HKEY_CURRENT_USER, RUN_KEY, &key.hKey, 1, KEY_ALL_ACCESS) == 0) return 0;
  const KString quoted = Quoted(program);
  if (update == 0) {
    char16_t value[kRunValueBytes / sizeof(char16_t)] = {};
    int enabled = 0;
    if (ruGetValue(key, valueName, value, kRunValueBytes) != 0) {
      if (CompareStringsNoCase(value, quoted) == 0) {
        enabled = 1;
      } else if (CompareStringsNoCase(value, program) == 0) {
        // An earlier release wrote the path bare, which a path with blanks makes unsafe.
        enabled = 1;
        ruSetValue(key, valueName, quoted);
      }
    }
    const KString entry = GetAutostartEntryName();
    // Only a missing entry is made again; an existing one is left as it is, whatever it holds. A
    // failure here does not change the reported state.
    if (enabled != 0 && !entry.IsEmpty() &&
        CFileAPI::RetrieveFileAttributes(entry) == CFileAPI::BAD_FILE_ATTR)
      WriteAutostartEntry(valueName, program);
    on = enabled;
    return 1;
  }
  if (on != 0) {
    // The registry goes first, so a 0 from the next step can leave the Run value set without a
    // desktop entry.
    if (ruSetValue(key, valueName, quoted) == 0) return 0;
    return WriteAutostartEntry(valueName, program);
  }
  const LONG removed = pf::RegDeleteValueW(key, valueName);
  // A value that was not there is as good as removed, and the desktop entry must still go.
  if (removed != pf::ERROR_SUCCESS && removed != pf::ERROR_FILE_NOT_FOUND) return 0;
  return RemoveAutostartEntry();
}

// A result of 1 does not prove a start: it also comes back when the program already runs or mode
// is not 0. A missing program gives 0.
int CCDPToolAPI::Run(int mode, const char16_t *arguments) {
  const KString program = GetPath();
  if (IsFileExist(program) == 0) return 0;
  if (IsRunning() != 0 || mode != 0) return 1;
  return CUpgradeUtil::RunApplication(program, arguments);
}
