// The one writer of image files (thumbnails, crops).
//
// Many workers write at once, and two of them may write the same path (an
// image listed twice): each file is encoded into a hidden name of its own in
// the target folder and then renamed over the target, so a reader sees the
// old file or the whole new one, never a half-written one.
#pragma once

#include <string>
#include <vector>

namespace cv {
class Mat;
}

namespace tarnlow {

// Writes `image` to `path` (format by the extension). A path of more than
// max_allowed_filename characters, or whose file name is longer than the
// file system allows, is written instead as a unique temporary name in
// `folder` (UTF-8). `written_name` receives the UTF-8 name actually written.
// `params` are the encoder's (cv::imwrite), none by default.
// 0 on success, -1 on failure (an empty image included).
int write_image(const cv::Mat& image, const std::wstring& path, std::string& written_name, const std::string& folder,
                const std::vector<int>& params = {});

// Encodes `image` to `path` and checks that a regular file is there
// afterwards. 0 or -1 (logged at level 3).
int save_image(const cv::Mat& image, const std::wstring& path, const std::vector<int>& params = {});

}  // namespace tarnlow
