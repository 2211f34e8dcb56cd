"""Generated image fixtures: photo-like scenes and their near-duplicates."""
import os
import struct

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


def _gif_literal_codes(indices):
    """LZW data of 8-bit indices coding each one as a literal, with a clear
    code before every 254 of them so that codes stay 9 bits wide."""
    clear, end = 256, 257
    codes = []
    for i in range(0, len(indices), 254):
        codes.append(clear)
        codes.extend(indices[i:i + 254])
    codes.append(end)
    out, bits, count = bytearray(), 0, 0
    for code in codes:
        bits |= code << count
        count += 9
        while count >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        out.append(bits)
    return bytes(out)


def gif_bytes(screen, frames, colours=None, table_bits=8):
    """A GIF built field by field, for what encoders rarely write. `frames`:
    dicts with "box" (left, top, width, height), "indices" (row-major), and
    optionally "colours" (a local table), "transparency" (an index) and
    "interlace"; `colours`: the global table (none without)."""
    def table(entries, bits):
        data = b"".join(bytes(c) for c in entries)
        return data + bytes(3 * (1 << bits) - len(data))

    flags = 0x80 | (table_bits - 1) if colours is not None else 0
    out = bytearray(b"GIF89a" + struct.pack("<HHBBB", screen[0], screen[1], flags, 0, 0))
    if colours is not None:
        out += table(colours, table_bits)
    for f in frames:
        if f.get("transparency") is not None:
            out += bytes((0x21, 0xF9, 4, 1, 0, 0, f["transparency"], 0))
        left, top, width, height = f["box"]
        local = 0x80 | 7 if f.get("colours") is not None else 0
        rows = [list(f["indices"][y * width:(y + 1) * width]) for y in range(height)]
        if f.get("interlace"):
            local |= 0x40
            rows = [rows[y] for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(start, height, step)]
        out += b"\x2c" + struct.pack("<HHHHB", left, top, width, height, local)
        if f.get("colours") is not None:
            out += table(f["colours"], 8)
        data = _gif_literal_codes([i for row in rows for i in row])
        out += b"\x08" + b"".join(bytes((len(data[i:i + 255]),)) + data[i:i + 255] for i in range(0, len(data), 255))
        out += b"\x00"
    return bytes(out + b";")
