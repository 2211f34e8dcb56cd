"""Generated image fixtures: photo-like scenes and their near-duplicates."""
import os

import numpy as np
from PIL import Image, ImageDraw, ImageEnhance


def scene(seed, width=320, height=240):
    """A smooth, textured colour scene with a few hard-edged shapes, like a
    photograph's objects: it differs clearly between seeds."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    img = np.zeros((height, width, 3), np.float32)
    for _ in range(6):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        r = rng.uniform(20, 120)
        colour = rng.uniform(0, 255, 3)
        blob = np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * r * r))
        img += blob[..., None] * colour
    fx, fy = rng.uniform(0.02, 0.1, 2)
    img += 30 * np.sin(x * fx + y * fy)[..., None]
    picture = Image.fromarray(np.clip(img, 0, 255).astype(np.uint8))
    draw = ImageDraw.Draw(picture)
    for _ in range(5):
        x0, y0 = rng.uniform(-0.2, 0.9) * width, rng.uniform(-0.2, 0.9) * height
        x1, y1 = x0 + rng.uniform(0.1, 0.4) * width, y0 + rng.uniform(0.1, 0.4) * height
        colour = tuple(int(c) for c in rng.integers(0, 256, 3))
        (draw.ellipse if rng.uniform() < 0.5 else draw.rectangle)((x0, y0, x1, y1), fill=colour)
    noisy = np.asarray(picture, np.float32) + rng.normal(0, 4, img.shape)
    return Image.fromarray(np.clip(noisy, 0, 255).astype(np.uint8))


def near_duplicates(img):
    """(tag, image, format) variants: half size, JPEG q40, brighter, border cropped."""
    w, h = img.size
    dx, dy = int(w * 0.05), int(h * 0.05)
    return [
        ("half", img.resize((w // 2, h // 2), Image.BICUBIC), "png"),
        ("q40", img, "jpg40"),
        ("bright", ImageEnhance.Brightness(img).enhance(1.15), "jpg"),
        ("crop", img.crop((dx, dy, w - dx, h - dy)), "png"),
    ]


def save(img, path_without_ext, kind):
    if kind == "png":
        path = path_without_ext + ".png"
        img.save(path)
    else:
        path = path_without_ext + ".jpg"
        img.save(path, quality=40 if kind == "jpg40" else 90)
    return path


def write_scenes(folder, seeds, prefix="scene"):
    """One PNG per seed; returns the paths."""
    os.makedirs(folder, exist_ok=True)
    return [save(scene(s), os.path.join(folder, "%s%02d" % (prefix, s)), "png") for s in seeds]


def write_twin(src_path, folder, tag_index, name=None):
    """Writes one near-duplicate of src_path into folder; returns its path."""
    os.makedirs(folder, exist_ok=True)
    img = Image.open(src_path).convert("RGB")
    tag, variant, kind = near_duplicates(img)[tag_index % 4]
    stem = name or os.path.splitext(os.path.basename(src_path))[0] + "_" + tag
    return save(variant, os.path.join(folder, stem), kind)


def write_corrupt(path):
    with open(path, "wb") as f:
        f.write(b"\xff\xd8\xff\xe0 this is not really a jpeg" * 4)
    return path
