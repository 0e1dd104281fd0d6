// Sizes and WWNs as the administrator writes and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vdsraid {

// A size: a number and a unit glued to it. The number is decimal, with a fraction and an
// exponent if wanted ("10", "1.5", ".5", "1e3"); the unit is B for bytes, or K, M, G, T, P
// with or without B or iB after it, all binary multiples (1 K = 1 KB = 1 KiB = 1024 B),
// case-insensitive; no unit means MB. The size is rounded up to a whole byte.
enum class SizeResult { Ok, Invalid, TooLarge };
SizeResult ReadSize(std::string_view text, uint64_t* bytes);
// The same, for callers that only need to know whether it is a size.
bool ParseSize(std::string_view text, uint64_t* bytes);
// How the size rule is told in error messages.
extern const char* const kSizeRule;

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
