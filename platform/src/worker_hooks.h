// The count behind comrt_TestJoiningWorkers (comrt/testhooks.h), kept by comrt_JoinWorker of
// both builds.
#pragma once

#include <atomic>

#include <comrt/testhooks.h>

namespace comrt::worker_hooks {

inline std::atomic<LONG> g_joining{0};

// Counts its thread in for as long as it waits for a worker to end.
class Joining {
public:
    Joining() { g_joining.fetch_add(1, std::memory_order_acq_rel); }
    ~Joining() { g_joining.fetch_sub(1, std::memory_order_acq_rel); }
    Joining(const Joining&) = delete;
    Joining& operator=(const Joining&) = delete;
};

}  // namespace comrt::worker_hooks
