"""do_main opens the model, through the host: the built-in model by default,
and refusals with their texts, "Failed to initialize ORT" and result 1."""
import os
import sys
import unittest

import fixtures
from hostutil import REPO, HostTest, read

sys.path.insert(0, os.path.join(REPO, "host"))
import tarnlow  # noqa: E402

MODELS = os.path.join(os.environ.get("TARNLOW_BUILD_DIR", os.path.join(REPO, "build")), "models")


class ModelThroughHost(HostTest):
    def setUp(self):
        super().setUp()
        self.input = self.path("images")
        fixtures.write_scenes(self.input, [0])  # one image: the run stores it and ends
        self.work = self.path("work")

    def log(self):
        """The run's error.msg; empty when nothing was logged."""
        path = os.path.join(self.work, "error.msg")
        return read(path) if os.path.exists(path) else ""

    def test_default_run_opens_the_builtin_model_beside_the_library(self):
        model = tarnlow.default_model(tarnlow.library_path())
        self.assertTrue(os.path.isfile(model), model)
        # The version line of --verbose is logged before the work folder is known.
        status, out = self.run_host("run", self.input, self.work, "--verbose", cwd=self.tmp)
        self.assertEqual(status, 0, out)
        self.assertIn("Read model file UndisclosedTarnlowModel.ort input layer name image output layer name features",
                      out)
        self.assertIn("Model dimensions are 1 224 224 3 is_nchw? 0 is b/w? 0", out)

    def test_refused_models(self):
        missing = self.path("missing.onnx")
        cases = [
            (missing, "Error: Failed to find model path %s. Please check your model_path argument" % missing),
            (os.path.join(MODELS, "not_a_model.onnx"), "Failed to initialize ort model "),
            (os.path.join(MODELS, "UndisclosedTarnlowModel_320.onnx"),
             "Error: Model input dimensions 1 320 320 3 does not match the expected dimensions 1 224 224 3"),
            (os.path.join(MODELS, "nhwc_2_channels.onnx"),
             "Error: Model input channel dimension 2 does not match the expected number of channels 1,3,4"),
        ]
        for model, text in cases:
            with self.subTest(model=os.path.basename(model)):
                status, out = self.run_host("run", self.input, self.work, "--model", model)
                self.assertEqual(status, 1, out)
                log = self.log()
                self.assertIn(text, log)
                self.assertIn("[ERROR] Failed to initialize ORT\r\n", log)

    def test_a_good_model_opens_after_a_refused_one_in_the_same_process(self):
        lib = tarnlow.load()
        options = tarnlow.parser(tarnlow.library_path())

        def run(model):
            args = options.parse_args(["run", self.input, self.work, "--model", model])
            args.version = False
            return tarnlow.do_main(lib, args)

        self.assertEqual(run(os.path.join(MODELS, "nhwc_2_channels.onnx")), 1)
        self.assertEqual(run(os.path.join(MODELS, "plain_nchw.onnx")), 0)
        self.assertEqual(run(tarnlow.default_model(tarnlow.library_path())), 0)

    def test_kmeans_on_stored_features_does_not_look_at_the_model(self):
        status, out = self.run_host("run", self.input, self.work, "--model", self.path("missing.onnx"),
                                    "--run-mode", 6, "--test-dir", self.input)
        self.assertEqual(status, 1, out)  # no stored features and no kmeans.index here
        self.assertNotIn("Failed to initialize ORT", self.log())


if __name__ == "__main__":
    unittest.main()
