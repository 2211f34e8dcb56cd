/*
 * Builds and reads the stats.csv files. stats_header picks one of four header lines from store_int
 * and run_advanced_stats, and stats_values writes the matching numeric columns. print_stats_row
 * puts the index first and, unless store_int is set, the quoted image name. save_stats writes the
 * header and then one row per image whose bad bit is clear. read_stats_csv reads such a file back:
 * it skips the first known header and blank lines, cuts off each row's index column and keeps the
 * rest as wide text. The header and the rows read the same two settings when called, so their
 * column counts agree.
 */
#include "image/stats_csv.h"

#include <cwctype>

#include "core/check.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "inputs/bucket_object.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// Each header names the columns stats_values writes, in the same order; in the advanced layout the
// relative intensities come as r, b, g, and contrast follows them.
const char* const kHeaderNamesBasic = "index,filename,width,height,unique,blur,mean,min,max,stdv,file_size,contrast";
const char* const kHeaderNamesAdvanced =
    "index,filename,width,height,unique,blur,mean,min,max,stdv,file_size,rms_contrast,mean_rel_intensity_r,"
    "mean_rel_intensity_b,mean_rel_intensity_g,contrast,mean_hue,mean_saturation,mean_val,edge_density,mean_r,"
    "mean_g,mean_b";
const char* const kHeaderIndexBasic = "index,width,height,unique,blur,mean,min,max,stdv,file_size,contrast";
const char* const kHeaderIndexAdvanced =
    "index,width,height,unique,blur,mean,min,max,stdv,file_size,rms_contrast,mean_rel_intensity_r,"
    "mean_rel_intensity_b,mean_rel_intensity_g,contrast,mean_hue,mean_saturation,mean_val,edge_density,mean_r,"
    "mean_g,mean_b";

// Header lines that read_stats_csv skips (the first one met only).
const char* const kKnownHeaders[] = {"index,label", "label", ",label", kHeaderNamesBasic, kHeaderNamesAdvanced,
                                     kHeaderIndexBasic, kHeaderIndexAdvanced};

// Adds a leading comma and four decimals: 0.5 becomes ",0.5000".
void append_value(std::string& out, float value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, ",%.4f", value);
    out += buf;
}

// Builds every column after index and filename: nine fixed columns from width to file_size, then
// contrast alone in the basic layout or twelve columns in the advanced one.
std::string stats_values(const image_stats& s) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%d,%d,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%lld", s.width, s.height, s.unique, s.blur,
                  s.mean, s.min, s.max, s.stdv, static_cast<long long>(s.file_size));
    std::string out = buf;
    // This is the same flag stats_header reads, so a row never has more or fewer columns than its
    // header.
    if (!run_advanced_stats) {
        append_value(out, s.contrast);
        return out;
    }
    const float advanced[] = {s.rms_contrast, s.mean_rel_intensity_r, s.mean_rel_intensity_b,
                              s.mean_rel_intensity_g, s.contrast, s.mean_hue, s.mean_saturation, s.mean_val,
                              s.edge_density, s.mean_r, s.mean_g, s.mean_b};
    for (float v : advanced) append_value(out, v);
    return out;
}

// An empty line counts as blank, because the loop never runs.
bool is_blank(const std::wstring& line) {
    for (wchar_t c : line) {
        if (!std::iswspace(static_cast<wint_t>(c))) return false;
    }
    return true;
}

// Compares the whole line exactly, case included, so any extra character makes it a data row.
bool is_known_header(const std::string& line) {
    for (const char* header : kKnownHeaders) {
        if (line == header) return true;
    }
    return false;
}

// Prints only the nine fixed columns; save_stats calls it for the first five images when verbose
// is set.
void print_verbose_stats(const image_stats& s) {
    std::printf("%s width: %d height: %d unique: %d  blur: %f, mean: %f min: %f max: %f stdv: %f file_fize: %lld\n",
                "stats", s.width, s.height, s.unique, s.blur, s.mean, s.min, s.max, s.stdv,
                static_cast<long long>(s.file_size));
}

}  // namespace

// store_int removes the filename column from the header, in the same way print_stats_row leaves
// the name out.
const char* stats_header() {
    if (store_int) return run_advanced_stats ? kHeaderIndexAdvanced : kHeaderIndexBasic;
    return run_advanced_stats ? kHeaderNamesAdvanced : kHeaderNamesBasic;
}

