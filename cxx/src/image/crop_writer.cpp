/*
 * Cuts every box of one image, names the crops, writes them and their thumbnails, and lists normal
 * and rotated box crops in crops.csv. write_crops first cuts all boxes through cut_box. It then
 * claims one name suffix under which every crop file and thumbnail of the image is free, and only
 * then writes each crop. It records one entry per box in the caller's name vectors, empty where
 * nothing was written, and the row writers of crop_rows rely on that pairing in box order.
 */
#include "image/crop_writer.h"

#include <mutex>
#include <opencv2/core.hpp>

#include "core/check.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "image/crop_geometry.h"
#include "image/image_writer.h"
#include "image/name_claims.h"
#include "image/thumbnails.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// Example: values 10,20,30,40 with count 4 and ".jpg" give "10_20_30_40.jpg"; the extension is not
// added twice.
std::wstring joined_numbers(const crop_box& box, int count, const std::string& ext) {
    std::wstring out;
    for (int k = 0; k < count; ++k) {
        if (k > 0) out += L'_';
        out += std::to_wstring(box.data[k]);
    }
    const std::wstring wide_ext = safe_reconvert(ext);
    if (!ends_with(out, wide_ext)) out += wide_ext;
    return out;
}

std::wstring without_separators(std::wstring text) {
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        // Both separators are dropped so that a path can become part of one file name.
        if (c != L'/' && c != L'\\') out.push_back(c);
    }
    return out;
}

// One box's crop as the loop below handles it.
struct cut_result {
    cv::Mat crop;
    std::wstring tail;     // the file name's end after the image's part: "_" + the box's numbers + ext
    crop_box box;          // the box cut, as listed in "crops.csv"
    bool listed_only = false;  // a text line with tarnlow_ocr_no_crop: named, not written
    // False when the crop could not be cut; such a box gets empty names and no file.
    bool ok = false;
};

cut_result cut_box(const cv::Mat& image, const crop_box& box, const crop_box* pbox, const std::wstring& path, int i,
                   const std::string& ext) {
    cut_result r;
    // A rotated box is listed by its corners from pbox. Other boxes are listed by the given box,
    // which the normal branch below replaces with the rectangle actually cut.
    r.box = pbox && enable_bbox_crop == BBOX_ROTATED ? *pbox : box;
    if (bounding_box == "ocr") {
        r.tail = L"_" + rotated_crop_filename(box, ext);
        if (tarnlow_ocr_no_crop == 1) {
            r.listed_only = true;
            return r;
        }
        r.ok = crop_box_geometry(i, box, image, path, r.crop) == 0;
    } else if (enable_bbox_crop == BBOX_ROTATED) {
        r.tail = L"_" + rotated_crop_filename(*pbox, ext);
        r.crop = image;  // the caller has cut the upright crop already
        r.ok = true;
    } else {
        // Named after the box actually cut, widened by augmentation_horiz/vert.
        r.crop = check_bounding_box(image, box.data[COLS_X], box.data[ROWS_Y], box.data[WIDTH], box.data[HEIGHT],
                                    augmentation_horiz, augmentation_vert, &r.box);
        // When nothing is cut, `cut` is left untouched, so r.box and the name keep the given box.
        r.tail = L"_" + make_crop_filename(r.box, ext);
        r.ok = true;  // an empty crop is refused by the writer
    }
    return r;
}

// The crop's thumbnail in `folder`, or "" when it could not be written.
std::wstring write_crop_thumbnail(const cv::Mat& crop, const std::wstring& name, const std::wstring& folder) {
    std::string written;
    // A failed thumbnail yields an empty name, which keeps the thumbnail vector at one entry per
    // box.
    if (make_thumbnail(crop, folder, thumbnail_filename(name, folder), written) != 0) return std::wstring();
    return safe_reconvert(written);
}

}  // namespace

// The trailing slash is needed because write_crops joins folder and file name by plain
// concatenation.
std::wstring crops_folder() { return numbered_folder(L"crops") + L"/"; }

std::wstring text_line_crops_folder() { return path_join(work_dir, L"crops") + L"/"; }

std::wstring make_crop_filename(const crop_box& box, const std::string& ext) { return joined_numbers(box, 4, ext); }

std::wstring rotated_crop_filename(const crop_box& box, const std::string& ext) {
    return joined_numbers(box, 8, ext);
}

std::wstring flatten_path_for_crop_name(std::wstring path, std::wstring base) {
    std::wstring flat = without_separators(std::move(path));
    const std::wstring flat_base = without_separators(std::move(base));
    if (flat_base.empty()) return flat;
    // Only the first occurrence of the flattened base is removed. Example: path
    // /data/out/img/a.jpg with base /data/out/ flattens to dataoutimga.jpg; removing dataout
    // leaves imga.jpg.
    const size_t at = flat.find(flat_base);
    if (at != std::wstring::npos) flat.erase(at, flat_base.size());
    return flat;
}

