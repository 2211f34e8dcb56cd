#include "inference/text_recognition.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <opencv2/core.hpp>

#include "core/commands.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/paths.h"
#include "core/settings.h"
#include "image/crop_rows.h"
#include "image/crop_writer.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace tarnlow {
namespace {

constexpr std::string_view kResultMarker = "ppocr INFO: ";
constexpr size_t kMaxQuotedOutput = 300;  // bytes of the tool's output in a failure report

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// A cursor over one result as Python prints it: nested lists and tuples of
// numbers and one string.
class ResultReader {
public:
    explicit ResultReader(std::string_view text) : s_(text) {}

    bool take(char c) {
        skip_blanks();
        if (pos_ >= s_.size() || s_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    bool at_end() {
        skip_blanks();
        return pos_ == s_.size();
    }

    // A finite number; also in a numpy scalar's form, np.float32(0.98).
    bool number(double& value) {
        skip_blanks();
        if (pos_ < s_.size() && ((s_[pos_] >= 'a' && s_[pos_] <= 'z') || (s_[pos_] >= 'A' && s_[pos_] <= 'Z'))) {
            while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
            return take('(') && plain_number(value) && take(')');
        }
        return plain_number(value);
    }

    // A string literal as repr() writes it: '...' or "...", with
    // backslash escapes; other bytes (UTF-8 text) are taken as they are.
    bool string_literal(std::string& out) {
        skip_blanks();
        if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return false;
        const char quote = s_[pos_++];
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == quote) return true;
            if (c != '\\') {
                out += c;
            } else if (!escape(out)) {
                return false;
            }
        }
        return false;  // no closing quote
    }

private:
    void skip_blanks() {
        while (pos_ < s_.size() && is_blank(s_[pos_])) ++pos_;
    }

