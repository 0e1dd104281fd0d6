// The table of vdsraid's commands: for each verb its keyword, whether VDS 1.0 Fibre Channel
// offers it, its help, and its forms (the object it takes, the keywords and parameters of that
// form, the handler that runs it, the document its --json output is, and what this provider
// refuses of it). The parser, help, completion and the JSON schema read it; a new command is a
// new row here and a handler in the file of what it acts on.
#pragma once

#include "command.h"
#include "handlers.h"

#include <string_view>
#include <vector>

namespace vdsraid {

enum class Offer { Offered, NeedsVds11, IscsiOnly };

struct Form {
    Obj obj = Obj::None;  // the object word; Obj::None: the form takes none
    // Keywords of the form, for help and completion ("simple stripe raid mirror").
    const char* words = "";
    // name=value parameters, and the bare words noerr and verbose where the form accepts them.
    std::vector<const char*> params;
    Handler handler = nullptr;
    // The member of the form's --json document that carries its answer (docs/json.md).
    const char* document = "";
    // Why this provider refuses the form (it answers VDS_E_NOT_SUPPORTED); null where it carries
    // the command out.
    const char* refusal = nullptr;
};

struct CommandEntry {
    const char* name;  // the verb's keyword
    Verb verb;
    Offer offer;
    const char* summary;
    const char* syntax;  // for help; the guide's Commands table shows the same forms
    std::vector<Form> forms;
    // Whether the command needs the providers loaded (help, rem and the registration commands
    // run without loading one).
    bool loadsProviders = true;
};

const std::vector<CommandEntry>& Commands();
const CommandEntry* FindCommand(Verb v);
// The form of `v` on `o` whose keywords include `word` (any form on `o` when `word` is empty).
const Form* FindForm(Verb v, Obj o, std::string_view word = {});
bool FormTakes(const Form& f, std::string_view param);

// The object keywords, with the objects of later VDS versions and of iSCSI so that they are
// refused rather than misread.
enum class ObjKeyword { Provider, Subsystem, Controller, Port, Drive, Lun, Plex, HbaPort, Iscsi };
struct ObjectWordEntry {
    const char* word;
    ObjKeyword kw;
};
const std::vector<ObjectWordEntry>& ObjectWords();
Obj ObjOf(ObjKeyword k);

// The command a verb keyword names by the keyword rule (exact, or a prefix of three letters or
// more that names one); null for none. The same for object keywords (Obj::None for none).
const CommandEntry* MatchCommand(std::string_view word);
Obj MatchObject(std::string_view word);

// The command's name for error lines ("create lun", "list drives").
std::string CommandName(const Command& c);

}  // namespace vdsraid
