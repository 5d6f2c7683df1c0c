#!/usr/bin/env python3
"""Independent model of the squeezed-file LZ stream, written from the format
rules: `compress` (greedy, single-byte hash chains, 8192-byte window,
strictly-longer replacement) and `decompress`. Used by the format tests as an
oracle: python3 squeeze_ref.py compress|decompress IN OUT [SIZE]"""
import sys


def compress(data):
    out = bytearray()
    state = {"at": 0, "word": 0, "n": 0}

    def reserve():
        state["at"] = len(out)
        out.extend(b"\0\0")
        state["word"] = 0
        state["n"] = 0

    def store():
        out[state["at"]] = state["word"] & 0xFF
        out[state["at"] + 1] = state["word"] >> 8

    def bit(b):
        state["word"] |= (b & 1) << state["n"]
        state["n"] += 1
        if state["n"] == 16:
            store()
            reserve()

    reserve()
    last = {}  # byte value -> most recent position
    prev = [None] * len(data)

    def link(p):
        prev[p] = last.get(data[p])
        last[data[p]] = p

    if data:
        bit(1)
        out.append(data[0])
        link(0)
    p = 1
    n = len(data)
    while p < n:
        limit = min(n - p, 256)
        best, dist = 0, 0
        c = last.get(data[p])
        while c is not None and p - c <= 8192:
            k = 1
            while k < limit and data[c + k] == data[p + k]:
                k += 1
            if k > best:
                best, dist = k, p - c
                if k == limit:
                    break
            c = prev[c]
        link(p)
        if best == 0 or (dist <= 255 and best < 2) or (dist > 255 and best < 3):
            bit(1)
            out.append(data[p])
            p += 1
            continue
        if best > 5 or dist > 255:
            back = 8192 - dist
            bit(0)
            bit(1)
            out.append(back & 0xFF)
            if best <= 9:
                out.append(((back >> 8) << 3) | (best - 2))
            else:
                out.append((back >> 8) << 3)
                out.append(best - 1)
        else:
            code = best - 2
            bit(0)
            bit(0)
            bit(code >> 1)
            bit(code & 1)
            out.append(256 - dist)
        for i in range(p + 1, p + best):
            link(i)
        p += best
    bit(0)
    bit(1)
    out.extend(b"\xff\x00\x00")
    store()
    return bytes(out)


def decompress(stream, size):
    pos = 0
    out = bytearray()

    def word():
        nonlocal pos
        w = stream[pos] | stream[pos + 1] << 8
        pos += 2
        return w

    st = {"w": word(), "n": 16}

    def bit():
        b = st["w"] & 1
        st["w"] >>= 1
        st["n"] -= 1
        if st["n"] == 0:
            st["w"] = word()
            st["n"] = 16
        return b

    def byte():
        nonlocal pos
        pos += 1
        return stream[pos - 1]

    while True:
        if bit():
            out.append(byte())
            continue
        if bit() == 0:
            h = bit()
            l = bit()
            length, dist = 2 + h * 2 + l, 256 - byte()
        else:
            b0, b1 = byte(), byte()
            dist = 8192 - (b0 + ((b1 >> 3) << 8))
            if b1 & 7:
                length = (b1 & 7) + 2
            else:
                b2 = byte()
                if b2 == 0:
                    break
                if b2 == 1:
                    continue
                length = b2 + 1
        for _ in range(length):
            out.append(out[-dist])
    assert len(out) == size, (len(out), size)
    return bytes(out)


if __name__ == "__main__":
    mode, src, dst = sys.argv[1:4]
    data = open(src, "rb").read()
    res = compress(data) if mode == "compress" else decompress(data, int(sys.argv[4]))
    open(dst, "wb").write(res)
