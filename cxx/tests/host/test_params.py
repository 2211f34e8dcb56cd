"""The parameter strings through the host: refusals, their messages and
results as a host sees them."""
import os
import sys
import unittest

import fixtures
from hostutil import HOST, HostTest, read

sys.path.insert(0, os.path.dirname(HOST))
import tarnlow  # noqa: E402  (the host module, loaded in this process)

HELP_START = 'Allowed parameters (items "key=value" separated by ","; N.. is N or more):\n  nnmodel=0|1|2, '
BOX_FORMAT = 'Format should be bounding_box="width=10,height=10,row_y=20,col_x=30"'


class ParamTest(HostTest):
    def setUp(self):
        super().setUp()
        self.input = self.path("in")
        self.work = self.path("work")
        os.makedirs(self.input)

    def run_with(self, *options):
        """A run in a child process; a refusal of its settings is logged in
        the work folder's error.msg."""
        return self.run_host("run", self.input, self.work, *options, cwd=self.tmp)

    def call_do_main(self, *options):
        """do_main in this process, to see its exact result."""
        lib_path = tarnlow.library_path()
        args = tarnlow.parser(lib_path).parse_args(["run", self.input, self.work, *options])
        args.version = False
        return tarnlow.do_main(tarnlow.load(lib_path), args)


class KelpParam(ParamTest):
    def test_out_of_range_keys_return_1_naming_the_item_and_why(self):
        cases = [
            ("run_cc=2", "run_cc=2", "Kelp run_cc allowed values are 0,1"),
            ("run_stats=0,run_cc=-1", "run_cc=-1", "Kelp run_cc allowed values are 0,1"),
            ("nnmodel=1.5", "nnmodel=1.5", "Kelp nnmodel allowed values are 0=brute_force, 1=ball_tree, 2=lsh"),
            ("max_augmentations=0", "max_augmentations=0", "max_augmentations >= 2"),
            ("read_features_parallel=65", "read_features_parallel=65", "read_features_parallel allowed values 1..64"),
            ("num_onnx_intra_threads=11", "num_onnx_intra_threads=11",
             "num_onnx_intra_threads allowed values are 0..10"),
            ("min_file_size=nan", "min_file_size=nan", "min_file_size should be >= 0"),
        ]
        for kelp, item, why in cases:
            with self.subTest(kelp=kelp):
                status, out = self.run_with("--kelp-param", kelp)
                self.assertEqual(status, 1, out)
                message = "Error: the kelp_param item %s is refused: %s" % (item, why)
                self.assertIn("[ERROR] " + message + "\n", out)
                self.assertNotIn("Failed assertion", out)
                self.assertIn(message + "\r\n", read(os.path.join(self.work, "error.msg")))

    def test_a_bad_component_threshold_list_ends_the_run_before_any_work(self):
        fixtures.write_scenes(self.input, range(3))
        cases = [("--kelp-param", "ccthreshold=0.9|abc", 'one or more numbers separated by "|"'),
                 ("--kelp-param", "run_cc=1,ccthreshold=", 'one or more numbers separated by "|"'),
                 ("--nnf-param", "ccthreshold=nan", "finite numbers")]
        for option, text, reason in cases:
            with self.subTest(text=text):
                status, out = self.run_with(option, text)
                self.assertEqual(status, 1, out)
                item = text.split(",")[-1]
                self.assertIn('Error: ccthreshold needs %s, got "%s"\n' % (reason, item), out)
                self.assertFalse(os.path.exists(os.path.join(self.work, "atrain_features.dat")))

    def test_unknown_key_prints_help_and_returns_1(self):
        status, out = self.run_with("--kelp-param", "foo=1")
        self.assertEqual(status, 1, out)
        self.assertIn("Found wrong kelp_parameter: foo\n", out)
        self.assertIn(HELP_START, out)
        self.assertNotIn("Allowed parameters", read(os.path.join(self.work, "error.msg")))
        # One "key=values" item after the other, none run together, every
        # setting there (the limits too).
        lines = out[out.index(HELP_START):].splitlines()[1:]
        listed = " ".join(line for line in lines if line.startswith("  "))
        items = [i.strip() for i in listed.split(",")]
        for item in items:
            self.assertRegex(item, r"^\w+=[^=\s]+( \(no effect\))?$")
        for expected in ("max_image_pixels=1..", "max_decode_memory_mb=1..", "max_log_bytes=4096..",
                         "read_features_parallel=0..64", "test_correction_offset=0..", "keep_thumbnail_hierarchy=",
                         "ccthreshold=T1|T2|...", "tarnlow_ocr_lang=TEXT", "quiet=0|1"):
            self.assertTrue(any(i.startswith(expected) for i in items), expected)
        for line in out[out.index(HELP_START):].splitlines():
            self.assertLessEqual(len(line), 100, line)


