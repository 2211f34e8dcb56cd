#!/usr/bin/python3
"""Precision and recall of the near-duplicate pairs on the planted demo set.

    bench/bench_demo_pairs.py [--threshold T] [--keep WORK_DIR]

Prepares the demo set (scripts/make_demo.sh), runs mode 0 with the built-in
model through the host, and compares the unordered pairs of similarity.csv
with the planted pairs of demo/truth.csv. Goal: both at least 0.95.
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pairs_of(path, root):
    found = set()
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        for row in list(csv.reader(f))[1:]:
            a, b = (os.path.relpath(p, root) for p in row[:2])
            if a != b:
                found.add(frozenset((a, b)))
    return found


def truth_of(path):
    with open(path, newline="") as f:
        return {frozenset(row) for row in list(csv.reader(f))[1:]}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--threshold", type=float, default=None, help="similarity threshold (host default if unset)")
    p.add_argument("--keep", help="work folder to keep (default: a temporary one)")
    args = p.parse_args()

    subprocess.run([os.path.join(REPO, "scripts", "make_demo.sh")], check=True)
    images = os.path.join(REPO, "demo", "images")
    work = args.keep or tempfile.mkdtemp(prefix="tarnlow_pairs_")
    cmd = ["/usr/bin/python3", os.path.join(REPO, "host", "tarnlow.py"), "run", images, work]
    if args.threshold is not None:
        cmd += ["--threshold", str(args.threshold)]
    result = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    try:
        if result != 0:
            print("run failed with result %d (see %s/error.msg)" % (result, work))
            return 1
        found = pairs_of(os.path.join(work, "similarity.csv"), images)
        truth = truth_of(os.path.join(REPO, "demo", "truth.csv"))
        hits = len(found & truth)
        precision = hits / len(found) if found else 0.0
        recall = hits / len(truth) if truth else 0.0
        print("planted pairs %d, reported pairs %d, correct %d" % (len(truth), len(found), hits))
        print("precision %.3f  recall %.3f  (goal: both >= 0.95)" % (precision, recall))
        for pair in sorted(tuple(sorted(x)) for x in found - truth):
            print("  unexpected: %s ~ %s" % pair)
        for pair in sorted(tuple(sorted(x)) for x in truth - found):
            print("  missed:     %s ~ %s" % pair)
        return 0
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
