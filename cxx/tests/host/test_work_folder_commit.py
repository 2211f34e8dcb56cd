"""A run is a transaction over its work folder: a refused or failing run
leaves every file of a folder holding a complete earlier run as it was, a
run killed at any point leaves the old or the new complete set (and the
next run finishes or removes what it left), and the result of a run says
what happened."""
import csv
import glob
import os
import re
import resource
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
import unittest

import fixtures
from hostutil import HOST, PYTHON, REPO, HostTest, csv_file, pause_env, read
from test_stored_runs import box_list, digest, records, snapshot

STAGING = ".tarnlow_staging"
SET_ASIDE = ".tarnlow_set_aside_"
# The lists whose rows name thumbnail and crop files, with the columns that do.
IMAGE_LISTS = (("atrain_thumbnails.csv", (2,)), ("atrain_crops.csv", (2,)), ("atrain_crop_thumbnails.csv", (2, 3)))
FFMPEG = {"TARNLOW_FFMPEG_PATH": "/usr/bin/ffmpeg", "TARNLOW_FFPROBE_PATH": "/usr/bin/ffprobe"}


def copy_folder(src, dst):
    shutil.copytree(src, dst, symlinks=True)
    return dst


def folder_state(work):
    """The snapshot of every file but the log and the lock, with the staging
    folder's files and the folders themselves, so that nothing new hides."""
    state = snapshot(work)
    for root, dirs, _ in os.walk(work):
        for d in dirs:
            state[os.path.relpath(os.path.join(root, d), work) + "/"] = "folder"
    state.pop("tmp/", None)
    return state


def below_work_folder(path):
    """A row's file as a path below its work folder ("thumbnails/0/thumbs_a.png.webp"): the rows of a copied
    folder name the folder they were written in."""
    return re.search(r"(?:^|/)((?:thumbnails|crops)/.*)$", path).group(1)


def listed_files(work, lists=IMAGE_LISTS):
    """{each file the rows of the folder's image lists name, below the folder: its digest or None}"""
    files = {}
    for name, columns in lists:
        path = os.path.join(work, name)
        for row in records(path)[1:] if os.path.exists(path) else []:
            for column in columns:
                relative = below_work_folder(row[column])
                full = os.path.join(work, relative)
                files[relative] = digest(full) if os.path.isfile(full) else None
    return files


