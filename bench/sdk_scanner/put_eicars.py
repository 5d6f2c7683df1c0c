#!/usr/bin/env python3
"""put_eicars.py ROOT: writes the 20 EICAR test files the scan benchmarks
expect to be detected and deleted, spread over ROOT's generated tree
(a00/bNN/cN/eicarNN); run before every scan, which deletes them."""
import os
import sys

root = sys.argv[1]
# Shifted by one, so that this file itself is not detected.
shifted = 'Y6P"Q&ABQ\\5]Q[Y65)Q_*8DD*8~%FJDBS.TUBOEBSE.BOUJWJSVT.UFTU.GJMF"%I,I+'
eicar = ''.join(chr(ord(c) - 1) for c in shifted)
for i in range(20):
    folder = os.path.join(root, "a00", "b%02d" % (i % 4), "c%d" % (i % 10))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "eicar%02d" % i), "w") as f:
        f.write(eicar)
