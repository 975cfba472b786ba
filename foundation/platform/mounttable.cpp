/*
 * Splits each line of the mount table into an entry and matches paths against mount points by
 * whole components.
 */
#include "foundation/platform/mounttable.h"

#include <fstream>
#include <sstream>

namespace custrel::platform {

namespace {

bool IsOctal(char c, char highest) { return c >= '0' && c <= highest; }

std::string Unescape(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: "\040" gives 0*64 + 4*8 + 0 = 32,
    // a blank.
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1], '3') &&
        IsOctal(field[i + 2], '7') && IsOctal(field[i + 3], '7')) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ReadMountTable(const std::string &path) {
  std::vector<MountEntry> mounts;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, majorMinor, root, mountPoint, field;
    if (!(fields >> id >> parent >> majorMinor >> root >> mountPoint)) continue;
    // Optional fields run up to a lone "-"; the file-system type follows it.
    while (fields >> field && field != "-") {
    }
    std::string fsType;
    if (field != "-" || !(fields >> fsType)) continue;
    // Unescaped only after the split, so that a blank in a folder's name cannot shift the fields.
    mounts.push_back({majorMinor, Unescape(mountPoint), fsType});
  }
  return mounts;
}

bool MountHolds(const std::string &mountPoint, const std::string &path) {
  // The test below would refuse "/home" for the root, since index 1 holds 'h'.
  if (mountPoint == "/") return true;
  // "/mnt" holds "/mnt" and "/mnt/a" but not "/mntx".
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

}  // namespace custrel::platform
