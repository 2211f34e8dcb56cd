// OpenCV's image codecs (imdecode, imread, imwrite, imencode), loaded on their
// first use instead of with the library. Debian's libopencv_imgcodecs pulls in
// some 80 more shared libraries (GDAL, GDCM, Poppler, ...) whose loading was
// most of what starting a process with the library cost, also for a host that
// only asks for the version or searches vectors.
//
// Each function behaves as OpenCV's of the same name. When the codec library
// cannot be loaded, each throws std::runtime_error saying which library and
// why (callers already catch OpenCV's exceptions as std::exception).
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>  // the flag constants; the functions are not linked
#include <string>
#include <vector>

namespace tarnlow::codecs {

cv::Mat imdecode(cv::InputArray buf, int flags);
cv::Mat imdecode(cv::InputArray buf, int flags, cv::Mat* dst);
cv::Mat imread(const std::string& path, int flags = cv::IMREAD_COLOR);
bool imwrite(const std::string& path, cv::InputArray image, const std::vector<int>& params = {});
bool imencode(const std::string& ext, cv::InputArray image, std::vector<uchar>& buf,
              const std::vector<int>& params = {});

}  // namespace tarnlow::codecs
