// A scripted, in-process backend for unit tests of the drive and controller code: per tag name it plays
// back create results, read/write statuses, PENDING/BUSY sequences, reply bytes and delays, and records
// what the code under test did. Install it with setBackend().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "plctag/backend.h"

namespace talvek::plctag {

class FakeBackend : public Backend {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // One read or write.
  struct Step {
    int status = 0;                // what read/write returns
    std::vector<int> statusAfter;  // what plc_tag_status returns next, one per call; then `status`
    bool setBuffer = false;        // replace the buffer with `buffer` (a reply)
    Bytes buffer;
    std::chrono::milliseconds delay{0};
  };
  struct Script {
    int createStatus = 0;    // negative: create fails with it
    std::deque<Step> steps;  // consumed by read and write in order; none left: status 0, buffer kept
    int setSizeStatus = 0;   // negative: set_size fails with it
    int getSizeStatus = 0;   // negative: get_size fails with it
    int setBytesStatus = 0;  // non-zero: setters fail with it
  };
  // Scripts are chosen by the tag's name attribute ("@raw", "@tags", a tag name); names without one
  // behave as an empty script.
  void script(const std::string& name, Script s);
  void addStep(const std::string& name, Step step);

  struct Call {
    std::string op;     // "create", "destroy", "read", "write"
    std::string name;   // tag name attribute
    std::string attrs;  // create only
    int timeout = 0;
    Bytes buffer;  // buffer at a write
  };
  std::vector<Call> calls() const;
  std::size_t liveTags() const;

  std::int32_t create(const char* attrs, int timeout) override;
  int destroy(std::int32_t h) override;
  int read(std::int32_t h, int timeout) override;
  int write(std::int32_t h, int timeout) override;
  int status(std::int32_t h) override;
  int getSize(std::int32_t h) override;
  int setSize(std::int32_t h, int size) override;
  int getBytes(std::int32_t h, int offset, std::uint8_t* out, std::size_t n) override;
  int setBytes(std::int32_t h, int offset, const std::uint8_t* in, std::size_t n) override;

 private:
  struct Tag {
    std::string name;
    Bytes buffer;
    int status = 0;
    std::deque<int> statusAfter;
  };
  int play(std::int32_t h, const char* op, int timeout);

  mutable std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::int32_t, Tag> tags_;
  std::vector<Call> calls_;
  std::int32_t next_ = 1;
};

}  // namespace talvek::plctag
