/*
 * Keeps one process-wide state, guarded by its mutex, that reads each open run list from where it
 * last stopped and files every new row under the input its file name belongs to, but only for
 * watched inputs. start_input_rows sets the owner and clears everything, and without an owner no
 * list is read. watch_input_rows catches up before it watches, so rows read earlier are not held
 * for the new job; forget_input_rows drops them. input_rows_text and save_input_rows write an
 * input's rows as "list,row" records, and saved_rows_belong and read_saved_rows read such a file
 * back.
 */
#include "core/input_rows.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/commands.h"
#include "core/escaping.h"
#include "core/log.h"
#include "core/output_lists.h"
#include "core/paths.h"
#include "platform/csv.h"
#include "platform/text_file.h"

namespace tarnlow {

const char* const FILENAME_INPUT_ROWS = "list_rows.csv";

namespace {

constexpr const char* kSavedRowsHeader = "list,row";

// Where reading of one list stopped. The header is its first row ever read and is kept for naming
// rows and for the saved form.
struct list_cursor {
    uint64_t read = 0;   // bytes of the list sorted so far (whole rows)
    std::string header;  // its first row
};

struct input_rows_state {
    std::mutex mutex;
    row_owner owner;
    std::map<std::string, list_cursor> lists;  // by path
    std::set<std::string> watched;
    // input -> (list name, row), in the order the list holds them
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> rows;
};

input_rows_state& state() {
    static input_rows_state s;
    return s;
}

// Bytes [from, to) of the file at `path`; empty when it cannot be read.
std::string read_range(const std::string& path, uint64_t from, uint64_t to) {
    // A short or failed read returns empty, and catch_up then leaves the cursor in place so the
    // same range is tried again on the next call.
    std::string bytes(to - from, '\0');
    File f(open_binary(path, "r"));
    if (!f || std::fseek(f.get(), static_cast<long>(from), SEEK_SET) != 0 ||
        std::fread(&bytes[0], 1, bytes.size(), f.get()) != bytes.size()) {
        return std::string();
    }
    return bytes;
}

// The file name a row is about: the second field of an "index,..." list,
// else the first (a frame row's input).
std::string row_name(const std::string& header, const std::string& record) {
    const std::vector<std::string> fields = csv_split(record);
    // Only the header's first six characters are compared. A header "index,path" names rows by
    // field 1, any other header by field 0, and a record too short for that field gives an empty
    // name.
    const size_t field = header.compare(0, 6, "index,") == 0 ? 1 : 0;
    return field < fields.size() ? fields[field] : std::string();
}

void sort_rows(input_rows_state& s, const std::string& path, list_cursor& cursor, std::string bytes) {
    // fmemopen reads `bytes` in place. `owned` is declared after `bytes`, so it closes the stream
    // before the buffer goes away.
    std::FILE* memory = ::fmemopen(&bytes[0], bytes.size(), "r");
    if (!memory) return;
    File owned(memory);
    CsvReader reader(memory);
    const std::string list = basename(path);
    std::string record;
    while (reader.next(record)) {
        // The cursor persists across calls, so only the first chunk of a list supplies its header
        // and later chunks start directly with data rows.
        if (cursor.header.empty()) {
            cursor.header = record;
            continue;
        }
        const std::string input = s.owner(row_name(cursor.header, record));
        // Rows of unwatched inputs are dropped for good: the cursor has moved past them, so a
        // later watch does not recover them.
        if (!input.empty() && s.watched.count(input)) s.rows[input].emplace_back(list, record);
    }
}

// Sorts the rows the lists received since the last call. A list's writers
// write whole rows under its mutex, so its size then ends on a row.
void catch_up(input_rows_state& s) {
    if (!s.owner) return;
    for (const run_list& list : open_run_lists()) {
        struct stat st;
        bool sized = false;
        {
            // Flushing under the list's mutex, where writers write whole rows, makes the size end
            // on a row boundary, so the range read below never splits a record.
            std::lock_guard<std::mutex> lock(*list.mutex);
            sized = std::fflush(list.file) == 0 && ::fstat(::fileno(list.file), &st) == 0;
        }
        list_cursor& cursor = s.lists[list.path];
        // A list that could not be sized or has not grown is skipped. cursor.read moves only after
        // a full read, so no byte is skipped or read twice.
        if (!sized || static_cast<uint64_t>(st.st_size) <= cursor.read) continue;
        const uint64_t end = static_cast<uint64_t>(st.st_size);
        std::string bytes = read_range(list.path, cursor.read, end);
        if (bytes.empty()) continue;
        cursor.read = end;
        sort_rows(s, list.path, cursor, std::move(bytes));
    }
}

}  // namespace

// Clearing the cursors makes the next catch_up read every list from byte 0, header included, and
// drops any watches from a previous run.
void start_input_rows(row_owner owner) {
    input_rows_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.owner = std::move(owner);
    s.lists.clear();
    s.watched.clear();
    s.rows.clear();
}

// With a null owner, catch_up and watch_input_rows do nothing until the next start.
void stop_input_rows() { start_input_rows(nullptr); }

void watch_input_rows(const std::string& input) {
    input_rows_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.owner) return;
    catch_up(s);
    // Rows left from an earlier job of the same input (listed twice) are dropped before watching
    // again.
    s.rows.erase(input);
    s.watched.insert(input);
}

