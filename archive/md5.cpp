/*
 * Computes MD5 digests over data that may arrive in pieces. The state holds four chaining words, a
 * 64-bit count of message bits in two words and a 64-byte buffer for a block not yet complete.
 * Appending runs the compression function over each block as it fills and keeps the remainder.
 * Finishing sends the padding and the length through the same append path, so it alters the state,
 * which must be initialised again before another message. A self-test checks known digests.
 */
#include "archive/md5.h"

#include <cstdio>
#include <cstring>

#include "foundation/coding.h"

namespace {

// s has to stay between 1 and 31, because a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// One step of each of the four rounds: a = b + ((a + f(b, c, d) + word + constant) <<< s).
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = Rotl(a, s) + b

// Picks the bit of y where x has a 1 and that of z where x has a 0.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same choice with z as the selector: x where z has a 1, y where it has a 0.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Runs the compression function over count whole 64-byte blocks.
void Transform(uint32_t abcd[4], const unsigned char *data, size_t count) {
  uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];
  for (; count > 0; --count, data += 64) {
    uint32_t x[16];
    // data can be the caller's own pointer, so these words may start at any address.
    for (int i = 0; i < 16; ++i) x[i] = custrel::Get32(data + 4 * i);
    // Kept because the rounds overwrite a to d, and the block's result is added to these values.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // Each step changes its first argument. Rotating the argument order a, d, c, b from step to
    // step takes the place of moving values between the variables.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // The second round takes the words in steps of 5 from 1, modulo 16: 1, 6, 11, 0 and so on.
    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The third round takes the words in steps of 3 from 5: 5, 8, 11, 14, 1.
    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The fourth round takes the words in steps of 7 from 0: 0, 7, 14, 5.
    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  abcd[0] = a;
  abcd[1] = b;
  abcd[2] = c;
  abcd[3] = d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

}  // namespace

// buf needs no clearing: with a count of 0, bytes are stored there before they are read.
void md5_init(md5_state_t *state) {
  state->count[0] = 0;
  state->count[1] = 0;
  state->abcd[0] = 0x67452301;
  state->abcd[1] = 0xefcdab89;
  state->abcd[2] = 0x98badcfe;
  state->abcd[3] = 0x10325476;
}

// Null data or a length of 0 or less leaves the state unchanged. Longer messages than an int can
// express take several calls.
void md5_append(md5_state_t *state, const unsigned char *data, int length) {
  if (length <= 0 || data == nullptr) return;
  size_t left = static_cast<size_t>(length);
  // Bits to bytes, then the position in the block: after 3 bytes the count is 24 and used is 3.
  const size_t used = (state->count[0] >> 3) & 63;
  // The bit count is 64 bits over two words; a byte count of at most 2^31 adds at most 2^34 bits.
  const uint64_t bits = (uint64_t(state->count[1]) << 32 | state->count[0]) + (uint64_t(left) << 3);
  state->count[0] = static_cast<uint32_t>(bits);
  state->count[1] = static_cast<uint32_t>(bits >> 32);

  // Completes a partly filled block first. With 60 bytes held and 10 new ones, 4 complete the
  // block and 6 stay for the code below.
  if (used != 0) {
    const size_t take = left < 64 - used ? left : 64 - used;
    std::memcpy(state->buf + used, data, take);
    data += take;
    left -= take;
    if (used + take < 64) return;
    Transform(state->abcd, state->buf, 1);
  }
  if (left >= 64) {
    // Whole blocks are hashed from the caller's memory without a copy. Of 200 bytes, 192 go as
    // three blocks and 8 remain.
    Transform(state->abcd, data, left / 64);
    data += left & ~size_t(63);
    left &= 63;
  }
  // The buffer holds nothing pending here, so the remainder starts at its front.
  if (left != 0) std::memcpy(state->buf, data, left);
}

void md5_finish(md5_state_t *state, unsigned char digest[16]) {
  unsigned char length[8];
  // The length is saved before padding, since md5_append adds the padding to the count as well.
  custrel::Put32(length, state->count[0]);
  custrel::Put32(length + 4, state->count[1]);
  static const unsigned char kPad[64] = {0x80};
  const size_t used = (state->count[0] >> 3) & 63;
  // Pads to 56 modulo 64, leaving 8 bytes for the length. The result is 1 to 64: 3 used bytes give
  // 53, 55 give 1, and 56 give 64.
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  md5_append(state, kPad, static_cast<int>(pad));
  // These 8 bytes fill the block exactly, so the last Transform has run before abcd is read.
  md5_append(state, length, 8);
  for (int i = 0; i < 4; ++i) custrel::Put32(digest + 4 * i, state->abcd[i]);
}

// Returns 1 when every digest matches and 0 otherwise.
int md5_test() {
  static const char *const kSuite[][2] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  int passed = 1;
  for (const auto &test : kSuite) {
    md5_state_t state;
    unsigned char digest[16];
    md5_init(&state);
    md5_append(&state, reinterpret_cast<const unsigned char *>(test[0]),
               static_cast<int>(std::strlen(test[0])));
    md5_finish(&state, digest);
    char text[33];
    // Size 3 leaves room for the terminating zero, which the next pair overwrites; the last one
    // lands in text[32].
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    if (std::strcmp(text, test[1]) != 0) passed = 0;
  }
  return passed;
}
