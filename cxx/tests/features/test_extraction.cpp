#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "core/paths.h"
#include "features/extraction.h"

using namespace tarnlow;

namespace {

TEST(Extraction, FlatNamesDropSeparatorsAndQuotesAndStayApart) {
    const std::wstring a = flat_input_name(L"/d/a/bc.tar");
    const std::wstring b = flat_input_name(L"/d/ab/c.tar");
    EXPECT_EQ(a.substr(0, a.size() - 9), L"dabc.tar");
    EXPECT_EQ(b.substr(0, b.size() - 9), L"dabc.tar");
    EXPECT_NE(a, b);
    EXPECT_EQ(a, flat_input_name(L"/d/a/bc.tar")) << "the same input always gets the same folder";

    const std::wstring quoted = flat_input_name(L"C:\\data\\x's \"q\".tar");
    EXPECT_EQ(quoted.substr(0, quoted.size() - 9), L"Cdataxs q.tar");

    // A deep path still gives a name the file system accepts.
    const std::wstring deep = flat_input_name(L"/" + std::wstring(600, L'\u00e9') + L".tar");
    EXPECT_LE(safe_convert(deep).size(), 209u);
}

TEST(Extraction, FoldersLieInTmpOrTheWorkFolderForFrames) {
    const std::wstring saved_tmp = tmp_dir, saved_work = work_dir;
    const int32_t saved_only = run_video_extraction_only;
    tmp_dir = L"/w/tmp";
    work_dir = L"/w";
    run_video_extraction_only = 0;
    EXPECT_EQ(extraction_folder(L"/v/a.mp4"), L"/w/tmp/" + flat_input_name(L"/v/a.mp4"));
    run_video_extraction_only = 1;
    EXPECT_EQ(extraction_folder(L"/v/a.mp4"), L"/w/" + flat_input_name(L"/v/a.mp4"));
    tmp_dir = saved_tmp;
    work_dir = saved_work;
    run_video_extraction_only = saved_only;
}

}  // namespace
