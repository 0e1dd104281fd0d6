// What the rows read around the loaded provider: the tree through the VDS interfaces, the
// array's state through the simulator's hooks, and a second host on the same array database.
#include "conformance.h"

#include <comrt/testhooks.h>

#include "harness.h"
#include "subprocess.h"
#include "mvsim/mvsim.h"

#include <arraylib/r7api.h>
#include <arraylib/records.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace conf {

// Characters outside ASCII become '?', so two different names can come out the same; a null
// pointer gives an empty string.
std::string Narrow(const wchar_t* w) {
    std::string s;
    if (w)
        for (; *w; ++w) s += *w < 128 ? static_cast<char>(*w) : '?';
    return s;
}

std::vector<CComPtr<IVdsSubSystem>> Ctx::SubSystems() const {
    IEnumVdsObject* e = nullptr;
    if (FAILED(hw->QuerySubSystems(&e))) return {};
    return Drain<IVdsSubSystem>(e, IID_IVdsSubSystem);
}

CComPtr<IVdsSubSystem> Ctx::Sub() const {
    auto s = SubSystems();
    return s.empty() ? CComPtr<IVdsSubSystem>() : s.front();
}

std::vector<CComPtr<IVdsController>> Ctx::Controllers() const {
    auto s = Sub();
    IEnumVdsObject* e = nullptr;
    if (!s || FAILED(s->QueryControllers(&e))) return {};
    return Drain<IVdsController>(e, IID_IVdsController);
}

std::vector<CComPtr<IVdsDrive>> Ctx::Drives() const {
    auto s = Sub();
    IEnumVdsObject* e = nullptr;
    if (!s || FAILED(s->QueryDrives(&e))) return {};
    // In bus and slot order, so that "the first free drive" is the same one in every run.
    std::vector<std::pair<int, IVdsDrive*>> placed;
    // Holds the references while `placed` sorts bare pointers. The sorted list takes its own
    // references before this one lets go, so it has to outlive the loop below.
    auto drives = Drain<IVdsDrive>(e, IID_IVdsDrive);
    for (auto& d : drives) {
        VDS_DRIVE_PROP p{};
        d->GetProperties(&p);
        rel::FreeProp(p);
        // The bus outweighs the slot: bus 1 slot 2 sorts at 1002, after bus 0 slot 14 at 14.
        placed.emplace_back(p.sInternalBusNumber * 1000 + p.sSlotNumber, d.p);
    }
    std::sort(placed.begin(), placed.end());
    std::vector<CComPtr<IVdsDrive>> sorted;
    for (auto& [place, d] : placed) sorted.emplace_back(d);
    return sorted;
}

std::vector<CComPtr<IVdsLun>> Ctx::Luns() const {
    auto s = Sub();
    IEnumVdsObject* e = nullptr;
    if (!s || FAILED(s->QueryLuns(&e))) return {};
    return Drain<IVdsLun>(e, IID_IVdsLun);
}

CComPtr<IVdsLun> Ctx::LunNamed(const std::wstring& name) const {
    for (auto& l : Luns()) {
        VDS_LUN_PROP p{};
        if (FAILED(l->GetProperties(&p))) continue;
        // Compared before the record is released, because the name belongs to the record.
        const bool match = p.pwszFriendlyName && name == p.pwszFriendlyName;
        rel::FreeProp(p);
        if (match) return l;
    }
    return {};
}

std::vector<CComPtr<IVdsLunPlex>> Ctx::Plexes(IVdsLun* lun) const {
    IEnumVdsObject* e = nullptr;
    if (!lun || FAILED(lun->QueryPlexes(&e))) return {};
    return Drain<IVdsLunPlex>(e, IID_IVdsLunPlex);
}

namespace {

bool HoldsUsedExtent(IVdsDrive* d) {
    VDS_DRIVE_EXTENT* ext = nullptr;
    LONG n = 0;
    // A drive whose extents cannot be read counts as used, so FreeDrive does not hand it out.
    if (FAILED(d->QueryExtents(&ext, &n))) return true;
    bool used = false;
    for (LONG i = 0; i < n; ++i) used = used || ext[i].bUsed;
    CoTaskMemFree(ext);
    return used;
}

}  // namespace

CComPtr<IVdsDrive> Ctx::FreeDrive(int n) const {
    for (auto& d : Drives()) {
        VDS_DRIVE_PROP p{};
        if (FAILED(d->GetProperties(&p))) continue;
        rel::FreeProp(p);
        if (p.status != VDS_DRS_ONLINE || p.ulFlags != 0 || HoldsUsedExtent(d)) continue;
        // Counts down only on drives that passed the tests above, so n = 2 gives the third free
        // drive and not the third drive.
        if (n-- == 0) return d;
    }
    return {};
}

CComPtr<IVdsDrive> Ctx::MemberDrive() const {
    for (auto& d : Drives())
        if (HoldsUsedExtent(d)) return d;
    return {};
}

