"""Helpers for tests that drive the library through the host stand-in."""
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TESTS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(TESTS)))
HOST = os.path.join(REPO, "host", "tarnlow.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# ThreadSanitizer build: every Python that loads the library gets the
# sanitizer's runtime preloaded into it alone (preloaded_python), none of its
# children.
if os.environ.get("TARNLOW_TEST_PRELOAD"):
    PYTHON = os.path.join(TESTS, "preloaded_python")
# For a program that loads the library without that Python (the host run
# directly): the runtime through LD_PRELOAD, in that build only.
PRELOAD_ENV = {"LD_PRELOAD": os.environ["TARNLOW_TEST_PRELOAD"]} if os.environ.get("TARNLOW_TEST_PRELOAD") else {}
# A sanitizer build's library (its runtime comes preloaded one way or the other).
SANITIZED = bool(os.environ.get("TARNLOW_TEST_PRELOAD")) or "libasan" in os.environ.get("LD_PRELOAD", "")


def pause_env(stage, gate):
    """Variables that stop a run at `stage` until the file `gate` exists
    (`gate`.reached says it got there): the library's test hook, which
    answers only with both set."""
    return {"TARNLOW_TEST_HOOKS": "1", "TARNLOW_PAUSE_AT": "%s:%s" % (stage, gate)}


def host(args, cwd=None, env=None):
    """Runs `python3 host/tarnlow.py ARGS`; returns (exit status, stdout).
    An `env` value of None removes that variable."""
    full_env = dict(os.environ)
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    p = subprocess.run([PYTHON, HOST] + list(args), cwd=cwd, env=full_env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=600)
    return p.returncode, p.stdout.decode("utf-8", "surrogateescape")


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "surrogateescape")


def csv_file(path):
    """Every row of a CSV file, its header first."""
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))


class HostTest(unittest.TestCase):
    """A test with its own temporary folder, removed afterwards."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tarnlow_host_")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def run_host(self, *args, **kw):
        # The host's current folder is the test's own: nothing a run leaves
        # there reaches the checkout.
        kw.setdefault("cwd", self.tmp)
        return host([str(a) for a in args], **kw)
