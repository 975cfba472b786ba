// The lines of a session log's last session, as tests read them.
#pragma once

#include <string>
#include <vector>

#include "support/text_tools.h"

namespace custrel_test {

// The lines of the last session of the log at the host path, each "type\ttext" with the time
// stamp taken out.
inline std::vector<std::string> LastSessionLines(const std::string &log) {
  std::vector<std::string> lines;
  const std::string text = ReadBytes(log);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 2;
    const size_t tab = line.find('\t');
    if (tab != std::string::npos && line.compare(tab + 1, 1, "[") == 0) {
      const size_t close = line.find("] ", tab);
      if (close != std::string::npos) line = line.substr(0, tab + 1) + line.substr(close + 2);
    }
    if (line.rfind("BEGIN\t", 0) == 0) lines.clear();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace custrel_test
