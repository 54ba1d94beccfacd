// A small EtherNet/IP target on 127.0.0.1 for the client's tests and benchmark. It decodes requests with its
// own byte offsets (never the client's codec), so a mistake on one side cannot hide a matching one on the other.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plctag_test {

using Bytes = std::vector<std::uint8_t>;

// Little-endian, as the protocol sends its numbers: F4 01 reads as 0x01F4. There is no bounds
// check, so o + 1 must lie inside b.
inline std::uint16_t rd16(const Bytes& b, std::size_t o) { return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8)); }
inline std::uint32_t rd32(const Bytes& b, std::size_t o) {
  return static_cast<std::uint32_t>(rd16(b, o)) | (static_cast<std::uint32_t>(rd16(b, o + 2)) << 16);
}
inline void wr16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void wr32(Bytes& b, std::uint32_t v) {
  wr16(b, static_cast<std::uint16_t>(v));
  wr16(b, static_cast<std::uint16_t>(v >> 16));
}
// Takes a by value and returns it extended, so the caller's vector stays as it was.
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the peer does with the next application request.
enum class Fault {
  None,
  Hang,          // never answers
  Close,         // closes the TCP connection instead of answering
  Garbage,       // answers with bytes that are no frame
  ShortFrame,    // a header that promises more body than it sends, then closes
  WrongCommand,  // a well-formed frame of another command
  BadSession,    // encapsulation status 0x64 (invalid session handle)
  BadCpf,        // a frame whose CPF item runs past the body
  StaleFirst,    // connected: an answer with the previous sequence number before the real one
};

// One thread accepts, and each connection gets a thread running serve(). mu_ guards the open
// sockets, the threads, the records and the planned fault; the counters and switches are atomic.
// The handler runs without mu_ and may be called by several connections at once, so it must lock
// its own state.
class EipPeer {
 public:
  // Answers one application CIP request (service byte on) with a CIP reply.
  using Handler = std::function<Bytes(const Bytes& request)>;

  // Port 0 lets the system pick a free port, which port() and gateway() then report. Throws if the
  // peer cannot listen.
  explicit EipPeer(Handler handler, std::uint16_t port = 0) : handler_(std::move(handler)) { start(port); }
  ~EipPeer() { stop(); }

  std::uint16_t port() const { return port_; }
  std::string gateway() const { return "127.0.0.1:" + std::to_string(port_); }

  void start(std::uint16_t port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets restart() bind the same port again while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
      throw std::runtime_error("peer cannot listen");
    }
    // Asks the socket for its real port, which is the only way to learn it when 0 was passed.
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Must be reset before the thread starts, or after a stop() the accept loop would end at once.
    stopping_ = false;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Closes the listener and every connection, like a target that powers off.
  void stop() {
    // Makes a second call harmless, for instance when the destructor runs after an explicit
    // stop().
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    // The accept thread has to end first. From then on no new connection or worker can appear
    // behind the swap below.
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Shutting the socket down wakes a worker that waits in recv; closing the descriptor is left
      // to serve().
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    // Joined without the lock, because serve() takes mu_ on its way out and would otherwise wait
    // forever.
    for (auto& t : workers) t.join();
  }

  // Comes back on the same port, so a client handle made earlier can reconnect. Counters and
  // records survive.
  void restart() {
    stop();
    start(port_);
  }

  // Applies to the next `times` application requests on whichever connection they arrive; opens
  // and closes do not use it up. A new call replaces what is left of the old one.
  void fault(Fault f, int times = 1) {
    std::lock_guard<std::mutex> lk(mu_);
    fault_ = f;
    faultTimes_ = times;
  }

  // While set, a large Forward Open is answered with status 08 (service not supported), which
  // should drive the client to the small form.
  std::atomic<bool> rejectLargeOpen{false};
  std::atomic<int> replyDelayMs{0};

