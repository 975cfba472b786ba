// Helpers of the patch tests: the Windows form of host paths, the CRC-32 of bytes, and a python3
// reader of the patch file, written from its layout alone: it prints the header, every run header
// and every record in file order, and takes offset bytes that begin like the run tag for a run
// when the whole tag follows, as the format's reader does.
#pragma once

#include <string>

#include "archive/compress.h"
#include "tests/support/drive_path.h"

namespace custrel_test {

inline std::u16string Path(const std::string &host) { return DefaultDrivePath(host); }
inline const BYTE *Bytes(const std::string &s) { return reinterpret_cast<const BYTE *>(s.data()); }
inline DWORD Crc(const std::string &s) {
  return patch_crc32(0, Bytes(s), static_cast<unsigned>(s.size()));
}

inline const char *kPythonReader = R"PY(
import struct, sys
TAG = bytes([0xD3, 0x45, 0xB1, 0x14, 0x94])
b = open(sys.argv[1], 'rb').read()
count, version, prev, new = struct.unpack_from('<IHII', b, 0)
print('header', count, version, prev, new)
pos = 14
while pos < len(b):
    head = b[pos:pos + 5]
    pos += 5
    if head == TAG:
        head = b[pos:pos + 5]
        pos += 5
    d = head[0]
    kind, width = d // 80, (d % 80) // 8 + 1
    length = struct.unpack_from('<I', head, 1)[0]
    print('run', kind, width, length)
    while pos < len(b):
        n = min(width, 5)
        if b[pos:pos + n] == TAG[:n] and b[pos:pos + 5] == TAG:
            break
        offset = int.from_bytes(b[pos:pos + width], 'little')
        pos += width
        data = b''
        if kind != 1:
            data = b[pos:pos + length]
            pos += length
        print('rec', kind, offset, length, data.hex())
)PY";

// Applies what kPythonReader printed for a patch (the file argv[2]) to the previous version
// (argv[1]) and writes the result to argv[3]: records in the order of offset, then type, each
// copying the previous version up to its offset, passing the bytes a skip or a replace covers
// and giving out the bytes of an insert or a replace. Prints "ok" when the header's CRC-32
// values are those of the previous version and of the result, otherwise what differs.
inline const char *kPythonApplier = R"PY(
import sys, zlib
prev = open(sys.argv[1], 'rb').read()
lines = open(sys.argv[2]).read().split('\n')
head = lines[0].split()
want_prev, want_new = int(head[3]), int(head[4])
recs = []
for line in lines:
    f = line.split()
    if f and f[0] == 'rec':
        recs.append((int(f[2]), int(f[1]), int(f[3]), bytes.fromhex(f[4]) if len(f) > 4 else b''))
recs.sort(key=lambda r: (r[0], r[1]))
out = bytearray()
pos = 0
for offset, kind, length, data in recs:
    if offset > pos:
        out += prev[pos:offset]
        pos = min(offset, len(prev))
    if kind != 0:
        pos = min(pos + length, len(prev))
    if kind != 1:
        out += data
out += prev[pos:]
open(sys.argv[3], 'wb').write(out)
bad = []
if zlib.crc32(prev) != want_prev: bad.append('previous crc')
if zlib.crc32(out) != want_new: bad.append('new crc')
print('ok' if not bad else ' and '.join(bad) + ' differ')
)PY";

}  // namespace custrel_test
