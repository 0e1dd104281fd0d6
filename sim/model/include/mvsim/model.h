// The simulated storage subsystems as plain values. The store (store.h) loads
// one subsystem into these structures inside a transaction, a change edits
// them, and the store writes them back before the transaction commits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mvsim {

using Wwn = std::array<uint8_t, 8>;  // most significant byte first, as people write it

constexpr uint16_t kSlotsPerBus = 15;
constexpr int kMaxSubsystems = 16;
constexpr int kMaxLds = 256;
constexpr int kMaxLmmEntries = 128;
constexpr int kMaxMapsPerEntry = 256;
constexpr int kMaxDrives = 256;

enum class DriveState { Online, Offline, Failed, Predictive, Missing };
enum class LdState { Online, Degraded, Rebuilding, Offline };

const char* to_string(DriveState s);
const char* to_string(LdState s);
std::optional<DriveState> drive_state_from(const std::string& s);
std::optional<LdState> ld_state_from(const std::string& s);

struct Controller {
    uint16_t id = 0;
    Wwn wwn{};
    std::string alias;
    uint8_t revA = 1, revB = 0;
    uint8_t kind = 2;

    bool operator==(const Controller&) const = default;
};

inline constexpr uint8_t kPortStateNoLink = 3;  // reported as offline

struct Port {
    uint8_t number = 0;
    Wwn wwn{};
    uint8_t state = 0;                 // 0..9 as the controller reports it
    std::string name;
    std::vector<Wwn> loggedIn;

    bool operator==(const Port&) const = default;
};

struct Drive {
    uint16_t id = 0;
    uint16_t bus = 0, slot = 0;
    std::string model, serial, alias;
    uint64_t capacity = 0;      // sectors
    uint64_t configurable = 0;  // sectors usable for arrays
    DriveState state = DriveState::Online;

    bool operator==(const Drive&) const = default;
};

struct LogDrv {
    uint16_t id = 0;
    uint8_t raid = 0;           // library RAID level code
    uint16_t axles = 1;
    uint64_t capacity = 0;      // sectors
    uint64_t perDrive = 0;      // sectors used on each member
    uint64_t offset = 0;        // start on each member, sectors
    uint32_t stripe = 128;      // sectors
    bool writeThrough = false;
    uint32_t cachePolicy = 0;
    std::string alias;
    std::string serial;         // at most 20 characters
    Wwn wwn{};
    LdState state = LdState::Online;

    bool operator==(const LogDrv&) const = default;
};

struct DiskArray {
    uint16_t id = 0;
    std::vector<uint16_t> members;   // PD ids, in sequence order
    std::vector<LogDrv> lds;         // in the order the array lists them

    bool operator==(const DiskArray&) const = default;
};

struct Spare {
    uint16_t id = 0;
    uint16_t drive = 0;

    bool operator==(const Spare&) const = default;
};

struct LunMap {
    uint16_t ld = 0;
    uint16_t lun = 0;

    bool operator==(const LunMap&) const = default;
};

struct LmmEntry {
    uint16_t index = 0;              // library index, stable across changes
    Wwn initiator{};
    std::vector<LunMap> maps;

    bool operator==(const LmmEntry&) const = default;
};

// A migration: every LD of the array gets a new layout, drives may be added.
struct MigrationLd {
    uint16_t ld = 0;
    uint64_t capacity = 0;
    uint8_t raid = 0;
    uint16_t axles = 1;

    bool operator==(const MigrationLd&) const = default;
};

struct Task {
    enum Kind { Migration, Rebuild } kind = Migration;
    uint16_t array = 0;
    int64_t startMs = 0;             // array clock
    double rate = 0;                 // percent per second
    // Migration
    std::vector<uint16_t> addDrives;
    std::vector<MigrationLd> targets;
    // Rebuild
    uint16_t seq = 0;
    uint16_t newDrive = 0;
    uint16_t oldDrive = 0;

    bool operator==(const Task&) const = default;
};

struct Subsystem {
    uint16_t number = 1;
    std::string vendor, model, alias;
    Wwn wwn{};
    uint16_t buses = 2;
    std::vector<Controller> controllers;
    std::vector<Port> ports;
    std::vector<Drive> drives;       // sorted by id
    std::vector<DiskArray> arrays;   // sorted by id
    std::vector<Spare> spares;       // sorted by id
    bool lmmEnabled = false;
    std::vector<LmmEntry> lmm;       // sorted by index
    double migrationRate = 10;       // percent per second of array time
    double rebuildRate = 10;
    std::vector<Task> tasks;
    uint64_t nextSerial = 1;         // makes every new LD's WWN and serial unique

    Drive* drive(uint16_t id);
    const Drive* drive(uint16_t id) const;
    DiskArray* array(uint16_t id);
    const DiskArray* array(uint16_t id) const;
    // The array (and sequence number) a drive belongs to, if any.
    const DiskArray* arrayOf(uint16_t pd, uint16_t* seq = nullptr) const;
    const Spare* spareOf(uint16_t pd) const;
    LogDrv* ld(uint16_t id, DiskArray** owner = nullptr);
    const LogDrv* ld(uint16_t id, const DiskArray** owner = nullptr) const;
    std::vector<const LogDrv*> allLds() const;   // sorted by LD id
    const Task* taskOf(uint16_t array) const;
    LmmEntry* lmmEntry(uint16_t index);

    bool operator==(const Subsystem&) const = default;
};

std::string wwn_to_text(const Wwn& w);               // 16 upper-case hex digits
std::optional<Wwn> wwn_from_text(const std::string& s);

}  // namespace mvsim
