"""Prints where a run's outputs are and a short summary of them.

    summary.py WORK_DIR
"""
import csv
import os
import sys


def rows(path):
    if not os.path.exists(path):
        return None
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


def main(work):
    print("outputs in %s" % os.path.abspath(work))
    names = rows(os.path.join(work, "atrain_features.dat.csv"))
    bad = rows(os.path.join(work, "atrain_features.bad.csv"))
    pairs = rows(os.path.join(work, "similarity.csv"))
    components = rows(os.path.join(work, "component_info.csv"))
    if names is not None:
        print("  images with features: %d" % len(names))
    if bad is not None:
        print("  bad files:            %d" % len(bad))
    if pairs is not None:
        print("  near-duplicate pairs: %d (similarity.csv)" % len(pairs))
    if components is not None:
        print("  components:           %d (component_info.csv)" % len(components))


if __name__ == "__main__":
    main(sys.argv[1])
