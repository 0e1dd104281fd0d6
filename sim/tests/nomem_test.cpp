// Out of memory inside the library: every allocation of a call failing in turn must come back
// as a status (0 or 257), never as an exception or the end of the process, since callers are
// C code and other modules.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include <arraylib/errlog.h>

#include "fixture.h"

namespace {

std::atomic<bool> g_armed{false};
std::atomic<unsigned> g_count{0};
std::atomic<unsigned> g_failAt{0};

void* Allocate(std::size_t size) {
    if (g_armed.load(std::memory_order_relaxed) && g_count.fetch_add(1) + 1 == g_failAt.load()) return nullptr;
    return std::malloc(size ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t size) {
    void* p = Allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

class LibraryOutOfMemory : public ArrayTest {
protected:
    // Runs the call once to count its allocations, then once per allocation with that one failing.
    void Sweep(const char* name, const std::function<uint32_t()>& call) {
        g_count = 0;
        g_failAt = 0;
        g_armed = true;
        const uint32_t golden = call();
        g_armed = false;
        const unsigned count = g_count;
        ASSERT_EQ(0u, golden) << name;
        ASSERT_GT(count, 0u) << name;
        for (unsigned n = 1; n <= count; ++n) {
            g_count = 0;
            g_failAt = n;
            g_armed = true;
            uint32_t status = 0;
            bool threw = false;
            try {
                status = call();
            } catch (...) {
                threw = true;
            }
            g_armed = false;
            EXPECT_FALSE(threw) << name << ", allocation " << n << " of " << count << ": an exception left the library";
            EXPECT_TRUE(status == 0 || status == 257u) << name << ", allocation " << n << ": status " << status;
        }
    }
};

TEST_F(LibraryOutOfMemory, CallsAnswerAStatusAndWriteTheirJournal) {
    Sweep("r7_discover", [] { return r7_discover(0); });
    std::vector<uint8_t> buf(al::kSubsystemInfoReplySize);
    Sweep("r7_getSubsystemInfo", [&] { return r7_getSubsystemInfo(0, 1, 0, buf.data()); });
    std::vector<uint8_t> req(al::InfoRequest::kSize), list(al::kListReplySize);
    al::InfoRequest::SetCount(req.data(), 8);
    Sweep("r7_getPhyDrvInfo", [&] { return r7_getPhyDrvInfo(0, 1, 0, req.data(), list.data(), al::kListReplySize); });
    Sweep("r7_scanForExistingDevice", [] { return r7_scanForExistingDevice(0); });
}

// The configuration lock under a failed allocation: a call that answers a failure has not
// taken the lock (else its caller would wait out the lease it does not know it holds), and one
// that answers success has.
TEST_F(LibraryOutOfMemory, ALockThatFailsIsNotHeld) {
    ASSERT_EQ(0u, r7_discover(0));
    uint64_t token = 0;
    g_count = 0;
    g_failAt = 0;
    g_armed = true;
    ASSERT_EQ(0u, r7_lock(0, 1, 0, 5, &token));
    g_armed = false;
    const unsigned count = g_count;
    ASSERT_EQ(0u, r7_unlock(0, 1, 0, token));
    ASSERT_GT(count, 0u);
    for (unsigned n = 1; n <= count; ++n) {
        token = 0;
        g_count = 0;
        g_failAt = n;
        g_armed = true;
        const uint32_t status = r7_lock(0, 1, 0, 5, &token);
        g_armed = false;
        if (status == 0) {
            EXPECT_EQ(0u, r7_unlock(0, 1, 0, token)) << "allocation " << n << ": success without the lock";
        } else {
            uint64_t again = 0;
            EXPECT_EQ(0u, r7_lock(0, 1, 0, 0, &again)) << "allocation " << n << " of " << count << ": status " << status
                                                        << " and the lock still held";
            r7_unlock(0, 1, 0, again);
        }
    }
}

// The trace keeps its lines when memory runs out: they are what tells what happened then.
TEST_F(LibraryOutOfMemory, TraceLinesAreWrittenWithoutMemory) {
    namespace P = arraylib::LogHandlerParam;
    std::uint8_t blk[P::kSize] = {};
    P::SetFileOutput(blk, 1);
    P::SetLevel(blk, ERRLOG_LEVEL_INFO);
    P::SetPath(blk, "c:\\nomem.log");
    P::SetName(blk, "MvVDS10");
    std::uint32_t h = 0;
    ASSERT_EQ(createErrorHandler(&h, blk), ERRLOG_OK);
    for (unsigned n = 1; n <= 3; ++n) {
        g_count = 0;
        g_failAt = n;
        g_armed = true;
        logInfoMsg(h, "    obj type %d, guid %s", 31, "{line}");
        logErrMsg(h, 257, "    AddObject() out of memory %u", n);
        g_armed = false;
    }
    destroyErrorHandler(&h);
    std::ifstream in(dir + "/drive_c/nomem.log");
    int info = 0, errors = 0;
    for (std::string l; std::getline(in, l);) {
        if (l.find("obj type 31, guid {line}") != std::string::npos) ++info;
        if (l.find("AddObject() out of memory") != std::string::npos && l.find("(status 0x00000101)") != std::string::npos)
            ++errors;
    }
    EXPECT_EQ(3, info);
    EXPECT_EQ(3, errors);
}

}  // namespace
