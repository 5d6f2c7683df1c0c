#!/usr/bin/env python3
"""Reference side of the JSON tests, with Python's json module.

generate OUT COUNT SEED   write COUNT random JSON documents into OUT
compare ORIG OUT PREFIX   for every ORIG/PREFIX* file with a counterpart in OUT,
                          json.loads of both must be equal; prints mismatches
"""
import json
import math
import os
import random
import sys


def random_string(rng):
    alphabet = ['a', 'Z', ' ', '"', '\\', '/', '\n', '\t', '\x01', '\x1f', '\x7f',
                '\u00e9', '\u20ac', '\U0001F600', '\u0000', ':', ',', '[', '}']
    return ''.join(rng.choice(alphabet) for _ in range(rng.randint(0, 12)))


def random_number(rng):
    kind = rng.randint(0, 3)
    if kind == 0:
        return rng.randint(-2**63, 2**64)
    if kind == 1:
        return rng.randint(-1000, 1000)
    value = rng.uniform(-1e300, 1e300) if kind == 2 else rng.uniform(-1, 1)
    return value if math.isfinite(value) else 0.5


def random_value(rng, depth):
    kind = rng.randint(0, 7 if depth < 6 else 4)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return random_number(rng)
    if kind in (3, 4):
        return random_string(rng)
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randint(0, 5))}


def generate(out, count, seed):
    rng = random.Random(seed)
    for i in range(count):
        doc = random_value(rng, 1)
        if not isinstance(doc, (list, dict)):
            doc = [doc]
        options = rng.choice([{}, {'indent': 2}, {'ensure_ascii': False},
                              {'separators': (',', ':')}, {'indent': '\t', 'ensure_ascii': False}])
        with open(os.path.join(out, 'doc%04d.json' % i), 'w', encoding='utf-8') as f:
            f.write(json.dumps(doc, **options))


def same(a, b):
    # NaN never equals itself; compare structure with that in mind.
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def compare(orig, out, prefix):
    bad = 0
    checked = 0
    for name in sorted(os.listdir(orig)):
        if not name.startswith(prefix):
            continue
        written = os.path.join(out, name)
        if not os.path.exists(written):
            continue
        with open(os.path.join(orig, name), 'rb') as f:
            expected = json.loads(f.read())
        with open(written, 'rb') as f:
            actual = json.loads(f.read().decode('utf-8', 'surrogatepass'))
        checked += 1
        if not same(expected, actual):
            bad += 1
            print('mismatch: %s' % name)
    print('checked %d files, %d mismatches' % (checked, bad))
    return 1 if bad or not checked else 0


if __name__ == '__main__':
    if sys.argv[1] == 'generate':
        generate(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        sys.exit(0)
    sys.exit(compare(sys.argv[2], sys.argv[3], sys.argv[4]))
