#!/usr/bin/env python3
"""Independent reader of the bases file records ("bif.dat").

Layout (little-endian): u32 version (2), i32 architecture, i64 primary index
date, u32 record count, then per record: u32 key length, key, u32 CRC-32,
u64 size, u32 tag length, tag, u8 installed flag.

Usage: read_bif_dat.py BIF_DAT [--check-folder DIR]
Prints the content as JSON. With --check-folder, also checks that the keys
are in byte order and that every record's size and CRC (zlib.crc32; 0 for
files tagged "index") match the file DIR/key; exits 1 naming each mismatch.
"""
import json
import os
import struct
import sys
import zlib


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(data):
            raise ValueError("truncated at %d" % pos)
        chunk = data[pos:pos + n]
        pos += n
        return chunk

    version, architecture, date, count = struct.unpack("<IiqI", take(20))
    records = []
    for _ in range(count):
        (key_len,) = struct.unpack("<I", take(4))
        key = take(key_len).decode("utf-8", "surrogateescape")
        crc, size, tag_len = struct.unpack("<IQI", take(16))
        tag = take(tag_len).decode("utf-8", "surrogateescape")
        (installed,) = struct.unpack("<B", take(1))
        records.append({"key": key, "crc": crc, "size": size, "tag": tag,
                        "installed": installed})
    if pos != len(data):
        raise ValueError("%d bytes after the records" % (len(data) - pos))
    return {"version": version, "architecture": architecture, "date": date,
            "records": records}


def check(content, folder):
    errors = []
    keys = [r["key"].encode("utf-8", "surrogateescape") for r in content["records"]]
    if keys != sorted(keys):
        errors.append("keys not in byte order")
    for r in content["records"]:
        path = os.path.join(folder, r["key"])
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError as e:
            errors.append("%s: %s" % (r["key"], e))
            continue
        want_crc = 0 if r["tag"] == "index" else zlib.crc32(body)
        if r["crc"] != want_crc:
            errors.append("%s: crc %08x, file %08x" % (r["key"], r["crc"], want_crc))
        if r["size"] != len(body):
            errors.append("%s: size %d, file %d" % (r["key"], r["size"], len(body)))
    return errors


def main():
    content = read(sys.argv[1])
    print(json.dumps(content, sort_keys=True))
    if len(sys.argv) > 3 and sys.argv[2] == "--check-folder":
        errors = check(content, sys.argv[3])
        for e in errors:
            print("MISMATCH " + e)
        sys.exit(1 if errors else 0)


if __name__ == "__main__":
    main()
