// The session: runs lines and scripts of commands, each through the command table, and prints
// every command's reply where it belongs (its text or its JSON document on standard output, its
// error line on standard error).
#include "session.h"

#include "commands.h"
#include "lexer.h"

#include <ostream>

namespace vdsraid {

Session::Session(vdshost::Service& service, Options options, std::ostream& out, std::ostream& err)
    : ctx_(new Context(service, options, options.json ? err : out, err)), out_(out), err_(err) {}

Session::~Session() = default;

Reply Session::Run(const Command& c) {
    Context& ctx = *ctx_;
    ctx.name = CommandName(c);
    ctx.reply = Reply{};
    const CommandEntry* entry = FindCommand(c.verb);
    const Form* form = FindForm(c.verb, c.obj);
    try {
        if (!entry || !form || !form->handler) {
            ctx.Print("", nullptr);  // rem, exit: nothing to do, nothing to say
        } else if (int st = entry->loadsProviders ? ctx.EnsureProviders() : kExitOk; st != kExitOk) {
            ctx.reply.status = st;  // the failure is in the reply, or was reported as the load failed
        } else {
            ctx.reply.status = form->handler(ctx, c);
        }
    } catch (const std::bad_alloc&) {
        ctx.Fail(E_OUTOFMEMORY);
    } catch (const std::exception& e) {
        ctx.Usage(std::string("internal error: ") + e.what(), kExitFatal);
    }
    return std::move(ctx.reply);
}

void Session::At(const std::string& file, size_t line) {
    file_ = file;
    line_ = line;
}

void Session::Emit(Reply& r) {
    if (!file_.empty() && r.doc.is_object() && r.doc.contains("error")) {
        r.doc["error"]["file"] = file_;
        r.doc["error"]["line"] = line_;
    }
    if (ctx_->opt.json) {
        if (!r.doc.is_null()) out_ << r.doc.dump() << "\n";
    } else {
        out_ << r.text;
    }
    if (!r.errorLine.empty() && !ctx_->opt.json) {
        if (!file_.empty()) err_ << file_ << ":" << line_ << ": ";
        err_ << r.errorLine << "\n";
    }
}

int Session::Execute(const Command& c) {
    Reply r = Run(c);
    Emit(r);
    return r.status;
}

void Session::StartLine() { ++ctx_->line; }

int Session::RunLine(std::string_view line, bool* exitRequested) {
    // The rest of a line never runs after a failure, typed or scripted alike: the commands after
    // it were meant for a state that the failure did not bring about ("create lun ...; delete
    // lun" must not delete the LUN that had focus before).
    StartLine();
    for (const std::string& text : SplitCommands(line)) {
        ParseResult r = Parse(text);
        if (r.kind == ParseResult::Kind::Empty) continue;
        if (r.kind != ParseResult::Kind::Ok) {
            ctx_->name = text;
            ctx_->Usage(r.message);
            Emit(ctx_->reply);
            // A syntax error always stops; a refusal is a failing command.
            if (r.kind == ParseResult::Kind::Syntax || !r.command.noerr) return kExitUsage;
            continue;
        }
        if (r.command.verb == Verb::Exit) {
            if (exitRequested) *exitRequested = true;
            return kExitOk;
        }
        int st = Execute(r.command);
        if (st != kExitOk && !r.command.noerr) return st;
    }
    return kExitOk;
}

}  // namespace vdsraid
