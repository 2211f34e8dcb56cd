// ffmpeg and ffprobe: where they are (TARNLOW_FFMPEG_PATH,
// TARNLOW_FFPROBE_PATH) and the frame time stamps of a video.
#pragma once

#include <string>
#include <vector>

namespace tarnlow {

// The variable TARNLOW_FFMPEG_PATH (`ffmpeg` true) or TARNLOW_FFPROBE_PATH
// is set.
bool ffmpeg_env_set(bool ffmpeg);
// The answer of ffmpeg_env_set, asked once per process and kept.
bool ffmpeg_available(bool ffmpeg);

// The input options of every ffmpeg and ffprobe run: the named file only
// (the file protocol) and only the demuxers of the video containers, so that
// a playlist or a concat list posing as a video cannot make the tool read
// other files.
std::vector<std::string> video_input_options();

// Appends the time (seconds) of every frame that the extraction writes of
// the video's first video stream (key frames only with video_keyframe_only,
// else every frame), as ffprobe reports them, read through a pipe. 0 on success; 1 with
// error_code 20 (ERROR_FAILED_READING_VIDEO_TIMING) and input_error_seen when
// ffprobe fails or reports no time; the values read stay in `timestamps`.
int extract_video_frame_timings(const std::wstring& video, std::vector<float>& timestamps, int& error_code);

// Parses ffprobe's one-column CSV output: a line's text before its first
// comma is a time; blank lines and "N/A" are skipped. 0, or 1 with
// error_code 20 at the first line that is not a number (`source` names the
// video in the message); the values before it stay in `timestamps`.
int parse_frame_timings(const std::string& text, const std::string& source, std::vector<float>& timestamps,
                        int& error_code);

}  // namespace tarnlow
