"""The library records and sends nothing about its users: ONNX Runtime's own
usage-data system (a database under ~/.cache/Microsoft, /tmp/mat-debug-PID.log,
look-ups of a remote collector) stays off for a host that did nothing to
switch it off."""
import os
import subprocess

import fixtures
from hostutil import HOST, PYTHON, HostTest

# Searches for a few seconds in one process: the runtime's collector wakes
# up periodically while a process lives.
SEARCH_LOOP = r"""
import ctypes, importlib.util, sys, time
spec = importlib.util.spec_from_file_location("tarnlow", sys.argv[1])
tarnlow = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tarnlow)
lib_path = tarnlow.library_path()
lib = tarnlow.load(lib_path)
a = tarnlow.parser(lib_path).parse_args(["search", sys.argv[2], sys.argv[3]])
assert tarnlow.init_search(lib, a) == 0
pixels = tarnlow.image_pixels(a.image, 224, 224, False, "nearest")
buf = (ctypes.c_ubyte * len(pixels)).from_buffer_copy(pixels)
end = time.monotonic() + float(sys.argv[4])
while time.monotonic() < end:
    assert lib.search(buf, len(pixels), 0, b"q") == 0
    time.sleep(0.05)
"""


class UsageData(HostTest):
    def test_a_searching_process_opens_no_usage_files_and_no_socket(self):
        images = fixtures.write_scenes(self.path("train"), range(4))
        work = self.path("work")
        status, out = self.run_host("run", self.path("train"), work, "--num-threads", 2)
        self.assertEqual(status, 0, out)

        home = self.path("home")
        os.mkdir(home)
        env = dict(os.environ, HOME=home)
        env.pop("ORT_DISABLE_TELEMETRY", None)
        trace = self.path("trace.txt")
        p = subprocess.run(["strace", "-f", "-e", "trace=network,openat", "-o", trace,
                            PYTHON, "-c", SEARCH_LOOP, HOST, work, images[0], "3"],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(p.returncode, 0, p.stdout.decode(errors="replace"))

        with open(trace, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        # The trace saw the process load the runtime, so an empty trace cannot pass.
        self.assertTrue(any("libonnxruntime.so" in line for line in lines))
        found = [line for line in lines
                 if ".cache/Microsoft" in line or "mat-debug" in line or "socket(" in line]
        self.assertEqual(found, [])
        self.assertFalse(os.path.exists(os.path.join(home, ".cache", "Microsoft")))
