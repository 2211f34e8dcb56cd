// Thumbnails: a small WebP copy of every image prepared for the model
// (save_thumbnails), listed in "thumbnails.csv", and the same sizing and
// naming for the thumbnails of crops.
//
// Thumbnails go to work_dir/thumbnails/<n>/, n = crop_counter / 10000, so a
// run without crops puts them all into "0". Called by many workers at once;
// folders and list rows are made under crop_list_mutex.
#pragma once

#include <cstdint>
#include <string>

namespace cv {
class Mat;
}

namespace tarnlow {

// work_dir/<name>/<crop_counter / 10000>, without a trailing "/". Run mode 3
// writes its test images' files into "test_<n>", so that they never replace
// a stored run's.
std::wstring numbered_folder(const std::wstring& name);

// work_dir/thumbnails/<crop_counter / 10000> (numbered_folder).
std::wstring thumbnails_folder();

// What an image's thumbnail is named after, below its numbered folder: the
// image's file name, with keep_thumbnail_hierarchy its folders below
// input_dir too; "" when it has no thumbnail (a path climbing out).
std::wstring thumbnail_name_key(const std::wstring& path);

// folder + "/thumbs_" + name, with ".webp" appended unless it ends so:
// a.jpg -> thumbs_a.jpg.webp, b.webp -> thumbs_b.webp.
std::wstring thumbnail_filename(const std::wstring& name, const std::wstring& folder);

// The thumbnail of a whole image (before resizing) with its row in
// "thumbnails.csv". `path` is the image's path as listed, `offset` its index.
// 0, or non-zero when the image must fail (nothing is listed then).
int save_thumbnail(const std::wstring& path, const cv::Mat& image, uint64_t offset);

// The thumbnail of a crop, written to `file_path` in `folder` (created when
// missing). `written_name` receives the UTF-8 name written. 0 or non-zero.
int make_thumbnail(const cv::Mat& crop, const std::wstring& folder, const std::wstring& file_path,
                   std::string& written_name);

// ensure_output_dir under crop_list_mutex: the folders of thumbnails and
// crops are made one worker at a time.
int ensure_output_dir_locked(const std::wstring& folder);

// One "thumbnails.csv" row: index, source path, thumbnail path (quoted when
// needed). 0, or 1 (assertion "fthumbnails") when the list is not open.
int save_thumbnail_list_line(const std::wstring& source, const std::wstring& thumbnail, uint64_t index);

}  // namespace tarnlow
