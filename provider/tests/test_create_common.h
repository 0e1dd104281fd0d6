// Shared by the sizing and creation tests: scenarios of free drives and disk arrays, the space
// the simulated array offers on a drive, the library's call journal as JSON, and the end of an
// asynchronous creation.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tree_fixture.h"

namespace createtest {

using namespace treetest;
using json = nlohmann::json;

constexpr unsigned long long kGB = 1000ull * 1000 * 1000;
constexpr unsigned long long kMiB = 1024ull * 1024;
constexpr unsigned long long kSector = 512;

// Bytes a drive of `bytes` offers to new logical drives: whole MiB less the reserved MiB.
inline unsigned long long Usable(unsigned long long bytes) { return (bytes / kMiB - 1) * kMiB; }

inline std::string Gb(unsigned gb) { return std::to_string(gb) + "GB"; }

// A subsystem with two controllers, two ports (port 0 with two logged-in initiators), the
// given drives, arrays and extra subsystem keys ("lmm": ..., "spares": ...).
struct Layout {
    std::vector<unsigned> driveGb;   // drive i has id i
    std::vector<std::string> arrays; // JSON objects
    std::string extra;               // ,"key":value pairs appended to the subsystem
};

inline constexpr const char* kInitiatorA = "2100001B32A1B2C3";
inline constexpr const char* kInitiatorB = "2100001B32A1B2C4";

inline std::string LayoutScenario(const Layout& l) {
    SubsystemPlan s;
    s.controllers = {ControllerJson(0, "5000000000000010"), ControllerJson(1, "5000000000000011")};
    s.ports = {std::string("{\"number\":0,\"wwn\":\"2100000000000010\",\"loggedIn\":[\"") + kInitiatorA + "\",\"" +
                   kInitiatorB + "\"]}",
               PortJson(1, "2100000000000011")};
    for (size_t i = 0; i < l.driveGb.size(); ++i)
        s.drives.push_back(DriveJson(static_cast<int>(i), static_cast<int>(i / 15), static_cast<int>(i % 15),
                                     "SER" + std::to_string(i), Gb(l.driveGb[i])));
    s.arrays = l.arrays;
    std::string text = s.Json();
    if (!l.extra.empty()) text.insert(text.size() - 1, l.extra);
    return "{\"subsystems\":[" + text + "]}";
}

inline VDS_HINTS NoHints() {
    VDS_HINTS h{};
    return h;
}

// Every journal line of `call`, parsed.
inline std::vector<json> JournalOf(const std::string& journal, const std::string& call) {
    std::vector<json> out;
    std::istringstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("call", "") == call) out.push_back(j);
    }
    return out;
}

// Calls in journal order.
inline std::vector<std::string> JournalCalls(const std::string& journal) {
    std::vector<std::string> out;
    std::istringstream in(journal);
    std::string line;
    while (std::getline(in, line)) {
        json j = json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(j.value("call", ""));
    }
    return out;
}

// The end of a creation: Wait's answer, its status and its LUN. The caller's reference on the
// async object is given back only once the worker has given back its own, so that the object
// (and with it the module) is never left to the worker thread.
struct Outcome {
    HRESULT wait = E_FAIL;
    HRESULT status = E_FAIL;
    ULONG percent = 0;
    HRESULT queried = E_FAIL;
    CComPtr<IVdsLun> lun;
};

inline Outcome Finish(IVdsAsync* async) {
    Outcome o;
    VDS_ASYNC_OUTPUT out{};
    o.wait = async->Wait(&o.status, &out);
    if (o.wait == S_OK && out.cl.pLunUnk != nullptr) {
        EXPECT_EQ(VDS_ASYNCOUT_CREATELUN, out.type);
        out.cl.pLunUnk->QueryInterface(IID_IVdsLun, reinterpret_cast<void**>(&o.lun));
        out.cl.pLunUnk->Release();
    }
    EXPECT_EQ(S_OK, async->QueryStatus(&o.queried, &o.percent));
    EXPECT_TRUE(WaitForWorkerToLeave(async)) << "the worker kept its reference on the async object";
    async->Release();
    return o;
}

inline IVdsSubSystem* First(std::vector<CComPtr<IVdsSubSystem>>& subs) {
    return subs.empty() ? nullptr : subs[0].p;
}

}  // namespace createtest
