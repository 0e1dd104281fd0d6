// Records exchanged with the array-management library: request blocks, reply
// records and parameter blocks, as accessors over byte buffers.
//
// Every multi-byte field is little-endian and is read and written byte by byte,
// so a record may sit at any address inside a reply buffer. Field names follow
// what the field means; sizes are in bytes and capacities in 512-byte sectors
// unless a name says otherwise. The layout of the reply framing (record
// trailers, disk-array configuration, text encoding) is described in
// arraylib/README.md; both the provider and the library side use only these
// accessors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace arraylib {

namespace detail {

inline std::uint8_t Get8(const std::uint8_t* p) { return p[0]; }
inline std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}
inline void Put8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }
inline void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// A fixed-width field takes at most `width` bytes of `src`; the rest is zero.
inline void PutBytes(std::uint8_t* p, std::size_t width, const void* src, std::size_t n) {
  if (n > width) n = width;
  if (n) std::memcpy(p, src, n);
  if (n < width) std::memset(p + n, 0, width - n);
}
// Byte by byte: the text may be shorter than the field, and is read only up to its end.
inline void PutText(std::uint8_t* p, std::size_t width, const char* text) {
  std::size_t n = 0;
  if (text)
    for (; n < width && text[n]; ++n) p[n] = static_cast<std::uint8_t>(text[n]);
  if (n < width) std::memset(p + n, 0, width - n);
}
inline void* GetPtr(const std::uint8_t* p) {
  void* v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void PutPtr(std::uint8_t* p, const void* v) { std::memcpy(p, &v, sizeof v); }

}  // namespace detail

#define ARRAYLIB_U8(Name, Off)                                                              \
  inline constexpr std::size_t k##Name##Offset = (Off);                                     \
  inline std::uint8_t Name(const std::uint8_t* rec) { return ::arraylib::detail::Get8(rec + (Off)); } \
  inline void Set##Name(std::uint8_t* rec, std::uint8_t v) { ::arraylib::detail::Put8(rec + (Off), v); }
#define ARRAYLIB_U16(Name, Off)                                                             \
  inline constexpr std::size_t k##Name##Offset = (Off);                                     \
  inline std::uint16_t Name(const std::uint8_t* rec) { return ::arraylib::detail::Get16(rec + (Off)); } \
  inline void Set##Name(std::uint8_t* rec, std::uint16_t v) { ::arraylib::detail::Put16(rec + (Off), v); }
#define ARRAYLIB_U32(Name, Off)                                                             \
  inline constexpr std::size_t k##Name##Offset = (Off);                                     \
  inline std::uint32_t Name(const std::uint8_t* rec) { return ::arraylib::detail::Get32(rec + (Off)); } \
  inline void Set##Name(std::uint8_t* rec, std::uint32_t v) { ::arraylib::detail::Put32(rec + (Off), v); }
#define ARRAYLIB_U64(Name, Off)                                                             \
  inline constexpr std::size_t k##Name##Offset = (Off);                                     \
  inline std::uint64_t Name(const std::uint8_t* rec) { return ::arraylib::detail::Get64(rec + (Off)); } \
  inline void Set##Name(std::uint8_t* rec, std::uint64_t v) { ::arraylib::detail::Put64(rec + (Off), v); }
// Fixed-width byte or text field: the getter gives the field's address.
#define ARRAYLIB_BYTES(Name, Off, Len)                                                       \
  inline constexpr std::size_t k##Name##Offset = (Off);                                     \
  inline constexpr std::size_t k##Name##Width = (Len);                                      \
  inline const std::uint8_t* Name(const std::uint8_t* rec) { return rec + (Off); }          \
  inline std::uint8_t* Name(std::uint8_t* rec) { return rec + (Off); }                      \
  inline void Set##Name(std::uint8_t* rec, const void* src, std::size_t n) {                \
    ::arraylib::detail::PutBytes(rec + (Off), (Len), src, n);                               \
  }                                                                                         \
  inline void Set##Name(std::uint8_t* rec, const char* text) {                              \
    ::arraylib::detail::PutText(rec + (Off), (Len), text);                                  \
  }
// Every fixed-size reply record ends with this trailer (see README): a marker,
// the record's position in the reply and the number of records in the reply.
#define ARRAYLIB_TRAILER(Stride)                                                            \
  inline constexpr std::size_t kSize = (Stride);                                            \
  ARRAYLIB_U32(Marker, (Stride) - 8)                                                        \
  ARRAYLIB_U16(ReplyIndex, (Stride) - 4)                                                    \
  ARRAYLIB_U16(ReplyCount, (Stride) - 2)

