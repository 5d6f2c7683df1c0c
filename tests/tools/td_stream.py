#!/usr/bin/env python3
"""Independent reader and writer of typed-data streams, for tests.

Written from the format description alone: a 10-byte header (magic 0xADAD,
version 1, block size B), node records, a CRC-32 register (zlib's CRC-32
without the final complement, started afresh after the header and after
every block CRC) stored after every B counted bytes, and the final register
as four ordinary bytes.

Trees are JSON: a list of roots (the stream root and the siblings written
with it), each node {"id": n, "value": v, "props": [[id, v], ...],
"children": [...]}. Fixed-size values are hex strings of their stream bytes,
texts and blocks hex strings (null for a null text), arrays
{"step": s, "items": [...]} with 0/1 items for booleans.

  decode FILE...               one line per file: {"consumed": n, "roots": [...]}
                               (canonical JSON), or "!" and why it does not decode
  encode JSON[@B] OUT ...      writes the tree of each JSON file with block size B
                               (default 1020)
  make CASE OUT ...            writes hostile or special streams (see CASES)
"""
import json
import struct
import sys
import zlib

END_OF_PROPS = 0x09000001
OWNER = 0x12000001
ID_MASK = 0x7FFFFFFF
WIDTH = {}
for t in (2, 6, 7):
    WIDTH[t] = 1
for t in (3, 4, 8):
    WIDTH[t] = 2
for t in (5, 9, 14, 15, 18):
    WIDTH[t] = 4
WIDTH[10] = 1
for t in (11, 12, 16, 17):
    WIDTH[t] = 8
WIDTH[13] = 16


def crc_register(data, reg=0xFFFFFFFF):
    """zlib.crc32 complements in and out; the stream keeps the raw register."""
    return zlib.crc32(data, reg ^ 0xFFFFFFFF) ^ 0xFFFFFFFF


class BadStream(Exception):
    pass


def value_type(vid):
    return (vid >> 24) & 0x3F, bool(vid & 0x40000000)


def valid(vid):
    t, array = value_type(vid)
    if t == 1:
        return not array
    return t in WIDTH or t in (40, 41, 42)


