// The controller's two Fibre Channel ports.

#include <arraylib/errlog.h>
#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include <cstdio>
#include <cstring>

#include "controller.h"
#include "pass_reads.h"
#include "provider.h"
#include "subsystem.h"

namespace rec = arraylib;

namespace {
constexpr unsigned PORT_TEXT_MAX = 256;  // CStringToWCString limit: 255 characters
// Bytes copied from the reply; the local buffer has one more for the terminator.
constexpr unsigned PORT_SYMBOLIC_NAME_WIDTH = 256;
}  // namespace

// Several library states share one VDS status: 5 gives not ready, 7 gives failed, and 3, 4, 6 and
// 8 give offline. A value above 8 is reported online, as 0 to 2 are.
VDS_PORT_STATUS CMorvaneController::MapPortState(BYTE state) {
    switch (state) {
    case 0:
    case 1:
    case 2:
        return VDS_PRS_ONLINE;
    case 3:
    case 4:
    case 6:
    case 8:
        return VDS_PRS_OFFLINE;
    case 5:
        return VDS_PRS_NOT_READY;
    case 7:
        return VDS_PRS_FAILED;
    default:
        return VDS_PRS_ONLINE;
    }
}

// Asks the library for one port and writes into the caller's record. With bUpdateOnly set only the
// status changes; otherwise the id and both strings are replaced too. The record's string pointers
// must be null or come from the COM task allocator, because the full path frees them.
HRESULT CMorvaneController::GetFCPortProperties(SHORT sPortNumber, VDS_PORT_PROP* pPortProp, BOOL bUpdateOnly) {
    const char* name = "CMorvaneController::GetFCPortProperties";
    TraceEnter(name);
    logInfoMsg(g_hLog, "\tport id = %d, bUpdateOnly = %d", sPortNumber, bUpdateOnly);
    HRESULT hr = S_OK;
    CMorvaneSubSystem* sub = m_pSubSystem.load();
    // A subsystem that discovery let go has no address any more: there is nothing to ask.
    if (pPortProp == nullptr || sub == nullptr || sub->AddressWord1() == 0) {
        hr = pPortProp == nullptr ? E_POINTER : E_UNEXPECTED;
        TraceExit(name, hr);
        return hr;
    }
    BYTE request[rec::PortRequest::kSize] = {};
    // The number is narrowed to one byte; the callers in this file pass only 0 or 1.
    rec::PortRequest::SetPortNumber(request, static_cast<uint8_t>(sPortNumber));
    rec::PortRequest::SetInfo(request, 1);
    BYTE reply[FC_PORT_INFO_BUFFER_SIZE] = {};
    // Every controller of the subsystem reads the same port records: once per pass.
    CPassReads* pass = CPassReads::Of(sub);
    // A reply found in the pass leaves this at 0 and skips the query.
    DWORD status = 0;
    if (pass == nullptr || !pass->SmallReply(CPassReads::Small::PortInfo, sPortNumber, reply, sizeof reply)) {
        status = r7_FCGetPortInformation(sub->AddressWord0(), sub->AddressWord1(), sub->AddressWord2(), request,
                                         reply, sizeof reply);
        // Only good replies are kept, so after a failure the next controller asks the library
        // again.
        if (status == 0 && pass != nullptr)
            pass->KeepSmallReply(CPassReads::Small::PortInfo, sPortNumber, reply, sizeof reply);
    }
    // Leaves before the record is touched: after a failed read it still has its previous status,
    // id and names.
    if (status != 0) {
        logErrMsg(g_hLog, status, "\tr7_FCGetPortInfo() failed");
        hr = StatusToHResult(status, E_FAIL);
        TraceExit(name, hr);
        return hr;
    }
    BYTE state = rec::FcPortInfo::PortState(reply);
    VDS_PORT_STATUS portStatus = MapPortState(state);
    pPortProp->status = portStatus;

    const BYTE* wwn = rec::FcPortInfo::PortWwn(reply);
    // Sixteen hex digits and the terminator. The bytes are printed from last to first: 01 02 03 04
    // 05 06 07 08 in the reply becomes "0807060504030201".
    char wwnText[17];
    std::snprintf(wwnText, sizeof wwnText, "%02x%02x%02x%02x%02x%02x%02x%02x", wwn[7], wwn[6], wwn[5], wwn[4], wwn[3],
                  wwn[2], wwn[1], wwn[0]);
    // The name is zero-terminated in the reply; a reply that fills the field is cut at its end.
    char symbolic[PORT_SYMBOLIC_NAME_WIDTH + 1];
    std::memcpy(symbolic, rec::FcPortInfo::SymbolicName(reply), PORT_SYMBOLIC_NAME_WIDTH);
    symbolic[PORT_SYMBOLIC_NAME_WIDTH] = 0;
    logInfoMsg(g_hLog, "\tport state = %d, vds port status = %d\n\tsymbolic name = %s\n\tWWN = %s", state,
               portStatus, symbolic, wwnText);

    if (!bUpdateOnly) {
        // A new id is made only on this path. Doing so on a refresh would change the identity of a
        // port that callers already know.
        hr = CoCreateGuid(&pPortProp->id);
        if (SUCCEEDED(hr)) {
            if (pPortProp->pwszFriendlyName) CoTaskMemFree(pPortProp->pwszFriendlyName);
            if (pPortProp->pwszIdentification) CoTaskMemFree(pPortProp->pwszIdentification);
            // Cleared before the conversions, so that a failure cannot leave pointers to freed
            // strings in the record.
            pPortProp->pwszFriendlyName = nullptr;
            pPortProp->pwszIdentification = nullptr;
            hr = CStringToWCString(&pPortProp->pwszFriendlyName, symbolic, PORT_TEXT_MAX);
            if (SUCCEEDED(hr)) {
                hr = CStringToWCString(&pPortProp->pwszIdentification, wwnText, PORT_TEXT_MAX);
                // The names are kept as a pair: without the second the first is dropped as well.
                if (FAILED(hr)) {
                    CoTaskMemFree(pPortProp->pwszFriendlyName);
                    pPortProp->pwszFriendlyName = nullptr;
                }
            }
        }
    }
    TraceExit(name, hr);
    return hr;
}

