#!/usr/bin/env python3
"""Fails when the ordering list names too many functions the provider binary
does not define: the link skips those silently, so a list gone stale only
shows as a slower, larger launch.

    check_hot_functions.py [--nm NM] BINARY LIST

Allowed missing: at most 20 names and at most 5 % of the list (a few move
with inlining between compilers). Regenerate the list with
scripts/hot-functions.
"""
import argparse
import subprocess
import sys

MAX_MISSING = 20
MAX_MISSING_SHARE = 0.05


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nm", default="nm")
    p.add_argument("binary")
    p.add_argument("list")
    args = p.parse_args()
    wanted = [line.strip() for line in open(args.list) if line.strip()]
    out = subprocess.run([args.nm, "--defined-only", "--format=posix", args.binary],
                         check=True, capture_output=True, text=True).stdout
    defined = {line.split(" ", 1)[0] for line in out.splitlines() if line}
    if not defined:
        sys.exit(f"{args.binary} has no symbol table (stripped?)")
    missing = [name for name in wanted if name not in defined]
    print(f"{len(wanted) - len(missing)} of {len(wanted)} listed functions are in {args.binary}")
    if len(missing) > min(MAX_MISSING, MAX_MISSING_SHARE * len(wanted)):
        print(f"{len(missing)} missing, for instance:", *missing[:20], sep="\n  ")
        sys.exit("the ordering list is stale: regenerate it with scripts/hot-functions")


if __name__ == "__main__":
    main()
