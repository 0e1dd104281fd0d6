// The structures must match the published x86_64 layout byte for byte: the provider fills them
// for callers built elsewhere.
#include <vds/vds.h>

#include <gtest/gtest.h>

#include <cstddef>

// Checks one field at compile time and puts the type and member into the error text. The member
// may be a nested path such as cp.volumeId.
#define AT(type, member, offset) static_assert(offsetof(type, member) == (offset), #type "::" #member)

// Pointers take 8 bytes and force 8-byte alignment here, so a 32-bit build would fail on nearly
// every structure; this line gives the plain reason first.
static_assert(sizeof(void*) == 8, "the layouts below are the 64-bit ones");
// Alignment 4 follows from the 32-bit Data1 at the front. A GUID declared as two 64-bit halves
// would have the right size but fail here.
static_assert(sizeof(GUID) == 16 && alignof(GUID) == 4);
// A plain long is 8 bytes on 64-bit Linux, so LONG and ULONG must be mapped to a 32-bit type there
// or the fields after them would shift.
static_assert(sizeof(BOOL) == 4 && sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(SHORT) == 2);
// Enumerations are stored directly in the structures, so a narrower or wider underlying type would
// move the fields that follow.
static_assert(sizeof(VDS_LUN_TYPE) == 4 && sizeof(VDS_HEALTH) == 4 && sizeof(VDS_PROVIDER_FLAG) == 4);

// The last field ends at 62; two bytes of tail padding bring the size to a multiple of 8, which
// keeps the pointers aligned in arrays.
static_assert(sizeof(VDS_PROVIDER_PROP) == 64 && alignof(VDS_PROVIDER_PROP) == 8);
AT(VDS_PROVIDER_PROP, id, 0);
AT(VDS_PROVIDER_PROP, pwszName, 16);
AT(VDS_PROVIDER_PROP, guidVersionId, 24);
AT(VDS_PROVIDER_PROP, pwszVersion, 40);
AT(VDS_PROVIDER_PROP, type, 48);
AT(VDS_PROVIDER_PROP, ulFlags, 52);
AT(VDS_PROVIDER_PROP, ulStripeSizeFlags, 56);
AT(VDS_PROVIDER_PROP, sRebuildPriority, 60);

// Four 2-byte fields fill 48 to 56 exactly, so there is no tail padding and one more field would
// enlarge the structure.
static_assert(sizeof(VDS_SUB_SYSTEM_PROP) == 56 && alignof(VDS_SUB_SYSTEM_PROP) == 8);
AT(VDS_SUB_SYSTEM_PROP, id, 0);
AT(VDS_SUB_SYSTEM_PROP, pwszFriendlyName, 16);
AT(VDS_SUB_SYSTEM_PROP, pwszIdentification, 24);
AT(VDS_SUB_SYSTEM_PROP, ulFlags, 32);
AT(VDS_SUB_SYSTEM_PROP, ulStripeSizeFlags, 36);
AT(VDS_SUB_SYSTEM_PROP, status, 40);
AT(VDS_SUB_SYSTEM_PROP, health, 44);
AT(VDS_SUB_SYSTEM_PROP, sNumberOfInternalBuses, 48);
AT(VDS_SUB_SYSTEM_PROP, sMaxNumberOfSlotsEachBus, 50);
AT(VDS_SUB_SYSTEM_PROP, sMaxNumberOfControllers, 52);
AT(VDS_SUB_SYSTEM_PROP, sRebuildPriority, 54);

// The 2-byte port count ends at 42, so six bytes of padding follow. A small field added there
// would leave the size unchanged, which is why offsets are checked as well as sizes.
static_assert(sizeof(VDS_CONTROLLER_PROP) == 48 && alignof(VDS_CONTROLLER_PROP) == 8);
AT(VDS_CONTROLLER_PROP, id, 0);
AT(VDS_CONTROLLER_PROP, pwszFriendlyName, 16);
AT(VDS_CONTROLLER_PROP, pwszIdentification, 24);
AT(VDS_CONTROLLER_PROP, status, 32);
AT(VDS_CONTROLLER_PROP, health, 36);
AT(VDS_CONTROLLER_PROP, sNumberOfPorts, 40);

static_assert(sizeof(VDS_PORT_PROP) == 40 && alignof(VDS_PORT_PROP) == 8);
AT(VDS_PORT_PROP, id, 0);
AT(VDS_PORT_PROP, pwszFriendlyName, 16);
AT(VDS_PORT_PROP, pwszIdentification, 24);
AT(VDS_PORT_PROP, status, 32);

static_assert(sizeof(VDS_DRIVE_PROP) == 56 && alignof(VDS_DRIVE_PROP) == 8);
AT(VDS_DRIVE_PROP, id, 0);
AT(VDS_DRIVE_PROP, ullSize, 16);
AT(VDS_DRIVE_PROP, pwszFriendlyName, 24);
AT(VDS_DRIVE_PROP, pwszIdentification, 32);
AT(VDS_DRIVE_PROP, ulFlags, 40);
AT(VDS_DRIVE_PROP, status, 44);
AT(VDS_DRIVE_PROP, health, 48);
AT(VDS_DRIVE_PROP, sInternalBusNumber, 52);
AT(VDS_DRIVE_PROP, sSlotNumber, 54);

