// The LUN operations that change the array: extension, unmasking, deletion.
#include "lun.h"

#include <arraylib/errlog.h>

// Extension and SetMask belong to their own work items, which are not built yet; deletion is
// in lun_delete.cpp. Until then they refuse.
HRESULT CMorvaneLun::Extend(ULONGLONG, VDS_OBJECT_ID*, LONG, IVdsAsync** ppAsync) {
    if (ppAsync != nullptr) *ppAsync = nullptr;
    return E_NOTIMPL;
}
HRESULT CMorvaneLun::SetMask(LPWSTR) { return E_NOTIMPL; }
HRESULT CMorvaneLun::QueryMaxLunExtendSize(VDS_OBJECT_ID*, LONG, ULONGLONG*) { return E_NOTIMPL; }
