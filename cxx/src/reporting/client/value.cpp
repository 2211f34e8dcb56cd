/*
 * Turns the report client's values into compact JSON and builds them. Strings are walked one UTF-8
 * sequence at a time. Sequences longer than one byte are copied as they are, single bytes go
 * through JSON escaping, and each byte that starts no valid sequence becomes U+FFFD. An object
 * keeps its members as a vector of key/value pairs searched linearly, and append_json recurses
 * through them into one output string.
 */
#include "reporting/client/value.h"

#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace tarnlow {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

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
    // Without a format, to_chars gives the shortest form that reads back as the same double. 3.0
    // comes out as "3" and gets ".0" below, while 1e+20 already has an exponent and is kept as it
    // is.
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
        // Each bad byte is replaced on its own and skipped, so two stray bytes give two U+FFFD.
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

// A linear scan: a known key keeps its position and takes the new value, and a new key goes to the
// end.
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

// This is also null for the other kinds, whose member list stays empty. The pointer points into
// the member vector, so a later set_by_key that adds a key may move it.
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
    // Booleans share integer_ with int32 and are stored as 0 or 1.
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
