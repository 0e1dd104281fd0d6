// A fresh array per test: a temporary prefix with its own database and
// journal, loaded from a scenario, with the library initialised over it.
#pragma once

#include <arraylib/r7api.h>
#include <arraylib/records.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "mvsim/mvsim.h"

namespace al = arraylib;

// Gives each test a private simulated array and short helpers to query and change it through the
// r7 calls. SetUp runs start, which makes a temporary directory, points the environment at it,
// loads a scenario and initialises the library; reload swaps the scenario within the same
// directory. Query helpers build a one-record request and return the raw reply buffer, while
// change helpers return the library's status for the test to judge. TearDown finalises the library
// before it deletes the files under it.
class ArrayTest : public ::testing::Test {
public:
    void SetUp() override { start(nullptr); }
    void TearDown() override {
        r7_finalize();
        std::error_code ec;
        // The overload with an error code does not throw, so a failed removal cannot break the
        // teardown.
        std::filesystem::remove_all(dir, ec);
    }

    void start(const char* scenario) {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mvsimXXXXXX";
        dir = mkdtemp(tmpl);
        db = dir + "/array.db";
        journalPath = dir + "/journal.jsonl";
        setenv("VDS_PREFIX", dir.c_str(), 1);
        setenv("MVSIM_DB", db.c_str(), 1);
        setenv("MVSIM_JOURNAL", journalPath.c_str(), 1);
        // A scenario variable inherited from the shell must not decide what the tests load.
        unsetenv("MVSIM_SCENARIO");
        mvsim_use_db(nullptr);
        // A failed ASSERT returns from start at once, so init never runs over an array that did
        // not load.
        ASSERT_EQ(mvsim_load_scenario(scenario), 0u) << mvsim_last_error();
        init();
    }

    // The library is finalised before the array under it is replaced and initialised again
    // afterwards. Database and journal paths stay the same.
    void reload(const std::string& scenario) {
        r7_finalize();
        ASSERT_EQ(mvsim_load_scenario(scenario.c_str()), 0u) << mvsim_last_error();
        init();
    }

    void init() {
        std::vector<uint8_t> p(al::InitParam::kSize);
        al::InitParam::SetTag(p.data(), al::InitParam::kTag);
        al::InitParam::SetFlag(p.data(), 1);
        ASSERT_EQ(r7_initialize(p.data()), 0u);
    }

    nlohmann::json state() {
        size_t need = 0;
        // Called without a buffer only to learn the size, which counts the closing null. A need of
        // 101 means 100 characters of JSON, hence the resize to need - 1 below.
        mvsim_export(nullptr, 0, &need);
        std::string s(need, '\0');
        EXPECT_EQ(mvsim_export(s.data(), s.size(), &need), 0u);
        s.resize(need - 1);
        return nlohmann::json::parse(s);
    }

    std::vector<nlohmann::json> journal() {
        std::vector<nlohmann::json> v;
        std::ifstream f(journalPath);
        // Each journal line is a JSON document of its own. A journal that cannot be opened gives
        // an empty list, and a malformed line throws.
        for (std::string line; std::getline(f, line);) v.push_back(nlohmann::json::parse(line));
        return v;
    }

    // Replies of the queries the provider makes, one record each.
    std::vector<uint8_t> drive(uint16_t id, uint32_t* st = nullptr) {
        std::vector<uint8_t> req(al::InfoRequest::kSize), buf(al::kPhyDrvInfoReplySize);
        al::InfoRequest::SetFirstId(req.data(), id);
        al::InfoRequest::SetCount(req.data(), 1);
        // With st the caller gets the status and judges it, which lets a test expect a refusal;
        // without it, anything but success is a test failure.
        uint32_t r = r7_getPhyDrvInfo(0, 1, 0, req.data(), buf.data(), static_cast<uint32_t>(buf.size()));
        if (st) *st = r;
        else EXPECT_EQ(r, 0u);
        return buf;
    }
    std::vector<uint8_t> ld(uint16_t id) {
        std::vector<uint8_t> req(al::ListRequest::kSize), buf(al::kLogDrvInfoReplySize);
        al::ListRequest::SetFirstId(req.data(), id);
        al::ListRequest::SetCount(req.data(), 1);
        EXPECT_EQ(r7_getLogDrvInfo(0, 1, 0, req.data(), buf.data(), static_cast<uint32_t>(buf.size())), 0u);
        return buf;
    }
    std::vector<uint8_t> arrayCfg(uint16_t id) {
        // The buffer is allocated with the separate allocation size, while the call is told the
        // reply size. Tests pass that same reply size to the decoder.
        std::vector<uint8_t> req(al::ListRequest::kSize), buf(al::kDiskArrayCfgAllocSize);
        al::ListRequest::SetFirstId(req.data(), id);
        al::ListRequest::SetCount(req.data(), 1);
        EXPECT_EQ(r7_getDiskArrayConfig(0, 1, 0, req.data(), buf.data(), al::kDiskArrayCfgReplySize), 0u);
        return buf;
    }
    std::vector<uint8_t> lmm(uint32_t first = 0, uint32_t count = 8, uint32_t* st = nullptr) {
        std::vector<uint8_t> req(al::ListRequest::kSize), buf(al::kListReplyAllocSize);
        al::ListRequest::SetFirstId(req.data(), first);
        al::ListRequest::SetCount(req.data(), count);
        uint32_t r = r7_getLMMTable(0, 1, 0, req.data(), buf.data(), al::kListReplySize);
        if (st) *st = r;
        else EXPECT_EQ(r, 0u);
        return buf;
    }

