// Disk-array configurations, their logical-drive entries, axles and free space.
#include "arraylib/decode.h"
#include "arraylib/records.h"

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

using namespace arraylib;

namespace {

// An entry never claims more than a whole reply can hold.
constexpr std::size_t kMaxEntrySize = kDiskArrayCfgReplySize;

// The configuration at `offset` of the reply, checked against the reply.
std::uint32_t ConfigAt(const std::uint8_t* reply, std::size_t size, std::size_t offset, std::size_t* recSize) {
  // The offset is compared with size first, so size - offset cannot wrap, and the whole header
  // must fit before Marker and RecordSize read from it.
  if (offset > size || size - offset < DiskArrayCfg::kHeaderSize) return DECOD_E_OUT_OF_RANGE;
  const std::uint8_t* rec = reply + offset;
  if (DiskArrayCfg::Marker(rec) != kRecordMarker) return DECOD_E_BAD_RECORD;
  std::size_t n = DiskArrayCfg::RecordSize(rec);
  // The record's own size becomes the step to the next record, so it must cover at least its
  // header and must end inside the reply.
  if (n < DiskArrayCfg::kHeaderSize || n > size - offset) return DECOD_E_BAD_RECORD;
  *recSize = n;
  return DECOD_OK;
}

// The entry at `offset` of a configuration, checked against the configuration.
std::uint32_t EntryAt(const std::uint8_t* rec, std::size_t recSize, std::size_t offset, std::size_t* entrySize) {
  // An offset below kEntriesOffset would point into the configuration's own header and read it as
  // an entry.
  if (offset < DiskArrayCfg::kEntriesOffset || offset > recSize) return DECOD_E_OUT_OF_RANGE;
  // The fixed part in front of the first axle has to fit before EntrySize may read the entry's
  // length.
  if (recSize - offset < LogDrvInArray::kFirstAxleOffset) return DECOD_E_BAD_RECORD;
  std::size_t n = LogDrvInArray::EntrySize(rec + offset);
  if (n < LogDrvInArray::kFirstAxleOffset || n > recSize - offset) return DECOD_E_BAD_RECORD;
  *entrySize = n;
  return DECOD_OK;
}

// Axles vary in length with their component count, so the one asked for is found by stepping over
// those before it. No buffer size comes in, which leaves the entry's own size field as the bound.
std::uint32_t AxleAt(const std::uint8_t* entry, std::uint32_t axle, const std::uint8_t** out) {
  std::size_t entrySize = LogDrvInArray::EntrySize(entry);
  if (entrySize < LogDrvInArray::kFirstAxleOffset || entrySize > kMaxEntrySize) return DECOD_E_BAD_RECORD;
  if (axle >= LogDrvInArray::NumAxles(entry)) return DECOD_E_OUT_OF_RANGE;
  std::size_t pos = LogDrvInArray::kFirstAxleOffset;
  // The loop needs no end test: axle is below NumAxles, and each pass either returns or moves on.
  // As n never exceeds entrySize - pos, pos stays within the entry and the subtraction cannot
  // wrap.
  for (std::uint32_t a = 0;; ++a) {
    if (entrySize - pos < AxleInfo::kComponentsOffset) return DECOD_E_BAD_RECORD;
    std::size_t n = AxleInfo::SizeFor(AxleInfo::NumComponents(entry + pos));
    if (n > entrySize - pos) return DECOD_E_BAD_RECORD;
    if (a == axle) {
      *out = entry + pos;
      return DECOD_OK;
    }
    pos += n;
  }
}

}  // namespace

