// A machine folder of its own for a test that runs the service and the real provider in its own
// process: the prefix and the array database in a new folder, no scenario or journal from the
// caller's environment; the teardown gives back what the provider left (on Windows, where the
// machine is the system itself, its registration too).
#pragma once

#include <host/service.h>

#include <gtest/gtest.h>

#include "../../provider/tests/machine.h"
#include "built.h"

#include <filesystem>
#include <string>
#include <vector>

class InProcessMachineTest : public ::testing::Test {
protected:
    // `name` names the folder; `others` are prefixes beside it (other hosts) whose c:\ also goes.
    explicit InProcessMachineTest(std::string name, std::vector<std::string> others = {})
        : name_(std::move(name)), others_(std::move(others)) {}

    void SetUp() override {
        dir_ = mvtest::MakeTempDir(name_.c_str());
        for (const auto& o : others_) std::filesystem::create_directories(dir_ + "/" + o);
        mvtest::SetEnv("VDS_PREFIX", dir_);
        mvtest::SetEnv("MVSIM_DB", dir_ + "/array.db");
        mvtest::UnsetEnv("MVSIM_SCENARIO");
        mvtest::UnsetEnv("MVSIM_JOURNAL");
    }
    void TearDown() override {
#ifdef _WIN32
        vdshost::Service service;
        if (service.Start(false) == S_OK) service.UnregisterModule(subprocess::Built(PROVIDER_MODULE));
        service.Stop();
#endif
        mvtest::ClearDriveC(dir_);
        for (const auto& o : others_) mvtest::ClearDriveC(dir_ + "/" + o);
        std::filesystem::remove_all(dir_);
    }

    std::string dir_;

private:
    std::string name_;
    std::vector<std::string> others_;
};
