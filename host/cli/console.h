// What vdsraid's command line needs of the system it runs on: where the provider module lies
// beside it, the computer's name, whether a stream is a terminal, Ctrl-C, and the interactive
// prompt. Linux has line editing, completion and a history (console_posix.cpp); Windows reads
// plain lines (console_windows.cpp).
#pragma once

#include <string>

#ifdef _WIN32
#include <cstdlib>
#include <io.h>
// The process environment as the POSIX calls name it, for the options that set it.
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
#endif

namespace vdsraid {

class Session;

namespace console {

// $VDSRAID_PROVIDER_MODULE, else the provider module in vdsraid's own folder.
std::string DefaultModule();
std::string ComputerName();
// fd: 1 standard output, 2 standard error.
bool IsTerminal(int fd);
// Ctrl-C during a wait asks the operation to cancel (a second one ends vdsraid); at the prompt it
// drops the line being typed.
void CatchInterrupts();

// The interactive prompt: OpenPrompt before the first line (json: the prompt goes to standard
// error), ReadLine until it returns false at the end of the input, ClosePrompt after.
void OpenPrompt(Session& session, bool json);
bool ReadLine(const char* prompt, std::string& line);
void ClosePrompt();

}  // namespace console
}  // namespace vdsraid
