#include "units.h"

#include "lexer.h"

#include <cctype>
#include <cstdio>

namespace vdsraid {

bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) {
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

bool ParseSize(std::string_view text, uint64_t* bytes) {
    size_t end = 0;
    while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
    std::string_view number = text.substr(0, end), suffix = text.substr(end);
    unsigned shift;
    if (suffix.empty() || EqualsNoCase(suffix, "MB"))
        shift = 20;
    else if (EqualsNoCase(suffix, "B"))
        shift = 0;
    else if (EqualsNoCase(suffix, "KB"))
        shift = 10;
    else if (EqualsNoCase(suffix, "GB"))
        shift = 30;
    else if (EqualsNoCase(suffix, "TB"))
        shift = 40;
    else if (EqualsNoCase(suffix, "PB"))
        shift = 50;
    else
        return false;

    const size_t dot = number.find('.');
    std::string_view whole = number.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view{} : number.substr(dot + 1);
    if (dot != std::string_view::npos && frac.find('.') != std::string_view::npos) return false;
    if (whole.empty() && frac.empty()) return false;
    if (dot != std::string_view::npos && frac.empty()) return false;  // "10." is a typo, not a size
    // 18 decimals are more than any size needs and keep the arithmetic exact in 128 bits.
    if (whole.size() > 20 || frac.size() > 18) return false;

    using u128 = unsigned __int128;
    u128 w = 0;
    for (char c : whole) w = w * 10 + static_cast<unsigned>(c - '0');
    const u128 limit = static_cast<u128>(UINT64_MAX);
    if (w > (limit >> shift)) return false;
    u128 total = w << shift;
    if (!frac.empty()) {
        u128 f = 0, pow = 1;
        for (char c : frac) {
            f = f * 10 + static_cast<unsigned>(c - '0');
            pow *= 10;
        }
        const u128 num = f << shift;
        total += num / pow + (num % pow != 0 ? 1 : 0);
    }
    if (total > limit) return false;
    *bytes = static_cast<uint64_t>(total);
    return true;
}

std::string FormatSize(uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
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
