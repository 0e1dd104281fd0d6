// VDS 1.0 enumerations, flag constants and structures.
//
// Every enumeration is 32 bits wide. Flag fields in the structures are ULONG, so the flag
// enumerators are meant to be or-ed into and tested against those fields.
#pragma once

#include <vds/base.h>

// ---------------------------------------------------------------------------------------------
// Enumerations

enum VDS_OBJECT_TYPE : int32_t {
    // Zero is the unknown member here and in the other enumerations that have one, so a
    // zero-initialised structure reads as unknown and not as some valid state.
    VDS_OT_UNKNOWN = 0,
    VDS_OT_PROVIDER = 1,
    // The numbers are grouped in blocks with gaps: 10 to 13, 30 to 39, 90 to 92, 100 and 101, 200
    // and 201. They must not be used as array indices or stepped through by adding one.
    VDS_OT_PACK = 10,
    VDS_OT_VOLUME = 11,
    VDS_OT_VOLUME_PLEX = 12,
    VDS_OT_DISK = 13,
    VDS_OT_SUB_SYSTEM = 30,
    VDS_OT_CONTROLLER = 31,
    VDS_OT_DRIVE = 32,
    VDS_OT_LUN = 33,
    VDS_OT_LUN_PLEX = 34,
    VDS_OT_PORT = 35,
    VDS_OT_PORTAL = 36,
    VDS_OT_TARGET = 37,
    VDS_OT_PORTAL_GROUP = 38,
    VDS_OT_STORAGE_POOL = 39,
    VDS_OT_HBAPORT = 90,
    VDS_OT_INIT_ADAPTER = 91,
    VDS_OT_INIT_PORTAL = 92,
    VDS_OT_ASYNC = 100,
    VDS_OT_ENUM = 101,
    VDS_OT_VDISK = 200,
    VDS_OT_OPEN_VDISK = 201,
};

// The values are consecutive, with VDS_PT_MAX one past the last real kind. They are ordinals and
// not bits: VDS_PT_VIRTUALDISK is 3, which equals software or-ed with hardware, so test them with
// == and never with &.
enum VDS_PROVIDER_TYPE : int32_t {
    VDS_PT_UNKNOWN = 0,
    VDS_PT_SOFTWARE = 1,
    VDS_PT_HARDWARE = 2,
    VDS_PT_VIRTUALDISK = 3,
    VDS_PT_MAX = 4,
};

// Independent bits for VDS_PROVIDER_PROP::ulFlags, in two groups: 0x1 to 0x40 from the bottom and
// three from the top bit downwards. Or-ing two enumerators gives an int and not a
// VDS_PROVIDER_FLAG, so keep combinations in a ULONG.
enum VDS_PROVIDER_FLAG : int32_t {
    VDS_PF_DYNAMIC = 0x1,
    VDS_PF_INTERNAL_HARDWARE_PROVIDER = 0x2,
    VDS_PF_ONE_DISK_ONLY_PER_PACK = 0x4,
    VDS_PF_ONE_PACK_ONLINE_ONLY = 0x8,
    VDS_PF_VOLUME_SPACE_MUST_BE_CONTIGUOUS = 0x10,
    // 0x80000000 does not fit a signed 32-bit enumerator, and without the cast the initialiser
    // would be an ill-formed narrowing conversion. The stored value is negative, which is harmless
    // against a 32-bit ULONG field, but widening it directly to 64 bits extends the sign to
    // 0xFFFFFFFF80000000. Convert it to ULONG first.
    VDS_PF_SUPPORT_DYNAMIC = static_cast<int32_t>(0x80000000u),
    VDS_PF_SUPPORT_FAULT_TOLERANT = 0x40000000,
    VDS_PF_SUPPORT_DYNAMIC_1394 = 0x20000000,
    VDS_PF_SUPPORT_MIRROR = 0x20,
    VDS_PF_SUPPORT_RAID5 = 0x40,
};

