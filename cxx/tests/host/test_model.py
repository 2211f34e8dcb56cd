"""do_main opens the model through the host: the built-in model by default,
and refusals with their texts, "Failed to initialize ORT" and result 1."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(REPO, "host"))
import tarnlow  # noqa: E402

BUILD = os.environ.get("TARNLOW_BUILD_DIR", os.path.join(REPO, "build"))
MODELS = os.path.join(BUILD, "models")


class ModelThroughHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lib_path = tarnlow.library_path()
        cls.lib = tarnlow.load(cls.lib_path)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tarnlow_host_model_")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.input = os.path.join(self.tmp, "images")
        os.mkdir(self.input)
        self.work = os.path.join(self.tmp, "work")

    def run_main(self, *options):
        args = tarnlow.parser(self.lib_path).parse_args(["run", self.input, self.work] + list(options))
        args.version = False
        return tarnlow.do_main(self.lib, args)

    def log(self):
        """The run's error.msg; empty when nothing was logged."""
        path = os.path.join(self.work, "error.msg")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_default_run_opens_the_builtin_model_beside_the_library(self):
        model = tarnlow.default_model(self.lib_path)
        self.assertTrue(os.path.isfile(model), model)
        self.assertEqual(self.run_main(), 0)
        # The host's command line, as a user runs it; level-0 lines go to stdout only.
        done = subprocess.run([sys.executable, os.path.join(REPO, "host", "tarnlow.py"), "run", self.input,
                               self.work, "--verbose"], capture_output=True, text=True, timeout=120,
                              cwd=self.tmp)  # the version line is logged before the work folder is known
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Read model file UndisclosedTarnlowModel.ort input layer name image output layer name features",
                      done.stdout)
        self.assertIn("Model dimensions are 1 224 224 3 is_nchw? 0 is b/w? 0", done.stdout)

    def test_refused_models(self):
        cases = [
            (os.path.join(self.tmp, "missing.onnx"),
             "Error: Failed to find model path %s. Please check your model_path argument" % (
                 os.path.join(self.tmp, "missing.onnx"))),
            (os.path.join(MODELS, "not_a_model.onnx"), "Failed to initialize ort model "),
            (os.path.join(MODELS, "UndisclosedTarnlowModel_320.onnx"),
             "Error: Model input dimensions 1 320 320 3 does not match the expected dimensions 1 224 224 3"),
            (os.path.join(MODELS, "nhwc_2_channels.onnx"),
             "Error: Model input channel dimension 2 does not match the expected number of channels 1,3,4"),
        ]
        for model, text in cases:
            with self.subTest(model=os.path.basename(model)):
                self.assertEqual(self.run_main("--model", model), 1)
                log = self.log()
                self.assertIn(text, log)
                self.assertIn("Failed to initialize ORT", log)

    def test_a_good_model_opens_after_a_refused_one(self):
        self.assertEqual(self.run_main("--model", os.path.join(MODELS, "nhwc_2_channels.onnx")), 1)
        self.assertEqual(self.run_main("--model", os.path.join(MODELS, "plain_nchw.onnx")), 0)

    def test_kmeans_on_stored_features_does_not_look_at_the_model(self):
        missing = os.path.join(self.tmp, "missing.onnx")
        self.assertEqual(self.run_main("--model", missing, "--run-mode", "6", "--test-dir", self.input), 0)
        self.assertNotIn("Failed to initialize ORT", self.log())


if __name__ == "__main__":
    unittest.main()
