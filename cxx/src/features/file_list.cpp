#include "features/file_list.h"

#include <cctype>
#include <cstdint>

#include "core/check.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/parser.h"
#include "core/paths.h"
#include "core/settings.h"
#include "features/listing.h"
#include "inputs/input_kinds.h"
#include "platform/csv.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

const char* const kBoxHeaderNoIndex = "filename,col_x,row_y,width,height";
const char* const kRotatedHeader = "index,filename,x1,y1,x2,y2,x3,y3,x4,y4,label";
const char* const kBoxHeaderIndex = "index,filename,col_x,row_y,width,height";
const char* const kBoxHeaderIndexLabel = "index,filename,col_x,row_y,width,height,label,confidence";

// Shortest box text after the name's comma: "1,2,3,4" is 7 characters.
constexpr size_t kMinBoxText = 7;

// The layout a list's header selects; a list without a header is plain.
struct list_layout {
    int boxes = BBOX_NONE;      // BBOX_NONE, BBOX_NORMAL or BBOX_ROTATED
    bool index_column = false;  // box layouts with a leading index column
};

// What reading one file has seen so far.
struct list_state {
    list_layout layout;
    bool header_recognised = false;
    bool headerless = false;
    bool image_seen = false;
    bool archive_seen = false;
    uint64_t line_number = 0;
};

// Reports a bad box value; the box is left with all coordinates 0.
int refuse_box_value(crop_box& box, const std::string& row, const char* reason) {
    for (int16_t& v : box.data) v = 0;
    log_message(LOG_WARNING, "Failed to parse bounding box values %s: %s\n", row.c_str(), reason);
    return 1;
}

int parse_box_values(const std::string& row, crop_box& box, int bbox_len, bool ocr) {
    std::string text = row;
    for (int i = 0; i < bbox_len; ++i) {
        const bool last = i == bbox_len - 1;
        std::string token;
        if (!last || ocr) {
            const size_t comma = text.find(',');
            if (comma == std::string::npos) return -1;
            token = text.substr(0, comma);
            text.erase(0, comma + 1);
        } else {
            token.swap(text);
        }
        float value = 0.0f;
        const char* reason = "";
        if (!read_float_prefix(token, value, reason)) return refuse_box_value(box, row, reason);
        if (!fits_int16(value)) return refuse_box_value(box, row, "value outside the 16-bit coordinate range");
        box.data[i] = static_cast<int16_t>(value);
    }
    if (!ocr) return 0;
    const size_t comma = text.rfind(',');
    if (comma == std::string::npos) return -1;
    std::string label = text.substr(0, comma);
    for (char& c : label) {
        if (c == ',') c = ' ';
    }
    const char* reason = "";
    if (!read_float_prefix(text.substr(comma + 1), box.confidence, reason)) return refuse_box_value(box, row, reason);
    box.label = std::move(label);
    return 0;
}

