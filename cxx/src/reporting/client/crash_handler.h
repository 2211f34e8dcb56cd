// Capture of fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) while
// the report client runs with a DSN. The handler writes one crash event
// (the signal, a backtrace, and the client's scope as of its last change)
// into the database folder with async-signal-safe calls only, then hands
// the signal on to the handler that was installed before, so the host's
// own handlers keep working. The next start of the client sends the event.
#pragma once

#include <string>

namespace tarnlow {

// Installs the handlers; the crash event will be "<folder>/<id>.json".
// False when the folder path is too long (nothing is installed then).
bool install_crash_handler(const std::string& database_folder);

// Puts back the handlers found at install, for every signal whose handler
// is still ours.
void uninstall_crash_handler();

// The JSON members ("release":...,"user":...) a crash event carries besides
// its own; called on every scope change. Safe while a handler runs.
void set_crash_scope(const std::string& members);

// Test hook: a genuine invalid memory write inside the library.
void crash_for_test();

}  // namespace tarnlow
