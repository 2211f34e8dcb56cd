// The run's output lists: fbad ("features.bad.csv"), fcrops ("crops.csv"),
// fthumbnails ("thumbnails.csv") and fcrop_thumbnails
// ("crop_thumbnails.csv"), FILE* globals opened with their header line before
// the pool starts and closed on every return of the run.
//
// Rows are written by the bad-image marking (inference), the thumbnail and
// crop writers (image), the detector and text-line row writers (inference),
// the stored-feature loader (features) and archive extraction.
#pragma once

#include <cstdio>
#include <string>

namespace tarnlow {

// Header lines of "thumbnails.csv" and "crop_thumbnails.csv".
extern const char* const THUMBNAILS_LIST_HEADER;       // "index,filename,thumbnail_filename"
extern const char* const CROP_THUMBNAILS_LIST_HEADER;  // "index,filename,crop_filename,thumbnail_crop_filename"

// Header lines of "crops.csv", one per run kind (see crops_list_header).
extern const char* const CROPS_HEADER_OFFSETS;     // "filename,offset": stored-feature offsets
extern const char* const CROPS_HEADER_DETECTIONS;  // face and YOLO rows
extern const char* const CROPS_HEADER_TEXT_LINES;  // "ocr" rows
extern const char* const CROPS_HEADER_FRAMES;      // video frame rows
extern const char* const CROPS_HEADER_BOXES;       // list boxes (normal, rotated) and the global box

// The header of "crops.csv" for this run, the first that applies:
// report_feature_offsets (unless run_video_extraction_only), a face or YOLO
// model, bounding_box "ocr", run_video_extraction_only, else boxes. Needs
// the model kind, so it is chosen once the model is open.
std::string crops_list_header();

// Opens work_dir/atrain_<prefix><name> (test_<prefix><name> for the test
// side) with its header line when `list` is null. 0 on success or when
// already open (nothing written); 1 when the file cannot be opened: a
// "Filesystem Error" report and a fatal message, and `list` stays null.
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
    // Once the model is open: fcrops with save_crops, fthumbnails with
    // save_thumbnails, fcrop_thumbnails with both. 0, or 1 (assertion).
    int open_crop_and_thumbnail_lists();
    // Closes fthumbnails and fcrop_thumbnails (fcrops stays open).
    void close_thumbnail_lists();
    void close_all();
};

}  // namespace tarnlow
