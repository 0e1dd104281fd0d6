// What LUN sizing and LUN creation share: their constants and the provider-lock guard that
// keeps a concurrent refresh away from the drive lists while they are built, sized and used.
#pragma once

#include <vds/vds.h>

#include "objectmap.h"

#include <string>

class CMorvaneProvider;
class CMorvaneSubSystem;
class CMorvaneDrive;

// RAID level codes a new logical drive is created with.
inline constexpr USHORT CREATE_RAID_0 = 0x00;
inline constexpr USHORT CREATE_RAID_1 = 0x01;
inline constexpr USHORT CREATE_RAID_5 = 0x05;
inline constexpr USHORT CREATE_RAID_10 = 0x10;
inline constexpr USHORT CREATE_RAID_50 = 0x50;

// Parity drives are counted per started group of this many drives.
inline constexpr ULONGLONG CREATE_PARITY_GROUP = 16;
// Stripe size of a new logical drive when the hints name none.
inline constexpr ULONGLONG CREATE_DEFAULT_STRIPE = 0x10000;
// Logical-drive ids the library hands out.
inline constexpr unsigned CREATE_MAX_LD_IDS = 256;
// Logical drives one disk array holds at most.
inline constexpr size_t CREATE_MAX_LDS_PER_ARRAY = 32;
// Bytes of a sector: sizes are asked in bytes and made in sectors.
inline constexpr ULONGLONG CREATE_SECTOR = 512;
// A requested size in whole sectors, rounded up (0 stays 0: as large as possible).
inline constexpr ULONGLONG RoundUpToSector(ULONGLONG bytes) {
    const ULONGLONG rest = bytes % CREATE_SECTOR;
    if (rest == 0) return bytes;
    // Beyond the last whole sector nothing fits anyway; the largest one stands for it.
    return bytes > ~0ull - CREATE_SECTOR ? ~0ull - (CREATE_SECTOR - 1) : bytes + (CREATE_SECTOR - rest);
}
// StartCreateLun_GetUnusedLdId when every id is taken.
inline constexpr DWORD CREATE_NO_FREE_LD_ID = 256;

// Source name the candidate-list and drive-update failures print.
inline constexpr const char* CREATE_SOURCE_NAME = "provider\\subsystem";

// Data drives of a parity LUN on `drives` drives: one parity drive per started group of 16.
inline constexpr ULONGLONG ParityDataDrives(ULONGLONG drives) {
    return drives == 0 ? 0 : drives - 1 - (drives - 1) / CREATE_PARITY_GROUP;
}

// The LUN type as the reasons name it ("simple", "parity", ...).
const char* LunTypeWords(VDS_LUN_TYPE type);
// The drives named by id, as the reasons name them: " on drive 3" / " on drives 3, 4"; empty
// with none named or none known.
std::string NamedDriveWords(CMorvaneProvider* pProvider, LONG lNumberOfDrives, const VDS_OBJECT_ID* pDriveIdArray);

// The drive of a drive-list entry (null for an entry without one).
CMorvaneDrive* DriveOfEntry(const ObjectTypeAndPtr& entry);
// Removes every entry after `last` from the drive list and releases its drive.
void TrimDriveListAfter(CPrvR7ObjectMap* pDriveList, CPrvR7ObjectMap::iterator last);
// Removes one entry and releases its drive; the iterator after it.
CPrvR7ObjectMap::iterator EraseDriveEntry(CPrvR7ObjectMap* pDriveList, CPrvR7ObjectMap::iterator it);

// The provider lock for the sizing and creation steps, taken with an infinite wait and given
// back when the guard goes. Fails with E_UNEXPECTED once the subsystem has lost its provider
// (discovery let it go), so that nothing then reaches the library with an empty address.
class CreateTreeLock {
public:
    explicit CreateTreeLock(CMorvaneSubSystem* pSubSystem);
    ~CreateTreeLock();
    CreateTreeLock(const CreateTreeLock&) = delete;
    CreateTreeLock& operator=(const CreateTreeLock&) = delete;

    HRESULT Result() const { return m_hr; }

private:
    CMorvaneProvider* m_pLocked = nullptr;
    HRESULT m_hr = E_UNEXPECTED;
};
