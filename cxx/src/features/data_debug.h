// The feature store: features.dat, its row list features.dat.csv, and the
// metadata lists (labels.csv and the like) of a run or of one archive.
//
// File names come from work_dir_file_path(is_test, prefix, name). Text lists
// are UTF-8 with "\r\n" line ends; features.dat is raw little-endian float32,
// one row per stored matrix row, nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnlow {

// Floats per stored row: run_pca when set; else with run_compress the
// compressed length (FEATURE_LENGTH / run_compress in run mode 1, where the
// matrix is still full length, FEATURE_LENGTH otherwise); else FEATURE_LENGTH.
uint64_t stored_row_length();

// Writes features.dat.csv ("index,filename" rows, with the augmentation
// window when max_augmentations >= 2), then, unless run_stats_only, the
// binary through save_features. `count` images own max_augmentations rows
// each; rows of images whose bit in `bad` is set are skipped (bits past the
// end of `bad` count as clear). 0 when every file is complete and the two
// files match row for row; 1 otherwise (reported).
int save_features_list(const float* matrix, const std::vector<std::wstring>& names, uint64_t count,
                       std::string prefix, const std::vector<bool>& bad, bool is_test);

// Writes features.dat.csv alone, as save_features_list does (or that list
// under `list_name`).
int save_features_names(const std::vector<std::wstring>& names, uint64_t count, const std::string& prefix,
                        const std::vector<bool>& bad, bool is_test, const char* list_name);

// Writes features.dat (nothing for the detector models). A value outside
// [MIN_FEATURE_ALLOWED_VAL, MAX_FEATURE_ALLOWED_VAL) stops the store with a
// fatal message and 1 (checked unless run_pca). Adds the rows written to
// features_written_count.
int save_features(const float* matrix, const std::vector<std::wstring>& names, uint64_t count,
                  const std::string& prefix, const std::vector<bool>& bad, bool is_test);

// Bad train images among the run's bad_files, or 1 after a failed check of
// the bit count against num_images + num_images_test.
int count_bad_files();

// Writes `header`, then "i,text" for every entry whose bit in `bad` is clear
// (all entries when `bad` is null). The text is the entry itself when `raw`,
// else csv_escape(output_filename(entry)). Never fails its caller: 0.
int save_metadata(const std::vector<std::wstring>& items, const std::string& prefix, const std::string& header,
                  bool is_test, const std::string& name, const std::vector<bool>* bad, bool raw);

// The name as output lists show it: with shorten_filenames, a leading
// "<input_dir>/" removed (names relative to the input folder).
std::wstring output_filename(std::wstring name);

}  // namespace tarnlow
