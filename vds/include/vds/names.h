// The published identifiers of the VDS enumerators and flag bits, for traces, verbose output and
// tests. Wording for people (e.g. "Online", "Failed Redundancy") is the business of each tool.
#pragma once

#include <vds/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace vds {

// One row of a name table. It is a plain aggregate, so a whole table can be brace-initialised at
// compile time, and because E is part of the type, a row holding an enumerator of some other
// enumeration does not compile.
template <typename E>
struct EnumName {
    // In the flag tables this value is a bit mask rather than an ordinal; FlagNames casts it to
    // ULONG before testing it.
    E value;
    // Points at a string literal, so it lives as long as the program and must not be freed.
    // Nothing ties the spelling to the enumerator beside it: when a row is added or renamed, both
    // halves have to be changed together.
    const char* name;
};

namespace detail {
// Linear search shared by the NameOf overloads. E is deduced from both the table and the value, so
// pairing a table with a value of another enumeration is a compile error, and N comes from the
// array itself, so adding a row needs no count to be updated. Being constexpr, a lookup can also
// be made in a static_assert.
template <typename E, std::size_t N>
constexpr const char* LookUpName(const EnumName<E> (&table)[N], E value) {
    // The value is compared and never used as an index, because many of these enumerations have
    // gaps: VDS_OT_PROVIDER is 1 and the next object type, VDS_OT_PACK, is 10. If two rows had the
    // same value, the earlier one would win.
    for (const auto& e : table)
        if (e.value == value) return e.name;
    // Reached for a number that has no row, such as 3 cast to VDS_OBJECT_TYPE. Callers must test
    // for this before building a std::string from the result, since constructing one from a null
    // pointer is undefined behaviour.
    return nullptr;
}
}  // namespace detail

