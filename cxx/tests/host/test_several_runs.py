"""Several stored runs below one work folder (nnf_load_multiple=1): run modes
3 and 4 and the search service search all of them and name every pair
through the run it came from."""
import os
import shutil
import struct
import subprocess
import time
import unittest

import fixtures
from hostutil import HOST, PYTHON, HostTest, csv_file, pause_env, read

MULTIPLE = "nnf_load_multiple=1"


class SeveralRuns(HostTest):
    def setUp(self):
        super().setUp()
        # Two stored runs of disjoint images, in work/a and work/b.
        self.work = self.path("work")
        self.stored = {}
        for run, seeds in (("a", range(0, 5)), ("b", range(10, 15))):
            images = fixtures.write_scenes(self.path("images_" + run), seeds)
            status, out = self.run_host("run", self.path("images_" + run), os.path.join(self.work, run),
                                        "--num-threads", 2)
            self.assertEqual(status, 0, out)
            self.stored[run] = images
        # Exact copies of one image of each run.
        self.test = self.path("test")
        os.makedirs(self.test)
        self.copies = {}
        for run, i in (("a", 1), ("b", 3)):
            copy = os.path.join(self.test, "copy_%s.png" % run)
            shutil.copy(self.stored[run][i], copy)
            self.copies[run] = (copy, self.stored[run][i])

    def run_mode(self, mode, test_dir, work=None, *options):
        return self.run_host("run", "", work or self.work, "--run-mode", mode, "--test-dir", test_dir,
                             "--num-threads", 2, "--kelp-param", MULTIPLE, *options)

    def log(self, work=None):
        return read(os.path.join(work or self.work, "error.msg"))

    def check_pairs(self, label):
        """Each copy finds its original under its own run's name and nothing
        of the other run at 1.0; both files are written once, over the
        pairs of both runs, with one header each."""
        similar = csv_file(os.path.join(self.work, "similarity.csv"))
        outliers = csv_file(os.path.join(self.work, "outliers.csv"))
        self.assertEqual(similar[0], ["from", "to", "distance"], label)
        self.assertEqual(outliers[0], ["from", "to", "distance"], label)
        self.assertNotIn(["from", "to", "distance"], similar[1:] + outliers[1:], label)
        for run, (copy, original) in self.copies.items():
            other = "b" if run == "a" else "a"
            mine = [row for row in similar[1:] if row[0] == copy]
            self.assertEqual(mine[0][1], original, label)
            self.assertGreaterEqual(float(mine[0][2]), 0.99, label)
            # Threshold 0: every stored image of both runs is a neighbour.
            self.assertEqual({row[1] for row in mine}, set(self.stored["a"] + self.stored["b"]), label)
            self.assertTrue(all(float(row[2]) < 0.99 for row in mine if row[1] in self.stored[other]), label)
        # Lower threshold 0.5: the weaker half of all pairs, the last rows
        # of the similarity file (sorted best first).
        self.assertEqual(len(similar) - 1, 20, label)
        self.assertEqual(outliers[1:], similar[11:], label)

    def test_mode3_and_mode4_search_every_stored_run(self):
        status, out = self.run_mode(3, self.test, None, "--threshold", 0, "--lower-threshold", 0.5)
        self.assertEqual(status, 0, out)
        self.check_pairs("mode 3")
        # Components are not built in modes 3 and 4.
        self.assertFalse(os.path.exists(os.path.join(self.work, "connected_components.csv")))

        store = self.path("test_store")
        status, out = self.run_host("run", self.test, store, "--run-mode", 1, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        os.remove(os.path.join(self.work, "similarity.csv"))
        status, out = self.run_mode(4, store, None, "--threshold", 0, "--lower-threshold", 0.5)
        self.assertEqual(status, 0, out)
        self.check_pairs("mode 4")
        # The stored runs are read, never written.
        for run in ("a", "b"):
            self.assertFalse(os.path.exists(os.path.join(self.work, run, "test_features.bad.csv")))

    def test_search_service_over_every_stored_run(self):
        for run, (copy, original) in self.copies.items():
            status, out = self.run_host("search", self.work, copy, "--kelp-param", MULTIPLE, "--threshold", 0)
            self.assertEqual(status, 0, out)
            found = csv_file(os.path.join(self.work, "search.csv"))
            self.assertEqual(found[0], ["from", "to", "distance"])
            self.assertEqual(found[1][:2], [copy, original])
            self.assertGreaterEqual(float(found[1][2]), 0.99)
            self.assertEqual({row[1] for row in found[1:]}, set(self.stored["a"] + self.stored["b"]))
            outliers = csv_file(os.path.join(self.work, "search_outliers.csv"))
            self.assertEqual(outliers[0], ["from", "to", "distance"])
            self.assertEqual(outliers[-1], found[-1])
        features = os.path.join(self.work, "b", "atrain_features.dat")
        status, out = self.run_host("vector-search", self.work, "--row", 2, "--features", features,
                                    "--kelp-param", MULTIPLE)
        self.assertEqual(status, 0, out)
        self.assertEqual(csv_file(os.path.join(self.work, "search.csv"))[1][:2], ["query", self.stored["b"][2]])

    def test_shortened_runs_are_searched_together_only_when_shortened_alike(self):
        # Compression gives every run the same transform: searched together.
        work = self.path("work_compressed")
        for run in ("a", "b"):
            status, out = self.run_host("run", self.path("images_" + run), os.path.join(work, run),
                                        "--num-threads", 2, "--compress", 4)
            self.assertEqual(status, 0, out)
        status, out = self.run_mode(3, self.test, work, "--compress", 4)
        self.assertEqual(status, 0, out)
        similar = csv_file(os.path.join(work, "similarity.csv"))
        for copy, original in self.copies.values():
            self.assertEqual([row[1] for row in similar[1:] if row[0] == copy][0], original)
            status, out = self.run_host("search", work, copy, "--kelp-param", MULTIPLE)
            self.assertEqual(status, 0, out)
            self.assertEqual(csv_file(os.path.join(work, "search.csv"))[1][:2], [copy, original])
        # A compressed run beside a run of full-length rows is refused
        # before anything is searched.
        shutil.rmtree(os.path.join(work, "b"))
        shutil.copytree(os.path.join(self.work, "b"), os.path.join(work, "b"))
        message = "are shortened differently (run_compress=4 (144 values of 576), full-length rows)"
        for mode in (3, 4):
            status, out = self.run_mode(mode, self.test, work)
            self.assertEqual(status, 1, out)
            self.assertIn(message, self.log(work))
        status, out = self.run_host("search", work, self.copies["a"][0], "--kelp-param", MULTIPLE)
        self.assertEqual(status, 1, out)
        self.assertIn(message, out)

    def test_a_run_under_way_in_a_stored_folder_is_read_whole(self):
        """A run into work/b over other images stops while it puts its outputs
        in place: its names are in place beside b's earlier index. Modes 3 and
        4 over the stored runs wait for it, as the search service does, and
        name every pair through the run that made the index."""
        others = fixtures.write_scenes(self.path("images_c"), range(20, 25))
        store = self.path("test_store")
        status, out = self.run_host("run", self.test, store, "--run-mode", 1, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        for mode, test_dir in ((3, self.test), (4, store)):
            with self.subTest(mode=mode):
                work = self.path("work_%d" % mode)
                shutil.copytree(self.work, work)
                gate = self.path("gate_%d" % mode)
                commit = subprocess.Popen([PYTHON, HOST, "run", self.path("images_c"), os.path.join(work, "b"),
                                           "--num-threads", "2"], cwd=self.tmp,
                                          env=dict(os.environ, **pause_env("moved atrain_features.dat.csv", gate)),
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda p=commit: p.poll() is None and p.kill())
                deadline = time.monotonic() + 600
                while not os.path.exists(gate + ".reached"):
                    self.assertIsNone(commit.poll(), "the run ended before its commit")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                search = subprocess.Popen([PYTHON, HOST, "run", "", work, "--run-mode", str(mode), "--test-dir",
                                           test_dir, "--num-threads", "2", "--kelp-param", MULTIPLE, "--threshold",
                                           "0"], cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.addCleanup(lambda p=search: p.poll() is None and p.kill())
                log = os.path.join(work, "error.msg")
                while search.poll() is None and "Waiting" not in (read(log) if os.path.exists(log) else ""):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                open(gate, "w").close()
                out = search.communicate(timeout=600)[0].decode(errors="replace")
                self.assertEqual(commit.wait(timeout=600), 0)
                self.assertEqual(search.returncode, 0, out)
                found = {}
                for row in csv_file(os.path.join(work, "similarity.csv"))[1:]:
                    if float(row[2]) >= 0.99:
                        found.setdefault(os.path.basename(row[0]), set()).add(row[1])
                # b holds the other images now: only a's copy has its original.
                copy_a, original_a = self.copies["a"]
                self.assertEqual(found, {os.path.basename(copy_a): {original_a}}, others)
                self.assertIn("Waiting up to 30 s for the run putting its outputs in place in %s" %
                              os.path.join(work, "b"), self.log(work))

    def test_sets_that_cannot_be_searched_together_are_refused(self):
        def variant(name, change):
            """A copy of the two runs below a folder of its own, changed."""
            work = self.path("work_" + name)
            shutil.copytree(self.work, work)
            change(work)
            return work

        def one_run(work):
            shutil.rmtree(os.path.join(work, "b"))

        def empty(work):
            shutil.rmtree(os.path.join(work, "a"))
            shutil.rmtree(os.path.join(work, "b"))

        def shorter_list(work):
            path = os.path.join(work, "b", "atrain_features.dat.csv")
            lines = read(path).splitlines(True)
            with open(path, "w", newline="") as f:
                f.write("".join(lines[:-1]))

        def other_length(work):
            # A stored run of 8-value rows, analysed by mode 2 into work/c.
            c = os.path.join(work, "c")
            os.makedirs(c)
            with open(os.path.join(c, "atrain_features.dat"), "wb") as f:
                for i in range(3):
                    f.write(struct.pack("8f", *[float(i == j) + 0.1 for j in range(8)]))
            with open(os.path.join(c, "atrain_features.dat.csv"), "w", newline="") as f:
                f.write("index,filename\r\n" + "".join("%d,/x/c%d.png\r\n" % (i, i) for i in range(3)))
            status, out = self.run_host("run", "", c, "--run-mode", 2, "--d", 8, "--num-threads", 2)
            self.assertEqual(status, 0, out)

        def other_metric(work):
            status, out = self.run_host("run", self.path("images_a"), os.path.join(work, "c"), "--num-threads", 2,
                                        "--distance", "euclidean")
            self.assertEqual(status, 0, out)

        cases = [
            ("one index", one_run, "Found a single nnf index file while expecting multiple files using the flag "
                                   "nnf_load_multiple"),
            ("empty folder", empty, "Failed to find any nnf.index files recursively under "),
            ("name list of another length", shorter_list, "b/nnf.index names 4 images but the index holds 5 rows"),
            ("index of another length", other_length, "c/nnf.index holds vectors of 8 values while the feature "
                                                      "length is 576"),
            ("index of another metric", other_metric, "c/nnf.index was built with the euclidean distance and the "
                                                      "index "),
        ]
        for label, change, message in cases:
            with self.subTest(label):
                work = variant(label.replace(" ", "_"), change)
                for mode in (3, 4):
                    status, out = self.run_mode(mode, self.test, work)
                    self.assertEqual(status, 1, out)
                    self.assertIn(message, self.log(work))
                    self.assertFalse(os.path.exists(os.path.join(work, "similarity.csv")))
                    # Refused before any test image is listed.
                    self.assertNotIn("Going to loop over test dir", self.log(work))


if __name__ == "__main__":
    unittest.main()
