// Stored indexes searched together (nnf_load_multiple): each index with the
// names of its own folder's atrain_features.dat.csv. The rows of all indexes
// are numbered in one sequence, index after index, so that one joined name
// list names every row and one edge list holds the pairs of every index.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <faiss/Index.h>

namespace tarnlow {

struct index_set {
    std::vector<std::wstring> paths;                     // the nnf.index files, in search order
    std::vector<std::unique_ptr<faiss::Index>> indexes;  // one per path
    std::vector<uint64_t> first_rows;                    // where each index's row 0 lies in the sequence
    uint64_t rows = 0;                                   // rows of all indexes together
    // The number of each image of the sequence (one per name read): its
    // stored number, after the numbers of the indexes before it.
    std::vector<uint64_t> numbers;
};

// Loads the index files of `paths` in their order, appending each one's
// names (run_read_filenames) to `names` and their numbers to set.numbers. Refused, naming the index file,
// with 1: a file faiss cannot read, a name list that cannot be read, or
// that names another number of rows than its index holds (rows by name
// only), and an index whose metric is not `metric` (-1: the first index's).
// Nothing is searched before every index has passed.
int load_index_set(const std::vector<std::wstring>& paths, int metric, index_set& set,
                   std::vector<std::wstring>& names);

// Reads what the folders of `paths` share (`read_folders`: the transform
// of their rows), then loads the set as load_index_set does, all of it from
// one run's outputs in each folder: a run in another process may be
// putting new ones in place there (CommittedOutputs holds the folders
// meanwhile). 0, or 1 after a report (or read_folders' non-zero result).
int load_committed_index_set(const std::vector<std::wstring>& paths, int metric,
                             const std::function<int(const std::vector<std::wstring>& folders)>& read_folders,
                             index_set& set, std::vector<std::wstring>& names);

// 0 when every index holds vectors of `length` values (the rows searched:
// FEATURE_LENGTH, or shorter when the stored rows were shortened); else 1,
// naming the first that does not (a query row would be read misaligned).
int check_set_lengths(const index_set& set, uint64_t length);

// The k labels per query of index `i`, numbered in the set's sequence: a
// label at or beyond that index's own rows names none of its rows and is
// dropped (-1, logged "Found bad to"); the others move by its first row.
void number_labels_in_set(const index_set& set, size_t i, std::vector<faiss::Index::idx_t>& labels, int k);

}  // namespace tarnlow
