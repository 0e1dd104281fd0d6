/*
 * Shares one command session among concurrent requests: command texts run through the session,
 * their results become answers with HTTP status codes, and readers get a cached picture of the
 * array. Whoever runs commands holds provider_; short requests run in the caller's thread, long
 * ones are queued as jobs for one worker thread. jobsMutex_ guards the jobs and the stop flag,
 * pictureMutex_ the picture and the error list; either may be taken while provider_ is held, not
 * the reverse. Start takes the first picture and launches the worker; Stop joins the threads
 * before it lets the session go.
 */
#include "console.h"

#include "commands.h"

#include <vds/errors.h>

#include <ctime>
#include <iostream>
#include <ostream>
#include <streambuf>

namespace vdsraid::serve {

namespace {

constexpr size_t kErrorsKept = 20;
constexpr size_t kEndedJobsKept = 50;
// How long a query waits for a change in progress before it answers 503.
constexpr auto kQueryWait = std::chrono::seconds(20);

std::string Now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// The error document of a command that does not parse: the one vdsraid --json prints for it.
json UsageDoc(const std::string& command, const std::string& message) {
    return {{"error", {{"command", command}, {"name", "USAGE"}, {"hresult", nullptr}, {"message", message}}}};
}

// Documents hold the code unsigned while a failing HRESULT is negative, hence the casts. A usage
// document carries null there and matches no code.
bool ErrorIs(const json& doc, HRESULT hr) {
    return doc.is_object() && doc.contains("error") && doc["error"]["hresult"].is_number() &&
           doc["error"]["hresult"].get<uint32_t>() == static_cast<uint32_t>(hr);
}

class NullBuf : public std::streambuf {
protected:
    // Returning the character reports success; the base class's overflow returns end-of-file,
    // which would set the stream's badbit.
    int overflow(int c) override { return c; }
};

}  // namespace

// selecting tells that the command was one of a request's leading selects, where a usage failure
// becomes 404 rather than 400.
int HttpStatus(const Reply& r, bool selecting) {
    switch (r.status) {
        case kExitOk: return 200;
        case kExitUsage: return selecting ? 404 : 400;
        case kExitFailure:
            if (ErrorIs(r.doc, VDS_E_OBJECT_NOT_FOUND)) return 404;
            if (ErrorIs(r.doc, E_OUTOFMEMORY)) return 500;
            return 409;  // the provider refused what the array's state does not allow
        default: return 500;
    }
}

// One long operation: its command, where it is, and its outcome.
struct Console::JobEntry {
    // Entries are read and written under jobsMutex_, apart from commands and selects, which stay
    // as StartJob set them and which the worker reads unlocked. An empty ended means the job is
    // still queued or running.
    uint64_t id = 0;
    std::vector<std::string> commands;
    size_t selects = 0;
    std::string state = "queued";  // queued, running, succeeded, failed, cancelled
    int percent = 0;
    bool cancelRequested = false;
    bool cancelDelivered = false;
    std::vector<std::string> notices;
    std::string created, ended;
    Answer answer;  // once it has ended
};

// Where the session writes the progress of a long operation ("  N percent completed") and its
// notices: into the running job.
class Console::ProgressBuf : public std::streambuf {
public:
    explicit ProgressBuf(Console& c) : console_(c) {}

protected:
    // No put area is set, so each character arrives here. A line past 4096 characters is cut, and
    // text without a newline waits in line_.
    int overflow(int ch) override {
        if (ch == traits_type::eof()) return ch;
        if (ch == '\n') {
            Line(line_);
            line_.clear();
        } else if (line_.size() < 4096) {
            line_ += static_cast<char>(ch);
        }
        return ch;
    }

private:
    void Line(const std::string& text) {
        // Runs in the thread that writes to the session, so whoever runs a command must not hold
        // jobsMutex_, or this lock would deadlock.
        std::lock_guard<std::mutex> lock(console_.jobsMutex_);
        auto& job = console_.running_;
        if (!job) {
            // A notice of no operation (a provider registered on a fresh machine, one that
            // failed to load): the console's own standard error, as vdsraid's.
            std::cerr << text << "\n" << std::flush;
            return;
        }
        unsigned pct = 0;
        char tail[32] = {};
        // "  42 percent completed" yields 42 and the tail "completed"; the width 31 leaves room in
        // tail for the NUL. Other text is kept as a notice, up to 20 of them.
        if (std::sscanf(text.c_str(), " %u percent %31s", &pct, tail) == 2 && std::string(tail) == "completed") {
            job->percent = static_cast<int>(std::min(pct, 100u));
            // A cancel asked for before the operation's wait began is delivered with its first step.
            if (job->cancelRequested && !job->cancelDelivered && g_waiting) {
                job->cancelDelivered = true;
                g_interrupted = true;
            }
        } else if (job->notices.size() < 20) {
            job->notices.push_back(text);
        }
        console_.jobsChanged_.notify_all();
    }

