// LUN masking: the parsed form of an unmasking list and the small operations on the
// subsystem's LUN-mapping-and-masking (LMM) entries that SetMask and LUN creation share.
//
// The subsystem's side lives in CMorvaneSubSystem (subsystem.h) and is defined in masking*.cpp:
//   static HRESULT ParseUnmaskingList(const wchar_t* list, const wchar_t* existing,
//                                     InitiatorEntry** ppEntries, USHORT* pCount);
//       New list first, then (flag fromExistingList) the initiators only the current list names.
//       "" gives a null array and 0; "*" gives zeroed records and the count MASK_ALL_INITIATORS.
//       The array has room for MASK_MAX_RECORDS records; free it with CoTaskMemFree.
//   static HRESULT ConvertInitiatorNameVDSToMorvane(const wchar_t* name, BYTE* pName);
//       16 hex digits -> the 256-byte LMM name field (WWN byte 0 first, then zeros).
//   HRESULT CheckLunMask(InitiatorEntry* p, USHORT* pCount, BYTE createLun, USHORT ldId);
//       Fills each record's LMM index and has-entry flag; replaces the "*" count with the real
//       initiators (existing entries, then logged-in initiators without one). Changes nothing
//       on the subsystem. S_OK or S_FALSE on success.
//   HRESULT ApplyLunMask(InitiatorEntry* p, USHORT count, USHORT ldId);
//       Maps the LD for the new-list records and unmaps it for the existing-list ones, one
//       library rescan after each changed entry, then switches LMM on.
//   HRESULT ClearLunMask(USHORT ldId);
//       Removes the LD from every entry.
// All of them except the two static ones expect the provider lock to be held by the caller.
#pragma once

#include <cstddef>

#include <vds/vds.h>

class CMorvaneProvider;

// Bytes of an initiator name as an LMM entry holds it; the WWN is its first MASK_WWN_SIZE bytes.
inline constexpr size_t MASK_NAME_SIZE = 256;
inline constexpr size_t MASK_WWN_SIZE = 8;
// Characters of an initiator name in an unmasking list.
inline constexpr size_t MASK_NAME_CHARS = 16;
// Records of a parsed list: at most MASK_MAX_NEW_RECORDS from the new list, the rest from the
// LUN's current list.
inline constexpr USHORT MASK_MAX_RECORDS = 256;
inline constexpr USHORT MASK_MAX_NEW_RECORDS = 128;
// The count of the list "*": every initiator, resolved by CheckLunMask.
inline constexpr USHORT MASK_ALL_INITIATORS = 0xFFFF;

// One initiator of a parsed unmasking list.
struct InitiatorEntry {
    USHORT lmmIndex;            // library index of the initiator's LMM entry (CheckLunMask)
    BYTE hasLmmEntry;           // 1: the initiator has an LMM entry (CheckLunMask)
    BYTE fromExistingList;      // 1: only the LUN's current list names it; it loses the LUN
    BYTE name[MASK_NAME_SIZE];  // WWN, then zeros: the form of an LMM entry's name
};

// Library-style answers of the entry operations (not HRESULTs).
inline constexpr DWORD LMM_OP_OK = 0;
inline constexpr DWORD LMM_OP_NOT_FOUND = 1;
inline constexpr DWORD LMM_OP_NO_FREE_LUN = 0x100;
inline constexpr DWORD LMM_OP_BAD_INDEX = 0x106;
inline constexpr DWORD LMM_OP_BAD_LUN = 0x406;

// Whether name equals the name of one of the first n records.
bool IsInitiatorInList(const BYTE* name, const InitiatorEntry* entries, USHORT n);

// The map of ldId in an LMM entry: LMM_OP_OK and its position, or LMM_OP_NOT_FOUND. Every map
// is looked at: the library keeps them in the order they were added.
DWORD FindLdInLmmEntry(const BYTE* entry, USHORT ldId, USHORT* pPosition);
// Removes map i (the later ones move up); LMM_OP_BAD_INDEX when i is not below the map count.
// The caller adjusts the sizes of the table around the entry.
DWORD RemoveMapFromLmmEntry(BYTE* entry, USHORT i);

// Switches LMM on in the controller settings when it is off (with a rescan); the last library
// status, 0 on success.
DWORD _enableLMM(CMorvaneProvider* pProvider, DWORD word0, DWORD word1, DWORD word2);
