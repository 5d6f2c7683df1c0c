#!/usr/bin/env python3
"""Writes N index entries, one per line, each about five filter attributes
as name=value pairs joined by ":" (the way the readers hand them over)."""
import random
import sys

n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
rng = random.Random(int(sys.argv[2]) if len(sys.argv) > 2 else 7)
OS = ["Vovuru", "Linux", "!Vovuru", "Vovuru-4", "Vovuru-*", "vovuru;linux", "!Linux"]
ARCH = ["arm", "x86", "arm64", "arm;x86"]
APP = ["VYLAUR", "VYL*", "OTHER", "!VYLAUR", "V?LAUR|X", "*"]
IDS = ["WUBAUR", "QSVCRL", "Updater"] + ["C%s" % chr(65 + i) for i in range(17)]
for _ in range(n):
    attrs = [("OS", rng.choice(OS)), ("Arch", rng.choice(ARCH)), ("App", rng.choice(APP)),
             ("ComponentID", ";".join(rng.sample(IDS, rng.randint(1, 2))))]
    if rng.random() < 0.5:
        attrs.append(("Target", rng.choice(["1000-2000", "5;7", "1234", "[1-9,1234]", "2000-*"])))
    else:
        attrs.append(("SysArch", rng.choice(ARCH)))
    print(":".join("%s=%s" % a for a in attrs))
