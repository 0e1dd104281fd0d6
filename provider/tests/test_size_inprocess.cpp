// Sizing with whole drive arrays not enforced: the configuration file cannot switch that off,
// so the provider runs in this process, where the setting can be changed.
#include "test_create_common.h"

#include "globals.h"
#include "provider.h"

using namespace createtest;

namespace {

// Creates and sizes a LUN with g_bEnforceFullDriveArray switched off, calling the provider object
// directly. SetUp saves and clears the setting, StartInProcess then loads the provider with a
// callback and collects its one subsystem and drives, and TearDown undoes this in reverse. The
// test names four drives for a simple LUN and reads the journal to see which of them went into the
// new array.
class InProcessCallback : public IUnknown {
public:
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return ++m_ref; }
    // Never deletes the object: it is a member of the fixture, which owns its storage.
    STDMETHOD_(ULONG, Release)() override { return --m_ref; }
    std::atomic<ULONG> m_ref{1};
};

class UnenforcedSizing : public TreeFixture {
protected:
    void SetUp() override {
        TreeFixture::SetUp();
        m_saved = g_bEnforceFullDriveArray;
        g_bEnforceFullDriveArray = FALSE;
    }
    void TearDown() override {
        m_sub.Release();
        // Null when StartInProcess did not get as far as creating the provider.
        if (m_provider != nullptr) {
            m_provider->OnUnload(FALSE);
            m_provider->Release();
            m_provider = nullptr;
        }
        // The setting is global to the process, so it is put back for later tests, once the
        // provider is gone.
        g_bEnforceFullDriveArray = m_saved;
        TreeFixture::TearDown();
    }
    void StartInProcess(const Layout& layout) {
        SetScenario(LayoutScenario(layout));
        ASSERT_EQ(S_OK, CComObject<CMorvaneProvider>::CreateInstance(&m_provider));
        // CreateInstance hands out an object with a reference count of zero; this takes the
        // reference TearDown releases.
        m_provider->AddRef();
        wchar_t machine[] = L"inproc";
        ASSERT_EQ(S_OK, m_provider->OnLoad(machine, &m_callback));
        IEnumVdsObject* e = nullptr;
        ASSERT_EQ(S_OK, m_provider->QuerySubSystems(&e));
        auto subs = As<IVdsSubSystem>(Drain(e), IID_IVdsSubSystem);
        ASSERT_EQ(1u, subs.size());
        m_sub = subs[0];
        m_drives = Drives(m_sub);
    }

    BOOL m_saved = TRUE;
    InProcessCallback m_callback;
    CComObject<CMorvaneProvider>* m_provider = nullptr;
    CComPtr<IVdsSubSystem> m_sub;
    std::vector<CComPtr<IVdsDrive>> m_drives;
};

}  // namespace

TEST_F(UnenforcedSizing, NamedDrivesAreCutToTheOnesTheLunUses) {
    StartInProcess({{100, 100, 100, 100}, {}, ""});
    std::vector<VDS_OBJECT_ID> ids;
    for (auto& d : m_drives) ids.push_back(IdOf(d));
    VDS_HINTS hints = NoHints();
    wchar_t mask[] = L"";
    IVdsAsync* async = nullptr;
    ASSERT_EQ(S_OK, m_sub->CreateLun(VDS_LT_SIMPLE, kGB, ids.data(), 4, mask, &hints, &async));
    // TearDown releases m_sub but not these pointers, so they are dropped here, after their ids
    // were copied.
    m_drives.clear();
    Outcome o = Finish(async);
    ASSERT_EQ(S_OK, o.status);
    ASSERT_TRUE(o.lun);
    o.lun.Release();
    auto arrays = JournalOf(Journal(), "r7_addDiskArray");
    ASSERT_EQ(1u, arrays.size());
    // Four drives were named, but a simple LUN needs one, so the array holds drive 0 alone.
    EXPECT_EQ(json({0}), arrays[0]["args"]["drives"]);
    // The size of a simple LUN does not depend on the setting.
    ULONGLONG size = 0;
    // Passes the ids of drives 1 to 3, which the new array left free; the answer is one drive's
    // capacity, not three.
    EXPECT_EQ(S_OK, m_sub->QueryMaxLunCreateSize(VDS_LT_SIMPLE, &ids[1], 3, &hints, &size));
    EXPECT_EQ(Usable(100 * kGB), size);
}
