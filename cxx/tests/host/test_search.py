"""The query service through the host: an image decoded by the host, and a
stored or given feature vector, against a work folder of a mode-0 run."""
import array
import csv
import os

import fixtures
from hostutil import HostTest


def rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))


class SearchService(HostTest):
    def setUp(self):
        super().setUp()
        self.originals = fixtures.write_scenes(self.path("train"), range(6))
        self.twins = [fixtures.write_twin(self.originals[i], self.path("twins"), i) for i in range(4)]
        self.work = self.path("work")
        status, out = self.run_host("run", self.path("train"), self.work, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        self.names = [row[1] for row in rows(os.path.join(self.work, "atrain_features.dat.csv"))[1:]]

    def results(self):
        return rows(os.path.join(self.work, "search.csv"))

    def assertSelfMatch(self, row, query, name):
        """A stored vector against itself: similarity 1 up to float32
        rounding of the inner product ("1.000000" or "0.999999")."""
        self.assertEqual(row[:2], [query, name])
        self.assertGreaterEqual(float(row[2]), 0.999999)

    def test_each_stored_image_and_each_twin_finds_its_original_first(self):
        for image in self.originals:
            status, out = self.run_host("search", self.work, image, "--query-name", "q.jpg")
            self.assertEqual(status, 0, out)
            self.assertEqual(self.results()[0], ["from", "to", "distance"])
            self.assertSelfMatch(self.results()[1], "q.jpg", image)
        for i, twin in enumerate(self.twins):
            status, out = self.run_host("search", self.work, twin)
            self.assertEqual(status, 0, out)
            first = self.results()[1]
            self.assertEqual(first[:2], [twin, self.originals[i]])
            self.assertGreater(float(first[2]), 0.85)

    def test_vector_forms(self):
        for row, name in enumerate(self.names):
            status, out = self.run_host("vector-search", self.work, "--row", row)
            self.assertEqual(status, 0, out)
            self.assertEqual(self.results()[0], ["from", "to", "distance"])
            self.assertSelfMatch(self.results()[1], "query", name)

        short = self.path("short.f32")
        with open(os.path.join(self.work, "atrain_features.dat"), "rb") as f:
            row = array.array("f", f.read(576 * 4))
        with open(short, "wb") as f:
            f.write(row[:575].tobytes())
        status, out = self.run_host("vector-search", self.work, "--vector", short)
        self.assertEqual(status, 1, out)
        self.assertIn("Failed with wrong vector length, got 575 expected 576", out)

        whole = self.path("whole.f32")
        with open(whole, "wb") as f:
            f.write(row.tobytes())
        status, out = self.run_host("vector-search", self.work, "--vector", whole, "--query-name", "v")
        self.assertEqual(status, 0, out)
        self.assertSelfMatch(self.results()[1], "v", self.names[0])

    def test_refusals(self):
        # Refused before the work folder is taken: the log goes to the
        # current folder.
        status, out = self.run_host("search", self.work, self.originals[0], "--k", 1, cwd=self.tmp)
        self.assertEqual(status, 1, out)
        self.assertIn("Error: k (results per query) 1 is out of range: k allowed values are 2 and above", out)
        # A host that resizes to another size than the model's input.
        status, out = self.run_host("search", self.work, self.originals[0], "--size", 200)
        self.assertEqual(status, 1, out)
        self.assertIn("Failed with wrong size, got size 120000 minimal image size is 224x224x3", out)
        status, out = self.run_host("search", self.path("nowhere"), self.originals[0], cwd=self.tmp)
        self.assertEqual(status, 1, out)
        self.assertIn("is not a directory", out)
