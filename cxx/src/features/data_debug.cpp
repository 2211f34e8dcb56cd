/*
 * Writes a run's results into its work folder: the binary feature matrix, the CSV list that maps
 * matrix rows to images, and metadata lists. Row r belongs to image r / m, where m is
 * rows_per_image(), and to augmentation slot r % m. Images marked in `bad` are skipped in both the
 * list and the matrix, so list row k and stored matrix row k describe the same image.
 * save_features_list writes the list first and the matrix only after the list succeeds. Rows
 * stored across calls, including archive jobs running at the same time, are added up in
 * features_written_count under feature_count_mutex.
 */
#include "features/data_debug.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "core/check.h"
#include "core/commands.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/progress.h"
#include "core/settings.h"
#include "inputs/bucket_object.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// The stream is fully buffered, so rows reach the file in chunks of this size rather than one
// write per row.
constexpr size_t kWriteBufferBytes = 1 << 20;  // one write per MiB of rows
constexpr uint64_t kVerboseRows = 5;

// An image past the end of the bits counts as good, so an empty vector skips nothing.
bool is_bad(const std::vector<bool>& bits, uint64_t image) { return image < bits.size() && bits[image]; }

// The image's name, or "" when the list is shorter than the image count
// (caught by the empty-name checks).
const std::wstring& name_of(const std::vector<std::wstring>& names, uint64_t image) {
    // Static so that the returned reference outlives the call.
    static const std::wstring kNone;
    return image < names.size() ? names[image] : kNone;
}

// Closes the file and reports a write that did not reach the disk (a full
// disk, an I/O error): the caller must not take the file as complete.
bool finish_file(File& f, bool written, const std::wstring& path) {
    const bool closed = f.close();
    if (written && closed) return true;
    // errno as it stands after the close; it names the failing call only when that call set it.
    const int err = errno;
    report_failure("Filesystem Error", "Failed to write file %s: %s\n", safe_convert(path).c_str(),
                   system_error_text(err).c_str());
    return false;
}

std::string list_row(uint64_t row, uint64_t image, const std::wstring& name) {
    std::string line = std::to_string(image);
    line += ',';
    line += safe_convert(csv_escape(name));
    // Single-row runs write just "index,name". The name given here is already the output_filename
    // form.
    if (rows_per_image() < 2) return line;
    // The crop box of augmentation slot j. With m = 4, row 6 gives j = 2; offsets (16, 8) and a
    // 224 x 224 network image write ",16,8,240,232".
    const size_t j = static_cast<size_t>(row % rows_per_image());
    const int32_t x1 = augmentation_offsets_x[j];
    const int32_t y1 = augmentation_offsets_y[j];
    for (int32_t v : {x1, y1, x1 + NETWORK_IMAGE_WIDTH, y1 + NETWORK_IMAGE_HEIGHT}) {
        line += ',';
        line += std::to_string(v);
    }
    return line;
}

int write_features_list(const std::vector<std::wstring>& names, uint64_t count, const std::string& prefix,
                        const std::vector<bool>& bad, bool is_test, const char* list_name = FILENAME_FEATURES_LIST) {
    const uint64_t m = rows_per_image();
    if (m >= 2) {
        // Checked before list_row indexes the offset vectors with j < m.
        TL_CHECK_CMP(augmentation_offsets_x.size(), >=, m);
        TL_CHECK_CMP(augmentation_offsets_y.size(), >=, m);
    }
    std::wstring path;
    work_dir_file_path(is_test, prefix, list_name, path);
    File f(open_file_for_write_w(path, false));
    if (!f) return 1;
    bool ok = write_text_line(f.get(), m < 2 ? "index,filename" : "index,filename,x1,y1,x2,y2");
    // count x m rows are visited, one per augmentation slot of each image.
    for (uint64_t r = 0; r < count * m; r++) {
        const uint64_t image = r / m;
        if (is_bad(bad, image)) continue;
        const std::wstring& file1 = name_of(names, image);
        TL_CHECK_TEXT(!file1.empty(), "file1 != EMPTY_STRING");
        const std::wstring file2 = output_filename(file1);
        TL_CHECK_TEXT(!file2.empty(), "file2 != EMPTY_STRING");
        // The write comes before && ok, so every row is still attempted after a failed write; the
        // file just ends up reported as failed.
        ok = write_text_line(f.get(), list_row(r, image, file2)) && ok;
    }
    return finish_file(f, ok, path) ? 0 : 1;
}

