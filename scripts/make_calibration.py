"""Builds the calibration set: real photographs of Debian packages, split by
package into a tuning part and a held-out part, with copies of some of them.

    make_calibration.py --packages           (the packages to fetch, one a line)
    make_calibration.py EXTRACTED DEST_DIR

EXTRACTED holds each package of SOURCES extracted into a folder of its name.
Only folders and files that hold photographs are taken (no drawings,
renders, screenshots or textures); images smaller than MIN_SIDE are left
out, larger ones are scaled down to LONG_SIDE and stored as JPEG quality 95
in DEST_DIR/PART/PACKAGE/. The same picture shipped twice (two sizes, two
packages, two activities of one package) is one original: a pair whose
small grayscale thumbnails, whole or centre square, correlate at least
SAME_PICTURE is a duplicate and the larger image is kept. In each part
COPIED originals, taken from the part's packages in turn, get one copy of
each kind of make_copies.py (DEST_DIR/PART/copies/); the rest are
distractors. DEST_DIR/../groups.csv lists every file (relative to DEST_DIR)
with its group (the original's file, or "" for a distractor), its kind
("original", a kind name, or "other"), its part and its package.
Deterministic: the same set on every machine with the same packages.
"""
import csv
import fnmatch
import glob
import io
import os
import random
import struct
import sys
import zlib
from multiprocessing import Pool

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_copies import KINDS  # noqa: E402

Image.MAX_IMAGE_PIXELS = None
MIN_SIDE = 150
LONG_SIDE = 1920
SAME_PICTURE = 0.97
COPIED = 40
GCOMPRIS = "usr/share/gcompris-qt/rcc/"

# (package, part, patterns of files in the package, one_per_folder). A
# pattern "X.rcc:Y" is pattern Y inside the Qt resource file X. With
# one_per_folder, every folder is one picture at several sizes: its largest
# file is kept, named after the folder.
SOURCES = [
    ("gcompris-qt-data", "heldout", [GCOMPRIS + name + ".rcc:*/resource/*" for name in (
        "categorization", "explore_monuments", "explore_world_animals", "explore_farm_animals",
        "explore_world_music", "leftright", "erase")], False),
    ("kphotoalbum", "heldout", ["usr/share/kphotoalbum/demo/[a-p]*.jpg", "usr/share/kphotoalbum/demo/[r-z]*.jpg"],
     False),
    ("lomiri-wallpapers-16.04", "heldout", ["usr/share/backgrounds/" + name for name in (
        "Picture_1A_by_freespace.jpg", "Picture_0B_by_freespace.jpg", "Wine_by_Jakkub_Mede.jpg",
        "greentock_by_Peter_Nerlich.jpg", "seeding_by_Clements_Engelhardt.jpg", "aitzgorri_by_Aitzol_Berasategi.jpg",
        "Dragonfly_by_Bolly.jpg", "friends_by_Aitzol_Berasategi.jpg", "sunset_by_Aitzol_Berasategi.jpg",
        "picosdeeuropa_by_Aitzol_Berasategi.jpg", "Bridge_by_Sander_Klootwijk.jpg")], False),
    ("lomiri-wallpapers-20.04", "heldout", ["usr/share/backgrounds/Fossa_by_Jasper_Roks.jpg",
                                            "usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg"], False),
    ("ukui-wallpapers", "heldout", ["usr/share/backgrounds/" + name for name in (
        "2004default.jpg", "firstgeneration.jpg", "the-mouse.jpg", "rhythm.jpg", "string.jpg", "goldfish.png")],
     False),
    ("palapeli-data", "heldout", ["usr/share/palapeli/collection/*.jpg"], False),
    ("python3-sklearn", "heldout", ["usr/lib/python3/dist-packages/sklearn/datasets/images/*.jpg"], False),
    ("python-matplotlib-data", "heldout", ["usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"], False),
    ("stellarium-data", "tuning", ["usr/share/stellarium/nebulae/default/*.png"], False),
    ("plasma-workspace-wallpapers", "tuning", ["usr/share/wallpapers/%s/contents/images/*" % name for name in (
        "Autumn", "BytheWater", "DarkestHour", "EveningGlow", "FallenLeaf", "Kite", "MilkyWay", "OneStandsOut",
        "Path", "summer_1am")], True),
    ("mate-backgrounds", "tuning", ["usr/share/backgrounds/mate/nature/*.jpg"], False),
    ("kalzium-data", "tuning", ["usr/share/kalzium/data/toolpics/*.jpg"], False),
    ("tuxpaint-data", "tuning", ["usr/share/tuxpaint/templates/*.jpg"], False),
    ("tuxpaint-stamps-default", "tuning", ["usr/share/tuxpaint/stamps/" + name + "/*.png" for name in (
        "animals/birds", "animals/mammals", "animals/mammals/*", "food/fruit", "food/vegetables", "plants/flowers")],
     False),
    ("gramps", "tuning", ["usr/share/doc/gramps/example/gramps/*.jpg"], False),
    ("scribus-template", "tuning", ["usr/share/scribus/templates/*/" + name for name in (
        "pizza.jpg", "teriyaki.jpg", "moon.jpg", "halfmoon.jpg", "nature.jpg", "sunset.jpg", "kites-bw.png")], False),
]


