/*
 * Carries CIP requests to one device over a TCP socket, registering an EtherNet/IP session and, if
 * configured, opening a connection on top of it. request() is the main path: it opens or refreshes
 * what is needed, exchanges one message, and on failure drops everything, retrying once in the few
 * cases where that makes sense. Methods ending in Locked, and nextContext, expect the caller to
 * hold mu_. The socket, session handle and connection state belong together and are reset together
 * by dropLocked.
 */
#include "plctag/session.h"

#include "plctag/libplctag.h"

namespace talvek::plctag {

using codec::Bytes;

namespace {
// One budget for the whole farewell in the destructor, so a silent device delays it by about half
// a second at most once the lock is held.
constexpr std::chrono::milliseconds kGoodbyeTime{500};
// Largest CIP message that still fits one encapsulation frame with its CPF items.
constexpr std::size_t kMaxUnconnected = 65535 - 64;
}  // namespace

// Does no network work; open() or the first request() connects. The path is built from cfg_, since
// cfg has been moved from by then.
Session::Session(SessionConfig cfg)
    : cfg_(std::move(cfg)), connPath_(codec::connectionPath(cfg_.route)), rng_(std::random_device{}()) {}

// Closes in reverse order of opening: the connection first, then the session, then the socket.
// closeConnectionLocked may itself drop the socket, hence the second isOpen check.
Session::~Session() {
  std::lock_guard<DeadlineMutex> lk(mu_);
  if (!sock_.isOpen()) return;
  auto deadline = Clock::now() + kGoodbyeTime;
  closeConnectionLocked(deadline);
  if (sock_.isOpen()) {
    Bytes frame = codec::unregisterSessionFrame(handle_, nextContext());
    sock_.sendAll(frame.data(), frame.size(), deadline);
  }
  dropLocked();
}

// Returns 0 while no connection is open, which includes sessions configured as unconnected.
std::uint32_t Session::connectionSize() {
  std::lock_guard<DeadlineMutex> lk(mu_);
  return connOpen_ ? connSize_ : 0;
}

codec::Context Session::nextContext() {
  codec::Context ctx{};
  // Incremented before use, so the first context is 1 and differs from the zero one used for
  // registration. The bytes are little-endian: 258 becomes 2, 1, 0 and so on.
  std::uint64_t v = ++contextCounter_;
  for (std::size_t i = 0; i < ctx.size(); ++i) ctx[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return ctx;
}

// Drops the local state without telling the peer. Used after errors, when the stream can no longer
// be relied on to start at a frame boundary.
void Session::dropLocked() {
  sock_.close();
  handle_ = 0;
  connOpen_ = false;
  connSize_ = 0;
}

// Connects ahead of the first request. Does nothing if the socket is already open and not stale.
int Session::open(Clock::time_point deadline) {
  std::unique_lock<DeadlineMutex> lk(mu_, std::defer_lock);
  if (!lk.try_lock_until(deadline)) return PLCTAG_ERR_TIMEOUT;
  if (sock_.isOpen() && !sock_.stale()) return PLCTAG_STATUS_OK;
  dropLocked();
  int rc = openLocked(deadline);
  if (rc != PLCTAG_STATUS_OK) dropLocked();
  return rc;
}

// Reads exactly one frame, header and then body, so the next read starts at a frame boundary.
// After an error the stream may be partway through a frame.
int Session::readFrameLocked(std::uint16_t command, codec::EncapHeader& header, Bytes& body,
                             Clock::time_point deadline) {
  std::uint8_t raw[codec::kHeaderSize];
  int rc = sock_.recvAll(raw, sizeof raw, deadline);
  if (rc != PLCTAG_STATUS_OK) return rc;
  codec::decodeHeader(raw, sizeof raw, header);
  // Judge the header before waiting for a body whose length may be garbage too.
  if (header.command != command) return PLCTAG_ERR_BAD_DATA;
  body.resize(header.length);
  if (header.length == 0) return PLCTAG_STATUS_OK;
  return sock_.recvAll(body.data(), body.size(), deadline);
}

// Connects, registers the session and opens the connection if configured. On failure it leaves
// partial state behind, which the caller must clear with dropLocked.
int Session::openLocked(Clock::time_point deadline) {
  int rc = sock_.connect(cfg_.host, cfg_.port, deadline);
  if (rc != PLCTAG_STATUS_OK) return rc;
  // A zero sender context, as other clients send it: some servers refuse any other.
  Bytes frame = codec::registerSessionFrame(codec::Context{});
  rc = sock_.sendAll(frame.data(), frame.size(), deadline);
  if (rc != PLCTAG_STATUS_OK) return rc;
  codec::EncapHeader header;
  Bytes body;
  rc = readFrameLocked(codec::kRegisterSession, header, body, deadline);
  if (rc != PLCTAG_STATUS_OK) return rc;
  if (header.status != 0) return PLCTAG_ERR_REMOTE_ERR;
  // Must be set before the forward open, whose frame carries this handle.
  handle_ = header.session;
  if (cfg_.connected) {
    rc = forwardOpenLocked(deadline);
    if (rc != PLCTAG_STATUS_OK) return rc;
  }
  lastUse_ = Clock::now();
  return PLCTAG_STATUS_OK;
}

// Tries the large connection size first and falls back to the small one only if the device does
// not support the large form; any other failure ends the attempt. The refusal is remembered, so
// later opens of this session go straight to the small size.
int Session::forwardOpenLocked(Clock::time_point deadline) {
  codec::ForwardOpenRequest req;
  req.toId = static_cast<std::uint32_t>(rng_());
  req.serial = static_cast<std::uint16_t>(rng_());
  req.connPath = connPath_;
  for (bool large : {true, false}) {
    if (large && largeRejected_) continue;
    req.size = large ? codec::kLargeConnectionSize : codec::kSmallConnectionSize;
    Bytes reply;
    bool retry = false;
    int rc = rrDataLocked(codec::forwardOpen(req, large), reply, deadline, retry);
    if (rc != PLCTAG_STATUS_OK) return rc;
    codec::CipReply cip;
    rc = codec::decodeCipReply(reply.data(), reply.size(), cip);
    if (rc != PLCTAG_STATUS_OK) return rc;
    if (large && codec::largeOpenUnsupported(cip)) {
      largeRejected_ = true;
      continue;
    }
    codec::ForwardOpenReply fo;
    rc = codec::decodeForwardOpenReply(cip, fo);
    if (rc != PLCTAG_STATUS_OK) return rc;
    // Connection state is stored only after the reply has been decoded, so a failed open never
    // looks open. seq_ restarts at 0, which makes the first request number 1.
    otoId_ = fo.otoId;
    toId_ = req.toId;
    serial_ = req.serial;
    seq_ = 0;
    connSize_ = req.size;
    connOpen_ = true;
    return PLCTAG_STATUS_OK;
  }
  return PLCTAG_ERR_REMOTE_ERR;
}

void Session::closeConnectionLocked(Clock::time_point deadline) {
  if (!connOpen_) return;
  // Cleared before the exchange, so the connection counts as closed whatever happens next.
  connOpen_ = false;
  Bytes reply;
  bool retry = false;
  // The peer's answer changes nothing: the connection is gone for us either way.
  if (rrDataLocked(codec::forwardClose(serial_, connPath_), reply, deadline, retry) != PLCTAG_STATUS_OK) dropLocked();
}

// One unconnected exchange. retry is written only in the two cases where a new session may help, a
// lost connection on sending and an invalid session handle, so the caller must set it to false
// first.
int Session::rrDataLocked(const Bytes& cip, Bytes& reply, Clock::time_point deadline, bool& retry) {
  Bytes frame = codec::sendRRDataFrame(handle_, nextContext(), cip);
  int rc = sock_.sendAll(frame.data(), frame.size(), deadline);
  if (rc != PLCTAG_STATUS_OK) {
    retry = rc == PLCTAG_ERR_BAD_CONNECTION;
    return rc;
  }
  codec::EncapHeader header;
  Bytes body;
  rc = readFrameLocked(codec::kSendRRData, header, body, deadline);
  if (rc != PLCTAG_STATUS_OK) return rc;
  if (header.status != 0) {
    retry = header.status == codec::kEncapInvalidSession;
    return PLCTAG_ERR_REMOTE_ERR;
  }
  return codec::decodeRRDataBody(body.data(), body.size(), reply);
}

// One exchange over the open connection. Replies are matched by connection id and sequence number;
// the number is 16 bits wide and wraps from 65535 to 0.
int Session::unitDataLocked(const Bytes& cip, Bytes& reply, Clock::time_point deadline, bool& retry) {
  std::uint16_t seq = ++seq_;
  Bytes frame = codec::sendUnitDataFrame(handle_, nextContext(), otoId_, seq, cip);
  int rc = sock_.sendAll(frame.data(), frame.size(), deadline);
  if (rc != PLCTAG_STATUS_OK) {
    retry = rc == PLCTAG_ERR_BAD_CONNECTION;
    return rc;
  }
  while (true) {
    codec::EncapHeader header;
    Bytes body;
    rc = readFrameLocked(codec::kSendUnitData, header, body, deadline);
    if (rc != PLCTAG_STATUS_OK) return rc;
    if (header.status != 0) {
      retry = header.status == codec::kEncapInvalidSession;
      return PLCTAG_ERR_REMOTE_ERR;
    }
    std::uint32_t connId = 0;
    std::uint16_t replySeq = 0;
    rc = codec::decodeUnitDataBody(body.data(), body.size(), connId, replySeq, reply);
    if (rc != PLCTAG_STATUS_OK) return rc;
    // Frames must carry the id we chose in the forward open; anything else is an error, not a late
    // answer.
    if (connId != toId_) return PLCTAG_ERR_BAD_DATA;
    // A late answer to an earlier request: skip it.
    if (replySeq != seq) continue;
    return PLCTAG_STATUS_OK;
  }
}

// Picks the transport: connected, direct unconnected when there is no route, or wrapped in an
// unconnected send that carries the route.
int Session::exchangeLocked(const Bytes& cip, Bytes& reply, Clock::time_point deadline, bool& retry) {
  if (!cfg_.connected) {
    if (cfg_.route.empty()) return rrDataLocked(cip, reply, deadline, retry);
    return rrDataLocked(codec::unconnectedSend(cip, cfg_.route), reply, deadline, retry);
  }
  int rc = unitDataLocked(cip, reply, deadline, retry);
  if (rc != PLCTAG_STATUS_OK) return rc;
  codec::CipReply decoded;
  // The transport can succeed while the reply says the connection is gone. That becomes an error
  // with retry set, so request() opens a new one.
  if (codec::decodeCipReply(reply.data(), reply.size(), decoded) == PLCTAG_STATUS_OK &&
      codec::connectionDead(decoded)) {
    retry = true;
    return PLCTAG_ERR_BAD_CONNECTION;
  }
  return PLCTAG_STATUS_OK;
}

// Sends one CIP request and waits for its reply; callers sharing the session take turns. At most
// two attempts are made, both within the one deadline.
int Session::request(const Bytes& cip, Bytes& reply, Clock::time_point deadline) {
  std::unique_lock<DeadlineMutex> lk(mu_, std::defer_lock);
  if (!lk.try_lock_until(deadline)) return PLCTAG_ERR_TIMEOUT;
  for (int attempt = 0;; ++attempt) {
    // True when this pass opened the session or connection itself. A failure then cannot be blamed
    // on old state, so it is not retried.
    bool fresh = false;
    if (sock_.isOpen() && sock_.stale()) dropLocked();
    if (!sock_.isOpen()) {
      int rc = openLocked(deadline);
      if (rc != PLCTAG_STATUS_OK) {
        dropLocked();
        return rc;
      }
      fresh = true;
    } else if (cfg_.connected && Clock::now() - lastUse_ > cfg_.idleReopen) {
      // After a long idle time only the connection is renewed and the registered session is kept.
      // If the close fails it drops the socket, and a full open is needed instead.
      closeConnectionLocked(deadline);
      int rc = sock_.isOpen() ? forwardOpenLocked(deadline) : openLocked(deadline);
      if (rc != PLCTAG_STATUS_OK) {
        dropLocked();
        return rc;
      }
      fresh = true;
    }
    // The 2 is room for the 16-bit sequence number: with a connection size of 500, a request of
    // 498 bytes fits and one of 499 does not. Nothing has been sent yet, so the session stays
    // open.
    if (cfg_.connected ? cip.size() + 2 > connSize_ : cip.size() > kMaxUnconnected) return PLCTAG_ERR_TOO_LARGE;
    bool retry = false;
    int rc = exchangeLocked(cip, reply, deadline, retry);
    if (rc == PLCTAG_STATUS_OK) {
      lastUse_ = Clock::now();
      return rc;
    }
    // Every failed exchange closes the socket, so a late or half-read reply cannot be taken for
    // the answer to the next request.
    dropLocked();
    // A timeout while waiting for the reply does not set retry, as the device may already have
    // carried out a write. The second pass always opens anew, so it is fresh and ends the loop.
    if (!(retry && !fresh && attempt == 0 && Clock::now() < deadline)) return rc;
  }
}

}  // namespace talvek::plctag
