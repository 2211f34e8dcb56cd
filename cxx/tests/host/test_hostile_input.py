"""Hostile or unlucky input through the host: the run ends, bounded, and loses nothing."""
import csv
import fcntl
import glob
import gzip
import io
import os
import pty
import resource
import shutil
import signal
import struct
import subprocess
import tarfile
import termios
import threading
import time
import zipfile
import zlib

import fixtures
from hostutil import HOST, PYTHON, SANITIZED, TESTS, HostTest, csv_file, pause_env, read
from s3server import S3Server

STAND_INS = os.path.join(os.path.dirname(TESTS), "stand_ins")


def png_bomb(path, width, height):
    """A valid all-black RGB PNG of width x height: a few hundred KB that decode to width*height*3 bytes."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    packer = zlib.compressobj(9)
    row = b"\0" * (1 + 3 * width)
    idat = b"".join(packer.compress(row) for _ in range(height)) + packer.flush()
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", idat) + chunk(b"IEND", b""))
    return path


def bad_rows(work):
    """The rows of the run's bad-file list; a failed run puts none in place
    and its log holds them after "The images that failed in this run"."""
    path = os.path.join(work, "atrain_features.bad.csv")
    if os.path.exists(path):
        with open(path, newline="", encoding="utf-8") as f:
            return {row[1]: row[2:] for row in list(csv.reader(f))[1:]}
    with open(os.path.join(work, "error.msg"), encoding="utf-8", errors="surrogateescape") as f:
        log = f.read().replace("\r\n", "\n")
    rows = log.split("The images that failed in this run", 1)[1].split("\n")[1:]
    return {row[1]: row[2:] for row in csv.reader(r for r in rows if r and not r.startswith("20"))}


class HostileInput(HostTest):
    def setUp(self):
        super().setUp()
        self.images = self.path("images")
        self.scenes = fixtures.write_scenes(self.images, range(6))

    def run_measured(self, *args):
        """(exit status, output, peak resident MiB) of one host run."""
        p = subprocess.Popen([PYTHON, HOST] + [str(a) for a in args], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
        with p.stdout:
            out = p.stdout.read().decode("utf-8", "surrogateescape")
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        return p.returncode, out, usage.ru_maxrss / 1024.0

    def test_a_folder_of_bombs_ends_within_the_decoding_budget(self):
        base = self.run_measured("run", self.images, self.path("work_base"), "--num-threads", 2)
        self.assertEqual(base[0], 0, base[1])
        bomb = png_bomb(self.path("bomb.png"), 10000, 10000)  # 300 MB of pixels each
        self.assertLess(os.path.getsize(bomb), 1 << 20)
        bombs = [shutil.copy(bomb, os.path.join(self.images, "bomb%d.png" % i)) for i in range(4)]
        work = self.path("work")
        status, out, peak = self.run_measured("run", self.images, work, "--num-threads", 2,
                                              "--kelp-param", "max_decode_memory_mb=64")
        self.assertEqual(status, 0, out)
        bad = bad_rows(work)
        self.assertEqual(sorted(bad), sorted(bombs))
        self.assertTrue(all(row[0] == "ERROR_IMAGE_TOO_LARGE" for row in bad.values()), bad)
        self.assertIn("needs 668 MiB to decode, more than max_decode_memory_mb=64", read(os.path.join(work, "error.msg")))
        self.assertLess(peak - base[2], 100, "peak %.0f MiB against %.0f MiB without bombs" % (peak, base[2]))

    def test_huge_files_are_refused_before_they_are_read(self):
        base = self.run_measured("run", self.images, self.path("work_base"), "--num-threads", 2)
        self.assertEqual(base[0], 0, base[1])
        huge = []
        for i in range(2):  # 2 GB each, no disk used
            huge.append(os.path.join(self.images, "huge%d.jpg" % i))
            with open(huge[-1], "wb") as f:
                f.truncate(2000000000)
        work = self.path("work")
        status, out, peak = self.run_measured("run", self.images, work, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        self.assertEqual({name: row[0] for name, row in bad_rows(work).items()},
                         {name: "ERROR_IMAGE_TOO_LARGE" for name in huge})
        self.assertIn("is 2000000000 bytes, more than an image of max_image_pixels=178956970 can need",
                      read(os.path.join(work, "error.msg")))
        self.assertLess(peak - base[2], 100, "peak %.0f MiB against %.0f MiB without them" % (peak, base[2]))

    def test_a_fifo_in_a_list_is_a_bad_file_and_never_blocks(self):
        fifo = self.path("pipe.jpg")
        os.mkfifo(fifo)
        listing = self.path("list.csv")
        with open(listing, "w") as f:
            f.write("filename\n" + "\n".join(self.scenes[:3] + [fifo]) + "\n")
        work = self.path("work")
        status, out = self.run_host("run", listing, work, "--num-threads", 2)  # the helper times out at 600 s
        self.assertEqual(status, 0, out)
        self.assertEqual({name: row[0] for name, row in bad_rows(work).items()}, {fifo: "ERROR_MISSING_FILE"})
        self.assertIn("Failed to read file %s - not a regular file" % fifo, read(os.path.join(work, "error.msg")))

    def test_a_second_run_into_a_busy_work_folder_changes_nothing(self):
        work = self.path("work")
        status, out = self.run_host("run", self.images, work, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        before = {name: read(os.path.join(work, name)) for name in os.listdir(work)
                  if os.path.isfile(os.path.join(work, name))}
        other = self.path("other")
        fixtures.write_scenes(other, range(10, 13))
        with open(os.path.join(work, "tarnlow.lock"), "a") as held:  # as the first run holds it
            fcntl.flock(held, fcntl.LOCK_EX)
            status, out = self.run_host("run", other, work, "--num-threads", 2)
            self.assertEqual(status, 1, out)
            self.assertIn("Error: another run is using the work folder %s" % work, out)
            after = {name: read(os.path.join(work, name)) for name in os.listdir(work)
                     if os.path.isfile(os.path.join(work, name))}
            self.assertEqual(after, before)
        status, out = self.run_host("run", other, work, "--num-threads", 2)
        self.assertEqual(status, 0, out)

    def test_new_features_never_sit_beside_an_old_index(self):
        work = self.path("work")
        status, out = self.run_host("run", self.images, work, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        other = self.path("other")
        fixtures.write_scenes(other, range(10, 13))
        # A features-only run stands for a run killed between its features and its index.
        status, out = self.run_host("run", other, work, "--num-threads", 2, "--run-mode", 1)
        self.assertEqual(status, 0, out)
        for name in ("nnf.index", "similarity.csv", "outliers.csv", "connected_components.csv"):
            self.assertFalse(os.path.exists(os.path.join(work, name)), name)
        status, out = self.run_host("search", work, self.scenes[0])
        self.assertNotEqual(status, 0, out)
        self.assertFalse(os.path.exists(os.path.join(work, "search.csv")))

    def test_links_planted_in_the_work_folder_are_replaced_not_written_through(self):
        work = self.path("work")
        os.makedirs(work)
        private = self.path("private.txt")
        with open(private, "w") as f:
            f.write("precious")
        outputs = ("atrain_stats.csv", "atrain_features.dat", "atrain_features.dat.csv", "atrain_features.bad.csv",
                   "atrain_thumbnails.csv")
        for name in outputs:
            os.symlink(private, os.path.join(work, name))
        status, out = self.run_host("run", self.images, work, "--num-threads", 2, "--save-thumbnails")
        self.assertEqual(status, 0, out)
        self.assertEqual(read(private), "precious")
        for name in outputs:
            path = os.path.join(work, name)
            self.assertTrue(os.path.isfile(path) and not os.path.islink(path), name)
        self.assertEqual(os.path.getsize(os.path.join(work, "atrain_features.dat")), 6 * 576 * 4)


# A child that calls do_main from a thread with a small stack, as a host's
# worker thread may have.
SMALL_STACK_HOST = """
import sys, threading
sys.path.insert(0, sys.argv[1])
import tarnlow
lib_path = tarnlow.library_path()
lib = tarnlow.load(lib_path)
args = tarnlow.parser(lib_path).parse_args(sys.argv[2:])
args.version = False
threading.stack_size(512 * 1024)
result = []
thread = threading.Thread(target=lambda: result.append(tarnlow.do_main(lib, args)))
thread.start()
thread.join()
sys.exit(result[0])
"""


# The table of hostile cases. Each row builds its case in the test's folder
# and judges what the host did; every run of the host goes through
# bounded_host: a child in its own process group, killed at a deadline, under
# an address-space limit, so that a case that hangs or allocates what a file
# claims fails its row instead of the machine.
CASE_SECONDS = 300
# The library with ONNX Runtime, faiss and OpenBLAS loads in some 1.4 GB.
CASE_ADDRESS_SPACE = 3 << 30


def assert_peak_within(t, peak_mib, base_mib, more_mib, against):
    """The run's peak is at most `more_mib` above that of a run of the same kind over a small input. Not in a
    sanitizer build: its quarantine keeps freed memory mapped, so a peak there follows what was freed."""
    if not SANITIZED:
        t.assertLess(peak_mib - base_mib, more_mib, "peak %.0f MiB against %.0f MiB %s" % (peak_mib, base_mib, against))


class Outcome:
    def __init__(self, status, out, peak_mib):
        self.status, self.out, self.peak_mib = status, out, peak_mib

    def __repr__(self):
        return "status %s, peak %.0f MiB, output:\n%s" % (self.status, self.peak_mib, self.out)


def bounded_host(args, cwd, seconds=CASE_SECONDS, env=None, small_stack=False, terminal=False,
                 address_space=CASE_ADDRESS_SPACE, as_user=None, script=None, closed_stdout=False, open_files=None):
    """One host run (`env` added to the environment; with `small_stack` from a thread of 512 KiB; with
    `terminal` as if started from a shell: a pseudo-terminal is its controlling terminal and its standard
    input; with `as_user`, a (uid, process limit) pair, as that user under that RLIMIT_NPROC; `script` a host
    of its own, run with the host's folder and `args`; with `closed_stdout` started with its standard output
    closed, the output then being its standard error; with `open_files` at most that many files open); its
    status is None when the deadline killed it. No limit on the address space in a sanitizer build, whose
    shadow memory needs it whole."""
    master = tty = None
    if terminal:
        master, tty = pty.openpty()

    def limit():
        if not SANITIZED:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
        if open_files:
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        if terminal:  # its standard input, in a session of its own already
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        if closed_stdout:
            os.close(1)
        if as_user:
            uid, processes = as_user
            resource.setrlimit(resource.RLIMIT_NPROC, (processes, processes))
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
    script = SMALL_STACK_HOST if small_stack else script
    command = [PYTHON, "-c", script, os.path.dirname(HOST)] if script else [PYTHON, HOST]
    try:
        p = subprocess.Popen(command + [str(a) for a in args], cwd=cwd, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, preexec_fn=limit, start_new_session=True,
                             env=dict(os.environ, **(env or {})), stdin=tty)
    finally:
        if tty is not None:
            os.close(tty)
    try:
        return watched_host(p, seconds)
    finally:
        if master is not None:
            os.close(master)


def watched_host(p, seconds):
    """The Outcome of the started host `p`, killed with its group at the deadline."""
    chunks = []
    reader = threading.Thread(target=lambda: chunks.append(p.stdout.read()))
    reader.start()
    deadline = time.monotonic() + seconds
    killed = False
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            os.killpg(p.pid, signal.SIGKILL)
            killed = True
        time.sleep(0.05)
    p.returncode = os.waitstatus_to_exitcode(status)
    try:
        os.killpg(p.pid, signal.SIGKILL)  # whatever it left behind
    except ProcessLookupError:
        pass
    reader.join()
    p.stdout.close()
    out = b"".join(chunks).decode("utf-8", "surrogateescape")
    return Outcome(None if killed else p.returncode, out, usage.ru_maxrss / 1024.0)


# External tools: stand-ins (shell scripts the case writes) first on PATH.
# A case's tools leave processes of their own (sleep with a duration no
# other process here uses); the case kills whatever of them it finds left.
def stand_ins(t, scripts):
    """The environment of a run with the stand-ins {name: shell script} first on PATH."""
    folder = t.path("stand_ins")
    os.makedirs(folder, exist_ok=True)
    for name, body in scripts.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, 0o755)
    return {"PATH": folder + os.pathsep + os.environ["PATH"]}


def own_sleep(seconds):
    """A sleep length no other test process uses ("3602.4711"), so that
    left_running finds and kills only the processes this test started, never
    those of a suite running beside it."""
    return "%d.%d" % (seconds, os.getpid())


def left_running(t, *argv):
    """Pids of the processes whose command line is `argv`, each killed once found."""
    wanted = "\0".join(argv).encode() + b"\0"
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if name.isdigit() and f.read() == wanted:
                    found.append(int(name))
        except OSError:
            pass
    for pid in found:
        kill_if_running(pid)
    return found


def kill_if_running(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def bad_codes(work):
    return {name: row[0] for name, row in bad_rows(work).items()}


def timed_host(args, cwd, env, terminal=False):
    start = time.monotonic()
    o = bounded_host(args, cwd, env=env, terminal=terminal)
    return o, time.monotonic() - start


# Far more than a tool's deadline of a few seconds, or a start of the host,
# on 2 busy cores; far less than the deadline of 1,800 s a case once waited for.
TOOL_CASE_SECONDS = 150


def case_a_tool_that_closes_its_streams_stops_at_its_deadline(t):
    sleep = own_sleep(3602)
    env = stand_ins(t, {"paddleocr": "exec >/dev/null 2>&1; exec sleep " + sleep})
    images = t.path("images")
    fixtures.write_scenes(images, range(2))
    o, seconds = timed_host(["run", images, t.path("work"), "--run-mode", 1, "--bounding-box", "ocr", "--save-crops",
                             "--num-threads", 2, "--kelp-param", "max_tool_seconds=3"], t.tmp, env)
    t.assertEqual(o.status, 1, o)  # every image failed
    t.assertEqual(o.out.count("paddleocr did not finish within 3 seconds (max_tool_seconds) and was stopped"), 2, o)
    t.assertLess(seconds, TOOL_CASE_SECONDS, o)
    t.assertEqual(left_running(t, "sleep", sleep), [])


def case_a_tool_that_leaves_a_child_in_a_new_session_is_answered_at_once(t):
    sleep = own_sleep(3604)
    paddleocr = os.path.join(STAND_INS, "paddleocr")
    env = stand_ins(t, {"paddleocr": 'setsid sleep %s &\nexec "%s" "$@"' % (sleep, paddleocr)})
    images = t.path("images")
    fixtures.write_scenes(images, range(2))
    o, seconds = timed_host(["run", images, t.path("work"), "--run-mode", 1, "--bounding-box", "ocr", "--save-crops",
                             "--num-threads", 2], t.tmp, env)  # the default deadline, half an hour
    t.assertEqual(o.status, 0, o)
    t.assertIn("Finished OCR on 2 images", o.out)
    t.assertLess(seconds, TOOL_CASE_SECONDS, o)
    t.assertEqual(left_running(t, "sleep", sleep), [])


def case_tools_that_write_without_end_are_stopped_at_their_limit(t):
    # Each tool's other uses are the real tool's: member lists, ffprobe.
    env = stand_ins(t, {
        "tar": 'case "$1" in -x) exec yes "tar writes";; esac\nexec /usr/bin/tar "$@"',
        "unzip": 'case "$1" in -Z1) exec /usr/bin/unzip "$@";; esac\nexec yes "unzip writes"',
        "gzip": 'exec yes "gzip writes" >&2',  # its stdout is the decompressed file
        "ffmpeg": 'exec yes "ffmpeg writes"',
        "aws": 'exec yes "aws writes"',
    })
    env.update(TARNLOW_FFMPEG_PATH=os.path.join(t.path("stand_ins"), "ffmpeg"), TARNLOW_FFPROBE_PATH="/usr/bin/ffprobe")
    scenes = fixtures.write_scenes(t.path("images"), range(2))
    inputs = {"tar": t.path("set.tar"), "unzip": t.path("set.zip"), "gzip": t.path("one.png.gz"),
              "ffmpeg": t.path("clip.mp4")}
    with tarfile.open(inputs["tar"], "w") as tar:
        for scene in scenes:
            tar.add(scene, os.path.basename(scene))
    with zipfile.ZipFile(inputs["unzip"], "w") as z:
        for scene in scenes:
            z.write(scene, os.path.basename(scene))
    with open(scenes[0], "rb") as f, gzip.open(inputs["gzip"], "wb") as g:
        g.write(f.read())
    subprocess.run(["/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=96x72:rate=10",
                    inputs["ffmpeg"]], check=True)
    listing, bucket_listing = t.path("list.csv"), t.path("bucket.csv")
    with open(listing, "w") as f:
        f.write("filename\n" + "".join(path + "\n" for path in inputs.values()))
    with open(bucket_listing, "w") as f:
        f.write("filename\ns3://photos/a.png\n")
    for tools, source, code in ((inputs, listing, "ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO"),
                                ({"aws": "s3://photos/a.png"}, bucket_listing, "ERROR_BAD_CLOUD_DOWNLOAD")):
        work = t.path("work_" + next(iter(tools)))
        o, seconds = timed_host(["run", source, work, "--run-mode", 1, "--num-threads", 2], t.tmp, env)
        t.assertIsNotNone(o.status, o)
        t.assertLess(seconds, TOOL_CASE_SECONDS, o)
        t.assertLess(o.peak_mib, 2000, o)
        t.assertEqual(bad_codes(work), {path: code for path in tools.values()}, o)
        logged = read(os.path.join(work, "error.msg"))
        for tool in tools:
            t.assertIn("%s wrote more than 64 MiB on its output and was stopped" % tool, logged)


def case_a_bucket_key_that_forges_a_listing_line_reads_nothing_else(t):
    server = S3Server(["photos"])
    t.addCleanup(server.stop)
    image = t.path("scene.png")
    fixtures.scene(7).save(image)
    forged = "set1/e.jpg\n2024-01-01 00:00:00 3917 private/secret.jpg"
    for key in (forged, "private/secret.jpg", "set1/fine.png"):
        server.aws("cp", "--quiet", image, "s3://photos/" + key)
    work = t.path("work")
    o = bounded_host(["run", "s3://photos/set1", work, "--run-mode", 1, "--num-threads", 2], t.tmp,
                     env=server.env())
    t.assertEqual(o.status, 0, o)
    t.assertEqual(bad_codes(work), {forged: "ERROR_BAD_CLOUD_DOWNLOAD"}, o)
    stored = [row[1] for row in csv_file(os.path.join(work, "atrain_features.dat.csv"))[1:]]
    t.assertEqual(stored, [os.path.join(work, "tmp", "set1", "fine.png")])
    t.assertFalse(os.path.exists(os.path.join(work, "tmp", "private")))


def case_a_minio_key_that_forges_a_listing_line_reads_nothing_else(t):
    root = t.path("root")
    forged = "e.jpg\n[2024-01-01 00:00:00 UTC] 3.8KiB STANDARD hidden.png"
    for key in (forged, "fine.png"):
        os.makedirs(os.path.join(root, "store", "photos", "set1"), exist_ok=True)
        fixtures.scene(7).save(os.path.join(root, "store", "photos", "set1", key), format="PNG")
    env = {"PATH": STAND_INS + os.pathsep + os.environ["PATH"], "MC_STANDIN_ROOT": root}
    work = t.path("work")
    o = bounded_host(["run", "minio://store/photos/set1", work, "--run-mode", 1, "--num-threads", 2], t.tmp, env=env)
    t.assertEqual(o.status, 0, o)
    t.assertEqual([row[0] for row in csv_file(os.path.join(work, "tmp", "files.txt"))], [forged, "fine.png"])
    t.assertEqual(bad_codes(work), {forged: "ERROR_BAD_CLOUD_DOWNLOAD"}, o)

def photo_jpegs(folder, count, width=800, height=600):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for seed in range(count):
        paths.append(os.path.join(folder, "photo%02d.jpg" % seed))
        fixtures.scene(seed, width, height).save(paths[-1], quality=90)
    return paths


def feature_rows(work):
    """{image: its stored feature row as bytes}."""
    names = [row[1] for row in csv_file(os.path.join(work, "atrain_features.dat.csv"))[1:]]
    with open(os.path.join(work, "atrain_features.dat"), "rb") as f:
        data = f.read()
    size = len(data) // max(len(names), 1)
    return {name: data[i * size:(i + 1) * size] for i, name in enumerate(names)}


def stats_rows(work):
    """{image: {column: value}} of atrain_stats.csv."""
    rows = csv_file(os.path.join(work, "atrain_stats.csv"))
    return {row[1]: dict(zip(rows[0], row)) for row in rows[1:]}


def case_truncated_jpeg_decodes_alike_every_run(t):
    paths = photo_jpegs(t.path("photos"), 50)
    with open(paths[17], "rb") as f:
        whole = f.read()
    # Cut inside the first row of blocks: OpenCV's decoder then writes no row at all.
    with open(paths[17], "wb") as f:
        f.write(whole[:whole.index(b"\xff\xda") + 300])
    seen = []
    for run in range(3):
        work = t.path("work%d" % run)
        o = bounded_host(["run", t.path("photos"), work, "--num-threads", 8], t.tmp)
        t.assertEqual(o.status, 0, o)
        t.assertNotIn(paths[17], bad_rows(work), o)
        seen.append((stats_rows(work)[paths[17]], feature_rows(work)[paths[17]]))
    t.assertEqual(seen[1], seen[0], "the truncated image's statistics or features changed between runs")
    t.assertEqual(seen[2], seen[0], "the truncated image's statistics or features changed between runs")
    # What the file lacks is mid-gray, not what a block held before.
    t.assertAlmostEqual(float(seen[0][0]["mean"]), 128, delta=10)
    t.assertIn("Warning: image %s is damaged or truncated; its missing part is decoded as gray" % paths[17],
               read(os.path.join(t.path("work0"), "error.msg")))


def flat_index_claiming(count):
    """45 bytes: an IndexFlatIP header of d 576 and 6 rows whose vector claims `count` code units."""
    header = b"IxFI" + struct.pack("<iqqq?i", 576, 6, 1 << 20, 1 << 20, True, 0)
    return header + struct.pack("<Q", count) + b"\0" * (45 - len(header) - 8)


def pca_claiming(count):
    """30 bytes: a PCA transform whose mean claims `count` floats."""
    head = b"PCAm" + struct.pack("<f?Q", 0.0, False, count)
    return head + b"\0" * (30 - len(head))


def case_crafted_stored_files_are_refused_unread(t):
    images = t.path("images")
    fixtures.write_scenes(images, range(6))
    query = os.path.join(images, "scene00.png")
    work, kmeans = t.path("work"), t.path("kmeans")
    for args in (["run", images, work], ["run", images, kmeans, "--run-mode", 5, "--num-clusters", 2, "--k", 1]):
        o = bounded_host(args + ["--num-threads", 2], t.tmp)
        t.assertEqual(o.status, 0, o)
    store = t.path("store")
    o = bounded_host(["run", images, store, "--run-mode", 1, "--num-threads", 2], t.tmp)
    t.assertEqual(o.status, 0, o)
    claim = flat_index_claiming(1 << 30)
    t.assertEqual(len(claim), 45)
    with open(os.path.join(work, "nnf.index"), "wb") as f:
        f.write(claim)
    with open(os.path.join(kmeans, "kmeans.index"), "wb") as f:
        f.write(claim)
    transformed = t.path("transformed")
    shutil.copytree(store, transformed)
    with open(os.path.join(transformed, "atrain_features.transform"), "wb") as f:
        f.write(pca_claiming(750000000))  # 3 GB of floats
    index, transform = os.path.join(work, "nnf.index"), os.path.join(transformed, "atrain_features.transform")
    roads = [
        ("mode 3", ["run", "", work, "--run-mode", 3, "--test-dir", images], index),
        ("mode 4", ["run", "", work, "--run-mode", 4, "--test-dir", store], index),
        ("mode 6", ["run", "", kmeans, "--run-mode", 6, "--test-dir", store, "--num-clusters", 2, "--k", 1],
         os.path.join(kmeans, "kmeans.index")),
        ("search", ["search", work, query], index),
        ("vector-search", ["vector-search", work, "--row", 0], index),
        ("transform, mode 2", ["run", "", transformed, "--run-mode", 2], transform),
    ]
    for road, args, damaged in roads:
        with t.subTest(road=road):
            o = bounded_host(args + (["--num-threads", 2] if args[0] == "run" else []), t.tmp)
            t.assertNotIn(o.status, (0, None), o)
            logged = o.out + "".join(read(os.path.join(folder, "error.msg")) for folder in (work, kmeans, transformed)
                                     if os.path.exists(os.path.join(folder, "error.msg")))
            t.assertIn(damaged + " is damaged: it claims a count of", logged, o)
            t.assertLess(o.peak_mib, 1500, o)


def index_header(kind, d, ntotal):
    """The header every stored faiss index starts with (inner product)."""
    return kind + struct.pack("<iqqq?i", d, ntotal, 1 << 20, 1 << 20, True, 0)


def nsg_claiming(rows, links):
    """An NSG index of `rows` rows of 576 values whose graph claims `links` links a row: faiss sets up
    rows x links ints (and fills them) before it reads one."""
    settings = struct.pack("<ib4i", 64, 0, 0, 0, 0, 0)
    return index_header(b"INSf", 576, rows) + settings + struct.pack("<6i?", rows, links, 0, 0, 16, 0, True)


def pq_of_no_parts():
    """A product-quantizer index whose quantizer splits 576 values into 0 parts: faiss computes 576 % 0."""
    return index_header(b"IxPq", 576, 6) + struct.pack("<QQQ", 576, 0, 8)


def hnsw_linking(path, to):
    """The HNSW index at `path` with its first link led to row `to`."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    assert data[:4] == b"IHNf", data[:4]
    pos, starts = len(index_header(b"IHNf", 0, 0)), []
    for item in (8, 4, 4, 8, 4):  # assign_probas, links per level, levels, offsets, links
        starts.append(pos)
        pos += 8 + struct.unpack_from("<Q", data, pos)[0] * item
    struct.pack_into("<i", data, starts[4] + 8, to)
    return bytes(data)


