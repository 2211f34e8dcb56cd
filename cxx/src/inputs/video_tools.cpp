#include "inputs/video_tools.h"

#include <atomic>
#include <cstdlib>
#include <locale>
#include <sstream>

#include "core/commands.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/process.h"

namespace tarnlow {
namespace {

// -1 until first asked, then 0 or 1; every writer stores the same answer.
std::atomic<int> ffmpeg_answer{-1};
std::atomic<int> ffprobe_answer{-1};

int timing_failed(int& error_code) {
    error_code = ERROR_FAILED_READING_VIDEO_TIMING;
    input_error_seen.store(1, std::memory_order_relaxed);
    return 1;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The longest leading number of the text, blanks skipped, as a C-locale float.
bool parse_float(const std::string& text, float& value) {
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> value;
    return !in.fail();
}

// MP4, MOV, 3GP and M4V (mov), AVI, MKV and WebM, FLV, WMV (asf), MPEG
// program and transport streams and raw MPEG video, raw MPEG-4 video and
// Dahua's DAV.
const char* const kVideoDemuxers = "mov,avi,matroska,webm,flv,asf,mpeg,mpegts,mpegvideo,m4v,dhav";

}  // namespace

std::vector<std::string> video_input_options() {
    return {"-protocol_whitelist", "file", "-format_whitelist", kVideoDemuxers};
}

bool ffmpeg_env_set(bool ffmpeg) {
    return std::getenv(ffmpeg ? "TARNLOW_FFMPEG_PATH" : "TARNLOW_FFPROBE_PATH") != nullptr;
}

bool ffmpeg_available(bool ffmpeg) {
    std::atomic<int>& answer = ffmpeg ? ffmpeg_answer : ffprobe_answer;
    int known = answer.load(std::memory_order_relaxed);
    if (known < 0) {
        known = ffmpeg_env_set(ffmpeg) ? 1 : 0;
        answer.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

int parse_frame_timings(const std::string& text, const std::string& source, std::vector<float>& timestamps,
                        int& error_code) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string field = trimmed(line.substr(0, line.find(',')));
        if (field.empty() || field == "N/A") continue;
        float value = 0;
        if (!parse_float(field, value)) {
            error_code = ERROR_FAILED_READING_VIDEO_TIMING;
            log_message(LOG_WARNING, "Failed to convert to float %s %s\n", source.c_str(), line.c_str());
            return 1;
        }
        timestamps.push_back(value);
    }
    return 0;
}

int extract_video_frame_timings(const std::wstring& video, std::vector<float>& timestamps, int& error_code) {
    const char* ffprobe = std::getenv("TARNLOW_FFPROBE_PATH");
    if (ffprobe == nullptr) {
        assertion_failed("_wgetenv(L\"TARNLOW_FFPROBE_PATH\") != NULL", __FILE__, __LINE__);
        return 1;
    }
    const std::string path = safe_convert(video);
    // best_effort_timestamp_time is in seconds for every container (the raw
    // time stamps of AVI files count frames, not milliseconds). "file:"
    // keeps a name with ":" from being read as a protocol.
    // The frames asked for are the frames ffmpeg extracts: key frames only,
    // or every frame, so the i-th time belongs to the i-th file.
    std::vector<std::string> argv = {ffprobe, "-v", "error"};
    for (std::string& option : video_input_options()) argv.push_back(std::move(option));
    argv.insert(argv.end(), {"-select_streams", "v:0"});
    if (video_keyframe_only) argv.insert(argv.end(), {"-skip_frame", "nokey"});
    argv.insert(argv.end(), {"-show_entries", "frame=best_effort_timestamp_time", "-of", "csv=p=0", "file:" + path});
    ProcessOptions options;
    options.merge_stderr = false;
    const ProcessResult run = run_external_tool(argv, options);
    if (!run.ok()) {
        log_message(LOG_WARNING,
                    "Failed to extract frame timings Command was: %s . Run with verbose=True to get additional "
                    "information about this error.\n",
                    (std::string(ffprobe) + " " + path + ": " +
                     (run.stopped() ? tool_stop_text(run) : trimmed(run.errors))).c_str());
        return timing_failed(error_code);
    }
    if (parse_frame_timings(run.output, path, timestamps, error_code) != 0) return timing_failed(error_code);
    if (timestamps.empty()) {
        log_message(LOG_WARNING, "Failed read timing information from %s. Zero size vector\n", path.c_str());
        return timing_failed(error_code);
    }
    return 0;
}

}  // namespace tarnlow
