// Trace-log handlers: a table of 32-bit ids, each naming one open log file.
#include "arraylib/errlog.h"
#include "arraylib/records.h"
#include "format.h"

#include <comrt/paths.h>
#include <comrt/win.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include <filesystem>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

enum Severity : unsigned { kError = ERRLOG_LEVEL_ERROR, kInfo = ERRLOG_LEVEL_INFO, kData = ERRLOG_LEVEL_DATA };

constexpr std::size_t kMaxNameLength = 63;
constexpr std::size_t kMaxDumpBytes = 64 * 1024;

// Lines at the information and data levels wait in their handler's buffer for at most this
// long before they are written (an error line is written before its call returns).
constexpr auto kHoldFor = std::chrono::milliseconds(50);
// A buffer that reaches this size is written by the call that filled it.
constexpr std::size_t kBatchBytes = 64 * 1024;

bool WakeFlusher() noexcept;
std::atomic<bool> g_closing{false};  // the library's end: nothing is held any more

struct Handler {
  std::string path;
  std::string name;
  unsigned level = 0;
  std::uint64_t cap = 0;  // bytes; 0: no cap
  bool toFile = true;
  bool toConsole = false;

  std::mutex lock;  // the writer: the file, its rotation, and the order of the batches
  std::FILE* file = nullptr;

  // Entries not yet written, in the order they were made. A call formats its entry outside
  // every lock and only appends it here; whoever holds `lock` takes the whole buffer and
  // writes it in one write: an error line (before its call returns), a full buffer, the
  // flusher thread (kHoldFor after the buffer stopped being empty), flushErrorHandler, and
  // the handler's end.
  std::mutex bufferLock;
  std::string buffer;
  // Offsets in `buffer` before which the file moves aside: the cap is decided per entry, as
  // the entry is made, so the files hold the same lines as if each entry were written alone.
  std::vector<std::size_t> rotations;
  std::uint64_t fileSize = 0;             // the file's size once the buffer is written
  std::uint64_t made = 0;                 // entries ever appended (under bufferLock)
  std::atomic<std::uint64_t> written{0};  // entries ever written (or dropped with the file)

  ~Handler() {
    Flush();
    if (file != nullptr) std::fclose(file);
  }

  bool Open(bool truncate) {
    file = std::fopen(path.c_str(), truncate ? "wb" : "ab");
    if (file == nullptr) return false;
    // The handler does its own batching: each batch goes out in one write.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return true;
  }
  void MeasureFile() noexcept {
    std::error_code ec;
    const auto have = std::filesystem::file_size(path, ec);
    fileSize = ec ? 0 : static_cast<std::uint64_t>(have);
  }

  // Moves the file to one ".old" file and starts it again (under `lock`).
  void Rotate() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    std::string old = path + ".old";
    std::remove(old.c_str());  // rename does not replace a file everywhere
    std::rename(path.c_str(), old.c_str());
    Open(true);
  }

  // Under bufferLock: the file moves aside before an entry that would take it past the cap.
  void PlaceEntry(std::size_t length) {
    if (cap != 0 && fileSize != 0 && fileSize + length > cap) {
      rotations.push_back(buffer.size());
      fileSize = 0;
    }
    fileSize += length;
  }

  // Writes what the buffer holds (under `lock`), and `extra`, an entry not in the buffer, after it.
  void WriteHeld(const char* extra, std::size_t extraLength) {
    std::string batch;
    std::vector<std::size_t> moves;
    std::uint64_t upTo;
    {
      std::lock_guard<std::mutex> q(bufferLock);
      if (extraLength != 0) PlaceEntry(extraLength);  // its rotation, if any, at the buffer's end
      batch.swap(buffer);
      moves.swap(rotations);
      upTo = made;
    }
    std::size_t at = 0;
    for (std::size_t move : moves) {
      if (file != nullptr && move > at) std::fwrite(batch.data() + at, 1, move - at, file);
      at = move;
      Rotate();
    }
    if (file != nullptr && batch.size() > at) std::fwrite(batch.data() + at, 1, batch.size() - at, file);
    if (file != nullptr && extraLength != 0) std::fwrite(extra, 1, extraLength, file);
    written.store(upTo, std::memory_order_release);
    // The emptied buffer keeps its room for the next batch.
    batch.clear();
    moves.clear();
    std::lock_guard<std::mutex> q(bufferLock);
    if (buffer.empty() && buffer.capacity() < batch.capacity()) buffer.swap(batch);
    if (rotations.empty()) rotations.swap(moves);
  }

  // Every entry made so far is in the file when this returns.
  void Flush() {
    if (!toFile) return;
    std::lock_guard<std::mutex> g(lock);
    WriteHeld(nullptr, 0);
  }

  // `now`: the entry is in the file when the call returns (error lines, and entries that
  // cannot be held for want of memory).
  void Write(const std::string& entry, bool now) { Write(entry.data(), entry.size(), now); }
  void Write(const char* text, std::size_t length, bool now) {
    if (toConsole) {
      std::lock_guard<std::mutex> g(lock);
      std::fwrite(text, 1, length, stderr);
    }
    if (!toFile) return;
    std::uint64_t mine = 0;
    bool held = true, wake = false, full = false;
    try {
      std::lock_guard<std::mutex> q(bufferLock);
      // Reserved first, so that a failed append leaves the buffer and the cap as they were.
      if (buffer.capacity() < buffer.size() + length) buffer.reserve(std::max(buffer.size() + length, kBatchBytes + 4096));
      PlaceEntry(length);
      wake = buffer.empty();
      buffer.append(text, length);
      mine = ++made;
      full = buffer.size() >= kBatchBytes;
    } catch (const std::bad_alloc&) {
      held = false;  // written below, after what is held, without a copy
    }
    if (held && !now && !full && !(wake && !WakeFlusher())) return;
    std::lock_guard<std::mutex> g(lock);
    if (!held)
      WriteHeld(text, length);
    else if (written.load(std::memory_order_acquire) < mine)
      WriteHeld(nullptr, 0);
  }
};

