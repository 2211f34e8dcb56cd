// The run's output lists (bad files, crops, thumbnails, crop thumbnails):
// FILE* globals opened with their header line and closed on every return of
// the run.
#pragma once

#include <cstdio>
#include <string>

namespace tarnlow {

// Opens work_dir/atrain_<prefix><name> (test_<prefix><name> for the test
// side) with its header line when `list` is null. 0 on success or when
// already open; 1 (reported, fatal) on failure.
int init_files_pointer(const std::string& prefix, std::FILE*& list, const std::string& name,
                       const std::string& header, bool is_test = false);

// Owner of the four list globals for one do_main call: whatever is still
// open when it goes out of scope is flushed, closed and set to null.
class OutputLists {
public:
    OutputLists() = default;
    OutputLists(const OutputLists&) = delete;
    OutputLists& operator=(const OutputLists&) = delete;
    ~OutputLists() { close_all(); }

    // fbad for the runs that read images: "atrain_features.bad.csv", or in
    // run mode 3 "test_features.bad.csv". 0 on success.
    int open_bad_list();
    // Closes fthumbnails and fcrop_thumbnails (fcrops stays open).
    void close_thumbnail_lists();
    void close_all();
};

}  // namespace tarnlow
