// Whole-file compression and checksums, judged by python3's zlib wherever it can judge.
#include "archive/compress.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/fileapi.h"
#include "foundation/memblock.h"
#include "support/helper_process.h"
#include "support/mixed_data.h"
#include "support/text_tools.h"
#include "tests/support/text_tools.h"

using custrel_test::Wide;

namespace {

using custrel_test::ReadBytes;
using custrel_test::RunPythonScript;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

constexpr size_t kPiece = 229376;

const BYTE *Bytes(const std::string &s) { return reinterpret_cast<const BYTE *>(s.data()); }

// Mixed content: runs of text, of repeated bytes and of random bytes.
std::string MixedData(size_t size, unsigned seed) { return custrel_test::MixedBytes(size, seed); }

// Names in the folder other than the given ones (left-over temporary files).
std::vector<std::string> OtherFiles(const TextTempFolder &dir,
                                    const std::vector<std::string> &known) {
  std::vector<std::string> others;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    bool listed = name == "check.py";
    for (const std::string &k : known) listed = listed || name == k;
    if (!listed) others.push_back(name);
  }
  return others;
}

TEST(CompressChecksums, PublishedValuesPiecesAndNullConventions) {
  const std::string check = "123456789";
  EXPECT_EQ(patch_crc32(0, Bytes(check), 9), 0xCBF43926u);
  EXPECT_EQ(patch_adler32(1, Bytes(check), 9), 0x091E01DEu);
  const DWORD fromZero = patch_adler32(0, Bytes(check), 9);
  EXPECT_NE(fromZero, 0x091E01DEu);
  CFileIDs ids;
  ids.AppendBlock(Bytes(check), 9);
  EXPECT_EQ(ids.CRC32, 0xCBF43926u);
  EXPECT_EQ(ids.Adler32, fromZero);
  EXPECT_EQ(ids.Length, 9u);

  const std::string data = MixedData(20000, 7);
  const unsigned n = static_cast<unsigned>(data.size());
  for (unsigned split : {0u, 1u, 15u, 16u, 5552u, 5553u, 12345u, n}) {
    SCOPED_TRACE(split);
    EXPECT_EQ(patch_crc32(patch_crc32(0, Bytes(data), split), Bytes(data) + split, n - split),
              patch_crc32(0, Bytes(data), n));
    EXPECT_EQ(patch_adler32(patch_adler32(1, Bytes(data), split), Bytes(data) + split, n - split),
              patch_adler32(1, Bytes(data), n));
  }
  for (DWORD previous : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(previous);
    EXPECT_EQ(patch_crc32(previous, nullptr, 0), 0u);
    EXPECT_EQ(patch_crc32(previous, nullptr, 10), 0u);
    EXPECT_EQ(patch_adler32(previous, nullptr, 0), 1u);
    EXPECT_EQ(patch_adler32(previous, nullptr, 1), 1u);
    EXPECT_EQ(patch_crc32(previous, Bytes(data), 0), previous);
    EXPECT_EQ(patch_adler32(previous, Bytes(data), 0), previous);
  }

  CFileIDs copy(ids), other;
  EXPECT_EQ(copy == ids, 1);
  EXPECT_EQ(other == ids, 0);
  other = ids;
  EXPECT_EQ(other == ids, 1);
  other.Clear();
  EXPECT_EQ(other.CRC32 | other.Adler32 | other.Length, 0u);
}

