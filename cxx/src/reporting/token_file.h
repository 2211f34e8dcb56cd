// The user identifier that reports carry: line 1 of the token file ".token"
// in the token folder (system_facts.cache_dir). A plain text read: a
// missing, empty, short or odd file never fails a run.
#pragma once

#include <optional>
#include <string>

namespace tarnlow {

// The identifier; it lives for the process and stays from one run to the
// next until a token file is read again.
extern std::string token;

struct token_file_lines {
    std::string first;   // the token, without its line end
    std::string second;  // line 2 ("" when there is none)
    int count = 0;       // lines in the file; 3 stands for "3 or more"
};

// Reads the start of the file (kMaxTokenFileBytes at most). Empty when the
// path is not a regular file, cannot be read, or its first line is empty.
std::optional<token_file_lines> read_token_file(const std::string& path);

constexpr long kMaxTokenFileBytes = 4096;

}  // namespace tarnlow
