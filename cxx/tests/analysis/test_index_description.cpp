#include <gtest/gtest.h>

#include "analysis/index_description.h"

namespace {

using tarnlow::index_description_problem;

TEST(IndexDescription, UsableDescriptionsPass) {
    const std::pair<const char*, uint64_t> cases[] = {
        {"Flat", 1},          {"HNSW32", 1},         {"HNSW2", 10},         {"IVF4,Flat", 4},
        {"IVF1024,PQ16", 1024}, {"PQ16x4fs", 16},    {"OPQ16_64,IVF4,PQ16", 256}, {"NSG32,Flat", 101},
        {"NSG64", 129},       {"PCAR64,L2norm,SQ8", 1}, {"IVF4_HNSW32,SQfp16", 4}, {"IMI2x4,Flat", 16},
        {"IDMap2,Flat", 1},   {"", 1},               {"not a description", 1},
    };
    for (const auto& [description, rows] : cases) {
        EXPECT_EQ(index_description_problem(description, rows), "") << description << " over " << rows;
    }
}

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
    };
    for (const auto& c : cases) {
        const std::string problem = index_description_problem(c.description, c.rows);
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.description << ": " << problem;
    }
}

}  // namespace