// The numbers are ordinals with gaps, although 1, 2 and 4 look like bits: VDS_SSS_FAILED is 5,
// which has the bits of both online and offline. Compare for equality only.
enum VDS_SUB_SYSTEM_STATUS : int32_t {
    VDS_SSS_UNKNOWN = 0,
    VDS_SSS_ONLINE = 1,
    VDS_SSS_NOT_READY = 2,
    VDS_SSS_OFFLINE = 4,
    VDS_SSS_FAILED = 5,
    VDS_SSS_PARTIALLY_MANAGED = 9,
};

// Bits for VDS_SUB_SYSTEM_PROP::ulFlags. 0x100 is skipped between 0x80 and 0x200, so a bit cannot
// be worked out from an enumerator's position in the list.
enum VDS_SUB_SYSTEM_FLAG : int32_t {
    VDS_SF_LUN_MASKING_CAPABLE = 0x1,
    VDS_SF_LUN_PLEXING_CAPABLE = 0x2,
    VDS_SF_LUN_REMAPPING_CAPABLE = 0x4,
    VDS_SF_DRIVE_EXTENT_CAPABLE = 0x8,
    VDS_SF_HARDWARE_CHECKSUM_CAPABLE = 0x10,
    VDS_SF_RADIUS_CAPABLE = 0x20,
    VDS_SF_READ_BACK_VERIFY_CAPABLE = 0x40,
    VDS_SF_WRITE_THROUGH_CACHING_CAPABLE = 0x80,
    VDS_SF_SUPPORTS_FAULT_TOLERANT_LUNS = 0x200,
    VDS_SF_SUPPORTS_NON_FAULT_TOLERANT_LUNS = 0x400,
    VDS_SF_SUPPORTS_SIMPLE_LUNS = 0x800,
    VDS_SF_SUPPORTS_SPAN_LUNS = 0x1000,
    VDS_SF_SUPPORTS_STRIPE_LUNS = 0x2000,
    VDS_SF_SUPPORTS_MIRROR_LUNS = 0x4000,
    VDS_SF_SUPPORTS_PARITY_LUNS = 0x8000,
    VDS_SF_SUPPORTS_AUTH_CHAP = 0x10000,
    VDS_SF_SUPPORTS_AUTH_MUTUAL_CHAP = 0x20000,
    VDS_SF_SUPPORTS_SIMPLE_TARGET_CONFIG = 0x40000,
    VDS_SF_SUPPORTS_LUN_NUMBER = 0x80000,
    VDS_SF_SUPPORTS_MIRRORED_CACHE = 0x100000,
    VDS_SF_READ_CACHING_CAPABLE = 0x200000,
    VDS_SF_WRITE_CACHING_CAPABLE = 0x400000,
    VDS_SF_MEDIA_SCAN_CAPABLE = 0x800000,
    VDS_SF_CONSISTENCY_CHECK_CAPABLE = 0x1000000,
};

// Uses the same numbers as the port and drive statuses below. They are still distinct types, and
// converting one to another takes an explicit cast.
enum VDS_CONTROLLER_STATUS : int32_t {
    VDS_CS_UNKNOWN = 0,
    VDS_CS_ONLINE = 1,
    VDS_CS_NOT_READY = 2,
    VDS_CS_OFFLINE = 4,
    VDS_CS_FAILED = 5,
    VDS_CS_REMOVED = 8,
};

enum VDS_PORT_STATUS : int32_t {
    VDS_PRS_UNKNOWN = 0,
    VDS_PRS_ONLINE = 1,
    VDS_PRS_NOT_READY = 2,
    VDS_PRS_OFFLINE = 4,
    VDS_PRS_FAILED = 5,
    VDS_PRS_REMOVED = 8,
};

enum VDS_DRIVE_STATUS : int32_t {
    VDS_DRS_UNKNOWN = 0,
    VDS_DRS_ONLINE = 1,
    VDS_DRS_NOT_READY = 2,
    VDS_DRS_OFFLINE = 4,
    VDS_DRS_FAILED = 5,
    VDS_DRS_REMOVED = 8,
};