class Table {
 public:
  std::uint32_t Add(std::shared_ptr<Handler> h) {
    std::unique_lock<std::shared_mutex> g(lock_);
    do {
      ++next_;
    } while (next_ == 0 || map_.count(next_));
    map_.emplace(next_, std::move(h));
    return next_;
  }
  std::shared_ptr<Handler> Find(std::uint32_t id) {
    std::shared_lock<std::shared_mutex> g(lock_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  // Every handler, taken out of the table first so that none is flushed under its lock.
  std::vector<std::shared_ptr<Handler>> All() {
    std::shared_lock<std::shared_mutex> g(lock_);
    std::vector<std::shared_ptr<Handler>> all;
    all.reserve(map_.size());
    for (auto& entry : map_) all.push_back(entry.second);
    return all;
  }
  // The handler taken out (closed by the caller, outside the table lock), or null.
  std::shared_ptr<Handler> Remove(std::uint32_t id) {
    std::unique_lock<std::shared_mutex> g(lock_);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    std::shared_ptr<Handler> gone = std::move(it->second);
    map_.erase(it);
    return gone;
  }

 private:
  std::shared_mutex lock_;
  std::unordered_map<std::uint32_t, std::shared_ptr<Handler>> map_;
  std::uint32_t next_ = 0;
};

// Each handler's level where a call finds it without a lock: slot id % kGates holds
// (id << 8) | level while the handler lives. An entry its handler's level drops costs one load;
// an id whose slot holds another (or none) takes the table's way.
constexpr std::size_t kGates = 256;
std::atomic<std::uint64_t> g_gates[kGates];

void OpenGate(std::uint32_t id, unsigned level) {
  g_gates[id % kGates].store((static_cast<std::uint64_t>(id) << 8) | (level & 0xFF), std::memory_order_release);
}
void CloseGate(std::uint32_t id) {
  std::uint64_t mine = g_gates[id % kGates].load(std::memory_order_acquire);
  if ((mine >> 8) == id) g_gates[id % kGates].compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
}
// True when the entry is certainly not written: no handle, or a live handler whose level drops it.
inline bool Dropped(std::uint32_t handle, unsigned severity) {
  if (handle == 0) return true;
  const std::uint64_t g = g_gates[handle % kGates].load(std::memory_order_acquire);
  return (g >> 8) == handle && severity > (g & 0xFF);
}

// Made on first use and freed when the library is unloaded (or the process ends). A call that
// comes after that, from some other module's exit path, finds no handlers and writes nothing.
std::atomic<Table*> g_table{nullptr};
std::mutex g_tableInit;

Table* Handlers() {
  Table* t = g_table.load(std::memory_order_acquire);
  if (t != nullptr) return t;
  std::lock_guard<std::mutex> g(g_tableInit);
  t = g_table.load(std::memory_order_relaxed);
  if (t == nullptr) {
    t = new Table;
    g_table.store(t, std::memory_order_release);
  }
  return t;
}

void FlushAll() noexcept {
  Table* table = g_table.load(std::memory_order_acquire);
  if (table == nullptr) return;
  try {
    for (auto& h : table->All()) h->Flush();
  } catch (...) {
    // Out of memory for the list: the lines stay held until the next flush point.
  }
}

// The flusher: one thread while file handlers live, which writes the held lines of every
// handler kHoldFor after a buffer stopped being empty. It runs through comrt's worker, which
// keeps this library loaded until the thread has left its code, so nothing ever waits for it
// to end (a wait in a module's unload is a deadlock on Windows).
struct Flusher {
  std::mutex lock;
  std::condition_variable wake;
  bool pending = false;  // some buffer has lines
  bool stop = false;
};

std::mutex g_flusherLock;      // guards the two below
Flusher* g_flusher = nullptr;  // the running flusher's, owned by its thread
unsigned g_fileHandlers = 0;

// Flusher threads that have not yet left their loop, the one told to stop included: while
// any is, the table is not freed under it.
std::atomic<int> g_flushersAlive{0};

void FlusherMain(void* arg) {
  {
    std::unique_ptr<Flusher> f(static_cast<Flusher*>(arg));
    std::unique_lock<std::mutex> l(f->lock);
    for (;;) {
      f->wake.wait(l, [&] { return f->pending || f->stop; });
      if (f->stop) break;
      // Lines gather for a while, and one write takes them all.
      f->wake.wait_for(l, kHoldFor, [&] { return f->stop; });
      f->pending = false;
      l.unlock();
      FlushAll();
      l.lock();
    }
  }
  g_flushersAlive.fetch_sub(1, std::memory_order_acq_rel);
}

void ModuleAnchor() {}

void FileHandlerAdded() {
  std::lock_guard<std::mutex> g(g_flusherLock);
  ++g_fileHandlers;
}

// Under g_flusherLock: the flusher is started when a line is first held, not when a handler is
// made, so that a process that forks before it logs anything forks with one thread.
void StartFlusher() {
  if (g_flusher != nullptr || g_fileHandlers == 0) return;
  std::unique_ptr<Flusher> f(new (std::nothrow) Flusher);  // the thread's once it runs
  if (!f) return;
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&ModuleAnchor), &self);
  g_flushersAlive.fetch_add(1, std::memory_order_acq_rel);
  COMRT_WORKER worker = comrt_StartWorker(FlusherMain, f.get(), self);  // releases `self` if it fails
  if (worker == nullptr) {
    g_flushersAlive.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  g_flusher = f.release();
  comrt_DetachWorker(worker);
}

// The last file handler gone (its lines written): the flusher ends on its own.
void FileHandlerRemoved() {
  std::lock_guard<std::mutex> g(g_flusherLock);
  if (g_fileHandlers > 0) --g_fileHandlers;
  if (g_fileHandlers != 0 || g_flusher == nullptr) return;
  {
    // Told under its lock: the thread, which frees the flusher once it sees the stop, cannot
    // do so before this is done with it.
    std::lock_guard<std::mutex> l(g_flusher->lock);
    g_flusher->stop = true;
    g_flusher->wake.notify_one();
  }
  g_flusher = nullptr;
}

// A buffer has its first line: false when no flusher will write it (the caller writes it now).
// Throws nothing: the line is in the buffer already, and must not be written a second time.
bool WakeFlusher() noexcept {
  if (g_closing.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> g(g_flusherLock);
  try {
    StartFlusher();
  } catch (...) {
    // No thread to be had (out of memory): the caller writes its line now, once.
  }
  if (g_flusher == nullptr) return false;
  std::lock_guard<std::mutex> l(g_flusher->lock);
  if (!g_flusher->pending) {
    g_flusher->pending = true;
    g_flusher->wake.notify_one();
  }
  return true;
}

// The library unloaded, or the process at its end with handlers open. While a flusher runs
// (only at the process's end, or a moment after the last handler went: its worker keeps the
// library loaded otherwise) the table stays,
// for the flusher may be walking it: every held line is written, and the lines of any call
// after this one are written as they come.
__attribute__((destructor)) void FreeHandlers() {
  g_closing.store(true, std::memory_order_release);
  bool flusherRuns;
  {
    std::lock_guard<std::mutex> g(g_flusherLock);
    flusherRuns = g_flusher != nullptr || g_flushersAlive.load(std::memory_order_acquire) > 0;
  }
  if (flusherRuns)
    FlushAll();
  else
    delete g_table.exchange(nullptr);
}

const char* SeverityName(unsigned s) {
  switch (s) {
    case kError: return "ERROR";
    case kInfo: return "INFO ";
    default: return "DATA ";
  }
}

// The thread's id, asked of the system once per thread (and again in a forked child). A child
// has none of its parent's threads: its flusher, if it needs one, is its own.
std::atomic<unsigned> g_forks{0};
void BeforeFork() { g_flusherLock.lock(); }
void AfterForkInParent() { g_flusherLock.unlock(); }
void AfterForkInChild() {
  g_forks.fetch_add(1, std::memory_order_relaxed);
  g_flusher = nullptr;  // its thread stayed with the parent
  g_flushersAlive.store(0, std::memory_order_relaxed);
  g_flusherLock.unlock();
}
unsigned ThreadId() {
  thread_local unsigned id = 0;
  thread_local unsigned forks = ~0u;
  const unsigned now = g_forks.load(std::memory_order_relaxed);
  if (forks != now) {
    id = static_cast<unsigned>(GetCurrentThreadId());
    forks = now;
  }
  return id;
}

// "YYYY-MM-DD hh:mm:ss.mmm [ tid] name SEVER " at the end of `out`.
void AppendPrefix(std::string& out, const Handler& h, unsigned severity) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  auto ms = static_cast<unsigned>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  // The date and time to the second change once a second: each thread keeps its last text.
  thread_local std::time_t shownSecond = -1;
  thread_local char secondText[40];
  thread_local std::size_t secondLength = 0;
  if (t != shownSecond) {
    std::tm tm {};
    comrt_LocalTime(static_cast<int64_t>(t), &tm);
    const int n = std::snprintf(secondText, sizeof secondText, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    secondLength = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof secondText - 1) : 0;
    shownSecond = t;
  }
  char buf[32];
  std::size_t n = 0;
  buf[n++] = '.';
  buf[n++] = static_cast<char>('0' + ms / 100);
  buf[n++] = static_cast<char>('0' + ms / 10 % 10);
  buf[n++] = static_cast<char>('0' + ms % 10);
  buf[n++] = ' ';
  buf[n++] = '[';
  // The id right-aligned in five places, as "%5u".
  char digits[12];
  std::size_t d = 0;
  for (unsigned v = ThreadId(); d == 0 || v != 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  for (std::size_t pad = d; pad < 5; ++pad) buf[n++] = ' ';
  while (d > 0) buf[n++] = digits[--d];
  buf[n++] = ']';
  buf[n++] = ' ';
  out.append(secondText, secondLength);
  out.append(buf, n);
  out += h.name;
  out += ' ';
  out.append(SeverityName(severity), 5);
  out += ' ';
}

// Out of memory: the entry is made in a fixed buffer with the C library's formatting instead,
// so that the trace keeps its lines when they are wanted most.
std::uint32_t WriteFixed(Handler& h, unsigned severity, const char* format, va_list ap,
                         const char* suffix) noexcept {
  try {
    char line[2048];
    std::time_t t = std::time(nullptr);
    std::tm tm {};
    comrt_LocalTime(static_cast<int64_t>(t), &tm);
    int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.000 [%5u] %s %s ", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          static_cast<unsigned>(ThreadId()), h.name.c_str(), SeverityName(severity));
    std::size_t used = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1) : 0;
    n = std::vsnprintf(line + used, sizeof line - used, format ? format : "", ap);
    used = n > 0 ? std::min<std::size_t>(used + static_cast<std::size_t>(n), sizeof line - 1) : used;
    while (used > 0 && (line[used - 1] == '\n' || line[used - 1] == '\r')) --used;
    n = std::snprintf(line + used, sizeof line - used, "%s\n", suffix ? suffix : "");
    used = n > 0 ? std::min<std::size_t>(used + static_cast<std::size_t>(n), sizeof line - 1) : used;
    h.Write(line, used, true);
    return ERRLOG_OK;
  } catch (...) {
    return ERRLOG_E_NO_MEMORY;
  }
}

void EndLine(std::string& entry) {
  while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) entry.pop_back();
  entry += '\n';
}

