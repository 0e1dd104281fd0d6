// mvwalk: the disk service's whole life with one provider module, once, in one process: the
// module's configuration file with a full trace, the simulated array from a scenario, the
// registration through the module's registrar with the service up, COM's in-process creation
// and OnLoad, every object kind listed and detailed, a LUN created, masked to one initiator and
// then another, extended by a migration and deleted, OnUnload, DllCanUnloadNow, the
// unregistration and the unloading. Every step is checked; the exit status is 0 only when all
// passed.
//
// The same source builds against the service's own COM and registry wherever they are, so it
// uses the standard library, the Win32 names and the simulator's hooks and nothing else. Its
// commands and their order are fixed, so that two runs over the same scenario leave the same
// provider trace once normalise-trace has taken out what differs from run to run.
#include <host/service.h>
#include <session.h>

#include <comrt/paths.h>
#include <comrt/win.h>
#include <mvsim/mvsim.h>
#include <vds/vds.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kConfigFile[] = "c:\\mvvds10_fc.conf";
const char kDefaultLog[] = "c:\\mvwalk\\trace.log";
// Every severity, byte dumps included.
const int kTraceLevel = 3;

// The extension's worker reads the migration's progress once per interval (a test hook of the
// module). The clock is pushed on every few milliseconds while the extension runs, so the first
// read always finds the migration over, and the trace holds one read however the threads are
// scheduled: the interval only has to leave the pusher time for one step.
char kPollSetting[] = "MV_EXTEND_POLL_MS=250";
// Array time per push: a migration at 0.2 percent per second of array time or faster is over
// after one.
const int64_t kClockStepMs = 10 * 60 * 1000;

struct Args {
    std::string module;
    std::string db;
    std::string scenario;  // empty: the simulator's built-in array
    std::string log = kDefaultLog;
    bool verbose = false;
};

const char kUsage[] =
    "usage: mvwalk --module PATH [--db FILE] [--scenario FILE.json] [--log c:\\DIR\\FILE] [--verbose]\n"
    "  --module    the provider module to register, load, drive and unregister\n"
    "  --db        the simulated array's database (default: $MVSIM_DB, else the prefix's)\n"
    "  --scenario  the array to load into it (default: the simulator's built-in one)\n"
    "  --log       the provider's trace log, drive-letter form (default c:\\mvwalk\\trace.log)\n"
    "  --verbose   print every command and its output\n";

bool ParseArgs(int argc, char** argv, Args* a) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--module") ok = value(&a->module);
        else if (arg == "--db") ok = value(&a->db);
        else if (arg == "--scenario") ok = value(&a->scenario);
        else if (arg == "--log") ok = value(&a->log);
        else if (arg == "--verbose") a->verbose = true;
        else ok = false;
        if (!ok) {
            std::cerr << "mvwalk: bad argument " << arg << "\n";
            return false;
        }
    }
    if (a->module.empty() || a->log.empty()) {
        std::cerr << "mvwalk: --module is required\n";
        return false;
    }
    return true;
}

std::string Hex(HRESULT hr) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(hr)));
    return buf;
}

std::string GuidText(const GUID& g) {
    OLECHAR text[40] = {};
    if (StringFromGUID2(g, text, 40) == 0) return {};
    return comrt::Narrow(text);
}

// A REG_SZ value of an open key; false when there is none.
bool ReadString(HKEY key, const char* name, std::string* out) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return false;
    std::string buf(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
        return false;
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    *out = buf;
    return true;
}

