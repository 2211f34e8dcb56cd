#include "platform/library_locale.h"

namespace tarnlow {
namespace {

// Made once and kept for the process: threads switch to it many times.
locale_t library_locale() {
    static const locale_t made = [] {
        locale_t l = ::newlocale(LC_ALL_MASK, "C.UTF-8", nullptr);
        return l ? l : ::newlocale(LC_ALL_MASK, "C", nullptr);
    }();
    return made;
}

}  // namespace

LibraryLocale::LibraryLocale() noexcept {
    if (const locale_t l = library_locale()) previous_ = ::uselocale(l);
}

LibraryLocale::~LibraryLocale() {
    if (previous_) ::uselocale(previous_);
}

}  // namespace tarnlow
