// The compound file, judged by python3-olefile: what we write it reads whole (names, classes,
// every stream's bytes in the mini stream and in regular sectors, a FAT long enough to need
// DIFAT sectors), and what we read back equals what was written. Damaged files are errors.
#include "archive/compoundfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/md5.h"
#include "foundation/coding.h"
#include "foundation/mapitypes.h"
#include "tests/support/text_tools.h"

namespace {

using custrel_test::ReadBytes;
using custrel_test::RunCommand;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

// Builds compound files in memory, saves them and checks the bytes from several sides: olefile
// lists and hashes them, the class loads them again, and deliberately broken copies must be
// refused. Fill makes the shared tree from repeatable Pattern bytes, so a test can recompute a
// stream's content instead of keeping it. ExpectedListing turns a tree into sorted text for
// comparing two trees, while the olefile test walks the tree and looks for each stream's line in
// the script's output.
constexpr GUID kClass = {0x00020D0B, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

std::vector<uint8_t> Pattern(size_t size, unsigned seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat quickly: its lowest
    // byte has a period of at most 256. The unsigned arithmetic wraps, so a seed gives the same
    // bytes on each run.
    bytes[i] = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

std::string Md5(const std::vector<uint8_t> &bytes) {
  md5_state_t state;
  md5_init(&state);
  // The length is passed as an int, so the input must stay below 2 GiB.
  md5_append(&state, bytes.data(), static_cast<int>(bytes.size()));
  unsigned char digest[16];
  md5_finish(&state, digest);
  return custrel_test::HexBytes(digest, 16);
}

std::string AsString(const std::vector<uint8_t> &bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A tree with streams on both sides of the mini-stream cutoff, an empty stream and storages.
void Fill(CCompoundFile &file, size_t bigSize) {
  // The pointers from AddStream and AddStorage are used unchecked below, so the file must be
  // fresh: a name already present would give null.
  CCompoundFile::Entry &root = file.Root();
  root.clsid = kClass;
  root.AddStream(u"small")->data = Pattern(100, 1);
  // Streams shorter than 4096 bytes go to the mini stream, so 4095 is the last size stored there
  // and 4096 the first in regular sectors.
  root.AddStream(u"edge")->data = Pattern(4095, 2);
  root.AddStream(u"cutoff")->data = Pattern(4096, 3);
  root.AddStream(u"empty");
  root.AddStream(u"big")->data = Pattern(bigSize, 4);
  CCompoundFile::Entry *sub = root.AddStorage(u"__recip_version1.0_#00000000");
  sub->clsid = GUID{0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Adds sA to sT with 10, 60, ... 960 bytes and seeds 10 to 29, giving one storage many siblings,
  // all below the cutoff.
  for (int i = 0; i < 20; ++i)
    sub->AddStream(u"s" + std::u16string(1, static_cast<char16_t>(u'A' + i)))->data =
        Pattern(10 + i * 50, 10 + i);
  sub->AddStorage(u"inner")->AddStream(u"deep")->data = Pattern(3, 99);
}

// The printed line formats are a contract with the olefile test, which searches for them
// literally; change both together.
const char kOlefileScript[] = R"(import sys, olefile, hashlib
ole = olefile.OleFileIO(sys.argv[1])
print("root", ole.root.clsid)
for entry in sorted(ole.listdir(streams=True, storages=True)):
    path = "/".join(entry)
    if ole.get_type(path) == olefile.STGTY_STREAM:
        data = ole.openstream(path).read()
        print("stream", path, len(data), hashlib.md5(data).hexdigest())
    else:
        print("storage", path, ole.getclsid(path))
)";

// Lists names, kinds and stream sizes, and for a storage just whether its class is set. Stream
// contents and class values need their own comparisons.
std::string ExpectedListing(const CCompoundFile &file) {
  std::vector<std::string> lines;
  // A std::function, since the lambda has to call itself by name for nested storages.
  std::function<void(const CCompoundFile::Entry &, const std::string &)> walk =
      [&](const CCompoundFile::Entry &storage, const std::string &prefix) {
        for (const auto &child : storage.children) {
          // Narrows each UTF-16 unit to a char, which keeps the name intact for ASCII names such
          // as those Fill uses.
          std::string name(child->name.begin(), child->name.end());
          const std::string path = prefix.empty() ? name : prefix + "/" + name;
          if (child->storage) {
            lines.push_back("storage " + path + " " +
                            (child->clsid == GUID{} ? std::string() : "CLSID"));
            walk(*child, path);
          } else {
            lines.push_back("stream " + path + " " + std::to_string(child->data.size()));
          }
        }
      };
  walk(file.Root(), "");
  // Sorting makes the listing independent of the order in which siblings are held, which may
  // differ after a load.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto &line : lines) out += line + "\n";
  return out;
}

TEST(CompoundFileTest, OlefileReadsWhatIsWritten) {
  TextTempFolder dir("custrel_cfb");
  ASSERT_TRUE(dir.ok());
  CCompoundFile file;
  // 70000 bytes take 137 sectors of 512, more than the 128 entries of one FAT sector, so the chain
  // runs across FAT sectors.
  Fill(file, 70000);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(file.Save(bytes));
  // The header takes 512 bytes and whole sectors of the same size follow.
  EXPECT_EQ(bytes.size() % 512, 0u);
  ASSERT_TRUE(WriteBytes(dir.File("t.cfb"), AsString(bytes)));
  ASSERT_TRUE(WriteBytes(dir.File("check.py"), kOlefileScript));
  int rc = -1;
  const std::string out = RunCommand(
      "/usr/bin/python3 '" + dir.File("check.py") + "' '" + dir.File("t.cfb") + "'", &rc);
  ASSERT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("root 00020D0B-0000-0000-C000-000000000046\n"), std::string::npos) << out;
  EXPECT_NE(out.find("storage __recip_version1.0_#00000000 11223344-5566-7788-0102-030405060708"),
            std::string::npos)
      << out;
  // Every stream with its size and content digest.
  std::function<void(const CCompoundFile::Entry &, const std::string &)> check =
      [&](const CCompoundFile::Entry &storage, const std::string &prefix) {
        for (const auto &child : storage.children) {
          const std::string path = prefix + (prefix.empty() ? "" : "/") +
                                   std::string(child->name.begin(), child->name.end());
          if (child->storage) {
            check(*child, path);
            continue;
          }
          // The closing newline makes the match cover the complete digest.
          const std::string line = "stream " + path + " " + std::to_string(child->data.size()) +
                                   " " + Md5(child->data) + "\n";
          EXPECT_NE(out.find(line), std::string::npos) << line << out;
        }
      };
  check(file.Root(), "");
}

TEST(CompoundFileTest, ReadsBackWhatIsWrittenWithDifatSectors) {
  // Over 109 FAT sectors (7 MiB of sectors) need DIFAT sectors behind the header's list.
  CCompoundFile file;
  // 8 MiB fill 16384 sectors; at 128 entries per FAT sector that takes at least 128 FAT sectors,
  // above the 109 the header can list.
  Fill(file, 8u << 20);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(file.Save(bytes));
  // Proves that the size chosen really reaches the DIFAT path; a smaller stream would leave this
  // count at zero.
  EXPECT_NE(custrel::Get32(bytes.data() + 72), 0u);  // DIFAT sectors
  CCompoundFile back;
  std::string reason;
  ASSERT_TRUE(back.Load(bytes.data(), bytes.size(), &reason)) << reason;
  EXPECT_EQ(ExpectedListing(back), ExpectedListing(file));
  EXPECT_TRUE(back.Root().clsid == kClass);
  // Looking up "BIG" for a stream stored as "big" also checks that Find ignores case.
  EXPECT_EQ(back.Root().Find(u"BIG")->data, file.Root().Find(u"big")->data);
  EXPECT_EQ(back.Root().Find(u"edge")->data, file.Root().Find(u"edge")->data);
  EXPECT_EQ(back.Root().Find(u"cutoff")->data, file.Root().Find(u"cutoff")->data);
  const CCompoundFile::Entry *sub = back.Root().Find(u"__recip_version1.0_#00000000");
  ASSERT_NE(sub, nullptr);
  // The last pass of Fill's loop has i = 19: 'A' + 19 is 'T', with 960 bytes and seed 29.
  EXPECT_EQ(sub->Find(u"sT")->data, Pattern(10 + 19 * 50, 10 + 19));
  EXPECT_EQ(sub->Find(u"inner")->Find(u"deep")->data, Pattern(3, 99));
}

TEST(CompoundFileTest, NamesFollowTheElementRules) {
  CCompoundFile file;
  EXPECT_EQ(file.Root().AddStream(u""), nullptr);
  EXPECT_EQ(file.Root().AddStream(u"a/b"), nullptr);
  EXPECT_EQ(file.Root().AddStream(u"a!b"), nullptr);
  // The directory's name field has 64 bytes, room for 31 UTF-16 units and the terminator, so 32 is
  // one too many.
  EXPECT_EQ(file.Root().AddStream(std::u16string(32, u'x')), nullptr);
  EXPECT_NE(file.Root().AddStream(std::u16string(31, u'x')), nullptr);
  EXPECT_NE(file.Root().AddStream(u"Name"), nullptr);
  EXPECT_EQ(file.Root().AddStream(u"NAME"), nullptr);        // the same name without regard to case
  EXPECT_LT(CCompoundFile::CompareNames(u"zz", u"aaa"), 0);  // shorter first
  EXPECT_EQ(CCompoundFile::CompareNames(u"abc", u"ABC"), 0);
}

// Damaged files: each is refused with a reason, never read outside the bytes or walked for ever.
TEST(CompoundFileTest, DamagedFilesAreErrors) {
  CCompoundFile file;
  Fill(file, 20000);
  std::vector<uint8_t> good;
  ASSERT_TRUE(file.Save(good));
  // Header offset 48 holds the first directory sector and offset 76 the first FAT sector. Sector n
  // starts at 512 + n * 512, the sum the damage functions use.
  const uint32_t directory = custrel::Get32(good.data() + 48);
  const uint32_t fatSector = custrel::Get32(good.data() + 76);
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> damage;
  };
  // Directory entries are 128 bytes each, the root first. Within an entry the name length is at
  // 64, the child's index at 76 and the stream size at 120; a length of 200 therefore exceeds the
  // 64-byte name field.
  const std::vector<Case> cases = {
      {"cut inside the header", [](auto &b) { b.resize(100); }},
      {"cut before the directory", [&](auto &b) { b.resize(512 + directory * 512); }},
      {"no signature", [](auto &b) { b[0] = 0; }},
      {"sector size of 1 KiB", [](auto &b) { custrel::Put16(b.data() + 30, 10); }},
      {"FAT sector far away", [](auto &b) { custrel::Put32(b.data() + 76, 0x00FFFFFF); }},
      {"too many FAT sectors", [](auto &b) { custrel::Put32(b.data() + 44, 0x7FFFFFFF); }},
      {"a FAT chain in a circle",
       [&](auto &b) {
         // The big stream's first sector points at itself.
         custrel::Put32(b.data() + 512 + fatSector * 512 + 0, 0);
       }},
      {"root's child points at the root",
       [&](auto &b) { custrel::Put32(b.data() + 512 + directory * 512 + 76, 0); }},
      {"name length of 200",
       [&](auto &b) { custrel::Put16(b.data() + 512 + directory * 512 + 128 + 64, 200); }},
      {"stream larger than the file",
       [&](auto &b) {
         // Fill makes just two storages below the root, so the three entries after it cannot all
         // be storages and a stream is hit whatever their order.
         for (int e = 1; e < 4; ++e)
           custrel::Put32(b.data() + 512 + directory * 512 + 128 * e + 120, 0x7FFFFFFF);
       }},
  };
  for (const Case &c : cases) {
    // Each case damages its own copy, so a refusal comes from that one change and not from an
    // earlier case.
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    CCompoundFile back;
    std::string reason;
    EXPECT_FALSE(back.Load(bad.data(), bad.size(), &reason)) << c.what;
    EXPECT_FALSE(reason.empty()) << c.what;
  }
}

}  // namespace
