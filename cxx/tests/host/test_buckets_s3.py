"""S3 bucket inputs end to end: the host runs the library, which lists and
downloads with Debian's aws client from a real S3 server (s3rver) on loopback."""
import csv
import glob
import http.server
import json
import os
import shutil
import tempfile
import threading

import numpy as np

import fixtures
from hostutil import HostTest, host, read
from s3server import S3Server, client_env, free_port
from test_reports import KEY, Recorder

# Keys of the 20 images under set1/, in the order S3 lists them. A run reads
# entries FIRST to LAST - 1 (each download starts the aws client, which costs
# a second of processor time): blanks, "%", quotes, commas, shell characters,
# non-ASCII and folders.
SET1_KEYS = ["a plain.png", "b/ leading blank.png", "c/d/e deep.jpg", "index,0.png",
             "sub dir/all of \"it\" 50% ,'q' $x&y \u00fcn\u00efc\u00f8d\u00e9 \u65e5\u672c.jpg"] + [
    "zz plain%02d.png" % i for i in range(15)]
FIRST, LAST = 1, 5


def feature_rows(work):
    """{name: feature row} of a mode 0/1 run's store."""
    with open(os.path.join(work, "atrain_features.dat.csv"), newline="", encoding="utf-8",
              errors="surrogateescape") as f:
        names = [row[1] for row in list(csv.reader(f))[1:]]
    rows = np.fromfile(os.path.join(work, "atrain_features.dat"), dtype=np.float32).reshape(len(names), -1)
    return dict(zip(names, rows))


def csv_rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


