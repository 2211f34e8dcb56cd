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

    def test_mode0_writes_the_hierarchical_files(self):
        work = self.path("work")
        status, out = self.run_host("run", self.folder, work, "--num-threads", 2, "--kelp-param", "ccthreshold=0.85",
                                    "--run-hierarchical", "--hierarchical-threshold", "-1",
                                    "--hierarchical-min-nodes", "2", "--threshold", "0")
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
        self.assertEqual(len(rows(os.path.join(work, "connected_components_hierarchical_.csv"))), 1 + 9)

    def test_mode0_writes_the_tree_files(self):
        work = self.path("work")
        status, out = self.run_host("run", self.folder, work, "--num-threads", 2, "--run-tree")
        self.assertEqual(status, 0, out)
        for name in ("atrain_tree.csv", "atrain_cluster_tree.csv"):
            tree = rows(os.path.join(work, name))
            self.assertEqual(tree[0], ["index", "cluster_id", "size"])
            ids = [int(row[0]) for row in tree[1:]]
            self.assertEqual(ids[:9], list(range(9)))  # every image has its row
            self.assertTrue(all(int(row[1]) < 18 for row in tree[1:]))


if __name__ == "__main__":
    unittest.main()
