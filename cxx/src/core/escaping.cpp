#include "core/escaping.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/library_locale.h"
#include "platform/utf8.h"

namespace tarnlow {
namespace {

template <typename S>
S doubled(const S& text, typename S::value_type c) {
    S out;
    out.reserve(text.size() + 2);
    for (auto ch : text) {
        out.push_back(ch);
        if (ch == c) out.push_back(c);
    }
    return out;
}

template <typename S>
bool has_any(const S& text, const S& chars) {
    return text.find_first_of(chars) != S::npos;
}

// `prefix` and the byte in two lowercase hex digits: "\\x" and 0x1b give "\\x1b".
void append_hex_escape(std::string& out, const char* prefix, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    out += prefix;
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

template <typename S>
void quote_csv_field(S& text, const S& wrap_chars) {
    const bool wrap = has_any(text, wrap_chars);
    text = doubled(text, '"');
    if (wrap) text = S(1, '"') + text + S(1, '"');
}

}  // namespace

void csv_quote(std::string& text) { quote_csv_field(text, std::string(",\"\r\n")); }
void csv_quote_w(std::wstring& text) { quote_csv_field(text, std::wstring(L",\"\r\n")); }

std::string csv_quote_field(const std::string& text) {
    std::string out = text;
    csv_quote(out);
    return out;
}

std::wstring csv_escape(const std::wstring& name) {
    std::wstring text = name.compare(0, 2, L"./") == 0 ? name.substr(2) : name;
    if (text.find(L'"') != std::wstring::npos) return L"\"" + doubled(text, L'"') + L"\"";
    if (has_any(text, std::wstring(L",'\r\n"))) return L"\"" + text + L"\"";
    return text;
}

void shell_quote(std::string& text, bool apostrophe) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '`' || c == '$' || (apostrophe && c == '\'')) out.push_back('\\');
        out.push_back(c);
    }
    text.swap(out);
}

std::string printable_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence_length(text, i);
        const auto b0 = static_cast<unsigned char>(text[i]);
        const auto b1 = n == 2 ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
            continue;
        }
        if (n == 1 && (b0 < 0x20 || b0 == 0x7F) && b0 != '\t' && b0 != '\n' && b0 != '\r') {
            append_hex_escape(out, "\\x", b0);
        } else if (b0 == 0xC2 && b1 >= 0x80 && b1 <= 0x9F) {  // U+0080..U+009F
            append_hex_escape(out, "\\u00", b1);
        } else {
            out.append(text, i, n);
        }
        i += n;
    }
    return out;
}

std::string escape_percent(const std::string& text) { return doubled(text, '%'); }

std::string escape_non_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            append_hex_escape(out, "\\x", static_cast<unsigned char>(text[i++]));
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::string hide_url_credentials(std::string text) {
    for (size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const size_t start = scheme + 3;
        const size_t end = std::min(text.find_first_of("/ \"'\n", start), text.size());
        const size_t at = text.rfind('@', end - 1);
        if (at == std::string::npos || at < start) continue;
        text.replace(start, at - start, "***");
    }
    return text;
}
std::wstring escape_percent_w(const std::wstring& text) { return doubled(text, L'%'); }

