// Text escaping for CSV lists, command lines and format texts.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace tarnlow {

// RFC 4180 quoting, in place: a text holding a comma, a '"' or a line
// break is wrapped in '"' with its quotes doubled; any other text stays. A
// '"' left unwrapped would make a CSV reader see another name.
void csv_quote(std::string& text);
void csv_quote_w(std::wstring& text);

// The same, returning the quoted copy.
std::string csv_quote_field(const std::string& text);

// Drops a leading "./"; a text with '"' gets them doubled and is wrapped;
// else a text with a comma, an apostrophe or a line break is wrapped.
std::wstring csv_escape(const std::wstring& name);

// A text that comes from outside (a recognised text) made fit for a list:
// each byte that is not part of valid UTF-8 becomes U+FFFD, and every
// control character but tab, line feed and carriage return (which a quoted
// CSV field carries) is written as "\xHH", a C1 control as "\u00HH".
std::string printable_text(std::string_view text);

// Backslash before every backslash, '"', (with `apostrophe`) '\'', '`' and
// '$': safe inside a double-quoted shell word. Commands are never run through
// a shell here; this is for texts that must show such a word.
void shell_quote(std::string& text, bool apostrophe);

// Each byte that is not part of valid UTF-8 written as "\xHH" (a name's
// bytes from a Latin-1 folder, a surrogate a host passed): what the log
// shows of a text, so that it stays UTF-8.
std::string escape_non_utf8(std::string_view text);

// Every "%" doubled.
std::string escape_percent(const std::string& text);
std::wstring escape_percent_w(const std::wstring& text);

// The user part of every URL in the text ("scheme://user:secret@host" gives
// "scheme://***@host"; it ends at the last "@" before the next "/", blank,
// quote or line break): what a log line, a list row or a report shows of a
// bucket path or an endpoint.
std::string hide_url_credentials(std::string text);

// printf formatting for the log in which the text of every %s and %c
// argument shows its control characters, and its bytes that are not UTF-8,
// as "\r", "\n" or "\xHH" (tabs stay): a file name can neither start a
// forged log line nor send terminal escapes, and the log stays UTF-8.
// Numbers are printed with a "." whatever the host's locale. The user part
// of a URL in a %s argument is hidden. The format's own text, line breaks
// included, is kept, and so is a line break that ends the whole text (a
// message passed as "%s"). A text longer than `max_bytes` gives way in the
// texts of its %s arguments (paths, mostly), never in the format's own: the
// longest are cut in their middle to one length, their start and end kept
// around "...", until it fits (a format that leaves no room is returned
// longer, each argument keeping 16 bytes).
std::string format_escaping_text(const char* format, va_list args, size_t max_bytes = std::string::npos);

// Replaces each hit of `find`, resuming after the inserted replacement. An
// empty replacement removes only the first hit; an empty `find` does nothing.
void replace_all_wide(std::wstring& text, const std::wstring& find, const std::wstring& replacement);

}  // namespace tarnlow
