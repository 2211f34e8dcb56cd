"""Every benchmark answers --help with its usage and refuses what it does not
know, at once and without running (some take minutes)."""
import glob
import os
import subprocess
import unittest

from hostutil import REPO, HostTest

BUILD = os.environ.get("TARNLOW_BUILD_DIR", os.path.join(REPO, "build"))


def benchmarks():
    found = sorted(glob.glob(os.path.join(BUILD, "bin", "bench_*")))
    return found + [os.path.join(REPO, "bench", name) for name in ("bench_resize_against.sh", "bench_busy_machine.py")]


class BenchmarkCommandLines(HostTest):
    def call(self, program, *args):
        p = subprocess.run([program, *args], cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def test_help_and_refusals(self):
        programs = benchmarks()
        if len(programs) < 2:
            self.skipTest("the benchmarks are not built (TARNLOW_BUILD_BENCH)")
        for program in programs:
            name = os.path.basename(program)
            with self.subTest(name):
                status, out, err = self.call(program, "--help")
                self.assertEqual(status, 0, err)
                self.assertRegex(out + err, r"^usage: (bench/)?%s" % name)
                for args in (["--no-such-option"], ["1", "2", "3", "4", "5"]):
                    status, out, err = self.call(program, *args)
                    self.assertEqual(status, 2, out + err)
                    self.assertIn("usage: ", err)
                    self.assertEqual(out, "", "nothing was run")


if __name__ == "__main__":
    unittest.main()