namespace {

// With `final_break`, a '\n' ending the piece stays: it ends the whole text
// and can start no forged line.
void escape_controls(std::string& piece, bool final_break) {
    const bool keep_last = final_break && !piece.empty() && piece.back() == '\n';
    if (keep_last) piece.pop_back();
    std::string out;
    out.reserve(piece.size());
    for (size_t i = 0; i < piece.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(piece[i]);
        const size_t n = utf8_sequence_length(piece, i);
        if (n > 1) {
            out.append(piece, i, n);
            i += n - 1;
        } else if (n == 1 && ((c >= 0x20 && c != 0x7F) || c == '\t')) {
            out.push_back(piece[i]);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            append_hex_escape(out, "\\x", c);  // a control, or a byte that is not UTF-8
        }
    }
    if (keep_last) out.push_back('\n');
    piece.swap(out);
}

// One conversion formatted alone; `stars` are its '*' width and precision.
// Each piece's format is cut from a format the compiler checked against its arguments.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
std::string format_piece(const std::string& piece_format, const int* stars, int star_count, T value) {
    char buf[512];
    int n = 0;
    if (star_count == 0) n = std::snprintf(buf, sizeof buf, piece_format.c_str(), value);
    if (star_count == 1) n = std::snprintf(buf, sizeof buf, piece_format.c_str(), stars[0], value);
    if (star_count == 2) n = std::snprintf(buf, sizeof buf, piece_format.c_str(), stars[0], stars[1], value);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    if (star_count == 0) std::snprintf(&big[0], big.size(), piece_format.c_str(), value);
    if (star_count == 1) std::snprintf(&big[0], big.size(), piece_format.c_str(), stars[0], value);
    if (star_count == 2) std::snprintf(&big[0], big.size(), piece_format.c_str(), stars[0], stars[1], value);
    big.pop_back();
    return big;
}
#pragma GCC diagnostic pop

// The argument of one conversion (`length` its modifier, `conv` its letter),
// taken from `args` by the type the format names.
std::string convert_one(const std::string& piece_format, const std::string& length, char conv, const int* stars,
                        int star_count, bool ends_text, va_list& args) {
    switch (conv) {
        case 'd':
        case 'i':
            if (length == "ll") return format_piece(piece_format, stars, star_count, va_arg(args, long long));
            if (length == "l") return format_piece(piece_format, stars, star_count, va_arg(args, long));
            if (length == "z" || length == "t" || length == "j") return format_piece(piece_format, stars, star_count, va_arg(args, intmax_t));
            return format_piece(piece_format, stars, star_count, va_arg(args, int));
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (length == "ll") return format_piece(piece_format, stars, star_count, va_arg(args, unsigned long long));
            if (length == "l") return format_piece(piece_format, stars, star_count, va_arg(args, unsigned long));
            if (length == "z" || length == "t" || length == "j") return format_piece(piece_format, stars, star_count, va_arg(args, uintmax_t));
            return format_piece(piece_format, stars, star_count, va_arg(args, unsigned int));
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (length == "L") return format_piece(piece_format, stars, star_count, va_arg(args, long double));
            return format_piece(piece_format, stars, star_count, va_arg(args, double));
        case 'c': {
            std::string piece = format_piece(piece_format, stars, star_count, va_arg(args, int));
            escape_controls(piece, ends_text);
            return piece;
        }
        case 's': {
            if (length == "l") return format_piece(piece_format, stars, star_count, va_arg(args, const wchar_t*));
            std::string piece =
                hide_url_credentials(format_piece(piece_format, stars, star_count, va_arg(args, const char*)));
            escape_controls(piece, ends_text);
            return piece;
        }
        case 'p':
            return format_piece(piece_format, stars, star_count, va_arg(args, void*));
        default:
            return piece_format;  // not a conversion these logs use: shown as written
    }
}

}  // namespace

