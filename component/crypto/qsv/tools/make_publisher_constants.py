#!/usr/bin/python3
"""Makes the publisher's own values once, for the signature core and the
key-management library alike.

usage: make_publisher_constants.py --header OUT.h --key-dir KEYDIR
                                   [--name NAME] [--development] [--keep]

Draws new private-arc object identifiers, a built-in root certificate, a
6-bit text alphabet (the 64 base64 characters in a random order), a 64-byte
legacy generator seed and one key-management signing key per context kind
(current: GOST R 34.10-2012 on id-tc26-gost-3410-12-256-paramSetA through
OpenSSL's GOST engine; legacy: GOST R 34.10-2001 on the standard's test curve
through libgcrypt), the signing key of configuration files (ECDSA on NIST
P-256), and writes

  OUT.h                               the public values only; the product and
                                      the fixture tools both read it
  KEYDIR/publisher_root_private_key.pem   the root certificate's key
  KEYDIR/nolt_current_private_key.pem     the current kind's signing key
  KEYDIR/nolt_legacy_private_key.hex      the legacy kind's d and point
  KEYDIR/config_signing_private_key.pem   the configuration files' signing key

With --keep the values already in OUT.h stay as they are and only the values
it lacks are drawn (with their key files), so adding a value does not
invalidate what was signed with the others.

With --development the key files are named *_development_private_key.*: the
set this repository carries under tests/fixtures/publisher_development_keys
was made that way and is for tests only. A real deployment runs this tool
itself, commits only the header and keeps KEYDIR offline.
"""
import argparse
import ctypes
import ctypes.util
import os
import random
import secrets
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "..", "tests", "tools"))
import td_stream  # noqa: E402

BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
MASTER_USAGE = 0x7FFFFC
OID_NAMES = ["kPurposeListExtension", "kEmbeddedSignatureSetContentType",
             "kFileDigestContentType", "kCatalogContentType"]


def key_file(keydir, stem, ext, development):
    middle = "_development_private_key" if development else "_private_key"
    return os.path.join(keydir, stem + middle + ext)


def run(*args, data=None):
    return subprocess.run(args, input=data, check=True, capture_output=True).stdout


def encode_arc(value):
    digits = [value & 0x7F]
    value >>= 7
    while value:
        digits.insert(0, (value & 0x7F) | 0x80)
        value >>= 7
    return digits


def private_oids(enterprise):
    # 1.3.6.1.4.1.<enterprise>.2.1.1.<n>: 12 encoded bytes with a three-byte arc.
    base = [0x2B, 0x06, 0x01, 0x04, 0x01] + encode_arc(enterprise) + [0x02, 0x01, 0x01]
    dotted = "1.3.6.1.4.1.%d.2.1.1" % enterprise
    return [(dotted + ".%d" % n, bytes(base + [n])) for n in (1, 2, 3, 4)]


def private_pem(path, *genpkey):
    old = os.umask(0o077)
    try:
        run("openssl", "genpkey", "-engine", "gost", "-algorithm", "gost2012_256", *genpkey,
            "-out", path)
    finally:
        os.umask(old)


def make_root(key_path, name):
    private_pem(key_path, "-pkeyopt", "paramset:A")
    with tempfile.TemporaryDirectory() as tmp:
        cert_der = os.path.join(tmp, "root.der")
        run("openssl", "req", "-engine", "gost", "-new", "-x509", "-key", key_path,
            "-subj", "/CN=%s/O=Vyl" % name, "-days", "7300", "-md_gost12_256",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-outform", "DER", "-out", cert_der)
        with open(cert_der, "rb") as f:
            return f.read()


def current_key(path):
    private_pem(path, "-pkeyopt", "paramset:TCA")
    der = run("openssl", "pkey", "-engine", "gost", "-in", path, "-pubout", "-outform", "DER")
    if der[-66:-64] != b"\x04\x40":
        sys.exit("unexpected public key encoding")
    return der[-64:]  # X || Y little-endian


def legacy_key(path):
    lib = ctypes.CDLL(ctypes.util.find_library("gcrypt") or "libgcrypt.so.20")
    lib.gcry_check_version.restype = ctypes.c_char_p
    lib.gcry_check_version.argtypes = [ctypes.c_char_p]
    lib.gcry_sexp_build.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p, ctypes.c_char_p]
    lib.gcry_pk_genkey.argtypes = [ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    lib.gcry_sexp_find_token.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    lib.gcry_sexp_find_token.restype = ctypes.c_void_p
    lib.gcry_sexp_nth_data.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_size_t)]
    lib.gcry_sexp_nth_data.restype = ctypes.c_void_p
    lib.gcry_check_version(None)
    request, pair = ctypes.c_void_p(), ctypes.c_void_p()
    lib.gcry_sexp_build(ctypes.byref(request), None, b'(genkey (ecc (curve "GOST2001-test")))')
    if lib.gcry_pk_genkey(ctypes.byref(pair), request) != 0:
        sys.exit("key generation failed")

    def token(name):
        node = lib.gcry_sexp_find_token(pair, name, 0)
        size = ctypes.c_size_t()
        data = lib.gcry_sexp_nth_data(node, 1, ctypes.byref(size))
        return ctypes.string_at(data, size.value)

    d = token(b"d").rjust(32, b"\0")[-32:]
    q = token(b"q")  # 04 || X || Y big-endian
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(d.hex() + " " + q.hex() + "\n")
    return q[1:65]


def builtin_registry(version, key):
    # The root carries no type property: a reader adds it, and the built-in
    # registry's own type is never looked at.
    tree = [{"id": 0x01160000, "value": None, "props": [],
             "children": [{"id": 0x2A1E1000, "value": key.hex(),
                           "props": [[0x091E0001, MASTER_USAGE.to_bytes(4, "little").hex()]],
                           "children": []}]}]
    return b"XJrg" + version.to_bytes(4, "little") + b"XJsw\0\0" + td_stream.encode(tree)