bool is_blank(const std::string& row) {
    for (const char c : row) {
        if (!std::isspace(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A row with a NUL byte would name another file than it shows (the name
// ends at the NUL when it is opened); a carriage return outside quotes is a
// line end of a list with CR-only line ends, which would join all its rows
// into one name; a row the reader cut names no file (no path is that long).
// All are refused with their row number.
bool refuse_row(const std::string& row, bool cut, uint64_t line_number, const std::wstring& path) {
    const char* reason = nullptr;
    if (cut) {
        reason = "is longer than 1 MiB";
    } else if (row.find('\0') != std::string::npos) {
        reason = "holds a NUL byte";
    } else if (csv_has_bare(row, '\r')) {
        reason = "holds a carriage return outside quotes (lists need LF or CRLF line ends)";
    } else {
        return false;
    }
    log_message(LOG_WARNING, "Row %llu of the list %s %s; the row is skipped\n",
                static_cast<unsigned long long>(line_number), safe_convert(path).c_str(), reason);
    return true;
}

bool is_plain_header(const std::string& line) {
    return line == "index,filename" || line == "filename" || line == ",filename" || ends_with(line, "index,filename");
}

// The box layout a header line names; false when it names none.
bool box_header_layout(const std::string& line, list_layout& layout) {
    if (line == kBoxHeaderNoIndex) {
        layout = {BBOX_NORMAL, false};
        log_message(LOG_DEBUG, "Found bounding box format header %s\n", line.c_str());
    } else if (line == kRotatedHeader) {
        layout = {BBOX_ROTATED, true};
        log_message(LOG_DEBUG, "Found rotated bounding box format header\n");
    } else if (line == kBoxHeaderIndex || line == kBoxHeaderIndexLabel) {
        layout = {BBOX_NORMAL, true};
        log_message(LOG_DEBUG, "Found bounding box with offsets format header\n");
    } else {
        return false;
    }
    return true;
}

void report_bad_header(const std::string& line, const std::wstring& path) {
    log_message(LOG_FATAL,
                "Found the following header: %s in the file %s, but it is not a valid header. Please remove the "
                "header or add a valid header.Allowed headers are: index,filename | filename | ,filename | %s | %s | "
                "%s | %s\n",
                line.c_str(), safe_convert(path).c_str(), kBoxHeaderNoIndex, kRotatedHeader, kBoxHeaderIndex,
                kBoxHeaderIndexLabel);
}

// Header test while no header has been recognised. True when the line was a
// header (and is dropped). A box header is honoured only as the first line:
// rows kept before it would have no box, shifting every later box.
bool take_header(const std::string& line, const std::wstring& path, list_state& st, const file_list_options& opt) {
    if (st.header_recognised) return false;
    if (is_plain_header(line)) {
        st.header_recognised = true;
        return true;
    }
    list_layout layout;
    if (box_header_layout(line, layout)) {
        st.header_recognised = true;
        if (st.headerless) {
            log_message(LOG_FATAL,
                        "Found the bounding box header %s on line %llu of %s, a bounding box header must be the "
                        "first line of the list\n",
                        line.c_str(), static_cast<unsigned long long>(st.line_number), safe_convert(path).c_str());
            return true;
        }
        st.layout = layout;
        if (opt.run_list) {
            enable_bbox_crop = layout.boxes;
            if (layout.index_column) store_int = 1;
        }
        return true;
    }
    st.headerless = true;
    if (line.compare(0, 6, "index,") == 0) report_bad_header(line, path);
    return false;
}

// Cuts a box row down to its file name and parses its box; `sep` ends the
// first field (an index column was cut off already). False when the row is
// dropped (with its debug message).
bool take_box(std::string& row, size_t sep, const list_state& st, crop_box& box) {
    if (st.layout.index_column) {
        sep = csv_field_end(row);
        if (sep == std::string::npos || row.size() - sep - 1 < kMinBoxText) {
            log_message(LOG_DEBUG, "Failed to parse line2 %s\n", row.c_str());
            return false;
        }
    } else if (sep == std::string::npos || row.size() - sep - 1 < kMinBoxText) {
        log_message(LOG_DEBUG, "Failed to parse line1 %s\n", row.c_str());
        return false;
    }
    const int len = st.layout.boxes == BBOX_NORMAL ? 4 : 8;
    if (parse_box_values(row.substr(sep + 1), box, len, bounding_box == "ocr") != 0) {
        log_message(LOG_DEBUG, "Failed to parse line3 %s enable bbox offset? %d command pos %d\n", row.c_str(),
                    st.layout.index_column ? 1 : 0, static_cast<int>(sep));
        return false;
    }
    row.resize(sep);
    return true;
}

// The name of a row, or false when the row does not name an entry. Follows
// the layout: plain lists with a header drop the first field of a row that
// has two; box layouts split off and parse the box.
bool row_to_name(std::string row, const list_state& st, std::wstring& name, crop_box& box) {
    const size_t sep = csv_field_end(row);
    if (!st.headerless && sep != std::string::npos && sep >= 1 &&
        (st.layout.index_column || st.layout.boxes == BBOX_NONE)) {
        row.erase(0, sep + 1);
    }
    if (st.layout.boxes != BBOX_NONE && !take_box(row, sep, st, box)) return false;
    name = safe_reconvert(row);
    if (name.size() <= 4) {
        log_message(LOG_DEBUG, "Found too short line %s\n", row.c_str());
        return false;
    }
    if (row.size() >= 2 && row.front() == '"' && row.back() == '"') name = safe_reconvert(csv_unquote(row));
    return true;
}

// The filters a named row must pass besides its form.
bool keep_name(const std::wstring& name, list_state& st, const file_list_options& opt) {
    st.image_seen = is_image_file_w(name) || st.image_seen;
    st.archive_seen = (opt.run_list ? is_compressed(name) : has_compressed_suffix(name)) || st.archive_seen;
    if (opt.run_list && tar_only && run_mode != RUN_FEATURES_ONLY && run_mode != RUN_NN && !st.archive_seen) {
        return false;
    }
    if (name == L"missing_file") return false;
    if (opt.run_list && opt.video_selection && run_mode == RUN_FEATURES_ONLY && run_video_extraction_only &&
        !is_video(name)) {
        skipped_image_count.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

// A list that mixes images with archives or videos runs its images: the
// archives and videos go behind them (each kind in its order), so that the
// run marks each of them bad (ERROR_FAILED_TO_EXTRACT_COMPRESSED_OR_VIDEO)
// instead of dropping it unreported. Boxes move with their rows.
void images_first(std::vector<std::wstring>& list, size_t first_new, std::vector<crop_box>& boxes) {
    log_message(LOG_WARNING,
                "Found a combination of images and tar/zip/video files in the input folder. Please remove the "
                "tar/zip/tgz or video files from the input folder\ntarnlow supports running on webdata format with "
                "tar/tgz/zip files but only when there are no images in those input folders\nIf you want to run "
                "only on the compressed files or video files and ignore the images please run with "
                "kelp_param='tar_only=1'\n");
    const bool with_boxes = !boxes.empty();
    std::vector<std::wstring> others;
    std::vector<crop_box> other_boxes;
    size_t kept = first_new;
    for (size_t i = first_new; i < list.size(); ++i) {
        const bool image = is_image_file(safe_convert(list[i]));
        if (!image) others.push_back(std::move(list[i]));
        if (!image && with_boxes) other_boxes.push_back(std::move(boxes[i - first_new]));
        if (!image) continue;
        if (kept != i) {
            if (with_boxes) boxes[kept - first_new] = std::move(boxes[i - first_new]);
            list[kept] = std::move(list[i]);
        }
        ++kept;
    }
    std::move(others.begin(), others.end(), list.begin() + static_cast<std::ptrdiff_t>(kept));
    if (with_boxes) {
        std::move(other_boxes.begin(), other_boxes.end(), boxes.begin() + static_cast<std::ptrdiff_t>(kept - first_new));
    }
    found_video = 0;
    found_tar = 0;
    found_zip = 0;
}

// The box at position i belongs to entry i of the list: entries listed
// before without boxes get empty ones so that the new boxes line up.
void publish_boxes(std::vector<crop_box>& boxes, size_t first_new, const file_list_options& opt) {
    if (boxes.empty()) return;
    if (!opt.run_list) {
        if (opt.boxes) opt.boxes->insert(opt.boxes->end(), boxes.begin(), boxes.end());
        return;
    }
    if (bounding_box_vec.size() < first_new) bounding_box_vec.resize(first_new);
    bounding_box_vec.insert(bounding_box_vec.end(), boxes.begin(), boxes.end());
}

bool should_delete_list(const std::wstring& path, const list_state& st, const file_list_options& opt) {
    return opt.run_list && !verbose && is_regular_file(path) && (minio.is_minio || minio.is_s3) && delete_tar == 1 &&
           st.archive_seen;
}

}  // namespace

int parse_bbox_row(std::string text, crop_box& box, int bbox_len) {
    TL_CHECK_TEXT(bbox_len == 4 || bbox_len == 8, "bbox_len ==4 || bbox_len == 8");
    TL_CHECK_TEXT(enable_bbox_crop == BBOX_NORMAL || enable_bbox_crop == BBOX_ROTATED || bounding_box == "ocr",
                  "enable_bbox_crop == BBOX_NORMAL || enable_bbox_crop == BBOX_ROTATED || bounding_box == \"ocr\"");
    return parse_box_values(text, box, bbox_len, bounding_box == "ocr");
}

int read_file_list(const std::wstring& path, std::vector<std::wstring>& list, const std::string& description,
                   const file_list_options& opt) {
    const std::string narrow_path = safe_convert(path);
    File file(open_binary(narrow_path, "r"));
    if (!file) {
        log_message(LOG_ERROR, "Failed to read information from image list filename %s\n", narrow_path.c_str());
        return 1;
    }
    const size_t first_new = list.size();
    std::vector<crop_box> boxes;
    list_state st;
    CsvReader reader(file.get());
    std::string row;
    while (reader.next(row)) {
        ++st.line_number;
        if (is_blank(row) || refuse_row(row, reader.cut(), st.line_number, path)) continue;
        if (take_header(row, path, st, opt)) continue;
        std::wstring name;
        crop_box box;
        if (!row_to_name(row, st, name, box)) continue;
        if (!keep_name(name, st, opt)) continue;
        list.push_back(std::move(name));
        if (st.layout.boxes != BBOX_NONE) boxes.push_back(std::move(box));
    }
    if (opt.run_list && st.image_seen && st.archive_seen && !tar_only && jobs_started == 0) {
        images_first(list, first_new, boxes);
    }
    publish_boxes(boxes, first_new, opt);
    file.close();  // before a deletion below
    if (should_delete_list(path, st, opt)) delete_path_w(path);
    if (list.empty()) {
        log_message(LOG_FATAL,
                    "Failed to read filenames from %s, file is empty or no line found to be image or tar file. "
                    "Command that failed to generate file list was: \n%s. Please make sure the command works in "
                    "terminal.\n",
                    narrow_path.c_str(), description.c_str());
        // A list that yields no image ends like an empty folder.
        report_failure("FileSystem Error", "Error: No images found\n");
        return 1;
    }
    if (verbose) {
        log_message(LOG_DEBUG, "Read a total of %d lines from %s\n", static_cast<int>(list.size()),
                    narrow_path.c_str());
    }
    return 0;
}

}  // namespace tarnlow