// The vectorised checksums must give zlib's results for any start value (also ones that no
// Adler-32 can have), any length around the kernels' steps, and any alignment.
TEST(CompressChecksums, EqualZlibForEveryStartLengthAndAlignment) {
  const std::string data = MixedData((3 << 20) + 64, 21);
  const DWORD starts[] = {0u,          1u,          0x12345678u,           0xFFFFFFFFu,
                          0xCBF43926u, 0xFFF0FFF0u, 65520u << 16 | 65520u, 65521u,
                          65521u << 16};
  const unsigned lengths[] = {
      0u,  1u,  2u,  3u,   7u,    15u,   16u,   17u,   31u,    32u,
      63u, 64u, 65u, 255u, 1000u, 4097u, 5552u, 5553u, 65537u, (3u << 20) + 13u};
  for (unsigned offset : {0u, 1u, 3u, 7u, 13u}) {
    const BYTE *at = Bytes(data) + offset;
    for (unsigned length : lengths) {
      for (DWORD start : starts) {
        SCOPED_TRACE(testing::Message()
                     << "offset " << offset << ", length " << length << ", start " << start);
        EXPECT_EQ(patch_crc32(start, at, length), crc32(start, at, length));
        // No bytes leave any start value as it is (see the conventions above).
        EXPECT_EQ(patch_adler32(start, at, length),
                  length == 0 ? start : adler32(start, at, length));
      }
    }
  }
}

TEST(CompressChecksums, AgreeWithPythonZlibAndFileCrc) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = MixedData(300000, 11);  // several 51,200-byte reads and a short one
  const std::string path = dir.File("data.bin");
  ASSERT_TRUE(WriteBytes(path, data));
  int rc = 0;
  const std::string out =
      RunPythonScript(dir,
                      "import sys, zlib\n"
                      "d = open(sys.argv[1], 'rb').read()\n"
                      "print(zlib.crc32(d), zlib.adler32(d), zlib.adler32(d, 0))\n",
                      {path}, &rc);
  ASSERT_EQ(rc, 0);
  unsigned long crc = 0, adler = 0, adlerZero = 0;
  ASSERT_EQ(std::sscanf(out.c_str(), "%lu %lu %lu", &crc, &adler, &adlerZero), 3);
  const unsigned n = static_cast<unsigned>(data.size());
  EXPECT_EQ(patch_crc32(0, Bytes(data), n), crc);
  EXPECT_EQ(patch_adler32(1, Bytes(data), n), adler);
  CFileIDs ids;
  ids.AppendBlock(Bytes(data), n);
  EXPECT_EQ(ids.Adler32, adlerZero);

  DWORD fileCrc = 1;
  EXPECT_EQ(GetFileCRC(Wide(path).c_str(), fileCrc), 1);
  EXPECT_EQ(fileCrc, crc);
  ASSERT_TRUE(WriteBytes(dir.File("empty"), ""));
  EXPECT_EQ(GetFileCRC(Wide(dir.File("empty")).c_str(), fileCrc), 1);
  EXPECT_EQ(fileCrc, 0u);

  // A file that cannot be opened, and one that opens but cannot be read (a folder).
  fileCrc = 5;
  EXPECT_EQ(GetFileCRC(Wide(dir.File("missing")).c_str(), fileCrc), 0);
  EXPECT_EQ(fileCrc, 0u);
  fileCrc = 5;
  EXPECT_EQ(GetFileCRC(Wide(dir.path()).c_str(), fileCrc), 0);
  EXPECT_EQ(fileCrc, 0u);
}