class WorkFolderCommit(HostTest):
    @classmethod
    def setUpClass(cls):
        """One complete earlier run, copied into each case: features shortened
        by PCA (a transform), index, similarity, components, thumbnails,
        crops, and a failed image in its bad list."""
        cls.class_tmp = tempfile.mkdtemp(prefix="tarnlow_commit_")
        first = os.path.join(cls.class_tmp, "first")
        originals = fixtures.write_scenes(first, range(6))
        for i in range(3):
            fixtures.write_twin(originals[i], first, i)
        fixtures.write_corrupt(os.path.join(first, "zz_broken.jpg"))
        cls.first = first
        cls.first_images = sorted(glob.glob(os.path.join(first, "*")))
        cls.first_boxes = box_list(os.path.join(cls.class_tmp, "first.csv"), cls.first_images)
        cls.second = os.path.join(cls.class_tmp, "second")
        cls.second_images = fixtures.write_scenes(cls.second, range(20, 26))
        cls.stored = os.path.join(cls.class_tmp, "stored")
        p = subprocess.run([PYTHON, HOST, "run", cls.first_boxes, cls.stored, "--num-threads", "2", "--save-crops",
                            "--save-thumbnails", "--pca", "8"], cwd=cls.class_tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=600)
        if p.returncode != 0:
            raise AssertionError(p.stdout.decode(errors="replace"))
        for name in ("atrain_features.dat", "atrain_features.transform", "nnf.index", "similarity.csv",
                     "connected_components.csv", "atrain_thumbnails.csv", "atrain_crops.csv"):
            assert os.path.isfile(os.path.join(cls.stored, name)), name
        assert len(records(os.path.join(cls.stored, "atrain_features.bad.csv"))) == 2

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.class_tmp, True)

    def earlier_run(self, name="work"):
        return copy_folder(self.stored, self.path(name))

    def host_run(self, input_dir, work, *options, env=None, largest_file=None):
        """A run; with `largest_file`, no file it writes may grow beyond that many bytes (as on a full disk, a
        write fails: Python ignores SIGXFSZ)."""
        if largest_file is None:
            return self.run_host("run", input_dir, work, "--num-threads", 2, *options, env=env)
        args = [PYTHON, HOST, "run", str(input_dir), work, "--num-threads", "2"] + [str(o) for o in options]
        p = subprocess.run(args, cwd=self.tmp, env=dict(os.environ, **(env or {})), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=600,
                           preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (largest_file, largest_file)))
        return p.returncode, p.stdout.decode("utf-8", "surrogateescape")

    def log(self, work):
        path = os.path.join(work, "error.msg")
        return read(path) if os.path.exists(path) else ""

    def folders(self):
        """Inputs the table's roads run on."""
        empty = self.path("empty")
        os.makedirs(empty, exist_ok=True)
        one_bad = self.path("one_bad")
        os.makedirs(one_bad)
        fixtures.write_corrupt(os.path.join(one_bad, "broken.jpg"))
        many_bad = self.path("many_bad")
        os.makedirs(many_bad)
        for i in range(3):
            fixtures.write_corrupt(os.path.join(many_bad, "broken%d.jpg" % i))
        tars = self.path("tars")
        os.makedirs(tars)
        with tarfile.open(os.path.join(tars, "a.tar"), "w") as t:
            t.add(self.second_images[0], arcname="a.png")
        videos = self.path("videos")
        os.makedirs(videos)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=1:size=96x72:rate=10",
                        os.path.join(videos, "a.mp4")], check=True)
        return empty, one_bad, many_bad, tars, videos

    def test_refused_and_failing_runs_leave_every_file_as_it_was(self):
        empty, one_bad, many_bad, tars, videos = self.folders()
        both = ("--save-crops", "--save-thumbnails")
        # (label, input, options, env, a text the output must hold)
        roads = [
            ("augmentations with a box list", self.first_boxes,
             ("--augmentation-type", 1, "--max-augmentations", 2, "--augmentation-vert", 5,
              "--augmentation-horiz", 5) + both, None, "bounding boxes"),
            ("resume over images", self.first, ("--resume", 1), None, "Resume mode"),
            ("PCA above the listed rows", self.first_boxes, ("--pca", 400) + both, None,
             "pca=400 is out of range 1..10"),
            ("mode 3 without test_dir", "", ("--run-mode", 3), None, "no test_dir was given"),
            ("offsets out of range", self.first, ("--min-offset", 2, "--max-offset", 500), None, "offsets"),
            ("test dir without images", self.first, ("--test-dir", empty), None, "Failed to find images in test dir"),
            ("no images", empty, (), None, "No images found"),
            ("one train image beside test images", self.first, ("--num-images", 1, "--test-dir", self.second),
             None, "Found only 1 train image"),
            ("the one image fails, mode 0", one_bad, both, None, "all 1 images failed"),
            ("the one image fails, mode 1", one_bad, ("--run-mode", 1), None, "all 1 images failed"),
            ("the one image fails, mode 5", one_bad, ("--run-mode", 5), None, "all 1 images failed"),
            ("every image fails, mode 0", many_bad, both, None, "all 3 images failed"),
            ("every image fails, mode 5", many_bad, ("--run-mode", 5, "--num-clusters", 2), None,
             "all 3 images failed"),
            ("mode 3 whose test images all fail", "", ("--run-mode", 3, "--test-dir", many_bad) + both, None,
             "all 3 images failed"),
            ("archives in mode 0", tars, (), None, "only archives (.tar, .tgz, .gz, .zip), which only run_mode=1"),
            ("a folder of archives in mode 1", tars, ("--run-mode", 1), None, "from a list that names them"),
            ("PCA above the rows of images that did not fail", self.first, ("--pca", 10), None,
             "pca=10 is out of range 1..9"),
            ("videos in mode 0", videos, (), FFMPEG, "which only run_mode=1"),
            ("videos in mode 5", videos, ("--run-mode", 5), FFMPEG, "which only run_mode=1"),
            ("an index that cannot be trained", self.first, ("--index", "IVF4096,Flat"), None, ""),
            ("mode 2 with another PCA", "", ("--run-mode", 2, "--pca", 4), None, "pca"),
            ("mode 2 with a test_dir holding no store", "", ("--run-mode", 2, "--test-dir", empty), None, ""),
            ("mode 3 with a test_dir holding no image", "", ("--run-mode", 3, "--test-dir", empty), None,
             "Failed to find images in test dir"),
            ("hierarchical pass in mode 1", self.first, ("--run-mode", 1, "--run-hierarchical"), None,
             "run_hierarchical"),
        ]
        for label, input_dir, options, env, text in roads:
            with self.subTest(label):
                work = self.earlier_run("work_" + label.replace(" ", "_").replace(",", ""))
                before = folder_state(work)
                status, out = self.host_run(input_dir, work, *options, env=env)
                self.assertNotEqual(status, 0, out)
                self.assertIn(text, out + self.log(work))
                after = folder_state(work)
                self.assertEqual(sorted(after), sorted(before), label)
                self.assertEqual([k for k in before if after[k] != before[k]], [], label)

    # ---- killed runs ----

    def start_paused(self, work, stage, *args, env=None):
        """A run that stops at `stage` until released; returns the process and
        the file that says it got there."""
        gate = tempfile.mktemp(prefix="gate_%s_" % stage, dir=self.tmp)
        env = dict(os.environ, **(env or {}), **pause_env(stage, gate))
        proc = subprocess.Popen([PYTHON, HOST, "run"] + [str(a) for a in args[:1]] + [work, "--num-threads", "2"] +
                                [str(a) for a in args[1:]], cwd=self.tmp, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + 600
        while not os.path.exists(gate + ".reached"):
            self.assertIsNone(proc.poll(), "the run ended before %s" % stage)
            self.assertLess(time.monotonic(), deadline, "the run never reached %s" % stage)
            time.sleep(0.05)
        return proc

    def stored_names(self, work):
        return [r[1] for r in records(os.path.join(work, "atrain_features.dat.csv"))[1:]]

    def check_usable(self, work, label):
        """Modes 2 and 3 and the search service work on the folder, and a
        new run into it succeeds."""
        code, out = self.run_host("search", work, self.second_images[0])
        self.assertEqual(code, 0, "%s: %s" % (label, out))
        self.assertFalse(os.path.exists(os.path.join(work, STAGING)), label)
        status, out = self.host_run("", work, "--run-mode", 2)
        self.assertEqual(status, 0, "%s: %s" % (label, out + self.log(work)))
        status, out = self.host_run("", work, "--run-mode", 3, "--test-dir", self.second)
        self.assertEqual(status, 0, "%s: %s" % (label, out + self.log(work)))
        status, out = self.host_run(self.first, work)
        self.assertEqual(status, 0, "%s: %s" % (label, out + self.log(work)))

    def test_a_killed_run_leaves_the_old_or_the_new_set(self):
        new_run = (self.second, "--save-thumbnails", "--save-crops")
        cases = [
            ("mode 0", "features", new_run),
            ("mode 0", "index", new_run),
            ("mode 0", "analysis", new_run),
            ("mode 0", "commit", new_run),
            ("mode 2", "index", ("", "--run-mode", 2, "--threshold", 0.5, "--kelp-param", "ccthreshold=0.7|0.8")),
            ("mode 2", "analysis", ("", "--run-mode", 2, "--threshold", 0.5, "--kelp-param", "ccthreshold=0.7|0.8")),
            ("mode 2", "commit", ("", "--run-mode", 2, "--threshold", 0.5, "--kelp-param", "ccthreshold=0.7|0.8")),
        ]
        for mode, stage, args in cases:
            label = "%s killed at %s" % (mode, stage)
            with self.subTest(label):
                work = self.earlier_run("work_%s_%s" % (mode.replace(" ", ""), stage))
                before = folder_state(work)
                proc = self.start_paused(work, stage, *args)
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                self.assertTrue(os.path.isdir(os.path.join(work, STAGING)), label)
                after = folder_state(work)
                staged = {k for k in after if k.startswith(STAGING)}
                outputs = {k: v for k, v in after.items() if k not in staged}
                if stage != "commit":
                    # Nothing was put in place, thumbnails and crops included: the old set.
                    self.assertEqual([k for k in outputs if k not in before], [], label)
                    self.assertEqual([k for k in before if outputs.get(k) != before[k]], [], label)
                    expected_names = [r[1] for r in records(os.path.join(self.stored, "atrain_features.dat.csv"))[1:]]
                else:
                    # The commit was decided: the next reader finishes it.
                    expected_names = (sorted(self.second_images) if mode == "mode 0"
                                      else self.stored_names(work))
                code, out = self.run_host("search", work, self.first_images[0])
                self.assertEqual(code, 0, "%s: %s" % (label, out))
                self.assertFalse(os.path.exists(os.path.join(work, STAGING)), label)
                self.assertEqual(sorted(self.stored_names(work)), sorted(expected_names), label)
                if stage == "commit" and mode == "mode 2":
                    self.assertTrue(os.path.isfile(os.path.join(work, "component_info_0.700000.csv")), label)
                self.check_usable(work, label)

    def test_thumbnails_and_crops_of_a_run_that_does_not_commit_leave_the_kept_ones_as_they_were(self):
        """A second run over images of the same names (the same box list, the images changed), killed at every
        pause point or failing after its images are written, leaves every file a kept row names with its pixels;
        one killed while it commits is finished by the next reader with its own files."""
        images = fixtures.write_scenes(self.path("same"), range(50, 56))
        broken = fixtures.write_corrupt(self.path("same", "zz_broken.jpg"))
        boxes = box_list(self.path("same.csv"), images + [broken])
        options = ("--save-thumbnails", "--save-crops")
        kept = self.path("kept")
        status, out = self.host_run(boxes, kept, *options)
        self.assertEqual(status, 0, out + self.log(kept))
        expected = listed_files(kept)
        self.assertEqual(len(expected), 6 * 3, expected)
        self.assertNotIn(None, expected.values())
        for i, image in enumerate(images):  # the same names, other pixels
            fixtures.save(fixtures.scene(70 + i), os.path.splitext(image)[0], "png")
        committing = ("commit", "moved atrain_crops.csv")  # the commit is decided: the next reader finishes it
        # (label, pause point or None for a run that fails by itself, options, largest file the run may write)
        cases = [(stage, stage, (), None) for stage in ("image", "features", "index", "analysis") + committing]
        # Refused at the store step, after its images: 7 listed, 6 read.
        cases.append(("a PCA above the rows read", None, ("--pca", 7), None))
        # A full disk: the images (crops below 9 kB) are written, the features (6 rows, 13,824 bytes) are not.
        cases.append(("a disk full after the images", None, (), 12000))
        for label, stage, extra, largest in cases:
            with self.subTest(label):
                work = copy_folder(kept, self.path("work_" + label.replace(" ", "_")))
                if stage:
                    proc = self.start_paused(work, stage, boxes, *(options + extra))
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                else:
                    status, out = self.host_run(boxes, work, *(options + extra), largest_file=largest)
                    self.assertNotEqual(status, 0, out)
                    if largest:
                        self.assertIn("File too large", out)
                if stage not in committing:
                    self.assertEqual(listed_files(work), expected, label)
                code, out = self.run_host("search", work, images[0])  # settles what the run left
                self.assertEqual(code, 0, "%s: %s" % (label, out))
                self.assertEqual([n for n in os.listdir(work) if n.startswith((STAGING, SET_ASIDE))], [], label)
                found = listed_files(work)
                self.assertEqual(sorted(found), sorted(expected), label)
                if stage not in committing:
                    self.assertEqual(found, expected, label)
                else:
                    # The new set: the same names, each file of the new pixels.
                    self.assertEqual([k for k in found if found[k] in (None, expected[k])], [], label)

    # ---- what a finished run keeps ----

    def test_statistics_only_and_detector_runs_leave_the_feature_run_as_it_was(self):
        models = self.path("models")
        subprocess.run([PYTHON, os.path.join(REPO, "scripts", "make_detector_models.py"), models], check=True)
        feature_run = ("atrain_features.dat", "atrain_features.dat.csv", "atrain_features.transform", "nnf.index",
                       "similarity.csv", "connected_components.csv", "atrain_features.bad.csv")
        cases = [
            ("statistics only, mode 1", ("--run-mode", 1, "--kelp-param", "run_stats_only=1")),
            ("statistics only, mode 0", ("--kelp-param", "run_stats_only=1")),
            ("YOLO", ("--run-mode", 1, "--model", os.path.join(models, "yolo.onnx"), "--kelp-param", "save_crops=1")),
        ]
        for label, options in cases:
            with self.subTest(label):
                work = self.earlier_run("work_" + label.replace(" ", "_").replace(",", ""))
                before = folder_state(work)
                status, out = self.host_run(self.second, work, *options)
                self.assertEqual(status, 0, out + self.log(work))
                self.assertNotIn("[ERROR]", out)
                after = folder_state(work)
                for name in feature_run:
                    self.assertEqual(after[name], before[name], "%s: %s" % (label, name))
                if label.startswith("statistics"):
                    self.assertEqual([r[1] for r in records(os.path.join(work, "atrain_stats.csv"))[1:]],
                                     self.second_images, label)
                else:
                    self.assertEqual(records(os.path.join(work, "atrain_crops.bad.csv")),
                                     [["index", "filename", "error_code", "filesize"]], label)
                    self.assertEqual(after["atrain_stats.csv"], before["atrain_stats.csv"], label)
                self.check_usable(work, label)

    def test_the_statistics_in_place_are_those_of_the_rows_in_place(self):
        """atrain_stats.csv holds the statistics of the stored train rows, and
        atrain_stats.bad.csv the failures of the statistics-only run that wrote
        it: a run that stores new rows without them removes both when it
        commits; runs that keep the stored rows keep them."""
        tars = self.path("tars")
        os.makedirs(tars)
        with tarfile.open(os.path.join(tars, "a.tar"), "w") as t:
            for image in self.second_images[:2]:
                t.add(image, arcname=os.path.basename(image))
        archives = self.path("archives.csv")
        with open(archives, "w") as f:
            f.write("filename\n%s\n" % os.path.join(tars, "a.tar"))
        stats_only = ("--kelp-param", "run_stats_only=1")
        no_stats = ("--kelp-param", "run_stats=0")
        kept, gone = "kept", "gone"
        # (label, options of a run before it or None, input, options, what then
        # holds atrain_stats.csv, atrain_stats.bad.csv)
        cases = [
            ("mode 0 with run_stats=0", None, self.second, no_stats, gone, gone),
            ("mode 1 with run_stats=0", None, self.second, ("--run-mode", 1) + no_stats, gone, gone),
            ("mode 5 with run_stats=0", None, self.second, ("--run-mode", 5, "--num-clusters", 2) + no_stats, gone,
             gone),
            ("mode 1 with run_video_extraction_only=1", None, self.second,
             ("--run-mode", 1, "--kelp-param", "run_video_extraction_only=1"), gone, gone),
            ("mode 0 after a statistics-only run", stats_only, self.second, (), self.second_images, gone),
            ("mode 0 with run_stats=0 after a statistics-only run", stats_only, self.second, no_stats, gone, gone),
            ("statistics only", None, self.second, stats_only, self.second_images, []),
            ("mode 2 after a statistics-only run", stats_only, "", ("--run-mode", 2), kept, kept),
            ("mode 3 after a statistics-only run", stats_only, "", ("--run-mode", 3, "--test-dir", self.second),
             kept, kept),
            ("an archive run beside the stored rows", stats_only, archives,
             ("--run-mode", 1, "--pca", 8) + no_stats, kept, kept),
        ]
        for label, before_options, input_dir, options, stats, stats_bad in cases:
            with self.subTest(label):
                work = self.earlier_run("work_" + label.replace(" ", "_").replace("=", ""))
                if before_options:
                    status, out = self.host_run(self.first, work, *before_options)
                    self.assertEqual(status, 0, out + self.log(work))
                before = folder_state(work)
                status, out = self.host_run(input_dir, work, *options)
                self.assertEqual(status, 0, out + self.log(work))
                after = folder_state(work)
                if stats == gone:
                    self.assertEqual(sorted(self.stored_names(work)), self.second_images, label)
                for name, expected in (("atrain_stats.csv", stats), ("atrain_stats.bad.csv", stats_bad)):
                    if expected == kept:
                        self.assertEqual(after.get(name), before.get(name), (label, name))
                    elif expected == gone:
                        self.assertFalse(name in after, (label, name))
                    else:
                        rows = records(os.path.join(work, name))[1:]
                        self.assertEqual(sorted(r[1] for r in rows), sorted(expected), (label, name))

    def test_a_resumed_archive_run_keeps_the_rows_of_the_archives_it_skips(self):
        images = fixtures.write_scenes(self.path("members"), range(30, 34))
        broken = fixtures.write_corrupt(self.path("broken.jpg"))
        tars = []
        for name, members in (("first.tar", [images[0], images[1], broken]), ("second.tar", images[2:])):
            tar = self.path(name)
            with tarfile.open(tar, "w") as t:
                for member in members:
                    t.add(member, arcname=os.path.basename(member))
            tars.append(tar)
        listing = self.path("tars.csv")
        with open(listing, "w") as f:
            f.write("filename\n" + "".join(t + "\n" for t in tars))
        work = self.path("work")
        status, out = self.host_run(listing, work, "--run-mode", 1, "--save-thumbnails")
        self.assertEqual(status, 0, out + self.log(work))
        thumbnails = records(os.path.join(work, "atrain_thumbnails.csv"))
        bad = records(os.path.join(work, "atrain_features.bad.csv"))
        self.assertEqual(len(thumbnails), 1 + 4)
        self.assertEqual([os.path.basename(r[1]) for r in bad[1:]], ["broken.jpg"])
        # The second archive's store is gone: the resumed run redoes it and
        # skips the first, whose rows stay in every list.
        os.remove(glob.glob(os.path.join(work, "atrain_*second.tar*features.dat.csv"))[0])
        status, out = self.host_run(listing, work, "--run-mode", 1, "--save-thumbnails", "--resume", 1)
        self.assertEqual(status, 0, out + self.log(work))
        self.assertIn("already processed, skipping", self.log(work))
        again = records(os.path.join(work, "atrain_thumbnails.csv"))
        self.assertEqual(sorted(r[1] for r in again[1:]), sorted(r[1] for r in thumbnails[1:]))
        self.assertEqual(records(os.path.join(work, "atrain_features.bad.csv")), bad)
        for row in again[1:]:
            self.assertTrue(os.path.isfile(row[2]), row)

    def test_a_resumed_archive_run_names_no_file_a_kept_row_names(self):
        """Three archives each holding its own a.jpg, then --resume 1 over a list with a fourth: every row names a
        file of its own, and each file a row in the folder names keeps its pixels through the resumed run; after
        a killed run and when a damaged store is recomputed too."""
        tars = []
        for i, name in enumerate(("one", "two", "three", "four")):
            member = fixtures.save(fixtures.scene(60 + i), self.path("member%d" % i), "jpg")
            tars.append(self.path(name + ".tar"))
            with tarfile.open(tars[-1], "w") as t:
                t.add(member, arcname="a.jpg")

        def listing(name, names):
            path = self.path(name)
            with open(path, "w") as f:
                f.write("filename\n" + "".join(n + "\n" for n in names))
            return path

        three, four = listing("three.csv", tars[:3]), listing("four.csv", tars)
        options = ("--run-mode", 1, "--save-thumbnails")
        thumbnails = (("atrain_thumbnails.csv", (2,)),)

        def named_in_place(work):
            """The thumbnails every row in the folder names (the run's list and the stores' saved rows)."""
            saved = []
            for path in glob.glob(os.path.join(work, "atrain_*list_rows.csv")):
                saved += [r[1] for r in records(path)[1:] if r[0] == "atrain_thumbnails.csv"]
            files = listed_files(work, thumbnails)
            for row in csv.reader(saved):
                if row[0] != "index":  # each list's saved header
                    relative = below_work_folder(row[2])
                    files[relative] = digest(os.path.join(work, relative))
            return files

        def damage_second(work):
            store = glob.glob(os.path.join(work, "atrain_*two.tar*features.dat"))[0]
            with open(store, "r+b") as f:
                f.truncate(3)

        # (label, how the first run ends)
        cases = [("resumed", None), ("killed and resumed", "kill"), ("a damaged store recomputed", damage_second)]
        for label, first in cases:
            with self.subTest(label):
                work = self.path("work_" + label.replace(" ", "_"))
                if first == "kill":
                    proc = self.start_paused(work, "archive", three, *options)
                    proc.send_signal(signal.SIGKILL)
                    proc.wait()
                else:
                    status, out = self.host_run(three, work, *options)
                    self.assertEqual(status, 0, out + self.log(work))
                    if first:
                        first(work)
                before = named_in_place(work)
                self.assertGreaterEqual(len(before), 1, label)
                status, out = self.host_run(four, work, *options, "--resume", 1)
                self.assertEqual(status, 0, out + self.log(work))
                rows = records(os.path.join(work, "atrain_thumbnails.csv"))[1:]
                self.assertEqual(len(rows), 4, (label, rows))
                after = listed_files(work, thumbnails)
                # Four images, four files of their own, and the kept ones as they were.
                self.assertEqual(len(after), 4, (label, rows))
                self.assertEqual(len(set(after.values())), 4, (label, after))
                self.assertEqual({k: v for k, v in after.items() if k in before},
                                 {k: v for k, v in before.items() if k in after}, label)

    def test_a_killed_archive_run_keeps_the_archives_it_stored(self):
        """Each archive's store is put in place when the archive is done: a
        run killed after the first keeps it (with the folder's first
        transform), and --resume 1 does only the others, its lists ending as
        those of a run that was not killed."""
        images = fixtures.write_scenes(self.path("members"), range(40, 48))
        broken = fixtures.write_corrupt(self.path("broken.jpg"))
        groups = {"zero.tar": images[6:], "a.tar": [images[0], images[1], broken], "b.tar": images[2:4],
                  "c.tar": images[4:6]}
        for name, members in groups.items():
            with tarfile.open(self.path(name), "w") as t:
                for member in members:
                    t.add(member, arcname=os.path.basename(member))

        def listing(name, tars):
            path = self.path(name)
            with open(path, "w") as f:
                f.write("filename\n" + "".join(self.path(t) + "\n" for t in tars))
            return path

        earlier, three = listing("earlier.csv", ["zero.tar"]), listing("three.csv", ["a.tar", "b.tar", "c.tar"])
        lists = ("atrain_thumbnails.csv", "atrain_features.bad.csv", "atrain_crops.csv")
        transform = "atrain_features.transform"
        # (label, options, whether an earlier archive run is in the folder)
        cases = [("over an earlier run", (), True), ("with a PCA the first archive trains", ("--pca", 2), False)]
        for label, extra, with_earlier in cases:
            with self.subTest(label):
                options = ("--run-mode", 1, "--save-thumbnails", "--save-crops") + extra
                work, kept = self.path("work"), self.path("earlier_run")
                shutil.rmtree(work, True)
                shutil.rmtree(kept, True)
                if with_earlier:
                    status, out = self.host_run(earlier, work, *options)
                    self.assertEqual(status, 0, out + self.log(work))
                    copy_folder(work, kept)

                def stores():
                    found = glob.glob(os.path.join(work, "atrain_*features.dat.csv"))
                    return sorted(os.path.basename(p) for p in found)

                def sorted_lists():
                    return {name: sorted(tuple(r) for r in records(os.path.join(work, name))) for name in lists}

                # The run that is not killed, in the same folder (names stay alike).
                status, out = self.host_run(three, work, *options)
                self.assertEqual(status, 0, out + self.log(work))
                expected_lists, expected_stores = sorted_lists(), stores()
                self.assertIn("broken.jpg", str(expected_lists["atrain_features.bad.csv"]))
                shutil.rmtree(work)
                if with_earlier:
                    copy_folder(kept, work)
                before = folder_state(work) if with_earlier else {}

                proc = self.start_paused(work, "archive", three, *options)
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                after = folder_state(work)
                # The old set stays whole; the archives done are stored whole
                # beside it, with the transform their rows were shortened by.
                self.assertEqual([k for k in before if after.get(k) != before[k]], [], label)
                done = [s for s in stores() if "zero.tar" not in s]
                self.assertGreaterEqual(len(done), 1, label)
                self.assertEqual(os.path.isfile(os.path.join(work, transform)), bool(extra), label)
                for store in stores():
                    rows = len(records(os.path.join(work, store))) - 1
                    size = os.path.getsize(os.path.join(work, store[:-len(".csv")]))
                    self.assertTrue(rows > 0 and size > 0 and size % rows == 0, (label, store, rows, size))
                    if extra:
                        self.assertEqual(size, rows * 2 * 4, (label, store))
                    rows_file = store.replace("features.dat.csv", "list_rows.csv")
                    self.assertTrue(os.path.isfile(os.path.join(work, rows_file)), (label, rows_file))
                if with_earlier:
                    for row in records(os.path.join(work, "atrain_thumbnails.csv"))[1:]:
                        self.assertTrue(os.path.isfile(row[2]), row)

                status, out = self.host_run(three, work, *options, "--resume", 1)
                self.assertEqual(status, 0, out + self.log(work))
                self.assertEqual(self.log(work).count("already processed, skipping"), len(done), self.log(work))
                self.assertEqual(stores(), expected_stores, label)
                self.assertEqual(sorted_lists(), expected_lists, label)
                for row in records(os.path.join(work, "atrain_thumbnails.csv"))[1:]:
                    self.assertTrue(os.path.isfile(row[2]), row)
                self.assertFalse(os.path.exists(os.path.join(work, STAGING)), label)
                # The stores read back as one set.
                status, out = self.host_run("", work, "--run-mode", 2)
                self.assertEqual(status, 0, out + self.log(work))

    def test_a_killed_frame_extraction_keeps_the_rows_of_the_videos_it_finished(self):
        """Frames go straight to the work folder: a run killed after its first
        video keeps that video's folder, and --resume 1 skips it and ends with
        the frame rows of a run that was not killed, as does a second resume
        that skips every video."""
        videos = self.path("videos")
        os.makedirs(videos)
        for name in ("a.mp4", "b.mp4", "c.mp4"):
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=duration=2:size=96x72:rate=10", "-g", "10", os.path.join(videos, name)],
                           check=True)
        # One worker: the kill comes after the first video, before the second.
        options = ("--run-mode", 1, "--save-crops", "--kelp-param", "run_video_extraction_only=1",
                   "--num-threads", 1)
        work = self.path("work")
        crops = os.path.join(work, "atrain_crops.csv")

        def frame_rows():
            return sorted(tuple(r) for r in records(crops)[1:])

        status, out = self.host_run(videos, work, *options, env=FFMPEG)
        self.assertEqual(status, 0, out + self.log(work))
        expected = frame_rows()
        self.assertEqual(len(expected), 6, expected)
        shutil.rmtree(work)

        proc = self.start_paused(work, "frames", videos, *options, env=FFMPEG)
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        self.assertFalse(os.path.exists(crops), "the killed run's list was not put in place")
        done = glob.glob(os.path.join(work, ".tarnlow_extracted", "*"))
        self.assertEqual(len(done), 1, done)
        for skipped in (1, 3):
            status, out = self.host_run(videos, work, *options, "--resume", 1, env=FFMPEG)
            self.assertEqual(status, 0, out + self.log(work))
            self.assertIn("Skipped %d videos" % skipped, out)
            self.assertEqual(frame_rows(), expected, "resume skipping %d" % skipped)
            for row in expected:
                self.assertTrue(os.path.isfile(row[1]), row)