// ---------------------------------------------------------------------------
// Sizes the callers pass.

inline constexpr std::uint32_t kRecordMarker = 0x3752564Du;  // "MVR7" in memory order
inline constexpr std::size_t kListReplySize = 0xFFFF;        // lists, from a 0x10000 allocation
inline constexpr std::size_t kListReplyAllocSize = 0x10000;
inline constexpr std::size_t kSubsystemInfoReplySize = 0x240;
inline constexpr std::size_t kSubsystemInfoRecordOffset = 0x40;
inline constexpr std::size_t kPhyDrvInfoReplySize = 0x148;
inline constexpr std::size_t kLogDrvInfoReplySize = 0x108;
inline constexpr std::size_t kCtrlInfoReplySize = 0x458;
inline constexpr std::size_t kCtrlInfoShortReplySize = 0xD0;
inline constexpr std::size_t kDiskArrayCfgReplySize = 0xFFFF;
inline constexpr std::size_t kDiskArrayCfgAllocSize = 0x10000;
inline constexpr std::size_t kLmmEntryReplySize = 0x1000;
inline constexpr std::size_t kLmmEntryClearBlockSize = 0x950;  // one entry of 256 maps, with header
inline constexpr std::size_t kLmmMergedTableSize = 0x48448;    // header + 128 entries of 256 maps
inline constexpr std::size_t kCtrlSettingsReplySize = 0x1C0;
inline constexpr std::size_t kPhyDrvSettingsReplySize = 0x98;
inline constexpr std::size_t kFcPortInfoReplySize = 0x268;
inline constexpr std::size_t kFcLoggedInDevicesReplySize = 0xFFFF;
inline constexpr std::size_t kMigrationProgressReplySize = 0xE0;

inline constexpr std::uint16_t kMaxLogDrvId = 255;
inline constexpr std::uint16_t kMaxLogDrvs = 256;

// RAID level codes of the library.
inline constexpr std::uint8_t kRaid0 = 0x00;
inline constexpr std::uint8_t kRaid1 = 0x01;
inline constexpr std::uint8_t kRaid3 = 0x03;
inline constexpr std::uint8_t kRaid5 = 0x05;
inline constexpr std::uint8_t kRaidSpan = 0x0A;
inline constexpr std::uint8_t kRaid10 = 0x10;
inline constexpr std::uint8_t kRaid50 = 0x50;
inline constexpr std::uint8_t kRaid51 = 0x51;
inline constexpr std::uint8_t kRaid55 = 0x55;

// ---------------------------------------------------------------------------
// SubsystemAddress: the three words that lead every per-subsystem call.
namespace SubsystemAddress {
inline constexpr std::size_t kSize = 12;
ARRAYLIB_U32(Adapter, 0x00)
ARRAYLIB_U32(Subsystem, 0x04)
ARRAYLIB_U32(Word2, 0x08)
}  // namespace SubsystemAddress

// ---------------------------------------------------------------------------
// Request blocks.

// r7_getControllerInfo, r7_getPhyDrvInfo, r7_getPhyDrvSettings.
namespace InfoRequest {
inline constexpr std::size_t kSize = 16;
ARRAYLIB_U32(FirstId, 0x00)
ARRAYLIB_U32(Count, 0x04)
ARRAYLIB_U16(Flag, 0x08)  // 1 asks for the short controller record
}  // namespace InfoRequest

// r7_getControllerSettings / r7_setControllerSettings: {0, 1, 0}.
namespace CtrlSettingsRequest {
inline constexpr std::size_t kSize = 12;
ARRAYLIB_U32(FirstId, 0x00)
ARRAYLIB_U32(Count, 0x04)
ARRAYLIB_U16(Flag, 0x08)
}  // namespace CtrlSettingsRequest

// r7_getLogDrvInfo, r7_getDiskArrayConfig, r7_getLMMTable, r7_getMigrationProgress.
namespace ListRequest {
inline constexpr std::size_t kSize = 8;
ARRAYLIB_U32(FirstId, 0x00)
ARRAYLIB_U32(Count, 0x04)
}  // namespace ListRequest

// r7_FCGetPortInformation (Info 1) and r7_FCGetPortLoggedInDevices (Info 0).
namespace PortRequest {
inline constexpr std::size_t kSize = 8;
ARRAYLIB_U8(PortNumber, 0x00)
ARRAYLIB_U8(Info, 0x01)
}  // namespace PortRequest

// ---------------------------------------------------------------------------
// Reply records.

