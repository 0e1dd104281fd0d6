// Fixed-width text fields into zero-terminated, trimmed text.
#include "arraylib/decode.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// Copies what fits and always terminates; a cut text is still a success.
std::uint32_t Put(const char* text, std::size_t len, char* out, std::uint32_t outSize) {
  // A zero outSize is refused here because the next line subtracts one from it, and the unsigned
  // result would wrap to a huge limit.
  if (!out || outSize == 0) return DECOD_E_INVALID_ARG;
  if (len > outSize - 1) len = outSize - 1;
  for (std::size_t i = 0; i < len; ++i) out[i] = text[i];
  out[len] = '\0';
  return DECOD_OK;
}

// Finds the end of the text at the first zero byte or at the full width, then trims blanks from
// both ends, so a field that uses its whole width needs no terminator. A field of blanks alone
// gives empty text, and inner blanks are kept.
std::uint32_t Field(const void* field, std::size_t width, char* out, std::uint32_t outSize) {
  if (!field || !out || outSize == 0) return DECOD_E_INVALID_ARG;
  const auto* p = static_cast<const unsigned char*>(field);
  std::size_t end = 0;
  while (end < width && p[end] != 0) ++end;
  std::size_t begin = 0;
  while (begin < end && p[begin] == ' ') ++begin;
  while (end > begin && p[end - 1] == ' ') --end;
  std::size_t len = end - begin;
  if (len > outSize - 1) len = outSize - 1;
  for (std::size_t i = 0; i < len; ++i) {
    // The byte is held unsigned so that values from 0x80 up compare as large numbers and not as
    // negative ones. Each replaced byte still yields one character, so the length computed above
    // holds.
    unsigned char c = p[begin + i];
    out[i] = (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
  }
  out[len] = '\0';
  return DECOD_OK;
}

}  // namespace

extern "C" {

DECODAPI uint32_t decod_getStringCustName(const void* field, char* out, uint32_t outSize) {
  return Field(field, 24, out, outSize);
}

DECODAPI uint32_t decod_getStringCustModel(const void* field, char* out, uint32_t outSize) {
  return Field(field, 40, out, outSize);
}

DECODAPI uint32_t decod_getStringAlias(const void* field, uint32_t fieldSize, char* out, uint32_t outSize) {
  return Field(field, fieldSize, out, outSize);
}

DECODAPI uint32_t decod_getStringPhyDrvModel(const void* field, char* out, uint32_t outSize) {
  return Field(field, 40, out, outSize);
}

DECODAPI uint32_t decod_getStringPhyDrvSerialNo(const void* field, char* out, uint32_t outSize) {
  return Field(field, 24, out, outSize);
}

DECODAPI uint32_t decod_getStringLogDrvSerialNo(const void* field, char* out, uint32_t outSize) {
  return Field(field, 20, out, outSize);
}

DECODAPI uint32_t decod_getStringWWN(const void* field, char* out, uint32_t outSize) {
  if (!field) return DECOD_E_INVALID_ARG;
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = static_cast<const unsigned char*>(field);
  char text[16];
  for (int i = 0; i < 8; ++i) {
    text[2 * i] = kHex[p[i] >> 4];
    text[2 * i + 1] = kHex[p[i] & 0x0F];
  }
  // text carries no terminator, so its size is exactly the 16 digits and Put adds the zero. With
  // outSize 5 the caller gets the first four digits.
  return Put(text, sizeof text, out, outSize);
}

DECODAPI uint32_t decod_getStringSize(uint32_t sizeLow, uint32_t sizeHigh, char* out, uint32_t outSize) {
  if (!out || outSize == 0) return DECOD_E_INVALID_ARG;
  const std::uint64_t bytes = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  char text[48];
  int n;
  if (bytes < 1024) {
    n = std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else {
    // Two decimals, rounded, in integer arithmetic so the text is the same everywhere.
    int unit = 0;
    unsigned __int128 scale = 1024;
    // The limit on unit keeps the index inside kUnits, so values of 1024 EB and up could not step
    // past the last name.
    while (unit < 5 && bytes >= scale * 1024) {
      scale *= 1024;
      ++unit;
    }
    // Widened to 128 bits because a large byte count times 100 does not fit in 64. Adding half the
    // scale rounds to nearest: 1536 bytes give (153600 + 512) / 1024 = 150, printed as 1.50 KB.
    unsigned __int128 hundredths = (static_cast<unsigned __int128>(bytes) * 100 + scale / 2) / scale;
    n = std::snprintf(text, sizeof text, "%" PRIu64 ".%02u %s", static_cast<std::uint64_t>(hundredths / 100),
                      static_cast<unsigned>(hundredths % 100), kUnits[unit]);
  }
  if (n < 0) return DECOD_E_INVALID_ARG;
  return Put(text, static_cast<std::size_t>(n), out, outSize);
}

}  // extern "C"
