// Hooks for tests only; they change nothing until a test calls them.
#pragma once

#include "win.h"

// The nth CoTaskMemAlloc/CoTaskMemRealloc call from now (1 = the next one)
// answers NULL; with andAllAfter every later call fails too, until
// comrt_TestResetAllocFailure. n = 0 disarms. A realloc to size 0 (a free)
// is not counted.
COMRT_FN void comrt_TestFailAlloc(ULONG n, BOOL andAllAfter);
COMRT_FN void comrt_TestResetAllocFailure(void);
// CoTaskMem blocks allocated and not yet freed, process-wide.
COMRT_FN LONG comrt_TestLiveBlocks(void);
// CoTaskMemAlloc/CoTaskMemRealloc calls counted so far (the ones comrt_TestFailAlloc counts),
// process-wide: the difference over a scenario is the n that reaches its last allocation.
COMRT_FN ULONG comrt_TestAllocCalls(void);
// Called on the allocating thread at every counted call, before it is answered, with the call's
// number in comrt_TestAllocCalls' count: a sweep records where each of its points is. NULL: none.
typedef void (*comrt_AllocObserver)(ULONG call);
COMRT_FN void comrt_TestObserveAlloc(comrt_AllocObserver observer);
// Threads waiting in comrt_JoinWorker for a worker to end, process-wide: a test knows that a
// caller has reached that wait (a cancel of an asynchronous operation waits there for its
// worker, with the cancel request raised). On Windows, where each module links libcomrt of its
// own, the count is the process's only in a test program that links comrt_program_hooks.
COMRT_FN LONG comrt_TestJoiningWorkers(void);
