// The command language on its own: splitting, keywords, parameters, sizes, WWNs, tables and
// error lines.
#include "command.h"
#include "commands.h"
#include "lexer.h"
#include "session.h"

#include <host/service.h>
#include "table.h"
#include "units.h"

#include <gtest/gtest.h>

#include "built.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vdsraid {
namespace {

using Strings = std::vector<std::string>;

// A ';' both ends a command and separates the WWNs of a list. The rows hold the two apart: after a
// wwn= list, a ';' followed by another WWN continues the list, while one followed by a command
// word ends it. A blank is not what decides, since "list luns;select lun 0" splits without one.
// Quotes stay in the result, because SplitWords needs them later.
TEST(Lexer, SplitsCommandsButNotParameterLists) {
    const struct {
        const char* line;
        Strings commands;
    } cases[] = {
        {"list luns", {"list luns"}},
        {"list luns; select lun 0", {"list luns", "select lun 0"}},
        {"list luns;select lun 0", {"list luns", "select lun 0"}},
        {"unmask lun wwn=2100001B32A1B2C3;2100001B32A1B2C4", {"unmask lun wwn=2100001B32A1B2C3;2100001B32A1B2C4"}},
        {"unmask lun wwn=2100001B32A1B2C3;2100001B32A1B2C4; list luns",
         {"unmask lun wwn=2100001B32A1B2C3;2100001B32A1B2C4", "list luns"}},
        {"unmask lun wwn=2100001B32A1B2C3; list luns", {"unmask lun wwn=2100001B32A1B2C3", "list luns"}},
        {"  ;; list drives ;  ", {"list drives"}},
        {"provider register \"/a b;c/x.so\"; list luns", {"provider register \"/a b;c/x.so\"", "list luns"}},
        // A comment takes its whole line, wherever it starts.
        {"rem make two LUNs; an impossible one is tolerated", {"rem make two LUNs; an impossible one is tolerated"}},
        {"list luns; REM the rest; list drives", {"list luns", "REM the rest; list drives"}},
        {"remove target; list luns", {"remove target", "list luns"}},
        {"", {}},
    };
    // The line is printed on a mismatch so that the failing row can be found, and EXPECT lets the
    // remaining rows run.
    for (const auto& c : cases) EXPECT_EQ(SplitCommands(c.line), c.commands) << c.line;
}

// Unlike SplitCommands, SplitWords drops the quotes and keeps the blank between them inside the
// word. Two blanks in a row make no empty word.
TEST(Lexer, WordsAndQuotes) {
    Strings words;
    std::string error;
    ASSERT_TRUE(SplitWords("provider  register \"/tmp/a b/x.so\"", &words, &error));
    EXPECT_EQ(words, (Strings{"provider", "register", "/tmp/a b/x.so"}));
    // An open quote fails the whole line, and the message has to mention the quote. What is left
    // in words after a failure is not checked.
    EXPECT_FALSE(SplitWords("provider register \"/tmp/x", &words, &error));
    EXPECT_NE(error.find("quote"), std::string::npos);
}

// A keyword is matched by its beginning, in either case, from three letters on. Several matches
// are fine as long as they mean one object, as with "sub".
TEST(Parser, KeywordsArePrefixesOfThreeLettersOrMore) {
    const struct {
        const char* text;
        ParseResult::Kind kind;
        Verb verb;
        Obj obj;
    } cases[] = {
        {"list luns", ParseResult::Kind::Ok, Verb::List, Obj::Lun},
        {"LIS LUN", ParseResult::Kind::Ok, Verb::List, Obj::Lun},
        {"sel dri 3", ParseResult::Kind::Ok, Verb::Select, Obj::Drive},
        {"sel sub", ParseResult::Kind::Ok, Verb::Select, Obj::Subsystem},  // subsystem/subsystems: one object
        {"det con", ParseResult::Kind::Ok, Verb::Detail, Obj::Controller},
        {"ref", ParseResult::Kind::Ok, Verb::Refresh, Obj::Provider},
        {"rem anything at all", ParseResult::Kind::Empty, Verb::Rem, Obj::None},
        {"li luns", ParseResult::Kind::Syntax, Verb::Rem, Obj::None},   // two letters
        {"re luns", ParseResult::Kind::Syntax, Verb::Rem, Obj::None},   // two letters
        {"lst luns", ParseResult::Kind::Syntax, Verb::Rem, Obj::None},  // not a prefix
        {"list lu", ParseResult::Kind::Syntax, Verb::List, Obj::None},
        {"list volumes", ParseResult::Kind::Syntax, Verb::List, Obj::None},
        {"list luns extra", ParseResult::Kind::Syntax, Verb::List, Obj::Lun},
        {"select lun x", ParseResult::Kind::Syntax, Verb::Select, Obj::Lun},
        {"log", ParseResult::Kind::Refused, Verb::Rem, Obj::None},  // login/logout: both iSCSI
    };
    // Verb and object are compared for Ok rows only, so in the other rows those two columns merely
    // fill the struct.
    for (const auto& c : cases) {
        ParseResult r = Parse(c.text);
        EXPECT_EQ(r.kind, c.kind) << c.text << ": " << r.message;
        if (r.kind == ParseResult::Kind::Ok) {
            EXPECT_EQ(r.command.verb, c.verb) << c.text;
            EXPECT_EQ(r.command.obj, c.obj) << c.text;
        }
    }
    EXPECT_EQ(Parse("select lun 5").command.index, 5u);
    // A missing index stays distinct from index 0, so "select lun" cannot be taken for "select lun
    // 0".
    EXPECT_FALSE(Parse("select lun").command.index.has_value());
    EXPECT_NE(Parse("re luns").message.find("unknown command"), std::string::npos);
    EXPECT_EQ(Parse("res con").command.verb, Verb::Reset);
}

// Three letters are enough wherever they lead to a single verb: "rec", "ree", "ref" and "res"
// differ only in the third letter, and each reaches its own.
TEST(Parser, AmbiguousPrefixNamesTheCandidates) {
    ParseResult r = Parse("rec lun");  // recover only
    EXPECT_EQ(r.kind, ParseResult::Kind::Ok);
    r = Parse("ree sub");
    EXPECT_EQ(r.kind, ParseResult::Kind::Ok);
    EXPECT_EQ(r.command.verb, Verb::Reenumerate);
    r = Parse("dis controllers 0");
    EXPECT_EQ(r.command.verb, Verb::Dissociate);
    r = Parse("lis pro");
    EXPECT_EQ(r.kind, ParseResult::Kind::Ok);
    r = Parse("select p 0");
    EXPECT_EQ(r.kind, ParseResult::Kind::Syntax);
    // The beginning "por" fits four words but two objects, so it cannot be settled the way "sub"
    // is. The message lists all four words, plurals included.
    r = Parse("lis por");  // port or portal
    EXPECT_EQ(r.kind, ParseResult::Kind::Syntax);
    EXPECT_NE(r.message.find("ambiguous: port, ports, portal, portals"), std::string::npos) << r.message;
    // A word written in full wins over longer words that begin with it; otherwise "port" would be
    // as ambiguous as "por", because portal starts with it too.
    EXPECT_EQ(Parse("lis port").command.obj, Obj::Port);
    r = Parse("inv con");
    EXPECT_EQ(r.command.verb, Verb::InvalidateCache);
    r = Parse("sta");
    // A shortened word can lead to a refusal too, which is a different answer from Syntax.
    EXPECT_EQ(r.kind, ParseResult::Kind::Refused);
}

// Refused means that the word is known but cannot be used here, and the message gives the reason.
// The refusal may hang on the verb ("login") or on the object of a verb that otherwise works
// ("list targets", "create target"). It comes ahead of complaints about parameters: "create target
// name=x" is not reported as having an unknown name=.
TEST(Parser, LaterVersionAndIscsiCommandsAreRefusedNotMisread) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"name lun mydisk", "needs VDS 1.1"},   {"lbpolicy set lun", "needs VDS 1.1"},
        {"standby controller", "needs VDS 1.1"}, {"associate ports 0", "needs VDS 1.1"},
        {"list hbaports", "needs VDS 1.1"},      {"online hbaport", "needs VDS 1.1"},
        {"login target", "iSCSI only"},          {"logout target", "iSCSI only"},
        {"chap initiator set", "iSCSI only"},    {"create target name=x", "iSCSI only"},
        {"list targets", "iSCSI only"},          {"associate targets 0", "iSCSI only"},
        {"add tpgroup tpgroup=1", "iSCSI only"}, {"delete target", "iSCSI only"},
        {"select portal 0", "iSCSI only"},       {"list iadapters", "iSCSI only"},
        {"importtarget set", "iSCSI only"},      {"initiator name=x", "iSCSI only"},
    };
    for (const auto& c : cases) {
        ParseResult r = Parse(c.text);
        EXPECT_EQ(r.kind, ParseResult::Kind::Refused) << c.text;
        // The whole message is compared, so any change of wording in the command table shows up
        // here.
        EXPECT_EQ(r.message, c.message) << c.text;
    }
}

