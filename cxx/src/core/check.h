// The project's checks: always on, reported as "Failed assertion ..." under
// the category "Assertion", setting run_error_flag and returning 1 (or the
// given value) from the enclosing function. They never throw or abort.
#pragma once

#include "core/log.h"

// TL_CHECK(cond): plain form, the condition's text is reported.
#define TL_CHECK(cond) TL_CHECK_RET(cond, 1)
#define TL_CHECK_RET(cond, ret)                                     \
    do {                                                            \
        if (!(cond)) {                                              \
            ::tarnlow::assertion_failed(#cond, __FILE__, __LINE__); \
            return ret;                                             \
        }                                                           \
    } while (0)

// TL_CHECK_TEXT(cond, text): plain form reporting a given condition text.
#define TL_CHECK_TEXT(cond, text)                                  \
    do {                                                           \
        if (!(cond)) {                                             \
            ::tarnlow::assertion_failed(text, __FILE__, __LINE__); \
            return 1;                                              \
        }                                                          \
    } while (0)

// TL_CHECK_CMP(a, op, b): comparison form, both values are reported.
#define TL_CHECK_CMP(a, op, b) TL_CHECK_CMP_RET(a, op, b, 1)
#define TL_CHECK_CMP_RET(a, op, b, ret)                                                                    \
    do {                                                                                                   \
        const auto tl_check_a_ = (a);                                                                      \
        const auto tl_check_b_ = (b);                                                                      \
        if (!(tl_check_a_ op tl_check_b_)) {                                                               \
            ::tarnlow::assertion_failed_cmp(#a, #op, #b, static_cast<double>(static_cast<float>(tl_check_a_)), \
                                            static_cast<double>(static_cast<float>(tl_check_b_)), __FILE__,  \
                                            __LINE__);                                                     \
            return ret;                                                                                    \
        }                                                                                                  \
    } while (0)

// TL_CHECK_CMP_AS(a, op, b, a_text, b_text): comparison form reporting the
// operands under given texts (the names the message is known by).
#define TL_CHECK_CMP_AS(a, op, b, a_text, b_text)                                                         \
    do {                                                                                                  \
        const auto tl_check_a_ = (a);                                                                     \
        const auto tl_check_b_ = (b);                                                                     \
        if (!(tl_check_a_ op tl_check_b_)) {                                                              \
            ::tarnlow::assertion_failed_cmp(a_text, #op, b_text, static_cast<double>(static_cast<float>(tl_check_a_)), \
                                            static_cast<double>(static_cast<float>(tl_check_b_)), __FILE__, \
                                            __LINE__);                                                    \
            return 1;                                                                                     \
        }                                                                                                 \
    } while (0)
