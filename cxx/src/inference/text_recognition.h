// Text recognition: the external command-line tool paddleocr finds the text
// lines of one image; each line becomes a four-corner crop_box (corners
// truncated to whole pixels, the recognised text as its UTF-8 label, the
// tool's confidence), is cut out as a crop (unless tarnlow_ocr_no_crop) and
// gets a text-line row in "crops.csv".
//
// The tool is started from an argument vector (no shell) with the image's
// absolute path, in the run's tmp folder, and its output is read from a
// pipe: no scratch file. Its program is TARNLOW_PADDLEOCR_PATH when that is
// set, else "paddleocr" looked up on PATH. Many workers run it at once.
#pragma once

#include <string>
#include <vector>

#include "core/crop_box.h"

namespace cv {
class Mat;
}

namespace tarnlow {

// The language passed as --lang: letters, digits and "_" only.
bool valid_ocr_lang(const std::string& lang);

// Refuses a tarnlow_ocr_lang that valid_ocr_lang rejects (an empty one
// passes: no --lang). 0, or 1 after a reported refusal.
int check_text_recognition_settings();

// Before the jobs of an "ocr" run: text lines are crops, so save_crops must
// be on. 0, or 1 after a reported refusal.
int prepare_text_recognition();

// The tool's argument vector for the image at `image_path`.
std::vector<std::string> paddleocr_command(const std::string& image_path);

// The text lines in the tool's output: every line holding "ppocr INFO: "
// followed by a result, [[[x1, y1], [x2, y2], [x3, y3], [x4, y4]], ('text',
// confidence)], the text as Python prints a string (quotes and escapes
// undone, UTF-8 kept). Other lines are ignored; a result that cannot be
// read is logged (level 2, "Failed to parse row %s") and dropped, and so is
// a text shorter than tarnlow_ocr_min_label_len bytes.
std::vector<crop_box> parse_ocr_output(const std::string& output);

// Recognises the text lines of the image at `path` (`image`: the image as
// read) and writes their crops and rows. `index` is the image's index in its
// slice. 0 when the tool ran (also when it found nothing: the image counts
// as skipped); 1 when it could not be started or ended with a non-zero
// status (reported, with the image's name), or the result of the row writer.
int run_paddle_ocr(const std::wstring& path, const cv::Mat& image, int index, int id);

}  // namespace tarnlow
