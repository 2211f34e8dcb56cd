// The rows of the run's lists (failures, thumbnails, crops, frames) sorted
// by the input they belong to, so that an archive's own store keeps its
// rows: the store is put in place as soon as the archive is done, the lists
// only when the run commits, and a resumed run that skips the archive after
// a killed run takes its rows from the store's "list_rows.csv" (a frame
// extraction's from its folder's completion marker).
//
// The rows are read back from the lists' files as the archives finish, each
// byte once, and held only for the inputs whose job runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarnlow {

// "list_rows.csv": an input's saved rows, beside its features.
extern const char* const FILENAME_INPUT_ROWS;

// The input (as listed) that a list row's file name belongs to; "" for none.
using row_owner = std::function<std::string(const std::string& name)>;

// Starts sorting the rows of the lists open now by `owner`. Once the lists
// are open, before the pool starts.
void start_input_rows(row_owner owner);
// Forgets every row; the next run starts anew.
void stop_input_rows();

// An input's job starts: its rows are held from now on. An earlier job of
// the same input (listed twice) has ended: its rows are dropped.
void watch_input_rows(const std::string& input);
// The input's job ended: its rows are dropped.
void forget_input_rows(const std::string& input);

// Writes the rows the lists hold of `input` to the file at `path`, one
// "list,row" row each: the name of its list (the file's name) and the row
// as one field; each list's header first. 0, or 1 after a report.
int save_input_rows(const std::string& input, const std::wstring& path);
// What save_input_rows writes of `input`.
std::string input_rows_text(const std::string& input);

// Whether the file at `path` holds saved rows of one input only: in
// save_input_rows' form, each row's file name one that `belongs` (the
// name a row was sorted by) takes. False when it cannot be read.
bool saved_rows_belong(const std::wstring& path, const std::function<bool(const std::string& name)>& belongs);

// Appends to `rows` the rows that the file at `path` saved of the list
// named `list`, when that list had the header `header`; false when the file
// cannot be read.
bool read_saved_rows(const std::wstring& path, const std::string& list, const std::string& header,
                     std::vector<std::string>& rows);

}  // namespace tarnlow