// The 4-byte BOOL ends at 44 and is padded to 48. Callers step through an array of extents by this
// size.
static_assert(sizeof(VDS_DRIVE_EXTENT) == 48 && alignof(VDS_DRIVE_EXTENT) == 8);
AT(VDS_DRIVE_EXTENT, id, 0);
AT(VDS_DRIVE_EXTENT, LunId, 16);
AT(VDS_DRIVE_EXTENT, ullSize, 32);
AT(VDS_DRIVE_EXTENT, bUsed, 40);

static_assert(sizeof(VDS_LUN_PROP) == 72 && alignof(VDS_LUN_PROP) == 8);
AT(VDS_LUN_PROP, id, 0);
AT(VDS_LUN_PROP, ullSize, 16);
AT(VDS_LUN_PROP, pwszFriendlyName, 24);
AT(VDS_LUN_PROP, pwszIdentification, 32);
AT(VDS_LUN_PROP, pwszUnmaskingList, 40);
AT(VDS_LUN_PROP, ulFlags, 48);
AT(VDS_LUN_PROP, type, 52);
AT(VDS_LUN_PROP, status, 56);
AT(VDS_LUN_PROP, health, 60);
AT(VDS_LUN_PROP, TransitionState, 64);
AT(VDS_LUN_PROP, sRebuildPriority, 68);

// Ends at 50 and is padded to 56. The order differs from VDS_LUN_PROP: here ulFlags comes after
// the type, status, health and transition fields, not before them.
static_assert(sizeof(VDS_LUN_PLEX_PROP) == 56 && alignof(VDS_LUN_PLEX_PROP) == 8);
AT(VDS_LUN_PLEX_PROP, id, 0);
AT(VDS_LUN_PLEX_PROP, ullSize, 16);
AT(VDS_LUN_PLEX_PROP, type, 24);
AT(VDS_LUN_PLEX_PROP, status, 28);
AT(VDS_LUN_PLEX_PROP, health, 32);
AT(VDS_LUN_PLEX_PROP, TransitionState, 36);
AT(VDS_LUN_PLEX_PROP, ulFlags, 40);
AT(VDS_LUN_PLEX_PROP, ulStripeSize, 44);
AT(VDS_LUN_PLEX_PROP, sRebuildPriority, 48);

// The mask and the expected size come first as 8-byte values, the 4-byte fields then run without
// gaps from 16 to 76, and two bytes of padding follow the final SHORT.
static_assert(sizeof(VDS_HINTS) == 80 && alignof(VDS_HINTS) == 8);
AT(VDS_HINTS, ullHintMask, 0);
AT(VDS_HINTS, ullExpectedMaximumSize, 8);
AT(VDS_HINTS, ulOptimalReadSize, 16);
AT(VDS_HINTS, ulOptimalReadAlignment, 20);
AT(VDS_HINTS, ulOptimalWriteSize, 24);
AT(VDS_HINTS, ulOptimalWriteAlignment, 28);
AT(VDS_HINTS, ulMaximumDriveCount, 32);
AT(VDS_HINTS, ulStripeSize, 36);
AT(VDS_HINTS, bFastCrashRecoveryRequired, 40);
AT(VDS_HINTS, bMostlyReads, 44);
AT(VDS_HINTS, bOptimizeForSequentialReads, 48);
AT(VDS_HINTS, bOptimizeForSequentialWrites, 52);
AT(VDS_HINTS, bRemapEnabled, 56);
AT(VDS_HINTS, bReadBackVerifyEnabled, 60);
AT(VDS_HINTS, bWriteThroughCachingEnabled, 64);
AT(VDS_HINTS, bHardwareChecksumEnabled, 68);
AT(VDS_HINTS, bIsYankable, 72);
AT(VDS_HINTS, sRebuildPriority, 76);

static_assert(sizeof(VDS_STORAGE_IDENTIFIER) == 24 && alignof(VDS_STORAGE_IDENTIFIER) == 8);
AT(VDS_STORAGE_IDENTIFIER, m_CodeSet, 0);
AT(VDS_STORAGE_IDENTIFIER, m_Type, 4);
AT(VDS_STORAGE_IDENTIFIER, m_cbIdentifier, 8);
// Four bytes of padding follow the 4-byte count at 8, because the pointer needs an offset
// divisible by 8.
AT(VDS_STORAGE_IDENTIFIER, m_rgbIdentifier, 16);

static_assert(sizeof(VDS_STORAGE_DEVICE_ID_DESCRIPTOR) == 16 && alignof(VDS_STORAGE_DEVICE_ID_DESCRIPTOR) == 8);
AT(VDS_STORAGE_DEVICE_ID_DESCRIPTOR, m_version, 0);
AT(VDS_STORAGE_DEVICE_ID_DESCRIPTOR, m_cIdentifiers, 4);
AT(VDS_STORAGE_DEVICE_ID_DESCRIPTOR, m_rgIdentifiers, 8);

