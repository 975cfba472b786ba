// Helpers of the benchmark programs: sizes from the environment.
#pragma once

#include <cstddef>
#include <cstdlib>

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

}  // namespace custrel_bench
