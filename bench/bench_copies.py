#!/usr/bin/python3
"""Precision and recall of the built-in model on copies people make.

    bench/bench_copies.py [--set copies|calibration] [--part tuning|heldout]
                          [--model PATH --d N] [--features DAT] [--keep WORK_DIR]

Prepares the set once (copies: scripts/make_copies.sh, sample photographs of
Debian packages, copies of 28 of them in 14 kinds, 19 unrelated ones;
calibration: scripts/make_calibration.sh, about 1,000 real photographs of
Debian packages split by package into a tuning and a held-out part, 40 of
each part with copies in the same 14 kinds), computes the features of the
set (or of one part) with a features-only run through the host (or reads a
stored features file of the same images), and prints, at the library's
default threshold 0.85 and at the threshold of the best F1 score:
  - per kind: how many copies score at least the threshold with their original;
  - overall: precision and recall over all pairs of images, a pair being
    true when both images belong to one photograph's group (copy to copy
    included), and the recall of the copy-to-original pairs alone;
the highest cosine of any false pair, the lowest of any true pair, how many
cosines are negative, and the ten most alike pairs of unrelated images.
Goal: precision >= 0.99 and recall of the copies >= 0.97 at 0.85, every
kind >= 90 %, no unrelated pair at 0.85 or more.
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_THRESHOLD = 0.85


def read_groups(path, part=None):
    """The rows of groups.csv (of one part, with file names relative to it)."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    if part:
        rows = [dict(r, file=os.path.relpath(r["file"], part),
                     group=r["group"] and os.path.relpath(r["group"], part)) for r in rows if r["part"] == part]
    return rows


def read_features(dat, d):
    with open(dat + ".csv", newline="", encoding="utf-8", errors="surrogateescape") as f:
        names = [row[1] for row in list(csv.reader(f))[1:]]
    vectors = np.fromfile(dat, dtype=np.float32).reshape(-1, d)
    if len(vectors) != len(names):
        raise SystemExit("%s: %d rows for %d names" % (dat, len(vectors), len(names)))
    return names, vectors


def run_features(images, work, model, d):
    cmd = ["/usr/bin/python3", os.path.join(REPO, "host", "tarnlow.py"), "run", images, work, "--run-mode", "1",
           "--d", str(d)]
    if model:
        cmd += ["--model", model]
    result = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if result != 0:
        raise SystemExit("features run failed with result %d (see %s/error.msg)" % (result, work))
    return os.path.join(work, "atrain_features.dat")


def cosines(names, vectors, images, groups):
    """The cosine matrix in the order of groups.csv (rows of failed images are zero)."""
    where = {os.path.relpath(os.path.join(images, n) if not os.path.isabs(n) else n, images): i
             for i, n in enumerate(names)}
    where.update({os.path.relpath(n, images): i for i, n in enumerate(names)})
    rows = np.zeros((len(groups), vectors.shape[1]), np.float64)
    for i, g in enumerate(groups):
        j = where.get(g["file"])
        if j is not None:
            rows[i] = vectors[j]
        else:
            print("no features for %s" % g["file"])
    lengths = np.linalg.norm(rows, axis=1)
    unit = rows / np.where(lengths > 0, lengths, 1)[:, None]
    return unit @ unit.T


def evaluate(sim, groups, threshold):
    """Per-kind hits and overall precision and recall at threshold."""
    group = np.array([g["group"] or "#%d" % i for i, g in enumerate(groups)])
    same = group[:, None] == group[None, :]
    upper = np.triu(np.ones_like(same), 1)
    found = (sim >= threshold) & upper
    truth = same & upper
    hits = np.count_nonzero(found & truth)
    precision = hits / max(1, np.count_nonzero(found))
    recall = hits / max(1, np.count_nonzero(truth))
    original = {g["group"]: i for i, g in enumerate(groups) if g["kind"] == "original"}
    kinds = {}
    for i, g in enumerate(groups):
        if g["kind"] not in ("original", "other"):
            hit, total = kinds.get(g["kind"], (0, 0))
            kinds[g["kind"]] = (hit + int(sim[i, original[g["group"]]] >= threshold), total + 1)
    return precision, recall, kinds