// The exact layout: python's zlib, driven piece by piece with a sync flush after each, must make
// the same bytes; the stream is not finished, and every piece ends on a flush point.
TEST(CompressFileTest, LayoutMatchesSyncFlushedPiecesAndPythonReadsIt) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string script =
      "import sys, zlib\n"
      "src = open(sys.argv[1], 'rb').read()\n"
      "got = open(sys.argv[2], 'rb').read()\n"
      "P = 229376\n"
      "c = zlib.compressobj(9)\n"
      "want = b''.join(c.compress(src[i:i + P]) + c.flush(zlib.Z_SYNC_FLUSH)\n"
      "                for i in range(0, len(src), P))\n"
      "assert got == want, 'layout differs'\n"
      "assert len(src) == 0 or (got[:2] == b'\\x78\\xda' and got[-4:] == b'\\x00\\x00\\xff\\xff')\n"
      "d = zlib.decompressobj()\n"
      "out = d.decompress(got)\n"
      "assert out == src, 'content differs'\n"
      "assert not d.eof, 'stream was finished'\n"
      "print(zlib.crc32(src), zlib.adler32(src, 0), len(src))\n";
  for (size_t size : {size_t(0), size_t(1), kPiece, kPiece + 1, 3 * kPiece + 999}) {
    SCOPED_TRACE(size);
    const std::string data = MixedData(size, static_cast<unsigned>(size));
    const std::string src = dir.File("src.bin"), dst = dir.File("src.z");
    ASSERT_TRUE(WriteBytes(src, data));
    CFileIDs ids;
    ASSERT_EQ(CompressFile(Wide(src).c_str(), Wide(dst).c_str(), &ids), 1);
    if (size == 0) {
      EXPECT_EQ(ReadBytes(dst).size(), 0u);
    }
    int rc = 0;
    const std::string out = RunPythonScript(dir, script, {src, dst}, &rc);
    ASSERT_EQ(rc, 0) << out;
    unsigned long crc = 0, adler = 0, length = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%lu %lu %lu", &crc, &adler, &length), 3);
    EXPECT_EQ(ids.CRC32, crc);
    EXPECT_EQ(ids.Adler32, adler);
    EXPECT_EQ(ids.Length, length);
    EXPECT_TRUE(OtherFiles(dir, {"src.bin", "src.z"}).empty());
  }
}

TEST(CompressFileTest, RoundTripIdsNullTargetAndMemory) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  // Besides the empty file and a piece and a byte: contents that fill the reader's 32 KiB output
  // area exactly at the end of a piece, where inflate is asked once more with nothing to do.
  for (size_t size : {size_t(0), kPiece + 1, size_t(32768), kPiece, 2 * kPiece}) {
    SCOPED_TRACE(size);
    const std::string data = MixedData(size, 3);
    const std::string src = dir.File("a"), packed = dir.File("a.z"), back = dir.File("a.out");
    ASSERT_TRUE(WriteBytes(src, data));
    CFileIDs written, read, runThrough;
    ASSERT_EQ(CompressFile(Wide(src).c_str(), Wide(packed).c_str(), &written), 1);
    ASSERT_EQ(UnCompressFile(Wide(packed).c_str(), Wide(back).c_str(), &read), 1);
    EXPECT_TRUE(ReadBytes(back) == data);
    EXPECT_EQ(written == read, 1);
    EXPECT_EQ(written.Length, data.size());

    // Without a target the stream is only run through; no file appears.
    ASSERT_EQ(UnCompressFile(Wide(packed).c_str(), nullptr, &runThrough), 1);
    EXPECT_EQ(runThrough == written, 1);
    EXPECT_TRUE(OtherFiles(dir, {"a", "a.z", "a.out"}).empty());

    CDynamicMemoryBlock block;
    ASSERT_TRUE(block.Append("head", 4));
    ASSERT_EQ(UnCompressData(Wide(packed).c_str(), block), 1);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(block.GetData()), block.GetSize()) ==
                "head" + data);
  }
  CFileIDs none;
  EXPECT_EQ(CompressFile(Wide(dir.File("missing")).c_str(), Wide(dir.File("x")).c_str(), &none), 0);
  EXPECT_EQ(UnCompressFile(Wide(dir.File("missing")).c_str(), Wide(dir.File("x")).c_str(), &none),
            0);
  CDynamicMemoryBlock block;
  EXPECT_EQ(UnCompressData(Wide(dir.File("missing")).c_str(), block), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.File("x")));
}