namespace {

// One piece of a formatted text: a run of the format's own text, or what one
// conversion gave.
struct formatted_piece {
    std::string text;
    bool gives_way;  // the text of a %s argument: may be cut in its middle
};

std::vector<formatted_piece> format_pieces(const char* format, va_list args) {
    const LibraryLocale numbers;  // "%f" with a "." whatever the host's locale
    va_list rest;
    va_copy(rest, args);
    std::vector<formatted_piece> pieces;
    auto own_text = [&pieces]() -> std::string& {
        if (pieces.empty() || pieces.back().gives_way) pieces.push_back({std::string(), false});
        return pieces.back().text;
    };
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            own_text().push_back(*p++);
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            own_text().push_back(*p++);
            continue;
        }
        int stars[2] = {0, 0};
        int star_count = 0;
        while (*p && std::strchr("-+ #0'", *p)) p++;
        if (*p == '*') {
            stars[star_count++] = va_arg(rest, int);
            p++;
        }
        while (std::isdigit(static_cast<unsigned char>(*p))) p++;
        if (*p == '.') {
            p++;
            if (*p == '*') {
                stars[star_count++] = va_arg(rest, int);
                p++;
            }
            while (std::isdigit(static_cast<unsigned char>(*p))) p++;
        }
        std::string length;
        while (*p && std::strchr("hljztL", *p)) length.push_back(*p++);
        const char conv = *p;
        if (conv != '\0') p++;
        // 'z' and 't' values are read as intmax_t: the piece's own format must agree.
        std::string piece_format(start, p);
        if (length == "z" || length == "t") piece_format.replace(piece_format.size() - 2, 1, "j");
        std::string text = convert_one(piece_format, length, conv, stars, star_count, *p == '\0', rest);
        if (conv == 's') {
            pieces.push_back({std::move(text), true});
        } else {
            own_text() += text;
        }
    }
    va_end(rest);
    return pieces;
}

constexpr char kEllipsis[] = "...";
constexpr size_t kEllipsisBytes = sizeof kEllipsis - 1;
constexpr size_t kLeastKept = 16;  // bytes of a cut text's start and end together, at least

bool continues_character(const std::string& text, size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// `text` in at most `bytes` bytes: its start and its end, whole characters
// each, around "...".
std::string cut_in_middle(const std::string& text, size_t bytes) {
    if (text.size() <= bytes) return text;
    const size_t kept = bytes > kEllipsisBytes ? bytes - kEllipsisBytes : 0;
    size_t head = kept / 2;
    while (head > 0 && continues_character(text, head)) --head;
    size_t tail = text.size() - (kept - kept / 2);
    while (continues_character(text, tail)) ++tail;
    return text.substr(0, head) + kEllipsis + text.substr(tail);
}

// Cuts the texts of arguments in their middle, the longest ones and all to
// one length, so that the whole fits `max_bytes` when the format's own text
// leaves room: a reason after a long path stays whole.
void fit_pieces(std::vector<formatted_piece>& pieces, size_t max_bytes) {
    size_t total = 0;
    size_t fixed = 0;
    std::vector<size_t> lengths;
    for (const formatted_piece& piece : pieces) {
        total += piece.text.size();
        if (piece.gives_way) {
            lengths.push_back(piece.text.size());
        } else {
            fixed += piece.text.size();
        }
    }
    if (total <= max_bytes || lengths.empty()) return;
    const size_t room = max_bytes > fixed ? max_bytes - fixed : 0;
    // The largest length each argument may keep with all of them in the room.
    size_t low = 0;
    size_t high = *std::max_element(lengths.begin(), lengths.end());
    while (low < high) {
        const size_t each = low + (high - low + 1) / 2;
        size_t sum = 0;
        for (const size_t length : lengths) sum += std::min(length, each);
        if (sum <= room) {
            low = each;
        } else {
            high = each - 1;
        }
    }
    const size_t each = std::max(low, kEllipsisBytes + kLeastKept);
    for (formatted_piece& piece : pieces) {
        if (piece.gives_way) piece.text = cut_in_middle(piece.text, each);
    }
}

}  // namespace

std::string format_escaping_text(const char* format, va_list args, size_t max_bytes) {
    std::vector<formatted_piece> pieces = format_pieces(format, args);
    fit_pieces(pieces, max_bytes);
    std::string out;
    for (const formatted_piece& piece : pieces) out += piece.text;
    return out;
}

void replace_all_wide(std::wstring& text, const std::wstring& find, const std::wstring& replacement) {
    if (find.empty()) return;
    size_t pos = text.find(find);
    while (pos != std::wstring::npos) {
        text.replace(pos, find.size(), replacement);
        if (replacement.empty()) return;
        pos = text.find(find, pos + replacement.size());
    }
}

}  // namespace tarnlow
