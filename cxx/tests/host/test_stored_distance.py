"""A stored index knows its distance. Runs that search it (modes 3 and 4,
the search service) use it when the caller chose none and refuse another
one before any work, naming both; run mode 2, which builds the index anew,
keeps it unless the caller chose another; indexes of different distances
are not searched together."""
import os
import shutil
import struct
import unittest

import fixtures
from hostutil import HostTest, csv_file, read

METRICS = {0: "cosine", 1: "euclidean"}


def stored_metric(work):
    """The faiss metric in the header of a folder's nnf.index."""
    with open(os.path.join(work, "nnf.index"), "rb") as f:
        header = f.read(37)
    return METRICS[struct.unpack_from("<i", header, 33)[0]]


def values(path):
    return [float(row[-1]) for row in csv_file(path)[1:]]


class StoredDistance(HostTest):
    def setUp(self):
        super().setUp()
        self.originals = fixtures.write_scenes(self.path("train"), range(6))
        self.test = self.path("test")
        os.makedirs(self.test)
        self.copy = os.path.join(self.test, "copy2.png")
        shutil.copy(self.originals[2], self.copy)
        self.folders = {}
        for distance in ("euclidean", "cosine"):
            work = self.path(distance)
            self.run_mode(0, self.path("train"), work, "--distance", distance)
            self.folders[distance] = work
        self.store = self.path("store")
        self.run_mode(1, self.test, self.store)

    def run_mode(self, mode, input_dir, work, *options, status=0):
        result, out = self.run_host("run", input_dir, work, "--run-mode", mode, "--num-threads", 2, *options)
        self.assertEqual(result, status, out)
        return out

    def assert_euclidean_pairs(self, out, path, label):
        """Squared distances, the nearest pair (the copy, at 0) last, and
        the log says the pair files are read the other way round."""
        self.assertIn("was built with the euclidean distance: this run uses it", out, label)
        self.assertIn("Note: with the euclidean distance similarity.csv lists the pairs whose distance is above", out,
                      label)
        found = values(path)
        self.assertEqual(found[-1], 0.0, label)
        self.assertEqual(found, sorted(found, reverse=True), label)

    def test_searches_use_the_stored_distance_or_refuse_another(self):
        searches = {3: ("--test-dir", self.test), 4: ("--test-dir", self.store)}
        for mode, test in searches.items():
            with self.subTest("mode %d takes the stored distance" % mode):
                work = self.folders["euclidean"]
                out = self.run_mode(mode, "", work, *test, "--lower-threshold", 1)
                self.assert_euclidean_pairs(out, os.path.join(work, "outliers.csv"), "mode %d" % mode)
            for stored, asked in (("euclidean", "cosine"), ("cosine", "euclidean")):
                with self.subTest("mode %d, %s index, %s asked" % (mode, stored, asked)):
                    work = self.folders[stored]
                    before = read(os.path.join(work, "similarity.csv"))
                    out = self.run_mode(mode, "", work, *test, "--distance", asked, status=1)
                    self.assertIn("nnf.index was built with the %s distance and this run asks for %s" % (stored, asked),
                                  out)
                    self.assertEqual(read(os.path.join(work, "similarity.csv")), before)

        with self.subTest("search service"):
            work = self.folders["euclidean"]
            status, out = self.run_host("search", work, self.copy)
            self.assertEqual(status, 0, out)
            # The weakest pair is the nearest one, the copy's original.
            last = csv_file(os.path.join(work, "search_outliers.csv"))[-1]
            self.assertEqual(last, [self.copy, self.originals[2], "0.000000"])

    def test_mode2_keeps_the_stored_distance_unless_another_is_given(self):
        work = self.folders["euclidean"]
        out = self.run_mode(2, "", work, "--lower-threshold", 1)
        self.assertIn("Note: with the euclidean distance", out)
        self.assertEqual(stored_metric(work), "euclidean")
        out = self.run_mode(2, "", work, "--distance", "cosine")
        self.assertIn("this run builds it anew with the cosine distance", out)
        self.assertEqual(stored_metric(work), "cosine")

    def test_stored_runs_of_different_distances_are_not_searched_together(self):
        work = self.path("runs")
        for distance in ("euclidean", "cosine"):
            shutil.copytree(self.folders[distance], os.path.join(work, distance))
        options = ("--test-dir", self.test, "--kelp-param", "nnf_load_multiple=1")
        out = self.run_mode(3, "", work, *options, status=1)
        self.assertIn("was built with the euclidean distance and the index %s with cosine" %
                      os.path.join(work, "cosine", "nnf.index"), out)
        out = self.run_mode(3, "", work, *options, "--distance", "cosine", status=1)
        self.assertIn("%s was built with the euclidean distance and this run asks for cosine" %
                      os.path.join(work, "euclidean", "nnf.index"), out)
        self.assertFalse(os.path.exists(os.path.join(work, "similarity.csv")))


if __name__ == "__main__":
    unittest.main()
