#!/usr/bin/env python3
"""Runs clang-tidy (the checks of .clang-tidy) on every translation unit of the
product code in a build's compile_commands.json, in parallel.

A unity build compiles a target's sources in batches, and the checks run over
each batch once, as the compiler sees it: parsing the heavy headers once per
batch instead of once per source is most of what checking costs. A finding is
still named by its own source. What the batch itself is told (it includes
sources, not headers) is no finding. A neighbour can hide one thing only: a
using declaration that no more than a later source of its batch uses, which
costs nothing at run time.

A unit whose source, headers, command, checks and clang-tidy are unchanged since
it last passed is not checked again: the key is a hash over all of them (ninja's
dependency list names the headers), kept under ~/.cache/brivaro-tidy. Exits 1
and prints the findings when any unit has one.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

PRODUCT_DIRS = ("platform", "Groundwork", "recorder", "brivarod", "brivarod_status", "deckhand", "devserver")
# Inside a batch the product's sources are included files too, so findings in
# them must pass the header filter.
BATCH_HEADER_FILTER = r"/(" + "|".join(PRODUCT_DIRS) + r")/.*\.(h|cpp)$"
FINDING = re.compile(r"^(/[^:]+):\d+:\d+: (warning|error): ")


def object_of(command):
    args = shlex.split(command)
    return args[args.index("-o") + 1] if "-o" in args else None


def sources_of(entry):
    """The sources a compile_commands.json entry compiles: the sources a unity
    batch includes, or the entry's own file."""
    if not re.search(r"/Unity/unity_[^/]*$", entry["file"]):
        return [entry["file"]]
    with open(entry["file"]) as f:
        return re.findall(r'^#include "(/[^"]+)"$', f.read(), re.MULTILINE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", help="the build folder (with compile_commands.json)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--tidy", default="clang-tidy")
    args = parser.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(args.build)
    cache = os.path.join(os.path.expanduser("~"), ".cache", "brivaro-tidy")
    os.makedirs(cache, exist_ok=True)

    def is_product(source):
        path = os.path.relpath(source, root)
        return not path.startswith("..") and "_autogen" not in path and path.split(os.sep)[0] in PRODUCT_DIRS

    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    # (name, entry, extra clang-tidy arguments)
    units = []
    for entry in entries:
        if not re.search(r"/Unity/unity_[^/]*$", entry["file"]):
            if is_product(entry["file"]):
                units.append((os.path.relpath(entry["file"], root), entry, []))
            continue
        sources = [source for source in sources_of(entry) if is_product(source)]
        if sources:
            name = f"{os.path.relpath(sources[0], root)} and the rest of its batch"
            units.append((name, entry, [f"--header-filter={BATCH_HEADER_FILTER}"]))
    units.sort(key=lambda unit: unit[0])

    version = subprocess.run([args.tidy, "--version"], capture_output=True, text=True, check=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        config = f.read()
    file_hashes = {}

    def file_hash(path):
        if path not in file_hashes:
            try:
                with open(path, "rb") as f:
                    file_hashes[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                file_hashes[path] = "missing"
        return file_hashes[path]

    def key_of(entry, extra):
        obj = object_of(entry["command"])
        deps = subprocess.run(["ninja", "-C", build, "-t", "deps", obj], capture_output=True, text=True).stdout
        headers = [line.strip() for line in deps.splitlines()[1:] if line.startswith("    ")]
        if not headers:
            return None  # never built: nothing to key on, so always check
        h = hashlib.sha256()
        h.update(version.encode())
        h.update(config)
        # Paths inside the checkout count relative to it, so that another
        # clone of the same tree finds what this one checked.
        h.update(entry["command"].replace(root, "<root>").encode())
        h.update(entry["file"].replace(root, "<root>").encode())
        h.update(" ".join(extra).encode())
        for dep in sorted(headers):
            full = os.path.normpath(os.path.join(build, dep))
            h.update(full.replace(root, "<root>").encode())
            h.update(file_hash(full).encode())
        return h.hexdigest()

    def check(unit):
        path, entry, extra = unit
        key = key_of(entry, extra)
        if key and os.path.exists(os.path.join(cache, key)):
            return path, True, ""
        run = subprocess.run(
            [args.tidy, "-p", build, "--quiet", *extra, entry["file"]], capture_output=True, text=True
        )
        # Findings with their notes, less those about the batch file itself.
        findings, ignoring, ignored_any = [], False, False
        for line in run.stdout.splitlines():
            finding = FINDING.match(line)
            if finding:
                ignoring = finding.group(1) == entry["file"]
                ignored_any = ignored_any or ignoring
            if not ignoring and line.strip():
                findings.append(line)
        findings = "\n".join(findings)
        ok = not FINDING.search(findings) and (run.returncode == 0 or ignored_any)
        if ok and key:
            open(os.path.join(cache, key), "w").close()
        return path, ok, findings or run.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for path, ok, findings in pool.map(check, units):
            if not ok:
                failed += 1
                print(f"clang-tidy: {path}\n{findings}\n")
    print(f"clang-tidy: {len(units) - failed} of {len(units)} units clean")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
