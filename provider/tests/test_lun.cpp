// LUNs: type, names, identification data, unmasking list, lifetime and concurrent use, from
// simulator scenarios through the module.
#include "machine.h"
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <comrt/testhooks.h>

#include "test_drive_common.h"

using namespace objtest;

namespace {

constexpr ULONGLONG kMiB = 1024ull * 1024;

// Loads scenarios that hold one subsystem and finds its LUNs by their WWN text, so a test need not
// depend on the order in which they are enumerated.
class LunTree : public TreeFixture {
protected:
    // The scenario has to be in place before Load, which builds the tree from it. The checks here
    // do not stop the test, since the function returns a value; with no subsystem it returns a
    // null pointer, so each caller asserts on the result before using it.
    CComPtr<IVdsSubSystem> LoadScenario(const std::string& json) {
        SetScenario(json);
        EXPECT_EQ(S_OK, Load());
        auto subs = SubSystems();
        EXPECT_EQ(1u, subs.size());
        return subs.empty() ? CComPtr<IVdsSubSystem>() : subs[0];
    }
    // Compares the identification string, not the friendly name, because an alias replaces the
    // friendly name. A LUN whose properties cannot be read is passed over, and no match gives a
    // null pointer.
    static CComPtr<IVdsLun> LunNamed(IVdsSubSystem* s, const std::string& identification) {
        for (auto& l : treetest::TreeFixture::Luns(s)) {
            LunProps pr;
            if (SUCCEEDED(l->GetProperties(&pr.p)) && WideToUtf8(pr.p.pwszIdentification) == identification) return l;
        }
        return {};
    }
};

// Owns the blocks that GetIdentificationData hands out. The structure starts zeroed and
// CoTaskMemFree accepts null, so destruction is also right after a failed call. Copying a LunInfo
// would free the same blocks twice; a test that needs a variant copies the inner structure only.
struct LunInfo {
    VDS_LUN_INFORMATION i{};
    ~LunInfo() {
        CoTaskMemFree(i.m_szVendorId);
        CoTaskMemFree(i.m_szProductId);
        CoTaskMemFree(i.m_szProductRevision);
        CoTaskMemFree(i.m_szSerialNumber);
        // The array pointer is tested before the count is used, so a count without an array reads
        // nothing. Each identifier's bytes go before the array itself, as the array holds the only
        // pointers to them.
        for (ULONG k = 0; i.m_deviceIdDescriptor.m_rgIdentifiers && k < i.m_deviceIdDescriptor.m_cIdentifiers; ++k)
            CoTaskMemFree(i.m_deviceIdDescriptor.m_rgIdentifiers[k].m_rgbIdentifier);
        CoTaskMemFree(i.m_deviceIdDescriptor.m_rgIdentifiers);
    }
};

}  // namespace

// ---------------------------------------------------------------- through the module

