#!/usr/bin/env python3
"""Makes the benchmark tree: ROOT/aNN/bNN/cN/fNN, 50 files per folder, each
file "x" or, given SIZE, SIZE random bytes."""
import os
import sys


def main():
    root, total = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 200000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    made = 0
    a = 0
    while made < total:
        for b in range(20):
            for c in range(10):
                folder = os.path.join(root, "a%02d" % a, "b%02d" % b, "c%d" % c)
                os.makedirs(folder, exist_ok=True)
                for f in range(50):
                    if made >= total:
                        return
                    with open(os.path.join(folder, "f%02d" % f), "wb") as out:
                        out.write(os.urandom(size) if size else b"x")
                    made += 1
        a += 1


if __name__ == "__main__":
    main()
