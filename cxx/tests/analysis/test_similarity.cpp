/*
 * Exercises save_similarity_outliers, which writes top-k neighbour edges as rows of a similarity
 * CSV and an outliers CSV. Each test sets tarnlow globals (threshold, lower_threshold, store_int,
 * image_file_paths, run_mode, test_correction_offset, work_dir) and then calls the save helper or
 * the function itself. It checks the written files through the AnalysisTest helpers lines,
 * read_file, path and log_text. A return of 0 means success and 1 means failure. The cases cover
 * how many edges become outliers, negative values, empty input, self pairs, quoting and read-back
 * of names, bounds errors, the correction offset, search-mode appending, cluster columns and an
 * unwritable folder.
 */
#include <gtest/gtest.h>

#include "analysis/similarity.h"
#include "analysis_fixture.h"
#include "platform/csv.h"
#include "platform/text_file.h"

namespace {

using tarnlow::knn_edge;
using tarnlow_test::AnalysisTest;
using tarnlow_test::edge;

// n edges i -> i + 1 with falling values, best first.
std::vector<knn_edge> falling_edges(int n) {
    std::vector<knn_edge> top_k;
    // Edge i has value 0.99 - 0.001 i, so for n = 10 the values run from 0.99 down to 0.981,
    // strictly falling.
    for (int i = 0; i < n; i++) top_k.push_back(edge(i, i + 1, 0.99f - 0.001f * i));
    return top_k;
}

class Similarity : public AnalysisTest {
protected:
    void SetUp() override {
        AnalysisTest::SetUp();
        // With store_int set to 1, rows carry node indices rather than names; tests that need
        // names set it back to 0.
        tarnlow::store_int = 1;
    }
    // Only the edges and the bound vary; the bound is passed for both bound parameters, and every
    // other argument is the same for all callers.
    int save(const std::vector<knn_edge>& top_k, uint64_t bound) {
        return tarnlow::save_similarity_outliers(top_k, 3, 0.1f, 1.0f, "similarity.csv", "outliers.csv",
                                                 tarnlow::image_file_paths, bound, bound, false, false, nullptr,
                                                 false);
    }
};

// Expects the outliers to be the tail of the edge list, starting at the first_outlier index given
// for each case.
TEST_F(Similarity, OutlierShareFollowsLowerThreshold) {
    struct Case {
        int edges;
        float lower_threshold;
        size_t first_outlier;
    };
    // 10 x (1 - 0.7f) is 3.00000012 in double: the outliers start at edge 4.
    const Case cases[] = {{10, 0.7f, 4}, {100, 0.7f, 31}, {10, 0.0f, 9}, {10, 1.0f, 0}};
    // A lower_threshold of 0 still leaves the last edge as an outlier, while 1 makes all ten edges
    // outliers.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.edges << " edges, lower_threshold " << c.lower_threshold);
        tarnlow::lower_threshold = c.lower_threshold;
        // Edges reach node edges, so edges + 1 names are needed.
        set_names(c.edges + 1);
        ASSERT_EQ(save(falling_edges(c.edges), c.edges + 1), 0);
        const auto out = lines("outliers.csv");
        // One header line plus one row for each edge from first_outlier on, for example 1 + 10 - 4
        // = 7 lines.
        ASSERT_EQ(out.size(), 1 + c.edges - c.first_outlier);
        EXPECT_EQ(out[0], "from,to,distance");
        // The distance is printed with six decimals; edge 4 gives 0.99 - 0.004, written as
        // "0.986000".
        EXPECT_EQ(out[1], std::to_string(c.first_outlier) + "," + std::to_string(c.first_outlier + 1) + "," +
                              std::to_string(0.99f - 0.001f * c.first_outlier).substr(0, 8));
    }
}

// The least similar pairs of PCA rows have negative cosines: they are
// written as they are and are the outliers.
TEST_F(Similarity, NegativeCosinesAreWrittenAndAreTheOutliers) {
    tarnlow::lower_threshold = 0.5f;
    // At -0.3 the first three edges are kept in similarity.csv and -0.478 is dropped, while
    // lower_threshold 0.5 over four edges makes the last two the outliers.
    tarnlow::threshold = -0.3f;
    set_names(5);
    ASSERT_EQ(save({edge(0, 1, 0.9f), edge(1, 2, 0.007f), edge(2, 3, -0.2f), edge(3, 4, -0.478f)}, 5), 0);
    EXPECT_EQ(lines("similarity.csv"), (std::vector<std::string>{"from,to,distance", "0,1,0.900000", "1,2,0.007000",
                                                                  "2,3,-0.200000"}));
    EXPECT_EQ(lines("outliers.csv"),
              (std::vector<std::string>{"from,to,distance", "2,3,-0.200000", "3,4,-0.478000"}));
}

