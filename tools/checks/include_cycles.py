#!/usr/bin/env python3
"""Fails when the include graph of src/ and api/ has a cycle.

A module is a header with the source file of the same name beside it
(foo.h and foo.cpp are one module); an include from any file of a module
to a header of another module is an edge. A cycle is a set of modules that
reach each other; each found is printed with the edges that close it.

    python3 tools/checks/include_cycles.py [repository]
"""
import os
import re
import sys
from collections import defaultdict

ROOTS = ("src", "api")
SUFFIXES = (".h", ".hpp", ".inc", ".c", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def sources(repo):
    found = []
    for root in ROOTS:
        for folder, _, names in os.walk(os.path.join(repo, root)):
            found += [os.path.relpath(os.path.join(folder, n), repo) for n in names if n.endswith(SUFFIXES)]
    return sorted(found)


def module(path):
    return os.path.splitext(path)[0]


def include_graph(repo):
    files = sources(repo)
    known = set(files)
    edges = defaultdict(set)
    for path in files:
        with open(os.path.join(repo, path), errors="replace") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            # The includer's folder first, then each include root, as the
            # compiler looks.
            for candidate in [os.path.join(os.path.dirname(path), name)] + [os.path.join(r, name) for r in ROOTS]:
                candidate = os.path.normpath(candidate)
                if candidate in known:
                    if module(candidate) != module(path):
                        edges[module(path)].add(module(candidate))
                    break
    return {module(f) for f in files}, edges


def cycles(nodes, edges):
    """Strongly connected components of more than one module (Tarjan's
    algorithm without recursion)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = 0
    for start in sorted(nodes):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return found


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    nodes, edges = include_graph(repo)
    found = cycles(nodes, edges)
    for component in found:
        members = set(component)
        print("include cycle: " + " ".join(component))
        for a in component:
            for b in sorted(edges[a] & members):
                print("    %s -> %s" % (a, b))
    if found:
        print("%d include cycle(s) in %s" % (len(found), " and ".join(r + "/" for r in ROOTS)))
        return 1
    print("no include cycles in %d modules of %s" % (len(nodes), " and ".join(r + "/" for r in ROOTS)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
