/*
 * Holds the RAID arithmetic: which level runs on how many drives and axles, how much of the
 * capacity is data, and which losses an LD survives. valid_axles is the gate, and the size
 * functions return 0 or an empty list for a layout it refuses. Drive capacities and stripes are
 * counted in 512-byte sectors.
 */
#include "mvsim/rules.h"

#include <algorithm>

namespace mvsim::rules {

bool known_level(uint8_t raid) {
    switch (raid) {
    case kRaid0: case kRaid1: case kRaid3: case kRaid5: case kSpan: case kRaid10: case kRaid50: case kRaid51:
    case kRaid55:
        return true;
    }
    return false;
}

// Nested parity levels: at least two axles of 3 to 16 drives each.
static bool striped_parity_ok(uint16_t axles, unsigned n) {
    return axles >= 2 && n >= 3u * axles && n <= 16u * axles;
}

bool valid_axles(uint8_t raid, uint16_t axles, unsigned n) {
    if (n == 0 || n > 256) return false;
    switch (raid) {
    case kRaid0: case kSpan: return axles == 1;
    case kRaid1: return n == 2 && axles == 1;
    case kRaid10: return n >= 4 && n % 2 == 0 && axles == 2;
    case kRaid3: case kRaid5: return n >= 3 && n <= 16 && axles == 1;
    case kRaid50: case kRaid55: return striped_parity_ok(axles, n);
    case kRaid51: return n >= 6 && n % 2 == 0 && axles == 2;
    }
    return false;
}

uint16_t auto_axles(uint8_t raid, unsigned n) {
    uint16_t a = 0;
    switch (raid) {
    case kRaid0: case kSpan: case kRaid1: case kRaid3: case kRaid5: a = 1; break;
    case kRaid10: case kRaid51: a = 2; break;
    // The fewest axles that keep each at 16 drives or less, but at least two: 33 drives give (33 +
    // 15) / 16 = 3.
    case kRaid50: case kRaid55: a = static_cast<uint16_t>(std::max(2u, (n + 15) / 16)); break;
    default: return 0;
    }
    // Turns a drive count the level cannot run on into 0, such as RAID 1 with three drives.
    return valid_axles(raid, a, n) ? a : 0;
}

bool supported(uint8_t raid, unsigned n) {
    if (raid == kRaid50 || raid == kRaid55) {
        // An axle needs three drives, so n / 3 is the largest count worth trying.
        for (unsigned a = 2; a <= n / 3; ++a)
            if (valid_axles(raid, static_cast<uint16_t>(a), n)) return true;
        return false;
    }
    return auto_axles(raid, n) != 0;
}

// Counts the drives' worth of data left after mirroring and parity: RAID 50 on 7 drives with 2
// axles leaves 5, RAID 51 on 6 drives leaves 6 / 2 - 1 = 2.
unsigned data_drives(uint8_t raid, uint16_t axles, unsigned n) {
    if (!valid_axles(raid, axles, n)) return 0;
    switch (raid) {
    case kRaid0: case kSpan: return n;
    case kRaid1: return 1;
    case kRaid10: return n / 2;
    case kRaid3: case kRaid5: return n - 1;
    case kRaid50: return n - axles;
    case kRaid55: return n - axles - 1;   // one more drive's worth for the outer parity
    case kRaid51: return n / 2 - 1;
    }
    return 0;
}

std::vector<unsigned> axle_sizes(uint8_t raid, uint16_t axles, unsigned n) {
    std::vector<unsigned> v;
    if (!valid_axles(raid, axles, n)) return v;
    unsigned base = n / axles, extra = n % axles;
    // The first axles take the remainder, one drive each: 7 drives on 2 axles become 4 and 3.
    for (unsigned i = 0; i < axles; ++i) v.push_back(base + (i < extra ? 1 : 0));
    return v;
}

// down has one flag per member, in the array's member order, because the mirror pairs and parity
// sets are found by position.
bool survives(uint8_t raid, uint16_t axles, const std::vector<bool>& down) {
    const auto n = static_cast<unsigned>(down.size());
    const auto lost = static_cast<unsigned>(std::count(down.begin(), down.end(), true));
    if (lost == 0) return true;
    const bool laidOut = valid_axles(raid, axles, n);
    switch (raid) {
    case kRaid1: case kRaid3: case kRaid5: return lost <= 1;
    case kRaid10:
        // The two axles are the mirror sides: member i holds the copy of member i + n/2, and the
        // data is gone only where both of a pair are.
        if (!laidOut) return lost <= 1;
        for (unsigned i = 0; i < n / 2; ++i)
            if (down[i] && down[i + n / 2]) return false;
        return true;
    case kRaid50: {
        // Each axle is a parity set of its own, consecutive members: one drive down in each.
        if (!laidOut) return lost <= 1;
        unsigned first = 0;
        for (auto size : axle_sizes(raid, axles, n)) {
            if (std::count(down.begin() + first, down.begin() + first + size, true) > 1) return false;
            first += size;
        }
        return true;
    }
    case kRaid51: case kRaid55: return lost <= 2;
    }
    return false;   // RAID 0 and span hold no second copy
}

uint64_t per_drive(uint64_t capacity, uint8_t raid, uint16_t axles, unsigned n) {
    unsigned d = data_drives(raid, axles, n);
    if (d == 0) return 0;
    // Rounds up so that the last sectors still have room: 100 sectors over 3 data drives need 34
    // on each.
    return capacity / d + (capacity % d ? 1 : 0);
}

uint64_t capacity_of(uint64_t perDrive, uint8_t raid, uint16_t axles, unsigned n) {
    return perDrive * data_drives(raid, axles, n);
}

uint64_t configurable_of(uint64_t capacity) {
    const uint64_t mib = 2048;
    // Cuts to whole MiB and then holds one MiB back: 10000 sectors become 8192, of which 6144 can
    // be used.
    uint64_t whole = capacity / mib * mib;
    return whole > mib ? whole - mib : 0;
}

// A power of two has a single bit set, so s & (s - 1) is 0; 16 to 2048 sectors are 8 KiB to 1 MiB.
bool valid_stripe(uint32_t s) { return s >= 16 && s <= 2048 && (s & (s - 1)) == 0; }

}  // namespace mvsim::rules
