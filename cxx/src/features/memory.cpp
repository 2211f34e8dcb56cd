/*
 * Allocates the zero-filled feature matrix and checks later row counts against it. init_quad_array
 * records the size of the global quad_array in quad_array_floats, which check_matrix_rows compares
 * each requested count with, so no count passes before quad_array is allocated here.
 */
#include "features/memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/check.h"
#include "core/log.h"
#include "core/progress.h"
#include "core/settings.h"
#include "core/system_facts.h"

namespace tarnlow {

int init_quad_array(float*& matrix, uint64_t rows) {
    log_message(LOG_DEBUG, "Going to init quad array of size %d\n", static_cast<int>(rows));
    TL_CHECK_TEXT(rows > 0, "size > 0");
    // Only the search mode may arrive with a matrix already allocated; it is released so that the
    // block can be made again.
    if (run_mode == RUN_SEARCH) {
        std::free(matrix);
        matrix = nullptr;
    }
    TL_CHECK_TEXT(matrix == nullptr, "pquad_array == NULL");

    // calloc leaves untouched pages unmapped: a large matrix costs memory
    // only as rows are filled.
    uint64_t values = 0;
    // A product that overflows 64 bits is reported as a failed allocation, the same way calloc's
    // null result is.
    const bool overflow = __builtin_mul_overflow(rows, FEATURE_LENGTH, &values);
    float* block = overflow ? nullptr : static_cast<float*>(std::calloc(values, sizeof(float)));
    if (!block) {
        report_failure("Out of resources", "Failed to allocate a total of %f  Mb %s\n",
                       static_cast<double>(rows) / 1000000.0 * static_cast<double>(FEATURE_LENGTH),
                       std::strerror(ENOMEM));
        run_error_flag.store(1, std::memory_order_relaxed);
        memory_performance_report(system_facts, "Failed allocation on init feature mat");
        return 1;
    }
    matrix = block;
    // Only the global quad_array records its capacity; any other matrix passed in leaves
    // quad_array_floats unchanged.
    if (&matrix == &quad_array) quad_array_floats = values;
    return 0;
}

int check_matrix_rows(uint64_t rows) {
    uint64_t values = 0;
    // A product that overflows fails the check, just as one larger than the recorded capacity
    // does.
    if (quad_array && !__builtin_mul_overflow(rows, FEATURE_LENGTH, &values) && values <= quad_array_floats) return 0;
    report_failure("Invalid Argument",
                   "Error: %llu feature rows of %llu values are asked of a feature matrix of %llu values; the row "
                   "counts of this run do not match its features\n",
                   static_cast<unsigned long long>(rows), static_cast<unsigned long long>(FEATURE_LENGTH),
                   static_cast<unsigned long long>(quad_array ? quad_array_floats : 0));
    return 1;
}

}  // namespace tarnlow
