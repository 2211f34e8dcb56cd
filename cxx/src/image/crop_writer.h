// The crop writer: cuts boxes out of one image and writes each crop as an
// image file (with its thumbnail when save_thumbnails is set), for the boxes
// of a list or of the bounding-box string, faces, YOLO objects and text
// lines. Also the crop names, the numbered crops folders and the box rows of
// "crops.csv".
//
// Crops of list boxes, faces and objects go to work_dir/crops/<n>/, their
// thumbnails to work_dir/thumbnails/<n>/, n = crop_counter / 10000; text
// lines go to work_dir/crops/. Many workers write at once: folders, rows and
// crop_counter change under crop_list_mutex, the files are written outside it.
//
// The rows of detectors and text lines are written by image/crop_rows.h;
// the crops of list and global boxes are made by image/box_crops.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/crop_box.h"

namespace cv {
class Mat;
}

namespace tarnlow {

// work_dir/crops/<crop_counter / 10000>/ (list boxes, faces, objects;
// numbered_folder).
std::wstring crops_folder();
// work_dir/crops/ (text lines).
std::wstring text_line_crops_folder();

// Cuts every box of `image` and writes it into `folder` (ends with "/")
// under flatten_path_for_crop_name(path, folder), claim_crop_name(path),
// "_" + the numbers of the box cut (widened, clipped) +
// ".webp" (save_thumbnails) or ".jpg". The kind of box follows the run:
// text lines when bounding_box is "ocr" (four corners, crop_box_geometry),
// else the rotated `pbox` (its crop is `image` itself, already cut by the
// caller) when enable_bbox_crop is BBOX_ROTATED, else axis-aligned boxes
// (check_bounding_box with augmentation_horiz/vert). Box rows go to
// "crops.csv" for BBOX_NORMAL and BBOX_ROTATED runs, after their file, with
// the box cut.
//
// `crop_filenames` (may be null) receives one entry per box, in box order:
// the name written (a temporary name for an over-long one), or "" when that
// box's crop was not written; text lines with tarnlow_ocr_no_crop get their
// crop path unwritten. With save_thumbnails, `crop_thumbs_filenames` (may be
// null) likewise receives one entry per box: the crop thumbnail's name, or
// "" when it has none. Row writers pair both by box index and skip "".
// `cut_boxes` (may be null) receives one entry per box too: the box as cut
// and named (widened, clipped; the box itself when nothing was cut), with
// the box's label and confidence, for the rows that list the crop.
//
// 0 when every box was handled (an unwritten crop counts as handled); 1 when
// save_crops is off, the image is empty, a folder cannot be made or a
// rotated run passes no pbox.
int write_crops(std::wstring folder, std::wstring path, const cv::Mat& image, const std::vector<crop_box>& boxes,
                const crop_box* pbox, int index, std::vector<std::wstring>* crop_filenames,
                std::vector<std::wstring>* crop_thumbs_filenames, std::vector<crop_box>* cut_boxes = nullptr);

// "x_y_width_height" + ext, and the eight corners "x1_y1_..._y4" + ext.
std::wstring make_crop_filename(const crop_box& box, const std::string& ext);
std::wstring rotated_crop_filename(const crop_box& box, const std::string& ext);

// `path` as one file name: every "/" and "\" removed, and then `base`
// (likewise flattened) removed where it occurs, so a path under the crops
// folder loses that part.
std::wstring flatten_path_for_crop_name(std::wstring path, std::wstring base);

// One box row of "crops.csv" (index, image path, crop path, then the box:
// col_x, row_y, width, height, or the four corners of a rotated box),
// flushed; raises crop_counter. Takes crop_list_mutex. 0, or 1 when the
// list is not open.
int write_crop_list_line(const std::wstring& path, const std::wstring& crop, uint64_t index, const crop_box& box);

}  // namespace tarnlow
