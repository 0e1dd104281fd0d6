// The COM error object: how a server hands its caller the reason of a failure beside the
// HRESULT. The server fills an object made by CreateErrorInfo (ICreateErrorInfo) and gives it
// to SetErrorInfo; the caller takes it with GetErrorInfo (IErrorInfo), which leaves none behind.
// One object per thread. Strings are BSTRs (SysAllocString / SysFreeString). On Windows the
// system's headers and oleaut32 provide all of it.
#pragma once

#include <comrt/types.h>

#if defined(_WIN32)
#include <oleauto.h>
#else

#include <comrt/win.h>

typedef OLECHAR* BSTR;

struct IErrorInfo : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetGUID(GUID* pGUID) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSource(BSTR* pBstrSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDescription(BSTR* pBstrDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* pBstrHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* pdwHelpContext) = 0;
};

struct ICreateErrorInfo : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetGUID(REFGUID rguid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR szSource) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR szDescription) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR szHelpFile) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD dwHelpContext) = 0;
};

inline constexpr IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_ICreateErrorInfo = {0x22F03340, 0x547D, 0x101B,
                                             {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

// A BSTR: the characters with their length (in bytes) just before them, NUL-terminated.
COMRT_FN BSTR SysAllocString(const OLECHAR* psz);
COMRT_FN void SysFreeString(BSTR bstr);
COMRT_FN UINT SysStringLen(BSTR bstr);

COMRT_FN HRESULT CreateErrorInfo(ICreateErrorInfo** pperrinfo);
// dwReserved must be 0. perrinfo null clears the thread's error object.
COMRT_FN HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Hands out the thread's error object (the caller releases it) and clears it; S_FALSE and
// null when there is none.
COMRT_FN HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

#endif  // _WIN32
