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

Decoding the whole dependency log takes seconds in a large build, so it is
done only when a header from outside the trees changed since the last full
check: the log's own path records name every header it holds, and their
change times are compared with the time of that check (kept in BUILD).

Prints one line when it removed anything; nothing otherwise.
"""
import os
import struct
import subprocess
import sys

STAMP = ".vyl-headers-checked"


def external_headers(build, source):
    """The absolute paths outside BUILD and SOURCE in ninja's dependency log
    (its path records: every header any output used), or None when the log is
    not one this reader knows."""
    try:
        with open(os.path.join(build, ".ninja_deps"), "rb") as log:
            data = log.read()
    except OSError:
        return None
    signature = b"# ninjadeps\n"
    if not data.startswith(signature) or len(data) < len(signature) + 4:
        return None
    if struct.unpack_from("=i", data, len(signature))[0] != 4:
        return None
    inside = (build.encode() + b"/", source.encode() + b"/")
    paths = []
    offset = len(signature) + 4
    end = len(data)
    while offset + 4 <= end:
        (size,) = struct.unpack_from("=I", data, offset)
        offset += 4
        is_deps = size & 0x80000000
        size &= 0x7FFFFFFF
        if offset + size > end:
            break  # a record being written: ninja drops it too
        if not is_deps and size > 4:
            # The path, padded with up to 3 NULs, then its checksum.
            path = data[offset:offset + size - 4].rstrip(b"\0")
            if path.startswith(b"/") and not path.startswith(inside):
                paths.append(os.fsdecode(path))
        offset += size
    return paths


def changed_since_last_check(build, source):
    """False only when the last full check holds: no header outside the trees
    changed since it."""
    try:
        with open(os.path.join(build, STAMP)) as stamp:
            checked = int(stamp.read().strip())
    except (OSError, ValueError):
        return True
    headers = external_headers(build, source)
    if headers is None:
        return True
    for header in headers:
        try:
            if os.stat(header).st_ctime_ns >= checked:
                return True
        except OSError:
            pass  # gone: what used it fails or is built again by ninja
    return False


def check_started(build):
    """Now, on the clock that dates files (the kernel's coarse one, which may
    lag the system clock): the change time of a file written for it. None
    when it cannot be written."""
    path = os.path.join(build, STAMP + ".start")
    try:
        with open(path, "w") as start:
            return os.fstat(start.fileno()).st_ctime_ns
    except OSError:
        return None


def write_stamp(build, checked):
    path = os.path.join(build, STAMP)
    try:
        with open(path + ".new", "w") as stamp:
            stamp.write("%d\n" % checked)
        os.replace(path + ".new", path)
    except OSError:
        pass  # the next build checks in full again


def main():
    build = os.path.realpath(sys.argv[1])
    source = os.path.realpath(os.getcwd())
    if not os.path.exists(os.path.join(build, ".ninja_deps")):
        return 0
    if not changed_since_last_check(build, source):
        return 0
    started = check_started(build)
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
    if started is not None:
        write_stamp(build, started)
    if stale:
        print("  build: %d file(s) to build again: system headers were replaced since "
              "(%s among them)" % (len(stale), newest_header))
    return 0


if __name__ == "__main__":
    sys.exit(main())
