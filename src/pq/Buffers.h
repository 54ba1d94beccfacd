#pragma once
// Byte buffers kept from one file to the next. Touching fresh memory costs a page fault per 4 KiB,
// and on small or virtualised machines the faults cost more than writing the bytes: the writer takes
// its page and output buffers from here and gives them back, so a log rewritten once a minute writes
// through memory that is already mapped. Process-wide, at most kKept buffers of at most kMaxKept
// bytes each are kept; the others are freed as before.

#include <cstddef>
#include <string>

namespace talvek::pq::buffers {

constexpr std::size_t kKept = 4;
constexpr std::size_t kMaxKept = (std::size_t{1} << 20) + (std::size_t{64} << 10);

// An empty string: the kept buffer of the smallest capacity of at least `atLeast` bytes, else the
// largest kept one, else a new one.
std::string take(std::size_t atLeast);
// Keeps b's memory for a later take() when there is room; its contents are dropped.
void give(std::string&& b);

// Asks for large pages inside [p, p + bytes) (the whole large pages only): a result of many megabytes
// then costs a few page faults instead of one per 4 KiB. Only a hint; never raises.
void adviseLarge(void* p, std::size_t bytes);

}  // namespace talvek::pq::buffers
