/*
 * Checks the name and header tests that sort input files into kinds. The suffix test is
 * table-driven: each case lists which of the tar, tgz, zip, gz and video tests should accept a
 * name, and the combined tests are checked against those columns. A second test follows the global
 * found_* counters, which is_compressed and is_video raise and set_defaults clears. The header
 * tests write a few bytes to a temporary file and check them by path.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/settings.h"
#include "inputs/input_kinds.h"
#include "listing_test_util.h"

using namespace tarnlow;
using tarnlow::testing::TempDir;
using tarnlow::testing::write_file;

namespace {

struct KindCase {
    const wchar_t* name;
    bool tar, tgz, zip, gz, video;
};

// Suffixes match whatever their case, but only at the very end of the name: a trailing space or a
// further suffix such as .part rejects the name, and a bare "mp4" with no dot is no video, while
// ".tar" alone is a tar.
TEST(InputKinds, SuffixTests) {
    // A .tgz passes the tar test too, and .tar.gz passes tar, tgz and gz at once; .m4a and .jpg
    // belong to no kind.
    const KindCase cases[] = {
        {L"data.tar.gz", true, true, false, true, false},
        {L"archive.TAR.GZ", true, true, false, true, false},
        {L"x.tgz", true, true, false, false, false},
        {L".tar", true, false, false, false, false},
        {L"a.zip", false, false, true, false, false},
        {L"\u00e9t\u00e9.ZIP", false, false, true, false, false},
        {L"data.gz", false, false, false, true, false},
        {L"clip.MOV", false, false, false, false, true},
        {L"clip.Mp4", false, false, false, false, true},
        {L"CLIP.3GP", false, false, false, false, true},
        {L"video.avi", false, false, false, false, true},
        {L"movie.mp4.part", false, false, false, false, false},
        {L"movie.mp4 ", false, false, false, false, false},
        {L"x.m4a", false, false, false, false, false},
        {L"photo.jpg", false, false, false, false, false},
        {L"mp4", false, false, false, false, false},
    };
    for (const KindCase& c : cases) {
        SCOPED_TRACE(safe_convert(c.name));
        EXPECT_EQ(is_tar(c.name), c.tar);
        EXPECT_EQ(is_tgz(c.name), c.tgz);
        EXPECT_EQ(is_zip(c.name), c.zip);
        EXPECT_EQ(is_gz(c.name), c.gz);
        EXPECT_EQ(is_video(c.name), c.video);
        // is_compressed and has_compressed_suffix accept videos as well, so both must equal the OR
        // of every kind but tgz, which tar already covers.
        EXPECT_EQ(is_compressed(c.name), c.tar || c.zip || c.gz || c.video);
        EXPECT_EQ(has_compressed_suffix(c.name), c.tar || c.zip || c.gz || c.video);
        EXPECT_EQ(has_video_suffix(c.name), c.video);
    }
}

// Each flag records only its own kind; a .tar.gz is a tar archive.
TEST(InputKinds, FlagsFollowTheFirstMatchingTest) {
    // set_defaults zeroes the counters so the sums start from a known state; a rejected is_video
    // and both has_*_suffix calls must leave them at zero.
    set_defaults();
    EXPECT_FALSE(is_video(L"movie.mp4 "));
    EXPECT_TRUE(has_video_suffix(L"a.mp4"));
    EXPECT_TRUE(has_compressed_suffix(L"a.zip"));
    EXPECT_EQ(found_video.load() + found_tar.load() + found_zip.load(), 0);

    // A .tar.gz raises only found_tar, although its name also passes is_gz.
    EXPECT_TRUE(is_compressed(L"data.tar.gz"));
    EXPECT_EQ(found_tar.load(), 1);
    EXPECT_EQ(found_zip.load(), 0);

    // A plain .gz is tallied in found_zip, not in a counter of its own.
    EXPECT_TRUE(is_compressed(L"data.gz"));
    EXPECT_EQ(found_zip.load(), 1);
    EXPECT_EQ(found_video.load(), 0);

    EXPECT_TRUE(is_video(L"clip.MOV"));
    EXPECT_EQ(found_video.load(), 1);

    set_defaults();
    EXPECT_EQ(found_video.load() + found_tar.load() + found_zip.load(), 0);
}

// Each of the 52 entries must be six lowercase hex digits, that is three bytes, and a duplicate
// would shrink the set below 52; the first and last entries pin the table's order.
TEST(InputKinds, SignatureTableHas52DistinctEntries) {
    std::set<std::string> distinct;
    for (const char* s : known_file_signatures) {
        EXPECT_EQ(std::string(s).size(), 6u);
        EXPECT_EQ(std::string(s).find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        distinct.insert(s);
    }
    EXPECT_EQ(distinct.size(), 52u);
    EXPECT_STREQ(known_file_signatures[0], "494d4b");
    EXPECT_STREQ(known_file_signatures[51], "fefefe");
}

TEST(InputKinds, HeaderTests) {
    TempDir dir;
    struct HeaderCase {
        const char* name;
        std::string bytes;
        bool known, riff;
    };
    // Three zero bytes already match a signature, while two bytes are too few; "RIFF" alone passes
    // has_riff_header whatever follows it, but a different fourth letter does not.
    const HeaderCase cases[] = {
        {"jpeg_like.mp4", std::string("\xff\xd8\xff\xe0", 4), true, false},
        {"zeros.mp4", std::string("\0\0\0\x20", 4), true, false},
        {"ftyp18.mp4", std::string("\0\0\x18mp4", 6), false, false},
        {"two.mp4", std::string("\0\0", 2), false, false},
        {"three.mp4", std::string("\0\0\0", 3), true, false},
        {"riff.avi", "RIFF", false, true},
        {"riffx.avi", "RIFX1234", false, false},
        {"riff_long.avi", "RIFF\x10\0\0\0AVI ", false, true},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.bytes);
        EXPECT_EQ(has_known_signature(dir / c.name), c.known);
        EXPECT_EQ(has_riff_header(dir / c.name), c.riff);
    }

    // A missing file makes both checks return false, and each writes "Error opening file: " with
    // the path to stderr.
    const std::string missing = dir / "missing.mp4";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(has_known_signature(missing));
    EXPECT_FALSE(has_riff_header(missing));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error opening file: " + missing + "\n"), std::string::npos) << err;
}

}  // namespace
