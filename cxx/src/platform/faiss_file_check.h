// A walk over a stored faiss file before faiss reads it. faiss allocates
// from what a file claims, often from several fields at once (an NSG graph
// of nodes x degree ints, product-quantizer centroids of d x 2^nbits floats,
// precomputed tables of lists x M x 2^nbits floats) before it reads a byte of
// them, divides by a claimed count (d % M), writes past a row whose graph
// claims one link too many, and later follows stored links and offsets
// without a bound check. The walk reads the file as faiss will, for the
// kinds of index and transform this library writes, and refuses any count,
// product or link that a file of its size cannot hold or that would reach
// outside what was read. Any other kind is refused unread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tarnlow {

// Walk the index (or vector transform) stored in `f` from its position on;
// `size` is the bytes from there to the end. Throws std::runtime_error
// "<name> is damaged: <why>" on the first claim refused. Leaves `f`
// anywhere.
void check_stored_index_file(std::FILE* f, uint64_t size, const std::string& name);
void check_stored_transform_file(std::FILE* f, uint64_t size, const std::string& name);

}  // namespace tarnlow
