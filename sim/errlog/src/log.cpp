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
#include <filesystem>

namespace {

enum Severity : unsigned { kError = ERRLOG_LEVEL_ERROR, kInfo = ERRLOG_LEVEL_INFO, kData = ERRLOG_LEVEL_DATA };

constexpr std::size_t kMaxNameLength = 63;
constexpr std::size_t kMaxDumpBytes = 64 * 1024;

struct Handler {
  std::string path;
  std::string name;
  unsigned level = 0;
  std::uint64_t cap = 0;  // bytes; 0: no cap
  bool toFile = true;
  bool toConsole = false;

  std::mutex lock;  // the writer: the file and its rotation
  std::FILE* file = nullptr;
  std::uint64_t size = 0;

  // Entries waiting for the writer, in the order they were made. Whoever holds `lock` writes
  // every entry queued so far in one write, its own and those of the threads waiting behind
  // it: each call still returns only once its entry is in the file (a reader, or a kill, finds
  // it there), but many threads share one system call instead of taking turns at one each.
  std::mutex queueLock;
  std::string queue;
  std::uint64_t queued = 0;               // entries ever queued (under queueLock)
  std::atomic<std::uint64_t> written{0};  // entries ever written (or dropped with the file)

  ~Handler() {
    if (file != nullptr) std::fclose(file);
  }

  bool Open(bool truncate) {
    file = std::fopen(path.c_str(), truncate ? "wb" : "ab");
    if (file == nullptr) return false;
    // Entries go out whole as they are written: a crash loses none, a reader sees whole lines.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::error_code ec;
    const auto have = std::filesystem::file_size(path, ec);
    size = ec ? 0 : static_cast<std::uint64_t>(have);
    return true;
  }

  // Keeps the file under the cap by moving it to one ".old" file.
  void RotateFor(std::size_t incoming) {
    if (cap == 0 || size == 0 || size + incoming <= cap) return;
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    std::string old = path + ".old";
    std::remove(old.c_str());  // rename does not replace a file everywhere
    std::rename(path.c_str(), old.c_str());
    Open(true);
  }

  void Write(const std::string& entry) { Write(entry.data(), entry.size()); }
  void Write(const char* text, std::size_t length) {
    if (toConsole) {
      std::lock_guard<std::mutex> g(lock);
      std::fwrite(text, 1, length, stderr);
    }
    if (!toFile) return;
    std::uint64_t mine = 0;
    bool inQueue = true;
    try {
      std::lock_guard<std::mutex> q(queueLock);
      queue.append(text, length);
      mine = ++queued;
    } catch (const std::bad_alloc&) {
      inQueue = false;  // written below, after what is queued, without a copy
    }
    std::lock_guard<std::mutex> g(lock);
    if (inQueue && written.load(std::memory_order_acquire) >= mine) return;
    std::string batch;
    std::uint64_t upTo;
    {
      std::lock_guard<std::mutex> q(queueLock);
      batch.swap(queue);
      upTo = queued;
    }
    // The cap holds per batch as it held per entry: the file moves aside before a batch that
    // would take it past the cap.
    RotateFor(batch.size() + (inQueue ? 0 : length));
    if (file != nullptr) {
      size += std::fwrite(batch.data(), 1, batch.size(), file);
      if (!inQueue) size += std::fwrite(text, 1, length, file);
    }
    written.store(upTo, std::memory_order_release);
    // The emptied buffer keeps its room for the next batch.
    batch.clear();
    std::lock_guard<std::mutex> q(queueLock);
    if (queue.empty()) queue.swap(batch);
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
  bool Remove(std::uint32_t id) {
    std::shared_ptr<Handler> gone;  // closed outside the table lock
    std::unique_lock<std::shared_mutex> g(lock_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    gone = std::move(it->second);
    map_.erase(it);
    return true;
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

__attribute__((destructor)) void FreeHandlers() { delete g_table.exchange(nullptr); }

const char* SeverityName(unsigned s) {
  switch (s) {
    case kError: return "ERROR";
    case kInfo: return "INFO ";
    default: return "DATA ";
  }
}

std::string Prefix(const Handler& h, unsigned severity) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  // The date and time to the second change once a second: each thread keeps its last text.
  thread_local std::time_t shownSecond = -1;
  thread_local char secondText[40];
  if (t != shownSecond) {
    std::tm tm {};
    comrt_LocalTime(static_cast<int64_t>(t), &tm);
    std::snprintf(secondText, sizeof secondText, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    shownSecond = t;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s.%03d [%5u] ", secondText, static_cast<int>(ms),
                static_cast<unsigned>(GetCurrentThreadId()));
  std::string s = buf;
  s += h.name;
  s += ' ';
  s += SeverityName(severity);
  s += ' ';
  return s;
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
                          static_cast<unsigned>(GetCurrentThreadId()), h.name.c_str(), SeverityName(severity));
    std::size_t used = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1) : 0;
    n = std::vsnprintf(line + used, sizeof line - used, format ? format : "", ap);
    used = n > 0 ? std::min<std::size_t>(used + static_cast<std::size_t>(n), sizeof line - 1) : used;
    while (used > 0 && (line[used - 1] == '\n' || line[used - 1] == '\r')) --used;
    n = std::snprintf(line + used, sizeof line - used, "%s\n", suffix ? suffix : "");
    used = n > 0 ? std::min<std::size_t>(used + static_cast<std::size_t>(n), sizeof line - 1) : used;
    h.Write(line, used);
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
  std::string entry = Prefix(h, severity);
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
    }
    const unsigned level = h->level;
    *handle = Handlers()->Add(std::move(h));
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
  return table && table->Remove(id) ? ERRLOG_OK : ERRLOG_E_NO_HANDLE;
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
    h->Write(entry);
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
    h->Write(entry);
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
    h->Write(entry);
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
    std::string entry = Prefix(*h, kData);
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
    h->Write(entry);
    return ERRLOG_OK;
  } catch (...) {
    return ERRLOG_E_NO_MEMORY;
  }
}

}  // extern "C"
