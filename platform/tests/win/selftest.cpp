// libcomrt's own pieces on Windows, over the system's services: text and GUID helpers, the
// path mapping, whole-record appends, process liveness, local time, and worker threads that
// keep their module loaded until they have left it. Prints one line per check; exit 0 when
// all passed.
#include <comrt/paths.h>
#include <comrt/testhooks.h>
#include <comrt/win.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

int g_failures = 0;

// A failed check is counted and the run goes on, so one run lists every failure; main turns the
// count into the exit code.
void Check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++g_failures;
}

// Binary mode keeps line ends as they are on disk, which the comparison in Paths relies on. A file
// that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void Text() {
    // Five characters take one UTF-16 unit each and the last takes two, which makes 7, with the
    // surrogates at positions 5 and 6.
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x92\xBE";  // a character beyond 16 bits at the end
    const std::wstring wide = comrt::Widen(utf8);
    Check(wide.size() == 7 && wide[5] >= 0xD800 && wide[5] <= 0xDBFF && wide[6] >= 0xDC00 && wide[6] <= 0xDFFF,
          "Widen gives UTF-16 with a surrogate pair");
    Check(comrt::Narrow(wide) == utf8, "Narrow gives the same UTF-8 back");

    GUID g{};
    Check(SUCCEEDED(CoCreateGuid(&g)), "CoCreateGuid");
    wchar_t sys[64] = {};
    // 32 hex digits, 4 hyphens, 2 braces and the NUL make 39.
    Check(StringFromGUID2(g, sys, 64) == 39, "StringFromGUID2");
    Check(comrt::Widen(comrt::GuidToString(g)) == sys, "GuidToString writes what the system writes");
    GUID back{};
    Check(comrt::GuidFromString(comrt::Narrow(sys), &back) && IsEqualGUID(back, g), "GuidFromString reads it back");
}

void Paths() {
    const std::string file = "c:\\comrt-selftest\\a\\b\\f.txt";
    char out[MAX_PATH] = {};
    // TRUE asks for the folders above the file to be made; the attribute check and the appends
    // below depend on that.
    Check(comrt_MapPath(file.c_str(), out, sizeof out, TRUE) == ERROR_SUCCESS && file == out,
          "a drive path maps to itself");
    const DWORD attrs = GetFileAttributesA("c:\\comrt-selftest\\a\\b");
    Check(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY), "the folders above it were made");
    Check(comrt_MapPath(file.c_str(), out, 4, FALSE) == ERROR_INSUFFICIENT_BUFFER, "too small a buffer is refused");
    // Relies on the machine having no drive q:.
    Check(comrt_MapPath("q:\\no-such-drive\\x\\f.txt", out, sizeof out, TRUE) == ERROR_PATH_NOT_FOUND,
          "folders that cannot be made are reported");

    // A file left by an earlier run would be appended to, and the exact comparison below would
    // fail.
    DeleteFileA(file.c_str());
    Check(comrt_AppendFile(file.c_str(), "one\n", 4) && comrt_AppendFile(file.c_str(), "two\n", 4) &&
              ReadFile(file) == "one\ntwo\n",
          "comrt_AppendFile creates the file and appends");
    // An append creates the file but not its folder. The error is read directly after the call,
    // before another call can replace it.
    Check(!comrt_AppendFile("c:\\comrt-selftest\\missing\\f.txt", "x", 1) && GetLastError() == ERROR_PATH_NOT_FOUND,
          "an append into a missing folder fails with the system's error");
    DeleteFileA(file.c_str());
}

// The child is this same program started with --exit, which main answers by returning at once.
void Processes(const char* self) {
    Check(comrt_ProcessAlive(GetCurrentProcessId()) == TRUE, "this process is alive");
    Check(comrt_ProcessAlive(0) == FALSE, "process 0 is not");
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The quotes keep a path with spaces together as one argument.
    std::string cmd = std::string("\"") + self + "\" --exit";
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        Check(false, "a child process starts");
        return;
    }
    // The child must be gone before its id is asked about, so the wait has no limit.
    WaitForSingleObject(pi.hProcess, INFINITE);
    const DWORD pid = pi.dwProcessId;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    Check(comrt_ProcessAlive(pid) == FALSE, "a child that has exited is not alive");

    std::tm tm{};
    // 365 days after the epoch is midnight UTC on 1 January 1971. West of Greenwich that is still
    // 1970 in local time, so both years are right.
    Check(comrt_LocalTime(86400 * 365, &tm) == TRUE && (tm.tm_year == 70 || tm.tm_year == 71), "comrt_LocalTime");
}

