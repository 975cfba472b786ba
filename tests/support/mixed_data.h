// Mixed content for compression and archive checks: runs of words, of one repeated byte and of
// random bytes, in an order drawn from a seeded generator (the same bytes on every run).
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace custrel_test {

// How long the runs are: a repeated byte runMin + (a draw below runSpan) times, random bytes
// randomMin + (a draw below randomSpan) times (exactly randomMin without a draw when randomSpan
// is 0). Words come 40 at a time.
struct MixedShape {
  unsigned runMin;
  unsigned runSpan;
  unsigned randomMin;
  unsigned randomSpan;
};

constexpr MixedShape kLongRuns{100, 2000, 50, 1500};

// size bytes of mixed content, drawn from rng (which goes on from there for the next call).
inline std::string MixedBytes(std::mt19937 &rng, size_t size, const MixedShape &shape = kLongRuns) {
  static const char *const kWords[] = {"backup ",     "set ",     "archive ", "volume ",
                                       "catalog\r\n", "restore ", "session ", "0123456789 "};
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    switch (rng() % 3) {
      case 0:
        for (int i = 0; i < 40; ++i) out += kWords[rng() % 8];
        break;
      case 1: out.append(shape.runMin + rng() % shape.runSpan, static_cast<char>(rng())); break;
      default: {
        const unsigned n =
            shape.randomSpan != 0 ? shape.randomMin + rng() % shape.randomSpan : shape.randomMin;
        for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<char>(rng()));
        break;
      }
    }
  }
  out.resize(size);
  return out;
}

// size bytes of mixed content from a generator seeded with seed.
inline std::string MixedBytes(size_t size, unsigned seed, const MixedShape &shape = kLongRuns) {
  std::mt19937 rng(seed);
  return MixedBytes(rng, size, shape);
}

}  // namespace custrel_test
