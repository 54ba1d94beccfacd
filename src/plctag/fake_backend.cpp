/*
 * Plays back scripted results in place of a controller. create ties a handle to a tag name, and
 * later calls use that name to find the script. read and write both go through play, which takes
 * the next step from the script, applies it to the tag's buffer and status, and records the call.
 * Scripts belong to names, so two handles with one name draw from the same queue of steps. One
 * mutex guards all state.
 */
#include "plctag/fake_backend.h"

#include <thread>

#include "plctag/codec.h"
#include "plctag/libplctag.h"

namespace talvek::plctag {

// Replaces the whole script, including steps not yet played; addStep appends instead.
void FakeBackend::script(const std::string& name, Script s) {
  std::lock_guard<std::mutex> lk(mu_);
  scripts_[name] = std::move(s);
}

void FakeBackend::addStep(const std::string& name, Step step) {
  std::lock_guard<std::mutex> lk(mu_);
  scripts_[name].steps.push_back(std::move(step));
}

// Returns a copy, so a test can inspect it while other threads go on making calls.
std::vector<FakeBackend::Call> FakeBackend::calls() const {
  std::lock_guard<std::mutex> lk(mu_);
  return calls_;
}

// Drops to 0 once each successful create has been matched by a destroy, which makes leaked handles
// visible.
std::size_t FakeBackend::liveTags() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tags_.size();
}

std::int32_t FakeBackend::create(const char* attrs, int timeout) {
  codec::Attributes parsed;
  int rc = codec::parseAttributes(attrs, parsed);
  std::lock_guard<std::mutex> lk(mu_);
  // Recorded before the result is checked, so failed creates show up in calls() too.
  calls_.push_back({"create", parsed.name, attrs, timeout, {}});
  if (rc != PLCTAG_STATUS_OK) return rc;
  // operator[] adds an empty script for an unknown name, with createStatus 0, so the create
  // succeeds.
  int scripted = scripts_[parsed.name].createStatus;
  if (scripted < 0) return scripted;
  std::int32_t h = next_++;
  tags_[h].name = parsed.name;
  return h;
}

int FakeBackend::destroy(std::int32_t h) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tags_.find(h);
  if (it == tags_.end()) return PLCTAG_ERR_NOT_FOUND;
  // Recorded before the erase, which would invalidate the name. An unknown handle leaves no
  // record.
  calls_.push_back({"destroy", it->second.name, {}, 0, {}});
  tags_.erase(it);
  return PLCTAG_STATUS_OK;
}

// Runs in two locked parts with the delay between them, so other threads can use the backend
// meanwhile. The timeout is recorded but not enforced: a delay longer than it still ends in the
// step's own status.
int FakeBackend::play(std::int32_t h, const char* op, int timeout) {
  Step step;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = tags_.find(h);
    if (it == tags_.end()) return PLCTAG_ERR_NOT_FOUND;
    // The buffer is captured before the step changes it, so for a write this is what the caller
    // would have sent.
    calls_.push_back({op, it->second.name, {}, timeout, it->second.buffer});
    auto& steps = scripts_[it->second.name].steps;
    if (!steps.empty()) {
      step = std::move(steps.front());
      steps.pop_front();
    }
  }
  if (step.delay.count() > 0) std::this_thread::sleep_for(step.delay);
  std::lock_guard<std::mutex> lk(mu_);
  // Looked up again because the tag may have been destroyed during the delay.
  auto it = tags_.find(h);
  if (it == tags_.end()) return PLCTAG_ERR_NOT_FOUND;
  if (step.setBuffer) it->second.buffer = std::move(step.buffer);
  it->second.status = step.status;
  // Replaces leftovers from the previous step instead of adding to them.
  it->second.statusAfter.assign(step.statusAfter.begin(), step.statusAfter.end());
  return step.status;
}

int FakeBackend::read(std::int32_t h, int timeout) { return play(h, "read", timeout); }
int FakeBackend::write(std::int32_t h, int timeout) { return play(h, "write", timeout); }

// With statusAfter {1, 1} and status 0, successive calls return 1, 1, 0, and then 0 from there on.
int FakeBackend::status(std::int32_t h) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tags_.find(h);
  if (it == tags_.end()) return PLCTAG_ERR_NOT_FOUND;
  if (it->second.statusAfter.empty()) return it->second.status;
  int s = it->second.statusAfter.front();
  it->second.statusAfter.pop_front();
  return s;
}

int FakeBackend::getSize(std::int32_t h) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tags_.find(h);
  if (it == tags_.end()) return PLCTAG_ERR_NOT_FOUND;
  int scripted = scripts_[it->second.name].getSizeStatus;
  return scripted < 0 ? scripted : static_cast<int>(it->second.buffer.size());
}

int FakeBackend::setSize(std::int32_t h, int size) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tags_.find(h);
  if (it == tags_.end()) return PLCTAG_ERR_NOT_FOUND;
  int scripted = scripts_[it->second.name].setSizeStatus;
  // A scripted failure leaves the buffer at its old size.
  if (scripted < 0) return scripted;
  if (size < 0) return PLCTAG_ERR_BAD_PARAM;
  int old = static_cast<int>(it->second.buffer.size());
  it->second.buffer.resize(static_cast<std::size_t>(size), 0);
  return old;
}

int FakeBackend::getBytes(std::int32_t h, int offset, std::uint8_t* out, std::size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tags_.find(h);
  if (it == tags_.end()) return PLCTAG_ERR_NOT_FOUND;
  const Bytes& b = it->second.buffer;
  // The offset is checked against the size before subtracting, so the unsigned difference cannot
  // wrap.
  if (offset < 0 || static_cast<std::size_t>(offset) > b.size() || b.size() - static_cast<std::size_t>(offset) < n) {
    return PLCTAG_ERR_OUT_OF_BOUNDS;
  }
  std::copy(b.begin() + offset, b.begin() + offset + static_cast<std::ptrdiff_t>(n), out);
  return PLCTAG_STATUS_OK;
}

int FakeBackend::setBytes(std::int32_t h, int offset, const std::uint8_t* in, std::size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tags_.find(h);
  if (it == tags_.end()) return PLCTAG_ERR_NOT_FOUND;
  int scripted = scripts_[it->second.name].setBytesStatus;
  // Any non-zero value counts as a failure here, unlike the size calls, which react only to
  // negative ones. It also wins over the bounds check.
  if (scripted != 0) return scripted;
  Bytes& b = it->second.buffer;
  if (offset < 0 || static_cast<std::size_t>(offset) > b.size() || b.size() - static_cast<std::size_t>(offset) < n) {
    return PLCTAG_ERR_OUT_OF_BOUNDS;
  }
  std::copy(in, in + n, b.begin() + offset);
  return PLCTAG_STATUS_OK;
}

}  // namespace talvek::plctag