// Streams made by python's zlib: finished ones and streams whose output far outruns their
// input. Each reads exactly as python's decompressor reads it.
TEST(UnCompressFileTest, ReadsStreamsOfAStandardCompressor) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string zeros(1024 * 1024 + 77, '\0');
  const std::string mixed = MixedData(700000, 5);
  struct Case {
    const char *name;
    const std::string *data;
    const char *make;  // python code that sets z from d (the source bytes)
  } cases[] = {
      {"finished", &mixed, "z = zlib.compress(d, 6)"},
      {"expanding", &zeros, "z = zlib.compress(d, 9)"},
      {"expanding, sync flushed", &zeros,
       "c = zlib.compressobj(1)\n"
       "z = c.compress(d) + c.flush(zlib.Z_SYNC_FLUSH)"},
  };
  const std::string script =
      "import sys, zlib\n"
      "d = open(sys.argv[1], 'rb').read()\n"
      "%s\n"
      "open(sys.argv[2], 'wb').write(z)\n"
      "o = zlib.decompressobj()\n"
      "open(sys.argv[3], 'wb').write(o.decompress(z))\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.File("src"), z = dir.File("z"), want = dir.File("want");
    const std::string got = dir.File("got");
    ASSERT_TRUE(WriteBytes(src, *c.data));
    std::string s = script;
    s.replace(s.find("%s"), 2, c.make);
    int rc = 0;
    RunPythonScript(dir, s, {src, z, want}, &rc);
    ASSERT_EQ(rc, 0);
    const std::string expected = ReadBytes(want);
    ASSERT_TRUE(expected == *c.data);

    CFileIDs ids, wantIds;
    wantIds.AppendBlock(Bytes(expected), static_cast<DWORD>(expected.size()));
    ASSERT_EQ(UnCompressFile(Wide(z).c_str(), Wide(got).c_str(), &ids), 1);
    EXPECT_TRUE(ReadBytes(got) == expected);
    EXPECT_EQ(ids == wantIds, 1);
    CDynamicMemoryBlock block;
    ASSERT_EQ(UnCompressData(Wide(z).c_str(), block), 1);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(block.GetData()), block.GetSize()) ==
                expected);
  }
}

// A stream that stops short of its end, or has bytes after the end of a finished stream, fails
// as a whole: no target is written, an earlier one stays and a block keeps what it held. An
// unfinished stream as CompressFile writes it is whole only where it ends on the marker of a sync
// flush; cut at the end of a piece it is a whole stream of fewer pieces (python shows where the
// first piece ends), which only the ids taken when it was written can tell from the file.
TEST(UnCompressFileTest, StreamsCutShortOrFollowedByBytesFail) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = MixedData(kPiece + 5000, 9);
  const std::string src = dir.File("src"), ours = dir.File("ours.z"), theirs = dir.File("z");
  const std::string held = dir.File("held.z");
  ASSERT_TRUE(WriteBytes(src, data));
  ASSERT_EQ(CompressFile(Wide(src).c_str(), Wide(ours).c_str(), nullptr), 1);
  int rc = 0;
  const std::string out =
      RunPythonScript(dir,
                      "import sys, zlib\n"
                      "d = open(sys.argv[1], 'rb').read()\n"
                      "open(sys.argv[2], 'wb').write(zlib.compress(d))\n"
                      "c = zlib.compressobj(9)\n"
                      "print(len(c.compress(d[:229376]) + c.flush(zlib.Z_SYNC_FLUSH)))\n"
                      // a finished stream cut where inflate still holds output as the input runs
                      // out (the 32 KB area fills exactly as the last byte is taken)
                      "full = zlib.compress(bytes(1024 * 1024), 9)\n"
                      "for cut in range(2, len(full)):\n"
                      "    o = zlib.decompressobj()\n"
                      "    out = o.decompress(full[:cut], 32768)\n"
                      "    while o.unconsumed_tail: out = o.decompress(o.unconsumed_tail, 32768)\n"
                      "    if len(out) == 32768 and o.decompress(b'', 32768):\n"
                      "        open(sys.argv[3], 'wb').write(full[:cut])\n"
                      "        break\n",
                      {src, theirs, held}, &rc);
  ASSERT_EQ(rc, 0);
  const size_t first = std::stoul(out);
  const std::string packed = ReadBytes(ours), finished = ReadBytes(theirs);
  ASSERT_GT(packed.size(), first + 100);
  ASSERT_TRUE(packed.substr(first - 4, 4) == std::string("\x00\x00\xff\xff", 4));

  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"one byte", packed.substr(0, 1)},
      {"the header only", packed.substr(0, 2)},
      {"within the first block", packed.substr(0, 3)},
      {"halfway through the first piece", packed.substr(0, first / 2)},
      {"before the flush marker", packed.substr(0, first - 4)},
      {"within the flush marker", packed.substr(0, first - 1)},
      {"just after the first piece", packed.substr(0, first + 1)},
      {"halfway through the last piece", packed.substr(0, (first + packed.size()) / 2)},
      {"without its last byte", packed.substr(0, packed.size() - 1)},
      {"followed by a byte", packed + "x"},
      {"finished, cut halfway", finished.substr(0, finished.size() / 2)},
      {"finished, without its checksum", finished.substr(0, finished.size() - 4)},
      {"finished, cut in its checksum", finished.substr(0, finished.size() - 1)},
      {"finished, followed by garbage", finished + std::string("\0garbage", 8)},
      {"finished, followed by a stream", finished + finished},
      {"finished, cut while output is held", ReadBytes(held)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir.File("bad.z"), target = dir.File("target");
    ASSERT_TRUE(WriteBytes(bad, c.bytes));
    ASSERT_TRUE(WriteBytes(target, "old content"));
    CFileIDs ids;
    EXPECT_EQ(UnCompressFile(Wide(bad).c_str(), Wide(target).c_str(), &ids), 0);
    EXPECT_TRUE(ReadBytes(target) == "old content");
    EXPECT_EQ(UnCompressFile(Wide(bad).c_str(), nullptr, nullptr), 0);
    CDynamicMemoryBlock block;
    ASSERT_TRUE(block.Append("head", 4));
    EXPECT_EQ(UnCompressData(Wide(bad).c_str(), block), 0);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(block.GetData()), block.GetSize()) ==
                "head");
    EXPECT_TRUE(OtherFiles(dir, {"src", "ours.z", "z", "held.z", "bad.z", "target"}).empty());
  }

  const std::string cut = dir.File("cut.z"), back = dir.File("back");
  ASSERT_TRUE(WriteBytes(cut, packed.substr(0, first)));
  ASSERT_EQ(UnCompressFile(Wide(cut).c_str(), Wide(back).c_str(), nullptr), 1);
  EXPECT_TRUE(ReadBytes(back) == data.substr(0, kPiece));
}

