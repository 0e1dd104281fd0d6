#include "session.h"

#include <comrt/win.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <cstdlib>
#include <new>

#include "mvsim/control.h"
#include "mvsim/engine.h"
#include "mvsim/scenario.h"
#include "mvsim/status.h"

namespace mvr7 {

using namespace mvsim;

namespace {

// One connection per process; calls from several threads take turns so that
// their transactions never interleave on it.
std::recursive_mutex g_mutex;
std::unique_ptr<Store> g_store;
bool g_initialized = false;
std::string g_dbPath;   // empty: MVSIM_DB or the prefix's array.db
std::atomic<uint64_t> g_seq{0};

std::string db_path() { return g_dbPath.empty() ? default_db_path() : g_dbPath; }

// A child of fork must not use its parent's database connection: it starts
// uninitialised and opens its own (the inherited one is left alone, never closed).
void after_fork_in_child() {
    (void)g_store.release();
    g_initialized = false;
}

const BOOL g_atfork = comrt_AtForkChild(after_fork_in_child);

}  // namespace

std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
    return b;
}

namespace {

void write_journal_line(nlohmann::json& line, const char* path, const Call& c, uint32_t st, bool fault) {
    line["seq"] = ++g_seq;
    line["pid"] = static_cast<int64_t>(GetCurrentProcessId());
    line["call"] = c.name;
    if (c.addressed) line["address"] = {c.adapter, c.subsys, c.word2};
    line["args"] = c.args;
    line["status"] = st;
    if (st) line["statusText"] = status::name(st);
    if (fault) line["fault"] = true;
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // One write per line: lines of several processes never interleave.
    comrt_AppendFile(path, text.data(), text.size());
}

}  // namespace

// The journal is the tests' view of the calls; a line that cannot be built (out of memory)
// is lost rather than turning the call's own result into an exception.
bool journal_on() {
    const char* path = std::getenv("MVSIM_JOURNAL");
    return path != nullptr && *path != 0;
}

void journal(const Call& c, uint32_t st, bool fault) {
    const char* path = std::getenv("MVSIM_JOURNAL");
    if (!path || !*path || (c.quietStatus && st == c.quietStatus)) return;
    try {
        // Made an object at once: a null value that fails to become one is left unusable.
        nlohmann::json line = nlohmann::json::object();
        try {
            write_journal_line(line, path, c, st, fault);
        } catch (...) {
        }
        release_json(line);
    } catch (...) {
    }
}

void release_json(nlohmann::json& j) noexcept {
    // Children first, so that each container is empty when it goes. A container whose own
    // allocation failed has no storage (null pointer) and nothing to release.
    if (auto* a = j.get_ptr<nlohmann::json::array_t*>()) {
        for (auto& child : *a) release_json(child);
        a->clear();
    } else if (auto* o = j.get_ptr<nlohmann::json::object_t*>()) {
        for (auto& child : *o) release_json(child.second);
        o->clear();
    }
}

uint32_t initialize() {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    try {
        if (!g_store || g_store->path() != db_path()) g_store = control::open(db_path());
        g_initialized = true;
        return status::kOk;
    } catch (std::bad_alloc&) {
        return status::kOutOfMemory;
    } catch (std::exception& e) {
        std::fprintf(stderr, "mvr7api: %s\n", e.what());
        g_store.reset();
        return status::kDatabase;
    }
}

uint32_t finalize() {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    if (!g_initialized) return status::kNotInitialized;
    try {
        // A process that goes away gives back the locks it holds.
        Tx tx(*g_store);
        for (auto n : g_store->subsystems()) {
            auto l = g_store->lockState(n);
            if (l.token && l.pid == static_cast<int64_t>(GetCurrentProcessId())) g_store->setLockState(n, {});
        }
        tx.commit();
    } catch (...) {
    }
    g_initialized = false;
    g_store.reset();
    return status::kOk;
}

std::recursive_mutex& session_mutex() { return g_mutex; }

namespace {
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
std::string g_held;
uint32_t g_heldCallers = 0;
}  // namespace

void WaitAtHold(const char* name) {
    std::unique_lock<std::mutex> l(g_holdMutex);
    if (g_held.empty() || g_held != name) return;
    ++g_heldCallers;
    g_holdChanged.wait(l, [&] { return g_held != name; });
    --g_heldCallers;
}

void SetHold(const char* name) {
    {
        std::lock_guard<std::mutex> l(g_holdMutex);
        g_held = name ? name : "";
    }
    g_holdChanged.notify_all();
}

