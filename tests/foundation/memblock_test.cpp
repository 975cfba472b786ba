/*
 * Checks the growable byte block, the enlarge-only buffer, the storage that hands out stable
 * addresses, and the string array, by comparing exact allocation sizes and bytes with worked-out
 * values. Most tests drive one object through a chain of calls, so later expectations rest on the
 * bytes, step and allocation left by earlier ones. The file tests write their input into a
 * temporary folder, run the block's load, save or template call on it and compare the resulting
 * bytes. Sizes are given in bytes, also for UTF-16 text, where a unit takes two.
 */
#include "foundation/memblock.h"

#include "foundation/kstringarray.h"
#include "support/text_tools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Takes the length from GetSize, so zero bytes inside the block take part in comparisons instead
// of ending the string.
std::string Bytes(const CDynamicMemoryBlock &block) {
  return std::string(reinterpret_cast<const char *>(block.GetData()), block.GetSize());
}

TEST(CDynamicMemoryBlockTest, GrowthFollowsTheStep) {
  struct Case {
    DWORD step, request, allocated;
  };
  // A step of 0 stands for 1024. The allocation is (request / step + 1) * step with integer
  // division: 5000 / 1024 is 4, so 5 steps give 5120. An exact multiple still gains a whole step,
  // as 300 with step 100 gives 400, so there is room beyond the request.
  const Case cases[] = {
      {0, 1024, 2048}, {0, 1023, 1024}, {0, 0, 1024}, {1024, 5000, 5120},
      {100, 250, 300}, {100, 300, 400}, {1, 7, 8},
  };
  for (const Case &c : cases) {
    CDynamicMemoryBlock block(0, c.step);
    EXPECT_EQ(block.GetAllocatedSize(), 0u);
    ASSERT_EQ(block.ResizeBuffer(c.request), 1);
    EXPECT_EQ(block.GetAllocatedSize(), c.allocated) << c.step << " " << c.request;
    EXPECT_EQ(block.GetSize(), 0u);
    // A constructor size of 0 allocates nothing, as the block above shows, whereas ResizeBuffer(0)
    // allocates one step. The 0 row therefore builds with 1 instead and skips the comparison.
    CDynamicMemoryBlock made(c.request == 0 ? 1 : c.request,
                             c.step);  // the constructor allocates alike
    if (c.request != 0) {
      EXPECT_EQ(made.GetAllocatedSize(), c.allocated);
    }
  }

  // Append of 0 bytes to an empty block allocates nothing
  CDynamicMemoryBlock empty;
  EXPECT_EQ(empty.Append("x", 0), 1);
  EXPECT_EQ(empty.GetAllocatedSize(), 0u);
  EXPECT_EQ(empty.GetData(), nullptr);

  // appends grow to (filled + n) / step + 1 steps only when they do not fit; content is kept
  CDynamicMemoryBlock block(0, 16);
  std::string expected;
  // The filled sizes run 7, 14, 21, 28, 35. 21 does not fit in 16, so 21 / 16 + 1 = 2 steps give
  // 32; 28 still fits; 35 / 16 + 1 = 3 steps give 48.
  const DWORD allocatedAfter[] = {16, 16, 32, 32, 48};
  for (int i = 0; i < 5; ++i) {
    std::string piece(7, static_cast<char>('a' + i));
    ASSERT_EQ(block.Append(piece.data(), 7), 1);
    expected += piece;
    EXPECT_EQ(block.GetAllocatedSize(), allocatedAfter[i]) << i;
  }
  EXPECT_EQ(Bytes(block), expected);
  // A null source with a nonzero length is refused, and the checks below find the earlier content
  // intact.
  EXPECT_EQ(block.Append(nullptr, 3), 0);

  // shrinking keeps the first bytes and the filled size within the allocation
  ASSERT_EQ(block.ResizeBuffer(10), 1);
  // 10 / 16 + 1 is one step, so 16 of the 35 bytes survive rather than 10.
  EXPECT_EQ(block.GetAllocatedSize(), 16u);
  EXPECT_EQ(Bytes(block), expected.substr(0, 16));
  // The filled size is clamped to the 16 allocated bytes; otherwise readers of GetSize would run
  // past the buffer.
  block.SetFilledSize(1000);
  EXPECT_EQ(block.GetSize(), 16u);
  block.SetFilledSize(3);
  EXPECT_EQ(Bytes(block), "aaa");

  block.Reset();
  EXPECT_EQ(block.GetData(), nullptr);
  EXPECT_EQ(block.GetSize(), 0u);
  EXPECT_EQ(block.GetAllocatedSize(), 0u);
  ASSERT_EQ(block.AllocateBuffer(20), 1);  // the step stayed 16
  EXPECT_EQ(block.GetAllocatedSize(), 32u);
}