// Clears the records without freeing their strings, so these must be gone already; Initialize sees
// to that by calling Dispose before Update. The first failing port ends the loop, and Initialize
// then disposes of what the earlier port was given.
HRESULT CMorvaneController::_InitPortProperties() {
    const char* name = "CMorvaneController::_InitPortProperties";
    TraceEnter(name);
    std::memset(m_PortProp, 0, sizeof m_PortProp);
    HRESULT hr = S_OK;
    // The port count comes from the properties, and the second test keeps the index inside
    // m_PortProp whatever that count says.
    for (SHORT n = 0; n < m_prop.sNumberOfPorts && n < static_cast<SHORT>(CTRL_PORT_COUNT) && SUCCEEDED(hr); ++n)
        hr = GetFCPortProperties(n, &m_PortProp[n], FALSE);
    TraceExit(name, hr);
    return hr;
}

// Keeps ids and names and renews each status. If a port fails, the ports after it are not asked
// and keep their earlier status.
HRESULT CMorvaneController::_RefreshPortProperties() {
    const char* name = "CMorvaneController::_RefreshPortProperties";
    TraceEnter(name);
    HRESULT hr = S_OK;
    for (SHORT n = 0; n < m_prop.sNumberOfPorts && n < static_cast<SHORT>(CTRL_PORT_COUNT) && SUCCEEDED(hr); ++n)
        hr = GetFCPortProperties(n, &m_PortProp[n], TRUE);
    TraceExit(name, hr);
    return hr;
}

HRESULT CMorvaneController::_FiniPortProperties() {
    const char* name = "CMorvaneController::_FiniPortProperties";
    TraceEnter(name);
    // Every record is cleared, so strings can only be in the records that were filled.
    for (unsigned n = 0; n < CTRL_PORT_COUNT; ++n) {
        if (m_PortProp[n].pwszFriendlyName) CoTaskMemFree(m_PortProp[n].pwszFriendlyName);
        if (m_PortProp[n].pwszIdentification) CoTaskMemFree(m_PortProp[n].pwszIdentification);
    }
    // Clears the freed pointers, so a second call finds nothing to free.
    std::memset(m_PortProp, 0, sizeof m_PortProp);
    TraceExit(name, S_OK);
    return S_OK;
}

// Each call renews the stored status, from the library or from a reply kept in the pass, and then
// returns a copy with strings of its own. If the port cannot be read, the call fails and does not
// fall back on the stored status.
STDMETHODIMP CMorvaneController::GetPortProperties(SHORT sPortNumber, VDS_PORT_PROP* pPortProp) {
    const char* name = "CMorvaneController::GetPortProperties";
    TraceEnter(name);
    HRESULT hr = S_OK;
    if (pPortProp == nullptr) {
        hr = E_POINTER;
    } else if (sPortNumber < 0 || sPortNumber >= static_cast<SHORT>(CTRL_PORT_COUNT)) {
        // Every controller has two ports; the record says so once it is filled (under the lock).
        hr = E_INVALIDARG;
    } else {
        CMorvaneProvider* provider = nullptr;
        hr = _LockProvider(&provider);
        // Checked only under the lock, since Update sets the count. This branch has to unlock by
        // itself because it bypasses the common Unlock below.
        if (SUCCEEDED(hr) && sPortNumber >= m_prop.sNumberOfPorts) {
            provider->Unlock();
            hr = E_INVALIDARG;
        } else if (SUCCEEDED(hr)) {
            // A reference, so the status read now also stays in the controller's own record.
            VDS_PORT_PROP& stored = m_PortProp[sPortNumber];
            hr = GetFCPortProperties(sPortNumber, &stored, TRUE);
            if (SUCCEEDED(hr)) {
                *pPortProp = stored;
                // The copied pointers still belong to the stored record; they are cleared before
                // cloning so the caller can never free the controller's strings.
                pPortProp->pwszFriendlyName = nullptr;
                pPortProp->pwszIdentification = nullptr;
                if (stored.pwszFriendlyName) hr = CloneString(&pPortProp->pwszFriendlyName, stored.pwszFriendlyName);
                if (SUCCEEDED(hr) && stored.pwszIdentification) {
                    hr = CloneString(&pPortProp->pwszIdentification, stored.pwszIdentification);
                    if (FAILED(hr)) {
                        CoTaskMemFree(pPortProp->pwszFriendlyName);
                        pPortProp->pwszFriendlyName = nullptr;
                    }
                }
            }
            provider->Unlock();
        }
    }
    TraceExit(name, hr);
    return hr;
}