class Decoder:
    def __init__(self, data):
        self.data = data
        self.pos = 0
        self.block = 0
        self.count = 0
        self.reg = 0xFFFFFFFF

    def raw(self, n):
        if self.pos + n > len(self.data):
            raise BadStream("stream ends at %d, %d more bytes needed" % (len(self.data), n))
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def read(self, n):
        out = b""
        while True:
            if self.block and self.count == self.block:
                stored = struct.unpack("<I", self.raw(4))[0]
                if stored != self.reg:
                    raise BadStream("block CRC %08x, computed %08x at %d" % (stored, self.reg, self.pos))
                self.count = 0
                self.reg = 0xFFFFFFFF
            if n == 0:
                return out
            take = min(n, self.block - self.count) if self.block else n
            chunk = self.raw(take)
            self.reg = crc_register(chunk, self.reg)
            if self.block:
                self.count += take
            out += chunk
            n -= take

    def u8(self):
        return self.read(1)[0]

    def u16(self):
        return struct.unpack("<H", self.read(2))[0]

    def u32(self):
        return struct.unpack("<I", self.read(4))[0]

    def span(self, t):
        n = self.u16()
        if t in (40, 41) and n == 0xFFFF:
            return None
        if t == 41 and n % 2:
            raise BadStream("odd 16-bit text length")
        return self.read(n).hex()

    def scalar(self, t):
        return self.read(WIDTH[t]).hex()

    def value(self, vid):
        t, array = value_type(vid)
        if not array:
            if t == 1:
                return None
            return self.span(t) if t >= 40 else self.scalar(t)
        count = self.u16()
        step = self.u16()
        if t == 10:
            packed = self.read((count + 7) // 8)
            items = [(packed[i // 8] >> (i % 8)) & 1 for i in range(count)]
        else:
            items = [self.span(t) if t >= 40 else self.scalar(t) for _ in range(count)]
        return {"step": step, "items": items}

    def node(self, siblings_out, depth):
        flags = self.u8()
        if flags >= 8:
            raise BadStream("invalid flags %d" % flags)
        nid = self.u32() & ID_MASK
        if not valid(nid):
            raise BadStream("invalid node type %08x" % nid)
        ids = [n["id"] for n in siblings_out]
        if nid in ids:
            raise BadStream("repeated sibling id %08x" % nid)
        node = {"id": nid, "props": [], "children": []}
        siblings_out.append(node)
        node["value"] = self.value(nid) if flags & 1 else default_value(nid)
        seen = {nid}
        while True:
            pid = self.u32() & ID_MASK
            if pid in (END_OF_PROPS, OWNER):
                break
            if not valid(pid) or pid in seen or pid == 0x01000000:
                raise BadStream("bad or repeated property id %08x" % pid)
            seen.add(pid)
            node["props"].append([pid, self.value(pid)])
        if flags & 2:
            self.node(node["children"], depth + 1)
        if flags & 4:
            while True:
                if self.pos >= len(self.data):
                    raise BadStream("stream ends inside a sibling list")
                if self.data[self.pos] == 0xFF:
                    self.read(1)
                    break
                self.node(siblings_out, depth + 1)

    def run(self):
        header = self.raw(10)
        magic, version, block = struct.unpack("<HII", header)
        if magic != 0xADAD or version != 1:
            raise BadStream("bad header")
        if block and block < 10:
            raise BadStream("block size below the header")
        self.block = block
        self.count = 10 if block else 0
        roots = []
        self.node(roots, 1)
        if self.block and self.count:
            expected = self.reg
            if self.u32() != expected:
                raise BadStream("final CRC mismatch")
        return {"roots": roots, "consumed": self.pos}


def default_value(vid):
    t, array = value_type(vid)
    if array:
        return {"step": 1, "items": []}
    if t == 1 or t in (40, 41):
        return None
    if t == 42:
        return ""
    return "00" * WIDTH[t]


class Encoder:
    def __init__(self, block=1020):
        self.block = block
        self.out = bytearray(struct.pack("<HII", 0xADAD, 1, block))
        self.count = 10 if block else 0
        self.reg = 0xFFFFFFFF
        self.last = 0
        self.maybe_crc()

    def maybe_crc(self):
        if self.block and self.count == self.block:
            self.out += struct.pack("<I", self.reg)
            self.last = self.reg
            self.count = 0
            self.reg = 0xFFFFFFFF

    def write(self, data):
        data = bytes(data)
        while data:
            take = min(len(data), self.block - self.count) if self.block else len(data)
            self.out += data[:take]
            self.reg = crc_register(data[:take], self.reg)
            if self.block:
                self.count += take
            data = data[take:]
            self.maybe_crc()

    def u8(self, v):
        self.write(bytes([v]))

    def u16(self, v):
        self.write(struct.pack("<H", v))

    def u32(self, v):
        self.write(struct.pack("<I", v))

    def value(self, vid, v):
        t, array = value_type(vid)
        if array:
            self.u16(len(v["items"]))
            self.u16(v["step"])
            if t == 10:
                packed = bytearray((len(v["items"]) + 7) // 8)
                for i, bit in enumerate(v["items"]):
                    if bit:
                        packed[i // 8] |= 1 << (i % 8)
                self.write(packed)
            else:
                for item in v["items"]:
                    self.value(vid & ~0x40000000, item)
            return
        if t == 1:
            return
        if t >= 40:
            if v is None:
                self.u16(0xFFFF)
            else:
                self.u16(len(v) // 2)
                self.write(bytes.fromhex(v))
            return
        self.write(bytes.fromhex(v))

    def node(self, node, siblings=()):
        has_value = "value" in node
        flags = (1 if has_value else 0) | (2 if node.get("children") else 0) | (4 if siblings else 0)
        self.u8(flags)
        self.u32(node["id"])
        if has_value:
            self.value(node["id"], node["value"])
        for pid, v in node.get("props", []):
            self.u32(pid)
            self.value(pid, v)
        self.u32(END_OF_PROPS)
        kids = node.get("children") or []
        if kids:
            self.node(kids[0], kids[1:])
        if siblings:
            for s in siblings:
                self.node(s)
            self.u8(0xFF)

    def finish(self):
        if not self.block:
            self.write(struct.pack("<I", self.reg))
        elif self.count:
            self.write(struct.pack("<I", self.reg))
        else:
            self.out += struct.pack("<I", self.last)
        return bytes(self.out)


def encode(roots, block=1020):
    enc = Encoder(block)
    enc.node(roots[0], roots[1:])
    return enc.finish()


def deep_stream(levels):
    """`levels` nested first children, written without recursion."""
    enc = Encoder()
    enc.write(b"".join(struct.pack("<BII", 2 if i + 1 < levels else 0, 0x01000000 | (i & 0xFFFF),
                                   END_OF_PROPS) for i in range(levels)))
    return enc.finish()


def sibling_nest_stream(levels):
    """Sibling records that themselves claim siblings, nested `levels` deep."""
    enc = Encoder()
    enc.write(b"".join(struct.pack("<BII", 4, 0x01000000 | i, END_OF_PROPS) for i in range(levels)))
    return enc.finish()


def announcing_stream(vid, count):
    """A root whose array property announces `count` elements and ends."""
    enc = Encoder()
    enc.u8(0)
    enc.u32(0x01000000)
    enc.u32(vid)
    enc.u16(count)
    enc.u16(1)
    return enc.finish()


def text_stream(length):
    """A root whose text property announces `length` bytes and ends."""
    enc = Encoder()
    enc.u8(0)
    enc.u32(0x01000000)
    enc.u32(0x28000001)
    enc.u16(length)
    enc.write(b"x" * 10)
    return enc.finish()


def with_block_field(stream, block):
    return stream[:6] + struct.pack("<I", block) + stream[10:]


CASES = {
    "deep": lambda: deep_stream(100000),
    "sibling-nest": lambda: sibling_nest_stream(100000),
    "huge-array": lambda: announcing_stream(0x4D000010, 0xFFFF),  # 16-byte elements
    "huge-text-array": lambda: announcing_stream(0x68000011, 0xFFFF),
    "huge-bool-array": lambda: announcing_stream(0x4A000012, 0xFFFF),
    "huge-text": lambda: text_stream(0xFFFE),
    "small-block": lambda: with_block_field(encode([{"id": 0x01000000}], 0), 9),
}


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"))


def main(argv):
    sys.setrecursionlimit(20000)
    if len(argv) >= 2 and argv[0] == "decode":
        for path in argv[1:]:
            try:
                print(canonical(Decoder(open(path, "rb").read()).run()))
            except BadStream as e:
                print("!bad stream: %s" % e)
        return 0
    if len(argv) >= 3 and argv[0] == "encode":
        for source, out in zip(argv[1::2], argv[2::2]):
            path, _, block = source.partition("@")
            open(out, "wb").write(encode(json.load(open(path)), int(block or 1020)))
        return 0
    if len(argv) >= 3 and argv[0] == "make":
        for case, out in zip(argv[1::2], argv[2::2]):
            open(out, "wb").write(CASES[case]())
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
