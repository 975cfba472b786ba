#!/usr/bin/env python3
"""Reads and writes the configuration container, from its published layout, for the tests.

  config_container.py read FILE
      Inflates FILE (zlib, also a stream ended by a sync flush), checks the magic and prints one
      line per entry: "<name>\t<length>\t<state>", where state is "same" when the name, as a
      Windows path under the default drive map, is a file with those bytes, "other" when it is a
      file with other bytes, and "gone" when there is no such file.
  config_container.py text FILE NAME
      Prints the content of the first entry whose last path component is NAME, inflated when it
      is a zlib stream, as UTF-16LE text (or ANSI text when its second byte is not zero).
  config_container.py write FILE MAGIC [NAME CONTENT]...
      Writes a container with the magic (hexadecimal) and the entries, compressed by zlib. CONTENT is
      "@path" (the bytes of a file), "text:..." (the text as UTF-8), "size:N" (N bytes) or
      "short:N:M" (a length field of N with only M bytes behind it). A NAME of "-" has no bytes.
"""
import os
import struct
import sys
import zlib


def host(name):
    if len(name) > 2 and name[1] == ':':
        name = name[2:]
    return name.replace('\\', '/')


def inflate(data):
    d = zlib.decompressobj()
    return d.decompress(data) + d.flush(zlib.Z_SYNC_FLUSH)


def entries(path):
    data = inflate(open(path, 'rb').read())
    magic, = struct.unpack_from('<I', data, 0)
    assert magic == 0xE491AF37, 'magic %08x' % magic
    p = 4
    while p < len(data):
        n, = struct.unpack_from('<I', data, p)
        assert 1 <= n <= 260, 'name length %d' % n
        name = data[p + 4:p + 4 + n].decode('cp1252')
        p += 4 + n
        m, = struct.unpack_from('<I', data, p)
        assert m <= 1048576, 'content length %d' % m
        content = data[p + 4:p + 4 + m]
        assert len(content) == m, 'short content'
        p += 4 + m
        yield name, content


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    if cmd == 'read':
        for name, content in entries(path):
            h = host(name)
            state = 'gone'
            if os.path.isfile(h):
                state = 'same' if open(h, 'rb').read() == content else 'other'
            print('%s\t%d\t%s' % (name, len(content), state))
    elif cmd == 'text':
        for name, content in entries(path):
            if name.replace('/', '\\').split('\\')[-1] == sys.argv[3]:
                try:
                    content = inflate(content)
                except zlib.error:
                    pass
                wide = content[1:2] == b'\0' or content[:2] == b'\xff\xfe'
                print(content.decode('utf-16-le' if wide else 'cp1252', 'replace'))
                return
        sys.exit(1)
    elif cmd == 'write':
        out = struct.pack('<I', int(sys.argv[3], 16))
        args = sys.argv[4:]
        for name, content in zip(args[0::2], args[1::2]):
            raw = b'' if name == '-' else name.encode('cp1252')
            if content.startswith('@'):
                body = open(content[1:], 'rb').read()
                out += struct.pack('<I', len(raw)) + raw + struct.pack('<I', len(body)) + body
            elif content.startswith('text:'):
                body = content[5:].encode('utf-8')
                out += struct.pack('<I', len(raw)) + raw + struct.pack('<I', len(body)) + body
            elif content.startswith('size:'):
                body = b'x' * int(content[5:])
                out += struct.pack('<I', len(raw)) + raw + struct.pack('<I', len(body)) + body
            elif content.startswith('short:'):
                _, declared, given = content.split(':')
                out += struct.pack('<I', len(raw)) + raw + struct.pack('<I', int(declared)) + b'y' * int(given)
        open(path, 'wb').write(zlib.compress(out, 9))
    else:
        sys.exit(2)


main()
