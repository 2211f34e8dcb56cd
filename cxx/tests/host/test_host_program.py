"""The host as a newcomer runs it: host/tarnlow.py as a program, whatever
python3 comes first on PATH, and a clear word when Pillow is missing."""
import os
import shutil
import subprocess

import fixtures
from hostutil import HOST, PRELOAD_ENV, PYTHON, SANITIZED, HostTest, csv_file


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

# Runs the host's `version` (which loads the library and the build of the
# library proper) and prints the shared objects the process then maps.
MAPS_PROBE = """
import atexit, runpy, sys
def maps():
    print("\\n".join(sorted({l.split()[-1] for l in open("/proc/self/maps") if ".so" in l})))
atexit.register(maps)
sys.argv = [sys.argv[1], "version"]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


# Loads the library given and prints the results of an init_search and a
# vector_search.
TWO_CALLS_PROBE = """
import ctypes, os, sys
sys.path.insert(0, os.environ["TARNLOW_HOST_DIR"])
import tarnlow
lib = tarnlow.load(sys.argv[1])
first = lib.init_search(10, b"nowhere", 576, b"model", 0, b"", b"", 0.85)
second = lib.vector_search((ctypes.c_float * 576)(), 576, 0, b"q")
print(first, second)
"""


class Probing(HostTest):
    def probe(self, code, arg, env, limit_bytes=None):
        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
        try:
            p = subprocess.run([PYTHON, "-c", code, arg], cwd=self.tmp,
                               env=dict(os.environ, TARNLOW_HOST_DIR=os.path.dirname(HOST), **env),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                               preexec_fn=limit if limit_bytes else None)
        except subprocess.TimeoutExpired:
            self.fail("the host did not end within 120 s (spinning at start-up)")
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class HostStartUp(Probing):
    def test_loading_maps_no_image_codecs(self):
        # OpenCV's codecs pull in GDAL, GDCM and some 80 more libraries; they
        # are loaded when an image is first decoded or written, not at start.
        status, out, err = self.probe(MAPS_PROBE, HOST, {})
        self.assertEqual(status, 1, err)  # the version query's result
        self.assertIn("libtarnlow.so", out)
        self.assertIn("libtarnlow_x86_64", out)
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


def avx2_build_runs_here():
    """Set-up made the AVX2 build and this processor has what it needs."""
    lib_dir = os.path.dirname(os.environ["TARNLOW_LIBRARY"])
    if not os.path.exists(os.path.join(lib_dir, "libtarnlow_x86_64_avx2.so")):
        return False
    with open("/proc/cpuinfo") as f:
        flags = next((line.split() for line in f if line.startswith("flags")), [])
    return all(flag in flags for flag in ("avx2", "fma", "f16c", "popcnt"))


# glibc's switch that hides AVX2 from the process, as on a processor without it.
NO_AVX2 = {"GLIBC_TUNABLES": "glibc.cpu.hwcaps=-AVX2"}


class LibraryBuilds(Probing):
    """libtarnlow.so loads the build of the library proper that the processor
    runs: the one with faiss's AVX2 distances where set-up made it and the
    processor has AVX2 and FMA, the generic one otherwise."""

    def builds_mapped(self, env):
        status, out, err = self.probe(MAPS_PROBE, HOST, env)
        self.assertEqual(status, 1, err)  # the version query's result
        return sorted(os.path.basename(line) for line in out.splitlines() if "libtarnlow_" in line)

    def test_the_processor_picks_the_build(self):
        expected = "libtarnlow_x86_64_avx2.so" if avx2_build_runs_here() else "libtarnlow_x86_64.so"
        self.assertEqual(self.builds_mapped({}), [expected])
        self.assertEqual(self.builds_mapped(NO_AVX2), ["libtarnlow_x86_64.so"])

    def test_a_library_without_its_builds_says_what_is_missing(self):
        alone = self.path("alone")
        os.makedirs(alone)
        shutil.copy(os.environ["TARNLOW_LIBRARY"], alone)
        lone = os.path.join(alone, "libtarnlow.so")
        message = "Tarnlow: cannot load the library: " + os.path.join(alone, "libtarnlow_x86_64.so") + ": not found"
        status, out = self.run_host("version", env={"TARNLOW_LIBRARY": lone})
        self.assertEqual(status, 1, out)
        self.assertIn(message, out)
        self.assertNotIn("Version", out)
        # A later call in the same process is refused with the reason too.
        status, out, err = self.probe(TWO_CALLS_PROBE, lone, {})
        self.assertEqual((status, out), (0, "1 1\n"), err)
        self.assertEqual(err.count(message), 2, err)

    def test_the_builds_agree_and_read_each_others_index(self):
        if not avx2_build_runs_here():
            self.skipTest("the AVX2 build is not made or not run here")
        originals = fixtures.write_scenes(self.path("in"), range(8))
        twins = [fixtures.write_twin(originals[i], self.path("twins"), i) for i in range(3)]
        pairs = {}
        for name, env in (("generic", NO_AVX2), ("avx2", {})):
            work = self.path(name)
            status, out = self.run_host("run", self.path("in"), work, "--index", "HNSW32", "--num-threads", 2,
                                        env=env)
            self.assertEqual(status, 0, out)
            pairs[name] = {tuple(row[:2]): float(row[2]) for row in csv_file(os.path.join(work, "similarity.csv"))[1:]}
        self.assertEqual(sorted(pairs["generic"]), sorted(pairs["avx2"]))
        for pair, value in pairs["avx2"].items():
            self.assertAlmostEqual(value, pairs["generic"][pair], delta=1e-5)
        # The generic build's stored index serves the AVX2 build's queries.
        for i, twin in enumerate(twins):
            status, out = self.run_host("search", self.path("generic"), twin)
            self.assertEqual(status, 0, out)
            first = csv_file(self.path("generic", "search.csv"))[1]
            self.assertEqual(first[:2], [twin, originals[i]])