// The 512 bytes from offset 0x40 of the r7_getSubsystemInfo reply.
namespace SubsystemInfo {
inline constexpr std::size_t kSize = 0x200;
ARRAYLIB_BYTES(VendorName, 0x00, 24)
ARRAYLIB_BYTES(Model, 0x18, 40)
ARRAYLIB_BYTES(Wwn, 0x78, 8)
ARRAYLIB_BYTES(Alias, 0xF9, 48)
ARRAYLIB_U8(NumControllers, 0x12B)
ARRAYLIB_U8(NumBusesMinus1, 0x16B)
ARRAYLIB_U16(SubsystemNumber, 0x1F8)
ARRAYLIB_U32(Marker, 0x1FC)
}  // namespace SubsystemInfo

namespace CtrlInfo {
ARRAYLIB_TRAILER(0x458)
inline constexpr std::size_t kKeptSize = 1048;
ARRAYLIB_U16(CtrlId, 0x04)
ARRAYLIB_U8(RevisionDigit1, 0x0E)  // low 4 bits
ARRAYLIB_U8(RevisionDigit2, 0x0F)  // low 4 bits
ARRAYLIB_BYTES(Wwn, 0x80, 8)
ARRAYLIB_BYTES(Alias, 0x100, 48)
ARRAYLIB_U8(SubsystemKind, 0x132)
inline constexpr std::uint8_t kKindServed = 2;
}  // namespace CtrlInfo

// The short controller record of the revision read (request flag 1).
namespace CtrlInfoShort {
ARRAYLIB_TRAILER(0xD0)
ARRAYLIB_U16(CtrlId, 0x04)
ARRAYLIB_U8(RevisionDigit1, 0x0E)
ARRAYLIB_U8(RevisionDigit2, 0x0F)
}  // namespace CtrlInfoShort

namespace CtrlSettings {
ARRAYLIB_TRAILER(0x1C0)
ARRAYLIB_U16(CtrlId, 0x04)
ARRAYLIB_U8(LmmEnabled, 0xE6)
}  // namespace CtrlSettings

// Status words of drives and logical drives: see OpStatus below.
namespace PhyDrvInfo {
ARRAYLIB_TRAILER(0x148)
inline constexpr std::size_t kKeptSize = 264;
ARRAYLIB_U16(PdId, 0x04)
ARRAYLIB_U16(DiskArrayId, 0x06)  // array of a member, spare entry of a spare
ARRAYLIB_U16(Bus, 0x14)
ARRAYLIB_U16(Slot, 0x16)
ARRAYLIB_U16(SeqNo, 0x18)
ARRAYLIB_U64(Capacity, 0x20)
ARRAYLIB_U64(ConfigurableCapacity, 0x30)
ARRAYLIB_U64(UsedSpace, 0x38)
ARRAYLIB_U32(StatusWord, 0x54)
ARRAYLIB_U8(RebuildFlags, 0x56)  // third byte of the status word
ARRAYLIB_BYTES(Model, 0x68, 40)
ARRAYLIB_BYTES(SerialNo, 0x90, 24)
ARRAYLIB_BYTES(Alias, 0xD8, 32)
inline constexpr std::uint8_t kRebuildType1Bit = 0x10;
// Configuration state, the low byte of the status word.
inline constexpr std::uint8_t kConfigFree = 0;
inline constexpr std::uint8_t kConfigMember = 1;
inline constexpr std::uint8_t kConfigGlobalSpare = 2;
inline constexpr std::uint8_t kConfigDedicatedSpare = 4;
inline std::uint8_t ConfigState(const std::uint8_t* rec) { return static_cast<std::uint8_t>(StatusWord(rec) & 0xFF); }
}  // namespace PhyDrvInfo

namespace PhyDrvSettings {
ARRAYLIB_TRAILER(0x98)
ARRAYLIB_U16(PdId, 0x04)
ARRAYLIB_U32(StatusWord, 0x0C)
ARRAYLIB_U16(ControlBits, 0x0E)   // the upper half of the status word
ARRAYLIB_U8(ControlRequest, 0x0E) // bit 0x04: apply the state in ControlTarget
ARRAYLIB_U8(ControlTarget, 0x0F)  // 1 online, 0 offline
inline constexpr std::uint16_t kBringOnline = 0x0104;
inline constexpr std::uint8_t kApplyBit = 0x04;
}  // namespace PhyDrvSettings

