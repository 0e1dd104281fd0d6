/*
 * Tests the ATL classes of comrt/atl.h with one widget class that has two interfaces and is the
 * sole entry of an object map. The fixture brackets each test with Init and Term of the global
 * _Module and compares the lock count with its value before the test, so a leaked object or
 * factory shows up in TearDown. Two atomics let a test make the widget's allocation or its
 * FinalConstruct fail, and a vector records the ObjectMain calls.
 */
#include <atomic>
#include <vector>

#include <comrt/atl.h>

#include "fixture.h"

namespace {

struct IAlpha : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Alpha() = 0;
};
struct IBeta : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Beta() = 0;
};
}  // namespace
inline constexpr IID IID_IAlpha = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
inline constexpr IID IID_IBeta = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
// In no interface map here, so asking for it must give E_NOINTERFACE.
inline constexpr IID IID_IGamma = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};
inline constexpr CLSID CLSID_Widget = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x10}};
// Left out of g_map, so the module must not know it.
inline constexpr CLSID CLSID_Other = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x11}};

namespace {

std::atomic<bool> g_failNew{false};
std::atomic<HRESULT> g_finalConstruct{S_OK};
std::vector<bool> g_objectMain;

class CWidget : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CWidget, &CLSID_Widget>,
                public IAlpha,
                public IBeta {
public:
    DECLARE_NO_REGISTRY()
    BEGIN_COM_MAP(CWidget)
    COM_INTERFACE_ENTRY(IAlpha)
    COM_INTERFACE_ENTRY(IBeta)
    END_COM_MAP()

    HRESULT FinalConstruct() {
        // Taking and dropping a reference here must not destroy the object.
        AddRef();
        // From a count of 0 the pair would go 0, 1, 0 and delete the object while it is being
        // built, unless its creator holds the count up meanwhile.
        Release();
        return g_finalConstruct.load();
    }

    // The class derived from CWidget inherits this operator. A nullptr from a nothrow new skips
    // the constructor, which the factory has to report as E_OUTOFMEMORY.
    static void* operator new(size_t n, const std::nothrow_t&) noexcept {
        return g_failNew.load() ? nullptr : ::operator new(n, std::nothrow);
    }
    static void operator delete(void* p) noexcept { ::operator delete(p); }

    // Init must call this with true and Term with false; the fixture checks for exactly that
    // sequence.
    static void WINAPI ObjectMain(bool starting) { g_objectMain.push_back(starting); }

    STDMETHOD(Alpha)() override { return S_OK; }
    // Alpha and Beta both take the first vtable slot after IUnknown's three, so the differing
    // result tells which interface a pointer really leads to.
    STDMETHOD(Beta)() override { return S_FALSE; }

    // Both interfaces bring these; naming them here lets FinalConstruct call them.
    ULONG STDMETHODCALLTYPE AddRef() override = 0;
    // Being pure, these leave CWidget abstract; CComObject supplies the counting.
    ULONG STDMETHODCALLTYPE Release() override = 0;
};

// The entry of null pointers ends the table.
_ATL_OBJMAP_ENTRY g_map[] = {
    OBJECT_ENTRY(CLSID_Widget, CWidget)
    {nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr}};

class AtlTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_failNew = false;
        g_finalConstruct = S_OK;
        // Read before Init, so that TearDown also notices a lock left behind by Init or Term.
        m_base = _Module.GetLockCount();
        // Must come before Init, which appends the first entry.
        g_objectMain.clear();
        _Module.Init(g_map, nullptr);
        EXPECT_EQ(g_objectMain, std::vector<bool>{true});
    }
    void TearDown() override {
        _Module.Term();
        EXPECT_EQ(g_objectMain, (std::vector<bool>{true, false}));
        EXPECT_EQ(_Module.GetLockCount(), m_base);
        void* out = reinterpret_cast<void*>(1);
        // After Term even the mapped class is refused.
        EXPECT_EQ(_Module.GetClassObject(CLSID_Widget, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    }
    // The caller owns the returned reference and must release it, since it counts as a module
    // lock.
    IClassFactory* Factory() {
        IClassFactory* cf = nullptr;
        EXPECT_EQ(_Module.GetClassObject(CLSID_Widget, IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
        return cf;
    }
    LONG m_base = 0;
};

TEST_F(AtlTest, CreateInstanceGivesCountZeroAndLocksTheModule) {
    CComObject<CWidget>* p = nullptr;
    ASSERT_EQ(CComObject<CWidget>::CreateInstance(&p), S_OK);
    // The creator hands out no reference: the first AddRef gives 1, and the matching Release
    // destroys the object and drops its lock.
    EXPECT_EQ(p->m_dwRef, 0);
    EXPECT_EQ(_Module.GetLockCount(), m_base + 1);
    EXPECT_EQ(p->AddRef(), 1u);
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(_Module.GetLockCount(), m_base);
    EXPECT_EQ(CComObject<CWidget>::CreateInstance(nullptr), E_POINTER);

    // p still holds the address of the destroyed object, so the nullptr below proves that a failed
    // creation clears it.
    g_finalConstruct = E_ACCESSDENIED;
    EXPECT_EQ(CComObject<CWidget>::CreateInstance(&p), E_ACCESSDENIED);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(_Module.GetLockCount(), m_base);
}

TEST_F(AtlTest, QueryInterfaceFollowsTheTable) {
    CComObject<CWidget>* p = nullptr;
    ASSERT_EQ(CComObject<CWidget>::CreateInstance(&p), S_OK);
    p->AddRef();
    IUnknown* u1 = nullptr;
    IUnknown* u2 = nullptr;
    IBeta* beta = nullptr;
    ASSERT_EQ(p->QueryInterface(IID_IBeta, reinterpret_cast<void**>(&beta)), S_OK);
    EXPECT_EQ(beta->Beta(), S_FALSE);
    // IUnknown is the same pointer whichever interface is asked.
    ASSERT_EQ(beta->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)), S_OK);
    ASSERT_EQ(static_cast<IAlpha*>(p)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)), S_OK);
    EXPECT_EQ(u1, u2);
    // CWidget has two IUnknown bases, so the cast must name one; IAlpha, the first map entry,
    // gives the object its identity.
    EXPECT_EQ(u1, static_cast<IUnknown*>(static_cast<IAlpha*>(p)));
    // One reference each from the AddRef above, beta, u1 and u2.
    EXPECT_EQ(p->m_dwRef, 4);
    // Starts as a non-null value to show that a failed query writes nullptr.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(p->QueryInterface(IID_IGamma, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(p->QueryInterface(IID_IAlpha, nullptr), E_POINTER);
    u1->Release();
    u2->Release();
    beta->Release();
    EXPECT_EQ(p->Release(), 0u);
}