bool row_in_range(const float* row, uint64_t length, float& bad_value) {
    for (uint64_t i = 0; i < length; i++) {
        // Stops at the first disallowed value and hands it back in bad_value.
        if (!feature_value_allowed(row[i])) {
            bad_value = row[i];
            return false;
        }
    }
    return true;
}

// Verbose diagnostic: the row's first and last four values.
void print_stored_row(const float* row, uint64_t image, uint64_t length) {
    std::printf("Stored row of image %llu, length %llu\n", static_cast<unsigned long long>(image),
                static_cast<unsigned long long>(length));
    const int shown = static_cast<int>(std::min<uint64_t>(4, length));
    print_float_vector(row, "first", static_cast<int>(image), shown);
    print_float_vector(row + length - static_cast<uint64_t>(shown), "last", static_cast<int>(image), shown);
}

}  // namespace

uint64_t stored_row_length() {
    // PCA width wins. Compression divides only in features-only mode: FEATURE_LENGTH 576 with
    // run_compress 4 stores 144 values, and other modes store 576.
    if (run_pca != 0) return static_cast<uint64_t>(run_pca);
    if (run_compress != 0) {
        return run_mode == RUN_FEATURES_ONLY ? FEATURE_LENGTH / static_cast<uint64_t>(run_compress) : FEATURE_LENGTH;
    }
    return FEATURE_LENGTH;
}

std::wstring output_filename(std::wstring name) {
    name = output_image_name(name);
    // Only a leading folder is cut: cutting it out of the middle of a name
    // (a test image under /other/data with input folder /data) would write
    // a name that is no file.
    if (shorten_filenames && !input_dir.empty()) {
        // The trailing slash keeps input folder "/data" from cutting "/database/x.jpg";
        // "/data/a/b.jpg" becomes "a/b.jpg".
        const std::wstring folder = input_dir + L"/";
        if (name.compare(0, folder.size(), folder) == 0) name.erase(0, folder.size());
    }
    return name;
}

int count_bad_files() {
    // The size must cover the train and test images, but only the first num_images (the train
    // part) are counted.
    TL_CHECK_CMP(bad_files.size(), ==, num_images+num_images_test);
    uint64_t n_bad = 0;
    {
        // Archive jobs store while other jobs mark their archives bad.
        std::lock_guard<std::mutex> lock(log_mutex);
        for (uint64_t i = 0; i < num_images; i++) n_bad += bad_files[i] ? 1 : 0;
    }
    if (n_bad > 0) log_message(LOG_DEBUG, "Found corrupted files!\n");
    return static_cast<int>(n_bad);
}

