// LUN-mapping-and-masking tables. The calls carry no buffer size, so the
// table's own size field bounds every entry, and that field is trusted only
// up to a full table.
#include "arraylib/decode.h"
#include "arraylib/records.h"

#include <cstddef>
#include <cstdint>

using namespace arraylib;

extern "C" {

DECODAPI uint32_t decod_getNumOfLMMEntry(const void* table, uint32_t* count) {
  if (!table || !count) return DECOD_E_INVALID_ARG;
  *count = LmmTable::NumEntries(static_cast<const std::uint8_t*>(table));
  return DECOD_OK;
}

DECODAPI uint32_t decod_locateBufferLMMEntry(void* table, uint32_t index, uint8_t** entry) {
  if (!table || !entry) return DECOD_E_INVALID_ARG;
  auto* t = static_cast<std::uint8_t*>(table);
  const std::size_t count = LmmTable::NumEntries(t);
  if (index >= count) return DECOD_E_OUT_OF_RANGE;
  const std::size_t used = LmmTable::SizeA(t);
  if (used > kLmmMergedTableSize - LmmTable::kHeaderSize) return DECOD_E_BAD_RECORD;
  const std::size_t end = LmmTable::kHeaderSize + used;
  std::size_t pos = LmmTable::kEntriesOffset;
  for (std::uint32_t i = 0;; ++i) {
    if (pos > end || end - pos < LmmEntry::kMapsOffset) return DECOD_E_BAD_RECORD;
    std::size_t maps = LmmEntry::NumMaps(t + pos);
    if (maps > LmmEntry::kMaxMaps) return DECOD_E_BAD_RECORD;
    std::size_t n = LmmEntry::SizeFor(maps);
    if (n > end - pos) return DECOD_E_BAD_RECORD;
    if (i == index) {
      *entry = t + pos;
      return DECOD_OK;
    }
    pos += n;
  }
}

}  // extern "C"