  // Records.
  std::atomic<int> connections{0};
  std::atomic<int> registers{0};
  std::atomic<int> unregisters{0};
  std::atomic<int> largeOpens{0};
  std::atomic<int> smallOpens{0};
  std::atomic<int> closes{0};
  // Whole frames with their headers, in order of arrival and including those answered with a
  // fault. requests() has only the CIP bytes that reached the handler, so the two can differ in
  // number.
  std::vector<Bytes> frames() {
    std::lock_guard<std::mutex> lk(mu_);
    return frames_;
  }
  std::vector<Bytes> requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  // Waits until `count` frames have arrived in all; the limit only ends a broken run.
  bool waitForFrames(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lk(mu_);
    return framesChanged_.wait_for(lk, limit, [&] { return frames_.size() >= count; });
  }
  // Empties the two lists only; the atomic counters keep running, and waitForFrames() counts from
  // zero again.
  void clearRecords() {
    std::lock_guard<std::mutex> lk(mu_);
    frames_.clear();
    requests_.clear();
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // Waits at most 20 ms at a time, so stop() is noticed without a connection having to come
      // in.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections;
      // Socket and worker are added under one lock, so stop() sees both or neither.
      std::lock_guard<std::mutex> lk(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads exactly n bytes, however TCP splits them. False means the other side closed, an error
  // occurred or the peer is stopping.
  bool readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 20) <= 0) {
        if (stopping_) return false;
        continue;
      }
      ssize_t rc = ::recv(fd, p, n, 0);
      if (rc <= 0) return false;
      p += rc;
      n -= static_cast<std::size_t>(rc);
    }
    return true;
  }

  static void sendAll(int fd, const Bytes& b) {
    std::size_t off = 0;
    while (off < b.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error result; the default signal
      // would end the test program. The error itself is dropped, and the next read in serve()
      // finds the connection closed.
      ssize_t rc = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      if (rc <= 0) return;
      off += static_cast<std::size_t>(rc);
    }
  }

  // request must hold the request's header, as bytes 12 to 19 are copied from it so the client can
  // match the reply. The length field comes from the body, so a fault with a false length patches
  // it afterwards.
  static Bytes frame(std::uint16_t command, std::uint32_t session, const Bytes& request, const Bytes& body,
                     std::uint32_t status = 0) {
    Bytes out;
    wr16(out, command);
    wr16(out, static_cast<std::uint16_t>(body.size()));
    wr32(out, session);
    wr32(out, status);
    out.insert(out.end(), request.begin() + 12, request.begin() + 20);  // sender context echoed
    wr32(out, 0);
    return cat(out, body);
  }

  // CPF items of a request body: type -> data.
  static bool items(const Bytes& body, std::map<std::uint16_t, Bytes>& out) {
    // The first 8 bytes are interface handle, timeout and item count. Each item then has a 4-byte
    // header of type and length.
    if (body.size() < 8) return false;
    std::size_t off = 8;
    for (int i = 0; i < rd16(body, 6); ++i) {
      if (off + 4 > body.size()) return false;
      std::uint16_t type = rd16(body, off), len = rd16(body, off + 2);
      // An item that claims more bytes than are left makes the whole body invalid, and serve()
      // then ends the connection.
      if (off + 4 + len > body.size()) return false;
      out[type] = Bytes(body.begin() + static_cast<long>(off + 4), body.begin() + static_cast<long>(off + 4 + len));
      off += 4 + len;
    }
    return true;
  }

  // Uses up one planned fault per call and returns None once the count is spent, whatever fault_
  // still holds.
  Fault takeFault() {
    std::lock_guard<std::mutex> lk(mu_);
    if (faultTimes_ <= 0) return Fault::None;
    --faultTimes_;
    return fault_;
  }

  // Sends the faulty answer; false when the connection must end.
  bool applyFault(int fd, Fault f, std::uint16_t command, std::uint32_t session, const Bytes& req) {
    switch (f) {
      case Fault::Hang:
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      case Fault::Close: return false;
      case Fault::Garbage: sendAll(fd, Bytes(40, 0xA5)); return true;
      case Fault::ShortFrame: {
        Bytes f2 = frame(command, session, req, Bytes(10, 0));
        // Overwrites the low byte of the length, so the header promises 100 bytes while 10 follow
        // before the connection closes.
        f2[2] = 100;
        sendAll(fd, f2);
        return false;
      }
      case Fault::WrongCommand: sendAll(fd, frame(0x0004, session, req, {})); return true;
      case Fault::BadSession: sendAll(fd, frame(command, session, req, {}, 0x64)); return true;
      case Fault::BadCpf: {
        // The last item claims 0x40 = 64 bytes but only one follows. The outer length is right, so
        // the mistake shows only when the items are parsed.
        Bytes body{0, 0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0, 0x40, 0, 0xCE};
        sendAll(fd, frame(command, session, req, body));
        return true;
      }
      case Fault::StaleFirst:
      case Fault::None: break;
    }
    return true;
  }

  Bytes application(const Bytes& cip) {
    {
      // The lock covers the record alone. Delay and handler run outside it, so a slow answer does
      // not block other connections or a test reading the records.
      std::lock_guard<std::mutex> lk(mu_);
      requests_.push_back(cip);
    }
    if (int ms = replyDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return handler_(cip);
  }

  void serve(int fd) {
    const std::uint32_t session = 0x1000 + static_cast<std::uint32_t>(connections.load());
    // Both ids belong to this TCP connection and stay 0 until a Forward Open succeeds.
    std::uint32_t otoId = 0, toId = 0;
    while (!stopping_) {
      Bytes req(24);
      if (!readAll(fd, req.data(), 24)) break;
      std::uint16_t command = rd16(req, 0), length = rd16(req, 2);
      Bytes body(length);
      if (length && !readAll(fd, body.data(), length)) break;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Recorded before any check or answer, so refused and faulted frames count too and a
        // waiting test wakes up even if no reply is sent.
        frames_.push_back(cat(req, body));
      }
      framesChanged_.notify_all();
      if (command == 0x65) {
        ++registers;
        // The client's body is echoed, and the header carries the session number that later
        // requests must present.
        sendAll(fd, frame(0x65, session, req, body));
        continue;
      }
      // The protocol has no answer to this command; the peer just closes the connection.
      if (command == 0x66) {
        ++unregisters;
        break;
      }
      // A foreign session gets status 0x64 (invalid session handle), and the connection stays open
      // so the client can register again.
      if (rd32(req, 4) != session) {
        sendAll(fd, frame(command, rd32(req, 4), req, {}, 0x64));
        continue;
      }
      std::map<std::uint16_t, Bytes> it;
      if (!items(body, it)) break;
      if (command == 0x6F && it.count(0xB2)) {
        const Bytes& cip = it[0xB2];
        Bytes reply;
        // True for a path of two words to class 6, the Connection Manager. The path is needed to
        // tell services apart: 0x52 is Unconnected Send there but Read Tag Fragmented when sent to
        // a symbol.
        bool toCm = cip.size() >= 6 && cip[1] == 2 && cip[2] == 0x20 && cip[3] == 0x06;
        if (toCm && (cip[0] == 0x5B || cip[0] == 0x54)) {
          bool large = cip[0] == 0x5B;
          (large ? largeOpens : smallOpens)++;
          if (large && rejectLargeOpen) {
            reply = {0xDB, 0x00, 0x08, 0x00};
          } else {
            // The originator's id lies behind 6 bytes of service and path, 2 of timing and 4 of
            // the other id, hence offset 12.
            toId = rd32(cip, 12);
            // The target's own id. The counter was raised just above, so the first open gives
            // 0xC0DE0001 and a reopened connection gets a different number.
            otoId = 0xC0DE0000u + static_cast<std::uint32_t>(largeOpens + smallOpens);
            reply = {static_cast<std::uint8_t>(cip[0] | 0x80), 0, 0, 0};
            wr32(reply, otoId);
            wr32(reply, toId);
            reply.insert(reply.end(), cip.begin() + 16, cip.begin() + 24);  // serial, vendor, originator serial
            wr32(reply, 1000000);
            wr32(reply, 1000000);
            wr16(reply, 0);
          }
        } else if (toCm && cip[0] == 0x4E) {
          ++closes;
          reply = {0xCE, 0, 0, 0};
          reply.insert(reply.end(), cip.begin() + 8, cip.begin() + 16);
          wr16(reply, 0);
        } else {
          // Taken only here and in the connected branch, so faults hit application requests and
          // not the opens and closes around them.
          Fault f = takeFault();
          if (f != Fault::None) {
            if (!applyFault(fd, f, command, session, req)) break;
            continue;
          }
          Bytes inner = cip;
          // Unwraps an Unconnected Send: the embedded length is at byte 8 and the request starts
          // at 10. Padding and route behind it are ignored, so the handler sees the same bytes as
          // for a direct request.
          if (toCm && cip[0] == 0x52) inner = Bytes(cip.begin() + 10, cip.begin() + 10 + rd16(cip, 8));
          reply = application(inner);
        }
        Bytes out{0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0xB2, 0};
        wr16(out, static_cast<std::uint16_t>(reply.size()));
        sendAll(fd, frame(0x6F, session, req, cat(out, reply)));
      } else if (command == 0x70 && it.count(0xA1) && it.count(0xB1) && it[0xB1].size() >= 2) {
        if (rd32(it[0xA1], 0) != otoId) {
          // Unknown connection: a target just drops it.
          continue;
        }
        Fault f = takeFault();
        if (f != Fault::None && f != Fault::StaleFirst) {
          if (!applyFault(fd, f, command, session, req)) break;
          continue;
        }
        const Bytes& data = it[0xB1];
        // Drops the 2-byte sequence number, so the handler gets the same form of request as in the
        // unconnected case.
        Bytes reply = application(Bytes(data.begin() + 2, data.end()));
        if (f == Fault::StaleFirst) {
          Bytes stale{0, 0, 0, 0, 0, 0, 2, 0, 0xA1, 0, 4, 0};
          wr32(stale, toId);
          wr16(stale, 0xB1);
          wr16(stale, 6);
          // One less than the request's number: for 2 it sends 1, and 0 wraps to 0xFFFF. The stale
          // reply carries error status 08, so a client that accepts it fails visibly.
          wr16(stale, static_cast<std::uint16_t>(rd16(data, 0) - 1));
          stale.insert(stale.end(), {0xD2, 0x00, 0x08, 0x00});
          sendAll(fd, frame(0x70, session, req, stale));
        }
        Bytes out{0, 0, 0, 0, 0, 0, 2, 0, 0xA1, 0, 4, 0};
        // Replies go out under the id the originator chose, not the one the request was addressed
        // to.
        wr32(out, toId);
        wr16(out, 0xB1);
        wr16(out, static_cast<std::uint16_t>(reply.size() + 2));
        // The request's sequence number is echoed byte for byte; by it the client knows the reply
        // from a stale one.
        out.push_back(data[0]);
        out.push_back(data[1]);
        sendAll(fd, frame(0x70, session, req, cat(out, reply)));
      } else {
        break;
      }
    }
    ::close(fd);
    std::lock_guard<std::mutex> lk(mu_);
    for (auto i = open_.begin(); i != open_.end(); ++i) {
      if (*i == fd) {
        open_.erase(i);
        break;
      }
    }
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable framesChanged_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<Bytes> frames_;
  std::vector<Bytes> requests_;
  Fault fault_ = Fault::None;
  int faultTimes_ = 0;
};