def read_rcc(path):
    """The files of a Qt resource file as {path inside: bytes}."""
    with open(path, "rb") as f:
        b = f.read()
    if b[:4] != b"qres":
        raise ValueError("%s is not a Qt resource file" % path)
    version, tree, data, names = struct.unpack(">IIII", b[4:20])
    node = 22 if version >= 2 else 14
    files = {}

    def name(offset):
        n, = struct.unpack(">H", b[names + offset:names + offset + 2])
        return b[names + offset + 6:names + offset + 6 + 2 * n].decode("utf-16-be")

    def walk(index, prefix):
        p = tree + index * node
        name_offset, flags = struct.unpack(">IH", b[p:p + 6])
        here = prefix + "/" + name(name_offset) if index else ""
        if flags & 2:  # a folder
            count, first = struct.unpack(">II", b[p + 6:p + 14])
            for child in range(first, first + count):
                walk(child, here)
            return
        offset, = struct.unpack(">I", b[p + 10:p + 14])
        size, = struct.unpack(">I", b[data + offset:data + offset + 4])
        blob = b[data + offset + 4:data + offset + 4 + size]
        if flags & 1:  # zlib, after the uncompressed size
            blob = zlib.decompress(blob[4:])
        elif flags & 4:  # zstd: none of the photographs here
            return
        files[here.lstrip("/")] = blob

    walk(0, "")
    return files


def candidates(root, package, patterns, one_per_folder):
    """(name, loader) of every file that a pattern matches; the loader
    returns the path or the bytes."""
    found = []
    base = os.path.join(root, package)
    for pattern in patterns:
        if ".rcc:" in pattern:
            rcc, inside = pattern.split(":", 1)
            for key, blob in sorted(read_rcc(os.path.join(base, rcc)).items()):
                if fnmatch.fnmatch(key, inside) and key.lower().endswith((".jpg", ".jpeg", ".png", ".webp")):
                    found.append((os.path.basename(key), blob))
            continue
        paths = sorted(p for p in glob.glob(os.path.join(base, pattern)) if os.path.isfile(p))
        if one_per_folder and paths:
            largest = max(paths, key=lambda p: (os.path.getsize(p), p))
            name = os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(largest))))
            found.append((name + os.path.splitext(largest)[1], largest))
        else:
            found.extend((os.path.basename(p), p) for p in paths)
    return found


def open_image(source):
    img = Image.open(io.BytesIO(source) if isinstance(source, bytes) else source)
    img.load()
    if img.mode in ("RGBA", "LA", "PA") or (img.mode == "P" and "transparency" in img.info):
        rgba = img.convert("RGBA")
        flat = Image.new("RGB", rgba.size, (255, 255, 255))
        flat.paste(rgba, mask=rgba.split()[3])
        return flat
    return img if img.mode in ("RGB", "L") else img.convert("RGB")