// Damaged streams fail without hanging; the earlier file at the target stays as it was and no
// partial file is left.
TEST(UnCompressFileTest, DamagedStreamsFailAndKeepTheOldTarget) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"not a zlib header", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8)},
      {"asks for a dictionary", std::string("\x78\x20\x00\x00\x00\x01\x4b\x4c\x4a\x06\x00", 11)},
      {"bad block type", std::string("\x78\xda\x07\x00\x00\x00", 6)},
      {"bad trailer", std::string("\x78\x9c\x4b\x4c\x4a\x06\x00\x00\x00\x00\x00", 11)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = dir.File("bad.z"), target = dir.File("target");
    ASSERT_TRUE(WriteBytes(bad, c.bytes));
    ASSERT_TRUE(WriteBytes(target, "old content"));
    EXPECT_EQ(UnCompressFile(Wide(bad).c_str(), Wide(target).c_str(), nullptr), 0);
    EXPECT_TRUE(ReadBytes(target) == "old content");
    EXPECT_EQ(UnCompressFile(Wide(bad).c_str(), nullptr, nullptr), 0);
    CDynamicMemoryBlock block;
    EXPECT_EQ(UnCompressData(Wide(bad).c_str(), block), 0);
    EXPECT_TRUE(OtherFiles(dir, {"bad.z", "target"}).empty());
  }
}