// Each enumerator is a bit of its own in VDS_DRIVE_PROP::ulFlags. Assigned and unassigned are
// separate bits, so the encoding itself allows both or neither to be set; a clear VDS_DRF_ASSIGNED
// is not the same as a set VDS_DRF_UNASSIGNED.
enum VDS_DRIVE_FLAG : int32_t {
    VDS_DRF_HOTSPARE = 0x1,
    VDS_DRF_ASSIGNED = 0x2,
    VDS_DRF_UNASSIGNED = 0x4,
    VDS_DRF_HOTSPARE_IN_USE = 0x8,
    VDS_DRF_HOTSPARE_STANDBY = 0x10,
};

enum VDS_LUN_TYPE : int32_t {
    VDS_LT_UNKNOWN = 0,
    VDS_LT_DEFAULT = 1,
    VDS_LT_FAULT_TOLERANT = 2,
    VDS_LT_NON_FAULT_TOLERANT = 3,
    // From here on the numbers are reused by VDS_LUN_PLEX_TYPE, which is defined in terms of these
    // enumerators. Renumbering one of them also renumbers the plex type of the same name.
    VDS_LT_SIMPLE = 10,
    VDS_LT_SPAN = 11,
    VDS_LT_STRIPE = 12,
    VDS_LT_MIRROR = 13,
    VDS_LT_PARITY = 14,
    VDS_LT_RAID2 = 15,
    VDS_LT_RAID3 = 16,
    VDS_LT_RAID4 = 17,
    VDS_LT_RAID5 = 18,
    VDS_LT_RAID6 = 19,
    VDS_LT_RAID01 = 20,
    VDS_LT_RAID03 = 21,
    VDS_LT_RAID05 = 22,
    VDS_LT_RAID10 = 23,
    VDS_LT_RAID15 = 24,
    VDS_LT_RAID30 = 25,
    VDS_LT_RAID50 = 26,
    VDS_LT_RAID51 = 27,
    VDS_LT_RAID53 = 28,
    VDS_LT_RAID60 = 29,
    VDS_LT_RAID61 = 30,
};

enum VDS_LUN_STATUS : int32_t {
    VDS_LS_UNKNOWN = 0,
    VDS_LS_ONLINE = 1,
    VDS_LS_NOT_READY = 2,
    VDS_LS_OFFLINE = 4,
    VDS_LS_FAILED = 5,
};

// Bits for VDS_LUN_PROP::ulFlags. They are numbered differently from the capability bits of a
// subsystem: read-back verify is 0x2 here but 0x40 in VDS_SUB_SYSTEM_FLAG, so one mask cannot be
// tested against the other.
enum VDS_LUN_FLAG : int32_t {
    VDS_LF_LBN_REMAP_ENABLED = 0x1,
    VDS_LF_READ_BACK_VERIFY_ENABLED = 0x2,
    VDS_LF_WRITE_THROUGH_CACHING_ENABLED = 0x4,
    VDS_LF_HARDWARE_CHECKSUM_ENABLED = 0x8,
    VDS_LF_READ_CACHE_ENABLED = 0x10,
    VDS_LF_WRITE_CACHE_ENABLED = 0x20,
    VDS_LF_MEDIA_SCAN_ENABLED = 0x40,
    VDS_LF_CONSISTENCY_CHECK_ENABLED = 0x80,
    VDS_LF_SNAPSHOT = 0x100,
};