TEST(Parser, CreateAndItsParameters) {
    // The blank in "0, 1" must not end the drives list, and the two WWNs are written differently
    // on purpose: plain lower case, and pairs with colons.
    ParseResult r = Parse("create lun mirror size=10GB drives=0, 1 unmask=2100001b32a1b2c3;21:00:00:1B:32:A1:B2:C4 noerr");
    ASSERT_EQ(r.kind, ParseResult::Kind::Ok) << r.message;
    const Command& c = r.command;
    EXPECT_EQ(c.lunType, VDS_LT_MIRROR);
    // 10 GB is 10 * 2^30 = 10737418240 bytes. The ull suffix matters, as the shift would overflow
    // a 32-bit int.
    EXPECT_EQ(c.size, 10ull << 30);
    EXPECT_EQ(c.drives, (std::vector<uint64_t>{0, 1}));
    // The list is stored in one form whatever was typed: 16 upper-case digits for each WWN, joined
    // by ';'.
    EXPECT_EQ(c.unmaskList, "2100001B32A1B2C3;2100001B32A1B2C4");
    EXPECT_TRUE(c.noerr);

    // Drives alone are enough to create a LUN, without size=, and parameter names may be shortened
    // like keywords.
    EXPECT_EQ(Parse("cre lun raid dri=0,1,2").command.lunType, VDS_LT_PARITY);
    // A bare stripesize number counts in KB, so 64 becomes 65536 bytes, whereas ParseSize reads a
    // bare number as MB.
    EXPECT_EQ(Parse("create lun stripe size=1 stripesize=64").command.stripeSize, 64u * 1024);
    // The word "all" is stored as "*", which keeps it apart from the empty list that "unmask="
    // gives.
    EXPECT_EQ(Parse("create lun simple size=5 unmask=all").command.unmaskList, "*");
    ParseResult a = Parse("create lun automagic size=1GB");
    EXPECT_TRUE(a.command.automagic);
    EXPECT_EQ(a.command.lunType, VDS_LT_DEFAULT);

    // Each line must fail while it is parsed, before any provider is asked. That includes commands
    // that lack a required part: "shrink lun" is a Syntax error here, although help says that the
    // provider does not shrink LUNs.
    const char* bad[] = {
        "create lun mirror",                    // neither size nor drives
        "create lun automagic drives=0",        // automagic takes no drives
        "create lun automagic",                 // nor goes without size
        "create lun mirror size=10 GB",         // the unit must be glued on
        "create lun mirror size=-1",            // negative
        "create lun mirror size=0",             // nothing
        "create lun mirror size=10XB",          // unknown unit
        "create lun mirror drives=0,x",         // not a number
        "create lun mirror size=1 stripesize=48KB",  // not a power of two
        "create lun mirror size=1 unmask=123",  // not a WWN
        "create lun mirror size=1 colour=red",  // unknown parameter
        "create lun spanning size=1",           // unknown type
        "create lun mirror size=1 size",        // stray word
        "list luns noerr",                      // noerr where it is not accepted
        "unmask lun wwn=2100001B32A1B2C",       // 15 digits
        "unmask lun",                           // what?
        "setflag drive",                        // hotspare=
        "setflag drive hotspare=maybe",
        "replace",
        "break",
        "add plex",
        "shrink lun",
        "maintenance drive wobble",
        "query maxsize",
        "automagic set XYZ=1",
        "automagic set RBP=99",
        "provider register",
        "extend lun size=1 noerr now",
        "create lun simple size=1GB size=2GB",  // a parameter given twice
        "create lun simple size=1GB siz=2GB",   // also when shortened
        "setflag drive hotspare=yes",           // true or false, nothing else
        "setflag drive hotspare=0",
    };
    // Only the kind is checked for these lines; the wording for a parameter given twice is checked
    // in OtherCommands.
    for (const char* b : bad) EXPECT_EQ(Parse(b).kind, ParseResult::Kind::Syntax) << b;
}

