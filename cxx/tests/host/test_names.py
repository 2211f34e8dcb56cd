"""Every row names the right image on every road: runs of modes 3 and 4 on
a folder holding other stores beside the one its index was built from, the
merge tree of an augmented store, thumbnails of archive members and video
frames, augmented thumbnails, widened list-box crops, merged statistics and
the search service's rows per image. One table of roads, each a user's
run as the host makes it."""
import csv
import os
import shutil
import subprocess
import tarfile
import unittest

import numpy as np
from PIL import Image

import fixtures
from hostutil import HostTest
from s3server import S3Server

FFMPEG = {"TARNLOW_FFMPEG_PATH": "/usr/bin/ffmpeg", "TARNLOW_FFPROBE_PATH": "/usr/bin/ffprobe"}
ROLL = ("--augmentation-type", 0, "--max-augmentations", 3, "--augmentation-vert", 112, "--augmentation-horiz", 112)


def rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


def hash_suffix(path):
    """The "-" and 8 hex digits that a later claimant of a name adds."""
    h = 2166136261
    for byte in path.encode("utf-8", "surrogateescape"):
        h = ((h ^ byte) * 16777619) & 0xFFFFFFFF
    return "-%08x" % h


def pixels_of(path):
    with Image.open(path) as image:
        return np.asarray(image.convert("RGB"), np.float32)


def size_of(path):
    with Image.open(path) as image:
        return image.size


def solid(path, colour, size=(96, 80), seed=0):
    """A noisy image of one colour (noise keeps its features from being zero)."""
    rng = np.random.default_rng(seed)
    pixels = np.clip(np.array(colour, np.float32) + rng.normal(0, 12, (size[1], size[0], 3)), 0, 255)
    Image.fromarray(pixels.astype(np.uint8)).save(path, quality=95)
    return path