// Each plex type has the value of the LUN type of the same name; mirroring is several plexes,
// so there is no mirror plex type.
enum VDS_LUN_PLEX_TYPE : int32_t {
    VDS_LPT_UNKNOWN = 0,
    // Defined from the LUN enumerator and not as a literal, so the two lists cannot drift apart. A
    // plex type cast to VDS_LUN_TYPE gives the LUN type of the same name, for example 18 for
    // RAID5. The reverse does not hold for every value: 13, 20, 27 and 30 have no plex enumerator.
    VDS_LPT_SIMPLE = VDS_LT_SIMPLE,
    VDS_LPT_SPAN = VDS_LT_SPAN,
    VDS_LPT_STRIPE = VDS_LT_STRIPE,
    VDS_LPT_PARITY = VDS_LT_PARITY,
    VDS_LPT_RAID2 = VDS_LT_RAID2,
    VDS_LPT_RAID3 = VDS_LT_RAID3,
    VDS_LPT_RAID4 = VDS_LT_RAID4,
    VDS_LPT_RAID5 = VDS_LT_RAID5,
    VDS_LPT_RAID6 = VDS_LT_RAID6,
    VDS_LPT_RAID03 = VDS_LT_RAID03,
    VDS_LPT_RAID05 = VDS_LT_RAID05,
    VDS_LPT_RAID10 = VDS_LT_RAID10,
    VDS_LPT_RAID15 = VDS_LT_RAID15,
    VDS_LPT_RAID30 = VDS_LT_RAID30,
    VDS_LPT_RAID50 = VDS_LT_RAID50,
    VDS_LPT_RAID53 = VDS_LT_RAID53,
    VDS_LPT_RAID60 = VDS_LT_RAID60,
};

enum VDS_LUN_PLEX_STATUS : int32_t {
    VDS_LPS_UNKNOWN = 0,
    VDS_LPS_ONLINE = 1,
    VDS_LPS_NOT_READY = 2,
    VDS_LPS_OFFLINE = 4,
    VDS_LPS_FAILED = 5,
};

enum VDS_LUN_PLEX_FLAG : int32_t {
    // Shares bit 0x1 with the LUN flag, so this bit can be carried from LUN flags to plex flags
    // unchanged. Mask the others off when copying, as they have no plex meaning here.
    VDS_LPF_LBN_REMAP_ENABLED = VDS_LF_LBN_REMAP_ENABLED,
};

enum VDS_TRANSITION_STATE : int32_t {
    VDS_TS_UNKNOWN = 0,
    VDS_TS_STABLE = 1,
    VDS_TS_EXTENDING = 2,
    VDS_TS_SHRINKING = 3,
    VDS_TS_RECONFIGING = 4,
    VDS_TS_RESTRIPING = 5,
};

// Reported beside the status in the subsystem, controller, drive, LUN and plex records. The order
// is not a scale of severity: VDS_H_FAILED is 8 while VDS_H_DEGRADED is 11, so do not compare with
// < or >.
enum VDS_HEALTH : int32_t {
    VDS_H_UNKNOWN = 0,
    VDS_H_HEALTHY = 1,
    VDS_H_REBUILDING = 2,
    VDS_H_STALE = 3,
    VDS_H_FAILING = 4,
    VDS_H_FAILING_REDUNDANCY = 5,
    VDS_H_FAILED_REDUNDANCY = 6,
    VDS_H_FAILED_REDUNDANCY_FAILING = 7,
    VDS_H_FAILED = 8,
    VDS_H_REPLACED = 9,
    VDS_H_PENDING_FAILURE = 10,
    VDS_H_DEGRADED = 11,
};

enum VDS_MAINTENANCE_OPERATION : int32_t {
    // These enumerators are unscoped and have no prefix, so names as short as Ping and SpinUp land
    // in the global namespace of whatever includes this header.
    BlinkLight = 1,
    BeepAlarm = 2,
    SpinDown = 3,
    SpinUp = 4,
    Ping = 5,
};

