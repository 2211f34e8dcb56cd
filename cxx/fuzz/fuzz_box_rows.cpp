// The box values of a list row: 4 or 8 values, plain or with the text
// recognition's label and confidence (the first byte chooses).
#include <string>

#include "core/crop_box.h"
#include "core/settings.h"
#include "features/file_list.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnlow;
    if (size < 1) return 0;
    set_defaults();
    quiet = 1;
    bounding_box = (data[0] & 2) ? "ocr" : "";
    crop_box box;
    parse_bbox_row(std::string(reinterpret_cast<const char*>(data + 1), size - 1), box, (data[0] & 1) ? 8 : 4);
    return 0;
}
