#include "image/name_claims.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/paths.h"
#include "core/settings.h"
#include "image/crop_writer.h"
#include "image/thumbnails.h"

namespace tarnlow {
namespace {

using key_function = std::function<std::wstring(const std::wstring&)>;

// The images whose key (an empty key takes part in nothing) an image
// earlier in the list, with another path, has already. Sorting hashes keeps
// the memory to two words per image, a million-image run included.
std::unordered_set<std::wstring> later_holders(const std::vector<std::wstring>& images, size_t start,
                                               const key_function& key_of) {
    std::vector<std::pair<size_t, size_t>> keyed;  // (hash of the key, list position)
    keyed.reserve(images.size() - std::min(start, images.size()));
    for (size_t i = start; i < images.size(); ++i) {
        const std::wstring key = key_of(images[i]);
        if (!key.empty()) keyed.emplace_back(std::hash<std::wstring>{}(key), i);
    }
    std::sort(keyed.begin(), keyed.end());
    std::unordered_set<std::wstring> later;
    for (size_t a = 0; a < keyed.size();) {
        size_t b = a + 1;
        while (b < keyed.size() && keyed[b].first == keyed[a].first) ++b;
        std::unordered_map<std::wstring, const std::wstring*> first;  // key -> first image, in list order
        for (size_t c = a; b - a > 1 && c < b; ++c) {
            const std::wstring& image = images[keyed[c].second];
            const auto claimed = first.emplace(key_of(image), &image);
            if (!claimed.second && *claimed.first->second != image) later.insert(image);
        }
        a = b;
    }
    return later;
}

// The claims of one kind of output file.
struct claim_table {
    std::unordered_set<std::wstring> later_listed;  // listed images that add a suffix
    // Hash of a name claimed by an extracted file -> hash of its claimant's
    // identity: two words per file, a million-member archive included.
    std::unordered_map<size_t, size_t> extracted;
};

struct run_claims {
    std::mutex mutex;
    claim_table thumbnails, crops;
    std::unordered_map<std::wstring, std::wstring> folders;  // extraction folder -> its input
};

run_claims& claims() {
    static run_claims c;
    return c;
}

// input + "/" + the path below its folder, for a file extracted from an
// archive or video; false for any other image. Under the claims' mutex.
bool extracted_identity(const run_claims& c, const std::wstring& image, std::wstring& identity) {
    if (c.folders.empty()) return false;
    for (size_t slash = image.rfind(L'/'); slash != std::wstring::npos && slash > 0;
         slash = image.rfind(L'/', slash - 1)) {
        const auto found = c.folders.find(image.substr(0, slash));
        if (found == c.folders.end()) continue;
        identity = found->second + image.substr(slash);
        return true;
    }
    return false;
}

std::wstring claim(claim_table run_claims::*table, const std::wstring& key, const std::wstring& image) {
    if (key.empty()) return std::wstring();
    run_claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    claim_table& t = c.*table;
    std::wstring identity;
    if (!extracted_identity(c, image, identity)) {
        return t.later_listed.count(image) ? path_hash_suffix(image) : std::wstring();
    }
    const size_t mine = std::hash<std::wstring>{}(identity);
    const auto claimed = t.extracted.emplace(std::hash<std::wstring>{}(key), mine);
    if (claimed.second || claimed.first->second == mine) return std::wstring();
    return path_hash_suffix(identity);
}

std::wstring crop_name_key(const std::wstring& image) { return flatten_path_for_crop_name(image, std::wstring()); }

}  // namespace

void claim_output_names(const std::vector<std::wstring>& images, size_t start) {
    run_claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.thumbnails = claim_table{};
    c.crops = claim_table{};
    c.folders.clear();
    if (save_thumbnails) c.thumbnails.later_listed = later_holders(images, start, thumbnail_name_key);
    if (save_crops) c.crops.later_listed = later_holders(images, start, crop_name_key);
}

void note_extraction_folder(const std::wstring& folder, const std::wstring& input) {
    run_claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.folders[folder] = input;
}

std::wstring claim_thumbnail_name(const std::wstring& image) {
    return claim(&run_claims::thumbnails, thumbnail_name_key(image), image);
}

std::wstring claim_crop_name(const std::wstring& image) { return claim(&run_claims::crops, crop_name_key(image), image); }

}  // namespace tarnlow
