"""The host as a newcomer runs it: host/tarnlow.py as a program, whatever
python3 comes first on PATH, and a clear word when Pillow is missing."""
import os
import subprocess

import fixtures
from hostutil import HOST, PYTHON, HostTest


class HostProgram(HostTest):
    def run_program(self, argv, env=None):
        # In the test's folder: the library logs to error.msg of its current folder.
        p = subprocess.run(argv, env=dict(os.environ, **(env or {})), cwd=self.tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=300)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def test_runs_directly_with_another_python3_first_on_path(self):
        fake_bin = self.path("bin")
        os.makedirs(fake_bin)
        fake = os.path.join(fake_bin, "python3")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\necho 'not the interpreter with Pillow' >&2\nexit 99\n")
        os.chmod(fake, 0o755)
        status, out = self.run_program([HOST, "version"], {"PATH": fake_bin + ":" + os.environ["PATH"]})
        self.assertEqual(status, 1, out)  # the version query's result
        self.assertNotIn("not the interpreter", out)
        self.assertIn("version", out.lower())

    def test_a_missing_pillow_is_named_instead_of_a_traceback(self):
        image = fixtures.write_scenes(self.path("in"), [0])[0]
        # -S: without the site folders, Debian's Pillow cannot be imported.
        status, out = self.run_program([PYTHON, "-S", HOST, "search", self.path("no_work"), image])
        self.assertEqual(status, 2, out)
        self.assertIn("install Debian's python3-pil", out)
        self.assertNotIn("Traceback", out)
