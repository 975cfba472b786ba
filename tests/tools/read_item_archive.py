#!/usr/bin/env python3
"""Reads an item archive from its volumes, independently of the library.

Usage: read_item_archive.py [--extract FOLDER] [--stream] VOLUME...

Each volume is a zlib stream of its own (flushed, not finished); the volumes joined in order give
the record stream: a 12-byte header (32-bit tag, 64-bit payload length, little-endian) and the
payload. Prints one line per record; names are shown as Python literals, data as its length and
MD5. With --extract, every item's data is written to FOLDER/<folder name>/<item name>. With
--stream the files are the record stream itself, as a restore writes it, not volumes.
Exits with 2 when the stream is cut inside a record or breaks the order of the records.
"""
import hashlib
import os
import struct
import sys
import zlib

NAMES = {1: "folder", 3: "first", 4: "second", 6: "item"}


def join_volumes(paths, stream=False):
    out = bytearray()
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
            out += data if stream else zlib.decompressobj().decompress(data)
    return bytes(out)


def records(stream):
    pos = 0
    while pos < len(stream):
        if pos + 12 > len(stream):
            raise ValueError("header cut at %d" % pos)
        tag, length = struct.unpack_from("<IQ", stream, pos)
        pos += 12
        if pos + length > len(stream):
            raise ValueError("payload of tag %d cut at %d" % (tag, pos))
        yield tag, stream[pos:pos + length]
        pos += length


def main(argv):
    extract = None
    if len(argv) > 2 and argv[1] == "--extract":
        extract = argv[2]
        argv = argv[2:]
    plain = len(argv) > 1 and argv[1] == "--stream"
    if plain:
        argv = argv[1:]
    stream = join_volumes(argv[1:], plain)
    expected_opening = [16, 3, 4, 5, 8]
    seen = 0
    last = None
    folder = None
    item = None
    for tag, payload in records(stream):
        if seen < len(expected_opening):
            if tag != expected_opening[seen]:
                raise ValueError("opening record %d has tag %d" % (seen, tag))
        elif tag not in (1, 2, 6, 7, 9):
            raise ValueError("unexpected tag %d" % tag)
        elif tag == 7 and last != 1:
            raise ValueError("properties without a folder")
        elif tag == 9 and last != 6:
            raise ValueError("entry identifier without an item")
        elif tag == 2 and last not in (6, 9):
            raise ValueError("data without an item")
        elif tag in (1, 6) and last in (6, 9):
            raise ValueError("item without data")
        seen += 1
        last = tag
        if tag in NAMES:
            text = payload.decode("utf-16-le")
            print("%d %r" % (tag, text))
            if tag == 1:
                folder = text
            elif tag == 6:
                item = text
        elif tag == 5:
            print("5 %d" % struct.unpack("<I", payload)[0])
        elif tag == 8:
            print("8 %d" % struct.unpack("<Q", payload)[0])
        elif tag == 2:
            print("2 %d %s" % (len(payload), hashlib.md5(payload).hexdigest()))
            if extract is not None:
                target = os.path.join(extract, folder or "", item)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                with open(target, "wb") as f:
                    f.write(payload)
        else:
            print("%d %s" % (tag, payload.hex()))
    if seen < len(expected_opening):
        raise ValueError("opening records missing")
    if last in (6, 9):
        raise ValueError("item without data at the end")


if __name__ == "__main__":
    try:
        main(sys.argv)
    except (ValueError, struct.error, zlib.error, UnicodeDecodeError) as error:
        print("broken: %s" % error)
        sys.exit(2)
