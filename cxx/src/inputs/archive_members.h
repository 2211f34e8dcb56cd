// The members of a tar or zip archive, read before it is extracted, the
// tests that keep an extraction inside its folder and to plain files, and the
// modes of what was extracted.
#pragma once

#include <string>
#include <vector>

namespace tarnlow {

// One member as the archive's listing shows it.
struct archive_member {
    std::string name;  // as stored (tar's quoting undone)
    // The listing's type letter: '-' file, 'd' folder, 'l' symbolic link,
    // 'h' hard link, 'b' and 'c' devices, 'p' FIFO, others for the rest.
    // Zip members are '-' or 'd' (unzip creates no special files).
    char type = '-';
};

// Lists the members of a tar archive (`gzip`: compressed with gzip) or, with
// `zip`, of a zip archive, with the archive's own tool (tar -tv, unzip -Z1).
// 0, or 1 when the tool fails or its listing cannot be read; `errors` then
// says why.
int list_archive_members(const std::string& archive, bool zip, bool gzip, std::vector<archive_member>& members,
                         std::string& errors);

// One line of `tar -tv --numeric-owner --quoting-style=c`: the type letter
// and the name in C quotes. False for any other line.
bool parse_tar_listing_line(const std::string& line, archive_member& member);

// The first member that is not a file, a folder or a link (a device node, a
// FIFO, a socket...), as "NAME (KIND)"; "" when there is none. Extracting one
// as root would create it.
std::string special_member(const std::vector<archive_member>& members);

// The first member that could make an extraction write outside its folder:
// an absolute name, a ".." component, or a name below another member that
// is not a folder (a symbolic link there would be followed). "" when every
// member is safe.
std::string unsafe_member(const std::vector<std::string>& members);

// After an extraction into `folder`: every file and folder below it keeps
// only the permission bits that the user's umask allows (set-uid, set-gid
// and sticky bits never), whatever the archive stored. "" when done, else the
// path of an entry that is neither a file, a folder nor a link, or of one
// whose mode could not be changed.
std::string settle_extracted_tree(const std::string& folder);

// The path as an argument that no tool reads as an option ("./" before a
// leading "-").
std::string tool_path_argument(const std::string& path);

// The archive's path as unzip's archive argument, which unzip reads as a
// wildcard pattern: tool_path_argument, with each "[", "*", "?" and backslash of
// the file's name (the folder part is taken as it is) written as a bracket
// expression that matches that character alone ("photos[1].zip" becomes
// "photos[[]1].zip").
std::string unzip_archive_argument(const std::string& path);

}  // namespace tarnlow