// Two pairs of length and pointer. The first pair has no gap, since its length sits at 4; the
// second has one from 20 to 24.
static_assert(sizeof(VDS_INTERCONNECT) == 32 && alignof(VDS_INTERCONNECT) == 8);
AT(VDS_INTERCONNECT, m_addressType, 0);
AT(VDS_INTERCONNECT, m_cbPort, 4);
AT(VDS_INTERCONNECT, m_pbPort, 8);
AT(VDS_INTERCONNECT, m_cbAddress, 16);
AT(VDS_INTERCONNECT, m_pbAddress, 24);

static_assert(sizeof(VDS_LUN_INFORMATION) == 96 && alignof(VDS_LUN_INFORMATION) == 8);
AT(VDS_LUN_INFORMATION, m_version, 0);
AT(VDS_LUN_INFORMATION, m_DeviceType, 4);
AT(VDS_LUN_INFORMATION, m_DeviceTypeModifier, 5);
// The two single-byte fields before it end at 6, so two bytes are skipped to align the BOOL.
AT(VDS_LUN_INFORMATION, m_bCommandQueueing, 8);
AT(VDS_LUN_INFORMATION, m_BusType, 12);
AT(VDS_LUN_INFORMATION, m_szVendorId, 16);
AT(VDS_LUN_INFORMATION, m_szProductId, 24);
AT(VDS_LUN_INFORMATION, m_szProductRevision, 32);
AT(VDS_LUN_INFORMATION, m_szSerialNumber, 40);
AT(VDS_LUN_INFORMATION, m_diskSignature, 48);
// Embedded by value, not through a pointer: its 16 bytes run from 64 to 80, so any growth of the
// descriptor moves the interconnect fields too.
AT(VDS_LUN_INFORMATION, m_deviceIdDescriptor, 64);
AT(VDS_LUN_INFORMATION, m_cInterconnects, 80);
AT(VDS_LUN_INFORMATION, m_rgInterconnects, 88);

// The result variants overlap from offset 8, so the type has to be read before a variant is
// chosen. The cp variant runs from 8 to 32 and so sets the total size.
static_assert(sizeof(VDS_ASYNC_OUTPUT) == 32 && alignof(VDS_ASYNC_OUTPUT) == 8);
AT(VDS_ASYNC_OUTPUT, type, 0);
AT(VDS_ASYNC_OUTPUT, cp.ullOffset, 8);
AT(VDS_ASYNC_OUTPUT, cp.volumeId, 16);
AT(VDS_ASYNC_OUTPUT, cl.pLunUnk, 8);
AT(VDS_ASYNC_OUTPUT, cv.pVolumeUnk, 8);
AT(VDS_ASYNC_OUTPUT, sv.ullReclaimedBytes, 8);
AT(VDS_ASYNC_OUTPUT, cvd.pVDiskUnk, 8);

// Enumerators whose values are easy to get wrong: the skipped 3 in the statuses, the plex types
// that share the LUN types' values, the flag that needs the sign bit.
static_assert(VDS_DRS_NOT_READY == 2 && VDS_DRS_OFFLINE == 4 && VDS_DRS_FAILED == 5);
// PARITY needs an explicit value: counting on from STRIPE would give 13.
static_assert(VDS_LPT_SIMPLE == 10 && VDS_LPT_SPAN == 11 && VDS_LPT_STRIPE == 12 && VDS_LPT_PARITY == 14);
// The cast compares the bit pattern, whatever the signedness of the enumeration's underlying type.
static_assert(static_cast<uint32_t>(VDS_PF_SUPPORT_DYNAMIC) == 0x80000000u);
static_assert(VDS_ASYNCOUT_CREATELUN == 50 && VDS_ASYNCOUT_EXTENDLUN == 54);
// Pins two values four apart, so an enumerator inserted or dropped between them shows up if the
// numbering counts on by itself.
static_assert(VDS_OT_SUB_SYSTEM == 30 && VDS_OT_LUN_PLEX == 34);

// Relies on unscoped enumerations converting to ULONG implicitly; turning them into enum class
// would stop this from compiling.
TEST(VdsLayout, FlagEnumeratorsCombineWithUlongFields) {
    VDS_DRIVE_PROP drive{};
    drive.ulFlags = VDS_DRF_HOTSPARE;
    EXPECT_TRUE(drive.ulFlags & VDS_DRF_HOTSPARE);
    VDS_PROVIDER_PROP provider{};
    // The cast keeps the OR unsigned although the flag occupies the sign bit: 0x80000000 with 0x20
    // gives 0x80000020.
    provider.ulFlags = static_cast<ULONG>(VDS_PF_SUPPORT_DYNAMIC) | VDS_PF_SUPPORT_MIRROR;
    EXPECT_EQ(provider.ulFlags, 0x80000020u);
}
