// The trace log: lines per second through the logging library at TraceLevel 3 (1 and 8 threads),
// the cost of a call when tracing is off, and beside them the same lines through spdlog's basic
// file sink.
#include <benchmark/benchmark.h>

#include <arraylib/errlog.h>
#include <arraylib/records.h>

#include <cstdio>
#include <filesystem>
#include <string>

#ifdef MV_BENCH_HAVE_SPDLOG
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#endif

#include "harness.h"
#include "registry.h"

namespace bench {

namespace {

// A line the provider writes on every method exit.
constexpr const char* kName = "CMorvaneSubSystem::_RefreshLuns";
constexpr unsigned kResult = 0x80042405u;

uint32_t g_handle = 0;

std::string LogPath(const char* which) { return Machine::Get().Dir() + "/" + which + ".log"; }

uint32_t OpenHandler(const std::string& path, uint8_t level) {
    namespace P = arraylib::LogHandlerParam;
    uint8_t param[P::kSize] = {};
    P::SetFileOutput(param, 1);
    P::SetLevel(param, level);
    P::SetPath(param, path.c_str());
    P::SetName(param, "mvhwprv");
    uint32_t h = 0;
    return createErrorHandler(&h, param) == ERRLOG_OK ? h : 0;
}

void ErrlogLevel3(benchmark::State& state) {
    const std::string path = LogPath("errlog");
    if (state.thread_index() == 0) {
        std::filesystem::remove(path);
        g_handle = OpenHandler(path, 3);
        if (g_handle == 0) state.SkipWithError("createErrorHandler failed");
    }
    for (auto _ : state) logInfoMsg(g_handle, "%s() exit with result 0x%08XL", kName, kResult);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        destroyErrorHandler(&g_handle);
        std::filesystem::remove(path);
    }
}

// TraceLevel 0: the provider has no handler at all and passes handle 0 (a global it reads
// each time: the handle is hidden from the compiler here, so the check is measured, not folded).
void ErrlogOffNoHandler(benchmark::State& state) {
    uint32_t handle = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle);
        benchmark::DoNotOptimize(logInfoMsg(handle, "%s() exit with result 0x%08XL", kName, kResult));
    }
}

// TraceLevel 1: a handler that takes errors only; every information line is looked up and dropped.
void ErrlogOffFiltered(benchmark::State& state) {
    const std::string path = LogPath("errlog-level1");
    uint32_t h = OpenHandler(path, 1);
    if (h == 0) state.SkipWithError("createErrorHandler failed");
    for (auto _ : state) benchmark::DoNotOptimize(logInfoMsg(h, "%s() exit with result 0x%08XL", kName, kResult));
    destroyErrorHandler(&h);
    std::filesystem::remove(path);
}

#ifdef MV_BENCH_HAVE_SPDLOG
std::shared_ptr<spdlog::logger> g_logger;

std::shared_ptr<spdlog::logger> MakeLogger(const std::string& path, bool flushEach) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    auto logger = std::make_shared<spdlog::logger>("mvhwprv", sink);
    // The same prefix as the trace log: time with milliseconds, thread id, name, level.
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e [%5t] %n %-5l %v");
    logger->set_level(spdlog::level::info);
    if (flushEach) logger->flush_on(spdlog::level::info);
    return logger;
}

void Spdlog(benchmark::State& state, bool flushEach) {
    const std::string path = LogPath(flushEach ? "spdlog-flush" : "spdlog");
    if (state.thread_index() == 0) {
        std::filesystem::remove(path);
        g_logger = MakeLogger(path, flushEach);
    }
    for (auto _ : state) g_logger->info("{}() exit with result 0x{:08X}L", kName, kResult);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_logger->flush();
        g_logger.reset();
        std::filesystem::remove(path);
    }
}

void SpdlogOff(benchmark::State& state) {
    const std::string path = LogPath("spdlog-off");
    auto logger = MakeLogger(path, false);
    logger->set_level(spdlog::level::err);
    for (auto _ : state) logger->info("{}() exit with result 0x{:08X}L", kName, kResult);
    logger.reset();
    std::filesystem::remove(path);
}
#endif

}  // namespace

void RegisterLogBenchmarks(const Options& opt) {
    const int reps = opt.repetitions;
    auto threaded = [&](benchmark::internal::Benchmark* b) {
        b->Threads(1)->Threads(8)->UseRealTime()->MinTime(0.2)->Repetitions(reps)->ReportAggregatesOnly(reps > 1);
    };
    auto single = [&](benchmark::internal::Benchmark* b) {
        b->MinTime(0.1)->Repetitions(reps)->ReportAggregatesOnly(reps > 1);
    };
    threaded(benchmark::RegisterBenchmark("log/errlog/level3", ErrlogLevel3));
    single(benchmark::RegisterBenchmark("log/errlog/off_no_handler", ErrlogOffNoHandler));
    single(benchmark::RegisterBenchmark("log/errlog/off_level_filtered", ErrlogOffFiltered));
#ifdef MV_BENCH_HAVE_SPDLOG
    threaded(benchmark::RegisterBenchmark("log/spdlog/basic_file", [](benchmark::State& s) { Spdlog(s, false); }));
    threaded(benchmark::RegisterBenchmark("log/spdlog/basic_file_flush_each",
                                          [](benchmark::State& s) { Spdlog(s, true); }));
    single(benchmark::RegisterBenchmark("log/spdlog/off", SpdlogOff));
#endif
}

}  // namespace bench
