"""Augmented runs through the host: several rows per image with their
windows in atrain_features.dat.csv, and the settings that are refused."""
import csv
import os
import unittest

import fixtures
from hostutil import HostTest, read

D = 576


def list_rows(work):
    with open(os.path.join(work, "atrain_features.dat.csv"), newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


class Augmentations(HostTest):
    def setUp(self):
        super().setUp()
        self.input = self.path("in")
        self.work = self.path("work")
        self.images = fixtures.write_scenes(self.input, range(4))
        broken = os.path.join(self.input, "zz_broken.jpg")
        fixtures.write_corrupt(broken)
        self.images += [broken, fixtures.write_twin(self.images[0], self.input, 0, name="zz_twin")]

    def run_aug(self, *options):
        return self.run_host("run", self.input, self.work, "--num-threads", 2, *options)

    def test_roll_stores_one_row_per_copy_with_its_window(self):
        status, out = self.run_aug("--augmentation-type", 0, "--max-augmentations", 4, "--augmentation-vert", 112,
                                   "--augmentation-horiz", 112)
        self.assertEqual(status, 0, out)
        rows = list_rows(self.work)
        self.assertEqual(rows[0], ["index", "filename", "x1", "y1", "x2", "y2"])
        windows = [["0", "0", "224", "224"], ["0", "112", "224", "336"], ["112", "0", "336", "224"],
                   ["112", "112", "336", "336"]]
        expected = [[str(p), name] + w for p, name in enumerate(self.images) if p != 4 for w in windows]
        self.assertEqual(rows[1:], expected)
        self.assertEqual(os.path.getsize(os.path.join(self.work, "atrain_features.dat")), 20 * D * 4)
        bad = read(os.path.join(self.work, "atrain_features.bad.csv")).splitlines()
        self.assertEqual(len(bad), 2)
        self.assertTrue(bad[1].startswith("4,"), bad)
        # The analysis joins images, not rows: one row per direction for the
        # planted pair, none for an image and its own copies.
        with open(os.path.join(self.work, "similarity.csv"), newline="", encoding="utf-8") as f:
            pairs = [tuple(r[:2]) for r in list(csv.reader(f))[1:]]
        self.assertEqual(sorted(pairs), sorted([(self.images[0], self.images[5]), (self.images[5], self.images[0])]))

    def test_patch_features_only(self):
        status, out = self.run_aug("--run-mode", 1, "--augmentation-type", 1, "--max-augmentations", 2,
                                   "--augmentation-vert", 200, "--augmentation-horiz", 96)
        self.assertEqual(status, 0, out)
        rows = list_rows(self.work)[1:]
        self.assertEqual([r[2:] for r in rows[:2]], [["0", "0", "224", "224"], ["0", "96", "224", "320"]])
        self.assertEqual(len(rows), 8)
        # The twin is half size: one window of 96 columns fits, not two.
        bad = read(os.path.join(self.work, "atrain_features.bad.csv"))
        self.assertIn("5,%s,ERROR_IMAGE_TOO_SMALL," % self.images[5], bad)

    def test_refused_settings_end_the_run_with_1(self):
        cases = [(("--augmentation-type", 0, "--max-augmentations", 2), "roll augmentation needs augmentation_vert"),
                 (("--kelp-param", "augmentation_type=2"), "augmentation_type=2 (face detection augmentation)"),
                 (("--max-augmentations", 3), "max_augmentations=3 needs augmentation_type=0 (roll)"),
                 (("--augmentation-type", 0, "--max-augmentations", 5, "--augmentation-vert", 112,
                   "--augmentation-horiz", 112), "fewer than max_augmentations=5")]
        for options, message in cases:
            with self.subTest(options=options):
                status, out = self.run_aug(*options)
                self.assertEqual(status, 1, out)
                self.assertIn(message, out)
                self.assertFalse(os.path.exists(os.path.join(self.work, "atrain_features.dat")))


if __name__ == "__main__":
    unittest.main()