// A Logix controller's symbols: Read Tag Fragmented, Write Tag and the paged symbol listing.
struct LogixModel {
  struct Symbol {
    std::uint32_t instance;
    std::string name;
    std::uint16_t type;  // type word as listed
    // Two bytes for an atomic type, four for a structure. The length is also used to tell the two
    // apart in the listing and to find the data of a write.
    Bytes typeField;     // as sent in read replies
    Bytes value;
  };
  std::vector<Symbol> symbols;
  // A value of 1000 bytes would need three reads of 400, 400 and 200 bytes, the first two with
  // status 6.
  std::size_t fragment = 400;  // bytes of value per read reply
  std::size_t page = 100;      // entries per listing reply
  // Held for a whole request, as the peer may call the model from several threads. add() does not
  // take it, so add the symbols before requests come in.
  std::mutex mu;

  // Add symbols in rising order of instance: the listing sends them as stored, and a client goes
  // on from the last id it saw. Bit 0x8000 marks a structure, so 0x8FCE gets the type field A0 02
  // CE 0F. For atomic types only the low byte counts: 0x20C4 gives C4 00.
  void add(std::uint32_t instance, std::string name, std::uint16_t type, Bytes value) {
    Bytes field;
    if (type & 0x8000) {
      field = {0xA0, 0x02};
      wr16(field, static_cast<std::uint16_t>(type & 0x0FFF));
    } else {
      wr16(field, static_cast<std::uint16_t>(type & 0x00FF));
    }
    symbols.push_back({instance, std::move(name), type, std::move(field), std::move(value)});
  }

