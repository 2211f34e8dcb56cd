// The index settings of nnf_param that are handed to faiss (efSearch,
// nprobe, ...): the range of each and the kinds of index it applies to.
// faiss would take any value (efSearch=1e9 reserves gigabytes per query,
// efSearch=0 finds nothing) and throws only after every image was processed
// for a setting its index does not have.
#pragma once

#include <string>
#include <vector>

#include "core/parser.h"

namespace tarnlow {

// What an index description builds, as far as its settings care.
enum index_kind_bits : unsigned {
    INDEX_HNSW = 1u << 0,      // an HNSW graph: HNSW32, HNSW32,SQ8
    INDEX_IVF = 1u << 1,       // inverted lists: IVF1024,Flat, IMI2x8,PQ16
    INDEX_IVF_HNSW = 1u << 2,  // inverted lists over an HNSW quantizer: IVF1024_HNSW32,Flat
    INDEX_PQ = 1u << 3,        // a product quantizer: PQ16
    INDEX_IVF_PQ = 1u << 4,    // inverted lists of product codes: IVF1024,PQ16
    INDEX_IVF_PQR = 1u << 5,   // the same with refined codes: IVF1024,PQ16+8
    INDEX_REFINE = 1u << 6,    // a refined index: ...,RFlat or ...,Refine(...)
};

// The names of the index settings, for messages.
std::string index_param_names();

// 0 when every entry is an index setting whose value lies in its range and,
// with `kinds` (a run that builds its index from `description`), applies to
// that index; else 1 after an "Invalid Argument" report naming the key, the
// value and its range or the kinds of index it applies to.
int check_index_params(const std::vector<nn_param_entry>& entries, const unsigned* kinds,
                       const std::string& description);

}  // namespace tarnlow
