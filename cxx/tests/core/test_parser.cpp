/*
 * Exercises the parameter-string parsers. split_params and parse_nn_param break "key=value" lists
 * into entries that carry a validity flag and a problem text. parse_params applies kelp keys to
 * global settings, refusing and logging bad values. validate_nnf_params checks nnf keys, stores
 * some of them in globals and keeps the index settings in the entries. parse_bounding_box_param
 * fills global_crop_box. Each test starts from reset_run on its own temp folder, and log() reads
 * back what the run logged there. Globals persist across calls within a test, so later
 * expectations depend on the calls made earlier.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/parser.h"
#include "core/settings.h"
#include "listing_test_util.h"

using namespace tarnlow;
using tarnlow::testing::logged;
using tarnlow::testing::TempDir;

namespace {

class ParserTest : public ::testing::Test {
protected:
    // Runs before every test so that globals and the log start fresh; the tests that loop over
    // cases call reset_run again for each case.
    void SetUp() override { tarnlow::testing::reset_run(folder_); }
    // Returns the text the run has logged so far into folder_, so tests can search it for expected
    // messages.
    std::string log() const { return logged(folder_); }
    // Each test gets its own folder, so logs from different tests never mix.
    TempDir folder_;
};

using Parser = ParserTest;

TEST_F(Parser, SplitKeepsItemsInOrderWithWhyAValueIsNoNumber) {
    // Because the vector starts with one stale entry, the size check of six below also shows that
    // nothing from before the call survives.
    std::vector<nn_param_entry> entries = {nn_param_entry{}};  // emptied first
    // Of the eight comma items, "novalue" (no '=') and the empty item are not kept, which leaves
    // six. Inside an item the key runs up to the last '=', which is why "find_regex=^a=b$" gets
    // the key "find_regex=^a".
    split_params(" c = 3,novalue,,x=1.5abc,y=foo,find_regex=^a=b$,tarnlow_ocr_lang=,=2", entries);
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(entries[0].key, " c ");  // blanks belong to the key
    // The value " 3" parses as 3: a leading blank is accepted, although a trailing blank is not
    // (see "t=1 " below).
    EXPECT_EQ(entries[0].value, 3.0f);
    EXPECT_TRUE(entries[0].valid);
    // A number must be the whole value: trailing text is no longer dropped.
    EXPECT_EQ(entries[1].key, "x");
    EXPECT_FALSE(entries[1].valid);
    // The problem text quotes the raw value exactly as it was written.
    EXPECT_EQ(entries[1].problem, "\"1.5abc\" is not a number");
    EXPECT_EQ(entries[2].problem, "\"foo\" is not a number");
    EXPECT_EQ(entries[3].key, "find_regex=^a");  // numeric, and "b$" no number
    EXPECT_FALSE(entries[3].valid);
    // tarnlow_ocr_lang is a text key, so an empty value is valid and is kept in text_value rather
    // than parsed as a number.
    EXPECT_EQ(entries[4].key, "tarnlow_ocr_lang");
    EXPECT_TRUE(entries[4].valid);
    EXPECT_EQ(entries[4].text_value, "");
    // An item with an empty key is still kept; judging the key is left to the callers.
    EXPECT_EQ(entries[5].key, "");
    EXPECT_EQ(entries[5].value, 2.0f);

    // Both an empty string and nullptr clear the six entries and give an empty list.
    split_params("", entries);
    EXPECT_TRUE(entries.empty());
    split_params(nullptr, entries);
    EXPECT_TRUE(entries.empty());
}

TEST_F(Parser, TextKeysAndNumberErrors) {
    // The key is taken up to the last '=', so it does not match the text key find_regex, and
    // ".*\.jpg=x" is judged as a number.
    nn_param_entry text = parse_nn_param("find_regex=.*\\.jpg=x");
    EXPECT_EQ(text.key, "find_regex=.*\\.jpg");  // not a text key any more
    EXPECT_FALSE(text.valid);
    // With a single '=' the key is find_regex. Commas and '|' belong to the text value, and the
    // numeric value stays 0.
    text = parse_nn_param("find_regex=a,b|c");
    EXPECT_TRUE(text.valid);
    EXPECT_EQ(text.text_value, "a,b|c");
    EXPECT_EQ(text.value, 0.0f);

    // Only a whole decimal float is accepted. Hex, trailing characters, an empty value, quotes and
    // a trailing blank are all refused as "not a number", while an overflow of the float range
    // gets its own message.
    const std::pair<const char*, const char*> refused[] = {
        {"run_cc=1e60", "\"1e60\" is beyond the float range"},
        {"width=0x10", "\"0x10\" is not a number"},  // strtof would read 16
        {"width=10x", "\"10x\" is not a number"},
        {"t=", "\"\" is not a number"},
        {"t=\"\"", "\"\"\"\" is not a number"},
        {"t=1 ", "\"1 \" is not a number"},
    };
    for (const auto& [item, problem] : refused) {
        const nn_param_entry e = parse_nn_param(item);
        EXPECT_FALSE(e.valid) << item;
        EXPECT_EQ(e.problem, problem) << item;
    }
    // An item with no '=' is invalid but carries an empty problem text, unlike a bad number.
    EXPECT_FALSE(parse_nn_param("noequals").valid);
    EXPECT_TRUE(parse_nn_param("noequals").problem.empty());
    // Leading blanks and signed exponent forms such as -1.5e3 are accepted.
    EXPECT_TRUE(parse_nn_param("k= 7").valid);
    EXPECT_TRUE(parse_nn_param("k=-1.5e3").valid);
    EXPECT_TRUE(std::isnan(parse_nn_param("k=nan").value));  // left to the key's range
}

TEST_F(Parser, CcThresholdListReplacesOrKeepsTheList) {
    // parse_params replaces ccthreshold with the whole '|' list, in the order given, and applies
    // the other items too.
    ASSERT_EQ(parse_params("ccthreshold=0.8|0.9,run_cc=1"), 0);
    EXPECT_EQ(ccthreshold, (std::vector<float>{0.8f, 0.9f}));
    EXPECT_EQ(run_cc, 1);

    // A refused list fails the string and keeps the one before: later steps
    // read its first value.
    const char* const numbers = "one or more numbers separated by \"|\"";
    // There are three kinds of refusal: the list is not parseable as numbers, a value is not
    // finite, or a value repeats (0.9 appears twice in the last case).
    const std::pair<const char*, const char*> refused[] = {
        {"ccthreshold=abc", numbers},
        {"ccthreshold=", numbers},
        {"ccthreshold=0.5|x", numbers},
        {"ccthreshold=0.7|", numbers},
        {"run_cc=1,ccthreshold=nan", "finite numbers"},
        {"ccthreshold=0.9|inf", "finite numbers"},
        {"ccthreshold=0.9|0.8|0.9", "different numbers"},
    };
    for (const auto& [text, reason] : refused) {
        SCOPED_TRACE(text);
        // Every refused case returns 1, and ccthreshold stays the {0.8, 0.9} set at the start of
        // the test.
        EXPECT_EQ(parse_params(text), 1);
        EXPECT_EQ(ccthreshold, (std::vector<float>{0.8f, 0.9f}));
        // The logged item text is the ccthreshold item alone. For "run_cc=1,ccthreshold=nan" that
        // is "ccthreshold=nan", taken after the only comma; the other cases contain no comma and
        // use the whole text.
        const std::string item = std::strchr(text, ',') ? std::strchr(text, ',') + 1 : text;
        EXPECT_NE(log().find(std::string("Error: ccthreshold needs ") + reason + ", got \"" + item + "\""),
                  std::string::npos);
    }

    // Any parameter string may carry it.
    std::vector<nn_param_entry> entries;
    // split_params handles ccthreshold itself: it returns 0, sets the global to {0.5} and keeps
    // only the efSearch entry.
    EXPECT_EQ(split_params("efSearch=3,ccthreshold=0.5", entries), 0);
    EXPECT_EQ(ccthreshold, std::vector<float>{0.5f});
    ASSERT_EQ(entries.size(), 1u);

    // The list values may be negative or fractional and keep their order.
    const nn_param_list_entry list = parse_float_list_param("t=1|2.5|-3");
    EXPECT_TRUE(list.valid);
    EXPECT_EQ(list.values, (std::vector<float>{1.0f, 2.5f, -3.0f}));
    // An empty value is valid for parse_float_list_param, while "ccthreshold=" is refused by
    // parse_params above; an item with no '=' is invalid.
    EXPECT_TRUE(parse_float_list_param("t=").valid);
    EXPECT_FALSE(parse_float_list_param("t").valid);
}

// Holds one parse_params input, its expected return value, and a fragment expected in the log.
struct KelpCase {
    const char* text;
    int result;
    const char* message;  // expected in the log, or null
};

// Boundary cases for each kelp key. Inclusive ends pass (for example thumbnail_width=4096 and
// hierarchical_threshold=±1), while nan, ±inf and values just past a bound are refused with the
// key's own message. run_cc=0.9 passes and is truncated later, but nnmodel=1.5 is refused.
// 4294967296 (2^32) is refused rather than accepted. sync_s3_to_local takes any text. Input that
// fails as a number gets an "is refused" message that also names the range. Empty and no-'='
// inputs return 0 with no error.
TEST_F(Parser, KelpKeysAtAndPastTheirBounds) {
    const KelpCase cases[] = {
        {"run_cc=0", 0, nullptr},
        {"run_cc=1", 0, nullptr},
        {"run_cc=0.9", 0, nullptr},
        {"run_cc=2", 1, "Kelp run_cc allowed values are 0,1\n"},
        {"run_cc=-1", 1, "Kelp run_cc allowed values are 0,1\n"},
        {"run_cc=nan", 1, "Kelp run_cc allowed values are 0,1\n"},
        {"run_cc=inf", 1, "Kelp run_cc allowed values are 0,1\n"},
        {"run_cc=4294967296", 1, "Kelp run_cc allowed values are 0,1\n"},
        {"nnmodel=2", 0, nullptr},
        {"nnmodel=1.5", 1, "Kelp nnmodel allowed values are 0=brute_force, 1=ball_tree, 2=lsh\n"},
        {"nnmodel=nan", 1, "Kelp nnmodel allowed values are 0=brute_force, 1=ball_tree, 2=lsh\n"},
        {"run_pagerank=2", 1, "Kelp run_pagerank allowed values are 0,1\n"},
        {"run_degree=2", 1, "Kelp run_degree allowed values are 0,1\n"},
        {"store_int=2", 1, "Kelp store_int allowed values are 0,1\n"},
        {"delete_tar=2", 1, "delete_tar allowed values are 0,1\n"},
        {"delete_img=2", 1, "delete_img allowed values are 0,1\n"},
        {"tar_only=2", 1, "tar_only allowed values are 0,1\n"},
        {"num_onnx_intra_threads=10", 0, nullptr},
        {"num_onnx_intra_threads=11", 1, "num_onnx_intra_threads allowed values are 0..10\n"},
        {"num_onnx_inter_threads=11", 1, "num_onnx_inter_threads allowed values are 0..10\n"},
        {"io_binding=2", 1, "io_binding allowed values are 0|1\n"},
        {"num_images_in_tar=0", 0, nullptr},
        {"num_images_in_tar=-1", 1, "num_images_in_tar should be >= 0\n"},
        {"num_images_in_tar=nan", 1, "num_images_in_tar should be >= 0\n"},
        {"run_stats=2", 1, "run_stats allowed values are 0|1\n"},
        {"run_read_filenames=2", 1, "run_read_filenames allowed values are 0|1\n"},
        {"run_filenames_only=2", 1, "run_filenames_only should be 0|1\n"},
        {"run_video_extraction_only=2", 1, "run_video_extraction_only should be 0|1\n"},
        {"run_labels=2", 1, "run_labels should be 0|1\n"},
        {"run_sentry=2", 1, "run_sentry should be 0|1\n"},
        {"read_stats=2", 1, "read_stats should be 0|1\n"},
        {"min_file_size=0", 0, nullptr},
        {"min_file_size=-1", 1, "min_file_size should be >= 0\n"},
        {"min_file_size=1e20", 1, "min_file_size should be >= 0\n"},
        {"read_features_parallel=0", 0, nullptr},
        {"read_features_parallel=64", 0, nullptr},
        {"read_features_parallel=65", 1, "read_features_parallel allowed values 1..64\n"},
        {"test_correction_offset=-1", 1, "test_correction_offset >= 0\n"},
        {"max_augmentations=1", 0, nullptr},
        {"max_augmentations=0", 1, "max_augmentations >= 2\n"},
        {"max_augmentations=-inf", 1, "max_augmentations >= 2\n"},
        {"augmentation_type=2", 0, nullptr},
        {"augmentation_type=3", 1, "augmentation_type should be 0=roll |1=patch | 2=face_detection\n"},
        {"video_keyframe_only=2", 1, "video_keyframe_only =0|1\n"},
        {"video_no_resize=2", 1, "video_no_resize =0|1\n"},
        {"hierarchical_threshold=-1", 0, nullptr},
        {"hierarchical_threshold=1", 0, nullptr},
        {"hierarchical_threshold=1.01", 1, "hierarchical_threshold allowed values are -1..1\n"},
        {"hierarchical_threshold=-1.5", 1, "hierarchical_threshold allowed values are -1..1\n"},
        {"hierarchical_threshold=nan", 1, "hierarchical_threshold allowed values are -1..1\n"},
        {"hierarchical_threshold=inf", 1, "hierarchical_threshold allowed values are -1..1\n"},
        {"hierarchical_threshold=-inf", 1, "hierarchical_threshold allowed values are -1..1\n"},
        {"sync_s3_to_local=whatever", 0, nullptr},
        // Every key has a range, and a value that is not a whole number is
        // refused naming the key (it once left the default with a warning).
        {"shorten_filenames=-5", 1, "shorten_filenames should be 0|1\n"},
        {"run_tree=nan", 1, "run_tree should be 0|1\n"},
        {"quiet=5", 1, "quiet should be 0|1\n"},
        {"thumbnail_width=0", 1, "thumbnail_width allowed values are 1..4096\n"},
        {"thumbnail_height=-2", 1, "thumbnail_height allowed values are 1..4096\n"},
        {"thumbnail_width=4097", 1, "thumbnail_width allowed values are 1..4096\n"},
        {"thumbnail_width=4096", 0, nullptr},
        {"global_log_error_level=6", 1, "global_log_error_level allowed values are 0..5\n"},
        {"MAX_FEATURE_ALLOWED_VAL=inf", 1, "MAX_FEATURE_ALLOWED_VAL should be a finite number\n"},
        {"hierarchical_threshold=1e40", 1,
         "the kelp_param item hierarchical_threshold is refused: \"1e40\" is beyond the float range; "
         "hierarchical_threshold allowed values are -1..1\n"},
        {"hierarchical_threshold=", 1, "hierarchical_threshold is refused: \"\" is not a number"},
        {"hierarchical_threshold=\"\"", 1, "hierarchical_threshold is refused: \"\"\"\" is not a number"},
        {"hierarchical_threshold=abc", 1, "hierarchical_threshold is refused: \"abc\" is not a number"},
        {"min_file_size=1.5abc", 1, "min_file_size is refused: \"1.5abc\" is not a number; min_file_size should be >= 0"},
        {"augmentation_vert=x", 1, "augmentation_vert is refused: \"x\" is not a number; augmentation_vert=NUMBER"},
        {"bogus=abc", 1, "Found wrong kelp_parameter: bogus"},
        {"", 0, nullptr},
        {"novalue", 0, nullptr},
    };
    // Each case starts from reset_run, and a refusal must log both its message and the [ERROR]
    // marker.
    for (const KelpCase& c : cases) {
        SCOPED_TRACE(c.text);
        tarnlow::testing::reset_run(folder_);
        // Deleting error.msg, the file the run logs errors to in the run folder, keeps one case's
        // messages out of the next case's log.
        std::remove((folder_ / "error.msg").c_str());
        EXPECT_EQ(parse_params(c.text), c.result);
        const std::string text = log();
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
            EXPECT_NE(text.find("[ERROR]"), std::string::npos);
        } else {
            // An accepted case must log no [ERROR] at all, not just leave out a particular
            // message.
            EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
        }
    }
}

TEST_F(Parser, KelpValuesAreConvertedAndStored) {
    // The values are converted to each global's type: run_cc 0.9 becomes the int 0,
    // num_images_in_tar becomes an unsigned 7, tarnlow_ocr_lang becomes a string, and float keys
    // such as MIN_FEATURE_ALLOWED_VAL keep their fraction.
    ASSERT_EQ(parse_params("run_cc=0.9,quiet=1,hierarchical_threshold=0.25,tarnlow_ocr_lang=en,"
                           "num_images_in_tar=7,MIN_FEATURE_ALLOWED_VAL=-3.5,thumbnail_width=64,nnmodel=1"),
              0);
    EXPECT_EQ(run_cc, 0);  // truncated toward zero
    EXPECT_EQ(quiet, 1);
    EXPECT_EQ(hierarchical_threshold, 0.25f);
    EXPECT_EQ(tarnlow_ocr_lang, "en");
    EXPECT_EQ(num_images_in_tar, 7u);
    EXPECT_EQ(MIN_FEATURE_ALLOWED_VAL, -3.5f);
    EXPECT_EQ(thumbnail_width, 64);
    EXPECT_EQ(nnmodel, 1);
    // quiet is cleared so that the later calls in this test run with normal output.
    quiet = 0;

    ASSERT_EQ(parse_params("shorten_filenames=nan"), 1);
    // A refused value is not stored, so shorten_filenames keeps 0, its value after reset_run.
    EXPECT_EQ(shorten_filenames, 0);  // refused: not stored
}

TEST_F(Parser, KelpSideEffectsFollowItemOrder) {
    // Some keys also set other globals, and each item's effect applies in order, so a later item
    // can overwrite an earlier one's effect.
    ASSERT_EQ(parse_params("run_cc=0,run_stats=0"), 0);
    EXPECT_EQ(run_cc, 0);
    EXPECT_EQ(run_stats, 0);

    ASSERT_EQ(parse_params("min_file_size=0"), 0);
    // min_file_size turns run_stats back on, even though it was set to 0 by the previous call.
    EXPECT_EQ(run_stats, 1);

    ASSERT_EQ(parse_params("run_video_extraction_only=1,run_stats=1"), 0);
    EXPECT_EQ(run_stats, 1);
    // run_video_extraction_only=1 also sets tar_only and video_no_resize.
    EXPECT_EQ(tar_only, 1);
    EXPECT_EQ(video_no_resize, 1);

    ASSERT_EQ(parse_params("run_read_filenames=0"), 0);
    EXPECT_EQ(store_int, 1);

    // store_int is cleared first, so the check that follows shows that test_correction_offset
    // itself sets it.
    store_int = 0;
    ASSERT_EQ(parse_params("test_correction_offset=3"), 0);
    EXPECT_EQ(store_int, 1);

    // augmentation_type=2 switches on face-detection augmentation with save_crops, limits
    // max_augmentations to 1 and sets run_mode to RUN_FEATURES_ONLY.
    ASSERT_EQ(parse_params("augmentation_type=2"), 0);
    EXPECT_EQ(run_face_detection_augmentation, 1);
    EXPECT_EQ(max_augmentations, 1);
    EXPECT_EQ(save_crops, 1);
    EXPECT_EQ(run_mode, RUN_FEATURES_ONLY);
    // The effects of the two items add up (roll and patch both end up on), while augmentation_type
    // keeps the last value, 1.
    ASSERT_EQ(parse_params("augmentation_type=0,augmentation_type=1"), 0);
    EXPECT_EQ(run_roll_augmentation, 1);
    EXPECT_EQ(run_patch_augmentation, 1);
    EXPECT_EQ(augmentation_type, 1);
}

TEST_F(Parser, RefusalStopsAtTheItem) {
    // The refused middle item returns 1 at once. run_stats=0 was already applied; run_cc and
    // run_labels keep 1, their values after reset_run.
    EXPECT_EQ(parse_params("run_stats=0,run_cc=5,run_labels=0"), 1);
    EXPECT_EQ(run_stats, 0);   // before: applied
    EXPECT_EQ(run_cc, 1);      // refused: not stored
    EXPECT_EQ(run_labels, 1);  // after: not looked at
}

TEST_F(Parser, UnknownKeyPrintsTheHelpText) {
    ::testing::internal::CaptureStdout();
    // An unknown key fails the whole string, even though run_cc=0 before it is valid.
    EXPECT_EQ(parse_params("run_cc=0,foo=1"), 1);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Found wrong kelp_parameter: foo\n"), std::string::npos);
    EXPECT_NE(out.find("Allowed parameters (items \"key=value\" separated by \",\"; N.. is N or more):\n"
                       "  nnmodel=0|1|2, run_pagerank=0|1, run_cc=0|1,"),
              std::string::npos)
        << out;
    // The help text goes to stdout only, while the "Found wrong" error is also logged.
    EXPECT_EQ(log().find("Allowed parameters"), std::string::npos);  // not logged
    EXPECT_NE(log().find("Found wrong kelp_parameter: foo"), std::string::npos);

    // Letter case counts, and "key=a=1" has the key "key=a".
    EXPECT_EQ(parse_params("RUN_CC=1"), 1);
    EXPECT_EQ(parse_params("find_regex=a=1"), 1);
    EXPECT_NE(log().find("Found wrong kelp_parameter: find_regex=a"), std::string::npos);

    // Shown even when quiet is set.
    ::testing::internal::CaptureStdout();
    // The help text is printed even with quiet=1 set earlier in the same string.
    EXPECT_EQ(parse_params("quiet=1,bar=2"), 1);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Allowed parameters ("), std::string::npos);
    quiet = 0;
}

// Holds one nnf string, its expected result, a log fragment and an expected assertion text, either
// of which may be null.
struct NnfCase {
    const char* text;
    int result;
    const char* message;   // expected in the log, or null
    const char* assertion; // expected assertion text, or null
};

TEST_F(Parser, NnfKeysAndTheirRefusals) {
    // validate_nnf_params returns -1 for num_em_iter errors, which are logged without an
    // assertion. It returns 1 for other refusals, which also log a "Failed assertion" naming the
    // broken bound. Some values only log a message and still return 0: num_clusters=1 and
    // run_compress=300. Index settings are range-checked with the value printed in %g style (1e9
    // shows as "1e+09"), and keys that are not settings are refused.
    const NnfCase cases[] = {
        {"num_em_iter=1", 0, nullptr, nullptr},
        {"num_em_iter=1000", 0, nullptr, nullptr},
        {"num_em_iter=0", -1, "Invalid value for num_em_iter. Must be between 1 and 1000\n", nullptr},
        {"num_em_iter=1001", -1, "Invalid value for num_em_iter. Must be between 1 and 1000\n", nullptr},
        {"num_em_iter=nan", -1, "Invalid value for num_em_iter. Must be between 1 and 1000\n", nullptr},
        {"num_em_iter=-1", -1, "Invalid value for num_em_iter. Must be between 1 and 1000\n", nullptr},
        {"num_clusters=2", 0, nullptr, nullptr},
        {"num_clusters=10000", 0, nullptr, nullptr},
        {"num_clusters=1", 0, "Invalid value num_clusters should be 2.10000\n", nullptr},
        {"num_clusters=0", 1, "Invalid value num_clusters should be 2.10000\n", "Failed assertion val >= 1 "},
        {"num_clusters=10001", 1, "Invalid value num_clusters should be 2.10000\n", "Failed assertion val <= 10000 "},
        {"pca=576", 0, nullptr, nullptr},
        {"pca=577", 1, "Invalid value for encode. Must be 0 576\n", "Failed assertion val <= FEATURE_LENGTH "},
        {"pca=-1", 1, "Invalid value for encode. Must be 0 576\n", "Failed assertion val > 0 "},
        {"pca=4294967808", 1, "Invalid value for encode. Must be 0 576\n", "Failed assertion val > 0 "},
        {"run_compress=288", 0, nullptr, nullptr},
        {"run_compress=300", 0, "Invalid value for encode. Must be 0 576\n", nullptr},
        {"run_compress=577", 1, "Invalid value for encode. Must be 0 576\n", "Failed assertion val <= FEATURE_LENGTH "},
        {"nnf_normalize_parallel=1", 0, nullptr, nullptr},
        {"nnf_normalize_parallel=2", 1, "Invalid value for nnf_normalize_parallel. Must be 0 or 1\n",
         "Failed assertion val <= 1 "},
        {"nnf_normalize_parallel=-1", 1, "Invalid value for nnf_normalize_parallel. Must be 0 or 1\n",
         "Failed assertion val >= 0 "},
        {"nnf_training_factor=1", 0, nullptr, nullptr},
        {"nnf_training_factor=0.5", 0, nullptr, nullptr},
        {"nnf_training_factor=0", 1, "Invalid value for nnf_training_factor. Must be 0..1\n",
         "Failed assertion val > 0 "},
        {"nnf_training_factor=nan", 1, "Invalid value for nnf_training_factor. Must be 0..1\n",
         "Failed assertion val > 0 "},
        {"nnf_training_factor=1.5", 1, "Invalid value for nnf_training_factor. Must be 0..1\n",
         "Failed assertion val <= 1 "},
        {"nnf_skip_train=0", 0, nullptr, nullptr},
        {"nnf_skip_train=1", 0, nullptr, nullptr},
        {"nnf_skip_train=2", 1, "nnf_skip_train", "Failed assertion val <= 1 "},
        {"nnf_skip_train=-1", 1, "nnf_skip_train", "Failed assertion val >= 0 "},
        {"num_clusters=abc", 1, "the nnf_param item num_clusters is refused: \"abc\" is not a number", nullptr},
        {"num_em_iter=5x", -1, "the nnf_param item num_em_iter is refused: \"5x\" is not a number", nullptr},
        // The index settings handed to faiss: each has a range, and a key
        // faiss does not take is refused before any work.
        {"efSearch=64,efConstruction=4096,nprobe=65536,max_codes=0,ht=0,k_factor=4,k_factor_rf=2,verbose=0", 0,
         nullptr, nullptr},
        {"efSearch=0", 1, "the nnf_param item efSearch is refused: efSearch allowed values are 1..4096, got 0\n",
         nullptr},
        {"efSearch=-5", 1, "efSearch allowed values are 1..4096, got -5\n", nullptr},
        {"efSearch=nan", 1, "efSearch allowed values are 1..4096, got nan\n", nullptr},
        {"efSearch=1e9", 1, "efSearch allowed values are 1..4096, got 1e+09\n", nullptr},
        {"efConstruction=1e9", 1, "efConstruction allowed values are 1..4096", nullptr},
        {"nprobe=100000", 1, "nprobe allowed values are 1..65536", nullptr},
        {"nprobe=abc", 1, "nprobe allowed values are 1..65536, got \"abc\" is not a number", nullptr},
        {"M=1000000", 1, "nnf_param key M is not a setting (an HNSW index's M is part of its description", nullptr},
        {"bogus=1", 1, "nnf_param key bogus is not a setting; the index settings are efSearch, ", nullptr},
        {"", 0, nullptr, nullptr},
    };
    for (const NnfCase& c : cases) {
        SCOPED_TRACE(c.text);
        tarnlow::testing::reset_run(folder_);
        std::remove((folder_ / "error.msg").c_str());
        // The string is split into the global nnf_param_entries, which validate_nnf_params then
        // checks and trims.
        split_params(c.text, nnf_param_entries);
        EXPECT_EQ(validate_nnf_params(nnf_param_entries), c.result);
        const std::string text = log();
        if (c.message) {
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
        }
        if (c.assertion) {
            EXPECT_NE(text.find(c.assertion), std::string::npos) << text;
            // Only the cases with an assertion set run_error_flag. reset_run at the top of each
            // case clears it, since the other cases expect 0.
            EXPECT_EQ(run_error_flag.load(), 1);
        } else {
            EXPECT_EQ(text.find("Failed assertion"), std::string::npos) << text;
            EXPECT_EQ(run_error_flag.load(), 0);  // also for num_em_iter's -1
        }
    }
}

TEST_F(Parser, NnfStoresValuesAndKeepsIndexKeys) {
    // This string mixes values that are stored in globals (with num_clusters=1 and
    // run_compress=300 accepted despite their warnings) and two index settings.
    split_params("efSearch=64,num_clusters=1,pca=576,run_compress=300,nnf_training_factor=0.5,nprobe=8",
                 nnf_param_entries);
    ASSERT_EQ(validate_nnf_params(nnf_param_entries), 0);
    EXPECT_EQ(num_clusters, 1u);
    EXPECT_EQ(run_pca, 576);
    EXPECT_EQ(run_compress, 300);
    EXPECT_EQ(nnf_training_factor, 0.5f);
    // The stored keys are removed from the entries, so only efSearch and nprobe remain, in their
    // original order.
    ASSERT_EQ(nnf_param_entries.size(), 2u);
    EXPECT_EQ(nnf_param_entries[0].key, "efSearch");
    EXPECT_EQ(nnf_param_entries[0].value, 64.0f);
    EXPECT_EQ(nnf_param_entries[1].key, "nprobe");

    // A refusal leaves the entries as they were.
    split_params("efSearch=64,num_em_iter=0", nnf_param_entries);
    EXPECT_EQ(validate_nnf_params(nnf_param_entries), -1);
    // The two entries here are efSearch and num_em_iter from this split, not the earlier pair, so
    // num_em_iter is not removed after a refusal.
    EXPECT_EQ(nnf_param_entries.size(), 2u);
}

// Holds one bounding_box string, its expected result and a log fragment; each failing case has a
// fragment.
struct BoxCase {
    const char* text;
    int result;
    const char* message;  // expected in the log, or null
};

TEST_F(Parser, BoundingBoxStrings) {
    // Exactly the four keys width, height, row_y and col_x are required, each once and in any
    // order. A missing, extra, misspelt or repeated key, or a nan, inf or text coordinate, gives
    // "Failed to parse". Width and height must be 1..32767 and row_y and col_x 0..32767, checked
    // on the value before it is stored. Values such as "10x" or "0x10" instead give a "refused"
    // message that includes the range.
    const BoxCase cases[] = {
        {"width=10,height=11,row_y=20,col_x=30", 0, nullptr},
        {"col_x=30,row_y=20,height=11,width=10", 0, nullptr},
        {"width=10,height=11,row_y=20", 1, "Failed to parse bounding_box width=10,height=11,row_y=20\n"},
        {"width=10,height=11,row_y=20,col_x=30,extra=1", 1, "Failed to parse bounding_box "},
        {"width=10,height=11,row_y=20,col=30", 1, "Failed to parse bounding_box width=10,height=11,row_y=20,col=30\n"},
        {"width=10,width=10,row_y=20,col_x=30", 1, "Failed to parse bounding_box width=10,width=10,row_y=20,col_x=30\n"},
        {"width=0,height=11,row_y=20,col_x=30", 1, "Error: bounding_box width=0 is out of range: width must be 1 to 32767\n"},
        {"width=10,height=-1,row_y=20,col_x=30", 1, "Error: bounding_box height=-1 is out of range: height must be 1 to 32767\n"},
        {"width=10,height=11,row_y=-1,col_x=30", 1, "Error: bounding_box row_y=-1 is out of range: row_y must be 0 to 32767\n"},
        {"width=10,height=11,row_y=20,col_x=-1", 1, "Error: bounding_box col_x=-1 is out of range: col_x must be 0 to 32767\n"},
        // 16-bit coordinates: these were once cut to their low bits (64 x 100)
        // or to 0 and negative sizes.
        {"width=65600,height=65636,row_y=0,col_x=0", 1, "Error: bounding_box width=65600 is out of range"},
        {"width=10,height=65536,row_y=0,col_x=0", 1, "Error: bounding_box height=65536 is out of range"},
        {"width=-5,height=11,row_y=20,col_x=30", 1, "Error: bounding_box width=-5 is out of range"},
        {"width=10,height=11,row_y=32768,col_x=30", 1, "Error: bounding_box row_y=32768 is out of range"},
        {"width=10,height=11,row_y=nan,col_x=30", 1, "Failed to parse bounding_box "},
        {"width=10,height=11,row_y=20,col_x=inf", 1, "Failed to parse bounding_box "},
        {"width=10,height=11,row_y=20,col_x=abc", 1, "Failed to parse bounding_box "},
        {"width=10x,height=11,row_y=20,col_x=30", 1,
         "Error: bounding_box width is refused: \"10x\" is not a number; width must be 1 to 32767\n"},
        {"width=0x10,height=11,row_y=20,col_x=30", 1,
         "Error: bounding_box width is refused: \"0x10\" is not a number; width must be 1 to 32767\n"},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.text);
        tarnlow::testing::reset_run(folder_);
        std::remove((folder_ / "error.msg").c_str());
        // The box is cleared for each case, so on success the four checked values can only come
        // from this call.
        global_crop_box = crop_box{};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(parse_bounding_box_param(c.text), c.result);
        const std::string out = ::testing::internal::GetCapturedStdout();
        // Success enables the global crop; any failure leaves enable_bbox_crop at BBOX_NONE.
        EXPECT_EQ(enable_bbox_crop, c.result == 0 ? BBOX_GLOBAL : BBOX_NONE);
        if (c.message) {
            EXPECT_NE(log().find(c.message), std::string::npos) << log();
        }
        if (c.result == 0) {
            EXPECT_EQ(global_crop_box.data[WIDTH], 10);
            EXPECT_EQ(global_crop_box.data[HEIGHT], 11);
            EXPECT_EQ(global_crop_box.data[ROWS_Y], 20);
            EXPECT_EQ(global_crop_box.data[COLS_X], 30);
        } else if (std::string(c.message).find("Failed to parse bounding_box") == 0) {
            EXPECT_NE(out.find("Format should be bounding_box=\"width=10,height=10,row_y=20,col_x=30\""),
                      std::string::npos)
                << out;
        }
    }
}

TEST_F(Parser, BoundingBoxKeysOnceEach) {
    ASSERT_EQ(parse_bounding_box_param("width=10,height=11,row_y=20,col_x=30"), 0);
    // Naming width twice and col_x not at all must not crop at the old col_x.
    EXPECT_EQ(parse_bounding_box_param("width=5,width=6,height=7,row_y=8"), 1);
    EXPECT_EQ(global_crop_box.data[WIDTH], 10);
    EXPECT_EQ(global_crop_box.data[COLS_X], 30);

    // Fractions are cut to whole pixels; a refused value changes nothing.
    ASSERT_EQ(parse_bounding_box_param("width=32767,height=11.9,row_y=0,col_x=0"), 0);
    EXPECT_EQ(global_crop_box.data[WIDTH], 32767);
    EXPECT_EQ(global_crop_box.data[HEIGHT], 11);
    // 70000 is past the bound, so the call returns 1 and the box from the previous call is
    // unchanged.
    EXPECT_EQ(parse_bounding_box_param("width=70000,height=5,row_y=0,col_x=0"), 1);
    EXPECT_EQ(global_crop_box.data[WIDTH], 32767);
    EXPECT_EQ(global_crop_box.data[HEIGHT], 11);
}

}  // namespace
