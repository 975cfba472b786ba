/*
 * Runs an external registry editor to export keys to text files and import them again, and
 * rewrites hive files on disk. Export and Import build an argument string from quoted pieces and
 * pass it to RunRegedit, which puts the configured editor in front and starts it. An argument that
 * cannot be quoted stops the call before any process starts. The hive rewrite uses no editor: it
 * moves the file aside, builds a longer one in its place and moves the first one back if that
 * fails.
 */
#include "engine/winregistrybackup.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/coding.h"
#include "foundation/fileapi.h"
#include "foundation/filehandle.h"
#include "foundation/fileutil.h"
#include "foundation/memblock.h"
#include "foundation/modulefolder.h"
#include "foundation/platform/hostpath.h"
#include "foundation/platform/pagebuffer.h"
#include "foundation/processstarter.h"
#include "foundation/settings.h"

namespace pf = custrel::platform;

const char16_t *const CWinRegistryBackup::EDITOR_FILE_SETTING = u"RegistryEditorFile";
const char16_t *const CWinRegistryBackup::EDITOR_DEFAULT_FILE = u"custrel-regedit";

namespace {

constexpr DWORD kCopyPiece = 102400;
constexpr unsigned kMaxHiveNumber = 999;

bool StartsWithNoCase(const char16_t *text, const char16_t *prefix) {
  const unsigned n = static_cast<unsigned>(KString::SafeStrlen(prefix));
  // Comparing only the prefix's length lets subkeys match too: "hkey_dyn_data\X" starts with
  // "HKEY_DYN_DATA".
  return CompareStringsNoCaseLen(text, prefix, n) == 0;
}

// An argument of the editor's command line in double quotes. A text that holds a double quote
// would end the argument early and change what the editor is told: it is refused.
bool Quote(const char16_t *text, KString &out) {
  if (text == nullptr || KString(text).Find(u'"') >= 0) return false;
  out += u"\"";
  out += text;
  out += u"\"";
  return true;
}

// The host form of a file path as 16-bit text, for the editor, which works on host paths.
bool HostArgument(const char16_t *path, KString &out) {
  std::string host;
  if (path == nullptr || !pf::ToHostPath(path, host)) return false;
  const std::u16string name = pf::NameFromHost(host);
  return Quote(name.c_str(), out);
}

// The file begins as the editor's files do: a byte-order mark and the version 5 header.
bool LooksLikeExport(const char16_t *file) {
  static const char16_t kHeader[] = u"\xFEFFWindows Registry Editor Version 5.00";
  // The terminator is left out and the byte-order mark counts as one unit: 37 units, so 74 bytes
  // are read. A shorter file fails the check.
  const DWORD units = sizeof kHeader / sizeof(char16_t) - 1;
  CAutoCloseFileHandle handle(CFileAPI::open_rb(file));
  if (!handle.IsOK()) return false;
  std::vector<BYTE> bytes(units * 2);
  if (CFileAPI::read_full(handle, bytes.data(), units * 2) != static_cast<int>(units * 2))
    return false;
  for (DWORD i = 0; i < units; ++i)
    if (custrel::Get16(&bytes[2 * i]) != kHeader[i]) return false;
  return true;
}

}  // namespace

KString CWinRegistryBackup::GetEditorPath() {
  KString path = pConfDB != nullptr ? pConfDB->GetValue(EDITOR_FILE_SETTING) : KString();
  if (path.IsEmpty()) path = GetModuleFolderFileName(EDITOR_DEFAULT_FILE);
  return path;
}

// The arguments must arrive already quoted, as they are appended unchanged. Any nonzero result of
// Execute becomes 1, and the captured output is dropped.
int CWinRegistryBackup::RunRegedit(const KString &arguments) {
  const KString editor = GetEditorPath();
  // Only a full path is run: a bare name would be looked for on the search path.
  if (editor.Find(u'\\') < 0 && editor.Find(u'/') < 0) return 0;
  KString command;
  if (!Quote(editor, command)) return 0;
  command += u" ";
  command += arguments;
  KStringArray output, errors;
  return CProcessStarter::Execute(command, output, errors, 0, 0) != 0 ? 1 : 0;
}

// The registry is not queried: only the two named roots, with whatever follows them, give 0. Null
// gives 1.
int CWinRegistryBackup::IsExistingKey(const char16_t *keyPath) {
  if (keyPath == nullptr) return 1;
  if (StartsWithNoCase(keyPath, u"HKEY_PERFORMANCE_DATA") ||
      StartsWithNoCase(keyPath, u"HKEY_DYN_DATA"))
    return 0;
  return 1;
}

