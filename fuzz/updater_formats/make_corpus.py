#!/usr/bin/env python3
"""Seeds for the update-format fuzz targets, made with the test fixture
generators (difflib scripts, bsdiff conversions, Python zipfile and lzma) and
the squeeze model. Run once; the fuzzers' finds are merged in afterwards."""
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "updater_formats"))
import make_diff  # noqa: E402
import make_index_diff  # noqa: E402
import squeeze_ref  # noqa: E402


def put(target, name, data):
    d = os.path.join(HERE, "corpus", "updater_formats_" + target)
    os.makedirs(d, exist_ok=True)
    open(os.path.join(d, name), "wb").write(data)


def raw_lzma(data):
    return lzma.compress(data, format=lzma.FORMAT_ALONE)[13:]


def sqze(data, extra=b""):
    packed = squeeze_ref.compress(data)
    return (b"SQZE" + struct.pack("<IIIII", 1, 24 + len(extra), len(data), len(packed),
                                  zlib.crc32(packed)) + extra + packed)


text = b"".join(b"<Entry Name=\"base%d.dat\" Size=\"%d\"/>\n" % (i, i * 7) for i in range(40))

# lzma: size prefix + stream
s = raw_lzma(text)
n = len(text) - 1
put("lzma", "text", bytes([n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0x0F]) + s)
put("lzma", "one", b"\0\0\0" + raw_lzma(b"x"))

# squeeze
put("squeeze", "image", sqze(text, b"\1\2\3\4"))
bundle = bytearray()
for name, body in ((b"sites.xml", text[:300]), (b"b", b"")):
    bundle += b"FILE" + struct.pack("<II", len(body), len(name)) + name + body
put("squeeze", "bundle", sqze(bytes(b ^ 0xA5 for b in bundle)))
put("squeeze", "stream", squeeze_ref.compress(text))

# index diffs
with tempfile.TemporaryDirectory() as t:
    short = text[:700]
    tgt = b'<Update UpdateDate="150320251200">\n' + short
    loc = b'<Update UpdateDate="010320250800">\n' + short[:300] + b"changed\n" + short[400:]
    loc2 = b'<Update Date="05032025 0930">\n' + short[100:]
    for name, data in (("t", tgt), ("l", loc), ("l2", loc2)):
        open(os.path.join(t, name), "wb").write(data)
    for magic in ("XJD1", "XJD2"):
        out = os.path.join(t, magic)
        make_index_diff.xjd(out, magic, os.path.join(t, "t"), [os.path.join(t, "l"), os.path.join(t, "l2")])
        d = open(out, "rb").read()
        # The first byte times four is the local index's length.
        padded = loc + b" " * (-len(loc) % 4)
        put("index_diff", magic.lower(), bytes([len(padded) // 4]) + padded + d)
    make_index_diff.xjzf(os.path.join(t, "z"), os.path.join(t, "t"))
    put("index_diff", "xjzf", b"\0" + open(os.path.join(t, "z"), "rb").read())
    put("index_diff", "base64", b"\0BA==Zm9vYmFy_-+/")

# packers: Wyt and Wyf with Python-made LZMA, ZIP from zipfile
data = text * 3
p = raw_lzma(data)
hdr = bytearray(48)
hdr[0:4] = b"WYT1"
hdr[5] = 1
hdr[6] = 12
struct.pack_into("<IIII", hdr, 20, 48, len(p), len(data), zlib.crc32(p))
h = bytes(hdr)
struct.pack_into("<I", hdr, 36, zlib.crc32(h))
put("packers", "wyt", bytes(hdr) + p)
c = bytearray(44)
c[0:4] = b"WYF2"
c[4] = 2
c[5] = 11
c[7] = 7
entries = []
for i, body in enumerate((text, b"stored-entry-bytes")):
    while len(c) % 16:
        c.append(0)
    packed = raw_lzma(body) if i == 0 else body
    e = bytearray(28)
    struct.pack_into("<IIIIII", e, 0, i, 0, len(c), len(packed), len(body), zlib.crc32(packed))
    e[25] = 5
    e[26] = 0x40 | (0x10 if i == 0 else 0) | (1 + i)
    e[27] = 1 if i == 0 else 0
    entries.append(bytes(e))
    c += packed
while len(c) % 16:
    c.append(0)
struct.pack_into("<II", c, 36, len(c), 28 * len(entries))
c += b"".join(entries)
struct.pack_into("<I", c, 24, len(c))
put("packers", "wyf", bytes(c))
with tempfile.TemporaryDirectory() as t:
    z = os.path.join(t, "a.zip")
    make_diff.make_zip(z, 3, [])
    put("packers", "zip", open(z, "rb").read()[:60000])

# binary diffs: base length (2 bytes) + base + DIFF
with tempfile.TemporaryDirectory() as t:
    old = text[:1500]
    new = old[:700] + b"inserted" + old[900:] + old[:100]
    for name, body in (("o", old), ("n", new)):
        open(os.path.join(t, name), "wb").write(body)
    for opts in ([], ["lzma"], ["trailer"]):
        out = os.path.join(t, "d")
        make_diff.diff(os.path.join(t, "o"), os.path.join(t, "n"), out, opts)
        put("binary_diff", "diff_" + ("_".join(opts) or "stored"),
            struct.pack("<H", len(old)) + old + open(out, "rb").read())
    sq_old, sq_new = sqze(old), sqze(new)
    u_old = b"SQZU" + sq_old[4:24] + old
    u_new = b"SQZU" + sq_new[4:24] + new
    for name, body in (("o", u_old), ("n", u_new)):
        open(os.path.join(t, name), "wb").write(body)
    make_diff.diff(os.path.join(t, "o"), os.path.join(t, "n"), os.path.join(t, "d"), ["lzma"])
    put("binary_diff", "diff_squeezed", struct.pack("<H", len(sq_old)) + sq_old + open(os.path.join(t, "d"), "rb").read())