class WorkFolderInsideItsInput(HostTest):
    def test_the_listing_leaves_out_the_work_folder_wherever_it_lies_under_the_input(self):
        """`run P P/work --save-thumbnails` again and again: the runs after the first list P's images alone,
        not the thumbnails the first wrote below P/work, also when P is named through a link (the same folder
        under other text)."""
        images = self.path("P")
        scenes = fixtures.write_scenes(images, range(8))
        work = os.path.join(images, "work")
        linked = self.path("linked")
        os.symlink(images, linked)
        for road, input_dir in (("first", images), ("second", images), ("through a link", linked)):
            with self.subTest(road=road):
                status, out = self.run_host("run", input_dir, work, "--num-threads", 2, "--save-thumbnails")
                self.assertEqual(status, 0, out)
                listed = [row[1] for row in csv_file(os.path.join(work, "atrain_features.dat.csv"))[1:]]
                self.assertEqual(sorted(os.path.relpath(n, input_dir) for n in listed),
                                 sorted(os.path.relpath(s, images) for s in scenes))
                named = [n for row in csv_file(os.path.join(work, "similarity.csv"))[1:] for n in row[:2]]
                self.assertFalse([n for n in named if "/work/" in n], named)
                thumbnails = glob.glob(os.path.join(work, "thumbnails", "*", "*"))
                self.assertEqual(len(thumbnails), len(scenes))

    def test_a_run_over_its_own_work_folder_leaves_out_the_folders_it_writes_there(self):
        """`run P P` with thumbnails and crops, again: the second lists P's images alone, not the thumbnails,
        crops and tmp/ files of the first; a user's own folder named thumbnails deeper in P is listed."""
        images = self.path("P")
        scenes = fixtures.write_scenes(images, range(6))
        scenes += fixtures.write_scenes(os.path.join(images, "album", "thumbnails"), [6])
        box = "width=40,height=40,row_y=5,col_x=5"
        for road in ("first", "second", "third"):
            with self.subTest(road=road):
                status, out = self.run_host("run", images, images, "--num-threads", 2, "--save-thumbnails",
                                            "--save-crops", "--bounding-box", box)
                self.assertEqual(status, 0, out)
                listed = [row[1] for row in csv_file(os.path.join(images, "atrain_features.dat.csv"))[1:]]
                self.assertEqual(sorted(listed), sorted(scenes))
                self.assertEqual(len(glob.glob(os.path.join(images, "crops", "*", "*"))), len(scenes))
                self.assertEqual(len(glob.glob(os.path.join(images, "thumbnails", "*", "*"))), 2 * len(scenes))
                # What an extraction of an earlier run could leave in tmp/.
                fixtures.write_scenes(os.path.join(images, "tmp", "set_1a2b"), [7])


if __name__ == "__main__":
    unittest.main()
