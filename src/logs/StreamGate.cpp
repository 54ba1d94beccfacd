/*
 * Admits builders in order of arrival: enter() appends a ticket to line_ and waits until that
 * ticket is in front and building_ is below places_, and leave() gives the place back. Place ties
 * the two calls to a scope. mutex_ guards tickets, line and count, and is released before a
 * callback or wake-up runs, so `changed` may call building() or waiting().
 */
#include "logs/StreamGate.h"

#include <algorithm>
#include <thread>

#include "logs/LogCommands.h"

namespace _LogCommands {

StreamGate::StreamGate(std::size_t places) : places_(std::max<std::size_t>(1, places)) {}

StreamGate& StreamGate::shared() {
    static StreamGate gate(placesFor(std::thread::hardware_concurrency()));
    return gate;
}

std::size_t StreamGate::placesFor(unsigned hardwareThreads) {
    // An unknown thread count is reported as 0 and still gives 2 places; 6 threads give 3, 16 give
    // 4.
    return std::clamp<std::size_t>(hardwareThreads / 2, 2, 4);
}

std::size_t StreamGate::building() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return building_;
}

std::size_t StreamGate::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.size();
}

void StreamGate::notifyChanged() {
    if (changed) changed();
}

bool StreamGate::enter(const std::function<bool()>& wanted) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    line_.push_back(ticket);
    lock.unlock();
    notifyChanged();
    lock.lock();
    auto myTurn = [&] { return building_ < places_ && line_.front() == ticket; };
    while (!turn_.wait_for(lock, kWaitStep, myTurn)) {
        lock.unlock();
        // Asked without the lock, so a slow answer holds up no other waiter or leaving builder.
        const bool stay = !wanted || wanted();
        lock.lock();
        if (stay) continue;
        line_.erase(std::find(line_.begin(), line_.end(), ticket));
        lock.unlock();
        // The waiter behind may now be first.
        turn_.notify_all();
        notifyChanged();
        return false;
    }
    line_.pop_front();
    ++building_;
    lock.unlock();
    // A second free place may now belong to the next in line.
    turn_.notify_all();
    notifyChanged();
    return true;
}

void StreamGate::leave() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --building_;
    }
    // Wakes everyone, since a single wake-up could reach a waiter that is not in front.
    turn_.notify_all();
    notifyChanged();
}

StreamGate::Place::Place(StreamGate& gate, const std::function<bool()>& wanted) : gate_(gate) {
    held_ = gate_.enter(wanted);
}

StreamGate::Place::~Place() {
    if (held_) gate_.leave();
}

}  // namespace _LogCommands
