"""The host as a newcomer runs it: host/tarnlow.py as a program, whatever
python3 comes first on PATH, and a clear word when Pillow is missing."""
import itertools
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
        self.assertEqual(status, 0, out)
        self.assertNotIn("not the interpreter", out)
        self.assertIn("version", out.lower())

    def test_a_missing_pillow_is_named_instead_of_a_traceback(self):
        image = fixtures.write_scenes(self.path("in"), [0])[0]
        # -S: without the site folders, Debian's Pillow cannot be imported.
        status, out = self.run_program([PYTHON, "-S", HOST, "search", self.path("no_work"), image])
        self.assertEqual(status, 2, out)
        self.assertIn("install Debian's python3-pil", out)
        self.assertNotIn("Traceback", out)


class HostSays(HostTest):
    """What the host itself tells a user: a run's summary, the version, and
    its own refusals (one line on stderr, status 1, no traceback)."""

    def run_split(self, *args, env=None):
        p = subprocess.run([PYTHON, HOST] + [str(a) for a in args], cwd=self.tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=300, env=dict(os.environ, **(env or {})))
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def test_a_run_ends_with_a_summary_unless_quiet(self):
        images = self.path("images")
        originals = fixtures.write_scenes(images, range(4))
        fixtures.write_twin(originals[0], images, 0)
        fixtures.write_corrupt(os.path.join(images, "broken.jpg"))
        work = self.path("work")
        status, out, err = self.run_split("run", images, work, "--num-threads", 2)
        self.assertEqual(status, 0, out + err)
        summary = out[out.index("outputs in " + work + "\n"):]
        self.assertIn("  images with features: 5\n"
                      "  bad files:            1\n"
                      "  near-duplicate pairs: 1 in 1 groups (similarity.csv)\n"
                      "    (names under %s)\n" % images, summary)
        self.assertRegex(summary, r"  components:           \d+ \(component_info.csv\)\n$")
        status, out, err = self.run_split("run", images, self.path("quiet"), "--num-threads", 2, "--quiet")
        self.assertEqual(status, 0, out + err)
        self.assertNotIn("outputs in", out)
        self.assertNotIn("near-duplicate pairs", out)

    def test_a_reader_that_went_away_ends_the_host_quietly(self):
        # ... | head: the reader is gone before the host writes; a closed pipe
        # makes that deterministic.
        images = self.path("images")
        fixtures.write_scenes(images, range(2))
        for args in (["--help"], ["run", images, self.path("work"), "--num-threads", 2]):
            with self.subTest(args=args[0]):
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    p = subprocess.run([PYTHON, HOST] + [str(a) for a in args], cwd=self.tmp, stdout=write_end,
                                       stderr=subprocess.PIPE, timeout=300, env=dict(os.environ))
                finally:
                    os.close(write_end)
                err = p.stderr.decode("utf-8", "replace")
                self.assertEqual(p.returncode, 141, err)
                self.assertEqual(err, "")

    def test_version_prints_it_and_ends_with_status_0(self):
        status, out, err = self.run_split("version")
        self.assertEqual(status, 0, out + err)
        self.assertIn("Version 1.125", out)

    def test_the_hosts_own_refusals_are_one_line_and_status_1(self):
        fixtures.write_scenes(self.path("images"), range(3))
        work = self.path("work")
        status, out, err = self.run_split("run", self.path("images"), work, "--num-threads", 2, "--quiet")
        self.assertEqual(status, 0, out + err)
        not_image = self.path("notes.jpg")
        with open(not_image, "w") as f:
            f.write("not an image\n")
        cases = [
            (["search", work, self.path("nosuch.jpg")], "no image file " + self.path("nosuch.jpg")),
            (["search", self.path("nowhere"), self.path("nosuch.jpg")], "no image file " + self.path("nosuch.jpg")),
            (["search", work, not_image], "cannot decode the image " + not_image),
            (["search", work, self.path("images")], "no image file " + self.path("images")),
            (["vector-search", work, "--vector", self.path("nosuch.bin")], "no vector file " + self.path("nosuch.bin")),
            (["vector-search", self.path("nowhere"), "--row", 0],
             "no stored features " + self.path("nowhere", "atrain_features.dat")),
            (["vector-search", work, "--row", 3], "atrain_features.dat has no row 3 of 576 values"),
            (["version", {"TARNLOW_LIBRARY": self.path("no", "libtarnlow.so")}],
             "cannot load the library: " + self.path("no", "libtarnlow.so")),
        ]
        for args, said in cases:
            with self.subTest(args[0], said=said):
                env = args.pop() if isinstance(args[-1], dict) else None
                status, out, err = self.run_split(*args, env=env)
                self.assertEqual(status, 1, out + err)
                self.assertNotIn("Traceback", err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertTrue(err.startswith("tarnlow.py: "), err)
                self.assertIn(said, err)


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


# Runs the host's `version`, the library being TARNLOW_LIBRARY.
VERSION_PROBE = """
import runpy, sys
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
    def probe(self, code, arg, env, limit_bytes=None, processors=None):
        """An env value of None removes that variable; processors, a set,
        restricts the child to those."""
        def limit():
            import resource
            if limit_bytes:
                resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
            if processors:
                os.sched_setaffinity(0, processors)
        full_env = dict(os.environ, TARNLOW_HOST_DIR=os.path.dirname(HOST))
        for key, value in env.items():
            if value is None:
                full_env.pop(key, None)
            else:
                full_env[key] = value
        try:
            p = subprocess.run([PYTHON, "-c", code, arg], cwd=self.tmp, env=full_env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                               preexec_fn=limit if limit_bytes or processors else None)
        except subprocess.TimeoutExpired:
            self.fail("the host did not end within 120 s (spinning at start-up)")
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


class HostStartUp(Probing):
    def test_loading_maps_no_image_codecs(self):
        # OpenCV's codecs pull in GDAL, GDCM and some 80 more libraries; they
        # are loaded when an image is first decoded or written, not at start.
        status, out, err = self.probe(MAPS_PROBE, HOST, {})
        self.assertEqual(status, 0, err)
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
        self.assertEqual(status, 0, err)
        peak_kb = int(err.split("VMPEAK ")[1].split()[0])
        limit = (peak_kb << 10) + (192 << 20)
        status, out, err = self.probe(PEAK_PROBE, HOST, {"OMP_NUM_THREADS": "2"}, limit)
        self.assertEqual(status, 0, out + err)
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

# A child's address-space limit where no sanitizer needs an unlimited one.
CHILD_LIMIT = None if SANITIZED else 4 << 30


def damage_copy(source, target, damage):
    """Puts at `target` a damaged stand-in for the file `source`: its first
    half ("half"), its first 40 bytes ("header"), a line of text ("text"), a
    FIFO ("fifo"), or nothing ("missing")."""
    if damage == "fifo":
        os.mkfifo(target)
    elif damage != "missing":
        with open(source, "rb") as f:
            data = f.read()
        with open(target, "wb") as f:
            f.write({"half": data[:len(data) // 2], "header": data[:40], "text": b"not a library\n" * 100}[damage])


# Damaged files beside the loader: (file, damage, on the AVX2 build's road,
# what the loader says on stderr ({lib}: the folder), whether the library
# still loads). Each would kill the host (SIGBUS) or block it (a FIFO).
DAMAGED_LIBRARY_FILES = [
    ("libtarnlow_x86_64.so", "half", False, "{lib}/libtarnlow_x86_64.so: damaged or truncated", False),
    ("libtarnlow_x86_64.so", "header", False,
     "{lib}/libtarnlow_x86_64.so: not a shared object (40 bytes, shorter than an ELF header)", False),
    ("libtarnlow_x86_64.so", "text", False, "{lib}/libtarnlow_x86_64.so: not a shared object (no ELF header)", False),
    ("libtarnlow_x86_64.so", "fifo", False, "{lib}/libtarnlow_x86_64.so: not a regular file", False),
    ("libonnxruntime.so.1", "half", False, "{lib}/libonnxruntime.so.1: damaged or truncated", False),
    ("libonnxruntime.so.1", "fifo", False, "{lib}/libonnxruntime.so.1: not a regular file", False),
    # The builds look for it beside themselves only, not in the checkout.
    ("libonnxruntime.so.1", "missing", False, "libonnxruntime.so.1: cannot open shared object file", False),
    ("libtarnlow_x86_64_avx2.so", "half", True,
     "{lib}/libtarnlow_x86_64_avx2.so: damaged or truncated", True),
    ("libonnxruntime.so.1", "fifo", True, "{lib}/libonnxruntime.so.1: not a regular file", False),
]

# Address-space limits (KiB), the host's environment, and what the load does:
# "loads", or the refusal's words. None of them may spin (the probe's timeout).
ADDRESS_SPACE_LIMITS = [
    (400000, {}, "the address-space limit (ulimit -v, 390 MB, "),
    (800000, {}, "loads"),
    (1200000, {}, "loads"),
    (1200000, {"OMP_NUM_THREADS": "8"}, "leaves no room for the BLAS buffers of 8 threads (OMP_NUM_THREADS=8)"),
    (1200000, {"OPENBLAS_NUM_THREADS": "1"}, "loads"),
]

# Loads the library given and prints the OpenMP wait policy in the process's
# environment after its first call; with PROBE_GOMP_FIRST set, libgomp is
# loaded first, as a host with OpenMP code of its own would have it.
WAIT_POLICY_PROBE = """
import ctypes, os, sys
sys.path.insert(0, os.environ["TARNLOW_HOST_DIR"])
import tarnlow
if os.environ.get("PROBE_GOMP_FIRST"):
    ctypes.CDLL("libgomp.so.1")
lib = tarnlow.load(sys.argv[1])
lib.init_search(10, b"nowhere", 576, b"model", 0, b"", b"", 0.85)
getenv = ctypes.CDLL(None).getenv
getenv.restype = ctypes.c_char_p
print(getenv(b"OMP_WAIT_POLICY"), getenv(b"GOMP_SPINCOUNT"))
"""


class LibraryBuilds(Probing):
    """libtarnlow.so loads the build of the library proper that the processor
    runs: the one with faiss's AVX2 distances where set-up made it and the
    processor has AVX2 and FMA, the generic one otherwise."""

    def builds_mapped(self, env):
        status, out, err = self.probe(MAPS_PROBE, HOST, env)
        self.assertEqual(status, 0, err)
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
        self.assertEqual(status, 1, out)  # not the version query's answer: no build answered
        self.assertIn(message, out)
        self.assertNotIn("Version", out)
        # A later call in the same process is refused with the reason too.
        status, out, err = self.probe(TWO_CALLS_PROBE, lone, {})
        self.assertEqual((status, out), (0, "1 1\n"), err)
        self.assertEqual(err.count(message), 2, err)

    def test_damaged_files_beside_the_loader_are_refused_before_they_are_loaded(self):
        source = os.path.dirname(os.environ["TARNLOW_LIBRARY"])
        for i, (name, damage, avx2, says, loads) in enumerate(DAMAGED_LIBRARY_FILES):
            if avx2 and not avx2_build_runs_here():
                continue
            with self.subTest(file=name, damage=damage, avx2=avx2):
                lib = self.path("lib%d" % i)
                os.makedirs(lib)
                for other in ("libtarnlow.so", "libtarnlow_x86_64.so", "libonnxruntime.so.1") + \
                        (("libtarnlow_x86_64_avx2.so",) if avx2 else ()):
                    if other != name:
                        shutil.copy(os.path.join(source, other), lib)
                damage_copy(os.path.join(source, name), os.path.join(lib, name), damage)
                env = dict({} if avx2 else NO_AVX2, TARNLOW_LIBRARY=os.path.join(lib, "libtarnlow.so"))
                status, out, err = self.probe(VERSION_PROBE, HOST, env, CHILD_LIMIT)
                self.assertEqual(status, 0 if loads else 1, out + err)
                self.assertIn(says.format(lib=lib), err)
                self.assertEqual("Version 1.125" in out, loads, out + err)
                if loads:
                    self.assertIn("; loading the generic build instead", err)
                else:
                    self.assertIn("Tarnlow: cannot load the library: ", err)

    def test_a_link_to_the_library_from_another_folder_loads_the_builds_beside_the_library(self):
        elsewhere = self.path("elsewhere")
        os.makedirs(elsewhere)
        link = os.path.join(elsewhere, "libtarnlow.so")
        os.symlink(os.environ["TARNLOW_LIBRARY"], link)
        status, out, err = self.probe(VERSION_PROBE, HOST, {"TARNLOW_LIBRARY": link}, CHILD_LIMIT)
        self.assertEqual(status, 0, out + err)
        self.assertIn("Version 1.125", out)
        self.assertNotIn("cannot load", err)

    def test_under_an_address_space_limit_the_library_loads_or_refuses_and_never_spins(self):
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory needs an unlimited address space")
        unset = {"OMP_NUM_THREADS": None, "OPENBLAS_NUM_THREADS": None, "GOTO_NUM_THREADS": None}
        # A host pinned to one processor (taskset, a CI runner's quota):
        # OpenBLAS still maps a buffer for each processor of the machine.
        one = {min(os.sched_getaffinity(0))}
        for (kib, env, outcome), processors in itertools.product(ADDRESS_SPACE_LIMITS, (None, one)):
            with self.subTest(limit_kib=kib, env=env, processors=processors):
                status, out, err = self.probe(VERSION_PROBE, HOST, dict(unset, **env), kib << 10, processors)
                self.assertEqual(status, 0 if outcome == "loads" else 1, out + err)
                if outcome == "loads":
                    self.assertIn("Version 1.125", out, err)
                else:
                    self.assertNotIn("Version", out)
                    self.assertIn("Tarnlow: cannot load the library: ", err)
                    self.assertIn(outcome, err)

    def test_the_loader_bounds_openmp_spinning_only_where_the_host_set_no_policy(self):
        # OMP_DISPLAY_ENV: libgomp prints the settings it read when it is
        # loaded; it spins 300,000 rounds by default.
        cases = [({}, "None b'30000'", "GOMP_SPINCOUNT = '30000'"),
                 ({"OMP_WAIT_POLICY": "active"}, "b'active' None", "OMP_WAIT_POLICY = 'ACTIVE'"),
                 ({"OMP_WAIT_POLICY": "passive"}, "b'passive' None", "GOMP_SPINCOUNT = '0'"),
                 ({"GOMP_SPINCOUNT": "1000"}, "None b'1000'", "GOMP_SPINCOUNT = '1000'"),
                 ({"PROBE_GOMP_FIRST": "1"}, "None None", "GOMP_SPINCOUNT = '300000'")]
        for env, variables, libgomp_says in cases:
            with self.subTest(env=env):
                unset = {"OMP_WAIT_POLICY": None, "GOMP_SPINCOUNT": None}
                status, out, err = self.probe(WAIT_POLICY_PROBE, os.environ["TARNLOW_LIBRARY"],
                                              dict(unset, OMP_DISPLAY_ENV="verbose", **env), CHILD_LIMIT)
                self.assertEqual(status, 0, err)
                self.assertEqual(out.splitlines()[-1], variables, out)
                self.assertIn(libgomp_says, err)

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
