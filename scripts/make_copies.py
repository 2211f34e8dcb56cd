"""Builds the copies set: photographs and copies of some of them.

    make_copies.py SKIMAGE_DIR OPENCV_DIR DEST_DIR

Every photograph of ORIGINALS gets one copy per kind of KINDS, made with
Pillow the way people make copies; the photographs of OTHERS get none and
stand for the unrelated pictures of a collection. DEST_DIR/../groups.csv
lists every file with its group (the original's name, or "" for the
unrelated ones) and its kind ("original", a kind name, or "other").
Deterministic: the same set on every machine.
"""
import csv
import os
import random
import sys

from PIL import Image, ImageDraw, ImageEnhance, ImageFilter, ImageFont, ImageOps

# (package, file). Left out: test patterns, tiny images, and one of each
# stereo, sequence or edited pair (their twin is a near-duplicate by nature).
ORIGINALS = [
    ("skimage", "astronaut.png"), ("skimage", "camera.png"), ("skimage", "chelsea.png"),
    ("skimage", "coffee.png"), ("skimage", "coins.png"), ("skimage", "hubble_deep_field.jpg"),
    ("skimage", "moon.png"), ("skimage", "motorcycle_left.png"), ("skimage", "retina.jpg"),
    ("skimage", "rocket.jpg"), ("skimage", "ihc.png"), ("skimage", "cell.png"),
    ("opencv", "aero1.jpg"), ("opencv", "baboon.jpg"), ("opencv", "building.jpg"), ("opencv", "butterfly.jpg"),
    ("opencv", "fruits.jpg"), ("opencv", "home.jpg"), ("opencv", "leuvenA.jpg"), ("opencv", "messi5.jpg"),
    ("opencv", "squirrel_cls.jpg"), ("opencv", "starry_night.jpg"), ("opencv", "graf1.png"),
    ("opencv", "aloeL.jpg"), ("opencv", "rubberwhale1.png"), ("opencv", "smarties.png"), ("opencv", "apple.jpg"),
    ("opencv", "board.jpg"),
]
OTHERS = [
    ("skimage", "brick.png"), ("skimage", "grass.png"), ("skimage", "gravel.png"), ("skimage", "page.png"),
    ("skimage", "text.png"), ("skimage", "color.png"), ("skimage", "horse.png"), ("skimage", "clock_motion.png"),
    ("skimage", "logo.png"), ("opencv", "orange.jpg"), ("opencv", "basketball1.png"), ("opencv", "chicky_512.png"),
    ("opencv", "HappyFish.jpg"), ("opencv", "box_in_scene.png"), ("opencv", "ela_original.jpg"),
    ("opencv", "sudoku.png"), ("opencv", "licenseplate_motion.jpg"), ("opencv", "text_defocus.jpg"),
    ("opencv", "pic2.png"),
]

WORDS = ["holiday", "2019", "best", "friends", "forever", "sale", "look", "at", "this", "photo", "copyright",
         "all", "rights", "reserved", "summer", "trip"]


def jpeg(quality):
    return lambda img, rng: (img, quality)


def scaled(factor):
    def make(img, rng):
        w, h = img.size
        return img.resize((max(1, round(w * factor)), max(1, round(h * factor))), Image.BICUBIC), 90
    return make


def border_crop(fraction):
    """Cuts `fraction` of the width and of the height away, split unevenly
    between the two borders of each axis (people rarely crop centred)."""
    def make(img, rng):
        w, h = img.size
        cut_w, cut_h = w * fraction, h * fraction
        left, top = cut_w * rng.uniform(0.2, 0.8), cut_h * rng.uniform(0.2, 0.8)
        box = (round(left), round(top), round(left + w - cut_w), round(top + h - cut_h))
        return img.crop(box), 90
    return make


def enhanced(enhancer, factor):
    return lambda img, rng: (enhancer(img).enhance(factor), 90)


def rotated(degrees):
    return lambda img, rng: (img.rotate(degrees, resample=Image.BICUBIC), 90)


def blurred(img, rng):
    radius = max(img.size) / 256  # 2 pixels on a 512-pixel photo
    return img.filter(ImageFilter.GaussianBlur(radius)), 90


def gray(img, rng):
    return img.convert("L"), 90


def mirrored(img, rng):
    return ImageOps.mirror(img), 90


def shade(img, level):
    return level if img.mode == "L" else (level, level, level)


def text_band(img, rng):
    """A dark band with white words across the lower part, 14% of the height."""
    w, h = img.size
    band_h = max(8, round(h * 0.14))
    top = round(h * rng.uniform(0.7, 0.82))
    out = img.copy()
    draw = ImageDraw.Draw(out)
    draw.rectangle((0, top, w, top + band_h), fill=shade(img, 20))
    line = " ".join(rng.choice(WORDS) for _ in range(8))
    font = ImageFont.load_default()
    label = Image.new("L", (draw.textlength(line, font=font).__ceil__() + 4, 14), 0)
    ImageDraw.Draw(label).text((2, 1), line, fill=255, font=font)
    scale = band_h * 0.7 / label.height
    label = label.resize((max(1, round(label.width * scale)), max(1, round(label.height * scale))), Image.BICUBIC)
    out.paste(shade(img, 255), (round(w * 0.03), top + round(band_h * 0.15)), label)
    return out, 90


KINDS = [
    ("jpeg30", jpeg(30)), ("jpeg50", jpeg(50)), ("jpeg75", jpeg(75)),
    ("scale50", scaled(0.5)), ("scale25", scaled(0.25)),
    ("crop10", border_crop(0.10)), ("crop20", border_crop(0.20)),
    ("contrast30", enhanced(ImageEnhance.Contrast, 1.3)), ("bright20", enhanced(ImageEnhance.Brightness, 1.2)),
    ("rotate3", rotated(3)), ("blur", blurred), ("gray", gray), ("text", text_band), ("mirror", mirrored),
]


def load(dirs, package, name):
    img = Image.open(os.path.join(dirs[package], name))
    img.load()
    if img.mode not in ("RGB", "L"):
        img = img.convert("RGB")
    return img


def save_original(img, dest, name):
    path = os.path.join(dest, name)
    img.save(path, quality=95) if name.endswith(".jpg") else img.save(path)
    return name


def main(skimage_dir, opencv_dir, dest):
    dirs = {"skimage": skimage_dir, "opencv": opencv_dir}
    os.makedirs(os.path.join(dest, "copies"), exist_ok=True)
    os.makedirs(os.path.join(dest, "others"), exist_ok=True)
    rows = []
    for index, (package, name) in enumerate(ORIGINALS):
        img = load(dirs, package, name)
        rows.append((save_original(img, dest, name), name, "original"))
        stem = os.path.splitext(name)[0]
        for kind_index, (kind, make) in enumerate(KINDS):
            rng = random.Random(index * 1000 + kind_index)
            copy, quality = make(img, rng)
            rel = os.path.join("copies", "%s_%s.jpg" % (stem, kind))
            copy.save(os.path.join(dest, rel), quality=quality)
            rows.append((rel, name, kind))
    for package, name in OTHERS:
        img = load(dirs, package, name)
        rows.append((save_original(img, os.path.join(dest, "others"), name) and os.path.join("others", name), "",
                     "other"))
    with open(os.path.join(os.path.dirname(os.path.abspath(dest)), "groups.csv"), "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["file", "group", "kind"])
        writer.writerows(rows)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
