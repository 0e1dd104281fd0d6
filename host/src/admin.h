#pragma once

#include "com_object.h"

#include <vds/vds.h>

namespace vdshost {

// The class object registered under CLSID_VdsService while the service runs.
HRESULT CreateAdminFactory(IClassFactory** out);

// The callback object handed to every provider's OnLoad.
class AdviseSink final : public IVdsAdviseSink, private ObjectRoot {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    HRESULT STDMETHODCALLTYPE OnNotify(LONG lNumberOfNotifications, VDS_NOTIFICATION* pNotificationArray) override;

    long Count() const { return count_.load(); }

private:
    std::atomic<long> count_{0};
};

}  // namespace vdshost