    Console& console_;
    std::string line_;
};

Console::Console(vdshost::Service& service, Options options) : service_(service) {
    options.json = true;  // the progress goes to the progress stream, and the replies carry documents
    options.progress = true;
    options.outTerminal = options.errTerminal = false;
    options.quietWait = false;
    progress_ = std::make_unique<ProgressBuf>(*this);
    progressStream_ = std::make_unique<std::ostream>(progress_.get());
    static NullBuf nullBuf;
    nullStream_ = std::make_unique<std::ostream>(&nullBuf);
    session_ = std::make_unique<Session>(service, options, *nullStream_, *progressStream_);
    // "subsystems" starts as an empty array because Picture reads it without a check;
    // subsystemList and providerDetails are absent until the first TakePicture, and their getters
    // answer null.
    picture_ = {{"generation", 0}, {"refreshed", nullptr}, {"providers", nullptr}, {"subsystems", json::array()}};
}

Console::~Console() { Stop(); }

Answer Console::Start() {
    std::lock_guard<ProviderLock> lock(provider_);
    Reply r = RunLocked("list providers");
    if (r.status != kExitOk) return {500, r.doc};
    // A provider may find some of its objects only once asked to refresh (a controller that
    // answers late); the first picture is taken as every later one is.
    RefreshLocked(true);
    // Started last, so no job runs before the first picture. If listing the providers failed there
    // is no worker, which Stop's joinable test allows for.
    worker_ = std::thread([this] { Worker(); });
    return {200, r.doc};
}

void Console::Stop() {
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        if (stopping_) return;
        stopping_ = true;
        // A running job is asked to stop too; if its wait has not begun, ProgressBuf delivers the
        // request with a later progress line.
        if (running_) {
            running_->cancelRequested = true;
            if (g_waiting) g_interrupted = true;
        }
        jobsChanged_.notify_all();
        timerWake_.notify_all();
    }
    if (timer_.joinable()) timer_.join();
    if (worker_.joinable()) worker_.join();
    session_.reset();  // its interfaces go before the service stops
}

// Call with provider_ held. A text that does not parse becomes a usage reply here and does not
// reach the session.
Reply Console::RunLocked(const std::string& text) {
    ParseResult p = Parse(text);
    if (p.kind != ParseResult::Kind::Ok) {
        Reply r;
        r.status = kExitUsage;
        r.doc = UsageDoc(text, p.kind == ParseResult::Kind::Empty ? "an empty command" : p.message);
        return r;
    }
    return session_->Run(p.command);
}

// Runs the commands in order and stops at the first failure, whose answer is returned. With
// {"select lun 7", "detail lun"} and selects 1, a usage failure gives 404 in the first command and
// 400 in the second. An empty list gives 200 and a null document.
Answer Console::RunAll(const std::vector<std::string>& commands, size_t selects) {
    Answer a{200, nullptr};
    // One request's commands are one line of the session: what they read of the array may
    // predate it.
    session_->StartLine();
    for (size_t i = 0; i < commands.size(); ++i) {
        Reply r = RunLocked(commands[i]);
        a = {HttpStatus(r, i < selects), std::move(r.doc)};
        if (a.http != 200) return a;
    }
    return a;
}

void Console::Remember(const json& doc, int http) {
    if (http < 400 || !doc.is_object() || !doc.contains("error")) return;
    std::lock_guard<std::mutex> lock(pictureMutex_);
    json e = doc["error"];
    e["status"] = http;
    e["time"] = Now();
    errors_.push_back(std::move(e));
    while (errors_.size() > kErrorsKept) errors_.pop_front();
}

