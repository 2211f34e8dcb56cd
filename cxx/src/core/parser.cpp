/*
 * Turns a comma-separated "key=value" string into nn_param_entry items and applies the kelp_param
 * ones. split_params cuts the text at commas and hands each item to split_one. A "ccthreshold="
 * item is checked and stored in ccthreshold at once; every other item is parsed by parse_nn_param
 * into a key and either its text or a float. parse_params then applies the entries in order
 * through the kKelpKeys table: it finds the key, tests the value, stores it through the key's
 * setting_ref and runs the key's side effect, stopping at the first refusal. Numbers are read with
 * std::from_chars the way strtof reads them in the "C" locale, so the host locale never changes
 * them.
 */
#include "core/parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/numbers.h"
#include "core/settings.h"

namespace tarnlow {

std::vector<nn_param_entry> nnf_param_entries;

namespace {

const char* const kCcThresholdPrefix = "ccthreshold=";
// The length of kCcThresholdPrefix ("ccthreshold" plus "="), used by split_one to compare only the
// item's front.
constexpr size_t kCcThresholdPrefixLen = 12;

bool is_text_key(const std::string& key) { return key == "find_regex" || key == "tarnlow_ocr_lang"; }

// A refused list keeps the thresholds the run had (later steps read the
// first one) and ends the run before any work: else it would go on with
// thresholds the user did not ask for, or fail only in the component step.
int apply_ccthreshold(const std::string& item) {
    // An empty list after the "=" comes back valid with no values, and is refused here like an
    // unreadable one.
    const nn_param_list_entry list = parse_float_list_param(item);
    const char* reason = nullptr;
    if (!list.valid || list.values.empty()) {
        reason = "one or more numbers separated by \"|\"";
    } else {
        // The check works on a sorted copy so that equal numbers sit side by side for
        // adjacent_find, for example "0.5|0.7|0.5" becomes 0.5,0.5,0.7. ccthreshold itself keeps
        // the user's order.
        std::vector<float> sorted = list.values;
        std::sort(sorted.begin(), sorted.end());
        if (!std::all_of(sorted.begin(), sorted.end(), [](float v) { return std::isfinite(v); })) {
            reason = "finite numbers";
        } else if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
            reason = "different numbers";
        }
    }
    if (reason) {
        log_message(LOG_ERROR, "Error: ccthreshold needs %s, got \"%s\"\n", reason, item.c_str());
        return 1;
    }
    // ccthreshold is written only when every test passed, so a refused list leaves the earlier
    // thresholds in place.
    ccthreshold = list.values;
    return 0;
}

int split_one(const std::string& item, std::vector<nn_param_entry>& out) {
    // A ccthreshold item never reaches `out`; only its refusal shows, as the 1 that split_params
    // collects.
    if (item.compare(0, kCcThresholdPrefixLen, kCcThresholdPrefix) == 0) return apply_ccthreshold(item);
    nn_param_entry entry = parse_nn_param(item);
    // An item without "=" comes back invalid with no problem text and is dropped, so empty items
    // between commas vanish. An item whose number was unreadable is kept so that its key's owner
    // can report it.
    if (entry.valid || !entry.problem.empty()) out.push_back(std::move(entry));
    return 0;
}

// ---- the kelp_param key table ----

// How a key's value is tested before it is stored.
enum class key_test {
    none,      // every value accepted
    up_to,     // int taken as unsigned, 0..bound
    at_least,  // int >= bound
    nnmodel,   // the float is exactly 0, 1 or 2
    cosine,    // the float is a similarity, -1..1 (NaN refused: it would compare false with every pair)
    between,   // int bound..upper
    finite,    // any finite float
};

// The setting a key writes; the pointer's type decides the conversion:
// int32 (truncated), uint64 (from the int32), flag (byte 0/1), float, text.
struct setting_ref {
    int32_t* i32 = nullptr;
    uint64_t* u64 = nullptr;
    uint8_t* flag = nullptr;
    float* f32 = nullptr;
    std::string* text = nullptr;
};

// Each overload fills only the pointer of its own type, so store_value's conversion is chosen by
// the overload that resolves for the setting's declared type.
constexpr setting_ref ref(int32_t& v) { return {&v, nullptr, nullptr, nullptr, nullptr}; }
constexpr setting_ref ref(uint64_t& v) { return {nullptr, &v, nullptr, nullptr, nullptr}; }
constexpr setting_ref ref(uint8_t& v) { return {nullptr, nullptr, &v, nullptr, nullptr}; }
constexpr setting_ref ref(float& v) { return {nullptr, nullptr, nullptr, &v, nullptr}; }
constexpr setting_ref ref(std::string& v) { return {nullptr, nullptr, nullptr, nullptr, &v}; }
constexpr setting_ref no_setting() { return {}; }

// Further settings a key changes once its value is accepted.
using side_effect = void (*)(int32_t value);

// Only the value 0 turns store_int on; the value 1 changes nothing else.
void after_run_read_filenames(int32_t value) {
    if (value == 0) store_int = 1;
}

// Runs for either accepted value, 0 or 1, since it ignores its argument.
void after_run_video_extraction_only(int32_t) {
    run_stats = 0;
    tar_only = 1;
    video_no_resize = 1;
}

void after_min_file_size(int32_t) { run_stats = 1; }

void after_test_correction_offset(int32_t) { store_int = 1; }

// Settings are applied in item order, so a later item can undo a side effect. For example,
// "augmentation_type=2,save_crops=0" ends with save_crops 0, while the reverse order ends with 1.
void after_augmentation_type(int32_t value) {
    if (value == 0) run_roll_augmentation = 1;
    if (value == 1) run_patch_augmentation = 1;
    // Besides turning on the face-detection augmentation, the value 2 sets run_mode to
    // RUN_FEATURES_ONLY, overriding the mode already chosen.
    if (value == 2) {
        run_face_detection_augmentation = 1;
        max_augmentations = 1;
        save_crops = 1;
        run_mode = RUN_FEATURES_ONLY;
    }
}

// One row of the key table: the key, where its value goes, how the value is tested against `bound`
// (and `upper`), the refusal text, and an optional side effect.
struct kelp_key {
    const char* key;
    setting_ref setting;
    key_test test;
    int32_t bound;
    const char* refusal;  // "Invalid Argument" text for a refused value
    side_effect after;
    int32_t upper = 0;  // of key_test::between
};

// Searched front to back by find_kelp_key, and walked in this order to build the help text, so the
// order here is the order users see. The nnmodel bound is not read by its test; its values come
// from key_test::nnmodel.
constexpr kelp_key kKelpKeys[] = {
    {"nnmodel", ref(nnmodel), key_test::nnmodel, 2,
     "Kelp nnmodel allowed values are 0=brute_force, 1=ball_tree, 2=lsh\n", nullptr},
    {"run_pagerank", ref(run_pagerank), key_test::up_to, 1, "Kelp run_pagerank allowed values are 0,1\n", nullptr},
    {"run_cc", ref(run_cc), key_test::up_to, 1, "Kelp run_cc allowed values are 0,1\n", nullptr},
    {"run_degree", ref(run_degree), key_test::up_to, 1, "Kelp run_degree allowed values are 0,1\n", nullptr},
    {"store_int", ref(store_int), key_test::up_to, 1, "Kelp store_int allowed values are 0,1\n", nullptr},
    {"delete_tar", ref(delete_tar), key_test::up_to, 1, "delete_tar allowed values are 0,1\n", nullptr},
    {"delete_img", ref(delete_img), key_test::up_to, 1, "delete_img allowed values are 0,1\n", nullptr},
    {"tar_only", ref(tar_only), key_test::up_to, 1, "tar_only allowed values are 0,1\n", nullptr},
    {"num_onnx_intra_threads", ref(num_onnx_intra_threads), key_test::up_to, 10,
     "num_onnx_intra_threads allowed values are 0..10\n", nullptr},
    {"num_onnx_inter_threads", ref(num_onnx_inter_threads), key_test::up_to, 10,
     "num_onnx_inter_threads allowed values are 0..10\n", nullptr},
    {"io_binding", ref(io_binding), key_test::up_to, 1, "io_binding allowed values are 0|1\n", nullptr},
    {"num_images_in_tar", ref(num_images_in_tar), key_test::at_least, 0, "num_images_in_tar should be >= 0\n",
     nullptr},
    {"run_stats", ref(run_stats), key_test::up_to, 1, "run_stats allowed values are 0|1\n", nullptr},
    {"run_read_filenames", ref(run_read_filenames), key_test::up_to, 1,
     "run_read_filenames allowed values are 0|1\n", after_run_read_filenames},
    {"run_filenames_only", ref(run_filenames_only), key_test::up_to, 1, "run_filenames_only should be 0|1\n",
     nullptr},
    {"run_video_extraction_only", ref(run_video_extraction_only), key_test::up_to, 1,
     "run_video_extraction_only should be 0|1\n", after_run_video_extraction_only},
    {"run_labels", ref(run_labels), key_test::up_to, 1, "run_labels should be 0|1\n", nullptr},
    {"run_sentry", ref(run_sentry), key_test::up_to, 1, "run_sentry should be 0|1\n", nullptr},
    {"read_stats", ref(read_stats), key_test::up_to, 1, "read_stats should be 0|1\n", nullptr},
    {"min_file_size", ref(min_file_size), key_test::at_least, 0, "min_file_size should be >= 0\n",
     after_min_file_size},
    {"max_image_pixels", ref(max_image_pixels), key_test::at_least, 1, "max_image_pixels should be >= 1\n", nullptr},
    {"max_decode_memory_mb", ref(max_decode_memory_mb), key_test::at_least, 1,
     "max_decode_memory_mb should be >= 1\n", nullptr},
    {"max_jpeg_scans", ref(max_jpeg_scans), key_test::at_least, 1, "max_jpeg_scans should be >= 1\n", nullptr},
    {"max_log_bytes", ref(max_log_bytes), key_test::at_least, 4096, "max_log_bytes should be >= 4096\n", nullptr},
    {"max_tool_seconds", ref(max_tool_seconds), key_test::at_least, 1, "max_tool_seconds should be >= 1\n", nullptr},
    {"max_commit_wait_seconds", ref(max_commit_wait_seconds), key_test::between, 1,
     "max_commit_wait_seconds allowed values are 1..86400\n", nullptr, 86400},
    {"read_features_parallel", ref(read_features_parallel), key_test::up_to, 64,
     "read_features_parallel allowed values 1..64\n", nullptr},
    {"test_correction_offset", ref(test_correction_offset), key_test::at_least, 0, "test_correction_offset >= 0\n",
     after_test_correction_offset},
    {"max_augmentations", ref(max_augmentations), key_test::at_least, 1, "max_augmentations >= 2\n", nullptr},
    {"augmentation_type", ref(augmentation_type), key_test::up_to, 2,
     "augmentation_type should be 0=roll |1=patch | 2=face_detection\n", after_augmentation_type},
    {"video_keyframe_only", ref(video_keyframe_only), key_test::up_to, 1, "video_keyframe_only =0|1\n", nullptr},
    {"video_no_resize", ref(video_no_resize), key_test::up_to, 1, "video_no_resize =0|1\n", nullptr},

    // Checked with the augmentation they steer (at least 1 pixel per step).
    {"augmentation_horiz", ref(augmentation_horiz), key_test::none, 0, nullptr, nullptr},
    {"augmentation_vert", ref(augmentation_vert), key_test::none, 0, nullptr, nullptr},
    {"hierarchical_threshold", ref(hierarchical_threshold), key_test::cosine, 0,
     "hierarchical_threshold allowed values are -1..1\n", nullptr},
    {"MIN_FEATURE_ALLOWED_VAL", ref(MIN_FEATURE_ALLOWED_VAL), key_test::finite, 0,
     "MIN_FEATURE_ALLOWED_VAL should be a finite number\n", nullptr},
    {"MAX_FEATURE_ALLOWED_VAL", ref(MAX_FEATURE_ALLOWED_VAL), key_test::finite, 0,
     "MAX_FEATURE_ALLOWED_VAL should be a finite number\n", nullptr},

    {"shorten_filenames", ref(shorten_filenames), key_test::up_to, 1, "shorten_filenames should be 0|1\n", nullptr},
    {"hierarchical_min_nodes", ref(hierarchical_min_nodes), key_test::at_least, 1,
     "hierarchical_min_nodes should be >= 1\n", nullptr},
    {"run_hierarchical", ref(run_hierarchical), key_test::up_to, 1, "run_hierarchical should be 0|1\n", nullptr},
    {"no_sort", ref(no_sort), key_test::up_to, 1, "no_sort should be 0|1\n", nullptr},
    {"global_log_error_level", ref(global_log_error_level), key_test::between, 0,
     "global_log_error_level allowed values are 0..5\n", nullptr, 5},
    {"log_use_color", ref(log_use_color), key_test::up_to, 1, "log_use_color should be 0|1\n", nullptr},
    {"run_tree", ref(run_tree), key_test::up_to, 1, "run_tree should be 0|1\n", nullptr},
    {"run_advanced_stats", ref(run_advanced_stats), key_test::up_to, 1, "run_advanced_stats should be 0|1\n",
     nullptr},
    {"run_core_set", ref(run_core_set), key_test::up_to, 1, "run_core_set should be 0|1\n", nullptr},
    {"core_set_n", ref(core_set_n), key_test::between, 1, "core_set_n allowed values are 1..1000000\n", nullptr,
     1000000},
    {"min_input_image_height", ref(min_input_image_height), key_test::between, 0,
     "min_input_image_height allowed values are 0..32767\n", nullptr, 32767},
    {"min_input_image_width", ref(min_input_image_width), key_test::between, 0,
     "min_input_image_width allowed values are 0..32767\n", nullptr, 32767},
    {"augmentation_additive_margin", ref(augmentation_additive_margin), key_test::between, 0,
     "augmentation_additive_margin allowed values are 0..32767\n", nullptr, 32767},
    {"run_stats_only", ref(run_stats_only), key_test::up_to, 1, "run_stats_only should be 0|1\n", nullptr},
    {"save_crops", ref(save_crops), key_test::up_to, 1, "save_crops should be 0|1\n", nullptr},
    {"save_thumbnails", ref(save_thumbnails), key_test::up_to, 1, "save_thumbnails should be 0|1\n", nullptr},
    // A thumbnail is one canvas of width x height pixels per image and worker.
    {"thumbnail_width", ref(thumbnail_width), key_test::between, 1, "thumbnail_width allowed values are 1..4096\n",
     nullptr, 4096},
    {"thumbnail_height", ref(thumbnail_height), key_test::between, 1,
     "thumbnail_height allowed values are 1..4096\n", nullptr, 4096},
    {"report_feature_offsets", ref(report_feature_offsets), key_test::up_to, 1,
     "report_feature_offsets should be 0|1\n", nullptr},
    {"tarnlow_ocr_no_crop", ref(tarnlow_ocr_no_crop), key_test::up_to, 1, "tarnlow_ocr_no_crop should be 0|1\n",
     nullptr},
    {"tarnlow_ocr_min_label_len", ref(tarnlow_ocr_min_label_len), key_test::at_least, 0,
     "tarnlow_ocr_min_label_len should be >= 0\n", nullptr},
    {"nnf_load_multiple", ref(nnf_load_multiple), key_test::up_to, 1, "nnf_load_multiple should be 0|1\n", nullptr},
    {"max_allowed_filename", ref(max_allowed_filename), key_test::at_least, 0,
     "max_allowed_filename should be >= 0\n", nullptr},
    {"keep_thumbnail_hierarchy", ref(keep_thumbnail_hierarchy), key_test::up_to, 1,
     "keep_thumbnail_hierarchy should be 0|1\n", nullptr},

    {"is_yolo_model", ref(is_yolo_model), key_test::up_to, 1, "is_yolo_model should be 0|1\n", nullptr},
    {"is_ultraface_model", ref(is_ultraface_model), key_test::up_to, 1, "is_ultraface_model should be 0|1\n",
     nullptr},
    {"is_dino2_model", ref(is_dino2_model), key_test::up_to, 1, "is_dino2_model should be 0|1\n", nullptr},
    {"is_clip14_model", ref(is_clip14_model), key_test::up_to, 1, "is_clip14_model should be 0|1\n", nullptr},
    {"quiet", ref(quiet), key_test::up_to, 1, "quiet should be 0|1\n", nullptr},

    {"find_regex", ref(find_regex), key_test::none, 0, nullptr, nullptr},
    {"tarnlow_ocr_lang", ref(tarnlow_ocr_lang), key_test::none, 0, nullptr, nullptr},

    // Accepted and without effect.
    {"sync_s3_to_local", no_setting(), key_test::none, 0, nullptr, nullptr},
    {"ccthreshold", no_setting(), key_test::none, 0, nullptr, nullptr},
};

// A linear search by exact, case-sensitive match; null for a key the table does not hold.
const kelp_key* find_kelp_key(const std::string& key) {
    for (const kelp_key& k : kKelpKeys) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

// `as_int` is float_to_int32 of `value`, so NaN, infinities and out-of-range values arrive as
// INT32_MIN. Every integer test below refuses that, since no bound in the table is negative.
bool value_accepted(const kelp_key& k, float value, int32_t as_int) {
    switch (k.test) {
        case key_test::none:
            return true;
        case key_test::up_to:
            // Comparing as unsigned also refuses negatives: -1 becomes 4294967295, which is above
            // any bound. A fraction is truncated first, so 1.7 passes a 0|1 test as 1.
            return static_cast<uint32_t>(as_int) <= static_cast<uint32_t>(k.bound);
        case key_test::at_least:
            return as_int >= k.bound;
        case key_test::nnmodel:
            // Tested on the float itself, so 1.5 is refused here even though it would truncate to
            // 1.
            return value == 0.0f || value == 1.0f || value == 2.0f;
        case key_test::cosine:
            return value >= -1.0f && value <= 1.0f;
        case key_test::between:
            // Both ends are inclusive; for max_commit_wait_seconds, 1 and 86400 pass while 0 and
            // 86401 do not.
            return as_int >= k.bound && as_int <= k.upper;
        case key_test::finite:
            return std::isfinite(value);
    }
    return false;
}

// Only one pointer is set per key, so exactly one store happens, or none for a no_setting key.
void store_value(const setting_ref& s, const nn_param_entry& entry, int32_t as_int) {
    if (s.i32) *s.i32 = as_int;
    // Widened through int64 so the int32's sign carries over; the tests in the table keep these
    // values at 0 or above.
    if (s.u64) *s.u64 = static_cast<uint64_t>(static_cast<int64_t>(as_int));
    // Any accepted nonzero integer becomes 1.
    if (s.flag) *s.flag = as_int != 0 ? 1 : 0;
    // A float setting gets the value as read, not its truncated integer.
    if (s.f32) *s.f32 = entry.value;
    if (s.text) *s.text = entry.text_value;
}

// "key=values" for the help list, from the key's test and its setting.
std::string help_item(const kelp_key& k) {
    // Builds the help form of a key's range from its test; keys with no range test fall through
    // and are described by the type of their setting.
    const std::string key = k.key;
    switch (k.test) {
        case key_test::up_to:
            return key + (k.bound == 1 ? "=0|1" : "=0.." + std::to_string(k.bound));
        case key_test::at_least:
            return key + "=" + std::to_string(k.bound) + "..";
        case key_test::nnmodel:
            return key + "=0|1|2";
        case key_test::cosine:
            return key + "=-1..1";
        case key_test::between:
            return key + "=" + std::to_string(k.bound) + ".." + std::to_string(k.upper);
        case key_test::finite:
        case key_test::none:
            break;
    }
    // Reached only for key_test::finite and key_test::none keys; a setting-less key is described
    // by name, or as having no effect.
    if (k.setting.flag) return key + "=0|1";
    if (k.setting.f32) return key + "=NUMBER";
    if (k.setting.i32 || k.setting.u64) return key + "=INTEGER";
    if (k.setting.text) return key + "=TEXT";
    if (key == "ccthreshold") return key + "=T1|T2|...";
    return key + "=ANY (no effect)";
}

// Every key the table takes, in lines of at most about 100 characters.
std::string help_text() {
    // The text ends with "\n " so that each line begins with one blank, which is why `line` starts
    // at 1.
    std::string text = "Allowed parameters (items \"key=value\" separated by \",\"; N.. is N or more):\n ";
    size_t line = 1;
    for (const kelp_key& k : kKelpKeys) {
        const std::string item = " " + help_item(k) + ",";
        // Wraps before an item would push the line past 100 characters, so an item longer than 100
        // characters still gets a line of its own.
        if (line + item.size() > 100) {
            text += "\n ";
            line = 1;
        }
        text += item;
        line += item.size();
    }
    // The table is not empty, so the text always ends with an item's trailing comma, which is
    // removed here.
    text.pop_back();  // the last ","
    return text;
}

// Returns 1 so that apply_kelp_entry can hand the refusal straight back.
int report_unknown_key(const std::string& key) {
    report_failure("Invalid configuration", "Found wrong kelp_parameter: %s\n", key.c_str());
    // Straight to standard output: shown even with quiet, never logged.
    std::fputs(help_text().c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
    return 1;
}

int apply_kelp_entry(const nn_param_entry& entry) {
    // An unknown key ends the whole parse with the help list, even if every other item is valid.
    const kelp_key* k = find_kelp_key(entry.key);
    if (!k) return report_unknown_key(entry.key);
    if (!entry.valid) {
        // Only text keys and setting-less keys get here; their value is never read, so an
        // unreadable number there is ignored.
        if (!k->setting.i32 && !k->setting.u64 && !k->setting.flag && !k->setting.f32) return 0;  // value unread
        // A key without its own refusal text falls back to its help form, for example
        // "augmentation_horiz=INTEGER" or "=NUMBER", depending on its setting's type.
        report_failure("Invalid Argument", "Error: the kelp_param item %s is refused: %s; %s", entry.key.c_str(),
                       entry.problem.c_str(), k->refusal ? k->refusal : (help_item(*k) + "\n").c_str());
        return 1;
    }
    // Truncates toward zero, so 3.9 becomes 3; NaN and values beyond the int32 range become
    // INT32_MIN.
    const int32_t as_int = float_to_int32(entry.value);
    // A refused value leaves the setting untouched and runs no side effect.
    if (!value_accepted(*k, entry.value, as_int)) {
        report_failure("Invalid Argument", "Error: the kelp_param item %s=%g is refused: %s", entry.key.c_str(),
                       static_cast<double>(entry.value), k->refusal);
        return 1;
    }
    store_value(k->setting, entry, as_int);
    // Runs after the store, with the truncated value, so the side effect sees the setting already
    // written.
    if (k->after) k->after(as_int);
    return 0;
}

}  // namespace

namespace {

// The same six characters that isspace accepts in the "C" locale: blank, tab, newline, vertical
// tab, form feed and carriage return.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The number at the front of text as strtof reads it in the "C" locale,
// whatever locale the host set: blanks, a sign, then a decimal number,
// "inf", "infinity", "nan" or a hexadecimal "0x" number. std::from_chars
// follows no locale; it takes neither blanks, a "+" nor the "0x".
// `end` is where the number stops.
std::from_chars_result read_c_float(const std::string& text, float& value, const char*& end) {
    const char* p = text.c_str();
    const char* const last = p + text.size();
    while (p < last && is_c_space(*p)) ++p;
    // The sign is taken off before std::from_chars and put back afterwards, since from_chars
    // rejects "+". For example, "+2.5" is read as 2.5, and "-inf" is read as inf and then negated.
    const bool negative = p < last && *p == '-';
    if (p < last && (*p == '+' || *p == '-')) ++p;
    std::chars_format format = std::chars_format::general;
    // "0x" counts as a hexadecimal prefix only when a hex digit or "." follows it; otherwise "0x"
    // reads as 0 and stops at the "x".
    if (last - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        (std::isxdigit(static_cast<unsigned char>(p[2])) || p[2] == '.')) {
        format = std::chars_format::hex;
        p += 2;
    }
    // A sign already taken may not come twice ("+-1" is no number).
    if (p < last && (*p == '-' || *p == '+')) return {text.c_str(), std::errc::invalid_argument};
    // On a refused second sign the function has already returned, without setting `end`.
    const std::from_chars_result r = std::from_chars(p, last, value, format);
    // Applied only on success, so on a failure `value` is left as from_chars leaves it.
    if (r.ec == std::errc() && negative) value = -value;
    end = r.ptr;
    return r;
}

}  // namespace

// Reads only the front of the text: "12abc" gives 12. `value` is written only on success, and
// `reason` is set only on failure.
bool read_float_prefix(const std::string& text, float& value, const char*& reason) {
    float v = 0.0f;
    const char* end = nullptr;
    const std::from_chars_result r = read_c_float(text, v, end);
    // Too large a magnitude, such as "1e39", is told apart from text that is no number at all.
    if (r.ec == std::errc::result_out_of_range) {
        reason = "stof argument out of range";
        return false;
    }
    if (r.ec != std::errc()) {
        reason = "invalid stof argument";
        return false;
    }
    value = v;
    return true;
}

bool read_whole_float(const std::string& text, float& value, std::string& problem) {
    // strtof reads "0x10" as 16: a box "width=0x10" must not become 16
    // pixels. No decimal number, "nan" or "inf" holds an x.
    const bool hexadecimal = text.find_first_of("xX") != std::string::npos;
    float v = 0.0f;
    const char* end = nullptr;
    const std::from_chars_result r = read_c_float(text, v, end);
    // r.ec is tested before *end is read, since on a refused double sign read_c_float leaves `end`
    // unset. Trailing characters, even blanks, are refused ("5 " stops at the blank), while
    // leading blanks are skipped.
    if (hexadecimal || r.ec != std::errc() || *end != '\0') {
        problem = "\"" + text + "\" is not a number";
        // An "x" anywhere wins over the range message: "0x1p200" is reported as not a number.
        if (!hexadecimal && r.ec == std::errc::result_out_of_range) {
            problem = "\"" + text + "\" is beyond the float range";
        }
        return false;
    }
    value = v;
    return true;
}

nn_param_entry parse_nn_param(const std::string& item) {
    nn_param_entry entry;
    // The last "=" splits the item, so "a=b=3" gives the key "a=b" and the value 3.
    const size_t eq = item.rfind('=');
    if (eq == std::string::npos) return entry;
    entry.key = item.substr(0, eq);
    const std::string rest = item.substr(eq + 1);
    // Text keys take everything after the "=" unchanged, an empty value included, and are always
    // valid.
    if (is_text_key(entry.key)) {
        entry.text_value = rest;
        entry.valid = true;
        return entry;
    }
    // A refused number leaves the entry invalid, with its problem text and the value 0, for the
    // caller to report.
    if (!read_whole_float(rest, entry.value, entry.problem)) {
        entry.value = 0.0f;
        return entry;
    }
    entry.valid = true;
    return entry;
}

nn_param_list_entry parse_float_list_param(const std::string& item) {
    nn_param_list_entry entry;
    const size_t eq = item.rfind('=');
    if (eq == std::string::npos) return entry;
    entry.key = item.substr(0, eq);
    const std::string rest = item.substr(eq + 1);
    // "key=" gives a valid entry with no values; the caller decides whether an empty list is
    // allowed.
    if (rest.empty()) {
        entry.valid = true;
        return entry;
    }
    size_t start = 0;
    while (true) {
        // The pieces are cut at each "|". An empty piece, as in "1||2" or a trailing "|", is no
        // number and refuses the whole list.
        const size_t bar = rest.find('|', start);
        const std::string piece = rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        float value = 0.0f;
        std::string problem;
        // One bad piece discards the values read so far and leaves the entry invalid, after a
        // warning.
        if (!read_whole_float(piece, value, problem)) {
            log_message(LOG_WARNING, "Failed to parse NN param %s: %s\n", item.c_str(), problem.c_str());
            entry.values.clear();
            return entry;
        }
        entry.values.push_back(value);
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    entry.valid = true;
    return entry;
}

// A null text is treated as empty, which yields no entries. The result is 1 when some ccthreshold
// item was refused, but splitting goes on to the end, so `out` still holds every other item.
int split_params(const char* text, std::vector<nn_param_entry>& out) {
    out.clear();
    std::string_view rest(text ? text : "");
    int result = 0;
    while (true) {
        const size_t comma = rest.find(',');
        // The last piece has no comma after it; rest.substr(0, npos) takes all of what remains.
        if (split_one(std::string(rest.substr(0, comma)), out) != 0) result = 1;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return result;
}

// Entries are applied one by one, so the settings and side effects of items before a refused one
// stay in effect.
int parse_params(const std::string& text) {
    std::vector<nn_param_entry> entries;
    if (split_params(text.c_str(), entries) != 0) return 1;
    for (const nn_param_entry& entry : entries) {
        // Any unknown key, unreadable number or refused value stops here, and later items are not
        // applied.
        if (apply_kelp_entry(entry) != 0) return 1;
    }
    return 0;
}

}  // namespace tarnlow
