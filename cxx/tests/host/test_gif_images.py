"""GIF images through the host: the first frame is the image a Pillow-based
reader sees (Image.open(...).convert("RGB")), and a hostile GIF is a bad file."""
import io
import os
import random
import unittest

from PIL import Image

import fixtures
from hostutil import HostTest, csv_file, read


def frame_indices(seed, width, height):
    rng = random.Random(seed)
    # Blocks of one index, so that the model's resize keeps every colour.
    return [(x // 4 * 37 + y // 3 * 11 + rng.randrange(3)) % 256 for y in range(height) for x in range(width)]


def gif_cases():
    """(name, bytes) of GIFs written field by field, and by Pillow itself."""
    rng = random.Random(5)
    colours = [(rng.randrange(256), rng.randrange(256), rng.randrange(256)) for _ in range(256)]
    w, h = 48, 36
    full = {"box": (0, 0, w, h), "indices": frame_indices(1, w, h)}
    inner = {"box": (9, 7, w, h), "indices": frame_indices(2, w, h)}
    g = fixtures.gif_bytes
    cases = [
        ("full frame", g((w, h), [full], colours)),
        # Outside a smaller frame: the colour of index 0, or of the
        # transparent index; inside, that index shows its own colour.
        ("frame inside the screen", g((w + 20, h + 16), [inner], colours)),
        ("transparent index", g((w + 20, h + 16), [dict(inner, transparency=int(inner["indices"][5]))], colours)),
        # Pillow widens the canvas to a frame that reaches past the screen.
        ("frame past the screen", g((w, h), [inner], colours)),
        ("local colour table", g((w, h), [dict(full, colours=colours[::-1])], colours)),
        # Indices past a table of 4 colours, or without any table: their gray.
        ("short colour table", g((w, h), [full], colours[:4], table_bits=2)),
        ("no colour table", g((w, h), [full])),
        ("interlaced", g((w, h), [dict(full, interlace=True)], colours)),
        ("animated: the first frame", g((w, h), [full, {"box": (0, 0, w, h), "indices": frame_indices(3, w, h)}],
                                         colours)),
    ]
    frames = [fixtures.scene(s, 64, 48).quantize(64) for s in (7, 8)]
    saved = io.BytesIO()
    frames[0].save(saved, format="GIF", save_all=True, append_images=frames[1:], duration=100, loop=0)
    cases.append(("saved by Pillow", saved.getvalue()))
    return cases


class GifImages(HostTest):
    def write(self, folder, name, data):
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_first_frames_are_read_as_pillow_reads_them(self):
        # Each GIF beside a PNG of Pillow's reading of it: the two give the
        # same feature row and the same statistics.
        images = self.path("images")
        pairs = []
        for i, (name, data) in enumerate(gif_cases()):
            gif = self.write(images, "case%02d.gif" % i, data)
            png = os.path.join(images, "case%02d_pillow.png" % i)
            rgb = Image.open(gif).convert("RGB")
            # Its pixels alone: a transparent colour would go into the PNG.
            Image.frombytes("RGB", rgb.size, rgb.tobytes()).save(png)
            pairs.append((name, gif, png))
        work = self.path("work")
        status, out = self.run_host("run", images, work, "--run-mode", 1, "--kelp-param", "run_advanced_stats=1")
        self.assertEqual(status, 0, out)
        self.assertEqual(csv_file(os.path.join(work, "atrain_features.bad.csv"))[1:], [])
        names = [row[1] for row in csv_file(os.path.join(work, "atrain_features.dat.csv"))[1:]]
        with open(os.path.join(work, "atrain_features.dat"), "rb") as f:
            data = f.read()
        row = len(data) // len(names)
        features = {name: data[i * row:(i + 1) * row] for i, name in enumerate(names)}
        stats = csv_file(os.path.join(work, "atrain_stats.csv"))
        size_column = stats[0].index("file_size")
        measures = {r[1]: r[2:size_column] + r[size_column + 1:] for r in stats[1:]}
        for name, gif, png in pairs:
            with self.subTest(name):
                self.assertEqual(measures[gif], measures[png])
                self.assertEqual(features[gif], features[png])

    def test_hostile_gifs_are_bad_files(self):
        colours = [(i, 255 - i, i // 2) for i in range(256)]
        good = fixtures.gif_bytes((40, 30), [{"box": (0, 0, 40, 30), "indices": frame_indices(4, 40, 30)}], colours)
        table_end = 13 + 768  # the header and the global colour table
        no_frame = good[:table_end] + b";"
        half_data = fixtures.gif_bytes((40, 30), [{"box": (0, 0, 40, 30), "indices": frame_indices(4, 40, 15)}],
                                       colours)
        no_data = good[:table_end + 10] + b"\x08\x00;"  # the descriptor, then an empty data stream
        cases = [
            ("cut short", good[:len(good) // 2], "ERROR_CORRUPT_IMAGE"),
            ("cut in the header", good[:11], "ERROR_CORRUPT_IMAGE"),
            ("no frame", no_frame, "ERROR_CORRUPT_IMAGE"),
            ("data for half the frame", half_data, "ERROR_CORRUPT_IMAGE"),
            ("no data", no_data, "ERROR_CORRUPT_IMAGE"),
            ("an empty frame", fixtures.gif_bytes((40, 30), [{"box": (0, 0, 0, 0), "indices": []}], colours),
             "ERROR_CORRUPT_IMAGE"),
            # Screens and frames of up to 65535 x 65535 pixels, in a few bytes.
            ("a huge screen", fixtures.gif_bytes((65535, 65535), [{"box": (0, 0, 4, 4), "indices": [1] * 16}],
                                                 colours), "ERROR_IMAGE_TOO_LARGE"),
            ("a frame far past the screen",
             fixtures.gif_bytes((16, 16), [{"box": (60000, 60000, 4, 4), "indices": [1] * 16}], colours),
             "ERROR_IMAGE_TOO_LARGE"),
        ]
        images = self.path("hostile")
        paths = [self.write(images, "case%02d.gif" % i, data) for i, (_, data, _) in enumerate(cases)]
        kept = self.write(images, "good.gif", good)
        work = self.path("work")
        status, out = self.run_host("run", images, work, "--run-mode", 1)
        self.assertEqual(status, 0, out)
        bad = {row[1]: row[2] for row in csv_file(os.path.join(work, "atrain_features.bad.csv"))[1:]}
        for (name, _, code), path in zip(cases, paths):
            with self.subTest(name):
                self.assertEqual(bad.get(path), code)
        self.assertEqual([row[1] for row in csv_file(os.path.join(work, "atrain_features.dat.csv"))[1:]], [kept])

        # A frame past the screen beyond the declared header bytes: the
        # decoder itself refuses the canvas, before allocating it.
        far = fixtures.gif_bytes((16, 16), [{"box": (50000, 50000, 16, 16), "indices": [3] * 256}], colours)
        comment = b"\x21\xfe" + (b"\xff" + b"c" * 255) * 1100 + b"\x00"  # 275 KiB of comment
        late = far[:table_end] + comment + far[table_end:]
        path = self.write(self.path("late"), "late.gif", late)
        status, out = self.run_host("run", self.path("late"), self.path("work_late"), "--run-mode", 1)
        self.assertEqual(status, 1, out)  # no image stored: no list is put in place, the log holds its row
        log = read(os.path.join(self.path("work_late"), "error.msg"))
        self.assertIn("0,%s,ERROR_IMAGE_TOO_LARGE," % path, log)
        self.assertFalse(os.path.exists(os.path.join(self.path("work_late"), "atrain_features.bad.csv")))


if __name__ == "__main__":
    unittest.main()
