#!/usr/bin/env python3
"""stale_outputs.py BUILD: removes the outputs of the ninja build in BUILD that
were built before a header they used from outside the source and build trees
(a system header) was replaced, so that ninja builds them again.

A package manager keeps the packaged file times when it replaces a header, so
the new header can be older than the object or precompiled header built from
the old one: ninja, which compares modification times, would keep them (and
clang refuses a precompiled header whose headers changed). Replacing a file
always sets its change time (ctime), which no package can set: an output older
than the ctime of one of its headers is out of date.

Prints one line when it removed anything; nothing otherwise.
"""
import os
import subprocess
import sys


def main():
    build = os.path.realpath(sys.argv[1])
    source = os.path.realpath(os.getcwd())
    if not os.path.exists(os.path.join(build, ".ninja_deps")):
        return 0
    listing = subprocess.run(["ninja", "-C", build, "-t", "deps"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, universal_newlines=True, check=False)
    if listing.returncode != 0:
        return 0  # an unreadable log is ninja's own to rebuild
    changed = {}  # header -> ctime in ns, or None when it is ours or gone
    stale = []
    newest_header = None
    output = None
    output_time = None
    for line in listing.stdout.splitlines():
        if not line.startswith(" "):
            # "OUTPUT: #deps N, deps mtime T (VALID|STALE)"
            output = line.split(": #deps ", 1)[0] if ": #deps " in line else None
            output_time = None
            if output is not None:
                try:
                    output_time = os.stat(os.path.join(build, output)).st_mtime_ns
                except OSError:
                    output = None  # gone: ninja builds it anyway
            continue
        header = line.strip()
        if output is None or not header.startswith("/"):
            continue
        if header not in changed:
            if header.startswith(build + "/") or header.startswith(source + "/"):
                changed[header] = None
            else:
                try:
                    changed[header] = os.stat(header).st_ctime_ns
                except OSError:
                    changed[header] = None
        ctime = changed[header]
        if ctime is not None and ctime > output_time:
            stale.append(output)
            newest_header = header
            output = None  # once is enough
    for path in stale:
        try:
            os.unlink(os.path.join(build, path))
        except OSError:
            pass
    if stale:
        print("  build: %d file(s) to build again: system headers were replaced since "
              "(%s among them)" % (len(stale), newest_header))
    return 0


if __name__ == "__main__":
    sys.exit(main())