TEST_F(Similarity, NoEdgesWritesHeadersOnly) {
    set_names(2);
    ASSERT_EQ(save({}, 2), 0);
    // Even with no edges, both files get their header, ended by CRLF.
    EXPECT_EQ(tarnlow_test::read_file(path("similarity.csv")), "from,to,distance\r\n");
    EXPECT_EQ(tarnlow_test::read_file(path("outliers.csv")), "from,to,distance\r\n");
}

TEST_F(Similarity, RowsByIndexSkipSelfPairsAndKeepAboveThreshold) {
    tarnlow::threshold = 0.85f;
    tarnlow::lower_threshold = 0.0f;
    set_names(3);
    // The self pair 1,1 is dropped. Edge 2,0 at 0.2 is below 0.85, so it is left out of
    // similarity.csv, but as the last remaining edge it is the one outlier.
    ASSERT_EQ(save({edge(0, 1, 1.0f), edge(1, 1, 1.0f), edge(1, 0, 0.9f), edge(2, 0, 0.2f)}, 3), 0);
    EXPECT_EQ(tarnlow_test::read_file(path("similarity.csv")),
              "from,to,distance\r\n0,1,1.000000\r\n1,0,0.900000\r\n");
    EXPECT_EQ(tarnlow_test::read_file(path("outliers.csv")), "from,to,distance\r\n2,0,0.200000\r\n");
}

// Names holding a comma or a quote are quoted, with inner quotes doubled, while /p/c.jpg stays
// bare; 0.5 falls below the fixture's threshold, so it appears only among the outliers.
TEST_F(Similarity, RowsByNameAreQuoted) {
    tarnlow::store_int = 0;
    tarnlow::lower_threshold = 0.0f;
    tarnlow::image_file_paths = {L"/p/a,b.jpg", L"/p/say \"hi\".jpg", L"/p/c.jpg"};
    tarnlow::image_file_paths_size = 3;
    ASSERT_EQ(save({edge(0, 1, 0.95f), edge(1, 2, 0.5f)}, 3), 0);
    EXPECT_EQ(lines("similarity.csv"),
              (std::vector<std::string>{"from,to,distance", "\"/p/a,b.jpg\",\"/p/say \"\"hi\"\".jpg\",0.950000"}));
    EXPECT_EQ(lines("outliers.csv"),
              (std::vector<std::string>{"from,to,distance", "\"/p/say \"\"hi\"\".jpg\",/p/c.jpg,0.500000"}));
}

TEST_F(Similarity, NamesReadBackWholeByACsvReader) {
    tarnlow::store_int = 0;
    tarnlow::threshold = 0.0f;
    // A threshold of 0 keeps all three edges in similarity.csv as well, so both files are read
    // back.
    tarnlow::lower_threshold = 1.0f;  // every edge is an outlier too
    tarnlow::image_file_paths = {L"/p/a\"b.jpg", L"/p/\"x\"", L"/p/two\nlines.jpg", L"/p/cr\r.jpg", L"/p/c.jpg"};
    tarnlow::image_file_paths_size = 5;
    ASSERT_EQ(save({edge(0, 1, 0.95f), edge(2, 3, 0.9f), edge(4, 0, 0.8f)}, 5), 0);
    for (const char* file : {"similarity.csv", "outliers.csv"}) {
        SCOPED_TRACE(file);
        tarnlow::File f(tarnlow::open_binary(path(file), "r"));
        ASSERT_TRUE(f);
        tarnlow::CsvReader reader(f.get());
        std::string record;
        // CsvReader returns whole records, so a quoted name holding \n or \r stays one field after
        // csv_split.
        ASSERT_TRUE(reader.next(record));  // header
        std::vector<std::vector<std::string>> rows;
        while (reader.next(record)) rows.push_back(tarnlow::csv_split(record));
        ASSERT_EQ(rows.size(), 3u);
        const std::vector<std::pair<std::string, std::string>> pairs = {
            {"/p/a\"b.jpg", "/p/\"x\""}, {"/p/two\nlines.jpg", "/p/cr\r.jpg"}, {"/p/c.jpg", "/p/a\"b.jpg"}};
        for (size_t i = 0; i < rows.size(); i++) {
            ASSERT_EQ(rows[i].size(), 3u);
            EXPECT_EQ(rows[i][0], pairs[i].first);
            EXPECT_EQ(rows[i][1], pairs[i].second);
        }
    }
}

