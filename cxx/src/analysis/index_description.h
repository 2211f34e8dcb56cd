// Checks of an index description before faiss sees it. faiss 1.7.3 kills
// the process (SIGSEGV, SIGFPE) or never returns for some descriptions that
// its factory accepts: a zero count ("HNSW0", "PQ4x0", "OPQ0"), an NSG graph
// over too few rows or with too small a degree, and so on. Descriptions it
// cannot parse are left to faiss, which throws.
#pragma once

#include <cstdint>
#include <string>

namespace tarnlow {

// Empty when `description` may be built and trained over `rows` rows;
// otherwise why it may not (a sentence without a line end).
std::string index_description_problem(const std::string& description, uint64_t rows);

}  // namespace tarnlow