def config_key(path):
    old = os.umask(0o077)
    try:
        run("openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-pkeyopt", "ec_param_enc:named_curve", "-out", path)
    finally:
        os.umask(old)
    return run("openssl", "pkey", "-in", path, "-pubout").decode()


def parse_header(path):
    """The values of a header this tool wrote (the inverse of render)."""
    import re
    with open(path) as f:
        text = f.read()
    arrays = {m.group(1): bytes(int(b, 16) for b in re.findall(r"0x([0-9A-F]{2})", m.group(2)))
              for m in re.finditer(r"inline constexpr uint8_t (\w+)\[\d+\] = \{([^}]*)\};", text)}
    dotted = re.findall(r"// (1\.3\.6\.1\.4\.1\.[\d.]+)\n", text)
    values = {
        "oids": [(d, arrays[n]) for d, n in zip(dotted, OID_NAMES)],
        "root_name": re.search(r"// DER of the built-in root certificate \((.*)\)\.", text).group(1),
        "root": arrays["kBuiltInRoot"],
        "alphabet": re.search(r'kNoltAlphabet\[65\] = "([^"]+)"', text).group(1),
        "seed": arrays["kNoltLegacySeed"],
        "key_current": arrays["kNoltPublisherKeyCurrent"],
        "key_legacy": arrays["kNoltPublisherKeyLegacy"],
        "registry_legacy": arrays["kNoltBuiltinRegistryLegacy"],
        "registry_current": arrays["kNoltBuiltinRegistryCurrent"],
    }
    pem = re.search(r"kConfigPublicKeyPem\[\] =\n((?:    \".*\"\n?)+);", text)
    if pem:
        values["config_key"] = "\n".join(re.findall(r'"(.*?)\\n"', pem.group(1))) + "\n"
    return values


def make_values(keydir, name, development, kept=None):
    os.makedirs(keydir, mode=0o700, exist_ok=True)
    if kept is not None:
        values = dict(kept)
        if "config_key" not in values:
            values["config_key"] = config_key(key_file(keydir, "config_signing", ".pem", development))
        return values
    enterprise = 16384 + secrets.randbelow(2097152 - 16384)
    alphabet = list(BASE64)
    random.SystemRandom().shuffle(alphabet)
    cur = current_key(key_file(keydir, "nolt_current", ".pem", development))
    leg = legacy_key(key_file(keydir, "nolt_legacy", ".hex", development))
    return {
        "oids": private_oids(enterprise),
        "root_name": name,
        "root": make_root(key_file(keydir, "publisher_root", ".pem", development), name),
        "alphabet": "".join(alphabet),
        "seed": os.urandom(64),
        "key_current": cur,
        "key_legacy": leg,
        "registry_legacy": builtin_registry(1, leg),
        "registry_current": builtin_registry(2, cur),
        "config_key": config_key(key_file(keydir, "config_signing", ".pem", development)),
    }


def c_array(name, data):
    rows = ["    " + ", ".join("0x%02X" % b for b in data[i:i + 12]) + ","
            for i in range(0, len(data), 12)]
    return "inline constexpr uint8_t %s[%d] = {\n%s\n};" % (name, len(data), "\n".join(rows))


def render(values):
    out = ["// Generated by component/crypto/qsv/tools/make_publisher_constants.py; do not edit.",
           "// The publisher's public values; a deployment regenerates them with its own keys.",
           "#pragma once", "", "#include <cstdint>", "",
           "namespace crypto {", "namespace qsv {", "namespace publisher {", ""]
    for name, (dotted, enc) in zip(OID_NAMES, values["oids"]):
        out.append("// %s" % dotted)
        out.append("inline constexpr uint8_t %s[%d] = {%s};" %
                   (name, len(enc), ", ".join("0x%02X" % b for b in enc)))
    out += ["", "// DER of the built-in root certificate (%s)." % values["root_name"],
            c_array("kBuiltInRoot", values["root"]), "",
            "// The 6-bit text alphabet of key-management signature blocks.",
            'inline constexpr char kNoltAlphabet[65] = "%s";' % values["alphabet"], "",
            "// Seed of the legacy kind's mask generator (never changes a result).",
            c_array("kNoltLegacySeed", values["seed"]), "",
            "// Key-management publisher keys: current X || Y little-endian, legacy X || Y",
            "// big-endian.",
            c_array("kNoltPublisherKeyCurrent", values["key_current"]), "",
            c_array("kNoltPublisherKeyLegacy", values["key_legacy"]), "",
            "// Built-in registry images: the publisher key with the master usage.",
            c_array("kNoltBuiltinRegistryLegacy", values["registry_legacy"]), "",
            c_array("kNoltBuiltinRegistryCurrent", values["registry_current"]), "",
            "// Public key (PEM, ECDSA on P-256) of the signed configuration files.",
            "inline constexpr char kConfigPublicKeyPem[] =",
            "\n".join('    "%s\\n"' % line for line in values["config_key"].splitlines()) + ";", "",
            "}  // namespace publisher", "}  // namespace qsv", "}  // namespace crypto"]
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--header", required=True)
    parser.add_argument("--key-dir", required=True)
    parser.add_argument("--name", default="Vyl Publisher Root")
    parser.add_argument("--development", action="store_true")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    kept = parse_header(args.header) if args.keep else None
    values = make_values(args.key_dir, args.name, args.development, kept)
    with open(args.header, "w") as f:
        f.write(render(values))
    return 0


if __name__ == "__main__":
    sys.exit(main())
