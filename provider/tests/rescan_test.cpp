/*
 * Runs ReInitializeR7 over the simulated array and judges it by the calls that appear in the
 * journal. A rescan first scans for devices with the given delay and then discovers; a failed scan
 * ends it before discovery. Injected faults show how a library status becomes the HRESULT returned
 * to the caller.
 */
#include <gtest/gtest.h>

#include <mvsim/mvsim.h>

#include "provider.h"
#include "temp_prefix.h"

namespace {

// A provider brought up over the simulated array in this process.
class RescanTest : public ::testing::Test {
protected:
    void SetUp() override {
        CComObject<CMorvaneProvider>* created = nullptr;
        ASSERT_EQ(CComObject<CMorvaneProvider>::CreateInstance(&created), S_OK);
        created->AddRef();
        provider = created;
        ASSERT_EQ(provider->Initialize(), S_OK);
    }
    void TearDown() override {
        // An ASSERT may leave a test with a fault still armed; clearing it first keeps it from
        // affecting the calls made by Dispose.
        mvsim_clear_faults(nullptr);
        provider->Dispose();
        provider->GetVdsUnknown()->Release();
    }
    // The journal lines written since `from` (an offset into the journal).
    std::string CallsSince(size_t from) const { return prefix.Journal().substr(from); }

    TempPrefix prefix;
    CMorvaneProvider* provider = nullptr;
};

TEST_F(RescanTest, ReInitializeScansWithTheDelayThenRediscovers) {
    // Remembers the journal's present length, so that calls from SetUp are not mistaken for those
    // of the rescan.
    size_t at = prefix.Journal().size();
    EXPECT_EQ(provider->ReInitializeR7(60), S_OK);
    std::string calls = CallsSince(at);
    const size_t scan = calls.find("\"call\":\"r7_scanForExistingDevice\"");
    const size_t discover = calls.find("\"call\":\"r7_discover\"");
    ASSERT_NE(scan, std::string::npos) << calls;
    ASSERT_NE(discover, std::string::npos) << calls;
    EXPECT_LT(scan, discover);
    EXPECT_NE(calls.find("{\"args\":{\"delay\":60},\"call\":\"r7_scanForExistingDevice\""), std::string::npos) << calls;

    struct Case {
        const char* call;
        uint32_t status;
        HRESULT expected;
        bool discovers;
    };
    // In the last row discovery itself fails, yet its call is still journalled, so discovers is
    // true there.
    const Case cases[] = {
        {"r7_scanForExistingDevice", 5, E_FAIL, false},
        {"r7_scanForExistingDevice", 257, E_OUTOFMEMORY, false},
        {"r7_discover", 0x8040, (HRESULT)0x8004240F, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.call << " " << c.status);
        at = prefix.Journal().size();
        ASSERT_EQ(mvsim_set_fault(c.call, c.status, "next", 0), 0u);
        EXPECT_EQ(provider->ReInitializeR7(180), c.expected);
        mvsim_clear_faults(nullptr);
        calls = CallsSince(at);
        EXPECT_EQ(calls.find("\"call\":\"r7_discover\"") != std::string::npos, c.discovers) << calls;
    }
}

}  // namespace