TEST_F(Similarity, NeighbourBeyondTheNameListFails) {
    // The bound says 4 names, the list holds 3: the row must not read past it.
    tarnlow::store_int = 0;
    set_names(3);
    // The edge to node 3 passes the bound of 4 but not the three-name list, so the save returns 1
    // and logs the failed assertion.
    EXPECT_EQ(save({edge(0, 3, 0.95f)}, 4), 1);
    EXPECT_NE(log_text().find("Failed assertion to < image_file_paths.size()"), std::string::npos);
}

TEST_F(Similarity, TestCorrectionOffsetShiftsFrom) {
    tarnlow::test_correction_offset = 100;
    tarnlow::lower_threshold = 0.0f;
    set_names(40);
    ASSERT_EQ(save({edge(0, 1, 0.95f)}, 40), 0);
    // With offset 100 and 40 images, from is written as 100 - 40 + 0 = 60, while to is unchanged.
    EXPECT_EQ(lines("similarity.csv")[1], "60,1,0.950000");

    tarnlow::test_correction_offset = 40;
    // An offset of 40 against 40 images is rejected and logged.
    EXPECT_EQ(save({edge(0, 1, 0.95f)}, 40), 1);
    EXPECT_NE(log_text().find("Error: test correction offset 40 is smaller than num_images 40"), std::string::npos);
}

// In search mode the from column holds the query name, quoted because of its comma, so the 0,0
// pair is kept and written with img0.jpg.
TEST_F(Similarity, SearchModeNamesTheQueryAndAppends) {
    tarnlow::run_mode = tarnlow::RUN_SEARCH;
    tarnlow::store_int = 0;
    tarnlow::lower_threshold = 0.0f;
    set_names(2);
    auto run = [&](bool append) {
        return tarnlow::save_similarity_outliers({edge(0, 1, 0.95f), edge(0, 0, 0.9f)}, 2, 0.9f, 0.95f,
                                                 "search.csv", "outliers.csv", tarnlow::image_file_paths, 2, 2,
                                                 false, false, "q,1.jpg", append);
    };
    ASSERT_EQ(run(false), 0);
    // The second run appends its two rows under the first, without another header.
    ASSERT_EQ(run(true), 0);
    EXPECT_EQ(lines("search.csv"), (std::vector<std::string>{"from,to,distance", "\"q,1.jpg\",img1.jpg,0.950000",
                                                             "\"q,1.jpg\",img0.jpg,0.900000",
                                                             "\"q,1.jpg\",img1.jpg,0.950000",
                                                             "\"q,1.jpg\",img0.jpg,0.900000"}));
    // The outliers file is written anew, without a header when appending.
    EXPECT_EQ(lines("outliers.csv"), (std::vector<std::string>{"\"q,1.jpg\",img0.jpg,0.900000"}));
}

TEST_F(Similarity, ClusterColumns) {
    set_names(3);
    knn_edge e = edge(0, 2, 0.95f);
    e.cluster_from = 7;
    e.cluster_to = 9;
    // The two true flags add the cluster_from and cluster_to columns between to and distance.
    ASSERT_EQ(tarnlow::save_similarity_outliers({e}, 2, 0, 0, "h.csv", "ho.csv", tarnlow::image_file_paths, 3, 3,
                                                true, true, nullptr, false),
              0);
    EXPECT_EQ(lines("h.csv"), (std::vector<std::string>{"from,to,cluster_from,cluster_to,distance", "0,2,7,9,0.950000"}));
}

TEST_F(Similarity, UnwritableFolderFails) {
    // The folder does not exist, so the files cannot be opened and the save returns 1.
    tarnlow::work_dir = tarnlow::safe_reconvert(path("missing/folder"));
    set_names(2);
    EXPECT_EQ(save({edge(0, 1, 0.95f)}, 2), 1);
}

}  // namespace
