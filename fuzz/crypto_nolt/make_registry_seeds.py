#!/usr/bin/env python3
"""Writes the seed corpus of crypto_nolt_registry: the registry images of
tests/fixtures/crypto_nolt/make_registry.py behind a first byte that picks
the current kind, the registry type asked for and the usage type, plus a
few cut and bent images.

usage: make_registry_seeds.py OUTDIR
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE = os.path.join(HERE, "..", "..", "tests", "fixtures", "crypto_nolt", "make_registry.py")


def knobs(registry_type, usage):
    return bytes([1 | (registry_type << 1) | (usage << 3)])


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, MAKE, tmp], check=True, capture_output=True)
        read = lambda name: open(os.path.join(tmp, name), "rb").read()  # noqa: E731
        master, intermediate = read("master.reg"), read("intermediate.reg")
        typed, children = read("typed.reg"), read("typed_children.reg")
    seeds = {
        "master": knobs(1, 31) + master,
        "intermediate": knobs(2, 5) + intermediate,
        "typed": knobs(3, 0) + typed,
        "typed_children": knobs(0, 0) + children,
        "typed_cut": knobs(3, 0) + typed[:60],
        "typed_legacy_kind": bytes([0]) + typed,
        "header_only": knobs(0, 0) + typed[:8],
    }
    for name, data in seeds.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
