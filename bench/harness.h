// What every benchmark stands on: a machine of its own (a temporary prefix with the array database
// and the configuration file), the provider module loaded as the disk service loads it, the
// library's call journal used to count and replay library calls.
#pragma once

#include <comrt/atl.h>
#include <comrt/win.h>
#include <vds/vds.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The process's prefix (mkdtemp), made on first use and removed at exit.
class Machine {
public:
    static Machine& Get();
    const std::string& Dir() const { return m_dir; }
    // Writes c:\mvvds10_fc.conf; takes effect at the module's next load.
    void WriteConfig(int traceLevel);
    // Replaces the array with the scenario unless it already holds it (by key). Throws on refusal.
    void UseScenario(const std::string& key, const std::string& json);
    // Forgets which scenario the array holds (after a benchmark changed it).
    void Dirty() { m_scenarioKey.clear(); }
    std::string TracePath() const { return m_dir + "/drive_c/mvvds10_fc.log"; }
    void Cleanup();

private:
    Machine();
    std::string m_dir;
    std::string m_scenarioKey;
};

// The provider module, loaded: LoadLibrary, DllGetClassObject, CreateInstance, OnLoad.
class Provider {
public:
    Provider() = default;
    ~Provider() { Unload(); }
    Provider(const Provider&) = delete;
    Provider& operator=(const Provider&) = delete;

    HRESULT Load();
    // OnUnload, releases, FreeLibrary once DllCanUnloadNow says S_OK.
    void Unload();
    bool Loaded() const { return m_module != nullptr; }

    IVdsHwProvider* Hw() const { return m_hw; }
    std::vector<CComPtr<IVdsSubSystem>> SubSystems() const;

private:
    HMODULE m_module = nullptr;
    IVdsProvider* m_provider = nullptr;
    IVdsHwProvider* m_hw = nullptr;
    IVdsProviderPrivate* m_private = nullptr;
    IUnknown* m_callback = nullptr;
};

// One loaded provider kept across benchmarks on the same scenario and trace level.
Provider& Session(const std::string& key, const std::string& json, int traceLevel);
void DropSession();

std::vector<CComPtr<IUnknown>> Drain(IEnumVdsObject* e);
template <class T>
std::vector<CComPtr<T>> As(const std::vector<CComPtr<IUnknown>>& objs, REFIID iid) {
    std::vector<CComPtr<T>> out;
    for (auto& u : objs) {
        CComPtr<T> t;
        if (u && SUCCEEDED(u->QueryInterface(iid, reinterpret_cast<void**>(&t)))) out.push_back(t);
    }
    return out;
}

// One journal line of the library.
struct LibraryCall {
    std::string name;
    uint32_t address[3] = {0, 0, 0};
    std::string args;  // JSON text
    uint32_t status = 0;
};

// Records the library calls made while it lives (MVSIM_JOURNAL points at a file of the prefix).
class JournalScope {
public:
    JournalScope();
    ~JournalScope();
    std::vector<LibraryCall> Calls();

private:
    std::string m_path;
    bool m_done = false;
};

// Calls per name.
std::map<std::string, int> Histogram(const std::vector<LibraryCall>& calls);

// The calls of a journal, prepared to be made again directly against the library with the same
// requests and reply buffer sizes: the queries, and the changes of LUN creation, deletion and
// masking (logical drives, LMM entries, the library lock). Other changes are not replayed (they
// are counted). A replayed sequence of changes must leave the array as it found it (a LUN made
// and deleted, an initiator granted and taken back) to be run again.
class Replay {
public:
    explicit Replay(const std::vector<LibraryCall>& calls);
    // Makes every prepared call once; returns the number of calls whose status differs from the
    // journal's.
    int Run();
    size_t Replayed() const { return m_ops.size(); }
    size_t Skipped() const { return m_skipped; }

private:
    enum class Op {
        Initialize, Finalize, Discover, Scan, Count, SubsystemInfo, CtrlInfo, PhyDrvInfo, PhyDrvSettings, LogDrvInfo,
        DiskArrayConfig, LmmTable, CtrlSettings, PortInfo, PortLogins, MigrationProgress,
        AddLmmEntry, SetLmmEntry, DelLmmEntry, AddLogDrv, DelLogDrv, DelDiskArray, Lock, Unlock
    };
    struct Prepared {
        Op op;
        uint32_t a[3];
        uint8_t request[16];
        uint32_t size;
        uint32_t expect;
        std::vector<uint8_t> block;  // the parameter block of a change
    };
    bool PrepareChange(Prepared& p, const std::string& argsJson);
    std::vector<Prepared> m_ops;
    std::vector<uint8_t> m_buffer;
    size_t m_skipped = 0;
};

std::string WideToUtf8(const wchar_t* w);

}  // namespace bench
