#include "reporting/client/value.h"

#include <charconv>
#include <cmath>

namespace tarnlow {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at text[i], 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t utf8_sequence_length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (b0 < 0x80) return 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + n > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < n; k++) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return n;
}

void append_escaped_char(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        static const char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        return;
    }
    out += static_cast<char>(c);
}

// Shortest text that reads back as the same double, locale-independent,
// always with a fraction or an exponent so that readers keep it a float.
void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[64];
    const auto result = std::to_chars(buf, buf + sizeof buf, value);
    const std::string_view text(buf, static_cast<size_t>(result.ptr - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            out += kReplacement;
            i++;
        } else if (n == 1) {
            append_escaped_char(out, static_cast<unsigned char>(text[i]));
            i++;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    out += '"';
}

void sentry_value::set_by_key(std::string_view key, sentry_value value) {
    if (kind_ != kind::object) return;
    for (auto& member : members_) {
        if (member.first == key) {
            member.second = std::move(value);
            return;
        }
    }
    members_.emplace_back(std::string(key), std::move(value));
}

const sentry_value* sentry_value::get_by_key(std::string_view key) const {
    for (const auto& member : members_) {
        if (member.first == key) return &member.second;
    }
    return nullptr;
}

void sentry_value::append_json(std::string& out) const {
    switch (kind_) {
    case kind::null: out += "null"; break;
    case kind::string: append_json_string(out, text_); break;
    case kind::int32: out += std::to_string(integer_); break;
    case kind::real: append_json_double(out, real_); break;
    case kind::boolean: out += integer_ != 0 ? "true" : "false"; break;
    case kind::object:
        out += '{';
        for (size_t i = 0; i < members_.size(); i++) {
            if (i > 0) out += ',';
            append_json_string(out, members_[i].first);
            out += ':';
            members_[i].second.append_json(out);
        }
        out += '}';
        break;
    }
}

std::string sentry_value::to_json() const {
    std::string out;
    append_json(out);
    return out;
}

sentry_value sentry_value_new_object() {
    sentry_value v;
    v.kind_ = sentry_value::kind::object;
    return v;
}

sentry_value sentry_value_new_string(std::string_view text) {
    sentry_value v;
    v.kind_ = sentry_value::kind::string;
    v.text_ = std::string(text);
    return v;
}

sentry_value sentry_value_new_int32(int32_t value) {
    sentry_value v;
    v.kind_ = sentry_value::kind::int32;
    v.integer_ = value;
    return v;
}

sentry_value sentry_value_new_double(double value) {
    sentry_value v;
    v.kind_ = sentry_value::kind::real;
    v.real_ = value;
    return v;
}

sentry_value sentry_value_new_bool(bool value) {
    sentry_value v;
    v.kind_ = sentry_value::kind::boolean;
    v.integer_ = value ? 1 : 0;
    return v;
}

void sentry_value_set_by_key(sentry_value& object, std::string_view key, sentry_value value) {
    object.set_by_key(key, std::move(value));
}

}  // namespace tarnlow