TEST_F(LunTree, TypesSizesAndNames) {
    // The level alone does not decide the type: level "0" on the single drive of array 0 is a
    // simple LUN, while the same level on the two drives of array 1 is a stripe. Levels "1" and
    // "10" both count as mirrors.
    auto sub = LoadScenario(OneSubsystem(
        DriveList(12),
        {Array(0, {0}, {Ld(1, "0", "100MiB")}), Array(1, {1, 2}, {Ld(2, "0", "100MiB", "\"alias\":\"db-logs\"")}),
         Array(2, {3, 4}, {Ld(3, "1", "64MiB", "\"writeThrough\":true")}),
         Array(3, {5, 6, 7, 8}, {Ld(4, "10", "100MiB")}), Array(4, {9, 10, 11}, {Ld(5, "5", "100MiB")})}));
    ASSERT_TRUE(sub);
    // The WWN ends in the LD id, so LD 3 is found as 6000000000000003. Without an alias the name
    // is built from both, "LUN 3 - 6000000000000003"; LD 2 has the alias "db-logs", which replaces
    // the whole name.
    struct Case {
        const char* wwn;
        const char* name;
        VDS_LUN_TYPE type;
        ULONG flags;
        ULONGLONG size;
    } cases[] = {
        {"6000000000000001", "LUN 1 - 6000000000000001", VDS_LT_SIMPLE, 0, 100 * kMiB},
        {"6000000000000002", "db-logs", VDS_LT_STRIPE, 0, 100 * kMiB},
        {"6000000000000003", "LUN 3 - 6000000000000003", VDS_LT_MIRROR, VDS_LF_WRITE_THROUGH_CACHING_ENABLED,
         64 * kMiB},
        {"6000000000000004", "LUN 4 - 6000000000000004", VDS_LT_MIRROR, 0, 100 * kMiB},
        {"6000000000000005", "LUN 5 - 6000000000000005", VDS_LT_PARITY, 0, 100 * kMiB},
    };
    for (const auto& c : cases) {
        auto lun = LunNamed(sub, c.wwn);
        ASSERT_TRUE(lun) << c.wwn;
        LunProps pr;
        ASSERT_EQ(S_OK, lun->GetProperties(&pr.p));
        EXPECT_EQ(c.name, WideToUtf8(pr.p.pwszFriendlyName));
        EXPECT_EQ(c.type, pr.p.type) << c.wwn;
        EXPECT_EQ(c.flags, pr.p.ulFlags) << c.wwn;
        EXPECT_EQ(c.size, pr.p.ullSize) << c.wwn;
        EXPECT_EQ(VDS_LS_ONLINE, pr.p.status);
        EXPECT_EQ(VDS_H_HEALTHY, pr.p.health);
        EXPECT_EQ(VDS_TS_STABLE, pr.p.TransitionState);
        EXPECT_EQ(9, pr.p.sRebuildPriority);
        EXPECT_EQ("", WideToUtf8(pr.p.pwszUnmaskingList));
        EXPECT_TRUE(SameId(IdOf(lun), pr.p.id));
    }
    EXPECT_EQ(E_POINTER, LunNamed(sub, "6000000000000001")->GetProperties(nullptr));
}

// Status and health are separate answers. A degraded or rebuilding logical drive still serves data
// and stays online, so only its health shows the trouble; an offline one changes both.
TEST_F(LunTree, LogicalDriveStatesReachTheProperties) {
    struct Case {
        const char* state;
        VDS_LUN_STATUS status;
        VDS_HEALTH health;
    } cases[] = {
        {"online", VDS_LS_ONLINE, VDS_H_HEALTHY},
        {"degraded", VDS_LS_ONLINE, VDS_H_FAILED_REDUNDANCY},
        {"rebuilding", VDS_LS_ONLINE, VDS_H_REBUILDING},
        {"offline", VDS_LS_OFFLINE, VDS_H_FAILED},
    };
    // Array i takes drives 2i and 2i+1, so i = 3 uses drives 6 and 7 and the eight drives are just
    // enough. LD i carries state i of the table.
    std::vector<std::string> arrays;
    for (int i = 0; i < 4; ++i)
        arrays.push_back(Array(i, {2 * i, 2 * i + 1},
                               {Ld(i, "1", "100MiB", std::string("\"state\":\"") + cases[i].state + "\"")}));
    auto sub = LoadScenario(OneSubsystem(DriveList(8), arrays));
    ASSERT_TRUE(sub);
    auto luns = treetest::TreeFixture::Luns(sub);
    ASSERT_EQ(4u, luns.size());
    // Pairs luns[i] with cases[i], which relies on the LUNs being enumerated in the order of their
    // LD ids.
    for (int i = 0; i < 4; ++i) {
        LunProps pr;
        ASSERT_EQ(S_OK, luns[i]->GetProperties(&pr.p));
        EXPECT_EQ(cases[i].status, pr.p.status) << cases[i].state;
        EXPECT_EQ(cases[i].health, pr.p.health) << cases[i].state;
    }
}

