/*
 * Reads JSON text in place as a pull parser: one index, at_, moves forward through a string_view.
 * Each public call skips blanks, then consumes exactly one token or value and returns whether it
 * matched, so the caller's sequence of calls spells out the structure it expects. On a false
 * return at_ stays where the reading stopped, which position() reports. Strings are decoded to
 * UTF-8, surrogate pairs included. Numbers and literals are checked against the grammar but never
 * converted. skip_value recurses through nested containers only up to a fixed depth.
 */
#include "platform/json_reader.h"

namespace tarnlow {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Picks 1 to 4 bytes by the size of the code point. For example, 0xE9 is below 0x800, so it
// becomes 0xC0|(0xE9>>6)=0xC3 followed by 0x80|(0xE9&0x3F)=0xA9. read_string never passes more
// than 0x10FFFF, so four bytes are always enough.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

char unescaped(char c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '/': return '/';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: return '\0';
    }
}

}  // namespace

void JsonReader::skip_blanks() {
    // Only JSON's four whitespace characters count as blanks, not isspace, so the result does not
    // depend on the locale.
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
        ++at_;
    }
}

bool JsonReader::at_end() {
    skip_blanks();
    return at_ == text_.size();
}

bool JsonReader::take(char c) {
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
}

bool JsonReader::take_literal(std::string_view word) {
    skip_blanks();
    // substr stops at the end of the text, so when fewer characters remain than the word has, the
    // comparison fails and at_ does not move.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
}

bool JsonReader::read_hex4(unsigned& value) {
    // at_ never exceeds the size, so this subtraction cannot wrap. at_ moves past each digit as it
    // is read, even when a later one fails; callers give up on false.
    if (text_.size() - at_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit(text_[at_++]);
        if (digit < 0) return false;
        value = value * 16 + unsigned(digit);
    }
    return true;
}

bool JsonReader::read_string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    while (at_ < text_.size()) {
        const char c = text_[at_++];
        if (c == '"') return true;
        // Raw control characters below 0x20 must appear escaped inside a JSON string.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (at_ >= text_.size()) return false;
        const char e = text_[at_++];
        if (e != 'u') {
            const char plain = unescaped(e);
            if (plain == '\0') return false;
            out += plain;
            continue;
        }
        unsigned cp = 0;
        if (!read_hex4(cp)) return false;
        // A low surrogate with no high surrogate before it is a lone surrogate and is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (text_.substr(at_, 2) != "\\u") return false;
            at_ += 2;
            if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
    }
    // The text ended before the closing quote.
    return false;
}

bool JsonReader::skip_number() {
    const size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ >= text_.size() || !is_digit(text_[at_])) return false;
    // A leading 0 takes no more digits: for "012" reading stops after "0", and the "12" left over
    // makes the caller's next take fail.
    if (text_[at_] == '0') {
        ++at_;
    } else {
        while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && text_[at_] == '.') {
        ++at_;
        if (at_ >= text_.size() || !is_digit(text_[at_])) return false;
        while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
        ++at_;
        if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
        if (at_ >= text_.size() || !is_digit(text_[at_])) return false;
        while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
    return at_ > start;
}

bool JsonReader::skip_value() { return skip_value(0); }

bool JsonReader::skip_value(int depth) {
    // This bounds recursion so deeply nested input cannot exhaust the stack. A value inside 64
    // containers is accepted; the contents of a 65th level are refused.
    if (depth > kMaxDepth) return false;
    skip_blanks();
    if (at_ >= text_.size()) return false;
    std::string ignored;
    switch (text_[at_]) {
        case '"':
            return read_string(ignored);
        case '{':
            ++at_;
            if (take('}')) return true;
            do {
                // Object keys must be strings. read_string skips the blanks before the key itself
                // through take('"').
                if (!read_string(ignored) || !take(':') || !skip_value(depth + 1)) return false;
            } while (take(','));
            return take('}');
        case '[':
            ++at_;
            if (take(']')) return true;
            do {
                if (!skip_value(depth + 1)) return false;
            } while (take(','));
            return take(']');
        case 't':
            return take_literal("true");
        case 'f':
            return take_literal("false");
        case 'n':
            return take_literal("null");
        default:
            // Any other first character goes to skip_number, which refuses anything that does not
            // start with '-' or a digit.
            return skip_number();
    }
}

}  // namespace tarnlow
