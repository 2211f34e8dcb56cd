"""The run driver's set-up, through the host."""
import os
import subprocess
import unittest

import fixtures
from hostutil import HOST, PYTHON, HostTest, read

# The library's own answer to the version query, through do_main in a process.
VERSION_QUERY = """
import sys
sys.path.insert(0, sys.argv[1])
import tarnlow
lib_path = tarnlow.library_path()
a = tarnlow.parser(lib_path).parse_args(["run", "", ""])
a.version = True
sys.exit(tarnlow.do_main(tarnlow.load(lib_path), a))
"""


class Foundation(HostTest):
    def test_version_query_answers_and_writes_no_file(self):
        # The library answers the query with 1; the host's `version` maps it to 0.
        status, out = self.run_host("version", cwd=self.tmp)
        self.assertEqual(status, 0, out)
        self.assertIn("Version 1.125", out)
        self.assertEqual(os.listdir(self.tmp), [])
        answer = subprocess.run([PYTHON, "-c", VERSION_QUERY, os.path.dirname(HOST)], cwd=self.tmp,
                                stdout=subprocess.DEVNULL, timeout=120)
        self.assertEqual(answer.returncode, 1)

    def test_run_mode_out_of_range(self):
        work = self.path("work")
        for mode, shown in ((8, "8"), (-1, "-1")):
            status, _ = self.run_host("run", self.tmp, work, "--run-mode", mode)
            self.assertEqual(status, 1)
            self.assertIn("[FATAL] Error: run_mode out of range, should be 0-7 got %s\r\n" % shown,
                          read(os.path.join(work, "error.msg")))

    def test_refusals(self):
        work = self.path("work")
        cases = [
            (["--test-dir", self.path("missing")],
             "Test directory %s not found or not a directory, and not a regular file" % self.path("missing")),
            (["--distance", "Cosine"],
             "Error: distance Cosine is not a distance name; the names are euclidean, cosine, "),
            (["--execution-provider", "cuda"], 'Failed assertion string(execution_provider) == "cpu"'),
            (["--run-mode", "4"], "Error: when running with run_mode=4 (NN on stored features)"),
            (["--d", "384"], "When changing the default feature length d, using the default model_path"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                status, out = self.run_host("run", self.tmp, work, *options)
                self.assertEqual(status, 1)
                self.assertIn(message, out)
                self.assertIn(message, read(os.path.join(work, "error.msg")))

    def test_valid_setup_creates_work_folder_and_bad_list(self):
        work = self.path("new", "work")
        os.makedirs(work)
        with open(os.path.join(work, "error.msg"), "w") as f:
            f.write("stale line\n")
        images = self.path("images")
        fixtures.write_scenes(images, [0])
        status, _ = self.run_host("run", images, work + "/")
        self.assertEqual(status, 0)
        self.assertFalse(os.path.exists(os.path.join(work, "tmp")), "an empty tmp folder is not left behind")
        self.assertEqual(read(os.path.join(work, "atrain_features.bad.csv")),
                         "index,filename,error_code,filesize\r\n")
        log = os.path.join(work, "error.msg")
        self.assertFalse(os.path.exists(log) and "stale line" in read(log))

    def test_a_tmp_folder_with_files_stays(self):
        images = self.path("images")
        fixtures.write_scenes(images, [0])
        work = self.path("work")
        os.makedirs(os.path.join(work, "tmp"))
        with open(os.path.join(work, "tmp", "keep.txt"), "w") as f:
            f.write("x")
        status, out = self.run_host("run", images, work, "--run-mode", 1)
        self.assertEqual(status, 0, out)
        self.assertEqual(os.listdir(os.path.join(work, "tmp")), ["keep.txt"])

    def test_work_dir_that_is_a_file_is_refused(self):
        blocker = self.path("file")
        with open(blocker, "w") as f:
            f.write("x")
        status, out = self.run_host("run", self.tmp, os.path.join(blocker, "work"))
        self.assertEqual(status, 1)
        self.assertIn("Error: Failed to create work directory to store tarnlow files at", out)

    def test_odd_file_names_reach_the_logs_once_with_line_breaks_escaped(self):
        work = self.path("work")
        odd = self.path('100%s "q" $(touch pwned) `touch pwned` back\\slash, comma\nline')
        status, out = self.run_host("run", self.tmp, work, "--test-dir", odd, cwd=self.tmp)
        self.assertEqual(status, 1)
        # The name's line break is shown as "\n": it cannot start a forged log line.
        message = "Test directory %s not found" % odd.replace("\n", "\\n")
        self.assertIn(message, out)
        self.assertIn(message, read(os.path.join(work, "error.msg")))
        self.assertFalse(os.path.exists(self.path("pwned")))


if __name__ == "__main__":
    unittest.main()