namespace LogDrvInfo {
ARRAYLIB_TRAILER(0x108)
inline constexpr std::size_t kKeptSize = 200;
ARRAYLIB_U16(LdId, 0x00)
ARRAYLIB_U8(RaidLevel, 0x02)
ARRAYLIB_U32(OpStatus, 0x04)
ARRAYLIB_U32(Attributes, 0x08)
ARRAYLIB_U64(Capacity, 0x0C)
ARRAYLIB_U32(StripeSize, 0x14)   // sectors
ARRAYLIB_U32(CachePolicy, 0x18)  // as built by decod_getLogDrv{Read,Write}Policy
ARRAYLIB_U16(NumAxles, 0x24)
ARRAYLIB_U16(NumPhyDrv, 0x26)
ARRAYLIB_U32(LayoutParam, 0x2C)  // stripe size in sectors; see README
ARRAYLIB_U16(DiskArrayId, 0x30)
ARRAYLIB_BYTES(Alias, 0x34, 32)
ARRAYLIB_BYTES(SerialNo, 0x54, 20)
ARRAYLIB_BYTES(Wwn, 0x68, 8)
inline constexpr std::uint32_t kAttrWriteThrough = 0x1;
}  // namespace LogDrvInfo

// The r7_getDiskArrayConfig reply: a 16-byte header, then the configurations,
// one after the other, each RecordSize bytes long.
namespace DiskArrayCfgReply {
inline constexpr std::size_t kHeaderSize = 0x10;
ARRAYLIB_U32(Marker, 0x00)
ARRAYLIB_U16(Count, 0x04)  // configurations in the reply
inline constexpr std::size_t kFirstOffset = kHeaderSize;
}  // namespace DiskArrayCfgReply

// One disk array of an r7_getDiskArrayConfig reply.
namespace DiskArrayCfg {
inline constexpr std::size_t kHeaderSize = 0x40;
ARRAYLIB_U32(RecordSize, 0x00)
ARRAYLIB_U32(Marker, 0x04)
ARRAYLIB_U16(ReplyIndex, 0x08)  // position in the reply, from 0
ARRAYLIB_U16(DiskArrayId, 0x20)
ARRAYLIB_U16(NumLogDrv, 0x22)
ARRAYLIB_U16(NumPhyDrv, 0x24)
ARRAYLIB_U64(MemberSize, 0x28)  // sectors of each member that the array may use
inline constexpr std::size_t kEntriesOffset = kHeaderSize;
}  // namespace DiskArrayCfg

// One logical drive inside a DiskArrayCfg; entries follow each other, each
// EntrySize bytes long, and hold their axles one after the other from 0x88.
namespace LogDrvInArray {
inline constexpr std::size_t kFirstAxleOffset = 0x88;
ARRAYLIB_U32(EntrySize, 0x00)
ARRAYLIB_U16(LdId, 0x04)
ARRAYLIB_U8(RaidLevel, 0x0C)
ARRAYLIB_U64(StartSector, 0x10)  // where the LD's space begins on each member
ARRAYLIB_U64(Capacity, 0x18)
ARRAYLIB_U32(OpStatus, 0x3C)
ARRAYLIB_U16(NumAxles, 0x44)
ARRAYLIB_U16(NumPhyDrv, 0x48)
}  // namespace LogDrvInArray

namespace AxleInfo {
inline constexpr std::size_t kComponentsOffset = 0x18;
inline constexpr std::size_t kComponentStride = 0x30;
inline constexpr std::size_t kComponentSizeOffset = 0x0C;
inline constexpr std::size_t kComponentPdIdOffset = 0x14;
ARRAYLIB_U16(AxleNumber, 0x00)
ARRAYLIB_U16(NumComponents, 0x02)
inline constexpr std::size_t SizeFor(std::size_t components) {
  return kComponentsOffset + kComponentStride * components;
}
inline const std::uint8_t* Component(const std::uint8_t* axle, std::size_t j) {
  return axle + kComponentsOffset + kComponentStride * j;
}
inline std::uint8_t* Component(std::uint8_t* axle, std::size_t j) {
  return axle + kComponentsOffset + kComponentStride * j;
}
inline std::uint64_t ComponentSize(const std::uint8_t* axle, std::size_t j) {
  return detail::Get64(Component(axle, j) + kComponentSizeOffset);
}
inline void SetComponentSize(std::uint8_t* axle, std::size_t j, std::uint64_t v) {
  detail::Put64(Component(axle, j) + kComponentSizeOffset, v);
}
inline std::uint16_t ComponentPdId(const std::uint8_t* axle, std::size_t j) {
  return detail::Get16(Component(axle, j) + kComponentPdIdOffset);
}
inline void SetComponentPdId(std::uint8_t* axle, std::size_t j, std::uint16_t v) {
  detail::Put16(Component(axle, j) + kComponentPdIdOffset, v);
}
}  // namespace AxleInfo