TEST(CDynamicMemoryBlockTest, SizesPastFourGiBFailAndChangeNothing) {
  CDynamicMemoryBlock block;
  ASSERT_EQ(block.Append("abc", 3), 1);
  BYTE *data = block.GetData();
  // UINT32_MAX / 1024 + 1 is 4194304 steps, which makes exactly 2^32 bytes: one more than a DWORD
  // can hold, so a 32-bit product would wrap to 0.
  EXPECT_EQ(block.ResizeBuffer(UINT32_MAX), 0);  // would need 4 GiB
  // 3 filled bytes plus this length make 2^32 + 1, which would wrap to 1 and seem to fit. The call
  // has to fail before it touches the source, which is only 4 bytes long.
  EXPECT_EQ(block.Append("abc", UINT32_MAX - 1), 0);
  EXPECT_EQ(block.GetData(), data);
  EXPECT_EQ(block.GetAllocatedSize(), 1024u);
  EXPECT_EQ(Bytes(block), "abc");
}

TEST(CDynamicMemoryBlockTest, CopiesOwnTheirBuffer) {
  CDynamicMemoryBlock source(0, 100);
  source.Append("hello", 5);
  // The source has 100 bytes allocated for 5 filled ones. The copy asks for those 100 with step
  // 100, and 100 / 100 + 1 = 2 steps give 200.
  CDynamicMemoryBlock copy(source);
  EXPECT_NE(copy.GetData(), source.GetData());
  EXPECT_EQ(Bytes(copy), "hello");
  EXPECT_EQ(copy.GetAllocatedSize(), 200u);  // AllocateBuffer of the source's 100 bytes

  CDynamicMemoryBlock target;
  target.Append("old content", 11);
  // Assignment replaces the old 11 bytes but leaves the target's step of 1024 alone, unlike the
  // copy constructor, which takes over the source's step.
  target = source;
  EXPECT_NE(target.GetData(), source.GetData());
  EXPECT_EQ(Bytes(target), "hello");
  EXPECT_EQ(target.GetAllocatedSize(), 1024u);  // with the target's own step
  // Self-assignment must not drop the buffer before copying from it.
  target = target;
  EXPECT_EQ(Bytes(target), "hello");
  source.Append("!", 1);
  EXPECT_EQ(Bytes(target), "hello");
}

TEST(CDynamicMemoryBlockTest, TextAppends) {
  CDynamicMemoryBlock block;
  block.AppendANSIString("ab");
  // The cast picks the char overload, and a null string adds nothing.
  block.AppendANSIString(static_cast<const char *>(nullptr));
  // Windows-1252: e-acute is E9, the euro sign 80; what the code page cannot hold becomes '?'
  block.AppendANSIString(KString(u"\u00e9\u20ac\u4e00"));
  block.AppendANSIString(KString());
  block.AppendNull();
  // The length of 7 is spelled out because the two zero bytes from AppendNull would otherwise be
  // cut off. The null and empty strings left no trace.
  EXPECT_EQ(Bytes(block), std::string("ab\xE9\x80?\0\0", 7));

  CDynamicMemoryBlock wide;
  wide.AppendUNICODEString(u"A\u00e9");
  wide.AppendUNICODEString(KString(u"\u20ac"));
  wide.AppendUNICODEString(static_cast<const char16_t *>(nullptr));
  // Units are stored low byte first, so U+20AC becomes AC 20. No terminator follows any of the
  // appended strings.
  EXPECT_EQ(Bytes(wide), std::string("A\0\xE9\0\xAC\x20", 6));
}

