#!/usr/bin/env python3
"""Writes the seed corpus of the typed-data stream fuzzer: streams of every
value type and array kind, several block sizes, sibling chains, a block
boundary ending, and wrapped streams of the plain kinds, each behind the
fuzzer's mode and size bytes."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "tools"))
import td_stream  # noqa: E402

OUT = os.path.join(os.path.dirname(__file__), "corpus", "crypto_typed_data_stream_fuzzer")

ALL_TYPES = {
    "id": 0x01000000,
    "value": None,
    "props": [
        [0x02000001, "7f"], [0x03000002, "3412"], [0x05000003, "78563412"],
        [0x0A000004, "01"], [0x0B000005, "0102030405060708"],
        [0x0D000006, "00112233445566778899aabbccddeeff"], [0x12000007, "efbeadde"],
        [0x28000008, "68656c6c6f"], [0x28000009, None], [0x2900000A, "68006900"],
        [0x2A00000B, "000102"], [0x2A00000C, ""],
        [0x4A00000D, {"step": 2, "items": [1, 0, 1, 1, 0, 0, 0, 0, 1]}],
        [0x4900000E, {"step": 1, "items": ["01000000", "02000000"]}],
        [0x6800000F, {"step": 3, "items": ["61", None, ""]}],
        [0x69000010, {"step": 1, "items": ["6100", None]}],
        [0x6A000011, {"step": 1, "items": ["ff", ""]}],
        [0x4D000012, {"step": 1, "items": []}],
    ],
    "children": [
        {"id": 0x07000001, "value": "01", "children": [{"id": 0x01000002}, {"id": 0x01000003}]},
        {"id": 0x29000004, "value": None},
        {"id": 0x11000005},
    ],
}


def wrap(stream, kind):
    return b"XJsw" + bytes([kind, 0]) + stream


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "empty_root": td_stream.encode([{"id": 0x01000000, "value": None}]),
        "all_types": td_stream.encode([ALL_TYPES]),
        "all_types_block0": td_stream.encode([ALL_TYPES], 0),
        "all_types_block10": td_stream.encode([ALL_TYPES], 10),
        "all_types_block37": td_stream.encode([ALL_TYPES], 37),
        "root_chain": td_stream.encode([ALL_TYPES, {"id": 0x09000001, "value": "05000000"}]),
        "wide": td_stream.encode([{"id": 0x01000000,
                                   "props": [[0x09000100 + i, "%08x" % i] for i in range(20)],
                                   "children": [{"id": 0x01000200 + i} for i in range(20)]}]),
        "boundary": td_stream.encode([{"id": 0x01000000, "props": [[0x2A000001, "5a" * 995]]}]),
        "multi_block": td_stream.encode([dict(ALL_TYPES, props=ALL_TYPES["props"] * 1)] + [
            {"id": 0x01000100 + i, "props": [[0x28000001, "41" * 200]]} for i in range(8)]),
    }
    for name, stream in seeds.items():
        for mode, size in ((0, 0), (1, 6), (1, 255)):
            with open(os.path.join(OUT, "%s_m%d_%d" % (name, mode, size)), "wb") as f:
                f.write(bytes([mode, size]) + stream)
    for kind in (0, 3, 1):
        with open(os.path.join(OUT, "wrapped_kind%d" % kind), "wb") as f:
            f.write(bytes([2, 15]) + wrap(seeds["all_types"], kind))


if __name__ == "__main__":
    main()
