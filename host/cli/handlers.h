// The handlers of the command table (commands.cpp), grouped by what they act on. Each runs one
// parsed command on a Context and leaves its outcome in the context's reply; none prints.
#pragma once

#include "context.h"

namespace vdsraid {

using Handler = int (*)(Context&, const Command&);

// luns.cpp
int ListLuns(Context& ctx, const Command& c);
int SelectLun(Context& ctx, const Command& c);
int DetailLun(Context& ctx, const Command& c);
int CreateLun(Context& ctx, const Command& c);
int ExtendLun(Context& ctx, const Command& c);
int ShrinkLun(Context& ctx, const Command& c);
int DeleteLun(Context& ctx, const Command& c);
int UnmaskLun(Context& ctx, const Command& c);
int LunStatus(Context& ctx, const Command& c);
int AssociateControllers(Context& ctx, const Command& c);
int AddPlex(Context& ctx, const Command& c);
int BreakPlex(Context& ctx, const Command& c);
int RecoverLun(Context& ctx, const Command& c);
int QueryMaxSize(Context& ctx, const Command& c);
int Automagic(Context& ctx, const Command& c);

// drives.cpp
int ListDrives(Context& ctx, const Command& c);
int SelectDrive(Context& ctx, const Command& c);
int DetailDrive(Context& ctx, const Command& c);
int SetFlagDrive(Context& ctx, const Command& c);
int DriveStatus(Context& ctx, const Command& c);
int ReplaceDrive(Context& ctx, const Command& c);
int Maintenance(Context& ctx, const Command& c);

// subsystem.cpp: subsystems, controllers and ports
int ListSubsystems(Context& ctx, const Command& c);
int SelectSubsystem(Context& ctx, const Command& c);
int DetailSubsystem(Context& ctx, const Command& c);
int SubsystemStatus(Context& ctx, const Command& c);
int ListControllers(Context& ctx, const Command& c);
int SelectController(Context& ctx, const Command& c);
int DetailController(Context& ctx, const Command& c);
int ControllerStatus(Context& ctx, const Command& c);
int ControllerCache(Context& ctx, const Command& c);
int ListPorts(Context& ctx, const Command& c);
int SelectPort(Context& ctx, const Command& c);
int DetailPort(Context& ctx, const Command& c);
int Reenumerate(Context& ctx, const Command& c);

// provider.cpp: providers and the service
int ListProviders(Context& ctx, const Command& c);
int SelectProvider(Context& ctx, const Command& c);
int DetailProvider(Context& ctx, const Command& c);
int RefreshProvider(Context& ctx, const Command& c);
int RegisterProvider(Context& ctx, const Command& c);
int Help(Context& ctx, const Command& c);

// online / offline: what the reply says once the status is set ("Drive 3 is now offline.").
std::string StatusText(const Command& c, size_t index);

}  // namespace vdsraid
