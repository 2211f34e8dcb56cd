// The library's own locale for the thread that runs its code.
//
// A host may set any locale for its whole process (setlocale(LC_ALL, "")
// under de_DE or fr_FR prints and reads decimal commas, under tr_TR "I"
// lowers to a dotless i). printf-style formatting, strtod and the character
// tests of the C library follow the thread's locale, in the library's own
// code and in the libraries it calls; a list of "0,999455" splits its rows
// and a setting "0.9" reads as 0. Each export, and each thread the library
// starts, runs under this locale instead: numbers with a ".", ASCII case.
#pragma once

#include <locale.h>

namespace tarnlow {

// While it lives, the calling thread uses "C.UTF-8" (or "C" where that is
// missing); the thread's earlier locale, the host's, comes back at its end.
// Never throws: without a locale object the thread keeps the one it had.
class LibraryLocale {
public:
    LibraryLocale() noexcept;
    ~LibraryLocale();
    LibraryLocale(const LibraryLocale&) = delete;
    LibraryLocale& operator=(const LibraryLocale&) = delete;

private:
    locale_t previous_ = nullptr;
};

}  // namespace tarnlow
