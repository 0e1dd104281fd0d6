/*
 * Converts between the text an administrator types and 64-bit numbers: plain counts, byte sizes
 * with units, and WWNs. The parsers keep no state, report failure through their result and write
 * the output only on success. Size parsing works in 128-bit integers, so that rounding up to a
 * whole byte is exact; floating point serves only the formatting for display.
 */
#include "units.h"

#include "lexer.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace vdsraid {

bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) {
    // UINT64_MAX has 20 digits, so longer text is refused before the loop, leading zeros included;
    // 20 digits cannot overflow the 128-bit accumulator.
    if (text.empty() || text.size() > 20) return false;
    unsigned __int128 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return false;
    *value = static_cast<uint64_t>(v);
    return true;
}

const char* const kSizeRule =
    "a number with an optional unit glued to it: B, K, M (the default), G, T or P, each with or without B or iB, "
    "e.g. 10GB, 1.5T or 512MiB";

namespace {

// The unit's power of two; false for no unit of ours.
bool UnitShift(std::string_view unit, unsigned* shift) {
    if (unit.empty()) {
        *shift = 20;
        return true;
    }
    if (EqualsNoCase(unit, "B")) {
        *shift = 0;
        return true;
    }
    static const char kLetters[] = "KMGTP";
    const char first = static_cast<char>(std::toupper(static_cast<unsigned char>(unit[0])));
    const char* at = std::strchr(kLetters, first);
    // strchr also finds the terminating NUL when asked for it, so a unit that begins with a NUL
    // byte needs the second test.
    if (!at || !*at) return false;
    const std::string_view rest = unit.substr(1);
    if (!rest.empty() && !EqualsNoCase(rest, "B") && !EqualsNoCase(rest, "iB")) return false;
    *shift = 10 * static_cast<unsigned>(at - kLetters + 1);
    return true;
}

}  // namespace

SizeResult ReadSize(std::string_view text, uint64_t* bytes) {
    using u128 = unsigned __int128;
    size_t i = 0;
    std::string digits;  // significant digits of the mantissa, leading zeros dropped
    int fracDigits = 0, wholeDigits = 0;
    bool any = false, dot = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (dot) return SizeResult::Invalid;
            dot = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        any = true;
        // Leading zeros add no significant digit, but after the point they still move the scale:
        // "0.05" leaves digits "5" with fracDigits 2.
        if (digits.empty() && c == '0') {
            if (dot) ++fracDigits;
            continue;
        }
        digits += c;
        if (dot)
            ++fracDigits;
        else
            ++wholeDigits;
    }
    if (!any) return SizeResult::Invalid;
    if (dot && (i == 0 || text[i - 1] == '.')) return SizeResult::Invalid;  // "10." is a typo, not a size
    long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        bool negative = false;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) negative = text[j++] == '-';
        size_t start = j;
        // At most four exponent digits are taken, which keeps the value small; a fifth is left
        // over for UnitShift, which refuses it as a unit.
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j])) && j - start < 4)
            exponent = exponent * 10 + (text[j++] - '0');
        if (j == start) return SizeResult::Invalid;
        if (negative) exponent = -exponent;
        i = j;
    }
    unsigned shift;
    if (!UnitShift(text.substr(i), &shift)) return SizeResult::Invalid;
    // Zero is settled after the unit, so "0X" is still invalid.
    if (digits.empty()) {
        *bytes = 0;
        return SizeResult::Ok;
    }
    // 10^25 bytes is beyond 64 bits whatever the unit; 22 significant digits keep the arithmetic
    // below exact in 128 bits.
    if (wholeDigits + exponent > 25) return SizeResult::TooLarge;
    if (digits.size() > 22) return SizeResult::Invalid;
    u128 n = 0;
    for (char c : digits) n = n * 10 + static_cast<unsigned>(c - '0');
    const long scale = exponent - fracDigits;  // value = n * 10^scale * 2^shift
    const u128 limit = static_cast<u128>(UINT64_MAX);
    u128 total;
    // "1e3" without a unit has n 1 and scale 3: 1000 is within the limit of 2^44 - 1 for shift 20
    // and becomes 1048576000.
    if (scale >= 0) {
        total = n;
        for (long k = 0; k < scale; ++k)
            if ((total *= 10) > limit) return SizeResult::TooLarge;
        if (total > (limit >> shift)) return SizeResult::TooLarge;
        total <<= shift;
    } else {
        // n is below 10^22 and the largest unit is 2^50, so past 38 places the value is under one
        // byte and rounds up to 1.
        if (-scale > 38) {  // far below one byte; still something asked for
            *bytes = 1;
            return SizeResult::Ok;
        }
        u128 pow = 1;
        for (long k = 0; k < -scale; ++k) pow *= 10;
        const u128 q = n / pow, r = n % pow;
        if (q > (limit >> shift)) return SizeResult::TooLarge;
        // Whole part and remainder are scaled apart, the remainder rounded up: "1.5K" gives q 1, r
        // 5 and pow 10, so 1024 + (5120 + 9) / 10 = 1536. With r below 10^22 and pow at most 10^38
        // the sum fits 128 bits.
        total = (q << shift) + ((r << shift) + pow - 1) / pow;
        // Rounding up can step over a limit that q alone still met, as with UINT64_MAX and a half
        // in bytes.
        if (total > limit) return SizeResult::TooLarge;
    }
    *bytes = static_cast<uint64_t>(total);
    return SizeResult::Ok;
}

bool ParseSize(std::string_view text, uint64_t* bytes) { return ReadSize(text, bytes) == SizeResult::Ok; }

std::string FormatSize(uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    // Stops at PB, so UINT64_MAX prints as "16384.00 PB"; 1536 is divided by 1024 and prints as
    // "1.50 KB".
    unsigned unit = 0;
    while (unit + 1 < std::size(kUnits) && bytes >= (uint64_t{1} << (10 * (unit + 1)))) ++unit;
    const long double value = static_cast<long double>(bytes) / static_cast<long double>(uint64_t{1} << (10 * unit));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2Lf %s", value, kUnits[unit]);
    return buf;
}

bool ParseWwn(std::string_view text, uint64_t* wwn) {
    uint64_t v = 0;
    int digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':' || c == '-') {
            // Only between two complete byte pairs.
            if (digits == 0 || digits % 2 != 0 || digits == 16 || i + 1 == text.size() || text[i + 1] == ':' ||
                text[i + 1] == '-')
                return false;
            continue;
        }
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        if (++digits > 16) return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    if (digits != 16) return false;
    *wwn = v;
    return true;
}

std::string FormatWwn(uint64_t wwn) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(wwn));
    return buf;
}

}  // namespace vdsraid
