#!/usr/bin/env python3
"""strace_calls.py TITLE NAME=FILE NAME=FILE: the system calls of two runs
side by side, from the summaries `strace -f -c -o FILE` wrote: the 14 most
frequent calls with their counts and seconds in each run."""
import sys


def calls(path):
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            out[f[-1]] = (int(f[3]), float(f[1]))
    return out


title = sys.argv[1]
(a, pa), (b, pb) = (arg.split("=", 1) for arg in sys.argv[2:4])
first, second = calls(pa), calls(pb)
print()
print("%-30s %9s %9s %9s %9s" % (title, a, b, a + " s", b + " s"))
names = sorted(set(first) | set(second),
               key=lambda n: -max(first.get(n, (0, 0))[0], second.get(n, (0, 0))[0]))
for name in names[:14]:
    x, y = first.get(name, (0, 0.0)), second.get(name, (0, 0.0))
    print("%-30s %9d %9d %9.3f %9.3f" % (name, x[0], y[0], x[1], y[1]))
