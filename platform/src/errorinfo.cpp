// The error object of a thread and the BSTRs it hands out.
#include <comrt/errorinfo.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

namespace {

// Size of the byte count stored in front of the text; a BSTR points just past it.
constexpr size_t kPrefix = sizeof(uint32_t);

// Builds the block as prefix, text, terminator. Three characters take 4 + 12 + 4 = 20 bytes where
// OLECHAR has four bytes, and 4 + 6 + 2 = 12 where it has two. Zero characters still yield a real,
// empty string, so null means only that memory ran out.
BSTR AllocWithLength(const OLECHAR* text, size_t chars) {
    const size_t bytes = chars * sizeof(OLECHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
    if (block == nullptr) return nullptr;
    const uint32_t length = static_cast<uint32_t>(bytes);
    std::memcpy(block, &length, kPrefix);
    auto* chars_ = reinterpret_cast<OLECHAR*>(block + kPrefix);
    if (chars != 0) std::memcpy(chars_, text, bytes);
    // The terminator is not part of the stored length.
    chars_[chars] = 0;
    return chars_;
}

// One heap object behind two interfaces: a creator fills it through ICreateErrorInfo and a reader
// queries it through IErrorInfo. It deletes itself when the shared count reaches zero.
class ErrorObject final : public IErrorInfo, public ICreateErrorInfo {
public:
    // IUnknown (one count for both faces)
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered with the IErrorInfo face whichever face was asked, since COM
        // compares IUnknown pointers to tell whether two interfaces belong to one object. The
        // casts matter: the two bases lie at different addresses.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IErrorInfo))
            *ppv = static_cast<IErrorInfo*>(this);
        else if (IsEqualIID(riid, IID_ICreateErrorInfo))
            *ppv = static_cast<ICreateErrorInfo*>(this);
        else
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_count; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result is kept in a local because m_count must not be read once the object may be
        // deleted.
        const ULONG left = --m_count;
        if (left == 0) delete this;
        return left;
    }

    // IErrorInfo
    HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) override {
        if (pGUID == nullptr) return E_INVALIDARG;
        *pGUID = m_guid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* p) override { return Copy(m_source, p); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* p) override { return Copy(m_description, p); }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* p) override { return Copy(m_helpFile, p); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* p) override {
        if (p == nullptr) return E_INVALIDARG;
        *p = m_helpContext;
        return S_OK;
    }

    // ICreateErrorInfo
    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) override {
        m_guid = rguid;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR s) override { return Keep(&m_source, s); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR s) override { return Keep(&m_description, s); }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR s) override { return Keep(&m_helpFile, s); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) override {
        m_helpContext = context;
        return S_OK;
    }

private:
    // Each call hands out a new string that the caller frees with SysFreeString. A field that was
    // never set comes back as an empty string, not as null.
    static HRESULT Copy(const std::wstring& from, BSTR* p) {
        if (p == nullptr) return E_INVALIDARG;
        *p = AllocWithLength(from.data(), from.size());
        return *p != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    // Stores a copy, so the caller keeps its buffer; null clears the field. The catch turns a
    // failed allocation into an HRESULT instead of letting the exception pass through the COM
    // interface.
    static HRESULT Keep(std::wstring* to, LPOLESTR s) {
        try {
            to->assign(s != nullptr ? s : L"");
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Starts at one, the reference that CreateErrorInfo gives its caller.
    std::atomic<ULONG> m_count{1};
    GUID m_guid = GUID_NULL;
    std::wstring m_source, m_description, m_helpFile;
    DWORD m_helpContext = 0;
};

// The thread's error object, released when the thread ends.
struct ThreadError {
    // Owns one reference, or is null when no error is pending.
    IErrorInfo* current = nullptr;
    ~ThreadError() {
        if (current != nullptr) current->Release();
    }
};
thread_local ThreadError t_error;

}  // namespace

BSTR SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) return nullptr;
    return AllocWithLength(psz, std::wcslen(psz));
}

// Steps back over the prefix to the address malloc returned, so only strings made by
// AllocWithLength may be passed; null is ignored.
void SysFreeString(BSTR bstr) {
    if (bstr != nullptr) std::free(reinterpret_cast<unsigned char*>(bstr) - kPrefix);
}

// Divides the stored byte count, so 12 bytes of four-byte characters give 3. Null characters
// inside the text are counted too.
UINT SysStringLen(BSTR bstr) {
    if (bstr == nullptr) return 0;
    uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(bstr) - kPrefix, kPrefix);
    return bytes / sizeof(OLECHAR);
}

HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo) {
    if (pperrinfo == nullptr) return E_INVALIDARG;
    auto* object = new (std::nothrow) ErrorObject();
    *pperrinfo = object != nullptr ? static_cast<ICreateErrorInfo*>(object) : nullptr;
    return object != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The new object is referenced before the old one is released: setting the object that is already
// current takes its count from 1 to 2 and back, never to zero. A null perrinfo just clears the
// slot.
HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo) {
    if (dwReserved != 0) return E_INVALIDARG;
    if (perrinfo != nullptr) perrinfo->AddRef();
    IErrorInfo* old = t_error.current;
    t_error.current = perrinfo;
    if (old != nullptr) old->Release();
    return S_OK;
}

HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo) {
    if (pperrinfo == nullptr) return E_INVALIDARG;
    *pperrinfo = nullptr;
    if (dwReserved != 0) return E_INVALIDARG;
    *pperrinfo = t_error.current;
    // The slot's reference moves to the caller, hence no AddRef. Reading thus consumes the error,
    // and a second call returns S_FALSE with a null pointer.
    t_error.current = nullptr;
    return *pperrinfo != nullptr ? S_OK : S_FALSE;
}
