// A LUN's identification data: what the host's disk will report, so that the disk service can
// tell which disk is which LUN.
#include "lun.h"

#include <cstdio>
#include <cstring>

#include <arraylib/decode.h>
#include <arraylib/errlog.h>
#include <arraylib/records.h>
#include <comrt/win.h>

#include "controller.h"
#include "pass_reads.h"
#include "provider.h"
#include "subsystem.h"

namespace LDI = arraylib::LogDrvInfo;

namespace {
constexpr ULONG LUN_INFO_VERSION = 1;
constexpr ULONG LUN_DESCRIPTOR_VERSION = 16;
constexpr unsigned VENDOR_SIZE = 25;
constexpr unsigned VENDOR_KEPT = 7;
constexpr unsigned PRODUCT_SIZE = 17;
constexpr unsigned REVISION_SIZE = 9;
constexpr unsigned SERIAL_SIZE = 41;
constexpr unsigned WWN_SIZE = 8;

char* AllocText(unsigned size) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(size));
    if (p != nullptr) std::memset(p, 0, size);
    return p;
}

char* CopyText(const char* src) {
    if (src == nullptr || src[0] == 0) return nullptr;
    size_t n = std::strlen(src) + 1;
    auto* p = static_cast<char*>(CoTaskMemAlloc(n));
    if (p != nullptr) std::memcpy(p, src, n);
    return p;
}

BYTE* CopyBytes(const BYTE* src, ULONG n) {
    auto* p = static_cast<BYTE*>(CoTaskMemAlloc(n));
    if (p != nullptr && n > 0) std::memcpy(p, src, n);
    return p;
}

// The identification's texts, each in a buffer of its size, as the records and the controller's
// revision give them: the subsystem's, alike for every LUN, and the LD's own serial number.
struct SubsystemTexts {
    char vendor[VENDOR_SIZE] = {};
    char product[PRODUCT_SIZE] = {};
    char revision[REVISION_SIZE] = {};

    SubsystemTexts() = default;
    SubsystemTexts(const BYTE* subsys, const char* rev) {
        decod_getStringCustName(arraylib::SubsystemInfo::VendorName(subsys), vendor, VENDOR_SIZE);
        vendor[VENDOR_KEPT] = 0;
        decod_getStringCustModel(arraylib::SubsystemInfo::Model(subsys), product, PRODUCT_SIZE);
        const std::size_t kept = rev ? strnlen(rev, REVISION_SIZE - 1) : 0;
        if (kept != 0) std::memcpy(revision, rev, kept);
        revision[kept] = 0;
    }
};

struct IdentTexts : SubsystemTexts {
    char serial[SERIAL_SIZE] = {};

    IdentTexts(const SubsystemTexts& sub, const BYTE* ld) : SubsystemTexts(sub) {
        decod_getStringLogDrvSerialNo(LDI::SerialNo(ld), serial, SERIAL_SIZE);
    }
};

// The subsystem's texts, made once in a pass for all its LUNs.
SubsystemTexts TextsOf(CMorvaneSubSystem* sub, CMorvaneController* controller) {
    CPassReads* pass = CPassReads::Of(sub);
    SubsystemTexts texts;
    const auto kind = CPassReads::Small::IdentTexts;
    if (pass != nullptr && pass->SmallReply(kind, 0, reinterpret_cast<BYTE*>(&texts), sizeof texts)) return texts;
    texts = SubsystemTexts(sub->SubsystemRecord(), controller->Revision());
    if (pass != nullptr) pass->KeepSmallReply(kind, 0, reinterpret_cast<const BYTE*>(&texts), sizeof texts);
    return texts;
}

bool SameText(const char* kept, const char* made, unsigned size) {
    return kept != nullptr && std::memcmp(kept, made, size) == 0;
}
}  // namespace