void forget_input_rows(const std::string& input) {
    input_rows_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.watched.erase(input);
    s.rows.erase(input);
}

std::string input_rows_text(const std::string& input) {
    input_rows_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    catch_up(s);
    constexpr const char* kLineEnd = "\r\n";
    std::string text = std::string(kSavedRowsHeader) + kLineEnd;
    const auto& rows = s.rows[input];
    // Lists come in path order and rows keep their order within a list. Each list's header is
    // written once before its first row, and a list with no rows for the input is left out. The
    // list name and the whole row are each written as one quoted field.
    for (const auto& cursor : s.lists) {
        const std::string list = basename(cursor.first);
        const std::string field = csv_quote_field(list) + ",";
        bool header = false;
        for (const auto& row : rows) {
            if (row.first != list) continue;
            if (!header) text += field + csv_quote_field(cursor.second.header) + kLineEnd;
            header = true;
            text += field + csv_quote_field(row.second) + kLineEnd;
        }
    }
    return text;
}

int save_input_rows(const std::string& input, const std::wstring& path) {
    const std::string text = input_rows_text(input);
    const std::string narrow = safe_convert(path);
    File f(open_binary(narrow, "w"));
    // A failed open, write or close gives one "Filesystem Error" report and returns 1.
    if (f && write_text(f.get(), text) && f.close()) return 0;
    report_failure("Filesystem Error", "Error: failed to write %s: %s\n", narrow.c_str(),
                   system_error_text(errno).c_str());
    return 1;
}

bool saved_rows_belong(const std::wstring& path, const std::function<bool(const std::string& name)>& belongs) {
    File f(open_binary(safe_convert(path), "r"));
    if (!f) return false;
    CsvReader reader(f.get());
    std::string record;
    // The first record must be exactly the header save_input_rows writes; any other file is
    // refused.
    if (!reader.next(record) || record != kSavedRowsHeader) return false;
    std::map<std::string, std::string> headers;  // list -> its header, the first row saved of it
    while (reader.next(record)) {
        const std::vector<std::string> fields = csv_split(record);
        if (fields.size() != 2) return false;
        const auto it = headers.find(fields[0]);
        // The first record of each list is its header, kept unchecked. Every later record is named
        // through that header and must satisfy `belongs`, and a record without exactly two fields
        // refuses the whole file.
        if (it == headers.end()) {
            headers.emplace(fields[0], fields[1]);
        } else if (!belongs(row_name(it->second, fields[1]))) {
            return false;
        }
    }
    return true;
}

bool read_saved_rows(const std::wstring& path, const std::string& list, const std::string& header,
                     std::vector<std::string>& rows) {
    File f(open_binary(safe_convert(path), "r"));
    if (!f) return false;
    CsvReader reader(f.get());
    std::string record;
    if (!reader.next(record) || record != kSavedRowsHeader) return false;
    // Only the list's first record is compared with `header`. On a mismatch the list's rows are
    // skipped and `rows` stays unchanged, yet the function still returns true. Records of other
    // lists, or without two fields, are passed over.
    int matched = -1;  // -1: the list's header is not read yet
    while (reader.next(record)) {
        const std::vector<std::string> fields = csv_split(record);
        if (fields.size() != 2 || fields[0] != list) continue;
        const std::string& row = fields[1];
        if (matched < 0) {
            matched = row == header ? 1 : 0;
        } else if (matched == 1) {
            rows.push_back(row);
        }
    }
    return true;
}

}  // namespace tarnlow
