#!/usr/bin/python3
"""Resizes raw images with Pillow: the reference for the resize tests.

Usage: pillow_reference.py JOB_FILE
Each line of JOB_FILE holds tab-separated fields:
  source  target  kind(u8|f32)  rows  cols  channels  out_width  out_height  filter
Sources and targets are raw row-major interleaved samples. 3-channel 8-bit
images go through mode "RGB"; every other image is resized band by band in
mode "L" (8-bit) or "F" (float), so 4-channel images are not premultiplied.
"""
import sys

import numpy as np
from PIL import Image


def resize_band(band, mode, size, resample):
    return np.asarray(Image.fromarray(np.ascontiguousarray(band), mode).resize(size, resample))


def resize_job(fields):
    source, target, kind = fields[0], fields[1], fields[2]
    rows, cols, channels, width, height, resample = map(int, fields[3:9])
    dtype = np.uint8 if kind == "u8" else np.float32
    image = np.fromfile(source, dtype=dtype).reshape(rows, cols, channels)
    size = (width, height)
    if kind == "u8" and channels == 3:
        out = np.asarray(Image.fromarray(image, "RGB").resize(size, resample))
    else:
        mode = "L" if kind == "u8" else "F"
        out = np.stack([resize_band(image[:, :, c], mode, size, resample) for c in range(channels)], axis=2)
    np.ascontiguousarray(out, dtype=dtype).tofile(target)


def main():
    with open(sys.argv[1], encoding="utf-8") as jobs:
        for line in jobs:
            if line.strip():
                resize_job(line.rstrip("\n").split("\t"))


if __name__ == "__main__":
    main()
