/*
 * Tests how analysis output files are named, how analysis_output_kind sorts a file name into
 * neighbours, kmeans, merged or none, and how remove_analysis_outputs deletes only the files of
 * the asked-for kinds from work_dir. threshold_output_name appends the threshold with six
 * decimals, and hierarchical_output_name also inserts "_hierarchical_". The kind tests use those
 * builders, so names that are built and names that are recognised stay in step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/analysis_outputs.h"
#include "core/paths.h"
#include "core/settings.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(AnalysisOutputs, NamesCarryTheirThresholdWholeOrNotAtAll) {
    EXPECT_EQ(threshold_output_name(FILENAME_COMPONENT_INFO, 0.96f), "component_info_0.960000.csv");
    EXPECT_EQ(threshold_output_name(FILENAME_CONNECTED_COMPONENTS, 0.8f), "connected_components_0.800000.csv");
    EXPECT_EQ(hierarchical_output_name(FILENAME_SIMILARITY, 0.96f), "similarity_hierarchical_0.960000.csv");
    EXPECT_EQ(hierarchical_output_name(FILENAME_OUTLIERS, 0.96f), "outliers_hierarchical_0.960000.csv");
    EXPECT_EQ(hierarchical_output_name(FILENAME_COMPONENT_INFO, 0.96f), "component_info_hierarchical_0.960000.csv");
    EXPECT_EQ(hierarchical_output_name(FILENAME_CONNECTED_COMPONENTS, -0.5f),
              "connected_components_hierarchical_-0.500000.csv");
}

// Only exact known forms match: similarity has no per-threshold form, a suffix such as "_1",
// "_abc" or an extra ".bak" is not matched, and a near name such as my_similarity.csv counts as
// none, while older names are still classed as neighbours.
TEST(AnalysisOutputs, EveryWrittenNameIsKnownAndNothingElse) {
    const struct {
        std::string name;
        analysis_kind kind;
    } cases[] = {
        {"nnf.index", analysis_kind::neighbours},
        {"similarity.csv", analysis_kind::neighbours},
        {"outliers.csv", analysis_kind::neighbours},
        {"connected_components.csv", analysis_kind::neighbours},
        {"component_info.csv", analysis_kind::neighbours},
        {threshold_output_name(FILENAME_COMPONENT_INFO, 0.9f), analysis_kind::neighbours},
        {threshold_output_name(FILENAME_CONNECTED_COMPONENTS, 0.9f), analysis_kind::neighbours},
        {hierarchical_output_name(FILENAME_SIMILARITY, 0.96f), analysis_kind::neighbours},
        {hierarchical_output_name(FILENAME_OUTLIERS, 0.96f), analysis_kind::neighbours},
        {hierarchical_output_name(FILENAME_COMPONENT_INFO, 0.96f), analysis_kind::neighbours},
        {hierarchical_output_name(FILENAME_CONNECTED_COMPONENTS, 0.96f), analysis_kind::neighbours},
        // Names of earlier versions.
        {"component_info_hierarchical_.csv", analysis_kind::neighbours},
        {"connected_components_hierarchical__0.900000.csv", analysis_kind::neighbours},
        {"atrain_tree.csv", analysis_kind::neighbours},
        {"atrain_cluster_tree.csv", analysis_kind::neighbours},
        {"search.csv", analysis_kind::neighbours},
        {"search_outliers.csv", analysis_kind::neighbours},
        {"kmeans_assignments.csv", analysis_kind::kmeans},
        {"kmeans.index", analysis_kind::kmeans},
        {"kmeans_centroids.csv", analysis_kind::kmeans},
        {"atrain_merged_features.csv", analysis_kind::merged},
        {"atrain_merged_labels.csv", analysis_kind::merged},
        {"atrain_merged_stats.csv", analysis_kind::merged},
        // Not analysis outputs.
        {"atrain_features.dat.csv", analysis_kind::none},
        {"atrain_features.dat", analysis_kind::none},
        {"atrain_stats.csv", analysis_kind::none},
        {"atrain_crops.csv", analysis_kind::none},
        {"similarity_0.900000.csv", analysis_kind::none},  // similarity has no per-threshold form
        {"similarity_hierarchical_abc.csv", analysis_kind::none},
        {"similarity_hierarchical_0.9.csv.bak", analysis_kind::none},
        {"my_similarity.csv", analysis_kind::none},
        {"component_info_.csv", analysis_kind::none},
        {"component_info_1.csv", analysis_kind::none},
        {"nnf.index.1", analysis_kind::none},
    };
    // The name is streamed into the failure message, so a failing case shows which file name it
    // was.
    for (const auto& c : cases) EXPECT_EQ(analysis_output_kind(c.name), c.kind) << c.name;
}

TEST(AnalysisOutputs, RemoverTakesTheKindsAskedForOnly) {
    TempDir dir;
    // remove_analysis_outputs works in the global work_dir, pointed here at the temporary folder.
    work_dir = dir.wpath();
    const std::vector<std::string> neighbours = {"nnf.index", "similarity.csv", "component_info_0.900000.csv",
                                                 "similarity_hierarchical_0.960000.csv", "atrain_tree.csv"};
    const std::vector<std::string> others_kinds = {"kmeans.index", "kmeans_centroids.csv", "kmeans_assignments.csv",
                                             "atrain_merged_features.csv"};
    const std::vector<std::string> others = {"atrain_features.dat", "atrain_features.dat.csv", "atrain_crops.csv",
                                             "notes.txt"};
    // Writes every file of the three lists, each holding "x", so that its later presence or
    // absence shows what the remover touched.
    for (const auto* names : {&neighbours, &others_kinds, &others}) {
        for (const std::string& name : *names) write_file(dir / name, "x");
    }
    std::filesystem::create_directory(dir / "similarity.csv.d");
    // Only files are removed: this folder named outliers.csv must survive the neighbours pass.
    std::filesystem::create_directory(dir / "outliers.csv");  // a folder of that name stays
    auto present = [&](const std::string& name) { return std::filesystem::exists(dir / name); };

    ASSERT_EQ(remove_analysis_outputs({analysis_kind::neighbours}), 0);
    for (const std::string& name : neighbours) EXPECT_FALSE(present(name)) << name;
    for (const std::string& name : others_kinds) EXPECT_TRUE(present(name)) << name;
    ASSERT_EQ(remove_analysis_outputs({analysis_kind::kmeans, analysis_kind::merged}), 0);
    for (const std::string& name : others_kinds) EXPECT_FALSE(present(name)) << name;
    // Files of no analysis kind, including notes.txt, stay after both passes.
    for (const std::string& name : others) EXPECT_TRUE(present(name)) << name;
    EXPECT_TRUE(present("outliers.csv"));
    // Clears the global so that later tests do not use this test's folder.
    work_dir.clear();
}

}  // namespace
}  // namespace tarnlow
