// The test binary is not linked with libopencv_imgcodecs, whose loading (with
// GDAL, GDCM and some 80 more libraries) every test process would pay at its
// start. The tests' own calls of OpenCV's codecs land here and go through the
// library's loader, which loads the codecs in the processes that use them.
#include <opencv2/imgcodecs.hpp>

#include "platform/image_codecs.h"

namespace cv {

Mat imdecode(InputArray buf, int flags) { return tarnlow::codecs::imdecode(buf, flags); }

Mat imdecode(InputArray buf, int flags, Mat* dst) { return tarnlow::codecs::imdecode(buf, flags, dst); }

Mat imread(const String& filename, int flags) { return tarnlow::codecs::imread(filename, flags); }

bool imwrite(const String& filename, InputArray img, const std::vector<int>& params) {
    return tarnlow::codecs::imwrite(filename, img, params);
}

bool imencode(const String& ext, InputArray img, std::vector<uchar>& buf, const std::vector<int>& params) {
    return tarnlow::codecs::imencode(ext, img, buf, params);
}

}  // namespace cv
