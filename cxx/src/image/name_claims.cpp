#include "image/name_claims.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/paths.h"
#include "core/settings.h"
#include "image/crop_writer.h"
#include "image/thumbnails.h"

namespace tarnlow {
namespace {

// The images that must add a suffix: written before the pool starts, read
// by its workers.
std::unordered_set<std::wstring> suffixed_thumbnails;
std::unordered_set<std::wstring> suffixed_crops;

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

std::wstring suffix_in(const std::unordered_set<std::wstring>& suffixed, const std::wstring& image) {
    return suffixed.count(image) ? path_hash_suffix(image) : std::wstring();
}

}  // namespace

void claim_output_names(const std::vector<std::wstring>& images, size_t start) {
    suffixed_thumbnails.clear();
    suffixed_crops.clear();
    if (save_thumbnails) suffixed_thumbnails = later_holders(images, start, thumbnail_name_key);
    if (save_crops) {
        suffixed_crops = later_holders(images, start, [](const std::wstring& image) {
            return flatten_path_for_crop_name(image, std::wstring());
        });
    }
}

std::wstring thumbnail_name_suffix(const std::wstring& image) { return suffix_in(suffixed_thumbnails, image); }

std::wstring crop_name_suffix(const std::wstring& image) { return suffix_in(suffixed_crops, image); }

}  // namespace tarnlow
