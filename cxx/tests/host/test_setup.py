"""Set-up as a newcomer meets it: when a download fails, the failing step
names its command, shows the tool's own error lines and says what to check,
also through scripts/run.sh, which otherwise prints a line per step; and in
a checkout copied with its build folder, which set-up configures afresh.

The download tests run a copy of the scripts in a folder of its own, with
npm pointed at a loopback port that refuses connections: no network is
needed or changed. apt-get and sudo are stand-ins that fail, so nothing can
be installed."""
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


# `cmake` for set-up in a copied checkout: configures for real, and stands in
# for the build itself (minutes, and not what is tested here).
CMAKE_CONFIGURE_ONLY = """#!/bin/sh
for arg in "$@"; do
  if [ "$arg" = --build ]; then echo "stand-in: cmake $*"; exit 0; fi
done
exec %s "$@"
"""


class SetupFromACopy(HostTest):
    """A checkout copied or moved with its build folder: set-up sees that
    the build folder belongs to another source folder and configures it
    afresh, instead of failing in CMake."""

    def test_a_build_folder_of_another_checkout_is_configured_afresh(self):
        built = os.environ.get("TARNLOW_BUILD_DIR", os.path.join(REPO, "build"))
        root = self.path("copy")
        os.makedirs(root)
        for part in ("CMakeLists.txt", "cxx", "bench", "scripts", "host"):
            source = os.path.join(REPO, part)
            (shutil.copytree if os.path.isdir(source) else shutil.copy)(source, os.path.join(root, part))
        # Fetched and built parts of set-up are shared, as a copy would have them.
        os.symlink(os.path.realpath(os.path.join(REPO, ".cache")), os.path.join(root, ".cache"))
        os.makedirs(os.path.join(root, "build", "CMakeFiles"))
        shutil.copy(os.path.join(built, "CMakeCache.txt"), os.path.join(root, "build"))
        with open(os.path.join(built, "CMakeCache.txt")) as f:
            original = next(line.split("=", 1)[1].strip() for line in f
                            if line.startswith("CMAKE_HOME_DIRECTORY:INTERNAL="))
        stand_ins = self.path("bin")
        os.makedirs(stand_ins)
        scripts = {"cmake": CMAKE_CONFIGURE_ONLY % shutil.which("cmake"),
                   "apt-get": "#!/bin/sh\necho 'stand-in: tests install nothing' >&2\nexit 100\n"}
        scripts["sudo"] = scripts["apt-get"]
        for tool, text in scripts.items():
            with open(os.path.join(stand_ins, tool), "w") as f:
                f.write(text)
            os.chmod(os.path.join(stand_ins, tool), 0o755)
        env = dict(os.environ, PATH=stand_ins + ":" + os.environ["PATH"], TARNLOW_SETUP_MAIN_ONLY="1")
        for name in ("TARNLOW_BUILD_DIR", "TARNLOW_SETUP_QUIET", "TARNLOW_SANITIZE"):
            env.pop(name, None)
        p = subprocess.run([os.path.join(root, "scripts", "setup.sh")], cwd=root, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=600)
        out = p.stdout.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, out)
        self.assertIn("setup: the build folder build was configured for another source folder (%s): configuring it "
                      "afresh\n" % original, out)
        self.assertIn("setup: configuring the build in build\n", out)
        with open(os.path.join(root, "build", "CMakeCache.txt")) as f:
            self.assertIn("CMAKE_HOME_DIRECTORY:INTERNAL=" + root + "\n", f.read())
        self.assertIn("stand-in: cmake --build build", out)
        # A second set-up finds the folder its own.
        p = subprocess.run([os.path.join(root, "scripts", "setup.sh")], cwd=root, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=600)
        out = p.stdout.decode("utf-8", "replace")
        self.assertEqual(p.returncode, 0, out)
        self.assertNotIn("another source folder", out)
        self.assertNotIn("configuring the build", out)
