/*
 * Checks the nnf_param entries meant for faiss against one table that gives each key its allowed
 * range and the index kinds it applies to. check_index_params walks the entries in order, and
 * check_entry looks each key up. It refuses an unknown key first, then a value that is out of
 * range or was not parsed, then a key whose kinds the run's index lacks. Each refusal is reported
 * once under "Invalid Argument" and returns 1.
 */
#include "core/index_params.h"

#include <cstdio>

#include "core/log.h"

namespace tarnlow {
namespace {

struct index_key {
    const char* key;
    double lowest, highest;
    // A key applies when the run's kinds share any bit with this mask, so efSearch (INDEX_HNSW |
    // INDEX_IVF_HNSW) passes for either kind.
    unsigned applies_to;  // any of these kinds; 0: every index
    const char* kinds_text;
};

// The bounds keep each setting's memory and time in reach: HNSW reserves
// efSearch (efConstruction) candidates per query (row) and thread.
constexpr double kMaxEf = 4096;
// find_index_key searches this table in order and index_param_names lists it in the same order, so
// a key added here is both accepted and named in messages.
constexpr index_key kIndexKeys[] = {
    {"efSearch", 1, kMaxEf, INDEX_HNSW | INDEX_IVF_HNSW, "HNSW indexes"},
    {"efConstruction", 1, kMaxEf, INDEX_HNSW | INDEX_IVF_HNSW, "HNSW indexes"},
    {"quantizer_efSearch", 1, kMaxEf, INDEX_IVF_HNSW, "IVF indexes over an HNSW quantizer (IVF1024_HNSW32,Flat)"},
    {"quantizer_efConstruction", 1, kMaxEf, INDEX_IVF_HNSW,
     "IVF indexes over an HNSW quantizer (IVF1024_HNSW32,Flat)"},
    {"nprobe", 1, 65536, INDEX_IVF, "IVF indexes"},
    {"max_codes", 0, 1e12, INDEX_IVF, "IVF indexes"},
    {"ht", 0, 65536, INDEX_PQ | INDEX_IVF_PQ, "PQ indexes (PQ16, IVF1024,PQ16)"},
    {"k_factor", 1, 1024, INDEX_IVF_PQR, "IVF indexes of refined codes (IVF1024,PQ16+8)"},
    {"k_factor_rf", 1, 1024, INDEX_REFINE, "refined indexes (...,RFlat)"},
    {"verbose", 0, 2, 0, "every index"},
};

const index_key* find_index_key(const std::string& key) {
    for (const index_key& k : kIndexKeys) {
        if (key == k.key) return &k;
    }
    return nullptr;
}

int refuse_unknown(const std::string& key) {
    // An HNSW graph's M is fixed when it is built: faiss has no such setting.
    const char* hint = key == "M" ? " (an HNSW index's M is part of its description: HNSW32 has M 32)" : "";
    report_failure("Invalid Argument",
                   "Error: nnf_param key %s is not a setting%s; the index settings are %s, the others num_em_iter, "
                   "num_clusters, pca, run_compress, nnf_normalize_parallel, nnf_training_factor, nnf_skip_train\n",
                   key.c_str(), hint, index_param_names().c_str());
    return 1;
}

std::string range_text(const index_key& k) {
    char text[64];
    // The bounds print as whole numbers, so max_codes shows "0..1000000000000".
    std::snprintf(text, sizeof text, "%.0f..%.0f", k.lowest, k.highest);
    return text;
}

int check_entry(const nn_param_entry& e, const unsigned* kinds, const std::string& description) {
    const index_key* k = find_index_key(e.key);
    if (!k) return refuse_unknown(e.key);
    // The test is written as "inside the range" so that a NaN value, for which every comparison is
    // false, is refused too. An entry that was not parsed shows its problem text in place of a
    // number.
    if (!e.valid || !(e.value >= k->lowest && e.value <= k->highest)) {
        char value[48];
        std::snprintf(value, sizeof value, "%g", static_cast<double>(e.value));
        report_failure("Invalid Argument", "Error: the nnf_param item %s is refused: %s allowed values are %s, got %s\n",
                       e.key.c_str(), e.key.c_str(), range_text(*k).c_str(), e.valid ? value : e.problem.c_str());
        return 1;
    }
    // A null `kinds` skips the applicability test, leaving only the key and range checks; a mask
    // of 0 marks a key, such as verbose, that every index takes.
    if (kinds && k->applies_to != 0 && (*kinds & k->applies_to) == 0) {
        report_failure("Invalid Argument", "Error: nnf_param %s applies to %s; this run's index is %s\n", e.key.c_str(),
                       k->kinds_text, description.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

std::string index_param_names() {
    std::string names;
    // Joins the keys with ", " and no leading separator: "efSearch, efConstruction, ...".
    for (const index_key& k : kIndexKeys) names += std::string(names.empty() ? "" : ", ") + k.key;
    return names;
}

int check_index_params(const std::vector<nn_param_entry>& entries, const unsigned* kinds,
                       const std::string& description) {
    // Stops at the first refused entry, so a list with two bad keys reports only the first.
    for (const nn_param_entry& e : entries) {
        if (check_entry(e, kinds, description) != 0) return 1;
    }
    return 0;
}

}  // namespace tarnlow
