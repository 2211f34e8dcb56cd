/*
 * Makes and names thumbnails for whole images and for crops. save_thumbnail shrinks an oversized
 * image with thumbnail_image and builds the target folder from thumbnails_folder, plus the image's
 * subfolder when the hierarchy is kept. It creates the folder under crop_list_mutex, claims a free
 * name, encodes WebP with write_image and appends the image's row to "thumbnails.csv".
 * make_thumbnail does the same sizing and writing for a crop, but the caller supplies the file
 * path and no name is claimed or listed. Folder creation and list rows share crop_list_mutex with
 * the other writers.
 */
#include "image/thumbnails.h"

#include <filesystem>
#include <mutex>
#include <opencv2/core.hpp>
#include "platform/image_codecs.h"
#include <vector>

#include "core/check.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/run_commit.h"
#include "core/settings.h"
#include "image/image_to_blob.h"
#include "image/image_writer.h"
#include "image/name_claims.h"
#include "platform/text_file.h"

namespace tarnlow {
namespace {

// Thumbnails are previews: lossy WebP at libwebp's own default quality.
// OpenCV's default, lossless, takes some twenty times as long to encode.
const std::vector<int> kThumbnailEncoding = {cv::IMWRITE_WEBP_QUALITY, 75};

// Images larger than the thumbnail size are letterboxed into it; smaller
// ones are kept as they are (neither enlarged nor padded).
int thumbnail_image(const cv::Mat& src, cv::Mat& dst, const std::wstring& path) {
    // Either side being too large is enough; an image exactly the thumbnail size passes through
    // unchanged.
    if (src.rows > thumbnail_height || src.cols > thumbnail_width) {
        return letterbox_resize(src, dst, path, thumbnail_width, thumbnail_height);
    }
    // No copy is made: dst shares src's pixels, so the source itself is encoded.
    dst = src;
    return 0;
}

// `path` without the leading characters it shares with input_dir + "/".
std::wstring relative_to_input(const std::wstring& path) {
    // Matches character by character, not by path component: with input_dir "/data/in",
    // "/data/in/x/a.jpg" gives "x/a.jpg", and "/other/a.jpg" shares only "/" and gives
    // "other/a.jpg".
    const std::wstring prefix = input_dir + L"/";
    size_t common = 0;
    while (common < prefix.size() && common < path.size() && prefix[common] == path[common]) ++common;
    return path.substr(common);
}

// The image's relative folder for keep_thumbnail_hierarchy, normalised:
// "" when there is none. False when it climbs out of the thumbnails folder
// (a listed path holding ".."), which would write outside work_dir.
bool hierarchy_subfolder(const std::wstring& relative, std::wstring& sub) {
    sub.clear();
    const auto slash = relative.rfind(L'/');
    // A file directly below input_dir has no subfolder.
    if (slash == std::wstring::npos) return true;
    std::string folder = safe_convert(relative.substr(0, slash));
    folder.erase(0, folder.find_first_not_of('/'));  // appended below the numbered folder
    const std::filesystem::path normal = std::filesystem::path(folder).lexically_normal();
    // After normalising, "a/../../b" becomes "../b" and is refused, while "a/../b" becomes "b" and
    // is accepted.
    if (!normal.empty() && *normal.begin() == "..") return false;
    std::string text = normal.generic_string();
    while (!text.empty() && text.back() == '/') text.pop_back();
    if (text != ".") sub = safe_reconvert(text);
    return true;
}

}  // namespace

int ensure_output_dir_locked(const std::wstring& folder) {
    // The lock covers only the folder creation, so two workers never create the same folders at
    // once.
    std::lock_guard<std::mutex> lock(crop_list_mutex);
    return ensure_output_dir(staged_image_path(folder));
}

std::wstring numbered_folder(const std::wstring& name) {
    // Integer division groups the crops by ten thousand: a counter of 23456 gives folder 2.
    const int32_t n = crop_counter.load(std::memory_order_relaxed) / 10000;
    const std::wstring side = run_mode == RUN_NNF_SEARCH_IMAGE_DIR ? L"test_" : L"";
    return path_join(path_join(work_dir, name), side + std::to_wstring(n));
}

std::wstring thumbnails_folder() { return numbered_folder(THUMBNAILS_DIR_NAME); }

std::wstring thumbnail_name_key(const std::wstring& path) {
    const std::wstring relative = relative_to_input(path);
    // Without the hierarchy only the file name counts, so images in different folders with the
    // same name share a key.
    if (!keep_thumbnail_hierarchy) return basename_w(relative);
    std::wstring sub;
    // The empty key matches the case that save_thumbnail refuses to write.
    return hierarchy_subfolder(relative, sub) ? path_join(sub, basename_w(relative)) : std::wstring();
}

std::wstring thumbnail_filename(const std::wstring& name, const std::wstring& folder) {
    std::wstring out = folder;
    // A slash is added only when one is missing; an empty folder gives "/thumbs_<name>".
    if (out.empty() || out.back() != L'/') out += L'/';
    out += L"thumbs_" + name;
    if (!ends_with(out, std::wstring(L".webp"))) out += L".webp";
    return out;
}

int save_thumbnail(const std::wstring& path, const cv::Mat& image, uint64_t offset) {
    cv::Mat thumb;
    int rc = thumbnail_image(image, thumb, path);
    if (rc != 0) return rc;
    // Read once, so that the folder and the base passed to write_image come from the same
    // crop_counter value.
    const std::wstring numbered = thumbnails_folder();
    const std::wstring relative = relative_to_input(path);
    std::wstring folder = numbered;
    if (keep_thumbnail_hierarchy) {
        std::wstring sub;
        if (!hierarchy_subfolder(relative, sub)) {
            log_message(LOG_ERROR, "Refusing to write the thumbnail of %s outside the work folder %s\n",
                        safe_convert(path).c_str(), safe_convert(work_dir).c_str());
            return 1;
        }
        folder = path_join(folder, sub);
    }
    // The folder must exist before names in it are claimed and written.
    if ((rc = ensure_output_dir_locked(folder)) != 0) return rc;
    const std::wstring name = basename_w(relative);
    std::wstring suffix;
    // claim_thumbnail_name tries suffixes through the lambda, which maps each one to the file it
    // would produce in this folder, and returns the suffix it picked.
    const bool claimed = claim_thumbnail_name(
        path, [&](const std::wstring& s) { return std::vector<std::wstring>{thumbnail_filename(name + s, folder)}; },
        suffix);
    if (!claimed) {
        log_message(LOG_ERROR, "Failed to name the thumbnail of %s: every name tried is one the folder keeps\n",
                    safe_convert(path).c_str());
        return 1;
    }
    // Rebuilt from the chosen suffix with the same rule the lambda used, so it is the name that
    // was claimed.
    const std::wstring file = thumbnail_filename(name + suffix, folder);
    log_message(LOG_DEBUG, "Saving thumbnail image to %s\n", safe_convert(file).c_str());
    std::string written;
    if ((rc = write_image(thumb, file, written, safe_convert(numbered), kThumbnailEncoding)) != 0) return rc;
    // The list records the name that write_image reports in `written`, not `file`, and uses
    // `offset` as the row index.
    return save_thumbnail_list_line(path, safe_reconvert(written), offset);
}

int make_thumbnail(const cv::Mat& crop, const std::wstring& folder, const std::wstring& file_path,
                   std::string& written_name) {
    cv::Mat thumb;
    int rc = thumbnail_image(crop, thumb, file_path);
    if (rc != 0) return rc;
    if ((rc = ensure_output_dir_locked(folder)) != 0) return rc;
    // Unlike save_thumbnail, no name is claimed and no list row is written.
    return write_image(thumb, file_path, written_name, safe_convert(folder), kThumbnailEncoding);
}

int save_thumbnail_list_line(const std::wstring& source, const std::wstring& thumbnail, uint64_t index) {
    TL_CHECK_TEXT(fthumbnails, "fthumbnails");
    // The row is built outside the lock; only the write is serialised, so rows from different
    // workers never interleave.
    const std::string row = std::to_string(index) + "," + csv_quote_field(safe_convert(source)) + "," +
                            csv_quote_field(safe_convert(thumbnail));
    std::lock_guard<std::mutex> lock(crop_list_mutex);
    if (!write_text_line(fthumbnails, row)) {
        log_message(LOG_ERROR, "Failed to write the thumbnail row of %s\n", safe_convert(source).c_str());
        return 1;
    }
    return 0;
}

}  // namespace tarnlow
