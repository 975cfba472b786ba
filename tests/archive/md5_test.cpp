// MD5 judged by md5sum and python3's hashlib, over lengths around the block and padding edges,
// fed at once and in uneven chunks.
#include "archive/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "support/mixed_data.h"
#include "support/text_tools.h"

namespace {

using custrel_test::HexBytes;
using custrel_test::TextTempFolder;

// Drives md5_init, md5_append and md5_finish and compares what they produce with independent
// results. Digest takes one state through the three calls and returns hexadecimal text, which the
// tests hold against other MD5 implementations and fixed digests. The last test looks into the
// state itself: its layout, its start values and its bit count.
const unsigned char *Bytes(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}

// The digest in hexadecimal, the input fed in chunks whose sizes repeat the pattern (empty: all
// at once).
std::string Digest(const std::string &data, const std::vector<int> &chunks) {
  md5_state_t state;
  md5_init(&state);
  if (chunks.empty()) {
    md5_append(&state, Bytes(data), static_cast<int>(data.size()));
  } else {
    size_t at = 0;
    // The pattern {7, 1, 200, 63, 4096} cuts 65 bytes into 7, 1 and 57. Sizes must be above 0, or
    // the position would not advance. Empty data makes no append call here, whereas the branch
    // above appends a length of 0.
    for (size_t i = 0; at < data.size(); ++i) {
      const size_t n =
          std::min<size_t>(static_cast<size_t>(chunks[i % chunks.size()]), data.size() - at);
      md5_append(&state, Bytes(data) + at, static_cast<int>(n));
      at += n;
    }
  }
  unsigned char digest[16];
  md5_finish(&state, digest);
  return HexBytes(digest, 16);
}

TEST(Md5, DigestsAgreeWithMd5sumAndHashlibForEveryLengthAndFeeding) {
  TextTempFolder dir("custrel_md5");
  ASSERT_TRUE(dir.ok());
  // Padding needs one byte and an 8-byte length: 55 + 9 fills a 64-byte block exactly, while 56
  // spills into a second one. 119 and 120 are the same edge one block later.
  const std::vector<size_t> lengths = {
      0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4096, 3 * 1048576 + 7};
  // Chunks of 64 end on each block edge; 63 and 65 drift across it.
  const std::vector<std::vector<int>> feedings = {{}, {1}, {63}, {64}, {65}, {7, 1, 200, 63, 4096}};
  std::vector<std::string> files;
  std::vector<std::string> ours;
  for (size_t length : lengths) {
    // One byte more is requested and cut off again, so that length 0 still asks the generator for
    // a byte.
    const std::string data =
        custrel_test::MixedBytes(length + 1, static_cast<unsigned>(length)).substr(0, length);
    std::string wanted;
    for (const auto &feeding : feedings) {
      SCOPED_TRACE("length " + std::to_string(length) + ", chunks " +
                   std::to_string(feeding.size()));
      const std::string got = Digest(data, feeding);
      // The first feeding, all at once, sets the digest that the chunked feedings must repeat.
      if (wanted.empty()) wanted = got;
      EXPECT_EQ(got, wanted);
    }
    const std::string path = dir.File("in" + std::to_string(length));
    ASSERT_TRUE(custrel_test::WriteBytes(path, data));
    files.push_back(path);
    ours.push_back(wanted);

    int rc = -1;
    const std::string md5sum = custrel_test::RunWithInput("md5sum", path, &rc);
    ASSERT_EQ(rc, 0);
    // md5sum prints the 32 hexadecimal digits before anything else on the line.
    EXPECT_EQ(md5sum.substr(0, 32), wanted) << "length " << length;
  }
  int rc = -1;
  const std::string hashlib =
      custrel_test::RunPythonScript(dir,
                                    "import hashlib, sys\nfor p in sys.argv[1:]:\n    "
                                    "print(hashlib.md5(open(p, 'rb').read()).hexdigest())\n",
                                    files, &rc);
  ASSERT_EQ(rc, 0);
  std::string expected;
  // The script prints one line per file in argument order, so the joined digests must match its
  // whole output.
  for (const std::string &d : ours) expected += d + "\n";
  EXPECT_EQ(hashlib, expected);
}

// OpenSSL's MD5 of the bytes in hexadecimal.
std::string OpenSslDigest(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The error text can't equal a digest, so a failed call shows up as a mismatch.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
    return "EVP_Digest failed";
  return HexBytes(digest, size);
}

TEST(Md5, EveryLengthUpToFiveBlocksAgreesWithOpenSsl) {
  // Every length crosses the padding's edges at some point; the chunks split at every place.
  const std::string data = custrel_test::MixedBytes(400, 5).substr(0, 320);
  for (size_t length = 0; length <= data.size(); ++length) {
    const std::string input = data.substr(0, length);
    const std::string wanted = OpenSslDigest(input);
    EXPECT_EQ(Digest(input, {}), wanted) << "length " << length;
    // The chunk size runs from 1 to 67 and starts over: length 66 gives 67, length 67 gives 1.
    EXPECT_EQ(Digest(input, {static_cast<int>(length % 67) + 1}), wanted) << "length " << length;
  }
}

TEST(Md5, SelfTestAndTheRfcSuite) {
  EXPECT_EQ(md5_test(), 1);
  struct Case {
    const char *text;
    const char *digest;
  };
  const Case cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
                        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
                        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"}};
  for (const Case &c : cases) EXPECT_EQ(Digest(c.text, {}), c.digest) << c.text;
}

TEST(Md5, StateLayoutBitCountAndIgnoredLengths) {
  // The layout that callers who allocate the state rely on.
  EXPECT_EQ(offsetof(md5_state_t, count), 0u);
  EXPECT_EQ(offsetof(md5_state_t, abcd), 8u);
  EXPECT_EQ(offsetof(md5_state_t, buf), 24u);
  // 8 bytes of count, 16 of abcd and 64 of buf, with no padding.
  EXPECT_EQ(sizeof(md5_state_t), 88u);

  md5_state_t state;
  // The fill makes a field that md5_init leaves alone visible, and gives the unused bytes of buf a
  // known value for the memcmp below.
  std::memset(&state, 0xAB, sizeof state);
  md5_init(&state);
  EXPECT_EQ(state.count[0], 0u);
  EXPECT_EQ(state.count[1], 0u);
  EXPECT_EQ(state.abcd[0], 0x67452301u);
  EXPECT_EQ(state.abcd[1], 0xefcdab89u);
  EXPECT_EQ(state.abcd[2], 0x98badcfeu);
  EXPECT_EQ(state.abcd[3], 0x10325476u);

  const std::string text = "abc";
  md5_append(&state, Bytes(text), 3);
  EXPECT_EQ(state.count[0], 24u);

  // Negative and zero lengths change nothing at all.
  md5_state_t before;
  std::memcpy(&before, &state, sizeof state);
  md5_append(&state, Bytes(text), -1);
  md5_append(&state, Bytes(text), 0);
  // This is the smallest int, written as a difference because 2147483648 doesn't fit an int
  // literal.
  md5_append(&state, Bytes(text), -2147483647 - 1);
  EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);
  unsigned char digest[16];
  md5_finish(&state, digest);
  EXPECT_EQ(HexBytes(digest, 16), "900150983cd24fb0d6963f7d28e17f72");

  // The low word of the bit count carries into the high word.
  md5_init(&state);
  state.count[0] = 0xFFFFFFF8u;
  md5_append(&state, Bytes(text), 2);
  // 0xFFFFFFF8 plus 16 bits is 0x100000008: 8 stays in the low word and 1 carries.
  EXPECT_EQ(state.count[0], 8u);
  EXPECT_EQ(state.count[1], 1u);
}

}  // namespace
