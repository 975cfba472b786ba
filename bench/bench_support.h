// Helpers of the benchmark programs: sizes from the environment, files of mixed content.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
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

}  // namespace custrel_bench
