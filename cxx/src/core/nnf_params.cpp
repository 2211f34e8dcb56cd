// nnf_param (index, k-means and compression settings) and the global
// bounding-box string.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/index_params.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/parser.h"
#include "core/settings.h"

namespace tarnlow {
namespace {

// The comparison form of the assertion convention, with "val" as the left text.
int failed_bound(const char* op, const char* bound_text, double val, double bound, int line) {
    // The values are narrowed to float for the assertion report. Returns 1 so that each check can
    // return the call directly.
    assertion_failed_cmp("val", op, bound_text, static_cast<float>(val), static_cast<float>(bound), __FILE__, line);
    return 1;
}

// float_to_count truncates: 2.9 gives 2, while -3 wraps to a huge count and NaN gives UINT64_MAX,
// both above 1000, so every such value is refused.
int apply_num_em_iter(float value) {
    const uint64_t val = float_to_count(value);
    if (val < 1 || val > 1000) {
        report_failure("Invalid Argument", "Invalid value for num_em_iter. Must be between 1 and 1000\n");
        return -1;
    }
    num_em_iter = val;
    return 0;
}

// 1 is reported but kept: k-means then runs with one cluster.
int apply_num_clusters(float value) {
    // For example, 0 gives 1 through the ">=" report, 20000 through the "<=" report, and -5 wraps
    // above 10000. The value 1 falls through both and is stored after the report.
    const uint64_t val = float_to_count(value);
    if (val < 2 || val > 10000) {
        report_failure("Invalid Argument", "Invalid value num_clusters should be 2.10000\n");
        if (val < 1) return failed_bound(">=", "1", static_cast<double>(val), 1, __LINE__);
        if (val > 10000) return failed_bound("<=", "10000", static_cast<double>(val), 10000, __LINE__);
    }
    num_clusters = val;
    return 0;
}

// pca and run_compress: 0..FEATURE_LENGTH. With `warn_above_half`, a value
// above half of FEATURE_LENGTH is reported and kept.
int apply_dimension(float value, int32_t& setting, bool warn_above_half) {
    // NaN and values outside the int32 range come back as INT32_MIN, so they take the "< 0"
    // branch.
    const int32_t val = float_to_int32(value);
    const int64_t length = static_cast<int64_t>(FEATURE_LENGTH);
    if (val < 0 || val > length) {
        report_failure("Invalid Argument", "Invalid value for encode. Must be 0 %d\n", static_cast<int>(length));
        if (val < 0) return failed_bound(">", "0", val, 0, __LINE__);
        return failed_bound("<=", "FEATURE_LENGTH", val, static_cast<double>(length), __LINE__);
    }
    // Only run_compress asks for this warning; either way the value is stored.
    if (warn_above_half && val > length / 2) {
        report_failure("Invalid Argument", "Invalid value for encode. Must be 0 %d\n", static_cast<int>(length));
    }
    setting = val;
    return 0;
}

// A 0/1 switch key (nnf_normalize_parallel, nnf_skip_train).
int apply_switch(float value, const char* key, int32_t& setting) {
    const int32_t val = float_to_int32(value);
    // Read as unsigned, a negative value, INT32_MIN included, exceeds 1, so one comparison refuses
    // everything except 0 and 1.
    if (static_cast<uint32_t>(val) > 1) {
        report_failure("Invalid Argument", "Invalid value for %s. Must be 0 or 1\n", key);
        if (val < 0) return failed_bound(">=", "0", val, 0, __LINE__);
        return failed_bound("<=", "1", val, 1, __LINE__);
    }
    setting = val;
    return 0;
}

int apply_nnf_training_factor(float val) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // too.
    if (!(val > 0.0f && val <= 1.0f)) {
        report_failure("Invalid Argument", "Invalid value for nnf_training_factor. Must be 0..1\n");
        if (!(val > 0.0f)) return failed_bound(">", "0", val, 0, __LINE__);  // NaN too
        return failed_bound("<=", "1", val, 1, __LINE__);
    }
    nnf_training_factor = val;
    return 0;
}

// The same seven keys that apply_nnf_entry handles; used to refuse an unreadable value for these
// keys before it reaches their checks.
bool is_table_key(const std::string& key) {
    for (const char* k : {"num_em_iter", "num_clusters", "pca", "run_compress", "nnf_normalize_parallel",
                          "nnf_training_factor", "nnf_skip_train"}) {
        if (key == k) return true;
    }
    return false;
}

// Applies one entry of the table; false when the key is not in it.
bool apply_nnf_entry(const nn_param_entry& e, int& result) {
    // Keys outside the table are left for validate_nnf_params to pass on to the index checks.
    const std::string& key = e.key;
    if (key == "num_em_iter") {
        result = apply_num_em_iter(e.value);
    } else if (key == "num_clusters") {
        result = apply_num_clusters(e.value);
    } else if (key == "pca") {
        result = apply_dimension(e.value, run_pca, false);
    } else if (key == "run_compress") {
        result = apply_dimension(e.value, run_compress, true);
    } else if (key == "nnf_normalize_parallel") {
        result = apply_switch(e.value, "nnf_normalize_parallel", nnf_normalize_parallel);
    } else if (key == "nnf_training_factor") {
        result = apply_nnf_training_factor(e.value);
    } else if (key == "nnf_skip_train") {
        result = apply_switch(e.value, "nnf_skip_train", nnf_skip_train);
    } else {
        return false;
    }
    return true;
}

// ---- the bounding-box string ----

const char* const kBoxFormat = "Format should be bounding_box=\"width=10,height=10,row_y=20,col_x=30\"";
// Only used as a set of allowed names; the order carries no meaning.
const char* const kBoxKeys[] = {"width", "height", "row_y", "col_x"};

int refuse_box_format(const std::string& text) {
    report_failure("Invalid Argument", "Failed to parse bounding_box %s\n", text.c_str());
    report_failure("Invalid Argument", "%s", kBoxFormat);
    return 1;
}

// Unlike refuse_box_format, this prints the expected format straight to standard output instead of
// through report_failure.
int refuse_box_key(const std::string& text) {
    report_failure("Invalid Argument", "Failed to parse bounding_box %s\n", text.c_str());
    std::printf("%s\n", kBoxFormat);
    std::fflush(stdout);
    return 1;
}

bool is_box_key(const std::string& key) {
    for (const char* k : kBoxKeys) {
        if (key == k) return true;
    }
    return false;
}

// Box coordinates are 16-bit: a larger value would be cut to its low bits
// (65600 to 64) and crop every image to another box.
constexpr int32_t kMaxBoxCoordinate = 32767;

// Sizes start at 1 pixel, positions at 0.
int32_t lowest_box_value(const std::string& key) { return key == "width" || key == "height" ? 1 : 0; }

// Each of the four keys exactly once, each value a finite number in its
// range: a key named twice would leave another coordinate at a stale value.
int check_box_entries(const std::string& text, const std::vector<nn_param_entry>& entries) {
    // Counts the items split_params kept, so "width=10,height=10,row_y=20" is refused here, before
    // any key is looked at.
    if (entries.size() != 4) return refuse_box_format(text);
    std::set<std::string> seen;
    for (const nn_param_entry& e : entries) {
        if (!is_box_key(e.key)) return refuse_box_key(text);
        // A repeated key is refused; with four items, four known keys and no repeats, each of the
        // four keys appears exactly once.
        if (!seen.insert(e.key).second) return refuse_box_format(text);
        if (!e.valid) {
            report_failure("Invalid Argument", "Error: bounding_box %s is refused: %s; %s must be %d to %d\n",
                           e.key.c_str(), e.problem.c_str(), e.key.c_str(), lowest_box_value(e.key), kMaxBoxCoordinate);
            return refuse_box_format(text);
        }
        // Values beyond the int32 range, and NaN or infinities, end here with the format message
        // rather than a range message.
        if (!fits_int32(e.value)) return refuse_box_format(text);
        const int32_t lowest = lowest_box_value(e.key);
        // Truncates toward zero: width=10.9 gives 10. For example, width=0 is then refused while
        // row_y=0 passes.
        const int32_t v = float_to_int32(e.value);
        if (v < lowest || v > kMaxBoxCoordinate) {
            report_failure("Invalid Argument", "Error: bounding_box %s=%.10g is out of range: %s must be %d to %d\n",
                           e.key.c_str(), static_cast<double>(e.value), e.key.c_str(), lowest, kMaxBoxCoordinate);
            return 1;
        }
    }
    return 0;
}

// The final else stands for col_x, since check_box_entries lets through no other key.
void apply_box_entry(const nn_param_entry& e) {
    const int16_t v = static_cast<int16_t>(float_to_int32(e.value));  // in range: checked above
    if (e.key == "width") {
        global_crop_box.data[WIDTH] = v;
    } else if (e.key == "height") {
        global_crop_box.data[HEIGHT] = v;
    } else if (e.key == "row_y") {
        global_crop_box.data[ROWS_Y] = v;
    } else {
        global_crop_box.data[COLS_X] = v;
    }
}

}  // namespace

