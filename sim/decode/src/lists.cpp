// Fixed-size list records: back to back from the reply's start, each ending
// with the trailer that carries the reply's record count.
#include "arraylib/decode.h"
#include "arraylib/records.h"

#include <cstddef>
#include <cstdint>

using namespace arraylib;

namespace {

// A view into the caller's reply that owns nothing. At does no check, so i must be below count.
struct List {
  const std::uint8_t* base = nullptr;
  std::size_t stride = 0;
  std::size_t count = 0;
  const std::uint8_t* At(std::size_t i) const { return base + i * stride; }
};

// The trailer is found from the record's end: the marker starts 8 bytes before it and the count
// fills the last 2 bytes. A wrong stride therefore reads both from the wrong place.
std::uint32_t Marker(const std::uint8_t* rec, std::size_t stride) { return detail::Get32(rec + stride - 8); }
std::uint16_t Count(const std::uint8_t* rec, std::size_t stride) { return detail::Get16(rec + stride - 2); }

// A reply whose first record carries no marker holds no record.
std::uint32_t OpenList(const void* reply, std::uint32_t size, std::size_t stride, List* list) {
  if (!reply) return DECOD_E_INVALID_ARG;
  // One full record must fit before its trailer can be read, so even an empty list needs a buffer
  // of at least one stride.
  if (size < stride) return DECOD_E_OUT_OF_RANGE;
  list->base = static_cast<const std::uint8_t*>(reply);
  list->stride = stride;
  if (Marker(list->base, stride) != kRecordMarker) {
    list->count = 0;
    return DECOD_OK;
  }
  // The first record's count is taken for the whole list and must fit the buffer. With 1000 bytes
  // and a stride of 300, a count of 3 passes and 4 is rejected, which keeps every later At(i) in
  // bounds.
  std::size_t n = Count(list->base, stride);
  if (n > size / stride) return DECOD_E_BAD_RECORD;
  list->count = n;
  return DECOD_OK;
}

// Looks at the first record's trailer only; markers of later records are checked when a lookup
// reaches them. On failure *count keeps its old value.
std::uint32_t CountOf(const void* reply, std::uint32_t size, std::size_t stride, std::uint32_t* count) {
  if (!count) return DECOD_E_INVALID_ARG;
  List list;
  std::uint32_t st = OpenList(reply, size, stride, &list);
  if (st == DECOD_OK) *count = static_cast<std::uint32_t>(list.count);
  return st;
}

// AtOrAfter lets a caller step through a list by passing the last id plus one; Exact asks for a
// single id.
enum class Match { AtOrAfter, Exact };

// Rec is const for read-only replies and plain for those the caller may edit, so one search serves
// both. The const_cast only gives back the access the caller's own pointer type already had.
template <typename Rec>
std::uint32_t Locate(const void* reply, std::uint32_t size, std::size_t stride, std::size_t idOffset,
                     std::uint32_t id, Match match, Rec** record) {
  if (!record) return DECOD_E_INVALID_ARG;
  List list;
  std::uint32_t st = OpenList(reply, size, stride, &list);
  if (st != DECOD_OK) return st;
  // Records are taken in reply order and the first match wins, with no sorting. For ids 0, 2, 5
  // and a wanted id of 3, AtOrAfter returns the record with 5, while Exact ends in
  // DECOD_E_NOT_FOUND.
  for (std::size_t i = 0; i < list.count; ++i) {
    const std::uint8_t* rec = list.At(i);
    // A damaged record ends the search at once, even if a later one would match.
    if (Marker(rec, stride) != kRecordMarker) return DECOD_E_BAD_RECORD;
    // Ids are 16 bits wide in the record, so a wanted id above 65535 matches nothing in either
    // mode.
    std::uint32_t recId = detail::Get16(rec + idOffset);
    if (match == Match::Exact ? recId == id : recId >= id) {
      *record = const_cast<Rec*>(rec);
      return DECOD_OK;
    }
  }
  return DECOD_E_NOT_FOUND;
}

}  // namespace

