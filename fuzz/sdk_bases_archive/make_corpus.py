#!/usr/bin/env python3
"""Writes the seed corpora of the bases archive fuzz targets.

Usage: make_corpus.py FUZZ_DIR (fuzz/sdk_bases_archive). The unpack seeds are
a mode/architecture byte followed by a small archive made with zipfile; the
bif.dat seeds are small record files.
"""
import io
import os
import struct
import sys
import zipfile


def archive(members, comment=b""):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.comment = comment
        for name, data, method in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = method
            z.writestr(info, data)
    return buffer.getvalue()


def bif(records, version=2, arch=0, date=0):
    out = struct.pack("<IiqI", version, arch, date, len(records))
    for key, crc, size, tag, installed in records:
        out += struct.pack("<I", len(key)) + key + struct.pack("<IQI", crc, size, len(tag))
        out += tag + bytes([installed])
    return out


def main():
    root = sys.argv[1]
    D, S = zipfile.ZIP_DEFLATED, zipfile.ZIP_STORED
    unpack = {
        "layout": b"\x00" + archive([("Bases/", b"", S), ("Bases/arm/e.mox", b"e" * 100, D),
                                      ("Bases/x86/e.mox", b"x", D),
                                      ("Bases/common/smm.dat", b"smm", S),
                                      ("Data/d.dat.#t", b"d", D), ("Local/l.xml", b"<l/>", S)]),
        "index_arm64": b"\x04" + archive([("Bases/arm64/k.mox.#index", b"k", D)]),
        "unknown": b"\x00" + archive([("Bases/mips/a", b"a", S)]),
        "dotdot": b"\x03" + archive([("Data/..", b"a", S)]),
        "empty": b"\x00" + archive([], b"comment"),
    }
    bifs = {
        "records": bif([(b"b/a.mox", 1, 2, b"", 0), (b"d/x", 3, 4, b"index", 1)], arch=1, date=-1),
        "empty": bif([]),
        "version1": bif([(b"k", 1, 1, b"", 0)], version=1),
        "long_key": struct.pack("<IiqI", 2, 0, 0, 1) + struct.pack("<I", 0x100000),
    }
    for sub, seeds in (("unpack", unpack), ("bif_dat", bifs)):
        folder = os.path.join(root, "corpus", sub)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