    // Sector count 0 asks for the largest LD, through fillLd. The return value is the library's
    // status, unchecked here.
    uint32_t addArray(std::vector<uint16_t> pds, uint8_t raid, uint16_t ldId, uint64_t sectors,
                      uint32_t stripe = 128, uint16_t axles = 0) {
        std::vector<uint8_t> b(al::AddDiskArrayParam::kSize);
        al::AddDiskArrayParam::SetFlag0(b.data(), 1);
        al::AddDiskArrayParam::SetFlag1(b.data(), 1);
        al::AddDiskArrayParam::SetFlag2(b.data(), 1);
        al::AddDiskArrayParam::SetNumPhyDrv(b.data(), static_cast<uint32_t>(pds.size()));
        for (size_t i = 0; i < pds.size(); ++i) al::AddDiskArrayParam::SetPdId(b.data(), i, pds[i]);
        // The parameter block embeds an LD block, so the same fillLd serves arrays and single LDs.
        fillLd(al::AddDiskArrayParam::LogDrv(b.data()), raid, ldId, sectors, stripe, axles);
        return r7_addDiskArray(0, 1, 0, b.data());
    }
    uint32_t addLd(uint16_t array, uint8_t raid, uint16_t ldId, uint64_t sectors) {
        std::vector<uint8_t> b(al::AddLogDrvParam::kSize);
        al::AddLogDrvParam::SetDiskArrayId(b.data(), array);
        // Here the whole buffer is the LD block; fillLd leaves the array id set above alone.
        fillLd(b.data(), raid, ldId, sectors, 128, 0);
        return r7_addLogDrv(0, 1, 0, b.data(), static_cast<uint32_t>(b.size()));
    }
    static void fillLd(uint8_t* l, uint8_t raid, uint16_t ldId, uint64_t sectors, uint32_t stripe, uint16_t axles) {
        namespace P = al::AddLogDrvParam;
        P::SetNumLogDrv(l, 1);
        P::SetInitMode(l, 1);
        P::SetOnline(l, 1);
        // A size of 0 sectors stands for the maximum, so both fields are derived from the same
        // argument and cannot disagree.
        P::SetUseMaxSize(l, sectors == 0 ? 1 : 0);
        P::SetRaidLevel(l, raid);
        P::SetNumAxles(l, axles);
        P::SetLdId(l, ldId);
        P::SetCachePolicy(l, al::CachePolicy::kReadCache | al::CachePolicy::kWriteBack);
        P::SetStripeSize(l, stripe);
        P::SetSize(l, sectors);
    }
    uint32_t delLd(uint16_t id) {
        std::vector<uint8_t> b(al::DelLogDrvParam::kSize);
        al::DelLogDrvParam::SetCount(b.data(), 1);
        al::DelLogDrvParam::SetLdId(b.data(), id);
        return r7_delLogDrv(0, 1, 0, b.data(), 16);
    }
    uint32_t delArray(uint16_t id) {
        std::vector<uint8_t> b(al::DelDiskArrayParam::kSize);
        al::DelDiskArrayParam::SetCount(b.data(), 1);
        al::DelDiskArrayParam::SetDiskArrayId(b.data(), id);
        return r7_delDiskArray(0, 1, 0, b.data(), 8);
    }

    std::string dir, db, journalPath;
};

// A subsystem with no arrays: ten 100 GiB and ten 200 GiB drives, free.
inline std::string free_drives_scenario(double migrationRate = 10, double rebuildRate = 10) {
    nlohmann::json drives = nlohmann::json::array();
    for (int i = 0; i < 20; ++i)
        drives.push_back({{"id", i}, {"serial", "S" + std::to_string(i)}, {"capacity", i < 10 ? "100GiB" : "200GiB"}});
    nlohmann::json sub = {{"wwn", "2000001B4D560001"}, {"buses", 2}, {"drives", drives},
                          {"controllers", {{{"id", 0}, {"wwn", "2000001B4D560010"}}}},
                          {"migrationRate", migrationRate}, {"rebuildRate", rebuildRate}};
    // The braces round sub make a one-element array, which is the form the scenario's subsystems
    // key takes.
    return nlohmann::json{{"subsystems", {sub}}}.dump();
}
