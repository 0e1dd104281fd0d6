// Extending a LUN: the layout rules and the request block of a disk-array migration, kept apart
// from the objects so that the block can be checked field by field on plain LogDrvInfo records.
#pragma once

#include <cstddef>

#include <vds/vds.h>

#include "objectmap.h"

// The worker reads the migration's progress this often while the array migrates.
inline constexpr DWORD EXTEND_POLL_INTERVAL_MS = 2000;
// Physical drives a disk array can hold; candidates are taken up to this less the array's own.
inline constexpr unsigned EXTEND_MAX_DRIVES = 256;
inline constexpr USHORT EXTEND_NO_DRIVE = 0xFFFF;
// Axle count sent for a layout the array is to keep.
inline constexpr USHORT EXTEND_AXLES_UNCHANGED = 0;

// The interval between two progress reads, in milliseconds.
DWORD ExtendPollInterval();

// Target RAID level code and axle count of the LD of `logDrvInfo` on n drives. RAID 1 becomes
// RAID 10 and RAID 5 RAID 50 when the library does not run the old level on n drives.
void ExtendTargetLayout(const BYTE* logDrvInfo, USHORT n, USHORT* pRaid, USHORT* pAxles);

// Fills the cleared MigrateParam `block` for growing the LD `ldId` by ullBytesToAdd: `records`
// are the LogDrvInfo records of every LD of the disk array in ascending LD id (`count` of them,
// the grown one among them), n the drive count after the migration, and the first k entries of
// `candidates` the drives to add. Each entry is traced. *pEntries receives the number of LD
// entries. E_UNEXPECTED when no LD needs an entry; VDS_E_NOT_SUPPORTED when the block cannot
// describe the migration (more than 32 LD entries or 256 added drives); E_INVALIDARG when the
// new capacity does not fit 64 bits.
HRESULT ExtendBuildMigrateParam(BYTE* block, USHORT ldId, const BYTE* const* records, size_t count,
                                ULONGLONG ullBytesToAdd, USHORT n, const USHORT* candidates, USHORT k,
                                USHORT* pEntries);

class CMorvaneLun;
class CMorvaneSubSystem;

// Whether the disk array of the LUN can be migrated now, without asking it to: S_OK, or
// VDS_E_ANOTHER_CALL_IN_PROGRESS while a migration or a rebuild runs on it, VDS_E_OBJECT_STATUS_FAILED
// while a member cannot take data. Judged from the LUNs of the array (`pLunList`) and the members
// as the tree knows them, and with `askArray` from the array's migration progress too (another
// host may have started one). The caller holds the provider lock.
HRESULT ExtendArrayReady(CMorvaneSubSystem* pSubSystem, CMorvaneLun* pLun, CPrvR7ObjectMap* pLunList, bool askArray);
// The refusal of a change on a disk array that migrates: logged, the reason told,
// VDS_E_ANOTHER_CALL_IN_PROGRESS.
HRESULT RefuseMigratingArray(USHORT arrayId);

// How many bytes the LD of `lunRecord` can grow by on n drives that offer `memberSectors`
// sectors each, beside the other LDs of the array (`others`, `count` records) in their target
// layouts. 0 when the others already need all of it, when a layout is not possible or when the
// result would be below the LD's present capacity: no growth is possible then.
ULONGLONG ExtendMaxGrowth(const BYTE* lunRecord, const BYTE* const* others, size_t count, ULONGLONG memberSectors,
                          USHORT n);
