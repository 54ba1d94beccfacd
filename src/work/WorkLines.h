#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace work {

// What one set of lines may hold at once, counting the jobs that wait and the one running on each line.
struct Caps {
    std::size_t perLine = 1;    // on one key
    std::size_t perClient = 1;  // of one client, over every line of the set
    std::size_t total = 1;      // in the whole set
};

// Work done for clients off the thread that took their request: jobs of one key run one at a time in order
// of arrival, each key on a thread of its own that lives only while the key has work. Every job is counted
// against its line, its client and the set, so however many requests arrive, the set holds at most
// `total` jobs and `total` threads; beyond a cap a submission is refused at once and nothing is kept.
// Threads are never detached: stop() (and the destructor) joins every one.
class WorkLines {
public:
    explicit WorkLines(Caps caps);
    ~WorkLines();
    WorkLines(const WorkLines&) = delete;
    WorkLines& operator=(const WorkLines&) = delete;

    // Queues `job` on `key` for `client` (0: counted in the set only). False, with nothing queued, beyond a
    // cap, once stopping, or when no thread can be started.
    bool submit(const std::string& key, unsigned long client, std::function<void()> job);

    // Refuses new jobs, drops the waiting ones (their functions are destroyed unrun), tells running jobs
    // through stopping() and joins every thread. Must not be called from one of this set's jobs.
    void stop();
    // True once stop() has begun; long jobs poll it between steps (or wait through waitUntil).
    bool stopping() const;
    // Waits until `done` holds, stop() begins, or `deadline` passes; false when stopping. `done` is read under
    // the set's lock after every wake(), so the state it reads must be changed before wake() is called.
    template <typename Clock, typename Duration>
    bool waitUntil(const std::function<bool()>& done, std::chrono::time_point<Clock, Duration> deadline);
    // Wakes every waitUntil so it reads its condition again.
    void wake();

    std::size_t jobs() const;
    std::size_t jobsOf(unsigned long client) const;
    std::size_t threads() const;
    const Caps& caps() const { return caps_; }

private:
    struct Job {
        unsigned long client = 0;
        std::function<void()> run;
    };
    struct Line {
        std::deque<Job> waiting;
        bool running = false;
        std::thread worker;
    };

    void work(const std::string& key);
    void release(unsigned long client);
    // Joins the workers that have returned; caller holds the lock.
    void reap();

    const Caps caps_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // A line exists while it has a worker; its worker removes it when the line runs dry.
    std::map<std::string, Line> lines_;
    std::vector<std::thread> finished_;
    std::map<unsigned long, std::size_t> clients_;
    std::size_t jobs_ = 0;
    bool stopping_ = false;
};

template <typename Clock, typename Duration>
bool WorkLines::waitUntil(const std::function<bool()>& done, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return stopping_ || done(); });
    return !stopping_;
}

}  // namespace work
