/*
 * Turns numeric states and result codes into the words shown to people. The three word functions
 * are plain switches that answer "Unknown" for a value they don't list, so callers can print the
 * result without a null check. ErrorLine builds on Meaning, and both look the code up in the same
 * table of known results.
 */
#include "report.h"

#include <vds/errors.h>

namespace vdsraid {

const char* StatusWord(int status) {
    switch (status) {
        case 1: return "Online";
        case 2: return "Not Ready";
        case 4: return "Offline";
        case 5: return "Failed";
        case 8: return "Removed";
        case 9: return "Partially Managed";
        default: return "Unknown";
    }
}

const char* HealthWord(int health) {
    switch (health) {
        case VDS_H_HEALTHY: return "Healthy";
        case VDS_H_REBUILDING: return "Rebuilding";
        case VDS_H_STALE: return "Stale";
        case VDS_H_FAILING: return "Failing";
        case VDS_H_FAILING_REDUNDANCY: return "Failing Redundancy";
        case VDS_H_FAILED_REDUNDANCY: return "Failed Redundancy";
        case VDS_H_FAILED_REDUNDANCY_FAILING: return "Failed Redundancy Failing";
        case VDS_H_FAILED: return "Failed";
        case VDS_H_REPLACED: return "Replaced";
        case VDS_H_PENDING_FAILURE: return "Pending Failure";
        case VDS_H_DEGRADED: return "Degraded";
        default: return "Unknown";
    }
}

const char* LunTypeWord(int type) {
    switch (type) {
        case VDS_LT_SIMPLE: return "Simple";
        case VDS_LT_SPAN: return "Span";
        case VDS_LT_STRIPE: return "Stripe";
        case VDS_LT_MIRROR: return "Mirror";
        case VDS_LT_PARITY: return "Parity";
        case VDS_LT_DEFAULT: return "Default";
        case VDS_LT_FAULT_TOLERANT: return "Fault Tolerant";
        case VDS_LT_NON_FAULT_TOLERANT: return "Non Fault Tolerant";
        default: return "Unknown";
    }
}

std::string Meaning(HRESULT hr) {
    // Tested before the table lookup, so this wording wins over the table's own; ErrorLine still
    // takes the name from the table.
    if (hr == VDS_E_NOT_SUPPORTED) return "not supported by this provider";
    const vds::HResultInfo* e = vds::FindHResult(hr);
    return e ? e->meaning : "unknown result code";
}

std::string ErrorLine(const std::string& command, HRESULT hr) {
    const vds::HResultInfo* e = vds::FindHResult(hr);
    // A code without a table entry has no name, so the hex value takes its place and the
    // parentheses go.
    if (!e) return command + ": " + vds::HResultHex(hr) + ": " + Meaning(hr) + ".";
    return command + ": " + e->name + " (" + vds::HResultHex(hr) + "): " + Meaning(hr) + ".";
}

}  // namespace vdsraid
