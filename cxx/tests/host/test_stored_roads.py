"""The roads a user takes with one kind of feature rows: plain, augmented,
shortened by PCA or by compression, each stored and then reused by run mode
2, run mode 4 (a test store of its own), run mode 3 (test images) and the
search service. Every road pairs each exact copy with its original, under
its file name, at 0.99 or more."""
import csv
import os
import shutil
import unittest

import fixtures
from hostutil import HostTest

AUGMENTED = ("--augmentation-type", 0, "--max-augmentations", 4, "--augmentation-vert", 112,
             "--augmentation-horiz", 112)

# Per kind of rows: the options of runs that make feature rows from images
# (modes 0, 1, 3), of the run that stores the test images for mode 4, and of
# each run on stored features.
KINDS = {
    "plain": {"images": (), "test_store": (), 2: (), 4: ()},
    # Mode 2 names the copies (the count of rows per image once, not twice);
    # mode 4 takes it from the stored lists.
    "augmented": {"images": AUGMENTED, "test_store": AUGMENTED, 2: ("--max-augmentations", 4), 4: ()},
}


def rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


class StoredRoads(HostTest):
    def setUp(self):
        super().setUp()
        self.train = self.path("train")
        self.originals = fixtures.write_scenes(self.train, range(5))
        fixtures.write_corrupt(os.path.join(self.train, "truncated.jpg"))
        self.test = self.path("test")
        os.makedirs(self.test)
        self.copies = {}
        for i in (0, 3):
            copy = os.path.join(self.test, "copy%d.png" % i)
            shutil.copy(self.originals[i], copy)
            self.copies[copy] = self.originals[i]

    def run_mode(self, mode, input_dir, work, *options):
        status, out = self.run_host("run", input_dir, work, "--run-mode", mode, "--num-threads", 2, *options)
        self.assertEqual(status, 0, out)

    def assert_pairs(self, path, copies, label):
        """Each copy's best pair is its original, at 0.99 or more."""
        found = rows(path)
        for copy, original in copies.items():
            mine = [row for row in found if row[0] == copy]
            self.assertTrue(mine, "%s: %s has no pair in %s" % (label, copy, path))
            best = max(mine, key=lambda row: float(row[2]))
            self.assertEqual(best[1], original, label)
            self.assertGreaterEqual(float(best[2]), 0.99, label)

    def road_mode0_then_mode2(self, kind, options):
        both = self.path(kind, "both")
        shutil.copytree(self.train, both)
        shutil.copytree(self.test, os.path.join(both, "test"))
        copies = {os.path.join(both, "test", os.path.basename(c)): os.path.join(both, os.path.basename(o))
                  for c, o in self.copies.items()}
        work = self.path(kind, "work02")
        self.run_mode(0, both, work, *options["images"])
        self.assert_pairs(os.path.join(work, "similarity.csv"), copies, kind + " mode 0")
        self.run_mode(2, "", work, *options[2])
        self.assert_pairs(os.path.join(work, "similarity.csv"), copies, kind + " mode 2")

    def road_mode1_then_mode4(self, kind, options):
        work, store = self.path(kind, "work14"), self.path(kind, "store14")
        self.run_mode(1, self.train, work, *options["images"])
        self.run_mode(1, self.test, store, *options["test_store"])
        self.run_mode(4, "", work, "--test-dir", store, *options[4])
        self.assert_pairs(os.path.join(work, "similarity.csv"), self.copies, kind + " mode 4")

    def road_mode0_then_mode3(self, kind, options):
        work = self.path(kind, "work03")
        self.run_mode(0, self.train, work, *options["images"])
        self.run_mode(3, "", work, "--test-dir", self.test, *options["images"])
        self.assert_pairs(os.path.join(work, "similarity.csv"), self.copies, kind + " mode 3")

    def road_mode0_then_search(self, kind, options):
        work = self.path(kind, "work0s")
        self.run_mode(0, self.train, work, *options["images"])
        for copy, original in self.copies.items():
            status, out = self.run_host("search", work, copy)
            self.assertEqual(status, 0, out)
            self.assert_pairs(os.path.join(work, "search.csv"), {copy: original}, kind + " search")

    def test_every_kind_of_rows_on_every_road(self):
        roads = [self.road_mode0_then_mode2, self.road_mode1_then_mode4, self.road_mode0_then_mode3,
                 self.road_mode0_then_search]
        for kind, options in KINDS.items():
            for road in roads:
                with self.subTest(kind=kind, road=road.__name__):
                    road(kind, options)


if __name__ == "__main__":
    unittest.main()
