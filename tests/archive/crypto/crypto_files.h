// Files of the encryption tests: a private folder, Windows-form names of its files, and the names
// left in it after a run.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/drive_path.h"
#include "support/text_tools.h"

namespace custrel_test {

class CryptoFolder : public TextTempFolder {
 public:
  CryptoFolder() : TextTempFolder("custrel_crypto") {}
  // The Windows form of a file of the folder.
  std::u16string Path(const std::string &name) const { return DefaultDrivePath(File(name)); }
  // The names in the folder, sorted (temporary files of a failed run show up here).
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace custrel_test