enum VDS_ASYNC_OUTPUT_TYPE : int32_t {
    VDS_ASYNCOUT_UNKNOWN = 0,
    VDS_ASYNCOUT_CREATEVOLUME = 1,
    VDS_ASYNCOUT_EXTENDVOLUME = 2,
    VDS_ASYNCOUT_SHRINKVOLUME = 3,
    VDS_ASYNCOUT_ADDVOLUMEPLEX = 4,
    VDS_ASYNCOUT_BREAKVOLUMEPLEX = 5,
    VDS_ASYNCOUT_REMOVEVOLUMEPLEX = 6,
    VDS_ASYNCOUT_REPAIRVOLUMEPLEX = 7,
    VDS_ASYNCOUT_RECOVERPACK = 8,
    VDS_ASYNCOUT_REPLACEDISK = 9,
    VDS_ASYNCOUT_CREATEPARTITION = 10,
    VDS_ASYNCOUT_CLEAN = 11,
    VDS_ASYNCOUT_CREATELUN = 50,
    // 51 is unused, so the LUN operations do not follow on directly from VDS_ASYNCOUT_CREATELUN.
    VDS_ASYNCOUT_ADDLUNPLEX = 52,
    VDS_ASYNCOUT_REMOVELUNPLEX = 53,
    VDS_ASYNCOUT_EXTENDLUN = 54,
    VDS_ASYNCOUT_SHRINKLUN = 55,
    VDS_ASYNCOUT_RECOVERLUN = 56,
    VDS_ASYNCOUT_LOGINTOTARGET = 60,
    VDS_ASYNCOUT_LOGOUTFROMTARGET = 61,
    VDS_ASYNCOUT_CREATETARGET = 62,
    VDS_ASYNCOUT_CREATEPORTALGROUP = 63,
    VDS_ASYNCOUT_DELETETARGET = 64,
    VDS_ASYNCOUT_ADDPORTAL = 65,
    VDS_ASYNCOUT_REMOVEPORTAL = 66,
    VDS_ASYNCOUT_DELETEPORTALGROUP = 67,
    VDS_ASYNCOUT_FORMAT = 101,
    VDS_ASYNCOUT_CREATE_VDISK = 200,
    VDS_ASYNCOUT_ATTACH_VDISK = 201,
    VDS_ASYNCOUT_COMPACT_VDISK = 202,
    VDS_ASYNCOUT_MERGE_VDISK = 203,
    VDS_ASYNCOUT_EXPAND_VDISK = 204,
};

enum VDS_STORAGE_BUS_TYPE : int32_t {
    VDSBusTypeUnknown = 0,
    VDSBusTypeScsi = 1,
    VDSBusTypeAtapi = 2,
    VDSBusTypeAta = 3,
    VDSBusType1394 = 4,
    VDSBusTypeSsa = 5,
    VDSBusTypeFibre = 6,
    VDSBusTypeUsb = 7,
    VDSBusTypeRAID = 8,
    VDSBusTypeiScsi = 9,
    VDSBusTypeSas = 10,
    VDSBusTypeSata = 11,
    VDSBusTypeSd = 12,
    VDSBusTypeMmc = 13,
    // Shares the value 14 with VDSBusTypeVirtual, so a switch cannot have a case for both. It is
    // not the upper end of the list either: 15 to 19 are real bus types, and a range check against
    // it would reject them.
    VDSBusTypeMax = 14,
    VDSBusTypeVirtual = 14,
    VDSBusTypeFileBackedVirtual = 15,
    VDSBusTypeSpaces = 16,
    VDSBusTypeNVMe = 17,
    VDSBusTypeScm = 18,
    VDSBusTypeUfs = 19,
    VDSBusTypeMaxReserved = 0x7F,
};

enum VDS_STORAGE_IDENTIFIER_CODE_SET : int32_t {
    VDSStorageIdCodeSetReserved = 0,
    VDSStorageIdCodeSetBinary = 1,
    VDSStorageIdCodeSetAscii = 2,
    VDSStorageIdCodeSetUtf8 = 3,
};

enum VDS_STORAGE_IDENTIFIER_TYPE : int32_t {
    VDSStorageIdTypeVendorSpecific = 0,
    VDSStorageIdTypeVendorId = 1,
    VDSStorageIdTypeEUI64 = 2,
    VDSStorageIdTypeFCPHName = 3,
    VDSStorageIdTypePortRelative = 4,
    VDSStorageIdTypeTargetPortGroup = 5,
    VDSStorageIdTypeLogicalUnitGroup = 6,
    VDSStorageIdTypeMD5LogicalUnitIdentifier = 7,
    VDSStorageIdTypeScsiNameString = 8,
};

