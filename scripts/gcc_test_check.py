#!/usr/bin/env python3
"""Checks the test code with GCC's front end and the project's warning options.

usage: gcc_test_check.py BUILD JOBS

The sanitizer builds compile with clang, and GCC warns where clang does not
(an unbraced EXPECT_* under an `if` is -Wdangling-else to GCC 12 only). This
runs `g++ -fsyntax-only` over every translation unit of BUILD (a clang build
folder, after its build) that holds a file under tests/, with that unit's own
options: the warning options and -Werror stay, clang's own (sanitizers, the
precompiled header, which becomes its header again) go. Through ccache when
there is one, so that a unit seen before with the same inputs costs a lookup
and its warnings are told again; a unit that fails is never cached.

Front-end warnings only: those GCC finds while optimising (-Wmaybe-uninitialized,
-Warray-bounds, -Wstringop-*) need a compile, which the plain build does.
Prints a status line as each unit is done, as ninja does, and what GCC said
for each unit that failed; exits 1 when one did.
"""
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys


def sources_of(path):
    """The files a unit compiles: a unity batch's included sources, else itself."""
    if os.sep + "Unity" + os.sep not in path:
        return [path]
    with open(path, encoding="utf-8") as f:
        return re.findall(r'^#include "([^"]+)"', f.read(), re.M)


def gcc_header(header, folder):
    """The precompiled header's text as GCC reads it: a system header to GCC."""
    with open(header, encoding="utf-8") as f:
        text = f.read().replace("#pragma clang system_header", "#pragma GCC system_header")
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, os.path.basename(header))
    try:
        with open(copy, encoding="utf-8") as f:
            if f.read() == text:
                return copy  # unchanged, so that ccache sees the same file
    except FileNotFoundError:
        pass
    with open(copy, "w", encoding="utf-8") as f:
        f.write(text)
    return copy


def gcc_arguments(arguments, folder):
    """A clang compile command's options for GCC, checking syntax only.

    -c stays (-fsyntax-only overrides it): the build's progress lines name the
    file after it in a running compiler's command line as the one being built.
    """
    out = []
    xclang = []
    skip = False
    for i, a in enumerate(arguments):
        if skip:
            skip = False
            continue
        if a == "-Xclang":
            xclang.append(arguments[i + 1])
            skip = True
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in ("-MD", "-MMD", "-Winvalid-pch", "-fpch-instantiate-templates") or \
                a.startswith(("-fsanitize", "-fno-sanitize", "-fuse-ld=", "-g")):
            continue
        else:
            out.append(a)
    # The precompiled header is its header again: "-Xclang -include -Xclang H".
    for i, a in enumerate(xclang[:-1]):
        if a == "-include":
            out += ["-include", gcc_header(xclang[i + 1], folder)]
    return out + ["-fsyntax-only"]


def source_folder(build):
    """The source tree BUILD was configured from."""
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("CMAKE_HOME_DIRECTORY:"):
                return line.split("=", 1)[1].strip()
    raise SystemExit(f"{build}: no CMAKE_HOME_DIRECTORY in CMakeCache.txt")


def main():
    build, jobs = sys.argv[1], int(sys.argv[2])
    root = source_folder(build)
    tests = os.path.join(root, "tests") + os.sep
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    headers = os.path.join(os.path.abspath(build), "gcc-check")
    launcher = [shutil.which("ccache")] if shutil.which("ccache") else []
    units = []
    for e in entries:
        source = e["file"]
        if not source.endswith((".cc", ".cpp", ".cxx")):
            continue
        if not any(os.path.abspath(s).startswith(tests) for s in sources_of(source)):
            continue
        arguments = e.get("arguments") or shlex.split(e["command"])
        if "-x" in arguments:  # the precompiled header's own unit
            continue
        options = gcc_arguments(arguments[1:], headers)
        if os.sep + "Unity" + os.sep in source:
            # A unity batch includes its sources, so GCC takes each for a header
            # and warns of types of their anonymous namespaces used in a named
            # class; the plain build, file by file, still checks that.
            options.append("-Wno-subobject-linkage")
        units.append((source, e["directory"], launcher + ["g++"] + options))

    def check(unit):
        source, directory, command = unit
        run = subprocess.run(command, cwd=directory, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        return source, run.returncode, run.stdout

    # ninja's status lines as each unit is done ("[DONE/ALL] WHAT"), from
    # which scripts/lib/build.sh makes the build's progress lines.
    print(f"[0/{len(units)}] Checking the test code with GCC", flush=True)
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, jobs)) as pool:
        done = concurrent.futures.as_completed([pool.submit(check, unit) for unit in units])
        for count, future in enumerate(done, 1):
            source, rc, output = future.result()
            # A unity batch named within the build folder, a source within the tree.
            inside = source.startswith(os.path.abspath(build) + os.sep)
            name = os.path.relpath(source, os.path.abspath(build) if inside else root)
            if rc != 0:
                failed += 1
                print(f"== GCC: {name} (exit {rc})\n{output}", end="")
            print(f"[{count}/{len(units)}] Checking {name}", flush=True)
    print(f"  GCC check of the test code: {len(units) - failed} of {len(units)} units clean")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
