#!/usr/bin/env python3
"""Checks the update engine's XML pull reader against Python's ElementTree.

Generates documents with nested elements, attributes in both quote styles,
the predefined entities, decimal and hexadecimal character references,
comments, processing instructions and CDATA, walks each with
`updtool xmlwalk` and compares element, attribute, text and end events with
those ElementTree reads from the same bytes.

usage: xml_oracle.py UPDTOOL [COUNT] [SEED]
"""
import os
import random
import shlex
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

NAMES = ["a", "Update", "File", "x-y", "n.1", "_u", "Index", "e9"]
WORDS = ["abc", "Ünïcode", "€", "x>y", "1;2", "q\"q", "t'", "\U0001F600", "tab\there"]
REFS = ["&amp;", "&lt;", "&gt;", "&apos;", "&quot;", "&#65;", "&#x41;", "&#xe9;", "&#8364;", "&#x20AC;",
        "&#10;", "&#xFFFD;"]


def text_piece(rng):
    """Text that starts and ends with a non-blank character."""
    parts = []
    for _ in range(rng.randint(1, 4)):
        parts.append(rng.choice(WORDS + REFS))
        parts.append(rng.choice([" ", "", "\n"]))
    out = "".join(parts).strip(" \n")
    return out.replace("'", "q").replace('"', "q") if not out.strip() else out


def attr_value(rng, quote):
    value = "".join(rng.choice(["v", "1", " ", "é", "&amp;", "&lt;", "&#65;", "&#x42;", "&quot;", "&apos;", "&#10;"])
                    for _ in range(rng.randint(0, 6)))
    return value


def element(rng, depth):
    name = rng.choice(NAMES)
    out = "<" + name
    used = set()
    for _ in range(rng.randint(0, 3)):
        attr = rng.choice(["id", "Name", "srv-path", "v.2", "_k"])
        if attr in used:
            continue
        used.add(attr)
        quote = rng.choice(["'", '"'])
        out += rng.choice([" ", "\n  ", "\t"]) + attr + rng.choice(["=", " = "]) + quote + attr_value(rng, quote) + quote
    if depth > 4 or rng.random() < 0.2:
        return out + rng.choice(["/>", " />"])
    out += ">"
    for _ in range(rng.randint(0, 4)):
        kind = rng.random()
        if kind < 0.4:
            out += rng.choice(["", "\n  "]) + element(rng, depth + 1)
        elif kind < 0.7:
            out += text_piece(rng)
        elif kind < 0.8:
            out += "<!-- note - " + str(rng.randint(0, 9)) + " -->"
        elif kind < 0.9:
            out += "<![CDATA[" + rng.choice(["<raw>", "a&b", "]]", "x"]) + "]]>"
        else:
            out += "<?pi data?>"
    return out + rng.choice(["", "\n"]) + "</" + name + rng.choice([">", " >", "\n>"])


def document(rng):
    head = rng.choice(["", '<?xml version="1.0" encoding="UTF-8"?>\n', "<!-- first -->", "<?pi?>\n<!--c-->"])
    return head + element(rng, 0) + rng.choice(["", "\n", "<!-- after -->"])


def events(el):
    out = ["S " + el.tag]
    out += ["A %s=%s" % (esc(k), esc(v)) for k, v in el.attrib.items()]
    if el.text and el.text.strip(" \t\r\n"):
        out.append("T " + esc(el.text.strip(" \t\r\n")))
    for child in el:
        out += events(child)
        if child.tail and child.tail.strip(" \t\r\n"):
            out.append("T " + esc(child.tail.strip(" \t\r\n")))
    out.append("E " + el.tag)
    return out


def esc(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def main():
    tool = sys.argv[1]
    # A cross build's program runs under its emulator command.
    wrapper = shlex.split(os.environ.get("VYL_EXEC_WRAPPER", ""))
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 33)
    with tempfile.TemporaryDirectory(prefix="upd_xml_") as folder:
        paths, expected = [], {}
        for i in range(count):
            data = document(rng).encode("utf-8")
            path = os.path.join(folder, "doc%03d.xml" % i)
            with open(path, "wb") as f:
                f.write(data)
            paths.append(path)
            expected[path] = events(ET.fromstring(data))
        out = subprocess.run(wrapper + [tool, "xmlwalk"] + paths, check=True, stdout=subprocess.PIPE).stdout.decode("utf-8")
        got, current = {}, None
        for line in out.split("\n"):
            if line.startswith("== "):
                current = line[3:]
                got[current] = []
            elif line:
                got[current].append(line)
        failures = 0
        for path in paths:
            if got.get(path) != expected[path]:
                failures += 1
                if failures <= 3:
                    print("mismatch in", path)
                    print(open(path, encoding="utf-8").read())
                    print("reader:     ", got.get(path))
                    print("ElementTree:", expected[path])
        print("%d documents, %d mismatches" % (count, failures))
        return 1 if failures else 0


sys.exit(main())
