#!/usr/bin/env python3
"""generate FILE MB: writes a JSON document of about MB megabytes.
time FILE: parse and write FILE with the json module (C accelerated) and
print MB/s (decimal megabytes) of parsing, indented and compact writing."""
import json
import random
import sys
import time


def document(size):
    rng = random.Random(1)
    words = ['alpha', 'beta', 'gamma', 'delta', 'scan', 'update', 'bases', 'r\u00e9sum\u00e9', 'tab\there']
    records = []
    total = 0
    while total < size:
        record = {
            'id': rng.randint(0, 2**40),
            'name': ' '.join(rng.choice(words) for _ in range(rng.randint(1, 6))),
            'ratio': rng.random() * 1000,
            'enabled': rng.random() < 0.5,
            'tags': [rng.choice(words) for _ in range(rng.randint(0, 5))],
            'nested': {'a': rng.randint(-1000, 1000), 'b': None, 'c': [1, 2, 3]},
        }
        text = json.dumps(record)
        total += len(text) + 4
        records.append(record)
    return {'records': records}


def main():
    if sys.argv[1] == 'generate':
        with open(sys.argv[2], 'w', encoding='utf-8') as f:
            json.dump(document(float(sys.argv[3]) * 1e6), f, indent=2, ensure_ascii=False)
        return
    with open(sys.argv[2], 'rb') as f:
        data = f.read()
    size = len(data) / 1e6
    best_parse = best_write = best_compact = float('inf')
    for _ in range(5):
        start = time.perf_counter()
        value = json.loads(data)
        best_parse = min(best_parse, time.perf_counter() - start)
        start = time.perf_counter()
        text = json.dumps(value, indent=2, ensure_ascii=False)
        best_write = min(best_write, time.perf_counter() - start)
        # Without indent the C encoder is used.
        start = time.perf_counter()
        compact = json.dumps(value, separators=(',', ':'), ensure_ascii=False)
        best_compact = min(best_compact, time.perf_counter() - start)
    print('parse          %.1f MB/s' % (size / best_parse))
    print('write indented %.1f MB/s' % (len(text.encode('utf-8')) / 1e6 / best_write))
    print('write compact  %.1f MB/s' % (len(compact.encode('utf-8')) / 1e6 / best_compact))


if __name__ == '__main__':
    main()
