#include "core/escaping.h"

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

std::string escape_percent(const std::string& text) { return doubled(text, '%'); }
std::wstring escape_percent_w(const std::wstring& text) { return doubled(text, L'%'); }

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
