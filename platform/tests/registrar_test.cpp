/*
 * Runs registry scripts through CRegObject and compares the registry before and after. One long
 * script covers the key and value forms, and is registered and unregistered with entries of other
 * owners around it. Run makes a new object for each pass and gives it the two replacements the
 * script names, and All turns both roots into lines that can be compared. Further tests feed in
 * awkward replacement text, broken scripts and a script stored as a module's resource.
 */
#include <algorithm>

#include <comrt/atl.h>

#include "fixture.h"

namespace {

// NoRemove marks keys shared with others, which unregistering keeps; ForceRemove empties a key
// before writing it; Delete removes one at registration. Names between percent signs are filled in
// from the object's replacements. Inside quotes, '' stands for one quote and %% for one percent
// sign, so 'it''s 100%%' is stored as it's 100%.
const char kScript[] =
    "HKCR\n"
    "{\n"
    "    Thing.Prog.1 = s 'Thing Class'\n"
    "    {\n"
    "        CLSID = s '%CLSID%'\n"
    "    }\n"
    "    NoRemove CLSID\n"
    "    {\n"
    "        ForceRemove %CLSID% = s 'Thing Class'\n"
    "        {\n"
    "            val AppID = s '%CLSID%'\n"
    "            InprocServer32 = s '%MODULE%'\n"
    "            {\n"
    "                val ThreadingModel = s 'Free'\n"
    "            }\n"
    "        }\n"
    "    }\n"
    "    NoRemove AppID\n"
    "    {\n"
    "        ForceRemove %CLSID% = s 'Thing Class'\n"
    "        {\n"
    "            val DllSurrogate = s ''\n"
    "        }\n"
    "    }\n"
    "}\n"
    "HKLM\n"
    "{\n"
    "    NoRemove SOFTWARE\n"
    "    {\n"
    "        NoRemove Vendor\n"
    "        {\n"
    "            val Count = d '42'\n"
    "            val Mask = d '0x1F'\n"
    "            val Blob = b '00FF10'\n"
    "            val 'Two Words' = s 'it''s 100%%'\n"
    "            Delete Obsolete\n"
    "        }\n"
    "    }\n"
    "}\n";

const char kClsid[] = "{7D2B4C81-2D3E-4F40-9BAC-1D2E3F405162}";

class RegistrarTest : public PrefixTest {
protected:
    // Adds one replacement through the narrow call and one through the wide call, so both are
    // exercised. Registering and unregistering use separate objects, as two runs of a program
    // would, so nothing can be carried over between them.
    HRESULT Run(const char* script, bool reg, const char* module = "/opt/x/thing.so") {
        CRegObject ro;
        EXPECT_EQ(ro.AddReplacementA("CLSID", kClsid), S_OK);
        EXPECT_EQ(ro.AddReplacement(L"MODULE", comrt::Widen(module).c_str()), S_OK);
        return reg ? ro.StringRegisterA(script) : ro.StringUnregisterA(script);
    }
    // Each root is sorted by itself and HKEY_CLASSES_ROOT comes first, so two results can be
    // compared directly. The lines do not name their root.
    std::vector<std::string> All() {
        std::vector<std::string> a = DumpKey(HKEY_CLASSES_ROOT, "");
        std::vector<std::string> b = DumpKey(HKEY_LOCAL_MACHINE, "");
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST_F(RegistrarTest, RegisterWritesTheScriptAndUnregisterRemovesExactlyIt) {
    const std::string clsidKey = std::string("CLSID\\") + kClsid;
    // Neighbours under the shared keys, which must survive both passes. The Stale and Obsolete
    // entries below are there to be removed by ForceRemove and Delete.
    SetString(HKEY_CLASSES_ROOT, "CLSID\\{Other}", nullptr, "another class");
    SetString(HKEY_CLASSES_ROOT, "AppID\\{Other}", nullptr, "another app");
    SetString(HKEY_CLASSES_ROOT, clsidKey + "\\Stale", nullptr, "left from an old install");
    SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Obsolete\\Deep", nullptr, "old");
    SetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Mine", "not the script's");
    const std::vector<std::string> before = All();

    ASSERT_EQ(Run(kScript, true), S_OK);
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, clsidKey, nullptr), "Thing Class");
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, clsidKey, "AppID"), kClsid);
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", nullptr), "/opt/x/thing.so");
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", "ThreadingModel"), "Free");
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, std::string("AppID\\") + kClsid, "DllSurrogate"), "");
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, "Thing.Prog.1\\CLSID", nullptr), kClsid);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, clsidKey + "\\Stale"));  // ForceRemove replaced the key
    // Delete took the key together with its subkey Deep.
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Obsolete"));
    EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Count"), 42u);
    // Numbers may be decimal or hexadecimal: '0x1F' is stored as 31.
    EXPECT_EQ(QueryDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Mask"), 0x1Fu);
    EXPECT_EQ(QueryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", "Two Words"), "it's 100%");
    std::vector<std::string> vendor = DumpKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor");
    // Type 3 is REG_BINARY, and the hex pairs 00, FF and 10 are listed as 0, 255 and 16.
    EXPECT_NE(std::find(vendor.begin(), vendor.end(), "SOFTWARE\\Vendor|Blob=3:0,255,16,"), vendor.end());

    ASSERT_EQ(Run(kScript, false), S_OK);
    std::vector<std::string> after = All();
    // What stays: everything that was there except what the script replaced
    // or deleted at registration.
    std::vector<std::string> expected;
    // Drops the lines of the script's own class key, seeded here with Stale, and of Obsolete.
    // Registration removed their old contents and unregistering does not bring them back. The
    // neighbours and the value Mine remain.
    for (const std::string& line : before)
        if (line.find(kClsid) == std::string::npos && line.find("Obsolete") == std::string::npos)
            expected.push_back(line);
    EXPECT_EQ(after, expected);
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "AppID"));
    // Unregistering again finds nothing to remove and still succeeds.
    EXPECT_EQ(Run(kScript, false), S_OK);
    // The second pass must leave the same lines, which shows that a missing key is skipped and the
    // shared ones are still kept.
    EXPECT_EQ(All(), expected);
}

