// The subsystem object on its own, in this process: the refusals of Initialize.
#include <gtest/gtest.h>

#include "provider.h"
#include "subsystem.h"

namespace {

TEST(SubSystemObject, InitializeRefusesWhatItCannotServeAndStaysEmpty) {
    CComObject<CMorvaneSubSystem>* sub = nullptr;
    ASSERT_EQ(S_OK, CComObject<CMorvaneSubSystem>::CreateInstance(&sub));
    sub->AddRef();
    CComObject<CMorvaneProvider>* provider = nullptr;
    ASSERT_EQ(S_OK, CComObject<CMorvaneProvider>::CreateInstance(&provider));
    provider->AddRef();

    BYTE record[SUBSYS_INFO_RECORD_SIZE] = {};
    VDS_OBJECT_ID id = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(E_POINTER, sub->Initialize(&id, nullptr, 0, 1, record));
    // Number 0 is a host adapter, not a subsystem.
    EXPECT_EQ(VDS_E_NOT_SUPPORTED, sub->Initialize(&id, provider, 0, 0, record));
    EXPECT_TRUE(provider->m_Objects.empty());
    IVdsProvider* p = nullptr;
    EXPECT_EQ(E_UNEXPECTED, sub->GetProvider(&p));
    // The provider got back every reference the failed attempts took.
    provider->AddRef();
    EXPECT_EQ(1u, provider->Release());

    sub->Release();
    provider->Release();
}

}  // namespace
