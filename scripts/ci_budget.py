#!/usr/bin/env python3
"""Prints the minutes each CI stage spent building and testing.

usage: ci_budget.py TIMES_FILE WHOLE_RUN_SECONDS
TIMES_FILE holds "STAGE build|test SECONDS" lines (scripts/test.sh writes them).
"""
import sys

BUDGET_MINUTES = 90  # what CI allows one run

def main():
    stages = {}
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                stage, step, seconds = parts
                stages.setdefault(stage, {}).setdefault(step, 0)
                stages[stage][step] += int(seconds)
    whole = int(sys.argv[2])
    print("CI time budget (minutes)")
    print(f"{'stage':<8}{'build':>8}{'test':>8}{'total':>8}")
    for stage, steps in stages.items():
        b, t = steps.get("build", 0), steps.get("test", 0)
        print(f"{stage:<8}{b / 60:>8.1f}{t / 60:>8.1f}{(b + t) / 60:>8.1f}")
    print(f"{'run':<8}{'':>8}{'':>8}{whole / 60:>8.1f}  of {BUDGET_MINUTES}"
          f" ({whole / 60 / BUDGET_MINUTES:.0%}; includes package installs)")

if __name__ == "__main__":
    main()
