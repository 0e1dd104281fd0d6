// The storage console's core: one session over the providers the service loaded once, through
// which every command of every client runs, one at a time, as the VDS service serialises the
// calls into a provider; a picture of the array (every list and detail document) taken after
// each change, on a timer and on request, that readers get without waiting for a change in
// progress; and the long operations (create, extend) as jobs with their progress and a cancel.
#pragma once

#include "context.h"
#include "session.h"

#include <host/service.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vdsraid::serve {

// One change at a time into the providers. Waits are on a condition variable: a timed wait that
// ends when the lock is let go (the sanitizer of threads does not follow timed mutexes).
class ProviderLock {
public:
    void lock() {
        std::unique_lock<std::mutex> l(m_);
        free_.wait(l, [&] { return !held_; });
        held_ = true;
    }
    bool try_lock() {
        std::lock_guard<std::mutex> l(m_);
        if (held_) return false;
        held_ = true;
        return true;
    }
    template <typename Rep, typename Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& d) {
        std::unique_lock<std::mutex> l(m_);
        if (!free_.wait_for(l, d, [&] { return !held_; })) return false;
        held_ = true;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(m_);
            held_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable free_;
    bool held_ = false;
};

// What one request comes to: the HTTP status and the document (the command's, or its error
// document).
struct Answer {
    int http = 200;
    json doc;
};

// The HTTP status of a command's outcome.
int HttpStatus(const Reply& r, bool selecting);

class Console {
public:
    Console(vdshost::Service& service, Options options);
    ~Console();

    // Loads the providers (registering the module beside vdsraid on a fresh machine) and takes
    // the first picture. Fails with the command's error document when no provider loads.
    Answer Start();
    // Ends the refresh timer and the job worker, cancelling the running job.
    void Stop();

    // Runs commands in order on the shared session, stopping at the first that fails; each is
    // command-line text, read by the command line's own parser. `selects` of them only give
    // focus (their failures are the 404 of the object that is not there). Changes refresh the
    // picture before they answer.
    Answer Run(const std::vector<std::string>& commands, size_t selects, bool change);

    // Queues a long operation; its answer is the job (202), or the error of a command that does
    // not parse (400).
    Answer StartJob(const std::vector<std::string>& commands, size_t selects);
    Answer Job(uint64_t id) const;
    Answer Jobs() const;
    Answer Cancel(uint64_t id);

    // The picture: every list and detail document, the jobs and the last errors.
    json State() const;
    // One member of the picture of subsystem `sub` (e.g. "drives", "lunDetails"), null if absent.
    json Picture(size_t sub, const char* member) const;
    json Providers() const;
    json Subsystems() const;
    json Errors() const;
    // Takes the picture afresh (after asking every provider to refresh when `providers`).
    Answer Refresh(bool providers);

    // Runs the refresh timer: a picture every `period` until Stop.
    void StartTimer(std::chrono::milliseconds period);

private:
    struct JobEntry;
    class ProgressBuf;

    Reply RunLocked(const std::string& text);
    Answer RunAll(const std::vector<std::string>& commands, size_t selects);
    void Remember(const json& doc, int http);
    void TakePicture();  // with the provider lock held
    Answer RefreshLocked(bool providers);
    void Worker();
    json JobJson(const JobEntry& j) const;  // with jobsMutex_ held

    vdshost::Service& service_;
    std::unique_ptr<ProgressBuf> progress_;
    std::unique_ptr<std::ostream> progressStream_, nullStream_;
    std::unique_ptr<Session> session_;

    // Serialises every call into the providers.
    ProviderLock provider_;

    mutable std::mutex pictureMutex_;
    json picture_;  // {"generation", "refreshed", "providers", "subsystems": [...]}
    uint64_t generation_ = 0;
    std::deque<json> errors_;

    mutable std::mutex jobsMutex_;
    std::condition_variable jobsChanged_;
    std::deque<std::shared_ptr<JobEntry>> jobs_;  // the queue and the jobs that ended, newest last
    std::shared_ptr<JobEntry> running_;
    uint64_t nextJob_ = 1;
    bool stopping_ = false;
    std::thread worker_, timer_;
    std::condition_variable timerWake_;
};

}  // namespace vdsraid::serve
