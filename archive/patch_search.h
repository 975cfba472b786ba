// The search for moved data of the byte comparison: within two windows, the pair (a, b) of
// positions where the next five bytes of the previous version (from a) and of the new file (from
// b) agree. Pairs are tried in the order of a nested walk over i and j: (i, j) first, then
// (j, i); outside text mode i = j is left out. The first pair in that order is taken, which is
// the pair with the smallest min(a, b), then the smallest max(a, b), and of two such pairs the
// one with a < b. The indexed search finds that same pair without trying every pair.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/coding.h"

namespace custrel::patchsearch {

inline bool Equal5(const unsigned char *x, const unsigned char *y) {
  return std::memcmp(x, y, 5) == 0;
}

// Every pair in order; positions 0 to limit - 1 on both sides.
inline bool FindPairByWalk(const unsigned char *p, const unsigned char *n, int limit, bool text,
                           int &a, int &b) {
  for (int i = 0; i < limit; ++i) {
    for (int j = 0; j < limit; ++j) {
      if (!text && i == j) continue;
      if (Equal5(p + i, n + j)) {
        a = i;
        b = j;
        return true;
      }
      if (Equal5(p + j, n + i)) {
        a = j;
        b = i;
        return true;
      }
    }
  }
  return false;
}

// The same answer through a hash index of the five-byte groups of both windows.
class CPairIndex {
 public:
  bool Find(const unsigned char *p, const unsigned char *n, int limit, bool text, int &a, int &b) {
    if (limit <= 0) return false;
    Build(p, n, limit);
    for (int m = 0; m < limit; ++m) {
      // (m, x) with x >= m: the first x of the new file whose group is that of p + m.
      const int x = FirstAtOrAfter(m_newHead, m_newNext, m_newGram, m_oldGram[m], text ? m : m + 1);
      // (y, m) with y > m: the first y of the previous version whose group is that of n + m.
      const int y = FirstAtOrAfter(m_oldHead, m_oldNext, m_oldGram, m_newGram[m], m + 1);
      if (x < 0 && y < 0) continue;
      if (x >= 0 && (y < 0 || x <= y)) {
        a = m;
        b = x;
      } else {
        a = y;
        b = m;
      }
      return true;
    }
    return false;
  }

 private:
  static constexpr unsigned kBits = 12;

  static uint64_t Gram(const unsigned char *s) { return custrel::GetLow(s, 5); }
  static unsigned Slot(uint64_t gram) {
    return static_cast<unsigned>((gram * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  }

  void Build(const unsigned char *p, const unsigned char *n, int limit) {
    const size_t count = static_cast<size_t>(limit);
    m_oldGram.resize(count);
    m_newGram.resize(count);
    m_oldNext.resize(count);
    m_newNext.resize(count);
    m_oldHead.assign(size_t(1) << kBits, -1);
    m_newHead.assign(size_t(1) << kBits, -1);
    // From the back, so that every chain runs in ascending order.
    for (int i = limit - 1; i >= 0; --i) {
      m_oldGram[i] = Gram(p + i);
      m_newGram[i] = Gram(n + i);
      const unsigned so = Slot(m_oldGram[i]);
      const unsigned sn = Slot(m_newGram[i]);
      m_oldNext[i] = m_oldHead[so];
      m_oldHead[so] = i;
      m_newNext[i] = m_newHead[sn];
      m_newHead[sn] = i;
    }
  }

  static int FirstAtOrAfter(const std::vector<int> &head, const std::vector<int> &next,
                            const std::vector<uint64_t> &grams, uint64_t gram, int from) {
    for (int at = head[Slot(gram)]; at >= 0; at = next[at]) {
      if (at >= from && grams[at] == gram) return at;
    }
    return -1;
  }

  std::vector<uint64_t> m_oldGram, m_newGram;
  std::vector<int> m_oldNext, m_newNext, m_oldHead, m_newHead;
};

}  // namespace custrel::patchsearch