// Copies the array into a vector so that a whole result can be compared at once, including its
// order and empty strings.
std::vector<std::u16string> Elements(const KStringArray &array) {
  std::vector<std::u16string> out;
  for (int i = 0; i < array.GetSize(); ++i)
    out.emplace_back(static_cast<const char16_t *>(array[i]));
  return out;
}

TEST(CDynamicMemoryBlockTest, GetStringArraySplitsLines) {
  struct Case {
    std::u16string text;
    std::vector<std::u16string> lines;
  };
  // A line ends at a line feed, and a single carriage return right before it is dropped with it,
  // so two of them leave one in the line. Text after the last line feed counts as a line, but an
  // ending line feed opens no further empty one.
  const Case cases[] = {
      {u"a\r\nb\r\n", {u"a", u"b"}},
      {u"a\n\n", {u"a", u""}},
      {u"", {}},
      {u"one", {u"one"}},
      {u"x\r\ny", {u"x", u"y"}},
      {u"\n", {u""}},
      {u"\r\r\nz", {u"\r", u"z"}},
      {std::u16string(u"p\nq\0r\ns", 7), {u"p", u"q"}},  // a zero ends the text
  };
  for (const Case &c : cases) {
    CDynamicMemoryBlock block;
    // The length is in bytes, two per unit, and leaves out the string's own terminator;
    // GetStringArray has to add one itself.
    block.Append(c.text.data(), static_cast<DWORD>(c.text.size() * 2));
    KStringArray array;
    // An element put in beforehand shows that lines are added behind existing ones, while the
    // return value counts just the new lines.
    array.Add(u"kept");
    EXPECT_EQ(block.GetStringArray(array), static_cast<int>(c.lines.size()));
    std::vector<std::u16string> want{u"kept"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(Elements(array), want);
    EXPECT_EQ(block.GetSize(), c.text.size() * 2 + 2);  // the terminator stays
  }

  // an odd byte count: the stray byte becomes a unit of its own, nothing past the data is read
  for (DWORD step : {2u, 4u, 1024u}) {
    // The steps give different room behind the 5 bytes: step 2 allocates 6, too few for the final
    // 8, step 4 allocates exactly 8, and step 1024 leaves plenty.
    CDynamicMemoryBlock odd(0, step);
    odd.Append("a\0\n\0b", 5);
    KStringArray array;
    EXPECT_EQ(odd.GetStringArray(array), 2);
    EXPECT_EQ(Elements(array), (std::vector<std::u16string>{u"a", u"b"}));
    // 5 bytes are filled up to 6 with a zero, making the last unit 'b', and the two-byte
    // terminator brings the size to 8.
    EXPECT_EQ(odd.GetSize(), 8u);
  }
}

TEST(CMemoryBufferTest, OnlyEverEnlarged) {
  CMemoryBuffer buffer;
  EXPECT_EQ(buffer.GetData(), nullptr);
  EXPECT_EQ(buffer.GetSize(), 0u);
  ASSERT_EQ(buffer.Allocate(100), 1);
  EXPECT_EQ(buffer.GetSize(), 1024u);
  BYTE *data = buffer.GetData();
  // Writes the full reported size, so GetSize has to be memory that is really there and not just
  // the 100 bytes asked for.
  std::memset(data, 7, 1024);
  ASSERT_EQ(buffer.Allocate(1024), 1);  // fits: nothing changes
  EXPECT_EQ(buffer.GetData(), data);
  // One byte more than the buffer holds forces growth: 1025 / 1024 + 1 = 2 steps, or 2048 bytes.
  ASSERT_EQ(buffer.Allocate(1025), 1);
  EXPECT_EQ(buffer.GetSize(), 2048u);

  CMemoryBuffer copy(buffer);
  EXPECT_NE(copy.GetData(), buffer.GetData());
  // A copy may round its size up again, so only a lower bound is checked.
  EXPECT_GE(copy.GetSize(), buffer.GetSize());
}

TEST(CBigBlockMemoryStorageTest, BlocksAndFit) {
  CBigBlockMemoryStorage storage;
  // nothing to add to without a new block
  EXPECT_EQ(storage.Add("x", 1, 1), nullptr);
  std::string first(100, 'f');
  char *a = static_cast<char *>(storage.Add(first.data(), 100));
  ASSERT_NE(a, nullptr);
  // a default block holds 262,144 bytes and is never filled to its last byte
  const DWORD freeBytes = 262144 - 100;
  std::vector<char> big(freeBytes, 'b');
  EXPECT_EQ(storage.Add(big.data(), freeBytes, 1), nullptr);
  // One byte less than the free space fits and lands directly behind the first item, with no
  // padding. The block now holds 262143 bytes, so the two-byte item below is refused.
  char *b = static_cast<char *>(storage.Add(big.data(), freeBytes - 1, 1));
  EXPECT_EQ(b, a + 100);
  char *c = static_cast<char *>(storage.Add("cc", 2, 1));
  EXPECT_EQ(c, nullptr);
  c = static_cast<char *>(storage.Add("cc", 2));  // a new block
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c >= a && c < a + 262144);
  // an item above the block size gets a block of its own size
  std::vector<char> huge(300000, 'h');
  char *h = static_cast<char *>(storage.Add(huge.data(), 300000));
  EXPECT_EQ(std::string(h, 300000), std::string(huge.begin(), huge.end()));
  // earlier items never moved
  EXPECT_EQ(std::string(a, 100), first);
  EXPECT_EQ(b[0], 'b');
  EXPECT_EQ(std::string(c, 2), "cc");

  char16_t *s = storage.AddString(u"text");
  EXPECT_EQ(std::u16string(s), u"text");
  // A null string is stored as an empty one, so the caller gets a readable pointer back.
  EXPECT_EQ(std::u16string(storage.AddString(nullptr)), u"");

  CDynamicMemoryBlock *block = storage.AllocateBlock(5000);
  EXPECT_EQ(block->GetAllocatedSize(), 5120u);
  EXPECT_EQ(storage.Add("z", 1, 1), block->GetData());  // the new block is the last one

  CBigBlockMemoryStorage other(64);
  other.Add("keep", 4);
  other = storage;  // only the block size
  EXPECT_EQ(other.GetBlockSize(), CBigBlockMemoryStorage::kDefaultBlockSize);
  // The item added before the assignment is still there and its 64-byte block is still in use:
  // "more" lands right behind "keep", so reading 8 bytes from 4 before it shows both.
  EXPECT_EQ(std::string(static_cast<char *>(other.Add("more", 4, 1)) - 4, 8), "keepmore");

  storage.Release();
  EXPECT_EQ(storage.Add("x", 1, 1), nullptr);
}

