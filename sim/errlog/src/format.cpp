/*
 * Formats a printf-style string and its arguments onto the end of a std::string, in one pass over
 * the format. A conversion is parsed into flags, width, precision, length and letter, and the
 * letter then picks the helper that lays out the value. Integers and text are laid out by hand,
 * while floating point goes to snprintf through a rebuilt conversion. One va_list runs through the
 * whole pass, so an argument must be read with the type its length and letter call for, or the
 * later ones fall out of step.
 */
#include "format.h"

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace mverrlog {
namespace {

enum class Len { None, hh, h, l32, ll, L, size, intmax, ptrdiff, i32, i64 };

// Width and precision use -1 for "not given", which differs from 0: a precision of 0 prints no
// digits for the value 0 and no characters of a string.
struct Conversion {
  bool minus = false, plus = false, space = false, hash = false, zero = false;
  int width = -1;
  int precision = -1;
  Len len = Len::None;
  bool wide = false;    // l or w before s / c
  bool narrow = false;  // h before s / c
};

void AppendUtf8(std::string& out, std::uint32_t cp) {
  // Lone surrogates and values past the Unicode range become U+FFFD, which then takes the
  // three-byte branch.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example, 0xE9 gives C3 A9: the top bits go in the lead byte, the low six in the next.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Wide text as UTF-8, at most `maxChars` characters (-1: all). UTF-16
// surrogate pairs are joined where wchar_t is 16 bits.
std::string WideToUtf8(const wchar_t* s, int maxChars) {
  std::string out;
  // A joined surrogate pair takes one turn of the loop, so it counts as one character against the
  // limit.
  for (int n = 0; *s && (maxChars < 0 || n < maxChars); ++n) {
    std::uint32_t cp = static_cast<std::uint32_t>(*s++);
    if constexpr (sizeof(wchar_t) == 2) {
      // Undoes the sign extension of a signed 16-bit wchar_t, which would spoil the range tests
      // below.
      cp &= 0xFFFF;
      if (cp >= 0xD800 && cp <= 0xDBFF && *s >= 0xDC00 && *s <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Looking at the next unit is
        // within the string, as it is at worst the terminator.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(*s++) - 0xDC00);
      }
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// The width counts the bytes of `body`, not its characters. An unset width of -1 gives no padding.
void Pad(std::string& out, const Conversion& sp, const std::string& body) {
  int pad = sp.width > static_cast<int>(body.size()) ? sp.width - static_cast<int>(body.size()) : 0;
  if (!sp.minus) out.append(static_cast<std::size_t>(pad), ' ');
  out += body;
  if (sp.minus) out.append(static_cast<std::size_t>(pad), ' ');
}

// A C conversion rebuilt from the parsed fields: only ever flags, width,
// precision, a standard length and one conversion letter.
std::string StdConversion(const Conversion& sp, const char* length, char conv) {
  std::string f = "%";
  if (sp.minus) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.hash) f += '#';
  if (sp.zero) f += '0';
  if (sp.width >= 0) f += std::to_string(sp.width);
  if (sp.precision >= 0) f += '.' + std::to_string(sp.precision);
  f += length;
  f += conv;
  return f;
}

// `T` must be the type the conversion names, double or long double with "L", since snprintf cannot
// check it.
template <typename T>
void AppendStd(std::string& out, const std::string& conversion, T value) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, conversion.c_str(), value);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<std::size_t>(n));
    return;
  }
  // snprintf returned the full length needed, so a second call with room for the terminator gets
  // it all. "%f" of 1e300 needs 308 characters, for example.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), conversion.c_str(), value);
  big.resize(static_cast<std::size_t>(n));
  out += big;
}

// An integer as the C library's conversion of the same flags, width and precision shows it.
void AppendInteger(std::string& out, const Conversion& sp, char conv, bool negative, unsigned long long magnitude) {
  const unsigned base = conv == 'o' ? 8u : (conv == 'x' || conv == 'X') ? 16u : 10u;
  const char* set = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // A 64-bit value has at most 22 digits, in octal.
  char digits[24];  // backwards
  int count = 0;
  // The value 0 leaves no digits here, so its "0" comes from `zeros`, and a precision of 0 leaves
  // it out.
  for (unsigned long long v = magnitude; v != 0; v /= base) digits[count++] = set[v % base];
  int zeros = 0;  // leading zeros the precision (or the value 0) asks for
  if (sp.precision >= 0)
    zeros = sp.precision > count ? sp.precision - count : 0;
  else if (count == 0)
    zeros = 1;
  if (conv == 'o' && sp.hash && zeros == 0) zeros = 1;  // its first digit is a zero
  char prefix[2];
  int prefixLength = 0;
  if (conv == 'd' || conv == 'i') {
    if (negative) prefix[prefixLength++] = '-';
    else if (sp.plus) prefix[prefixLength++] = '+';
    else if (sp.space) prefix[prefixLength++] = ' ';
  } else if ((conv == 'x' || conv == 'X') && sp.hash && magnitude != 0) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = conv;
  }
  int pad = sp.width - (prefixLength + zeros + count);
  if (pad < 0) pad = 0;
  // Zero padding goes between sign and digits, and gives way to '-' or a precision. "%08d" of -42
  // has one sign and two digits, so the five places left become zeros: -0000042.
  if (pad > 0 && sp.zero && !sp.minus && sp.precision < 0) {
    zeros += pad;
    pad = 0;
  }
  if (!sp.minus) out.append(static_cast<std::size_t>(pad), ' ');
  out.append(prefix, static_cast<std::size_t>(prefixLength));
  out.append(static_cast<std::size_t>(zeros), '0');
  while (count > 0) out += digits[--count];
  if (sp.minus) out.append(static_cast<std::size_t>(pad), ' ');
}

