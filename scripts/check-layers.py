#!/usr/bin/env python3
"""Checks that the folders of each library include each other in one direction only.

For every library it reads the `#include "..."` lines of each file under its src/, keeps those
that name a file under the same src/, and looks at the folders (full relative paths, so
engine/mock is a folder of its own beside engine) that include each other. A folder including
itself is fine; folders that include each other in a cycle are not. Files at src/ itself, such
as main.cpp, make the folder ".".

    scripts/check-layers.py [ROOT]     ROOT: the repository root (default: this script's repo)

Prints one line per library with its folders in a valid order, lowest first, and exits 0; when
there is a cycle, names the folders and the includes that make it and exits 1; exits 2 when
ROOT holds none of the libraries.
"""

import os
import re
import sys
from collections import defaultdict

LIBRARIES = [
    "kavrel-protocol",
    "kavrel-daemon",
    "kavrel-ahp",
    "kavrel-client",
    "apps/kavrel-app/ext/kavrel-wuvm",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)

# The folder of a file at src/ itself, such as main.cpp.
TOP = "."


def folder_of(relative_path):
    folder = os.path.dirname(relative_path)
    return folder if folder else TOP


def resolve(src, including, name):
    """The included file's path relative to src, or None when it lies elsewhere.

    Like the compiler, a quoted include is looked up beside the including file first, then
    from src (the library's include root).
    """
    for base in (os.path.dirname(including), ""):
        candidate = os.path.normpath(os.path.join(base, name))
        if candidate.startswith(".."):
            continue
        if os.path.isfile(os.path.join(src, candidate)):
            return candidate
    return None


def read_includes(src):
    """Maps (including folder, included folder) to the (including file, included file) pairs."""
    edges = defaultdict(set)
    folders = set()
    for directory, subdirs, files in os.walk(src):
        subdirs.sort()
        for file in sorted(files):
            path = os.path.join(directory, file)
            including = os.path.relpath(path, src)
            folders.add(folder_of(including))
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for name in INCLUDE.findall(text):
                included = resolve(src, including, name)
                if included is None:
                    continue
                edge = (folder_of(including), folder_of(included))
                if edge[0] != edge[1]:
                    edges[edge].add((including, included))
    return folders, edges


def strongly_connected(folders, edges):
    """The groups of folders that reach each other (Tarjan's algorithm, without recursion)."""
    targets = defaultdict(list)
    for source, target in sorted(edges):
        targets[source].append(target)
    index = {}
    low = {}
    stack = []
    on_stack = set()
    groups = []
    counter = 0
    for root in sorted(folders):
        if root in index:
            continue
        work = [(root, iter(targets[root]))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(targets[child])))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                groups.append(sorted(group))
    return groups


def lowest_first(folders, edges):
    """The folders in an order where each comes after every folder it includes."""
    waiting_on = {folder: set() for folder in folders}
    included_by = defaultdict(set)
    for source, target in edges:
        waiting_on[source].add(target)
        included_by[target].add(source)
    ready = sorted(folder for folder, needs in waiting_on.items() if not needs)
    order = []
    while ready:
        folder = ready.pop(0)
        order.append(folder)
        for user in included_by[folder]:
            waiting_on[user].discard(folder)
            if not waiting_on[user]:
                ready.append(user)
        ready.sort()
    return order


def check(root, library):
    """Prints the library's result; returns False when its folders include each other."""
    src = os.path.join(root, library, "src")
    if not os.path.isdir(src):
        print(f"{library}: no src/ folder yet")
        return True
    folders, edges = read_includes(src)
    cycles = [group for group in strongly_connected(folders, edges) if len(group) > 1]
    if not cycles:
        order = lowest_first(folders, edges)
        print(f"{library}: {' '.join(order) if order else '(no files)'}")
        return True
    for group in cycles:
        members = set(group)
        print(f"{library}: folders that include each other: {', '.join(group)}")
        for source, target in sorted(edges):
            if source in members and target in members:
                for including, included in sorted(edges[(source, target)]):
                    print(f"  {source} -> {target}: {including} includes {included}")
    return False


def main(argv):
    if len(argv) > 2:
        print("usage: check-layers.py [ROOT]", file=sys.stderr)
        return 2
    default_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    root = argv[1] if len(argv) == 2 else default_root
    present = [library for library in LIBRARIES if os.path.isdir(os.path.join(root, library))]
    if not present:
        print(f"check-layers: none of the libraries is under {root}", file=sys.stderr)
        return 2
    results = [check(root, library) for library in present]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
