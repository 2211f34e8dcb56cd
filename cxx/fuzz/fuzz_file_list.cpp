// The CSV list reader: the input is written to a list file and read back
// as a run's list (headers, quoting, boxes, NUL bytes, line ends).
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "core/settings.h"
#include "features/file_list.h"
#include "fuzz_target.h"

namespace {

const std::string& list_path() {
    static const std::string path = "/tmp/tarnlow_fuzz_list_" + std::to_string(::getpid()) + ".csv";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tarnlow;
    std::FILE* f = std::fopen(list_path().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    set_defaults();
    quiet = 1;
    work_dir = L"/tmp";
    std::vector<std::wstring> list;
    read_file_list(safe_reconvert(list_path()), list, "fuzz");
    return 0;
}