CComPtr<IVdsDrive> Ctx::SpareDrive() const {
    for (auto& d : Drives()) {
        VDS_DRIVE_PROP p{};
        if (FAILED(d->GetProperties(&p))) continue;
        rel::FreeProp(p);
        if (p.ulFlags & VDS_DRF_HOTSPARE) return d;
    }
    return {};
}

std::string Ctx::ArrayState() {
    size_t needed = 0;
    // The first call passes no buffer and is made for the size alone. The second gets one byte
    // more than that, and the resize below cuts the text back to the reported length.
    mvsim_export(nullptr, 0, &needed);
    std::string s(needed + 1, '\0');
    // A failed export comes back as a message in place of the state, so it shows up in whatever
    // the caller compares or prints.
    if (mvsim_export(s.data(), s.size(), &needed) != 0) return "export failed: " + std::string(mvsim_last_error());
    s.resize(needed);
    return s;
}

int Ctx::OtherHost(const std::string& commands) const {
    // Rows take any status other than 0 as a failure, so in such a build the other-host rows
    // report one instead of passing unnoticed.
    if (std::string(MV_VDSRAID).empty()) return -1;  // no vdsraid in this build
    // Its own machine (registry, configuration, trace) on the array database of this one. On
    // Windows the machine is the system itself: there the other host is another process on it.
    const std::string prefix = dir + "/other-host";
    std::filesystem::create_directories(prefix);
    const subprocess::Outcome r =
        subprocess::Run(prefix, {}, subprocess::Built(MV_VDSRAID), {"--prefix", prefix, "--no-progress", commands}, "");
    // The output stays in the other host's directory, where it can be read after a row has failed.
    std::ofstream(prefix + "/out.txt") << r.out << r.err;
    return r.status;
}

void Ctx::MarkArray() {
    // Text and block count are taken together, so both describe the same moment. A row that
    // changes the array while setting up has to call this again before the call it is about.
    before = ArrayState();
    blocks = comrt_TestLiveBlocks();
}

bool Ctx::Migrating(uint32_t subsystem, uint16_t arrayId) {
    // Asks for a single array by starting the list at its id with a count of 1. Status 0 means it
    // migrates; any other status, an error included, reads as not migrating.
    uint8_t request[arraylib::ListRequest::kSize] = {};
    arraylib::ListRequest::SetFirstId(request, arrayId);
    arraylib::ListRequest::SetCount(request, 1);
    uint8_t reply[arraylib::kMigrationProgressReplySize] = {};
    return r7_getMigrationProgress(0, subsystem, 0, request, reply, sizeof reply) == 0;
}

void Ctx::AdvanceClock(int64_t ms) { mvsim_advance_clock(ms); }

// Asks for the interfaces one after the other and reads the id from the first that answers. A null
// pointer, an object of another kind or a failed GetProperties gives the all-zero id, which
// callers can test for.
VDS_OBJECT_ID IdOf(IUnknown* object) {
    VDS_OBJECT_ID id{};
    if (!object) return id;
    CComPtr<IVdsSubSystem> s;
    CComPtr<IVdsController> c;
    CComPtr<IVdsDrive> d;
    CComPtr<IVdsLun> l;
    CComPtr<IVdsLunPlex> x;
    if (SUCCEEDED(object->QueryInterface(IID_IVdsSubSystem, reinterpret_cast<void**>(&s)))) {
        VDS_SUB_SYSTEM_PROP p{};
        if (SUCCEEDED(s->GetProperties(&p))) id = p.id;
        rel::FreeProp(p);
    } else if (SUCCEEDED(object->QueryInterface(IID_IVdsController, reinterpret_cast<void**>(&c)))) {
        VDS_CONTROLLER_PROP p{};
        if (SUCCEEDED(c->GetProperties(&p))) id = p.id;
        rel::FreeProp(p);
    } else if (SUCCEEDED(object->QueryInterface(IID_IVdsDrive, reinterpret_cast<void**>(&d)))) {
        VDS_DRIVE_PROP p{};
        if (SUCCEEDED(d->GetProperties(&p))) id = p.id;
        rel::FreeProp(p);
    } else if (SUCCEEDED(object->QueryInterface(IID_IVdsLun, reinterpret_cast<void**>(&l)))) {
        VDS_LUN_PROP p{};
        if (SUCCEEDED(l->GetProperties(&p))) id = p.id;
        rel::FreeProp(p);
    } else if (SUCCEEDED(object->QueryInterface(IID_IVdsLunPlex, reinterpret_cast<void**>(&x)))) {
        // The plex record is the one of the five that is not handed to FreeProp.
        VDS_LUN_PLEX_PROP p{};
        if (SUCCEEDED(x->GetProperties(&p))) id = p.id;
    }
    return id;
}

}  // namespace conf
