"""Archives (tar, tgz, zip, gz) and videos as inputs of features-only runs,
on archives and videos that the tests make."""
import csv
import glob
import gzip
import io
import json
import os
import shutil
import signal
import stat
import subprocess
import tarfile
import time
import zipfile

import fixtures
from hostutil import HOST, PYTHON, TESTS, HostTest, pause_env, read

FFMPEG = {"TARNLOW_FFMPEG_PATH": "/usr/bin/ffmpeg", "TARNLOW_FFPROBE_PATH": "/usr/bin/ffprobe"}
EXTRACT_FAILED = "ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO"


def csv_rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))[1:]


def png_bytes(seed):
    out = io.BytesIO()
    fixtures.scene(seed, 96, 72).save(out, "PNG")
    return out.getvalue()


def add_bytes(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    tar.addfile(info, io.BytesIO(data))


def add_link(tar, name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    tar.addfile(info)


def make_tar(path, members, mode="w"):
    """members: (name, bytes) pairs, or (name, None, link target) for links."""
    with tarfile.open(path, mode) as tar:
        for m in members:
            if m[1] is None:
                add_link(tar, m[0], m[2])
            else:
                add_bytes(tar, m[0], m[1])
    return path


def make_zip(path, members):
    with zipfile.ZipFile(path, "w") as z:
        for name, data in members:
            z.writestr(zipfile.ZipInfo(name), data)
    return path


def make_video(path, seconds=2):
    """A 10 fps test pattern with a key frame every second (frames 0, 10,
    20, ...): the frames between them are not key frames."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=%d:size=96x72:rate=10" % seconds, "-g", "10", path], check=True)
    return path


class Archives(HostTest):
    def setUp(self):
        super().setUp()
        self.images = [png_bytes(s) for s in range(4)]

    def write_list(self, paths, name="list.csv"):
        path = self.path(name)
        with open(path, "w", newline="", encoding="utf-8") as f:
            w = csv.writer(f, lineterminator="\n")
            w.writerow(["filename"])
            for p in paths:
                w.writerow([p])
        return path

    def run_mode1(self, inputs, work, *options, env=None, cwd=None):
        return self.run_host("run", inputs, work, "--run-mode", 1, "--num-threads", 2, *options,
                             env=env, cwd=cwd)

    def store(self, work, archive):
        """The rows of the archive's own features.dat.csv (None when not stored)."""
        lists = [p for p in glob.glob(os.path.join(work, "atrain_*features.dat.csv"))
                 if os.path.basename(p).startswith("atrain_" + self.flat(archive))]
        self.assertLessEqual(len(lists), 1, lists)
        return csv_rows(lists[0]) if lists else None

    @staticmethod
    def flat(path):
        return "".join(c for c in path if c not in "/\\:'\"")

    def bad_rows(self, work):
        return {row[1]: row[2] for row in csv_rows(os.path.join(work, "atrain_features.bad.csv"))}

    def test_each_archive_kind_extracts_with_its_rows_labels_and_frame_rows(self):
        im = self.images
        tar = make_tar(self.path("set.tar"), [
            ("d/a.jpg.png", im[0]), ("d/a.jpg.txt", b"cat\nsecond line\n"),
            ("d/b.png", im[1]),
            ("d/c.png", im[2]), ("d/c.txt", b""),
            ("d/e.PNG", im[3]), ("d/e.txt", b"dog")])
        tgz = make_tar(self.path("set.tgz"), [("x.png", im[0]), ("y/z.png", im[1])], mode="w:gz")
        zipped = make_zip(self.path("set.zip"), [("p.png", im[2]), ("q/r.png", im[3]), ("notes.txt", b"x")])
        gz = self.path("one.png.gz")
        with gzip.open(gz, "wb") as f:
            f.write(im[0])
        work = self.path("work")
        status, out = self.run_mode1(self.write_list([tar, tgz, zipped, gz]), work, "--save-crops")
        self.assertEqual(status, 0, out)

        rows = {a: self.store(work, a) for a in (tar, tgz, zipped, gz)}
        self.assertEqual([len(rows[a]) for a in (tar, tgz, zipped, gz)], [4, 2, 2, 1])
        for archive, stored in rows.items():
            folder = glob.glob(os.path.join(work, "tmp", self.flat(archive) + "-*"))
            self.assertEqual(len(folder), 1, archive)
            for _, name in stored:
                self.assertTrue(name.startswith(folder[0] + "/") and os.path.isfile(name), name)
        self.assertEqual(os.path.basename(rows[gz][0][1]), "one.png")
        self.assertTrue(os.path.isfile(gz), "the user's .gz stays")

        labels = csv_rows(glob.glob(os.path.join(work, "atrain_" + self.flat(tar) + "-*labels.csv"))[0])
        by_name = dict(zip((os.path.basename(n) for _, n in rows[tar]), (l for _, l in labels)))
        # a.jpg.png takes a.jpg.txt (".png" is the extension); an empty file gives N/A.
        self.assertEqual(by_name, {"a.jpg.png": "cat", "b.png": "N/A", "c.png": "N/A", "e.PNG": "dog"})

        frames = csv_rows(os.path.join(work, "atrain_crops.csv"))
        self.assertEqual(len(frames), 9)
        tar_frames = [r for r in frames if r[0] == tar]
        self.assertEqual([float(r[3]) for r in tar_frames], [0.0, 1.0, 2.0, 3.0])
        self.assertEqual({r[2] for r in tar_frames}, {str(os.path.getsize(tar))})
        self.assertEqual(self.bad_rows(work), {})

    def test_tar_labels_come_from_txt_files_beside_the_images(self):
        im = self.images
        tar = make_tar(self.path("labelled.tar"), [
            ("a.png", im[0]), ("a.txt", b"cat\nsecond\n"), ("b.png", im[1]), ("d.png", im[2]), ("d.txt", b"dog"),
            ("p.png", im[3]), ("p.txt", None, "/etc/passwd")])
        work = self.path("work")
        status, out = self.run_mode1(self.write_list([tar]), work)
        self.assertEqual(status, 0, out)
        labels = [l for _, l in csv_rows(glob.glob(os.path.join(work, "*labels.csv"))[0])]
        self.assertEqual(labels, ["cat", "N/A", "dog", "N/A"], "a linked .txt is not read")

    def test_videos_give_frames_with_their_times_and_broken_headers_their_codes(self):
        folder = self.path("videos 100%d")  # "%" is ffmpeg's pattern character
        os.makedirs(folder)
        mp4 = make_video(os.path.join(folder, "clip.mp4"), seconds=3)
        avi = make_video(os.path.join(folder, "clip.avi"), seconds=3)
        with open(os.path.join(folder, "broken.mp4"), "wb") as f:
            f.write(b"\x12\x34\x56 not an mp4 file")
        with open(os.path.join(folder, "norif.avi"), "wb") as f:
            f.write(b"RIFX not an avi file")
        work = self.path("work")
        status, out = self.run_mode1(folder, work, "--save-crops", env=FFMPEG)
        self.assertEqual(status, 0, out)
        frames = csv_rows(os.path.join(work, "atrain_crops.csv"))
        for video in (mp4, avi):
            times = [float(r[3]) for r in frames if r[0] == video]
            self.assertEqual(times, [0.0, 1.0, 2.0], video)
            self.assertEqual(len(self.store(work, video)), 3)
        self.assertEqual(self.bad_rows(work), {os.path.join(folder, "broken.mp4"): "ERROR_INVALID_MPEG",
                                               os.path.join(folder, "norif.avi"): "ERROR_INVALID_AVI"})
        # Every frame extracted: each row carries its own frame's time.
        work = self.path("work_all_frames")
        status, out = self.run_mode1(folder, work, "--save-crops", "--kelp-param", "video_keyframe_only=0",
                                     env=FFMPEG)
        self.assertEqual(status, 0, out)
        frames = csv_rows(os.path.join(work, "atrain_crops.csv"))
        for video in (mp4, avi):
            times = [float(r[3]) for r in frames if r[0] == video]
            self.assertEqual(times, [i / 10 for i in range(30)], video)
            self.assertEqual(len(self.store(work, video)), 30)

    def test_a_folder_of_images_and_videos_runs_the_kind_of_its_first_file(self):
        for first, other, stored in (("a.png", "b.mp4", "images"), ("0.mp4", "z.png", "videos")):
            folder = self.path("mixed_" + stored)
            os.makedirs(folder)
            for name in (first, other):
                if name.endswith(".mp4"):
                    make_video(os.path.join(folder, name), seconds=1)
                else:
                    fixtures.scene(7, 96, 72).save(os.path.join(folder, name))
            work = self.path("work_" + stored)
            status, out = self.run_mode1(folder, work, env=FFMPEG)
            self.assertEqual(status, 0, out)
            skipped = os.path.join(folder, other)
            expected = EXTRACT_FAILED if other.endswith(".mp4") else "ERROR_UNKNOWN_ERROR"
            self.assertEqual(self.bad_rows(work), {skipped: expected})
            if stored == "images":
                self.assertEqual([n for _, n in csv_rows(os.path.join(work, "atrain_features.dat.csv"))],
                                 [os.path.join(folder, first)])
            else:
                self.assertEqual(len(self.store(work, os.path.join(folder, first))), 1)
                self.assertFalse(os.path.exists(os.path.join(work, "atrain_features.dat.csv")))

    def test_videos_without_the_ffmpeg_variables_end_the_run(self):
        folder = self.path("videos")
        os.makedirs(folder)
        make_video(os.path.join(folder, "clip.mp4"), seconds=1)
        for unset in ("TARNLOW_FFMPEG_PATH", "TARNLOW_FFPROBE_PATH"):
            env = dict(FFMPEG)
            env[unset] = None
            work = self.path("work_" + unset)
            status, out = self.run_mode1(folder, work, env=env)
            self.assertEqual(status, 1, out)
            log = read(os.path.join(work, "error.msg"))
            self.assertIn("Missing Install: videos need ffmpeg and ffprobe: set TARNLOW_FFMPEG_PATH and "
                          "TARNLOW_FFPROBE_PATH to the two programs (Debian's package ffmpeg installs /usr/bin/ffmpeg "
                          "and /usr/bin/ffprobe)", log)
            self.assertEqual(glob.glob(os.path.join(work, "tmp", "*")), [], "no folder is left behind")

    def test_members_never_land_outside_the_folder_and_links_are_not_listed(self):
        outside = self.path("outside")
        os.makedirs(outside)
        im = self.images
        evil_zip = make_zip(self.path("evil.zip"), [("ok.png", im[0]), ("../evil.jpg", im[1])])
        absolute = make_tar(self.path("absolute.tar"), [("ok.png", im[0]), (outside + "/abs.png", im[1])])
        through = make_tar(self.path("through.tar"), [("d", None, outside), ("d/x.png", im[1])])
        dotdot = make_tar(self.path("dotdot.tar"), [("ok.png", im[0]), ("a/../../up.png", im[1])])
        linked = make_tar(self.path("linked.tar"), [("ok.png", im[0]), ("b.png", im[1]),
                                                   ("passwd.jpg", None, "/etc/passwd")])
        work = self.path("work")
        status, out = self.run_mode1(self.write_list([evil_zip, absolute, through, dotdot, linked]), work)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.bad_rows(work), {a: EXTRACT_FAILED for a in (evil_zip, absolute, through, dotdot)})
        self.assertEqual(os.listdir(outside), [])
        left = os.listdir(os.path.join(work, "tmp"))
        self.assertEqual(len(left), 1, "failed extractions leave no folder")
        self.assertTrue(left[0].startswith(self.flat(linked) + "-"), left)
        self.assertFalse(os.path.exists(self.path("evil.jpg")) or os.path.exists(os.path.join(work, "evil.jpg")))
        self.assertFalse(os.path.exists(os.path.join(work, "up.png")))
        names = sorted(os.path.basename(n) for _, n in self.store(work, linked))
        self.assertEqual(names, ["b.png", "ok.png"])

    def test_members_are_files_and_folders_with_modes_within_the_umask(self):
        im = self.images

        def special(name, kind):
            info = tarfile.TarInfo(name)
            info.type, info.mode, info.devmajor = kind, 0o666, 7
            return info

        def with_mode(name, mode, data=None):
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
            else:
                info.size = len(data)
            return info, io.BytesIO(data) if data is not None else None

        refused = {}
        for label, kind in (("block", tarfile.BLKTYPE), ("char", tarfile.CHRTYPE), ("fifo", tarfile.FIFOTYPE)):
            path = self.path(label + ".tar")
            with tarfile.open(path, "w") as tar:
                add_bytes(tar, "ok.png", im[0])
                tar.addfile(special("node", kind))
            refused[path] = label
        modes = self.path("modes.tar")
        with tarfile.open(modes, "w") as tar:
            tar.addfile(*with_mode("open", 0o777))
            tar.addfile(*with_mode("open/setuid.png", 0o4777, im[1]))
            tar.addfile(*with_mode("open/shared.png", 0o666, im[2]))
        zipped = self.path("modes.zip")
        with zipfile.ZipFile(zipped, "w") as z:
            info = zipfile.ZipInfo("wide.png")
            info.external_attr = 0o100777 << 16
            z.writestr(info, im[3])
        work = self.path("work")
        status, out = self.run_mode1(self.write_list(list(refused) + [modes, zipped]), work)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.bad_rows(work), {path: EXTRACT_FAILED for path in refused})
        log = read(os.path.join(work, "error.msg"))
        for kind in ("a block device", "a character device", "a FIFO"):
            self.assertIn("member node (%s) is not a file, a folder or a link" % kind, log)
        self.assertEqual(len(self.store(work, modes)), 2)
        self.assertEqual(len(self.store(work, zipped)), 1)
        umask = os.umask(0o022)
        os.umask(umask)
        extracted = []
        for folder, folders, files in os.walk(os.path.join(work, "tmp")):
            extracted += [os.path.join(folder, name) for name in folders + files]
        self.assertEqual(sorted(os.path.basename(p) for p in extracted if p.endswith(".png")),
                         ["setuid.png", "shared.png", "wide.png"])
        for path in extracted:
            mode = os.lstat(path).st_mode
            self.assertTrue(stat.S_ISREG(mode) or stat.S_ISDIR(mode), path)
            self.assertEqual(stat.S_IMODE(mode) & ~(0o777 & ~umask), 0, "%s %o" % (path, mode))

    def test_a_playlist_posing_as_a_video_reads_no_other_file(self):
        private = self.path("private")
        os.makedirs(private)
        secret = make_video(os.path.join(private, "secret.mp4"))
        folder = self.path("videos")
        os.makedirs(folder)
        posing = {"hls.mkv": "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n%s\n#EXT-X-ENDLIST\n" % secret,
                  "concat.mov": "ffconcat version 1.0\nfile '%s'\n" % secret}
        for name, text in posing.items():
            with open(os.path.join(folder, name), "w") as f:
                f.write(text)
        normal = make_video(os.path.join(folder, "normal.mkv"))
        work = self.path("work")
        status, out = self.run_mode1(folder, work, env=FFMPEG)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.bad_rows(work), {os.path.join(folder, name): EXTRACT_FAILED for name in posing})
        self.assertEqual(len(self.store(work, normal)), 2)  # its two key frames
        frames = glob.glob(os.path.join(work, "**", "*.jpg"), recursive=True)
        self.assertEqual(len(frames), 2, frames)
        self.assertTrue(all(os.path.basename(os.path.dirname(f)).startswith(self.flat(normal)) for f in frames))

    def test_an_archive_or_video_given_as_input_is_that_input(self):
        tar = make_tar(self.path("set.tar"), [("a.png", self.images[0]), ("b.png", self.images[1])])
        clip = make_video(self.path("clip.mp4"))
        for path, rows in ((tar, 2), (clip, 2)):
            with self.subTest(path):
                work = self.path("work_" + os.path.basename(path))
                status, out = self.run_mode1(path, work, env=FFMPEG)
                self.assertEqual(status, 0, out)
                self.assertEqual(self.bad_rows(work), {})
                self.assertEqual(len(self.store(work, path)), rows)
        work = self.path("work_mode0")
        status, out = self.run_host("run", tar, work, "--num-threads", 2)
        self.assertEqual(status, 1, out)
        self.assertIn("Error: the input %s is an archive or video, which only run_mode=1 (features only) reads" % tar,
                      out)

    def test_an_archive_listed_after_an_image_gets_its_bad_row(self):
        image = self.path("a.png")
        with open(image, "wb") as f:
            f.write(self.images[0])
        tar = make_tar(self.path("set.tar"), [("x.png", self.images[1])])
        for order in ([tar, image], [image, tar]):
            with self.subTest(order=order):
                work = self.path("work_" + os.path.basename(order[0]))
                status, out = self.run_mode1(self.write_list(order, "list_%s.csv" % os.path.basename(order[0])), work)
                self.assertEqual(status, 0, out)
                self.assertEqual(self.bad_rows(work), {tar: EXTRACT_FAILED})
                self.assertEqual([n for _, n in csv_rows(os.path.join(work, "atrain_features.dat.csv"))], [image])

    def test_names_with_shell_characters_are_plain_names(self):
        folder = self.path("odd")
        os.makedirs(folder)
        tar = make_tar(os.path.join(folder, "a b'c\"$(touch PWNED);touch PWNED2;.tar"), [("x.png", self.images[0])])
        zipped = make_zip(os.path.join(folder, "-z $(touch PWNED3).zip"), [("y.png", self.images[1])])
        work = self.path("work")
        status, out = self.run_mode1(self.write_list([tar, zipped]), work, cwd=folder)
        self.assertEqual(status, 0, out)
        self.assertEqual(len(self.store(work, tar)), 1)
        self.assertEqual(len(self.store(work, zipped)), 1)
        for where in (folder, work, self.tmp):
            self.assertEqual(glob.glob(os.path.join(where, "PWNED*")), [], where)

    def test_names_read_as_patterns_or_options_name_their_own_file(self):
        """Every tool gets each name as a name: unzip reads its archive argument as a wildcard pattern
        (photos[1].zip extracted photos1.zip beside it, p*.zip every zip it matched), tar a name with ":" as
        an archive on another host, and the tools a leading "-" as an option. The names are relative, and so
        is the work folder, "-w"."""
        folder = self.path("odd")
        os.makedirs(folder)
        own, decoy = self.images[0], self.images[1]
        zips = {"photos[1].zip": ["photos1.zip"], "p*.zip": ["pX.zip", "pY.zip"], "q?.zip": ["qZ.zip"],
                "c\\d[3].zip": ["cd3.zip"], "[x.zip": [], "-dash.zip": []}
        for name, decoys in zips.items():
            make_zip(os.path.join(folder, name), [("own.png", own)])
            for other in decoys:
                make_zip(os.path.join(folder, other), [("decoy.png", decoy)])
        tars = {"h:x.tar": "w", "t[1].tar": "w", "-t.tar": "w", "-g.tgz": "w:gz"}
        for name, mode in tars.items():
            make_tar(os.path.join(folder, name), [("own.png", own)], mode=mode)
        make_tar(os.path.join(folder, "t1.tar"), [("decoy.png", decoy)])
        for name in ("-one.png.gz", "g[1].png.gz"):
            with gzip.open(os.path.join(folder, name), "wb") as f:
                f.write(own)
        videos = ["-clip.mp4", "clip[1]%d.mp4"]
        for name in videos:
            make_video(os.path.join(folder, name), seconds=1)
        inputs = list(zips) + list(tars) + ["-one.png.gz", "g[1].png.gz"] + videos
        listing = self.write_list(inputs)
        status, out = self.run_host("run", listing, "--run-mode", 1, "--num-threads", 2, "--", "-w", env=FFMPEG,
                                    cwd=folder)
        self.assertEqual(status, 0, out)
        work = os.path.join(folder, "-w")
        self.assertEqual(self.bad_rows(work), {})
        lists = os.listdir(work)
        for name in inputs:
            with self.subTest(name=name):
                prefix = "atrain_" + self.flat(name) + "-"
                stored = [p for p in lists if p.startswith(prefix) and p.endswith("features.dat.csv")]
                self.assertEqual(len(stored), 1, lists)
                files = [os.path.basename(n) for _, n in csv_rows(os.path.join(work, stored[0]))]
                if name in videos:
                    self.assertEqual(files, ["output_000001.jpg"])
                else:
                    self.assertEqual(files, [name[:-3]] if name.endswith(".png.gz") else ["own.png"])

    def test_colliding_flat_names_keep_separate_folders_and_stores(self):
        os.makedirs(self.path("d", "a"))
        os.makedirs(self.path("d", "ab"))
        first = make_tar(self.path("d", "a", "bc.tar"), [("one.png", self.images[0])])
        second = make_tar(self.path("d", "ab", "c.tar"), [("two.png", self.images[1]), ("three.png", self.images[2])])
        self.assertEqual(self.flat(first), self.flat(second))
        work = self.path("work")
        status, out = self.run_mode1(self.write_list([first, second]), work)
        self.assertEqual(status, 0, out)
        self.assertEqual(len(os.listdir(os.path.join(work, "tmp"))), 2)
        stores = sorted(len(csv_rows(p)) for p in glob.glob(os.path.join(work, "atrain_*features.dat.csv")))
        self.assertEqual(stores, [1, 2])

    def test_an_archive_listed_twice_is_extracted_once_after_the_other(self):
        tar = make_tar(self.path("twice.tar"), [("%02d.png" % i, self.images[i % 4]) for i in range(24)])
        work = self.path("work")
        status, out = self.run_mode1(self.write_list([tar] * 6), work, "--num-threads", 4)
        self.assertEqual(status, 0, out)
        self.assertEqual(self.bad_rows(work), {})
        self.assertEqual(len(os.listdir(os.path.join(work, "tmp"))), 1)
        self.assertEqual(len(self.store(work, tar)), 24)

    def test_sizes_past_2_gib_stay_positive(self):
        big = self.path("big.tar")
        with open(big, "wb") as f:
            f.truncate(3 << 30)  # sparse: an empty tar archive of 3 GiB
        work = self.path("work")
        status, out = self.run_mode1(self.write_list([big]), work, "--kelp-param", "min_file_size=1000")
        self.assertEqual(status, 1, out)  # nothing stored: no list is put in place, the log names the failure
        self.assertFalse(os.path.exists(os.path.join(work, "atrain_features.bad.csv")))
        self.assertIn("\n%s\n" % ",".join(["0", big, EXTRACT_FAILED, str(3 << 30)]),
                      read(os.path.join(work, "error.msg")).replace("\r\n", "\n"))

    def test_resume_skips_stored_archives_and_redoes_the_others(self):
        first = make_tar(self.path("first.tar"), [("a.png", self.images[0]), ("b.png", self.images[1])])
        second = make_zip(self.path("second.zip"), [("c.png", self.images[2]), ("d.png", self.images[3])])
        inputs = self.write_list([first, second])
        work = self.path("work")
        status, out = self.run_mode1(inputs, work)
        self.assertEqual(status, 0, out)
        second_list = glob.glob(os.path.join(work, "atrain_" + self.flat(second) + "-*features.dat.csv"))[0]
        os.remove(second_list)  # its store is incomplete now
        stale = glob.glob(os.path.join(work, "tmp", self.flat(second) + "-*"))[0]
        with open(os.path.join(stale, "stale.png"), "wb") as f:
            f.write(self.images[0])
        status, out = self.run_mode1(inputs, work, "--resume", 1)
        self.assertEqual(status, 0, out)
        log = read(os.path.join(work, "error.msg"))
        self.assertIn("tar file %s already processed, skipping!" % first, log)
        self.assertNotIn("corrupted", log)
        self.assertEqual(len(csv_rows(second_list)), 2, "extracted and computed again")
        self.assertFalse(os.path.exists(os.path.join(stale, "stale.png")))

    def test_video_extraction_only_writes_frames_to_the_work_folder_and_resumes(self):
        folder = self.path("videos")
        os.makedirs(folder)
        for name in ("a.mp4", "b.mp4"):
            make_video(os.path.join(folder, name))
        work = self.path("work")
        options = ("--kelp-param", "run_video_extraction_only=1")
        status, out = self.run_mode1(folder, work, *options, env=FFMPEG)
        self.assertEqual(status, 0, out)
        self.assertIn("Finished extracting 2 videos", out)
        self.assertIn("Finished extracting 4 frames", out)
        frames = sorted(glob.glob(os.path.join(work, self.flat(folder) + "*", "output_*.jpg")))
        self.assertEqual(len(frames), 4)
        self.assertEqual(glob.glob(os.path.join(work, "tmp", "*")), [])

        half = glob.glob(os.path.join(work, self.flat(os.path.join(folder, "b.mp4")) + "-*"))[0]
        os.remove(os.path.join(work, ".tarnlow_extracted", os.path.basename(half)))  # as if stopped while extracting
        os.remove(os.path.join(half, "output_000002.jpg"))
        status, out = self.run_mode1(folder, work, "--resume", 1, *options, env=FFMPEG)
        self.assertEqual(status, 0, out)
        self.assertIn("Skipped 1 videos", out)
        self.assertIn("Finished extracting 1 videos", out)
        self.assertIn("Finished extracting 2 frames", out)
        self.assertTrue(os.path.isfile(os.path.join(half, "output_000002.jpg")))


