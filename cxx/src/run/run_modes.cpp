#include "run/run_modes.h"

#include "inference/ort.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/settings.h"

namespace tarnlow {
namespace {

// Modes 2 and 4 use the model too, unless its path ends with
// "UndiclosedTarnlowModel.onnx" (spelt so; the built-in model's path never
// does, so it is opened there as well); modes 6 and 7 never do.
bool run_mode_needs_model() {
    switch (run_mode) {
    case RUN_ALL:
    case RUN_FEATURES_ONLY:
    case RUN_NNF_SEARCH_IMAGE_DIR:
    case RUN_KMEANS:
        return true;
    case RUN_NN:
    case RUN_NNF_SEARCH_STORED_FEATURES:
        return !ends_with(safe_convert(model_path), "UndiclosedTarnlowModel.onnx");
    default:
        return false;
    }
}

int open_crop_and_thumbnail_lists() {
    if (!save_crops && !save_thumbnails) return 0;
    log_message(LOG_FATAL, "Error: save_crops and save_thumbnails are not available in this build yet\n");
    return 1;
}

}  // namespace

int open_model_and_lists(OutputLists&) {
    if (!run_mode_needs_model()) return 0;
    if (init_ort_model(execution_provider, model_path) != 0) {
        report_failure("ORT", "Failed to initialize ORT\n");
        return 1;
    }
    return open_crop_and_thumbnail_lists();
}

// The run ends after its set-up until the run modes are built.
int run_mode_road(OutputLists&) { return 0; }

}  // namespace tarnlow
