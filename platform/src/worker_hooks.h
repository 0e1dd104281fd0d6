// The count behind comrt_TestJoiningWorkers (comrt/testhooks.h), kept by comrt_JoinWorker of
// both builds.
#pragma once

#include <comrt/testhooks.h>

namespace comrt::worker_hooks {

// Each build keeps the count where every module of the process counts into the same one: the
// Linux build's libcomrt is one library for the process; on Windows, where each module links a
// copy of its own, it is the count the program offers (win/system.cpp).
void AddJoining(LONG delta);
LONG JoiningNow();

// Counts its thread in for as long as it waits for a worker to end.
class Joining {
public:
    Joining() { AddJoining(1); }
    ~Joining() { AddJoining(-1); }
    Joining(const Joining&) = delete;
    Joining& operator=(const Joining&) = delete;
};

}  // namespace comrt::worker_hooks