def case_stored_numbers_far_beyond_the_rows_lay_out_nothing(t):
    # Run mode 2 puts each stored image at its number (the failed files'
    # numbers become rows of zeros): a list numbering its images from 2^40
    # would have them laid out over terabytes. Its images are numbered by
    # their rows instead.
    images, work = t.path("images"), t.path("work")
    fixtures.write_scenes(images, range(4))
    o = bounded_host(["run", images, work, "--run-mode", 1, "--num-threads", 2], t.tmp)
    t.assertEqual(o.status, 0, o)
    listing = os.path.join(work, "atrain_features.dat.csv")
    with open(listing) as f:
        lines = f.read().splitlines()
    with open(listing, "w") as f:
        f.write("\r\n".join([lines[0]] + ["%d,%s" % ((1 << 40) + (i << 38), line.split(",", 1)[1])
                                          for i, line in enumerate(lines[1:])]) + "\r\n")
    o = bounded_host(["run", "", work, "--run-mode", 2, "--num-threads", 2, "--kelp-param", "store_int=1",
                      "--threshold", 0], t.tmp)
    t.assertEqual(o.status, 0, o)
    t.assertIn("skips more numbers than its images and the rows of its bad-file list account for: its images are "
               "numbered by their rows from 0 instead", o.out)
    with open(os.path.join(work, "similarity.csv")) as f:
        numbers = {int(n) for row in list(csv.reader(f))[1:] for n in row[:2]}
    t.assertEqual(numbers, {0, 1, 2, 3})
    t.assertLess(o.peak_mib, 1500, o)


