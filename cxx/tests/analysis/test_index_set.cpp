#include <gtest/gtest.h>

#include <faiss/IndexFlat.h>

#include "analysis/index_set.h"
#include "analysis_fixture.h"

namespace {

using tarnlow_test::AnalysisTest;
using labels_t = std::vector<faiss::Index::idx_t>;

class IndexSet : public AnalysisTest {
protected:
    // Two indexes of 3 and 2 rows: rows 0-2 and 3-4 of the set.
    void SetUp() override {
        AnalysisTest::SetUp();
        for (const int rows : {3, 2}) {
            auto index = std::make_unique<faiss::IndexFlatIP>(2);
            const std::vector<float> x(static_cast<size_t>(rows) * 2, 1.0f);
            index->add(rows, x.data());
            set.first_rows.push_back(set.rows);
            set.rows += static_cast<uint64_t>(rows);
            set.indexes.push_back(std::move(index));
        }
    }
    tarnlow::index_set set;
};

// A label past its own index's rows names nothing in it, even where it lies
// below the rows of the whole set.
TEST_F(IndexSet, LabelsAreCheckedAgainstTheirOwnIndexThenNumberedInTheSet) {
    labels_t first = {0, 3, 2, -1};  // two queries, k 2
    tarnlow::number_labels_in_set(set, 0, first, 2);
    EXPECT_EQ(first, (labels_t{0, -1, 2, -1}));
    labels_t second = {1, 0, 2, 4};
    tarnlow::number_labels_in_set(set, 1, second, 2);
    EXPECT_EQ(second, (labels_t{4, 3, -1, -1}));
    EXPECT_NE(log_text().find("Found bad to 0 3"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("Found bad to 1 2"), std::string::npos);
    EXPECT_NE(log_text().find("Found bad to 1 4"), std::string::npos);
}

}  // namespace
