// One EtherNet/IP session: TCP, RegisterSession and, in connected mode, a class-3 connection.
// Shared by every tag with the same gateway, path, controller family and messaging mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "plctag/codec.h"
#include "plctag/deadline_mutex.h"
#include "plctag/socket.h"

namespace talvek::plctag {

struct SessionConfig {
  std::string host;
  std::uint16_t port = codec::kDefaultPort;
  codec::Bytes route;
  bool connected = true;
  // A class-3 connection with RPI 1 s and multiplier x8 dies after about 8 s of silence; re-open it before then.
  std::chrono::milliseconds idleReopen{6000};
};

class Session {
 public:
  explicit Session(SessionConfig cfg);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes sure the session is up, building it when needed.
  int open(Clock::time_point deadline);
  // One CIP request; reply holds the CIP reply from its service byte on. A transport failure drops the
  // session so that the next call rebuilds it; a request on a session the peer already dropped is rebuilt
  // and sent again once.
  int request(const codec::Bytes& cip, codec::Bytes& reply, Clock::time_point deadline);

  // Negotiated connection size, 0 while no connection is open.
  std::uint32_t connectionSize();

 private:
  int openLocked(Clock::time_point deadline);
  int forwardOpenLocked(Clock::time_point deadline);
  int exchangeLocked(const codec::Bytes& cip, codec::Bytes& reply, Clock::time_point deadline, bool& retry);
  int rrDataLocked(const codec::Bytes& cip, codec::Bytes& reply, Clock::time_point deadline, bool& retry);
  int unitDataLocked(const codec::Bytes& cip, codec::Bytes& reply, Clock::time_point deadline, bool& retry);
  int readFrameLocked(std::uint16_t command, codec::EncapHeader& header, codec::Bytes& body,
                      Clock::time_point deadline);
  void closeConnectionLocked(Clock::time_point deadline);
  void dropLocked();
  codec::Context nextContext();

  const SessionConfig cfg_;
  const codec::Bytes connPath_;
  DeadlineMutex mu_;
  Socket sock_;
  std::uint32_t handle_ = 0;
  bool connOpen_ = false;
  bool largeRejected_ = false;
  std::uint32_t otoId_ = 0;
  std::uint32_t toId_ = 0;
  std::uint16_t serial_ = 0;
  std::uint16_t seq_ = 0;
  std::uint32_t connSize_ = 0;
  std::uint64_t contextCounter_ = 0;
  Clock::time_point lastUse_{};
  std::mt19937 rng_;
};

}  // namespace talvek::plctag
