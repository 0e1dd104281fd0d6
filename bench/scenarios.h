// Array configurations the benchmarks run on, written as the simulator's scenario JSON.
#pragma once

#include <map>
#include <string>

namespace bench {

// One shape, repeated for every subsystem of the scenario.
struct Shape {
    int subsystems = 1;
    int drives = 14;            // at most 255: 17 buses of 15 slots
    int luns = 4;               // logical drives, at most 256
    int arrayWidth = 4;         // drives per RAID 5 array
    int arrays = 0;             // 0: as many as the drives allow
    int spares = 0;             // global spares, taken after the arrays' drives
    int lmmEntries = 0;         // at most 128
    int mapsPerEntry = 4;       // logical drives each LMM entry maps
    int initiatorsPerPort = 2;  // logged-in initiators of each of the two ports
};

// 1 subsystem: 14 drives, 4 LUNs on two arrays, a spare, free drives, 4 LMM entries.
Shape Small();
// 4 subsystems: 60 drives, 64 LUNs on 8 arrays, a spare, 11 free drives, 32 LMM entries.
Shape Medium();
// The largest the data model holds: 16 subsystems, each with 2 controllers, 255 drives (17 buses),
// 256 LUNs on 32 arrays of 7 drives, a spare, 30 free drives, a full LMM table of 128 entries.
Shape Largest();
// One subsystem with n drives (255 at most) and n LUNs, four LUNs or so per array of four drives.
Shape Scaling(int n);

std::string ScenarioJson(const Shape& shape);

// The library calls a refresh cannot do without, by call name, for a scenario (JSON text): each
// record the provider reports read once. Per subsystem it serves: its record, each port, the
// drive and LD lists in the batches the library answers (15 drives, 16 LDs), each disk array,
// and the LMM table in pages of 8 entries (when there is a LUN to build a list for). The
// controllers' list and revision record come beside these (at most 2 calls per subsystem).
std::map<std::string, int> LeastRecordReads(const std::string& scenarioJson);
// The names LeastRecordReads counts, and the controller query beside them.
bool IsRecordRead(const std::string& call);

// The WWN (16 hex digits) of the i-th initiator of subsystem k that has an LMM entry, and of the
// i-th initiator that has none (the benchmarks' SetMask lists).
std::string KnownInitiator(int k, int i);
std::string NewInitiator(int k, int i);

}  // namespace bench