TEST(CBigBlockStringArrayTest, AddAndGet) {
  CBigBlockStringArray array(64);  // small blocks: many of them
  // Add returns the new number of strings, which is one more than the index of the string just
  // added.
  EXPECT_EQ(array.Add(u"one"), 1);
  EXPECT_EQ(array.Add(u"two"), 2);
  EXPECT_EQ(array.Add(u""), 3);
  EXPECT_EQ(array.GetSize(), 3);
  EXPECT_EQ(std::u16string(array.GetAt(0)), u"one");
  EXPECT_EQ(std::u16string(array.GetAt(1)), u"two");
  EXPECT_EQ(std::u16string(array.GetAt(2)), u"");
  EXPECT_EQ(array.GetAt(3), nullptr);
  EXPECT_EQ(array.GetAt(-1), nullptr);

  std::vector<std::u16string> texts;
  for (int i = 0; i < 2500; ++i) {  // across several pointer blocks and many storage blocks
    // Lengths run from 0 to 69 units. The longest needs 140 bytes with its terminator, so strings
    // larger than a 64-byte block occur as well as empty ones.
    std::u16string t(static_cast<size_t>(i % 70), static_cast<char16_t>(u'a' + i % 26));
    texts.push_back(t);
    // Three strings are already in the array, so the first pass expects 4.
    ASSERT_EQ(array.Add(t.c_str()), i + 4);
  }
  // Reading back only after all the adds shows that later growth left the earlier strings in
  // place.
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(std::u16string(array.GetAt(i + 3)), texts[i]);

  array.Release();
  EXPECT_EQ(array.GetSize(), 0);
  EXPECT_EQ(array.GetAt(0), nullptr);
  EXPECT_EQ(array.Add(u"again"), 1);
}

// ---- whole files and templates ----

