/*
 * Builds the byte records that replies carry from the simulator's model, and reads one kind back.
 * The fill functions write through arraylib accessors into memory the caller provides; they get no
 * length and do not clear the record first. Records of variable length are therefore measured
 * beforehand with disk_array_cfg_size() or lmm_entry_size(), and the size and fill functions must
 * walk the same layout. Status words are worked out separately, from the drive or logical drive
 * state overlaid with the array's running task.
 */
#include "replies.h"

#include <arraylib/records.h>

#include <cstring>

#include "mvsim/engine.h"
#include "mvsim/rules.h"

namespace mvr7 {

using namespace mvsim;
namespace al = arraylib;
namespace os = arraylib::OpStatus;

// Fills the last eight bytes of a record: with a stride of 64 the marker goes to offset 56, the
// index to 60 and the count to 62. A stride below 8 would make the unsigned subtraction wrap.
void set_trailer(uint8_t* rec, size_t stride, uint16_t index, uint16_t count) {
    al::detail::Put32(rec + stride - 8, al::kRecordMarker);
    al::detail::Put16(rec + stride - 4, index);
    al::detail::Put16(rec + stride - 2, count);
}

static bool drive_up(DriveState st) { return st == DriveState::Online || st == DriveState::Predictive; }

// Starts from the drive's own state, then lets a running task override it; with settings set, the
// condition byte is replaced at the end.
uint32_t drive_status_word(const Subsystem& s, const Drive& d, bool settings) {
    uint16_t seq = 0;
    const DiskArray* a = s.arrayOf(d.id, &seq);
    uint8_t config = a ? al::PhyDrvInfo::kConfigMember
                       : s.spareOf(d.id) ? al::PhyDrvInfo::kConfigGlobalSpare : al::PhyDrvInfo::kConfigFree;
    uint8_t state = os::PdOnline, cond = os::CondNone, act = os::ActNone;
    switch (d.state) {
    case DriveState::Online: break;
    case DriveState::Predictive: cond = os::CondPredictiveFailure; break;
    case DriveState::Offline: state = os::PdDead; cond = os::CondOfflineByRequest; break;
    case DriveState::Failed: state = os::PdDead; cond = os::CondFailed; break;
    case DriveState::Missing: state = os::PdMissing; break;
    }
    if (a) {
        if (auto* t = s.taskOf(a->id)) {
            // Only the drive being rebuilt onto shows as rebuilding; the other members keep their
            // state. A migration marks each member but leaves its state as it was.
            if (t->kind == Task::Rebuild && t->newDrive == d.id) {
                state = os::PdRebuilding;
                act = os::ActRebuilding;
            } else if (t->kind == Task::Migration) {
                act = os::ActMigrating;
            }
        }
    }
    // The settings carry the drive's present state (1 up, 0 down) in the
    // byte a write-back uses for the requested one.
    if (settings) cond = drive_up(d.state) ? 1 : 0;
    return os::MakePhyDrvStatus(config, state, act, cond);
}

uint32_t ld_status_word(const Subsystem& s, const DiskArray& a, const LogDrv& l) {
    uint8_t state = os::LdOnline, act = 0, cond = os::LdCondNone;
    switch (l.state) {
    case LdState::Online: break;
    case LdState::Degraded: state = os::LdCritical; break;
    case LdState::Rebuilding: act = 1; break;
    case LdState::Offline: state = os::LdOffline; break;
    }
    // The task overrides the activity taken from the state. A migration gives 2 even for an
    // offline logical drive; any other task gives 1 unless it is offline, so a degraded one under
    // rebuild reads LdCritical with activity 1.
    if (auto* t = s.taskOf(a.id)) {
        if (t->kind == Task::Migration) act = 2;
        else if (l.state != LdState::Offline) act = 1;
    }
    for (auto pd : a.members)
        if (auto* d = s.drive(pd); d && d->state == DriveState::Predictive) cond = os::LdCondMemberFailing;
    return os::MakeLogDrvStatus(state, act, cond);
}

void fill_subsystem_info(const Subsystem& s, uint8_t* rec) {
    namespace R = al::SubsystemInfo;
    R::SetVendorName(rec, s.vendor.c_str());
    R::SetModel(rec, s.model.c_str());
    R::SetWwn(rec, s.wwn.data(), 8);
    R::SetAlias(rec, s.alias.c_str());
    R::SetNumControllers(rec, static_cast<uint8_t>(s.controllers.size()));
    // Stored as one less than the count: 2 buses are written as 1. A count of 0 would wrap to 255.
    R::SetNumBusesMinus1(rec, static_cast<uint8_t>(s.buses - 1));
    R::SetSubsystemNumber(rec, s.number);
    R::SetMarker(rec, al::kRecordMarker);
}

void fill_ctrl_info(const Subsystem&, const Controller& c, uint8_t* rec) {
    namespace R = al::CtrlInfo;
    R::SetCtrlId(rec, c.id);
    R::SetRevisionDigit1(rec, c.revA);
    R::SetRevisionDigit2(rec, c.revB);
    R::SetWwn(rec, c.wwn.data(), 8);
    R::SetAlias(rec, c.alias.c_str());
    R::SetSubsystemKind(rec, c.kind);
}

void fill_ctrl_info_short(const Controller& c, uint8_t* rec) {
    namespace R = al::CtrlInfoShort;
    R::SetCtrlId(rec, c.id);
    R::SetRevisionDigit1(rec, c.revA);
    R::SetRevisionDigit2(rec, c.revB);
}

void fill_phy_drv_info(const Subsystem& s, const Drive& d, uint8_t* rec) {
    namespace R = al::PhyDrvInfo;
    uint16_t seq = 0;
    const DiskArray* a = s.arrayOf(d.id, &seq);
    const Spare* sp = s.spareOf(d.id);
    R::SetPdId(rec, d.id);
    // The field holds an array id or a spare id; the configuration bits of the status word tell
    // which. 0xFFFF stands for neither.
    R::SetDiskArrayId(rec, a ? a->id : sp ? sp->id : 0xFFFF);
    R::SetBus(rec, d.bus);
    R::SetSlot(rec, d.slot);
    R::SetSeqNo(rec, a ? seq : 0);
    R::SetCapacity(rec, d.capacity);
    R::SetConfigurableCapacity(rec, d.configurable);
    R::SetUsedSpace(rec, a ? engine::used_space(*a) : 0);
    R::SetStatusWord(rec, drive_status_word(s, d, false));
    R::SetModel(rec, d.model.c_str());
    R::SetSerialNo(rec, d.serial.c_str());
    R::SetAlias(rec, d.alias.c_str());
}

void fill_phy_drv_settings(const Subsystem& s, const Drive& d, uint8_t* rec) {
    namespace R = al::PhyDrvSettings;
    R::SetPdId(rec, d.id);
    R::SetStatusWord(rec, drive_status_word(s, d, true));
}

void fill_log_drv_info(const Subsystem& s, const DiskArray& a, const LogDrv& l, uint8_t* rec) {
    namespace R = al::LogDrvInfo;
    R::SetLdId(rec, l.id);
    R::SetRaidLevel(rec, l.raid);
    R::SetOpStatus(rec, ld_status_word(s, a, l));
    R::SetAttributes(rec, l.writeThrough ? R::kAttrWriteThrough : 0);
    R::SetCapacity(rec, l.capacity);
    R::SetStripeSize(rec, l.stripe);
    R::SetCachePolicy(rec, l.cachePolicy);
    R::SetNumAxles(rec, l.axles);
    R::SetNumPhyDrv(rec, static_cast<uint16_t>(engine::layout_drives(s, a)));
    R::SetLayoutParam(rec, l.stripe);
    R::SetDiskArrayId(rec, a.id);
    R::SetAlias(rec, l.alias.c_str());
    R::SetSerialNo(rec, l.serial.c_str());
    R::SetWwn(rec, l.wwn.data(), 8);
}

// An entry is a fixed part plus one block per axle, each sized by its component count: two axles
// of 4 drives take kFirstAxleOffset + 2 * SizeFor(4) bytes.
static size_t entry_size(const Subsystem& s, const DiskArray& a, const LogDrv& l) {
    unsigned n = engine::layout_drives(s, a);
    size_t size = al::LogDrvInArray::kFirstAxleOffset;
    for (auto c : rules::axle_sizes(l.raid, l.axles, n)) size += al::AxleInfo::SizeFor(c);
    return size;
}

size_t disk_array_cfg_size(const Subsystem& s, const DiskArray& a) {
    size_t size = al::DiskArrayCfg::kHeaderSize;
    for (auto& l : a.lds) size += entry_size(s, a, l);
    return size;
}

void fill_disk_array_cfg(const Subsystem& s, const DiskArray& a, uint8_t* rec) {
    namespace C = al::DiskArrayCfg;
    namespace E = al::LogDrvInArray;
    namespace X = al::AxleInfo;
    C::SetRecordSize(rec, static_cast<uint32_t>(disk_array_cfg_size(s, a)));
    C::SetMarker(rec, al::kRecordMarker);
    C::SetDiskArrayId(rec, a.id);
    C::SetNumLogDrv(rec, static_cast<uint16_t>(a.lds.size()));
    // The header counts all members, while each entry carries layout_drives(), the number its
    // axles are cut from.
    C::SetNumPhyDrv(rec, static_cast<uint16_t>(a.members.size()));
    C::SetMemberSize(rec, engine::member_space(s, a));
    unsigned n = engine::layout_drives(s, a);
    uint8_t* e = rec + C::kEntriesOffset;
    for (auto& l : a.lds) {
        size_t es = entry_size(s, a, l);
        E::SetEntrySize(e, static_cast<uint32_t>(es));
        E::SetLdId(e, l.id);
        E::SetRaidLevel(e, l.raid);
        E::SetStartSector(e, l.offset);
        E::SetCapacity(e, l.capacity);
        E::SetOpStatus(e, ld_status_word(s, a, l));
        E::SetNumAxles(e, l.axles);
        E::SetNumPhyDrv(e, static_cast<uint16_t>(n));
        uint8_t* axle = e + E::kFirstAxleOffset;
        // Runs on across the axles and restarts for each logical drive: with two axles of 4, the
        // first lists members 0 to 3 and the second 4 to 7. The axle sizes must not add up to more
        // than the member count, because they index a.members directly.
        size_t member = 0;
        uint16_t number = 0;
        for (auto c : rules::axle_sizes(l.raid, l.axles, n)) {
            X::SetAxleNumber(axle, number++);
            X::SetNumComponents(axle, static_cast<uint16_t>(c));
            for (size_t j = 0; j < c; ++j, ++member) {
                X::SetComponentSize(axle, j, l.perDrive);
                X::SetComponentPdId(axle, j, a.members[member]);
            }
            axle += X::SizeFor(c);
        }
        e += es;
    }
}

size_t lmm_entry_size(const LmmEntry& e) { return al::LmmEntry::SizeFor(e.maps.size()); }

void fill_lmm_entry(const LmmEntry& e, uint8_t* rec) {
    namespace R = al::LmmEntry;
    R::SetInitiatorName(rec, e.initiator.data(), 8);
    R::SetIndex(rec, e.index);
    R::SetNumMaps(rec, static_cast<uint16_t>(e.maps.size()));
    for (size_t i = 0; i < e.maps.size(); ++i) {
        R::SetMapLdId(rec, i, e.maps[i].ld);
        R::SetMapLun(rec, i, e.maps[i].lun);
    }
}

constexpr size_t kNameFieldSize = 256;   // LmmEntry initiator name field

// Checks everything before touching out, so a refusal leaves it as it was.
bool parse_lmm_block(const uint8_t* t, uint32_t size, LmmEntry& out) {
    namespace T = al::LmmTable;
    namespace R = al::LmmEntry;
    // Room for an entry without maps is needed before its name, index and map count can be read.
    if (size < T::kEntriesOffset + R::kMapsOffset) return false;
    if (T::NumEntries(t) != 1) return false;
    const uint8_t* e = t + T::kEntriesOffset;
    size_t n = R::NumMaps(e);
    if (n > R::kMaxMaps) return false;
    size_t end = T::kEntriesOffset + R::SizeFor(n);
    if (end > size) return false;
    // Both size fields count the bytes after the table header and must match the map count
    // exactly; size itself may be larger, so trailing bytes are accepted.
    if (T::SizeA(t) != end - T::kHeaderSize || T::SizeB(t) != T::SizeA(t)) return false;
    const uint8_t* name = R::InitiatorName(e);
    // A WWN fills 8 of the 256 bytes; the rest must be zero, so a longer name is refused instead
    // of being cut to its first 8.
    for (size_t i = 8; i < kNameFieldSize; ++i)
        if (name[i]) return false;
    out = LmmEntry{};
    std::memcpy(out.initiator.data(), name, 8);
    out.index = R::Index(e);
    for (size_t i = 0; i < n; ++i) out.maps.push_back({R::MapLdId(e, i), R::MapLun(e, i)});
    return true;
}

}  // namespace mvr7