  Bytes operator()(const Bytes& req) {
    std::lock_guard<std::mutex> lk(mu);
    std::uint8_t service = req[0];
    // Service and length byte, then the path in 16-bit words: a length of 4 puts the end at byte
    // 10.
    std::size_t pathEnd = 2 + 2 * static_cast<std::size_t>(req[1]);
    if (service == 0x55) {
      // The start instance has 16 bits after a 0x25 segment and 32 bits otherwise; both begin at
      // byte 6.
      std::uint32_t start = req[4] == 0x25 ? rd16(req, 6) : rd32(req, 6);
      Bytes data;
      std::size_t n = 0;
      bool more = false;
      for (const auto& s : symbols) {
        if (s.instance < start) continue;
        // Tested only when a further symbol qualifies, so a last page that is exactly full still
        // reports status 0 and the client does not ask for an empty one.
        if (n == page) {
          more = true;
          break;
        }
        wr32(data, s.instance);
        wr16(data, s.type);
        wr16(data, static_cast<std::uint16_t>(s.typeField.size() == 4 ? 8 : s.value.size()));
        for (int i = 0; i < 3; ++i) wr32(data, 0);
        wr16(data, static_cast<std::uint16_t>(s.name.size()));
        data.insert(data.end(), s.name.begin(), s.name.end());
        ++n;
      }
      return cat({0xD5, 0, static_cast<std::uint8_t>(more ? 6 : 0), 0}, data);
    }
    // Symbolic name, optional element index.
    std::string name(req.begin() + 4, req.begin() + 4 + req[3]);
    // Skips the pad byte behind a name of odd length. "Speed" ends at byte 9, so the next segment
    // starts at 10.
    std::size_t at = 4 + req[3] + (req[3] % 2);
    std::size_t element = 0;
    if (at < pathEnd && req[at] == 0x28) element = req[at + 1];
    const Symbol* sym = nullptr;
    for (auto& s : symbols) {
      if (s.name == name) sym = &s;
    }
    std::uint8_t reply = static_cast<std::uint8_t>(service | 0x80);
    if (!sym) return {reply, 0, 0x04, 0x01, 0x00, 0x00};
    if (service == 0x52) {
      // The offset follows the path and the 2-byte element count.
      std::uint32_t offset = rd32(req, pathEnd + 2);
      // Bits 0x6000 mark an array, whose elements are taken as 4 bytes each. Other symbols are
      // read as one element of their full size.
      std::size_t elemSize = sym->type & 0x6000 ? 4 : sym->value.size();
      Bytes value(sym->value.begin() + static_cast<long>(element * elemSize),
                  sym->value.begin() + static_cast<long>(element * elemSize + elemSize));
      // An offset equal to the size is accepted and gives an empty last fragment; only one beyond
      // it is an error.
      if (offset > value.size()) return {reply, 0, 0x05, 0};
      std::size_t n = std::min(fragment, value.size() - offset);
      bool more = offset + n < value.size();
      Bytes out{reply, 0, static_cast<std::uint8_t>(more ? 6 : 0), 0};
      out = cat(out, sym->typeField);
      out.insert(out.end(), value.begin() + offset, value.begin() + static_cast<long>(offset + n));
      return out;
    }
    if (service == 0x4D) {
      // The new value starts after the path, the type field and the 2-byte element count. For a
      // one-letter atomic tag that is 6 + 2 + 2 = 10.
      std::size_t data = pathEnd + sym->typeField.size() + 2;
      for (auto& s : symbols) {
        if (s.name == name) s.value.assign(req.begin() + static_cast<long>(data), req.end());
      }
      return {reply, 0, 0, 0};
    }
    return {reply, 0, 0x08, 0};
  }
};

}  // namespace plctag_test
