#!/usr/bin/env python3
"""Prints the key tree of one registry store file as sorted lines, read by its published layout.

usage: regstore_dump.py STORE-FILE ROOT-NAME [KEY-PREFIX]

The file is the version line, the payload length (64-bit), the payload and its CRC-32. The
payload is the root key: a key is its name, its values (name, type, length, bytes) and its
subkeys, with counts and lengths as 32-bit little-endian numbers and names as UTF-16LE. Each
line is "path|name|type|hex" for a value and "path" for a key; only keys whose path (without
regard to case) starts with the prefix are printed. The root key is named ROOT-NAME.
"""
import struct
import sys
import zlib

VER = b'CUSTREL REGISTRY STORE 1\n'


def name(b, p):
    n, = struct.unpack_from('<I', b, p)
    p += 4
    return b[p:p + 2 * n].decode('utf-16-le'), p + 2 * n


def key(b, p, path, out, root=None):
    k, p = name(b, p)
    full = root if root is not None else path + '\\' + k
    out.append((full, None))
    n, = struct.unpack_from('<I', b, p)
    p += 4
    for _ in range(n):
        v, p = name(b, p)
        t, s = struct.unpack_from('<II', b, p)
        p += 8
        out.append((full, (v, t, b[p:p + s].hex())))
        p += s
    n, = struct.unpack_from('<I', b, p)
    p += 4
    for _ in range(n):
        p = key(b, p, full, out)
    return p


data = open(sys.argv[1], 'rb').read()
assert data.startswith(VER), 'not a store file'
L, = struct.unpack_from('<Q', data, len(VER))
payload = data[len(VER) + 8:len(VER) + 8 + L]
assert len(data) == len(VER) + 12 + L, 'wrong length'
assert struct.unpack_from('<I', data, len(VER) + 8 + L)[0] == zlib.crc32(payload), 'wrong CRC-32'
out = []
assert key(payload, 0, '', out, sys.argv[2]) == len(payload)
prefix = sys.argv[3].lower() if len(sys.argv) > 3 else ''
lines = []
for path, value in out:
    if not path.lower().startswith(prefix):
        continue
    lines.append(path if value is None else '%s|%s|%d|%s' % (path, value[0], value[1], value[2]))
for line in sorted(lines):
    print(line)