// A rewritten target is replaced whole: it keeps the access bits of the file it replaces, and a
// source compressed onto itself comes out whole.
TEST(CompressFileTest, ReplacesAnExistingTarget) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = MixedData(kPiece * 2, 21);
  const std::string src = dir.File("src"), target = dir.File("target");
  ASSERT_TRUE(WriteBytes(src, data));
  ASSERT_TRUE(WriteBytes(target, "old"));
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  ASSERT_EQ(CompressFile(Wide(src).c_str(), Wide(target).c_str(), nullptr), 1);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(UnCompressFile(Wide(target).c_str(), Wide(src).c_str(), nullptr), 1);
  EXPECT_TRUE(ReadBytes(src) == data);

  // A file held open for reading (here: as the source itself) refuses writers, as the file
  // layer's sharing rules have it; it stays untouched.
  const std::string packed = ReadBytes(target);
  EXPECT_EQ(UnCompressFile(Wide(target).c_str(), Wide(target).c_str(), nullptr), 0);
  EXPECT_EQ(CompressFile(Wide(target).c_str(), Wide(target).c_str(), nullptr), 0);
  EXPECT_TRUE(ReadBytes(target) == packed);
  EXPECT_TRUE(OtherFiles(dir, {"src", "target"}).empty());

  // A folder in the target's place is not replaced.
  std::filesystem::create_directory(dir.File("folder"));
  EXPECT_EQ(CompressFile(Wide(src).c_str(), Wide(dir.File("folder")).c_str(), nullptr), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("folder")));
}

// A rewritten target changes as a plain write would change it: a name of up to 255 bytes is
// taken, a symbolic link keeps leading to the file it names (which gets the new content), every
// hard link sees the new content, and the file keeps its owner, group, mode, stored attributes
// and extended attributes. python3's zlib reads what was written; decompressing over the same
// target takes the same way back.
TEST(CompressFileTest, ReplacesTheTargetAsAPlainWriteWould) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  const std::string data = MixedData(kPiece + 5000, 33);
  const std::string src = dir.File("src");
  ASSERT_TRUE(WriteBytes(src, data));
  const bool root = geteuid() == 0;
  struct Case {
    const char *what;
    std::string target;  // the name written to
    std::string file;    // the file that must hold the new content
    std::function<void()> plant;
    std::string other;  // a second name that must see the new content too
  };
  const std::string longName(255, 'n');
  const std::vector<Case> cases = {
      {"name of 255 bytes", dir.File(longName), dir.File(longName),
       [&] { WriteBytes(dir.File(longName), "old"); }, ""},
      {"symbolic link", dir.File("link"), dir.File("real"),
       [&] {
         WriteBytes(dir.File("real"), "old");
         std::filesystem::create_symlink("real", dir.File("link"));
       },
       ""},
      {"link to a missing file", dir.File("dangling"), dir.File("sub/made"),
       [&] {
         std::filesystem::create_directory(dir.File("sub"));
         std::filesystem::create_symlink("sub/made", dir.File("dangling"));
       },
       ""},
      {"hard link", dir.File("first"), dir.File("first"),
       [&] {
         WriteBytes(dir.File("first"), std::string(kPiece * 3, 'o'));
         std::filesystem::create_hard_link(dir.File("first"), dir.File("second"));
       },
       dir.File("second")},
      {"owner, group, mode and attributes", dir.File("owned"), dir.File("owned"),
       [&] {
         WriteBytes(dir.File("owned"), "old");
         chmod(dir.File("owned").c_str(), 0604);
         if (root) {
           EXPECT_EQ(chown(dir.File("owned").c_str(), 4321, 8765), 0);
         }
         EXPECT_EQ(setxattr(dir.File("owned").c_str(), "user.note", "kept", 4, 0), 0);
         EXPECT_EQ(
             CFileAPI::ApplyFileAttributes(Wide(dir.File("owned")).c_str(), FILE_ATTRIBUTE_HIDDEN),
             1);
       },
       ""},
  };
  const std::string script =
      "import sys, zlib\n"
      "src = open(sys.argv[1], 'rb').read()\n"
      "for name in sys.argv[2:]:\n"
      "    assert zlib.decompressobj().decompress(open(name, 'rb').read()) == src, name\n"
      "print('same')\n";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    struct stat before {};
    const bool existed = stat(c.file.c_str(), &before) == 0;
    struct stat link {};
    ASSERT_EQ(lstat(c.target.c_str(), &link), 0);
    for (int back = 0; back < 2; ++back) {
      // Compressed over the target, then the plain content back over it the same way.
      if (back == 0) {
        ASSERT_EQ(CompressFile(Wide(src).c_str(), Wide(c.target).c_str(), nullptr), 1);
        std::vector<std::string> judged = {src, c.target, c.file};
        if (!c.other.empty()) judged.push_back(c.other);
        int rc = 0;
        EXPECT_EQ(RunPythonScript(dir, script, judged, &rc), "same\n");
        EXPECT_EQ(rc, 0);
      } else {
        ASSERT_EQ(UnCompressFile(Wide(c.file).c_str(), Wide(c.target).c_str(), nullptr), 0)
            << "the source is held open for reading";
        const std::string packed = dir.File("packed");
        std::filesystem::copy_file(c.file, packed);
        ASSERT_EQ(UnCompressFile(Wide(packed).c_str(), Wide(c.target).c_str(), nullptr), 1);
        std::filesystem::remove(packed);
        EXPECT_TRUE(ReadBytes(c.target) == data);
        if (!c.other.empty()) {
          EXPECT_TRUE(ReadBytes(c.other) == data);
        }
      }
      struct stat after {};
      ASSERT_EQ(lstat(c.target.c_str(), &after), 0);
      EXPECT_EQ(S_ISLNK(after.st_mode), S_ISLNK(link.st_mode)) << "a link stays a link";
      ASSERT_EQ(stat(c.file.c_str(), &after), 0);
      if (!existed) continue;
      EXPECT_EQ(after.st_uid, before.st_uid);
      EXPECT_EQ(after.st_gid, before.st_gid);
      EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
      EXPECT_EQ(after.st_nlink, before.st_nlink);
      if (!c.other.empty()) {
        EXPECT_EQ(after.st_ino, before.st_ino) << "a hard link is not split";
      }
    }
  }
  char note[8] = {};
  EXPECT_EQ(getxattr(dir.File("owned").c_str(), "user.note", note, sizeof note), 4);
  EXPECT_STREQ(note, "kept");
  EXPECT_NE(
      CFileAPI::RetrieveFileAttributes(Wide(dir.File("owned")).c_str()) & FILE_ATTRIBUTE_HIDDEN,
      0u);
  EXPECT_TRUE(OtherFiles(dir, {"src", longName, "link", "real", "dangling", "sub", "first",
                               "second", "owned"})
                  .empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("sub")),
                          std::filesystem::directory_iterator()),
            1);
}

