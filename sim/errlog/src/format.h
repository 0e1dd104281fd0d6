// The trace format dialect, rendered the same on every platform.
#pragma once

#include <cstdarg>
#include <string>

namespace mverrlog {

// Appends the formatted text to `out`. Conversions: d i u o x X c s p e E f F
// g G a A and %%; flags "-+ #0", width and precision (numbers or *); lengths
// hh h l (32-bit, as LONG) ll L z j t I (pointer-sized) I32 I64 w. %S, %ls,
// %ws: wide string; %C, %lc: wide character; %hs: narrow string. %n writes
// nothing (its pointer is skipped). Anything after a conversion is text, so
// "%08XL" is eight hex digits and the letter L. A null string prints "(null)".
void AppendFormatV(std::string& out, const char* format, va_list args);

}  // namespace mverrlog
