// The logging library through its entry points, writing under a fresh prefix.
#include "arraylib/errlog.h"
#include "arraylib/records.h"

#include <comrt/win.h>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
namespace P = arraylib::LogHandlerParam;

namespace {

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mverrlog-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    prefix_ = tmpl;
    const char* old = std::getenv("VDS_PREFIX");
    if (old) oldPrefix_ = old, hadPrefix_ = true;
    setenv("VDS_PREFIX", prefix_.c_str(), 1);
  }
  void TearDown() override {
    for (std::uint32_t& h : handles_) destroyErrorHandler(&h);
    if (hadPrefix_) setenv("VDS_PREFIX", oldPrefix_.c_str(), 1); else unsetenv("VDS_PREFIX");
    std::error_code ec;
    fs::remove_all(prefix_, ec);
  }

  std::uint32_t Create(unsigned level, const char* path = "c:\\x.log", unsigned sizeKiB = 0,
                       const char* name = "MvVDS10") {
    std::uint8_t blk[P::kSize] = {};
    P::SetFileOutput(blk, 1);
    P::SetLevel(blk, static_cast<std::uint8_t>(level));
    P::SetFileSize(blk, static_cast<std::uint16_t>(sizeKiB));
    path_ = path;
    P::SetPath(blk, path_.c_str());
    P::SetName(blk, name);
    std::uint32_t h = 0;
    EXPECT_EQ(createErrorHandler(&h, blk), ERRLOG_OK);
    EXPECT_NE(h, 0u);
    handles_.push_back(h);
    return h;
  }

  fs::path DriveC(const std::string& rel) const { return fs::path(prefix_) / "drive_c" / rel; }

  // A reader of a live trace file asks for the held lines first.
  static std::vector<std::string> Lines(const fs::path& p) {
    EXPECT_EQ(flushErrorHandler(0), ERRLOG_OK);
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static std::string Text(const fs::path& p) {
    EXPECT_EQ(flushErrorHandler(0), ERRLOG_OK);
    return RawText(p);
  }
  // The file as it is, without asking for the held lines.
  static std::string RawText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string prefix_, oldPrefix_, path_;
  bool hadPrefix_ = false;
  std::vector<std::uint32_t> handles_;
};

// A format whose argument would crash if it were ever formatted.
const char* const kPoison = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(8));

TEST_F(LogTest, DriveLetterPathMapsUnderThePrefixAndEntriesAreWholeLines) {
  std::uint32_t h = Create(3, "c:\\logs\\a\\trace.log");
  EXPECT_EQ(logInfoMsg(h, "DllMain(), DLL_PROCESS_ATTACH"), ERRLOG_OK);
  EXPECT_EQ(logErrMsg(h, 0x8040, "\tr7_migrateDiskArray() failed"), ERRLOG_OK);
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(logSysErrMsg(h, "CMorvaneProvider::Lock(), WaitForSingleObject() failed"), ERRLOG_OK);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));  // logging leaves it alone
  const std::uint8_t data[20] = {'M', 'v', 0, 1, 2, 0xFF};
  EXPECT_EQ(logDataMsg(h, data, sizeof data, "Extents in binary"), ERRLOG_OK);

  auto lines = Lines(DriveC("logs/a/trace.log"));
  ASSERT_EQ(lines.size(), 6u);  // the dump has a title line and two rows
  const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[ *\d+\] MvVDS10 (INFO |ERROR|DATA ) (.*)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, head)) << lines[0];
  EXPECT_EQ(m[1], "INFO ");
  EXPECT_EQ(m[2], "DllMain(), DLL_PROCESS_ATTACH");
  ASSERT_TRUE(std::regex_match(lines[1], m, head)) << lines[1];
  EXPECT_EQ(m[2], "\tr7_migrateDiskArray() failed (status 0x00008040)");
  ASSERT_TRUE(std::regex_match(lines[2], m, head)) << lines[2];
  EXPECT_EQ(m[1], "ERROR");
  EXPECT_NE(m[2].str().find("WaitForSingleObject() failed (system error 5: "), std::string::npos) << lines[2];
  ASSERT_TRUE(std::regex_match(lines[3], m, head)) << lines[3];
  EXPECT_EQ(m[2], "Extents in binary (20 bytes)");
  EXPECT_EQ(lines[4], "\t0000  4D 76 00 01 02 FF 00 00 00 00 00 00 00 00 00 00  Mv..............");
  EXPECT_EQ(lines[5], "\t0010  00 00 00 00                                      ....");
}

