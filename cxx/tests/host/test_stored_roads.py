"""The roads a user takes with one kind of feature rows: plain, augmented,
shortened by PCA or by compression, each stored and then reused by run mode
2, run mode 4 (a test store of its own), run mode 3 (test images) and the
search service. Every road pairs each exact copy with its original, under
its file name, at 0.99 or more. Shortening options where no rows are made
and stored are refused."""
import csv
import glob
import os
import shutil
import tarfile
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
    # Test rows are stored full length: mode 4 shortens them with the stored
    # transform (a PCA trained in another process would differ).
    "pca": {"images": ("--pca", 4), "test_store": (), 2: (), 4: ()},
    # The same group means in any run: the test store may be shortened too.
    "compress": {"images": ("--compress", 4), "test_store": ("--compress", 4), 2: (), 4: ()},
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

    def run_mode(self, mode, input_dir, work, *options, status=0):
        result, out = self.run_host("run", input_dir, work, "--run-mode", mode, "--num-threads", 2, *options)
        self.assertEqual(result, status, out)
        return out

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
        # A stored row as the query vector, of the stored length (d names it).
        listed = rows(os.path.join(work, "atrain_features.dat.csv"))
        length = os.path.getsize(os.path.join(work, "atrain_features.dat")) // (4 * len(listed))
        status, out = self.run_host("vector-search", work, "--row", 0, "--d", length, "--query-name", "q")
        self.assertEqual(status, 0, out)
        self.assert_pairs(os.path.join(work, "search.csv"), {"q": listed[0][1]}, kind + " vector-search")

    def test_every_kind_of_rows_on_every_road(self):
        roads = [self.road_mode0_then_mode2, self.road_mode1_then_mode4, self.road_mode0_then_mode3,
                 self.road_mode0_then_search]
        for kind, options in KINDS.items():
            for road in roads:
                with self.subTest(kind=kind, road=road.__name__):
                    road(kind, options)


    def test_augmented_stores_analysed_together_are_searched(self):
        # Mode 2 over two augmented stores of one folder: the list naming the
        # index's rows keeps every copy's row, so the service reads it whole.
        work, other = self.path("merged"), self.path("other")
        self.run_mode(1, self.train, work, *AUGMENTED)
        self.run_mode(1, self.test, other, *AUGMENTED)
        for ext in (".dat", ".dat.csv"):
            shutil.copy(os.path.join(other, "atrain_features" + ext), os.path.join(work, "b_features" + ext))
        self.run_mode(2, "", work)
        query = self.path("query.png")
        shutil.copy(self.originals[1], query)
        status, out = self.run_host("search", work, query)
        self.assertEqual(status, 0, out)
        self.assert_pairs(os.path.join(work, "search.csv"), {query: self.originals[1]}, "merged augmented search")

    def test_new_rows_replace_the_stored_transform(self):
        # Full-length rows stored over PCA rows: the PCA goes with the old
        # rows, and mode 2 reads the new ones as they are.
        work = self.path("replaced")
        self.run_mode(1, self.train, work, "--pca", 4)
        self.assertTrue(os.path.exists(os.path.join(work, "atrain_features.transform")))
        both = self.path("both")
        shutil.copytree(self.train, both)
        shutil.copy(self.originals[1], os.path.join(both, "copy1.png"))
        self.run_mode(1, both, work)
        self.assertFalse(os.path.exists(os.path.join(work, "atrain_features.transform")))
        self.run_mode(2, "", work)
        self.assert_pairs(os.path.join(work, "similarity.csv"),
                          {os.path.join(both, "copy1.png"): os.path.join(both, "scene01.png")}, "replaced rows")

    def test_shortening_options_where_no_rows_are_stored_are_refused(self):
        pca = self.path("pca")
        self.run_mode(0, self.train, pca, "--pca", 4)
        plain = self.path("plain")
        self.run_mode(1, self.train, plain)
        other_pca = self.path("other_pca")  # a PCA learnt from other rows
        both = self.path("both")
        shutil.copytree(self.train, both)
        shutil.copytree(self.test, os.path.join(both, "test"))
        self.run_mode(1, both, other_pca, "--pca", 4)
        kmeans_pca = self.path("kmeans_pca")
        self.run_mode(5, self.train, kmeans_pca, "--pca", 4, "--num-clusters", 2, "--k", 1)
        made = "shortens feature rows where they are made and stored (run modes 0, 1 and 5)"
        cases = [
            ("another length", (2, "", pca, "--pca", 8), made + "; run mode 2 shortens its rows as the stored ones "
             "were (pca=4 (4 values of 576))"),
            ("none stored", (4, "", plain, "--test-dir", plain, "--compress", 2), made),
            ("run mode 7", (7, "", pca, "--pca", 4), "pca=4 " + made + "; run mode 7 does nothing with it"),
        ]
        # A test store shortened by a PCA of the same length learnt from other
        # rows: the two transforms read alike, so the message says how they differ.
        other_rows = ("the test features in %s are pca=4 (4 values of 576) as the stored ones, but the two "
                      "transforms were learnt from different rows; store the test features without pca and "
                      "run_compress" % other_pca)
        cases += [("mode %d, a test store of another PCA" % mode, (mode, "", work, "--test-dir", other_pca), other_rows)
                  for mode, work in ((2, pca), (4, pca), (6, kmeans_pca))]
        for label, (mode, input_dir, work, *options), message in cases:
            with self.subTest(label):
                self.assertIn(message, self.run_mode(mode, input_dir, work, *options, status=1))

    def test_a_stored_pca_index_searches_full_length_test_stores(self):
        work, store = self.path("pca_index"), self.path("full_store")
        self.run_mode(0, self.train, work, "--pca", 4)
        self.run_mode(1, self.test, store)
        self.run_mode(4, "", work, "--test-dir", store, "--d", 4)  # d: the stored length will do
        self.assert_pairs(os.path.join(work, "similarity.csv"), self.copies, "pca mode 4 with its index")

    def test_kmeans_of_shortened_rows(self):
        work, store = self.path("kmeans"), self.path("kmeans_test")
        self.run_mode(5, self.train, work, "--pca", 4, "--num-clusters", 2, "--k", 1)
        self.run_mode(1, self.test, store)
        nearest = {row[1]: row[2:] for row in rows(os.path.join(work, "kmeans_assignments.csv"))}
        self.run_mode(6, "", work, "--test-dir", store, "--k", 1)
        assigned = rows(os.path.join(work, "kmeans_assignments.csv"))
        self.assertEqual(sorted(row[1] for row in assigned), sorted(self.copies))
        # Each copy, shortened by the stored transform, lies where its original lies.
        for row in assigned:
            cluster, distance = nearest[self.copies[row[1]]]
            self.assertEqual(row[2], cluster, row)
            self.assertAlmostEqual(float(row[3]), float(distance), places=4, msg=row)


    def archive_list(self, name, images):
        archive = self.path(name + ".tar")
        with tarfile.open(archive, "w") as tar:
            for image in images:
                tar.add(image, arcname=os.path.basename(image))
        listing = self.path(name + ".csv")
        with open(listing, "w") as f:
            f.write("filename\n%s\n" % archive)
        return listing

    def test_archives_are_shortened_as_images_and_share_their_folder_transform(self):
        # Compressed archive rows are the compressed rows of the same images.
        work, images = self.path("archives_compress"), self.path("images_compress")
        self.run_mode(1, self.archive_list("a", self.originals[:3]), work, "--compress", 4)
        self.run_mode(1, self.path("train"), images, "--compress", 4, "--num-images", 3)
        with open(glob.glob(os.path.join(work, "atrain_*a.tar*features.dat"))[0], "rb") as f:
            archived = f.read()
        with open(os.path.join(images, "atrain_features.dat"), "rb") as f:
            stored = f.read()
        row = 144 * 4
        self.assertEqual(sorted(archived[i:i + row] for i in range(0, len(archived), row)),
                         sorted(stored[i:i + row] for i in range(0, len(stored), row)))

        # An archive added to a PCA folder is projected by the folder's own
        # transform: a copy in it meets its original in the first archive.
        work = self.path("archives_pca")
        self.run_mode(1, self.archive_list("first", self.originals), work, "--pca", 4)
        transform = os.path.join(work, "atrain_features.transform")
        with open(transform, "rb") as f:
            learnt = f.read()
        self.run_mode(1, self.archive_list("second", list(self.copies)[:1] + [self.originals[1]]), work, "--pca", 4)
        with open(transform, "rb") as f:
            self.assertEqual(f.read(), learnt)
        self.run_mode(2, "", work)
        pairs = {(row[0], row[1]): float(row[2]) for row in rows(os.path.join(work, "similarity.csv"))}
        copy = [pair for pair in pairs if os.path.basename(pair[0]) == "copy0.png" and
                os.path.basename(pair[1]) == "scene00.png"]
        self.assertTrue(copy, pairs)
        self.assertGreaterEqual(pairs[copy[0]], 0.99)
        out = self.run_mode(1, self.archive_list("third", self.originals), work, "--pca", 3, status=1)
        self.assertIn("add archives with the same options, or use another work folder", out)


if __name__ == "__main__":
    unittest.main()