// Writes that fail (here: past the file-size limit of the process) are reported, and leave the
// old target and no partial file behind.
CUSTREL_TEST_HELPER(compress_write_limit) {
  const std::string folder = argv[0];
  const std::string src = folder + "/src", packed = folder + "/src.z", target = folder + "/target";
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = 300000;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
  if (CompressFile(Wide(src).c_str(), Wide(target).c_str(), nullptr) != 0) return 11;
  if (UnCompressFile(Wide(packed).c_str(), Wide(target).c_str(), nullptr) != 0) return 12;
  return 0;
}

TEST(CompressFileTest, FailedWritesAreReported) {
  TextTempFolder dir;
  ASSERT_TRUE(dir.ok());
  std::mt19937 rng(1);
  std::string noise(1000000, '\0');
  for (char &ch : noise) ch = static_cast<char>(rng());
  ASSERT_TRUE(WriteBytes(dir.File("src"), noise));
  ASSERT_EQ(CompressFile(Wide(dir.File("src")).c_str(), Wide(dir.File("src.z")).c_str(), nullptr),
            1);
  ASSERT_TRUE(WriteBytes(dir.File("target"), "old content"));
  EXPECT_EQ(custrel_test::RunHelper("compress_write_limit", {dir.path()}), 0);
  EXPECT_EQ(ReadBytes(dir.File("target")), "old content");
  EXPECT_TRUE(OtherFiles(dir, {"src", "src.z", "target"}).empty());
}

}  // namespace
