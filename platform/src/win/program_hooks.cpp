// Linked into a test program on Windows (comrt_program_hooks), never into a module: the one
// count of threads waiting in comrt_JoinWorker for the whole process. Every module carries its
// own copy of libcomrt, and each copy finds this count by its name among the program's exports
// and counts there (system.cpp), so that comrt_TestJoiningWorkers answers for the process as it
// does on the Linux build, where libcomrt is one library.
#include <comrt/win.h>

extern "C" COMRT_DLLEXPORT LONG volatile* comrt_TestProgramJoiningWorkers(void) {
    static LONG volatile count = 0;
    return &count;
}
