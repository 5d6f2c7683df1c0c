#!/usr/bin/env python3
"""Independent reference data for the text and date/time tests.

Modes (all output is one record per line, fields separated by spaces):
  utf SEED COUNT     random texts: utf8-hex utf16-hex utf32-hex
  bytes SEED COUNT   random byte strings: hex valid(0/1) utf16-hex-or-'-'
  months             every month 1601-01..9999-12:
                     year month days-since-1970-of-day-1 month-length
                     weekday-of-day-1(0=Sunday) yday-of-day-1
  local TZ SEED      local time of sample instants in zone TZ:
                     posix-seconds year month day hour minute second
                     weekday(0=Sunday) yday isdst
"""
import datetime
import random
import sys
import zoneinfo

EPOCH = datetime.date(1970, 1, 1).toordinal()


def hexbytes(b):
    return b.hex() or "-"


def random_text(rng):
    out = []
    for _ in range(rng.randrange(0, 40)):
        kind = rng.randrange(6)
        if kind == 0:
            cp = rng.randrange(0, 0x80)
        elif kind == 1:
            cp = rng.randrange(0x80, 0x800)
        elif kind == 2:
            cp = rng.choice([rng.randrange(0x800, 0xD800), rng.randrange(0xE000, 0x10000)])
        elif kind == 3:
            cp = rng.randrange(0x10000, 0x110000)
        elif kind == 4:
            cp = rng.choice([0x10000, 0x10FFFF, 0xFFFF, 0xFFFD, 0xD7FF, 0xE000, 0x7F, 0x80, 0x7FF, 0x800, 0x1F600])
        else:
            cp = rng.randrange(0x20, 0x7F)
        out.append(chr(cp))
    return "".join(out)


def mode_utf(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        t = random_text(rng)
        print(hexbytes(t.encode("utf-8")), hexbytes(t.encode("utf-16-be")), hexbytes(t.encode("utf-32-be")))


def mutate(rng, b):
    b = bytearray(b)
    for _ in range(rng.randrange(1, 3)):
        op = rng.randrange(6)
        pos = rng.randrange(0, len(b) + 1)
        if op == 0 and b:
            del b[rng.randrange(len(b)):]  # truncate
        elif op == 1 and b:
            b[rng.randrange(len(b))] = rng.randrange(256)
        elif op == 2:
            b[pos:pos] = bytes([rng.choice([0xC0, 0xC1, 0xF5, 0xF8, 0xFF, 0x80, 0xBF, 0xE0, 0xED, 0xF0, 0xF4])])
        elif op == 3:  # overlong forms
            b[pos:pos] = rng.choice([b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf", b"\xc1\xbf", b"\xe0\x9f\xbf"])
        elif op == 4:  # encoded surrogates and values above U+10FFFF
            b[pos:pos] = rng.choice([b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf7\xbf\xbf\xbf"])
        else:
            b[pos:pos] = rng.choice([b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xc2\x80"])
    return bytes(b)


def mode_bytes(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        b = mutate(rng, random_text(rng).encode("utf-8"))
        try:
            t = b.decode("utf-8")
            print(hexbytes(b), 1, hexbytes(t.encode("utf-16-be")))
        except UnicodeDecodeError:
            print(hexbytes(b), 0, "-")


def mode_months():
    out = []
    for year in range(1601, 10000):
        for month in range(1, 13):
            d = datetime.date(year, month, 1)
            nxt = datetime.date(year + (month == 12), month % 12 + 1, 1) if (year, month) != (9999, 12) else None
            length = (nxt - d).days if nxt else 31
            wday = (d.weekday() + 1) % 7
            out.append("%d %d %d %d %d %d" % (year, month, d.toordinal() - EPOCH, length, wday,
                                               d.timetuple().tm_yday - 1))
    sys.stdout.write("\n".join(out) + "\n")


def mode_local(tz, seed):
    zone = zoneinfo.ZoneInfo(tz)
    rng = random.Random(seed)
    utc = datetime.timezone.utc
    lo = int(datetime.datetime(1601, 1, 2, tzinfo=utc).timestamp())
    hi = int(datetime.datetime(9999, 12, 30, tzinfo=utc).timestamp())
    samples = []
    # One instant in every month of the whole range.
    for year in range(1601, 10000):
        for month in range(1, 13):
            start = int(datetime.datetime(year, month, 1, tzinfo=utc).timestamp())
            samples.append(start + rng.randrange(0, 28 * 86400))
    # Every 53 hours from 1900 to 2100 (so that the hour of day varies), and
    # every 15 minutes for two hours either side of each change of offset.
    def offset(t):
        return datetime.datetime.fromtimestamp(t, zone).utcoffset()

    step = 53 * 3600
    t = int(datetime.datetime(1900, 1, 1, tzinfo=utc).timestamp())
    end = int(datetime.datetime(2100, 1, 1, tzinfo=utc).timestamp())
    while t < end:
        samples.append(t)
        a, b = t, t + step
        if offset(a) != offset(b):
            while b - a > 1:
                mid = (a + b) // 2
                if offset(mid) == offset(a):
                    a = mid
                else:
                    b = mid
            samples.extend(b + d for d in range(-7200, 7201, 900))
            samples.extend((b - 1, b))
        t += step
    out = []
    for s in samples:
        if not lo <= s <= hi:
            continue
        d = datetime.datetime.fromtimestamp(s, utc).astimezone(zone)
        tt = d.timetuple()
        isdst = 1 if d.dst() else 0
        out.append("%d %d %d %d %d %d %d %d %d %d" % (s, d.year, d.month, d.day, d.hour, d.minute, d.second,
                                                      (d.weekday() + 1) % 7, tt.tm_yday - 1, isdst))
    sys.stdout.write("\n".join(out) + "\n")


def main():
    mode = sys.argv[1]
    if mode == "utf":
        mode_utf(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "bytes":
        mode_bytes(int(sys.argv[2]), int(sys.argv[3]))
    elif mode == "months":
        mode_months()
    elif mode == "local":
        mode_local(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
