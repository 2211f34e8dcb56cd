"""Wrong settings and inputs, tried as a new user would: each ends the run
with 1 and a message naming the setting, its value and what it takes,
before any image is read; none shows an assertion text or a faiss error."""
import os
import subprocess
import unittest

import fixtures
from hostutil import REPO, HostTest, csv_file, read

HNSW = ["--index", "HNSW32"]

# The index builder's own refusal keeps its result, -1 (255 as a status).
STATUS = {"distance without a metric": 255}

# (what, host arguments, expected message). {images}: a folder of 6 scenes;
# {work}: a new work folder; {image}: one of the scenes; {text}: a file of
# prose; {runs}: a folder whose sub-folders hold stored runs; {stored}: a
# stored run with its index.
CASES = [
    ("efSearch 0", ["run", "{images}", "{work}", *HNSW, "--nnf-param", "efSearch=0"],
     "Error: the nnf_param item efSearch is refused: efSearch allowed values are 1..4096, got 0\n"),
    ("efSearch -5", ["run", "{images}", "{work}", *HNSW, "--nnf-param", "efSearch=-5"],
     "efSearch allowed values are 1..4096, got -5\n"),
    ("efSearch nan", ["run", "{images}", "{work}", *HNSW, "--nnf-param", "efSearch=nan"],
     "efSearch allowed values are 1..4096, got nan\n"),
    ("efSearch huge", ["run", "{images}", "{work}", *HNSW, "--nnf-param", "efSearch=1e9"],
     "efSearch allowed values are 1..4096, got 1e+09\n"),
    ("efConstruction huge", ["run", "{images}", "{work}", *HNSW, "--nnf-param", "efConstruction=1e9"],
     "efConstruction allowed values are 1..4096, got 1e+09\n"),
    ("nprobe huge", ["run", "{images}", "{work}", "--index", "IVF4,Flat", "--nnf-param", "nprobe=1e9"],
     "nprobe allowed values are 1..65536, got 1e+09\n"),
    ("M huge", ["run", "{images}", "{work}", *HNSW, "--nnf-param", "M=1e9"],
     "Error: nnf_param key M is not a setting (an HNSW index's M is part of its description: HNSW32 has M 32)"),
    ("efSearch on Flat", ["run", "{images}", "{work}", "--nnf-param", "efSearch=64"],
     "Error: nnf_param efSearch applies to HNSW indexes; this run's index is Flat\n"),
    ("nprobe on HNSW", ["run", "{images}", "{work}", *HNSW, "--nnf-param", "nprobe=8"],
     "Error: nnf_param nprobe applies to IVF indexes; this run's index is HNSW32\n"),
    ("k 0", ["run", "{images}", "{work}", "--k", "0"],
     "Error: k (neighbours per image) 0 is out of range: k allowed values are 1..4096\n"),
    ("search k 1", ["search", "{stored}", "{image}", "--k", "1"],
     "Error: k (results per query) 1 is out of range: k allowed values are 2 and above\n"),
    ("distance foo", ["run", "{images}", "{work}", "--distance", "foo"],
     "Error: distance foo is not a distance name; the names are euclidean, cosine, squared_euclidean, manhattan, "
     "l1, linf, canberra, braycurtis, jensenshannon\n"),
    ("distance without a metric", ["run", "{images}", "{work}", "--distance", "manhattan"],
     "Unknown distance function manhattan: the index takes cosine, euclidean, l1, linf, canberra, braycurtis or "
     "jensenshannon\n"),
    ("thumbnail_width 0", ["run", "{images}", "{work}", "--save-thumbnails", "--kelp-param", "thumbnail_width=0"],
     "Error: the kelp_param item thumbnail_width=0 is refused: thumbnail_width allowed values are 1..4096\n"),
    ("thumbnail_width -3", ["run", "{images}", "{work}", "--save-thumbnails", "--kelp-param", "thumbnail_width=-3"],
     "Error: the kelp_param item thumbnail_width=-3 is refused: thumbnail_width allowed values are 1..4096\n"),
    ("ccthreshold 1.5", ["run", "{images}", "{work}", "--kelp-param", "ccthreshold=1.5"],
     "Error: ccthreshold 1.5 is out of range: with the cosine distance ccthreshold allowed values are -1..1\n"),
    ("box width 10x", ["run", "{images}", "{work}", "--bounding-box", "width=10x,height=10,row_y=0,col_x=0"],
     "Error: bounding_box width is refused: \"10x\" is not a number; width must be 1 to 32767\n"),
    ("box width 0x10", ["run", "{images}", "{work}", "--bounding-box", "width=0x10,height=10,row_y=0,col_x=0"],
     "Error: bounding_box width is refused: \"0x10\" is not a number; width must be 1 to 32767\n"),
    ("batch size 0", ["run", "{images}", "{work}", "--batch-size", "0"],
     "Error: batch_size 0 is out of range: BATCH_SIZE >= 1 && BATCH_SIZE <= 200\n"),
    ("an image as INPUT", ["run", "{image}", "{work}"],
     "is an image; INPUT may be a folder of images, a list file (one image, archive or video per row, CSV or "
     "plain text), an archive (.tar, .tgz, .gz, .zip), a video or an s3:// or minio:// path\n"),
    ("a text as INPUT", ["run", "{text}", "{work}"],
     "is a file none of whose rows names an image, archive or video; INPUT may be a folder of images"),
    ("a folder of stored runs", ["run", "{images}", "{runs}", "--run-mode", "2"],
     "Failed to find input feature files in work_dir {runs}; stored runs in its sub-folders are searched with the "
     "kelp_param item nnf_load_multiple=1 (--kelp-param nnf_load_multiple=1, run modes 3, 4 and the search "
     "service)\n"),
]


