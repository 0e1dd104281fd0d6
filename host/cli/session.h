// One vdsraid session: the focus and the automagic hints kept from command to command, and the
// running of lines of commands, each printed as it ends.
#pragma once

#include "command.h"
#include "context.h"
#include "report.h"

#include <host/service.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vdsraid {

class Session {
public:
    Session(vdshost::Service& service, Options options, std::ostream& out, std::ostream& err);
    ~Session();

    // Runs one line (one or more commands separated by ';'), stopping at the first failure
    // (except of a noerr command) and at any syntax error. Returns the status of the failure
    // that stopped it, or 0. A script stops at a failing line; an interactive session goes on.
    int RunLine(std::string_view line, bool* exitRequested);

    // Runs one parsed command and prints its reply; the exit status of its outcome.
    int Execute(const Command& cmd);

    // Runs one parsed command and hands its reply back unprinted (progress and notices still go
    // to the session's streams).
    Reply Run(const Command& cmd);
    // What RunLine does first: the commands from here on are another line's, which the
    // providers' view of the array may predate (a caller of Run marks each batch so).
    void StartLine();

    // The words that may complete `word` after `before` (the line up to the word), from the
    // command table: verbs, objects, keywords, parameters, and the indexes that exist.
    std::vector<std::string> Complete(std::string_view before, std::string_view word);

    // Where the lines come from while a script runs: its errors name the file and the line.
    void At(const std::string& file, size_t line);

private:
    void Emit(Reply& r);

    std::unique_ptr<Context> ctx_;
    std::ostream& out_;
    std::ostream& err_;
    std::string file_;  // the script being run, empty otherwise
    size_t line_ = 0;
};

// The help text: the command list, or one command's syntax.
std::string HelpText(const std::string& topic);

}  // namespace vdsraid
