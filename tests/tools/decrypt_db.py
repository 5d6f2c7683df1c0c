#!/usr/bin/env python3
"""Independent decryptor of an encrypted SQLite database and its side files.

Usage: decrypt_db.py DB PASSWORD OUTDIR

Reads the key record from DB + "-crypto" (at the offset given by the
password's length), checks its magic and recomputes its check value, derives
the page key (PBKDF2-HMAC-SHA-256), and writes plain copies of DB, DB-wal and
DB-journal (those that exist) into OUTDIR under the same base names, ready
for the sqlite3 shell. AES is done by the openssl command line tool (one ECB
pass per file; the CBC chaining is undone here). Prints a JSON summary.
Exit status: 0 ok, 2 bad side file or check value, 3 a page failed to decrypt.
"""
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys

MAGIC = 0x3C76F2E6
RECORD = 56
RESERVE = 16
JOURNAL_MAGIC = bytes([0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD7])


def ecb_decrypt(key, data):
    if not data:
        return b""
    out = subprocess.run(
        ["openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K", key.hex()],
        input=data, stdout=subprocess.PIPE, check=True).stdout
    assert len(out) == len(data)
    return out


def page_iv(salt, page_size, pgno):
    word = struct.unpack_from("<I", salt, 0)[0] ^ ((page_size * (pgno - 1)) & 0xFFFFFFFF)
    return struct.pack("<I", word) + salt[4:]


def cbc_page(ecb_plain, cipher, iv, page_size):
    """Plain page from the ECB-decrypted blocks of one page, or None."""
    out = bytearray(page_size)
    prev = iv
    for i in range(0, page_size, 16):
        block = ecb_plain[i:i + 16]
        out[i:i + 16] = bytes(a ^ b for a, b in zip(block, prev))
        prev = cipher[i:i + 16]
    if out[page_size - 16:] != bytes([16]) * 16:
        return None
    out[page_size - RESERVE:] = bytes(RESERVE)
    return bytes(out)


def decrypt_regions(data, regions, key, salt, page_size, strict):
    """regions: list of (offset, pgno). Returns (new data, failures)."""
    cipher = b"".join(data[o:o + page_size] for o, _ in regions)
    plain = ecb_decrypt(key, cipher)
    out = bytearray(data)
    failures = 0
    for n, (o, pgno) in enumerate(regions):
        c = data[o:o + page_size]
        if c == bytes(page_size):
            continue
        p = cbc_page(plain[n * page_size:(n + 1) * page_size], c, page_iv(salt, page_size, pgno),
                     page_size)
        if p is None:
            failures += 1
            if strict:
                continue
        else:
            out[o:o + page_size] = p
    return bytes(out), failures


def main():
    db, password, outdir = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
    summary = {}
    side = open(db + "-crypto", "rb").read()
    off = len(password)
    summary["side_size"] = len(side)
    rec = side[off:off + RECORD]
    if len(rec) != RECORD or struct.unpack_from("<I", rec, 0)[0] != MAGIC:
        summary["error"] = "bad key record"
        print(json.dumps(summary))
        return 2
    check, salt, rounds = rec[4:36], rec[36:52], struct.unpack_from("<I", rec, 52)[0]
    summary["rounds"] = rounds
    key = hashlib.pbkdf2_hmac("sha256", password, salt, rounds, 32)
    expected = hmac.new(key, rec[0:4] + salt + rec[52:56], hashlib.sha256).digest()
    summary["check_value_ok"] = hmac.compare_digest(expected, check)
    if not summary["check_value_ok"]:
        print(json.dumps(summary))
        return 2

    page_size = 1024
    os.makedirs(outdir, exist_ok=True)
    base = os.path.basename(db)
    status = 0

    data = open(db, "rb").read()
    regions = [(o, o // page_size + 1) for o in range(0, len(data) - page_size + 1, page_size)]
    plain, failures = decrypt_regions(data, regions, key, salt, page_size, True)
    summary["main_pages"] = len(regions)
    summary["main_failures"] = failures
    if failures:
        status = 3
    open(os.path.join(outdir, base), "wb").write(plain)

    if os.path.exists(db + "-wal"):
        wal = open(db + "-wal", "rb").read()
        regions = []
        if len(wal) >= 32:
            wal_page = struct.unpack_from(">I", wal, 8)[0]
            if wal_page == page_size:
                o = 32
                while o + 24 + page_size <= len(wal):
                    regions.append((o + 24, struct.unpack_from(">I", wal, o)[0]))
                    o += 24 + page_size
        # Frames past the last valid one may be stale; SQLite's checksums
        # reject what does not decrypt.
        plain, failures = decrypt_regions(wal, regions, key, salt, page_size, False)
        summary["wal_frames"] = len(regions)
        summary["wal_failures"] = failures
        open(os.path.join(outdir, base + "-wal"), "wb").write(plain)

    if os.path.exists(db + "-journal"):
        jrn = open(db + "-journal", "rb").read()
        regions = []
        o = 0
        # One or more segments: a header padded to the sector size, then
        # records of page number, page and checksum.
        while o + 28 <= len(jrn) and jrn[o:o + 8] == JOURNAL_MAGIC:
            nrec, _, _, sector, jpage = struct.unpack_from(">IIIII", jrn, o + 8)
            if jpage != page_size or sector < 28:
                break
            o += sector
            count = 0
            # 0xffffffff (no-sync journals) and 0 (header not yet updated):
            # records run to the end, as SQLite plays them back.
            open_ended = nrec in (0, 0xFFFFFFFF)
            while o + 8 + page_size <= len(jrn) and (open_ended or count < nrec):
                if open_ended and jrn[o:o + 8] == JOURNAL_MAGIC:
                    break
                regions.append((o + 4, struct.unpack_from(">I", jrn, o)[0]))
                o += 8 + page_size
                count += 1
            o = (o + sector - 1) // sector * sector
        plain, failures = decrypt_regions(jrn, regions, key, salt, page_size, False)
        summary["journal_records"] = len(regions)
        summary["journal_failures"] = failures
        open(os.path.join(outdir, base + "-journal"), "wb").write(plain)

    print(json.dumps(summary))
    return status


if __name__ == "__main__":
    sys.exit(main())
