"""Crops and thumbnails through the host: a CSV list of boxes run with
--save-crops --save-thumbnails writes each crop, its thumbnail and the
image thumbnails with their rows; a crop list that cannot be opened fails
the run."""
import csv
import os

from PIL import Image

import fixtures
from hostutil import HostTest, read


def csv_rows(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        return list(csv.reader(f))


class Crops(HostTest):
    def setUp(self):
        super().setUp()
        self.images = fixtures.write_scenes(self.path("in"), range(3))  # 320 x 240
        self.listing = self.path("boxes.csv")
        # The third box reaches past the image: that image fails, the others are cut.
        self.boxes = [(10, 20, 100, 50), (0, 0, 320, 240), (300, 200, 50, 50)]
        with open(self.listing, "w") as f:
            f.write("filename,col_x,row_y,width,height\n")
            for image, box in zip(self.images, self.boxes):
                f.write("%s,%d,%d,%d,%d\n" % ((image,) + box))

    def run_list(self, work, *options):
        return self.run_host("run", self.listing, work, "--run-mode", 1, "--num-threads", 2, *options)

    def test_list_boxes_write_crops_and_thumbnails(self):
        work = self.path("work")
        status, out = self.run_list(work, "--save-crops", "--save-thumbnails")
        self.assertEqual(status, 0, out)

        crops = csv_rows(os.path.join(work, "atrain_crops.csv"))
        self.assertEqual(crops[0], ["index", "filename", "crop_filename", "col_x", "row_y", "width", "height"])
        self.assertEqual(sorted((int(r[0]), r[1]) for r in crops[1:]), [(0, self.images[0]), (1, self.images[1])])
        for index, image, crop, *box in crops[1:]:
            x, y, w, h = self.boxes[int(index)]
            self.assertEqual(box, [str(v) for v in (x, y, w, h)])  # each row names its box
            flat = image.replace("/", "")
            self.assertEqual(crop, os.path.join(work, "crops", "0", "%s_%d_%d_%d_%d.webp" % (flat, x, y, w, h)))
            self.assertEqual(Image.open(crop).size, (w, h))

        pairs = csv_rows(os.path.join(work, "atrain_crop_thumbnails.csv"))
        self.assertEqual(pairs[0], ["index", "filename", "crop_filename", "thumbnail_crop_filename"])
        self.assertEqual(sorted(r[:3] for r in pairs[1:]), sorted(r[:3] for r in crops[1:]))
        for _, _, crop, thumb in pairs[1:]:
            self.assertEqual(thumb, os.path.join(work, "thumbnails", "0", "thumbs_" + os.path.basename(crop)))
            self.assertLessEqual(Image.open(thumb).size, (132, 122))

        thumbs = csv_rows(os.path.join(work, "atrain_thumbnails.csv"))
        self.assertEqual(thumbs[0], ["index", "filename", "thumbnail_filename"])
        self.assertEqual(sorted(r[1] for r in thumbs[1:]), self.images[:2])
        for _, image, thumb in thumbs[1:]:
            self.assertEqual(thumb, os.path.join(work, "thumbnails", "0",
                                                 "thumbs_%s.webp" % os.path.basename(image)))
            self.assertEqual(Image.open(thumb).size, (132, 122))  # letterboxed

        bad = csv_rows(os.path.join(work, "atrain_features.bad.csv"))
        self.assertEqual([r[1] for r in bad[1:]], [self.images[2]])

    def test_without_the_options_nothing_is_cut(self):
        work = self.path("work")
        status, out = self.run_list(work)
        self.assertEqual(status, 0, out)
        for name in ("crops", "thumbnails", "atrain_crops.csv", "atrain_thumbnails.csv"):
            self.assertFalse(os.path.exists(os.path.join(work, name)), name)

    def test_a_crop_list_that_cannot_be_opened_fails_the_run(self):
        work = self.path("work")
        os.makedirs(os.path.join(work, "atrain_crops.csv"))
        status, out = self.run_list(work, "--save-crops")
        self.assertEqual(status, 1, out)
        self.assertIn("Failed to open file %s for writing" % os.path.join(work, "atrain_crops.csv"), out)
        self.assertIn("Failed to open file", read(os.path.join(work, "error.msg")))
        self.assertFalse(os.path.exists(os.path.join(work, "crops")))
