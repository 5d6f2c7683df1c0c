#!/usr/bin/env python3
"""The test engine's bases version for scripts/run.sh: the stamp (seconds since
1970, UTC) on the first line of its database file zembase.mft.

  bases_stamp.py ARCHIVE
      prints the stamp of the bases in a bases archive (bases.aac)
  bases_stamp.py --offer OLD_STAMP FOLDER
      tells what the update server offers: the bases in FOLDER (the served
      set), as against the installed version OLD_STAMP
  bases_stamp.py --report ACCESS_LOG OLD_STAMP FOLDER
      tells in plain words what the update fetched (nginx's access log of the
      update server) and which bases version it replaced by which (the newest
      zembase.mft beneath FOLDER, the service's data folder)
"""
import os
import re
import sys
import time
import zipfile

DATABASE = "zembase.mft"


def stamp_of(text):
    m = re.match(rb"stamp (\d+)", text)
    return int(m.group(1)) if m else None


def archive_stamp(archive):
    with zipfile.ZipFile(archive) as z:
        for name in z.namelist():
            if name.rsplit("/", 1)[-1] == DATABASE:
                return stamp_of(z.read(name))
    return None


def folder_stamp(folder):
    """The newest bases version among the database files beneath folder (the
    service keeps its bases under names of its own, and the update keeps the
    server's file times, so the version tells, not the file's time)."""
    newest = None
    for top, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            try:
                if os.path.islink(path) or not os.path.isfile(path) or os.path.getsize(path) > 65536:
                    continue
                with open(path, "rb") as f:
                    stamp = stamp_of(f.read(32))
            except OSError:
                continue
            if stamp is not None and (newest is None or stamp > newest):
                newest = stamp
    return newest


def when(stamp):
    return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(stamp))


def offer(old, folder):
    new = folder_stamp(folder)
    if new is None:
        print("The update server offers no bases of the test engine.")
        return
    print("The update server offers %s signature bases, dated %s (the installed ones: %s): "
          "the same engine and signatures under the version stamp %d, signed with the "
          "development keys." % ("newer" if new > old else "older or the same", when(new)[:10],
                                 when(old)[:10], new))


def report(access_log, old, folder):
    fetched = []
    # '127.0.0.1 - - [date] "GET /index/x HTTP/1.1" 200 1234 ...'
    line_re = re.compile(r'"[A-Z]+ (\S+) [^"]*" (\d{3}) (\d+)')
    if os.path.exists(access_log):
        with open(access_log) as f:
            for line in f:
                m = line_re.search(line)
                if m and m.group(2) in ("200", "206"):
                    fetched.append((m.group(1), int(m.group(3))))
    total = sum(size for _, size in fetched)
    print("What the update fetched from the update server: %d file(s), %s bytes" %
          (len(fetched), format(total, ",")) + (":" if fetched else "."))
    for path, size in fetched:
        print("  %s (%s bytes)" % (path, format(size, ",")))
    new = folder_stamp(folder)
    before = "bases of %s (database stamp %d)" % (when(old), old)
    if new is None or new == old:
        print("The bases were not replaced: still the %s." % before)
    else:
        print("The bases were replaced: the %s, as installed, by the bases of %s (database stamp %d)."
              % (before, when(new), new))


def main():
    if len(sys.argv) == 2:
        stamp = archive_stamp(sys.argv[1])
        if stamp is None:
            sys.exit("no %s in %s" % (DATABASE, sys.argv[1]))
        print(stamp)
    elif len(sys.argv) == 4 and sys.argv[1] == "--offer":
        offer(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "--report":
        report(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
