// The parsed form of one vdsraid command.
#pragma once

#include <vds/vds.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vdsraid {

enum class Verb {
    List, Select, Detail, Create, Extend, Shrink, Delete, Unmask, SetFlag, Online, Offline, Replace,
    Reenumerate, Refresh, Maintenance, FlushCache, InvalidateCache, Reset, Associate, Dissociate,
    AddPlex, BreakPlex, Recover, Automagic, Query, ProviderCmd, Help, Rem, Exit,
    Refused,  // a command of a later VDS version or of iSCSI: known, and refused
};

enum class Obj { None, Provider, Subsystem, Controller, Port, Drive, Lun };

// "lun", "drive", ...: the object's keyword; "LUN", "Drive", ...: its title in tables.
const char* ObjWord(Obj o);
const char* ObjTitle(Obj o);

struct Command {
    Verb verb = Verb::Rem;
    Obj obj = Obj::None;
    std::string text;  // the command as typed, for error lines

    std::optional<uint64_t> index;  // select N
    std::optional<std::string> serial;  // select drive serial=S (select lun wwn=W is in wwns)
    bool verbose = false;
    bool noerr = false;
    bool add = false;

    // create / query maxsize: the LUN type asked for; automagic leaves the choice to the hints.
    VDS_LUN_TYPE lunType = VDS_LT_UNKNOWN;
    bool automagic = false;
    std::optional<uint64_t> size;
    std::optional<std::vector<uint64_t>> drives;  // indexes into the subsystem's drives
    std::optional<uint32_t> stripeSize;
    std::optional<std::string> unmaskList;  // create ... unmask=: the list as VDS reads it

    // unmask lun
    enum class Mask { All, None, Wwns } mask = Mask::None;
    std::vector<uint64_t> wwns;

    std::optional<bool> hotspare;  // setflag drive

    VDS_MAINTENANCE_OPERATION maintenance = BlinkLight;
    std::optional<uint32_t> count;

    std::vector<uint64_t> controllers;       // associate / dissociate
    std::optional<uint64_t> targetIndex;     // replace drive=N, add plex lun=N, break plex=N

    // automagic
    enum class Auto { Show, Set, Clear, ClearAll, Apply } autoMode = Auto::Show;
    std::vector<std::pair<std::string, std::string>> flags;  // upper-case flag, value as typed

    enum class QueryKind { MaxSize, MaxExtend } query = QueryKind::MaxSize;

    bool registerModule = true;  // provider register / unregister
    std::string path;

    std::string helpTopic;
};

struct ParseResult {
    enum class Kind { Ok, Empty, Syntax, Refused } kind = Kind::Empty;
    Command command;
    std::string message;  // for Syntax and Refused
};

// The automagic flags and what each sets in VDS_HINTS.
struct HintFlag {
    const char* name;
    enum class Kind { Bool, Number, Size, Priority, LunType } kind;
    const char* meaning;
};
extern const HintFlag kHintFlags[17];
const HintFlag* FindHintFlag(std::string_view name);

ParseResult Parse(std::string_view text);

}  // namespace vdsraid