// Each table that has a NameOf overload is followed by it, and the argument's enumeration type
// picks the overload. The enumerations are global while NameOf is in vds, so argument-dependent
// lookup does not find it: code outside the namespace has to write vds::NameOf or a using
// declaration. A raw integer matches no overload and must be cast to the intended enumeration
// first.
inline constexpr EnumName<VDS_OBJECT_TYPE> kObjectTypeNames[] = {
    {VDS_OT_UNKNOWN, "VDS_OT_UNKNOWN"},
    {VDS_OT_PROVIDER, "VDS_OT_PROVIDER"},
    {VDS_OT_PACK, "VDS_OT_PACK"},
    {VDS_OT_VOLUME, "VDS_OT_VOLUME"},
    {VDS_OT_VOLUME_PLEX, "VDS_OT_VOLUME_PLEX"},
    {VDS_OT_DISK, "VDS_OT_DISK"},
    {VDS_OT_SUB_SYSTEM, "VDS_OT_SUB_SYSTEM"},
    {VDS_OT_CONTROLLER, "VDS_OT_CONTROLLER"},
    {VDS_OT_DRIVE, "VDS_OT_DRIVE"},
    {VDS_OT_LUN, "VDS_OT_LUN"},
    {VDS_OT_LUN_PLEX, "VDS_OT_LUN_PLEX"},
    {VDS_OT_PORT, "VDS_OT_PORT"},
    {VDS_OT_PORTAL, "VDS_OT_PORTAL"},
    {VDS_OT_TARGET, "VDS_OT_TARGET"},
    {VDS_OT_PORTAL_GROUP, "VDS_OT_PORTAL_GROUP"},
    {VDS_OT_STORAGE_POOL, "VDS_OT_STORAGE_POOL"},
    {VDS_OT_HBAPORT, "VDS_OT_HBAPORT"},
    {VDS_OT_INIT_ADAPTER, "VDS_OT_INIT_ADAPTER"},
    {VDS_OT_INIT_PORTAL, "VDS_OT_INIT_PORTAL"},
    {VDS_OT_ASYNC, "VDS_OT_ASYNC"},
    {VDS_OT_ENUM, "VDS_OT_ENUM"},
    {VDS_OT_VDISK, "VDS_OT_VDISK"},
    {VDS_OT_OPEN_VDISK, "VDS_OT_OPEN_VDISK"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_OBJECT_TYPE v) { return detail::LookUpName(kObjectTypeNames, v); }

// VDS_PT_MAX has an ordinary row, so the value 4 yields "VDS_PT_MAX" and not nullptr. A non-null
// name therefore does not show that the value is one of the real provider kinds.
inline constexpr EnumName<VDS_PROVIDER_TYPE> kProviderTypeNames[] = {
    {VDS_PT_UNKNOWN, "VDS_PT_UNKNOWN"},
    {VDS_PT_SOFTWARE, "VDS_PT_SOFTWARE"},
    {VDS_PT_HARDWARE, "VDS_PT_HARDWARE"},
    {VDS_PT_VIRTUALDISK, "VDS_PT_VIRTUALDISK"},
    {VDS_PT_MAX, "VDS_PT_MAX"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_PROVIDER_TYPE v) { return detail::LookUpName(kProviderTypeNames, v); }

// Flag tables have no NameOf overload, because a flags field usually combines several enumerators;
// they are rendered through FlagNames. Row order is output order and is not numeric here:
// 0x80000020 becomes "VDS_PF_SUPPORT_DYNAMIC|VDS_PF_SUPPORT_MIRROR", the high bit first.
// Reordering rows changes the text that traces and tests see.
inline constexpr EnumName<VDS_PROVIDER_FLAG> kProviderFlagNames[] = {
    {VDS_PF_DYNAMIC, "VDS_PF_DYNAMIC"},
    {VDS_PF_INTERNAL_HARDWARE_PROVIDER, "VDS_PF_INTERNAL_HARDWARE_PROVIDER"},
    {VDS_PF_ONE_DISK_ONLY_PER_PACK, "VDS_PF_ONE_DISK_ONLY_PER_PACK"},
    {VDS_PF_ONE_PACK_ONLINE_ONLY, "VDS_PF_ONE_PACK_ONLINE_ONLY"},
    {VDS_PF_VOLUME_SPACE_MUST_BE_CONTIGUOUS, "VDS_PF_VOLUME_SPACE_MUST_BE_CONTIGUOUS"},
    {VDS_PF_SUPPORT_DYNAMIC, "VDS_PF_SUPPORT_DYNAMIC"},
    {VDS_PF_SUPPORT_FAULT_TOLERANT, "VDS_PF_SUPPORT_FAULT_TOLERANT"},
    {VDS_PF_SUPPORT_DYNAMIC_1394, "VDS_PF_SUPPORT_DYNAMIC_1394"},
    {VDS_PF_SUPPORT_MIRROR, "VDS_PF_SUPPORT_MIRROR"},
    {VDS_PF_SUPPORT_RAID5, "VDS_PF_SUPPORT_RAID5"},
};
// The values are 0, 1, 2, 4, 5 and 9, so 3, 6, 7 and 8 give nullptr. The last row differs from the
// controller, port and drive tables, whose highest value is 8.
inline constexpr EnumName<VDS_SUB_SYSTEM_STATUS> kSubSystemStatusNames[] = {
    {VDS_SSS_UNKNOWN, "VDS_SSS_UNKNOWN"},
    {VDS_SSS_ONLINE, "VDS_SSS_ONLINE"},
    {VDS_SSS_NOT_READY, "VDS_SSS_NOT_READY"},
    {VDS_SSS_OFFLINE, "VDS_SSS_OFFLINE"},
    {VDS_SSS_FAILED, "VDS_SSS_FAILED"},
    {VDS_SSS_PARTIALLY_MANAGED, "VDS_SSS_PARTIALLY_MANAGED"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_SUB_SYSTEM_STATUS v) { return detail::LookUpName(kSubSystemStatusNames, v); }

// The rows cover the bits from 0x1 to 0x1000000 except 0x100, which has no enumerator. If that bit
// is set it is not lost, but comes out as hex at the end of the rendered string.
inline constexpr EnumName<VDS_SUB_SYSTEM_FLAG> kSubSystemFlagNames[] = {
    {VDS_SF_LUN_MASKING_CAPABLE, "VDS_SF_LUN_MASKING_CAPABLE"},
    {VDS_SF_LUN_PLEXING_CAPABLE, "VDS_SF_LUN_PLEXING_CAPABLE"},
    {VDS_SF_LUN_REMAPPING_CAPABLE, "VDS_SF_LUN_REMAPPING_CAPABLE"},
    {VDS_SF_DRIVE_EXTENT_CAPABLE, "VDS_SF_DRIVE_EXTENT_CAPABLE"},
    {VDS_SF_HARDWARE_CHECKSUM_CAPABLE, "VDS_SF_HARDWARE_CHECKSUM_CAPABLE"},
    {VDS_SF_RADIUS_CAPABLE, "VDS_SF_RADIUS_CAPABLE"},
    {VDS_SF_READ_BACK_VERIFY_CAPABLE, "VDS_SF_READ_BACK_VERIFY_CAPABLE"},
    {VDS_SF_WRITE_THROUGH_CACHING_CAPABLE, "VDS_SF_WRITE_THROUGH_CACHING_CAPABLE"},
    {VDS_SF_SUPPORTS_FAULT_TOLERANT_LUNS, "VDS_SF_SUPPORTS_FAULT_TOLERANT_LUNS"},
    {VDS_SF_SUPPORTS_NON_FAULT_TOLERANT_LUNS, "VDS_SF_SUPPORTS_NON_FAULT_TOLERANT_LUNS"},
    {VDS_SF_SUPPORTS_SIMPLE_LUNS, "VDS_SF_SUPPORTS_SIMPLE_LUNS"},
    {VDS_SF_SUPPORTS_SPAN_LUNS, "VDS_SF_SUPPORTS_SPAN_LUNS"},
    {VDS_SF_SUPPORTS_STRIPE_LUNS, "VDS_SF_SUPPORTS_STRIPE_LUNS"},
    {VDS_SF_SUPPORTS_MIRROR_LUNS, "VDS_SF_SUPPORTS_MIRROR_LUNS"},
    {VDS_SF_SUPPORTS_PARITY_LUNS, "VDS_SF_SUPPORTS_PARITY_LUNS"},
    {VDS_SF_SUPPORTS_AUTH_CHAP, "VDS_SF_SUPPORTS_AUTH_CHAP"},
    {VDS_SF_SUPPORTS_AUTH_MUTUAL_CHAP, "VDS_SF_SUPPORTS_AUTH_MUTUAL_CHAP"},
    {VDS_SF_SUPPORTS_SIMPLE_TARGET_CONFIG, "VDS_SF_SUPPORTS_SIMPLE_TARGET_CONFIG"},
    {VDS_SF_SUPPORTS_LUN_NUMBER, "VDS_SF_SUPPORTS_LUN_NUMBER"},
    {VDS_SF_SUPPORTS_MIRRORED_CACHE, "VDS_SF_SUPPORTS_MIRRORED_CACHE"},
    {VDS_SF_READ_CACHING_CAPABLE, "VDS_SF_READ_CACHING_CAPABLE"},
    {VDS_SF_WRITE_CACHING_CAPABLE, "VDS_SF_WRITE_CACHING_CAPABLE"},
    {VDS_SF_MEDIA_SCAN_CAPABLE, "VDS_SF_MEDIA_SCAN_CAPABLE"},
    {VDS_SF_CONSISTENCY_CHECK_CAPABLE, "VDS_SF_CONSISTENCY_CHECK_CAPABLE"},
};
// The controller, port and drive statuses use the same numbers, 0, 1, 2, 4, 5 and 8, but stay
// separate types with separate tables. The value 5 is thus printed as VDS_CS_FAILED,
// VDS_PRS_FAILED or VDS_DRS_FAILED according to the static type of the argument, so a cast to the
// wrong one gives a plausible but misleading name.
inline constexpr EnumName<VDS_CONTROLLER_STATUS> kControllerStatusNames[] = {
    {VDS_CS_UNKNOWN, "VDS_CS_UNKNOWN"},
    {VDS_CS_ONLINE, "VDS_CS_ONLINE"},
    {VDS_CS_NOT_READY, "VDS_CS_NOT_READY"},
    {VDS_CS_OFFLINE, "VDS_CS_OFFLINE"},
    {VDS_CS_FAILED, "VDS_CS_FAILED"},
    {VDS_CS_REMOVED, "VDS_CS_REMOVED"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_CONTROLLER_STATUS v) { return detail::LookUpName(kControllerStatusNames, v); }

// The prefix is VDS_PRS_, one letter away from the VDS_DRS_ of the drive statuses. The element
// type of the table rejects a row copied across by mistake.
inline constexpr EnumName<VDS_PORT_STATUS> kPortStatusNames[] = {
    {VDS_PRS_UNKNOWN, "VDS_PRS_UNKNOWN"},
    {VDS_PRS_ONLINE, "VDS_PRS_ONLINE"},
    {VDS_PRS_NOT_READY, "VDS_PRS_NOT_READY"},
    {VDS_PRS_OFFLINE, "VDS_PRS_OFFLINE"},
    {VDS_PRS_FAILED, "VDS_PRS_FAILED"},
    {VDS_PRS_REMOVED, "VDS_PRS_REMOVED"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_PORT_STATUS v) { return detail::LookUpName(kPortStatusNames, v); }

// 3, 6 and 7 are gaps inside the range and give nullptr, as does anything above 8.
inline constexpr EnumName<VDS_DRIVE_STATUS> kDriveStatusNames[] = {
    {VDS_DRS_UNKNOWN, "VDS_DRS_UNKNOWN"},
    {VDS_DRS_ONLINE, "VDS_DRS_ONLINE"},
    {VDS_DRS_NOT_READY, "VDS_DRS_NOT_READY"},
    {VDS_DRS_OFFLINE, "VDS_DRS_OFFLINE"},
    {VDS_DRS_FAILED, "VDS_DRS_FAILED"},
    {VDS_DRS_REMOVED, "VDS_DRS_REMOVED"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_DRIVE_STATUS v) { return detail::LookUpName(kDriveStatusNames, v); }

// The rows are independent bits, so several names can appear together: 0x9 renders as
// "VDS_DRF_HOTSPARE|VDS_DRF_HOTSPARE_IN_USE". The highest named bit is 0x10, and 0x20 upwards is
// printed as hex.
inline constexpr EnumName<VDS_DRIVE_FLAG> kDriveFlagNames[] = {
    {VDS_DRF_HOTSPARE, "VDS_DRF_HOTSPARE"},
    {VDS_DRF_ASSIGNED, "VDS_DRF_ASSIGNED"},
    {VDS_DRF_UNASSIGNED, "VDS_DRF_UNASSIGNED"},
    {VDS_DRF_HOTSPARE_IN_USE, "VDS_DRF_HOTSPARE_IN_USE"},
    {VDS_DRF_HOTSPARE_STANDBY, "VDS_DRF_HOTSPARE_STANDBY"},
};
// Values 4 to 9 have no row and give nullptr; from VDS_LT_SIMPLE at 10 to VDS_LT_RAID61 at 30 the
// numbers run without a gap.
inline constexpr EnumName<VDS_LUN_TYPE> kLunTypeNames[] = {
    {VDS_LT_UNKNOWN, "VDS_LT_UNKNOWN"},
    {VDS_LT_DEFAULT, "VDS_LT_DEFAULT"},
    {VDS_LT_FAULT_TOLERANT, "VDS_LT_FAULT_TOLERANT"},
    {VDS_LT_NON_FAULT_TOLERANT, "VDS_LT_NON_FAULT_TOLERANT"},
    {VDS_LT_SIMPLE, "VDS_LT_SIMPLE"},
    {VDS_LT_SPAN, "VDS_LT_SPAN"},
    {VDS_LT_STRIPE, "VDS_LT_STRIPE"},
    {VDS_LT_MIRROR, "VDS_LT_MIRROR"},
    {VDS_LT_PARITY, "VDS_LT_PARITY"},
    {VDS_LT_RAID2, "VDS_LT_RAID2"},
    {VDS_LT_RAID3, "VDS_LT_RAID3"},
    {VDS_LT_RAID4, "VDS_LT_RAID4"},
    {VDS_LT_RAID5, "VDS_LT_RAID5"},
    {VDS_LT_RAID6, "VDS_LT_RAID6"},
    {VDS_LT_RAID01, "VDS_LT_RAID01"},
    {VDS_LT_RAID03, "VDS_LT_RAID03"},
    {VDS_LT_RAID05, "VDS_LT_RAID05"},
    {VDS_LT_RAID10, "VDS_LT_RAID10"},
    {VDS_LT_RAID15, "VDS_LT_RAID15"},
    {VDS_LT_RAID30, "VDS_LT_RAID30"},
    {VDS_LT_RAID50, "VDS_LT_RAID50"},
    {VDS_LT_RAID51, "VDS_LT_RAID51"},
    {VDS_LT_RAID53, "VDS_LT_RAID53"},
    {VDS_LT_RAID60, "VDS_LT_RAID60"},
    {VDS_LT_RAID61, "VDS_LT_RAID61"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_LUN_TYPE v) { return detail::LookUpName(kLunTypeNames, v); }

// There is no removed state for a LUN: 8, which names one for controllers, ports and drives, gives
// nullptr here.
inline constexpr EnumName<VDS_LUN_STATUS> kLunStatusNames[] = {
    {VDS_LS_UNKNOWN, "VDS_LS_UNKNOWN"},
    {VDS_LS_ONLINE, "VDS_LS_ONLINE"},
    {VDS_LS_NOT_READY, "VDS_LS_NOT_READY"},
    {VDS_LS_OFFLINE, "VDS_LS_OFFLINE"},
    {VDS_LS_FAILED, "VDS_LS_FAILED"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_LUN_STATUS v) { return detail::LookUpName(kLunStatusNames, v); }

// Bits run from 0x1 to 0x100 without a gap. For example, 0x130 renders as
// "VDS_LF_READ_CACHE_ENABLED|VDS_LF_WRITE_CACHE_ENABLED|VDS_LF_SNAPSHOT".
inline constexpr EnumName<VDS_LUN_FLAG> kLunFlagNames[] = {
    {VDS_LF_LBN_REMAP_ENABLED, "VDS_LF_LBN_REMAP_ENABLED"},
    {VDS_LF_READ_BACK_VERIFY_ENABLED, "VDS_LF_READ_BACK_VERIFY_ENABLED"},
    {VDS_LF_WRITE_THROUGH_CACHING_ENABLED, "VDS_LF_WRITE_THROUGH_CACHING_ENABLED"},
    {VDS_LF_HARDWARE_CHECKSUM_ENABLED, "VDS_LF_HARDWARE_CHECKSUM_ENABLED"},
    {VDS_LF_READ_CACHE_ENABLED, "VDS_LF_READ_CACHE_ENABLED"},
    {VDS_LF_WRITE_CACHE_ENABLED, "VDS_LF_WRITE_CACHE_ENABLED"},
    {VDS_LF_MEDIA_SCAN_ENABLED, "VDS_LF_MEDIA_SCAN_ENABLED"},
    {VDS_LF_CONSISTENCY_CHECK_ENABLED, "VDS_LF_CONSISTENCY_CHECK_ENABLED"},
    {VDS_LF_SNAPSHOT, "VDS_LF_SNAPSHOT"},
};
// This is not a copy of the LUN type table. The numbers 13, 20, 27 and 30 name a mirror, RAID01,
// RAID51 and RAID61 LUN but have no plex counterpart, and neither do 1 to 3, so looking them up as
// a plex type gives nullptr.
inline constexpr EnumName<VDS_LUN_PLEX_TYPE> kLunPlexTypeNames[] = {
    {VDS_LPT_UNKNOWN, "VDS_LPT_UNKNOWN"},
    {VDS_LPT_SIMPLE, "VDS_LPT_SIMPLE"},
    {VDS_LPT_SPAN, "VDS_LPT_SPAN"},
    {VDS_LPT_STRIPE, "VDS_LPT_STRIPE"},
    {VDS_LPT_PARITY, "VDS_LPT_PARITY"},
    {VDS_LPT_RAID2, "VDS_LPT_RAID2"},
    {VDS_LPT_RAID3, "VDS_LPT_RAID3"},
    {VDS_LPT_RAID4, "VDS_LPT_RAID4"},
    {VDS_LPT_RAID5, "VDS_LPT_RAID5"},
    {VDS_LPT_RAID6, "VDS_LPT_RAID6"},
    {VDS_LPT_RAID03, "VDS_LPT_RAID03"},
    {VDS_LPT_RAID05, "VDS_LPT_RAID05"},
    {VDS_LPT_RAID10, "VDS_LPT_RAID10"},
    {VDS_LPT_RAID15, "VDS_LPT_RAID15"},
    {VDS_LPT_RAID30, "VDS_LPT_RAID30"},
    {VDS_LPT_RAID50, "VDS_LPT_RAID50"},
    {VDS_LPT_RAID53, "VDS_LPT_RAID53"},
    {VDS_LPT_RAID60, "VDS_LPT_RAID60"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_LUN_PLEX_TYPE v) { return detail::LookUpName(kLunPlexTypeNames, v); }

// The numbers match those of VDS_LUN_STATUS one for one, yet the names carry the plex prefix, so a
// trace shows whether a status was read from the LUN or from one of its plexes.
inline constexpr EnumName<VDS_LUN_PLEX_STATUS> kLunPlexStatusNames[] = {
    {VDS_LPS_UNKNOWN, "VDS_LPS_UNKNOWN"},
    {VDS_LPS_ONLINE, "VDS_LPS_ONLINE"},
    {VDS_LPS_NOT_READY, "VDS_LPS_NOT_READY"},
    {VDS_LPS_OFFLINE, "VDS_LPS_OFFLINE"},
    {VDS_LPS_FAILED, "VDS_LPS_FAILED"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_LUN_PLEX_STATUS v) { return detail::LookUpName(kLunPlexStatusNames, v); }

// Only bit 0x1 has a name for a plex. Other bits that mean something in a LUN's flags are printed
// as hex when they turn up in a plex's flags.
inline constexpr EnumName<VDS_LUN_PLEX_FLAG> kLunPlexFlagNames[] = {
    {VDS_LPF_LBN_REMAP_ENABLED, "VDS_LPF_LBN_REMAP_ENABLED"},
};
// The rows cover 0 to 5 without a gap. The spelling RECONFIGING follows the enumerator, and the
// string has to keep it to remain the published identifier.
inline constexpr EnumName<VDS_TRANSITION_STATE> kTransitionStateNames[] = {
    {VDS_TS_UNKNOWN, "VDS_TS_UNKNOWN"},
    {VDS_TS_STABLE, "VDS_TS_STABLE"},
    {VDS_TS_EXTENDING, "VDS_TS_EXTENDING"},
    {VDS_TS_SHRINKING, "VDS_TS_SHRINKING"},
    {VDS_TS_RECONFIGING, "VDS_TS_RECONFIGING"},
    {VDS_TS_RESTRIPING, "VDS_TS_RESTRIPING"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_TRANSITION_STATE v) { return detail::LookUpName(kTransitionStateNames, v); }

// The rows cover 0 to 11 without a gap. Several names are prefixes of others, for example
// VDS_H_FAILED, VDS_H_FAILED_REDUNDANCY and VDS_H_FAILED_REDUNDANCY_FAILING (8, 6 and 7), so text
// matched against traces must compare the whole name.
inline constexpr EnumName<VDS_HEALTH> kHealthNames[] = {
    {VDS_H_UNKNOWN, "VDS_H_UNKNOWN"},
    {VDS_H_HEALTHY, "VDS_H_HEALTHY"},
    {VDS_H_REBUILDING, "VDS_H_REBUILDING"},
    {VDS_H_STALE, "VDS_H_STALE"},
    {VDS_H_FAILING, "VDS_H_FAILING"},
    {VDS_H_FAILING_REDUNDANCY, "VDS_H_FAILING_REDUNDANCY"},
    {VDS_H_FAILED_REDUNDANCY, "VDS_H_FAILED_REDUNDANCY"},
    {VDS_H_FAILED_REDUNDANCY_FAILING, "VDS_H_FAILED_REDUNDANCY_FAILING"},
    {VDS_H_FAILED, "VDS_H_FAILED"},
    {VDS_H_REPLACED, "VDS_H_REPLACED"},
    {VDS_H_PENDING_FAILURE, "VDS_H_PENDING_FAILURE"},
    {VDS_H_DEGRADED, "VDS_H_DEGRADED"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_HEALTH v) { return detail::LookUpName(kHealthNames, v); }

// Numbering starts at 1 and there is no unknown member, so a zero-initialised operation has no
// name and gives nullptr. The names carry no VDS prefix because the enumerators have none.
inline constexpr EnumName<VDS_MAINTENANCE_OPERATION> kMaintenanceOperationNames[] = {
    {BlinkLight, "BlinkLight"},
    {BeepAlarm, "BeepAlarm"},
    {SpinDown, "SpinDown"},
    {SpinUp, "SpinUp"},
    {Ping, "Ping"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_MAINTENANCE_OPERATION v) { return detail::LookUpName(kMaintenanceOperationNames, v); }

// The numbers come in separated blocks: 0 to 11, 50 to 56 without 51, 60 to 67, 101, and 200 to
// 204. Anything between them gives nullptr.
inline constexpr EnumName<VDS_ASYNC_OUTPUT_TYPE> kAsyncOutputTypeNames[] = {
    {VDS_ASYNCOUT_UNKNOWN, "VDS_ASYNCOUT_UNKNOWN"},
    {VDS_ASYNCOUT_CREATEVOLUME, "VDS_ASYNCOUT_CREATEVOLUME"},
    {VDS_ASYNCOUT_EXTENDVOLUME, "VDS_ASYNCOUT_EXTENDVOLUME"},
    {VDS_ASYNCOUT_SHRINKVOLUME, "VDS_ASYNCOUT_SHRINKVOLUME"},
    {VDS_ASYNCOUT_ADDVOLUMEPLEX, "VDS_ASYNCOUT_ADDVOLUMEPLEX"},
    {VDS_ASYNCOUT_BREAKVOLUMEPLEX, "VDS_ASYNCOUT_BREAKVOLUMEPLEX"},
    {VDS_ASYNCOUT_REMOVEVOLUMEPLEX, "VDS_ASYNCOUT_REMOVEVOLUMEPLEX"},
    {VDS_ASYNCOUT_REPAIRVOLUMEPLEX, "VDS_ASYNCOUT_REPAIRVOLUMEPLEX"},
    {VDS_ASYNCOUT_RECOVERPACK, "VDS_ASYNCOUT_RECOVERPACK"},
    {VDS_ASYNCOUT_REPLACEDISK, "VDS_ASYNCOUT_REPLACEDISK"},
    {VDS_ASYNCOUT_CREATEPARTITION, "VDS_ASYNCOUT_CREATEPARTITION"},
    {VDS_ASYNCOUT_CLEAN, "VDS_ASYNCOUT_CLEAN"},
    {VDS_ASYNCOUT_CREATELUN, "VDS_ASYNCOUT_CREATELUN"},
    {VDS_ASYNCOUT_ADDLUNPLEX, "VDS_ASYNCOUT_ADDLUNPLEX"},
    {VDS_ASYNCOUT_REMOVELUNPLEX, "VDS_ASYNCOUT_REMOVELUNPLEX"},
    {VDS_ASYNCOUT_EXTENDLUN, "VDS_ASYNCOUT_EXTENDLUN"},
    {VDS_ASYNCOUT_SHRINKLUN, "VDS_ASYNCOUT_SHRINKLUN"},
    {VDS_ASYNCOUT_RECOVERLUN, "VDS_ASYNCOUT_RECOVERLUN"},
    {VDS_ASYNCOUT_LOGINTOTARGET, "VDS_ASYNCOUT_LOGINTOTARGET"},
    {VDS_ASYNCOUT_LOGOUTFROMTARGET, "VDS_ASYNCOUT_LOGOUTFROMTARGET"},
    {VDS_ASYNCOUT_CREATETARGET, "VDS_ASYNCOUT_CREATETARGET"},
    {VDS_ASYNCOUT_CREATEPORTALGROUP, "VDS_ASYNCOUT_CREATEPORTALGROUP"},
    {VDS_ASYNCOUT_DELETETARGET, "VDS_ASYNCOUT_DELETETARGET"},
    {VDS_ASYNCOUT_ADDPORTAL, "VDS_ASYNCOUT_ADDPORTAL"},
    {VDS_ASYNCOUT_REMOVEPORTAL, "VDS_ASYNCOUT_REMOVEPORTAL"},
    {VDS_ASYNCOUT_DELETEPORTALGROUP, "VDS_ASYNCOUT_DELETEPORTALGROUP"},
    {VDS_ASYNCOUT_FORMAT, "VDS_ASYNCOUT_FORMAT"},
    {VDS_ASYNCOUT_CREATE_VDISK, "VDS_ASYNCOUT_CREATE_VDISK"},
    {VDS_ASYNCOUT_ATTACH_VDISK, "VDS_ASYNCOUT_ATTACH_VDISK"},
    {VDS_ASYNCOUT_COMPACT_VDISK, "VDS_ASYNCOUT_COMPACT_VDISK"},
    {VDS_ASYNCOUT_MERGE_VDISK, "VDS_ASYNCOUT_MERGE_VDISK"},
    {VDS_ASYNCOUT_EXPAND_VDISK, "VDS_ASYNCOUT_EXPAND_VDISK"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_ASYNC_OUTPUT_TYPE v) { return detail::LookUpName(kAsyncOutputTypeNames, v); }

// Two enumerators, VDSBusTypeMax and VDSBusTypeVirtual, share the value 14, and the table has one
// row for it. Both therefore print as "VDSBusTypeMax"; a second row for 14 would never be reached,
// because the search stops at the first match.
inline constexpr EnumName<VDS_STORAGE_BUS_TYPE> kStorageBusTypeNames[] = {
    {VDSBusTypeUnknown, "VDSBusTypeUnknown"},
    {VDSBusTypeScsi, "VDSBusTypeScsi"},
    {VDSBusTypeAtapi, "VDSBusTypeAtapi"},
    {VDSBusTypeAta, "VDSBusTypeAta"},
    {VDSBusType1394, "VDSBusType1394"},
    {VDSBusTypeSsa, "VDSBusTypeSsa"},
    {VDSBusTypeFibre, "VDSBusTypeFibre"},
    {VDSBusTypeUsb, "VDSBusTypeUsb"},
    {VDSBusTypeRAID, "VDSBusTypeRAID"},
    {VDSBusTypeiScsi, "VDSBusTypeiScsi"},
    {VDSBusTypeSas, "VDSBusTypeSas"},
    {VDSBusTypeSata, "VDSBusTypeSata"},
    {VDSBusTypeSd, "VDSBusTypeSd"},
    {VDSBusTypeMmc, "VDSBusTypeMmc"},
    {VDSBusTypeMax, "VDSBusTypeMax"},
    {VDSBusTypeFileBackedVirtual, "VDSBusTypeFileBackedVirtual"},
    {VDSBusTypeSpaces, "VDSBusTypeSpaces"},
    {VDSBusTypeNVMe, "VDSBusTypeNVMe"},
    {VDSBusTypeScm, "VDSBusTypeScm"},
    {VDSBusTypeUfs, "VDSBusTypeUfs"},
    {VDSBusTypeMaxReserved, "VDSBusTypeMaxReserved"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_STORAGE_BUS_TYPE v) { return detail::LookUpName(kStorageBusTypeNames, v); }

// Zero is named as the reserved code set, so a zeroed identifier record still gets a name and not
// nullptr.
inline constexpr EnumName<VDS_STORAGE_IDENTIFIER_CODE_SET> kStorageIdentifierCodeSetNames[] = {
    {VDSStorageIdCodeSetReserved, "VDSStorageIdCodeSetReserved"},
    {VDSStorageIdCodeSetBinary, "VDSStorageIdCodeSetBinary"},
    {VDSStorageIdCodeSetAscii, "VDSStorageIdCodeSetAscii"},
    {VDSStorageIdCodeSetUtf8, "VDSStorageIdCodeSetUtf8"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_STORAGE_IDENTIFIER_CODE_SET v) { return detail::LookUpName(kStorageIdentifierCodeSetNames, v); }

// Zero is a real type here, VDSStorageIdTypeVendorSpecific, so the name alone cannot tell a field
// that was never filled in from one deliberately set to it.
inline constexpr EnumName<VDS_STORAGE_IDENTIFIER_TYPE> kStorageIdentifierTypeNames[] = {
    {VDSStorageIdTypeVendorSpecific, "VDSStorageIdTypeVendorSpecific"},
    {VDSStorageIdTypeVendorId, "VDSStorageIdTypeVendorId"},
    {VDSStorageIdTypeEUI64, "VDSStorageIdTypeEUI64"},
    {VDSStorageIdTypeFCPHName, "VDSStorageIdTypeFCPHName"},
    {VDSStorageIdTypePortRelative, "VDSStorageIdTypePortRelative"},
    {VDSStorageIdTypeTargetPortGroup, "VDSStorageIdTypeTargetPortGroup"},
    {VDSStorageIdTypeLogicalUnitGroup, "VDSStorageIdTypeLogicalUnitGroup"},
    {VDSStorageIdTypeMD5LogicalUnitIdentifier, "VDSStorageIdTypeMD5LogicalUnitIdentifier"},
    {VDSStorageIdTypeScsiNameString, "VDSStorageIdTypeScsiNameString"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_STORAGE_IDENTIFIER_TYPE v) { return detail::LookUpName(kStorageIdentifierTypeNames, v); }

// The rows cover 0 to 5 without a gap, with zero as the unknown address type.
inline constexpr EnumName<VDS_INTERCONNECT_ADDRESS_TYPE> kInterconnectAddressTypeNames[] = {
    {VDS_IA_UNKNOWN, "VDS_IA_UNKNOWN"},
    {VDS_IA_FCFS, "VDS_IA_FCFS"},
    {VDS_IA_FCPH, "VDS_IA_FCPH"},
    {VDS_IA_FCPH3, "VDS_IA_FCPH3"},
    {VDS_IA_MAC, "VDS_IA_MAC"},
    {VDS_IA_SCSI, "VDS_IA_SCSI"},
};
// nullptr for a value without a published name.
constexpr const char* NameOf(VDS_INTERCONNECT_ADDRESS_TYPE v) { return detail::LookUpName(kInterconnectAddressTypeNames, v); }


namespace detail {
// Renders a flags value as the names of its set bits, joined by '|' in table order, followed by
// one hex number for whatever bits no row claimed. For the drive table, 0x21 first matches
// VDS_DRF_HOTSPARE and leaves 0x20, which no row has, so the result is "VDS_DRF_HOTSPARE|0x20".
template <typename E, std::size_t N>
std::string FlagNames(const EnumName<E> (&table)[N], ULONG flags) {
    std::string out;
    // Holds the bits not yet named. The original flags value is kept apart from it, because a row
    // is matched against the full input and not against what remains.
    ULONG rest = flags;
    for (const auto& e : table) {
        // The enumerators are signed 32-bit values and VDS_PF_SUPPORT_DYNAMIC is negative;
        // converting to ULONG turns it back into the mask 0x80000000 before it is compared with
        // the flags.
        const ULONG bit = static_cast<ULONG>(e.value);
        // The first test asks for all bits of the row, which would matter for a mask of several
        // bits. The second asks that at least one of them is still unnamed, so a row repeating an
        // earlier bit adds nothing, and a row of value zero, which passes the first test for any
        // input, is never printed.
        if ((flags & bit) == bit && (rest & bit)) {
            if (!out.empty()) out += '|';
            out += e.name;
            rest &= ~bit;
        }
    }
    // Bits without a name are kept visible in the output, so a value from a provider that sets
    // unfamiliar bits can still be read in full. With zero flags this is skipped and the string
    // stays empty.
    if (rest) {
        // Enough for "0x", eight hex digits and the terminator, 11 characters in all.
        char buf[16];
        // %X requires an unsigned int argument, and the cast supplies one whatever integer type
        // ULONG is defined as.
        std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(rest));
        // No separator is written when nothing was named before, so an input made up only of
        // unknown bits gives just the number, for example "0x20".
        if (!out.empty()) out += '|';
        out += buf;
    }
    return out;
}
}  // namespace detail

// "VDS_DRF_HOTSPARE|0x20" style renderings of flag fields; "" for no bits.
inline std::string ProviderFlagNames(ULONG flags) { return detail::FlagNames(kProviderFlagNames, flags); }
// The parameter is a plain ULONG, so the compiler cannot tell which kind of flags it receives; the
// caller must pick the function that matches the structure. 0x300 here gives
// "VDS_SF_SUPPORTS_FAULT_TOLERANT_LUNS|0x100".
inline std::string SubSystemFlagNames(ULONG flags) { return detail::FlagNames(kSubSystemFlagNames, flags); }
// For the ulFlags member of VDS_DRIVE_PROP.
inline std::string DriveFlagNames(ULONG flags) { return detail::FlagNames(kDriveFlagNames, flags); }
// For the ulFlags member of VDS_LUN_PROP. 0x3 gives
// "VDS_LF_LBN_REMAP_ENABLED|VDS_LF_READ_BACK_VERIFY_ENABLED".
inline std::string LunFlagNames(ULONG flags) { return detail::FlagNames(kLunFlagNames, flags); }
// For the ulFlags member of VDS_LUN_PLEX_PROP. The same 0x3 that has two names as LUN flags gives
// "VDS_LPF_LBN_REMAP_ENABLED|0x2" here.
inline std::string LunPlexFlagNames(ULONG flags) { return detail::FlagNames(kLunPlexFlagNames, flags); }

}  // namespace vds
