// The texts a host program hands the engine by number, as a test sets them.
#pragma once

#include <map>
#include <string>

#include "foundation/kstring.h"

namespace custrel_test {

// The host's texts by number; a test fills them before the engine asks.
inline std::map<int, std::u16string> &HostTexts() {
  static std::map<int, std::u16string> texts;
  return texts;
}

// A host text callback (for CCustrelSettingStorage::lpGetByID) answering from HostTexts(); an
// empty text for a number it does not hold.
inline KString HostTextStub(int id) {
  const auto it = HostTexts().find(id);
  return it != HostTexts().end() ? KString(it->second.c_str()) : KString();
}

}  // namespace custrel_test
