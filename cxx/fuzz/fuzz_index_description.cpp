// Index descriptions: every description the check accepts is built, trained,
// filled and searched by faiss over the row count the first byte gives. A
// crash or a hang here is a description the check must refuse.
#include <faiss/index_factory.h>
#include <faiss/Index.h>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/index_description.h"
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 48) return 0;
    const uint64_t rows = 1 + data[0] % 255;
    const std::string description(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!tarnlow::index_description_problem(description, rows).empty()) return 0;
    constexpr int d = 16;
    std::vector<float> matrix(rows * d);
    std::mt19937 rng(static_cast<unsigned>(rows));
    std::normal_distribution<float> normal;
    for (float& v : matrix) v = normal(rng);
    try {
        std::unique_ptr<faiss::Index> index(faiss::index_factory(d, description.c_str(), faiss::METRIC_INNER_PRODUCT));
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
