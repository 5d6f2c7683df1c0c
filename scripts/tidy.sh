#!/usr/bin/env bash
# Naming check of the C++ lines changed against a base (not run by CI).
#   scripts/tidy.sh [BASE]     BASE defaults to origin/main, else main
# Runs clang-tidy-14 with the .clang-tidy files of the tree over the lines that
# differ from the merge base with BASE (committed or not), using
# build/asan/compile_commands.json (build it first: generated headers count). A changed
# header is checked through a source that includes it. Prints each finding
# once; exits 1 when there is any.
set -euo pipefail
cd "$(dirname "$0")/.."

db=build/asan/compile_commands.json
[ -f "$db" ] || { echo "no $db: configure build/asan first (scripts/test.sh asan)" >&2; exit 2; }
base=${1:-}
if [ -z "$base" ]; then
  if git rev-parse -q --verify origin/main >/dev/null; then base=origin/main; else base=main; fi
fi
since=$(git merge-base "$base" HEAD)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Changed line ranges of C++ files (C sources are not ours to rename) and the
# sources to run clang-tidy on.
git diff -U0 --no-color --diff-filter=AM "$since" -- '*.cc' '*.cpp' '*.h' '*.hpp' |
  python3 -c '
import json, os, re, sys
db, work = sys.argv[1], sys.argv[2]
sources = {os.path.realpath(e["file"]) for e in json.load(open(db))}
ranges, name = {}, None
for line in sys.stdin:
    if line.startswith("+++ "):
        name = line[6:].rstrip("\n") if line.startswith("+++ b/") else None
    elif line.startswith("@@") and name:
        m = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
        start, count = int(m.group(1)), int(m.group(2) or 1)
        if count:
            ranges.setdefault(name, []).append([start, start + count - 1])
units, headers = set(), []
for name in ranges:
    path = os.path.realpath(name)
    if path in sources:
        units.add(path)
    elif name.endswith((".h", ".hpp")):
        headers.append(name)
# A header is checked through a compiled source that includes it, or that
# includes a header of the tree that does ("a/b.h" anywhere, "b.h" beside it).
include_re = re.compile(r"#\s*include\s*[\"<]([^\">]+)[\">]")
def includes(path, header):
    header = os.path.realpath(header)
    try:
        spelled = include_re.findall(open(path, errors="replace").read())
    except OSError:
        return False
    for name in spelled:
        if "/" in name and header.endswith("/" + name):
            return True
        if "/" not in name and os.path.join(os.path.dirname(os.path.realpath(path)), name) == header:
            return True
    return False
ours = sorted(s for s in sources if s.startswith(os.getcwd() + "/"))
tree_headers = None
for header in headers:
    found = next((s for s in ours if includes(s, header)), None)
    if found is None:
        if tree_headers is None:
            tree_headers = [os.path.join(d, f) for top in ("src", "component", "tests")
                            for d, _, fs in os.walk(top) for f in fs if f.endswith((".h", ".hpp"))]
        outer = [h for h in tree_headers if includes(h, header)]
        found = next((s for s in ours if any(includes(s, h) for h in outer)), None)
    if found is None:
        print("no compiled source includes " + header, file=sys.stderr)
    else:
        units.add(found)
# The precompiled GoogleTest header is in the format of GCC: clang reads
# the header itself instead (every test source includes it anyway).
entries = json.load(open(db))
for e in entries:
    words = e["command"].split(" ") if "command" in e else e["arguments"]
    kept, skip = [], False
    for i, w in enumerate(words):
        if skip:
            skip = False
        elif w == "-include" and i + 1 < len(words) and "cmake_pch" in words[i + 1]:
            skip = True
        elif w != "-Winvalid-pch":
            kept.append(w)
    e.pop("arguments", None)
    e["command"] = " ".join(kept)
json.dump(entries, open(work + "/compile_commands.json", "w"))
filters = [{"name": os.path.realpath(n), "lines": r} for n, r in ranges.items()]
json.dump(filters, open(work + "/filter.json", "w"))
open(work + "/units", "w").write("".join(u + "\n" for u in sorted(units)))
' "$db" "$work"

if [ ! -s "$work/units" ]; then
  echo "no changed C++ lines since $base"
  exit 0
fi
echo "naming check of $(wc -l <"$work/units") sources against $base" >&2
# GCC's warning options mean nothing to clang; only naming findings count.
xargs -a "$work/units" -P "$(nproc)" -n 4 clang-tidy-14 -p "$work" --quiet \
  --line-filter="$(cat "$work/filter.json")" --header-filter='.*' \
  --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-error \
  >"$work/out" 2>"$work/err" || true
grep -E '^/.*: (warning|error): ' "$work/out" | sort -u >"$work/findings" || true
if [ -s "$work/findings" ]; then
  cat "$work/findings"
  echo "$(wc -l <"$work/findings") naming findings" >&2
  exit 1
fi
if grep -q 'error:' "$work/err" "$work/out"; then
  grep 'error:' "$work/err" "$work/out" | sort -u | head -20 >&2
  echo "clang-tidy could not check every source" >&2
  exit 2
fi
echo "no naming findings"
