// The machine's folder (the prefix: registry, c: drive, array) as vdsraid finds or makes it.
#pragma once

#include <string>

namespace vdshost {

// What a machine's first run writes into c:\mvvds10_fc.conf: every key, commented out, at its
// default.
const std::string& DefaultConfigText();

// Makes the prefix ready for a run. A prefix named by VDS_PREFIX that does not exist is refused
// (false, *message says why and what to do) unless `create` asks for a new machine; the default
// prefix is made when missing. A new machine (or one without them) gets c:\ and a commented
// c:\mvvds10_fc.conf; an existing configuration is never replaced. A prefix where nothing can be
// written is left as it is: reads still work there.
bool PrepareMachine(bool create, std::string* message);

}  // namespace vdshost
