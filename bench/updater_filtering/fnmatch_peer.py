#!/usr/bin/env python3
"""The peer of the filtering benchmark: the same entries matched against the
same device with fnmatch, timed in-process. Prints the number of entries
that apply and the milliseconds taken."""
import fnmatch
import sys
import time

DEVICE = {"os": ["vovuru", ""], "arch": "arm", "sysarch": "arm", "app": "vylaur", "target": 1234,
          "componentid": {"wubaur", "qsvcrl", "updater"}}


def hier(value):
    """Any part applies: positions compared with the device's up to the shorter."""
    for part in filter(None, (p.strip() for p in value.split(";"))):
        neg = part.startswith("!")
        positions = [[a.strip() for a in p.strip().split(",")] for p in part.lstrip("!").split("-")]
        while positions and "*" in positions[-1]:
            positions.pop()
        ok = all("*" in alts or any(fnmatch.fnmatchcase(d, a) for a in alts)
                 for alts, d in zip(positions, DEVICE["os"]))
        if ok != neg:
            return True
    return False


def numbers(value):
    for s in value.split(";"):
        s = s.strip().strip("[]")
        for e in s.split(","):
            if "-" in e:
                lo, hi = e.split("-")
                if (lo == "*" or int(lo) <= DEVICE["target"]) and (hi == "*" or DEVICE["target"] <= int(hi)):
                    return True
            elif e == "*" or int(e) == DEVICE["target"]:
                return True
    return False


def app(value):
    for part in filter(None, (p.strip() for p in value.split(";"))):
        neg = part.startswith("!")
        names = part.lstrip("!").split()[0].split("|")
        ok = "*" in names or any(fnmatch.fnmatchcase(DEVICE["app"], n) for n in names)
        if ok != neg:
            return True
    return False


def strings(key):
    want = DEVICE[key] if isinstance(DEVICE[key], set) else {DEVICE[key]}
    return lambda v: any(s.strip() in want for s in v.replace(",", ";").split(";") if s.strip())


CHECKS = {"os": hier, "arch": strings("arch"), "sysarch": strings("sysarch"), "app": app,
          "componentid": strings("componentid"), "target": numbers}


def applies(line):
    per_kind = {}
    for pair in line.split(":"):
        name, value = pair.split("=")
        per_kind.setdefault(name.strip().lower(), []).append(value.strip().lower())
    return all(any(CHECKS[k](v) for v in vs) for k, vs in per_kind.items())


lines = open(sys.argv[1]).read().splitlines()
start = time.perf_counter()
count = sum(1 for line in lines if applies(line))
ms = (time.perf_counter() - start) * 1000
print("%d %.1f" % (count, ms))