// Filled by decod_getDiskArrayFreeFragments.
namespace FreeFragmentList {
inline constexpr std::size_t kSize = 520;
inline constexpr std::size_t kEntriesOffset = 0x10;
inline constexpr std::size_t kEntryStride = 16;
inline constexpr std::size_t kMaxEntries = 31;
ARRAYLIB_U32(Count, 0x00)
inline std::uint64_t EntrySize(const std::uint8_t* list, std::size_t i) {  // bytes
  return detail::Get64(list + kEntriesOffset + kEntryStride * i);
}
inline void SetEntrySize(std::uint8_t* list, std::size_t i, std::uint64_t v) {
  detail::Put64(list + kEntriesOffset + kEntryStride * i, v);
}
inline std::uint64_t EntryStart(const std::uint8_t* list, std::size_t i) {  // bytes from the members' start
  return detail::Get64(list + kEntriesOffset + kEntryStride * i + 8);
}
inline void SetEntryStart(std::uint8_t* list, std::size_t i, std::uint64_t v) {
  detail::Put64(list + kEntriesOffset + kEntryStride * i + 8, v);
}
}  // namespace FreeFragmentList

// Reply of r7_getLMMTable and the block of r7_setLMMEntry / r7_addLMMEntry.
namespace LmmTable {
inline constexpr std::size_t kHeaderSize = 0x40;
inline constexpr std::size_t kEntriesOffset = 0x48;
inline constexpr std::size_t kMaxEntries = 128;
inline constexpr std::uint32_t kEmptySize = 0x118;
ARRAYLIB_U32(SizeA, 0x20)  // bytes from 0x40 to the end of the last entry
ARRAYLIB_U32(SizeB, 0x24)
ARRAYLIB_U16(NumEntries, 0x40)
}  // namespace LmmTable

namespace LmmEntry {
inline constexpr std::size_t kMapsOffset = 0x108;
inline constexpr std::size_t kMapStride = 8;
inline constexpr std::size_t kMaxMaps = 256;
inline constexpr std::uint16_t kNewIndex = 0xFFFF;
inline constexpr std::uint16_t kMaxLun = 255;
ARRAYLIB_BYTES(InitiatorName, 0x000, 256)
ARRAYLIB_U16(Index, 0x100)
ARRAYLIB_U16(NumMaps, 0x102)
inline constexpr std::size_t SizeFor(std::size_t maps) { return kMapsOffset + kMapStride * maps; }
inline std::uint16_t MapLdId(const std::uint8_t* e, std::size_t i) { return detail::Get16(e + kMapsOffset + kMapStride * i); }
inline void SetMapLdId(std::uint8_t* e, std::size_t i, std::uint16_t v) { detail::Put16(e + kMapsOffset + kMapStride * i, v); }
inline std::uint16_t MapLun(const std::uint8_t* e, std::size_t i) { return detail::Get16(e + kMapsOffset + kMapStride * i + 2); }
inline void SetMapLun(std::uint8_t* e, std::size_t i, std::uint16_t v) { detail::Put16(e + kMapsOffset + kMapStride * i + 2, v); }
}  // namespace LmmEntry

namespace FcPortInfo {
inline constexpr std::size_t kSize = 0x268;
ARRAYLIB_U8(PortNumber, 0x00)
ARRAYLIB_BYTES(PortWwn, 0xB0, 8)  // least significant byte first
ARRAYLIB_U8(PortState, 0xD5)
ARRAYLIB_BYTES(SymbolicName, 0xD8, 256)  // zero-terminated
}  // namespace FcPortInfo

// Reply of r7_FCGetPortLoggedInDevices.
namespace FcLoggedInDevices {
inline constexpr std::size_t kDevicesOffset = 0x48;
inline constexpr std::size_t kDeviceStride = 64;
inline constexpr std::size_t kMaxDevices = (kFcLoggedInDevicesReplySize - kDevicesOffset) / kDeviceStride;
ARRAYLIB_U8(PortNumber, 0x00)
ARRAYLIB_U32(DeviceCount, 0x44)
inline const std::uint8_t* DeviceWwn(const std::uint8_t* reply, std::size_t i) {  // least significant byte first
  return reply + kDevicesOffset + kDeviceStride * i;
}
inline void SetDeviceWwn(std::uint8_t* reply, std::size_t i, const std::uint8_t wwn[8]) {
  std::memcpy(reply + kDevicesOffset + kDeviceStride * i, wwn, 8);
}
}  // namespace FcLoggedInDevices

