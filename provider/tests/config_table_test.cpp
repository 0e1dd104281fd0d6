// The configuration file as the attach reads it: file contents -> settings, through the real
// DllMain of the module's test build.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "loaded_module.h"
#include "temp_prefix.h"

namespace {

struct MvSettingsView {
    uint32_t hLog;
    BOOL bReportUnusedExtent;
    DWORD dwReDiscoveryDelay;
    BOOL bEnforceFullDriveArray;
};
typedef void (*PFN_GETSETTINGS)(MvSettingsView*);

// Each row gives a file and the settings expected after the attach. With std::nullopt no file is
// created at all, while a string is written as it is, whatever its length, so a missing file and a
// file without lines are separate cases.
struct Case {
    const char* name;
    std::optional<std::string> file;  // no file when empty
    bool traceLog;
    BOOL reportUnusedExtent;
    DWORD reDiscoveryDelay;
    BOOL enforceFullDriveArray;
    const char* logFile;  // under drive_c, when a trace log is expected
};

// The rows pin down how lines are matched and values converted. A key must start its line in exact
// case, but may run on: "ReDiscoveryDelayX=25" gives 25. A delay that does not convert leaves the
// search open, so "abc" followed by 30 gives 30, and "45s" gives 45. A delay of 0 keeps the
// default 180. The report flag is reduced to 0 or 1, so 7 is read back as 1. In a log path "\#"
// stands for a plain hash, while an unescaped one starts a comment.
const Case kCases[] = {
    {"NoFile", std::nullopt, false, 1, 180, 1, nullptr},
    {"EmptyFile", "", false, 1, 180, 1, nullptr},
    {"ReportOff", "ReportUnusedExtent=0\n", false, 0, 180, 1, nullptr},
    {"ReportBlanksAroundEquals", "ReportUnusedExtent = 7\n", false, 1, 180, 1, nullptr},
    {"ReportBlanksZero", "ReportUnusedExtent =   0  \n", false, 0, 180, 1, nullptr},
    {"DelayZeroKeepsDefault", "ReDiscoveryDelay=0\n", false, 1, 180, 1, nullptr},
    {"Delay60", "ReDiscoveryDelay=60\n", false, 1, 60, 1, nullptr},
    {"DelayFirstThatConverts", "ReDiscoveryDelay=abc\nReDiscoveryDelay=30\n", false, 1, 30, 1, nullptr},
    {"DelayTrailingCharacters", "ReDiscoveryDelay=45s\n", false, 1, 45, 1, nullptr},
    {"DelayCommentedOut", "#ReDiscoveryDelay=60\n", false, 1, 180, 1, nullptr},
    {"DelayLeadingBlank", " ReDiscoveryDelay=60\n", false, 1, 180, 1, nullptr},
    {"DelayLeadingTab", "\tReDiscoveryDelay=60\n", false, 1, 180, 1, nullptr},
    {"DelayKeyIsCaseSensitive", "rediscoverydelay=60\n", false, 1, 180, 1, nullptr},
    {"DelayKeyPrefixCarries", "ReDiscoveryDelayX=25\n", false, 1, 25, 1, nullptr},
    {"DelayNoEquals", "ReDiscoveryDelay 60\nReDiscoveryDelay=61\n", false, 1, 61, 1, nullptr},
    {"CrLfLines", "ReDiscoveryDelay=60\r\nReportUnusedExtent=0\r\n", false, 0, 60, 1, nullptr},
    {"LastLineWithoutNewline", "ReportUnusedExtent=0", false, 0, 180, 1, nullptr},
    {"EnforceZeroStaysOn", "EnforceFullDriveArray=0\n", false, 1, 180, 1, nullptr},
    {"TraceLevelZero", "TraceLevel=0\n", false, 1, 180, 1, nullptr},
    {"TraceLevelNegative", "TraceLevel=-1\n", false, 1, 180, 1, nullptr},
    {"TraceLevelDefaultPath", "TraceLevel=3\n", true, 1, 180, 1, "mvvds10_fc.log"},
    {"TraceLevelKeyPrefix", "TraceLevelX=2\n", true, 1, 180, 1, "mvvds10_fc.log"},
    {"LogPathEscapedHash", "TraceLevel=3\nLogFilePath=c:\\logs\\a\\#1.log\n", true, 1, 180, 1, "logs/a#1.log"},
    {"LogPathComment", "TraceLevel=3\nLogFilePath=c:\\x.log # note\n", true, 1, 180, 1, "x.log"},
    {"LogPathEmptyThenNext", "TraceLevel=3\nLogFilePath=\nLogFilePath=c:\\second.log\n", true, 1, 180, 1,
     "second.log"},
    {"LogPathIgnoredWithoutTrace", "LogFilePath=c:\\never.log\nReDiscoveryDelay=5\n", false, 1, 5, 1, nullptr},
    {"AllKeys",
     "# settings\nTraceLevel=2\nLogFileSize=64\nReportUnusedExtent=0 # off\nReDiscoveryDelay=10\n"
     "EnforceFullDriveArray=1\n",
     true, 0, 10, 1, "mvvds10_fc.log"},
};

class ConfigTable : public ::testing::TestWithParam<Case> {};

TEST_P(ConfigTable, AttachReadsTheSettings) {
    const Case& c = GetParam();
    TempPrefix prefix;
    // One row logs to logs/a#1.log, so the folder has to exist before the attach opens the log.
    std::filesystem::create_directories(prefix.DriveC("logs"));
    // The file must be in place before the module is loaded, because the attach reads it inside
    // LoadLibrary.
    if (c.file) prefix.Write("mvvds10_fc.conf", *c.file);

    LoadedModule module(MVHWPRV_TESTVIEW_PATH);
    ASSERT_TRUE(module.ok());
    auto getSettings = module.Proc<PFN_GETSETTINGS>("MvTestGetSettings");
    ASSERT_NE(getSettings, nullptr);
    MvSettingsView s{};
    getSettings(&s);
    // The handle's value cannot be predicted, so only whether one is open is compared.
    EXPECT_EQ(s.hLog != 0, c.traceLog);
    EXPECT_EQ(s.bReportUnusedExtent, c.reportUnusedExtent);
    EXPECT_EQ(s.dwReDiscoveryDelay, c.reDiscoveryDelay);
    EXPECT_EQ(s.bEnforceFullDriveArray, c.enforceFullDriveArray);
    // The detach closes the trace log, so the unload comes before the log is read or its absence
    // is checked.
    module.Free();

    if (c.logFile != nullptr) {
        EXPECT_NE(prefix.Read(c.logFile).find("DllMain(), DLL_PROCESS_ATTACH"), std::string::npos) << c.logFile;
    } else {
        EXPECT_FALSE(std::filesystem::exists(prefix.DriveC("mvvds10_fc.log")));
    }
}

// Shown by name, not as bytes, in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The row's name ends the test's name, as in Files/ConfigTable.AttachReadsTheSettings/Delay60, so
// names must be unique and hold only characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Files, ConfigTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