uint32_t HeldCallers() {
    std::lock_guard<std::mutex> l(g_holdMutex);
    return g_heldCallers;
}

Store* control_store(std::string* err) {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    try {
        if (!g_store || g_store->path() != db_path()) g_store = control::open(db_path());
        return g_store.get();
    } catch (std::exception& e) {
        if (err) *err = e.what();
        return nullptr;
    }
}

void set_db_path(const std::string& path) {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    g_dbPath = path;
    g_store.reset();
    g_initialized = false;
}

// The library's status says only "database": the reason goes to standard error, in the store's
// sentence (the file and the system's words), once for each reason in a process.
void report_store_error(const StoreError& e) {
    static std::string last;
    try {
        if (last == e.what()) return;
        last = e.what();
        std::fprintf(stderr, "mvr7api: %s\n", e.what());
    } catch (...) {
    }
}

uint32_t run_store(Call& c, const StoreBody& body, bool needInit) {
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    uint32_t st = status::kOk;
    bool fault = false;
    try {
        if (needInit && !g_initialized) st = status::kNotInitialized;
        else if (!g_store) st = status::kNotInitialized;
        else {
            // Read where no fault fires; one that fires is counted down or cleared in a write
            // transaction when the read one cannot write.
            auto takeFault = [&](TxMode mode) {
                Tx tx(*g_store, mode);
                const bool fired = g_store->takeFault(c.name, &st);
                tx.commit();
                return fired;
            };
            try {
                fault = takeFault(TxMode::Read);
            } catch (StoreBusy&) {
                fault = takeFault(TxMode::Write);
            }
            if (!fault) st = body(*g_store);
        }
    } catch (std::bad_alloc&) {
        st = status::kOutOfMemory;
    } catch (StoreError& e) {
        report_store_error(e);
        st = status::kDatabase;
    } catch (std::exception&) {
        st = status::kDatabase;
    }
    journal(c, st, fault);
    return st;
}

uint32_t run(Call& c, const Body& body) {
    WaitAtHold(c.name);
    std::lock_guard<std::recursive_mutex> g(g_mutex);
    uint32_t st = status::kOk;
    bool fault = false;
    // A call that may change the array begins as a writer: it waits for another host's writer
    // and holds the write lock to its end. One that only reads neither waits for a writer nor
    // holds one up; where it must write all the same (a fault counted down, a task that ended)
    // and cannot (another connection writes, or has committed since it read), it is rolled
    // back and runs again from its start as a writer.
    TxMode mode = c.changes ? TxMode::Write : TxMode::Read;
    for (;;) try {
        st = status::kOk;
        fault = false;
        if (!g_initialized || !g_store) {
            st = status::kNotInitialized;
        } else {
            Tx tx(*g_store, mode);
            if (g_store->takeFault(c.name, &st)) {
                fault = true;
            } else if (c.adapter != 0 || c.subsys == 0 || c.subsys > 0xFFFF ||
                       !(c.word2 == 0 || (c.word2 == 1 && c.allowWord2One))) {
                st = status::kNoSubsystem;
            } else {
                // A call that only reads works on the state the store keeps, without a copy; one
                // that may change it works on its own copy, so that a refusal leaves nothing.
                Subsystem copy;
                Subsystem* sp = nullptr;
                if (c.changes) {
                    if (g_store->load(static_cast<uint16_t>(c.subsys), copy)) sp = &copy;
                } else {
                    sp = g_store->loadShared(static_cast<uint16_t>(c.subsys));
                }
                if (sp == nullptr) {
                    st = status::kNoSubsystem;
                } else {
                    Subsystem& s = *sp;
                    int64_t now = g_store->now();
                    bool settled = engine::settle(s, now);
                    Subsystem before = settled && c.changes ? s : Subsystem{};
                    bool changed = false;
                    st = body(s, now, changed);
                    if (st == status::kOk && changed) g_store->save(s);
                    else if (settled && !g_store->readOnly()) g_store->save(st == status::kOk || !c.changes ? s : before);
                }
            }
            tx.commit();
        }
        break;
    } catch (StoreBusy& e) {
        if (mode == TxMode::Read) {
            mode = TxMode::Write;
            continue;
        }
        report_store_error(e);
        st = status::kDatabase;
        break;
    } catch (std::bad_alloc&) {
        st = status::kOutOfMemory;
        break;
    } catch (StoreError& e) {
        report_store_error(e);
        st = status::kDatabase;
        break;
    } catch (std::exception&) {
        st = status::kDatabase;
        break;
    }
    journal(c, st, fault);
    return st;
}

}  // namespace mvr7
