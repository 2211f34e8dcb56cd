// The header readers that measure an image before any decoder sees it, and
// the count of a JPEG's scans: both read untrusted bytes of any length.
#include "fuzz_target.h"
#include "image/image_header.h"
#include "image/jpeg_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnlow;
    declared_size declared;
    if (read_declared_size(data, size, declared) && (declared.samples < 4 || declared.bytes_per_sample < 1)) {
        __builtin_trap();
    }
    if (count_jpeg_scans(data, size, 500) > 501) __builtin_trap();
    return 0;
}
