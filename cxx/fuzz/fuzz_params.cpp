// The parameter strings: kelp_param (run settings), nnf_param (index keys)
// and the global bounding box.
#include <string>
#include <vector>

#include "core/parser.h"
#include "core/settings.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnlow;
    const std::string text(reinterpret_cast<const char*>(data), size);
    set_defaults();
    quiet = 1;
    parse_params(text);
    set_defaults();
    quiet = 1;
    std::vector<nn_param_entry> entries;
    if (split_params(text.c_str(), entries) == 0) validate_nnf_params(entries);
    parse_bounding_box_param(text);
    return 0;
}
