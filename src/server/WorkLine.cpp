/*
 * Queues jobs and starts a detached worker when none is active; the worker drains the queue, then
 * marks itself gone under the mutex that submit takes, so a new job is either picked up by it or
 * starts another.
 */
#include "server/WorkLine.h"

#include <system_error>
#include <thread>

bool WorkLine::submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || queue_.size() >= waiting_) return false;
    queue_.push_back(std::move(job));
    if (working_) return true;
    try {
        // The captured shared pointer keeps this object alive while the detached thread runs.
        std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error&) {
        queue_.pop_back();
        return false;
    }
    working_ = true;
    return true;
}

void WorkLine::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    queue_.clear();
    idle_.wait(lock, [this] { return !working_; });
}

void WorkLine::work() {
    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                working_ = false;
                idle_.notify_all();
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
    }
}
