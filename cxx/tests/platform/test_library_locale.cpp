// Numbers and name matching under a host's locale. A host may call
// setlocale(LC_ALL, "") under de_DE (a decimal comma) or tr_TR (whose "I"
// lowers to a dotless i); the library reads and writes numbers with a "."
// and matches extensions as always.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/escaping.h"
#include "core/log.h"
#include "core/parser.h"
#include "core/paths.h"
#include "core/settings.h"
#include "platform/library_locale.h"
#include "test_util.h"

namespace tarnlow {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// NAME.UTF-8 generated with localedef into a folder of the build, once for
// every test that asks (a process that finds it made by another keeps that).
std::string test_locales(const std::vector<std::string>& names) {
    const std::string folder = std::string(TARNLOW_BINARY_DIR) + "/test_locales";
    std::filesystem::create_directories(folder);
    for (const std::string& name : names) {
        const std::string made = folder + "/" + name + ".UTF-8";
        if (std::filesystem::exists(made)) continue;
        const std::string part = folder + "/.part-" + std::to_string(::getpid()) + "-" + name;
        const std::string command = "localedef -i " + name + " -f UTF-8 " + part + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) return "";
        std::error_code ec;
        std::filesystem::rename(part, made, ec);
        std::filesystem::remove_all(part, ec);
    }
    return folder;
}

class HostLocale : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = test_locales({"de_DE", "tr_TR"});
        ASSERT_FALSE(folder.empty()) << "localedef could not make de_DE and tr_TR (Debian's locales package)";
        ::setenv("LOCPATH", folder.c_str(), 1);
        set_defaults();
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
    }
    // As a host does; both locales have a decimal comma, which the C
    // library's own "%f" then shows.
    void host_sets(const char* name) {
        ASSERT_NE(std::setlocale(LC_ALL, name), nullptr) << name;
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        ASSERT_STREQ(text, "0,5");
    }
    testing::TempDir dir_;
};

TEST_F(HostLocale, SettingsAreReadWithADecimalPoint) {
    host_sets("de_DE.UTF-8");
    EXPECT_EQ(parse_params("ccthreshold=0.9|0.95,hierarchical_threshold=0.5,run_cc=1"), 0);
    EXPECT_EQ(ccthreshold, (std::vector<float>{0.9f, 0.95f}));
    EXPECT_FLOAT_EQ(hierarchical_threshold, 0.5f);
    const struct {
        const char* text;
        bool number;
        float value;
    } cases[] = {{"0.25", true, 0.25f}, {" +1.5e2", true, 150.0f}, {"-.5", true, -0.5f}, {"0,25", false, 0},
                 {"1,", false, 0},      {"inf", true, HUGE_VALF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        float value = 0;
        std::string problem;
        EXPECT_EQ(read_whole_float(c.text, value, problem), c.number) << problem;
        if (c.number) {
            EXPECT_FLOAT_EQ(value, c.value);
        }
    }
}

TEST_F(HostLocale, TheLogAndTheLibrarysFormattingPrintADecimalPoint) {
    work_dir = dir_.wpath();
    host_sets("de_DE.UTF-8");
    CaptureStdout();
    log_message(LOG_INFO, "values %f %.3f %g %5.1f\n", 0.5, 0.99, 1.5e-5, 2.25);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("values 0.500000 0.990 1.5e-05   2.2\n"), std::string::npos) << out;
    EXPECT_NE(testing::read_file(dir_ / "error.msg").find("values 0.500000 0.990"), std::string::npos);
    {
        LibraryLocale library;
        char text[32];
        std::snprintf(text, sizeof text, "%f", 0.999455);
        EXPECT_STREQ(text, "0.999455");
        EXPECT_FLOAT_EQ(std::strtof("0.5", nullptr), 0.5f);
    }
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 0.5);
    EXPECT_STREQ(text, "0,5");  // the host's own locale is back
}

TEST_F(HostLocale, TurkishCaseRulesLeaveExtensionsAlone) {
    host_sets("tr_TR.UTF-8");
    for (const char* name : {"a.TIF", "a.TIFF", "a.GIF", "a.JFIF", "a.HEIF", "a.Jpg"}) {
        SCOPED_TRACE(name);
        std::string lower = std::filesystem::path(name).extension().string();
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        EXPECT_TRUE(ends_with_nocase(name, lower));
        EXPECT_TRUE(ends_with_nocase_w(safe_reconvert(name), safe_reconvert(lower)));
    }
    EXPECT_FALSE(ends_with_nocase("a.T\xC4\xB0" "F", ".tif"));  // a dotted capital I is no ASCII "I"
}

}  // namespace
}  // namespace tarnlow
