#include "platform/pillow_resize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/resample_rows.h"

namespace tarnlow {
namespace {

constexpr double kBicubicSupport = 2.0;

// Both pieces computed and one picked: the same doubles as Pillow's
// branches, without a mispredicted branch per tap.
double bicubic_filter(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    const double near = ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
    const double far = (((x - 5) * x + 8) * x - 4) * a;
    return x < 1.0 ? near : x < 2.0 ? far : 0.0;
}

// The filter taps of one axis: output index i reads count[i] source samples
// starting at first[i], weighted by weights[i * ksize + j].
template <typename Weight>
struct AxisKernel {
    int ksize = 0;
    std::vector<int> first;
    std::vector<int> count;
    std::vector<Weight> weights;  // out_size * ksize, zero past count[i]
};

// Pillow's precompute_coeffs, expression for expression: the rounding of
// every bound and weight decides which byte comes out.
AxisKernel<double> bicubic_kernel(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double filterscale = std::max(scale, 1.0);
    const double support = kBicubicSupport * filterscale;
    const double ss = 1.0 / filterscale;

    AxisKernel<double> kernel;
    kernel.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
    kernel.first.resize(out_size);
    kernel.count.resize(out_size);
    kernel.weights.assign(static_cast<size_t>(out_size) * kernel.ksize, 0.0);
    for (int xx = 0; xx < out_size; ++xx) {
        const double center = (xx + 0.5) * scale;
        const int xmin = std::max(0, static_cast<int>(center - support + 0.5));
        const int xmax = std::min(in_size, static_cast<int>(center + support + 0.5)) - xmin;
        double* k = &kernel.weights[static_cast<size_t>(xx) * kernel.ksize];
        double ww = 0.0;
        for (int x = 0; x < xmax; ++x) {
            const double w = bicubic_filter((x + xmin - center + 0.5) * ss);
            k[x] = w;
            ww += w;
        }
        if (ww != 0.0) {
            for (int x = 0; x < xmax; ++x) {
                k[x] /= ww;
            }
        }
        kernel.first[xx] = xmin;
        kernel.count[xx] = xmax;
    }
    return kernel;
}

// Weights rounded half away from zero to kPillowPrecisionBits fraction bits.
AxisKernel<int32_t> to_fixed_point(const AxisKernel<double>& kernel) {
    AxisKernel<int32_t> fixed;
    fixed.ksize = kernel.ksize;
    fixed.first = kernel.first;
    fixed.count = kernel.count;
    fixed.weights.resize(kernel.weights.size());
    for (size_t i = 0; i < kernel.weights.size(); ++i) {
        const double w = kernel.weights[i] * (1 << kPillowPrecisionBits);
        fixed.weights[i] = static_cast<int32_t>(w < 0 ? w - 0.5 : w + 0.5);
    }
    return fixed;
}

// 8-bit images use fixed-point weights, float images double weights.
template <typename Pixel>
struct Weights;
template <>
struct Weights<uint8_t> {
    using Type = int32_t;
    static AxisKernel<Type> make(int in_size, int out_size) {
        return to_fixed_point(bicubic_kernel(in_size, out_size));
    }
};
template <>
struct Weights<float> {
    using Type = double;
    static AxisKernel<Type> make(int in_size, int out_size) { return bicubic_kernel(in_size, out_size); }
};

template <typename Pixel>
using KernelFor = AxisKernel<typename Weights<Pixel>::Type>;

// Resizes src to dst.rows; kernel row r is src row r - row_shift.
template <typename Pixel>
void resample_vertical(const cv::Mat& src, int row_shift, cv::Mat& dst, const KernelFor<Pixel>& kernel,
                       RowCode code) {
    const size_t n = static_cast<size_t>(dst.cols) * dst.channels();
    std::vector<const Pixel*> rows(kernel.ksize);
    for (int y = 0; y < dst.rows; ++y) {
        const int count = kernel.count[y];
        for (int j = 0; j < count; ++j) {
            rows[j] = src.ptr<Pixel>(kernel.first[y] - row_shift + j);
        }
        const auto* weights = &kernel.weights[static_cast<size_t>(y) * kernel.ksize];
        sum_rows(rows.data(), weights, count, n, dst.ptr<Pixel>(y), code);
    }
}

// Resizes the rows [row_first, row_first + dst.rows) of src to dst.cols.
// Strips of kStrip rows are transposed so that the taps run down contiguous
// rows as in the vertical pass; the result is transposed back into dst.
template <typename Pixel>
void resample_horizontal_by_strips(const cv::Mat& src, int row_first, cv::Mat& dst, const KernelFor<Pixel>& kernel,
                                   RowCode code) {
    constexpr int kStrip = 32;
    cv::Mat strip;    // src.cols x rows of the strip
    cv::Mat resized;  // dst.cols x rows of the strip
    for (int y = 0; y < dst.rows; y += kStrip) {
        const int rows = std::min(kStrip, dst.rows - y);
        cv::transpose(src.rowRange(row_first + y, row_first + y + rows), strip);
        resized.create(dst.cols, rows, dst.type());
        resample_vertical<Pixel>(strip, 0, resized, kernel, code);
        cv::Mat target = dst.rowRange(y, y + rows);
        cv::transpose(resized, target);
    }
}

template <typename Pixel>
void resample_horizontal(const cv::Mat& src, int row_first, cv::Mat& dst, const KernelFor<Pixel>& kernel,
                         RowCode code) {
    resample_horizontal_by_strips<Pixel>(src, row_first, dst, kernel, code);
}

// 8-bit colour rows go through the row resampler's vector forms; one-channel
// rows (whose strips transpose fast) and the portable code keep the
// transposing strips.
template <>
void resample_horizontal<uint8_t>(const cv::Mat& src, int row_first, cv::Mat& dst, const KernelFor<uint8_t>& kernel,
                                  RowCode code) {
    if (usable_row_code(code) == RowCode::portable || src.channels() == 1) {
        resample_horizontal_by_strips<uint8_t>(src, row_first, dst, kernel, code);
        return;
    }
    const RowResampler8 rows(kernel.first, kernel.count, kernel.weights, kernel.ksize, src.cols, src.channels(),
                             code);
    rows.run(src.ptr<uint8_t>(row_first), src.step, dst.rows, dst.ptr<uint8_t>(), dst.step);
}

// Both passes of an 8-bit colour image with row resamplers that write their
// output transposed: the horizontal pass fills the intermediate's columns,
// and the vertical pass, reading those as rows, writes dst's columns back as
// rows. Nothing is copied between the passes, and the sums are the passes'
// own. False, with dst untouched, where a pass would not run its AVX-512
// form (which alone writes columns as it sums).
bool resize_by_columns(const cv::Mat& src, int row_first, int row_end, const KernelFor<uint8_t>& horizontal,
                       KernelFor<uint8_t> vertical, cv::Mat& dst) {
    const int channels = src.channels();
    const RowResampler8 across(horizontal.first, horizontal.count, horizontal.weights, horizontal.ksize, src.cols,
                               channels, RowCode::avx512);
    for (int& first : vertical.first) {
        first -= row_first;
    }
    const int rows = row_end - row_first;
    const RowResampler8 down(vertical.first, vertical.count, vertical.weights, vertical.ksize, rows, channels,
                             RowCode::avx512);
    if (across.code() != RowCode::avx512 || down.code() != RowCode::avx512) {
        return false;
    }
    cv::Mat columns(dst.cols, rows, src.type());
    across.run_transposed(src.ptr<uint8_t>(row_first), src.step, rows, columns.ptr<uint8_t>(), columns.step);
    down.run_transposed(columns.ptr<uint8_t>(), columns.step, dst.cols, dst.ptr<uint8_t>(), dst.step);
    return true;
}

// Pillow's two passes: horizontal first, over only the rows the vertical pass
// reads, with the intermediate stored at the output depth; each pass only when
// its axis changes size.
template <typename Pixel>
cv::Mat resize_bicubic(const cv::Mat& src, const cv::Size& out_size, RowCode code) {
    const bool need_horizontal = out_size.width != src.cols;
    const bool need_vertical = out_size.height != src.rows;
    KernelFor<Pixel> vertical;
    int row_first = 0;
    int row_end = src.rows;
    if (need_vertical) {
        vertical = Weights<Pixel>::make(src.rows, out_size.height);
        row_first = vertical.first.front();
        row_end = vertical.first.back() + vertical.count.back();
    }
    if (!need_horizontal) {
        cv::Mat dst(out_size, src.type());
        resample_vertical<Pixel>(src, 0, dst, vertical, code);
        return dst;
    }
    const KernelFor<Pixel> horizontal = Weights<Pixel>::make(src.cols, out_size.width);
    if constexpr (std::is_same_v<Pixel, uint8_t>) {
        if (need_vertical && src.channels() > 1 && usable_row_code(code) == RowCode::avx512) {
            cv::Mat dst(out_size, src.type());
            if (resize_by_columns(src, row_first, row_end, horizontal, vertical, dst)) {
                return dst;
            }
        }
    }
    cv::Mat rows(row_end - row_first, out_size.width, src.type());
    resample_horizontal<Pixel>(src, row_first, rows, horizontal, code);
    if (!need_vertical) {
        return rows;
    }
    cv::Mat dst(out_size, src.type());
    resample_vertical<Pixel>(rows, row_first, dst, vertical, code);
    return dst;
}

// Pillow's ImagingScaleAffine: the position advances by repeated addition,
// so the indices can differ from floor((i + 0.5) * scale).
std::vector<int> nearest_index(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    std::vector<int> index(out_size);
    double pos = scale * 0.5;
    for (int i = 0; i < out_size; ++i) {
        index[i] = std::min(static_cast<int>(pos), in_size - 1);
        pos += scale;
    }
    return index;
}

// A just-decoded photo has mostly left the cache; the source row this many
// output rows ahead is fetched while the current one is copied (on a
// 640 x 480 JPEG this cut the NEAREST resize from 0.085 to 0.03 ms).
constexpr int kPrefetchRows = 4;

// Asks for the cache lines of bytes [begin, end) of the source row that
// output row y + kPrefetchRows reads.
void prefetch_ahead(const cv::Mat& src, const std::vector<int>& ys, int y, size_t begin, size_t end) {
    const size_t ahead = static_cast<size_t>(y) + kPrefetchRows;
    if (ahead >= ys.size()) return;
    const unsigned char* row = src.ptr(ys[ahead]);
    for (size_t b = begin; b < end; b += 64) __builtin_prefetch(row + b);
}

template <size_t N>
struct PixelBytes {
    unsigned char b[N];
};

template <size_t N>
void copy_nearest(const cv::Mat& src, cv::Mat& dst, const std::vector<int>& xs, const std::vector<int>& ys) {
    using Pixel = PixelBytes<N>;
    const size_t begin = N * static_cast<size_t>(xs.front()), end = N * static_cast<size_t>(xs.back()) + N;
    for (int y = 0; y < dst.rows; ++y) {
        prefetch_ahead(src, ys, y, begin, end);
        const Pixel* in = reinterpret_cast<const Pixel*>(src.ptr(ys[y]));
        Pixel* out = reinterpret_cast<Pixel*>(dst.ptr(y));
        for (int x = 0; x < dst.cols; ++x) {
            out[x] = in[xs[x]];
        }
    }
}

// Three-byte pixels move as one 4-byte load and store each, from byte
// offsets computed once: the fourth byte written is the next pixel's, which
// is written after it. The pixels that would read or write past a row's
// end (the last one of each row, and those taken from the source's last
// column) move as 3 bytes.
void copy_nearest_3(const cv::Mat& src, cv::Mat& dst, const std::vector<int>& xs, const std::vector<int>& ys) {
    const int width = dst.cols;
    std::vector<size_t> from(static_cast<size_t>(width));
    int fast = 0;  // xs does not decrease: the pixels before `fast` are safe for 4 bytes
    for (int x = 0; x < width; ++x) {
        from[static_cast<size_t>(x)] = 3 * static_cast<size_t>(xs[static_cast<size_t>(x)]);
        if (x < width - 1 && xs[static_cast<size_t>(x)] < src.cols - 1) fast = x + 1;
    }
    const size_t begin = from.front(), end = from.back() + 3;
    for (int y = 0; y < dst.rows; ++y) {
        prefetch_ahead(src, ys, y, begin, end);
        const unsigned char* in = src.ptr(ys[static_cast<size_t>(y)]);
        unsigned char* out = dst.ptr(y);
        for (int x = 0; x < fast; ++x) {
            uint32_t pixel;
            std::memcpy(&pixel, in + from[static_cast<size_t>(x)], 4);
            std::memcpy(out + 3 * static_cast<size_t>(x), &pixel, 4);
        }
        for (int x = fast; x < width; ++x) {
            std::memcpy(out + 3 * static_cast<size_t>(x), in + from[static_cast<size_t>(x)], 3);
        }
    }
}

cv::Mat resize_nearest(const cv::Mat& src, const cv::Size& out_size) {
    const auto xs = nearest_index(src.cols, out_size.width);
    const auto ys = nearest_index(src.rows, out_size.height);
    cv::Mat dst(out_size, src.type());
    switch (src.elemSize()) {
        case 1: copy_nearest<1>(src, dst, xs, ys); break;
        case 3: copy_nearest_3(src, dst, xs, ys); break;
        case 4: copy_nearest<4>(src, dst, xs, ys); break;
        case 12: copy_nearest<12>(src, dst, xs, ys); break;
        default: copy_nearest<16>(src, dst, xs, ys); break;
    }
    return dst;
}

void check_arguments(const cv::Mat& src, const cv::Size& out_size, int filter) {
    if (filter != PillowResize::INTERPOLATION_NEAREST && filter != PillowResize::INTERPOLATION_BICUBIC) {
        throw std::invalid_argument("PillowResize: filter " + std::to_string(filter) +
                                    " is not supported (NEAREST 0 and BICUBIC 3 are)");
    }
    if (out_size.width < 1 || out_size.height < 1) {
        throw std::invalid_argument("PillowResize: target size " + std::to_string(out_size.width) + " x " +
                                    std::to_string(out_size.height) + " must be at least 1 x 1");
    }
    if (src.empty() || src.dims != 2) {
        throw std::invalid_argument("PillowResize: the source image is empty");
    }
    const int channels = src.channels();
    if ((src.depth() != CV_8U && src.depth() != CV_32F) || (channels != 1 && channels != 3 && channels != 4)) {
        throw std::invalid_argument("PillowResize: unsupported image type " + cv::typeToString(src.type()) +
                                    " (8-bit or float with 1, 3 or 4 channels)");
    }
}

}  // namespace

cv::Mat PillowResize::resize(const cv::Mat& src, const cv::Size& out_size, int filter, Code code) {
    check_arguments(src, out_size, filter);
    if (out_size == src.size()) {
        return src.clone();
    }
    if (filter == INTERPOLATION_NEAREST) {
        return resize_nearest(src, out_size);
    }
    const RowCode forms = code == Code::best ? RowCode::avx512 : code == Code::avx2 ? RowCode::avx2 : RowCode::portable;
    if (src.depth() == CV_8U) {
        return resize_bicubic<uint8_t>(src, out_size, forms);
    }
    return resize_bicubic<float>(src, out_size, forms);
}

}  // namespace tarnlow