def case_crafted_index_fields_are_refused_unread(t):
    images = t.path("images")
    fixtures.write_scenes(images, range(6))
    query = os.path.join(images, "scene00.png")
    work, hnsw, kmeans, store = t.path("work"), t.path("hnsw"), t.path("kmeans"), t.path("store")
    for args in (["run", images, work], ["run", images, hnsw, "--index", "HNSW32"],
                 ["run", images, kmeans, "--run-mode", 5, "--num-clusters", 2, "--k", 1],
                 ["run", images, store, "--run-mode", 1]):
        o = bounded_host(args + ["--num-threads", 2], t.tmp)
        t.assertEqual(o.status, 0, o)
    index, centroids = os.path.join(work, "nnf.index"), os.path.join(kmeans, "kmeans.index")
    crafted = [
        # 6 x 2^28 ints: 6 GiB allocated and filled.
        ("NSG graph of 6 x 2^28 links", index, nsg_claiming(6, 1 << 28), "its NSG graph claims 268435456 links a row",
         ["mode 3", "search"]),
        # SIGFPE.
        ("product quantizer of 0 parts", index, pq_of_no_parts(), "its product quantizer claims 0 parts",
         ["mode 4", "vector-search"]),
        ("k-means index of a product quantizer of 0 parts", centroids, pq_of_no_parts(),
         "its product quantizer claims 0 parts", ["mode 6"]),
        # The search follows the link 2^30 rows past its 6.
        ("HNSW link to row 2^30", index, hnsw_linking(os.path.join(hnsw, "nnf.index"), 1 << 30),
         "its HNSW graph links row 0 to 1073741824", ["search", "mode 3"]),
    ]
    roads = {
        "mode 3": ["run", "", work, "--run-mode", 3, "--test-dir", images],
        "mode 4": ["run", "", work, "--run-mode", 4, "--test-dir", store],
        "mode 6": ["run", "", kmeans, "--run-mode", 6, "--test-dir", store, "--num-clusters", 2, "--k", 1],
        "search": ["search", work, query],
        "vector-search": ["vector-search", work, "--row", 0],
    }
    for what, damaged, data, refused, on in crafted:
        with open(damaged, "wb") as f:
            f.write(data)
        t.assertLess(len(data), 1 << 20)
        for road in on:
            with t.subTest(file=what, road=road):
                args = roads[road]
                o = bounded_host(args + (["--num-threads", 2] if args[0] == "run" else []), t.tmp)
                t.assertEqual(o.status, 1, o)
                logged = o.out + "".join(read(os.path.join(folder, "error.msg")) for folder in (work, kmeans)
                                         if os.path.exists(os.path.join(folder, "error.msg")))
                t.assertIn(damaged + " is damaged: " + refused, logged, o)
                t.assertLess(o.peak_mib, 1500, o)


def refused_setting(options, message, small_stack=False):
    """A case: a run over 11 images with `options` ends with 1 before any image is read, saying `message`."""
    def case(t):
        images = t.path("images")
        fixtures.write_scenes(images, range(11))
        work = t.path("work")
        o = bounded_host(["run", images, work, "--num-threads", 2] + options, t.tmp, small_stack=small_stack)
        t.assertEqual(o.status, 1, o)
        t.assertIn(message, o.out)
        t.assertFalse(os.path.exists(os.path.join(work, "atrain_features.dat")))
    return case


LONG_DESCRIPTION = "PCA64," * 5000 + "Flat"


def linked_output_folder(name):
    """A case: WORK/`name` is a symbolic link to a folder outside, made before the run."""
    def case(t):
        work, outside = t.path("work"), t.path("outside")
        os.makedirs(outside)
        link = os.path.join(work, name)
        os.makedirs(os.path.dirname(link))
        os.symlink(outside, link)
        images = t.path("images")
        scenes = fixtures.write_scenes(images, range(3))
        if name == "tmp":  # archives are extracted there
            archive = t.path("images.tar")
            with tarfile.open(archive, "w") as tar:
                for scene in scenes:
                    tar.add(scene, os.path.basename(scene))
            args = ["run", archive, work, "--run-mode", 1]
        else:
            listing = t.path("boxes.csv")
            with open(listing, "w") as f:
                f.write("filename,col_x,row_y,width,height\n" + "".join("%s,10,20,100,50\n" % s for s in scenes))
            args = ["run", listing, work, "--run-mode", 1, "--save-crops", "--save-thumbnails"]
        o = bounded_host(args + ["--num-threads", 2], t.tmp)
        t.assertEqual(o.status, 1, o)
        t.assertIn("Error: the output folder %s is a symbolic link; output folders must be real folders of this "
                   "user, this run changed nothing" % link, o.out)
        t.assertEqual(os.listdir(outside), [])
        t.assertTrue(os.path.islink(link))
    return case


def linked_during_the_run(name):
    """A case: WORK/`name` is replaced by a link to a folder outside (or the link is put where it will be made)
    while the run stands before writing its first thumbnail or crop (the pause hook), after the run's own checks:
    the staged folder where the file is written, or the folder where it goes when the run commits."""
    def case(t):
        work, outside = t.path("work"), t.path("outside")
        os.makedirs(outside)
        listing = t.path("boxes.csv")
        scenes = fixtures.write_scenes(t.path("images"), range(3))
        with open(listing, "w") as f:
            f.write("filename,col_x,row_y,width,height\n" + "".join("%s,10,20,100,50\n" % s for s in scenes))
        pause = t.path("go")
        result = []
        run = threading.Thread(target=lambda: result.append(bounded_host(
            ["run", listing, work, "--run-mode", 1, "--save-" + name.split("/")[-2], "--num-threads", 1], t.tmp,
            env=pause_env("image", pause))))
        run.start()
        deadline = time.monotonic() + CASE_SECONDS
        while not os.path.exists(pause + ".reached") and run.is_alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        reached = os.path.exists(pause + ".reached")
        if reached:
            folder = os.path.join(work, name)
            if os.path.exists(folder):
                os.rename(folder, folder + ".moved")
            os.makedirs(os.path.dirname(folder), exist_ok=True)
            os.symlink(outside, folder)
        with open(pause, "w"):
            pass
        run.join()
        t.assertTrue(reached, result)
        o = result[0]
        t.assertIsNotNone(o.status, o)
        t.assertEqual(os.listdir(outside), [])
        t.assertIn("cannot be used: it is a symbolic link", read(os.path.join(work, "error.msg")))
    return case


