// Splitting a command line into commands and words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vdsraid {

// Splits a line into commands at ';'. A ';' inside a parameter value that goes on without a
// blank ("wwn=A;B") belongs to the value; one at the end of a word or standing alone separates
// commands ("list luns; select lun 0", "unmask lun wwn=A;B; list luns"). Text in double quotes
// is never split. A comment ("rem ...") runs to the end of the line. Empty commands are dropped.
std::vector<std::string> SplitCommands(std::string_view line);

// Splits one command into words at blanks; double quotes group a word with blanks in it
// (a path). An unterminated quote is an error: false, and `error` says so.
bool SplitWords(std::string_view command, std::vector<std::string>* words, std::string* error);

// Case-insensitive comparison and prefix test for ASCII keywords.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
std::string Lower(std::string_view s);

}  // namespace vdsraid
