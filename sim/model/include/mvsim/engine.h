// Changes of the array, on one loaded subsystem. Each returns a library
// status (status.h) and leaves the subsystem untouched when it refuses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mvsim/model.h"

namespace mvsim {

struct NewLd {
    uint16_t id = 0;
    uint8_t raid = 0;
    uint16_t axles = 0;          // 0: the array chooses
    uint64_t capacity = 0;       // sectors; 0 with `maxSize`: as large as the space allows
    bool maxSize = false;
    uint32_t stripe = 128;       // sectors
    uint32_t cachePolicy = 0;
    bool writeThrough = false;
    std::string alias;
};

namespace engine {

// Per-drive space of each member usable by the array's LDs.
uint64_t member_space(const Subsystem& s, const DiskArray& a);
// Free stretches of the members, in order (sectors per drive).
std::vector<uint64_t> free_fragments(const Subsystem& s, const DiskArray& a);
// Sectors of each member that LDs use.
uint64_t used_space(const DiskArray& a);
// Number of drives the LDs of the array are laid over (members minus drives a
// running migration adds).
unsigned layout_drives(const Subsystem& s, const DiskArray& a);

void assign_identity(Subsystem& s, LogDrv& ld);   // fresh WWN and serial number

uint32_t add_disk_array(Subsystem& s, const std::vector<uint16_t>& pds, const NewLd& ld, uint16_t* arrayId);
uint32_t add_log_drv(Subsystem& s, uint16_t arrayId, const NewLd& ld);
uint32_t del_log_drv(Subsystem& s, uint16_t ldId);
uint32_t del_disk_array(Subsystem& s, uint16_t arrayId);
uint32_t add_spare(Subsystem& s, uint16_t pd, uint16_t* spareId);
uint32_t del_spare(Subsystem& s, uint16_t spareId);
uint32_t set_drive_online(Subsystem& s, uint16_t pd, bool online);

struct MigrateLd {
    uint16_t ld = 0;
    bool expand = false;
    uint64_t capacity = ~0ull;   // ~0: unchanged
    uint16_t raid = 0xFFFF;      // 0xFFFF: unchanged
    uint16_t axles = 0;          // 0: unchanged
};
uint32_t migrate(Subsystem& s, int64_t now, uint16_t arrayId, const std::vector<MigrateLd>& lds,
                 const std::vector<uint16_t>& addPds);
uint32_t start_rebuild(Subsystem& s, int64_t now, uint16_t arrayId, uint16_t seq, uint16_t newPd, uint32_t type);
// 0..100 of a task at `now`.
unsigned progress(const Task& t, int64_t now);
// Finishes every task that has reached 100 %; true when something changed.
bool settle(Subsystem& s, int64_t now);

// Console operations on drives (the array's own view of hardware events).
uint32_t fail_drive(Subsystem& s, int64_t now, uint16_t pd);
uint32_t pull_drive(Subsystem& s, int64_t now, uint16_t pd);
uint32_t insert_drive(Subsystem& s, uint16_t pd);
// LD states follow their members' states.
void update_ld_states(Subsystem& s);

// Drive a replacement may take the place of a member of `a` (shared with the
// decoding library's rebuild check through the status word).
bool drive_usable(const Drive& d);

// LMM
uint32_t lmm_add(Subsystem& s, const LmmEntry& e, uint16_t* index);
uint32_t lmm_set(Subsystem& s, const LmmEntry& e);
uint32_t lmm_del(Subsystem& s, uint16_t index);

}  // namespace engine
}  // namespace mvsim
