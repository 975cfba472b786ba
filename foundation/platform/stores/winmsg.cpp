// Registered window messages. Nothing here posts or receives a message: the numbers only have to
// agree for everyone in the process who registers the same name.
//
// A name's number is fixed by the name itself: a hash of its upper-case form picks the first
// number tried, and a number already held by another name moves on to the next free one. So the
// library registers its message under the same number after it was unloaded and loaded again in
// the process (its table goes away with it), unless a different name it registered earlier in the
// new copy had taken that number.
#include "foundation/platform/stores/winmsg.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "foundation/platform/casemap.h"
#include "foundation/platform/lasterror.h"

namespace custrel::platform {

namespace {

constexpr UINT kFirstMessage = 0xC000;
constexpr UINT kMessageCount = 0x4000;

struct MessageTable {
  std::mutex mutex;
  std::unordered_map<UINT, std::u16string> names;  // number - kFirstMessage -> upper-case name
};

MessageTable &Table() {
  static MessageTable table;
  return table;
}

}  // namespace

UINT RegisterWindowMessageW(const char16_t *name) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char16_t *upper = UpperCaseTable();
  std::u16string folded;
  uint32_t hash = 2166136261u;  // FNV-1a over the upper-case code units
  for (const char16_t *p = name; *p != 0; ++p) {
    const char16_t c = upper[*p];
    folded.push_back(c);
    hash = (hash ^ (c & 0xFFu)) * 16777619u;
    hash = (hash ^ (c >> 8)) * 16777619u;
  }
  MessageTable &table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  for (UINT step = 0; step < kMessageCount; ++step) {
    const UINT slot = (hash + step) % kMessageCount;
    auto it = table.names.find(slot);
    if (it == table.names.end()) {
      table.names.emplace(slot, std::move(folded));
      return kFirstMessage + slot;
    }
    if (it->second == folded) return kFirstMessage + slot;
  }
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return 0;
}

}  // namespace custrel::platform
