// Shared helpers of the model tests: the models that the build generates,
// a run's settings logging into a private folder, one run of the session.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "core/settings.h"
#include "inference/ort.h"
#include "platform/process.h"
#include "test_util.h"

namespace tarnlow::testing {

inline std::string models_dir() { return TARNLOW_BINARY_DIR "/models"; }
inline std::string test_model(const std::string& name) { return models_dir() + "/" + name; }
inline std::string builtin_model() { return TARNLOW_LIBRARY_DIR "/UndisclosedTarnlowModel.ort"; }

// Settings as a run starts them, logging into `dir`; `d` 576 becomes the
// feature length as the run driver makes it.
inline void start_run(const TempDir& dir) {
    set_defaults();
    work_dir = safe_reconvert(dir.path());
    FEATURE_LENGTH = 576;
}

inline std::string log_text(const TempDir& dir) { return read_file(dir / "error.msg"); }

// Writes the stand-in detector models (scripts/make_detector_models.py)
// into `folder`; empty on success, else the script's output.
inline std::string make_detector_models(const std::string& folder) {
    const ProcessResult made =
        run_process({"/usr/bin/python3", TARNLOW_SOURCE_DIR "/scripts/make_detector_models.py", folder});
    return made.ok() ? std::string() : made.output + made.errors + " (exit " + std::to_string(made.exit_code) + ")";
}

inline int open_model(const std::string& path) { return init_ort_model("cpu", safe_reconvert(path)); }

// Runs the open session on one float tensor; the output has `length` values per row.
inline std::vector<float> run_model(const std::vector<float>& input, const std::vector<int64_t>& shape,
                                    size_t length) {
    std::vector<float> output(static_cast<size_t>(shape[0]) * length);
    std::vector<float> data = input;
    run_session(psession.get(), model_input_name.c_str(), tensor_ref{data.data(), shape},
                {model_output_name.c_str()},
                {tensor_ref{output.data(), {shape[0], static_cast<int64_t>(length)}}});
    return output;
}

}  // namespace tarnlow::testing
