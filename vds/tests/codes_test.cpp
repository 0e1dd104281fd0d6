/*
 * Checks the lookups that turn result codes, enumerators and flag words into text, along with the
 * table behind the result codes. A sample of codes is pinned to literal numbers, then the whole
 * table is walked to confirm that searching by value and by name leads back to the same entry. No
 * test leaves state for another, so they can run in any order.
 */
#include <vds/errors.h>
#include <vds/names.h>
#include <vds/vds.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(VdsCodes, FormatsNameValueAndMeaning) {
    EXPECT_EQ(vds::FormatHResult(VDS_E_NOT_ENOUGH_SPACE),
              "VDS_E_NOT_ENOUGH_SPACE (0x8004240F): there is not enough free space on the drives for this operation.");
    EXPECT_EQ(vds::FormatHResult(E_OUTOFMEMORY),
              "E_OUTOFMEMORY (0x8007000E): there is not enough memory to complete the operation.");
    // A value with no table entry still yields text: its eight hex digits stand where the name
    // would, and are not repeated in brackets.
    EXPECT_EQ(vds::FormatHResult(static_cast<HRESULT>(0x80041234u)), "0x80041234: unknown result code.");
    EXPECT_EQ(vds::HResultName(static_cast<HRESULT>(0x80041234u)), "0x80041234");
    EXPECT_EQ(vds::HResultName(S_OK), "S_OK");
}

TEST(VdsCodes, PublishedValues) {
    const struct {
        HRESULT code;
        // Unsigned, because 0x80042400 does not fit a signed 32-bit HRESULT and brace
        // initialisation rejects narrowing.
        uint32_t value;
    } cases[] = {
        {VDS_E_NOT_SUPPORTED, 0x80042400},         {VDS_E_INITIALIZED_FAILED, 0x80042401},
        {VDS_E_ALREADY_REGISTERED, 0x80042403},    {VDS_E_OBJECT_NOT_FOUND, 0x80042405},
        {VDS_E_OPERATION_PENDING, 0x80042409},     {VDS_E_OBJECT_DELETED, 0x8004240B},
        {VDS_E_CANCEL_TOO_LATE, 0x8004240C},       {VDS_E_OPERATION_CANCELED, 0x8004240D},
        {VDS_E_NOT_ENOUGH_SPACE, 0x8004240F},      {VDS_E_NOT_ENOUGH_DRIVE, 0x80042410},
        {VDS_E_PROVIDER_CACHE_CORRUPT, 0x8004241F}, {VDS_E_INVALID_STRIPE_SIZE, 0x80042525},
        {VDS_S_PROPERTIES_INCOMPLETE, 0x00042715}, {VDS_E_INVALID_PROVIDER_ID, 0x80042567},
        {VDS_S_GPT_BOOT_MIRRORED_TO_MBR, 0x80042469}, {VDS_E_SHRINK_EXTEND_UNALIGNED, 0x80042B00},
    };
    for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(c.code), c.value) << vds::HResultName(c.code);
}

// Every entry is reachable by its value and by its name, names are unique, and VDS codes carry
// the interface facility (a mistyped digit in the table would break one of these).
TEST(VdsCodes, TableIsConsistent) {
    std::set<std::string> names;
    for (const auto& e : vds::kHResultTable) {
        // Addresses are compared, not contents, so two entries sharing a value fail here: the
        // lookup can return only one of them.
        EXPECT_EQ(vds::FindHResult(e.value), &e) << e.name;
        EXPECT_EQ(vds::FindHResultByName(e.name), &e) << e.name;
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        // Fatal, unlike the other checks, because the next line would build a std::string from the
        // null pointer.
        ASSERT_NE(e.meaning, nullptr);
        EXPECT_GT(std::string(e.meaning).size(), 3u) << e.name;
        const std::string name = e.name;
        if (name.rfind("VDS_", 0) == 0) {
            // Drops the low 16 code bits and masks off the severity bit: 0x8004240F gives 0x8004,
            // then 4.
            EXPECT_EQ((static_cast<uint32_t>(e.value) >> 16) & 0x7FFF, 4u) << e.name;
            // A VDS_S_ name does not promise a success value: VDS_S_GPT_BOOT_MIRRORED_TO_MBR is
            // 0x80042469, so only VDS_E_ names are tested for severity.
            if (name.rfind("VDS_E_", 0) == 0) {
                EXPECT_TRUE(FAILED(e.value)) << e.name;
            }
        }
    }
    EXPECT_GE(names.size(), 400u);
}

TEST(VdsNames, EnumeratorsAndFlags) {
    EXPECT_STREQ(vds::NameOf(VDS_H_FAILED_REDUNDANCY_FAILING), "VDS_H_FAILED_REDUNDANCY_FAILING");
    EXPECT_STREQ(vds::NameOf(VDS_LT_MIRROR), "VDS_LT_MIRROR");
    EXPECT_STREQ(vds::NameOf(VDS_LPT_PARITY), "VDS_LPT_PARITY");
    EXPECT_STREQ(vds::NameOf(VDS_DRS_NOT_READY), "VDS_DRS_NOT_READY");
    // EXPECT_STREQ accepts a null pointer and passes only when both sides are null, so an empty
    // string would fail.
    EXPECT_STREQ(vds::NameOf(static_cast<VDS_LUN_STATUS>(3)), nullptr);
    EXPECT_STREQ(vds::NameOf(SpinDown), "SpinDown");
    EXPECT_EQ(vds::DriveFlagNames(0), "");
    // Bits without a name must not vanish: what is left after the known flags is appended in hex.
    EXPECT_EQ(vds::DriveFlagNames(VDS_DRF_HOTSPARE | 0x40), "VDS_DRF_HOTSPARE|0x40");
    EXPECT_EQ(vds::ProviderFlagNames(0x80000000u), "VDS_PF_SUPPORT_DYNAMIC");
}

}  // namespace