TEST_F(LunTree, CopiesThatCannotBeAllocatedLeaveNothingBehind) {
    // The mapped initiator gives the LUN a list that is not empty, so the last check of the test
    // can tell an intact list from one lost in a failed copy.
    const std::string lmm =
        "\"lmm\":{\"enabled\":true,\"entries\":[{\"index\":0,\"initiator\":\"2100001B32A1B2C3\",\"maps\":[{\"ld\":0}]}]}";
    auto sub = LoadScenario(OneSubsystem(DriveList(2), {Array(0, {0, 1}, {Ld(0, "1", "100MiB")})}, lmm));
    ASSERT_TRUE(sub);
    auto luns = treetest::TreeFixture::Luns(sub);
    ASSERT_EQ(1u, luns.size());
    IVdsLun* lun = luns[0];
    // Every allocation of each copy fails once in turn; a failed copy hands out no block.
    for (ULONG n = 1; n <= 3; ++n) {
        // The count is taken before the call and compared after it while pr is still in scope, so
        // a block left in the structure would be noticed as well as a leaked one.
        const LONG live = comrt_TestLiveBlocks();
        LunProps pr;
        // Fails the n-th allocation from here. With n = 3 two strings have been copied already,
        // and they must be freed and their pointers cleared again, which is why all three pointers
        // are checked for each n.
        comrt_TestFailAlloc(n, FALSE);
        EXPECT_EQ(E_OUTOFMEMORY, lun->GetProperties(&pr.p)) << n;
        // Switches the fault off before the checks, so that it cannot reach an allocation made by
        // anything other than the copy under test.
        comrt_TestResetAllocFailure();
        EXPECT_EQ(nullptr, pr.p.pwszFriendlyName);
        EXPECT_EQ(nullptr, pr.p.pwszIdentification);
        EXPECT_EQ(nullptr, pr.p.pwszUnmaskingList);
        EXPECT_EQ(100 * kMiB, pr.p.ullSize);  // the other fields are filled
        EXPECT_EQ(live, comrt_TestLiveBlocks()) << n;
    }
    // Six allocations make up one copy: four strings, the identifier array and the bytes of its
    // one identifier. Unlike the properties, which keep their plain fields on failure, this
    // structure has to come back with its bus type cleared too.
    for (ULONG n = 1; n <= 6; ++n) {
        const LONG live = comrt_TestLiveBlocks();
        LunInfo info;
        comrt_TestFailAlloc(n, FALSE);
        EXPECT_EQ(E_OUTOFMEMORY, lun->GetIdentificationData(&info.i)) << n;
        comrt_TestResetAllocFailure();
        EXPECT_EQ(nullptr, info.i.m_szVendorId);
        EXPECT_EQ(nullptr, info.i.m_deviceIdDescriptor.m_rgIdentifiers);
        EXPECT_EQ(0, info.i.m_BusType);
        EXPECT_EQ(live, comrt_TestLiveBlocks()) << n;
    }
    // The LUN itself is untouched.
    LunInfo info;
    EXPECT_EQ(S_OK, lun->GetIdentificationData(&info.i));
    LunProps pr;
    EXPECT_EQ(S_OK, lun->GetProperties(&pr.p));
    EXPECT_EQ("2100001B32A1B2C3", WideToUtf8(pr.p.pwszUnmaskingList));
}