// A change waits for the session as long as it takes, a query up to kQueryWait. The 503 returned
// after that is not remembered as an error.
Answer Console::Run(const std::vector<std::string>& commands, size_t selects, bool change) {
    std::unique_lock<ProviderLock> lock(provider_, std::defer_lock);
    if (change) {
        lock.lock();
    } else if (!lock.try_lock_for(kQueryWait)) {
        return {503, UsageDoc(commands.empty() ? "" : commands.back(),
                              "a change is in progress; ask again once it has ended")};
    }
    Answer a = RunAll(commands, selects);
    // Renewed under the same lock, so that no other command comes between. This also happens after
    // a failure, since earlier commands of the list may have taken effect.
    if (change) TakePicture();
    lock.unlock();
    Remember(a.doc, a.http);
    return a;
}

// Answers 202 at once and leaves the work to the worker. The whole list is parsed first, but
// whether the selected objects exist shows only when the job runs.
Answer Console::StartJob(const std::vector<std::string>& commands, size_t selects) {
    // What does not parse never becomes a job.
    for (const auto& c : commands) {
        ParseResult p = Parse(c);
        if (p.kind != ParseResult::Kind::Ok) {
            Answer a{400, UsageDoc(c, p.kind == ParseResult::Kind::Empty ? "an empty command" : p.message)};
            Remember(a.doc, a.http);
            return a;
        }
    }
    std::lock_guard<std::mutex> lock(jobsMutex_);
    auto job = std::make_shared<JobEntry>();
    job->id = nextJob_++;
    job->commands = commands;
    job->selects = selects;
    job->created = Now();
    jobs_.push_back(job);
    jobsChanged_.notify_all();
    return {202, {{"job", JobJson(*job)}}};
}

// Call with jobsMutex_ held. status and result appear only once the job has ended.
json Console::JobJson(const JobEntry& j) const {
    json doc = {{"id", j.id},
                {"command", j.commands.empty() ? "" : j.commands.back()},
                {"state", j.state},
                {"percent", j.percent},
                {"cancelRequested", j.cancelRequested},
                {"notices", j.notices},
                {"created", j.created},
                {"ended", j.ended.empty() ? json(nullptr) : json(j.ended)}};
    if (!j.ended.empty()) {
        doc["status"] = j.answer.http;
        doc["result"] = j.answer.doc;
    }
    return doc;
}

Answer Console::Job(uint64_t id) const {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    for (const auto& j : jobs_)
        if (j->id == id) return {200, {{"job", JobJson(*j)}}};
    return {404, UsageDoc("job " + std::to_string(id), "there is no job " + std::to_string(id))};
}

Answer Console::Jobs() const {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    json arr = json::array();
    for (const auto& j : jobs_) arr.push_back(JobJson(*j));
    return {200, {{"jobs", arr}}};
}

// A queued job is ended here, and Worker skips it on seeing the changed state. For a running job
// 202 means only that the request was noted: the operation may still finish, and the outcome shows
// in the job later.
Answer Console::Cancel(uint64_t id) {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    for (const auto& j : jobs_) {
        if (j->id != id) continue;
        if (j->state == "queued") {
            j->cancelRequested = true;
            j->state = "cancelled";
            j->ended = Now();
            j->answer = {409, {{"error",
                                {{"command", j->commands.back()},
                                 {"name", vds::HResultName(VDS_E_OPERATION_CANCELED)},
                                 {"hresult", static_cast<uint32_t>(VDS_E_OPERATION_CANCELED)},
                                 {"message", "cancelled before it began"}}}}};
        } else if (j->state == "running") {
            j->cancelRequested = true;
            if (g_waiting && !j->cancelDelivered) {
                j->cancelDelivered = true;
                g_interrupted = true;
            }
        } else {
            return {409, UsageDoc("cancel job " + std::to_string(id), "the job has ended")};
        }
        jobsChanged_.notify_all();
        return {202, {{"job", JobJson(*j)}}};
    }
    return {404, UsageDoc("cancel job " + std::to_string(id), "there is no job " + std::to_string(id))};
}

