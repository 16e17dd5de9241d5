#!/usr/bin/env python3
"""Writes the functions the provider runs in a plan, one link name a line,
for the static link to place together (lld --symbol-ordering-file): the
kernel maps a binary's pages in large pieces around each page touched, so
code that runs, spread over the whole text, keeps nearly all of it resident.

    bench/hot_functions.py BINARY [OUT]
        (default OUT: internal/release_tricks/hot_functions.txt)

Runs `terraform plan` with a few reads against the dev server, every
provider launch under callgrind (bench/callgrind_counts.py plan), and keeps
every function any launch entered. Needs valgrind and the Terraform CLI.
scripts/hot-functions builds the provider from the committed tree and runs
this; the ctest release_tricks.hot_functions_present says when to.
"""
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import callgrind_counts  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
READS = 5


def functions(profile):
    """Link names of the functions in one callgrind profile."""
    names = set()
    for line in open(profile, errors="replace"):
        m = re.match(r"^c?fn=\(\d+\) (.+)$", line.rstrip("\n"))
        if not m:
            continue
        name = re.sub(r"'\d+$", "", m.group(1))  # callgrind's recursion marks
        if not name.startswith(("0x", "(")) and " " not in name:  # not callgrind's own
            names.add(name)
    return names


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    binary = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) == 3 else os.path.join(
        REPO, "internal", "release_tricks", "hot_functions.txt")
    _, profiles_dir = callgrind_counts.plan(binary, READS, valgrind_args=("--demangle=no",))
    names = set()
    for profile in glob.glob(os.path.join(profiles_dir, "cg.*")):
        names |= functions(profile)
    with open(out, "w") as f:
        f.writelines(name + "\n" for name in sorted(names))
    print(f"{len(names)} functions -> {out}")


if __name__ == "__main__":
    main()
