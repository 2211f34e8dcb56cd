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
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarnlow {

// Header lines of "thumbnails.csv" and "crop_thumbnails.csv".
extern const char* const THUMBNAILS_LIST_HEADER;       // "index,filename,thumbnail_filename"
extern const char* const CROP_THUMBNAILS_LIST_HEADER;  // "index,filename,crop_filename,thumbnail_crop_filename"

// "frames.csv": the frame rows of a detector or text-recognition run over
// archives or videos (its "crops.csv" holds the crops).
extern const char* const FILENAME_FRAMES_LIST;
// "crops.bad.csv": the failures of a detector or text-recognition run, which
// leaves the folder's "features.bad.csv" to its feature run.
extern const char* const FILENAME_CROPS_BAD_LIST;
// "stats.bad.csv": the failures of a statistics-only run (run_stats_only).
extern const char* const FILENAME_STATS_BAD_LIST;

// Header lines of "crops.csv", one per run kind (see crops_list_header).
extern const char* const CROPS_HEADER_OFFSETS;     // "filename,offset": stored-feature offsets
extern const char* const CROPS_HEADER_DETECTIONS;  // face and YOLO rows
extern const char* const CROPS_HEADER_TEXT_LINES;  // "ocr" rows
extern const char* const CROPS_HEADER_FRAMES;      // video frame rows
extern const char* const CROPS_HEADER_BOXES;       // list boxes and the global box (which writes no row)
extern const char* const CROPS_HEADER_ROTATED_BOXES;  // four-corner list boxes

// The header of "crops.csv" for this run, the first that applies: runs on
// stored features (modes 2 and 4) list report_feature_offsets' offsets; a
// face or YOLO model, bounding_box "ocr", then frames (archive and video
// inputs, `archive_input`, or run_video_extraction_only), else the boxes of
// the list (four corners for a rotated list). Needs the model kind and the
// list's layout, so it is chosen once the model is open and the input listed.
std::string crops_list_header(bool archive_input = false);

// The list that receives the frame rows of archive and video inputs:
// "crops.csv" when it holds frames, or "frames.csv" beside the crops of a
// detector or text-recognition run. Null when neither is open.
std::FILE* frame_list();

// A list the run writes rows to: its handle, the file it writes (staged
// while the run's commit is open) and the mutex its writers hold.
struct run_list {
    std::FILE* file;
    std::string path;
    std::mutex* mutex;
};
// The lists open now.
std::vector<run_list> open_run_lists();

// Tells whether an input (an archive or video as listed) was finished by an
// earlier run, so that a resumed run skips it.
using finished_input_test = std::function<bool(const std::string& input)>;

// Opens work_dir/atrain_<prefix><name> (test_<prefix><name> for the test
// side) with its header line when `list` is null. 0 on success or when
// already open (nothing written); 1 when the file cannot be opened: a
// "Filesystem Error" report and a fatal message, and `list` stays null.
int init_files_pointer(const std::string& prefix, std::FILE*& list, const std::string& name,
                       const std::string& header, bool is_test = false);

// The path of the run's bad-file list as OutputLists::open_bad_list names it.
std::string bad_list_path();

// A run that does not commit puts no list in place: the rows of its staged
// bad-file list (up to a bound, then their count) go to the log instead,
// where the user of a failed run looks. Call before the commit is abandoned.
void log_uncommitted_bad_rows();

// Owner of the four list globals for one do_main call: whatever is still
// open when it goes out of scope is flushed, closed and set to null.
class OutputLists {
public:
    OutputLists() = default;
    OutputLists(const OutputLists&) = delete;
    OutputLists& operator=(const OutputLists&) = delete;
    ~OutputLists() { close_all(); }

    // fbad for the runs that read images: "atrain_features.bad.csv"
    // ("atrain_crops.bad.csv" for a detector or text-recognition run,
    // "atrain_stats.bad.csv" for a statistics-only run), or in
    // run mode 3 "test_features.bad.csv". Needs the model kind. 0 on success.
    int open_bad_list();
    // Once the model is open and the input listed, the lists whose rows the
    // run writes. A run that reads images: fcrops with save_crops (and the
    // frames list for the frames of a detector or text-recognition run over
    // archives or videos), fthumbnails with save_thumbnails, fcrop_thumbnails
    // with both; in run mode 3 the "test_" lists of its test images, the
    // stored run's staying as they are. Modes 2 and 4 read no image: fcrops
    // for the offsets of report_feature_offsets only. In a resumed run over
    // archives or videos, the rows of the earlier list whose input
    // `finished` says is done stay (that input is skipped); the others are
    // written anew. 0, or 1 (assertion).
    // The rows an archive's store saved of its inputs (`saved`, files of
    // save_input_rows) are kept as well.
    int open_crop_and_thumbnail_lists(bool archive_input = false, const finished_input_test& finished = nullptr,
                                      const std::vector<std::wstring>& saved = {});
    // A resumed run over archives or videos: the rows of the earlier bad-file
    // list whose input `finished` says is done, and those of `saved`, are
    // added to fbad (those inputs are skipped). 0, or 1 when a row could not
    // be written.
    int keep_finished_bad_rows(const finished_input_test& finished, const std::vector<std::wstring>& saved = {});
    // Closes fthumbnails and fcrop_thumbnails (fcrops stays open).
    void close_thumbnail_lists();
    void close_all();
};

}  // namespace tarnlow