void Console::Worker() {
    for (;;) {
        std::shared_ptr<JobEntry> job;
        {
            std::unique_lock<std::mutex> lock(jobsMutex_);
            jobsChanged_.wait(lock, [&] {
                if (stopping_) return true;
                for (auto& j : jobs_)
                    if (j->state == "queued") return true;
                return false;
            });
            // Tested before the queue is searched, so jobs still queued at Stop are not run.
            if (stopping_) return;
            for (auto& j : jobs_)
                if (j->state == "queued") {
                    job = j;
                    break;
                }
        }
        // jobsMutex_ is free during this wait, which may last as long as a change does, so jobs
        // can still be added or cancelled; hence the second look at the state below.
        std::unique_lock<ProviderLock> provider(provider_);
        {
            std::lock_guard<std::mutex> lock(jobsMutex_);
            if (job->state != "queued") continue;  // cancelled meanwhile
            job->state = "running";
            running_ = job;
        }
        Answer a = RunAll(job->commands, job->selects);
        // The job stays in state running while the picture is taken: once a client sees it ended,
        // the picture already includes its effect.
        TakePicture();
        provider.unlock();
        Remember(a.doc, a.http);
        std::lock_guard<std::mutex> lock(jobsMutex_);
        running_.reset();
        job->answer = a;
        job->ended = Now();
        if (a.http == 200) {
            job->state = "succeeded";
            job->percent = 100;
        } else {
            job->state = ErrorIs(a.doc, VDS_E_OPERATION_CANCELED) ? "cancelled" : "failed";
        }
        size_t ended = 0;
        for (auto& j : jobs_) ended += j->ended.empty() ? 0 : 1;
        // Only the front is removed, so an older unfinished job keeps the ended ones behind it
        // even beyond kEndedJobsKept.
        while (ended > kEndedJobsKept && !jobs_.front()->ended.empty()) {
            jobs_.pop_front();
            --ended;
        }
        jobsChanged_.notify_all();
    }
}

// Call with provider_ held. Details are read by selecting one object after another, which moves
// the session's selection, so a request must bring its own selects. The result is built in local
// documents and pictureMutex_ taken only at the end: readers get the previous picture meanwhile,
// not a half-built one.
void Console::TakePicture() {
    json providers = RunLocked("list providers").doc;
    json pdetails = json::array();
    const size_t np = providers.contains("providers") ? providers["providers"].size() : 0;
    for (size_t p = 0; p < np; ++p)
        if (RunLocked("select provider " + std::to_string(p)).status == kExitOk)
            pdetails.push_back(RunLocked("detail provider").doc);
    Reply subs = RunLocked("list subsystems");
    json pictures = json::array();
    const size_t ns = subs.doc.contains("subsystems") ? subs.doc["subsystems"].size() : 0;
    for (size_t s = 0; s < ns; ++s) {
        const std::string sel = "select subsystem " + std::to_string(s);
        json pic = json::object();
        if (RunLocked(sel).status != kExitOk) {
            // An empty object keeps the place, so that index s still names the same subsystem in
            // Picture.
            pictures.push_back(pic);
            continue;
        }
        pic["subsystem"] = RunLocked("detail subsystem").doc;
        pic["controllers"] = RunLocked("list controllers").doc;
        json cdetails = json::array(), ports = json::array(), pdet = json::array();
        const json& cl = pic["controllers"];
        const size_t nc = cl.contains("controllers") ? cl["controllers"].size() : 0;
        for (size_t c = 0; c < nc; ++c) {
            RunLocked("select controller " + std::to_string(c));
            cdetails.push_back(RunLocked("detail controller").doc);
            // These are the ports of the controller just selected, so ports and portDetails hold
            // one entry for each controller, in the same order.
            json pl = RunLocked("list ports").doc;
            json pd = json::array();
            const size_t n = pl.contains("ports") ? pl["ports"].size() : 0;
            for (size_t k = 0; k < n; ++k) {
                RunLocked("select port " + std::to_string(k));
                pd.push_back(RunLocked("detail port").doc);
            }
            ports.push_back(pl);
            pdet.push_back(pd);
        }
        pic["controllerDetails"] = cdetails;
        pic["ports"] = ports;
        pic["portDetails"] = pdet;
        pic["drives"] = RunLocked("list drives").doc;
        json ddetails = json::array();
        const size_t nd = pic["drives"].contains("drives") ? pic["drives"]["drives"].size() : 0;
        for (size_t d = 0; d < nd; ++d) {
            RunLocked("select drive " + std::to_string(d));
            ddetails.push_back(RunLocked("detail drive").doc);
        }
        pic["driveDetails"] = ddetails;
        pic["luns"] = RunLocked("list luns").doc;
        json ldetails = json::array();
        const size_t nl = pic["luns"].contains("luns") ? pic["luns"]["luns"].size() : 0;
        for (size_t l = 0; l < nl; ++l) {
            RunLocked("select lun " + std::to_string(l));
            ldetails.push_back(RunLocked("detail lun").doc);
        }
        pic["lunDetails"] = ldetails;
        pictures.push_back(pic);
    }
    std::lock_guard<std::mutex> lock(pictureMutex_);
    picture_["generation"] = ++generation_;
    picture_["refreshed"] = Now();
    picture_["providers"] = providers;
    picture_["providerDetails"] = pdetails;
    picture_["subsystemList"] = subs.doc;
    picture_["subsystems"] = pictures;
}