// Applies the nnf_param table keys to their settings in item order and collects the rest for
// check_index_params. Settings written before a later refusal stay written.
int validate_nnf_params(std::vector<nn_param_entry>& entries) {
    std::vector<nn_param_entry> for_index;
    for (const nn_param_entry& e : entries) {
        int result = 0;
        // Only table keys are refused here. An unreadable value under any other key goes on to the
        // index checks, which see its `valid` and `problem`.
        if (!e.valid && is_table_key(e.key)) {
            report_failure("Invalid Argument", "Error: the nnf_param item %s is refused: %s\n", e.key.c_str(),
                           e.problem.c_str());
            // -1 for num_em_iter matches what apply_num_em_iter returns on a refused value.
            return e.key == "num_em_iter" ? -1 : 1;
        }
        if (!apply_nnf_entry(e, result)) {
            for_index.push_back(e);
            continue;
        }
        if (result != 0) return result;
    }
    // On failure `entries` is left unchanged.
    if (check_index_params(for_index, nullptr, std::string()) != 0) return 1;
    // On success the caller's vector holds only the entries the table did not take.
    entries = std::move(for_index);
    return 0;
}

int parse_bounding_box_param(const std::string& text) {
    std::vector<nn_param_entry> entries;
    // Items without "=" are dropped while splitting, so stray commas do not count toward the four
    // items.
    if (split_params(text.c_str(), entries) != 0) return 1;
    if (check_box_entries(text, entries) != 0) return 1;
    for (const nn_param_entry& e : entries) apply_box_entry(e);
    // Reached only after all four values passed and were written, so a refused box leaves
    // global_crop_box and enable_bbox_crop as they were.
    enable_bbox_crop = BBOX_GLOBAL;
    return 0;
}

}  // namespace tarnlow