// `ap` is a reference so that the caller's list moves on with each argument read here.
void Integer(std::string& out, const Conversion& sp, char conv, va_list& ap) {
  const bool isSigned = conv == 'd' || conv == 'i';
  if (isSigned) {
    long long v;
    switch (sp.len) {
      // Variadic calls promote small types to int, so the value is read as int and then cut down:
      // "%hhd" of 300 shows 44.
      case Len::hh: v = static_cast<signed char>(va_arg(ap, int)); break;
      case Len::h: v = static_cast<short>(va_arg(ap, int)); break;
      case Len::ll: case Len::i64: case Len::L: v = va_arg(ap, long long); break;
      case Len::size: case Len::ptrdiff: v = static_cast<long long>(va_arg(ap, std::ptrdiff_t)); break;
      case Len::intmax: v = static_cast<long long>(va_arg(ap, std::intmax_t)); break;
      default: v = va_arg(ap, int); break;  // none, l (32-bit), I32
    }
    // Negating as unsigned also holds for the smallest long long, whose positive value does not
    // fit the signed type.
    const unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    AppendInteger(out, sp, conv, v < 0, magnitude);
  } else {
    unsigned long long v;
    switch (sp.len) {
      case Len::hh: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
      case Len::h: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
      case Len::ll: case Len::i64: case Len::L: v = va_arg(ap, unsigned long long); break;
      case Len::size: case Len::ptrdiff: v = va_arg(ap, std::size_t); break;
      case Len::intmax: v = static_cast<unsigned long long>(va_arg(ap, std::uintmax_t)); break;
      default: v = va_arg(ap, unsigned); break;
    }
    AppendInteger(out, sp, conv, false, v);
  }
}

// Text padded to the conversion's width.
void PadText(std::string& out, const Conversion& sp, const char* text, std::size_t length) {
  // The sign is tested before the cast, since -1 as a size_t would be a huge width.
  const std::size_t pad = sp.width > 0 && static_cast<std::size_t>(sp.width) > length ? sp.width - length : 0;
  if (!sp.minus) out.append(pad, ' ');
  out.append(text, length);
  if (sp.minus) out.append(pad, ' ');
}

}  // namespace