    bool plain_number(double& value) {
        skip_blanks();
        const size_t start = pos_;
        while (pos_ < s_.size() && (is_name_char(s_[pos_]) || s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
        const std::string text(s_.substr(start, pos_ - start));
        if (text.empty()) return false;
        char* end = nullptr;
        value = std::strtod(text.c_str(), &end);  // in the library's locale: a "." whatever the host set
        return end == text.c_str() + text.size() && std::isfinite(value);
    }

    // The escape after a backslash, appended to `out` as UTF-8.
    bool escape(std::string& out) {
        if (pos_ >= s_.size()) return false;
        const char c = s_[pos_++];
        switch (c) {
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'a': out += '\a'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'v': out += '\v'; return true;
        case '0': out += '\0'; return true;
        case 'x': return code_point(2, out);
        case 'u': return code_point(4, out);
        case 'U': return code_point(8, out);
        case '\\':
        case '\'':
        case '"': out += c; return true;
        default:  // Python keeps an unknown escape as written
            out += '\\';
            out += c;
            return true;
        }
    }

    bool code_point(size_t digits, std::string& out) {
        if (pos_ + digits > s_.size()) return false;
        unsigned long cp = 0;
        for (size_t k = 0; k < digits; k++) {
            const char h = s_[pos_ + k];
            if (!is_hex(h)) return false;
            cp = cp * 16 + static_cast<unsigned long>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
        }
        pos_ += digits;
        if (cp > 0x10FFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate: no character
        out += utf8_encode(std::wstring(1, static_cast<wchar_t>(cp)));
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// [[[x1, y1], [x2, y2], [x3, y3], [x4, y4]], ('text', confidence)]; older
// versions of the tool print the pair as a list.
bool parse_result(std::string_view text, crop_box& box) {
    ResultReader r(text);
    if (!r.take('[') || !r.take('[')) return false;
    for (int k = 0; k < 4; k++) {
        double x = 0, y = 0;
        if ((k > 0 && !r.take(',')) || !r.take('[') || !r.number(x) || !r.take(',') || !r.number(y) || !r.take(']')) {
            return false;
        }
        if (!fits_int16(static_cast<float>(x)) || !fits_int16(static_cast<float>(y))) return false;
        box.data[2 * k] = static_cast<int16_t>(x);
        box.data[2 * k + 1] = static_cast<int16_t>(y);
    }
    if (!r.take(']') || !r.take(',')) return false;
    const char close = r.take('(') ? ')' : r.take('[') ? ']' : '\0';
    double confidence = 0;
    if (close == '\0' || !r.string_literal(box.label) || !r.take(',') || !r.number(confidence) || !r.take(close) ||
        !r.take(']') || !r.at_end()) {
        return false;
    }
    box.confidence = static_cast<float>(confidence);
    return true;
}

// The text after the result marker of one output line, or "" for a line
// that holds no result (other log lines, the image's "****" banner).
std::string_view result_text(std::string_view line) {
    const size_t at = line.find(kResultMarker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at + kResultMarker.size());
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && (is_blank(rest.back()) || rest.back() == '\r')) rest.remove_suffix(1);
    return !rest.empty() && rest.front() == '[' ? rest : std::string_view{};
}

std::string program() {
    const char* path = std::getenv("TARNLOW_PADDLEOCR_PATH");
    return path && *path ? std::string(path) : std::string("paddleocr");
}

// An absolute path: never read as an option or a URL by the tool.
std::string absolute_path(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(path, ec);
    return ec ? path : p.string();
}

// The last whole lines of the tool's output, for a report.
std::string output_tail(const std::string& output) {
    const size_t end = output.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return "(no output)";
    size_t begin = end + 1 > kMaxQuotedOutput ? end + 1 - kMaxQuotedOutput : 0;
    if (begin > 0 && output[begin - 1] != '\n') {
        const size_t line = output.find('\n', begin);
        if (line != std::string::npos && line < end) begin = line + 1;
    }
    return output.substr(begin, end + 1 - begin);
}

// After a reported failure of the tool: it fails the following images
// alike, so they send no crash report of their own. 1.
int tool_failed() {
    input_error_seen.store(1, std::memory_order_relaxed);
    return 1;
}

}  // namespace

bool valid_ocr_lang(const std::string& lang) {
    if (lang.empty()) return false;
    for (const char c : lang) {
        if (!(is_name_char(c) && c != '.')) return false;
    }
    return true;
}

int check_text_recognition_settings() {
    if (tarnlow_ocr_lang.empty() || valid_ocr_lang(tarnlow_ocr_lang)) return 0;
    report_failure("Invalid Argument",
                   "Error: tarnlow_ocr_lang=%s is not a language name: use letters, digits and _ only (e.g. en, "
                   "german, chinese_cht)\n",
                   tarnlow_ocr_lang.c_str());
    return 1;
}

int prepare_text_recognition() {
    if (save_crops) return 0;
    report_failure("Invalid Argument",
                   "Error: text recognition (bounding_box=ocr) writes its text lines as crops: set save_crops=1\n");
    return 1;
}

std::vector<std::string> paddleocr_command(const std::string& image_path) {
    std::vector<std::string> argv = {program(), "--image_dir", image_path};
    if (!tarnlow_ocr_lang.empty()) argv.push_back("--lang=" + tarnlow_ocr_lang);
    return argv;
}

std::vector<crop_box> parse_ocr_output(const std::string& output) {
    std::vector<crop_box> boxes;
    const std::string_view all(output);
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view text = result_text(all.substr(start, end - start));
        start = end + 1;
        if (text.empty()) continue;
        crop_box box;
        if (!parse_result(text, box)) {
            log_message(LOG_WARNING, "Failed to parse row %s\n", std::string(text).c_str());
            continue;
        }
        if (box.label.size() < static_cast<size_t>(std::max(tarnlow_ocr_min_label_len, 0))) continue;
        boxes.push_back(std::move(box));
    }
    return boxes;
}

int run_paddle_ocr(const std::wstring& path, const cv::Mat& image, int index, int id) {
    const std::string name = safe_convert(path);
    if (check_text_recognition_settings() != 0) return 1;
    const std::vector<std::string> argv = paddleocr_command(absolute_path(name));
    log_message(LOG_DEBUG, "Running paddle command %s (worker %d)\n", command_text(argv).c_str(), id);
    // Held in memory: a page of text gives a few hundred kilobytes, so
    // more than the tools' limit is a tool gone wrong, not text.
    const ProcessResult result = run_external_tool(argv);
    if (!result.started) {
        report_failure("Missing Install",
                       "Error: text recognition of %s failed: %s could not be started; install PaddleOCR's "
                       "command-line tool or set TARNLOW_PADDLEOCR_PATH to it\n",
                       name.c_str(), argv[0].c_str());
        return tool_failed();
    }
    if (result.stopped()) {
        report_failure("Text recognition", "Error: text recognition of %s failed: %s %s\n", name.c_str(),
                       argv[0].c_str(), tool_stop_text(result).c_str());
        return tool_failed();
    }
    if (result.exit_code != 0) {
        report_failure("Text recognition",
                       "Error: text recognition of %s failed: %s ended with status %d, its last words: %s\n",
                       name.c_str(), argv[0].c_str(), result.exit_code, output_tail(result.output).c_str());
        return tool_failed();
    }
    processed_count.fetch_add(1, std::memory_order_relaxed);
    const std::vector<crop_box> boxes = parse_ocr_output(result.output);
    if (boxes.empty()) {
        skipped_image_count.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::vector<std::wstring> crops, thumbs;
    if (write_crops(text_line_crops_folder(), path, image, boxes, nullptr, index, &crops, &thumbs) != 0) {
        log_message(LOG_FATAL, "Failed to save crops to %s/%s \n", safe_convert(work_dir).c_str(), name.c_str());
    }
    log_message(LOG_DEBUG, "Going to store %d detections\n", static_cast<int>(boxes.size()));
    return write_ocr_crop_rows(boxes, path, crops, thumbs);
}

}  // namespace tarnlow