# Decoders under the memory budget: files a few hundred bytes long whose
# headers claim far more pixels than they hold.
def j2k_codestream(width, height, components=3):
    """A JPEG 2000 codestream of one tile of width x height with 8-bit components, every packet empty: OpenJPEG
    sets up 4 bytes a sample of the whole tile before it finds nothing to decode."""
    siz = struct.pack(">HHHIIIIIIIIH", 0xFF51, 38 + 3 * components, 0, width, height, 0, 0, width, height, 0, 0,
                      components) + b"\x07\x01\x01" * components
    cod = struct.pack(">HHBBHBBBBBB", 0xFF52, 12, 0, 0, 1, 0, 5, 4, 4, 0, 1)  # 5 levels, 64 x 64 blocks, 5/3
    qcd = struct.pack(">HHB", 0xFF5C, 19, 0x40) + bytes([8 << 3] * 16)
    sot = struct.pack(">HHHIBB", 0xFF90, 10, 0, 0, 0, 1)
    return b"\xff\x4f" + siz + cod + qcd + sot + b"\xff\x93" + b"\0" * (6 * components) + b"\xff\xd9"


def jp2_file(width, height, components=3):
    """The codestream above in a jp2 file: signature, file type, header (image header, colour) and codestream box."""
    def box(kind, body):
        return struct.pack(">I", 8 + len(body)) + kind + body
    header = box(b"ihdr", struct.pack(">IIHBBBB", height, width, components, 7, 7, 0, 0)) + \
        box(b"colr", struct.pack(">BBBI", 1, 0, 0, 16))
    return (b"\0\0\0\x0cjP  \r\n\x87\n" + box(b"ftyp", b"jp2 \0\0\0\0jp2 ") + box(b"jp2h", header) +
            box(b"jp2c", j2k_codestream(width, height, components)))


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def declared_bombs(width, height):
    """{file name: its bytes}: one file per format the library decodes, each declaring width x height pixels,
    named with an extension the listing takes (the decoder follows the content)."""
    tiff = struct.pack("<2sHIH", b"II", 42, 8, 3) + b"".join(
        struct.pack("<HHII", tag, 4, 1, value) for tag, value in ((256, width), (257, height), (277, 3))) + b"\0" * 4
    big_tiff = struct.pack("<2sHHHQQ", b"II", 43, 8, 0, 16, 2) + b"".join(
        struct.pack("<HHQQ", tag, 16, 1, value) for tag, value in ((256, width), (257, height))) + b"\0" * 8
    webp_body = b"WEBPVP8X" + struct.pack("<I", 10) + b"\0" * 4 + (width - 1).to_bytes(3, "little") + \
        (height - 1).to_bytes(3, "little")
    return {
        "bomb.png": b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                    png_chunk(b"IDAT", zlib.compress(b"\0" * 4096)) + png_chunk(b"IEND", b""),
        "bomb.jpg": b"\xff\xd8" + struct.pack(">HHBHHB", 0xFFC0, 17, 8, height, width, 3) +
                    b"\x01\x11\x00\x02\x11\x00\x03\x11\x00" + b"\xff\xd9",
        "bomb.bmp": struct.pack("<2sIHHI", b"BM", 54, 0, 0, 54) +
                    struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 0, 0, 0, 0),
        "bomb.webp": b"RIFF" + struct.pack("<I", len(webp_body)) + webp_body,
        "bomb.tiff": tiff,
        "bigtiff.tif": big_tiff,
        "pnm.png": b"P6\n%d %d\n255\n" % (width, height),
        "pam.png": b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n" % (width, height),
        "pfm.tif": b"PF\n%d %d\n-1.0\n" % (width, height),
        "sun.bmp": struct.pack(">8I", 0x59A66A95, width, height, 24, 0, 1, 0, 0),
        "bomb.gif": b"GIF89a" + struct.pack("<HHBBB", width, height, 0, 0, 0) + b"\x2c" +
                    struct.pack("<HHHHB", 0, 0, width, height, 0) + b"\x02\x02\x44\x01\x00;",
        "bomb.jp2": jp2_file(width, height),
        "codestream.jp2": j2k_codestream(width, height),
    }


def case_jpeg2000_bombs_are_refused_before_decoding(t):
    images = t.path("images")
    fixtures.write_scenes(images, range(6))
    bombs = []
    for i in range(4):
        bombs.append(os.path.join(images, "bomb%d.jp2" % i))
        with open(bombs[-1], "wb") as f:
            f.write(jp2_file(20000, 20000))
    t.assertLess(os.path.getsize(bombs[0]), 1 << 10)
    work = t.path("work")
    o = bounded_host(["run", images, work, "--run-mode", 1, "--num-threads", 8], t.tmp)
    t.assertEqual(o.status, 0, o)
    t.assertEqual(bad_codes(work), {bomb: "ERROR_IMAGE_TOO_LARGE" for bomb in bombs}, o)
    t.assertIn("declares 20000 x 20000 pixels, more than max_image_pixels", read(os.path.join(work, "error.msg")))
    t.assertLess(o.peak_mib, 1500, o)


def case_every_decoder_is_under_the_memory_budget(t):
    images = t.path("images")
    fixtures.write_scenes(images, range(2))
    base = bounded_host(["run", images, t.path("base"), "--run-mode", 1, "--num-threads", 2], t.tmp)
    t.assertEqual(base.status, 0, base)
    expected = {}
    for name, data in declared_bombs(6000, 6000).items():
        expected[os.path.join(images, name)] = "ERROR_IMAGE_TOO_LARGE"
        with open(os.path.join(images, name), "wb") as f:
            f.write(data + b"\0" * 1024)
    # A format whose size no header tells is not decoded at all.
    radiance = os.path.join(images, "radiance.png")
    with open(radiance, "wb") as f:
        f.write(b"#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 6000 +X 6000\n" + b"\0" * 1024)
    expected[radiance] = "ERROR_CORRUPT_IMAGE"
    work = t.path("work")
    o = bounded_host(["run", images, work, "--run-mode", 1, "--num-threads", 2,
                      "--kelp-param", "max_decode_memory_mb=64"], t.tmp)
    t.assertEqual(o.status, 0, o)
    t.assertEqual(bad_codes(work), expected, o)
    log = read(os.path.join(work, "error.msg"))
    t.assertEqual(log.count("to decode, more than max_decode_memory_mb=64"), len(expected) - 1, log)
    assert_peak_within(t, o.peak_mib, base.peak_mib, 100, "without the files")


def progressive_scan_bomb(path, scans, width=64, height=64):
    """A progressive JPEG whose first scan is repeated up to `scans` scans: libjpeg decodes every copy, each over
    the whole image (warning of a bogus progression)."""
    out = io.BytesIO()
    fixtures.scene(5, width, height).save(out, "JPEG", progressive=True, quality=90)
    data = out.getvalue()
    first = data.index(b"\xff\xda")
    end = first + 2 + struct.unpack(">H", data[first + 2:first + 4])[0]
    while not (data[end] == 0xFF and data[end + 1] != 0 and not 0xD0 <= data[end + 1] <= 0xD7):
        end += 1
    copies = scans - data.count(b"\xff\xda")
    with open(path, "wb") as f:
        f.write(data[:end] + data[first:end] * copies + data[end:])
    return path


def case_a_jpeg_of_8000_scans_is_refused_before_decoding(t):
    images = t.path("images")
    fixtures.write_scenes(images, range(3))
    bomb = progressive_scan_bomb(os.path.join(images, "scans.jpg"), 8000)
    t.assertLess(os.path.getsize(bomb), 1 << 20)
    work = t.path("work")
    o = bounded_host(["run", images, work, "--run-mode", 1, "--num-threads", 2], t.tmp)
    t.assertEqual(o.status, 0, o)
    t.assertEqual(bad_codes(work), {bomb: "ERROR_IMAGE_TOO_LARGE"}, o)
    t.assertIn("Image %s is a JPEG of more than max_jpeg_scans=500 scans" % bomb, read(os.path.join(work, "error.msg")))


def case_an_inherited_pause_variable_stops_no_run(t):
    """TARNLOW_PAUSE_AT alone, as a host may inherit it from a test harness, without the switch of the library's
    test hooks: the run neither stops at the stage it names nor writes a file outside its work folder."""
    scenes = fixtures.write_scenes(t.path("images"), range(3))
    gate = t.path("gate")
    o = bounded_host(["run", os.path.dirname(scenes[0]), t.path("work"), "--num-threads", 2], t.tmp, seconds=60,
                     env={"TARNLOW_PAUSE_AT": "commit:" + gate})
    t.assertEqual(o.status, 0, o)
    t.assertFalse(os.path.exists(gate + ".reached"))


# Inputs: tools, listings and names.
def tty_probe(name, real, log):
    """A stand-in for the tool `name` that notes whether it could open a terminal, then runs `real`."""
    return ('if (exec 3<>/dev/tty) 2>/dev/null; then echo "%s opened /dev/tty" >> "%s"\n'
            'else echo "%s had no terminal" >> "%s"; fi\nexec "%s" "$@"' % (name, log, name, log, real))


def archives_and_a_video(t, folder):
    """A tar, a zip, a .gz and a video of one image each, in `folder`; their paths."""
    os.makedirs(folder, exist_ok=True)
    scene = fixtures.write_scenes(folder, [5])[0]
    paths = [os.path.join(folder, name) for name in ("set.tar", "set.zip", "one.png.gz", "clip.mp4")]
    with tarfile.open(paths[0], "w") as tar:
        tar.add(scene, "a.png")
    with zipfile.ZipFile(paths[1], "w") as z:
        z.write(scene, "a.png")
    with open(scene, "rb") as f, gzip.open(paths[2], "wb") as g:
        g.write(f.read())
    subprocess.run(["/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=96x72:rate=10",
                    paths[3]], check=True)
    return paths


def write_list(path, names):
    with open(path, "w", newline="", encoding="utf-8") as f:
        f.write("filename\n" + "".join(name + "\n" for name in names))
    return path