TEST_F(AtlTest, ClassFactoryAnswers) {
    IClassFactory* cf = Factory();
    ASSERT_NE(cf, nullptr);
    const LONG locked = _Module.GetLockCount();  // the caller's reference on the factory

    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IAlpha, nullptr), E_POINTER);

    void* out = reinterpret_cast<void*>(1);
    // Any non-null outer has to be refused, so the factory itself will do.
    IUnknown* outer = reinterpret_cast<IUnknown*>(cf);
    EXPECT_EQ(cf->CreateInstance(outer, IID_IAlpha, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);

    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IGamma, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(_Module.GetLockCount(), locked);  // the object was destroyed again

    g_failNew = true;
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_IAlpha, &out), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    g_failNew = false;

    IAlpha* a = nullptr;
    ASSERT_EQ(cf->CreateInstance(nullptr, IID_IAlpha, reinterpret_cast<void**>(&a)), S_OK);
    EXPECT_EQ(a->Alpha(), S_OK);
    // One lock for the factory reference and one more for the live object.
    EXPECT_EQ(_Module.GetLockCount(), locked + 1);
    EXPECT_EQ(a->Release(), 0u);

    EXPECT_EQ(cf->LockServer(TRUE), S_OK);
    EXPECT_EQ(_Module.GetLockCount(), locked + 1);
    EXPECT_EQ(cf->LockServer(FALSE), S_OK);
    EXPECT_EQ(_Module.GetLockCount(), locked);

    cf->Release();
    EXPECT_EQ(_Module.GetLockCount(), m_base);  // the cached factory alone does not lock
}

// Both calls must return the same factory, yet each brings its own reference, hence two releases.
TEST_F(AtlTest, ClassObjectsAreCachedAndOnlyForMappedClasses) {
    IClassFactory* a = Factory();
    IClassFactory* b = Factory();
    EXPECT_EQ(a, b);
    a->Release();
    b->Release();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(_Module.GetClassObject(CLSID_Other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(_Module.GetClassObject(CLSID_Widget, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(_Module.GetClassObject(CLSID_Widget, IID_IGamma, &out), E_NOINTERFACE);
}

TEST_F(AtlTest, ComPtrHoldsOneReference) {
    CComObject<CWidget>* p = nullptr;
    ASSERT_EQ(CComObject<CWidget>::CreateInstance(&p), S_OK);
    {
        CComPtr<IAlpha> a(p);
        // The pointer takes the count from 0 to 1. The copy makes it 2 and the query 3, and
        // releasing b brings it back to 2.
        EXPECT_EQ(p->m_dwRef, 1);
        CComPtr<IAlpha> b = a;
        EXPECT_EQ(p->m_dwRef, 2);
        CComPtr<IBeta> beta;
        EXPECT_EQ(a.QueryInterface(IID_IBeta, &beta), S_OK);
        EXPECT_EQ(p->m_dwRef, 3);
        b.Release();
        EXPECT_EQ(p->m_dwRef, 2);
    }
    // Leaving the scope dropped the last two references and destroyed the object; p must not be
    // used from here on.
    EXPECT_EQ(_Module.GetLockCount(), m_base);
}

}  // namespace
