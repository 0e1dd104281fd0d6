// The trace format dialect, as a table of format, arguments and text.
#include "format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace {

// Checks the trace formatter in two ways: against fixed expected texts, and against snprintf over
// a grid of directives. F is the single route into the formatter. It wraps its variable arguments
// in a va_list, lets AppendFormatV append to an empty string and returns that string. Arguments
// are read by what the directive says, so each call must pass types of the size the dialect
// expects, not the size the host's printf would.
std::string F(const char* format, ...) {
  std::string out;
  va_list ap;
  va_start(ap, format);
  mverrlog::AppendFormatV(out, format, ap);
  va_end(ap);
  return out;
}

TEST(FormatDialect, Table) {
  const std::uint64_t big = 0x123456789ABCDEF0ull;
  // The accented letters are outside ASCII, so the rows using this show wide text coming out as
  // UTF-8: U+00E9 becomes the two bytes C3 A9.
  const wchar_t* wide = L"Wide \u00e9t\u00e9";
  struct Case { std::string got; const char* want; };
  // Every F call runs while this array is being built, before any comparison. The h and hh rows
  // show narrowing: 70000 - 65536 = 4464 and 300 - 256 = 44.
  const Case cases[] = {
      {F("plain text"), "plain text"},
      {F("%d %i %u", -5, 7, 4000000000u), "-5 7 4000000000"},
      {F("%5d|%-5d|%05d|%+d|% d", 42, 42, 42, 42, 42), "   42|42   |00042|+42| 42"},
      {F("%X %x %08X %#x %o", 0xBEEFu, 0xBEEFu, 0x1Fu, 255u, 8u), "BEEF beef 0000001F 0xff 10"},
      {F("%s() exit with result 0x%08XL", "CMorvaneLun::Delete", 0x80042405u),
       "CMorvaneLun::Delete() exit with result 0x80042405L"},
      {F("%I64u %I64d %I64X %I64x", big, -static_cast<long long>(big), big, big),
       "1311768467463790320 -1311768467463790320 123456789ABCDEF0 123456789abcdef0"},
      {F("%llx %lld %llu", big, -1LL, ~0ULL), "123456789abcdef0 -1 18446744073709551615"},
      {F("size: %I64u (%s), used: %d", 500ull * 512, "250.00 KB", 1), "size: 256000 (250.00 KB), used: 1"},
      {F("%lu %ld %lX", 4000000000u, -3, 0xABCDu), "4000000000 -3 ABCD"},  // l is 32 bits
      {F("%hd %hu %hhu", 70000, 70000, 300), "4464 4464 44"},
      {F("%zu %Iu", static_cast<std::size_t>(12), static_cast<std::size_t>(34)), "12 34"},
      {F("[%S]", wide), "[Wide \xC3\xA9t\xC3\xA9]"},
      {F("[%ls] [%ws]", L"abc", L"def"), "[abc] [def]"},
      {F("[%hs] [%s]", "narrow", "text"), "[narrow] [text]"},
      {F("[%8s][%-8s][%.3s][%*s][%.*s]", "ab", "ab", "abcdef", 4, "x", 2, "xyz"), "[      ab][ab      ][abc][   x][xy]"},
      {F("[%6S][%.2S]", L"ab", L"abcd"), "[    ab][ab]"},
      {F("[%s] [%S]", static_cast<const char*>(nullptr), static_cast<const wchar_t*>(nullptr)), "[(null)] [(null)]"},
      {F("%c%c%C%lc", 'o', 'k', L'\u00e9', L'!'), "ok\xC3\xA9!"},
      {F("%02x%02x%02x%02x", 0x0A, 0xB, 0xC0, 0xFF), "0a0bc0ff"},
      {F("100%% done"), "100% done"},
      {F("%.2f %e %g", 1.005, 12345.678, 0.5), "1.00 1.234568e+04 0.5"},
      {F("%p", reinterpret_cast<void*>(static_cast<std::uintptr_t>(0xABCDEF))),
       sizeof(void*) == 8 ? "0000000000ABCDEF" : "00ABCDEF"},
      {F("\tport state = %d, vds port status = %d\n\tsymbolic name = %s", 3, 4, "p0"),
       "\tport state = 3, vds port status = 4\n\tsymbolic name = p0"},
      {F("odd %q and %"), "odd %q and %"},
      {F("%-*d|", -6, 1), "1     |"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the others.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Integers and narrow strings are rendered by the dialect itself: every combination of flags,
// width and precision gives what the C library gives for the same standard conversion.
TEST(FormatDialect, IntegersAndStringsAsTheCLibraryShowsThem) {
  const char* const flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ ", "-+#0"};
  const char* const widths[] = {"", "1", "5", "12", "30"};
  // A lone "." means precision 0, under which the value 0 prints no digits at all.
  const char* const precisions[] = {"", ".", ".0", ".1", ".3", ".10"};
  // The values straddle the 32-bit limits to catch truncation; INT64_MIN is included because its
  // magnitude does not fit a signed 64-bit integer.
  const long long values[] = {0, 1, -1, 7, 42, -42, 255, 4096, 2147483647LL, -2147483647LL - 1,
                              0x123456789ABCDEFLL, -0x123456789ABCDEFLL, INT64_MIN, INT64_MAX};
  int checked = 0;
  for (const char* f : flags)
    for (const char* w : widths)
      for (const char* p : precisions) {
        for (char conv : {'d', 'i', 'u', 'x', 'X', 'o'}) {
          const std::string directive = std::string("%") + f + w + p;
          // The two directives differ only in the size prefix, for example "%-5.3I64d" against
          // "%-5.3lld".
          const std::string ours = directive + "I64" + conv, theirs = directive + "ll" + conv;
          for (long long v : values) {
            char want[128];
            std::snprintf(want, sizeof want, theirs.c_str(), v);
            ASSERT_EQ(F(ours.c_str(), v), want) << ours << " of " << v;
            ++checked;
          }
          // For x, -5 must print as fffffffb, eight digits and not sixteen.
          if (conv == 'd' || conv == 'x') {  // and a plain 32-bit one
            char want[128];
            std::snprintf(want, sizeof want, (directive + conv).c_str(), -5);
            ASSERT_EQ(F((directive + conv).c_str(), -5), want) << directive + conv;
          }
        }
        // Only the empty flag and "-" get past this line.
        if (std::string(f).find_first_of("+ #0") != std::string::npos) continue;  // undefined for %s
        for (const char* text : {"", "ab", "a longer text"}) {
          const std::string directive = std::string("%") + f + w + p + "s";
          char want[128];
          std::snprintf(want, sizeof want, directive.c_str(), text);
          ASSERT_EQ(F(directive.c_str(), text), want) << directive << " of \"" << text << "\"";
        }
      }
  // Guards against loops that silently shrink: 13 flags * 5 widths * 6 precisions * 6 conversions
  // * 14 values makes 32760 64-bit checks.
  EXPECT_GT(checked, 10000);
}

TEST(FormatDialect, PercentNWritesNothing) {
  int sink = 12345;
  EXPECT_EQ(F("a%nb", &sink), "ab");
  // The pointer is passed, yet its target must keep its value.
  EXPECT_EQ(sink, 12345);
}

TEST(FormatDialect, HugeWidthIsBounded) {
  std::string s = F("%999999999d", 1);
  // The requested width is nearly a billion; the padding must be cut while the digit still ends
  // the text.
  EXPECT_LE(s.size(), 5000u);
  EXPECT_EQ(s.back(), '1');
}

}  // namespace
