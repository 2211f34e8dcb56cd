"""Set-up as a newcomer meets it when a download fails: the failing step
names its command, shows the tool's own error lines and says what to check,
also through scripts/run.sh, which otherwise prints a line per step.

Runs a copy of the scripts in a folder of its own, with npm pointed at a
loopback port that refuses connections: no network is needed or changed.
apt-get and sudo are stand-ins that fail, so nothing can be installed."""
import os
import shutil
import socket
import subprocess

from hostutil import REPO, HostTest


class SetupFailure(HostTest):
    def setUp(self):
        super().setUp()
        self.root = self.path("repo")
        shutil.copytree(os.path.join(REPO, "scripts"), os.path.join(self.root, "scripts"))
        stand_ins = self.path("bin")
        os.makedirs(stand_ins)
        for tool in ("apt-get", "sudo"):
            with open(os.path.join(stand_ins, tool), "w") as f:
                f.write("#!/bin/sh\necho 'stand-in: tests install nothing' >&2\nexit 100\n")
            os.chmod(os.path.join(stand_ins, tool), 0o755)
        # Bound but not listening: connections to it are refused.
        self.closed = socket.socket()
        self.closed.bind(("127.0.0.1", 0))
        self.addCleanup(self.closed.close)
        self.registry = "http://127.0.0.1:%d/" % self.closed.getsockname()[1]
        self.env = dict(os.environ, PATH=stand_ins + ":" + os.environ["PATH"], npm_config_registry=self.registry,
                        npm_config_cache=self.path("npm-cache"), npm_config_fetch_retries="0",
                        npm_config_update_notifier="false")
        self.env.pop("TARNLOW_SETUP_QUIET", None)

    def run_script(self, name):
        p = subprocess.run([os.path.join(self.root, "scripts", name)], cwd=self.root, env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        return p.returncode, p.stdout.decode("utf-8", "replace")

    def test_a_failed_download_says_what_failed_and_what_to_check(self):
        for script in ("fetch_onnxruntime.sh", "setup.sh", "run.sh"):
            with self.subTest(script):
                status, out = self.run_script(script)
                self.assertEqual(status, 1, out)
                self.assertIn("setup: fetching ONNX Runtime 1.30.0", out)
                self.assertIn("setup: FAILED (status 1): npm pack", out)
                self.assertIn("onnxruntime-node@1.30.0", out)
                self.assertIn("ECONNREFUSED", out)  # npm's own error line
                self.assertIn("setup: check: that this machine reaches " + self.registry, out)
                self.assertIn("npm config set cafile", out)
                self.assertNotIn("stand-in: tests install nothing", out)
                self.assertFalse(os.path.exists(os.path.join(self.root, ".cache", "onnxruntime",
                                                             "libonnxruntime.so.1")))
        # run.sh: one line per step, the failure, and no run.
        self.assertIn("setup: checking Debian packages", out)
        self.assertIn("run: set-up failed (see above); nothing was run", out)
        self.assertFalse(os.path.exists(os.path.join(self.root, "demo")))
