"""The query service through the host: an image decoded by the host, and a
stored or given feature vector, against a work folder of a mode-0 run."""
import array
import csv
import json
import os
import signal
import subprocess
import time

import fixtures
from hostutil import HOST, PYTHON, TESTS, HostTest, pause_env, read
from test_stored_runs import snapshot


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

    def test_a_stopped_search_service_keeps_a_run_from_committing_for_a_bounded_time(self):
        """A search service stopped (SIGSTOP) while it reads the work folder
        holds the folder's outputs: a run into the folder waits for it at most
        max_commit_wait_seconds, then fails and leaves the set in place as it
        was; the service, continued, answers from that set."""
        gate = self.path("gate")
        service = subprocess.Popen([PYTHON, HOST, "search", self.work, self.originals[0]], cwd=self.tmp,
                                   env=dict(os.environ, **pause_env("reading", gate)),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: service.poll() is None and service.kill())
        deadline = time.monotonic() + 600
        while not os.path.exists(gate + ".reached"):
            self.assertIsNone(service.poll(), "the service ended before it read the folder")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        service.send_signal(signal.SIGSTOP)
        before = snapshot(self.work)
        fixtures.write_scenes(self.path("others"), range(20, 26))
        status, out = self.run_host("run", self.path("others"), self.work, "--num-threads", 2,
                                    "--kelp-param", "max_commit_wait_seconds=2")
        log = read(os.path.join(self.work, "error.msg"))
        self.assertEqual(status, 1, out)
        self.assertIn("Error: search services have been reading %s for over 2 s (max_commit_wait_seconds): this "
                      "run's outputs were not put in place" % self.work, log)
        self.assertEqual(snapshot(self.work), before)
        self.assertFalse(os.path.exists(os.path.join(self.work, ".tarnlow_staging")))

        service.send_signal(signal.SIGCONT)
        open(gate, "w").close()
        out = service.communicate(timeout=600)[0].decode(errors="replace")
        self.assertEqual(service.returncode, 0, out)
        self.assertSelfMatch(self.results()[1], self.originals[0], self.originals[0])
        status, out = self.run_host("run", self.path("others"), self.work, "--num-threads", 2)
        self.assertEqual(status, 0, out)


class SearchBesideRuns(HostTest):
    """The search service in one process loads a work folder while runs in
    another put their outputs in place there: each load is one run's
    complete set, the index and the names of the same run."""

    def setUp(self):
        super().setUp()
        self.sets = [self.path("set_a"), self.path("set_b")]
        fixtures.write_scenes(self.sets[0], range(24), prefix="a")
        fixtures.write_scenes(self.sets[1], range(100, 124), prefix="b")
        self.work = self.path("work")
        queries = []
        for images in reversed(self.sets):  # set A's run is the one in place
            status, out = self.run_host("run", images, self.work, "--num-threads", 2, "--quiet")
            self.assertEqual(status, 0, out)
            with open(os.path.join(self.work, "atrain_features.dat"), "rb") as f:
                vector = array.array("f", f.read(576 * 4))
            queries.append([vector.tolist(), rows(os.path.join(self.work, "atrain_features.dat.csv"))[1][1]])
        self.queries = self.path("queries.json")
        with open(self.queries, "w") as f:
            json.dump(queries, f)

    def child(self, *args):
        """A child host of service_loops.py; its log lines are not read."""
        proc = subprocess.Popen([PYTHON, os.path.join(TESTS, "service_loops.py")] + [str(a) for a in args],
                                cwd=self.tmp, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def finished(self, proc, result, label):
        _, err = proc.communicate(timeout=600)
        self.assertEqual(proc.returncode, 0, "%s: %s" % (label, err.decode(errors="replace")))
        with open(result) as f:
            return json.load(f)

    def test_a_load_during_a_commit_waits_for_the_new_set(self):
        # The run over set B stops with its names in place and set A's index
        # still there.
        gate = self.path("gate")
        run = subprocess.Popen([PYTHON, HOST, "run", self.sets[1], self.work, "--num-threads", "2"], cwd=self.tmp,
                               env=dict(os.environ, **pause_env("moved atrain_features.dat.csv", gate)),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        deadline = time.monotonic() + 600
        while not os.path.exists(gate + ".reached"):
            self.assertIsNone(run.poll(), "the run ended before its commit")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        result, started = self.path("load.json"), self.path("load.started")
        load = self.child("loads", self.work, self.queries, 0, result, started)
        while not os.path.exists(started):
            self.assertIsNone(load.poll(), "the load ended before it started")
            time.sleep(0.05)
        time.sleep(1.5)  # a load takes milliseconds
        waited = load.poll() is None
        open(gate, "w").close()
        counts = self.finished(load, result, "load")
        self.assertEqual(run.wait(timeout=600), 0)
        self.assertEqual((counts["wrong"], counts["examples"]), (0, []), counts)
        self.assertTrue(waited, (counts, read(os.path.join(self.work, "error.msg"))))
        self.assertEqual((counts["refused"], counts["queries"]), (0, 2), counts)

    def test_loads_beside_commits_each_answer_from_one_run(self):
        seconds = 20
        runs, loads = self.path("runs.json"), self.path("loads.json")
        committer = self.child("commits", self.work, self.sets[0], self.sets[1], seconds, runs)
        loader = self.child("loads", self.work, self.queries, seconds, loads)
        counts = self.finished(loader, loads, "loads")
        commits = self.finished(committer, runs, "commits")
        self.assertEqual(commits["failed"], 0, commits)
        self.assertGreaterEqual(commits["commits"], 2, commits)
        self.assertEqual((counts["wrong"], counts["examples"]), (0, []), (counts, commits))
        self.assertEqual(counts["refused"], 0, counts)
        self.assertGreater(counts["queries"], counts["loads"], counts)
