#!/usr/bin/python3
"""Prints the fields of certificates as `openssl x509 -text` shows them, in
one canonical line per field, for comparison with the signature core's
parser. Names (subject, issuer) come as DER hex from asn1crypto, since the
text form is not byte-exact. Usage: x509_fields.py CERT.pem..."""
import datetime
import re
import subprocess
import sys

from asn1crypto import pem, x509

KEY_USAGE = ["Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
             "Key Agreement", "Certificate Sign", "CRL Sign", "Encipher Only", "Decipher Only"]
EKU = ["TLS Web Server Authentication", "TLS Web Client Authentication", "Code Signing",
       "E-mail Protection", "Time Stamping", "OCSP Signing", "Any Extended Key Usage"]
PARAMSETS = {
    "id-GostR3410-2001-CryptoPro-A-ParamSet": 1, "id-GostR3410-2001-CryptoPro-B-ParamSet": 2,
    "id-GostR3410-2001-CryptoPro-C-ParamSet": 3, "GOST R 34.10-2012 (256 bit) ParamSet A": 4,
    "GOST R 34.10-2012 (512 bit) ParamSet A": 5, "GOST R 34.10-2012 (512 bit) ParamSet B": 6,
    "GOST R 34.10-2012 (512 bit) ParamSet C": 7,
}


def ticks(text):
    dt = datetime.datetime.strptime(text.strip(), "%b %d %H:%M:%S %Y GMT")
    unix = int((dt - datetime.datetime(1970, 1, 1)).total_seconds())
    return (unix + 11644473600) * 10**7


def block_after(lines, title):
    for i, line in enumerate(lines):
        if line.strip().startswith(title):
            return line, lines[i + 1].strip()
    return None, None


def fields(path):
    text = subprocess.run(["openssl", "x509", "-engine", "gost", "-in", path, "-noout", "-text"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout
    lines = text.decode().splitlines()
    out = []
    version = re.search(r"Version: (\d+)", text.decode()).group(1)
    out.append("version=%d" % (int(version) - 1))
    for i, line in enumerate(lines):
        s = line.strip()
        if s.startswith("Serial Number:"):
            rest = s[len("Serial Number:"):].strip()
            if rest:
                value = int(rest.split()[0])
                digits = "%x" % value
                if len(digits) % 2:
                    digits = "0" + digits
                if int(digits[0], 16) >= 8:
                    digits = "00" + digits
            else:
                digits = lines[i + 1].strip().replace(":", "")
            out.append("serial=" + digits.lower())
        elif s.startswith("Not Before:"):
            out.append("notBefore=%d" % ticks(s.split(":", 1)[1]))
        elif s.startswith("Not After :"):
            out.append("notAfter=%d" % ticks(s.split(":", 1)[1]))
        elif s.startswith("Public Key Algorithm:"):
            out.append("keybits=" + ("512" if "512" in s else "256"))
        elif s.startswith("Parameter set:"):
            out.append("paramset=%d" % PARAMSETS[s.split(":", 1)[1].strip()])
    head, value = block_after(lines, "X509v3 Subject Key Identifier")
    if head:
        out.append("ski=" + value.replace(":", "").lower())
    head, value = block_after(lines, "X509v3 Authority Key Identifier")
    if head:
        keyid = value[len("keyid:"):] if value.startswith("keyid:") else value
        out.append("akid=" + keyid.replace(":", "").lower())
    head, value = block_after(lines, "X509v3 Key Usage")
    if head:
        bits = [str(KEY_USAGE.index(n.strip())) for n in value.split(",")]
        out.append("ku=%s:%s" % ("critical" in head, ",".join(bits)))
    head, value = block_after(lines, "X509v3 Extended Key Usage")
    if head:
        known = [str(EKU.index(n.strip())) for n in value.split(",") if n.strip() in EKU]
        out.append("eku=%s:%s:%d" % ("critical" in head, ",".join(sorted(known)),
                                     len(value.split(","))))
    head, value = block_after(lines, "X509v3 Basic Constraints")
    if head:
        ca = "CA:TRUE" in value
        plen = re.search(r"pathlen:(\d+)", value)
        out.append("bc=%s:%s:%s" % ("critical" in head, ca, plen.group(1) if plen else "-1"))
    with open(path, "rb") as f:
        der = f.read()
    if pem.detect(der):
        der = pem.unarmor(der)[2]
    cert = x509.Certificate.load(der)
    out.append("issuer=" + cert["tbs_certificate"]["issuer"].dump().hex())
    out.append("subject=" + cert["tbs_certificate"]["subject"].dump().hex())
    return sorted(out)


if __name__ == "__main__":
    for p in sys.argv[1:]:
        print("\n".join(fields(p)))
        print("--")