enum VDS_INTERCONNECT_ADDRESS_TYPE : int32_t {
    VDS_IA_UNKNOWN = 0,
    VDS_IA_FCFS = 1,
    VDS_IA_FCPH = 2,
    VDS_IA_FCPH3 = 3,
    VDS_IA_MAC = 4,
    VDS_IA_SCSI = 5,
};

// Bits of VDS_HINTS::ullHintMask; each says the VDS_HINTS member it names is meaningful.
inline constexpr ULONGLONG VDS_HINT_FASTCRASHRECOVERYREQUIRED = 0x1;
// The masks are ULONGLONG like ullHintMask, so ~ on one of them gives a full 64-bit value and
// clearing a hint leaves the upper half of the mask intact.
inline constexpr ULONGLONG VDS_HINT_MOSTLYREADS = 0x2;
inline constexpr ULONGLONG VDS_HINT_OPTIMIZEFORSEQUENTIALREADS = 0x4;
inline constexpr ULONGLONG VDS_HINT_OPTIMIZEFORSEQUENTIALWRITES = 0x8;
// The bit order is not the member order: read-back verify is 0x10 and remap 0x20, while VDS_HINTS
// declares bRemapEnabled before bReadBackVerifyEnabled. Pair bits and members by name, never by
// position.
inline constexpr ULONGLONG VDS_HINT_READBACKVERIFYENABLED = 0x10;
inline constexpr ULONGLONG VDS_HINT_REMAPENABLED = 0x20;
inline constexpr ULONGLONG VDS_HINT_WRITETHROUGHCACHINGENABLED = 0x40;
inline constexpr ULONGLONG VDS_HINT_HARDWARECHECKSUMENABLED = 0x80;
// The last bit with a member in the VDS_HINTS declared here. The nine bits up to this one add up
// to 0x1FF, the part of a mask that this record can back with data.
inline constexpr ULONGLONG VDS_HINT_ISYANKABLE = 0x100;
// The following gate members of a later, larger hints record; a 1.0 provider never sees them.
inline constexpr ULONGLONG VDS_HINT_ALLOCATEHOTSPARE = 0x200;
inline constexpr ULONGLONG VDS_HINT_BUSTYPE = 0x400;
inline constexpr ULONGLONG VDS_HINT_USEMIRROREDCACHE = 0x800;
inline constexpr ULONGLONG VDS_HINT_READCACHINGENABLED = 0x1000;
inline constexpr ULONGLONG VDS_HINT_WRITECACHINGENABLED = 0x2000;
inline constexpr ULONGLONG VDS_HINT_MEDIASCANENABLED = 0x4000;
inline constexpr ULONGLONG VDS_HINT_CONSISTENCYCHECKENABLED = 0x8000;

inline constexpr ULONG VER_VDS_LUN_INFORMATION = 1;
// Bounds for the sRebuildPriority members, declared SHORT to match them.
inline constexpr SHORT VDS_REBUILD_PRIORITY_MIN = 0;
inline constexpr SHORT VDS_REBUILD_PRIORITY_MAX = 16;

// ---------------------------------------------------------------------------------------------
// Structures. Strings and arrays in them are CoTaskMemAlloc'ed by whoever fills them and
// CoTaskMemFree'd by the caller.

struct VDS_PROVIDER_PROP {
    VDS_OBJECT_ID id;
    // This string and pwszVersion are separate allocations; freeing memory that holds the
    // structure itself does not free them.
    LPWSTR pwszName;
    GUID guidVersionId;
    LPWSTR pwszVersion;
    VDS_PROVIDER_TYPE type;
    ULONG ulFlags;
    // A 64 KB stripe is 2^16 bytes, so it is offered when bit 16, 0x10000, is set. Several sizes
    // can be offered at once.
    ULONG ulStripeSizeFlags;  // bit n set: a stripe of 2^n bytes is offered
    SHORT sRebuildPriority;
};

