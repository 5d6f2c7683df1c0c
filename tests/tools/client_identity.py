#!/usr/bin/env python3
"""Independent encoder of the updater's client identity string, compared with
`updtool identity` over random and edge-case inputs.

  client_identity.py UPDTOOL [COUNT]

The record: format 1, application id (4 bytes LE), the 16 GUID bytes in
reverse order, session id, a zero byte, the four build numbers last first
(2 bytes LE each); encoded as URL-safe base64 taking the low bits of each
byte first, "=" padded, behind "*".
"""
import os
import random
import re
import shlex
import struct
import subprocess
import sys
import uuid

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"


def b64_low_bits_first(data):
    bits = int.from_bytes(data, "little")
    out = "".join(ALPHABET[(bits >> (6 * i)) & 63] for i in range((len(data) * 8 + 5) // 6))
    return out + "=" * (-len(out) % 4)


def identity(app, guid, build, session):
    guid_bytes = bytes(16)
    if re.fullmatch(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}.*", guid):
        guid_bytes = bytes.fromhex(guid[:36].replace("-", ""))[::-1]
    numbers = [0, 0, 0, 0]
    for i, part in enumerate(build.split(".")[:4]):
        m = re.match(r"[+-]?\d+", part)
        if not m:
            break
        numbers[i] = int(m.group(0)) & 0xFFFF
        if m.end() != len(part):
            break
    record = struct.pack("<Bi16sBB4H", 1, app, guid_bytes, session, 0, *reversed(numbers))
    return "*" + b64_low_bits_first(record)


def main():
    tool, count = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 50
    # A cross build's program runs under its emulator command.
    wrapper = shlex.split(os.environ.get("VYL_EXEC_WRAPPER", ""))
    rng = random.Random(7)
    cases = [(0, "00000000-0000-0000-0000-000000000000", "0.0.0.0", 0),
             (-1, "not a guid", "1.2", 255),
             (2147483647, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "65535.1.2.3", 128)]
    for _ in range(count):
        build = ".".join(str(rng.randint(0, 65535)) for _ in range(rng.randint(1, 4)))
        guid = str(uuid.UUID(int=rng.getrandbits(128)))
        cases.append((rng.randint(-2**31, 2**31 - 1), guid.upper() if rng.random() < 0.5 else guid, build,
                      rng.randint(0, 255)))
    bad = 0
    for app, guid, build, session in cases:
        got = subprocess.run(wrapper + [tool, "identity", str(app), guid, build, str(session)], capture_output=True,
                             text=True).stdout.strip()
        want = identity(app, guid, build, session)
        if got != want:
            bad += 1
            print("%r %r %r %r: got %s, want %s" % (app, guid, build, session, got, want))
    print("%d of %d identities differ" % (bad, len(cases)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