extern "C" {

DECODAPI uint32_t decod_getBufferCountCtrlInfo(const void* reply, uint32_t size, uint32_t* count) {
  return CountOf(reply, size, CtrlInfo::kSize, count);
}

DECODAPI uint32_t decod_getBufferCountPhyDrvInfo(const void* reply, uint32_t size, uint32_t* count) {
  return CountOf(reply, size, PhyDrvInfo::kSize, count);
}

DECODAPI uint32_t decod_getBufferCountLogDrvInfo(const void* reply, uint32_t size, uint32_t* count) {
  return CountOf(reply, size, LogDrvInfo::kSize, count);
}

DECODAPI uint32_t decod_locateBufferCtrlInfo(const void* reply, uint32_t size, uint32_t firstId, uint32_t flag,
                                             const uint8_t** record) {
  if (flag > 1) return DECOD_E_INVALID_ARG;
  // The flag must agree with the record form the reply was filled with, because the stride decides
  // where trailers are looked for. The id sits at the same offset in both forms.
  const std::size_t stride = flag ? CtrlInfoShort::kSize : CtrlInfo::kSize;
  return Locate(reply, size, stride, CtrlInfo::kCtrlIdOffset, firstId, Match::AtOrAfter, record);
}

DECODAPI uint32_t decod_locateBufferPhyDrvInfo(const void* reply, uint32_t size, uint32_t firstId, uint32_t,
                                               const uint8_t** record) {
  return Locate(reply, size, PhyDrvInfo::kSize, PhyDrvInfo::kPdIdOffset, firstId, Match::AtOrAfter, record);
}

// Unlike the lookup above, a missing id is an error here and does not yield the next drive.
DECODAPI uint32_t decod_locateBufferPhyDrvInfoPrecise(const void* reply, uint32_t size, uint32_t id, uint32_t,
                                                      const uint8_t** record) {
  return Locate(reply, size, PhyDrvInfo::kSize, PhyDrvInfo::kPdIdOffset, id, Match::Exact, record);
}

DECODAPI uint32_t decod_locateBufferLogDrvInfo(const void* reply, uint32_t size, uint32_t firstId,
                                               const uint8_t** record) {
  return Locate(reply, size, LogDrvInfo::kSize, LogDrvInfo::kLdIdOffset, firstId, Match::AtOrAfter, record);
}

// The record returned points into the caller's reply, so changes made through it land in that
// buffer.
DECODAPI uint32_t decod_locateBufferCtrlSettings(void* reply, uint32_t size, uint32_t id, uint32_t,
                                                 uint8_t** record) {
  return Locate(reply, size, CtrlSettings::kSize, CtrlSettings::kCtrlIdOffset, id, Match::AtOrAfter, record);
}

DECODAPI uint32_t decod_locateBufferPhyDrvSettingsPrecise(void* reply, uint32_t size, uint32_t id, uint32_t,
                                                          uint8_t** record) {
  return Locate(reply, size, PhyDrvSettings::kSize, PhyDrvSettings::kPdIdOffset, id, Match::Exact, record);
}

// Picks by position in the list, not by an id stored in the record.
DECODAPI uint32_t decod_locateBufferMigrationProg(const void* reply, uint32_t size, uint32_t index,
                                                  const uint8_t** record) {
  if (!record) return DECOD_E_INVALID_ARG;
  List list;
  std::uint32_t st = OpenList(reply, size, MigrationProgress::kSize, &list);
  if (st != DECOD_OK) return st;
  // An empty list answers DECOD_E_NOT_FOUND, so a caller can tell it from an index past the last
  // record.
  if (index >= list.count) return list.count ? DECOD_E_OUT_OF_RANGE : DECOD_E_NOT_FOUND;
  const std::uint8_t* rec = list.At(index);
  // OpenList has checked the marker of the first record only, so the chosen one needs its own
  // check.
  if (Marker(rec, MigrationProgress::kSize) != kRecordMarker) return DECOD_E_BAD_RECORD;
  *record = rec;
  return DECOD_OK;
}

}  // extern "C"