TEST_F(LunTree, RefusedOperations) {
    auto sub = LoadScenario(OneSubsystem(DriveList(2), {Array(0, {0, 1}, {Ld(0, "1", "100MiB")})}));
    ASSERT_TRUE(sub);
    auto luns = treetest::TreeFixture::Luns(sub);
    ASSERT_EQ(1u, luns.size());
    IVdsLun* lun = luns[0];

    // A pointer value that is neither null nor a real object: finding null afterwards proves that
    // the refused call wrote the output. It must not be released or used, and it is set again
    // before RemovePlex because AddPlex has cleared it.
    IVdsAsync* async = reinterpret_cast<IVdsAsync*>(1);
    EXPECT_EQ(E_POINTER, lun->Shrink(1, nullptr));
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, lun->Shrink(1, &async));
    EXPECT_EQ(E_POINTER, lun->AddPlex(GUID_NULL, nullptr));
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, lun->AddPlex(GUID_NULL, &async));
    EXPECT_EQ(nullptr, async);
    async = reinterpret_cast<IVdsAsync*>(1);
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, lun->RemovePlex(GUID_NULL, &async));
    EXPECT_EQ(nullptr, async);
    EXPECT_EQ(E_POINTER, lun->Recover(nullptr));
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, lun->Recover(&async));

    VDS_HINTS hints{};
    // A missing argument is reported before the lack of support, so a null pointer gives
    // E_INVALIDARG even though the operation is refused for every valid argument tried here.
    EXPECT_EQ(E_INVALIDARG, lun->QueryHints(nullptr));
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, lun->QueryHints(&hints));
    EXPECT_EQ(E_INVALIDARG, lun->ApplyHints(nullptr));
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, lun->ApplyHints(&hints));

    VDS_OBJECT_ID ids[1] = {};
    // The first four rows are malformed: two empty lists, with or without array pointers, or a
    // count of 1 without an array. The last two each give one proper list and leave the other
    // empty, so they pass the argument check and reach the refusal.
    struct Assoc {
        VDS_OBJECT_ID* active;
        LONG nActive;
        VDS_OBJECT_ID* inactive;
        LONG nInactive;
        HRESULT hr;
    } assoc[] = {
        {nullptr, 0, nullptr, 0, E_INVALIDARG},       {ids, 0, ids, 0, E_INVALIDARG},
        {nullptr, 1, ids, 1, E_INVALIDARG},           {ids, 1, nullptr, 1, E_INVALIDARG},
        {ids, 1, nullptr, 0, VDS_E_NOT_SUPPORTED},    {nullptr, 0, ids, 1, VDS_E_NOT_SUPPORTED},
    };
    for (const auto& a : assoc)
        EXPECT_EQ(a.hr, lun->AssociateControllers(a.active, a.nActive, a.inactive, a.nInactive));

    // The LUN is online: setting that again is an invalid argument, offline is not offered.
    EXPECT_EQ(E_INVALIDARG, lun->SetStatus(VDS_LS_ONLINE));
    // The reason is kept per thread, so it is read on the thread that made the refused call and
    // before another call can replace it.
    EXPECT_EQ("the LUN is online already", ReasonOnThisThread(E_INVALIDARG));
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, lun->SetStatus(VDS_LS_OFFLINE));
    EXPECT_EQ(E_INVALIDARG, lun->SetStatus(VDS_LS_FAILED));

    CComPtr<IVdsSubSystem> owner;
    ASSERT_EQ(S_OK, lun->GetSubSystem(&owner));
    EXPECT_TRUE(SameId(IdOf(sub), IdOf(owner)));
    EXPECT_EQ(E_POINTER, lun->GetSubSystem(nullptr));
    IEnumVdsObject* e = nullptr;
    // Every controller of the subsystem counts as active.
    ASSERT_EQ(S_OK, lun->QueryActiveControllers(&e));
    auto active = As<IVdsController>(Drain(e), IID_IVdsController);
    auto all = Controllers(sub);
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.size(), active.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(SameId(IdOf(all[i]), IdOf(active[i])));
    EXPECT_EQ(E_POINTER, lun->QueryActiveControllers(nullptr));
}