// A formatted entry: the caller's text loses its own line ends, and `suffix` (if any) goes after
// it on the same line.
std::string FormatEntry(const Handler& h, unsigned severity, const char* format, va_list ap, const char* suffix) {
  std::string entry;
  entry.reserve(192);
  AppendPrefix(entry, h, severity);
  mverrlog::AppendFormatV(entry, format, ap);
  EndLine(entry);
  if (suffix) entry.insert(entry.size() - 1, suffix);
  return entry;
}

// The handler an entry of this severity goes to, or null: costs a table
// lookup and nothing else when the entry is not written.
std::shared_ptr<Handler> Target(std::uint32_t handle, unsigned severity, std::uint32_t* status) {
  *status = ERRLOG_OK;
  if (handle == 0) return nullptr;
  Table* table = g_table.load(std::memory_order_acquire);
  std::shared_ptr<Handler> h = table ? table->Find(handle) : nullptr;
  if (!h) {
    *status = ERRLOG_E_NO_HANDLE;
    return nullptr;
  }
  if (severity > h->level) return nullptr;
  return h;
}

// Logging must not disturb the caller's error state.
struct KeepErrors {
  DWORD last = GetLastError();
  int err = errno;
  ~KeepErrors() {
    SetLastError(last);
    errno = err;
  }
};

}  // namespace