def files_of(folder):
    """Every file below `folder` with its bytes, but the log."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            if not name.startswith("error.msg"):
                with open(os.path.join(root, name), "rb") as f:
                    found[os.path.relpath(os.path.join(root, name), folder)] = f.read()
    return found


class Names(HostTest):
    def setUp(self):
        super().setUp()
        self.imgs = self.path("imgs")
        self.originals = fixtures.write_scenes(self.imgs, range(6), prefix="g")
        self.tq = self.path("tq")
        os.makedirs(self.tq)
        self.copy = os.path.join(self.tq, "copy05.png")
        shutil.copy(self.originals[5], self.copy)

    def run_mode(self, mode, input_dir, work, *options, status=0, env=None):
        result, out = self.run_host("run", input_dir, work, "--run-mode", mode, "--num-threads", 2, *options,
                                    env=env)
        self.assertEqual(result, status, out)
        return out

    def store(self, name, folder, *options):
        """A store of `folder`'s images, made in a folder of its own."""
        work = self.path("stores", name)
        self.run_mode(1, folder, work, *options)
        return work

    def add_store(self, work, store, prefix, companions=("stats.csv",)):
        """Puts `store`'s rows into `work` as the store atrain_PREFIXfeatures.dat."""
        for ext in (".dat", ".dat.csv"):
            shutil.copy(os.path.join(store, "atrain_features" + ext),
                        os.path.join(work, "atrain_%sfeatures%s" % (prefix, ext)))
        for companion in companions:
            if os.path.exists(os.path.join(store, "atrain_" + companion)):
                shutil.copy(os.path.join(store, "atrain_" + companion),
                            os.path.join(work, "atrain_%s%s" % (prefix, companion)))

    def assert_copy_found(self, path, copy, original, label):
        mine = [row for row in rows(path) if row[0] == copy]
        self.assertTrue(mine, "%s: no pair of %s in %s" % (label, copy, rows(path)))
        best = max(mine, key=lambda row: float(row[2]))
        self.assertEqual(best[1], original, label)
        self.assertGreaterEqual(float(best[2]), 0.99, label)

    def searched_by_modes_3_and_4(self, work, original, label):
        self.run_mode(3, "", work, "--test-dir", self.tq)
        self.assert_copy_found(os.path.join(work, "similarity.csv"), self.copy, original, label + ", mode 3")
        test_store = self.store("test_" + label.replace(" ", "_"), self.tq)
        self.run_mode(4, "", work, "--test-dir", test_store, "--kelp-param", "report_feature_offsets=1")
        self.assert_copy_found(os.path.join(work, "similarity.csv"), self.copy, original, label + ", mode 4")
        # The offsets list names the lists of the rows searched: the index's, then the test store.
        merged = os.path.join(work, "atrain_merged_features.csv")
        index_list = merged if os.path.exists(merged) else os.path.join(work, "atrain_features.dat.csv")
        self.assertEqual(rows(os.path.join(work, "atrain_crops.csv")),
                         [[index_list, "0"], [os.path.join(test_store, "atrain_features.dat.csv"), "0"]])
        status, out = self.run_host("search", work, self.copy)
        self.assertEqual(status, 0, out)
        self.assert_copy_found(os.path.join(work, "search.csv"), self.copy, original, label + ", search")

    # ---- the roads ----

    def road_index_beside_an_earlier_store(self):
        # An earlier store whose name sorts first is no row of the index.
        work = self.path("beside")
        self.run_mode(0, self.imgs, work)
        old = self.path("old")
        fixtures.write_scenes(old, range(20, 23), prefix="e")
        self.add_store(work, self.store("old", old), "a")
        self.searched_by_modes_3_and_4(work, self.originals[5], "earlier store")

    def road_stores_left_out_by_the_offsets(self):
        # Mode 2 on the middle one of three stores: its index is named by
        # that store alone.
        work = self.path("offsets")
        os.makedirs(work)
        for prefix, seeds in (("a", range(30, 33)), ("c", range(40, 43))):
            folder = self.path("other_" + prefix)
            fixtures.write_scenes(folder, seeds, prefix=prefix)
            self.add_store(work, self.store(prefix, folder), prefix)
        self.add_store(work, self.store("b", self.imgs), "b")
        self.run_mode(2, "", work, "--min-offset", 1, "--max-offset", 2)
        self.assertEqual(len(rows(os.path.join(work, "atrain_merged_features.csv"))), 6)
        self.searched_by_modes_3_and_4(work, self.originals[5], "offsets")

    def road_lists_and_index_disagree(self):
        work = self.path("disagree")
        self.run_mode(0, self.imgs, work)
        test_store = self.store("disagree_test", self.tq)
        # The folder's list loses its last image (rows and name): it no
        # longer names the index's rows.
        listed = os.path.join(work, "atrain_features.dat.csv")
        with open(listed, newline="") as f:
            lines = f.read().splitlines(True)
        with open(listed, "w", newline="") as f:
            f.writelines(lines[:-1])
        dat = os.path.join(work, "atrain_features.dat")
        with open(dat, "r+b") as f:
            f.truncate(os.path.getsize(dat) // 6 * 5)
        before = files_of(work)
        for mode, test in ((3, self.tq), (4, test_store)):
            with self.subTest(mode=mode):
                out = self.run_mode(mode, "", work, "--test-dir", test, "--save-thumbnails", status=1)
                self.assertIn("names 5 images but the index holds 6 rows", out)
                self.assertIn("run_mode=2", out)
                after = files_of(work)
                self.assertEqual({name: after.get(name) for name in before}, before)
                self.assertFalse([name for name in after if "thumbs_" in name], sorted(after))

    def road_merge_tree_of_an_augmented_store(self):
        work = self.path("tree_augmented")
        self.run_mode(0, self.imgs, work, "--run-tree", "--k", 8, *ROLL)
        n = len(self.originals)
        tree = [[int(v) for v in row] for row in rows(os.path.join(work, "atrain_tree.csv"))]
        self.assertEqual([row[0] for row in tree if row[0] < n], list(range(n)), tree)
        for index, parent, size in tree:
            self.assertLess(index, 2 * n, tree)
            self.assertLess(parent, 2 * n, tree)
            if index >= n:
                self.assertGreaterEqual(size, 2, tree)  # a new parent joins two trees of images

    def road_cluster_tree_of_49_images(self):
        folder = self.path("forty_nine")
        fixtures.write_scenes(folder, range(49), prefix="s")
        work = self.path("tree49")
        self.run_mode(0, folder, work, "--run-tree")
        tree = {row[0]: row for row in rows(os.path.join(work, "atrain_tree.csv"))}
        derived = rows(os.path.join(work, "atrain_cluster_tree.csv"))
        # No subtree holds more than 50 ids: the derived tree is image 0's
        # entry of the merge tree, and nothing made up for the other ids.
        self.assertEqual(derived, [tree["0"]])

    def road_thumbnails_of_archive_members(self):
        members = {}
        listing = self.path("archives.csv")
        with open(listing, "w") as f:
            f.write("filename\n")
            for name, colour in (("red", (220, 30, 30)), ("blue", (30, 30, 220))):
                folder = self.path(name)
                os.makedirs(folder)
                archive = self.path(name + ".tar")
                with tarfile.open(archive, "w") as tar:
                    for member, seed in (("a.jpg", 1), ("b.jpg", 2)):
                        tar.add(solid(os.path.join(folder, member), colour, seed=seed), arcname=member)
                members[name] = archive
                f.write(archive + "\n")
        work = self.path("archives_work")
        self.run_mode(1, listing, work, "--save-thumbnails")
        self.assert_own_thumbnails(work, members, ("a.jpg", "b.jpg"))

    def road_thumbnails_of_video_frames(self):
        videos = {}
        listing = self.path("videos.csv")
        with open(listing, "w") as f:
            f.write("filename\n")
            for name, colour in (("red", "0xdc1e1e"), ("blue", "0x1e1edc")):
                video = self.path(name + ".mp4")
                subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                "color=c=%s:s=96x80:r=2:d=1" % colour, "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                video], check=True)
                videos[name] = video
                f.write(video + "\n")
        work = self.path("videos_work")
        self.run_mode(1, listing, work, "--save-thumbnails", env=FFMPEG)
        self.assert_own_thumbnails(work, videos, None)

    def road_thumbnails_of_bucket_objects(self):
        # Two objects of one file name in two folders of a bucket: the one
        # listed first keeps the name, and each row names its own file.
        server = S3Server(["shots"])
        self.addCleanup(server.stop)
        local = self.path("bucket")
        for name, colour in (("red", (220, 30, 30)), ("blue", (30, 30, 220))):
            os.makedirs(os.path.join(local, name))
            solid(os.path.join(local, name, "x.jpg"), colour)
        server.aws("cp", "--recursive", "--quiet", local, "s3://shots")
        work = self.path("bucket_work")
        self.run_mode(1, "s3://shots", work, "--save-thumbnails", env=server.env())
        listed = rows(os.path.join(work, "atrain_thumbnails.csv"))
        self.assertEqual(sorted(row[1] for row in listed), ["blue/x.jpg", "red/x.jpg"])  # keys, listed in order
        plain = os.path.join(work, "thumbnails", "0", "thumbs_x.jpg.webp")
        for _, source, thumb in listed:
            colour = source.split("/")[-2]
            self.assertEqual(thumb, plain if colour == "blue" else plain[:-5] + hash_suffix(source) + ".webp")
            r, _, b = pixels_of(thumb).reshape(-1, 3).mean(axis=0)
            self.assertEqual(colour, "red" if r > b else "blue", (source, thumb))

    def assert_own_thumbnails(self, work, inputs, names):
        """Each row of each input names a file of its own, holding its
        input's colour; of two files of one name the first keeps it, the
        other adds the hash suffix of its input's path and its own."""
        listed = rows(os.path.join(work, "atrain_thumbnails.csv"))
        thumbs = [row[2] for row in listed]
        self.assertEqual(len(set(thumbs)), len(thumbs), listed)
        by_member = {}
        for _, source, thumb in listed:
            colour = "red" if "red" in os.path.basename(os.path.dirname(source)) else "blue"
            r, _, b = pixels_of(thumb).reshape(-1, 3).mean(axis=0)
            self.assertEqual(colour, "red" if r > b else "blue", (source, thumb))
            by_member.setdefault(os.path.basename(source), []).append((colour, thumb))
        if names is not None:
            self.assertEqual(sorted(by_member), sorted(names))
        for member, claimants in by_member.items():
            self.assertEqual(len(claimants), 2, by_member)
            plain = os.path.join(work, "thumbnails", "0", "thumbs_%s.webp" % member)
            suffixed = {os.path.join(work, "thumbnails", "0", "thumbs_%s%s.webp" % (
                member, hash_suffix(inputs[colour] + "/" + member))) for colour, _ in claimants}
            got = {thumb for _, thumb in claimants}
            self.assertIn(plain, got, claimants)
            self.assertTrue(got - {plain} <= suffixed and len(got - {plain}) == 1, (claimants, suffixed))

    def road_thumbnails_of_augmented_images(self):
        folder = self.path("two_colours")
        os.makedirs(folder)
        halves = np.zeros((240, 480, 3), np.uint8)
        halves[:, :240] = (220, 30, 30)
        halves[:, 240:] = (30, 30, 220)
        halves = np.clip(halves + np.random.default_rng(3).normal(0, 10, halves.shape), 0, 255).astype(np.uint8)
        Image.fromarray(halves).save(os.path.join(folder, "halves.png"))
        fixtures.write_scenes(folder, [7], prefix="z")
        for kind, options in (("roll", ROLL), ("patch", ("--augmentation-type", 1, "--max-augmentations", 2,
                                                          "--augmentation-vert", 200, "--augmentation-horiz", 96))):
            with self.subTest(kind=kind):
                work = self.path("augmented_" + kind)
                self.run_mode(1, folder, work, "--save-thumbnails", *options)
                listed = rows(os.path.join(work, "atrain_thumbnails.csv"))
                self.assertEqual(sorted(row[1] for row in listed), sorted(
                    os.path.join(folder, name) for name in ("halves.png", "z07.png")))
                thumb = [row[2] for row in listed if row[1].endswith("halves.png")][0]
                pixels = pixels_of(thumb)
                third = pixels.shape[1] // 3
                left, right = pixels[:, :third].mean((0, 1)), pixels[:, -third:].mean((0, 1))
                self.assertGreater(left[0], left[2], "the image's left half is red")
                self.assertGreater(right[2], right[0], "the image's right half is blue")

    def road_widened_list_box_crop(self):
        listing = self.path("box.csv")
        with open(listing, "w") as f:
            f.write("filename,col_x,row_y,width,height\n")
            for image in self.originals[:2]:
                f.write("%s,10,20,30,40\n" % image)
        work = self.path("widened")
        self.run_mode(1, listing, work, "--save-crops", "--kelp-param", "augmentation_horiz=0.5,augmentation_vert=0.25")
        listed = sorted(rows(os.path.join(work, "atrain_crops.csv")))
        self.assertEqual(len(listed), 2, listed)
        for (index, image, crop, *box), original in zip(listed, self.originals):
            self.assertEqual((image, box), (original, ["0", "10", "55", "60"]))
            self.assertEqual(crop, os.path.join(work, "crops", "0", image.replace("/", "") + "_0_10_55_60.jpg"))
            self.assertEqual(size_of(crop), (55, 60))

    def road_merged_statistics_in_either_order(self):
        with_stats = self.store("with_stats", self.imgs)
        others = self.path("no_stats_images")
        fixtures.write_scenes(others, range(50, 53), prefix="n")
        without = self.store("without_stats", others, "--kelp-param", "run_stats=0")
        self.assertFalse(os.path.exists(os.path.join(without, "atrain_stats.csv")))
        for first, second, label in ((without, with_stats, "without first"), (with_stats, without, "with first")):
            with self.subTest(label):
                work = self.path("merged_" + label.replace(" ", "_"))
                os.makedirs(work)
                self.add_store(work, first, "a")
                self.add_store(work, second, "b")
                self.run_mode(2, "", work)
                names = rows(os.path.join(work, "atrain_merged_features.csv"))
                stats = rows(os.path.join(work, "atrain_merged_stats.csv"))
                self.assertEqual(len(stats), len(names), stats)
                for (_, name), row in zip(names, stats):
                    missing = name.startswith(others)
                    self.assertEqual("N/A" in row, missing, (name, row))

    def road_search_service_with_another_max_augmentations(self):
        work = self.path("service")
        self.run_mode(0, self.imgs, work)
        status, out = self.run_host("search", work, self.copy, "--kelp-param", "max_augmentations=3")
        self.assertEqual(status, 1, out)
        self.assertIn("hold 1 feature rows per image", out)
        self.assertFalse(os.path.exists(os.path.join(work, "search.csv")))
        status, out = self.run_host("search", work, self.copy)
        self.assertEqual(status, 0, out)

    ROADS = [
        road_index_beside_an_earlier_store,
        road_stores_left_out_by_the_offsets,
        road_lists_and_index_disagree,
        road_merge_tree_of_an_augmented_store,
        road_cluster_tree_of_49_images,
        road_thumbnails_of_archive_members,
        road_thumbnails_of_video_frames,
        road_thumbnails_of_bucket_objects,
        road_thumbnails_of_augmented_images,
        road_widened_list_box_crop,
        road_merged_statistics_in_either_order,
        road_search_service_with_another_max_augmentations,
    ]

    def test_every_road_names_the_right_image(self):
        for road in self.ROADS:
            with self.subTest(road=road.__name__):
                road(self)


if __name__ == "__main__":
    unittest.main()
