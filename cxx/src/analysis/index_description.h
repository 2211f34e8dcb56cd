// Checks of an index description before faiss sees it. faiss 1.7.3 parses
// descriptions with std::regex, which recurses once per character (a few
// thousand characters overflow a thread's stack), and it kills the process
// (SIGSEGV, SIGFPE) or never returns for some descriptions that its factory
// accepts: a zero count ("HNSW0", "PQ4x0", "OPQ0"), an NSG graph over too
// few rows or with too small a degree, and so on. So only descriptions of
// our own bounded grammar reach faiss:
//
//   [IDMap,|IDMap2,] TRANSFORM,* INDEX [,RFlat|,Refine(CODE)] [,IDMap|,IDMap2]
//   TRANSFORM: PCA[W][R]n  L2norm  RR[n]  ITQ[n]  OPQn[_n]  Padn
//   INDEX:     Flat  LSH[r][t]  SQ4|SQ6|SQ8|SQfp16  PQn[xn][np]  PQnx4fs[_n]
//              HNSW[n][,|_ Flat|PQn[np]|SQ..]  NSG[n][,|_ Flat|PQn[np]|SQ..]
//              IVFn[_HNSW[n]],IVFCODE  IMI2xn,IVFCODE
//   IVFCODE:   Flat  FlatDedup  SQ..  PQn[xn][np]  PQn+n  PQnx4fs[r][_n]
#pragma once

#include <cstdint>
#include <string>

namespace tarnlow {

// Longest description accepted: far above any real one, far below what
// faiss's parser can take on a small thread stack.
constexpr size_t kMaxIndexDescription = 128;

// Empty when `description` is of the grammar above with every count in its
// bounds; otherwise why not (a sentence without a line end). `kinds`, when
// given, receives the index_kind_bits of what it builds.
std::string index_description_form_problem(const std::string& description, unsigned* kinds = nullptr);

// Empty when `description` may be built and trained over `rows` rows;
// otherwise why it may not (a sentence without a line end).
std::string index_description_problem(const std::string& description, uint64_t rows);

// The description (of the grammar above) whose index gets rows of length 1:
// the rows are normalised before they reach the index, and a transform
// (PCA, RR, ITQ, OPQ) changes their lengths, so an L2norm is put after the
// transforms unless the last of them (Pad aside) is one. The cosine
// distance compares inner products of such rows.
std::string unit_rows_description(const std::string& description);

}  // namespace tarnlow