// Pushes the array's clock on while a long operation waits for it.
class ClockPusher {
public:
    void Start() {
        stop_ = false;
        thread_ = std::thread([this] {
            while (!stop_) {
                const uint32_t st = mvsim_advance_clock(kClockStepMs);
                if (st != 0) {
                    failure_ = st;
                    return;
                }
                ++steps_;
                Sleep(2);
            }
        });
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ~ClockPusher() { Stop(); }
    long Steps() const { return steps_; }
    uint32_t Failure() const { return failure_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<long> steps_{0};
    std::atomic<uint32_t> failure_{0};
};

// One command of the script: what must appear in its output (empty: nothing in particular) and
// what must not.
struct Command {
    const char* line;
    const char* expect;
    const char* reject;
    bool pushClock;
};

// Drives 6 and 7 (146 GB) and 8 (300 GB) are free in the default array; the initiators are
// logged in on its ports 0 and 1.
const Command kScript[] = {
    {"list providers", "Morvane", "", false},
    {"select provider 0", "", "", false},
    {"detail provider", "Hardware", "", false},
    {"list subsystems", "Subsystem 0", "", false},
    {"select subsystem 0", "", "", false},
    {"detail subsystem", "", "", false},
    {"list controllers", "Ctlr 0", "", false},
    {"select controller 0", "", "", false},
    {"detail controller", "", "", false},
    {"list ports", "Port 0", "", false},
    {"select port 0", "", "", false},
    {"detail port", "", "", false},
    {"select port 1", "", "", false},
    {"detail port", "", "", false},
    {"list drives", "Drive 13", "", false},
    {"select drive 0", "", "", false},
    {"detail drive", "", "", false},
    {"select drive 13", "", "", false},
    {"detail drive", "", "", false},
    {"list luns", "LUN 2", "LUN 3", false},
    {"select lun 0", "", "", false},
    {"detail lun verbose", "Plex 0", "", false},
    {"select lun 2", "", "", false},
    {"detail lun verbose", "Plex 0", "", false},
    {"query maxsize raid drives=6,7,8", "", "", false},
    {"create lun raid size=2GB drives=6,7,8 unmask=2100001B32A1B2C3", "vdsraid created LUN 3", "", false},
    {"detail lun verbose", "2100001B32A1B2C3", "", false},
    {"unmask lun wwn=2100001B32A1B2C4", "", "", false},
    {"detail lun", "2100001B32A1B2C4", "2100001B32A1B2C3", false},
    {"unmask lun wwn=2100001B32D4E5F6", "", "", false},
    {"detail lun", "2100001B32D4E5F6", "2100001B32A1B2C4", false},
    {"query maxextend", "", "", false},
    {"extend lun size=1GB", "vdsraid extended LUN 3: 3.00 GB", "", true},
    {"detail lun verbose", "3.00 GB", "", false},
    {"select drive 6", "", "", false},
    {"detail drive", "", "", false},
    {"select lun 3", "", "", false},
    {"delete lun", "vdsraid deleted LUN 3", "", false},
    {"list luns", "LUN 2", "LUN 3", false},
    {"list drives", "Drive 6", "", false},
};

// What the provider must have written to its trace in a walk like this.
const char* const kTraceMarks[] = {
    "DllMain(), DLL_PROCESS_ATTACH",
    "DllRegisterServer()",
    "CMorvaneProvider::OnLoad(",
    "CMorvaneSubSystem::CreateLun()",
    "CMorvaneLun::SetMask()",
    "CMorvaneLun::Extend()",
    "StartExtendLun() thread quit with result 0x00000000",
    "CMorvaneLun::Delete()",
    "CMorvaneProvider::OnUnload(",
    "DllCanUnloadNow()",
    "DllUnregisterServer()",
    "DllMain(), DLL_PROCESS_DETACH",
};

class Walk {
public:
    explicit Walk(Args a) : args_(std::move(a)) {}
    ~Walk() { TearDown(); }

    int Run() {
        const bool ok = Configure() && Simulator() && Load() && Script() && Unload() && Trace();
        TearDown();
        if (!ok) return 1;
        std::cout << "mvwalk: ok\n";
        return 0;
    }

private:
    bool Fail(const std::string& what) {
        std::cerr << "mvwalk: FAILED: " << what << "\n";
        return false;
    }
    static void Step(const std::string& text) { std::cout << "mvwalk: " << text << "\n" << std::flush; }

    // 1. The module reads c:\mvvds10_fc.conf while it attaches: a full trace into a fresh file.
    // The machine's own configuration, if it has one, is put back at the end.
    bool Configure() {
        const std::string conf = comrt::MapPath(kConfigFile, true);
        logFile_ = comrt::MapPath(args_.log, true);
        if (conf.empty() || logFile_.empty()) return Fail("cannot map " + std::string(kConfigFile) + " or " + args_.log);
        if (std::ifstream old(conf, std::ios::binary); old) {
            std::stringstream ss;
            ss << old.rdbuf();
            savedConfig_ = ss.str();
            hadConfig_ = true;
        }
        configFile_ = conf;
        std::error_code ec;
        const std::filesystem::path logParent = std::filesystem::path(logFile_).parent_path();
        if (!logParent.empty()) std::filesystem::create_directories(logParent, ec);
        std::filesystem::remove(logFile_, ec);
        if (ec) return Fail("cannot delete the old trace log " + logFile_ + ": " + ec.message());
        std::filesystem::remove(logFile_ + ".old", ec);
        std::ofstream f(conf, std::ios::binary | std::ios::trunc);
        f << "TraceLevel=" << kTraceLevel << "\n"
          << "LogFileSize=0\n"
          << "LogFilePath=" << args_.log << "\n";
        f.close();
        if (!f) return Fail("cannot write " + conf);
        // putenv is the C runtime's on every platform this builds for; the module reads the
        // same environment.
        if (std::getenv("MV_EXTEND_POLL_MS") == nullptr) putenv(kPollSetting);
        Step("1 configuration: " + std::string(kConfigFile) + " asks for trace level " + std::to_string(kTraceLevel) +
             " into " + args_.log);
        return true;
    }

    // 2. The simulated array.
    bool Simulator() {
        uint32_t st = mvsim_use_db(args_.db.empty() ? nullptr : args_.db.c_str());
        if (st != 0) return Fail("mvsim_use_db: " + std::string(mvsim_last_error()));
        st = args_.scenario.empty() ? mvsim_load_scenario(nullptr) : mvsim_load_scenario_file(args_.scenario.c_str());
        if (st != 0) return Fail("loading the scenario: " + std::string(mvsim_last_error()));
        Step("2 array: " + (args_.scenario.empty() ? std::string("the built-in scenario") : args_.scenario) +
             " loaded" + (args_.db.empty() ? std::string() : " into " + args_.db));
        return true;
    }

    // 3. The service, the module's registration, and the provider loaded through COM.
    bool Load() {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) return Fail("CoInitializeEx: " + Hex(hr));
        comInitialized_ = true;
        hr = service_.Start(false);
        if (FAILED(hr)) return Fail("starting the service: " + Hex(hr));
        // Our own reference keeps the module in the process from here to the end, so that its
        // DllCanUnloadNow can be asked once the service has let it go.
        module_ = LoadLibraryA(args_.module.c_str());
        if (module_ == nullptr)
            return Fail("LoadLibraryA(" + args_.module + "): error " +
                        std::to_string(static_cast<unsigned long>(GetLastError())));
        hr = service_.RegisterModule(args_.module);
        if (FAILED(hr)) return Fail("registering " + args_.module + ": " + Hex(hr));
        if (!service_.Failures().empty()) {
            const vdshost::ProviderFailure& f = service_.Failures().front();
            return Fail("provider " + comrt::Narrow(f.reg.name) + " failed at " + f.step + ": " + Hex(f.hr));
        }
        if (service_.Providers().size() != 1)
            return Fail("expected one provider, the service loaded " + std::to_string(service_.Providers().size()));
        clsid_ = service_.Providers()[0].reg.clsid;

        const std::string key = "CLSID\\" + GuidText(clsid_) + "\\InprocServer32";
        HKEY h = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
            return Fail("HKEY_CLASSES_ROOT\\" + key + " is missing");
        std::string server, threading;
        const bool haveServer = ReadString(h, nullptr, &server);
        const bool haveThreading = ReadString(h, "ThreadingModel", &threading);
        RegCloseKey(h);
        std::error_code ec;
        if (!haveServer || !std::filesystem::equivalent(server, args_.module, ec))
            return Fail("HKEY_CLASSES_ROOT\\" + key + " names \"" + server + "\", not " + args_.module);
        if (!haveThreading || threading != "Free")
            return Fail("HKEY_CLASSES_ROOT\\" + key + " ThreadingModel is \"" + threading + "\", not \"Free\"");
        Step("3 provider " + comrt::Narrow(service_.Providers()[0].reg.name) + " registered as " + GuidText(clsid_) +
             " (InprocServer32, ThreadingModel Free) and loaded");
        return true;
    }

    // 4. The administrator's commands.
    bool Script() {
        vdsraid::Options opt;
        opt.progress = false;
        opt.quietWait = true;
        int count = 0;
        std::ostringstream out, err;
        vdsraid::Session session(service_, opt, out, err);
        for (const Command& c : kScript) {
            out.str("");
            err.str("");
            bool exitRequested = false;
            ClockPusher pusher;
            if (c.pushClock) pusher.Start();
            const int status = session.RunLine(c.line, &exitRequested);
            pusher.Stop();
            const std::string text = out.str();
            if (args_.verbose) std::cout << "> " << c.line << "\n" << text << err.str();
            if (status != 0) {
                std::cerr << "mvwalk: command failed (status " << status << "): " << c.line << "\n" << err.str();
                return false;
            }
            if (*c.expect && text.find(c.expect) == std::string::npos)
                return Fail("\"" + std::string(c.line) + "\" does not say \"" + c.expect + "\":\n" + text);
            if (*c.reject && text.find(c.reject) != std::string::npos)
                return Fail("\"" + std::string(c.line) + "\" says \"" + c.reject + "\":\n" + text);
            if (c.pushClock && (pusher.Failure() != 0 || pusher.Steps() == 0))
                return Fail("the array's clock could not be pushed on: " + std::string(mvsim_status_text(pusher.Failure())));
            ++count;
        }
        Step("4 commands: " + std::to_string(count) +
             " run (every object kind listed and detailed; a LUN created, masked twice, extended, deleted)");
        return true;
    }

    // 5. The service goes, the module agrees to be unloaded, the registration goes.
    bool Unload() {
        service_.Stop();
        if (!service_.ModulesLeftLoaded().empty())
            return Fail("the service left " + service_.ModulesLeftLoaded().front() + " loaded");
        using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
        auto canUnload = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
        if (canUnload == nullptr) return Fail("the module exports no DllCanUnloadNow");
        HRESULT hr = canUnload();
        if (hr != S_OK) return Fail("DllCanUnloadNow answers " + Hex(hr) + " after the service stopped");

        hr = service_.Start(false);
        if (FAILED(hr)) return Fail("starting the service again: " + Hex(hr));
        hr = service_.UnregisterModule(args_.module);
        if (FAILED(hr)) return Fail("unregistering " + args_.module + ": " + Hex(hr));
        if (!service_.Providers().empty()) return Fail("a provider is still loaded after the unregistration");
        service_.Stop();
        const std::string key = "CLSID\\" + GuidText(clsid_);
        HKEY h = nullptr;
        const LSTATUS st = RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &h);
        if (st == ERROR_SUCCESS) {
            RegCloseKey(h);
            return Fail("HKEY_CLASSES_ROOT\\" + key + " is still there after the unregistration");
        }
        std::vector<vdshost::RegisteredProvider> regs;
        if (FAILED(vdshost::ReadProviders(&regs)) || !regs.empty()) return Fail("the provider is still registered with the service");

        if (!FreeLibrary(module_)) return Fail("FreeLibrary failed");
        module_ = nullptr;
        CoUninitialize();
        comInitialized_ = false;
        Step("5 service stopped, DllCanUnloadNow S_OK, " + key + " unregistered, module freed");
        return true;
    }

