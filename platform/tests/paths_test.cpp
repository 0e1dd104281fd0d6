/*
 * Checks how Windows-style paths are turned into paths below the prefix, through both the C++
 * functions and their C forms with a caller's buffer. The fixture's prefix is the root that the
 * expected results are built on. The last test takes VDS_PREFIX away for a moment to see the
 * default that is used instead.
 */
#include <sys/stat.h>

#include <comrt/paths.h>

#include "fixture.h"

namespace {

class PathsTest : public PrefixTest {};

TEST_F(PathsTest, MapsDriveLetterPathsIntoThePrefix) {
    // The drive letter is lowered but the case of the rest is kept. Doubled separators and single
    // dots vanish, and .. stops at the drive's root: c:\..\..\etc\passwd stays inside drive_c.
    // Text without a letter and colon in front comes back as it was, backslashes included.
    const struct {
        const char* in;
        const char* out;  // after the prefix; NULL: unchanged
    } kCases[] = {
        {"c:\\mvvds10_fc.log", "/drive_c/mvvds10_fc.log"},
        {"c:\\name\\x.log", "/drive_c/name/x.log"},
        {"C:\\Name\\X.log", "/drive_c/Name/X.log"},
        {"d:/a/b.txt", "/drive_d/a/b.txt"},
        {"c:\\a\\\\b\\.\\c", "/drive_c/a/b/c"},
        {"c:\\..\\..\\etc\\passwd", "/drive_c/etc/passwd"},
        {"c:\\a\\..\\b", "/drive_c/b"},
        {"c:\\", "/drive_c"},
        {"c:", "/drive_c"},
        {"/tmp/x.log", nullptr},
        {"relative\\x.log", nullptr},
        {"", nullptr},
        {"1:\\x", nullptr},
    };
    for (const auto& c : kCases) {
        std::string want = c.out ? Prefix() + c.out : c.in;
        EXPECT_EQ(comrt::MapPath(c.in), want) << c.in;
        char buf[512];
        EXPECT_EQ(comrt_MapPath(c.in, buf, sizeof buf, FALSE), (DWORD)ERROR_SUCCESS) << c.in;
        EXPECT_EQ(std::string(buf), want) << c.in;
    }
}

TEST_F(PathsTest, CreatesParentDirectoriesWhenAsked) {
    std::string p = comrt::MapPath("c:\\logs\\deep\\x.log", false);
    // Mapping alone must not touch the disk; not even the drive's directory exists yet.
    EXPECT_FALSE(FileExists(Prefix() + "/drive_c"));
    EXPECT_EQ(comrt::MapPath("c:\\logs\\deep\\x.log", true), p);
    struct stat st;
    ASSERT_EQ(stat((Prefix() + "/drive_c/logs/deep").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Just the parents are made. The file itself is left to the caller.
    EXPECT_FALSE(FileExists(p));
}

TEST_F(PathsTest, CFormsReportTooSmallBuffers) {
    char small[8];
    // The mapped path ends in /drive_c/x, 10 characters without the prefix, so 8 bytes cannot hold
    // it. The buffer becomes an empty string, not a cut-off path.
    EXPECT_EQ(comrt_MapPath("c:\\x", small, sizeof small, FALSE), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(comrt_GetPrefix(small, sizeof small), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    char buf[512];
    ASSERT_EQ(comrt_GetRegistryFile(buf, sizeof buf), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(std::string(buf), Prefix() + "/system.reg");
    EXPECT_EQ(comrt_MapPath(nullptr, buf, sizeof buf, FALSE), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(PathsTest, DefaultPrefixIsUnderHomeAndIsCreated) {
    // Lies inside the temporary prefix, so the fixture's clean-up removes it along with whatever
    // is created below it.
    std::string home = Prefix() + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    std::string oldPrefix = std::getenv("VDS_PREFIX");
    setenv("HOME", home.c_str(), 1);
    unsetenv("VDS_PREFIX");
    std::string got = comrt::Prefix();
    // The environment is put back before the checks, so that a failing one cannot leave it
    // changed. The result was copied into got first.
    setenv("HOME", oldHome.c_str(), 1);
    setenv("VDS_PREFIX", oldPrefix.c_str(), 1);
    EXPECT_EQ(got, home + "/.local/share/vdsraid");
    EXPECT_TRUE(FileExists(got));
}

}  // namespace
