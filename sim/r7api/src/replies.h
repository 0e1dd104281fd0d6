// Records of the replies, built from the model with the arraylib accessors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mvsim/model.h"

namespace mvr7 {

uint32_t drive_status_word(const mvsim::Subsystem& s, const mvsim::Drive& d, bool settings);
uint32_t ld_status_word(const mvsim::Subsystem& s, const mvsim::DiskArray& a, const mvsim::LogDrv& l);

void fill_subsystem_info(const mvsim::Subsystem& s, uint8_t* rec);
void fill_ctrl_info(const mvsim::Subsystem& s, const mvsim::Controller& c, uint8_t* rec);
void fill_ctrl_info_short(const mvsim::Controller& c, uint8_t* rec);
void fill_phy_drv_info(const mvsim::Subsystem& s, const mvsim::Drive& d, uint8_t* rec);
void fill_phy_drv_settings(const mvsim::Subsystem& s, const mvsim::Drive& d, uint8_t* rec);
void fill_log_drv_info(const mvsim::Subsystem& s, const mvsim::DiskArray& a, const mvsim::LogDrv& l, uint8_t* rec);
// Size in bytes of the configuration record of `a`.
size_t disk_array_cfg_size(const mvsim::Subsystem& s, const mvsim::DiskArray& a);
void fill_disk_array_cfg(const mvsim::Subsystem& s, const mvsim::DiskArray& a, uint8_t* rec);
size_t lmm_entry_size(const mvsim::LmmEntry& e);
void fill_lmm_entry(const mvsim::LmmEntry& e, uint8_t* rec);
void set_trailer(uint8_t* rec, size_t stride, uint16_t index, uint16_t count);

// Reads a one-entry LmmTable block; false when it is malformed.
bool parse_lmm_block(const uint8_t* table, uint32_t size, mvsim::LmmEntry& out);

}  // namespace mvr7