class Refusals(HostTest):
    def test_each_wrong_setting_or_input_is_refused_naming_it(self):
        images = self.path("images")
        scenes = fixtures.write_scenes(images, range(6))
        stored = self.path("stored")
        status, out = self.run_host("run", images, stored, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        runs = self.path("runs")
        status, out = self.run_host("run", images, os.path.join(runs, "a"), "--num-threads", 2, "--run-mode", 1)
        self.assertEqual(status, 0, out)
        text = self.path("notes.txt")
        with open(text, "w") as f:
            f.write("a text file\nwith two lines of prose\n")
        for n, (what, args, message) in enumerate(CASES):
            with self.subTest(what):
                work = self.path("work%d" % n)
                names = {"images": images, "work": work, "image": scenes[0], "text": text, "runs": runs,
                         "stored": stored}
                threads = ["--num-threads", "2"] if args[0] == "run" else []
                status, out = self.run_host(*[a.format(**names) for a in args], *threads)
                self.assertEqual(status, STATUS.get(what, 1), out)
                self.assertIn(message.format(**names), out)
                self.assertNotIn("Failed assertion", out)
                self.assertNotIn("faiss", out)
                # Refused before any image was read.
                self.assertFalse(os.path.exists(os.path.join(work, "atrain_features.dat")), what)
                self.assertFalse(os.path.exists(os.path.join(runs, "nnf.index")), what)



class RefusalLogs(HostTest):
    """A run refused for its settings logs into its work folder, as a new
    run, and never into the current folder; neither does asking the
    version."""

    def test_a_refusal_is_the_work_folders_new_log_and_the_current_folder_stays_empty(self):
        images = self.path("images")
        fixtures.write_scenes(images, range(3))
        work = self.path("work")
        status, out = self.run_host("run", images, work, "--num-threads", 2)
        self.assertEqual(status, 0, out)
        earlier = read(os.path.join(work, "error.msg"))
        self.assertIn("Going to loop over dir", earlier)
        here = self.path("here")
        os.makedirs(here)
        cases = [
            ("unknown key", ["--kelp-param", "bogus=1"], "Found wrong kelp_parameter: bogus"),
            ("ccthreshold not a number", ["--kelp-param", "ccthreshold=abc"], "Error: ccthreshold needs"),
            ("OCR language", ["--bounding-box", "ocr", "--save-crops", "--ocr-lang", "../en"],
             "Error: tarnlow_ocr_lang=../en is not a language name"),
        ]
        for what, options, message in cases:
            with self.subTest(what):
                for folder in (work, self.path("new_" + what.replace(" ", "_"))):
                    status, out = self.run_host("run", images, folder, "--num-threads", 2, *options, cwd=here)
                    self.assertEqual(status, 1, out)
                    self.assertIn(message, out)
                    log = read(os.path.join(folder, "error.msg"))
                    self.assertIn(message, log)
                    self.assertNotIn("Going to loop over dir", log)  # the earlier run's log is gone
                    self.assertEqual(os.listdir(here), [])
        status, out = self.run_host("version", cwd=here)
        self.assertEqual(status, 0, out)
        self.assertIn("Version 1.125", out)
        self.assertEqual(os.listdir(here), [])

    def test_the_work_folder_of_scripts_run_sh_is_ignored_by_git(self):
        if subprocess.run(["git", "-C", REPO, "rev-parse"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("not a git checkout")
        for where in ("tarnlow_work", "docs/tarnlow_work"):  # run.sh INPUT from the checkout or a folder of it
            with self.subTest(where):
                p = subprocess.run(["git", "-C", REPO, "check-ignore", "-q", where + "/error.msg"])
                self.assertEqual(p.returncode, 0, where + " would be left for git to add")

class Distances(HostTest):
    def test_euclidean_pairs_are_the_far_ones_and_the_log_says_so(self):
        images = self.path("images")
        originals = fixtures.write_scenes(images, range(6))
        twin = fixtures.write_twin(originals[0], os.path.join(images, "twins"), 0)
        work = self.path("work")
        status, out = self.run_host("run", images, work, "--num-threads", 2, "--distance", "euclidean",
                                    "--threshold", "0")
        self.assertEqual(status, 0, out)
        rows = csv_file(os.path.join(work, "similarity.csv"))[1:]
        distances = {frozenset(row[:2]): float(row[2]) for row in rows}
        # The threshold keeps the pairs above it: with a distance, the far ones.
        self.assertEqual(min(distances.values()), distances[frozenset([originals[0], twin])])
        self.assertIn("with the euclidean distance similarity.csv lists the pairs whose distance is above the "
                      "threshold 0.000, the farthest pairs", read(os.path.join(work, "error.msg")))


class Grouping(HostTest):
    def test_tree_and_hierarchical_both_run_and_say_when_nothing_is_grouped(self):
        images = self.path("images")
        originals = fixtures.write_scenes(images, range(6))
        for i in range(3):
            fixtures.write_twin(originals[i], os.path.join(images, "twins"), i)
        work = self.path("work")
        status, out = self.run_host("run", images, work, "--num-threads", 2, "--kelp-param", "ccthreshold=0.85",
                                    "--run-hierarchical", "--hierarchical-threshold", "-1", "--run-tree")
        self.assertEqual(status, 0, out)
        self.assertTrue(os.path.isfile(os.path.join(work, "atrain_tree.csv")))
        # The tree keeps every neighbour edge in the components: they join
        # into one, and the hierarchical pass has nothing to compare.
        self.assertIn("Warning: run_hierarchical found 1 component(s) with edges at ccthreshold 0.850000 and needs "
                      "two to compare: no hierarchical files for this threshold (run_tree keeps every neighbour "
                      "edge", out)


if __name__ == "__main__":
    unittest.main()