TEST_F(LunTree, IdentificationDataPredictsTheDisk) {
    // LD id 7 is what the later values derive from: the serial number "LD-7" and the last byte of
    // the WWN, 0x07.
    auto sub = LoadScenario(
        OneSubsystem(DriveList(2), {Array(0, {0, 1}, {Ld(7, "1", "100MiB")})}, "", "MorvaneStorage"));
    ASSERT_TRUE(sub);
    auto luns = treetest::TreeFixture::Luns(sub);
    ASSERT_EQ(1u, luns.size());
    // Two copies of the same data, so that the end of the test can compare their block addresses.
    LunInfo a, b;
    ASSERT_EQ(S_OK, luns[0]->GetIdentificationData(&a.i));
    ASSERT_EQ(S_OK, luns[0]->GetIdentificationData(&b.i));
    EXPECT_EQ(1u, a.i.m_version);
    EXPECT_EQ(0, a.i.m_DeviceType);
    EXPECT_EQ(TRUE, a.i.m_bCommandQueueing);
    EXPECT_EQ(VDSBusTypeFibre, a.i.m_BusType);
    EXPECT_STREQ("Morvane", a.i.m_szVendorId);
    EXPECT_STREQ("MV-FC2400", a.i.m_szProductId);
    EXPECT_STREQ("1100", a.i.m_szProductRevision);
    EXPECT_STREQ("LD-7", a.i.m_szSerialNumber);
    EXPECT_TRUE(SameId(GUID_NULL, a.i.m_diskSignature));
    EXPECT_EQ(16u, a.i.m_deviceIdDescriptor.m_version);
    ASSERT_EQ(1u, a.i.m_deviceIdDescriptor.m_cIdentifiers);
    const VDS_STORAGE_IDENTIFIER& id = a.i.m_deviceIdDescriptor.m_rgIdentifiers[0];
    EXPECT_EQ(VDSStorageIdCodeSetBinary, id.m_CodeSet);
    EXPECT_EQ(VDSStorageIdTypeEUI64, id.m_Type);
    ASSERT_EQ(8u, id.m_cbIdentifier);
    // The WWN 6000000000000007 as raw bytes, highest byte first. The identifier is binary, not
    // text, hence 8 bytes and not 16 characters.
    const BYTE wwn[8] = {0x60, 0, 0, 0, 0, 0, 0, 0x07};
    EXPECT_EQ(0, std::memcmp(wwn, id.m_rgbIdentifier, 8));
    EXPECT_EQ(0u, a.i.m_cInterconnects);
    EXPECT_EQ(nullptr, a.i.m_rgInterconnects);
    // Each copy has blocks of its own.
    EXPECT_NE(a.i.m_szVendorId, b.i.m_szVendorId);
    // Shared blocks would be freed twice, as a and b each release everything they point to.
    EXPECT_NE(a.i.m_deviceIdDescriptor.m_rgIdentifiers, b.i.m_deviceIdDescriptor.m_rgIdentifiers);
    EXPECT_NE(id.m_rgbIdentifier, b.i.m_deviceIdDescriptor.m_rgIdentifiers[0].m_rgbIdentifier);
    EXPECT_EQ(E_POINTER, luns[0]->GetIdentificationData(nullptr));
}

