"""Builds the demo folder from sample photographs.

    make_demo.py SAMPLES_DIR DEST_DIR

Writes DEST_DIR with the photographs (without their colour profiles), four
near-duplicates of some of them (half size, JPEG quality 40, brightness +15%,
5% border cropped), a few broken files, and DEST_DIR/../truth.csv listing
every planted pair ("a,b" as paths relative to DEST_DIR).
"""
import io
import itertools
import os
import sys

from PIL import Image, ImageEnhance

# Photographs of the sample set; the tiny test patterns are left out, and so
# is one image of each stereo or blurred pair (they are near-duplicates of
# their twin by nature and would blur the planted truth).
PHOTOS = [
    "astronaut.png", "brick.png", "camera.png", "cell.png", "chelsea.png", "coffee.png", "coins.png",
    "color.png", "grass.png", "gravel.png", "horse.png", "hubble_deep_field.jpg", "ihc.png", "logo.png",
    "moon.png", "motorcycle_left.png", "page.png", "retina.jpg", "rocket.jpg", "text.png",
]
PLANTED = ["astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg", "hubble_deep_field.jpg",
           "retina.jpg", "motorcycle_left.png", "camera.png", "coins.png", "moon.png"]


def variants(img):
    w, h = img.size
    rgb = img.convert("RGB")
    yield "half", img.resize((max(1, w // 2), max(1, h // 2)), Image.BICUBIC), "png"
    yield "q40", rgb, "jpg40"
    yield "bright", ImageEnhance.Brightness(rgb).enhance(1.15), "jpg"
    dx, dy = int(w * 0.05), int(h * 0.05)
    yield "crop", img.crop((dx, dy, w - dx, h - dy)), "png"


def save(img, path, kind):
    if kind == "png":
        img.save(path + ".png")
        return path + ".png"
    img.save(path + ".jpg", quality=40 if kind == "jpg40" else 90)
    return path + ".jpg"


def main(samples, dest):
    os.makedirs(os.path.join(dest, "planted"), exist_ok=True)
    os.makedirs(os.path.join(dest, "broken"), exist_ok=True)
    pairs = []
    for name in PHOTOS:
        img = Image.open(os.path.join(samples, name))
        img.load()
        # Some samples carry colour profiles that libpng warns about on every
        # read; the copies (and the variants made from them) go without.
        img.info.pop("icc_profile", None)
        img.save(os.path.join(dest, name))
        if name not in PLANTED:
            continue
        stem = os.path.splitext(name)[0]
        group = [name]
        for tag, variant, kind in variants(img):
            written = save(variant, os.path.join(dest, "planted", "%s_%s" % (stem, tag)), kind)
            group.append(os.path.relpath(written, dest))
        pairs.extend(itertools.combinations(group, 2))
    with open(os.path.join(samples, "truncated.jpg"), "rb") as f:
        truncated = f.read()
    with open(os.path.join(dest, "broken", "truncated.jpg"), "wb") as f:
        f.write(truncated)
    open(os.path.join(dest, "broken", "empty.jpg"), "wb").close()
    with open(os.path.join(dest, "broken", "not_an_image.png"), "wb") as f:
        f.write(b"this is not a picture\n" * 20)
    with open(os.path.join(os.path.dirname(os.path.abspath(dest)), "truth.csv"), "w") as f:
        f.write("a,b\n")
        for a, b in pairs:
            f.write("%s,%s\n" % (a, b))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
