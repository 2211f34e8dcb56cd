"""The parameter strings through the host: refusals, their messages and
results as a host sees them."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
HOST = os.path.join(REPO, "host", "tarnlow.py")
sys.path.insert(0, os.path.dirname(HOST))
import tarnlow  # noqa: E402

HELP_START = ("Allowed parameters are: ccthreshold=XX, nnmodel=XX, run_cc=0|1, run_pagerank=0|1 delete_tar=0|1, "
              "delete_img=0|1, tar_only=0|1, \nnum_onnx_inter_threads>=0")
BOX_FORMAT = 'Format should be bounding_box="width=10,height=10,row_y=20,col_x=30"'


class HostRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.input = os.path.join(self.tmp.name, "in")
        self.work = os.path.join(self.tmp.name, "work")
        os.makedirs(self.input)

    def tearDown(self):
        self.tmp.cleanup()

    def run_host(self, *options):
        """Runs the host in a child process; messages logged before the work
        folder exists go to error.msg of its current folder (the temp one)."""
        proc = subprocess.run([sys.executable, HOST, "run", self.input, self.work, *options], cwd=self.tmp.name,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return proc.returncode, proc.stdout.decode("utf-8", "replace")


class KelpParam(HostRun):
    def test_out_of_range_keys_return_1_with_their_message(self):
        cases = [
            ("run_cc=2", "Kelp run_cc allowed values are 0,1"),
            ("run_stats=0,run_cc=-1", "Kelp run_cc allowed values are 0,1"),
            ("nnmodel=1.5", "Kelp nnmodel allowed values are 0=brute_force, 1=ball_tree, 2=lsh"),
            ("max_augmentations=0", "max_augmentations >= 2"),
            ("read_features_parallel=65", "read_features_parallel allowed values 1..64"),
            ("num_onnx_intra_threads=11", "num_onnx_intra_threads allowed values are 0..10"),
            ("min_file_size=nan", "min_file_size should be >= 0"),
        ]
        for kelp, message in cases:
            with self.subTest(kelp=kelp):
                status, out = self.run_host("--kelp-param", kelp)
                self.assertEqual(status, 1, out)
                self.assertIn("[ERROR] " + message + "\n", out)
                self.assertIn("Failed assertion ret == 0", out)
                with open(os.path.join(self.tmp.name, "error.msg"), encoding="utf-8") as f:
                    self.assertIn(message, f.read())

    def test_unknown_key_prints_help_and_returns_1(self):
        status, out = self.run_host("--kelp-param", "foo=1")
        self.assertEqual(status, 1, out)
        self.assertIn("Found wrong kelp_parameter: foo\n", out)
        self.assertIn(HELP_START, out)
        self.assertIn("MIN_FEATURE_ALLOWED_VAL, MAX_FEATURE_ALLOWED_VAL\n", out)


class NnfAndBox(HostRun):
    def call_do_main(self, *options):
        lib_path = tarnlow.library_path()
        lib = tarnlow.load(lib_path)
        args = tarnlow.parser(lib_path).parse_args(["run", self.input, self.work, *options])
        args.version = False
        return tarnlow.do_main(lib, args)

    def test_num_em_iter_out_of_range_returns_minus_1(self):
        for value in ("0", "1001"):
            with self.subTest(value=value):
                self.assertEqual(self.call_do_main("--nnf-param", "efSearch=16,num_em_iter=" + value), -1)
                with open(os.path.join(self.work, "error.msg"), encoding="utf-8") as f:
                    self.assertIn("Invalid value for num_em_iter. Must be between 1 and 1000", f.read())

    def test_other_nnf_refusals_return_1(self):
        self.assertEqual(self.call_do_main("--nnf-param", "num_clusters=0"), 1)
        self.assertEqual(self.call_do_main("--nnf-param", "nnf_training_factor=0"), 1)

    def test_bad_box_strings_are_refused(self):
        cases = [
            "width=10,height=10,row_y=20",
            "width=10,width=10,row_y=20,col_x=30",
            "width=10,height=10,row_y=20,col_x=30,x=1",
        ]
        for box in cases:
            with self.subTest(box=box):
                status, out = self.run_host("--bounding-box", box)
                self.assertEqual(status, 1, out)
                self.assertIn("Failed to parse bounding_box " + box + "\n", out)
                self.assertIn(BOX_FORMAT, out)

        status, out = self.run_host("--bounding-box", "width=0,height=10,row_y=20,col_x=30")
        self.assertEqual(status, 1, out)
        self.assertIn("Failed assertion global_crop_box.data[WIDTH] > 0", out)

    def test_accepted_strings_pass_the_checks(self):
        status, out = self.run_host("--kelp-param", "run_cc=0,ccthreshold=0.8|0.9", "--nnf-param",
                                    "num_em_iter=5,efSearch=16", "--bounding-box",
                                    "col_x=30,row_y=20,height=10,width=10")
        for refusal in ("Invalid Argument", "Found wrong kelp_parameter", "Failed to parse bounding_box",
                        "Failed assertion ret == 0", "Invalid value"):
            self.assertNotIn(refusal, out)


if __name__ == "__main__":
    unittest.main()