def case_every_tool_runs_without_a_terminal(t):
    log = t.path("tty.log")
    tools = {"tar": "/usr/bin/tar", "unzip": "/usr/bin/unzip", "gzip": "/usr/bin/gzip", "ffmpeg": "/usr/bin/ffmpeg",
             "ffprobe": "/usr/bin/ffprobe", "aws": shutil.which("aws"), "mc": os.path.join(STAND_INS, "mc"),
             "paddleocr": os.path.join(STAND_INS, "paddleocr")}
    env = stand_ins(t, {name: tty_probe(name, real, log) for name, real in tools.items()})
    folder = t.path("stand_ins")
    env.update(TARNLOW_FFMPEG_PATH=os.path.join(folder, "ffmpeg"), TARNLOW_FFPROBE_PATH=os.path.join(folder, "ffprobe"))
    listing = write_list(t.path("list.csv"), archives_and_a_video(t, t.path("inputs")))
    root = t.path("root")
    fixtures.write_scenes(os.path.join(root, "store", "photos", "set1"), [1])
    server = S3Server(["photos"])
    t.addCleanup(server.stop)
    server.aws("cp", "--quiet", fixtures.write_scenes(t.path("bucket"), [2])[0], "s3://photos/set1/b.png")
    runs = [([listing], {}), (["minio://store/photos/set1"], {"MC_STANDIN_ROOT": root}),
            (["s3://photos/set1"], dict(server.env(), PATH=env["PATH"])),
            ([t.path("bucket"), "--bounding-box", "ocr", "--save-crops"], {})]
    for number, (args, extra) in enumerate(runs):
        work = t.path("work%d" % number)
        o = bounded_host(["run"] + args[:1] + [work, "--run-mode", 1, "--num-threads", 2] + args[1:], t.tmp,
                         env=dict(env, **extra), terminal=True)
        t.assertEqual(o.status, 0, o)
        t.assertEqual(bad_codes(work) if os.path.exists(os.path.join(work, "atrain_features.bad.csv")) else {}, {}, o)
    with open(log) as f:
        said = sorted(set(f.read().splitlines()))
    t.assertEqual(said, sorted("%s had no terminal" % name for name in tools))


def case_an_encrypted_zip_under_a_terminal_fails_at_once(t):
    folder = t.path("inputs")
    os.makedirs(folder)
    scene = fixtures.write_scenes(folder, [3])[0]
    locked, plain = os.path.join(folder, "locked.zip"), os.path.join(folder, "plain.zip")
    subprocess.run(["zip", "-q", "-j", "-P", "secret", locked, scene], check=True)
    subprocess.run(["zip", "-q", "-j", plain, scene], check=True)
    work = t.path("work")
    o, seconds = timed_host(["run", write_list(t.path("list.csv"), [locked, plain]), work, "--run-mode", 1,
                             "--num-threads", 2], t.tmp, None, terminal=True)  # the default deadline, half an hour
    t.assertEqual(o.status, 0, o)
    t.assertLess(seconds, TOOL_CASE_SECONDS, o)
    t.assertEqual(bad_codes(work), {locked: "ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO"}, o)


