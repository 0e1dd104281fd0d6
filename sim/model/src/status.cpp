/*
 * Turns a numeric status code into a short fixed English phrase with one switch, keeping no state
 * between calls.
 */
#include "mvsim/status.h"

namespace mvsim::status {

// The result points to a string literal: it is never null, lasts as long as the program, and must
// not be freed or written to.
const char* name(uint32_t st) {
    // Two codes of equal value would not compile here, but a new code without a case does: the
    // switch is over a plain integer, so it just gets the fallback text.
    switch (st) {
    case kOk: return "ok";
    case kOutOfMemory: return "out of memory";
    case kNotEnoughSpace: return "not enough space";
    case kNoMigration: return "no migration running";
    case kBadSize: return "wrong block or buffer size";
    case kNoSubsystem: return "no such subsystem";
    case kBufferTooSmall: return "reply buffer too small";
    case kBadId: return "id out of range";
    case kNoDrive: return "no such drive";
    case kNoLd: return "no such logical drive";
    case kNoArray: return "no such disk array";
    // One code for both uses: the text cannot tell which.
    case kDriveInUse: return "drive is an array member or a spare";
    case kLdIdInUse: return "logical-drive id in use";
    case kBadRaid: return "RAID level or axle count not possible on these drives";
    case kBadParam: return "invalid field in the parameter block";
    case kArrayNotEmpty: return "disk array still holds logical drives";
    case kArrayBusy: return "disk array is migrating or rebuilding";
    case kNoSpare: return "no such spare";
    case kNotInitialized: return "library not initialised";
    case kLmmFull: return "LMM table full";
    case kNoLmmEntry: return "no such LMM entry";
    case kLmmDuplicate: return "initiator already has an LMM entry";
    case kLmmBadMap: return "invalid LUN map";
    case kLockBusy: return "subsystem locked by another holder";
    case kLockNotHeld: return "lock not held with this token";
    case kDriveNotReady: return "drive not online";
    case kRebuildRefused: return "rebuild not possible";
    case kBadState: return "request does not fit the current state";
    case kDatabase: return "array database unreadable or busy";
    case kNoPort: return "no such port";
    case kNullPointer: return "null pointer argument";
    case kTooManyLds: return "no room for another logical drive";
    case kLdNotOnline: return "logical drive not online";
    }
    // Any number without a case ends here, and the text does not carry the number.
    return "unknown status";
}

}  // namespace mvsim::status