extern "C" {

ERRLOGAPI uint32_t createErrorHandler(uint32_t* handle, const void* param) {
  KeepErrors keep;
  if (!handle) return ERRLOG_E_INVALID_ARG;
  *handle = 0;
  if (!param) return ERRLOG_E_INVALID_ARG;
  try {
    const auto* blk = static_cast<const std::uint8_t*>(param);
    namespace P = arraylib::LogHandlerParam;
    const char* path = P::Path(blk);
    if (!path || !*path) return ERRLOG_E_INVALID_ARG;
    auto h = std::make_shared<Handler>();
    h->level = P::Level(blk);
    h->cap = static_cast<std::uint64_t>(P::FileSize(blk)) * 1024;
    h->toFile = P::FileOutput(blk) != 0;
    h->toConsole = P::ConsoleOutput(blk) != 0;
    if (const char* name = P::Name(blk)) {
      std::size_t n = 0;
      while (n < kMaxNameLength && name[n]) ++n;
      h->name.assign(name, n);
    }
    if (h->toFile) {
      h->path = comrt::MapPath(path, true);
      if (h->path.empty() || !h->Open(false)) return ERRLOG_E_OPEN_FAILED;
      h->MeasureFile();
      h->rotations.reserve(4);
    }
#ifndef _WIN32
    // Registered from this library, so that its unload takes the handler away with it.
    static const bool forksCounted = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild) == 0;
    (void)forksCounted;
#endif
    const unsigned level = h->level;
    const bool toFile = h->toFile;
    *handle = Handlers()->Add(std::move(h));
    if (toFile) FileHandlerAdded();
    OpenGate(*handle, level);
    return ERRLOG_OK;
  } catch (const std::bad_alloc&) {
    return ERRLOG_E_NO_MEMORY;
  } catch (...) {
    return ERRLOG_E_INVALID_ARG;
  }
}