namespace MigrationProgress {
ARRAYLIB_TRAILER(0xE0)
ARRAYLIB_U16(DiskArrayId, 0x00)
ARRAYLIB_U16(Percent, 0x04)
}  // namespace MigrationProgress

// ---------------------------------------------------------------------------
// Parameter blocks of the changes.

namespace SpareParam {
inline constexpr std::size_t kSize = 80;
ARRAYLIB_U32(Count, 0x00)
ARRAYLIB_U8(Dedicated, 0x08)
ARRAYLIB_U8(Revertible, 0x09)
ARRAYLIB_U8(Global, 0x0A)
ARRAYLIB_U16(DedicatedArrayId, 0x0C)  // 0xFFFF for a global spare
ARRAYLIB_U32(PdId, 0x28)
}  // namespace SpareParam

namespace DelSpareParam {
inline constexpr std::size_t kSize = 8;
ARRAYLIB_U32(Count, 0x00)
ARRAYLIB_U32(SpareId, 0x04)
}  // namespace DelSpareParam

namespace DelLogDrvParam {
inline constexpr std::size_t kSize = 16;
ARRAYLIB_U32(Reserved0, 0x00)
ARRAYLIB_U32(Reserved1, 0x04)
ARRAYLIB_U32(Count, 0x08)
ARRAYLIB_U32(LdId, 0x0C)
}  // namespace DelLogDrvParam

namespace DelDiskArrayParam {
inline constexpr std::size_t kSize = 8;
ARRAYLIB_U32(Count, 0x00)
ARRAYLIB_U32(DiskArrayId, 0x04)
}  // namespace DelDiskArrayParam

namespace DelLmmEntryParam {
inline constexpr std::size_t kSize = 8;
ARRAYLIB_U32(EntryIndex, 0x00)
ARRAYLIB_U32(Count, 0x04)
}  // namespace DelLmmEntryParam

namespace RebuildParam {
inline constexpr std::size_t kSize = 16;
ARRAYLIB_U32(DiskArrayId, 0x00)
ARRAYLIB_U32(SeqNo, 0x04)
ARRAYLIB_U32(PdId, 0x08)
ARRAYLIB_U32(RebuildType, 0x0C)
}  // namespace RebuildParam

namespace AddLogDrvParam {
inline constexpr std::size_t kSize = 104;
ARRAYLIB_U32(DiskArrayId, 0x00)
ARRAYLIB_U32(Reserved04, 0x04)
ARRAYLIB_U32(NumLogDrv, 0x08)   // 1
ARRAYLIB_U32(InitMode, 0x0C)    // 1
ARRAYLIB_U8(Reserved10, 0x10)
ARRAYLIB_U8(UseMaxSize, 0x11)   // 1: Size is 0, take all the room there is
ARRAYLIB_U8(Online, 0x12)       // 1
ARRAYLIB_U8(Reserved13, 0x13)
ARRAYLIB_U8(Reserved14, 0x14)
ARRAYLIB_U16(RaidLevel, 0x1A)
ARRAYLIB_U16(NumAxles, 0x1C)    // 0: the library chooses
ARRAYLIB_U16(LdId, 0x1E)
ARRAYLIB_U32(CachePolicy, 0x20)
ARRAYLIB_U32(StripeSize, 0x24)  // sectors
ARRAYLIB_U64(Size, 0x30)        // sectors
}  // namespace AddLogDrvParam

namespace AddDiskArrayParam {
inline constexpr std::size_t kSize = 1184;
inline constexpr std::size_t kPdIdsOffset = 0x40;
inline constexpr std::size_t kMaxPhyDrv = 254;
inline constexpr std::size_t kLogDrvOffset = 0x438;
ARRAYLIB_U8(Flag0, 0x00)
ARRAYLIB_U8(Flag1, 0x01)
ARRAYLIB_U8(Flag2, 0x02)
ARRAYLIB_U32(NumPhyDrv, 0x38)
inline std::uint32_t PdId(const std::uint8_t* b, std::size_t i) { return detail::Get32(b + kPdIdsOffset + 4 * i); }
inline void SetPdId(std::uint8_t* b, std::size_t i, std::uint32_t v) { detail::Put32(b + kPdIdsOffset + 4 * i, v); }
// The logical drive to create, laid out as AddLogDrvParam.
inline const std::uint8_t* LogDrv(const std::uint8_t* b) { return b + kLogDrvOffset; }
inline std::uint8_t* LogDrv(std::uint8_t* b) { return b + kLogDrvOffset; }
}  // namespace AddDiskArrayParam

