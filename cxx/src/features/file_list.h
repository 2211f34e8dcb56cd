// CSV file lists: a text file naming one input per row, with an optional
// header line that selects the layout (plain names, or names with a normal
// or rotated box per row, with or without an index column).
#pragma once

#include <string>
#include <vector>

#include "core/crop_box.h"

namespace tarnlow {

struct file_list_options {
    // The run's own input list, read on the run driver's thread before the
    // pool starts. Only such a list writes run-wide values: a box header's
    // enable_bbox_crop and store_int, bounding_box_vec, the found_* flags,
    // skipped_image_count, and the tar_only, video-only and mixed-input
    // rules apply to it. Other lists (text-recognition output read on
    // workers, the token file) leave them alone.
    bool run_list = true;
    // In run mode 1 with run_video_extraction_only, keep only video rows.
    bool video_selection = true;
    // Where the boxes of a box layout go when this is not the run's list
    // (null: dropped).
    std::vector<crop_box>* boxes = nullptr;
};

// Appends the names listed in the file at `path` to `list`. `description`
// says where the file came from (shown when nothing was read). 0 when the
// list holds at least one entry afterwards; 1 when the file cannot be opened
// or the list is empty. A bad header is a fatal message (run_error_flag set)
// and the rows are still read: callers check the flag.
int read_file_list(const std::wstring& path, std::vector<std::wstring>& list, const std::string& description,
                   const file_list_options& options = file_list_options());

// Parses the box values of a row (the UTF-8 text after its file name):
// `bbox_len` 4 (col_x,row_y,width,height) or 8 (rotated corners), each value
// truncated to a 16-bit coordinate. With the bounding-box setting "ocr" the
// last value also ends at a comma, and a label and a confidence follow.
// 0 on success; -1 when a comma is missing; 1 when a value is not a finite
// number within the 16-bit range (all coordinates then 0) or a check fails.
int parse_bbox_row(std::string text, crop_box& box, int bbox_len);

}  // namespace tarnlow