def best_f1_threshold(sim, groups):
    best = (-1.0, DEFAULT_THRESHOLD)
    for t in np.arange(0.50, 0.995, 0.005):
        p, r, _ = evaluate(sim, groups, t)
        f1 = 2 * p * r / (p + r) if p + r else 0.0
        if f1 > best[0] + 1e-12:
            best = (f1, float(t))
    return best[1]


def report(sim, groups, threshold, label):
    p, r, kinds = evaluate(sim, groups, threshold)
    copies = sum(h for h, _ in kinds.values()) / sum(n for _, n in kinds.values())
    print("threshold %.3f (%s): precision %.3f  recall %.3f (all pairs of a group), %.3f (copy to original)" %
          (threshold, label, p, r, copies))
    print("  " + "  ".join("%s %d/%d" % (k, h, n) for k, (h, n) in kinds.items()))
    return p, r, kinds


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--set", choices=("copies", "calibration"), default="copies", help="image set (default copies)")
    p.add_argument("--part", choices=("tuning", "heldout"), help="part of the calibration set (default both)")
    p.add_argument("--model", default="", help="model file (default: the built-in model)")
    p.add_argument("--d", type=int, default=576, help="feature length")
    p.add_argument("--features", help="stored features file of the same images (skips the run)")
    p.add_argument("--keep", help="work folder to keep (default: a temporary one)")
    p.add_argument("--thresholds", default="", help="more thresholds to report, such as 0.8,0.9")
    args = p.parse_args()

    if args.set == "copies":
        subprocess.run([os.path.join(REPO, "scripts", "make_copies.sh")], check=True)
        top = os.path.join(REPO, "copies")
    else:
        subprocess.run([os.path.join(REPO, "scripts", "make_calibration.sh")], check=True)
        top = os.path.join(REPO, "calib")
    images = os.path.join(top, "images", args.part or "")
    groups = read_groups(os.path.join(top, "groups.csv"), args.part)
    work = args.keep or tempfile.mkdtemp(prefix="tarnlow_copies_")
    try:
        dat = args.features or run_features(images, work, args.model, args.d)
        names, vectors = read_features(dat, args.d)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    sim = cosines(names, vectors, images, groups)
    group = np.array([g["group"] or "#%d" % i for i, g in enumerate(groups)])
    same = group[:, None] == group[None, :]
    upper = np.triu(np.ones_like(same), 1)
    originals = sum(g["kind"] == "original" for g in groups)
    print("%d images: %d photographs with %d copies each, %d unrelated; %d true pairs of %d" %
          (len(groups), originals, len(set(g["kind"] for g in groups)) - 2, len(groups) - originals * 15,
           np.count_nonzero(same & upper), np.count_nonzero(upper)))
    p85, r85, kinds = report(sim, groups, DEFAULT_THRESHOLD, "the default")
    report(sim, groups, best_f1_threshold(sim, groups), "best F1")
    for threshold in filter(None, args.thresholds.split(",")):
        report(sim, groups, float(threshold), "asked for")
    false_pairs = np.where(upper & ~same, sim, -np.inf)
    true_pairs = sim[upper & same]
    print("highest false pair %.3f, lowest true pair %.3f, negative cosines %d" %
          (false_pairs.max(), true_pairs.min(), np.count_nonzero(sim[upper] < 0)))
    print("most alike unrelated pairs:")
    for flat in np.argsort(false_pairs, axis=None)[::-1][:10]:
        a, b = np.unravel_index(flat, sim.shape)
        print("  %.3f  %s  %s" % (sim[a, b], groups[a]["file"], groups[b]["file"]))
    weakest = min(h / n for h, n in kinds.values())
    copies = sum(h for h, _ in kinds.values()) / sum(n for _, n in kinds.values())
    met = p85 >= 0.99 and copies >= 0.97 and weakest >= 0.9 and false_pairs.max() < DEFAULT_THRESHOLD
    print("goal: precision >= 0.99, copies found >= 0.97, every kind >= 90 %%, no unrelated pair >= 0.85: %s" %
          ("met" if met else "not met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
