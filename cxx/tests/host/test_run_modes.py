"""Every run mode end to end through the host, on generated images."""
import csv
import os
import shutil
import sys
import unittest

import fixtures
from hostutil import REPO, HostTest, read

sys.path.insert(0, os.path.join(REPO, "host"))
import tarnlow  # noqa: E402

OUTPUTS = ["atrain_features.dat", "atrain_features.dat.csv", "atrain_stats.csv", "atrain_features.bad.csv",
           "nnf.index", "similarity.csv", "outliers.csv", "connected_components.csv", "component_info.csv"]


def csv_rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


def pairs(work, name="similarity.csv"):
    return {frozenset(row[:2]) for row in csv_rows(os.path.join(work, name)) if row[0] != row[1]}


class RunModes(HostTest):
    def setUp(self):
        super().setUp()
        self.train = self.path("train")
        self.originals = fixtures.write_scenes(self.train, range(8))
        self.twins_dir = self.path("twins")
        self.twins = [fixtures.write_twin(self.originals[i], self.twins_dir, i) for i in range(4)]
        self.planted = {frozenset((self.originals[i], self.twins[i])) for i in range(4)}

    def run_mode(self, mode, input_dir, work, *options):
        status, out = self.run_host("run", input_dir, work, "--run-mode", mode, "--num-threads", 2, *options)
        return status, out

    def log(self, work):
        return read(os.path.join(work, "error.msg"))

    def mixed_folder(self):
        """Train scenes, their twins in a sub-folder, and one corrupt file."""
        folder = self.path("mixed")
        shutil.copytree(self.train, folder)
        shutil.copytree(self.twins_dir, os.path.join(folder, "twins"))
        corrupt = fixtures.write_corrupt(os.path.join(folder, "broken.jpg"))
        planted = {frozenset((os.path.join(folder, os.path.basename(self.originals[i])),
                              os.path.join(folder, "twins", os.path.basename(self.twins[i])))) for i in range(4)}
        return folder, corrupt, planted

    def test_mode0_writes_every_output_and_mode2_finds_the_same_pairs(self):
        folder, corrupt, planted = self.mixed_folder()
        work = self.path("work")
        status, out = self.run_mode(0, folder, work)
        self.assertEqual(status, 0, out)
        for name in OUTPUTS:
            self.assertTrue(os.path.isfile(os.path.join(work, name)), name)
        bad = csv_rows(os.path.join(work, "atrain_features.bad.csv"))
        self.assertEqual([(row[1], row[2]) for row in bad], [(corrupt, "ERROR_CORRUPT_IMAGE")])
        names = [row[1] for row in csv_rows(os.path.join(work, "atrain_features.dat.csv"))]
        self.assertEqual(len(names), 12)
        self.assertEqual(os.path.getsize(os.path.join(work, "atrain_features.dat")), 12 * 576 * 4)
        found = pairs(work)
        self.assertEqual(found, planted)

        status, out = self.run_mode(2, "", work)
        self.assertEqual(status, 0, out)
        self.assertEqual(pairs(work), found)

    def test_mode3_and_mode4_find_each_test_twin(self):
        work = self.path("work")
        status, out = self.run_mode(0, self.train, work)
        self.assertEqual(status, 0, out)
        self.assertEqual(pairs(work), set())

        status, out = self.run_mode(3, "", work, "--test-dir", self.twins_dir)
        self.assertEqual(status, 0, out)
        self.assertEqual(pairs(work), self.planted)

        store = self.path("twin_store")
        status, out = self.run_mode(1, self.twins_dir, store)
        self.assertEqual(status, 0, out)
        status, out = self.run_mode(4, "", work, "--test-dir", store)
        self.assertEqual(status, 0, out)
        self.assertEqual(pairs(work), self.planted)

        # Mode 2 with a test folder: the test rows go after the train rows.
        status, out = self.run_mode(2, "", work, "--test-dir", store)
        self.assertEqual(status, 0, out)
        self.assertTrue(self.planted <= pairs(work), pairs(work))

    def test_a_corrupt_test_image_and_an_exact_copy_in_each_mode(self):
        # The corrupt file is test image 0 and the copy's original train
        # image 0 of the stored rows: a mix-up of their bits loses the pair.
        train = self.path("train_bad")
        shutil.copytree(self.train, train)
        corrupt_train = fixtures.write_corrupt(os.path.join(train, "broken_train.jpg"))
        test = self.path("test")
        os.makedirs(test)
        corrupt = fixtures.write_corrupt(os.path.join(test, "a_broken.jpg"))
        copy = os.path.join(test, "copy.png")
        shutil.copy(self.originals[0], copy)
        store = self.path("test_store")
        self.assertEqual(self.run_mode(1, test, store)[0], 0)

        def stored_runs():
            work = self.path("work_stored")
            if not os.path.isdir(work):
                self.assertEqual(self.run_mode(0, train, work)[0], 0)
            return work

        originals = [os.path.join(train, os.path.basename(path)) for path in self.originals]
        roads = [("mode 0", lambda: (0, train, self.path("work0"), test)),
                 ("mode 2", lambda: (2, "", stored_runs(), store)),
                 ("mode 3", lambda: (3, "", stored_runs(), test)),
                 ("mode 4", lambda: (4, "", stored_runs(), store))]
        for label, road in roads:
            with self.subTest(label):
                mode, input_dir, work, test_dir = road()
                # Threshold 0: every neighbour of the copy is listed.
                status, out = self.run_mode(mode, input_dir, work, "--test-dir", test_dir, "--threshold", 0)
                self.assertEqual(status, 0, out)
                similar = csv_rows(os.path.join(work, "similarity.csv"))
                outliers = csv_rows(os.path.join(work, "outliers.csv"))
                self.assertNotIn(corrupt, {row[0] for row in similar + outliers})
                self.assertEqual({row[1] for row in similar if row[0] == copy}, set(originals))
                self.assertEqual(similar[0][:2], [copy, originals[0]])
                self.assertGreaterEqual(float(similar[0][2]), 0.999999)
                # Mode 0 lists its own failures; the others keep the stored
                # run's list, and mode 3's own failures get the test list.
                stored_bad = csv_rows(os.path.join(work, "atrain_features.bad.csv"))
                self.assertEqual([row[1] for row in stored_bad], [corrupt_train] + ([corrupt] if mode == 0 else []))
                if mode == 3:
                    test_bad = csv_rows(os.path.join(work, "test_features.bad.csv"))
                    self.assertEqual([(row[1], row[2]) for row in test_bad], [(corrupt, "ERROR_CORRUPT_IMAGE")])

    def test_merging_test_stores_never_overwrites_the_train_list(self):
        work = self.path("work")
        self.assertEqual(self.run_mode(0, self.train, work)[0], 0)
        train_list = read(os.path.join(work, "atrain_features.dat.csv"))
        store = self.path("store")
        self.assertEqual(self.run_mode(1, self.twins_dir, store)[0], 0)
        for ext in (".dat", ".dat.csv"):
            shutil.copy(os.path.join(store, "atrain_features" + ext), os.path.join(store, "atrain_b_features" + ext))
        status, out = self.run_mode(2, "", work, "--test-dir", store)
        self.assertEqual(status, 0, out)
        self.assertEqual(read(os.path.join(work, "atrain_features.dat.csv")), train_list)

    def test_names_with_csv_quoting_come_back_unquoted(self):
        folder = self.path("odd")
        os.makedirs(folder)
        odd = os.path.join(folder, 'a,b "q".png')
        shutil.copy(self.originals[0], odd)
        shutil.copy(self.twins[0], os.path.join(folder, "twin.png"))
        shutil.copy(self.originals[1], os.path.join(folder, "other.png"))
        work = self.path("work")
        self.assertEqual(self.run_mode(0, folder, work)[0], 0)
        self.assertEqual(self.run_mode(2, "", work)[0], 0)
        self.assertIn(frozenset((odd, os.path.join(folder, "twin.png"))), pairs(work))

    def test_edge_cases(self):
        one = self.path("one")
        os.makedirs(one)
        shutil.copy(self.originals[0], one)
        empty = self.path("empty")
        os.makedirs(empty)
        cr_only = self.path("cr_only.csv")
        with open(cr_only, "wb") as f:
            f.write("\r".join(self.originals).encode() + b"\r")
        nul_only = self.path("nul_only.csv")
        with open(nul_only, "wb") as f:
            f.write(b"\0" * 64)
        cases = [
            ("list with CR-only line ends", 0, cr_only, [], 1, "Error: No images found"),
            ("list of NUL bytes", 0, nul_only, [], 1, "Error: No images found"),
            ("one image", 0, one, [], 0, None),
            ("empty folder", 0, empty, [], 1, "Error: No images found"),
            ("offsets past the list", 0, self.train, ["--min-offset", 5, "--max-offset", 15], 1,
             "Requsted offsets out of range of image list size:8 min:5 max:15"),
            ("no worker threads", 0, self.train, ["--num-threads", 0], 1, "Failed assertion num_threads > 0"),
            ("test folder without train images", 0, empty, ["--test-dir", self.twins_dir], 1,
             "Error: No images found"),
        ]
        for label, mode, folder, options, result, message in cases:
            with self.subTest(label):
                work = self.path("work_" + label.replace(" ", "_"))
                status, out = self.run_mode(mode, folder, work, *options)
                self.assertEqual(status, result, out)
                if message:
                    self.assertIn(message, self.log(work))

        # The one stored image cannot make a neighbour graph.
        work = self.path("work_one_image")
        self.assertEqual(os.path.getsize(os.path.join(work, "atrain_features.dat")), 576 * 4)
        status, out = self.run_mode(2, "", work)
        self.assertEqual(status, 1, out)
        self.assertIn("Error: Found only 1 image, can not run model ", self.log(work))

    def test_features_only_run_that_stored_nothing_fails(self):
        folder = self.path("bad_only")
        os.makedirs(folder)
        fixtures.write_corrupt(os.path.join(folder, "broken.jpg"))
        status, out = self.run_mode(1, folder, self.path("work"))
        self.assertEqual(status, 1, out)

    def test_lists_are_closed_on_every_road(self):
        lib = tarnlow.load()
        options = tarnlow.parser(tarnlow.library_path())
        folder, corrupt, _ = self.mixed_folder()
        roads = [("success", ["--run-mode", "0"], 0), ("refusal", ["--min-offset", "5", "--max-offset", "99"], 1),
                 ("features only", ["--run-mode", "1"], 0)]
        for label, extra, result in roads:
            with self.subTest(label):
                work = self.path("inproc_" + label.replace(" ", "_"))
                args = options.parse_args(["run", folder, work, "--num-threads", "2"] + extra)
                args.version = False
                self.assertEqual(tarnlow.do_main(lib, args), result)
                bad = os.path.join(work, "atrain_features.bad.csv")
                if result == 0:
                    self.assertEqual(len(csv_rows(bad)), 1)
                else:
                    self.assertFalse(os.path.exists(bad))  # a refused run puts no list in place


if __name__ == "__main__":
    unittest.main()