namespace MigrateParam {
inline constexpr std::size_t kSize = 5144;
inline constexpr std::size_t kLdCfgOffset = 0x018;
inline constexpr std::size_t kLdCfgStride = 0x20;
inline constexpr std::size_t kMaxLdCfg = 32;
inline constexpr std::size_t kPdCfgOffset = 0x418;
inline constexpr std::size_t kPdCfgStride = 0x10;
inline constexpr std::size_t kMaxPdCfg = 256;
inline constexpr std::uint64_t kCapacityUnchanged = 0xFFFFFFFFFFFFFFFFull;
inline constexpr std::uint16_t kRaidUnchanged = 0xFFFF;
ARRAYLIB_U32(DiskArrayId, 0x000)
ARRAYLIB_U32(NumLdCfg, 0x004)
ARRAYLIB_U32(NumPd, 0x008)  // rpm_u32NumOfPd
inline const std::uint8_t* LdCfg(const std::uint8_t* b, std::size_t j) { return b + kLdCfgOffset + kLdCfgStride * j; }
inline std::uint8_t* LdCfg(std::uint8_t* b, std::size_t j) { return b + kLdCfgOffset + kLdCfgStride * j; }
inline const std::uint8_t* PdCfg(const std::uint8_t* b, std::size_t i) { return b + kPdCfgOffset + kPdCfgStride * i; }
inline std::uint8_t* PdCfg(std::uint8_t* b, std::size_t i) { return b + kPdCfgOffset + kPdCfgStride * i; }
}  // namespace MigrateParam

// rpm_LdCfg[j], relative to MigrateParam::LdCfg(block, j).
namespace MigrateLdCfg {
inline constexpr std::size_t kSize = 0x20;
ARRAYLIB_U32(LdId, 0x00)
ARRAYLIB_U8(Expansion, 0x04)
ARRAYLIB_U64(NewCapacity, 0x08)
ARRAYLIB_U16(NewRaidLevel, 0x10)
ARRAYLIB_U16(NewAxles, 0x12)
ARRAYLIB_U32(Reserved14, 0x14)  // 0xFFFFFFFF
}  // namespace MigrateLdCfg

// rpm_PdCfg[i], relative to MigrateParam::PdCfg(block, i).
namespace MigratePdCfg {
inline constexpr std::size_t kSize = 0x10;
ARRAYLIB_U32(PdId, 0x00)  // rpmp_u32PdId
}  // namespace MigratePdCfg

namespace InitParam {
inline constexpr std::size_t kSize = 256;
inline constexpr std::uint32_t kTag = 0x52374D56u;  // the library's fixed tag
ARRAYLIB_U32(LogHandle, 0x00)
ARRAYLIB_U32(Tag, 0x08)
ARRAYLIB_U8(Flag, 0x0C)  // 1
}  // namespace InitParam

// The block createErrorHandler receives; pointer fields hold native pointers.
namespace LogHandlerParam {
static_assert(sizeof(void*) <= 8, "pointer fields are 8 bytes wide");
inline constexpr std::size_t kSize = 0x28;
inline constexpr std::size_t kPathBufferSize = 256;
ARRAYLIB_U8(ConsoleOutput, 0x00)
ARRAYLIB_U8(DebugOutput, 0x01)
ARRAYLIB_U8(FileOutput, 0x02)  // 1: write the log file
ARRAYLIB_U8(Reserved03, 0x03)
ARRAYLIB_U8(Level, 0x05)
ARRAYLIB_U16(FileSize, 0x06)  // cap in KiB, 0 = no cap
ARRAYLIB_U32(Flags, 0x08)
inline constexpr std::size_t kPathOffset = 0x10;
inline constexpr std::size_t kNameOffset = 0x20;
inline const char* Path(const std::uint8_t* b) { return static_cast<const char*>(detail::GetPtr(b + kPathOffset)); }
inline void SetPath(std::uint8_t* b, const char* p) { detail::PutPtr(b + kPathOffset, p); }
inline const char* Name(const std::uint8_t* b) { return static_cast<const char*>(detail::GetPtr(b + kNameOffset)); }
inline void SetName(std::uint8_t* b, const char* p) { detail::PutPtr(b + kNameOffset, p); }
}  // namespace LogHandlerParam

