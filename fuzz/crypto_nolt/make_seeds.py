#!/usr/bin/env python3
"""Writes the seed corpus of crypto_nolt_blocks: signed files of both kinds
made by tests/fixtures/crypto_nolt/make_signed.py, with block look-alikes
around them. The first byte of a seed picks the kind (bit 0) and the read
chunk size (the other bits).

usage: make_seeds.py OUTDIR
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SIGN = os.path.join(HERE, "..", "..", "tests", "fixtures", "crypto_nolt", "make_signed.py")


def signed(kind, content):
    with tempfile.TemporaryDirectory() as tmp:
        src, out = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(content)
        subprocess.run([sys.executable, SIGN, kind, src, out], check=True, capture_output=True)
        with open(out, "rb") as f:
            return f.read()


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    cur = signed("current", b"update index\n")
    leg = signed("legacy", b"update index\n")
    seeds = {
        "current_signed": bytes([1 | (3 << 1)]) + cur,
        "legacy_signed": bytes([0 | (1 << 1)]) + leg,
        "current_twice": bytes([1 | (97 << 1)]) + signed("current", cur) + b"\r\n",
        "current_trailing": bytes([1]) + cur + b"x",
        "current_long_header": bytes([1 | (5 << 1)]) + cur[:4] + b"zzzz" + cur[8:] + cur,
        "legacy_split_marker": bytes([0 | (2 << 1)]) + b"\r\n;" + leg,
        "markers_only": bytes([1 | (1 << 1)]) + b"\r\n:!" * 40 + b"\r\n;:" * 30,
    }
    for name, data in seeds.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
