"""Face and YOLO detector runs through the host, with the stand-in models of
scripts/make_detector_models.py: crops and their rows in crops.csv."""
import csv
import os
import subprocess
import unittest

from PIL import Image

from hostutil import PYTHON, REPO, HostTest, read

DETECTOR_HEADER = "index,filename,crop_filename,col_x,row_y,width,height,label,confidence"


def square(x1, y1, x2, y2):
    """A face box squared about its centre, as the face detector does."""
    w, h = x2 - x1, y2 - y1
    m = max(w, h)
    dx, dy = (m - w) // 2, (m - h) // 2
    return x1 - dx, y1 - dy, w + 2 * dx, h + 2 * dy


def clipped(x, y, w, h, width, height):
    """(left, top, right, bottom) of a box inside a width x height image."""
    return max(x, 0), max(y, 0), min(x + w, width), min(y + h, height)


def picture(path, width, height, level):
    Image.new("RGB", (width, height), (level, level - 10, level - 20)).save(path)
    return path


class DetectorRuns(HostTest):
    def setUp(self):
        super().setUp()
        self.models = self.path("models")
        subprocess.run([PYTHON, os.path.join(REPO, "scripts", "make_detector_models.py"), self.models], check=True)
        self.input = self.path("images")
        os.makedirs(self.input)
        self.bright = picture(os.path.join(self.input, "bright.png"), 640, 480, 200)
        self.dark = picture(os.path.join(self.input, "dark.png"), 640, 480, 20)
        self.work = self.path("work")

    def run_detector(self, model, *options, cwd=None):
        status, out = self.run_host("run", self.input, self.work, "--model", os.path.join(self.models, model),
                                    "--num-threads", 2, *options, cwd=cwd)
        self.assertEqual(status, 0, out + self.log())
        return out

    def log(self):
        path = os.path.join(self.work, "error.msg")
        return read(path) if os.path.exists(path) else ""

    def crop_rows(self):
        """Header and rows of crops.csv."""
        with open(os.path.join(self.work, "atrain_crops.csv"), newline="", encoding="utf-8") as f:
            lines = list(csv.reader(f))
        return ",".join(lines[0]), lines[1:]

    def rows_by_image(self, rows):
        """{image name: [(left, top, right, bottom, label, confidence, crop size)]}, in row order."""
        found = {}
        for index, image, crop, left, top, right, bottom, label, confidence in rows:
            with Image.open(crop) as c:
                size = c.size
            found.setdefault(os.path.basename(image), []).append(
                (int(left), int(top), int(right), int(bottom), label, confidence, size))
        return found

    def assert_indices_count_from_zero(self, rows):
        self.assertEqual(sorted(int(r[0]) for r in rows), list(range(len(rows))))

    def assert_no_bad_image(self):
        self.assertEqual(read(os.path.join(self.work, "atrain_crops.bad.csv")).splitlines()[1:], [])

    def test_face_run_writes_square_crops_of_the_faces(self):
        self.run_detector("face.onnx", "--run-mode", 1, "--kelp-param", "save_crops=1,is_ultraface_model=1")
        header, rows = self.crop_rows()
        self.assertEqual(header, DETECTOR_HEADER)
        self.assert_indices_count_from_zero(rows)
        # The stand-in's faces above 0.7 that survive suppression, as
        # fractions of the image: 0.9 and 0.75 (0.8 overlaps the first).
        expected = []
        for probability, (x1, y1, x2, y2) in [(0.9, (0.25, 0.25, 0.375, 0.625)), (0.75, (0.0, 0.5, 0.0625, 0.75))]:
            x, y, w, h = square(int(x1 * 640), int(y1 * 480), int(x2 * 640), int(y2 * 480))
            left, top, right, bottom = clipped(x, y, w, h, 640, 480)
            expected.append((left, top, right, bottom, "face", "%.5f" % probability, (right - left, bottom - top)))
        self.assertEqual(expected[0][6], (180, 180))
        self.assertEqual(expected[1][:4], (0, 240, 80, 360))  # its square crosses the left edge
        self.assertEqual(self.rows_by_image(rows), {"bright.png": expected})
        self.assert_no_bad_image()
        self.assertIn("BATCH_SIZE set to 1", self.log())

    def test_yolo_run_writes_object_crops_labelled_with_class_names(self):
        picture(os.path.join(self.input, "wide.png"), 1280, 720, 200)
        self.run_detector("yolo.onnx", "--run-mode", 1, "--kelp-param", "save_crops=1")
        header, rows = self.crop_rows()
        self.assertEqual(header, DETECTOR_HEADER)
        self.assert_indices_count_from_zero(rows)

        def objects(width, height):
            # The stand-in's objects in the 640 x 640 letterbox (left, top,
            # width, height), mapped back: gain and padding of the letterbox.
            gain = min(640 / width, 640 / height)
            pad_x, pad_y = int((640 - gain * width) / 2), int((640 - gain * height) / 2)
            found = []
            for (x, y, w, h), label, confidence in [((270, 220, 100, 200), "person", "0.85500"),
                                                     ((-20, 380, 60, 40), "car", "0.76500"),
                                                     ((460, 220, 80, 60), "dog", "0.63000")]:
                box = (round((x - pad_x) / gain), round((y - pad_y) / gain), round(w / gain), round(h / gain))
                left, top, right, bottom = clipped(*box, width, height)
                found.append((left, top, right, bottom, label, confidence, (right - left, bottom - top)))
            return found

        got = self.rows_by_image(rows)
        self.assertEqual(got["bright.png"], objects(640, 480))
        self.assertEqual(got["bright.png"][0][:4], (270, 140, 370, 340))
        self.assertEqual(got["wide.png"], objects(1280, 720))
        self.assertEqual(got["wide.png"][0][:4], (540, 160, 740, 560))
        self.assertNotIn("dark.png", got)
        self.assert_no_bad_image()
        self.assertFalse(os.path.exists(os.path.join(self.work, "atrain_features.dat")))

    def test_verbose_yolo_run_draws_into_output_jpg(self):
        os.remove(self.dark)
        self.run_detector("yolo.onnx", "--kelp-param", "save_crops=1", "--verbose", cwd=self.tmp)
        with Image.open(os.path.join(self.tmp, "output.jpg")) as drawn:
            self.assertEqual(drawn.size, (640, 480))
            self.assertNotEqual(drawn.getpixel((270, 200)), drawn.getpixel((320, 240)))  # the person's frame

    def test_detector_runs_without_save_crops_write_nothing(self):
        os.remove(self.dark)
        for model, kelp in [("yolo.onnx", "run_stats=1"), ("face.onnx", "is_ultraface_model=1")]:
            with self.subTest(model=model):
                self.run_detector(model, "--kelp-param", kelp)  # mode 0: ends after the pool
                self.assertFalse(os.path.exists(os.path.join(self.work, "crops")))
                self.assertFalse(os.path.exists(os.path.join(self.work, "similarity.csv")))

    def test_an_output_that_is_no_number_makes_the_image_bad(self):
        # Each stand-in gives every image its candidates and one whose
        # probability or objectness is infinite.
        for model, kelp in [("face_inf.onnx", "save_crops=1,is_ultraface_model=1"), ("yolo_inf.onnx", "save_crops=1")]:
            with self.subTest(model=model):
                # Every image failed: the run fails and puts no list in place.
                status, out = self.run_host("run", self.input, self.work, "--model", os.path.join(self.models, model),
                                            "--num-threads", 2, "--run-mode", 1, "--kelp-param", kelp)
                self.assertEqual(status, 1, out)
                self.assertIn("all 2 images failed", out)
                self.assertIn("Detector output inf is not a finite number for image " + self.bright, self.log())
                for name in ("crops", "atrain_crops.csv", "atrain_crops.bad.csv"):
                    self.assertFalse(os.path.exists(os.path.join(self.work, name)), name)

    def test_models_with_other_shapes_are_refused(self):
        status, out = self.run_host("run", self.input, self.work, "--model",
                                    os.path.join(self.models, "yolo_too_large.onnx"))
        self.assertEqual(status, 1, out)
        log = self.log()
        self.assertIn("Error: YOLO model output [1, 25200, 86] does not match", log)
        self.assertIn("Failed to initialize ORT", log)


if __name__ == "__main__":
    unittest.main()