int write_crop_list_line(const std::wstring& path, const std::wstring& crop, uint64_t index, const crop_box& box) {
    // The row is built before the lock, so only the write and the counter increment are
    // serialised. Rotated boxes list eight corner values, others four.
    std::string row =
        std::to_string(index) + "," + csv_quote_field(safe_convert(path)) + "," + csv_quote_field(safe_convert(crop));
    const int values = enable_bbox_crop == BBOX_ROTATED ? 8 : 4;
    for (int k = 0; k < values; ++k) row += "," + std::to_string(box.data[k]);
    std::lock_guard<std::mutex> lock(crop_list_mutex);
    TL_CHECK_TEXT(fcrops, "fcrops");
    write_text_line(fcrops, row);
    // crop_counter counts this row, though the row itself carries the caller's index.
    crop_counter.fetch_add(1, std::memory_order_relaxed);
    std::fflush(fcrops);
    return 0;
}

int write_crops(std::wstring folder, std::wstring path, const cv::Mat& image, const std::vector<crop_box>& boxes,
                const crop_box* pbox, int index, std::vector<std::wstring>* crop_filenames,
                std::vector<std::wstring>* crop_thumbs_filenames, std::vector<crop_box>* cut_boxes) {
    TL_CHECK_TEXT(save_crops, "save_crops");
    if (image.empty()) {
        log_message(LOG_DEBUG, "Found empty image to crop %s\n", safe_convert(path).c_str());
        return 1;
    }
    // A refused folder has its fatal message already.
    if (ensure_output_dir_locked(folder) != 0) return 1;
    const bool thumbnails = save_thumbnails != 0;
    const std::wstring thumbs_folder = thumbnails ? thumbnails_folder() : std::wstring();
    if (thumbnails && ensure_output_dir_locked(thumbs_folder) != 0) return 1;
    const bool text_lines = bounding_box == "ocr";
    const bool rotated = !text_lines && enable_bbox_crop == BBOX_ROTATED;
    // cut_box dereferences pbox for rotated boxes, so pbox must be present whenever there is a box
    // to cut.
    if (rotated && !boxes.empty()) TL_CHECK_TEXT(pbox, "pbox");
    // Crops are written as .webp when thumbnails are saved and as .jpg otherwise; the extension is
    // part of every name.
    const std::string ext = thumbnails ? ".webp" : ".jpg";
    const std::string folder_utf8 = safe_convert(folder);
    auto add = [](std::vector<std::wstring>* names, const std::wstring& name) {
        if (names) names->push_back(name);
    };
    std::vector<cut_result> cuts;
    cuts.reserve(boxes.size());
    // All boxes are cut before naming because the claim needs every crop's file name tail.
    // cut_boxes gets one box per box, including failed cuts.
    for (size_t i = 0; i < boxes.size(); ++i) {
        cuts.push_back(cut_box(image, boxes[i], pbox, path, static_cast<int>(i), ext));
        if (cut_boxes) cut_boxes->push_back(cuts.back().box);
    }
    // Every crop of the image and its thumbnail take one name.
    const std::wstring flat = flatten_path_for_crop_name(path, folder);
    std::wstring suffix;
    const bool claimed = claim_crop_name(
        path,
        [&](const std::wstring& s) {
            std::vector<std::wstring> files;
            for (const cut_result& cut : cuts) {
                files.push_back(folder + flat + s + cut.tail);
                if (thumbnails) files.push_back(thumbnail_filename(flat + s + cut.tail, thumbs_folder));
            }
            return files;
        },
        suffix);
    // Without a claimed name nothing is written, but the loop below still adds an empty name per
    // box.
    if (!claimed) {
        log_message(LOG_ERROR, "Failed to name the crops of %s: every name tried is one the folder keeps\n",
                    safe_convert(path).c_str());
    }

    for (size_t i = 0; i < cuts.size(); ++i) {
        const cut_result& cut = cuts[i];
        const std::wstring name = flat + suffix + cut.tail;
        const std::wstring crop_path = folder + name;
        std::string written;
        if (!claimed || cut.listed_only || !cut.ok || write_image(cut.crop, crop_path, written, folder_utf8) != 0) {
            // A listed-only text line keeps its intended path so its row can name it. Every other
            // failure records empty names.
            add(crop_filenames, claimed && cut.listed_only ? crop_path : std::wstring());
            if (thumbnails) add(crop_thumbs_filenames, std::wstring());
            continue;
        }
        const std::wstring written_name = safe_reconvert(written);
        // Box rows name the file actually written, after it was written.
        if (rotated || (!text_lines && enable_bbox_crop == BBOX_NORMAL)) {
            write_crop_list_line(path, written_name, static_cast<uint64_t>(index), cut.box);
        }
        add(crop_filenames, written_name);
        if (i < 3) log_message(LOG_DEBUG, "Going to save crop to %s\n", safe_convert(crop_path).c_str());
        if (thumbnails) add(crop_thumbs_filenames, write_crop_thumbnail(cut.crop, name, thumbs_folder));
    }
    // The result is 0 even when individual crops failed; failures show only as empty names.
    return 0;
}

}  // namespace tarnlow
