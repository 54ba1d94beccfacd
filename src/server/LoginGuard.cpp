#include "server/LoginGuard.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Tables stay small whatever a crowd of addresses does: the stalest entry goes first.
constexpr std::size_t kMaxEntries = 4096;
// An address that has been quiet this long starts afresh.
constexpr std::chrono::minutes kForgetAfter{15};

std::chrono::milliseconds doubling(unsigned failures, unsigned free, std::chrono::milliseconds first) {
    if (failures <= free) return std::chrono::milliseconds(0);
    constexpr std::chrono::milliseconds kMax{30000};
    unsigned steps = std::min(failures - free - 1, 16U);
    return std::min(kMax, first * (1L << steps));
}

}  // namespace

std::chrono::milliseconds LoginGuard::defaultSchedule(unsigned connectionFailures, unsigned addressFailures) {
    // A mistyped password costs nothing; a connection that keeps guessing waits 1 s, 2 s, 4 s ... up to 30 s, and
    // an address (several operators may share one) after five failures 250 ms, 500 ms ... up to 30 s.
    return std::max(doubling(connectionFailures, 1, std::chrono::milliseconds(1000)),
                    doubling(addressFailures, 5, std::chrono::milliseconds(250)));
}

LoginGuard::LoginGuard() : schedule_(defaultSchedule) {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < std::min(kCheckers, cores); ++i) workers_.emplace_back([this] { run(); });
}

LoginGuard::~LoginGuard() { stop(); }

void LoginGuard::setSchedule(Schedule schedule) {
    std::lock_guard<std::mutex> lock(countsMutex_);
    schedule_ = schedule ? std::move(schedule) : Schedule(defaultSchedule);
}

std::chrono::milliseconds LoginGuard::delayFor(unsigned long connection, const std::string& address) {
    std::lock_guard<std::mutex> lock(countsMutex_);
    auto now = Clock::now();
    unsigned conn = 0, addr = 0;
    if (auto it = connections_.find(std::to_string(connection)); it != connections_.end()) conn = it->second.failures;
    if (!address.empty()) {
        if (auto it = addresses_.find(address); it != addresses_.end()) {
            if (now - it->second.last > kForgetAfter)
                addresses_.erase(it);
            else
                addr = it->second.failures;
        }
    }
    return schedule_(conn, addr);
}

void LoginGuard::bump(std::map<std::string, Count>& table, const std::string& key, Clock::time_point now) {
    if (table.size() >= kMaxEntries && table.find(key) == table.end()) {
        auto stalest = std::min_element(table.begin(), table.end(),
                                        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        table.erase(stalest);
    }
    Count& c = table[key];
    ++c.failures;
    c.last = now;
}

void LoginGuard::record(unsigned long connection, const std::string& address, bool succeeded) {
    std::lock_guard<std::mutex> lock(countsMutex_);
    auto now = Clock::now();
    // A success clears its connection only: another account's password must not reset the address.
    if (succeeded) {
        connections_.erase(std::to_string(connection));
        return;
    }
    bump(connections_, std::to_string(connection), now);
    if (!address.empty()) bump(addresses_, address, now);
}

LoginGuard::Slot::Slot(Slot&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)), key_(std::move(other.key_)) {}

LoginGuard::Slot& LoginGuard::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        if (guard_) guard_->release(key_);
        guard_ = std::exchange(other.guard_, nullptr);
        key_ = std::move(other.key_);
    }
    return *this;
}

LoginGuard::Slot::~Slot() {
    if (guard_) guard_->release(key_);
}

void LoginGuard::setCaps(std::size_t perKey, std::size_t total) {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    perKey_ = perKey;
    total_ = total;
}

LoginGuard::Slot LoginGuard::reserve(const std::string& key) {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    auto it = held_.find(key);
    const std::size_t mine = it == held_.end() ? 0 : it->second;
    if (closed_ || mine >= perKey_ || figures_.inFlight >= total_) {
        ++figures_.refused;
        return {};
    }
    if (it == held_.end()) it = held_.emplace(key, 0).first;
    ++it->second;
    ++figures_.inFlight;
    ++figures_.admitted;
    figures_.peakInFlight = std::max(figures_.peakInFlight, figures_.inFlight);
    figures_.peakPerKey = std::max(figures_.peakPerKey, it->second);
    return Slot(this, key);
}

void LoginGuard::release(const std::string& key) {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    --figures_.inFlight;
    // Keys with nothing held are dropped, so the table is as small as what is in flight.
    if (auto it = held_.find(key); it != held_.end() && --it->second == 0) held_.erase(it);
}

LoginGuard::Figures LoginGuard::figures() const {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    return figures_;
}

bool LoginGuard::submit(unsigned long connection, const std::string& key, std::chrono::milliseconds delay,
                        std::function<void()> check) {
    Slot slot = reserve(key);
    if (!slot) return false;
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        if (stopping_) return false;
        jobs_.emplace(Clock::now() + delay, Job{connection, std::move(slot), std::move(check)});
    }
    jobsChanged_.notify_one();
    return true;
}

void LoginGuard::cancel(unsigned long connection) {
    std::vector<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            if (it->second.connection == connection) {
                dropped.push_back(std::move(it->second));
                it = jobs_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Their places and what they hold are let go outside the lock.
}

void LoginGuard::stop() {
    std::multimap<Clock::time_point, Job> dropped;
    {
        std::lock_guard<std::mutex> lock(slotsMutex_);
        closed_ = true;
    }
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    jobsChanged_.notify_all();
    for (auto& worker : workers_)
        if (worker.joinable()) worker.join();
}

void LoginGuard::run() {
    std::unique_lock<std::mutex> lock(jobsMutex_);
    while (!stopping_) {
        // The first check by due time whose address has none running; the others wait their turn.
        auto next = jobs_.end();
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
            if (running_.count(it->second.slot.key_) == 0) {
                next = it;
                break;
            }
        }
        if (next == jobs_.end()) {
            jobsChanged_.wait(lock);
            continue;
        }
        // A copy: another thread may take the job while this one waits.
        const Clock::time_point due = next->first;
        if (Clock::now() < due) {
            jobsChanged_.wait_until(lock, due);
            continue;
        }
        Job job = std::move(next->second);
        jobs_.erase(next);
        const std::string key = job.slot.key_;
        ++running_[key];
        lock.unlock();
        {
            std::lock_guard<std::mutex> slots(slotsMutex_);
            ++figures_.started;
        }
        job.check();
        // Its place is free once the check has run.
        job = Job{};
        lock.lock();
        if (auto it = running_.find(key); it != running_.end() && --it->second == 0) running_.erase(it);
        jobsChanged_.notify_all();
    }
}