TEST_F(LunTree, QueryIfCreatedLunMatchesOnTheIdentifyingFields) {
    auto sub = LoadScenario(OneSubsystem(DriveList(4), {Array(0, {0, 1}, {Ld(1, "1", "100MiB")}),
                                                     Array(1, {2, 3}, {Ld(2, "1", "100MiB")})}));
    ASSERT_TRUE(sub);
    auto lun = LunNamed(sub, "6000000000000002");
    ASSERT_TRUE(lun);
    const GUID lunId = IdOf(lun);

    // Replacement values for the probes. They are locals of the test and must never end up in a
    // structure whose destructor frees its pointers.
    VDS_STORAGE_IDENTIFIER extra[2] = {};
    BYTE otherWwn[8] = {0x60, 0, 0, 0, 0, 0, 0, 0x09};
    char otherSerial[] = "LD-9";
    char otherText[] = "Other";
    // Each row changes one thing in otherwise matching data. The lambdas capture nothing, so they
    // convert to plain function pointers and get their replacement value through arg. Vendor,
    // product, revision and disk signature may differ and the LUN is still found; the other
    // changes each make the match fail.
    struct Case {
        const char* what;
        void (*change)(VDS_LUN_INFORMATION&, void*);
        void* arg;
        HRESULT hr;
    } cases[] = {
        {"unchanged", [](VDS_LUN_INFORMATION&, void*) {}, nullptr, S_OK},
        {"vendor, product, revision, signature",
         [](VDS_LUN_INFORMATION& i, void* t) {
             i.m_szVendorId = i.m_szProductId = i.m_szProductRevision = static_cast<char*>(t);
             i.m_diskSignature.Data1 = 42;
         },
         otherText, S_OK},
        {"device type 5", [](VDS_LUN_INFORMATION& i, void*) { i.m_DeviceType = 5; }, nullptr, S_FALSE},
        {"bus type", [](VDS_LUN_INFORMATION& i, void*) { i.m_BusType = VDSBusTypeScsi; }, nullptr, S_FALSE},
        {"no serial", [](VDS_LUN_INFORMATION& i, void*) { i.m_szSerialNumber = nullptr; }, nullptr, S_FALSE},
        {"other serial", [](VDS_LUN_INFORMATION& i, void* s) { i.m_szSerialNumber = static_cast<char*>(s); },
         otherSerial, S_FALSE},
        {"second identifier",
         [](VDS_LUN_INFORMATION& i, void* x) {
             // Both entries are copies of the genuine identifier, so the probe differs from the
             // LUN in the number of identifiers and not in their content.
             auto* ids = static_cast<VDS_STORAGE_IDENTIFIER*>(x);
             ids[0] = i.m_deviceIdDescriptor.m_rgIdentifiers[0];
             ids[1] = ids[0];
             i.m_deviceIdDescriptor.m_rgIdentifiers = ids;
             i.m_deviceIdDescriptor.m_cIdentifiers = 2;
         },
         extra, S_FALSE},
        {"another LD's WWN",
         [](VDS_LUN_INFORMATION& i, void* w) {
             i.m_deviceIdDescriptor.m_rgIdentifiers[0].m_rgbIdentifier = static_cast<BYTE*>(w);
         },
         otherWwn, S_FALSE},
        {"interconnects", [](VDS_LUN_INFORMATION& i, void*) { i.m_cInterconnects = 1; }, nullptr, S_FALSE},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so no change carries over to the next one.
        LunInfo mine;
        ASSERT_EQ(S_OK, lun->GetIdentificationData(&mine.i));
        // A shallow copy: probe shares its strings with mine, which stays the owner. Setting a
        // pointer in probe leaves the one in mine as it was, so mine still frees the right blocks.
        VDS_LUN_INFORMATION probe = mine.i;
        // The identifier array is shared by the shallow copy, so its one element is copied to a
        // local and probe is pointed there. Without this the WWN case would write otherWwn into
        // the array of mine, whose destructor would then pass a stack address to CoTaskMemFree.
        VDS_STORAGE_IDENTIFIER first = probe.m_deviceIdDescriptor.m_rgIdentifiers[0];
        probe.m_deviceIdDescriptor.m_rgIdentifiers = &first;
        c.change(probe, c.arg);
        VDS_OBJECT_ID found = GUID_NULL;
        wchar_t path[] = L"\\\\?\\disk";
        EXPECT_EQ(c.hr, HwPrivate()->QueryIfCreatedLun(path, &probe, &found)) << c.what;
        if (c.hr == S_OK) {
            EXPECT_TRUE(SameId(lunId, found)) << c.what;
        }
    }
}

TEST_F(LunTree, UnmaskingListNamesTheMappingInitiatorsInEntryOrder) {
    // LD 0 is mapped by entries 0, 2 and 4, LD 1 by entries 0 and 1, and LD 2 by none. Entry 3
    // maps nothing, so its initiator appears in no list. Entry 0 is written in lower case and is
    // expected in upper case.
    const std::string lmm =
        "\"lmm\":{\"enabled\":true,\"entries\":["
        "{\"index\":0,\"initiator\":\"2100001b32a1b2c3\",\"maps\":[{\"ld\":0,\"lun\":0},{\"ld\":1,\"lun\":1}]},"
        "{\"index\":1,\"initiator\":\"2100001B32A1B2C4\",\"maps\":[{\"ld\":1,\"lun\":0}]},"
        "{\"index\":2,\"initiator\":\"2100001B32A1B2C5\",\"maps\":[{\"ld\":0,\"lun\":3}]},"
        "{\"index\":3,\"initiator\":\"2100001B32A1B2C6\",\"maps\":[]},"
        "{\"index\":4,\"initiator\":\"2100001B32A1B2C7\",\"maps\":[{\"ld\":0,\"lun\":5}]}]}";
    auto sub = LoadScenario(OneSubsystem(
        DriveList(2), {Array(0, {0, 1}, {Ld(0, "1", "100MiB"), Ld(1, "1", "100MiB"), Ld(2, "1", "100MiB")})}, lmm));
    ASSERT_TRUE(sub);
    struct Case {
        const char* wwn;
        const char* list;
    } cases[] = {
        {"6000000000000000", "2100001B32A1B2C3;2100001B32A1B2C5;2100001B32A1B2C7"},
        {"6000000000000001", "2100001B32A1B2C3;2100001B32A1B2C4"},
        {"6000000000000002", ""},
    };
    for (const auto& c : cases) {
        auto lun = LunNamed(sub, c.wwn);
        ASSERT_TRUE(lun) << c.wwn;
        LunProps pr;
        ASSERT_EQ(S_OK, lun->GetProperties(&pr.p));
        // A LUN that no initiator maps has an empty string, not a null pointer.
        ASSERT_NE(nullptr, pr.p.pwszUnmaskingList);
        EXPECT_EQ(c.list, WideToUtf8(pr.p.pwszUnmaskingList)) << c.wwn;
    }
}

