// A bounded random driver for the fuzz targets where clang's libFuzzer is
// missing: mutates the seed files of a folder (byte flips, insertions of
// bytes and of tokens the parsers care about, deletions, splices) and calls
// the target until the time is up. A crash or a hang of the target ends the
// process like it would under libFuzzer; the input is saved first.
//
//   fuzz_<target> SECONDS SEED_FOLDER
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_target.h"

namespace {

// "" stands for a NUL byte.
const char* const kTokens[] = {"=",  ",",     "|",   "\"",   "\n",   "\r",    "",
                               "-1", "1e39",  "nan", "inf",  "0",    "65536", "2147483647",
                               "x",  "_",     "HNSW", "IVF", "PQ",   "OPQ",   "NSG",
                               "SQ8", "Flat", "filename", "col_x", "width=", "index,filename"};

std::vector<std::string> read_seeds(const std::string& folder) {
    std::vector<std::string> seeds;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(folder + "/" + e->d_name, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            seeds.push_back(text.str());
        }
        ::closedir(dir);
    }
    if (seeds.empty()) seeds.emplace_back();
    return seeds;
}

std::string mutate(std::string s, std::mt19937_64& rng) {
    const int steps = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < steps; i++) {
        const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 5) {
            case 0:
                if (at < s.size()) s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8)));
                break;
            case 1:
                s.insert(at, 1, static_cast<char>(rng() % 256));
                break;
            case 2: {
                const char* token = kTokens[rng() % (sizeof kTokens / sizeof kTokens[0])];
                s.insert(at, token[0] == '\0' ? std::string(1, '\0') : std::string(token));
                break;
            }
            case 3:
                if (at < s.size()) s.erase(at, 1 + rng() % 4);
                break;
            default:
                if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 8));
                break;
        }
    }
    return s.size() > 4096 ? s.substr(0, 4096) : s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SECONDS SEED_FOLDER\n", argv[0]);
        return 2;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    const std::vector<std::string> seeds = read_seeds(argv[2]);
    std::mt19937_64 rng(std::random_device{}());
    const std::string crash_file = "crash-" + std::to_string(::getpid());
    unsigned long long runs = 0;
    while (std::chrono::steady_clock::now() < end) {
        const std::string input = mutate(seeds[rng() % seeds.size()], rng);
        {
            std::ofstream out(crash_file, std::ios::binary | std::ios::trunc);  // kept only if the target dies
            out << input;
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        runs++;
    }
    std::remove(crash_file.c_str());
    std::fprintf(stderr, "%llu inputs, no crash\n", runs);
    return 0;
}