// ---------------------------------------------------------------------------
// Status words. A status word is four bytes; decod_getPhyDrvOpStatus and
// decod_getLogDrvOpStatus turn it into three 16-bit codes through the tables
// below, and the library side builds words from the same tables.
namespace OpStatus {

inline constexpr std::size_t kWords = 3;

// Codes as the decoders yield them.
inline constexpr std::uint16_t kUnknown = 0x0000;
inline constexpr std::uint16_t kOnline = 0x0002;
inline constexpr std::uint16_t kPredictiveFailure = 0x0005;
inline constexpr std::uint16_t kDead = 0x8000;
inline constexpr std::uint16_t kMissing = 0x8001;
inline constexpr std::uint16_t kOfflineByRequest = 0x8003;
inline constexpr std::uint16_t kOfflineFailed = 0x8004;
inline constexpr std::uint16_t kRebuilding = 0x8005;
inline constexpr std::uint16_t kMigrating = 0x8006;
inline constexpr std::uint16_t kSynchronizing = 0x8007;
inline constexpr std::uint16_t kConditionFailed = 0x8008;
inline constexpr std::uint16_t kConditionOffline = 0x8009;
inline constexpr std::uint16_t kStale = 0x800D;
inline constexpr std::uint16_t kCritical = 0x8032;
inline constexpr std::uint16_t kLdOffline = 0x8033;

// Drive status word: byte 0 configuration state, byte 1 state, byte 2 activity
// (bits 0-1) and flags (bit 0x10 rebuild type 1), byte 3 condition.
inline constexpr std::uint16_t kPdState[] = {kUnknown, kOnline, kPredictiveFailure, kDead, kMissing,
                                             kOfflineByRequest, kOfflineFailed, kRebuilding, kStale};
inline constexpr std::uint16_t kPdActivity[] = {kUnknown, kRebuilding, kMigrating, kSynchronizing};
inline constexpr std::uint16_t kPdCondition[] = {kUnknown, kPredictiveFailure, kConditionFailed,
                                                 kConditionOffline, kOfflineByRequest, kOfflineFailed};
enum PdState : std::uint8_t { PdUnknown, PdOnline, PdPredictiveFailure, PdDead, PdMissing,
                              PdOfflineByRequest, PdOfflineFailed, PdRebuilding, PdStale };
enum Activity : std::uint8_t { ActNone, ActRebuilding, ActMigrating, ActSynchronizing };
enum PdCondition : std::uint8_t { CondNone, CondPredictiveFailure, CondFailed, CondOffline,
                                  CondOfflineByRequest, CondOfflineFailed };

inline constexpr std::uint32_t MakePhyDrvStatus(std::uint8_t config, std::uint8_t state, std::uint8_t activity,
                                                std::uint8_t condition, std::uint8_t flags = 0) {
  return static_cast<std::uint32_t>(config) | (static_cast<std::uint32_t>(state) << 8) |
         (static_cast<std::uint32_t>((activity & 0x03) | (flags & 0xFC)) << 16) |
         (static_cast<std::uint32_t>(condition) << 24);
}

// Logical-drive status word: byte 0 state, byte 1 activity, byte 2 condition.
inline constexpr std::uint16_t kLdState[] = {kUnknown, kOnline, kCritical, kLdOffline};
inline constexpr std::uint16_t kLdActivity[] = {kUnknown, kRebuilding, kMigrating, kSynchronizing};
inline constexpr std::uint16_t kLdCondition[] = {kUnknown, kPredictiveFailure};
enum LdState : std::uint8_t { LdUnknown, LdOnline, LdCritical, LdOffline };
enum LdCondition : std::uint8_t { LdCondNone, LdCondMemberFailing };

inline constexpr std::uint32_t MakeLogDrvStatus(std::uint8_t state, std::uint8_t activity, std::uint8_t condition) {
  return static_cast<std::uint32_t>(state) | (static_cast<std::uint32_t>(activity) << 8) |
         (static_cast<std::uint32_t>(condition) << 16);
}

}  // namespace OpStatus

// Cache-policy bits that decod_getLogDrvReadPolicy / WritePolicy set.
namespace CachePolicy {
inline constexpr std::uint32_t kReadCache = 0x01;
inline constexpr std::uint32_t kReadAhead = 0x02;
inline constexpr std::uint32_t kWriteBack = 0x10;
inline constexpr std::uint32_t kWriteThru = 0x20;
inline constexpr std::uint32_t kWriteMask = kWriteBack | kWriteThru;
}  // namespace CachePolicy

}  // namespace arraylib

#undef ARRAYLIB_TRAILER
#undef ARRAYLIB_BYTES
#undef ARRAYLIB_U64
#undef ARRAYLIB_U32
#undef ARRAYLIB_U16
#undef ARRAYLIB_U8