ERRLOGAPI uint32_t destroyErrorHandler(uint32_t* handle) {
  KeepErrors keep;
  if (!handle) return ERRLOG_E_INVALID_ARG;
  std::uint32_t id = *handle;
  *handle = 0;
  if (id == 0) return ERRLOG_OK;
  CloseGate(id);
  Table* table = g_table.load(std::memory_order_acquire);
  std::shared_ptr<Handler> gone = table ? table->Remove(id) : nullptr;
  if (!gone) return ERRLOG_E_NO_HANDLE;
  // Every line is in the file when this returns, even while a call still holds the handler.
  gone->Flush();
  if (gone->toFile) FileHandlerRemoved();
  return ERRLOG_OK;
}

ERRLOGAPI uint32_t flushErrorHandler(uint32_t handle) {
  KeepErrors keep;
  if (handle == 0) {
    FlushAll();
    return ERRLOG_OK;
  }
  Table* table = g_table.load(std::memory_order_acquire);
  std::shared_ptr<Handler> h = table ? table->Find(handle) : nullptr;
  if (!h) return ERRLOG_E_NO_HANDLE;
  h->Flush();
  return ERRLOG_OK;
}

ERRLOGAPI uint32_t logInfoMsg(uint32_t handle, const char* format, ...) {
  if (Dropped(handle, kInfo)) return ERRLOG_OK;
  std::uint32_t st;
  auto h = Target(handle, kInfo, &st);
  if (!h) return st;
  KeepErrors keep;
  try {
    va_list ap;
    va_start(ap, format);
    const std::string entry = FormatEntry(*h, kInfo, format, ap, nullptr);
    va_end(ap);
    h->Write(entry, false);
    return ERRLOG_OK;
  } catch (const std::bad_alloc&) {
    va_list ap;
    va_start(ap, format);
    const std::uint32_t r = WriteFixed(*h, kInfo, format, ap, nullptr);
    va_end(ap);
    return r;
  } catch (...) {
    return ERRLOG_E_NO_MEMORY;
  }
}

