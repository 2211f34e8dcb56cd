"""The host as a newcomer runs it: host/tarnlow.py as a program, whatever
python3 comes first on PATH, and a clear word when Pillow is missing."""
import os
import subprocess

import fixtures
from hostutil import HOST, PRELOAD_ENV, PYTHON, SANITIZED, HostTest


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
        status, out = self.run_program([HOST, "version"], dict(PRELOAD_ENV, PATH=fake_bin + ":" + os.environ["PATH"]))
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


# Runs the host's `version` and prints the process's peak address space (kB)
# on stderr when it ends.
PEAK_PROBE = """
import atexit, runpy, sys
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmPeak:"):
            sys.stderr.write("VMPEAK %s\\n" % line.split()[1])
atexit.register(peak)
sys.argv = [sys.argv[1], "version"]
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# Loads the library and prints the shared objects the process then maps.
MAPS_PROBE = """
import sys
sys.path.insert(0, sys.argv[1])
import tarnlow
tarnlow.load()
print("\\n".join(sorted({l.split()[-1] for l in open("/proc/self/maps") if ".so" in l})))
"""


class HostStartUp(HostTest):
    def probe(self, code, arg, env, limit_bytes=None):
        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
        try:
            p = subprocess.run([PYTHON, "-c", code, arg], env=dict(os.environ, **env), cwd=self.tmp,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                               preexec_fn=limit if limit_bytes else None)
        except subprocess.TimeoutExpired:
            self.fail("the host did not end within 120 s (spinning at start-up)")
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def test_loading_maps_no_image_codecs(self):
        # OpenCV's codecs pull in GDAL, GDCM and some 80 more libraries; they
        # are loaded when an image is first decoded or written, not at start.
        status, out, err = self.probe(MAPS_PROBE, os.path.dirname(HOST), {})
        self.assertEqual(status, 0, err)
        self.assertIn("libtarnlow.so", out)
        for name in ("libopencv_imgcodecs", "libgdal", "libgdcm"):
            self.assertEqual([line for line in out.splitlines() if name in line], [])

    def test_version_starts_under_an_address_space_limit(self):
        # OpenBLAS maps a 128 MiB buffer per thread at start-up and, when it
        # cannot, retries for ever. Debian's OpenCV loads a shared OpenBLAS of
        # its own, which is out of the library's hands: the limit leaves room
        # for that one's second buffer, not for a second one of the library's.
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("needs two processors")
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory needs an unlimited address space")
        status, _, err = self.probe(PEAK_PROBE, HOST, {"OMP_NUM_THREADS": "1"})
        self.assertEqual(status, 1, err)
        peak_kb = int(err.split("VMPEAK ")[1].split()[0])
        limit = (peak_kb << 10) + (192 << 20)
        status, out, err = self.probe(PEAK_PROBE, HOST, {"OMP_NUM_THREADS": "2"}, limit)
        self.assertEqual(status, 1, out + err)
        self.assertIn("Version 1.125", out)
