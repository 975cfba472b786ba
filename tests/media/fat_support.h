// Test support of the FAT images: boot-sector templates made by mkfs.fat, a test tree of files
// with long, short, accented and colliding names, and the independent FAT tools (dosfstools'
// fsck.fat, mtools' mcopy, mdir and minfo) that judge an image.
#pragma once

#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/fatimage.h"
#include "tests/support/drive_path.h"
#include "tests/support/text_tools.h"

namespace fat_test {

using custrel_test::RunCommand;
using custrel_test::TextTempFolder;

// The tools live in /usr/sbin as well, which a user's search path may lack. mtools checks that
// the total of sectors is a multiple of the sectors per track, a geometry nicety that FAT itself
// does not ask for; MTOOLS_SKIP_CHECK leaves that out, and no user's mtools configuration is
// read.
inline std::string Tool(const std::string &command) {
  return "PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null " + command;
}

inline bool HaveFatTools() {
  int rc = -1;
  RunCommand(Tool("command -v mkfs.fat && command -v fsck.fat && command -v mcopy && "
                  "command -v mdir && command -v minfo"),
             &rc);
  return rc == 0;
}

inline std::string Quote(const std::string &path) { return "'" + path + "'"; }

// The boot area of a volume that mkfs.fat formats (512 bytes, or the 16,384 bytes of FAT32's
// reserved sectors), written to a file of its own; empty when mkfs.fat fails.
inline std::string MakeBootTemplate(const TextTempFolder &dir, DWORD type) {
  const std::string volume = dir.File("mkfs_" + std::to_string(type) + ".img");
  const std::string boot = dir.File("boot_" + std::to_string(type) + ".bin");
  std::string args;
  uint64_t bytes = 512;
  switch (type) {
    case CFATImageGenerator::FAT12: args = "-F 12 " + Quote(volume) + " 1440"; break;
    case CFATImageGenerator::FAT16: args = "-F 16 " + Quote(volume) + " 65536"; break;
    default:
      args = "-F 32 " + Quote(volume) + " 131072";
      bytes = 16384;
      break;
  }
  int rc = -1;
  RunCommand(Tool("mkfs.fat -C " + args + " >/dev/null 2>&1"), &rc);
  if (rc != 0) return std::string();
  std::string area(bytes, '\0');
  {
    std::ifstream in(volume, std::ios::binary);
    in.read(area.data(), static_cast<std::streamsize>(bytes));
    if (static_cast<uint64_t>(in.gcount()) != bytes) area.clear();
  }
  std::filesystem::remove(volume);
  if (area.size() != bytes || !custrel_test::WriteBytes(boot, area)) return std::string();
  return boot;
}

inline std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char &c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

inline void SetTime(const std::string &path, int64_t seconds) {
  struct utimbuf times {};
  times.actime = static_cast<time_t>(seconds);
  times.modtime = static_cast<time_t>(seconds);
  utime(path.c_str(), &times);
}

// A tree below root: long names, names that are short names already, accented names, names
// whose 8.3 forms collide, names of 13 and 26 characters (whole long-name entries), an empty
// file, nested folders and files of a few clusters. scale multiplies the sizes of the larger
// files.
inline void MakeTree(const std::string &root, int scale = 1) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/docs/sub/deep");
  fs::create_directories(root + "/Program Files/Some Vendor");
  fs::create_directories(root + "/EMPTYDIR");  // an empty folder is not represented
  const auto file = [&](const std::string &rel, const std::string &bytes) {
    custrel_test::WriteBytes(root + "/" + rel, bytes);
  };
  file("readme.txt", "read me\n");
  file("README2.TXT", "already a short name\n");
  file("Long File Name With Spaces.document", RandomBytes(3000, 1));
  file(
      "\xC3\xBCnic\xC3\xB6"
      "de.txt",
      "accented\n");
  file("a.b.c.d", "dots\n");
  file("empty.dat", "");
  file("thirteen_char", "13\n");
  file("twenty_six_characters_long", "26\n");
  for (int i = 1; i <= 7; ++i)
    file("longfilename" + std::to_string(i) + ".txt", "collides " + std::to_string(i) + "\n");
  file("docs/guide.html", RandomBytes(7000, 2));
  file("docs/sub/deep/data.bin", RandomBytes(70000 * static_cast<size_t>(scale), 3));
  file("docs/sub/notes.md", "# notes\n");
  file("Program Files/Some Vendor/app.exe", RandomBytes(20000 * static_cast<size_t>(scale), 4));
  file("Program Files/Some Vendor/Config Settings.ini", "[a]\nb=c\n");
}