// The name goes through output_image_name and is then converted to narrow text and quoted; with
// store_int the filename argument is ignored.
bool print_stats_row(const image_stats& record, std::FILE* f, uint64_t index, const std::wstring& filename) {
    std::string row = std::to_string(index);
    row += ',';
    if (!store_int) {
        row += csv_quote_field(safe_convert(output_image_name(filename)));
        row += ',';
    }
    row += stats_values(record);
    return write_text_line(f, row);
}

// The size checks run after the header is written, and they bound `count` by every vector that the
// loop indexes.
int save_stats(const std::vector<image_stats>& records, const std::vector<std::wstring>& filenames, uint64_t count,
               const std::string& prefix, const std::vector<bool>& bad, bool is_test) {
    TL_CHECK_TEXT(run_stats, "run_stats");
    std::wstring path;
    work_dir_file_path(is_test, prefix, FILENAME_STATS, path);
    File f(open_file_for_write_w(path, true));
    if (!f) return 1;
    bool ok = write_text_line(f.get(), stats_header());

    TL_CHECK_TEXT(count <= records.size(), "num_images <= stats.size()");
    TL_CHECK_TEXT(count <= bad.size(), "num_images <= bad_files.size()");
    // Filenames are read only when names are written, so with store_int the vector may be shorter.
    TL_CHECK_TEXT(count <= filenames.size() || store_int, "num_images <= filenames.size()");

    uint64_t written = 0;
    // The loop stops at the first failed write; the rows written so far stay in the file, and the
    // function returns 1.
    for (uint64_t i = 0; i < count && ok; ++i) {
        if (bad[i]) continue;
        if (verbose && i < 5) print_verbose_stats(records[i]);
        // The index is the image's position i, not a count of rows written, so skipped bad images
        // leave gaps: rows 0, 1, 3 when image 2 is bad.
        ok = print_stats_row(records[i], f.get(), i, store_int ? std::wstring() : filenames[i]);
        if (ok) ++written;
    }
    // close() runs before ok is tested, so the file is closed even after a failed row.
    if (!f.close() || !ok) {
        log_message(LOG_ERROR, "Failed to write %s\n", safe_convert(path).c_str());
        return 1;
    }
    log_message(LOG_DEBUG, "Wrote total of %d stats in %s\n", static_cast<int>(written), safe_convert(path).c_str());
    // A file holding only the header, because count is 0 or every image is bad, still returns 1.
    return written > 0 ? 0 : 1;
}

// Appends to `rows` without clearing it, so the empty check at the end also counts rows that were
// already there.
void read_stats_csv(const std::wstring& path, std::vector<std::wstring>& rows) {
    const std::string narrow = safe_convert(path);
    File f(open_binary(narrow, "r"));
    if (!f) {
        log_message(LOG_ERROR, "Failed to read filename %s\n", narrow.c_str());
        std::perror("Missing file");
        // Returns before the empty check, so a file that cannot be opened is logged but never
        // passed to report_failure.
        return;
    }
    LineReader reader(f.get());
    std::string line;
    bool header_seen = false;
    uint64_t line_number = 0;
    while (reader.next(line)) {
        ++line_number;
        if (reader.cut()) {  // no row of ours is that long; its list is then a row short
            log_message(LOG_WARNING, "Row %llu of %s is longer than 1 MiB; the row is skipped\n",
                        static_cast<unsigned long long>(line_number), narrow.c_str());
            continue;
        }
        // A header is matched on the narrow line before conversion; it need not be the first line,
        // but once one header is met, later copies of it become data rows.
        if (!header_seen && is_known_header(line)) {
            header_seen = true;
            continue;
        }
        std::wstring row = safe_reconvert(line);
        if (is_blank(row)) continue;
        // Drops the text up to and including the first comma: "7,a.jpg,640" becomes "a.jpg,640". A
        // line with no comma, or one that starts with a comma, is kept whole.
        const size_t comma = row.find(L',');
        if (comma != std::wstring::npos && comma > 0) row.erase(0, comma + 1);
        rows.push_back(std::move(row));
    }
    if (rows.empty()) report_failure("Filesystem Error", "Failed to read any rows from file %s\n", narrow.c_str());
}

}  // namespace tarnlow
