"""The hierarchical pass and the merge tree through the host's options."""
import collections
import csv
import os
import re
import unittest

import fixtures
from hostutil import HostTest, read


def rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))


class Hierarchical(HostTest):
    def setUp(self):
        super().setUp()
        self.folder = self.path("images")
        originals = fixtures.write_scenes(self.folder, range(6))
        for i in range(3):
            fixtures.write_twin(originals[i], os.path.join(self.folder, "twins"), i)

    def run_hierarchical(self, work, *options):
        return self.run_host("run", self.folder, work, "--num-threads", 2, "--kelp-param", "ccthreshold=0.85",
                             "--run-hierarchical", "--hierarchical-threshold", "-1", "--hierarchical-min-nodes", "2",
                             "--threshold", "0", *options)

    def test_mode0_writes_the_hierarchical_files(self):
        work = self.path("work")
        status, out = self.run_hierarchical(work)
        self.assertEqual(status, 0, out)

        names = [row[1] for row in rows(os.path.join(work, "atrain_features.dat.csv"))[1:]]
        self.assertEqual(len(names), 9)
        labels = rows(os.path.join(work, "connected_components.csv"))[1:]
        component = {names[int(row[0])]: row[1] for row in labels}
        # The planted pairs are the components with edges: three
        # representatives, compared with each other (negative products are
        # passed over, the threshold takes every other).
        sizes = collections.Counter(row[1] for row in labels)
        self.assertEqual(sorted(sizes.values()), [1, 1, 1, 2, 2, 2])
        found = re.search(r"Found total of (\d+) hierarchical results out of 4 tries, 3 components",
                          read(os.path.join(work, "error.msg")))
        self.assertIsNotNone(found, out)
        pairs = rows(os.path.join(work, "similarity_hierarchical_0.850000.csv"))
        self.assertEqual(pairs[0], ["from", "to", "cluster_from", "cluster_to", "distance"])
        self.assertEqual(len(pairs) - 1, int(found.group(1)))
        for a, b, ca, cb, _ in pairs[1:]:
            self.assertEqual((component[a], component[b]), (ca, cb))
            self.assertNotEqual(ca, cb)
        self.assertTrue(os.path.isfile(os.path.join(work, "outliers_hierarchical_0.850000.csv")))
        # Every file of the pass names its threshold, the one threshold too.
        self.assertEqual(len(rows(os.path.join(work, "connected_components_hierarchical_0.850000.csv"))), 1 + 9)
        self.assertTrue(os.path.isfile(os.path.join(work, "component_info_hierarchical_0.850000.csv")))
        self.assertEqual(sorted(f for f in os.listdir(work) if "hierarchical_" in f and "_0.850000" not in f), [])

        # Mode 2 on the stored rows gives the same groups.
        written = {f: rows(os.path.join(work, f)) for f in os.listdir(work) if "hierarchical_" in f}
        for f in written:
            os.remove(os.path.join(work, f))
        status, out = self.run_hierarchical(work, "--run-mode", 2)
        self.assertEqual(status, 0, out)
        self.assertEqual({f: rows(os.path.join(work, f)) for f in os.listdir(work) if "hierarchical_" in f}, written)

    def test_refused_where_they_would_be_ignored(self):
        work = self.path("work")
        status, out = self.run_host("run", self.folder, work, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        kept = {f: read(os.path.join(work, f)) for f in os.listdir(work) if f.endswith(".csv")}
        tests = self.path("tests")
        fixtures.write_scenes(tests, [7])
        message = "%s works only in run modes 0 and 2 without test images (got run_mode=%d%s)"
        cases = [(("--run-hierarchical", "--test-dir", tests), message % ("run_hierarchical", 0, " with test images")),
                 (("--run-tree", "--run-mode", 1), message % ("run_tree", 1, "")),
                 (("--run-tree", "--run-mode", 3, "--test-dir", tests), message % ("run_tree", 3, " with test images")),
                 (("--run-hierarchical", "--run-mode", 5), message % ("run_hierarchical", 5, "")),
                 (("--run-tree", "--run-mode", 4, "--test-dir", work), message % ("run_tree", 4, " with test images")),
                 (("--run-hierarchical", "--kelp-param", "run_cc=0"), "run_hierarchical groups the connected "
                                                                      "components of each threshold: it needs run_cc=1")]
        for options, text in cases:
            with self.subTest(options=options):
                status, out = self.run_host("run", self.folder, work, "--num-threads", 2, *options)
                self.assertEqual(status, 1, out)
                self.assertIn(text, out)
                # Refused before any work: the folder's lists are as they were.
                self.assertEqual({f: read(os.path.join(work, f)) for f in os.listdir(work) if f.endswith(".csv")},
                                 kept)

    def test_mode0_writes_the_tree_files(self):
        work = self.path("work")
        status, out = self.run_host("run", self.folder, work, "--num-threads", 2, "--run-tree")
        self.assertEqual(status, 0, out)
        for name in ("atrain_tree.csv", "atrain_cluster_tree.csv"):
            tree = rows(os.path.join(work, name))
            self.assertEqual(tree[0], ["index", "cluster_id", "size"])
            ids = [int(row[0]) for row in tree[1:]]
            # Every image has its row in the merge tree; the derived tree
            # holds only the entries it derives, from image 0 on.
            self.assertEqual(ids[:9], list(range(9)) if name == "atrain_tree.csv" else [0])
            self.assertTrue(all(int(row[1]) < 18 and int(row[2]) > 0 for row in tree[1:]))


if __name__ == "__main__":
    unittest.main()