ERRLOGAPI uint32_t logErrMsg(uint32_t handle, uint32_t status, const char* format, ...) {
  if (Dropped(handle, kError)) return ERRLOG_OK;
  std::uint32_t st;
  auto h = Target(handle, kError, &st);
  if (!h) return st;
  KeepErrors keep;
  char buf[40];
  std::snprintf(buf, sizeof buf, " (status 0x%08X)", status);
  try {
    va_list ap;
    va_start(ap, format);
    const std::string entry = FormatEntry(*h, kError, format, ap, buf);
    va_end(ap);
    h->Write(entry, true);
    return ERRLOG_OK;
  } catch (const std::bad_alloc&) {
    va_list ap;
    va_start(ap, format);
    const std::uint32_t r = WriteFixed(*h, kError, format, ap, buf);
    va_end(ap);
    return r;
  } catch (...) {
    return ERRLOG_E_NO_MEMORY;
  }
}

ERRLOGAPI uint32_t logSysErrMsg(uint32_t handle, const char* format, ...) {
  KeepErrors keep;  // first, so the caller's last error is the one reported
  std::uint32_t st;
  auto h = Target(handle, kError, &st);
  if (!h) return st;
  try {
    char text[256];
    comrt_ErrorText(keep.last, text, sizeof text);
    char buf[320];
    std::snprintf(buf, sizeof buf, " (system error %u: %s)", static_cast<unsigned>(keep.last), text);
    va_list ap;
    va_start(ap, format);
    const std::string entry = FormatEntry(*h, kError, format, ap, buf);
    va_end(ap);
    h->Write(entry, true);
    return ERRLOG_OK;
  } catch (...) {
    return ERRLOG_E_NO_MEMORY;
  }
}

ERRLOGAPI uint32_t logDataMsg(uint32_t handle, const void* data, uint32_t size, const char* title) {
  if (Dropped(handle, kData)) return ERRLOG_OK;
  std::uint32_t st;
  auto h = Target(handle, kData, &st);
  if (!h) return st;
  KeepErrors keep;
  try {
    std::string entry;
    AppendPrefix(entry, *h, kData);
    entry += title ? title : "";
    char buf[96];
    std::snprintf(buf, sizeof buf, " (%u bytes)", size);
    entry += buf;
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t shown = p ? (size < kMaxDumpBytes ? size : kMaxDumpBytes) : 0;
    if (!p && size) entry += " (null)";
    static const char kHex[] = "0123456789ABCDEF";
    for (std::size_t off = 0; off < shown; off += 16) {
      std::snprintf(buf, sizeof buf, "\n\t%04zX ", off);
      entry += buf;
      std::string ascii;
      for (std::size_t i = 0; i < 16; ++i) {
        if (off + i < shown) {
          unsigned char c = p[off + i];
          entry += ' ';
          entry += kHex[c >> 4];
          entry += kHex[c & 0x0F];
          ascii += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        } else {
          entry += "   ";
        }
      }
      entry += "  ";
      entry += ascii;
    }
    if (shown < size && p) {
      std::snprintf(buf, sizeof buf, "\n\t... %zu more bytes", static_cast<std::size_t>(size) - shown);
      entry += buf;
    }
    entry += '\n';
    h->Write(entry, false);
    return ERRLOG_OK;
  } catch (...) {
    return ERRLOG_E_NO_MEMORY;
  }
}

}  // extern "C"
