"""The numbers by which outputs name images when a stored run is reused. An
image keeps the number of its stored row (the `index` column of its
features list: its place in the listing of the run that stored it, failed
files counted): run mode 2 writes the files mode 0 wrote over the same
store, byte for byte, and rows by index (store_int=1) of the runs that
search a stored run (modes 3 and 4, the search service) name the image the
list gives that number."""
import csv
import os
import shutil
import unittest

import fixtures
from hostutil import HostTest

STORE_INT = "store_int=1"


def rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


def data(path):
    with open(path, "rb") as f:
        return f.read()


def numbered_names(list_path):
    """A features list's images by their number (augmented copies once)."""
    return {int(row[0]): row[1] for row in rows(list_path)}


class StoredNumbers(HostTest):
    def setUp(self):
        super().setUp()
        # A failed file listed first and one among the images, and an exact
        # copy of two images: every later image has a number above its row.
        self.images = self.path("images")
        self.originals = fixtures.write_scenes(self.images, range(6), prefix="img")
        fixtures.write_corrupt(os.path.join(self.images, "aaa_broken.jpg"))
        fixtures.write_corrupt(os.path.join(self.images, "img02_broken.jpg"))
        for i in (0, 4):
            shutil.copy(self.originals[i], os.path.join(self.images, "img%02d_copy.png" % i))

    def run_mode(self, mode, input_dir, work, *options, status=0):
        result, out = self.run_host("run", input_dir, work, "--run-mode", mode, "--num-threads", 2, *options)
        self.assertEqual(result, status, out)
        return out

    def test_mode2_writes_the_files_of_mode0(self):
        outputs = ["similarity.csv", "outliers.csv", "connected_components.csv", "component_info.csv"]
        augmented = ("--augmentation-type", 0, "--max-augmentations", 4, "--augmentation-vert", 112,
                     "--augmentation-horiz", 112)
        cases = [
            ("names", (), (), outputs),
            ("numbers", ("--kelp-param", STORE_INT), (), outputs),
            ("tree", ("--kelp-param", STORE_INT, "--run-tree"), (), outputs + ["atrain_tree.csv"]),
            ("hierarchical", ("--kelp-param", STORE_INT, "--run-hierarchical", "--hierarchical-threshold", 0), (),
             outputs + ["similarity_hierarchical_0.960000.csv", "connected_components_hierarchical_0.960000.csv"]),
            ("augmented", ("--kelp-param", STORE_INT, "--k", 40), augmented, outputs),
        ]
        for label, options, images_only, files in cases:
            with self.subTest(label):
                work = self.path("work_" + label)
                self.run_mode(0, self.images, work, *options, *images_only)
                written = {name: data(os.path.join(work, name)) for name in files}
                self.run_mode(2, "", work, *options)
                for name in files:
                    self.assertEqual(data(os.path.join(work, name)), written[name], name)
        # The numbers are those of the list: a copy's pair names its original.
        names = numbered_names(os.path.join(self.path("work_numbers"), "atrain_features.dat.csv"))
        pairs = {(names[int(a)], names[int(b)]) for a, b, _ in rows(self.path("work_numbers", "similarity.csv"))}
        self.assertIn((os.path.join(self.images, "img00_copy.png"), self.originals[0]), pairs)
        self.assertIn((self.originals[4], os.path.join(self.images, "img04_copy.png")), pairs)

    def assert_numbers_name_images(self, by_name, by_number, names, label):
        """Rows by index and by name of the same run agree row for row
        through `names` (number -> name)."""
        self.assertEqual(len(by_name), len(by_number), label)
        for named, numbered in zip(by_name, by_number):
            self.assertEqual([names.get(int(numbered[0]), numbered[0]), names[int(numbered[1])], numbered[2]],
                             named, label)

    def test_runs_searching_a_stored_run_number_its_images_as_its_list(self):
        work = self.path("work")
        self.run_mode(0, self.images, work)
        names = numbered_names(os.path.join(work, "atrain_features.dat.csv"))
        span = max(names) + 1
        # Test images: a copy, a failed file and an original's twin.
        test = self.path("test")
        os.makedirs(test)
        shutil.copy(self.originals[3], os.path.join(test, "a_copy3.png"))
        fixtures.write_corrupt(os.path.join(test, "b_broken.jpg"))
        fixtures.write_twin(self.originals[5], test, 1, name="c_twin5")
        store = self.path("test_store")
        self.run_mode(1, test, store)
        test_names = {span + number: name for number, name in
                      numbered_names(os.path.join(store, "atrain_features.dat.csv")).items()}

        runs = {
            "mode 3": ((3, "", work, "--test-dir", test), "similarity.csv"),
            "mode 4": ((4, "", work, "--test-dir", store), "similarity.csv"),
        }
        for label, ((mode, input_dir, folder, *options), result) in runs.items():
            with self.subTest(label):
                self.run_mode(mode, input_dir, folder, *options, "--threshold", 0)
                by_name = rows(os.path.join(work, result))
                self.run_mode(mode, input_dir, folder, *options, "--threshold", 0, "--kelp-param", STORE_INT)
                by_number = rows(os.path.join(work, result))
                # Mode 3 numbers its test images as listed (the failed one
                # counted), mode 4 as its store's list does.
                listed = {span + i: os.path.join(test, n) for i, n in enumerate(sorted(os.listdir(test)))}
                self.assert_numbers_name_images(by_name, by_number,
                                                {**names, **(listed if mode == 3 else test_names)}, label)

        with self.subTest("search service"):
            status, out = self.run_host("search", work, self.originals[5], "--query-name", "q")
            self.assertEqual(status, 0, out)
            by_name = rows(os.path.join(work, "search.csv"))
            status, out = self.run_host("search", work, self.originals[5], "--query-name", "q",
                                        "--kelp-param", STORE_INT)
            self.assertEqual(status, 0, out)
            by_number = rows(os.path.join(work, "search.csv"))
            # The query is numbered after the stored run's images.
            self.assertEqual({row[0] for row in by_number}, {str(span)})
            self.assert_numbers_name_images(by_name, by_number, {**names, span: "q"}, "search service")

    def test_several_stores_are_numbered_one_after_the_other(self):
        # Mode 2 over the folder's own store and another run's store: the
        # second store's numbers follow the first's, its failed file
        # counted; the list naming the index's rows says so.
        work, other = self.path("work"), self.path("other")
        self.run_mode(1, self.images, work)
        more = self.path("more")
        os.makedirs(more)
        fixtures.write_corrupt(os.path.join(more, "a_broken.jpg"))
        shutil.copy(self.originals[1], os.path.join(more, "b_copy1.png"))
        fixtures.write_scenes(more, range(20, 22))
        self.run_mode(1, more, other)
        for ext in (".dat", ".dat.csv", ".bad.csv"):
            shutil.copy(os.path.join(other, "atrain_features" + ext), os.path.join(work, "b_features" + ext))
        self.run_mode(2, "", work, "--threshold", 0, "--kelp-param", STORE_INT)
        own = numbered_names(os.path.join(work, "atrain_features.dat.csv"))
        second = numbered_names(os.path.join(work, "b_features.dat.csv"))
        span = max(own) + 1
        expected = {**own, **{span + n: name for n, name in second.items()}}
        self.assertEqual(numbered_names(os.path.join(work, "atrain_merged_features.csv")), expected)
        by_number = rows(os.path.join(work, "similarity.csv"))
        self.run_mode(2, "", work, "--threshold", 0)
        self.assert_numbers_name_images(rows(os.path.join(work, "similarity.csv")), by_number, expected, "mode 2")
        copy = os.path.join(more, "b_copy1.png")
        self.assertIn([copy, self.originals[1]], [row[:2] for row in rows(os.path.join(work, "similarity.csv"))])


if __name__ == "__main__":
    unittest.main()
