// Shared helpers of the zip tests: paths, running outside tools, a raw view of archive bytes and
// a converter (python3, written from the layout tables) that turns the program's variant into a
// standard zip archive and checks local headers against central entries on the way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "archive/unzfile.h"
#include "archive/zipfile.h"
#include "support/mixed_data.h"
#include "support/text_tools.h"

namespace zip_test {

using custrel_test::ReadBytes;
using custrel_test::TextTempFolder;
using custrel_test::WriteBytes;

inline std::u16string W(const std::string &s) {
  // UTF-8 to UTF-16 (the tests use BMP text only).
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      i += 1;
    } else if ((c & 0xE0) == 0xC0) {
      out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
      i += 2;
    } else {
      out.push_back(
          static_cast<char16_t>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
      i += 3;
    }
  }
  return out;
}

inline std::string Narrow(const char16_t *s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) {
    const char16_t c = *s;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Runs a shell command; its standard output (and error when merged by the command), rc the exit
// code.
inline std::string Shell(const std::string &command, int *rc) {
  return custrel_test::RunShellLine(command + " 2>&1", rc);
}

inline bool HaveTool(const std::string &name) {
  int rc = 0;
  Shell("command -v " + name + " >/dev/null", &rc);
  return rc == 0;
}

#define SKIP_WITHOUT(tool)                                                     \
  do {                                                                         \
    if (!::zip_test::HaveTool(tool)) GTEST_SKIP() << tool " is not installed"; \
  } while (0)

// Mixed content: text, runs and random bytes.
inline std::string MixedData(size_t size, unsigned seed) {
  return custrel_test::MixedBytes(size, seed, {200, 500, 300, 0});
}

inline uint32_t Le32(const std::string &b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}
inline uint32_t Le16(const std::string &b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8);
}
inline uint64_t Le64(const std::string &b, size_t at) {
  return Le32(b, at) | (static_cast<uint64_t>(Le32(b, at + 4)) << 32);
}
inline void SetLe16(std::string &b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void SetLe32(std::string &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// One entry to write.
struct Entry {
  std::u16string name;
  std::string data;
  int level = 5;
  int64_t time = 1700000000;
  int largeSizes = 0;
};

// Writes an archive with the entries; true when every call succeeded.
inline bool WriteArchive(const std::string &path, const std::vector<Entry> &entries, int utf8,
                         int inMemory = 1, const char16_t *comment = nullptr) {
  CZipFile zip;
  if (zip.Open(W(path).c_str(), 0, inMemory, utf8) == 0) return false;
  for (const Entry &e : entries) {
    zip_fileinfo info{e.time, 0, 0};
    if (zip.OpenNewFileInZip(e.name.c_str(), &info, e.level, e.largeSizes) != 0) return false;
    // Written in uneven chunks, so that the buffer boundaries move.
    size_t at = 0;
    size_t chunk = 1;
    while (at < e.data.size()) {
      const size_t n = std::min(chunk, e.data.size() - at);
      if (zip.WriteInFileInZip(e.data.data() + at, static_cast<unsigned>(n)) != 0) return false;
      at += n;
      chunk = chunk * 7 + 13;
    }
    if (zip.CloseFileInZip() != 0) return false;
  }
  return zip.Close(comment) == 0;
}

// Reads every entry back; names as the reader gives them ('\' separators), in order.
struct ReadEntry {
  std::u16string name;
  std::string data;
  unz_file_info_s info;
};

inline bool ReadArchive(const std::string &path, std::vector<ReadEntry> &out) {
  CUnzFile unz;
  if (unz.Open(W(path).c_str()) == 0) return false;
  for (DWORD i = 0; i < unz.GetFilesNumber(); ++i) {
    if (i > 0 && unz.GoToNextFile() != 0) return false;
    ReadEntry e;
    if (unz.GetCurrentFileInfo(&e.info) != 0) return false;
    e.name = static_cast<const char16_t *>(e.info.name);
    if (unz.OpenCurrentFile() != 0) return false;
    char buf[70000];
    for (;;) {
      const int n = unz.ReadCurrentFile(buf, sizeof buf);
      if (n < 0) return false;
      if (n == 0) break;
      e.data.append(buf, static_cast<size_t>(n));
    }
    if (unz.CloseCurrentFile() != 0) return false;
    out.push_back(e);
  }
  return true;
}

// The converter: reads the variant from the layout tables and writes a standard zip archive (DOS
// time fixed to 1 January 2000, flag bit 11 for UTF-8 names). Fails (exit 3) when a local header
// disagrees with its central entry. Prints one line per entry: name, version field, method, CRC,
// compressed and uncompressed size, time.
inline const char *kConverter = R"PY(
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
b = open(src, 'rb').read()
pos = max(b.rfind(b'PK\x05\x06'), b.rfind(b'PK\x07\x06'))
if pos < 0: sys.exit(2)
sig = b[pos:pos+4]
if sig == b'PK\x05\x06':
    _, _, n1, n2, cdsize, cdoff, clen = struct.unpack('<HHHHIIH', b[pos+4:pos+22])
    assert n1 == n2
    count = n1
else:
    _, _, count, cdsize, cdoff, clen = struct.unpack('<HHIIIH', b[pos+4:pos+22])
cd = b[pos-cdsize:pos]
p = 0
out = bytearray(); central = bytearray()
for i in range(count):
    assert cd[p:p+4] == b'PK\x01\x02'
    made, ver, flag, method = struct.unpack('<HHHH', cd[p+4:p+12])
    v = ver & 0x7f
    wt = v in (31, 32); ws = v in (30, 32)
    q = p + 12
    t = struct.unpack('<q' if wt else '<I', cd[q:q+(8 if wt else 4)])[0]; q += 8 if wt else 4
    crc = struct.unpack('<I', cd[q:q+4])[0]; q += 4
    fmt = '<Q' if ws else '<I'; w = 8 if ws else 4
    cs = struct.unpack(fmt, cd[q:q+w])[0]; q += w
    us = struct.unpack(fmt, cd[q:q+w])[0]; q += w
    nl, el, kl, disk, ia, ea, off = struct.unpack('<HHHHHII', cd[q:q+18]); q += 18
    name = cd[q:q+nl]; q += nl + el + kl
    p = q
    # the local header
    l = off
    if b[l:l+4] != b'PK\x03\x04': sys.exit(3)
    lver, lflag, lmethod = struct.unpack('<HHH', b[l+4:l+10])
    r = l + 10
    lt = struct.unpack('<q' if wt else '<I', b[r:r+(8 if wt else 4)])[0]; r += 8 if wt else 4
    lcrc = struct.unpack('<I', b[r:r+4])[0]; r += 4
    lcs = struct.unpack(fmt, b[r:r+w])[0]; r += w
    lus = struct.unpack(fmt, b[r:r+w])[0]; r += w
    lnl, lel = struct.unpack('<HH', b[r:r+4]); r += 4
    if (lver, lmethod, lt, lcrc, lcs, lus, lnl) != (v, method, t, crc, cs, us, nl): sys.exit(3)
    if b[r:r+lnl] != name: sys.exit(3)
    data = b[r+lnl+lel:r+lnl+lel+cs]
    print('%s\t%d\t%d\t%08x\t%d\t%d\t%d' % (name.decode('latin-1'), ver, method, crc, cs, us, t))
    gflag = 0x800 if ver & 0x80 else 0
    dos = (20 << 25) | (1 << 21) | (1 << 16)
    hdr = struct.pack('<IHHHIIIIHH', 0x04034b50, 20, gflag, method, dos, crc, cs, us, nl, 0)
    loff = len(out)
    out += hdr + name + data
    central += struct.pack('<IHHHHIIIIHHHHHII', 0x02014b50, 20, 20, gflag, method, dos, crc, cs,
                           us, nl, 0, 0, 0, 0, 0, loff) + name
cdo = len(out)
out += central
out += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, count, count, len(central), cdo, 0)
open(dst, 'wb').write(out)
)PY";

// Converts an archive to standard zip and returns the converter's listing; rc its exit code.
inline std::string Convert(const TextTempFolder &dir, const std::string &src,
                           const std::string &dst, int *rc) {
  const std::string script = dir.File("convert.py");
  WriteBytes(script, kConverter);
  return Shell("python3 '" + script + "' '" + src + "' '" + dst + "'", rc);
}

}  // namespace zip_test
