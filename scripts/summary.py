"""Prints where a run's outputs are and a short summary of them.

    summary.py WORK_DIR
"""
import csv
import os
import sys

SHOWN_GROUPS = 5   # groups listed by name
SHOWN_NAMES = 6    # names listed per group


def rows(path):
    if not os.path.exists(path):
        return None
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


def distinct_pairs(similar):
    """Unordered pairs of different files: similarity.csv lists each pair
    once from each side."""
    return {frozenset(row[:2]) for row in similar if len(row) >= 2 and row[0] != row[1]}


def groups_of(pairs):
    """Files linked by the pairs, largest group first."""
    parent = {}

    def root(x):
        parent.setdefault(x, x)
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for a, b in (tuple(p) for p in pairs):
        parent[root(a)] = root(b)
    groups = {}
    for name in parent:
        groups.setdefault(root(name), []).append(name)
    return sorted((sorted(g) for g in groups.values()), key=lambda g: (-len(g), g))


def shown_names(group, base):
    names = [os.path.relpath(n, base) if base else n for n in group[:SHOWN_NAMES]]
    more = len(group) - SHOWN_NAMES
    return ", ".join(names) + (", ... (%d more)" % more if more > 0 else "")


def print_groups(groups):
    try:
        base = os.path.commonpath([n for g in groups for n in g])
    except ValueError:  # absolute and relative names, or none
        base = ""
    if base:
        print("    (names under %s)" % base)
    for g in groups[:SHOWN_GROUPS]:
        print("    %s" % shown_names(g, base))
    if len(groups) > SHOWN_GROUPS:
        print("    ... (%d more groups)" % (len(groups) - SHOWN_GROUPS))


def main(work):
    print("outputs in %s" % os.path.abspath(work))
    names = rows(os.path.join(work, "atrain_features.dat.csv"))
    bad = rows(os.path.join(work, "atrain_features.bad.csv"))
    similar = rows(os.path.join(work, "similarity.csv"))
    components = rows(os.path.join(work, "component_info.csv"))
    if names is not None:
        print("  images with features: %d" % len(names))
    if bad is not None:
        print("  bad files:            %d" % len(bad))
    if similar is not None:
        pairs = distinct_pairs(similar)
        groups = groups_of(pairs)
        print("  near-duplicate pairs: %d in %d groups (similarity.csv)" % (len(pairs), len(groups)))
        print_groups(groups)
    if components is not None:
        print("  components:           %d (component_info.csv)" % len(components))


if __name__ == "__main__":
    main(sys.argv[1])
