// Sizes and WWNs as the administrator writes and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vdsraid {

// "10" (MB), "512B", "4kb", "1.5GB", "2TB", "1PB": binary multiples, case-insensitive suffix
// glued to the number, decimals rounded up to a whole byte. False for anything else, for
// negative numbers and for sizes beyond 64 bits.
bool ParseSize(std::string_view text, uint64_t* bytes);

// "146.00 GB": two decimals in the largest unit that keeps the number at or above 1; "512 B"
// below one kilobyte.
std::string FormatSize(uint64_t bytes);

// 16 hexadecimal digits, most significant byte first; a ':' or '-' between byte pairs is
// dropped. False for anything else.
bool ParseWwn(std::string_view text, uint64_t* wwn);
// 16 upper-case hexadecimal digits.
std::string FormatWwn(uint64_t wwn);

// A non-negative decimal number that fits `max`.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value);

}  // namespace vdsraid