    // 6. The trace the provider wrote.
    bool Trace() {
        std::ifstream f(logFile_, std::ios::binary);
        if (!f) return Fail("no trace log at " + logFile_);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string text = ss.str();
        for (const char* mark : kTraceMarks)
            if (text.find(mark) == std::string::npos) return Fail("the trace log " + logFile_ + " has no \"" + mark + "\"");
        long lines = 0;
        for (char ch : text) lines += ch == '\n';
        Step("6 trace log " + args_.log + ": " + std::to_string(lines) + " lines");
        return true;
    }

    void TearDown() {
        service_.Stop();
        if (module_ != nullptr) FreeLibrary(module_);
        module_ = nullptr;
        if (comInitialized_) CoUninitialize();
        comInitialized_ = false;
        if (!configFile_.empty()) {
            std::error_code ec;
            if (hadConfig_)
                std::ofstream(configFile_, std::ios::binary | std::ios::trunc) << savedConfig_;
            else
                std::filesystem::remove(configFile_, ec);
            configFile_.clear();
        }
    }

    Args args_;
    std::string logFile_;
    std::string configFile_;  // ours while the walk runs
    std::string savedConfig_;
    bool hadConfig_ = false;
    vdshost::Service service_;
    HMODULE module_ = nullptr;
    bool comInitialized_ = false;
    CLSID clsid_{};
};

}  // namespace

int main(int argc, char** argv) {
    Args args;
    if (!ParseArgs(argc, argv, &args)) {
        std::cerr << kUsage;
        return 2;
    }
    return Walk(std::move(args)).Run();
}