Answer Console::Refresh(bool providers) {
    std::lock_guard<ProviderLock> lock(provider_);
    Answer a = RefreshLocked(providers);
    Remember(a.doc, a.http);
    return a;
}

// Call with provider_ held. Every provider is asked even after one fails, and the last failure
// becomes the answer; the picture is taken in either case. Refresh remembers failures, this method
// does not, so those of Start and the timer stay out of the error list.
Answer Console::RefreshLocked(bool providers) {
    Answer a{200, nullptr};
    if (providers) {
        json results = json::array();
        const size_t n = service_.Providers().size();
        for (size_t p = 0; p < n; ++p) {
            Answer one = RunAll({"select provider " + std::to_string(p), "refresh provider"}, 1);
            if (one.http != 200) a = one;
            results.push_back(one.doc);
        }
        if (a.http == 200) a.doc = {{"providers", results}};
    }
    TakePicture();
    if (a.http == 200) {
        std::lock_guard<std::mutex> pl(pictureMutex_);
        if (a.doc.is_null()) a.doc = json::object();
        a.doc["generation"] = generation_;
    }
    return a;
}

json Console::State() const {
    json s;
    {
        std::lock_guard<std::mutex> lock(pictureMutex_);
        s = picture_;
        s["errors"] = json::array();
        for (const auto& e : errors_) s["errors"].push_back(e);
    }
    // Read after pictureMutex_ is released, so the two mutexes are not nested; the jobs may be
    // slightly newer than the picture.
    s["jobs"] = Jobs().doc["jobs"];
    return s;
}

json Console::Picture(size_t sub, const char* member) const {
    std::lock_guard<std::mutex> lock(pictureMutex_);
    const json& subs = picture_["subsystems"];
    // Null for an index past the last subsystem or an absent member, as in the empty object of a
    // subsystem that could not be selected.
    if (sub >= subs.size() || !subs[sub].contains(member)) return nullptr;
    return subs[sub][member];
}

json Console::Providers() const {
    std::lock_guard<std::mutex> lock(pictureMutex_);
    return picture_.contains("providerDetails") ? json{{"list", picture_["providers"]}, {"details", picture_["providerDetails"]}}
                                                 : json(nullptr);
}

json Console::Subsystems() const {
    std::lock_guard<std::mutex> lock(pictureMutex_);
    return picture_.contains("subsystemList") ? picture_["subsystemList"] : json(nullptr);
}

json Console::Errors() const {
    std::lock_guard<std::mutex> lock(pictureMutex_);
    json arr = json::array();
    for (const auto& e : errors_) arr.push_back(e);
    return {{"errors", arr}};
}

// Call at most once: assigning to a std::thread that is still joinable terminates the program.
void Console::StartTimer(std::chrono::milliseconds period) {
    timer_ = std::thread([this, period] {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(jobsMutex_);
                // True means stopping_ was set, and Stop's notification ends the wait early. The
                // period counts from the end of the previous round.
                if (timerWake_.wait_for(lock, period, [&] { return stopping_; })) return;
            }
            // A change in progress takes a picture when it ends; the timer does not queue behind it.
            // The providers are asked to refresh first: what other hosts and the array's own
            // console changed shows at the next picture.
            std::unique_lock<ProviderLock> provider(provider_, std::try_to_lock);
            // A round that finds the session busy, be it with a query, is skipped until the next
            // period.
            if (provider.owns_lock()) RefreshLocked(true);
        }
    });
}

}  // namespace vdsraid::serve