int save_features(const float* matrix, const std::vector<std::wstring>& names, uint64_t count,
                  const std::string& prefix, const std::vector<bool>& bad, bool is_test) {
    // Detector runs store no matrix, and 0 is returned without creating the file.
    if (is_yolo_model || is_ultraface_model) return 0;
    const int n_bad = count_bad_files();
    std::wstring path;
    work_dir_file_path(is_test, prefix, FILENAME_FEATURES, path);
    File f(open_file_for_write_w(path, true));
    if (!f) return 1;
    // io_buffer is declared after f and so is destroyed first, which is why every return after
    // setvbuf closes the file explicitly through finish_file.
    std::vector<char> io_buffer(kWriteBufferBytes);
    std::setvbuf(f.get(), io_buffer.data(), _IOFBF, io_buffer.size());

    const uint64_t m = rows_per_image();
    const uint64_t length = stored_row_length();
    uint64_t written = 0;
    bool ok = true;
    // Stops at the first short write.
    for (uint64_t r = 0; r < count * m && ok; r++) {
        const uint64_t image = r / m;
        if (is_bad(bad, image)) continue;
        // Offsets use r, so the matrix keeps a row slot for every image, bad ones included; bad
        // rows are just not stored.
        const float* row = matrix + r * length;
        float value = 0;
        // PCA output is not range-checked.
        if (run_pca == 0 && length > 0 && !row_in_range(row, length, value)) {
            log_message(LOG_FATAL, "Bad file %s was not skipped.\n", safe_convert(name_of(names, image)).c_str());
            // Passing true makes finish_file report only a close failure. The partial file stays
            // on disk and the call returns 1.
            finish_file(f, true, path);
            return 1;
        }
        ok = std::fwrite(row, sizeof(float), length, f.get()) == length;
        // Prints at most the first kVerboseRows stored rows.
        if (verbose && written < kVerboseRows) print_stored_row(row, image, length);
        written++;
    }
    if (!finish_file(f, ok, path)) return 1;
    uint64_t total = 0;
    {
        std::lock_guard<std::mutex> lock(feature_count_mutex);
        // Only rows on disk count: a run whose every image failed stores none.
        features_written_count += written;
        total = features_written_count;  // archive jobs store at the same time
    }
    log_message(LOG_DEBUG, "Wrote total of %d features %s, found %d bad images, total so far %llu, filename %s\n",
                static_cast<int>(written), prefix.c_str(), n_bad, static_cast<unsigned long long>(total),
                safe_convert(path).c_str());
    return 0;
}

int save_features_names(const std::vector<std::wstring>& names, uint64_t count, const std::string& prefix,
                        const std::vector<bool>& bad, bool is_test, const char* list_name) {
    // The list alone, under a name the caller chooses; no matrix is written.
    return write_features_list(names, count, prefix, bad, is_test, list_name);
}

int save_features_list(const float* matrix, const std::vector<std::wstring>& names, uint64_t count,
                       std::string prefix, const std::vector<bool>& bad, bool is_test) {
    const int ret = write_features_list(names, count, prefix, bad, is_test);
    if (ret != 0) return ret;
    // Stats-only runs keep the list but store no matrix.
    if (run_stats_only) return 0;
    // Detector runs write crops and hold no matrix.
    TL_CHECK_TEXT(matrix != nullptr || is_yolo_model || is_ultraface_model, "quad_array");
    return save_features(matrix, names, count, prefix, bad, is_test);
}

int save_metadata(const std::vector<std::wstring>& items, const std::string& prefix, const std::string& header,
                  bool is_test, const std::string& name, const std::vector<bool>* bad, bool raw) {
    std::wstring path;
    work_dir_file_path(is_test, prefix, name, path);
    File f(open_file_for_write_w(path, false));
    // The result is 0 in every case; a failed open writes nothing, and a failed write or close is
    // only reported by finish_file.
    if (!f) return 0;
    bool ok = write_text_line(f.get(), header);
    for (uint64_t i = 0; i < items.size(); i++) {
        if (bad && is_bad(*bad, i)) continue;
        // The index is the item's position in `items`, so skipped bad items leave gaps in the
        // indices. With raw the text goes out as given; otherwise it is output_filename'd and then
        // CSV-escaped.
        const std::wstring text = raw ? items[i] : csv_escape(output_filename(items[i]));
        ok = write_text_line(f.get(), std::to_string(i) + "," + safe_convert(text)) && ok;
    }
    log_message(LOG_DEBUG, "Saved metadata to file %s\n", safe_convert(path).c_str());
    finish_file(f, ok, path);
    return 0;
}

}  // namespace tarnlow
