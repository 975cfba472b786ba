#!/usr/bin/env python3
"""Writes a zip archive with python's zipfile, for the tests of the automatic update.

    make_zip.py OUT COMMENT [NAME CONTENT]...

A NAME ending in '/' is a folder entry (its CONTENT is not used). CONTENT is the entry's text,
or "@PATH" for the bytes of a file. Names are stored as given (zipfile's writer does not clean
them), so that the tests can offer names that would leave the target folder.
"""
import sys
import zipfile


def main():
    out, comment, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
    if len(rest) % 2 != 0:
        sys.exit("entries come as NAME CONTENT pairs")
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.comment = comment.encode()
        for name, content in zip(rest[0::2], rest[1::2]):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 5))
            info.compress_type = zipfile.ZIP_DEFLATED
            if name.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
                data = b""
            elif content.startswith("@"):
                with open(content[1:], "rb") as source:
                    data = source.read()
            else:
                data = content.encode()
            archive.writestr(info, data)


if __name__ == "__main__":
    main()
