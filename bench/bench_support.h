// Helpers of the benchmark programs: sizes from the environment, files of mixed content, the
// peak resident memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/mixed_data.h"

namespace custrel_bench {

// The positive whole number in the environment variable, or fallback when it is missing, empty,
// not a number or 0.
inline size_t EnvSize(const char *name, size_t fallback) {
  const char *v = std::getenv(name);
  if (v == nullptr || *v == 0) return fallback;
  char *end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  return (end != nullptr && *end == 0 && n > 0) ? size_t(n) : fallback;
}

// A folder of its own below the temporary folder ("<prefix>_<random number>"), removed with its
// contents at the end.
class CBenchFolder {
 public:
  explicit CBenchFolder(const std::string &prefix) {
    std::random_device seed;
    path_ =
        (std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(seed()))).string();
    std::filesystem::create_directories(path_);
  }
  ~CBenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  CBenchFolder(const CBenchFolder &) = delete;
  CBenchFolder &operator=(const CBenchFolder &) = delete;

  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes size bytes of mixed content (runs of words, of one repeated byte and of random bytes,
// as database and archive files hold them) to path, 1 MB at a time from one seeded generator.
inline bool WriteMixedFile(const std::string &path, uint64_t size, unsigned seed = 42) {
  std::mt19937 rng(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint64_t written = 0; out && written < size;) {
    const size_t n = size_t(std::min<uint64_t>(uint64_t(1) << 20, size - written));
    const std::string chunk = custrel_test::MixedBytes(rng, n);
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return bool(out);
}

// A size line of /proc/self/status ("VmHWM:", "VmRSS:"...) in MB, -1 when it is missing.
inline double StatusMegabytes(const char *field) {
  std::ifstream status("/proc/self/status");
  const std::string key(field);
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) {
      std::istringstream fields(line.substr(key.size()));
      double kb = 0;
      fields >> kb;
      return kb / 1024.0;
    }
  }
  return -1;
}

// The process's peak resident size in MB (VmHWM), and its reset to the present resident size.
inline double PeakMegabytes() { return StatusMegabytes("VmHWM:"); }

inline void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

}  // namespace custrel_bench