extern "C" {

// Keeps no state between calls. Offset 0 asks for the first configuration, and any other value
// must be the offset in the reply of the one returned last. DECOD_E_END closes the walk, and the
// outputs are written only on success.
DECODAPI uint32_t decod_locateBufferNextDiskArrayCfg(const void* reply, uint32_t size, uint32_t offset,
                                                     const uint8_t** record, uint32_t* recordSize) {
  if (!reply || !record || !recordSize) return DECOD_E_INVALID_ARG;
  const auto* base = static_cast<const std::uint8_t*>(reply);
  if (size < DiskArrayCfgReply::kHeaderSize) return DECOD_E_OUT_OF_RANGE;
  if (DiskArrayCfgReply::Marker(base) != kRecordMarker) return DECOD_E_NOT_FOUND;
  const std::size_t count = DiskArrayCfgReply::Count(base);
  std::size_t next = DiskArrayCfgReply::kFirstOffset;
  std::size_t index = 0;
  if (offset != 0) {
    std::size_t n;
    std::uint32_t st = ConfigAt(base, size, offset, &n);
    if (st != DECOD_OK) return st;
    // The position comes from the index stored in the previous record, not from counting. With a
    // count of 3, a record of index 2 gives 3 here, and the walk ends without looking at the bytes
    // behind it.
    index = DiskArrayCfg::ReplyIndex(base + offset) + std::size_t{1};
    next = offset + n;
  }
  // A reply that holds no configuration answers DECOD_E_NOT_FOUND, which keeps it apart from a
  // finished walk.
  if (index >= count) return count ? DECOD_E_END : DECOD_E_NOT_FOUND;
  std::size_t n;
  std::uint32_t st = ConfigAt(base, size, next, &n);
  if (st != DECOD_OK) return st;
  *record = base + next;
  *recordSize = static_cast<std::uint32_t>(n);
  return DECOD_OK;
}

// Works like the walk over configurations, but offsets count from the start of the configuration
// record, and there is no entry count: the walk ends where the record's size is used up.
DECODAPI uint32_t decod_locateBufferNextLogDrvInDiskArray(const void* record, uint32_t recordSize,
                                                          uint32_t offset, const uint8_t** entry) {
  if (!record || !entry) return DECOD_E_INVALID_ARG;
  const auto* rec = static_cast<const std::uint8_t*>(record);
  if (recordSize < DiskArrayCfg::kHeaderSize) return DECOD_E_OUT_OF_RANGE;
  // The smaller of the caller's size and the record's own size is the limit, so neither bytes past
  // the buffer nor those of a following record are taken for entries.
  std::size_t size = std::min<std::size_t>(recordSize, DiskArrayCfg::RecordSize(rec));
  std::size_t next = DiskArrayCfg::kEntriesOffset;
  if (offset != 0) {
    std::size_t n;
    std::uint32_t st = EntryAt(rec, size, offset, &n);
    if (st != DECOD_OK) return st;
    next = offset + n;
  }
  if (next >= size) return DECOD_E_END;
  std::size_t n;
  std::uint32_t st = EntryAt(rec, size, next, &n);
  if (st != DECOD_OK) return st;
  *entry = rec + next;
  return DECOD_OK;
}

DECODAPI uint32_t decod_locateBufferAxleInLogDrv(const void* entry, uint32_t axle, const uint8_t** axleInfo) {
  if (!entry || !axleInfo) return DECOD_E_INVALID_ARG;
  return AxleAt(static_cast<const std::uint8_t*>(entry), axle, axleInfo);
}

// Collects the range each logical drive takes on the members, sorts the ranges and reports the
// gaps between them. The list must have room for FreeFragmentList::kSize bytes and stays untouched
// if the walk over the entries fails.
DECODAPI uint32_t decod_getDiskArrayFreeFragments(const void* record, uint32_t recordSize, void* list) {
  if (!record || !list) return DECOD_E_INVALID_ARG;
  const auto* rec = static_cast<const std::uint8_t*>(record);
  if (recordSize < DiskArrayCfg::kHeaderSize) return DECOD_E_OUT_OF_RANGE;
  const std::uint64_t member = DiskArrayCfg::MemberSize(rec);

  // The members' space each logical drive takes, as [start, end) in sectors.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
  // Growing the vector can throw, and an exception must not leave a function with C linkage.
  try {
    std::uint32_t offset = 0;
    const std::uint8_t* entry = nullptr;
    for (;;) {
      std::uint32_t st = decod_locateBufferNextLogDrvInDiskArray(record, recordSize, offset, &entry);
      if (st == DECOD_E_END) break;
      if (st != DECOD_OK) return st;
      // This has to happen before the continue below, or a skipped entry would be found again
      // without end.
      offset = static_cast<std::uint32_t>(entry - rec);
      const std::uint8_t* axle = nullptr;
      std::uint64_t size = 0;
      // The first component of the first axle stands for the space taken on every member. An entry
      // without axles or components keeps size 0 and is skipped.
      if (LogDrvInArray::NumAxles(entry) > 0) {
        st = AxleAt(entry, 0, &axle);
        if (st != DECOD_OK) return st;
        if (AxleInfo::NumComponents(axle) > 0) size = AxleInfo::ComponentSize(axle, 0);
      }
      std::uint64_t start = LogDrvInArray::StartSector(entry);
      if (size == 0 || start >= member) continue;
      // Comparing against the room left avoids overflow in start + size. With member 1000, start
      // 900 and size 200, only 100 sectors are left, so end becomes 1000.
      std::uint64_t end = member - start < size ? member : start + size;
      used.emplace_back(start, end);
    }
  } catch (...) {
    return DECOD_E_INVALID_ARG;
  }
  // Pairs sort by start and then by end, which the single pass over the gaps below depends on.
  std::sort(used.begin(), used.end());

  auto* out = static_cast<std::uint8_t*>(list);
  std::memset(out, 0, FreeFragmentList::kSize);
  std::uint32_t n = 0;
  auto add = [&](std::uint64_t from, std::uint64_t to) {
    // Empty gaps are dropped, and so are those beyond kMaxEntries; since gaps arrive in ascending
    // order, the ones kept are the lowest on the disk.
    if (to <= from || n >= FreeFragmentList::kMaxEntries) return;
    // Sectors turn into bytes here, at 512 bytes each.
    FreeFragmentList::SetEntrySize(out, n, (to - from) * 512);
    FreeFragmentList::SetEntryStart(out, n, from * 512);
    ++n;
  };
  std::uint64_t pos = 0;
  // With member 1000 and ranges [0, 100) and [300, 400), the gaps are sectors 100 to 300 and 400
  // to 1000, reported as 102400 bytes at 51200 and 307200 bytes at 204800.
  for (const auto& [start, end] : used) {
    add(pos, start);
    // Ranges may overlap or nest: after [0, 100), a range [20, 50) must not pull pos back to 50.
    pos = std::max(pos, end);
  }
  add(pos, member);
  FreeFragmentList::SetCount(out, n);
  return DECOD_OK;
}

}  // extern "C"
