// The leveled log and the failure reporter.
//
// Every line is printed on standard output; levels 1 to 4 are also appended
// to error.msg in the work folder, when there is one. Texts are formatted
// exactly once: data passed as arguments is never read as a format.
#pragma once

#include <cstdio>
#include <string>

namespace tarnlow {

enum LOG_LEVEL { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARNING = 2, LOG_ERROR = 3, LOG_FATAL = 4 };

// A level-4 message sets run_error_flag (also when quiet drops it).
void log_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Logs the formatted text at level 3, appends it bare to error.msg once
// more (with "%" shown doubled, as a format-escaped copy), then forwards it
// to crash reporting unless that is off or an input failure was seen.
// "Image Limits" reports fall silent after more than 10 small images.
void report_failure(const char* category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Where report_failure forwards a failure (category, text, level). Set once
// by the run driver at load; null forwards nothing. Reporting lives above
// the log, so the log only knows this pointer.
using failure_event_sink = void (*)(const char* category, const char* text, int level);
void set_failure_event_sink(failure_event_sink sink);

// Appends text unchanged to error.msg, under log_mutex; nothing without a
// work folder.
void append_log_line(const std::string& text);

// Opens error.msg of work_dir for appending (creating it). `path` receives
// the file's path. Null on failure, and without a work folder (work_dir
// empty): the library writes nothing into the host's current folder.
std::FILE* open_log_fp(std::wstring& path);

// Reports a failed check under "Assertion" and sets run_error_flag.
void assertion_failed(const char* condition, const char* file, int line);
void assertion_failed_cmp(const char* left, const char* op, const char* right, double left_value,
                          double right_value, const char* file, int line);

}  // namespace tarnlow
