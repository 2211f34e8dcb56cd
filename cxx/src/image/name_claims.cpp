#include "image/name_claims.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/input_rows.h"
#include "core/paths.h"
#include "core/settings.h"
#include "image/crop_writer.h"
#include "image/thumbnails.h"
#include "platform/csv.h"
#include "platform/text_file.h"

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
    // Hashes of the files kept rows name, as paths below the work folder
    // ("thumbnails/0/thumbs_a.jpg.webp"), sorted.
    std::vector<size_t> kept;
};

// Names tried for one image before it goes without its file.
constexpr int kMaxNamesTried = 16;

size_t path_key(std::string_view relative) { return std::hash<std::string_view>{}(relative); }

// The paths below a work folder that a list's field may name: the field
// without the work folder, and the field from each "thumbnails/" or
// "crops/" it holds on (a copied or moved folder's rows name the folder
// they were written in). Extra keys only ever make a name take a suffix.
void add_kept_keys(std::string_view field, std::string_view work, std::vector<size_t>& kept) {
    static const std::string_view tops[] = {"thumbnails/", "crops/"};
    auto add_from = [&](size_t at) {
        const std::string_view rest = field.substr(at);
        for (std::string_view top : tops) {
            if (rest.substr(0, top.size()) == top) kept.push_back(path_key(rest));
        }
    };
    if (!work.empty() && field.size() > work.size() && field.substr(0, work.size()) == work &&
        field[work.size()] == '/') {
        add_from(work.size() + 1);
    }
    add_from(0);
    for (size_t at = field.find('/'); at != std::string_view::npos; at = field.find('/', at + 1)) add_from(at + 1);
}

// Whether a kept row names one of `files`. Under the claims' mutex.
bool names_kept_file(const run_claims& c, const std::vector<std::wstring>& files) {
    const std::string work = safe_convert(work_dir) + "/";
    for (const std::wstring& file : files) {
        const std::string path = safe_convert(file);
        const std::string_view relative =
            path.compare(0, work.size(), work) == 0 ? std::string_view(path).substr(work.size()) : path;
        if (std::binary_search(c.kept.begin(), c.kept.end(), path_key(relative))) return true;
    }
    return false;
}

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

// The suffix among the run's own images: "" for the first of a key.
// Under the claims' mutex. `identity` receives what the image is named
// after.
std::wstring run_suffix(run_claims& c, claim_table& t, const std::wstring& key, const std::wstring& image,
                        std::wstring& identity) {
    if (!extracted_identity(c, image, identity)) {
        identity = image;
        return t.later_listed.count(image) ? path_hash_suffix(image) : std::wstring();
    }
    const size_t mine = std::hash<std::wstring>{}(identity);
    const auto claimed = t.extracted.emplace(std::hash<std::wstring>{}(key), mine);
    if (claimed.second || claimed.first->second == mine) return std::wstring();
    return path_hash_suffix(identity);
}

bool claim(claim_table run_claims::*table, const std::wstring& key, const std::wstring& image,
           const claimed_files& files, std::wstring& suffix) {
    suffix.clear();
    if (key.empty()) return true;
    run_claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::wstring identity;
    std::wstring candidate = run_suffix(c, c.*table, key, image, identity);
    for (int n = 1; !c.kept.empty() && names_kept_file(c, files(candidate)); ++n) {
        if (n == kMaxNamesTried) return false;
        std::wstring next = path_hash_suffix(n == 1 ? identity : identity + L"#" + std::to_wstring(n));
        if (next == candidate) next = path_hash_suffix(identity + L"#" + std::to_wstring(n));
        candidate = next;
    }
    suffix = candidate;
    return true;
}

// Adds the kept keys of one list's rows; an archive's saved rows hold each
// list row as one field.
void read_kept_rows(const std::wstring& list, std::string_view work, std::vector<size_t>& kept) {
    File f(open_binary(safe_convert(list), "r"));
    if (!f) return;
    const bool saved_rows = ends_with(basename_w(list), safe_reconvert(FILENAME_INPUT_ROWS));
    CsvReader reader(f.get());
    std::string record;
    while (reader.next(record)) {
        for (const std::string& field : csv_split(record)) {
            if (!saved_rows) {
                add_kept_keys(field, work, kept);
                continue;
            }
            for (const std::string& inner : csv_split(field)) add_kept_keys(inner, work, kept);
        }
    }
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
    c.kept.clear();
    c.kept.shrink_to_fit();
}

void keep_listed_files(const std::vector<std::wstring>& lists) {
    const std::string work = safe_convert(work_dir);
    std::vector<size_t> kept;
    for (const std::wstring& list : lists) read_kept_rows(list, work, kept);
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    run_claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.kept = std::move(kept);
}

void note_extraction_folder(const std::wstring& folder, const std::wstring& input) {
    run_claims& c = claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.folders[folder] = input;
}

bool claim_thumbnail_name(const std::wstring& image, const claimed_files& files, std::wstring& suffix) {
    return claim(&run_claims::thumbnails, thumbnail_name_key(image), image, files, suffix);
}

bool claim_crop_name(const std::wstring& image, const claimed_files& files, std::wstring& suffix) {
    return claim(&run_claims::crops, crop_name_key(image), image, files, suffix);
}

}  // namespace tarnlow