class Thresholds(ParamTest):
    def test_thresholds_outside_0_to_1_are_refused_before_any_work(self):
        fixtures.write_scenes(self.input, range(3))
        what = {"--threshold": "threshold (--threshold): the similarity above which two images are a pair",
                "--lower-threshold": "lower_threshold (--lower-threshold): the fraction of the weakest pairs kept "
                                     "as outliers"}
        for option, value, shown in [("--threshold", "1.5", "1.5"), ("--threshold", "-0.1", "-0.1"),
                                     ("--threshold", "nan", "nan"), ("--lower-threshold", "1.01", "1.01")]:
            with self.subTest(option=option, value=value):
                status, out = self.run_with(option, value)
                self.assertEqual(status, 1, out)
                self.assertIn("Error: %s, must lie in 0..1, got %s\n" % (what[option], shown), out)
                self.assertFalse(os.path.exists(os.path.join(self.work, "atrain_features.dat")))
        for option in ("--threshold", "--lower-threshold"):
            for value in ("0", "1"):
                with self.subTest(option=option, value=value):
                    self.assertEqual(self.call_do_main(option, value, "--run-mode", "1"), 0)


class NnfAndBox(ParamTest):
    def test_num_em_iter_out_of_range_returns_minus_1(self):
        for value in ("0", "1001"):
            with self.subTest(value=value):
                self.assertEqual(self.call_do_main("--nnf-param", "efSearch=16,num_em_iter=" + value), -1)
                self.assertIn("Invalid value for num_em_iter. Must be between 1 and 1000",
                              read(os.path.join(self.work, "error.msg")))

    def test_other_nnf_refusals_return_1(self):
        self.assertEqual(self.call_do_main("--nnf-param", "num_clusters=0"), 1)
        self.assertEqual(self.call_do_main("--nnf-param", "nnf_training_factor=0"), 1)

    def test_bad_box_strings_are_refused(self):
        for box in ("width=10,height=10,row_y=20", "width=10,width=10,row_y=20,col_x=30",
                    "width=10,height=10,row_y=20,col_x=30,x=1"):
            with self.subTest(box=box):
                status, out = self.run_with("--bounding-box", box)
                self.assertEqual(status, 1, out)
                self.assertIn("Failed to parse bounding_box " + box + "\n", out)
                self.assertIn(BOX_FORMAT, out)

        for box, key in (("width=0,height=10,row_y=20,col_x=30", "width=0"),
                         ("width=65600,height=65636,row_y=0,col_x=0", "width=65600"),
                         ("width=10,height=10,row_y=-5,col_x=0", "row_y=-5")):
            with self.subTest(box=box):
                status, out = self.run_with("--bounding-box", box)
                self.assertEqual(status, 1, out)
                self.assertIn("Error: bounding_box %s is out of range" % key, out)
                self.assertNotIn("Failed assertion", out)

    def test_accepted_strings_pass_the_checks(self):
        _, out = self.run_with("--kelp-param", "run_cc=0,ccthreshold=0.8|0.9", "--nnf-param",
                               "num_em_iter=5,efSearch=16", "--bounding-box", "col_x=30,row_y=20,height=10,width=10",
                               "--index", "HNSW32")
        for refusal in ("Found wrong kelp_parameter", "Failed to parse", "Failed assertion", "Invalid value",
                        "is refused", "applies to"):
            self.assertNotIn(refusal, out)


if __name__ == "__main__":
    unittest.main()
