// A strict reader of JSON text (RFC 8259) that walks a buffer in order and
// builds nothing but the strings asked for: for the listings of the bucket
// clients, whose keys can hold any character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnlow {

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Only blanks are left.
    bool at_end();
    // The next character past blanks is `c`: it is taken.
    bool take(char c);
    // The next value is the literal `word` (null, true, false): it is taken.
    bool take_literal(std::string_view word);
    // A string, its escapes decoded (\u escapes to UTF-8; a lone surrogate
    // or a raw control character is an error).
    bool read_string(std::string& out);
    // Any one value, nested at most kMaxDepth deep.
    bool skip_value();

    // Where the reader stopped, for messages.
    size_t position() const { return at_; }

    static constexpr int kMaxDepth = 64;

private:
    void skip_blanks();
    bool read_hex4(unsigned& value);
    bool skip_number();
    bool skip_value(int depth);

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace tarnlow
