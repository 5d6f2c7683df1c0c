#!/usr/bin/env python3
"""A burst of N serial GetToken calls to the running service, beside N calls of
the bus daemon's own GetId and Peer.Ping over the same bus connection, ROUNDS
times interleaved; prints the median and best wall time of each and the
difference per burst.

  token_burst.py [N] [ROUNDS]   (defaults 250 and 7)
"""
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/tools"))
from bus_token import DAEMON, SERVICE, Bus  # noqa: E402


def burst(bus, n, call):
    start = time.perf_counter()
    for _ in range(n):
        call()
    return time.perf_counter() - start


def main(argv):
    n = int(argv[1]) if len(argv) > 1 else 250
    rounds = int(argv[2]) if len(argv) > 2 else 7
    bus = Bus()
    kinds = {
        "GetToken (service)": lambda: bus.call(*SERVICE, "GetToken"),
        "GetId (bus daemon)": lambda: bus.call(*DAEMON, "GetId"),
        "Peer.Ping (bus daemon)": lambda: bus.call(DAEMON[0], DAEMON[1],
                                                   "org.freedesktop.DBus.Peer", "Ping"),
    }
    times = {kind: [] for kind in kinds}
    for kind, call in kinds.items():  # warm-up
        burst(bus, 10, call)
    for _ in range(rounds):
        for kind, call in kinds.items():
            times[kind].append(burst(bus, n, call))
    print(f"{n} serial calls, {rounds} rounds interleaved; wall ms: median (best)")
    for kind, values in times.items():
        print(f"  {kind:24s} {statistics.median(values) * 1000:8.1f} ({min(values) * 1000:.1f})")
    token = statistics.median(times["GetToken (service)"])
    daemon = statistics.median(times["GetId (bus daemon)"])
    print(f"  GetToken - GetId: {(token - daemon) * 1000:.1f} ms a burst, "
          f"{(token - daemon) / n * 1e6:.0f} us a call")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