TEST_F(LunTree, TableOfExactlyEightEntriesIsReadInTwoPages) {
    std::string entries;
    for (int i = 0; i < 9; ++i) {
        // Sixteen hex digits and the terminator. The last two digits are the entry's index, so i =
        // 8 gives 2100000000000008.
        char wwn[17];
        std::snprintf(wwn, sizeof wwn, "21000000000000%02X", i);
        entries += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) + ",\"initiator\":\"" + wwn +
                   "\",\"maps\":[{\"ld\":0,\"lun\":0}]}";
    }
    auto sub = LoadScenario(OneSubsystem(DriveList(2), {Array(0, {0, 1}, {Ld(0, "1", "100MiB")})},
                                         "\"lmm\":{\"enabled\":true,\"entries\":[" + entries + "]}"));
    ASSERT_TRUE(sub);
    auto luns = treetest::TreeFixture::Luns(sub);
    ASSERT_EQ(1u, luns.size());
    LunProps pr;
    ASSERT_EQ(S_OK, luns[0]->GetProperties(&pr.p));
    std::string list = WideToUtf8(pr.p.pwszUnmaskingList);
    // Nine names of 16 characters with eight separators between them make 152 characters; a lost
    // or repeated entry, or a trailing separator, would change the length.
    EXPECT_EQ(9 * 16 + 8u, list.size());
    EXPECT_EQ(0u, list.find("2100000000000000;"));
    // The leading separator shows that the name with index 8 follows another one, so the list
    // continues past the first eight entries.
    EXPECT_NE(std::string::npos, list.find(";2100000000000008"));
}

TEST_F(LunTree, LunDroppedByTheSubsystemIsDestroyedWithItsPlexes) {
    auto sub = LoadScenario(OneSubsystem(DriveList(2), {Array(0, {0, 1}, {Ld(0, "1", "100MiB"), Ld(1, "1", "100MiB")})}));
    ASSERT_TRUE(sub);
    GUID lunId, plexId;
    // Declared outside the block below, so this one plex outlives the block's references to the
    // LUN and to both plexes.
    CComPtr<IVdsLunPlex> plex;
    {
        auto lun = LunNamed(sub, "6000000000000001");
        ASSERT_TRUE(lun);
        lunId = IdOf(lun);
        IEnumVdsObject* e = nullptr;
        ASSERT_EQ(S_OK, lun->QueryPlexes(&e));
        auto plexes = As<IVdsLunPlex>(Drain(e), IID_IVdsLunPlex);
        ASSERT_EQ(2u, plexes.size());
        plex = plexes[1];
        VDS_LUN_PLEX_PROP pp{};
        ASSERT_EQ(S_OK, plex->GetProperties(&pp));
        plexId = pp.id;
    }
    // The LD is deleted outside the system; the test still holds one plex.
    SetScenario(OneSubsystem(DriveList(2), {Array(0, {0, 1}, {Ld(0, "1", "100MiB")})}));
    // The refresh finds LD 1 gone and drops its LUN from the subsystem. From here on only the plex
    // held by the test keeps that LUN alive.
    ASSERT_EQ(S_OK, sub->Reenumerate());
    EXPECT_EQ(1u, treetest::TreeFixture::Luns(sub).size());

    // The plex still leads to its LUN.
    CComPtr<IVdsLun> back;
    ASSERT_EQ(S_OK, plex->GetLun(&back));
    EXPECT_TRUE(SameId(lunId, IdOf(back)));
    // This reference has to go before the plex does, or it would keep the LUN alive and the
    // lookups below would still find it.
    back.Release();

    // The LUN's other plex went with the refresh; the last plex takes the LUN with it.
    plex.Release();
    CComPtr<IUnknown> u;
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, Private()->GetObject(lunId, VDS_OT_LUN, &u));
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, Private()->GetObject(plexId, VDS_OT_LUN_PLEX, &u));
    // The last object the test holds is released before the module is asked to unload.
    sub.Release();
    EXPECT_EQ(S_OK, Unload());
}