struct VDS_SUB_SYSTEM_PROP {
    VDS_OBJECT_ID id;
    LPWSTR pwszFriendlyName;
    LPWSTR pwszIdentification;
    ULONG ulFlags;
    ULONG ulStripeSizeFlags;
    VDS_SUB_SYSTEM_STATUS status;
    // Health is separate from status: one says whether the object is reachable, the other what
    // condition it is in, so read both.
    VDS_HEALTH health;
    SHORT sNumberOfInternalBuses;
    SHORT sMaxNumberOfSlotsEachBus;
    SHORT sMaxNumberOfControllers;
    SHORT sRebuildPriority;
};

struct VDS_CONTROLLER_PROP {
    VDS_OBJECT_ID id;
    LPWSTR pwszFriendlyName;
    LPWSTR pwszIdentification;
    VDS_CONTROLLER_STATUS status;
    VDS_HEALTH health;
    SHORT sNumberOfPorts;
};

struct VDS_PORT_PROP {
    VDS_OBJECT_ID id;
    LPWSTR pwszFriendlyName;
    LPWSTR pwszIdentification;
    VDS_PORT_STATUS status;
};

struct VDS_DRIVE_PROP {
    VDS_OBJECT_ID id;
    // 64 bits wide, since a 32-bit count of bytes would stop just short of 4 GB.
    ULONGLONG ullSize;
    LPWSTR pwszFriendlyName;
    LPWSTR pwszIdentification;
    ULONG ulFlags;
    VDS_DRIVE_STATUS status;
    VDS_HEALTH health;
    SHORT sInternalBusNumber;
    SHORT sSlotNumber;
};

struct VDS_DRIVE_EXTENT {
    VDS_OBJECT_ID id;     // the drive
    VDS_OBJECT_ID LunId;  // the LUN the extent belongs to
    ULONGLONG ullSize;
    BOOL bUsed;
};

struct VDS_LUN_PROP {
    VDS_OBJECT_ID id;
    ULONGLONG ullSize;
    // This string, pwszIdentification and pwszUnmaskingList are three separate allocations for the
    // caller to free.
    LPWSTR pwszFriendlyName;
    LPWSTR pwszIdentification;
    LPWSTR pwszUnmaskingList;  // ';'-separated; "*" all hosts, "" none
    ULONG ulFlags;
    VDS_LUN_TYPE type;
    VDS_LUN_STATUS status;
    VDS_HEALTH health;
    VDS_TRANSITION_STATE TransitionState;
    SHORT sRebuildPriority;
};

struct VDS_LUN_PLEX_PROP {
    VDS_OBJECT_ID id;
    ULONGLONG ullSize;
    // A VDS_LUN_PLEX_TYPE and not the LUN's own type, so there is no value here for a mirror. The
    // structure holds no pointers, so the caller has nothing inside it to free.
    VDS_LUN_PLEX_TYPE type;
    VDS_LUN_PLEX_STATUS status;
    VDS_HEALTH health;
    VDS_TRANSITION_STATE TransitionState;
    ULONG ulFlags;
    ULONG ulStripeSize;
    SHORT sRebuildPriority;
};

struct VDS_HINTS {
    // Consult this before the BOOL members. With bit 0x1 set, a FALSE in
    // bFastCrashRecoveryRequired is a stated wish; with it clear, the same FALSE says nothing.
    ULONGLONG ullHintMask;
    // No VDS_HINT constant above refers to this member, to the ULONG members that follow or to
    // sRebuildPriority, so the mask does not tell whether they were filled in.
    ULONGLONG ullExpectedMaximumSize;
    ULONG ulOptimalReadSize;
    ULONG ulOptimalReadAlignment;
    ULONG ulOptimalWriteSize;
    ULONG ulOptimalWriteAlignment;
    ULONG ulMaximumDriveCount;
    ULONG ulStripeSize;
    BOOL bFastCrashRecoveryRequired;
    BOOL bMostlyReads;
    BOOL bOptimizeForSequentialReads;
    BOOL bOptimizeForSequentialWrites;
    // Gated by 0x20, and the next member by 0x10: the two are in the opposite order to their bits.
    BOOL bRemapEnabled;
    BOOL bReadBackVerifyEnabled;
    BOOL bWriteThroughCachingEnabled;
    BOOL bHardwareChecksumEnabled;
    BOOL bIsYankable;
    SHORT sRebuildPriority;
};

