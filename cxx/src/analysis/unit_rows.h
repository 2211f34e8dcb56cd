// Whether an index compares rows of length 1: the cosine distance is the
// inner product of such rows. The rows are normalised before they reach an
// index; a transform inside it (PCA, a projection, a mean taken off) changes
// their lengths unless an L2norm follows it.
#pragma once

#include <faiss/Index.h>

namespace tarnlow {

// False when the transforms of `index` (behind an id map or a refinement
// too) leave rows of other lengths than 1 for the index they feed. May
// test a rotation's matrix (which marks it orthonormal or not).
bool keeps_unit_rows(faiss::Index& index);

}  // namespace tarnlow