struct ToolResult {
  int rc = -1;
  std::string out;
};

inline ToolResult RunTool(const std::string &command) {
  ToolResult r;
  r.out = RunCommand(Tool(command + " 2>&1"), &r.rc);
  return r;
}

// fsck.fat in its read-only mode: exit code 0 only for a clean file system.
inline ToolResult Fsck(const std::string &image) {
  return RunTool("fsck.fat -n -v " + Quote(image));
}

// Copies everything out of the image with mcopy and compares it with the tree by diff -r.
inline ToolResult CopyOutAndCompare(const std::string &image, const std::string &tree,
                                    const std::string &out) {
  std::filesystem::create_directories(out);
  ToolResult copy = RunTool("mcopy -s -n -i " + Quote(image) + " '::*' " + Quote(out + "/"));
  if (copy.rc != 0) return copy;
  // The empty folder of the tree is not represented in an image.
  return RunTool("diff -r -x EMPTYDIR " + Quote(tree) + " " + Quote(out));
}

inline std::u16string WinPath(const std::string &host) {
  return custrel_test::DefaultDrivePath(host);
}

// size bytes of a file from offset on (fewer at its end).
inline std::string ReadRange(const std::string &path, uint64_t offset, size_t size) {
  std::string out(size, '\0');
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(in.gcount() > 0 ? static_cast<size_t>(in.gcount()) : 0);
  return out;
}

// Whether two files hold the same bytes (cmp).
inline bool SameFiles(const std::string &a, const std::string &b) {
  int rc = -1;
  RunCommand("cmp -s " + Quote(a) + " " + Quote(b), &rc);
  return rc == 0;
}

// An ASCII text as 16-bit units.
inline std::u16string U16(const std::string &ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// A reader of the image container in python3 (zlib): checks the header, inflates every block
// into argv[2] and checks that the image has the size argv[3]; for a large image also that
// every index entry names a block header and the sector where that block begins, spaced as the
// format says, and that the unused entries point behind the image.
inline const char kContainerReader[] = R"PY(
import struct, sys, zlib
src, dst, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, 'rb').read()
large = size >= 0x2000000
first, = struct.unpack_from('<I', data, 0)
second, = struct.unpack_from('<I', data, 13)
assert first == (0x1963AFC6 if large else 0x5A83B120), hex(first)
assert second == (0x8EA4B391 if large else 0x98F15C6C), hex(second)
assert data[4:12].decode('utf-16-le') in ('FAT1', 'FAT3'), data[4:12]
assert data[12] == 1
pos = 17
index = []
if large:
    index = [struct.unpack_from('<II', data, 17 + 8 * i) for i in range(16384)]
    pos += 16384 * 8
out = bytearray()
starts = {}
while pos < len(data):
    length, sectors = struct.unpack_from('<HB', data, pos)
    starts[pos] = len(out) // 512
    body = data[pos + 3:pos + 3 + length]
    assert len(body) == length, 'cut block'
    count = sectors & 0x7F
    assert 1 <= count <= 15, count
    if sectors & 0x80:
        block = body
    else:
        z = zlib.decompressobj()
        block = z.decompress(body)
        assert z.eof and not z.unused_data, 'not one whole zlib stream'
    assert len(block) == count * 512, (len(block), count)
    out += block
    pos += 3 + length
assert len(out) == size, (len(out), size)
used = 0
if large:
    step = max(512, size // 16384)
    behind = False
    for i, (sector, offset) in enumerate(index):
        if offset == 0:
            assert sector == size // 512, (i, sector)
            behind = True
            continue
        assert not behind, 'a used entry behind an unused one'
        assert starts.get(offset) == sector, (i, offset, sector)
        assert sector * 512 >= i * step, (i, sector)
        used += 1
    assert used > 0
open(dst, 'wb').write(out)
print('blocks', len(starts), 'index entries', used)
)PY";

}  // namespace fat_test