void Workers(const std::string& moduleDir) {
    const std::string path = moduleDir + "\\comrt_worker_module.dll";
    HMODULE h = LoadLibraryA(path.c_str());
    Check(h != nullptr, "the worker module loads");
    if (h == nullptr) return;

    // A join in the module is counted where this program counts: the one count of the process.
    using JoinFn = BOOL (*)(HANDLE);
    auto join = reinterpret_cast<JoinFn>(reinterpret_cast<void*>(GetProcAddress(h, "JoinWorkerUntil")));
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The checks compare with this starting value, so they do not assume that the count is zero.
    const LONG before = comrt_TestJoiningWorkers();
    // Carries the arguments to the thread and the result back. It lives on this function's stack,
    // so the thread must have ended before the function returns.
    struct Call {
        JoinFn join;
        HANDLE release;
        BOOL joined;
    } call{join, release, FALSE};
    // The join blocks, so it runs on a thread of its own while this one watches the count.
    HANDLE caller = join != nullptr && release != nullptr
                        ? CreateThread(nullptr, 0, [](LPVOID p) -> DWORD {
                              auto* c = static_cast<Call*>(p);
                              c->joined = c->join(c->release);
                              return 0;
                          }, &call, 0, nullptr)
                        : nullptr;
    bool counted = false;
    // Looks every 5 ms and stops as soon as the count has risen, or after 20 seconds; without a
    // thread there is nothing to wait for.
    for (const ULONGLONG end = GetTickCount64() + 20000; caller != nullptr && !counted && GetTickCount64() < end;) {
        counted = comrt_TestJoiningWorkers() == before + 1;
        if (!counted) Sleep(5);
    }
    Check(counted, "a module's join of its worker is counted in the program's count");
    // Set even if the rise was never seen, because the wait for the caller below has no limit.
    if (release != nullptr) SetEvent(release);
    if (caller != nullptr) {
        WaitForSingleObject(caller, INFINITE);
        CloseHandle(caller);
    }
    Check(call.joined && comrt_TestJoiningWorkers() == before, "the count falls back once the worker is joined");
    if (release != nullptr) CloseHandle(release);

    using StartFn = BOOL (*)(HANDLE);
    using FinishedFn = LONG (*)();
    auto start = reinterpret_cast<StartFn>(reinterpret_cast<void*>(GetProcAddress(h, "StartPinnedWorker")));
    auto finished = reinterpret_cast<FinishedFn>(reinterpret_cast<void*>(GetProcAddress(h, "WorkerFinished")));
    // The worker runs until it is let go, however late this thread comes to look at it.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // start(go) comes last in the condition, so it is called only when the event and both
    // functions are there.
    Check(go != nullptr && start != nullptr && finished != nullptr && start(go), "a pinned worker starts");
    FreeLibrary(h);
    // Our reference is gone; the worker's keeps the module while it runs.
    Check(GetModuleHandleA(path.c_str()) == h && finished() == 0, "the module stays loaded while its worker runs");
    SetEvent(go);
    // Its exit unloads the module: waited for by time (a minute at most), not by rounds.
    const ULONGLONG until = GetTickCount64() + 60000;
    while (GetModuleHandleA(path.c_str()) != nullptr && GetTickCount64() < until) Sleep(10);
    Check(GetModuleHandleA(path.c_str()) == nullptr, "the worker's exit unloads the module");
    CloseHandle(go);

    // A worker joined from another thread, and one asked about itself.
    static volatile LONG ran = 0;
    // A lambda passed as a plain function pointer cannot capture, hence the static flag. It is
    // read after the join, when the routine has run.
    COMRT_WORKER w = comrt_StartWorker([](void*) { InterlockedExchange(&ran, 1); }, nullptr, nullptr);
    Check(w != nullptr && !comrt_IsCurrentWorker(w) && comrt_JoinWorker(w) && ran == 1, "a worker is joined");
    Check(comrt_StartWorker(nullptr, nullptr, nullptr) == nullptr, "a worker without a routine is refused");
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before all checks: the child started by Processes has to leave here, or it would run
    // the tests and start children of its own.
    if (argc > 1 && std::strcmp(argv[1], "--exit") == 0) return 0;
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self);
    // Cuts the file name and the backslash before it: "c:\x\test.exe" becomes "c:\x", to which
    // Workers adds the name of its module.
    dir.resize(dir.find_last_of('\\'));
    Text();
    Paths();
    Processes(self);
    Workers(dir);
    std::printf("comrt_selftest: %s\n", g_failures == 0 ? "ok" : "FAILED");
    return g_failures == 0 ? 0 : 1;
}