std::u16string U16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class MemoryBlockFileTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a folder.
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }
  // Host gives the narrow path for the helpers and the standard library, Path the same file in
  // UTF-16 for the calls under test. U16 widens byte by byte, so names must stay ASCII.
  std::string Host(const std::string &name) const { return folder_.File(name); }
  std::u16string Path(const std::string &name) const { return U16(folder_.File(name)); }

  custrel_test::TextTempFolder folder_;
};

TEST_F(MemoryBlockFileTest, AppendFileAndSave) {
  std::string content;
  // 7919 is odd, so its multiples reach all the residues modulo 2048, and bits 3 to 10 take all
  // 256 byte values. Zeros and line ends are thus included, and any text conversion would show.
  for (int i = 0; i < 300000; ++i)
    content.push_back(static_cast<char>((static_cast<uint32_t>(i) * 7919u) >> 3));
  ASSERT_TRUE(custrel_test::WriteBytes(Host("in.bin"), content));
  ASSERT_TRUE(custrel_test::WriteBytes(Host("empty.bin"), ""));

  CDynamicMemoryBlock block;
  block.Append("head", 4);
  ASSERT_EQ(block.AppendFile(Path("in.bin").c_str()), 1);
  EXPECT_EQ(Bytes(block), "head" + content);
  EXPECT_GT(block.GetAllocatedSize(), block.GetSize());  // room for one more byte was made
  // An empty file is a success that adds nothing, in contrast to the missing file and the null
  // name below.
  EXPECT_EQ(block.AppendFile(Path("empty.bin").c_str()), 1);
  EXPECT_EQ(block.AppendFile(Path("missing.bin").c_str()), 0);
  EXPECT_EQ(block.AppendFile(nullptr), 0);
  EXPECT_EQ(block.GetSize(), content.size() + 4);

  // Save replaces a longer file with exactly the filled bytes
  ASSERT_TRUE(custrel_test::WriteBytes(Host("out.bin"), std::string(400000, 'x')));
  ASSERT_EQ(block.Save(Path("out.bin").c_str()), 1);
  EXPECT_EQ(custrel_test::ReadBytes(Host("out.bin")), "head" + content);
  CDynamicMemoryBlock empty;
  // Saving an empty block succeeds and cuts the existing file to zero length.
  ASSERT_EQ(empty.Save(Path("out.bin").c_str()), 1);
  EXPECT_EQ(custrel_test::ReadBytes(Host("out.bin")), "");
  EXPECT_EQ(block.Save(U16(folder_.path()).c_str()), 0);  // a folder cannot be written as a file
  EXPECT_EQ(block.Save(u"Q:\\unmapped\\out.bin"), 0);
}

TEST_F(MemoryBlockFileTest, AppendFileRefusesWhatDoesNotFitInFourGiB) {
  // sparse files: nothing is read, the size alone decides
  for (uint64_t size : {(1ull << 32) + 10, (1ull << 32) - 1}) {
    { std::ofstream create(Host("big.bin"), std::ios::binary); }
    std::filesystem::resize_file(Host("big.bin"), size);
    CDynamicMemoryBlock block;
    block.Append("x", 1);
    EXPECT_EQ(block.AppendFile(Path("big.bin").c_str()), 0) << size;
    EXPECT_EQ(Bytes(block), "x");
    EXPECT_EQ(block.GetAllocatedSize(), 1024u);
  }
}

struct TemplateCase {
  const char *name;
  std::string templ;
  // Holds just the replaced text; the leading "<" and the two closing zero bytes are added in the
  // comparison.
  std::string expected;
};

