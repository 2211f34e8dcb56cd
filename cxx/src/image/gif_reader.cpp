#include "image/gif_reader.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace tarnlow {
namespace {

struct memory_source {
    const uint8_t* data;
    size_t size;
    size_t at;
};

// giflib's read callback: a short count at the end of the bytes is a
// truncated file to giflib.
int read_memory(GifFileType* gif, GifByteType* out, int wanted) {
    auto* source = static_cast<memory_source*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(wanted, 0)), source->size - source->at);
    std::memcpy(out, source->data + source->at, n);
    source->at += n;
    return static_cast<int>(n);
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};
using GifFile = std::unique_ptr<GifFileType, GifCloser>;

// 256 BGR entries: the colour table's, then the gray of each index, as
// Pillow's palette starts out before a GIF's table is put into it.
using bgr_palette = std::array<cv::Vec3b, 256>;

bgr_palette palette_of(const ColorMapObject* map) {
    bgr_palette palette;
    for (int i = 0; i < 256; ++i) palette[i] = cv::Vec3b(uint8_t(i), uint8_t(i), uint8_t(i));
    if (!map || !map->Colors) return palette;
    const int count = std::min(std::max(map->ColorCount, 0), 256);
    for (int i = 0; i < count; ++i) {
        const GifColorType& c = map->Colors[i];
        palette[i] = cv::Vec3b(c.Blue, c.Green, c.Red);
    }
    return palette;
}

// One extension: a graphic control extension whose packed byte has its
// lowest bit set names the transparent index (a later one wins, as in
// Pillow); the data blocks of every extension are skipped.
bool read_extension(GifFileType* gif, int& transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4 && (block[1] & 1)) transparent = block[4];
    while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
    return true;
}

// The frame's rows in the order the file holds them: interlaced frames store
// every 8th row from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
std::vector<int> row_order(int height, bool interlaced) {
    std::vector<int> rows;
    rows.reserve(static_cast<size_t>(height));
    if (!interlaced) {
        for (int y = 0; y < height; ++y) rows.push_back(y);
        return rows;
    }
    const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        for (int y = starts[pass]; y < height; y += steps[pass]) rows.push_back(y);
    }
    return rows;
}

gif_result decode_frame(GifFileType* gif, int transparent, uint64_t max_pixels, cv::Mat& image) {
    const GifImageDesc& frame = gif->Image;
    if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) return gif_result::unreadable;
    // Pillow widens the canvas to a frame that reaches past the screen.
    const uint64_t width = std::max<uint64_t>(uint64_t(gif->SWidth), uint64_t(frame.Left) + uint64_t(frame.Width));
    const uint64_t height = std::max<uint64_t>(uint64_t(gif->SHeight), uint64_t(frame.Top) + uint64_t(frame.Height));
    if (width * height > max_pixels) return gif_result::too_large;
    const bgr_palette palette = palette_of(frame.ColorMap ? frame.ColorMap : gif->SColorMap);
    image.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    image.setTo(palette[transparent >= 0 ? transparent : 0]);
    std::vector<GifPixelType> line(static_cast<size_t>(frame.Width));
    for (int y : row_order(frame.Height, frame.Interlace)) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return gif_result::unreadable;
        auto* row = image.ptr<cv::Vec3b>(frame.Top + y) + frame.Left;
        for (int x = 0; x < frame.Width; ++x) row[x] = palette[line[static_cast<size_t>(x)]];
    }
    return gif_result::decoded;
}

}  // namespace

bool is_gif(const uint8_t* data, size_t size) {
    return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

gif_result decode_gif(const uint8_t* data, size_t size, uint64_t max_pixels, cv::Mat& image) {
    image.release();
    memory_source source{data, size, 0};
    int error = 0;
    GifFile gif(DGifOpen(&source, read_memory, &error));
    if (!gif) return gif_result::unreadable;
    int transparent = -1;
    try {
        for (;;) {
            GifRecordType record = UNDEFINED_RECORD_TYPE;
            if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return gif_result::unreadable;
            if (record == EXTENSION_RECORD_TYPE) {
                if (!read_extension(gif.get(), transparent)) return gif_result::unreadable;
            } else if (record == IMAGE_DESC_RECORD_TYPE) {
                if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return gif_result::unreadable;
                const gif_result r = decode_frame(gif.get(), transparent, max_pixels, image);
                if (r != gif_result::decoded) image.release();
                return r;
            } else {
                return gif_result::unreadable;  // the trailer before any frame
            }
        }
    } catch (const std::bad_alloc&) {
        image.release();
        return gif_result::too_large;
    }
}

}  // namespace tarnlow
