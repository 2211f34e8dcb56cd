// Rows of "crops.csv" and "crop_thumbnails.csv" for detected faces and
// objects and for recognised text lines, written once write_crops
// (image/crop_writer.h) has cut and written the crops of one image.
//
// The name vectors are the ones write_crops filled: one entry per box, in box
// order, "" where that box's crop (or crop thumbnail) was not written. The
// writers below write one row per named crop, so rows stay paired with their
// files when a crop or a thumbnail in between fails, and raise crop_counter
// once per row. The index column of these rows is crop_counter before the
// row's increment: crops are numbered from 0 through the run.
//
// Usage, per image on a worker (faces; objects alike with
// write_detection_crop_rows):
//   std::vector<std::wstring> crops, thumbs;
//   std::vector<crop_box> cut;  // the boxes as cut (augmentation_horiz/vert)
//   write_crops(crops_folder(), path, image, boxes, nullptr, offset, &crops, &thumbs, &cut);
//   write_face_crop_rows(cut, path, crops, thumbs, image.cols, image.rows, scores);
// Every writer takes crop_list_mutex itself, except write_crop_thumbnail_rows
// and print_crop_row, whose callers hold it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/crop_box.h"

namespace tarnlow {

// Detector rows of faces: label "face", confidence scores[i] (1.0 beyond
// `scores`). The box (data[0..3] = x, y, width, height) is reported as
// left max(x, 0), top max(y, 0), right min(x + width, width), bottom
// min(y + height, height), under the header's col_x,row_y,width,height.
// With save_thumbnails, one "crop_thumbnails.csv" row per crop thumbnail.
// 0; 1 when the crop list is not open (assertion "fcrops") or the names
// are not one per box (level 2 "Failed to save and report crops for filename
// %s", no row); else the non-zero result of write_crop_thumbnail_rows (rows
// before it stay).
int write_face_crop_rows(const std::vector<crop_box>& boxes, const std::wstring& path,
                         const std::vector<std::wstring>& crop_filenames,
                         const std::vector<std::wstring>& crop_thumbs_filenames, int width, int height,
                         const std::vector<float>& scores);

// Detector rows of objects: as write_face_crop_rows, with each box's own
// `label` (class name) and `confidence`. Flushes "crops.csv".
int write_detection_crop_rows(const std::vector<crop_box>& boxes, const std::wstring& path,
                              const std::vector<std::wstring>& crop_filenames,
                              const std::vector<std::wstring>& crop_thumbs_filenames, int width, int height);

// Text-line rows "index,filename,crop_filename,x1,y1,...,y4,confidence,label":
// the eight corners of each box, its confidence ("%f") and its recognised
// text (`label`, UTF-8), the paths and the text quoted as CSV fields. A box
// with an empty name gets no row; names with tarnlow_ocr_no_crop are listed
// though not written. Flushes "crops.csv". 0 (also when the names run out
// before the boxes: level 2 "Found missing crop filenames on %s"); 1 when
// the crop list is not open (assertion "fcrops"); else the non-zero result
// of write_crop_thumbnail_rows.
int write_ocr_crop_rows(const std::vector<crop_box>& boxes, const std::wstring& path,
                        const std::vector<std::wstring>& crop_filenames,
                        const std::vector<std::wstring>& crop_thumbs_filenames);

// One "crop_thumbnails.csv" row for crop i: crop_counter, the image path
// `filename` (UTF-8), crop name i and thumbnail name i; nothing for an
// empty thumbnail name. The caller holds crop_list_mutex; neither flushes
// nor raises crop_counter. 0 (row written or none due); 1 on an assertion
// (list not open, crop name equal to its thumbnail's or to the image path);
// -1 when the vectors differ in length or i is out of range (level 3).
int write_crop_thumbnail_rows(const std::vector<std::wstring>& crop_filenames,
                              const std::vector<std::wstring>& crop_thumbs_filenames, int i,
                              const std::string& filename);

// One detector row "index,filename,crop_filename,left,top,right,bottom,label,
// confidence" ("%.5f") into `file`. The caller holds crop_list_mutex.
void print_crop_row(std::FILE* file, int index, const std::wstring& filename, const std::wstring& crop, int left,
                    int top, int right, int bottom, const std::string& label, double confidence);

}  // namespace tarnlow