struct VDS_STORAGE_IDENTIFIER {
    VDS_STORAGE_IDENTIFIER_CODE_SET m_CodeSet;
    VDS_STORAGE_IDENTIFIER_TYPE m_Type;
    // Length in bytes of m_rgbIdentifier. Rely on it and not on a terminator, since the identifier
    // may be binary, as m_CodeSet tells.
    ULONG m_cbIdentifier;
    BYTE* m_rgbIdentifier;
};

struct VDS_STORAGE_DEVICE_ID_DESCRIPTOR {
    ULONG m_version;
    ULONG m_cIdentifiers;
    // An array of m_cIdentifiers records, each with a buffer of its own. Free every
    // m_rgbIdentifier first and the array last, because the pointers to the buffers are stored in
    // the array.
    VDS_STORAGE_IDENTIFIER* m_rgIdentifiers;
};

struct VDS_INTERCONNECT {
    VDS_INTERCONNECT_ADDRESS_TYPE m_addressType;
    // Port and address are two independent buffers, each with its own byte count, and both have to
    // be freed for each interconnect.
    ULONG m_cbPort;
    BYTE* m_pbPort;
    ULONG m_cbAddress;
    BYTE* m_pbAddress;
};

struct VDS_LUN_INFORMATION {
    ULONG m_version;  // VER_VDS_LUN_INFORMATION
    BYTE m_DeviceType;
    BYTE m_DeviceTypeModifier;
    BOOL m_bCommandQueueing;
    VDS_STORAGE_BUS_TYPE m_BusType;
    // These four strings are narrow char, unlike the LPWSTR strings of the property structures,
    // and need converting before they are shown together with them.
    char* m_szVendorId;
    char* m_szProductId;
    char* m_szProductRevision;
    char* m_szSerialNumber;
    GUID m_diskSignature;
    // Embedded by value, so there is no descriptor pointer to free, only the identifier array
    // inside it and the buffers that array points to.
    VDS_STORAGE_DEVICE_ID_DESCRIPTOR m_deviceIdDescriptor;
    ULONG m_cInterconnects;
    // As with the identifiers, free the two buffers of each of the m_cInterconnects entries before
    // freeing this array.
    VDS_INTERCONNECT* m_rgInterconnects;
};

// Only `type` is meaningful for the operations that have no arm below (extend, shrink,
// add/remove plex, recover). For a created LUN, cl.pLunUnk carries a reference the caller releases.
struct VDS_ASYNC_OUTPUT {
    // Check this before touching the union, as nothing else records which arm was filled in.
    VDS_ASYNC_OUTPUT_TYPE type;
    // The arms overlap in storage. The pointer arms, ullOffset and ullReclaimedBytes all begin at
    // the same address, so reading the wrong arm can take a byte count for an interface pointer,
    // and calling Release on that would crash.
    union {
        struct {
            ULONGLONG ullOffset;
            VDS_OBJECT_ID volumeId;
        } cp;
        struct {
            IUnknown* pVolumeUnk;
        } cv;
        struct {
            IUnknown* pVolumeUnk;
        } bvp;
        struct {
            ULONGLONG ullReclaimedBytes;
        } sv;
        struct {
            IUnknown* pLunUnk;
        } cl;
        struct {
            IUnknown* pTargetUnk;
        } ct;
        struct {
            IUnknown* pPortalGroupUnk;
        } cpg;
        struct {
            IUnknown* pVDiskUnk;
        } cvd;
    };
};

// The layout of a notification record is not part of what a 1.0 hardware provider or this host
// reads; it is only ever passed through by pointer.
struct VDS_NOTIFICATION;
