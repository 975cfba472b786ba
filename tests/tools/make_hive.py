#!/usr/bin/env python3
"""Writes an empty registry hive (a root key and nothing else) for hivex's tools to fill.

The layout is the published one of the "regf" file: a 4,096-byte base block with its XOR
checksum, then one "hbin" of 4,096 bytes holding the root "nk" cell, its "sk" security cell
(a self-relative descriptor with a null DACL) and one free cell.
"""
import struct
import sys

BIN = 4096
root_off = 0x20
sd = struct.pack('<BBHIIII', 1, 0, 0x8004, 0, 0, 0, 0)
name = b'ROOT'


def cell(body):
    size = (len(body) + 4 + 7) // 8 * 8
    return struct.pack('<i', -size) + body + b'\0' * (size - 4 - len(body))


def nk_body(sk_offset):
    # flags (hive entry, no delete, compressed name), time, spare, parent, subkey counts and
    # lists, value count and list, security cell, class, four maxima, work word, name lengths
    return (b'nk' + struct.pack('<HQIIIIIIIIIIIIIIIHH', 0x2C, 0, 0, 0, 0, 0, 0xFFFFFFFF,
                                0xFFFFFFFF, 0, 0xFFFFFFFF, sk_offset, 0xFFFFFFFF, 0, 0, 0, 0, 0,
                                len(name), 0) + name)


sk_off = root_off + len(cell(nk_body(0)))
nk = cell(nk_body(sk_off))
sk = cell(b'sk' + struct.pack('<HIIII', 0, sk_off, sk_off, 1, len(sd)) + sd)
used = 0x20 + len(nk) + len(sk)
free = struct.pack('<i', BIN - used) + b'\0' * (BIN - used - 4)
hbin = b'hbin' + struct.pack('<III', 0, BIN, 0) + b'\0' * 16 + nk + sk + free
assert len(hbin) == BIN

base = bytearray(4096)
struct.pack_into('<4sIIQIIIIII', base, 0, b'regf', 1, 1, 0, 1, 3, 0, 1, root_off, BIN)
struct.pack_into('<I', base, 44, 1)
checksum = 0
for i in range(127):
    checksum ^= struct.unpack_from('<I', base, i * 4)[0]
struct.pack_into('<I', base, 508, checksum)
with open(sys.argv[1], 'wb') as f:
    f.write(bytes(base) + hbin)