TEST_F(RegistrarTest, ReplacementTextIsDataNotScript) {
    // Holds a quote, closing braces, a line break and a whole key definition. If replacements were
    // put into the script before it is parsed, the string would end at the quote and Evil could be
    // created.
    const char module[] = "/opt/it's }\n{ HKLM { Evil = s 'x' } }";
    ASSERT_EQ(Run(kScript, true, module), S_OK);
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid + "\\InprocServer32", nullptr), module);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "Evil"));
}

TEST_F(RegistrarTest, MalformedScriptFailsAndWritesNothing) {
    SetString(HKEY_LOCAL_MACHINE, "Existing", nullptr, "stays");
    // Comparing the whole file catches a change anywhere in the registry, including a rewrite with
    // different text.
    const std::string fileBefore = ReadFile(RegFile());
    // Most rows hold one mistake beside otherwise valid text. 0x100000000 is 2 to the power of 32,
    // one more than a DWORD can hold. In the last row the first root is correct and the error
    // comes in the second, so nothing may be written before the whole script has been read.
    const char* const kBad[] = {
        "HKCR\n{\n    Good = s 'x'\n",                               // missing closing brace
        "HKCR\n{\n    Good = s 'x'\n}\n}\n",                         // one brace too many
        "HKCR\n{\n    Good = s 'unterminated\n}\n",                  // string never ends
        "HKCR\n{\n    Good = q 'x'\n}\n",                            // unknown type
        "HKCR\n{\n    Good = d 'twelve'\n}\n",                       // not a number
        "HKCR\n{\n    Good = d '0x100000000'\n}\n",                  // too big
        "HKCR\n{\n    Good = s '%UNKNOWN%'\n}\n",                    // no such replacement
        "HKCR\n{\n    Good = s '50%'\n}\n",                          // lone percent
        "HKCR\n{\n    val Loose = s 'x'\n}\n",                       // value outside a key
        "HKXX\n{\n}\n",                                             // unknown root
        "HKCR\n{\n    Good = s 'x'\n    {\n        = s 'y'\n    }\n}\n",  // missing name
        "HKCR\n{\n    Good\\Sub = s 'x'\n}\n",                       // backslash in a name
        "HKCR\n{\n    Delete Gone = s 'x'\n}\n",                     // Delete with a value
        "HKCR\n{\n    Good = s 'x'\n}\nHKLM\n{\n    Bad = b 'ABC'\n}\n",  // error in a later root
    };
    for (const char* script : kBad) {
        // Caught for each script, so that the message is checked against the script that caused it
        // and does not clutter the test output.
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(script, true), DISP_E_EXCEPTION) << script;
        // Unregistering reads the script in the same way, so it must refuse the same mistakes and
        // not remove part of the keys.
        EXPECT_EQ(Run(script, false), DISP_E_EXCEPTION) << script;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("registry script line "), std::string::npos) << err;
        EXPECT_EQ(ReadFile(RegFile()), fileBefore) << script;
    }
}

TEST_F(RegistrarTest, RunsAScriptResourceOfAModule) {
    HMODULE h = LoadLibraryA(COMRT_TEST_MODULE);
    ASSERT_NE(h, nullptr);
    char path[4096];
    // The path is asked from the loaded module, so the value written below is the name the loader
    // reports for it.
    ASSERT_GT(GetModuleFileNameA(h, path, sizeof path), 0u);
    CRegObject ro;
    // MODULE is the one replacement given here; the class id is therefore written out in the
    // resource's script, since an unknown name would make it fail.
    ASSERT_EQ(ro.AddReplacementA("MODULE", path), S_OK);
    EXPECT_EQ(ro.ResourceRegister(h, 101, "REGISTRY"), S_OK);
    EXPECT_EQ(QueryString(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid + "\\InprocServer32", nullptr), path);
    // The same object serves again, so its replacement still applies.
    EXPECT_EQ(ro.ResourceUnregister(h, 101, "REGISTRY"), S_OK);
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, std::string("CLSID\\") + kClsid));
    // The class key is gone but its shared parent stays, as with the script given as text.
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, "CLSID"));
    // The module has no such script under 102, and the error names the missing resource, not a
    // fault in a script.
    EXPECT_EQ(ro.ResourceRegister(h, 102, "REGISTRY"), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(h));
}

}  // namespace