TEST_F(LogTest, HandleZeroAndUnknownHandlesWriteNothingAndFormatNothing) {
  EXPECT_EQ(logInfoMsg(0, "%s", kPoison), ERRLOG_OK);
  EXPECT_EQ(logErrMsg(0, 5, "%s", kPoison), ERRLOG_OK);
  EXPECT_EQ(logSysErrMsg(0, "%s", kPoison), ERRLOG_OK);
  EXPECT_EQ(logDataMsg(0, kPoison, 100, "title"), ERRLOG_OK);
  // The same through the functions themselves, past the header's inline check.
  EXPECT_EQ((logInfoMsg)(0, "%s", kPoison), ERRLOG_OK);
  EXPECT_EQ((logErrMsg)(0, 5, "%s", kPoison), ERRLOG_OK);
  EXPECT_EQ((logSysErrMsg)(0, "%s", kPoison), ERRLOG_OK);
  EXPECT_EQ((logDataMsg)(0, kPoison, 100, "title"), ERRLOG_OK);
  std::uint32_t zero = 0;
  EXPECT_EQ(destroyErrorHandler(&zero), ERRLOG_OK);
  EXPECT_FALSE(fs::exists(fs::path(prefix_) / "drive_c"));

  std::uint32_t h = Create(3);
  std::uint32_t stale = h;
  ASSERT_EQ(destroyErrorHandler(&h), ERRLOG_OK);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(logInfoMsg(stale, "%s", kPoison), ERRLOG_E_NO_HANDLE);
  EXPECT_EQ(logInfoMsg(0xDEADBEEF, "%s", kPoison), ERRLOG_E_NO_HANDLE);
  EXPECT_EQ(destroyErrorHandler(&stale), ERRLOG_E_NO_HANDLE);
  EXPECT_EQ(destroyErrorHandler(nullptr), ERRLOG_E_INVALID_ARG);
  EXPECT_EQ(Text(DriveC("x.log")), "");
}

TEST_F(LogTest, BadParametersCreateNoHandler) {
  std::uint32_t h = 77;
  EXPECT_EQ(createErrorHandler(&h, nullptr), ERRLOG_E_INVALID_ARG);
  EXPECT_EQ(h, 0u);
  std::uint8_t blk[P::kSize] = {};
  P::SetFileOutput(blk, 1);
  P::SetLevel(blk, 3);
  EXPECT_EQ(createErrorHandler(&h, blk), ERRLOG_E_INVALID_ARG);  // no path
  // A directory of the path is a file: the log cannot be opened.
  fs::create_directories(DriveC(""));
  std::ofstream(DriveC("blocker")) << "x";
  P::SetPath(blk, "c:\\blocker\\x.log");
  EXPECT_EQ(createErrorHandler(&h, blk), ERRLOG_E_OPEN_FAILED);
  EXPECT_EQ(h, 0u);
  if (h) destroyErrorHandler(&h);
  EXPECT_EQ(createErrorHandler(nullptr, blk), ERRLOG_E_INVALID_ARG);
}

TEST_F(LogTest, LevelAdmitsSeveritiesUpToIt) {
  struct Case { unsigned level; bool err, info, data; };
  const Case cases[] = {{1, true, false, false}, {2, true, true, false}, {3, true, true, true}, {9, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::string file = "lvl" + std::to_string(c.level) + ".log";
    std::uint32_t h = Create(c.level, ("c:\\" + file).c_str());
    // Filtered entries are not formatted either.
    logErrMsg(h, 1, c.err ? "error line" : "%s", kPoison);
    logInfoMsg(h, c.info ? "info line" : "%s", kPoison);
    logDataMsg(h, c.data ? "dump" : kPoison, 4, "data line");
    std::string text = Text(DriveC(file));
    EXPECT_EQ(text.find("error line") != std::string::npos, c.err);
    EXPECT_EQ(text.find("info line") != std::string::npos, c.info);
    EXPECT_EQ(text.find("data line") != std::string::npos, c.data);
  }
}

TEST_F(LogTest, FileIsCappedAndRotatedToOneOldFile) {
  std::uint32_t h = Create(3, "c:\\cap.log", 1);  // 1 KiB
  for (int i = 0; i < 200; ++i) logInfoMsg(h, "entry %03d %s", i, "padding-padding-padding");
  ASSERT_EQ(flushErrorHandler(h), ERRLOG_OK);  // the files are looked at below
  const fs::path cur = DriveC("cap.log"), old = DriveC("cap.log.old");
  ASSERT_TRUE(fs::exists(old));
  EXPECT_LE(fs::file_size(cur), 1024u);
  EXPECT_LE(fs::file_size(old), 1024u);
  EXPECT_GT(fs::file_size(old), 900u);
  auto lines = Lines(cur);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("entry 199 "), std::string::npos);
  // The old file holds the entries just before the current ones, whole.
  auto before = Lines(old);
  ASSERT_FALSE(before.empty());
  int lastOld = std::stoi(before.back().substr(before.back().find("entry ") + 6, 3));
  int firstCur = std::stoi(lines.front().substr(lines.front().find("entry ") + 6, 3));
  EXPECT_EQ(lastOld + 1, firstCur);
  EXPECT_EQ(fs::directory_iterator(DriveC("")) == fs::directory_iterator(), false);
  int files = 0;
  for (const auto& e : fs::directory_iterator(DriveC(""))) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLines) {
  std::uint32_t h = Create(3, "c:\\mt.log");
  constexpr int kThreads = 8, kEach = 400;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        if (i % 3 == 0)
          logErrMsg(h, static_cast<std::uint32_t>(i), "writer %d line %d %s", t, i, "....................");
        else
          logInfoMsg(h, "writer %d line %d %s", t, i, "....................");
      }
    });
  }
  // A handler created and destroyed meanwhile does not disturb the others.
  std::uint32_t other = Create(3, "c:\\other.log");
  go = true;
  destroyErrorHandler(&other);
  for (auto& th : threads) th.join();

  auto lines = Lines(DriveC("mt.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  const std::regex line(R"(^\S+ \S+ \[ *\d+\] MvVDS10 (INFO |ERROR) writer (\d) line (\d+) \.{20}( \(status 0x[0-9A-F]{8}\))?$)");
  std::vector<int> next(kThreads, 0);
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int t = std::stoi(m[2]), i = std::stoi(m[3]);
    EXPECT_EQ(i, next[t]++) << "writer " << t << " out of order";
  }
}