TEST(Parser, OtherCommands) {
    ParseResult r = Parse("unmask lun add wwn=2100001B32A1B2C3;2100001B32A1B2C4");
    ASSERT_EQ(r.kind, ParseResult::Kind::Ok) << r.message;
    EXPECT_TRUE(r.command.add);
    EXPECT_EQ(r.command.wwns.size(), 2u);
    EXPECT_EQ(Parse("unmask lun all").command.mask, Command::Mask::All);
    EXPECT_EQ(Parse("unmask lun none").command.mask, Command::Mask::None);
    EXPECT_EQ(Parse("create lun simple size=1 unmask=").command.unmaskList, "");  // an empty list is a list
    // SplitWords rejects an open quote, but a comment may hold any text, so rem has to win over
    // the quote error.
    EXPECT_EQ(Parse("rem an \"unpaired quote").kind, ParseResult::Kind::Empty);
    EXPECT_EQ(Parse("sel ctlr 0").command.obj, Obj::Controller);  // as the table's header says
    ParseResult twice = Parse("create lun simple size=1GB size=2GB");
    EXPECT_NE(twice.message.find("size= is given twice"), std::string::npos) << twice.message;
    // Twenty nines exceed 2^64 - 1, about 1.8 * 10^19, even before a unit is applied. The user is
    // told that the number is too large, not that it is malformed.
    ParseResult huge = Parse("create lun simple size=99999999999999999999");
    EXPECT_NE(huge.message.find("is too large"), std::string::npos) << huge.message;
    EXPECT_EQ(Parse("setflag drive hotspare=TRUE").command.hotspare, true);
    EXPECT_EQ(Parse("setflag drive hotspare=false").command.hotspare, false);
    EXPECT_EQ(Parse("maintenance drive blink count=3").command.count, 3u);
    EXPECT_EQ(Parse("maintenance drive spindown").command.maintenance, SpinDown);
    // The drive of replace, the plex of break and the LUN of add plex all land in targetIndex; the
    // verb tells which kind of object the number refers to.
    EXPECT_EQ(Parse("replace drive=4").command.targetIndex, 4u);
    EXPECT_EQ(Parse("associate controllers add 0, 1").command.controllers, (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(Parse("associate controllers add 0,1").command.add);
    EXPECT_EQ(Parse("break plex=1 noerr").command.targetIndex, 1u);
    EXPECT_EQ(Parse("add plex lun=2").command.targetIndex, 2u);
    EXPECT_EQ(Parse("query maxextend drives=1").command.query, Command::QueryKind::MaxExtend);
    EXPECT_EQ(Parse("query maxsize raid drives=0,1,2").command.lunType, VDS_LT_PARITY);
    // The quotes are gone from the path and the blank inside it is kept, so the path can go to the
    // module loader as it is.
    ParseResult p = Parse("provider unregister \"/opt/x y/lib.so\"");
    EXPECT_FALSE(p.command.registerModule);
    EXPECT_EQ(p.command.path, "/opt/x y/lib.so");
    // The three flags take different kinds of value, a truth value, a number and a size with a
    // unit, and each gives one entry in flags.
    ParseResult m = Parse("automagic set FTL=true MXD=4 STS=64KB");
    ASSERT_EQ(m.kind, ParseResult::Kind::Ok) << m.message;
    EXPECT_EQ(m.command.flags.size(), 3u);
    EXPECT_EQ(Parse("automagic clear all").command.autoMode, Command::Auto::ClearAll);
    EXPECT_EQ(Parse("detail lun verbose").command.verbose, true);
    EXPECT_EQ(Parse("help create").command.helpTopic, "create");
}

// A bare number is in MB, all units are binary, and a fraction of a byte is rounded up: 0.001KB is
// 1.024 bytes and gives 2. The limit is exact: 16383PB fits, while 16384PB is 2^14 * 2^50 = 2^64,
// one past the largest value. UINT64_MAX itself must come back unchanged, which a double with its
// 53 bits could not do.
TEST(Units, Sizes) {
    const struct {
        const char* text;
        bool ok;
        uint64_t bytes;
    } cases[] = {
        {"10", true, 10ull << 20},          {"10MB", true, 10ull << 20},
        {"10mb", true, 10ull << 20},        {"512B", true, 512},
        {"4KB", true, 4096},                {"1.5GB", true, 3ull << 29},
        {"2TB", true, 2ull << 40},          {"1PB", true, 1ull << 50},
        {"0.5KB", true, 512},               {"0.001KB", true, 2},  // 1.024 bytes, rounded up
        {"1.0000000001B", true, 2},         {".5MB", true, 512 * 1024},
        {"16383PB", true, 16383ull << 50},  {"16384PB", false, 0},
        {"18446744073709551615B", true, UINT64_MAX}, {"18446744073709551616B", false, 0},
        {"", false, 0},                     {"GB", false, 0},
        {"1.2.3", false, 0},                {"10.", false, 0},
        {"-5", false, 0},                   {"5 GB", false, 0},
        {"0x10", false, 0},
        // One rule for the units: the letter alone, with B, or with iB, all binary.
        {"10G", true, 10ull << 30},         {"10GiB", true, 10ull << 30},
        {"10gib", true, 10ull << 30},       {"2T", true, 2ull << 40},
        {"2TiB", true, 2ull << 40},         {"64K", true, 65536},
        {"512MiB", true, 512ull << 20},     {"1P", true, 1ull << 50},
        {"1e3GB", true, 1000ull << 30},     {"1.5e1G", true, 15ull << 30},
        {"25e-1KB", true, 2560},            {"1E2", true, 100ull << 20},
        {"10Gb", true, 10ull << 30},        {"10GBB", false, 0},
        {"10X", false, 0},                  {"1e", false, 0},
        {"5KiBs", false, 0},                {"10.5.GB", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t bytes = 0;
        EXPECT_EQ(ParseSize(c.text, &bytes), c.ok) << c.text;
        // The output value is checked only after success; nothing is promised about it when
        // ParseSize returns false.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
    // Beyond 64 bits is too large, not "not a size"; a malformed number is not a size.
    uint64_t bytes = 0;
    // ParseSize returns false for both kinds of failure, and ReadSize tells them apart.
    // 17179869184G is 2^34 * 2^30 = 2^64, so it is the first whole number of GB that no longer
    // fits.
    for (const char* big : {"99999999999999999999", "16384PB", "1e30B", "18446744073709551616B", "17179869184G"})
        EXPECT_EQ(ReadSize(big, &bytes), SizeResult::TooLarge) << big;
    for (const char* bad : {"", "GB", "1.2.3", "GiB"}) EXPECT_EQ(ReadSize(bad, &bytes), SizeResult::Invalid) << bad;
    // The unit is chosen before rounding: one byte less than 1 TB is still shown in GB, and two
    // decimals round it to 1024.00 GB. PB is the last unit, so UINT64_MAX gives 16384.00 PB.
    const struct {
        uint64_t bytes;
        const char* text;
    } out[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.00 KB"},
        {146ull << 30, "146.00 GB"},
        {(10ull << 30) + (1ull << 29), "10.50 GB"},
        {(1ull << 40) - 1, "1024.00 GB"},
        {3ull << 50, "3.00 PB"},
        {UINT64_MAX, "16384.00 PB"},
    };
    for (const auto& o : out) EXPECT_EQ(FormatSize(o.bytes), o.text) << o.bytes;
}

// A WWN is exactly 16 hex digits. Single colons or dashes may stand between whole bytes, not
// necessarily between all of them, but not at either end, doubled or inside a byte.
TEST(Units, Wwns) {
    const struct {
        const char* text;
        bool ok;
        uint64_t wwn;
    } cases[] = {
        {"2100001B32A1B2C3", true, 0x2100001B32A1B2C3ull},
        {"2100001b32a1b2c3", true, 0x2100001B32A1B2C3ull},
        {"21:00:00:1B:32:A1:B2:C3", true, 0x2100001B32A1B2C3ull},
        {"21-00-00-1b-32-a1-b2-c3", true, 0x2100001B32A1B2C3ull},
        {"2100-001B-32A1-B2C3", true, 0x2100001B32A1B2C3ull},
        {"2100001B32A1B2C", false, 0},      // 15 digits
        {"2100001B32A1B2C3D", false, 0},    // 17 digits
        {"2:100001B32A1B2C3", false, 0},    // separator inside a byte
        {":2100001B32A1B2C3", false, 0},
        {"2100001B32A1B2C3:", false, 0},
        {"21::00001B32A1B2C3", false, 0},
        {"2100001B32A1B2CG", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t wwn = 0;
        EXPECT_EQ(ParseWwn(c.text, &wwn), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(wwn, c.wwn) << c.text;
        }
    }
    EXPECT_EQ(FormatWwn(0x2100001B32A1B2C3ull), "2100001B32A1B2C3");
    // Leading zeros are kept, because ParseWwn accepts nothing shorter than 16 digits; without
    // them the printed text could not be typed back in.
    EXPECT_EQ(FormatWwn(0x1), "0000000000000001");
}

TEST(Table, ConsoleLayout) {
    Table t({{"LUN ###"}, {"Status"}, {"Size", Table::Align::Right}, {"Name"}});
    t.AddRow(false, {"LUN 0", "Online", "146.00 GB", "data"});
    // The first argument marks the row with "* " where the others have two blanks. The empty last
    // cell must leave no blanks at the end of the line.
    t.AddRow(true, {"LUN 1", "Not Ready", "10.00 GB", ""});
    EXPECT_EQ(t.Render(),
              "  LUN ###  Status          Size  Name\n"
              "  -------  ---------  ---------  ----\n"
              "  LUN 0    Online     146.00 GB  data\n"
              "* LUN 1    Not Ready   10.00 GB\n");
}

TEST(Output, ErrorLinesNameTheCode) {
    // The literal does not fit a signed 32-bit HRESULT, hence the cast. The line gives the
    // command, the name, the code in hex and then the explanation.
    EXPECT_EQ(ErrorLine("create lun", static_cast<HRESULT>(0x8004240Fu)),
              "create lun: VDS_E_NOT_ENOUGH_SPACE (0x8004240F): there is not enough free space on the drives for this "
              "operation.");
    EXPECT_EQ(ErrorLine("replace", static_cast<HRESULT>(0x80042400u)),
              "replace: VDS_E_NOT_SUPPORTED (0x80042400): not supported by this provider.");
    // A code without a known name shows the hex number in the name's place, so the user still has
    // something to look up.
    EXPECT_EQ(ErrorLine("x", static_cast<HRESULT>(0x80041234u)), "x: 0x80041234: unknown result code.");
}

TEST(Output, Words) {
    EXPECT_STREQ(StatusWord(VDS_LS_NOT_READY), "Not Ready");
    EXPECT_STREQ(StatusWord(VDS_DRS_OFFLINE), "Offline");
    EXPECT_STREQ(HealthWord(VDS_H_FAILED_REDUNDANCY_FAILING), "Failed Redundancy Failing");
    // A value outside the enumeration gives a word and not a null pointer, so callers can print
    // the result directly. STREQ compares the text, not the addresses.
    EXPECT_STREQ(HealthWord(42), "Unknown");
    EXPECT_STREQ(LunTypeWord(VDS_LT_PARITY), "Parity");
}

TEST(Help, ListsEveryCommandAndShowsOne) {
    const std::string all = HelpText("");
    // The two blanks before and the one after tie the match to a whole word in the list, so "list"
    // is not found inside a longer word.
    for (const char* c : {"list", "select", "detail", "create", "extend", "delete", "unmask", "setflag", "replace",
                          "maintenance", "associate", "automagic", "query", "provider"})
        EXPECT_NE(all.find(std::string("  ") + c + " "), std::string::npos) << c;
    // A command that the provider refuses stays in the list with a note, while the iSCSI commands
    // are gathered on a line by name only.
    EXPECT_NE(all.find("shrink           Shrink the selected LUN. (refused by this provider)"), std::string::npos) << all;
    EXPECT_NE(all.find("importtarget, initiator (iSCSI only)"), std::string::npos) << all;
    // A help topic may be shortened just like a command word.
    EXPECT_NE(HelpText("cre").find("create lun simple"), std::string::npos);
    EXPECT_NE(HelpText("name").find("name: needs VDS 1.1"), std::string::npos) << HelpText("name");
    EXPECT_NE(HelpText("shrink").find("shrink lun: the provider does not shrink LUNs."), std::string::npos);
    // An unknown topic gives an empty string, which lets the caller tell it from real help text.
    EXPECT_EQ(HelpText("frobnicate"), "");
}

// The guide's Commands table shows every form that help shows, word for word, and every reason
// the provider refuses one; the later-version and iSCSI commands are named there.
TEST(Help, TheGuideShowsWhatHelpShows) {
    std::ifstream f(subprocess::Built(USER_GUIDE));
    ASSERT_TRUE(f) << subprocess::Built(USER_GUIDE);
    std::stringstream buf;
    buf << f.rdbuf();
    const std::string guide = buf.str();
    // The section ends at the next second-level heading; the search starts one character on so as
    // to look past this heading's own start. If Commands is the last section, end is npos and
    // substr takes everything up to the end of the guide.
    const size_t begin = guide.find("## Commands\n"), end = guide.find("\n## ", begin + 1);
    ASSERT_NE(begin, std::string::npos);
    std::string section = guide.substr(begin, end - begin);
    // Inside a Markdown table a '|' has to be written as "\|". Turning it back lets the spans
    // match the syntax text letter for letter.
    for (size_t at; (at = section.find("\\|")) != std::string::npos;) section.replace(at, 2, "|");
    std::set<std::string> spans;
    // Collects the text between each pair of backticks: "`a` or `b`" gives a and b.
    for (size_t at = 0; (at = section.find('`', at)) != std::string::npos;) {
        const size_t close = section.find('`', at + 1);
        spans.insert(section.substr(at + 1, close - at - 1));
        // The search goes on after the closing backtick; starting on it would take " or " in that
        // example for a span.
        at = close + 1;
    }
    for (const auto& c : Commands()) {
        if (!c.summary) continue;
        // For a command that is not offered, its name as a span of its own is enough; its syntax
        // is not compared.
        if (c.offer != Offer::Offered) {
            EXPECT_TRUE(spans.count(c.name)) << c.name << " is not named in the guide";
            continue;
        }
        // The syntax text holds one form per line. Lines that start with a blank are skipped, so
        // only forms starting in the first column must appear in the guide as whole spans.
        std::istringstream syntax(c.syntax);
        for (std::string line; std::getline(syntax, line);)
            if (!line.empty() && line[0] != ' ') {
                EXPECT_TRUE(spans.count(line)) << "the guide lacks `" << line << "`";
            }
        // An offered command can still have single forms that the provider refuses, and the guide
        // must quote the reason of each after the same fixed words.
        for (const auto& form : c.forms)
            if (form.refusal) {
                EXPECT_NE(section.find(std::string("refused by this provider: ") + form.refusal), std::string::npos)
                    << c.name << ": " << form.refusal;
            }
    }
}

}  // namespace
}  // namespace vdsraid

namespace vdsraid {
namespace {

// Tab's words come from the command table: verbs, the objects and keywords of the verb's forms,
// their parameters; only the command after the last ';' counts.
TEST(Completion, KeywordsFromTheTable) {
    vdshost::Service service;  // not started: nothing here needs a provider
    std::ostringstream out, err;
    Session session(service, Options{}, out, err);
    using V = std::vector<std::string>;
    // The first argument is the text before the word being typed and the second is its beginning.
    // The answer holds whole words in alphabetical order, and two letters are enough here although
    // Parse wants three.
    EXPECT_EQ(session.Complete("", "de"), (V{"delete", "detail"}));
    EXPECT_EQ(session.Complete("", "log"), V{}) << "refused commands are not offered";
    EXPECT_EQ(session.Complete("list ", "d"), (V{"drives"}));
    // The verb before the word may itself be shortened: "sel" is resolved to select before its
    // objects are offered.
    EXPECT_EQ(session.Complete("sel ", "l"), (V{"lun"}));
    // Parameters are offered with their '=' and keywords without, mixed in one sorted list.
    EXPECT_EQ(session.Complete("create lun ", "s"), (V{"simple", "size=", "stripe", "stripesize="}));
    EXPECT_EQ(session.Complete("create lun mirror size=1GB ", "n"), (V{"noerr"}));
    EXPECT_EQ(session.Complete("list luns; select drive ", "s"), (V{"serial="}));
    EXPECT_EQ(session.Complete("maintenance drive ", "sp"), (V{"spindown", "spinup"}));
    // With nothing typed yet, every word that can follow is offered.
    EXPECT_EQ(session.Complete("automagic ", ""), (V{"apply", "clear", "set"}));
    // Completion only returns words. Anything written to the session's streams would appear in the
    // middle of the line being typed.
    EXPECT_TRUE(out.str().empty() && err.str().empty());
}

// Every form of the command table names a document of docs/json-schema.json, and every document
// there belongs to a form (or is the error document).
TEST(Schema, EveryFormHasItsDocument) {
    std::ifstream f(subprocess::Built(JSON_SCHEMA));
    ASSERT_TRUE(f) << subprocess::Built(JSON_SCHEMA);
    // Malformed JSON throws here, which fails the test. The value is const, so [] below can only
    // look up "documents" and not add it, and the key must exist.
    const nlohmann::json schema = nlohmann::json::parse(f);
    // No form names the error document, so it is entered beforehand; otherwise the last loop would
    // report it as unused.
    std::set<std::string> used = {"error"};
    for (const auto& c : Commands())
        for (const auto& form : c.forms) {
            EXPECT_TRUE(schema["documents"].contains(form.document)) << c.name << ": " << form.document;
            used.insert(form.document);
        }
    // This is the reverse check and needs the set filled by the loop above: a document that no
    // form names is reported.
    for (const auto& [name, doc] : schema["documents"].items()) EXPECT_TRUE(used.count(name)) << name << " is no form's";
}

}  // namespace
}  // namespace vdsraid
