// Thread primitives with the answers of their Win32 counterparts (a mutex its
// owner may take again, wait results WAIT_OBJECT_0 / WAIT_TIMEOUT /
// WAIT_FAILED, auto-reset events), over the C++ standard library so that they
// are the same on every platform. Header only; a failure sets the last-error
// value as the Win32 calls do (ERROR_NOT_OWNER, ERROR_NOT_ENOUGH_MEMORY, ...).
#pragma once

#include "win.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace comrt {

namespace detail {
// Runs the wait with a deadline; INFINITE never times out.
template <class Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, DWORD timeoutMs, Pred pred) {
    if (timeoutMs == INFINITE) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}
}  // namespace detail

// A mutex that its owning thread may take again; it becomes free when the
// owner has released it as often as it took it.
class RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    // WAIT_OBJECT_0 once owned (at once when the caller already owns it),
    // WAIT_TIMEOUT when another thread kept it for timeoutMs (0: just try),
    // WAIT_FAILED when the wait itself could not be made.
    DWORD Wait(DWORD timeoutMs = INFINITE) noexcept {
        try {
            const std::thread::id me = std::this_thread::get_id();
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_count > 0 && m_owner == me) {
                if (m_count == UINT32_MAX) {
                    SetLastError(ERROR_INVALID_FUNCTION);
                    return WAIT_FAILED;
                }
                ++m_count;
                return WAIT_OBJECT_0;
            }
            if (m_count == 0 && m_waiters.empty()) {
                m_owner = me;
                m_count = 1;
                return WAIT_OBJECT_0;
            }
            // Waiters are served in arrival order: the releasing thread hands the mutex to the
            // first of them, so a thread that releases and takes it again at once cannot keep
            // the others out for ever.
            Waiter w{me};
            m_waiters.push_back(&w);
            bool granted = false;
            try {
                granted = detail::WaitFor(m_cv, lock, timeoutMs, [&w] { return w.granted; });
            } catch (...) {
                granted = w.granted;
            }
            if (!granted) {
                // Not handed over: leave the queue before this frame goes.
                auto it = std::find(m_waiters.begin(), m_waiters.end(), &w);
                if (it != m_waiters.end()) m_waiters.erase(it);
                return WAIT_TIMEOUT;
            }
            return WAIT_OBJECT_0;
        } catch (...) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
    }

    // FALSE when the calling thread does not own the mutex (nothing changes).
    BOOL Release() noexcept {
        try {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_count == 0 || m_owner != std::this_thread::get_id()) {
                SetLastError(ERROR_NOT_OWNER);
                return FALSE;
            }
            if (--m_count == 0) {
                if (m_waiters.empty()) {
                    m_owner = std::thread::id();
                } else {
                    Waiter* next = m_waiters.front();
                    m_waiters.pop_front();
                    next->granted = true;
                    m_owner = next->id;
                    m_count = 1;
                    lock.unlock();
                    m_cv.notify_all();
                }
            }
            return TRUE;
        } catch (...) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }

    bool OwnedByCurrentThread() const noexcept {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count > 0 && m_owner == std::this_thread::get_id();
    }

    // Threads queued in Wait for the owner's release (a test waits on this rather than on time).
    size_t WaiterCount() const noexcept {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waiters.size();
    }

private:
    struct Waiter {
        std::thread::id id;
        bool granted = false;
    };
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::thread::id m_owner;
    uint32_t m_count = 0;
    std::deque<Waiter*> m_waiters;  // each on its thread's stack while it waits
};

// Holds a RecursiveMutex for a scope (infinite wait).
class MutexLock {
public:
    explicit MutexLock(RecursiveMutex& m) noexcept : m_mutex(m), m_owned(m.Wait(INFINITE) == WAIT_OBJECT_0) {}
    ~MutexLock() {
        if (m_owned) m_mutex.Release();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;
    bool Owned() const noexcept { return m_owned; }

private:
    RecursiveMutex& m_mutex;
    bool m_owned;
};

// An event: created not signalled unless asked. An auto-reset event lets one
// wait through per Set and is not signalled again afterwards; a manual-reset
// one stays signalled until Reset.
class Event {
public:
    explicit Event(bool manualReset = false, bool initiallySet = false) noexcept
        : m_manual(manualReset), m_set(initiallySet) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set() noexcept {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_set = true;
        }
        if (m_manual)
            m_cv.notify_all();
        else
            m_cv.notify_one();
    }

    void Reset() noexcept {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = false;
    }

    // WAIT_OBJECT_0 when signalled (an auto-reset event is reset by this
    // wait), WAIT_TIMEOUT after timeoutMs (0: just test), WAIT_FAILED when the
    // wait could not be made.
    DWORD Wait(DWORD timeoutMs = INFINITE) noexcept {
        try {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!detail::WaitFor(m_cv, lock, timeoutMs, [this] { return m_set; })) return WAIT_TIMEOUT;
            if (!m_manual) m_set = false;
            return WAIT_OBJECT_0;
        } catch (...) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    const bool m_manual;
    bool m_set;
};

class AutoResetEvent : public Event {
public:
    AutoResetEvent() noexcept : Event(false, false) {}
};

// A thread that runs one function. The destructor joins a thread still
// joinable, so the function must be able to finish.
class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { Join(); }

    // false when this object already runs a thread or none could be
    // created. An exception leaving fn is swallowed: it ends the thread only.
    bool Start(std::function<void()> fn) noexcept {
        if (m_thread.joinable()) {
            SetLastError(ERROR_BUSY);
            return false;
        }
        try {
            auto state = std::make_shared<State>();
            m_state = state;
            m_thread = std::thread([state, f = std::move(fn)]() mutable {
                try {
                    f();
                } catch (...) {
                }
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->done = true;
                }
                state->cv.notify_all();
            });
            return true;
        } catch (...) {
            m_state.reset();
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
    }

    // WAIT_OBJECT_0 once the function has returned (the thread may still be
    // joinable), WAIT_TIMEOUT, or WAIT_FAILED when no thread was started.
    DWORD Wait(DWORD timeoutMs = INFINITE) noexcept {
        std::shared_ptr<State> state = m_state;
        if (!state) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        try {
            std::unique_lock<std::mutex> lock(state->mutex);
            return detail::WaitFor(state->cv, lock, timeoutMs, [&] { return state->done; }) ? WAIT_OBJECT_0
                                                                                            : WAIT_TIMEOUT;
        } catch (...) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return WAIT_FAILED;
        }
    }

    // Waits for the thread and makes the object reusable. false when there
    // is nothing to join or the thread tries to join itself.
    bool Join() noexcept {
        if (!m_thread.joinable()) return false;
        if (m_thread.get_id() == std::this_thread::get_id()) return false;
        try {
            m_thread.join();
        } catch (...) {
            return false;
        }
        m_state.reset();
        return true;
    }

    bool Joinable() const noexcept { return m_thread.joinable(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::thread m_thread;
    std::shared_ptr<State> m_state;
};

}  // namespace comrt