void AppendFormatV(std::string& out, const char* format, va_list args) {
  if (!format) return;
  va_list ap;
  // The copy is a true va_list object, which can bind to the helpers' va_list& even where a
  // va_list parameter decays to a pointer.
  va_copy(ap, args);
  const char* p = format;
  while (*p) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      std::size_t n = q ? static_cast<std::size_t>(q - p) : std::strlen(p);
      out.append(p, n);
      p += n;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    Conversion sp;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08X" is the zero
    // flag and width 8.
    for (;; ++p) {
      if (*p == '-') sp.minus = true;
      else if (*p == '+') sp.plus = true;
      else if (*p == ' ') sp.space = true;
      else if (*p == '#') sp.hash = true;
      else if (*p == '0') sp.zero = true;
      else break;
    }
    if (*p == '*') {
      int w = va_arg(ap, int);
      // A negative width argument means left-justify, so -8 acts as "-8". INT32_MIN has no
      // positive counterpart and becomes 0.
      if (w < 0) { sp.minus = true; w = w == INT32_MIN ? 0 : -w; }
      sp.width = w;
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      int w = 0;
      // Digits past the limit are consumed but ignored, so `w` stays at or below 999999 and cannot
      // overflow.
      while (*p >= '0' && *p <= '9') { if (w < 100000) w = w * 10 + (*p - '0'); ++p; }
      sp.width = w;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        int pr = va_arg(ap, int);
        sp.precision = pr < 0 ? -1 : pr;
        ++p;
      } else {
        int pr = 0;
        while (*p >= '0' && *p <= '9') { if (pr < 100000) pr = pr * 10 + (*p - '0'); ++p; }
        // A '.' with no digits is precision 0, so "%.s" prints no text.
        sp.precision = pr;
      }
    }
    // Bounds the padding one conversion can add, whether the number came from the text or an
    // argument.
    if (sp.width > 4096) sp.width = 4096;
    if (sp.precision > 4096) sp.precision = 4096;
    // Longer prefixes are tested before their shorter forms, or "hh" would be read as 'h' and a
    // stray letter.
    if (p[0] == 'h' && p[1] == 'h') { sp.len = Len::hh; p += 2; }
    else if (*p == 'h') { sp.len = Len::h; sp.narrow = true; ++p; }
    else if (p[0] == 'l' && p[1] == 'l') { sp.len = Len::ll; p += 2; }
    else if (*p == 'l') { sp.len = Len::l32; sp.wide = true; ++p; }
    else if (*p == 'w') { sp.wide = true; ++p; }
    else if (*p == 'L') { sp.len = Len::L; ++p; }
    else if (*p == 'z') { sp.len = Len::size; ++p; }
    else if (*p == 'j') { sp.len = Len::intmax; ++p; }
    else if (*p == 't') { sp.len = Len::ptrdiff; ++p; }
    else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') { sp.len = Len::i64; p += 3; }
    else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') { sp.len = Len::i32; p += 3; }
    else if (*p == 'I') { sp.len = Len::size; ++p; }

    const char conv = *p;
    // At the end of the format `p` stays on the terminator, so the outer loop stops, and the
    // default case copies the unfinished conversion as text.
    if (conv) ++p;
    switch (conv) {
      case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        Integer(out, sp, conv, ap);
        break;
      case 'c': case 'C': {
        std::string body;
        if (conv == 'C' || sp.wide) {
          AppendUtf8(body, static_cast<std::uint32_t>(va_arg(ap, unsigned int)));
        } else {
          // A zero character is appended as a real NUL byte, since the string keeps its own
          // length.
          body += static_cast<char>(va_arg(ap, int));
        }
        Pad(out, sp, body);
        break;
      }
      case 's': case 'S': {
        const bool wide = (conv == 'S' && !sp.narrow) || (conv == 's' && sp.wide);
        std::string body;
        if (wide) {
          const wchar_t* s = va_arg(ap, const wchar_t*);
          body = s ? WideToUtf8(s, sp.precision) : std::string("(null)");
        } else {
          const char* s = va_arg(ap, const char*);
          if (!s) s = "(null)";
          // With a precision, the scan stops at that many bytes, so the text need not be
          // terminated. It also cuts the null text: "%.3s" shows "(nu".
          const std::size_t n = sp.precision < 0 ? std::strlen(s) : strnlen(s, static_cast<std::size_t>(sp.precision));
          PadText(out, sp, s, n);
          break;
        }
        Pad(out, sp, body);
        break;
      }
      case 'p': {
        const void* v = va_arg(ap, const void*);
        char buf[32];
        // Two hex digits a byte, without a 0x prefix: 0x1234 has sixteen digits where pointers are
        // 8 bytes.
        std::snprintf(buf, sizeof buf, "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)),
                      reinterpret_cast<std::uintptr_t>(v));
        Pad(out, sp, buf);
        break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        // Only 'L' changes the argument type here, so "%lf" reads a double like "%f".
        if (sp.len == Len::L)
          AppendStd(out, StdConversion(sp, "L", conv), va_arg(ap, long double));
        else
          AppendStd(out, StdConversion(sp, "", conv), va_arg(ap, double));
        break;
      // The pointer is still taken from the list so that the next conversion gets its own
      // argument.
      case 'n':
        (void)va_arg(ap, void*);
        break;
      default:
        // Not a conversion: the text stands as written.
        out.append(start, static_cast<std::size_t>(p - start));
        break;
    }
  }
  va_end(ap);
}

}  // namespace mverrlog
