#!/usr/bin/env python3
"""The peer of the filtering benchmark: the same entries parsed and matched
against the same device with fnmatch, timed in-process. Prints the number
of entries that apply and the milliseconds taken (best of 5 runs)."""
import fnmatch
import sys
import time

DEVICE = {"os": ["vovuru", ""], "arch": "arm", "sysarch": "arm", "app": "vylaur", "target": 1234,
          "componentid": {"wubaur", "qsvcrl", "updater"}}


# Every attribute value is parsed first, as the index readers parse every
# attribute of an entry into its filter, and then matched kind by kind,
# stopping at the first kind that does not apply (as the matcher does).

def parse_hier(value):
    """Parts of (negated, positions); trailing "*" positions dropped."""
    parts = []
    for part in filter(None, (p.strip() for p in value.split(";"))):
        positions = [[a.strip() for a in p.strip().split(",")] for p in part.lstrip("!").split("-")]
        while positions and "*" in positions[-1]:
            positions.pop()
        parts.append((part.startswith("!"), positions))
    return parts


def match_hier(parts):
    """Any part applies: positions compared with the device's up to the shorter."""
    for neg, positions in parts:
        ok = all("*" in alts or any(fnmatch.fnmatchcase(d, a) for a in alts)
                 for alts, d in zip(positions, DEVICE["os"]))
        if ok != neg:
            return True
    return False


def parse_numbers(value):
    """Ranges (low, high; None unbounded) and numbers of every set."""
    ranges, nums = [], []
    for s in value.split(";"):
        s = s.strip().strip("[]")
        for e in s.split(","):
            if "-" in e:
                lo, hi = e.split("-")
                ranges.append((None if lo == "*" else int(lo), None if hi == "*" else int(hi)))
            elif e == "*":
                ranges.append((None, None))
            else:
                nums.append(int(e))
    return ranges, nums


def match_numbers(parsed):
    ranges, nums = parsed
    t = DEVICE["target"]
    return t in nums or any((lo is None or lo <= t) and (hi is None or t <= hi) for lo, hi in ranges)


def parse_app(value):
    return [(part.startswith("!"), part.lstrip("!").split()[0].split("|"))
            for part in filter(None, (p.strip() for p in value.split(";")))]


def match_app(parts):
    for neg, names in parts:
        ok = "*" in names or any(fnmatch.fnmatchcase(DEVICE["app"], n) for n in names)
        if ok != neg:
            return True
    return False


def parse_strings(value):
    return [s.strip() for s in value.replace(",", ";").split(";") if s.strip()]


def match_strings(key):
    want = DEVICE[key] if isinstance(DEVICE[key], set) else {DEVICE[key]}
    return lambda values: any(s in want for s in values)


KINDS = {"os": (parse_hier, match_hier), "arch": (parse_strings, match_strings("arch")),
         "sysarch": (parse_strings, match_strings("sysarch")), "app": (parse_app, match_app),
         "componentid": (parse_strings, match_strings("componentid")),
         "target": (parse_numbers, match_numbers)}


def applies(line):
    per_kind = {}
    for pair in line.split(":"):
        name, value = pair.split("=")
        name = name.strip().lower()
        per_kind.setdefault(name, []).append(KINDS[name][0](value.strip().lower()))
    return all(any(KINDS[k][1](p) for p in parsed) for k, parsed in per_kind.items())


lines = open(sys.argv[1]).read().splitlines()
best = None
for _ in range(5):  # best of 5, as the C++ side reports
    start = time.perf_counter()
    count = sum(1 for line in lines if applies(line))
    ms = (time.perf_counter() - start) * 1000
    best = ms if best is None else min(best, ms)
print("%d %.1f" % (count, best))
