"""Text recognition through the host: the stand-in paddleocr of
tests/stand_ins first on PATH, its text lines as crops and rows of
atrain_crops.csv, and the failures of a missing or failing tool."""
import csv
import json
import os
import tarfile
import unittest

import fixtures
from hostutil import REPO, HostTest, read

STAND_INS = os.path.join(REPO, "cxx", "tests", "stand_ins")
HEADER = ["index", "filename", "crop_filename", "x1", "y1", "x2", "y2", "x3", "y3", "x4", "y4", "confidence",
          "label"]
# The stand-in's text lines as rows: corners truncated, confidence "%f".
LINES = [(["10", "20", "110", "20", "110", "50", "10", "50"], "0.980000", "Hello, world"),
         (["12", "60", "150", "60", "150", "90", "12", "90"], "0.876543", 'say "hi" (it\'s) [ok], *'),
         (["20", "95", "120", "95", "120", "118", "20", "118"], "0.500000", "Grüße, 東京"),
         (["130", "20", "300", "20", "300", "50", "130", "50"], "0.700000", "two\nlines")]


def running(pid):
    """The process exists and has not ended (an ended one may stay a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def csv_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


class TextRecognition(HostTest):
    def setUp(self):
        super().setUp()
        self.input = self.path("in")
        self.work = self.path("work")
        os.makedirs(self.input)
        scene = fixtures.scene(1)
        # A name a shell would run: quotes, ";" and $(...).
        names = ["plain.png", "b notext.png", "$(touch pwned); 'q' \"d\".png"]
        self.images = [os.path.join(self.input, n) for n in names]
        for p in self.images:
            scene.save(p, format="PNG")
        self.calls = self.path("paddleocr.log")

    def run_ocr(self, *options, env=None, input_dir=None):
        full_env = {"PATH": STAND_INS + os.pathsep + os.environ.get("PATH", ""), "PADDLEOCR_STANDIN_LOG": self.calls}
        full_env.update(env or {})
        return self.run_host("run", input_dir or self.input, self.work, "--run-mode", 1, "--bounding-box", "ocr",
                             *options, env=full_env)

    def crop_rows(self):
        rows = csv_rows(os.path.join(self.work, "atrain_crops.csv"))
        self.assertEqual(rows[0], HEADER)
        return rows[1:]

    def test_rows_crops_and_arguments(self):
        status, out = self.run_ocr("--save-crops", "--ocr-lang", "en")
        self.assertEqual(status, 0, out)
        self.assertIn("Finished OCR on 3 images", out)
        self.assertIn("Skipped 1 images", out)
        rows = self.crop_rows()
        self.assertEqual(sorted(int(r[0]) for r in rows), list(range(8)))
        expected = sorted((p,) + tuple(c) + (conf, text) for p in (self.images[0], self.images[2])
                          for c, conf, text in LINES)
        self.assertEqual(sorted((r[1],) + tuple(r[3:]) for r in rows), expected)
        for r in rows:
            self.assertTrue(r[2].startswith(os.path.join(self.work, "crops") + "/"), r)
            self.assertTrue(os.path.isfile(r[2]), r)
        # One call per image, the path as one argument, nothing run by a shell.
        with open(self.calls, encoding="utf-8") as f:
            calls = sorted(json.loads(line) for line in f)
        self.assertEqual(calls, sorted(["--image_dir", p, "--lang=en"] for p in self.images))
        for folder in (self.tmp, self.input, self.work):
            self.assertFalse(os.path.exists(os.path.join(folder, "pwned")), folder)
        self.assertEqual(read(os.path.join(self.work, "atrain_crops.bad.csv")).splitlines()[1:], [])

    def test_min_label_len_and_listed_crops(self):
        # "Hello, world" has 12 bytes, "Grüße, 東京" 15.
        status, out = self.run_ocr("--save-crops", "--ocr-min-label-len", 13, "--ocr-no-crop", 1)
        self.assertEqual(status, 0, out)
        rows = self.crop_rows()
        self.assertEqual(sorted(r[-1] for r in rows), sorted([LINES[1][2], LINES[2][2]] * 2))
        for r in rows:
            self.assertFalse(os.path.exists(r[2]), r)
        self.assertFalse(any(files for _, _, files in os.walk(os.path.join(self.work, "crops"))))

    def test_the_tool_sees_only_its_standard_descriptors(self):
        # The run's lists (bad files, crops, thumbnails) are open for writing
        # while the tool runs; two workers write crops meanwhile.
        fds = self.path("fds.jsonl")
        status, out = self.run_ocr("--save-crops", "--save-thumbnails", "--num-threads", 2,
                                   env={"PADDLEOCR_STANDIN_FDS": fds})
        self.assertEqual(status, 0, out)
        with open(fds, encoding="utf-8") as f:
            seen = [json.loads(line) for line in f]
        self.assertEqual(seen, [[]] * len(self.images))

    def test_missing_or_failing_tool_fails_each_image(self):
        status, out = self.run_ocr("--save-crops", env={"TARNLOW_PADDLEOCR_PATH": self.path("nowhere", "paddleocr")})
        self.assertEqual(status, 1, out)
        self.assertEqual(out.count("could not be started"), 3, out)
        # A failed run puts no list in place; its messages name every image.
        for image in self.images:
            self.assertIn(image, out)
        self.assertFalse(os.path.exists(os.path.join(self.work, "atrain_crops.bad.csv")))
        self.assertFalse(os.path.exists(os.path.join(self.work, "atrain_crops.csv")))
        self.assertIn("could not be started", read(os.path.join(self.work, "error.msg")))
        self.assertIn("Error: failed OCR on all 3 images, nothing was stored\n", out)

        os.rename(self.images[1], os.path.join(self.input, "b crash.png"))
        status, out = self.run_ocr("--save-crops")
        self.assertEqual(status, 0, out)
        self.assertIn("paddleocr ended with status 1, its last words:", out)
        self.assertIn("RuntimeError: cannot read %s\n" % os.path.join(self.input, "b crash.png"), out)
        self.assertIn("Finished OCR on 2 images", out)
        self.assertIn("Failed OCR on 1 images, listed in %s\n" % os.path.join(self.work, "atrain_crops.bad.csv"), out)
        bad = read(os.path.join(self.work, "atrain_crops.bad.csv")).splitlines()[1:]
        self.assertEqual(len(bad), 1)
        self.assertIn("b crash.png", bad[0])
        self.assertEqual(len(self.crop_rows()), 8)

    def test_a_tool_that_never_ends_fails_its_image_within_the_deadline(self):
        # Only images whose tool never ends: none of them can finish in time
        # on however busy a machine. One that writes without end is stopped
        # at the tools' output limit, with the default deadline of half an
        # hour that it cannot reach first.
        for name, options, why in (("a hang.png", ("--kelp-param", "max_tool_seconds=2"),
                                    "did not finish within 2 seconds (max_tool_seconds) and was stopped"),
                                   ("b spew.png", (), "wrote more than 64 MiB on its output and was stopped")):
            with self.subTest(name):
                stuck = self.path("stuck_" + name[0])
                os.makedirs(stuck)
                fixtures.scene(2).save(os.path.join(stuck, name), format="PNG")
                status, out = self.run_ocr("--save-crops", *options, input_dir=stuck)
                self.assertEqual(status, 1, out)  # nothing recognised, every image failed: no list is put in place
                self.assertFalse(os.path.exists(os.path.join(self.work, "atrain_crops.bad.csv")))
                self.assertIn("Error: text recognition of %s failed: paddleocr %s" % (os.path.join(stuck, name), why),
                              out)

    def test_a_tool_that_leaves_a_child_holding_its_output_is_answered_when_it_ends(self):
        fixtures.scene(2).save(os.path.join(self.input, "c orphan.png"), format="PNG")
        status, out = self.run_ocr("--save-crops")  # the default deadline, half an hour
        self.assertEqual(status, 0, out)
        self.assertIn("Finished OCR on 4 images", out)
        self.assertEqual(len([r for r in self.crop_rows() if r[1].endswith("c orphan.png")]), 4)
        with open(self.calls + ".orphans") as f:
            for pid in f.read().split():
                self.assertFalse(running(int(pid)), pid)

    def test_images_of_archives_are_counted_not_the_archives(self):
        # The count is of the images the tool read: one archive of five
        # images, one of them without text, and one of two.
        listing = self.path("archives.csv")
        with open(listing, "w") as f:
            f.write("filename\n")
            for name, members in (("five", ["a.png", "b notext.png", "c.png", "d.png", "e.png"]),
                                  ("two", ["f.png", "g.png"])):
                archive = self.path(name + ".tar")
                with tarfile.open(archive, "w") as tar:
                    for member in members:
                        image = self.path(name + "-" + member)
                        fixtures.scene(1).save(image, format="PNG")
                        tar.add(image, arcname=member)
                f.write(archive + "\n")
        status, out = self.run_ocr("--save-crops", input_dir=listing)
        self.assertEqual(status, 0, out)
        self.assertIn("Finished OCR on 7 images\n", out)
        self.assertIn("Skipped 1 images\n", out)
        self.assertEqual(len(self.crop_rows()), 6 * len(LINES))

    def test_refused_settings(self):
        cases = [(("--save-crops", "--ocr-lang", "en;touch x"), "tarnlow_ocr_lang=en;touch x is not a language"),
                 ((), "set save_crops=1")]
        for options, message in cases:
            with self.subTest(options=options):
                status, out = self.run_ocr(*options)
                self.assertEqual(status, 1, out)
                self.assertIn(message, out)
                self.assertFalse(os.path.exists(self.calls))


if __name__ == "__main__":
    unittest.main()
