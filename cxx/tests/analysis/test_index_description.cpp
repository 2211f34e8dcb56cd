/*
 * Tests the checks on faiss index descriptions. index_description_problem returns an empty string
 * for a description usable over a given row count; otherwise it returns a message naming the
 * offending part. index_description_form_problem checks only the form and length, and can report
 * the index kinds as bit flags. unit_rows_description inserts an L2norm after any transform that
 * changes row lengths. The cases show that only the library's own grammar is passed on to faiss's
 * factory parser, and that counts, dimensions and row needs are checked beforehand.
 */
#include <gtest/gtest.h>

#include <string>

#include "analysis/index_description.h"
#include "core/index_params.h"

namespace {

using tarnlow::index_description_form_problem;
using tarnlow::index_description_problem;
using tarnlow::unit_rows_description;

// Each row count is one the description must accept. For example, "PQ16x4fs" trains 2^4 = 16
// centroids and "IMI2x4,Flat" trains 2^4 = 16, so 16 rows suffice for both. "IVF4,Flat" needs at
// least its 4 lists.
TEST(IndexDescription, UsableDescriptionsPass) {
    const std::pair<const char*, uint64_t> cases[] = {
        {"Flat", 1},          {"HNSW32", 1},         {"HNSW2", 10},         {"IVF4,Flat", 4},
        {"IVF1024,PQ16", 1024}, {"PQ16x4fs", 16},    {"OPQ16_64,IVF4,PQ16", 256}, {"NSG32,Flat", 101},
        {"NSG64", 129},       {"PCAR64,L2norm,SQ8", 1}, {"IVF4_HNSW32,SQfp16", 4}, {"IMI2x4,Flat", 16},
        {"IDMap2,Flat", 1},   {"NSG", 101},          {"HNSW", 1},           {"HNSW32_PQ16", 256},
        {"IVF4,PQ8+4", 256},  {"RR4096,Flat", 1},  {"OPQ16_4096,PQ16", 256}, {"Pad65536,Flat", 1},  {"PCA64,HNSW32,RFlat", 1}, {"Flat,IDMap", 1}, {"LSHrt", 1},
        {"IVF4,PQ8x4fsr_32", 16}, {"HNSW32,Refine(SQ8)", 1}, {"OPQ8,IVF16,FlatDedup", 16},
    };
    for (const auto& [description, rows] : cases) {
        EXPECT_EQ(index_description_problem(description, rows), "") << description << " over " << rows;
    }
}

// Each case only requires its reason text to appear somewhere in the message.
TEST(IndexDescription, CountsAndRowsThatFaissCannotTakeAreNamed) {
    const struct {
        const char* description;
        uint64_t rows;
        const char* reason;
    } cases[] = {
        {"HNSW0", 100, "\"HNSW0\" holds the count 0"},
        {"IVF2_HNSW0,Flat", 100, "\"HNSW0\" holds the count 0"},
        {"PQ4x0", 100, "\"PQ4x0\" holds the count 0"},
        {"OPQ0,PQ4", 1000, "\"OPQ0\" holds the count 0"},
        {"OPQ4_0,PQ4", 1000, "\"0\" holds the count 0"},
        {"RR00,Flat", 10, "\"RR00\" holds the count 0"},
        {"IVF99999999999999999999,Flat", 10, "holds a count above 16777216"},
        {"HNSW1", 100, "\"HNSW1\" needs a neighbour count from 2 to 256"},
        {"HNSW100000", 100, "needs a neighbour count from 2 to 256"},
        {"NSG8", 1000, "\"NSG8\" needs a graph degree from 16 to 256"},
        {"NSG32,Flat", 100, "\"NSG32\" needs more than 100 rows, the index would get 100"},
        {"NSG128", 192, "\"NSG128\" needs more than 192 rows"},
        {"IVF200,Flat", 100, "\"IVF200\" trains 200 lists and needs at least that many rows"},
        {"PQ8", 255, "\"PQ8\" trains 256 centroids"},
        {"IVF4,PQ8x10", 1000, "\"PQ8x10\" trains 1024 centroids"},
        {"PQ8x17", 1000000, "asks for 17 bits per code, at most 16"},
        {"IMI2x8,Flat", 100, "\"IMI2x8\" trains 256 centroids"},
        // faiss gives "NSG" the degree 32: over 11 rows it divided by zero.
        {"NSG", 11, "\"NSG\" needs more than 100 rows, the index would get 11"},
        {"NSG,Flat", 11, "\"NSG\" needs more than 100 rows"},
        {"RR1000000,Flat", 10, "\"RR1000000\" asks for vectors of 1000000 values, at most 4096"},
        {"PCA1000000,Flat", 10, "\"PCA1000000\" asks for vectors of 1000000 values, at most 65536"},
        {"Pad65537,Flat", 10, "\"Pad65537\" asks for vectors of 65537 values, at most 65536"},
        // Rotations make a square matrix of their output length.
        {"RR65536,Flat", 10, "\"RR65536\" asks for vectors of 65536 values, at most 4096"},
        {"ITQ4097,Flat", 10, "\"ITQ4097\" asks for vectors of 4097 values, at most 4096"},
        {"OPQ16_8192,PQ16", 1000, "\"8192\" asks for vectors of 8192 values, at most 4096"},
        // Only our own grammar reaches faiss's parser.
        {"", 1, "not an index description this library builds"},
        {"not a description", 1, "not an index description this library builds"},
        {"IVF4", 100, "not an index description"},
        {"HNSW32,HNSW32", 100, "not an index description"},
        {"IVF4(Index0),Flat", 100, "not an index description"},
        {"Refine(Refine(Flat))", 100, "not an index description"},
        {"HNSW32,", 100, "not an index description"},
        {"Flat,Flat", 100, "not an index description"},
    };
    for (const auto& c : cases) {
        const std::string problem = index_description_problem(c.description, c.rows);
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.description << ": " << problem;
    }
}

// Each piece is repeated past 30000 characters. The length check must reject it before any
// parsing.
TEST(IndexDescription, LongDescriptionsNeverReachTheParser) {
    // A few thousand characters overflow the stack of faiss's regex parser.
    const std::string pieces[] = {"PCA64,", "H", "(", "IVF1,"};
    for (const std::string& piece : pieces) {
        std::string description;
        while (description.size() < 30000) description += piece;
        const std::string problem = index_description_form_problem(description + "Flat");
        EXPECT_NE(problem.find("an index description has at most 128 characters, this one has "), std::string::npos)
            << problem;
    }
    std::string longest = "PCA64";
    while (longest.size() + 6 + 5 <= tarnlow::kMaxIndexDescription) longest += ",PCA64";
    longest += ",Flat";
    EXPECT_EQ(index_description_form_problem(longest), "") << longest.size();
}

TEST(IndexDescription, KindsOfTheIndexForItsSettings) {
    using namespace tarnlow;
    const std::pair<const char*, unsigned> cases[] = {
        {"Flat", 0u},
        {"HNSW32", INDEX_HNSW},
        {"PCA64,HNSW32,SQ8", INDEX_HNSW},
        {"HNSW32,RFlat", INDEX_HNSW | INDEX_REFINE},
        {"IVF1024,Flat", INDEX_IVF},
        {"IVF1024_HNSW32,Flat", INDEX_IVF | INDEX_IVF_HNSW},
        {"IVF1024,PQ16", INDEX_IVF | INDEX_IVF_PQ},
        {"IVF1024,PQ16+8", INDEX_IVF | INDEX_IVF_PQ | INDEX_IVF_PQR},
        {"IVF1024,PQ16x4fs", INDEX_IVF},
        {"IMI2x8,Flat", INDEX_IVF},
        {"PQ16", INDEX_PQ},
        {"NSG32,Flat", 0u},
    };
    for (const auto& [description, kinds] : cases) {
        // Starting from all bits set makes the test fail if the kinds are never written.
        unsigned got = ~0u;
        EXPECT_EQ(index_description_form_problem(description, &got), "") << description;
        EXPECT_EQ(got, kinds) << description;
    }
}

// Under the cosine distance an index compares rows of length 1: after a
// transform that changes lengths comes an L2norm.
TEST(IndexDescription, TransformsAreFollowedByAnL2norm) {
    const std::pair<const char*, const char*> cases[] = {
        {"Flat", "Flat"},
        {"HNSW32", "HNSW32"},
        {"PCA64,Flat", "PCA64,L2norm,Flat"},
        {"PCA64,HNSW32", "PCA64,L2norm,HNSW32"},
        {"PCAWR16,IVF4,PQ8", "PCAWR16,L2norm,IVF4,PQ8"},
        {"OPQ16_64,IVF4,PQ16", "OPQ16_64,L2norm,IVF4,PQ16"},
        {"RR64,Flat", "RR64,L2norm,Flat"},
        {"ITQ,LSHt", "ITQ,L2norm,LSHt"},
        {"IDMap,PCA64,Flat", "IDMap,PCA64,L2norm,Flat"},
        {"PCA64,Flat,IDMap2", "PCA64,L2norm,Flat,IDMap2"},
        {"PCA64,HNSW32,RFlat", "PCA64,L2norm,HNSW32,RFlat"},
        {"L2norm,PCA64,Flat", "L2norm,PCA64,L2norm,Flat"},
        {"PCA64,Pad128,Flat", "PCA64,Pad128,L2norm,Flat"},
        // Already of length 1: zeros padded after an L2norm keep it.
        {"PCA64,L2norm,Flat", "PCA64,L2norm,Flat"},
        {"PCA64,L2Norm,Pad128,HNSW32", "PCA64,L2Norm,Pad128,HNSW32"},
        {"Pad1024,Flat", "Pad1024,Flat"},
        {"L2norm,Flat", "L2norm,Flat"},
    };
    // The rewritten description must also pass the form check, so the L2norm insertion never
    // yields a rejected string.
    for (const auto& [description, built] : cases) {
        EXPECT_EQ(unit_rows_description(description), built) << description;
        EXPECT_EQ(index_description_form_problem(unit_rows_description(description)), "") << description;
    }
}

}  // namespace
