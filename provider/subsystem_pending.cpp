// LUN creation and LUN sizing are not offered by this build yet: the subsystem answers as for
// an operation the hardware does not offer. (Drive replacement is in subsystem_replace.cpp.)

#include <arraylib/errlog.h>

#include "subsystem.h"

STDMETHODIMP CMorvaneSubSystem::CreateLun(VDS_LUN_TYPE, ULONGLONG, VDS_OBJECT_ID*, LONG, LPWSTR, VDS_HINTS*,
                                          IVdsAsync** ppAsync) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::CreateLun() - subsys %d ctrl %d", AddressWord1() & 0xFFFF,
               AddressWord0() & 0xFFFF);
    if (ppAsync == nullptr) return E_POINTER;
    *ppAsync = nullptr;
    return VDS_E_NOT_SUPPORTED;
}

STDMETHODIMP CMorvaneSubSystem::QueryMaxLunCreateSize(VDS_LUN_TYPE, VDS_OBJECT_ID*, LONG, VDS_HINTS*,
                                                      ULONGLONG* pullMaxLunSize) {
    logInfoMsg(m_hLog, "CMorvaneSubSystem::QueryMaxLunCreateSize() - subsys %d ctrl %d", AddressWord1() & 0xFFFF,
               AddressWord0() & 0xFFFF);
    if (pullMaxLunSize == nullptr) return E_POINTER;
    return VDS_E_NOT_SUPPORTED;
}
