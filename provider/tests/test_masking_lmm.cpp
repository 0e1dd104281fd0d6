// The subsystem's side of masking in this process: parsing unmasking lists and initiator names,
// the entry operations, and CheckLunMask / ApplyLunMask as LUN creation calls them, over the
// simulated array.
#include "machine.h"
#include <gtest/gtest.h>

#include <arraylib/errlog.h>
#include <arraylib/records.h>
#include <comrt/testhooks.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "masking.h"
#include "provider.h"
#include "subsystem.h"
#include "test_masking_common.h"

using namespace masktest;

namespace {

using Seq = std::vector<std::string>;

// Widens char by char without any code page, which is right for the plain ASCII names and
// separators used here. The one name with a character beyond ASCII is written as a wide literal
// instead.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Upper-case digits, so that text made from the stored bytes can be compared with the name
// constants. Two digits and the terminator fill the three characters of t: 0x1B gives "1B".
std::string Hex(const BYTE* b, size_t n) {
    std::string out;
    char t[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        out += t;
    }
    return out;
}

// A parsed list, freed with the list.
struct Parsed {
    InitiatorEntry* p = reinterpret_cast<InitiatorEntry*>(1);  // shows whether the parse wrote it
    USHORT count = 0x1234;
    ~Parsed() {
        // Freeing is skipped only while the marker is still there. A null pointer, which the empty
        // list gives, may go to CoTaskMemFree.
        if (p != reinterpret_cast<InitiatorEntry*>(1)) CoTaskMemFree(p);
    }
    // "NAME" or "NAME existing" per record.
    Seq Records() const {
        Seq out;
        // The second bound keeps the loop within the array when count holds a marker and not a
        // number of records.
        for (USHORT i = 0; i < count && i < MASK_MAX_RECORDS; ++i)
            out.push_back(Hex(p[i].name, MASK_WWN_SIZE) + (p[i].fromExistingList ? " existing" : ""));
        return out;
    }
};

// A null existing is handed on as a null pointer, so "no current list" stays distinct from a
// current list that is empty. Both wide strings live until the call returns, which is as long as
// their c_str() pointers are needed.
HRESULT Parse(const std::string& list, const std::string* existing, Parsed* out) {
    std::wstring l = W(list), e = existing ? W(*existing) : std::wstring();
    return CMorvaneSubSystem::ParseUnmaskingList(l.c_str(), existing ? e.c_str() : nullptr, &out->p, &out->count);
}

// Names from, from+1 and so on, n of them, with a separator before all but the first: Join(126, 3)
// is Name(126);Name(127);Name(128). Two ranges that overlap give names in common, which the limit
// cases rely on.
std::string Join(int from, int n) {
    std::string out;
    for (int i = from; i < from + n; ++i) out += (i > from ? ";" : "") + Name(i);
    return out;
}

// New names come first in list order, then the current names that are not among them, marked as
// existing. A name in both lists counts as new, as Q does in the "current list" case. The limit
// applies after duplicates are dropped: current names 100 to 255 are 156, of which 100 to 127 are
// new too, so 128 remain and the total is 256.
TEST(UnmaskingList, ParsesNamesInOrderDroppingDuplicatesAndEmptyPieces) {
    struct Case {
        const char* what;
        std::string list;
        std::string existing;
        Seq records;  // empty: only the count is checked
        USHORT count;
    } cases[] = {
        {"lower case", "2100001b32a1b2c3", "", {"2100001B32A1B2C3"}, 1},
        {"one name in two cases", "2100001b32a1b2c3;2100001B32A1B2C3", "", {"2100001B32A1B2C3"}, 1},
        {"empty pieces", ";" + kP + ";;" + kQ + ";", "", {kP, kQ}, 2},
        {"current list", kQ + ";" + kR, kP + ";" + kQ, {kQ, kR, kP + " existing"}, 3},
        {"current list with its own empty pieces", kQ, ";;" + kP + ";" + kP + ";", {kQ, kP + " existing"}, 2},
        {"only separators", ";;", kP, {kP + " existing"}, 1},
        {"128 names and a repeated one", Join(0, 128) + ";" + Name(5), "", {}, 128},
        {"128 new and 128 current", Join(0, 128), Join(128, 128), {}, 256},
        {"128 new and 156 current of which 28 are new too", Join(0, 128), Join(100, 156), {}, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed out;
        ASSERT_EQ(S_OK, Parse(c.list, &c.existing, &out));
        ASSERT_NE(nullptr, out.p);
        EXPECT_EQ(c.count, out.count);
        if (!c.records.empty()) {
            EXPECT_EQ(c.records, out.Records());
        }
        // Nothing is filled in that belongs to the LMM table yet.
        for (USHORT i = 0; i < out.count; ++i) EXPECT_EQ(0, out.p[i].hasLmmEntry + out.p[i].lmmIndex);
    }
}

// The first two digits become byte 0, so the bytes read in memory as the name reads in text,
// whatever the byte order of the machine. The comparison runs over MASK_NAME_SIZE, so the bytes
// after the eight of the WWN must be zero as well.
TEST(UnmaskingList, WwnBytesComeInTextOrder) {
    Parsed out;
    ASSERT_EQ(S_OK, Parse("2100001b32a1b2c3", nullptr, &out));
    ASSERT_EQ(1, out.count);
    const BYTE expected[MASK_NAME_SIZE] = {0x21, 0x00, 0x00, 0x1B, 0x32, 0xA1, 0xB2, 0xC3};
    EXPECT_EQ(0, std::memcmp(expected, out.p[0].name, MASK_NAME_SIZE));
}

TEST(UnmaskingList, SpecialListsAndRefusals) {
    {
        Parsed out;
        const std::string existing = kP;
        ASSERT_EQ(S_OK, Parse("", &existing, &out));
        // The empty string gives no records at all and leaves out the current name too. That
        // differs from ";;", which is parsed as a list without new names and still returns the
        // current one.
        EXPECT_EQ(nullptr, out.p);
        EXPECT_EQ(0, out.count);
    }
    {
        // Every initiator: zeroed records for CheckLunMask to fill; the current list plays no part.
        Parsed out;
        const std::string existing = kP;
        ASSERT_EQ(S_OK, Parse("*", &existing, &out));
        ASSERT_NE(nullptr, out.p);
        // The count is a marker here, not a number of records. CheckLunMask replaces it with the
        // real number, and ApplyLunMask refuses a list that still carries it.
        EXPECT_EQ(MASK_ALL_INITIATORS, out.count);
        const InitiatorEntry zero = {};
        for (USHORT i = 0; i < MASK_MAX_RECORDS; ++i) EXPECT_EQ(0, std::memcmp(&zero, &out.p[i], sizeof zero));
    }
    // The sign, the prefix, the blank and the wrong digit all stand in names of exactly 16
    // characters, so the length cannot be what refuses them. For the limit, the 129 current names
    // are 128 to 256 and share none with the new ones. The 156 current names of the earlier test
    // pass because only 128 of them are left after the duplicates.
    struct Case {
        const char* what;
        std::string list;
        std::string existing;
        HRESULT hr;
    } cases[] = {
        {"15 characters", "2100001B32A1B2C", "", E_INVALIDARG},
        {"17 characters", "2100001B32A1B2C3F", "", E_INVALIDARG},
        {"not a hex digit", "2100001B32A1B2G3", "", E_INVALIDARG},
        {"a sign", "+100001B32A1B2C3", "", E_INVALIDARG},
        {"a hex prefix", "0x00001B32A1B2C3", "", E_INVALIDARG},
        {"blanks", "2100001B 32A1B2C", "", E_INVALIDARG},
        {"a bad name after good ones", kP + ";" + kQ + ";xyz", "", E_INVALIDARG},
        {"a bad name in the current list", kP, kQ + ";nonsense", E_INVALIDARG},
        {"129 names", Join(0, 129), "", VDS_E_CONFIG_LIMIT},
        {"129 current names besides 128 new", Join(0, 128), Join(128, 129), VDS_E_CONFIG_LIMIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed out;
        EXPECT_EQ(c.hr, Parse(c.list, &c.existing, &out));
        // The out values are written on success only.
        EXPECT_EQ(reinterpret_cast<InitiatorEntry*>(1), out.p);
        EXPECT_EQ(0x1234, out.count);
    }
    Parsed out;
    // A null list is an error of the caller, unlike the empty string, which is a valid list that
    // names nobody.
    EXPECT_EQ(E_POINTER, CMorvaneSubSystem::ParseUnmaskingList(nullptr, nullptr, &out.p, &out.count));
}

// The parse on this process's own trace log (the module's is not this one).
class TracedParse : public TreeFixture {
protected:
    // The base fixture comes first because the log goes to its simulated drive C, where Log()
    // looks for the file. g_hLog is this process's own handle, so the parse called directly from
    // the test writes through it.
    void SetUp() override {
        TreeFixture::SetUp();
        namespace P = arraylib::LogHandlerParam;
        BYTE param[P::kSize] = {};
        P::SetFileOutput(param, 1);
        P::SetLevel(param, 3);
        P::SetPath(param, "c:\\masking.log");
        P::SetName(param, "masking");
        ASSERT_EQ(0u, createErrorHandler(&g_hLog, param));
    }
    // The reverse order of SetUp: the log is closed while the fixture it writes into still exists.
    void TearDown() override {
        destroyErrorHandler(&g_hLog);
        TreeFixture::TearDown();
    }
    // Flushing first brings lines still held in the handler's buffer into the file. The whole file
    // is read again on each call, so a caller who wants the new lines has to cut at an earlier
    // size.
    std::string Log() const {
        flushErrorHandler(g_hLog);
        std::ifstream in(mvtest::DriveC(m_dir) + "masking.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(TracedParse, TooManyInitiatorsAreRefusedWithTheirTraceLine) {
    struct Case {
        std::string list;
        std::string existing;
        // The leading tab tells the two messages apart: without it the first text would also be
        // found inside the second, which ends in the same words.
        const char* line;
    } cases[] = {
        {Join(0, 129), "", "\tunmasking list contains too many initiators"},
        {Join(0, 128), Join(128, 129), "\texisting unmasking list contains too many initiators"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Taken before the parse, so that the search below sees just the lines of this case and
        // not those of the one before.
        const size_t at = Log().size();
        Parsed out;
        EXPECT_EQ(VDS_E_CONFIG_LIMIT, Parse(c.list, &c.existing, &out));
        EXPECT_NE(std::string::npos, Log().substr(at).find(c.line)) << Log().substr(at, 2000);
    }
}

TEST(UnmaskingList, NoMemoryLeavesNothingBehind) {
    for (ULONG nth : {1u, 2u, 3u}) {  // the records, the copy of the new list, the copy of the current one
        SCOPED_TRACE(nth);
        const LONG live = comrt_TestLiveBlocks();
        Parsed out;
        // A current list has to be given, or there would be no copy of it for the third round to
        // fail on.
        const std::string existing = kP;
        comrt_TestFailAlloc(nth, FALSE);
        const HRESULT hr = Parse(kQ, &existing, &out);
        // Reset straight after the parse, before the checks run, so that the failure cannot hit an
        // allocation outside the call under test.
        comrt_TestResetAllocFailure();
        EXPECT_EQ(E_OUTOFMEMORY, hr);
        EXPECT_EQ(reinterpret_cast<InitiatorEntry*>(1), out.p);
        // The same number of live blocks as before means that the parse gave back what it already
        // had: in the third round the records and the copy of the new list.
        EXPECT_EQ(live, comrt_TestLiveBlocks());
    }
}

// The buffer is filled with 0xEE beforehand, so a zero found later was written by the conversion
// and was not there by chance.
TEST(InitiatorName, ConvertsSixteenHexDigitsAndClearsTheRest) {
    BYTE name[MASK_NAME_SIZE];
    std::memset(name, 0xEE, sizeof name);
    ASSERT_EQ(S_OK, CMorvaneSubSystem::ConvertInitiatorNameVDSToMorvane(L"abcdef0123456789", name));
    EXPECT_EQ("ABCDEF0123456789", Hex(name, MASK_WWN_SIZE));
    for (size_t i = MASK_WWN_SIZE; i < MASK_NAME_SIZE; ++i) ASSERT_EQ(0, name[i]) << i;

    // 300 valid digits can be refused for their length alone. The wide name has the right length,
    // 15 digits and one character outside ASCII, so it is refused for that character. Together
    // with the empty string they cover too long, not a digit and too short.
    const std::wstring longName(300, L'A');
    const std::wstring wide = L"2100001B32A1B2C\x00e9";
    for (const std::wstring& bad : {longName, wide, std::wstring()}) {
        std::memset(name, 0xEE, sizeof name);
        EXPECT_EQ(E_INVALIDARG, CMorvaneSubSystem::ConvertInitiatorNameVDSToMorvane(bad.c_str(), name));
        // A refused name leaves the buffer zeroed, unlike ParseUnmaskingList, which leaves its out
        // values as they were on failure.
        for (size_t i = 0; i < MASK_NAME_SIZE; ++i) ASSERT_EQ(0, name[i]) << i;
    }
}

// An LMM entry in a buffer of its own: its maps as {ld, lun} pairs.
struct EntryBuf {
    BYTE b[arraylib::kLmmEntryReplySize] = {};
    // The number of maps is written as well as the maps, since the operations under test take only
    // the buffer and read the number from it.
    explicit EntryBuf(const std::vector<std::pair<int, int>>& maps) {
        arraylib::LmmEntry::SetNumMaps(b, (USHORT)maps.size());
        for (size_t i = 0; i < maps.size(); ++i) {
            arraylib::LmmEntry::SetMapLdId(b, i, (USHORT)maps[i].first);
            arraylib::LmmEntry::SetMapLun(b, i, (USHORT)maps[i].second);
        }
    }
    // Reads number and maps back from the buffer in stored order, as "ld:lun" pairs. A changed
    // count, a shifted map or a changed order therefore all show in one string.
    std::string Maps() const {
        std::string m;
        for (size_t i = 0; i < arraylib::LmmEntry::NumMaps(b); ++i)
            m += std::string(i ? "," : "") + std::to_string(arraylib::LmmEntry::MapLdId(b, i)) + ":" +
                 std::to_string(arraylib::LmmEntry::MapLun(b, i));
        return m;
    }
};

TEST(LmmEntryOperations, AddTakesTheLowestFreeLunNumber) {
    std::vector<std::pair<int, int>> full;
    // LUN numbers run down from 255 to 0 while LD ids run up, so all 256 numbers are taken and
    // none equals its position by rule.
    for (int i = 0; i < 256; ++i) full.push_back({i, 255 - i});
    // The free number is looked for by value, not by position: with LUNs 0, 1 and 3 taken LD 9
    // gets 2, and its map goes to the end as "9:2". LUN numbers run from 0 to 255, so a stored 256
    // is reported as bad. The two refusals must leave the entry as it was.
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> maps;
        DWORD answer;
        std::string after;
    } cases[] = {
        {"no map", {}, LMM_OP_OK, "9:0"},
        {"LUNs 0, 1 and 3", {{4, 0}, {5, 1}, {6, 3}}, LMM_OP_OK, "4:0,5:1,6:3,9:2"},
        {"LUNs out of order", {{4, 2}, {5, 0}}, LMM_OP_OK, "4:2,5:0,9:1"},
        {"a LUN number of 256", {{4, 0}, {5, 256}}, LMM_OP_BAD_LUN, "4:0,5:256"},
        {"every LUN number", full, LMM_OP_NO_FREE_LUN, EntryBuf(full).Maps()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EntryBuf e(c.maps);
        EXPECT_EQ(c.answer, CMorvaneSubSystem::_addLdToLunMap(e.b, 9));
        EXPECT_EQ(c.after, e.Maps());
    }
}

// Positions count from 0, so 3 is one past the end of three maps and is refused without a change.
// Removing a map moves the later ones down and keeps their order: after position 0 is gone, "5:2"
// has moved from 2 to 1, and the next removal takes it there.
TEST(LmmEntryOperations, FindAndRemoveMaps) {
    EntryBuf e({{7, 0}, {2, 1}, {5, 2}});
    USHORT pos = 99;
    EXPECT_EQ(LMM_OP_OK, FindLdInLmmEntry(e.b, 5, &pos));
    EXPECT_EQ(2, pos);
    EXPECT_EQ(LMM_OP_NOT_FOUND, FindLdInLmmEntry(e.b, 3, &pos));
    EXPECT_EQ(LMM_OP_BAD_INDEX, RemoveMapFromLmmEntry(e.b, 3));
    EXPECT_EQ("7:0,2:1,5:2", e.Maps());
    EXPECT_EQ(LMM_OP_OK, RemoveMapFromLmmEntry(e.b, 0));
    EXPECT_EQ("2:1,5:2", e.Maps());
    EXPECT_EQ(LMM_OP_OK, RemoveMapFromLmmEntry(e.b, 1));
    EXPECT_EQ("2:1", e.Maps());
}

// A provider of this process over the simulated array, as LUN creation sees its subsystem.
class SubsystemMasking : public TreeFixture {
protected:
    // The scenario is set before the provider initializes, because that is when the subsystems are
    // found. The assertions here end only this method, so tests call it within
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void Start(const std::string& scenario) {
        SetScenario(scenario);
        CComObject<CMorvaneProvider>* created = nullptr;
        ASSERT_EQ(S_OK, CComObject<CMorvaneProvider>::CreateInstance(&created));
        // CreateInstance of ATL returns an object with a reference count of zero; this is its
        // first reference. Storing the pointer right after it lets TearDown clean up even if a
        // later step fails.
        created->AddRef();
        m_provider = created;
        ASSERT_EQ(S_OK, m_provider->Initialize());
        ASSERT_EQ(1u, m_provider->m_SubSystems.size());
        // Valid because exactly one subsystem was asserted above. The pointer is borrowed from the
        // provider's map and no reference is added for it.
        m_sub = static_cast<CMorvaneSubSystem*>(m_provider->m_SubSystems.begin()->second.ptr);
        ASSERT_EQ(S_OK, m_provider->Lock(PROVIDER_LOCK_INFINITE));
        m_locked = true;
    }
    // Works after a Start that stopped half way: the provider may be null, and the lock is given
    // back only if it was taken. Unlock comes before Dispose, and the reference from Start is
    // dropped last.
    void TearDown() override {
        if (m_provider != nullptr) {
            if (m_locked) m_provider->Unlock();
            m_provider->Dispose();
            m_provider->GetVdsUnknown()->Release();
        }
        TreeFixture::TearDown();
    }
    // Remembers the journal's length, so that calls made during start-up or by an earlier step
    // stay out of the next comparison.
    void Mark() { m_mark = Journal().size(); }
    Seq CallsSinceMark(const std::set<std::string>& which) const { return Calls(Journal().substr(m_mark), which); }

    CMorvaneProvider* m_provider = nullptr;
    CMorvaneSubSystem* m_sub = nullptr;
    bool m_locked = false;
    size_t m_mark = 0;
};

// "NAME entry 3" when the check found an LMM entry, otherwise just the name. The index is left out
// then because it means nothing without an entry.
std::string Describe(const InitiatorEntry& r) {
    return Hex(r.name, MASK_WWN_SIZE) + (r.hasLmmEntry ? " entry " + std::to_string(r.lmmIndex) : "");
}

TEST_F(SubsystemMasking, EveryInitiatorIsTheEntriesThenTheLoggedInOnesWithoutOneEachOnce) {
    const std::string kD = "2100001B32A1B2D0", kE = "2100001B32A1B2E0";
    // P has an entry and is logged in too; S is logged in on both ports.
    ASSERT_NO_FATAL_FAILURE(Start(MaskScenario({Entry(0, kP, {{0, 0}}), Entry(3, kQ, {})}, false,
                                               {kP, kR, kS}, {kS, kD})));
    Parsed list;
    ASSERT_EQ(S_OK, Parse("*", nullptr, &list));
    Mark();
    // Any success code will do here; the result that counts is in the records and the count.
    EXPECT_TRUE(SUCCEEDED(m_sub->CheckLunMask(list.p, &list.count, 1, 0xFFFF)));
    ASSERT_EQ(5, list.count);
    Seq got;
    for (USHORT i = 0; i < list.count; ++i) got.push_back(Describe(list.p[i]));
    // Entries come first in index order, then the logged-in initiators port by port. P on port 0
    // is skipped because it has an entry, and S on port 1 because port 0 already gave it.
    EXPECT_EQ((Seq{kP + " entry 0", kQ + " entry 3", kR, kS, kD}), got);
    std::set<std::string> which = kChanges;
    // With the port query added to the changing calls, the comparison shows two things: each port
    // is asked once, and the check changes nothing on the array.
    which.insert("r7_FCGetPortLoggedInDevices");
    EXPECT_EQ((Seq{"ports 0", "ports 1"}), CallsSinceMark(which));

    // The new LD 1 is then mapped for all of them: added to the two entries, new entries for the rest.
    Mark();
    EXPECT_EQ(S_OK, m_sub->ApplyLunMask(list.p, list.count, 1));
    // P already uses LUN 0, so LD 1 becomes its LUN 1, while the others start at LUN 0. LMM is
    // switched on last, when all the entries are in place, and a scan and a discovery follow every
    // change.
    EXPECT_EQ((Seq{"set 0 0:0,1:1", "scan 180", "discover", "set 3 1:0", "scan 180", "discover",
                   "add " + kR + " 1:0", "scan 180", "discover", "add " + kS + " 1:0", "scan 180", "discover",
                   "add " + kD + " 1:0", "scan 180", "discover", "lmm 1", "scan 180", "discover"}),
              CallsSinceMark(kChanges));
    LmmState st = ReadLmm();
    EXPECT_TRUE(st.enabled);
    // New entries take the lowest free index: R gets 1 and S gets 2, then D gets 4 because 3 is
    // Q's.
    EXPECT_EQ((Seq{"0 " + kP + " 0:0,1:1", "1 " + kR + " 1:0", "2 " + kS + " 1:0", "3 " + kQ + " 1:0",
                   "4 " + kD + " 1:0"}),
              st.entries);
}

TEST_F(SubsystemMasking, EveryInitiatorStopsAt128) {
    std::vector<std::string> entries;
    for (int i = 0; i < 126; ++i) entries.push_back(Entry(i, Name(i), {}));
    // Name(3) is logged in but has an entry and takes no further place. The 126 entries leave room
    // for two, P and Q; R and S are left out and the check still succeeds.
    ASSERT_NO_FATAL_FAILURE(Start(MaskScenario(entries, true, {Name(3), kP, kQ, kR}, {kS})));
    Parsed list;
    ASSERT_EQ(S_OK, Parse("*", nullptr, &list));
    Mark();
    EXPECT_TRUE(SUCCEEDED(m_sub->CheckLunMask(list.p, &list.count, 1, 0xFFFF)));
    ASSERT_EQ(128, list.count);
    EXPECT_EQ(kP, Describe(list.p[126]));
    EXPECT_EQ(kQ, Describe(list.p[127]));
    EXPECT_EQ(Seq{}, CallsSinceMark(kChanges));
}

TEST_F(SubsystemMasking, CheckFindsTheEntriesOfTheNamedInitiators) {
    ASSERT_NO_FATAL_FAILURE(Start(MaskScenario({Entry(2, kP, {{0, 0}}), Entry(6, kQ, {{1, 0}})})));
    Parsed list;
    const std::string existing = kP;
    ASSERT_EQ(S_OK, Parse(kQ + ";" + kR, &existing, &list));
    Mark();
    EXPECT_TRUE(SUCCEEDED(m_sub->CheckLunMask(list.p, &list.count, 0, 0)));
    ASSERT_EQ(3, list.count);
    Seq got;
    for (USHORT i = 0; i < list.count; ++i) got.push_back(Describe(list.p[i]));
    // The records keep the order of the parse, new names before current ones. R has no entry,
    // which is not an error: it stays in the list without an index.
    EXPECT_EQ((Seq{kQ + " entry 6", kR, kP + " entry 2"}), got);
    EXPECT_EQ(Seq{}, CallsSinceMark(kChanges));
}

TEST_F(SubsystemMasking, ApplyingNothingStillSwitchesLmmOn) {
    ASSERT_NO_FATAL_FAILURE(Start(MaskScenario({Entry(0, kP, {{0, 0}})}, /*enabled=*/false)));
    // An unresolved "*" is refused before anything is done.
    InitiatorEntry records[MASK_MAX_RECORDS] = {};
    Mark();
    EXPECT_EQ(E_INVALIDARG, m_sub->ApplyLunMask(records, MASK_ALL_INITIATORS, 1));
    EXPECT_EQ(Seq{}, CallsSinceMark(kChanges));

    Mark();
    // With a count of 0 the records may be null. The existing entry is kept; the switch is the
    // only change.
    EXPECT_EQ(S_OK, m_sub->ApplyLunMask(nullptr, 0, 1));
    EXPECT_EQ((Seq{"lmm 1", "scan 180", "discover"}), CallsSinceMark(kChanges));
    LmmState st = ReadLmm();
    EXPECT_TRUE(st.enabled);
    EXPECT_EQ((Seq{"0 " + kP + " 0:0"}), st.entries);

    Mark();
    EXPECT_EQ(S_OK, m_sub->ApplyLunMask(nullptr, 0, 1));
    // LMM is on by now, so the same call has nothing left to do and sends no command.
    EXPECT_EQ(Seq{}, CallsSinceMark(kChanges));
}

// A reply page of the library holding the given entries (index, initiator, maps in this order).
struct Page {
    BYTE b[0x10000] = {};
    void Add(USHORT index, const std::string& initiator, const std::vector<std::pair<int, int>>& maps) {
        namespace T = arraylib::LmmTable;
        namespace E = arraylib::LmmEntry;
        // The sizes in the table count from the end of the header. For the first entry used is
        // therefore kEntriesOffset - kHeaderSize, which puts it at kEntriesOffset; a later one
        // starts where the sizes say the last one ended.
        uint32_t used = T::NumEntries(b) ? T::SizeA(b) : (uint32_t)(T::kEntriesOffset - T::kHeaderSize);
        BYTE* e = b + T::kHeaderSize + used;
        BYTE name[MASK_NAME_SIZE] = {};
        ASSERT_EQ(S_OK, CMorvaneSubSystem::ConvertInitiatorNameVDSToMorvane(W(initiator).c_str(), name));
        E::SetInitiatorName(e, name, sizeof name);
        E::SetIndex(e, index);
        E::SetNumMaps(e, (USHORT)maps.size());
        for (size_t i = 0; i < maps.size(); ++i) {
            E::SetMapLdId(e, i, (USHORT)maps[i].first);
            E::SetMapLun(e, i, (USHORT)maps[i].second);
        }
        // The size depends on the number of maps, so the next Add finds its place only if both
        // maps and sizes are complete by now.
        used += (uint32_t)E::SizeFor(maps.size());
        T::SetSizeA(b, used);
        T::SetSizeB(b, used);
        T::SetNumEntries(b, (USHORT)(T::NumEntries(b) + 1));
    }
};

TEST_F(SubsystemMasking, ClearingLooksAtEveryMapOfAnEntry) {
    ASSERT_NO_FATAL_FAILURE(Start(MaskScenario({Entry(0, kP, {{0, 0}}), Entry(1, kQ, {{0, 1}, {2, 0}})})));
    // A page whose second entry lists a greater LD id before the map of LD 0.
    Page page;
    ASSERT_NO_FATAL_FAILURE(page.Add(0, kP, {{0, 0}}));
    // LD 2 stands before LD 0, so a search that gave up at the first greater id would miss the map
    // to be cleared.
    ASSERT_NO_FATAL_FAILURE(page.Add(1, kQ, {{2, 0}, {0, 1}}));
    USHORT last = 99, count = 99;
    Mark();
    EXPECT_EQ(S_OK, m_sub->_ClearLunMapFromLMMTable(page.b, 0, &last, &count));
    // Entry 0 had no map but that of LD 0 and is deleted whole; entry 1 is written back with the
    // map it has left.
    EXPECT_EQ((Seq{"del 0", "scan 180", "discover", "set 1 2:0", "scan 180", "discover"}), CallsSinceMark(kChanges));
    EXPECT_EQ(1, last);
    // The count is that of the page as handed in, two entries, although one of them has been
    // deleted from the array.
    EXPECT_EQ(2, count);
    EXPECT_EQ((Seq{"1 " + kQ + " 2:0"}), ReadLmm().entries);
}

TEST_F(SubsystemMasking, ApplyDoesNotTouchAnEntryThatIsNoLongerTheInitiators) {
    ASSERT_NO_FATAL_FAILURE(Start(MaskScenario({Entry(2, kP, {{0, 0}}), Entry(6, kQ, {{0, 0}, {1, 1}})})));
    Parsed list;
    const std::string existing = kP;
    ASSERT_EQ(S_OK, Parse(kS, &existing, &list));  // S gains LD 0, P loses it
    ASSERT_TRUE(SUCCEEDED(m_sub->CheckLunMask(list.p, &list.count, 0, 0)));
    ASSERT_EQ(2, list.count);
    // Another management tool removes P's entry in between: asking for entry 2 now gives Q's.
    ASSERT_EQ(0u, mvsim_load_scenario(MaskScenario({Entry(6, kQ, {{0, 0}, {1, 1}})}).c_str()));
    Mark();
    EXPECT_EQ(E_FAIL, m_sub->ApplyLunMask(list.p, list.count, 0));
    // S comes first in the list and is added before P's entry turns out to be gone. The failure
    // does not take that back, and Q's entry keeps both its maps.
    EXPECT_EQ((Seq{"add " + kS + " 0:0", "scan 180", "discover"}), CallsSinceMark(kChanges));
    EXPECT_EQ((Seq{"0 " + kS + " 0:0", "6 " + kQ + " 0:0,1:1"}), ReadLmm().entries);
}

}  // namespace
