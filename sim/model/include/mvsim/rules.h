// Capacity and layout rules of the array: which RAID level runs on how many
// drives, how many axles it has, and how an LD's capacity relates to the space
// it takes on each member. The decoding library answers by the same rules.
#pragma once

#include <cstdint>
#include <vector>

namespace mvsim::rules {

constexpr uint8_t kRaid0 = 0x00, kRaid1 = 0x01, kRaid3 = 0x03, kRaid5 = 0x05, kSpan = 0x0A, kRaid10 = 0x10,
                  kRaid50 = 0x50, kRaid51 = 0x51, kRaid55 = 0x55;

bool known_level(uint8_t raid);
// Level runs on n drives with some axle count.
bool supported(uint8_t raid, unsigned n);
// The axle count the array chooses for the level on n drives (0 when unsupported).
uint16_t auto_axles(uint8_t raid, unsigned n);
bool valid_axles(uint8_t raid, uint16_t axles, unsigned n);
// Drives whose space holds data (the rest hold parity or mirror copies); 0 when invalid.
unsigned data_drives(uint8_t raid, uint16_t axles, unsigned n);
// Drive counts of each axle, in axle order.
std::vector<unsigned> axle_sizes(uint8_t raid, uint16_t axles, unsigned n);
// Whether an LD of the level keeps its data while the members marked in `down` (in sequence
// order, over the drives its layout spans) hold none of it.
bool survives(uint8_t raid, uint16_t axles, const std::vector<bool>& down);

// Space each member gives an LD of `capacity` sectors (rounded up), and the
// largest capacity that `perDrive` sectors on each member hold.
uint64_t per_drive(uint64_t capacity, uint8_t raid, uint16_t axles, unsigned n);
uint64_t capacity_of(uint64_t perDrive, uint8_t raid, uint16_t axles, unsigned n);

// Usable space of a drive of `capacity` sectors: whole MiB, less a 1 MiB
// reserved area the array keeps its configuration in.
uint64_t configurable_of(uint64_t capacity);

bool valid_stripe(uint32_t sectors);   // 8 KiB .. 1 MiB, a power of two

}  // namespace mvsim::rules
