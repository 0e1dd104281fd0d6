// What every sweep and stress test needs around the provider loaded as the disk service loads
// it: a walk of the whole object tree, the provider's object registry as its trace shows it,
// and the release of whatever a call handed out.
#pragma once

#include <gtest/gtest.h>

#include <comrt/atl.h>
#include <comrt/testhooks.h>
#include <vds/vds.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tree_fixture.h"

namespace rel {

// The shape of the tree as the provider reports it: every object's id and type, and a
// summary (counts per type and sorted property texts) that two walks can compare.
struct TreeSnapshot {
    HRESULT hr = S_OK;                     // first failure of the walk, S_OK when whole
    std::string where;                     // the method that failed
    std::map<std::string, int> ids;        // GUID text -> VDS object type
    std::vector<std::string> description;  // one line per object, sorted
    std::string Summary() const;
    // The summary without the extents: a change may be made whole on other drives than in a
    // run without a fault (creation tries its candidate drive lists in turn).
    std::string Coarse() const;
};

// Walks subsystems, controllers (and their ports), drives (and their extents), LUNs (their
// plexes, identification data and extents) through the VDS interfaces only.
TreeSnapshot Walk(IVdsHwProvider* hw);

// The object ids registered with the provider, from the trace's AddObject/RemoveObject lines.
std::map<std::string, int> RegisteredFromTrace(const std::string& trace);

void FreeProp(VDS_SUB_SYSTEM_PROP& p);
void FreeProp(VDS_CONTROLLER_PROP& p);
void FreeProp(VDS_PORT_PROP& p);
void FreeProp(VDS_DRIVE_PROP& p);
void FreeProp(VDS_LUN_PROP& p);
void FreeLunInformation(VDS_LUN_INFORMATION& info);

// Runs an asynchronous operation to its end: the HRESULT of Wait's status (or of Wait), and
// the created LUN (a reference the caller owns) when there is one.
HRESULT WaitAsync(IVdsAsync* async, IUnknown** created = nullptr);

// The default scenario of the simulated array (docs/scenarios/default.json).
std::string DefaultScenario();

// A step of a scenario: gets the loaded provider, returns the step's HRESULT and releases
// whatever the step was handed. A query writes what it was told into `answer` (the others leave
// it alone): a query that answers success under a fault must tell what it tells without one.
using Step = std::function<HRESULT(treetest::TreeFixture&, IVdsHwProvider*, std::string& answer)>;

struct NamedStep {
    const char* name;
    Step run;
    bool changes;  // changes the array: the array is reseeded before every run
};
inline void PrintTo(const NamedStep& s, std::ostream* os) { *os << s.name; }

// The main scenarios: queries, properties, refresh, and the changing operations.
const std::vector<NamedStep>& Scenarios();

// Where a failure point of a sweep is, so that a sweep fails each distinct place once instead of
// every repetition of it: a loop that allocates once per LUN fails in the same place for every
// LUN. A place is told by the provider module's frames on the point's call stack, as offsets
// from the module's base (it loads elsewhere on every load).
struct ModuleSpan {
    uintptr_t base = 0, begin = 0, end = 0;  // load base; the mapped range of its segments
    bool Contains(const void* pc) const {
        const auto a = reinterpret_cast<uintptr_t>(pc);
        return a >= begin && a < end;
    }
};
// The span of the loaded provider module (all zero when it is not loaded).
ModuleSpan ProviderModuleSpan();

// Frames a signature reads: deep enough to tell the callers of the module's helpers apart.
constexpr int kSignatureFrames = 48;
// The module's frames among `frames` (innermost first) as offsets into `out` (at most `max`),
// and their hash; frames outside the module take no part. `written` is how many frames were the
// module's. Allocates nothing: it runs inside operator new.
uint64_t ModuleSignature(void* const* frames, int n, const ModuleSpan& module, uintptr_t* out = nullptr,
                         int max = 0, int* written = nullptr);
// "+0x1a2b<+0x3c4d<...": the offsets as the module's symbols read them (addr2line -e module).
std::string OffsetsText(const uintptr_t* offsets, int n);

// The points a sweep fails, from the signature of each point of its counting run (point n is
// signatures[n-1]): the first and the last point of every signature, in order, which is every
// distinct failure path and the one after a loop has done all but its last round. Points past
// the signatures (of `count`, when the record ran out) are sampled by an even stride.
struct PointChoice {
    std::vector<unsigned> points;
    size_t signatures = 0;  // distinct ones
};
PointChoice ChoosePoints(const std::vector<uint64_t>& signatures, unsigned count);

// Finds the first object of a kind in the tree (a reference the caller owns), or null.
CComPtr<IVdsSubSystem> FirstSubSystem(IVdsHwProvider* hw);
CComPtr<IVdsLun> LunNamed(IVdsHwProvider* hw, const wchar_t* friendlyName);
CComPtr<IVdsDrive> DriveAt(IVdsHwProvider* hw, short bus, short slot);

// True when another thread can take the provider lock (a call that needs it returns) within
// the time given: a lock left held by a failed call would keep it waiting.
bool ProviderLockFree(IVdsHwProvider* hw, int milliseconds);

// True when the array's configuration lock of subsystem 1 is free for another process.
bool ArrayLockFree();

// Fixture: the loaded provider over the default scenario.
class ReliabilityFixture : public treetest::TreeFixture {
protected:
    void SetUp() override;
    // Unload and check that every CoTaskMem block is back and the module could unload.
    void UnloadAndCheck(const std::string& context);
    // The registered objects (trace) against a walk of the tree: every registered id is an
    // object of the tree and every object of the tree is registered.
    void CheckRegistry(const std::string& context);
    LONG m_baseline = 0;
};

}  // namespace rel
