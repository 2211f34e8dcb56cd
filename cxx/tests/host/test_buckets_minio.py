"""MinIO bucket inputs end to end: the host runs the library against the
stand-in mc of tests/stand_ins (first on PATH), which serves a local folder in
mc's output formats and records each argument vector."""
import csv
import json
import os
import re
import shutil

import numpy as np

import fixtures
from hostutil import TESTS, HostTest, host

STAND_INS = os.path.join(os.path.dirname(TESTS), "stand_ins")


def feature_rows(work):
    with open(os.path.join(work, "atrain_features.dat.csv"), newline="", encoding="utf-8") as f:
        names = [row[1] for row in list(csv.reader(f))[1:]]
    rows = np.fromfile(os.path.join(work, "atrain_features.dat"), dtype=np.float32).reshape(len(names), -1)
    return dict(zip(names, rows))


class MinioBuckets(HostTest):
    def test_same_named_objects_stay_apart_and_the_client_gets_its_commands(self):
        root = self.path("root")
        local = self.path("local")
        for seed, year in ((1, "2021"), (2, "2022")):
            os.makedirs(os.path.join(local, year))
            fixtures.scene(seed).save(os.path.join(local, year, "a.png"))
        shutil.copytree(local, os.path.join(root, "store", "imgs", "set1"))
        fixtures.write_scenes(os.path.join(root, "store", "imgs", "set10"), [3])
        log = self.path("mc.log")
        env = {"PATH": STAND_INS + os.pathsep + os.environ.get("PATH", ""), "MC_STANDIN_ROOT": root,
               "MC_STANDIN_LOG": log}

        work = self.path("work")
        status, out = host(["run", "minio://store/imgs/set1", work, "--run-mode", "1", "--num-threads", "2"],
                           env=env, cwd=self.tmp)
        self.assertEqual(status, 0, out)
        tmp = os.path.join(work, "tmp")
        rows = feature_rows(work)
        first, second = (os.path.join(tmp, "set1", year, "a.png") for year in ("2021", "2022"))
        self.assertEqual(sorted(rows), [first, second])
        self.assertFalse(np.array_equal(rows[first], rows[second]))

        reference = self.path("reference")
        self.assertEqual(host(["run", local, reference, "--run-mode", "1"], cwd=self.tmp)[0], 0)
        local_rows = feature_rows(reference)
        for name, row in rows.items():
            np.testing.assert_array_equal(row, local_rows[os.path.join(local, os.path.relpath(name, tmp + "/set1"))])

        with open(log, encoding="utf-8") as f:
            calls = [json.loads(line) for line in f]
        self.assertEqual(calls[0], ["ls", "--recursive", "--json", "--", "store/imgs/set1/"])
        copies = sorted(calls[1:])
        self.assertEqual(len(copies), 2)
        for call, (year, path) in zip(copies, (("2021", first), ("2022", second))):
            self.assertEqual(call[:4], ["cp", "-q", "--", "store/imgs/set1/%s/a.png" % year])
            self.assertRegex(call[4], "^" + re.escape(os.path.dirname(path)) + r"/temp_\d+\.part$")
            self.assertEqual(len(call), 5)

    def test_keys_read_as_patterns_or_options_fetch_their_own_object(self):
        """Keys holding wildcard characters or a leading "-", into a relative work folder named "-w": mc gets
        every name after "--", so each download is the object it names."""
        root = self.path("root")
        objects = os.path.join(root, "store", "imgs", "set1")
        keys = ["-dash.png", "p*.png", "p1.png", "p?.png", "p[1].png"]
        for seed, key in enumerate(keys):
            os.makedirs(objects, exist_ok=True)
            fixtures.scene(seed).save(os.path.join(objects, key), format="PNG")
        env = {"PATH": STAND_INS + os.pathsep + os.environ.get("PATH", ""), "MC_STANDIN_ROOT": root}
        status, out = host(["run", "minio://store/imgs/set1", "--run-mode", "1", "--num-threads", "2", "--", "-w"],
                           env=env, cwd=self.tmp)
        self.assertEqual(status, 0, out)
        rows = feature_rows(os.path.join(self.tmp, "-w"))
        reference = self.path("reference")
        self.assertEqual(host(["run", objects, reference, "--run-mode", "1"], cwd=self.tmp)[0], 0)
        local_rows = feature_rows(reference)
        tmp = os.path.join("-w", "tmp", "set1")
        self.assertEqual(sorted(rows), sorted(os.path.join(tmp, key) for key in keys))
        for key in keys:
            np.testing.assert_array_equal(rows[os.path.join(tmp, key)], local_rows[os.path.join(objects, key)],
                                          err_msg=key)