// Returns the path of the written file, or an empty string on failure. With no target a temporary
// file is made, which is left for the caller on success.
KString CWinRegistryBackup::Export(const char16_t *keyPath, const char16_t *target) {
  const bool temporary = target == nullptr || *target == 0;
  KString file = temporary ? GenerateTempFileName() : KString(target);
  if (file.IsEmpty()) return KString();
  KString arguments(u"-e ");
  bool ok = HostArgument(file, arguments);
  arguments += u" ";
  // The chain stops at the first failure, so the editor runs only with complete arguments, and its
  // success counts only if the file has the expected header.
  ok = ok && Quote(keyPath, arguments) && RunRegedit(arguments) && LooksLikeExport(file);
  if (!ok) {
    // Only a file named here is removed; a target given by the caller is left as it is.
    if (temporary) RemoveFile(file);
    return KString();
  }
  return file;
}

int CWinRegistryBackup::Import(const char16_t *file) { return Import(file, KStringArray()); }

int CWinRegistryBackup::Import(const char16_t *file, const KStringArray &allowedKeys,
                               const KStringArray &keptValues) {
  KString arguments(u"-s ");
  if (!HostArgument(file, arguments)) return 0;
  for (int i = 0; i < allowedKeys.GetSize(); ++i) {
    arguments += u" -k ";
    // A refused key or value ends the import rather than being skipped, so the editor never runs
    // with a shortened list.
    if (!Quote(allowedKeys[i], arguments)) return 0;
  }
  for (int i = 0; i < keptValues.GetSize(); ++i) {
    arguments += u" -x ";
    if (!Quote(keptValues[i], arguments)) return 0;
  }
  return RunRegedit(arguments);
}

int CWinRegistryBackup::RegistryHiveFileFix(const char16_t *hivePath) {
  if (hivePath == nullptr || IsFileExist(hivePath) == 0) return 0;
  KString saved, copy;
  unsigned number = 0;
  // Takes the first free number: if .original_0 and .original_1 exist, 2 is used, for the .copy_
  // name as well.
  for (; number <= kMaxHiveNumber; ++number) {
    saved.Format(u"%s.original_%u", hivePath, number);
    if (IsFileExist(saved) == 0) break;
  }
  if (number > kMaxHiveNumber) return 0;
  copy.Format(u"%s.copy_%u", hivePath, number);
  // From here the data exists only under the saved name, so each later failure in building the new
  // file must move it back.
  if (DoMoveFile(hivePath, saved) == 0) return 0;

  bool ok = false;
  {
    CAutoCloseFileHandle input(CFileAPI::open_rb(saved));
    CAutoCloseFileHandle output(
        input.IsOK() ? CFileAPI::open_wb(hivePath, CFileAPI::SHARE_DENYWR, 0) : CFileHandle());
    const int64_t length = input.IsOK() ? CFileAPI::length(input) : -1;
    // The new file is twice as long: the hive's bytes, then as many zeros. A hive of 250000 bytes
    // gives 500000.
    if (output.IsOK() && length >= 0 && CFileAPI::preallocate(output, 2 * length)) {
      pf::CPageBuffer piece(kCopyPiece);
      ok = static_cast<bool>(piece);
      for (int64_t done = 0; ok && done < length;) {
        // The last piece may be shorter: 250000 bytes go as 102400, 102400 and 45200.
        const unsigned n = static_cast<unsigned>(std::min<int64_t>(kCopyPiece, length - done));
        ok = CFileAPI::read_full(input, piece.data(), n) == static_cast<int>(n) &&
             CFileAPI::write(output, piece.data(), n) == static_cast<int>(n);
        done += n;
      }
      // The buffer still holds hive data from the copy loop and must be cleared before it supplies
      // the zeros.
      if (ok) std::memset(piece.data(), 0, piece.size());
      for (int64_t done = 0; ok && done < length;) {
        const unsigned n = static_cast<unsigned>(std::min<int64_t>(kCopyPiece, length - done));
        ok = CFileAPI::write(output, piece.data(), n) == static_cast<int>(n);
        done += n;
      }
    }
    // Closed explicitly, because a failed close must count as a failed write and the destructor
    // could not report it.
    if (output.IsOK() && CFileAPI::close(output) != 0) ok = false;
  }
  if (!ok) {
    RemoveFile(hivePath);
    DoMoveFile(saved, hivePath);
    return 0;
  }
  // Done after the output is closed, so that no later write changes the copied time.
  CFileAPI::CopyFileTime(saved, hivePath);
  CFileAPI::CopyFileAttributes(saved, hivePath);
  CFileAPI::CopyFileSecurity(saved, hivePath);
  // If this copy fails the result is 0, but the rebuilt hive and the saved file both stay in
  // place.
  return CopyFileWithCallback(hivePath, copy, 0, nullptr, nullptr, 0) != 0 ? 1 : 0;
}
