// Index descriptions: every description the check accepts is built, trained,
// filled and searched by faiss over the row count the first byte gives. A
// crash or a hang here is a description the check must refuse.
#include <faiss/Index.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIDMap.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexNSG.h>
#include <faiss/IndexPQ.h>
#include <faiss/IndexPreTransform.h>
#include <faiss/IndexRefine.h>
#include <faiss/impl/PolysemousTraining.h>
#include <faiss/index_factory.h>
#include <faiss/utils/distances.h>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/index_description.h"
#include "core/faiss_threads.h"
#include "fuzz_target.h"

namespace {

// faiss anneals a product quantizer's code order for 500,000 steps per run
// when it trains polysemous codes (every PQ without "np"), whatever the row
// count: 4 CPU seconds of "IVF4,PQ4x4" on 16 rows, beyond libFuzzer's
// timeout on a busy machine. A few thousand steps run the same code.
constexpr int kPolysemousSteps = 2000;

faiss::PolysemousTraining& short_polysemous_training() {
    static faiss::PolysemousTraining training = [] {
        faiss::PolysemousTraining t;
        t.n_iter = kPolysemousSteps;
        return t;
    }();
    return training;
}

// faiss's BLAS distances take a block of 4096 x 1024 floats on every call
// (each k-means step); under AddressSanitizer a fresh 16 MB block costs its
// shadow's filling and page faults, some 9 CPU seconds to train "PQ4x4" on
// 224 rows. Blocks of 256 x 256 floats hold every row count of this target,
// so the same BLAS code runs on small blocks.
void use_small_distance_blocks() {
    faiss::distance_compute_blas_query_bs = 256;
    faiss::distance_compute_blas_database_bs = 256;
}

// Shortens the polysemous training of every product quantizer in `index`.
void shorten_polysemous_training(faiss::Index* index) {
    while (index) {
        if (auto* pre = dynamic_cast<faiss::IndexPreTransform*>(index)) {
            index = pre->index;
        } else if (auto* id_map = dynamic_cast<faiss::IndexIDMap*>(index)) {
            index = id_map->index;
        } else if (auto* refine = dynamic_cast<faiss::IndexRefine*>(index)) {
            shorten_polysemous_training(refine->refine_index);
            index = refine->base_index;
        } else if (auto* hnsw = dynamic_cast<faiss::IndexHNSW*>(index)) {
            index = hnsw->storage;
        } else if (auto* nsg = dynamic_cast<faiss::IndexNSG*>(index)) {
            index = nsg->storage;
        } else if (auto* pq = dynamic_cast<faiss::IndexPQ*>(index)) {
            pq->polysemous_training.n_iter = kPolysemousSteps;
            return;
        } else if (auto* ivf_pq = dynamic_cast<faiss::IndexIVFPQ*>(index)) {
            ivf_pq->polysemous_training = &short_polysemous_training();
            return;
        } else {
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Descriptions up to one character past the longest accepted, so the
    // bound itself is crossed too.
    if (size < 1 || size > 1 + tarnlow::kMaxIndexDescription + 1) return 0;
    const uint64_t rows = 1 + data[0] % 255;
    const std::string description(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!tarnlow::index_description_problem(description, rows).empty()) return 0;
    // One faiss thread: OpenMP's barriers only slow so small a work down on
    // a busy machine.
    tarnlow::FaissThreads one_thread(1);
    use_small_distance_blocks();
    constexpr int d = 16;
    std::vector<float> matrix(rows * d);
    std::mt19937 rng(static_cast<unsigned>(rows));
    std::normal_distribution<float> normal;
    for (float& v : matrix) v = normal(rng);
    try {
        std::unique_ptr<faiss::Index> index(faiss::index_factory(d, description.c_str(), faiss::METRIC_INNER_PRODUCT));
        shorten_polysemous_training(index.get());
        index->train(static_cast<faiss::Index::idx_t>(rows), matrix.data());
        index->add(static_cast<faiss::Index::idx_t>(rows), matrix.data());
        const faiss::Index::idx_t k = 4;
        std::vector<float> distances(k);
        std::vector<faiss::Index::idx_t> labels(k);
        index->search(1, matrix.data(), k, distances.data(), labels.data());
    } catch (const std::exception&) {
        // faiss refusing a description by exception is a clean refusal
    }
    return 0;
}
