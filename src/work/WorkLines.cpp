/*
 * Runs keyed jobs on one thread per busy key. submit checks the caps, queues the job and starts a
 * worker if the key has none; the worker takes jobs until its line is empty, then moves its own
 * thread handle to a finished list and removes the line. Handles there are joined by the next
 * submit or by stop. One mutex guards the tables and counts, and one condition carries the
 * wake-ups, so waiters recheck their own condition.
 */
#include "work/WorkLines.h"

#include <system_error>
#include <utility>

namespace work {

WorkLines::WorkLines(Caps caps) : caps_(caps) {}

WorkLines::~WorkLines() { stop(); }

bool WorkLines::submit(const std::string& key, unsigned long client, std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    reap();
    if (stopping_ || jobs_ >= caps_.total) return false;
    if (client != 0) {
        auto it = clients_.find(client);
        if (it != clients_.end() && it->second >= caps_.perClient) return false;
    }
    auto found = lines_.find(key);
    // The running job has left the queue but still counts: with perLine 2, one running and one
    // waiting make 1 + 1 >= 2, so a third is refused.
    if (found != lines_.end() && found->second.waiting.size() + (found->second.running ? 1 : 0) >= caps_.perLine)
        return false;
    Line& line = found != lines_.end() ? found->second : lines_[key];
    line.waiting.push_back({client, std::move(job)});
    if (!line.worker.joinable()) {
        try {
            line.worker = std::thread([this, key] { work(key); });
        } catch (const std::system_error&) {
            // No worker means the line was created just now, so erasing it removes this job alone.
            lines_.erase(key);
            return false;
        }
    }
    ++jobs_;
    if (client != 0) ++clients_[client];
    return true;
}

void WorkLines::work(const std::string& key) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto it = lines_.find(key);
        Line& line = it->second;
        line.running = false;
        if (line.waiting.empty() || stopping_) {
            // Jobs dropped by stop() were counted out there; the worker hands itself over to be joined.
            finished_.push_back(std::move(line.worker));
            lines_.erase(it);
            changed_.notify_all();
            return;
        }
        Job job = std::move(line.waiting.front());
        line.waiting.pop_front();
        line.running = true;
        lock.unlock();
        // A job that throws must not take its line, and with it every later job of the key, down.
        try {
            job.run();
        } catch (...) {}
        // Destroys what the job captured while unlocked, as those destructors may call back into
        // this set, and before its count is given back.
        job.run = nullptr;
        lock.lock();
        release(job.client);
        changed_.notify_all();
    }
}

void WorkLines::release(unsigned long client) {
    --jobs_;
    if (client == 0) return;
    auto it = clients_.find(client);
    if (it != clients_.end() && --it->second == 0) clients_.erase(it);
}

void WorkLines::reap() {
    // Joining under the lock cannot deadlock: a worker lists its handle under that lock and never
    // takes it again after letting go.
    for (auto& t : finished_)
        if (t.joinable()) t.join();
    finished_.clear();
}

void WorkLines::stop() {
    std::vector<Job> dropped;
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    for (auto& [key, line] : lines_) {
        for (auto& job : line.waiting) {
            release(job.client);
            dropped.push_back(std::move(job));
        }
        line.waiting.clear();
    }
    changed_.notify_all();
    // Dropped jobs may own promises and the like whose destruction wakes somebody: not under the lock.
    lock.unlock();
    dropped.clear();
    lock.lock();
    // Each worker removes its own line on its way out, so once no lines are left every unjoined
    // handle is in the finished list.
    changed_.wait(lock, [this] { return lines_.empty(); });
    reap();
}

bool WorkLines::stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void WorkLines::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
}

std::size_t WorkLines::jobs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
}

std::size_t WorkLines::jobsOf(unsigned long client) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = clients_.find(client);
    return it == clients_.end() ? 0 : it->second;
}

std::size_t WorkLines::threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size() + finished_.size();
}

}  // namespace work
