/*
 * Keeps a list of file moves and deletions in one multi-string registry value and later carries
 * them out. ScheduleMoveAtRestart reads the list, appends a pair and writes the whole list back;
 * RunPendingRestartMoves reads it, removes the value and then works through the pairs in order.
 * ReadMoves and WriteMoves are each other's inverse and have to agree on the layout.
 */
#include "foundation/platform/stores/restartmove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/platform/hostpath.h"
#include "foundation/platform/lasterror.h"
#include "foundation/platform/stores/registry.h"

namespace custrel::platform {

namespace {

const char16_t kKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const char16_t kValue[] = u"PendingFileRenameOperations";

// The kept pairs: the strings of the multi-string, two for each request.
std::vector<RestartMove> ReadMoves(HKEY key) {
  std::vector<RestartMove> moves;
  DWORD type = 0, size = 0;
  // The first query asks just for type and size. A missing value, another type or less than one
  // character reads as no requests.
  if (RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ || size < sizeof(char16_t)) {
    return moves;
  }
  std::u16string units(size / sizeof(char16_t), u'\0');
  if (RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE *>(units.data()),
                       &size) != ERROR_SUCCESS) {
    return moves;
  }
  units.resize(size / sizeof(char16_t));
  if (!units.empty() && units.back() == 0) units.pop_back();  // the multi-string's own end
  std::vector<std::u16string> strings;
  size_t start = 0;
  // Splits at each zero instead of stopping at an empty string, because an empty target means a
  // deletion. The units a,0,b,0,c,0,0 give "a", "b", "c" and "", which are a move and a deletion.
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i] != 0) continue;
    strings.push_back(units.substr(start, i - start));
    start = i + 1;
  }
  // A last string without a partner is dropped.
  for (size_t i = 0; i + 1 < strings.size(); i += 2) moves.push_back({strings[i], strings[i + 1]});
  return moves;
}

LONG WriteMoves(HKEY key, const std::vector<RestartMove> &moves) {
  // An empty list removes the value, and a value that is already gone counts as success.
  if (moves.empty()) {
    const LONG result = RegDeleteValueW(key, kValue);
    return result == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : result;
  }
  std::u16string units;
  for (const RestartMove &m : moves) {
    units += m.from;
    units += u'\0';
    units += m.to;
    units += u'\0';
  }
  // Ends the multi-string. Deleting "a" is stored as a,0,0,0: four units, eight bytes.
  units += u'\0';
  return RegSetValueExW(key, kValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(units.data()),
                        static_cast<DWORD>(units.size() * sizeof(char16_t)));
}

void CarryOut(const RestartMove &move) {
  std::string from;
  if (!ToHostPath(move.from, from) || from.empty()) return;
  if (move.to.empty()) {
    struct stat st {};
    // lstat looks at a link itself, so a link to a folder is unlinked and its target stays. rmdir
    // removes a folder only when it is empty.
    if (::lstat(from.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      ::rmdir(from.c_str());
    } else {
      ::unlink(from.c_str());
    }
    return;
  }
  std::string to;
  if (!ToHostPath(move.to, to) || to.empty()) return;
  std::rename(from.c_str(), to.c_str());
}

}  // namespace

bool ScheduleMoveAtRestart(const char16_t *from, const char16_t *to) {
  if (from == nullptr || *from == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HKEY key = nullptr;
  LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                &key, nullptr);
  if (result == ERROR_SUCCESS) {
    std::vector<RestartMove> moves = ReadMoves(key);
    // A null target becomes the empty text that stands for a deletion.
    moves.push_back({from, to != nullptr ? to : u""});
    result = WriteMoves(key, moves);
    RegCloseKey(key);
  }
  SetLastError(static_cast<DWORD>(result));
  return result == ERROR_SUCCESS;
}

std::vector<RestartMove> PendingRestartMoves() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::vector<RestartMove> moves = ReadMoves(key);
  RegCloseKey(key);
  return moves;
}

void RunPendingRestartMoves() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  const std::vector<RestartMove> moves = ReadMoves(key);
  // Forgotten first: a request that stops the load half way is not taken up again and again.
  if (!moves.empty() && WriteMoves(key, {}) == ERROR_SUCCESS) {
    // Order matters: a later request may need the place that an earlier one cleared. CarryOut
    // reports nothing, so one failure does not stop the rest.
    for (const RestartMove &move : moves) CarryOut(move);
  }
  RegCloseKey(key);
}

}  // namespace custrel::platform
