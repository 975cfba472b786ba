// Helpers of the agentless classes: numbers and fields of the agent's replies, the UTF-8 of its
// lines.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/kstring.h"
#include "foundation/kstringarray.h"

namespace custrel::net::agentless {

// The whole text as one decimal number (an optional '-', digits, nothing else); false otherwise.
bool ExactNumber(const char16_t *begin, const char16_t *end, int64_t &value);
inline bool ExactNumber(const KString &text, int64_t &value) {
  return ExactNumber(text, static_cast<const char16_t *>(text) + text.GetLength(), value);
}

// The text split at every ','; true when it gave exactly `count` fields.
bool SplitFields(const KString &text, int count, KStringArray &fields);

// A reply line of the agent (UTF-8) as text. A sequence that UTF-8 forbids only because it
// encodes a lone surrogate keeps that surrogate (the agent's form of a host name's raw bytes), so
// that the name goes back to the agent as it came; other ill-formed bytes become U+FFFD.
KString LineText(const std::string &bytes);

// A file of the engine's folder: the setting "AgentlessEngineFolder", else the module folder.
KString EngineFile(const char16_t *name);

}  // namespace custrel::net::agentless
