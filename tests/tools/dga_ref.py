#!/usr/bin/env python3
"""Independent model of the domain generation, written from its recipe:
zero-start CRC-32 mixing, MT19937 from its published recurrences, bucketed
rejection for bounded integers, Fisher-Yates selection from a given seed.
Compares sources_tool's names for 20 parameter tuples:
    python3 dga_ref.py SOURCES_TOOL"""
import os
import random
import shlex
import subprocess
import sys


def crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


TABLE = crc_table()


def crc_raw(data, c=0):
    for b in data:
        c = TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c


class MT19937:
    def __init__(self, seed):
        self.mt = [seed & 0xFFFFFFFF]
        for i in range(1, 624):
            prev = self.mt[-1]
            self.mt.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
        self.index = 624

    def twist(self):
        for i in range(624):
            y = (self.mt[i] & 0x80000000) | (self.mt[(i + 1) % 624] & 0x7FFFFFFF)
            v = self.mt[(i + 397) % 624] ^ (y >> 1)
            if y & 1:
                v ^= 0x9908B0DF
            self.mt[i] = v
        self.index = 0

    def __call__(self):
        if self.index >= 624:
            self.twist()
        y = self.mt[self.index]
        self.index += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y


def uniform(engine, lo, hi):
    rng = hi - lo
    if rng == 0:
        return lo
    if rng == 0xFFFFFFFF:
        return lo + engine()
    bucket = 0xFFFFFFFF // (rng + 1)
    if 0xFFFFFFFF % (rng + 1) == rng:
        bucket += 1
    while True:
        v = engine() // bucket
        if v <= rng:
            return lo + v


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def generate(now, host, use, seed, total, nwords, ttl, tlds, dictionary, selection_seed):
    seconds = trunc_div(now, 10**9)
    r = seconds - trunc_div(seconds, ttl) * ttl if ttl else 0
    start = trunc_div(now - r * 10**9, 10**9) & 0xFFFFFFFF
    words = [w for w in dictionary.split(",") if w]
    mix = crc_raw(start.to_bytes(4, "little") + seed.to_bytes(4, "little") + host.encode())
    engine = MT19937(mix)
    cands = []
    for _ in range(total):
        ws = [uniform(engine, 0, len(words) - 1) for _ in range(nwords)]
        cands.append((ws, uniform(engine, 0, len(tlds) - 1)))
    if use < len(cands):
        engine = MT19937(selection_seed)
        for i in range(use):
            j = uniform(engine, i, len(cands) - 1)
            cands[i], cands[j] = cands[j], cands[i]
        cands = cands[:use]
    return ["".join(words[w] for w in ws) + "." + tlds[t] for ws, t in cands]


def main():
    tool = sys.argv[1]
    # A cross build's program runs under its emulator command.
    wrapper = shlex.split(os.environ.get("VYL_EXEC_WRAPPER", ""))
    e = MT19937(5489)
    for _ in range(9999):
        e()
    assert e() == 4123659995, "MT19937 model is wrong"
    rnd = random.Random(36)
    letters = "abcdefghijklmnopqrstuvwxyz0123456789-"
    failures = 0
    for case in range(20):
        words = ["".join(rnd.choice(letters) for _ in range(rnd.randint(1, 8))) for _ in range(rnd.randint(1, 40))]
        dictionary = ",".join(words)
        if case % 5 == 1:
            dictionary = ",," + dictionary.replace(",", ",,,") + ","
        tlds = [rnd.choice(["com", "net", "org", "ru", "io", "info"]) + str(i) for i in range(rnd.randint(1, 6))]
        ttl = rnd.choice([1, 3600, 86400, 604800, 2592000, 12345])
        now = rnd.randint(-(10**18), 4 * 10**18) if case % 7 == 3 else rnd.randint(0, 2 * 10**18)
        total = rnd.choice([1, 2, 10, 200, 1000])
        use = rnd.choice([0, 1, 3, 10, total, total + 5])
        args = (now, rnd.choice(["update.vyl.example", "h", "mirror-7.example.net"]), use,
                rnd.randint(0, 0xFFFFFFFF), total, rnd.randint(1, 6), ttl, tlds, dictionary,
                rnd.randint(0, 0xFFFFFFFF))
        expected = generate(*args)
        cmd = wrapper + [tool, "dga", str(args[0]), args[1], str(args[2]), str(args[3]), str(args[4]), str(args[5]),
               str(args[6]), ",".join(tlds), dictionary, str(args[9])]
        got = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout.splitlines()
        if got != expected:
            failures += 1
            print("case %d differs: %r\n expected %r\n got      %r" % (case, cmd, expected[:5], got[:5]))
    if failures:
        sys.exit(1)
    print("20 parameter tuples agree")


if __name__ == "__main__":
    main()
