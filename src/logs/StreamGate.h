#pragma once
// Caps how many log chunks and history messages are being built at once across every client: what
// a reply holds while it is built grows with its file, so more builders than places would let many
// slow clients together fill memory. Waiters get a place in order of arrival.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace _LogCommands {

class StreamGate {
public:
    explicit StreamGate(std::size_t places);
    StreamGate(const StreamGate&) = delete;
    StreamGate& operator=(const StreamGate&) = delete;

    // The service's gate, of placesFor(the hardware threads) places.
    static StreamGate& shared();
    // A place per two hardware threads, from two to four: a chunk is built on one core, and a stream builds
    // only while its previous chunk has left, so places bound the cores taken, not the chunks held.
    static std::size_t placesFor(unsigned hardwareThreads);

    // Called after every change of building() or waiting(), outside the gate's lock; set before use.
    std::function<void()> changed;

    std::size_t building() const;
    std::size_t waiting() const;

    // Holds a place for its lifetime once it has one. It waits for it while `wanted` says the
    // reply still has a reader, asked every kWaitStep; a waiter that is no longer wanted leaves the
    // line and holds nothing.
    class Place {
    public:
        Place(StreamGate& gate, const std::function<bool()>& wanted);
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        explicit operator bool() const { return held_; }

    private:
        StreamGate& gate_;
        bool held_ = false;
    };

private:
    bool enter(const std::function<bool()>& wanted);
    void leave();
    void notifyChanged();

    const std::size_t places_;
    mutable std::mutex mutex_;
    std::condition_variable turn_;
    std::size_t building_ = 0;
    std::uint64_t nextTicket_ = 0;
    std::deque<std::uint64_t> line_;  // tickets of the waiters, oldest first
};

}  // namespace _LogCommands