def signature(img):
    """Unit thumbnails of the whole picture and of its centre square, for
    the duplicate check."""
    gray = img.convert("L")
    w, h = gray.size
    side = min(w, h)
    square = gray.crop(((w - side) // 2, (h - side) // 2, (w - side) // 2 + side, (h - side) // 2 + side))
    out = []
    for part in (gray, square):
        v = np.asarray(part.resize((64, 64), Image.BOX), np.float64).ravel()
        v = v - v.mean()
        out.append(v / max(np.linalg.norm(v), 1e-9))
    return np.concatenate(out)


def prepare(job):
    """Loads, checks and scales one candidate: (key, image, signature, pixels) or None."""
    key, source = job
    try:
        img = open_image(source)
    except Exception as e:  # a broken file of a package is left out
        sys.stderr.write("skipped %s: %s\n" % (key[2], e))
        return None
    if min(img.size) < MIN_SIDE:
        return None
    pixels = img.size[0] * img.size[1]
    if max(img.size) > LONG_SIDE:
        scale = LONG_SIDE / max(img.size)
        img = img.resize((round(img.size[0] * scale), round(img.size[1] * scale)), Image.LANCZOS)
    return key, img, signature(img), pixels


def deduplicate(items):
    """Keeps one image of every picture: the largest (then the first).
    Returns the kept indices and (dropped, kept instead, score) triples."""
    order = sorted(range(len(items)), key=lambda i: -items[i][3])
    signatures = np.array([items[i][2] for i in order])
    half = signatures.shape[1] // 2
    scores = np.maximum(signatures[:, :half] @ signatures[:, :half].T, signatures[:, half:] @ signatures[:, half:].T)
    kept, dropped = [], []
    for rank, i in enumerate(order):
        if kept:
            best = max(kept, key=lambda k: scores[rank, k])
            if scores[rank, best] >= SAME_PICTURE:
                dropped.append((items[i][0], items[order[best]][0], scores[rank, best]))
                continue
        kept.append(rank)
    return sorted(order[k] for k in kept), dropped


def unique_names(names):
    """Makes file stems unique within a package by numbering repeats."""
    seen, out = {}, []
    for n in names:
        stem = os.path.splitext(n)[0]
        seen[stem] = seen.get(stem, 0) + 1
        out.append(stem if seen[stem] == 1 else "%s_%d" % (stem, seen[stem]))
    return out


def pick_copied(originals):
    """COPIED originals of one part, taken from its packages in turn."""
    by_package = {}
    for o in originals:
        by_package.setdefault(o["package"], []).append(o)
    rng = random.Random(34)
    queues = []
    for package in sorted(by_package):
        queue = sorted(by_package[package], key=lambda o: o["file"])
        rng.shuffle(queue)
        queues.append(queue)
    picked = []
    while len(picked) < COPIED and any(queues):
        for queue in queues:
            if queue and len(picked) < COPIED:
                picked.append(queue.pop())
    return picked


def write_copies(job):
    index, original, dest = job
    img = Image.open(os.path.join(dest, original["file"]))
    img.load()
    rows = []
    stem = os.path.splitext(os.path.basename(original["file"]))[0]
    for kind_index, (kind, make) in enumerate(KINDS):
        rng = random.Random(index * 1000 + kind_index)
        copy, quality = make(img, rng)
        rel = os.path.join(original["part"], "copies", "%s__%s_%s.jpg" % (original["package"], stem, kind))
        copy.save(os.path.join(dest, rel), quality=quality)
        rows.append(dict(file=rel, group=original["file"], kind=kind, part=original["part"],
                         package=original["package"]))
    return rows


def build(extracted, dest):
    jobs = []
    for package, part, patterns, one_per_folder in SOURCES:
        found = candidates(extracted, package, patterns, one_per_folder)
        for name, source in zip(unique_names([n for n, _ in found]), (s for _, s in found)):
            jobs.append(((part, package, name), source))
    with Pool(4) as pool:
        items = [r for r in pool.map(prepare, jobs, chunksize=4) if r]
    kept, dropped = deduplicate(items)
    for (a, b, score) in dropped:
        print("same picture %.3f: %s/%s kept as %s/%s" % (score, a[1], a[2], b[1], b[2]))
    rows = []
    for i in kept:
        (part, package, name), img, _, _ = items[i]
        rel = os.path.join(part, package, name + ".jpg")
        os.makedirs(os.path.join(dest, os.path.dirname(rel)), exist_ok=True)
        img.save(os.path.join(dest, rel), quality=95)
        rows.append(dict(file=rel, group="", kind="other", part=part, package=package))
    copy_jobs = []
    for part in sorted(set(r["part"] for r in rows)):
        os.makedirs(os.path.join(dest, part, "copies"), exist_ok=True)
        for original in pick_copied([r for r in rows if r["part"] == part]):
            original.update(group=original["file"], kind="original")
            copy_jobs.append((len(copy_jobs), original, dest))
    with Pool(4) as pool:
        for copies in pool.map(write_copies, copy_jobs):
            rows.extend(copies)
    with open(os.path.join(os.path.dirname(os.path.abspath(dest)), "groups.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, ["file", "group", "kind", "part", "package"])
        writer.writeheader()
        writer.writerows(sorted(rows, key=lambda r: (r["part"], r["file"])))
    for part in sorted(set(r["part"] for r in rows)):
        mine = [r for r in rows if r["part"] == part]
        print("%s: %d photographs of %d packages, %d with copies, %d copies" % (
            part, sum(r["kind"] in ("original", "other") for r in mine), len(set(r["package"] for r in mine)),
            sum(r["kind"] == "original" for r in mine), sum(r["kind"] not in ("original", "other") for r in mine)))


def main(argv):
    if argv[1:] == ["--packages"]:
        print("\n".join(s[0] for s in SOURCES))
        return 0
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    build(argv[1], argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
