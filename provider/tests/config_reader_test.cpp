/*
 * Checks the config reader on small files written under a temporary prefix: opening and closing,
 * line parsing, length limits and defaults. ReadConfigValue moves a position kept in the open
 * file, so the order of its calls matters, while the GetConfig functions can find the same line
 * again on a later call.
 */
#include <gtest/gtest.h>

#include <string>

#include "config.h"
#include "temp_prefix.h"

namespace {

class ConfigReader : public ::testing::Test {
protected:
    // The local cfg hides the member, which changes only when the test assigns the result. The
    // assignment matters, because TearDown closes only the member.
    ConfigFile* Open(const std::string& text) {
        prefix.Write("mvvds10_fc.conf", text);
        ConfigFile* cfg = nullptr;
        EXPECT_EQ(OpenConfigFile(&cfg, "c:\\mvvds10_fc.conf"), CFG_OK);
        return cfg;
    }
    // Closing with nothing open is accepted, so tests that never opened a file or already closed
    // it need no special case.
    void TearDown() override { CloseConfigFile(&cfg); }

    TempPrefix prefix;
    ConfigFile* cfg = nullptr;
};

TEST_F(ConfigReader, OpenAndCloseEdges) {
    EXPECT_EQ(OpenConfigFile(&cfg, "c:\\absent.conf"), CFG_CANNOT_OPEN);
    EXPECT_EQ(cfg, nullptr);
    EXPECT_EQ(CloseConfigFile(nullptr), CFG_INVALID_ARG);
    EXPECT_EQ(CloseConfigFile(&cfg), CFG_OK);  // nothing open
    cfg = Open("a=1\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(CloseConfigFile(&cfg), CFG_OK);
    EXPECT_EQ(cfg, nullptr);
}

TEST_F(ConfigReader, ReadConfigValueWalksOnFromTheCurrentLine) {
    // The calls below take the lines in turn: the first Key, then past Other to the third line
    // with the blanks around name and value trimmed, then past the bare Key to the empty value,
    // then the end of the file.
    cfg = Open("Key=first\r\nOther=x\nKey =  second value  \nKey\nKey=\n");
    char value[CONFIG_VALUE_SIZE];
    ASSERT_EQ(ReadConfigValue(cfg, "Key", value), CFG_OK);
    EXPECT_STREQ(value, "first");  // CR LF ends the line as LF does
    ASSERT_EQ(ReadConfigValue(cfg, "Key", value), CFG_OK);
    EXPECT_STREQ(value, "second value");
    ASSERT_EQ(ReadConfigValue(cfg, "Key", value), CFG_OK);  // "Key" without '=' is skipped
    EXPECT_STREQ(value, "");
    EXPECT_EQ(ReadConfigValue(cfg, "Key", value), CFG_KEY_NOT_FOUND);
}

TEST_F(ConfigReader, ALongLineKeepsItsFirst255Characters) {
    const std::string value(400, 'v');
    cfg = Open("LogFilePath=" + value + "\nTraceLevel=2\n");
    char out[CONFIG_VALUE_SIZE];
    ASSERT_EQ(GetConfigString(cfg, "LogFilePath", "dflt", out, sizeof(out)), CFG_OK);
    // "LogFilePath=" takes 12 of the 255 characters kept, which leaves 243 of the value. The other
    // 157 characters of the 412 are dropped and not read as a new line.
    EXPECT_EQ(std::string(out), std::string(255 - 12, 'v'));
    int level = 0;
    ASSERT_EQ(GetConfigInt(cfg, "TraceLevel", 0, &level), CFG_OK);  // the next line is intact
    EXPECT_EQ(level, 2);
}

TEST_F(ConfigReader, GetConfigStringChecksTheCallersRoom) {
    // The empty first value is passed over in favour of the second. "abcdef" needs 7 bytes with
    // its terminator, so 6 is refused, and the default "dflt" likewise needs 5.
    cfg = Open("Name=\nName=abcdef\n");
    char out[16];
    EXPECT_EQ(GetConfigString(cfg, "Name", "x", out, 6), CFG_BUFFER_TOO_SMALL);
    ASSERT_EQ(GetConfigString(cfg, "Name", "x", out, 7), CFG_OK);
    EXPECT_STREQ(out, "abcdef");
    ASSERT_EQ(GetConfigString(cfg, "Missing", "dflt", out, 5), CFG_OK);
    EXPECT_STREQ(out, "dflt");
    EXPECT_EQ(GetConfigString(cfg, "Missing", "dflt", out, 4), CFG_BUFFER_TOO_SMALL);
    // A null file counts as one without the key and gives the default, whereas a null key, default
    // or buffer is an error.
    EXPECT_EQ(GetConfigString(nullptr, "Missing", "dflt", out, 5), CFG_OK);
    EXPECT_EQ(GetConfigString(cfg, nullptr, "d", out, 5), CFG_INVALID_ARG);
    EXPECT_EQ(GetConfigString(cfg, "Name", nullptr, out, 5), CFG_INVALID_ARG);
    EXPECT_EQ(GetConfigString(cfg, "Name", "d", nullptr, 5), CFG_INVALID_ARG);
}

TEST_F(ConfigReader, GetConfigIntTakesTheFirstValueThatConverts) {
    // "abc" does not convert and is skipped. " -12x" gives -12, since the leading blank and the
    // trailing x do no harm, and 30 is not reached.
    cfg = Open("N=abc\nN= -12x\nN=30\n");
    int out = 0;
    ASSERT_EQ(GetConfigInt(cfg, "N", 5, &out), CFG_OK);
    EXPECT_EQ(out, -12);
    ASSERT_EQ(GetConfigInt(cfg, "M", 5, &out), CFG_OK);
    EXPECT_EQ(out, 5);
    ASSERT_EQ(GetConfigInt(nullptr, "N", 6, &out), CFG_OK);
    EXPECT_EQ(out, 6);
    EXPECT_EQ(GetConfigInt(cfg, nullptr, 5, &out), CFG_INVALID_ARG);
    EXPECT_EQ(GetConfigInt(cfg, "N", 5, nullptr), CFG_INVALID_ARG);
}

}  // namespace
