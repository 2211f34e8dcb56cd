// The member names of a tar or zip archive, read before it is extracted, and
// the test that keeps an extraction inside its folder.
#pragma once

#include <string>
#include <vector>

namespace tarnlow {

// Lists the member names of a tar archive (`gzip`: compressed with gzip)
// or, with `zip`, of a zip archive, with the archive's own tool (tar -t,
// unzip -Z1). Names come as the tool prints them (tar escapes control
// characters). 0, or 1 when the tool fails; `errors` then holds its words.
int list_archive_members(const std::string& archive, bool zip, bool gzip, std::vector<std::string>& members,
                         std::string& errors);

// The first member that could make an extraction write outside its folder:
// an absolute name, a ".." component, or a name below another member that
// is not a folder (a symbolic link there would be followed). "" when every
// member is safe.
std::string unsafe_member(const std::vector<std::string>& members);

// The path as an argument that no tool reads as an option ("./" before a
// leading "-").
std::string tool_path_argument(const std::string& path);

}  // namespace tarnlow
