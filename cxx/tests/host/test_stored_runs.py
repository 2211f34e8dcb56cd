"""Runs into a work folder that holds an earlier run: every list stays whole
or is rewritten for the new rows, no index stays beside a list of other
images, stored feature folders are read whole or refused, and names that
two images would share stay apart."""
import csv
import glob
import hashlib
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

import fixtures
from hostutil import PYTHON, REPO, HostTest, read

STAND_INS = os.path.join(REPO, "cxx", "tests", "stand_ins")
FFMPEG = {"TARNLOW_FFMPEG_PATH": "/usr/bin/ffmpeg", "TARNLOW_FFPROBE_PATH": "/usr/bin/ffprobe"}
ROW_BYTES = 576 * 4
# Outputs of the analysis of the folder's rows, and the lists that name the
# index's rows.
ANALYSIS_PREFIXES = ("similarity", "outliers", "connected_components", "component_info", "search")
INDEX_LISTS = ("atrain_merged_features.csv", "atrain_features.dat.csv")


def records(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def snapshot(work):
    """Every file below the work folder but the log, the locks and tmp/, by
    relative path, with its digest."""
    files = {}
    for root, _, names in os.walk(work):
        rel = os.path.relpath(root, work)
        if rel == "tmp" or rel.startswith("tmp" + os.sep):
            continue
        for name in names:
            path = os.path.join(root, name)
            key = os.path.relpath(path, work)
            if key not in ("error.msg", "tarnlow.lock") and name != "tarnlow.commit.lock" and os.path.isfile(path):
                files[key] = digest(path)
    return files


def box_list(path, images, box=(10, 20, 100, 50)):
    with open(path, "w", encoding="utf-8") as f:
        f.write("filename,col_x,row_y,width,height\n")
        for image in images:
            f.write("%s,%d,%d,%d,%d\n" % ((image,) + box))
    return path


class StoredRuns(HostTest):
    @classmethod
    def setUpClass(cls):
        cls.class_tmp = tempfile.mkdtemp(prefix="tarnlow_stored_runs_")
        cls.models = os.path.join(cls.class_tmp, "models")
        subprocess.run([PYTHON, os.path.join(REPO, "scripts", "make_detector_models.py"), cls.models], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.class_tmp, True)

    def setUp(self):
        super().setUp()
        # The earlier run's images: scenes with planted twins, so that it
        # has pairs, components and a hierarchical pass.
        self.first = self.path("first")
        originals = fixtures.write_scenes(self.first, range(6))
        for i in range(3):
            fixtures.write_twin(originals[i], self.first, i)
        self.first_images = sorted(glob.glob(os.path.join(self.first, "*")))
        self.first_boxes = box_list(self.path("first.csv"), self.first_images)
        # The new runs' images.
        self.second = self.path("second")
        self.second_images = fixtures.write_scenes(self.second, range(20, 25))
        self.second_boxes = box_list(self.path("second.csv"), self.second_images)

    def host_run(self, input_dir, work, *options, env=None, status=0):
        code, out = self.run_host("run", input_dir, work, "--num-threads", 2, *options, env=env)
        log = os.path.join(work, "error.msg")
        self.assertEqual(code, status, out + (read(log) if os.path.exists(log) else ""))
        return out

    def earlier_run(self, work):
        """Mode 0 with every list and analysis output: boxes, thumbnails,
        crops, two thresholds and the hierarchical pass."""
        self.host_run(self.first_boxes, work, "--save-crops", "--save-thumbnails", "--run-hierarchical",
                      "--hierarchical-threshold", "-1", "--kelp-param", "ccthreshold=0.8|0.9")
        for name in ("atrain_crops.csv", "atrain_thumbnails.csv", "atrain_crop_thumbnails.csv",
                     "similarity_hierarchical_0.800000.csv", "component_info_0.900000.csv"):
            self.assertTrue(os.path.isfile(os.path.join(work, name)), name)
        self.assertGreater(len(records(os.path.join(work, "atrain_crops.csv"))), 1)
        return snapshot(work)

    # ---- what must hold after any run ----

    def check_folder(self, work, before, label):
        after = snapshot(work)
        changed = {k for k in after if before.get(k) != after[k]}
        self.check_rows_fit_headers(work, label)
        self.check_stores(work, label)
        self.check_lists(work, before, changed, label)
        self.check_analysis(work, label)
        self.check_named_files(work, before, after, changed, label)

    def top_csvs(self, work):
        return sorted(f for f in os.listdir(work) if f.endswith(".csv"))

    def check_rows_fit_headers(self, work, label):
        """A list's header describes its rows: as many fields in each."""
        for name in self.top_csvs(work):
            rows = records(os.path.join(work, name))
            self.assertTrue(rows, "%s: %s is empty" % (label, name))
            width = len(rows[0])
            bad = [r for r in rows[1:] if len(r) != width]
            self.assertEqual(bad, [], "%s: rows of %s do not fit its header %s" % (label, name, rows[0]))

    def check_stores(self, work, label):
        """Every store reads back whole, and its statistics name its rows."""
        for lst in glob.glob(os.path.join(work, "*features.dat.csv")):
            dat = lst[:-4]
            self.assertTrue(os.path.isfile(dat), "%s: %s has no features file" % (label, lst))
            names = [r[1] for r in records(lst)[1:]]
            self.assertEqual(os.path.getsize(dat), len(names) * ROW_BYTES, "%s: %s" % (label, dat))
            stats = lst.replace("features.dat.csv", "stats.csv")
            if os.path.exists(stats):
                self.assertEqual([r[1] for r in records(stats)[1:]], names, "%s: %s" % (label, stats))

    def check_lists(self, work, before, changed, label):
        """A list of the earlier run is as it was, or names none of its images."""
        earlier = set(self.first_images)
        for name in self.top_csvs(work):
            if not name.startswith(("atrain_", "test_")) or name in INDEX_LISTS or name in (
                    "atrain_tree.csv", "atrain_cluster_tree.csv"):
                continue
            if name.endswith("features.dat.csv") or name.endswith("stats.csv"):
                continue  # stores: check_stores
            if name in before and name not in changed:
                continue
            named = {field for row in records(os.path.join(work, name))[1:] for field in row}
            self.assertEqual(named & earlier, set(), "%s: %s mixes rows of the earlier run" % (label, name))

    def index_names(self, work):
        for name in INDEX_LISTS:
            path = os.path.join(work, name)
            if os.path.exists(path):
                return [r[1] for r in records(path)[1:]]
        return None

    def check_analysis(self, work, label):
        """No index beside a list of other images: a search is answered,
        and every analysis file names the index's images only."""
        if not os.path.exists(os.path.join(work, "nnf.index")):
            return
        names = self.index_names(work)
        self.assertIsNotNone(names, "%s: nnf.index without a list" % label)
        code, out = self.run_host("search", work, self.first_images[0])
        self.assertEqual(code, 0, "%s: %s" % (label, out))
        known = set(names)
        for name in self.top_csvs(work):
            if not name.startswith(ANALYSIS_PREFIXES) or name.startswith(("connected_components", "component_info")):
                continue
            if name.startswith("search"):
                continue
            # Runs on test images pair each with a stored image.
            for row in records(os.path.join(work, name))[1:]:
                self.assertTrue(row[0] in known or row[1] in known, "%s: %s names %s" % (label, name, row[:2]))
        for name in self.top_csvs(work):
            if name.startswith("connected_components"):
                rows = records(os.path.join(work, name))[1:]
                self.assertLessEqual(len(rows), len(names), "%s: %s" % (label, name))

    def check_named_files(self, work, before, after, changed, label):
        """Every file a thumbnail or crop list names exists; an unchanged
        list's files are unchanged."""
        for name in self.top_csvs(work):
            if not any(k in name for k in ("thumbnails", "crops")):
                continue
            rows = records(os.path.join(work, name))
            if rows[0][:1] == ["filename"]:
                continue  # frame rows name extracted files, not written ones
            for row in rows[1:]:
                for field in row[2:]:
                    if not field.startswith(work + "/"):
                        continue
                    self.assertTrue(os.path.isfile(field), "%s: %s names a missing %s" % (label, name, field))
                    if name in before and name not in changed:
                        rel = os.path.relpath(field, work)
                        self.assertEqual(after.get(rel), before.get(rel), "%s: %s was overwritten" % (label, rel))

    # ---- the table ----

    def tars(self, listing, groups):
        """Tars of the new images, one per group, and a list naming them."""
        tars = []
        for k, group in enumerate(groups):
            tar = self.path("%s_%d.tar" % (os.path.basename(listing)[:-4], k))
            with tarfile.open(tar, "w") as t:
                for image in group:
                    t.add(image, arcname=os.path.basename(image))
            tars.append(tar)
        with open(listing, "w") as f:
            f.write("filename\n" + "".join(t + "\n" for t in tars))
        return listing

    def first_pass(self, work, options, env, drop):
        """The run a resumed run follows: its frame rows, with one input's
        store removed so that it is done again."""
        self.host_run(*options[:1], work, *options[1:], env=env)
        if drop:
            os.remove(glob.glob(os.path.join(work, drop))[0])
        return records(os.path.join(work, "atrain_crops.csv"))

    def test_every_run_kind_into_a_folder_holding_an_earlier_run(self):
        tars = self.tars(self.path("tars.csv"), [self.second_images])
        two_tars = self.tars(self.path("two.csv"), [self.second_images[:2], self.second_images[2:4]])
        videos = self.path("videos")
        os.makedirs(videos)
        for name in ("a.mp4", "b.mp4"):
            subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=duration=2:size=96x72:rate=10", "-g", "10", os.path.join(videos, name)],
                           check=True)
        store = self.path("second_store")
        self.host_run(self.second, store, "--run-mode", 1)
        ocr_env = {"PATH": STAND_INS + os.pathsep + os.environ.get("PATH", "")}
        both = ("--save-crops", "--save-thumbnails")
        # Resumed runs follow a first pass into the folder: the archive run
        # redoes the archive whose store is gone, the frame extraction skips
        # every video.
        resumed = {
            "resumed archive": ((two_tars, "--run-mode", 1, "--save-crops"), None, "atrain_*two_1.tar*features.dat.csv"),
            "resumed video": ((videos, "--run-mode", 1, "--save-crops", "--kelp-param", "run_video_extraction_only=1"),
                              FFMPEG, None),
        }
        kinds = [
            ("features", (self.second, "--run-mode", 0), None),
            ("features with boxes, thumbnails and crops", (self.second_boxes, "--run-mode", 0) + both, None),
            ("k-means", (self.second, "--run-mode", 5, "--num-clusters", 2), None),
            ("YOLO", (self.second, "--run-mode", 1, "--model", os.path.join(self.models, "yolo.onnx"),
                      "--kelp-param", "save_crops=1,run_stats=1"), None),
            ("faces", (self.second, "--run-mode", 1, "--model", os.path.join(self.models, "face.onnx"),
                       "--kelp-param", "save_crops=1,is_ultraface_model=1"), None),
            ("text recognition", (self.second, "--run-mode", 1, "--bounding-box", "ocr", "--save-crops"), ocr_env),
            ("text recognition over a tar", (tars, "--run-mode", 1, "--bounding-box", "ocr", "--save-crops"), ocr_env),
            ("archive", (tars, "--run-mode", 1, "--save-crops"), None),
            ("video", (videos, "--run-mode", 1, "--save-crops"), FFMPEG),
            ("mode 2", ("", "--run-mode", 2) + both, None),
            ("mode 3", ("", "--run-mode", 3, "--test-dir", self.second) + both, None),
            ("mode 3 with boxes", ("", "--run-mode", 3, "--test-dir", self.second_boxes) + both, None),
            ("mode 4", ("", "--run-mode", 4, "--test-dir", store) + both, None),
        ] + [(label, options + ("--resume", 1), env) for label, (options, env, _) in resumed.items()]
        for label, options, env in kinds:
            with self.subTest(label):
                work = self.path("work_" + label.replace(" ", "_").replace(",", ""))
                before = self.earlier_run(work)
                frames = self.first_pass(work, *resumed[label]) if label in resumed else None
                self.host_run(*options[:1], work, *options[1:], env=env)
                self.check_folder(work, before, label)
                if label.startswith(("YOLO", "faces", "text")):
                    # Crops only: the earlier features, list, statistics and
                    # analysis stay.
                    for name in ("atrain_features.dat", "atrain_features.dat.csv", "atrain_stats.csv", "nnf.index",
                                 "similarity.csv"):
                        self.assertEqual(snapshot(work)[name], before[name], name)
                    self.assertEqual(glob.glob(os.path.join(work, "atrain_*tar*features.dat*")), [])
                if label.startswith("mode"):
                    for name in ("atrain_crops.csv", "atrain_thumbnails.csv", "atrain_crop_thumbnails.csv"):
                        self.assertEqual(snapshot(work)[name], before[name], name)
                if label == "mode 3":
                    rows = records(os.path.join(work, "test_thumbnails.csv"))[1:]
                    self.assertEqual(sorted(int(r[0]) for r in rows), list(range(len(self.second_images))))
                    self.assertTrue(all("/thumbnails/test_0/" in r[2] for r in rows), rows)
                if frames is not None:
                    # The skipped inputs keep their frame rows, the redone
                    # ones get theirs again.
                    again = records(os.path.join(work, "atrain_crops.csv"))
                    self.assertEqual(again[0], ["filename", "framename", "filesize", "timestamp"])
                    self.assertEqual(len(again), 1 + 4)
                    self.assertEqual(sorted(map(tuple, again[1:])), sorted(map(tuple, frames[1:])))
                if label == "resumed archive":
                    self.assertIn("already processed, skipping", read(os.path.join(work, "error.msg")))

    # ---- one item each ----

    def test_mode2_over_several_stores_reads_each_once_and_refuses_a_short_one(self):
        # Two stores, as two archives give them.
        work = self.path("work")
        for name, images in (("first", self.first), ("second", self.second)):
            store = self.path(name + "_store")
            self.host_run(images, store, "--run-mode", 1)
            os.makedirs(work, exist_ok=True)
            for ext in ("features.dat", "features.dat.csv", "stats.csv"):
                shutil.copy(os.path.join(store, "atrain_" + ext), os.path.join(work, "atrain_%s_%s" % (name, ext)))
        total = len(self.first_images) + len(self.second_images)
        results = []
        for _ in range(2):  # the second run finds what the first found
            out = self.host_run("", work, "--run-mode", 2)
            self.assertIn("Found total %d images to run on" % total, out)
            results.append(read(os.path.join(work, "similarity.csv")) + read(os.path.join(work, "outliers.csv")))
        self.assertEqual(results[0], results[1])
        merged = [r[1] for r in records(os.path.join(work, "atrain_merged_features.csv"))[1:]]
        self.assertEqual(sorted(merged), sorted(self.first_images + self.second_images))
        # The index's rows are named by the merged list.
        code, out = self.run_host("search", work, self.second_images[2])
        self.assertEqual(code, 0, out)
        self.assertEqual(records(os.path.join(work, "search.csv"))[1][1], self.second_images[2])

        # A store shorter than its list: an error naming it, nothing analysed.
        short = os.path.join(work, "atrain_second_features.dat")
        with open(short, "r+b") as f:
            f.truncate(os.path.getsize(short) - 4)
        before = snapshot(work)
        code, out = self.run_host("run", "", work, "--run-mode", 2, "--num-threads", 2)
        self.assertEqual(code, 1, out)
        self.assertIn("Error: the stored features of %s.csv cannot be read whole" % short, out)
        after = snapshot(work)
        self.assertEqual({k: after.get(k) for k in before if k.endswith(".csv")},
                         {k: v for k, v in before.items() if k.endswith(".csv")})

    def test_images_of_one_name_get_files_of_their_own(self):
        folder = self.path("named")
        rel = ["a.png", "x/a.png", "y/a.png", "coll/x/y.png", "coll/xy.png"]
        images = []
        for i, name in enumerate(rel):
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            fixtures.scene(40 + i).save(path)
            images.append(path)
        listing = box_list(self.path("named.csv"), images)
        work = self.path("work")
        self.host_run(listing, work, "--run-mode", 1, "--save-crops", "--save-thumbnails")
        for name, column in (("atrain_thumbnails.csv", 2), ("atrain_crops.csv", 2), ("atrain_crop_thumbnails.csv", 3)):
            rows = records(os.path.join(work, name))[1:]
            files = {row[1]: row[column] for row in rows}
            self.assertEqual(sorted(files), sorted(images), name)
            self.assertEqual(len(set(files.values())), len(images), "%s: %s" % (name, files))
            digests = {digest(f) for f in files.values()}
            self.assertEqual(len(digests), len(images), "%s: a file holds another image's picture" % name)
        # The first image of a name keeps it; the later ones add a suffix.
        thumbs = {row[1]: os.path.basename(row[2]) for row in records(os.path.join(work, "atrain_thumbnails.csv"))[1:]}
        self.assertEqual(thumbs[images[0]], "thumbs_a.png.webp")
        self.assertRegex(thumbs[images[1]], r"^thumbs_a\.png-[0-9a-f]{8}\.webp$")
        crops = {row[1]: os.path.basename(row[2]) for row in records(os.path.join(work, "atrain_crops.csv"))[1:]}
        self.assertEqual(crops[images[3]], images[3].replace("/", "") + "_10_20_100_50.webp")
        self.assertRegex(crops[images[4]], r"coll" + "xy" + r"\.png-[0-9a-f]{8}_10_20_100_50\.webp$")

    def test_one_train_image_with_test_images_is_refused(self):
        one = self.path("one")
        os.makedirs(one)
        shutil.copy(self.first_images[0], one)
        work = self.path("work")
        out = self.host_run(one, work, "--test-dir", self.second, status=1)
        self.assertIn("Error: Found only 1 train image, can not run model on %d test images" % len(self.second_images),
                      out)


if __name__ == "__main__":
    unittest.main()