class S3Buckets(HostTest):
    @classmethod
    def setUpClass(cls):
        cls.server = S3Server(["imgs", "flat"])
        cls.addClassCleanup(cls.server.stop)
        cls.local = tempfile.mkdtemp(prefix="tarnlow_buckets_")
        cls.addClassCleanup(shutil.rmtree, cls.local, True)
        # The same files locally (the reference) and in the buckets.
        set1 = os.path.join(cls.local, "imgs", "set1")
        for i, key in enumerate(SET1_KEYS):
            path = os.path.join(set1, key)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            fixtures.scene(100 + i).save(path, **({"quality": 90} if key.endswith(".jpg") else {}))
        fixtures.write_scenes(os.path.join(cls.local, "imgs", "set10"), [1], prefix="decoy")
        flat = os.path.join(cls.local, "flat")
        originals = fixtures.write_scenes(flat, range(3))
        cls.flat_twin = fixtures.write_twin(originals[0], flat, 1)
        for bucket in ("imgs", "flat"):
            cls.server.aws("cp", "--recursive", "--quiet", os.path.join(cls.local, bucket), "s3://" + bucket)

    def run_bucket(self, input_path, work, *options, env=None):
        # In the test's folder: a verbose run logs its first line before it
        # knows its work folder.
        return host(["run", input_path, work, "--num-threads", "4"] + [str(o) for o in options],
                    env=env or self.server.env(), cwd=self.tmp)

    def assert_same_features(self, bucket_rows, local_rows, local_of):
        """Each row read from the bucket equals the row of the same file read from disk."""
        for name, row in bucket_rows.items():
            np.testing.assert_array_equal(row, local_rows[local_of(name)], err_msg=name)

    def test_listed_folder_reads_like_the_same_files_on_disk(self):
        work = self.path("work")
        status, out = self.run_bucket("s3://imgs/set1", work, "--run-mode", 1, "--min-offset", FIRST,
                                      "--max-offset", LAST)
        self.assertEqual(status, 0, out)
        tmp = os.path.join(work, "tmp")
        # The listing: 20 rows, whole keys in the client's order; set10 is
        # not in it.
        with open(os.path.join(tmp, "files.txt"), newline="", encoding="utf-8") as f:
            self.assertEqual([row[0] for row in csv.reader(f)], ["set1/" + key for key in SET1_KEYS])
        # The rows read: named by their local copies, folders kept.
        bucket_rows = feature_rows(work)
        expected = [os.path.join(tmp, "set1", key) for key in SET1_KEYS[FIRST:LAST]]
        self.assertEqual(sorted(bucket_rows), sorted(expected))
        for path in expected:
            self.assertTrue(os.path.isfile(path), path)
        self.assertFalse(os.path.exists(os.path.join(tmp, "set10")))
        stats_names = sorted(row[1] for row in csv_rows(os.path.join(work, "atrain_stats.csv")))
        self.assertEqual(stats_names, sorted(bucket_rows))

        reference = self.path("reference")
        status, out = host(["run", os.path.join(self.local, "imgs", "set1"), reference, "--run-mode", "1"],
                           cwd=self.tmp)
        self.assertEqual(status, 0, out)
        local_dir = os.path.join(self.local, "imgs")
        self.assert_same_features(bucket_rows, feature_rows(reference),
                                  lambda name: os.path.join(local_dir, os.path.relpath(name, tmp)))

    def test_root_level_keys_run_every_step_like_the_local_folder(self):
        work = self.path("work")
        status, out = self.run_bucket("s3://flat", work, "--run-mode", 0)
        self.assertEqual(status, 0, out)
        reference = self.path("reference")
        status, out = host(["run", os.path.join(self.local, "flat"), reference, "--run-mode", "0"], cwd=self.tmp)
        self.assertEqual(status, 0, out)

        tmp = os.path.join(work, "tmp")
        local_of = lambda name: os.path.join(self.local, "flat", os.path.relpath(name, tmp))  # noqa: E731
        bucket_rows = feature_rows(work)
        self.assertEqual(sorted(map(local_of, bucket_rows)), sorted(feature_rows(reference)))
        self.assert_same_features(bucket_rows, feature_rows(reference), local_of)
        pairs = {frozenset(map(local_of, row[:2])) for row in csv_rows(os.path.join(work, "similarity.csv"))
                 if row[0] != row[1]}
        reference_pairs = {frozenset(row[:2]) for row in csv_rows(os.path.join(reference, "similarity.csv"))
                           if row[0] != row[1]}
        self.assertEqual(pairs, reference_pairs)
        self.assertIn(frozenset((os.path.join(self.local, "flat", "scene00.png"), self.flat_twin)), pairs)

    def test_hostile_list_entries_are_refused_and_nothing_lands_outside_tmp(self):
        listing = self.path("list.csv")
        entries = ["s3://imgs/set1/zz plain00.png", "s3://imgs/set1/../../../../outside1.png",
                   "s3://imgs//outside2.png", "s3://flat/scene00.png"]
        with open(listing, "w", encoding="utf-8") as f:
            f.write("filename\n" + "\n".join(entries) + "\n")
        work = self.path("work")
        status, out = self.run_bucket(listing, work, "--run-mode", 1)
        self.assertEqual(status, 0, out)
        bad = {row[1]: row[2] for row in csv_rows(os.path.join(work, "atrain_features.bad.csv"))}
        self.assertEqual(bad, {name: "ERROR_BAD_CLOUD_DOWNLOAD" for name in entries[1:]})
        self.assertEqual(list(feature_rows(work)), [os.path.join(work, "tmp", "set1", "zz plain00.png")])
        log = read(os.path.join(work, "error.msg"))
        self.assertIn('Refused to download s3://imgs/set1/../../../../outside1.png from the bucket: the object name '
                      'holds a ".." folder', log)
        self.assertIn('the object name begins with "/"', log)
        self.assertIn("it is not an object of the run's bucket s3://imgs", log)
        for folder, _, files in os.walk(self.tmp):
            self.assertFalse({"outside1.png", "outside2.png"} & set(files), folder)
        outside = os.path.normpath(os.path.join(work, "tmp", "set1", "../../../../outside1.png"))
        self.assertFalse(os.path.exists(outside), outside)

    def test_credentials_in_a_bucket_path_are_never_shown(self):
        secret = "bucket-secret-3"
        # Report events kept as files in the work folder, which is searched whole.
        env = self.server.env()
        env.update(HOME=self.tmp, TARNLOW_REPORT_SPOOL="1")
        listing = self.path("list.csv")
        entries = ["s3://USER:%s@flat/scene01.png" % secret, "s3://USER:%s@imgs/set1/zz plain00.png" % secret]
        with open(listing, "w", encoding="utf-8") as f:
            f.write("filename\n" + "\n".join(entries) + "\n")
        runs = {"path": ("s3://USER:%s@flat" % secret, "--num-images", 2), "list": (listing,)}
        for label, (input_path, *options) in runs.items():
            with self.subTest(label):
                work = self.path("work_" + label)
                status, out = self.run_bucket(input_path, work, "--run-mode", 1, "--verbose", *options, env=env)
                self.assertEqual(status, 0, out)
                self.assertEqual(len(feature_rows(work)), 2 if label == "path" else 1, out)
                self.assertNotIn(secret, out)
                self.assertIn("The bucket path s3://***@flat holds credentials, which are not used", out)
                events = glob.glob(os.path.join(work, "tmp", ".__tarnlow-cache__", "*.json"))
                self.assertTrue(events)
                for folder, _, files in os.walk(work):
                    for name in files:
                        self.assertNotIn(secret, read(os.path.join(folder, name)), os.path.join(folder, name))
        self.assertIn('"input_dir":"s3://***@flat"', "".join(
            read(p) for p in glob.glob(os.path.join(self.path("work_path"), "tmp", ".__tarnlow-cache__", "*.json"))))
        bad = csv_rows(os.path.join(self.path("work_list"), "atrain_features.bad.csv"))
        self.assertEqual([row[1:3] for row in bad], [["s3://***@imgs/set1/zz plain00.png", "ERROR_BAD_CLOUD_DOWNLOAD"]])

    def test_a_key_with_a_line_break_is_a_bad_file_with_its_reason(self):
        image = self.path("scene.png")
        fixtures.scene(7).save(image)
        for key in ("odd/new\nline.png", "odd/fine.png"):
            self.server.aws("cp", "--quiet", image, "s3://imgs/" + key)
        work = self.path("work")
        status, out = self.run_bucket("s3://imgs/odd", work, "--run-mode", 1)
        self.assertEqual(status, 0, out)
        bad = {row[1]: row[2] for row in csv_rows(os.path.join(work, "atrain_features.bad.csv"))}
        self.assertEqual(bad, {"odd/new\nline.png": "ERROR_BAD_CLOUD_DOWNLOAD"})
        self.assertEqual(list(feature_rows(work)), [os.path.join(work, "tmp", "odd", "fine.png")])
        self.assertIn("Refused to download odd/new\\nline.png from the bucket: the object name holds a line break",
                      read(os.path.join(work, "error.msg")))

    def test_keys_read_as_patterns_or_options_fetch_their_own_object(self):
        """Keys holding wildcard characters or a leading "-", into a relative work folder named "-w": the aws
        client gets every name after "--", so each download is the object it names."""
        keys = ["-dash.png", "p*.png", "p1.png", "p?.png", "p[1].png"]
        local = self.path("local")
        os.makedirs(local)
        for seed, key in enumerate(keys):
            fixtures.scene(seed).save(os.path.join(local, key), format="PNG")
            self.server.aws("cp", "--quiet", os.path.join(local, key), "s3://imgs/wild/" + key)
        status, out = host(["run", "s3://imgs/wild", "--run-mode", "1", "--num-threads", "2", "--", "-w"],
                           env=self.server.env(), cwd=self.tmp)
        self.assertEqual(status, 0, out)
        rows = feature_rows(os.path.join(self.tmp, "-w"))
        reference = self.path("reference")
        self.assertEqual(host(["run", local, reference, "--run-mode", "1"], cwd=self.tmp)[0], 0)
        local_rows = feature_rows(reference)
        tmp = os.path.join("-w", "tmp", "wild")
        self.assertEqual(sorted(rows), sorted(os.path.join(tmp, key) for key in keys))
        for key in keys:
            np.testing.assert_array_equal(rows[os.path.join(tmp, key)], local_rows[os.path.join(local, key)],
                                          err_msg=key)

    def test_unreachable_endpoint_ends_the_run_with_a_clear_error_and_no_credentials(self):
        endpoint = "http://S3RVER:endpoint-password-1@127.0.0.1:%d" % free_port()  # nothing listens there
        reports = http.server.HTTPServer(("127.0.0.1", 0), Recorder)
        reports.events = []
        threading.Thread(target=reports.serve_forever, daemon=True).start()
        self.addCleanup(reports.server_close)
        self.addCleanup(reports.shutdown)
        env = client_env(endpoint, AWS_SECRET_ACCESS_KEY="aws-secret-value-2", HOME=self.tmp,
                         TARNLOW_REPORT_DSN="http://%s@127.0.0.1:%d/7" % (KEY, reports.server_port))
        work = self.path("work")
        status, out = self.run_bucket("s3://imgs/set1", work, "--verbose", env=env)
        self.assertEqual(status, 1, out)
        # The crash report: the failure's message and the run's contexts.
        self.assertEqual([event["logger"] for _, event in reports.events], ["Filesystem Error"])
        sent = json.dumps(reports.events)
        self.assertIn("Failed to run command", sent)
        self.assertIn("s3://imgs/set1", sent)
        log = read(os.path.join(work, "error.msg")).replace("\r\n", "\n")
        self.assertIn("Failed to run command\naws s3api --endpoint-url=http://***@127.0.0.1:", log)
        self.assertIn("Could not connect to the endpoint URL", log)
        self.assertIn("Going to run command aws s3api --endpoint-url=http://***@127.0.0.1:", out)
        for secret in ("endpoint-password-1", "aws-secret-value-2"):
            self.assertNotIn(secret, log)
            self.assertNotIn(secret, out)
            self.assertNotIn(secret, sent)
