// The service with the real provider over the simulated array, in this process: after a session
// that has touched every kind of object, stopping the service releases them all, so that the
// provider's DllCanUnloadNow agrees and its module leaves the process. Under the address sanitizer the same run is the leak check.
#include "session.h"

#include <host/service.h>

#include <comrt/win.h>

#include <gtest/gtest.h>

#include "../../provider/tests/machine.h"
#include "built.h"
#include "machine_test.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

namespace {

using subprocess::Built;

bool Loaded(const std::string& path) {
#ifdef _WIN32
    return GetModuleHandleA(path.c_str()) != nullptr;
#else
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
#endif
}

class UnloadTest : public InProcessMachineTest {
protected:
    UnloadTest() : InProcessMachineTest("vdshost-unload") {}
};

TEST_F(UnloadTest, ASessionLeavesNothingBehind) {
    ASSERT_FALSE(Loaded(Built(PROVIDER_MODULE)));
    std::ostringstream out, err;
    {
        vdshost::Service service;
        ASSERT_EQ(service.Start(false), S_OK);
        ASSERT_EQ(service.RegisterModule(Built(PROVIDER_MODULE)), S_OK);
        ASSERT_EQ(service.Providers().size(), 1u);
        EXPECT_TRUE(Loaded(Built(PROVIDER_MODULE)));
        {
            vdsraid::Options options;
            options.json = true;
            options.progress = false;
            vdsraid::Session session(service, options, out, err);
            // Every kind of object, and every change the provider offers, with its worker threads
            // and asynchronous objects. Each line stops at its first failure, so that no command
            // runs on a focus its line did not mean.
            const char* lines[] = {
                "list providers; list subsystems; detail provider; detail subsystem",
                "list controllers; select controller 0; detail controller; list ports; select port 0; detail port",
                "list drives; select drive 0; detail drive; select drive 13; detail drive",
                "list luns; select lun 0; detail lun verbose; select lun 2; detail lun verbose",
                "select drive 7; setflag drive hotspare=true; setflag drive hotspare=false",
                "select drive 0; offline drive; online drive",
                "select lun 1; unmask lun wwn=2100001B32D4E5F6; query maxextend",
                "create lun mirror size=1GB drives=8,9; extend lun size=1GB; detail lun verbose; delete lun",
                "create lun raid size=1GB unmask=*; query maxsize stripe; delete lun",
                "select lun 2; delete lun; list luns",
                "reenumerate drives; refresh provider; reenumerate subsystems; list luns",
            };
            for (const char* line : lines) session.RunLine(line, nullptr);
        }
        service.Stop();
        EXPECT_TRUE(service.ModulesLeftLoaded().empty()) << service.ModulesLeftLoaded().front();
    }
    EXPECT_FALSE(Loaded(Built(PROVIDER_MODULE))) << "the provider module is still loaded";
    // Every command succeeded (a line stops at its first failure), and "Boot" (LUN 2) is gone
    // from the last listing.
    EXPECT_EQ(out.str().find("\"error\""), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("\"friendlyName\":\"Exchange\""), std::string::npos) << out.str();
    EXPECT_EQ(out.str().find("\"friendlyName\":\"Boot\"", out.str().rfind("\"luns\"")), std::string::npos) << out.str();
}

}  // namespace