bool CMorvaneLun::_SameIdentification() {
    const VDS_LUN_INFORMATION& info = m_LunInfo;
    const VDS_STORAGE_IDENTIFIER* ids = info.m_deviceIdDescriptor.m_rgIdentifiers;
    if (m_pSubSystem == nullptr || ids == nullptr || ids->m_rgbIdentifier == nullptr || ids->m_cbIdentifier != WWN_SIZE)
        return false;
    CMorvaneController* controller = nullptr;
    if (FAILED(m_pSubSystem->GeController(0, &controller)) || controller == nullptr) return false;
    const IdentTexts now(TextsOf(m_pSubSystem, controller), m_LogDrvInfo);
    return SameText(info.m_szVendorId, now.vendor, VENDOR_SIZE) && SameText(info.m_szProductId, now.product, PRODUCT_SIZE) &&
           SameText(info.m_szProductRevision, now.revision, REVISION_SIZE) &&
           SameText(info.m_szSerialNumber, now.serial, SERIAL_SIZE) &&
           std::memcmp(ids->m_rgbIdentifier, LDI::Wwn(m_LogDrvInfo), WWN_SIZE) == 0;
}

HRESULT CMorvaneLun::_InitIdentification() {
    static const char kName[] = "CMorvaneLun::_InitIdentification";
    TraceEnter(kName);
    logInfoMsg(m_hLog, "LD %d", GetLunId());
    std::memset(&m_LunInfo, 0, sizeof(m_LunInfo));

    HRESULT hr = E_UNEXPECTED;
    CMorvaneController* controller = nullptr;
    if (m_pSubSystem != nullptr) hr = m_pSubSystem->GeController(0, &controller);
    if (SUCCEEDED(hr) && controller == nullptr) hr = VDS_E_OBJECT_NOT_FOUND;
    if (SUCCEEDED(hr)) {
        VDS_LUN_INFORMATION& info = m_LunInfo;
        info.m_version = LUN_INFO_VERSION;
        info.m_DeviceType = 0;
        info.m_DeviceTypeModifier = 0;
        info.m_bCommandQueueing = TRUE;
        info.m_BusType = VDSBusTypeFibre;
        const IdentTexts texts(SubsystemTexts(m_pSubSystem->SubsystemRecord(), controller->Revision()), m_LogDrvInfo);

        hr = E_OUTOFMEMORY;
        if ((info.m_szVendorId = AllocText(VENDOR_SIZE)) != nullptr) {
            std::memcpy(info.m_szVendorId, texts.vendor, VENDOR_SIZE);
            if ((info.m_szProductId = AllocText(PRODUCT_SIZE)) != nullptr) {
                std::memcpy(info.m_szProductId, texts.product, PRODUCT_SIZE);
                if ((info.m_szProductRevision = AllocText(REVISION_SIZE)) != nullptr) {
                    std::memcpy(info.m_szProductRevision, texts.revision, REVISION_SIZE);
                    if ((info.m_szSerialNumber = AllocText(SERIAL_SIZE)) != nullptr) {
                        std::memcpy(info.m_szSerialNumber, texts.serial, SERIAL_SIZE);
                        info.m_deviceIdDescriptor.m_version = LUN_DESCRIPTOR_VERSION;
                        info.m_deviceIdDescriptor.m_cIdentifiers = 1;
                        auto* ids = static_cast<VDS_STORAGE_IDENTIFIER*>(
                            CoTaskMemAlloc(sizeof(VDS_STORAGE_IDENTIFIER)));
                        info.m_deviceIdDescriptor.m_rgIdentifiers = ids;
                        if (ids != nullptr) {
                            std::memset(ids, 0, sizeof(*ids));
                            ids->m_CodeSet = VDSStorageIdCodeSetBinary;
                            ids->m_Type = VDSStorageIdTypeEUI64;
                            ids->m_rgbIdentifier = CopyBytes(LDI::Wwn(m_LogDrvInfo), WWN_SIZE);
                            if (ids->m_rgbIdentifier != nullptr) {
                                ids->m_cbIdentifier = WWN_SIZE;
                                hr = S_OK;
                            }
                        }
                    }
                }
            }
        }
    }
    if (SUCCEEDED(hr))
        LogLunInfo(&m_LunInfo);
    else
        DisposeLunInfo(&m_LunInfo);
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneLun::GetIdentificationData(VDS_LUN_INFORMATION* pLunInfo) {
    static const char kName[] = "CMorvaneLun::GetIdentificationData";
    logInfoMsg(m_hLog, "CMorvaneLun::GetIdentificationData() Lun %d", GetLunId());
    if (pLunInfo == nullptr) return E_POINTER;
    // A refresh on another thread disposes of and rebuilds the record; copy it under the provider lock.
    bool locked = false;
    HRESULT hr = _Lock(&locked);
    if (SUCCEEDED(hr)) {
        hr = CopyLunInformation(pLunInfo, &m_LunInfo);
        _Unlock(locked);
    }
    LogLunInfo(pLunInfo);
    TraceExit(kName, hr);
    return hr;
}

HRESULT CMorvaneLun::CopyLunInformation(VDS_LUN_INFORMATION* dst, const VDS_LUN_INFORMATION* src) {
    logInfoMsg(g_hLog, "CMorvaneLun::CopyLunInformation()");
    if (dst == nullptr || src == nullptr) return E_POINTER;
    if (src->m_BusType == 0 || src->m_deviceIdDescriptor.m_cIdentifiers == 0) return E_FAIL;
    std::memset(dst, 0, sizeof(*dst));
    dst->m_version = src->m_version;
    dst->m_DeviceType = src->m_DeviceType;
    dst->m_DeviceTypeModifier = src->m_DeviceTypeModifier;
    dst->m_bCommandQueueing = src->m_bCommandQueueing;
    dst->m_BusType = src->m_BusType;

    bool ok = true;
    auto copy = [&ok](char** out, const char* in) {
        if (!ok || in == nullptr || in[0] == 0) return;
        *out = CopyText(in);
        if (*out == nullptr) ok = false;
    };
    copy(&dst->m_szVendorId, src->m_szVendorId);
    copy(&dst->m_szProductId, src->m_szProductId);
    copy(&dst->m_szProductRevision, src->m_szProductRevision);
    copy(&dst->m_szSerialNumber, src->m_szSerialNumber);
    dst->m_diskSignature = src->m_diskSignature;
    dst->m_deviceIdDescriptor.m_version = src->m_deviceIdDescriptor.m_version;

    const ULONG nIds = src->m_deviceIdDescriptor.m_cIdentifiers;
    if (ok && nIds > 0 && src->m_deviceIdDescriptor.m_rgIdentifiers != nullptr) {
        dst->m_deviceIdDescriptor.m_cIdentifiers = nIds;
        auto* ids = static_cast<VDS_STORAGE_IDENTIFIER*>(CoTaskMemAlloc(nIds * sizeof(VDS_STORAGE_IDENTIFIER)));
        dst->m_deviceIdDescriptor.m_rgIdentifiers = ids;
        if (ids == nullptr) {
            ok = false;
        } else {
            std::memset(ids, 0, nIds * sizeof(VDS_STORAGE_IDENTIFIER));
            for (ULONG i = 0; i < nIds && ok; ++i) {
                const VDS_STORAGE_IDENTIFIER& s = src->m_deviceIdDescriptor.m_rgIdentifiers[i];
                ids[i].m_CodeSet = s.m_CodeSet;
                ids[i].m_Type = s.m_Type;
                if (s.m_cbIdentifier > 0 && s.m_rgbIdentifier != nullptr) {
                    ids[i].m_rgbIdentifier = CopyBytes(s.m_rgbIdentifier, s.m_cbIdentifier);
                    if (ids[i].m_rgbIdentifier == nullptr)
                        ok = false;
                    else
                        ids[i].m_cbIdentifier = s.m_cbIdentifier;
                }
            }
        }
    }

    const ULONG nIc = src->m_cInterconnects;
    if (ok && nIc > 0 && src->m_rgInterconnects != nullptr) {
        auto* ics = static_cast<VDS_INTERCONNECT*>(CoTaskMemAlloc(nIc * sizeof(VDS_INTERCONNECT)));
        dst->m_rgInterconnects = ics;
        if (ics == nullptr) {
            ok = false;
        } else {
            std::memset(ics, 0, nIc * sizeof(VDS_INTERCONNECT));
            dst->m_cInterconnects = nIc;
            for (ULONG i = 0; i < nIc && ok; ++i) {
                const VDS_INTERCONNECT& s = src->m_rgInterconnects[i];
                ics[i].m_addressType = s.m_addressType;
                if (s.m_cbPort > 0 && s.m_pbPort != nullptr) {
                    ics[i].m_pbPort = CopyBytes(s.m_pbPort, s.m_cbPort);
                    if (ics[i].m_pbPort == nullptr) ok = false; else ics[i].m_cbPort = s.m_cbPort;
                }
                if (ok && s.m_cbAddress > 0 && s.m_pbAddress != nullptr) {
                    ics[i].m_pbAddress = CopyBytes(s.m_pbAddress, s.m_cbAddress);
                    if (ics[i].m_pbAddress == nullptr) ok = false; else ics[i].m_cbAddress = s.m_cbAddress;
                }
            }
        }
    } else if (ok) {
        dst->m_cInterconnects = 0;
    }

    if (!ok) {
        DisposeLunInfo(dst);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CMorvaneLun::DisposeLunInfo(VDS_LUN_INFORMATION* info) {
    logInfoMsg(g_hLog, "CMorvaneLun::DisposeLunInfo()");
    if (info == nullptr) return S_OK;
    CoTaskMemFree(info->m_szVendorId);
    CoTaskMemFree(info->m_szProductId);
    CoTaskMemFree(info->m_szProductRevision);
    CoTaskMemFree(info->m_szSerialNumber);
    if (info->m_deviceIdDescriptor.m_rgIdentifiers != nullptr) {
        for (ULONG i = 0; i < info->m_deviceIdDescriptor.m_cIdentifiers; ++i)
            CoTaskMemFree(info->m_deviceIdDescriptor.m_rgIdentifiers[i].m_rgbIdentifier);
        CoTaskMemFree(info->m_deviceIdDescriptor.m_rgIdentifiers);
    }
    if (info->m_rgInterconnects != nullptr) {
        for (ULONG i = 0; i < info->m_cInterconnects; ++i) {
            CoTaskMemFree(info->m_rgInterconnects[i].m_pbPort);
            CoTaskMemFree(info->m_rgInterconnects[i].m_pbAddress);
        }
        CoTaskMemFree(info->m_rgInterconnects);
    }
    std::memset(info, 0, sizeof(*info));
    return S_OK;
}

HRESULT CMorvaneLun::IdentifyLun(LPWSTR, const VDS_LUN_INFORMATION* info) {
    static const char kName[] = "CMorvaneLun::IdentifyLun";
    logInfoMsg(m_hLog, "CMorvaneLun::IdentifyLun() LD %d", GetLunId());
    HRESULT hr = S_FALSE;
    bool locked = false;
    if (info != nullptr && SUCCEEDED(_Lock(&locked))) {
        const VDS_LUN_INFORMATION& mine = m_LunInfo;
        const bool sameHeader = info->m_version == mine.m_version && info->m_DeviceType == mine.m_DeviceType &&
                                info->m_DeviceTypeModifier == mine.m_DeviceTypeModifier &&
                                info->m_bCommandQueueing == mine.m_bCommandQueueing &&
                                info->m_BusType == mine.m_BusType;
        bool sameSerial;
        if (info->m_szSerialNumber != nullptr && mine.m_szSerialNumber != nullptr)
            sameSerial = std::strcmp(info->m_szSerialNumber, mine.m_szSerialNumber) == 0;
        else
            sameSerial = info->m_szSerialNumber == nullptr && mine.m_szSerialNumber == nullptr;
        const VDS_STORAGE_DEVICE_ID_DESCRIPTOR& a = info->m_deviceIdDescriptor;
        const VDS_STORAGE_DEVICE_ID_DESCRIPTOR& b = mine.m_deviceIdDescriptor;
        bool sameIds = a.m_version == b.m_version && a.m_cIdentifiers == b.m_cIdentifiers;
        if (sameIds && a.m_cIdentifiers > 0) {
            if (a.m_rgIdentifiers == nullptr || b.m_rgIdentifiers == nullptr) {
                sameIds = a.m_rgIdentifiers == b.m_rgIdentifiers;
            } else {
                const VDS_STORAGE_IDENTIFIER& x = a.m_rgIdentifiers[0];
                const VDS_STORAGE_IDENTIFIER& y = b.m_rgIdentifiers[0];
                sameIds = x.m_CodeSet == y.m_CodeSet && x.m_Type == y.m_Type && x.m_cbIdentifier == y.m_cbIdentifier;
                if (sameIds && x.m_cbIdentifier > 0) {
                    if (x.m_rgbIdentifier == nullptr || y.m_rgbIdentifier == nullptr)
                        sameIds = x.m_rgbIdentifier == y.m_rgbIdentifier;
                    else
                        sameIds = std::memcmp(x.m_rgbIdentifier, y.m_rgbIdentifier, x.m_cbIdentifier) == 0;
                }
            }
        }
        if (sameHeader && sameSerial && sameIds && info->m_cInterconnects == mine.m_cInterconnects) hr = S_OK;
        _Unlock(locked);
    }
    TraceExit(kName, hr);
    return hr;
}

void CMorvaneLun::LogLunInfo(const VDS_LUN_INFORMATION* info) {
    if (g_hLog == 0 || info == nullptr) return;
    auto text = [](const char* s) { return s ? s : ""; };
    logInfoMsg(g_hLog, "CMorvaneLun::LogLunInfo()");
    logInfoMsg(g_hLog, "    version: 0x%X, type: %d, typemodifier: %d", (unsigned)info->m_version,
               (int)info->m_DeviceType, (int)info->m_DeviceTypeModifier);
    logInfoMsg(g_hLog, "    cmdqueueing: %d, bus type: 0x%X", (int)info->m_bCommandQueueing, (unsigned)info->m_BusType);
    logInfoMsg(g_hLog, "    vendor: %s, product: %s", text(info->m_szVendorId), text(info->m_szProductId));
    logInfoMsg(g_hLog, "    rev: %s, sn: %s", text(info->m_szProductRevision), text(info->m_szSerialNumber));
    char guid[GUID_TEXT_SIZE];
    FormatGuid(guid, &info->m_diskSignature);
    logInfoMsg(g_hLog, "    disk signature: %s", guid);
    logInfoMsg(g_hLog, "    descriptor version: %d, count %d", (int)info->m_deviceIdDescriptor.m_version,
               (int)info->m_deviceIdDescriptor.m_cIdentifiers);
    if (info->m_deviceIdDescriptor.m_rgIdentifiers != nullptr) {
        for (ULONG i = 0; i < info->m_deviceIdDescriptor.m_cIdentifiers; ++i) {
            const VDS_STORAGE_IDENTIFIER& id = info->m_deviceIdDescriptor.m_rgIdentifiers[i];
            logInfoMsg(g_hLog, "      id no. %d, code set: %d, type: %d, length: %d", (int)i, (int)id.m_CodeSet,
                       (int)id.m_Type, (int)id.m_cbIdentifier);
            if (id.m_rgbIdentifier == nullptr) continue;
            if (id.m_CodeSet == VDSStorageIdCodeSetAscii) {
                char shown[512];
                ULONG n = id.m_cbIdentifier < sizeof(shown) - 1 ? id.m_cbIdentifier : (ULONG)sizeof(shown) - 1;
                std::memcpy(shown, id.m_rgbIdentifier, n);
                shown[n] = 0;
                logInfoMsg(g_hLog, "        identifier: %s", shown);
            } else {
                logDataMsg(g_hLog, id.m_rgbIdentifier, id.m_cbIdentifier, "    identifiers");
            }
        }
    }
    logInfoMsg(g_hLog, "    number of interconnects: %d", (int)info->m_cInterconnects);
    if (info->m_rgInterconnects != nullptr) {
        for (ULONG i = 0; i < info->m_cInterconnects; ++i) {
            const VDS_INTERCONNECT& ic = info->m_rgInterconnects[i];
            logInfoMsg(g_hLog, "      no. %d, addrtype: %d", (int)i, (int)ic.m_addressType);
            if (ic.m_pbPort != nullptr) logDataMsg(g_hLog, ic.m_pbPort, ic.m_cbPort, "        port address:");
            if (ic.m_pbAddress != nullptr) logDataMsg(g_hLog, ic.m_pbAddress, ic.m_cbAddress, "        Lun address:");
        }
    }
}
