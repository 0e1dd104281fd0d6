// Library statuses. 0 is success; every refusal has a status of its own
// (documented in docs/sim.md).
#pragma once

#include <cstdint>

namespace mvsim::status {

constexpr uint32_t kOk = 0;
constexpr uint32_t kOutOfMemory = 257;          // 0x101
constexpr uint32_t kNotEnoughSpace = 0x8040;
constexpr uint32_t kNoMigration = 0x10000;
constexpr uint32_t kBadSize = 0x2001;           // block or buffer size not what the call takes
constexpr uint32_t kNoSubsystem = 0x2002;       // address names no subsystem
constexpr uint32_t kBufferTooSmall = 0x2003;
constexpr uint32_t kBadId = 0x2004;             // id out of range
constexpr uint32_t kNoDrive = 0x2005;
constexpr uint32_t kNoLd = 0x2006;
constexpr uint32_t kNoArray = 0x2007;
constexpr uint32_t kDriveInUse = 0x2008;        // member of an array or a spare
constexpr uint32_t kLdIdInUse = 0x2009;
constexpr uint32_t kBadRaid = 0x200A;           // level or axle count not possible on the drives
constexpr uint32_t kBadParam = 0x200B;          // a field of the block is invalid
constexpr uint32_t kArrayNotEmpty = 0x200C;
constexpr uint32_t kArrayBusy = 0x200D;         // migration or rebuild running
constexpr uint32_t kNoSpare = 0x200E;
constexpr uint32_t kNotInitialized = 0x200F;
constexpr uint32_t kLmmFull = 0x2010;
constexpr uint32_t kNoLmmEntry = 0x2011;
constexpr uint32_t kLmmDuplicate = 0x2012;
constexpr uint32_t kLmmBadMap = 0x2013;
constexpr uint32_t kLockBusy = 0x2014;
constexpr uint32_t kLockNotHeld = 0x2015;
constexpr uint32_t kDriveNotReady = 0x2016;
constexpr uint32_t kRebuildRefused = 0x2017;
constexpr uint32_t kBadState = 0x2018;          // request does not fit the current state
constexpr uint32_t kDatabase = 0x2019;          // array database unreadable or busy
constexpr uint32_t kNoPort = 0x201A;
constexpr uint32_t kNullPointer = 0x201B;
constexpr uint32_t kTooManyLds = 0x201C;        // no LD id left / 32 LDs per array
constexpr uint32_t kLdNotOnline = 0x201D;

const char* name(uint32_t st);

}  // namespace mvsim::status
