#!/usr/bin/env python3
"""Prints the folder-to-folder include table of the server's sources and fails when an
include points to a higher layer, or when two folders of one layer include each other.

Layers, lowest first: a folder may include its own files and those of any lower layer.
Folders of one layer may include each other one way only (no cycle).

    scripts/check_layers.py [source-root]
"""
import os
import re
import sys

LAYERS = [
    ("platform",),
    ("base",),
    ("http", "net", "log", "model"),
    ("static", "cgi", "plugin"),
    ("core",),
]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_ENDINGS = (".h", ".cpp")


def top_folder(path):
    return path.split("/", 1)[0]


def scan(root):
    """(from-folder, to-folder) -> list of 'file: include' for every project include."""
    edges = {}
    for folder in RANK:
        base = os.path.join(root, folder)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for target in INCLUDE.findall(f.read()):
                        to = top_folder(target)
                        if to in RANK:
                            edges.setdefault((folder, to), []).append(f"{rel}: {target}")
    return edges


def print_table(edges):
    order = [f for layer in LAYERS for f in layer]
    width = max(len(f) for f in order)
    print("includes from (row) to (column), by count; layers lowest first:",
          " | ".join(" ".join(layer) for layer in LAYERS))
    print(" " * (width + 1) + " ".join(f"{f:>{width}}" for f in order))
    for src in order:
        cells = []
        for dst in order:
            n = len(edges.get((src, dst), []))
            cells.append(f"{n if n else '.':>{width}}")
        print(f"{src:>{width}} " + " ".join(cells))


def same_layer_cycle(edges):
    """A cycle among folders of one layer, as a list of folders, or None."""
    graph = {}
    for (src, dst) in edges:
        if src != dst and RANK[src] == RANK[dst]:
            graph.setdefault(src, []).append(dst)
    state = {}

    def visit(folder, trail):
        state[folder] = "open"
        for nxt in sorted(graph.get(folder, [])):
            if state.get(nxt) == "open":
                return trail[trail.index(nxt):] + [nxt]
            if nxt not in state:
                cycle = visit(nxt, trail + [nxt])
                if cycle:
                    return cycle
        state[folder] = "done"
        return None

    for folder in sorted(graph):
        if folder not in state:
            cycle = visit(folder, [folder])
            if cycle:
                return cycle
    return None


def faults(edges):
    found = []
    for (src, dst), where in sorted(edges.items()):
        if src != dst and RANK[dst] > RANK[src]:
            found.append(f"upward include {src} -> {dst}: " + "; ".join(where))
    cycle = same_layer_cycle(edges)
    if cycle:
        found.append("cycle " + " -> ".join(cycle))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    edges = scan(os.path.abspath(root))
    print_table(edges)
    problems = faults(edges)
    for p in problems:
        print("check_layers: " + p, file=sys.stderr)
    if problems:
        return 1
    print("check_layers: every include points to its own or a lower layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