TEST_F(MemoryBlockFileTest, TemplatesReplaceTokens) {
  ASSERT_TRUE(custrel_test::WriteBytes(Host("body.txt"), "<BODY>"));
  KStringArray names, values;
  names.Add(u"$(NAME)");
  values.Add(u"Ann \u00e9\u4e00");
  names.Add(u"$(BODY)");
  // Names and values pair up by index. A value starting with FILE_BODY_ is followed by a path, and
  // the token is replaced by that file's bytes, or by nothing if the file is missing.
  values.Add(KString(u"FILE_BODY_") + Path("body.txt").c_str());
  names.Add(u"$(GONE)");
  values.Add(KString(u"FILE_BODY_") + Path("missing.txt").c_str());
  names.Add(u"$(EMPTY)");
  values.Add(u"");

  // Templates are read in pieces of 10240 bytes. With 10236 dots in front, "$(NA" ends the first
  // piece and "ME)" starts the next.
  const std::string filler(10240 - 4, '.');
  const TemplateCase cases[] = {
      {"plain", "no tokens at all", "no tokens at all"},
      {"value", "Hi $(NAME)!", "Hi Ann \xE9?!"},
      {"several", "$(NAME)|$(EMPTY)|$(NAME)", "Ann \xE9?||Ann \xE9?"},
      {"unknown stays", "a $(name) b $(\xC4) c", "a $(name) b $(\xC4) c"},
      {"file body", "[$(BODY)]", "[<BODY>]"},
      {"missing file", "[$(GONE)] $(NAME)", "[] Ann \xE9?"},
      {"open without close", "x $(NAME y", "x $(NAME y"},
      {"empty template", "", ""},
      // a token cut at the end of a full piece, within its last 20 bytes, is read again whole
      {"token across pieces", filler + "$(NAME)tail", filler + "Ann \xE9?tail"},
      // one cut 20 bytes or more before the end stays as text
      {"long cut token", std::string(10240 - 25, '.') + "$(NAME" + std::string(30, 'z') + ")",
       std::string(10240 - 25, '.') + "$(NAME" + std::string(30, 'z') + ")"},
      {"token after piece", std::string(10240, '-') + "$(NAME)",
       std::string(10240, '-') + "Ann \xE9?"},
  };
  for (const TemplateCase &c : cases) {
    ASSERT_TRUE(custrel_test::WriteBytes(Host("t.txt"), c.templ));
    CDynamicMemoryBlock block;
    // A byte placed first shows that the result is appended to existing content.
    block.Append("<", 1);
    ASSERT_EQ(block.AppendFileWithVariables(Path("t.txt").c_str(), names, values), 1) << c.name;
    // Two zero bytes close the result, even for an empty template, and they count in GetSize.
    EXPECT_EQ(Bytes(block), "<" + c.expected + std::string(2, '\0')) << c.name;
  }

  CDynamicMemoryBlock block;
  EXPECT_EQ(block.AppendFileWithVariables(Path("none.txt").c_str(), names, values), 0);
  // A missing template adds nothing at all, not even the closing zeros.
  EXPECT_EQ(block.GetSize(), 0u);
}

TEST_F(MemoryBlockFileTest, OutsideValuesAreAlwaysText) {
  ASSERT_TRUE(custrel_test::WriteBytes(Host("secret.txt"), "SECRET"));
  const KString fileValue = KString(u"FILE_BODY_") + Path("secret.txt").c_str();
  KStringArray names, values, textNames, textValues;
  names.Add(u"$(PAGE)");
  values.Add(fileValue);  // set by the engine: the file's content
  textNames.Add(u"$(USER)");
  // The same FILE_BODY_ value sits in both pairs of arrays. Only the first pair has the prefix
  // acted on; from the second it is written out literally.
  textValues.Add(fileValue);  // from a request: only text
  textNames.Add(u"$(PAGE)");
  textValues.Add(u"shadowed");  // names come first
  ASSERT_TRUE(custrel_test::WriteBytes(Host("t.txt"), "$(PAGE)/$(USER)/$(OTHER)"));

  CDynamicMemoryBlock block;
  ASSERT_EQ(
      block.AppendFileWithVariables(Path("t.txt").c_str(), names, values, textNames, textValues),
      1);
  const std::string fileText = "FILE_BODY_" + Host("secret.txt");
  EXPECT_EQ(Bytes(block), "SECRET/" + fileText + "/$(OTHER)" + std::string(2, '\0'));

  // a name without a value (arrays of unequal length) counts as unknown
  KStringArray shortValues;
  CDynamicMemoryBlock other;
  ASSERT_EQ(other.AppendFileWithVariables(Path("t.txt").c_str(), names, shortValues, textNames,
                                          textValues),
            1);
  // $(PAGE) has a name but no value in the first pair, so the search goes on to the second and
  // finds "shadowed", which lost to the file's content above.
  EXPECT_EQ(Bytes(other), "shadowed/" + fileText + "/$(OTHER)" + std::string(2, '\0'));
}

}  // namespace
