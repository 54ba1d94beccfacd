#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Jobs run one at a time in order of arrival on one worker that lives only while there is work. A job
// that never ends then holds one thread and a bounded line of waiting jobs, however many callers ask.
class WorkLine : public std::enable_shared_from_this<WorkLine> {
public:
    explicit WorkLine(std::size_t waiting) : waiting_(waiting) {}

    // False when `waiting` jobs already wait, the line is stopped, or no worker can be started.
    bool submit(std::function<void()> job);
    // Drops the waiting jobs, refuses new ones and returns once the running job (if any) has ended.
    void stop();

private:
    void work();

    const std::size_t waiting_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> queue_;
    bool working_ = false;
    bool stopped_ = false;
};