def write_past_path_max(images, data):
    """Writes `data` as deep.png in folders below `images` whose path is longer than PATH_MAX (made one level at a
    time, relative to the one above); returns that folder's path."""
    level, deep = "d" * 200, images
    fd = os.open(images, os.O_RDONLY | os.O_DIRECTORY)
    while len(deep) <= 4096:
        os.mkdir(level, dir_fd=fd)
        below = os.open(level, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd, deep = below, deep + "/" + level
    image = os.open("deep.png", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
    os.write(image, data)
    os.close(image)
    os.close(fd)
    return deep


def case_a_path_past_path_max_is_one_bad_row(t):
    images = t.path("images")
    scenes = fixtures.write_scenes(images, range(3))
    with open(scenes[0], "rb") as f:
        data = f.read()
    deep = write_past_path_max(images, data)
    work = t.path("work")
    o = bounded_host(["run", images, work, "--num-threads", 2], t.tmp)
    t.assertEqual(o.status, 0, o)
    t.assertEqual(bad_codes(work), {deep + "/deep.png": "ERROR_MISSING_FILE"}, o)
    t.assertEqual(len(feature_rows(work)), 3)


# Threads and their limits: the library's OpenMP teams and BLAS buffers under what the host allows.
def small_jpegs(folder, count):
    os.makedirs(folder, exist_ok=True)
    for seed in range(count):
        fixtures.scene(seed, 160, 120).save(os.path.join(folder, "small%03d.jpg" % seed), quality=85)


def ended_with_a_message(t, o):
    """The run ended by itself (never at the deadline) with 0, or with 1 and an error line saying why."""
    t.assertIsNotNone(o.status, "killed at its deadline: %r" % o)
    t.assertIn(o.status, (0, 1), o)
    if o.status == 1:
        t.assertTrue("[ERROR]" in o.out or "[FATAL]" in o.out or "Tarnlow: cannot load the library: " in o.out, o)


def under_an_address_space_limit(kib, threads, thumbnails):
    """A case: run mode 0 over 120 small JPEGs under ulimit -v `kib` finishes whole or fails with a message.
    OpenBLAS maps a 128 MiB buffer when a product first needs it and retries for ever one it cannot map: once
    the run's worker threads had left the room mapped, the analysis spun."""
    def case(t):
        small_jpegs(t.path("photos"), 120)
        work = t.path("work")
        options = ["--num-threads", threads] + (["--save-thumbnails"] if thumbnails else [])
        o = bounded_host(["run", t.path("photos"), work] + options, t.tmp, seconds=TOOL_CASE_SECONDS,
                         address_space=kib << 10)
        ended_with_a_message(t, o)
        if o.status == 0:
            t.assertEqual(len(csv_file(os.path.join(work, "atrain_features.dat.csv"))), 121, o)
            t.assertTrue(os.path.isfile(os.path.join(work, "similarity.csv")), o)
            if thumbnails:
                t.assertEqual(len(csv_file(os.path.join(work, "atrain_thumbnails.csv"))), 121, o)
    return case


def another_user(t):
    """A user id of this test alone: no other process runs as it, so RLIMIT_NPROC (which root's processes are not
    held to) counts only the host's threads. Skips the case where this process may not take another user's id, or
    under a sanitizer, whose runtime starts threads of its own."""
    if os.geteuid() != 0:
        t.skipTest("needs root to run the host as another user")
    if SANITIZED:
        t.skipTest("a sanitizer's own threads count against the process limit")
    return 300000 + os.getpid() % 100000


# Teams of 4 whatever the machine's load (a host's OMP_NUM_THREADS keeps the run's count), over rows enough for
# faiss to search them through BLAS, whose OpenMP build starts a team of its own.
TEAM_OF_FOUR = {"OMP_NUM_THREADS": "4"}
SCENES = range(24)


def stored_run_of(t, uid):
    """A run over 24 scenes whose work folder belongs to `uid`; (work folder, a query image)."""
    os.chmod(t.tmp, 0o755)
    os.chmod(os.path.dirname(t.tmp), 0o711)  # the test's own folder, which mkdtemp made 0700
    scenes = fixtures.write_scenes(t.path("images"), SCENES)
    work = t.path("work")
    o = bounded_host(["run", t.path("images"), work, "--num-threads", 4], t.tmp)
    t.assertEqual(o.status, 0, o)
    for folder, _, files in os.walk(t.tmp):
        for name in [folder] + [os.path.join(folder, f) for f in files]:
            os.chown(name, uid, uid)
    return work, scenes[0]


# The host's thread and what the model and the image library start leave no room in 4 processes for a team of
# every processor, which faiss's normalisation of the query opened: libgomp ended the whole host (status 1) when it
# could not start a thread of it.
SEARCH_PROCESS_LIMIT = 4


def case_search_under_a_process_limit_returns(t):
    uid = another_user(t)
    work, query = stored_run_of(t, uid)
    for command in (["search", work, query], ["vector-search", work, "--row", 0]):
        with t.subTest(command=command[0]):
            o = bounded_host(command, t.tmp, env={"HOME": t.tmp}, as_user=(uid, SEARCH_PROCESS_LIMIT))
            t.assertNotIn("Thread creation failed", o.out)
            t.assertEqual(o.status, 0, o)
            t.assertIn(",%s,1.000000" % query, read(os.path.join(work, "search.csv")))  # found itself


def case_a_run_under_a_process_limit_returns(t):
    uid = another_user(t)
    work, _ = stored_run_of(t, uid)
    # A team of four needs the host's thread and three more: 3 processes leave room for a smaller one, 16 for
    # all four.
    for processes in (3, 16):
        with t.subTest(processes=processes):
            o = bounded_host(["run", "", work, "--run-mode", 2, "--num-threads", 4, "--kelp-param",
                              "run_hierarchical=1"], t.tmp, env=dict(TEAM_OF_FOUR, HOME=t.tmp),
                             as_user=(uid, processes))
            t.assertNotIn("Thread creation failed", o.out)
            t.assertEqual(o.status, 0, o)


def case_openmp_stacks_beyond_the_memory_return(t):
    # libgomp gives each thread it starts the host's OMP_STACKSIZE; one it cannot map ended the host.
    scenes = fixtures.write_scenes(t.path("images"), SCENES)
    work = t.path("work")
    env = dict(TEAM_OF_FOUR, OMP_STACKSIZE="100G")
    o = bounded_host(["run", t.path("images"), work, "--num-threads", 4, "--kelp-param", "run_hierarchical=1"],
                     t.tmp, env=env)
    t.assertNotIn("Thread creation failed", o.out)
    t.assertEqual(o.status, 0, o)
    for command in (["search", work, scenes[0]], ["vector-search", work, "--row", 0]):
        with t.subTest(command=command[0]):
            o = bounded_host(command, t.tmp, env=env)
            t.assertNotIn("Thread creation failed", o.out)
            t.assertEqual(o.status, 0, o)


def base_peak(t, listing_of_one):
    """The peak of a run of mode 1 over the one input of a list: what the loaded library takes."""
    o = bounded_host(["run", listing_of_one, t.path("work_base"), "--run-mode", 1, "--num-threads", 2], t.tmp)
    t.assertEqual(o.status, 0, o)
    return o.peak_mib


def long_named_tgz(path, members, name_bytes):
    """A tgz of `members` empty files with names of `name_bytes` bytes, a last one named "../out.png": its
    listing is refused after it was read whole."""
    with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for i in range(members):
            info = tarfile.TarInfo("%08d" % i + "n" * (name_bytes - 12) + ".png")
            tar.addfile(info)
        tar.addfile(tarfile.TarInfo("../out.png"))
    return path


def case_an_archive_listing_stays_within_its_size(t):
    inputs = archives_and_a_video(t, t.path("inputs"))
    base = base_peak(t, write_list(t.path("one.csv"), inputs[:1]))
    big = long_named_tgz(t.path("names.tgz"), 20000, 2000)  # a listing of 41 MB
    work = t.path("work")
    o = bounded_host(["run", write_list(t.path("list.csv"), [big, inputs[0]]), work, "--run-mode", 1,
                      "--num-threads", 2], t.tmp)
    t.assertEqual(o.status, 0, o)
    t.assertEqual(bad_codes(work), {big: "ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO"}, o)
    t.assertIn("member ../out.png would be written outside the extraction folder", read(os.path.join(work, "error.msg")))
    assert_peak_within(t, o.peak_mib, base, 100, "for one small archive")


def case_a_bucket_listing_stays_within_its_size(t):
    image = fixtures.write_scenes(t.path("images"), [4])[0]
    # 55 MB of keys the run does not read, then one image.
    listing = ("import sys\nout = sys.stdout\nout.write('[\\n')\n"
               "for i in range(2500000): out.write('    \"set1/%07d.txt\",\\n' % i)\n"
               "out.write('    \"set1/a.png\"\\n]\\n')\n")
    env = stand_ins(t, {"aws": 'case "$*" in *list-objects-v2*) exec /usr/bin/python3 -c "%s";; esac\n'
                               'for last; do :; done\ncp "%s" "$last"' % (listing.replace('"', '\\"'), image)})
    base = base_peak(t, write_list(t.path("one.csv"), [image]))
    work = t.path("work")
    o = bounded_host(["run", "s3://photos/set1", work, "--run-mode", 1, "--num-threads", 2], t.tmp, env=env)
    t.assertEqual(o.status, 0, o)
    t.assertEqual(list(feature_rows(work)), [os.path.join(work, "tmp", "set1", "a.png")])
    assert_peak_within(t, o.peak_mib, base, 100, "for one image")


def csv_list_rows(t, name, rows):
    """A list of the two images of the case around `rows` (bytes)."""
    path = t.path(name)
    images = fixtures.write_scenes(t.path("images"), [6, 7])
    with open(path, "wb") as f:
        f.write(b"filename\n" + images[0].encode() + b"\n" + rows + images[1].encode() + b"\n")
    return path, images


def case_csv_lists_stay_within_their_size(t):
    small, images = csv_list_rows(t, "small.csv", b"")
    base = bounded_host(["run", small, t.path("work_base"), "--num-threads", 2], t.tmp)
    t.assertEqual(base.status, 0, base)
    rows = {"a field of 40 MB of line breaks": b'"' + b"\n" * (40 << 20) + b'"\n',
            "a row of 40 MB of A": b"A" * (40 << 20) + b"\n",
            # Each line opens a quote that no later line closes.
            "8 MB of stray quotes": b'a","\n' * ((8 << 20) // 5)}
    for what, data in rows.items():
        listing, _ = csv_list_rows(t, "list.csv", data)
        work = t.path("work_" + what.split()[-1])
        o = bounded_host(["run", listing, work, "--num-threads", 2], t.tmp)
        t.assertEqual(o.status, 0, (what, o))
        t.assertEqual(sorted(feature_rows(work)), sorted(images), what)
        assert_peak_within(t, o.peak_mib, base.peak_mib, 40, "for the images alone (%s)" % what)


def case_a_download_client_that_leaves_a_link_reads_nothing_behind_it(t):
    private = fixtures.write_scenes(t.path("private"), [8])[0]
    root = t.path("root")
    fixtures.write_scenes(os.path.join(root, "store", "photos", "set1"), [1], prefix="fine")
    fixtures.write_scenes(os.path.join(root, "store", "photos", "set1"), [2], prefix="linked")
    env = stand_ins(t, {"mc": 'case "$*" in *cp*linked*) for last; do :; done; ln -s "%s" "$last"; exit 0;; esac\n'
                              'exec "%s" "$@"' % (private, os.path.join(STAND_INS, "mc"))})
    env["MC_STANDIN_ROOT"] = root
    work = t.path("work")
    o = bounded_host(["run", "minio://store/photos/set1", work, "--run-mode", 1, "--num-threads", 2], t.tmp,
                     env=env)
    t.assertEqual(o.status, 0, o)
    t.assertEqual(bad_codes(work), {"linked02.png": "ERROR_BAD_CLOUD_DOWNLOAD"}, o)
    t.assertEqual(list(feature_rows(work)), [os.path.join(work, "tmp", "set1", "fine01.png")])
    t.assertIn(": a symbolic link", read(os.path.join(work, "error.msg")))
    links = [os.path.join(d, f) for d, _, files in os.walk(work) for f in files if os.path.islink(os.path.join(d, f))]
    t.assertEqual(links, [])


def case_an_ffmpeg_that_leaves_a_hard_link_has_it_read_as_nothing(t):
    private = fixtures.write_scenes(t.path("private"), [8])[0]
    frame = t.path("frame.jpg")
    fixtures.scene(9).save(frame, quality=90)
    video = archives_and_a_video(t, t.path("inputs"))[3]
    env = stand_ins(t, {"ffmpeg": 'for last; do :; done\nfolder=$(dirname "${last#file:}")\n'
                                  'ln "%s" "$folder/output_000001.jpg"\ncp "%s" "$folder/output_000002.jpg"\n'
                                  'cp "%s" "$folder/output_000003.jpg"' % (private, frame, frame)})
    env.update(TARNLOW_FFMPEG_PATH=os.path.join(t.path("stand_ins"), "ffmpeg"), TARNLOW_FFPROBE_PATH="/usr/bin/ffprobe")
    work = t.path("work")
    o = bounded_host(["run", write_list(t.path("list.csv"), [video]), work, "--run-mode", 1, "--num-threads", 2],
                     t.tmp, env=env)
    t.assertEqual(o.status, 0, o)
    store = [p for p in os.listdir(work) if p.endswith("features.dat.csv")]
    t.assertEqual(len(store), 1, o)
    stored = [os.path.basename(row[1]) for row in csv_file(os.path.join(work, store[0]))[1:]]
    t.assertEqual(stored, ["output_000002.jpg", "output_000003.jpg"])
    bad = bad_codes(work)
    t.assertEqual({os.path.basename(name): code for name, code in bad.items()},
                  {"output_000001.jpg": "ERROR_MISSING_FILE"}, o)
    t.assertTrue(all(name.startswith(os.path.join(work, "tmp") + "/") for name in bad), bad)
    t.assertIn("a file with other names (a hard link)", read(os.path.join(work, "error.msg")))


# A frame extraction marks a folder complete beside it, in WORK/.tarnlow_extracted, where no input's file goes.
PLANTED_MARKER = ('list,row\r\n"atrain_crops.csv","filename,framename,filesize,timestamp"\r\n'
                  '"atrain_crops.csv","/etc/hostname,/etc/passwd,1,0.000000"\r\n').encode()


def frame_extraction(source, work):
    return ["run", source, work, "--run-mode", 1, "--num-threads", 1, "--save-crops", "--kelp-param",
            "run_video_extraction_only=1"]


def planted_completion_marker(kind):
    """A case: a frame extraction is killed once its one input is extracted, before the folder is marked complete
    (the pause hook), and the input put a file of the marker's name and form into its folder: an archive member,
    or a gzip input that decompresses to that name. The resumed run extracts it again; no planted row reaches its
    lists."""
    def case(t):
        if kind == "member":
            scenes = fixtures.write_scenes(t.path("images"), range(2))
            source = t.path("planted.tar")
            with tarfile.open(source, "w") as tar:
                info = tarfile.TarInfo(".tarnlow_extracted")
                info.size = len(PLANTED_MARKER)
                tar.addfile(info, io.BytesIO(PLANTED_MARKER))
                for scene in scenes:
                    tar.add(scene, os.path.basename(scene))
        else:
            source = t.path(".tarnlow_extracted.gz")
            with gzip.open(source, "wb") as f:
                f.write(PLANTED_MARKER)
        work, gate = t.path("work"), t.path("go")
        first = subprocess.Popen([PYTHON, HOST] + [str(a) for a in frame_extraction(source, work)], cwd=t.tmp,
                                 env=dict(os.environ, **pause_env("extracted", gate)), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + CASE_SECONDS
        while not os.path.exists(gate + ".reached") and first.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        reached = os.path.exists(gate + ".reached")
        os.killpg(first.pid, signal.SIGKILL)
        first.wait()
        t.assertTrue(reached, "the run never stood with its input extracted")
        o = bounded_host(frame_extraction(source, work) + ["--resume", 1], t.tmp)
        t.assertIsNotNone(o.status, o)
        crops = os.path.join(work, "atrain_crops.csv")
        rows = csv_file(crops)[1:] if os.path.exists(crops) else []
        t.assertEqual([r for r in rows if "/etc/" in r[0] + r[1]], [], o)
        t.assertNotIn("Skipped", o.out)
        if kind == "member":
            t.assertEqual(o.status, 0, o)
            t.assertEqual(sorted(os.path.basename(r[1]) for r in rows), ["scene00.png", "scene01.png"], o)
        else:  # no image in it: the input fails, as in a first run over it
            t.assertEqual(rows, [], o)
            t.assertEqual(bad_codes(work), {source: "ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO"}, o)
    return case


def case_a_linked_folder_of_frame_markers_is_refused(t):
    work, outside = t.path("work"), t.path("outside")
    os.makedirs(work)
    os.makedirs(outside)
    link = os.path.join(work, ".tarnlow_extracted")
    os.symlink(outside, link)
    archive = t.path("images.tar")
    with tarfile.open(archive, "w") as tar:
        for scene in fixtures.write_scenes(t.path("images"), range(2)):
            tar.add(scene, os.path.basename(scene))
    o = bounded_host(frame_extraction(archive, work), t.tmp)
    t.assertEqual(o.status, 1, o)
    t.assertIn("Error: the output folder %s is a symbolic link; output folders must be real folders of this user, "
               "this run changed nothing" % link, o.out)
    t.assertEqual(os.listdir(outside), [])
    t.assertEqual([e for e in os.listdir(work) if os.path.isdir(os.path.join(work, e)) and e != "tmp"],
                  [".tarnlow_extracted"])


# Texts a host hands the exports that a file name cannot be made of, or
# whose bytes are not UTF-8: each export answers with its result, the host
# lives, and the log stays UTF-8 with such bytes shown as "\xff".
# A host that hands do_main one path argument with a value appended that a
# Python string cannot hold (above U+10FFFF) or that is no character (a
# surrogate other than U+DC80..U+DCFF, which stand for the bytes of a name
# that are not UTF-8).
RAW_WIDE_HOST = """
import ctypes, sys
sys.path.insert(0, sys.argv[1])
import tarnlow
lib_path = tarnlow.library_path()
lib = tarnlow.load(lib_path)
which, value = sys.argv[2], int(sys.argv[3], 16)
args = tarnlow.parser(lib_path).parse_args(sys.argv[4:])
args.version = False
values = [ord(c) for c in getattr(args, which)] + [value, 0]
setattr(args, which, ctypes.cast((ctypes.c_uint32 * len(values))(*values), ctypes.c_wchar_p))
sys.exit(tarnlow.do_main(lib, args))
"""

# The host's names of do_main's path arguments, and the library's.
WIDE_ARGUMENTS = {"input": "input_dir", "work_dir": "work_dir", "test_dir": "test_dir", "model": "model_path"}


def log_text(path):
    """error.msg as text; a byte that is not UTF-8 fails the case."""
    with open(path, "rb") as f:
        return f.read().decode("utf-8")


def wide_value_in(argument, value):
    """A case: do_main's `argument` ends in the wide value `value`: result 1 with one line naming the argument
    and the value, nothing read or stored, no log in the current folder."""
    def case(t):
        images = t.path("images")
        fixtures.write_scenes(images, range(2))
        work = t.path("work")
        o = bounded_host([argument, "%x" % value, "run", images, work, "--num-threads", 2, "--test-dir", images],
                         t.tmp, script=RAW_WIDE_HOST)
        t.assertEqual(o.status, 1, o)
        line = "Error: %s holds the value U+%04X, which is no Unicode character" % (WIDE_ARGUMENTS[argument], value)
        t.assertEqual(len(o.out.splitlines()), 1, o)
        t.assertIn(line, o.out)
        t.assertEqual(sorted(os.listdir(t.tmp)), ["images"] if argument == "work_dir" else ["images", "work"])
        if argument != "work_dir":
            t.assertIn(line, log_text(os.path.join(work, "error.msg")))
            t.assertFalse(os.path.exists(os.path.join(work, "atrain_features.dat")))
    return case


def text_not_utf8(options, shown, status, folder="images"):
    """A case: a run over the folder `folder` (a name that may hold bytes that are not UTF-8) with `options`
    ends with `status`; the log shows `shown`, such bytes escaped, and stays UTF-8."""
    def case(t):
        images = os.path.join(t.tmp, folder)
        fixtures.write_scenes(images, range(3))
        work = t.path("work")
        o = bounded_host(["run", images, work, "--num-threads", 2] + options, t.tmp)
        t.assertEqual(o.status, status, o)
        t.assertNotRegex(o.out, "[\udc80-\udcff]")  # each byte the host could not decode
        t.assertIn(shown.format(images=t.tmp + "/images"), log_text(os.path.join(work, "error.msg")))
        t.assertIn(shown.format(images=t.tmp + "/images"), o.out)
    return case


def case_the_search_services_exports_show_bytes_that_are_not_utf8_escaped(t):
    images = t.path("images")
    scenes = fixtures.write_scenes(images, range(3))
    work = t.path("work")
    o = bounded_host(["run", images, work, "--num-threads", 2], t.tmp)
    t.assertEqual(o.status, 0, o)
    nowhere = t.path("nowhere") + os.fsdecode(b"\xff")
    roads = [
        (["search", nowhere, scenes[0]], 1, t.path("nowhere") + "\\xff is not a directory", None),
        (["vector-search", nowhere, "--row", 0, "--features", os.path.join(work, "atrain_features.dat")], 1,
         t.path("nowhere") + "\\xff is not a directory", None),
        (["vector-search", work, "--row", 0, "--kelp-param", os.fsdecode(b"b\xffd=1")], 0,
         "Found wrong kelp_parameter: b\\xffd", work),
        (["search", work, scenes[0], "--kelp-param", os.fsdecode(b"b\xffd=1")], 0,
         "Found wrong kelp_parameter: b\\xffd", work),
    ]
    for args, status, shown, folder in roads:
        with t.subTest(args=args[:2]):
            o = bounded_host(args, t.tmp)
            t.assertEqual(o.status, status, o)
            t.assertNotRegex(o.out, "[\udc80-\udcff]")
            t.assertIn(shown, o.out)
            if folder:
                t.assertIn(shown, log_text(os.path.join(folder, "error.msg")))
    t.assertNotIn("error.msg", os.listdir(t.tmp))


def case_a_host_with_stdout_closed_writes_nothing_and_keeps_the_librarys_status(t):
    images = t.path("images")
    fixtures.write_scenes(images, range(3))
    work, refused = t.path("work"), t.path("refused")
    for args, status in ((["version"], 0), (["run", images, work, "--num-threads", 2], 0),
                         (["run", images, refused, "--num-threads", 2, "--kelp-param", "bogus=1"], 1),
                         (["search", work, os.path.join(images, "scene00.png")], 0)):
        with t.subTest(args=args[0]):
            o = bounded_host(args, t.tmp, closed_stdout=True)
            t.assertEqual(o.status, status, o)
            t.assertEqual(o.out, "", o)  # its standard error: no traceback
    t.assertEqual(sorted(os.listdir(t.tmp)), ["images", "refused", "work"])
    # No log line went into a file that took the closed stream's number.
    for name in os.listdir(work):
        if name.endswith(".csv"):
            t.assertNotIn("[INFO]", read(os.path.join(work, name)), name)
    t.assertEqual(csv_file(os.path.join(work, "similarity.csv"))[0], ["from", "to", "distance"])


# Commit lists planted in a work folder's staging folder. A run finishes
# the commit list a killed run left; one that is no commit list of a run
# (naming the lock, the log, a folder, a name no file system holds) or that
# cannot be finished is set aside with one warning, and the folder stays
# usable.
STAGING = ".tarnlow_staging"


def finished_run(t):
    """A work folder holding a finished run with thumbnails; returns (work, images)."""
    work, images = t.path("work"), t.path("images")
    scenes = fixtures.write_scenes(images, range(3))
    o = bounded_host(["run", images, work, "--num-threads", 2, "--save-thumbnails"], t.tmp)
    t.assertEqual(o.status, 0, o)
    return work, scenes


def remove_chain(top):
    """Removes a chain of folders "d" deeper than any path the system takes, from the bottom up."""
    fds = [os.open(top, os.O_RDONLY | os.O_DIRECTORY)]
    while "d" in os.listdir(fds[-1]):
        fds.append(os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fds[-1]))
    for parent, fd in reversed(list(zip(fds, fds[1:]))):
        os.close(fd)
        os.rmdir("d", dir_fd=parent)
    os.close(fds[0])
    os.rmdir(top)


def remove_chains(work):
    """Removes the chains left in the staging folder or set aside (shutil.rmtree recurses once a level)."""
    for name in os.listdir(work):
        if name.startswith((STAGING, ".tarnlow_set_aside_")) and os.path.isdir(os.path.join(work, name, "d")):
            remove_chain(os.path.join(work, name, "d"))


def case_a_planted_commit_list_never_frees_the_lock(t):
    """"remove tarnlow.lock": the run that settles the folder keeps holding its lock, and a second run is
    refused while it works."""
    work, scenes = finished_run(t)
    os.makedirs(os.path.join(work, STAGING))
    with open(os.path.join(work, STAGING, ".commit"), "w") as f:
        f.write("remove tarnlow.lock\n")
    pause = t.path("go")
    result = []
    first = threading.Thread(target=lambda: result.append(bounded_host(
        ["run", t.path("images"), work, "--num-threads", 2], t.tmp, env=pause_env("features", pause))))
    first.start()
    deadline = time.monotonic() + CASE_SECONDS
    while not os.path.exists(pause + ".reached") and first.is_alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    reached = os.path.exists(pause + ".reached")
    second = bounded_host(["run", t.path("images"), work, "--num-threads", 2], t.tmp) if reached else None
    with open(pause, "w"):
        pass
    first.join()
    t.assertTrue(reached, result)
    t.assertEqual(second.status, 1, second)
    t.assertIn("Error: another run is using the work folder %s" % work, second.out)
    t.assertEqual(result[0].status, 0, result[0])
    log = read(os.path.join(work, "error.msg"))
    t.assertEqual(log.count("were set aside as %s/.tarnlow_set_aside_1" % work), 1, log)
    t.assertIn("tarnlow.lock", log)


def planted_commit_list(plant, open_files=None):
    """A case: `plant(work)` puts something in the staging folder of a finished run; the next run and the search
    service work on the folder, it is set aside with one warning, and the run's thumbnails stay."""
    def case(t):
        work, scenes = finished_run(t)
        thumbnails = sorted(os.listdir(os.path.join(work, "thumbnails", "0")))
        os.makedirs(os.path.join(work, STAGING))
        t.addCleanup(remove_chains, work)
        plant(work)
        o = bounded_host(["run", t.path("images"), work, "--num-threads", 2], t.tmp, open_files=open_files)
        t.assertEqual(o.status, 0, o)
        log = read(os.path.join(work, "error.msg"))
        t.assertEqual(log.count("were set aside as %s/.tarnlow_set_aside_1" % work), 1, log)
        t.assertEqual(sorted(os.listdir(os.path.join(work, "thumbnails", "0"))), thumbnails)
        t.assertFalse(os.path.exists(os.path.join(work, STAGING)))
        o = bounded_host(["search", work, scenes[0]], t.tmp)
        t.assertEqual(o.status, 0, o)
    return case


def write_in_staging(name, text):
    def plant(work):
        with open(os.path.join(work, STAGING, name), "w") as f:
            f.write(text)
    return plant


def moved_onto_a_folder(work):
    os.makedirs(os.path.join(work, "atrain_merged_features.csv", "kept"))
    write_in_staging("atrain_merged_features.csv", "index,filename\n")(work)
    write_in_staging(".commit", "move atrain_merged_features.csv\n")(work)


def a_deep_chain(work):
    fd = os.open(os.path.join(work, STAGING), os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(3000):
        os.mkdir("d", dir_fd=fd)
        fd, parent = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd), fd
        os.close(parent)
    os.close(fd)


# Loose ends of tool output and long names: each bounded by what the run was given.
def case_a_tool_listing_is_held_once_while_it_grows(t):
    inputs = archives_and_a_video(t, t.path("inputs"))
    base = base_peak(t, write_list(t.path("one.csv"), inputs[:1]))
    # 130 MiB of lines no listing has, just past the 128 MiB a doubling buffer had reached.
    env = stand_ins(t, {"tar": 'case "$*" in *-tvP*) yes "no member line" | head -c %d; exit 0;; esac\n'
                               'exec /usr/bin/tar "$@"' % (130 << 20)})
    work = t.path("work")
    o = bounded_host(["run", write_list(t.path("list.csv"), inputs[:2]), work, "--run-mode", 1, "--num-threads", 2],
                     t.tmp, env=env)
    t.assertEqual(o.status, 0, o)
    t.assertEqual(bad_codes(work), {inputs[0]: "ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO"}, o)
    t.assertIn("unreadable line in the member list: no member line", read(os.path.join(work, "error.msg")))
    assert_peak_within(t, o.peak_mib, base, 130 + 40, "for one small archive")


def case_a_label_file_of_one_huge_line_is_read_no_further_than_a_label(t):
    image = fixtures.write_scenes(t.path("images"), [3])[0]
    archive = t.path("labelled.tgz")
    line = b"x" * (64 << 20)  # one line of 64 MiB, a few KB compressed
    with tarfile.open(archive, "w:gz") as tar:
        tar.add(image, "a.png")
        info = tarfile.TarInfo("a.txt")
        info.size = len(line)
        tar.addfile(info, io.BytesIO(line))
    base = base_peak(t, write_list(t.path("one.csv"), [archives_and_a_video(t, t.path("inputs"))[0]]))
    work = t.path("work")
    o = bounded_host(["run", write_list(t.path("list.csv"), [archive]), work, "--run-mode", 1, "--num-threads", 2],
                     t.tmp)
    t.assertEqual(o.status, 0, o)
    labels = glob.glob(os.path.join(work, "*labels.csv"))
    t.assertEqual(len(labels), 1, o)
    t.assertEqual([row[1] for row in csv_file(labels[0])[1:]], ["x" * 1023])
    assert_peak_within(t, o.peak_mib, base, 40, "for one small archive")


def case_a_path_past_path_max_keeps_its_reason_in_the_log(t):
    images = t.path("images")
    fixtures.write_scenes(images, range(2))
    deep = write_past_path_max(images, b"\x89PNG\r\n\x1a\n")
    work = t.path("work")
    o = bounded_host(["run", images, work, "--num-threads", 2], t.tmp)
    t.assertEqual(o.status, 0, o)
    t.assertEqual(bad_codes(work), {deep + "/deep.png": "ERROR_MISSING_FILE"}, o)
    # The path gives way in its middle: its start and end, and the reason, show.
    lines = [line for line in read(os.path.join(work, "error.msg")).splitlines() if "deep.png" in line]
    t.assertTrue(lines, o)
    for line in lines:
        t.assertLessEqual(len(line.encode()) - line.index("] ") - 2, 1023, line)
        t.assertIn(" Failed to read file " + images + "/ddd", line)
        t.assertIn("...", line)
        t.assertTrue(line.endswith("dd/deep.png - File name too long"), line)

HOSTILE_CASES = [
    ("a truncated JPEG among 50 photos on 8 threads", case_truncated_jpeg_decodes_alike_every_run),
    ("a 45-byte nnf.index or kmeans.index claiming 2^30 code units, a 30-byte transform claiming 3 GB",
     case_crafted_stored_files_are_refused_unread),
    ("WORK/thumbnails a link outside", linked_output_folder("thumbnails")),
    ("WORK/thumbnails/0 a link outside", linked_output_folder("thumbnails/0")),
    ("WORK/crops a link outside", linked_output_folder("crops")),
    ("WORK/crops/0 a link outside", linked_output_folder("crops/0")),
    ("WORK/tmp a link outside", linked_output_folder("tmp")),
    ("WORK/thumbnails/0 replaced by a link outside during the run", linked_during_the_run("thumbnails/0")),
    ("WORK/crops/0 replaced by a link outside during the run", linked_during_the_run("crops/0")),
    ("the staged thumbnails/0 replaced by a link outside during the run",
     linked_during_the_run(".tarnlow_staging/thumbnails/0")),
    ("the staged crops/0 replaced by a link outside during the run", linked_during_the_run(".tarnlow_staging/crops/0")),
    ("TARNLOW_PAUSE_AT inherited without the test hooks' switch", case_an_inherited_pause_variable_stops_no_run),
    ("a tool that closes stdout and stderr and keeps running, max_tool_seconds=3",
     case_a_tool_that_closes_its_streams_stops_at_its_deadline),
    ("a tool that leaves a child in a new session", case_a_tool_that_leaves_a_child_in_a_new_session_is_answered_at_once),
    ("tar, unzip, gzip, ffmpeg and aws writing without end", case_tools_that_write_without_end_are_stopped_at_their_limit),
    ("an S3 key holding a forged listing line", case_a_bucket_key_that_forges_a_listing_line_reads_nothing_else),
    ("a MinIO key holding a forged listing line", case_a_minio_key_that_forges_a_listing_line_reads_nothing_else),
    ("stored indexes whose fields claim a product (NSG graph, quantizer parts) or lead outside (HNSW links)",
     case_crafted_index_fields_are_refused_unread),
    # Stored numbers that would lay out more images than the files hold.
    ("a stored list numbering its images from 2^40, run mode 2", case_stored_numbers_far_beyond_the_rows_lay_out_nothing),
    # Settings that once killed the host or were dropped with a warning.
    # faiss builds "NSG" with degree 32 from a 64-neighbour graph: over 11 rows it divided by zero (SIGFPE).
    ("--index NSG over 11 images", refused_setting(
        ["--index", "NSG"],
        'Index description NSG cannot be used: "NSG" needs more than 100 rows, the index would get 11\n')),
    ("--index NSG,Flat over 11 images", refused_setting(
        ["--index", "NSG,Flat"], '"NSG" needs more than 100 rows, the index would get 11\n')),
    # A random rotation to n values makes an n x n matrix: at 65536 its size overflowed faiss's int (SIGSEGV).
    ("--index RR65536,Flat over 11 images", refused_setting(
        ["--index", "RR65536,Flat"],
        'Index description RR65536,Flat cannot be used: "RR65536" asks for vectors of 65536 values, '
        "at most 4096 are possible\n")),
    # faiss's regex parser recursed once per character (SIGSEGV).
    ("an index description of 30,000 characters", refused_setting(
        ["--index", LONG_DESCRIPTION],
        "Index description " + LONG_DESCRIPTION[:128] + "... cannot be used: an index description has at most "
        "128 characters, this one has 30004\n")),
    ("an index description of 2,000 characters from a thread of 512 KiB", refused_setting(
        ["--index", LONG_DESCRIPTION[:1998] + "Flat"],
        "an index description has at most 128 characters, this one has 2002\n", small_stack=True)),
    ("hierarchical_threshold=1e40", refused_setting(
        ["--kelp-param", "hierarchical_threshold=1e40"],
        'the kelp_param item hierarchical_threshold is refused: "1e40" is beyond the float range; '
        "hierarchical_threshold allowed values are -1..1\n")),
    ('hierarchical_threshold=""', refused_setting(
        ["--kelp-param", 'hierarchical_threshold=""'],
        'the kelp_param item hierarchical_threshold is refused: """" is not a number')),
    ("hierarchical_threshold= (empty)", refused_setting(
        ["--kelp-param", "run_cc=1,hierarchical_threshold="],
        'the kelp_param item hierarchical_threshold is refused: "" is not a number')),
    ("hierarchical_threshold=abc", refused_setting(
        ["--kelp-param", "hierarchical_threshold=abc"],
        'the kelp_param item hierarchical_threshold is refused: "abc" is not a number')),
    ("bogus=abc", refused_setting(["--kelp-param", "bogus=abc"], "Found wrong kelp_parameter: bogus\n")),
    ("index key efSearch=abc", refused_setting(
        ["--index", "HNSW32", "--nnf-param", "efSearch=abc"],
        'efSearch allowed values are 1..4096, got "abc" is not a number\n')),
    # Decoders: each bounded by the budget before it allocates, and a progressive JPEG by its scans.
    ("four 1 KB .jp2 files claiming 20000 x 20000 on 8 threads", case_jpeg2000_bombs_are_refused_before_decoding),
    ("every decoder under the memory budget: a file of each format claiming 6000 x 6000, max_decode_memory_mb=64",
     case_every_decoder_is_under_the_memory_budget),
    ("a progressive JPEG of 8,000 scans", case_a_jpeg_of_8000_scans_is_refused_before_decoding),
    # Inputs: tools, listings and names.
    ("tar, unzip, gzip, ffmpeg, ffprobe, aws, mc and paddleocr under a host that has a terminal",
     case_every_tool_runs_without_a_terminal),
    ("an encrypted zip under a host that has a terminal", case_an_encrypted_zip_under_a_terminal_fails_at_once),
    ("an image whose path is longer than PATH_MAX", case_a_path_past_path_max_is_one_bad_row),
    ("a tgz whose member listing is 41 MB", case_an_archive_listing_stays_within_its_size),
    ("a bucket listing of 55 MB", case_a_bucket_listing_stays_within_its_size),
    ("CSV lists of 40 MB with a field of line breaks, a row of A, stray quotes", case_csv_lists_stay_within_their_size),
    ("a download client that leaves a symbolic link", case_a_download_client_that_leaves_a_link_reads_nothing_behind_it),
    ("an ffmpeg that leaves a hard link to a file outside",
     case_an_ffmpeg_that_leaves_a_hard_link_has_it_read_as_nothing),
    # Threads and their limits: each run ends by itself, never spinning or ended by the OpenMP runtime.
    ("ulimit -v 512 MiB, 4 threads", under_an_address_space_limit(524288, 4, False)),
    ("ulimit -v 600,000 KiB, 4 threads", under_an_address_space_limit(600000, 4, False)),
    ("ulimit -v 850,000 KiB, 4 threads", under_an_address_space_limit(850000, 4, False)),
    ("ulimit -v 900,000 KiB, 4 threads, thumbnails", under_an_address_space_limit(900000, 4, True)),
    ("ulimit -v 1,024,000 KiB, 4 threads, thumbnails", under_an_address_space_limit(1024000, 4, True)),
    ("ulimit -v 1,024,000 KiB, 1 thread, thumbnails", under_an_address_space_limit(1024000, 1, True)),
    ("ulimit -v 1.5 GiB, 8 threads, thumbnails", under_an_address_space_limit(1572864, 8, True)),
    ("search and vector-search as another user with 4 processes", case_search_under_a_process_limit_returns),
    ("run mode 2 with the hierarchical pass as another user with 3 and 16 processes",
     case_a_run_under_a_process_limit_returns),
    ("OMP_STACKSIZE=100G: run mode 0 with the hierarchical pass, search, vector-search",
     case_openmp_stacks_beyond_the_memory_return),
    # A frame extraction's markers of its finished folders.
    ("an archive member named .tarnlow_extracted, a frame extraction killed before its folder was marked",
     planted_completion_marker("member")),
    ("a gzip input named .tarnlow_extracted.gz, a frame extraction killed before its folder was marked",
     planted_completion_marker("gzip")),
    ("WORK/.tarnlow_extracted a link outside in a frame extraction", case_a_linked_folder_of_frame_markers_is_refused),
    # Texts that no file name is made of, or that are not UTF-8. A value above U+10FFFF in a path killed the
    # host (SIGABRT): the handler of the first error raised it again while it logged.
    ("do_main's input_dir ending in U+110000", wide_value_in("input", 0x110000)),
    ("do_main's work_dir ending in U+110000", wide_value_in("work_dir", 0x110000)),
    ("do_main's test_dir ending in U+110000", wide_value_in("test_dir", 0x110000)),
    ("do_main's model_path ending in U+110000", wide_value_in("model", 0x110000)),
    ("do_main's input_dir ending in U+D800", wide_value_in("input", 0xD800)),
    ("do_main's work_dir ending in U+DFFF", wide_value_in("work_dir", 0xDFFF)),
    ("--distance with a byte that is not UTF-8", text_not_utf8(
        ["--distance", os.fsdecode(b"cos\xffine")], "Error: distance cos\\xffine is not a distance name", 1)),
    ("--index with a byte that is not UTF-8", text_not_utf8(
        ["--index", os.fsdecode(b"Fl\xe4t")], "Index description Fl\\xe4t cannot be used", 1)),
    ("INPUT a folder whose name is not UTF-8 (U+DCFF from the host)", text_not_utf8(
        [], "{images}\\xff", 0, folder=os.fsdecode(b"images\xff"))),
    ("the search service's texts not UTF-8", case_the_search_services_exports_show_bytes_that_are_not_utf8_escaped),
    ("the host with its standard output closed", case_a_host_with_stdout_closed_writes_nothing_and_keeps_the_librarys_status),
    # Commit lists planted in the staging folder.
    ('a planted commit list "remove tarnlow.lock", a second run meanwhile', case_a_planted_commit_list_never_frees_the_lock),
    ("a planted commit list naming 4,000 characters",
     planted_commit_list(write_in_staging(".commit", "remove " + "a" * 4000 + "\n"))),
    ("a planted commit list moving onto a folder", planted_commit_list(moved_onto_a_folder)),
    ('a planted commit list "remove thumbnails"', planted_commit_list(write_in_staging(".commit", "remove thumbnails\n"))),
    ("a staging folder holding a 3,000-level chain, 1,024 open files", planted_commit_list(a_deep_chain, 1024)),
    # Loose ends of tool output and long names.
    ("a tar listing of 130 MiB, held once while it grows", case_a_tool_listing_is_held_once_while_it_grows),
    ("a tgz whose label file is one line of 64 MiB", case_a_label_file_of_one_huge_line_is_read_no_further_than_a_label),
    ("an image whose path is longer than PATH_MAX: its log line", case_a_path_past_path_max_keeps_its_reason_in_the_log),
]


class HostileCases(HostTest):
    def test_every_hostile_case(self):
        for number, (name, case) in enumerate(HOSTILE_CASES):
            with self.subTest(case=name):
                folder = self.path("case%02d" % number)
                os.makedirs(folder)
                case(CaseFolder(self, folder))


class CaseFolder:
    """The test as a case sees it: its assertions, and paths inside the case's own folder."""

    def __init__(self, test, folder):
        self.test, self.tmp = test, folder

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def __getattr__(self, name):
        return getattr(self.test, name)
