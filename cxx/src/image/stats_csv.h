// stats.csv: one row of image statistics per good image, and its reader.
//
// Layouts: "index,filename,..." or, with store_int, "index,..." without the
// name; the advanced columns follow when run_advanced_stats is set. Names
// holding a comma, a double quote or a line break are quoted (RFC 4180).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "image/image_stats.h"

namespace tarnlow {

// The header line (without line end) of the layout the settings select.
const char* stats_header();

// Writes work_dir/("atrain_"|"test_") + prefix + "stats.csv" with one row per
// image i < count whose bad bit is clear. 0 when at least one row was
// written, 1 otherwise (also when the file cannot be written completely).
int save_stats(const std::vector<image_stats>& records, const std::vector<std::wstring>& filenames, uint64_t count,
               const std::string& prefix, const std::vector<bool>& bad, bool is_test);

// Writes one row (with "\r\n") in the layout of stats_header(). False on a
// write error.
bool print_stats_row(const image_stats& record, std::FILE* f, uint64_t index, const std::wstring& filename);

// Appends one text per data row of a stats, labels or list file: the row
// without its index column. Known header lines and blank lines are skipped;
// lines of any length are read whole.
void read_stats_csv(const std::wstring& path, std::vector<std::wstring>& rows);

}  // namespace tarnlow
