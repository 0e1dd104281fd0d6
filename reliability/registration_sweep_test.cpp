// Installing and removing the provider when the disk service fails it: the module's
// DllRegisterServer / DllUnregisterServer must answer the service's failure and leave the
// service's list and the COM class as they were, so that the installer can run again. (Its
// allocations failing in turn are in the operator-new sweep: registration makes no CoTaskMem
// allocation.)
#include "harness.h"
#include "registration.h"

namespace rel {
namespace {

class RegistrationFailingService : public ReliabilityFixture {
protected:
    void TearDown() override {
        bench.Stop();
        ReliabilityFixture::TearDown();
    }
    RegistrationBench bench;
};

TEST_F(RegistrationFailingService, ChangesNothing) {
    ASSERT_EQ(S_OK, bench.Start());
    using State = RegistrationBench::State;
    struct Case {
        const char* what;
        HRESULT create, calls;
    };
    const Case cases[] = {
        {"its class object is out of memory", E_OUTOFMEMORY, S_OK},
        {"the service is out of memory", S_OK, E_OUTOFMEMORY},
        {"the service is unreachable", S_OK, HRESULT_FROM_WIN32(1722)},  // RPC server unavailable
    };
    for (const Case& c : cases) {
        const HRESULT expected = FAILED(c.create) ? c.create : c.calls;
        std::string detail;
        bench.FailService(c.create, c.calls);
        EXPECT_EQ(expected, bench.Register()) << c.what;
        EXPECT_EQ(State::Neither, bench.Registration(&detail)) << c.what << ", registering:" << detail;

        bench.FailService(S_OK, S_OK);
        ASSERT_EQ(S_OK, bench.Register()) << c.what;
        bench.FailService(c.create, c.calls);
        EXPECT_EQ(expected, bench.Unregister()) << c.what;
        EXPECT_EQ(State::Both, bench.Registration(&detail)) << c.what << ", unregistering:" << detail;

        bench.FailService(S_OK, S_OK);
        ASSERT_EQ(S_OK, bench.Unregister()) << c.what;
    }
}

}  // namespace
}  // namespace rel
