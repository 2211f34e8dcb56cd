#include "analysis/unit_rows.h"

#include <faiss/IndexIDMap.h>
#include <faiss/IndexPreTransform.h>
#include <faiss/IndexRefine.h>
#include <faiss/VectorTransform.h>

namespace tarnlow {
namespace {

// Whether rows of length 1 are still of length 1 after `t`; an L2norm
// makes any row so.
bool unit_after(faiss::VectorTransform* t, bool unit) {
    if (auto* norm = dynamic_cast<faiss::NormalizationTransform*>(t)) return norm->norm == 2.0f;
    // Zeros added (Pad) keep the length; values left out do not.
    if (dynamic_cast<faiss::RemapDimensionsTransform*>(t)) return unit && t->d_out >= t->d_in;
    // A rotation without an offset keeps it; a projection to fewer values,
    // a PCA (which takes the mean off) and ITQ do not.
    auto* linear = dynamic_cast<faiss::LinearTransform*>(t);
    if (!linear || linear->have_bias || linear->d_out != linear->d_in) return false;
    linear->set_is_orthonormal();
    return unit && linear->is_orthonormal;
}

}  // namespace

bool keeps_unit_rows(faiss::Index& index) {
    if (auto* id_map = dynamic_cast<faiss::IndexIDMap*>(&index)) return keeps_unit_rows(*id_map->index);
    if (auto* refine = dynamic_cast<faiss::IndexRefine*>(&index)) return keeps_unit_rows(*refine->base_index);
    auto* pre = dynamic_cast<faiss::IndexPreTransform*>(&index);
    if (!pre) return true;
    bool unit = true;
    for (faiss::VectorTransform* t : pre->chain) unit = unit_after(t, unit);
    return unit && keeps_unit_rows(*pre->index);
}

}  // namespace tarnlow