// Information lines are held and written together; each flush point puts every line made
// before it in the file: an error line, flushErrorHandler, the time bound, the handler's end.
TEST_F(LogTest, HeldLinesReachTheFileAtEachFlushPoint) {
  std::uint32_t h = Create(3, "c:\\held.log");
  const fs::path file = DriveC("held.log");
  logInfoMsg(h, "info before the error");
  logErrMsg(h, 7, "the error");
  std::string text = RawText(file);
  EXPECT_NE(text.find("INFO  info before the error\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR the error (status 0x00000007)\n"), std::string::npos) << text;
  EXPECT_LT(text.find("info before the error"), text.find("the error ("));

  logDataMsg(h, "ab", 2, "dump before the flush");
  EXPECT_EQ(flushErrorHandler(h), ERRLOG_OK);
  EXPECT_NE(RawText(file).find("dump before the flush (2 bytes)\n\t0000  61 62"), std::string::npos);
  EXPECT_EQ(flushErrorHandler(0xDEADBEEF), ERRLOG_E_NO_HANDLE);

  // Nobody asks: the flusher writes the line within its bound (waited for here by seconds).
  logInfoMsg(h, "info left alone");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (RawText(file).find("info left alone\n") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(RawText(file).find("info left alone\n"), std::string::npos);

  logInfoMsg(h, "info before the end");
  std::uint32_t gone = h;
  ASSERT_EQ(destroyErrorHandler(&gone), ERRLOG_OK);
  handles_.erase(std::find(handles_.begin(), handles_.end(), h));
  const std::string last = RawText(file);
  EXPECT_EQ(last.size() - last.find("INFO  info before the end\n"), std::string("INFO  info before the end\n").size());
}

// A process that ends without closing its handler (exit, not a kill) leaves every line.
TEST_F(LogTest, AProcessThatExitsLeavesEveryLine) {
  std::uint32_t h = Create(3, "c:\\exit.log");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 3000; ++i) logInfoMsg(h, "line %d of the child", i);
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto lines = Lines(DriveC("exit.log"));
  ASSERT_EQ(lines.size(), 3000u);
  EXPECT_NE(lines.back().find("line 2999 of the child"), std::string::npos);
}

// A process killed at any moment keeps every error-level line whose call had returned: many
// threads write, each tells the parent (through a pipe) which error line it has just logged,
// and the parent kills the child in the middle of it. Every line so reported is in the file,
// whole.
TEST_F(LogTest, AKilledWriterKeepsEveryErrorLineThatWasLogged) {
  std::uint32_t h = Create(3, "c:\\kill.log");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kThreads = 8;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0;; ++i) {
          logInfoMsg(h, "writer %d info %d %s", t, i, "....................");
          if (i % 4 != 0) continue;
          logErrMsg(h, 1, "writer %d error %d %s", t, i, "....................");
          char note[32];
          const int n = std::snprintf(note, sizeof note, "%d %d\n", t, i);
          if (write(fds[1], note, static_cast<size_t>(n)) != n) _exit(3);
        }
      });
    }
    for (auto& th : threads) th.join();
    _exit(0);
  }
  close(fds[1]);
  // Read the reports until enough have come (bounded by time, not by rounds), then kill.
  std::string reports;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::count(reports.begin(), reports.end(), '\n') < 2000 && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    reports.append(buf, static_cast<size_t>(n));
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) reports.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";

  const std::string text = RawText(DriveC("kill.log"));
  std::istringstream in(reports);
  int t = 0, i = 0, checked = 0;
  std::string rest;
  while (in >> t >> i) {
    // The report's line is only complete up to its newline; a half-sent report is no report.
    char line[96];
    std::snprintf(line, sizeof line, "MvVDS10 ERROR writer %d error %d .................... (status 0x00000001)\n", t, i);
    EXPECT_NE(text.find(line), std::string::npos) << "lost: writer " << t << " error " << i;
    // And the thread's information line made just before it, written with it.
    std::snprintf(line, sizeof line, "MvVDS10 INFO  writer %d info %d ....................\n", t, i);
    EXPECT_NE(text.find(line), std::string::npos) << "lost: writer " << t << " info " << i;
    ++checked;
  }
  EXPECT_GE(checked, 100);
}

}  // namespace