class BucketArchives(HostTest):
    def test_a_tar_in_a_bucket_is_downloaded_extracted_and_its_copy_removed(self):
        from s3server import S3Server
        server = S3Server(["tars"])
        self.addCleanup(server.stop)
        local = self.path("local")
        os.makedirs(local)
        make_tar(os.path.join(local, "set.tar"), [("a.png", png_bytes(1)), ("b.png", png_bytes(2))])
        server.aws("cp", os.path.join(local, "set.tar"), "s3://tars/folder/set.tar")
        work = self.path("work")
        status, out = self.run_host("run", "s3://tars/folder", work, "--run-mode", 1, "--num-threads", 2,
                                    "--kelp-param", "delete_tar=1", env=server.env(), cwd=self.tmp)
        self.assertEqual(status, 0, out)
        copy = os.path.join(work, "tmp", "folder", "set.tar")
        self.assertFalse(os.path.exists(copy), "the downloaded copy is removed")
        self.assertEqual(len(glob.glob(os.path.join(work, "tmp", Archives.flat(copy) + "-*", "a.png"))), 1)
        stores = glob.glob(os.path.join(work, "atrain_*features.dat.csv"))
        self.assertEqual(len(stores), 1, stores)
        names = sorted(os.path.basename(n) for _, n in csv_rows(stores[0]))
        self.assertEqual(names, ["a.png", "b.png"])

    def test_a_resumed_run_over_a_bucket_keeps_the_rows_of_the_archives_it_skips(self):
        """Archives read from a bucket (S3, and MinIO through the stand-in mc)
        keep their rows of the run's lists in their stores: --resume 1 after a
        finished run, and after a run killed once its first archive was
        stored (which fetches the others), ends with the lists of a run that
        was not stopped. Each S3 download costs a second of processor time:
        the killed run is MinIO's."""
        from s3server import S3Server
        local = self.path("local")
        os.makedirs(local)
        for i, name in enumerate(("a.tar", "b.tar", "c.tar")):
            make_tar(os.path.join(local, name), [("x%d.png" % i, png_bytes(3 * i)), ("y%d.png" % i,
                                                                                       png_bytes(3 * i + 1))])
        server = S3Server(["tars"])
        self.addCleanup(server.stop)
        server.aws("cp", "--recursive", "--quiet", local, "s3://tars/folder/")
        root = self.path("mc_root")
        shutil.copytree(local, os.path.join(root, "store", "tars", "folder"))
        minio_env = {"PATH": os.path.join(os.path.dirname(TESTS), "stand_ins") + os.pathsep + os.environ["PATH"],
                     "MC_STANDIN_ROOT": root}
        lists = ("atrain_thumbnails.csv", "atrain_crops.csv", "atrain_features.bad.csv")
        options = ("--run-mode", 1, "--num-threads", 2, "--save-thumbnails", "--save-crops")
        for label, source, env, killed in (("S3", "s3://tars/folder", server.env(), False),
                                           ("MinIO", "minio://store/tars/folder", minio_env, True)):
            with self.subTest(label):
                work = self.path("work_" + label)

                def sorted_lists():
                    return {name: sorted(tuple(r) for r in csv_rows(os.path.join(work, name))) for name in lists}

                status, out = self.run_host("run", source, work, *options, env=env)
                self.assertEqual(status, 0, out)
                expected = sorted_lists()
                self.assertEqual(len(expected["atrain_thumbnails.csv"]), 6, expected)
                self.assertEqual(len(expected["atrain_crops.csv"]), 6, expected)
                status, out = self.run_host("run", source, work, *options, "--resume", 1, env=env)
                self.assertEqual(status, 0, out)
                self.assertEqual(read(os.path.join(work, "error.msg")).count("already processed, skipping"), 3)
                self.assertEqual(sorted_lists(), expected, label + ", resumed after a finished run")
                if not killed:
                    continue

                shutil.rmtree(work)
                gate = os.path.join(self.tmp, "gate_" + label)
                proc = subprocess.Popen([PYTHON, HOST, "run", source, work] + [str(o) for o in options],
                                        cwd=self.tmp, env=dict(os.environ, **env, **pause_env("archive", gate)),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                deadline = time.monotonic() + 300
                while not os.path.exists(gate + ".reached"):
                    self.assertIsNone(proc.poll(), "the run ended before its first archive was stored")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                status, out = self.run_host("run", source, work, *options, "--resume", 1, env=env)
                log = read(os.path.join(work, "error.msg"))
                self.assertEqual(status, 0, out + log)
                self.assertIn(log.count("already processed, skipping"), (1, 2), log)
                self.assertEqual(sorted_lists(), expected, label + ", resumed after a killed run")
                for row in expected["atrain_thumbnails.csv"]:
                    self.assertTrue(os.path.isfile(row[2]), row)

    def test_a_resumed_frame_extraction_over_a_bucket_fetches_no_finished_video(self):
        root = self.path("mc_root")
        folder = os.path.join(root, "store", "videos", "set")
        os.makedirs(folder)
        for name in ("a.mp4", "b.mp4"):
            make_video(os.path.join(folder, name))
        log = self.path("mc.log")
        env = dict(FFMPEG, PATH=os.path.join(os.path.dirname(TESTS), "stand_ins") + os.pathsep + os.environ["PATH"],
                   MC_STANDIN_ROOT=root, MC_STANDIN_LOG=log)
        work = self.path("work")
        crops = os.path.join(work, "atrain_crops.csv")
        options = ("--run-mode", 1, "--num-threads", 2, "--save-crops", "--kelp-param", "run_video_extraction_only=1")
        status, out = self.run_host("run", "minio://store/videos/set", work, *options, env=env)
        self.assertEqual(status, 0, out)
        expected = sorted(map(tuple, csv_rows(crops)))
        self.assertEqual(len(expected), 4, expected)
        os.remove(log)
        status, out = self.run_host("run", "minio://store/videos/set", work, *options, "--resume", 1, env=env)
        self.assertEqual(status, 0, out)
        self.assertIn("Skipped 2 videos", out)
        self.assertEqual(sorted(map(tuple, csv_rows(crops))), expected)
        with open(log) as f:
            self.assertEqual([call[0] for call in map(json.loads, f)], ["ls"])
