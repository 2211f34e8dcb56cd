// The members of a tar or zip archive, read before it is extracted, the
// tests that keep an extraction inside its folder and to plain files, and the
// modes of what was extracted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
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
// `zip`, of a zip archive, with the archive's own tool (tar -tv, unzip -Z1),
// and checks them before anything is extracted. 0 when every member is a
// file, a folder or a link that lands inside the extraction folder; 1
// otherwise, `refusal` saying why: the tool's failure or an unreadable line,
// the first special member (special_member) or the first unsafe one
// (unsafe_member). The members are read from the tool's listing one at a
// time: besides the listing itself (at most kMaxListingOutput bytes) the
// check holds 8 bytes a member.
int check_archive_members(const std::string& archive, bool zip, bool gzip, std::string& refusal);

// One line of `tar -tv --numeric-owner --quoting-style=c`: the type letter
// and the name in C quotes. False for any other line.
bool parse_tar_listing_line(std::string_view line, archive_member& member);

// The first member that is not a file, a folder or a link (a device node, a
// FIFO, a socket...), as "NAME (KIND)"; "" when there is none. Extracting one
// as root would create it.
std::string special_member(const std::vector<archive_member>& members);

// The first member that could make an extraction write outside its folder:
// an absolute name, a ".." component, or a name below another member that
// is not a folder (a symbolic link there would be followed). "" when every
// member is safe.
std::string unsafe_member(const std::vector<std::string>& members);

// Calls its argument once for every member name, in order; called once for
// each pass of unsafe_member_in.
using member_names = std::function<void(const std::function<void(const std::string&)>&)>;

// unsafe_member over names read again for each pass instead of held: it
// holds a hash of each name that is not a folder's, and names only for the
// rare hash that matches.
std::string unsafe_member_in(const member_names& names);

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