TEST_F(LunTree, ConcurrentReadersAndRefreshes) {
    // Without a trace log: the log's own lock would order the threads and hide unguarded reads.
    std::ofstream(mvtest::DriveC(m_dir) + "mvvds10_fc.conf") << "TraceLevel=0\n";
    const std::string lmm =
        "\"lmm\":{\"enabled\":true,\"entries\":[{\"index\":0,\"initiator\":\"2100001B32A1B2C3\",\"maps\":[{\"ld\":0}]}]}";
    // Level 10 on four drives gives two plexes of two drives each, which is where the two extents
    // per plex expected below come from.
    auto sub = LoadScenario(OneSubsystem(DriveList(4), {Array(0, {0, 1, 2, 3}, {Ld(0, "10", "100MiB")})}, lmm));
    ASSERT_TRUE(sub);
    auto luns = treetest::TreeFixture::Luns(sub);
    ASSERT_EQ(1u, luns.size());
    auto drives = treetest::TreeFixture::Drives(sub);
    ASSERT_EQ(4u, drives.size());
    // These objects are taken once and used throughout, so the readers call into the very objects
    // that the refreshes update.
    CComPtr<IVdsLun> lun = luns[0];
    CComPtr<IVdsDrive> drive = drives[0];

    constexpr int kRefreshes = 20;
    constexpr int kReads = 150;
    // The threads only count what goes wrong; the verdict is given on the main thread once they
    // have all ended.
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    // A failed refresh is counted and the loop goes on, so done is set in any case. The readers
    // wait for it and would otherwise never stop.
    std::thread refresher([&] {
        for (int i = 0; i < kRefreshes; ++i)
            if (FAILED(sub->Reenumerate())) ++failures;
        done = true;
    });
    // Each reader makes one kind of call, so that nothing else orders it after the refresh.
    auto properties = [&] {
        // At least 150 reads, and more for as long as refreshes are running. Fast readers
        // therefore cannot finish before the refreshes have had a chance to overlap with them.
        for (int i = 0; i < kReads || !done; ++i) {
            LunProps pr;
            // The mapping does not change between refreshes, so a reader must see the full list
            // each time, never an empty or partial one from the middle of an update.
            if (lun->GetProperties(&pr.p) != S_OK || WideToUtf8(pr.p.pwszUnmaskingList) != "2100001B32A1B2C3")
                ++failures;
        }
    };
    auto identification = [&] {
        for (int i = 0; i < kReads || !done; ++i) {
            LunInfo info;
            if (lun->GetIdentificationData(&info.i) != S_OK || info.i.m_szSerialNumber == nullptr) ++failures;
        }
    };
    auto plexes = [&] {
        for (int i = 0; i < kReads || !done; ++i) {
            IEnumVdsObject* e = nullptr;
            if (lun->QueryPlexes(&e) != S_OK) {
                ++failures;
                // Without an enumerator there is nothing to drain, so the rest of this round is
                // skipped.
                continue;
            }
            for (auto& p : As<IVdsLunPlex>(Drain(e), IID_IVdsLunPlex))
                if (ExtentsOf(p).size() != 2) ++failures;
            if (ExtentsOf(drive).size() != 2) ++failures;
        }
    };
    std::thread r1(properties), r2(identification), r3(plexes);
    // All four threads use locals of this test by reference, so each must be joined before the
    // test returns, and before the count is read.
    refresher.join();
    r1.join();
    r2.join();
    r3.join();
    EXPECT_EQ(0, failures.load());
}
