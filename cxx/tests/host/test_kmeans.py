"""k-means (run modes 5 and 6) and the shortened stored rows (pca, compress),
end to end through the host on generated images."""
import csv
import os
import shutil
import tempfile
import unittest

import fixtures
from hostutil import HostTest, read


def csv_rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


def pairs(work):
    return {frozenset(row[:2]) for row in csv_rows(os.path.join(work, "similarity.csv")) if row[0] != row[1]}


class KmeansModes(HostTest):
    def run_mode(self, mode, input_dir, work, *options):
        return self.run_host("run", input_dir, work, "--run-mode", mode, "--num-threads", 2, *options)

    def test_mode5_clusters_and_mode6_reproduces_from_the_stored_centroids(self):
        images = fixtures.write_scenes(self.path("images"), range(9))
        work = self.path("work")
        status, out = self.run_mode(5, self.path("images"), work, "--num-clusters", 3, "--k", 1)
        self.assertEqual(status, 0, out)
        centroids = read(os.path.join(work, "kmeans_centroids.csv")).split("\r\n")
        self.assertEqual(centroids[-1], "")
        self.assertEqual([len(line.split(",")) for line in centroids[:-1]], [576] * 3)
        self.assertTrue(os.path.isfile(os.path.join(work, "kmeans.index")))
        assignments = csv_rows(os.path.join(work, "kmeans_assignments.csv"))
        self.assertEqual(sorted(row[1] for row in assignments), images)
        self.assertEqual({row[2] for row in assignments}, {"0", "1", "2"})
        self.assertIn("Computed kmeans 3 cluster assignments for 9 images", read(os.path.join(work, "error.msg")))

        # Mode 6: the folder's stored features as test features, assigned to
        # its stored centroids, give the same file.
        trained = read(os.path.join(work, "kmeans_assignments.csv"))
        os.remove(os.path.join(work, "kmeans_assignments.csv"))
        status, out = self.run_mode(6, "", work, "--test-dir", work, "--k", 1)
        self.assertEqual(status, 0, out)
        self.assertEqual(read(os.path.join(work, "kmeans_assignments.csv")), trained)

    def test_mode5_clusters_test_images_under_their_own_names(self):
        train = fixtures.write_scenes(self.path("train"), range(6))
        test = fixtures.write_scenes(self.path("test"), range(6, 9), prefix="probe")
        work = self.path("work")
        status, out = self.run_mode(5, self.path("train"), work, "--test-dir", self.path("test"),
                                    "--num-clusters", 2, "--k", 2)
        self.assertEqual(status, 0, out)
        rows = csv_rows(os.path.join(work, "kmeans_assignments.csv"))
        self.assertEqual(len(rows), 18)
        names = train + test
        for index, name, _, _ in rows:
            self.assertEqual(names[int(index)], name)

    def test_mode6_without_stored_centroids_fails_clearly(self):
        fixtures.write_scenes(self.path("images"), range(3))
        work = self.path("work")
        self.assertEqual(self.run_mode(1, self.path("images"), work)[0], 0)
        status, out = self.run_mode(6, "", work, "--test-dir", work)
        self.assertEqual(status, 1, out)
        self.assertIn("Failed to read index from file %s" % os.path.join(work, "kmeans.index"),
                      read(os.path.join(work, "error.msg")))

    def test_lengths_above_the_feature_length_are_refused_before_any_work(self):
        fixtures.write_scenes(self.path("images"), range(2))
        for option, value in [("--pca", 577), ("--compress", 600)]:
            with self.subTest(option):
                work = self.path("work" + option)
                status, out = self.run_mode(0, self.path("images"), work, option, value)
                self.assertEqual(status, 1, out)
                self.assertIn("Invalid value for encode. Must be 0 576", read(os.path.join(work, "error.msg")))
                self.assertFalse(os.path.exists(os.path.join(work, "atrain_features.dat")))


class ShortenedRows(HostTest):
    """PCA needs more rows than components: 70 scenes and 10 near-duplicates."""

    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix="tarnlow_host_rows_")
        cls.train = os.path.join(cls.data, "train")
        cls.originals = fixtures.write_scenes(cls.train, range(70))
        cls.twins_dir = os.path.join(cls.data, "twins")
        cls.twins = [fixtures.write_twin(cls.originals[i], cls.twins_dir, i) for i in range(0, 70, 7)]
        cls.planted = {frozenset((cls.originals[i], twin)) for i, twin in zip(range(0, 70, 7), cls.twins)}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.data, True)

    def run_with(self, *options):
        work = self.path("work_" + "_".join(str(o).strip("-") for o in options))
        status, out = self.run_host("run", self.train, work, "--test-dir", self.twins_dir, "--num-threads", 2,
                                    *options)
        self.assertEqual(status, 0, out)
        return work

    def stored_length(self, work):
        rows = len(csv_rows(os.path.join(work, "atrain_features.dat.csv")))
        self.assertEqual(rows, 70)
        return os.path.getsize(os.path.join(work, "atrain_features.dat")) // (4 * rows)

    def test_shortened_rows_find_the_same_planted_pairs(self):
        full = self.run_with()
        self.assertEqual(pairs(full) & self.planted, self.planted)
        for option, value, length in [("--pca", 64, 64), ("--compress", 2, 288), ("--compress", 5, 115)]:
            with self.subTest(option=option, value=value):
                work = self.run_with(option, value)
                self.assertEqual(self.stored_length(work), length)
                # The test rows were shortened with the train rows: every
                # planted twin is still found (recall 1.0).
                self.assertEqual(pairs(work) & self.planted, self.planted)

    def test_kmeans_over_pca_rows_and_their_stored_centroids(self):
        work = self.path("work")
        status, out = self.run_host("run", self.train, work, "--run-mode", 5, "--num-threads", 2, "--pca", 64,
                                    "--num-clusters", 5, "--k", 1)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.stored_length(work), 64)
        trained = read(os.path.join(work, "kmeans_assignments.csv"))
        self.assertEqual(len(trained.split("\r\n")), 72)  # header, 70 rows, ""
        status, out = self.run_host("run", "", work, "--run-mode", 6, "--test-dir", work, "--d", 64, "--k", 1)
        self.assertEqual(status, 0, out)
        self.assertEqual(read(os.path.join(work, "kmeans_assignments.csv")), trained)

    def test_test_images_are_shortened_by_the_stored_pca(self):
        work = self.path("work")
        status, out = self.run_host("run", self.train, work, "--num-threads", 2, "--pca", 64)
        self.assertEqual(status, 0, out)
        status, out = self.run_host("run", "", work, "--run-mode", 3, "--test-dir", self.twins_dir, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        self.assertEqual(pairs(work) & self.planted, self.planted)

    def test_features_only_run_stores_pca_rows(self):
        work = self.path("work")
        status, out = self.run_host("run", self.train, work, "--run-mode", 1, "--num-threads", 2, "--pca", 64)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.stored_length(work), 64)


if __name__ == "__main__":
    unittest.main()
