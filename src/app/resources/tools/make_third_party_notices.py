#!/usr/bin/env python3
"""Writes the third-party notices shown by the application ("/3rd_party_code.txt").

The list below names every library the product links (see the CMake link
lines of src/, component/ and platform/) and the QML modules it loads. The
licence texts are taken from the Debian copyright files of the installed
packages and from /usr/share/common-licenses, so the document matches the
libraries the build really uses. Run after a dependency changes:

    python3 src/app/resources/tools/make_third_party_notices.py \
        > src/app/resources/texts/3rd_party_code.txt
"""
import subprocess
import sys

# (name, Debian package, use, copyright, licence chosen, licence source)
# A licence source is "common:<file>" or "<package>:<licence name>" (the
# standalone licence paragraph of that package's copyright file).
COMPONENTS = [
    ("Qt 5 (Core, Gui, Network, Qml, Quick)", "libqt5core5a", "application framework and user interface",
     "Copyright (C) The Qt Company Ltd. and other contributors", "LGPL-3", "common:LGPL-3"),
    ("Qt Quick Controls 2 (QML module)", "qml-module-qtquick-controls2", "user interface controls",
     "Copyright (C) The Qt Company Ltd. and other contributors", "LGPL-3", "common:LGPL-3"),
    ("OpenSSL (libcrypto)", "libssl3", "hashes, ciphers, signatures",
     "Copyright (C) 1995-2020 The OpenSSL Project Authors", "Apache-2.0", "common:Apache-2.0"),
    ("SQLite", "libsqlite3-0", "event journal and settings store",
     "D. Richard Hipp and the SQLite developers", "public domain", "libsqlite3-0:public-domain"),
    ("Boost (serialization, iostreams, regex, property_tree)", "libboost-serialization1.74.0",
     "data formats and text processing", "Copyright (C) Boost contributors", "BSL-1.0",
     "libboost-serialization1.74.0:BSL-1.0"),
    ("zlib", "zlib1g", "deflate compression",
     "Copyright (C) 1995-2013 Jean-loup Gailly and Mark Adler", "Zlib", "zlib1g:Zlib"),
    ("minizip", "libminizip1", "ZIP archives",
     "Copyright (C) 1998-2010 Gilles Vollant, (C) 2007-2008 Even Rouault", "Zlib", "libminizip1:zlib"),
    ("TinyXML", "libtinyxml2.6.2v5", "XML documents",
     "Copyright (C) 2000-2007 Lee Thomason", "Zlib", "libtinyxml2.6.2v5:ZLIB"),
    ("LZMA SDK (compiled in)", "lzma-dev", "LZMA decompression",
     "LZMA SDK is Copyright (C) 1999-2011 Igor Pavlov", "public domain", "text:LZMA SDK is placed in the public domain."),
    ("libcurl", "libcurl4", "https downloads",
     "Copyright (C) 1996-2022 Daniel Stenberg and many contributors", "curl", "libcurl4:curl"),
    ("D-Bus (libdbus-1)", "libdbus-1-3", "system services",
     "Copyright (C) Red Hat, Inc. and other contributors", "AFL-2.1", "libdbus-1-3:AFL-2.1"),
    ("D-Bus GLib bindings (libdbus-glib-1)", "libdbus-glib-1-2", "system services",
     "Copyright (C) Red Hat, Inc. and other contributors", "AFL-2.1", "libdbus-1-3:AFL-2.1"),
    ("GLib and GIO", "libglib2.0-0", "main loop and D-Bus connections",
     "Copyright (C) The GLib authors", "LGPL-2.1", "common:LGPL-2.1"),
]


# The LGPL-3 is a set of permissions added to the GPL-3: both texts are shown.
ALSO_SHOWN = {"common:LGPL-3": ("GPL-3", "common:GPL-3")}


def version(package):
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}\\n", package], check=True,
                             capture_output=True, text=True).stdout
        # One line per installed architecture, all of the same version.
        return (out.split() or ["unknown"])[0]
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def licence_text(source):
    kind, _, name = source.partition(":")
    if kind == "text":
        return name + "\n"
    if kind == "common":
        with open("/usr/share/common-licenses/" + name, encoding="utf-8") as f:
            return f.read()
    with open("/usr/share/doc/%s/copyright" % kind, encoding="utf-8") as f:
        for paragraph in f.read().split("\n\n"):
            lines = paragraph.strip("\n").split("\n")
            if lines and lines[0].strip() == "License: " + name and len(lines) > 1:
                body = [line[1:] if line.startswith(" ") else line for line in lines[1:]]
                return "\n".join("" if line == "." else line for line in body) + "\n"
    raise SystemExit("no licence paragraph %s in %s" % (name, kind))


def main():
    out = sys.stdout
    out.write("Vyl for Vovuru: third-party software\n")
    out.write("=" * 36 + "\n\n")
    out.write("This application uses the following software. Each is used unmodified, as\n"
              "distributed, under the licence named for it; the licence texts follow.\n\n")
    for name, package, use, copyright_line, licence, _ in COMPONENTS:
        out.write("%s\n  Package: %s %s\n  Used for: %s\n  %s\n  Licence: %s\n\n"
                  % (name, package, version(package), use, copyright_line, licence))
    texts = []
    for name, _, _, _, licence, source in COMPONENTS:
        # Texts from a package's own file carry its copyright: name it.
        shared = source.startswith("common:")
        texts.append((licence if shared else "%s (%s)" % (licence, name), source))
        if source in ALSO_SHOWN:
            texts.append(ALSO_SHOWN[source])
    seen = set()
    for licence, source in texts:
        if source in seen:
            continue
        seen.add(source)
        out.write("\n" + "-" * 78 + "\nLicence: %s\n" % licence + "-" * 78 + "\n\n")
        out.write(licence_text(source))


if __name__ == "__main__":
    main()
