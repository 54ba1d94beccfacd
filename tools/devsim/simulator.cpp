/*
 * Simulates an EtherNet/IP device, either a drive or a Logix controller, on TCP and UDP sockets.
 * One server thread polls the sockets, cuts TCP input into frames and passes them to the frame
 * handler, which records the request, looks for an injected fault, runs the CIP request against
 * the device model and returns an outcome of reply bytes, delay and close flag. The thread then
 * queues, delays or drops that outcome. Public calls share the protocol state and models with the
 * thread under one mutex, while the list of TCP connections stays local to the thread. Stopping
 * joins the thread before its descriptors are closed.
 */
#include "devsim/simulator.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "devsim/models.hpp"
#include "devsim/wire.hpp"

namespace talvek::devsim {

using namespace wire;
using Clock = std::chrono::steady_clock;

namespace {

// CIP general statuses used here.
constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kConnFailure = 0x01;
// Sent for paths that do not decode, and by readTag for a tag name that is not in the table.
constexpr std::uint8_t kPathSegment = 0x04;
constexpr std::uint8_t kPathUnknown = 0x05;
// Not a failure: the reply holds a first part, and the client asks again from a later offset or
// instance.
constexpr std::uint8_t kPartial = 0x06;
constexpr std::uint8_t kServiceNotSupported = 0x08;
constexpr std::uint8_t kNotSettable = 0x0E;
constexpr std::uint8_t kNotEnoughData = 0x13;
constexpr std::uint8_t kAttrNotSupported = 0x14;
constexpr std::uint8_t kTooMuchData = 0x15;
constexpr std::uint8_t kInvalidParameter = 0x20;

// When this many requests are stored, record() drops the older half.
constexpr std::size_t kMaxRecorded = 100000;

// Largest unconnected reply a Logix answers with.
constexpr std::size_t kUnconnectedReply = 504;

// Builds a reply without data; ext holds the extended status words, if there are any.
Bytes errorReply(std::uint8_t service, std::uint8_t status, std::vector<std::uint16_t> ext = {}) {
    return encodeCipReply(service, status, ext, {});
}

// A path that does not decode counts as "no", so the request goes on to the device's own handler,
// which reports the path error.
bool isConnectionManager(const Bytes& path) {
    auto lp = decodeLogicalPath(path);
    return lp && lp->classId == 0x06u && lp->instance == 0x01u && !lp->attribute;
}

// Port segments (backplane, slot) then the Message Router.
bool validConnectionPath(const Bytes& path) {
    // Port segments are taken as two bytes, a port number from 1 to 14 and a link byte. The path
    // 01 00 20 02 24 01 skips two bytes and leaves class 2, instance 1.
    std::size_t i = 0;
    while (i < path.size() && path[i] >= 0x01 && path[i] <= 0x0E) i += 2;
    // A lone port byte at the end moves i past the end, for example to 2 in a one-byte path. This
    // must be caught before begin() + i is formed.
    if (i > path.size()) return false;
    auto lp = decodeLogicalPath(Bytes(path.begin() + static_cast<std::ptrdiff_t>(i), path.end()));
    return lp && lp->classId == 0x02u && lp->instance == 0x01u && !lp->attribute;
}

// Returns a bound IPv4 socket that the caller must close, and stores the real port in bound.
// Stream sockets are also set listening. Failures throw std::system_error.
int makeSocket(int type, const std::string& address, std::uint16_t port, std::uint16_t& bound) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "devsim: bad bind address " + address);
    // Non-blocking mode is required: the server loop accepts and receives until the call fails,
    // and would hang on a blocking socket.
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "devsim: socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
        // close() may overwrite errno, so the cause is saved first.
        int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(),
                                "devsim: cannot bind " + address + ":" + std::to_string(port));
    }
    // Port 0 lets the system choose, so the actual port is read back from the socket.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    bound = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

// State of one client link. CIP connections refer to it by id, and ids start at 1, which leaves 0
// free to mean UDP in the delayed queue.
struct Simulator::Session {
    Impl* impl = nullptr;
    std::uint64_t id = 0;
    std::uint32_t handle = 0;  // registered session handle, 0 before RegisterSession
};

// One open CIP connection. Requests arrive under otId, which is chosen here; replies carry toId,
// which the client chose. Serial, vendor and originator serial together identify it for duplicate
// checks and for closing.
struct CipConnection {
    std::uint32_t otId = 0;
    std::uint32_t toId = 0;
    std::uint16_t serial = 0;
    std::uint16_t vendor = 0;
    std::uint32_t originatorSerial = 0;
    std::uint64_t session = 0;
    // Largest connected payload towards the client, including the two-byte sequence count.
    std::size_t toSize = 0;
    std::chrono::milliseconds timeout{0};
    // Time of the last accepted request, from which the timeout runs.
    Clock::time_point last;
};

struct Simulator::Impl {
    explicit Impl(Options o) : opt(std::move(o)) {
        if (opt.identity.productName.empty())
            opt.identity.productName = opt.kind == DeviceKind::Drive ? "PowerFlex 525" : "1769-L32E/B LOGIX5332E";
        // Zero counts as unset here and in the next line, and is replaced by a default for the
        // device kind.
        if (opt.identity.deviceType == 0) opt.identity.deviceType = opt.kind == DeviceKind::Drive ? 0x7B : 0x0E;
        if (opt.identity.productCode == 0) opt.identity.productCode = opt.kind == DeviceKind::Drive ? 0x0090 : 0x0059;
        tags = opt.logix.tags;
        assignInstances(tags);
    }

    // Not changed after construction, which is why options() can return a reference without
    // locking.
    Options opt;
    // Guards the models, the protocol state and the flags shared with the server thread. It is not
    // recursive, so methods marked "mu held" must not call anything that locks it again, such as
    // endSession.
    mutable std::mutex mu;
    // Signalled when a request is recorded, when a refuse mode has taken effect and when the
    // server has stopped.
    mutable std::condition_variable cv;

    // Device models.
    DriveModel drive;
    std::vector<Tag> tags;

    // Protocol state.
    std::uint32_t nextHandle = 0x00010001;
    std::uint32_t nextConnId = 0x10000001;
    std::uint64_t nextSessionId = 1;
    // Goes up on RegisterSession and down in endSession, so an unregistered client still counts
    // until its connection is removed.
    std::size_t registered = 0;
    std::map<std::uint32_t, CipConnection> conns;      // by O->T id
    // Lets the error reply for a dropped connection still carry the id its client expects.
    std::map<std::uint32_t, std::uint32_t> deadConns;  // O->T id -> T->O id of dropped connections

    std::vector<Request> requests;
    struct FaultSlot {
        Fault fault;
        // Matching requests still to be let through before the fault applies.
        int skip;
        // Uses remaining. Zero is spent; a negative number never runs out.
        int left;
    };
    std::vector<FaultSlot> faults;

    // Server state.
    RefuseMode refuse = RefuseMode::None;
    // Raised by each setRefuse call. The server thread copies it to refuseApplied once the mode is
    // in force, which is what the caller waits for.
    std::uint64_t refuseGen = 0;
    std::uint64_t refuseApplied = 0;
    bool isRunning = false;
    bool stopping = false;
    std::thread thread;
    // An eventfd that ends a blocking poll when another thread changes something the loop must
    // notice.
    int wakeFd = -1;
    int listenFd = -1;
    int udpFd = -1;
    int broadcastFd = -1;  // 255.255.255.255 on the UDP port, for a unicast UDP address
    // Kept after a stop, so the next start binds the same port again.
    std::uint16_t tcpPort = 0;
    std::uint16_t udpPort = 0;

    // ---- frame handling (mu held) ----

    std::optional<Fault> matchFault(std::uint16_t command, std::optional<std::uint8_t> service) {
        // The first slot that matches and has no skips left wins, so injection order is priority.
        // Spent slots stay in the list and are passed over.
        for (auto& slot : faults) {
            const Fault& f = slot.fault;
            if (slot.left == 0) continue;
            if (f.command && *f.command != command) continue;
            // A fault with a service filter cannot match a frame that carries no CIP service.
            if (f.service && (!service || *service != *f.service)) continue;
            // With skip 2 and count 1, two matching requests pass, the third is faulted and the
            // slot is spent. While this slot skips, later slots may still match the same request.
            if (slot.skip > 0) {
                --slot.skip;
                continue;
            }
            if (slot.left > 0) --slot.left;
            return f;
        }
        return std::nullopt;
    }

    void record(Request r) {
        // A long-running program keeps the newest requests only.
        if (requests.size() >= kMaxRecorded) requests.erase(requests.begin(), requests.begin() + kMaxRecorded / 2);
        requests.push_back(std::move(r));
        // The caller holds mu until the reply is built, so a woken waiter sees the request after
        // it has been handled.
        cv.notify_all();
    }

    // Builds the ListIdentity body: an item count of 1, then one item. Apart from the socket
    // address, multi-byte fields are little-endian.
    Bytes listIdentityItem() const {
        const Identity& id = opt.identity;
        Bytes item;
        putU16(item, 1);
        // Socket address, big-endian as the standard asks.
        in_addr a{};
        inet_pton(AF_INET, opt.address.c_str(), &a);
        // Address family 2 and the port go high byte first: port 44818 is 0xAF12 and is sent as AF
        // 12.
        item.push_back(0x00);
        item.push_back(0x02);
        item.push_back(static_cast<std::uint8_t>(tcpPort >> 8));
        item.push_back(static_cast<std::uint8_t>(tcpPort));
        // s_addr is already in network order, so its bytes are copied as they lie in memory.
        const auto* ab = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
        item.insert(item.end(), ab, ab + 4);
        item.insert(item.end(), 8, 0);
        putU16(item, id.vendor);
        putU16(item, id.deviceType);
        putU16(item, id.productCode);
        putU8(item, id.revisionMajor);
        putU8(item, id.revisionMinor);
        putU16(item, id.status);
        putU32(item, id.serial);
        // The length field is one byte, so a longer name is cut to fit it.
        std::string name = id.productName.substr(0, 255);
        putU8(item, static_cast<std::uint8_t>(name.size()));
        item.insert(item.end(), name.begin(), name.end());
        putU8(item, id.state);
        // The item's length precedes its content, so the item is built first and wrapped here.
        Bytes data;
        putU16(data, 1);
        putU16(data, kItemIdentity);
        putU16(data, static_cast<std::uint16_t>(item.size()));
        putBytes(data, item);
        return data;
    }

    // What a frame carries, decoded once for both fault matching and execution.
    struct Parsed {
        // Empty for commands that carry no item list and for lists that do not decode.
        std::optional<CommandData> cpf;
        Bytes cip;  // effective CIP request
        bool hasCip = false;
        // Set when cip was taken out of an Unconnected Send.
        bool wrapped = false;
        bool connected = false;
        // Copied into the connected reply so that the client can pair it with its request.
        std::uint16_t sequence = 0;
        std::uint32_t connId = 0;
        std::optional<UnconnectedSend> unconnectedSend;
    };

    // Never reports an error itself: whatever does not fit leaves hasCip false, and handleFrame
    // answers that with an encapsulation status.
    static Parsed parse(const Header& h, const std::uint8_t* data, std::size_t size) {
        Parsed p;
        if (h.command != kSendRRData && h.command != kSendUnitData) return p;
        p.cpf = decodeCommandData(data + kHeaderSize, size - kHeaderSize);
        if (!p.cpf || p.cpf->items.size() != 2) return p;
        const Item& addr = p.cpf->items[0];
        const Item& msg = p.cpf->items[1];
        if (h.command == kSendRRData) {
            if (addr.type != kItemNull || !addr.data.empty() || msg.type != kItemUnconnectedData) return p;
            p.cip = msg.data;
            p.hasCip = true;
            auto outer = decodeCip(p.cip);
            // Service 0x52 also means Read Tag Fragmented on a tag path, so the target must be the
            // Connection Manager before the request is unwrapped.
            if (outer && outer->service == 0x52 && isConnectionManager(outer->path)) {
                p.unconnectedSend = decodeUnconnectedSend(outer->data);
                // If the wrapper does not decode, cip stays the outer request, and execute answers
                // it with "not enough data".
                if (p.unconnectedSend) {
                    p.cip = p.unconnectedSend->message;
                    p.wrapped = true;
                }
            }
        } else {
            if (addr.type != kItemConnectedAddress || addr.data.size() != 4 || msg.type != kItemConnectedData ||
                msg.data.size() < 2)
                return p;
            Reader r(addr.data);
            p.connId = r.u32();
            // The first two bytes are the little-endian sequence count, so 34 12 reads as 0x1234.
            // The CIP request starts after them.
            p.sequence = static_cast<std::uint16_t>(msg.data[0] | (msg.data[1] << 8));
            p.cip.assign(msg.data.begin() + 2, msg.data.end());
            p.hasCip = true;
            p.connected = true;
        }
        return p;
    }

    // Handles one complete frame: decode, match a fault, record, then answer. An outcome without
    // reply bytes means silence, and its second field asks for the link to be closed.
    Outcome handleFrame(Session& s, const std::uint8_t* data, std::size_t size) {
        Request rec;
        rec.connection = s.id;
        if (data != nullptr) rec.frame.assign(data, data + size);
        auto h = decodeHeader(data, size);
        // The announced length must equal the bytes that follow the header. On a mismatch the
        // frame is recorded and the link closed without a reply.
        if (!h || h->length != size - kHeaderSize) {
            record(std::move(rec));
            return {{}, true, {}};
        }
        rec.command = h->command;
        Parsed p = parse(*h, data, size);
        if (p.hasCip) {
            rec.cip = p.cip;
            rec.connected = p.connected;
            rec.unconnectedSend = p.wrapped;
            if (!p.cip.empty()) rec.service = p.cip[0];
        }
        std::optional<std::uint8_t> service;
        if (p.hasCip && !p.cip.empty()) service = p.cip[0];
        // Matched before recording so that the stored request shows whether it was faulted. A
        // match uses up one count even if the fault turns out not to apply to this command.
        auto fault = matchFault(h->command, service);
        rec.faulted = fault.has_value();
        record(std::move(rec));

        // Replies echo the request's header, with status and options reset.
        Header rh = *h;
        rh.status = 0;
        rh.options = 0;
        auto frameWithStatus = [&](std::uint32_t status) {
            Header e = rh;
            e.status = status;
            return encodeFrame(e, {});
        };
        // These kinds replace normal handling: the request is not executed, so the drive, the tags
        // and the connections stay untouched.
        if (fault) {
            switch (fault->kind) {
                case FaultKind::Hang: return {};
                case FaultKind::Close: return {{}, true, {}};
                case FaultKind::EncapStatus: return {frameWithStatus(fault->encapStatus), false, {}};
                case FaultKind::CipStatus:
                    // Without a CIP request or a valid session there is nothing to attach this
                    // status to, so the frame takes the normal path below.
                    if (p.hasCip && validSession(s, *h)) {
                        std::uint8_t svc = p.cip.empty() ? 0 : p.cip[0];
                        Bytes reply = encodeCipReply(svc, fault->generalStatus, fault->extendedStatus, fault->data);
                        return {frameCip(rh, p, reply), false, {}};
                    }
                    break;
                default: break;
            }
        }

        Outcome out;
        Bytes cipReply;
        bool haveCipReply = false;
        switch (h->command) {
            case kRegisterSession: {
                Reader r(data + kHeaderSize, size - kHeaderSize);
                std::uint16_t version = r.u16();
                r.u16();
                // The body must be exactly four bytes, version and options.
                if (!r.ok() || r.left() != 0) {
                    out.reply = frameWithStatus(kEncapIncorrectData);
                } else if (version != 1) {
                    // The refusal still carries a body that names version 1, the one supported
                    // here.
                    Header e = rh;
                    e.status = kEncapUnsupportedRevision;
                    Bytes body;
                    putU16(body, 1);
                    putU16(body, 0);
                    out.reply = encodeFrame(e, body);
                } else if (s.handle != 0) {
                    // A link holds one session; a second registration is refused and the first
                    // handle stays valid.
                    out.reply = frameWithStatus(kEncapInvalidCommand);
                } else {
                    s.handle = nextHandle++;
                    // Zero means "not registered", so the counter steps over it when it wraps.
                    if (nextHandle == 0) nextHandle = 1;
                    ++registered;
                    rh.session = s.handle;
                    Bytes body;
                    putU16(body, 1);
                    putU16(body, 0);
                    out.reply = encodeFrame(rh, body);
                }
                break;
            }
            // Gets no reply. The session itself ends when the server loop removes the connection.
            case kUnRegisterSession: out.close = true; return out;
            case kListIdentity: out.reply = encodeFrame(rh, listIdentityItem()); break;
            case kSendRRData:
            case kSendUnitData: {
                // The session is checked before the content, so a malformed frame with a wrong
                // handle reports the session error.
                if (!validSession(s, *h)) {
                    out.reply = frameWithStatus(kEncapInvalidSession);
                    break;
                }
                if (!p.hasCip) {
                    out.reply = frameWithStatus(kEncapIncorrectData);
                    break;
                }
                if (p.connected) {
                    auto it = conns.find(p.connId);
                    // Timeouts are noticed only when a message arrives. Until then an expired
                    // connection still counts towards the connection limit and still blocks a
                    // Forward Open with the same serials.
                    if (it != conns.end() && Clock::now() - it->second.last > it->second.timeout) {
                        deadConns[it->first] = it->second.toId;
                        conns.erase(it);
                        it = conns.end();
                    }
                    std::uint8_t svc = p.cip.empty() ? 0 : p.cip[0];
                    // A connection can be used only by the session that opened it; others get the
                    // same answer as for an unknown id.
                    if (it == conns.end() || it->second.session != s.id) {
                        cipReply = errorReply(svc, kConnFailure, {0x0107});
                    } else {
                        it->second.last = Clock::now();
                        // Two bytes of the negotiated size go to the sequence count, so a size of
                        // 504 leaves 502 for the CIP reply.
                        cipReply = execute(s, p.cip, it->second.toSize >= 2 ? it->second.toSize - 2 : 0, 0);
                    }
                } else if (p.wrapped) {
                    // The wrapper is already off, so depth starts at 1 and a second Unconnected
                    // Send inside is refused.
                    cipReply = execute(s, p.cip, kUnconnectedReply, 1);
                } else {
                    cipReply = execute(s, p.cip, kUnconnectedReply, 0);
                }
                haveCipReply = true;
                break;
            }
            default: out.reply = frameWithStatus(kEncapInvalidCommand); break;
        }

        if (fault) {
            switch (fault->kind) {
                // A CIP reply is cut before framing, so the outer lengths agree with the shortened
                // content. Other replies are cut as raw bytes.
                case FaultKind::ShortReply:
                    if (haveCipReply) {
                        if (cipReply.size() > fault->keepBytes) cipReply.resize(fault->keepBytes);
                    } else if (out.reply.size() > fault->keepBytes) {
                        out.reply.resize(fault->keepBytes);
                    }
                    break;
                case FaultKind::Delay: out.delay = fault->delay; break;
                default: break;
            }
        }
        if (haveCipReply) out.reply = frameCip(rh, p, cipReply);
        // Cut after framing, so the header promises more bytes than arrive before the link closes.
        if (fault && fault->kind == FaultKind::DropMidReply) {
            if (out.reply.size() > fault->keepBytes) out.reply.resize(fault->keepBytes);
            out.close = true;
        }
        return out;
    }

    bool validSession(const Session& s, const Header& h) const { return s.handle != 0 && h.session == s.handle; }

    // Wraps a CIP reply in the same kind of items the request used.
    Bytes frameCip(const Header& rh, const Parsed& p, const Bytes& cipReply) const {
        std::vector<Item> items;
        if (p.connected) {
            std::uint32_t toId = 0;
            // The id is looked up among live connections, then among dropped ones. It stays 0 for
            // an id found in neither.
            if (auto it = conns.find(p.connId); it != conns.end())
                toId = it->second.toId;
            else if (auto d = deadConns.find(p.connId); d != deadConns.end())
                toId = d->second;
            Bytes addr;
            putU32(addr, toId);
            Bytes msg;
            putU16(msg, p.sequence);
            putBytes(msg, cipReply);
            items = {{kItemConnectedAddress, addr}, {kItemConnectedData, msg}};
        } else {
            items = {{kItemNull, {}}, {kItemUnconnectedData, cipReply}};
        }
        return encodeFrame(rh, encodeCommandData(items));
    }

    // Handles one UDP datagram. Only ListIdentity is answered; other commands and malformed
    // datagrams are recorded and ignored.
    Outcome handleDatagram(const std::uint8_t* data, std::size_t size) {
        Request rec;
        rec.udp = true;
        if (data != nullptr) rec.frame.assign(data, data + size);
        auto h = decodeHeader(data, size);
        if (!h || h->length != size - kHeaderSize) {
            record(std::move(rec));
            return {};
        }
        rec.command = h->command;
        // Matching comes before the command test, so a datagram that gets no answer can still use
        // up a fault.
        auto fault = matchFault(h->command, std::nullopt);
        rec.faulted = fault.has_value();
        record(std::move(rec));
        if (h->command != kListIdentity) return {};
        Header rh = *h;
        rh.status = 0;
        rh.options = 0;
        // Discovery has no session, so whatever handle the request held is not echoed.
        rh.session = 0;
        Outcome out;
        if (fault) {
            switch (fault->kind) {
                case FaultKind::Hang:
                // There is no link to close over UDP, so both kinds mean no reply.
                case FaultKind::Close: return {};
                case FaultKind::EncapStatus: rh.status = fault->encapStatus; return {encodeFrame(rh, {}), false, {}};
                default: break;
            }
        }
        out.reply = encodeFrame(rh, listIdentityItem());
        if (fault) {
            // A datagram is sent as one unit, so both kinds come down to a shortened reply.
            if ((fault->kind == FaultKind::ShortReply || fault->kind == FaultKind::DropMidReply) &&
                out.reply.size() > fault->keepBytes)
                out.reply.resize(fault->keepBytes);
            if (fault->kind == FaultKind::Delay) out.delay = fault->delay;
        }
        return out;
    }

    // ---- CIP (mu held) ----

    // One CIP request; maxReply bounds the reply size. depth counts Unconnected Send nesting.
    Bytes execute(Session& s, const Bytes& message, std::size_t maxReply, int depth) {
        auto req = decodeCip(message);
        // The service code is echoed even when the rest does not decode; an empty message gets 0.
        if (!req) return errorReply(message.empty() ? 0 : message[0], kPathSegment);
        // The Connection Manager is common to both device kinds, so it is handled before the
        // request goes to the drive or the tag table.
        if (isConnectionManager(req->path)) {
            switch (req->service) {
                case 0x54: return forwardOpen(s, *req, false);
                case 0x5B: return forwardOpen(s, *req, true);
                case 0x4E: return forwardClose(*req);
                case 0x52: {
                    // Reached at depth 0 by a wrapper sent over a connection, which parse does not
                    // unwrap. Nesting stops after one level.
                    if (depth > 0) return errorReply(req->service, kServiceNotSupported);
                    auto us = decodeUnconnectedSend(req->data);
                    if (!us) return errorReply(req->service, kNotEnoughData);
                    return execute(s, us->message, kUnconnectedReply, depth + 1);
                }
                default: return errorReply(req->service, kServiceNotSupported);
            }
        }
        return opt.kind == DeviceKind::Drive ? driveCip(*req) : logixCip(*req, maxReply);
    }

    // Opens a connection under a new O->T id. The checks run in a fixed order, and the first to
    // fail decides the extended status the client sees.
    Bytes forwardOpen(Session& s, const CipRequest& req, bool large) {
        if (large && !opt.largeForwardOpen) return errorReply(req.service, kServiceNotSupported);
        auto fo = decodeForwardOpen(req.data, large);
        if (!fo) return errorReply(req.service, kNotEnoughData);
        // A refusal repeats the three identifying fields so that the client can tell which open
        // failed.
        auto fail = [&](std::uint16_t ext) {
            Bytes d;
            putU16(d, fo->serial);
            putU16(d, fo->vendor);
            putU32(d, fo->originatorSerial);
            putU8(d, 0);  // remaining path size
            putU8(d, 0);
            return encodeCipReply(req.service, kConnFailure, {ext}, d);
        };
        // The same three fields must not be open twice, whichever session holds the first one.
        for (const auto& [id, c] : conns)
            if (c.serial == fo->serial && c.vendor == fo->vendor && c.originatorSerial == fo->originatorSerial)
                return fail(0x0100);
        if (!validConnectionPath(fo->path)) return fail(0x0315);
        // The low four bits hold the transport class and must be 3, so 0xA3 passes and 0x01 does
        // not.
        if ((fo->trigger & 0x0F) != 0x03) return fail(0x0103);
        std::size_t size = fo->toSize();
        // The ordinary request has a nine-bit size field, hence 511; the large form allows up to
        // 4002.
        if (size < 8 || size > (large ? 4002u : 511u)) return fail(0x0109);
        if (conns.size() >= opt.logix.maxConnections) return fail(0x0113);

        CipConnection c;
        // The counter may wrap, so zero and ids still in use are passed over.
        do {
            c.otId = nextConnId++;
        } while (c.otId == 0 || conns.count(c.otId));
        c.toId = fo->toId;
        c.serial = fo->serial;
        c.vendor = fo->vendor;
        c.originatorSerial = fo->originatorSerial;
        c.session = s.id;
        c.toSize = size;
        if (opt.connectionTimeout) {
            c.timeout = *opt.connectionTimeout;
        } else {
            // The timeout is the requested interval times 4, 8, 16 and so on up to 512. An
            // interval of 2,000,000 microseconds with multiplier 1 gives 16 seconds. The 64-bit
            // type keeps the product from overflowing.
            std::uint64_t us = std::uint64_t{fo->otRpi} * (4u << std::min<unsigned>(fo->multiplier, 7));
            c.timeout = std::chrono::milliseconds(us / 1000);
        }
        c.last = Clock::now();
        conns[c.otId] = c;
        // A reused id must not stay listed as dropped.
        deadConns.erase(c.otId);

        Bytes d;
        putU32(d, c.otId);
        putU32(d, c.toId);
        putU16(d, c.serial);
        putU16(d, c.vendor);
        putU32(d, c.originatorSerial);
        // The requested intervals are returned unchanged, which tells the client they were
        // accepted.
        putU32(d, fo->otRpi);
        putU32(d, fo->toRpi);
        putU8(d, 0);  // application reply size
        putU8(d, 0);
        return encodeCipReply(req.service, kOk, {}, d);
    }

    // Finds the connection by its three identifying fields, not by session, so another session may
    // close it. A closed connection is not kept in deadConns.
    Bytes forwardClose(const CipRequest& req) {
        auto fc = decodeForwardClose(req.data);
        if (!fc) return errorReply(req.service, kNotEnoughData);
        Bytes d;
        putU16(d, fc->serial);
        putU16(d, fc->vendor);
        putU32(d, fc->originatorSerial);
        putU8(d, 0);
        putU8(d, 0);
        for (auto it = conns.begin(); it != conns.end(); ++it) {
            const auto& c = it->second;
            if (c.serial == fc->serial && c.vendor == fc->vendor && c.originatorSerial == fc->originatorSerial) {
                // The iterator is invalid after this, so the function returns at once; the reply
                // data was built beforehand.
                conns.erase(it);
                return encodeCipReply(req.service, kOk, {}, d);
            }
        }
        return encodeCipReply(req.service, kConnFailure, {0x0107}, d);
    }

    // Serves two objects: class 0x93, where the instance is the parameter number, and class 0x67,
    // which carries PCCC commands.
    Bytes driveCip(const CipRequest& req) {
        auto lp = decodeLogicalPath(req.path);
        if (!lp || !lp->classId) return errorReply(req.service, kPathSegment);
        if (*lp->classId == 0x93) {
            if (req.service != 0x0E && req.service != 0x10) return errorReply(req.service, kServiceNotSupported);
            // The range is tested before narrowing to 16 bits; otherwise instance 0x10005 would be
            // taken for parameter 5.
            if (!lp->instance || *lp->instance > 0xFFFF || !drive.exists(static_cast<std::uint16_t>(*lp->instance)))
                return errorReply(req.service, kPathUnknown);
            // A path without an attribute fails this comparison too.
            if (lp->attribute != 9u) return errorReply(req.service, kAttrNotSupported);
            auto number = static_cast<std::uint16_t>(*lp->instance);
            if (req.service == 0x0E) {
                if (!req.data.empty()) return errorReply(req.service, kTooMuchData);
                Bytes d;
                putU16(d, static_cast<std::uint16_t>(*drive.get(number)));
                return encodeCipReply(req.service, kOk, {}, d);
            }
            // Writability is tested before length, so a read-only parameter reports "not settable"
            // whatever the data.
            if (!drive.writable(number)) return errorReply(req.service, kNotSettable);
            if (req.data.size() < 2) return errorReply(req.service, kNotEnoughData);
            if (req.data.size() > 2) return errorReply(req.service, kTooMuchData);
            // Low byte first: E8 03 is 1000.
            drive.set(number, static_cast<std::int16_t>(req.data[0] | (req.data[1] << 8)));
            return encodeCipReply(req.service, kOk, {}, {});
        }
        if (*lp->classId == 0x67) {
            if (lp->instance != 1u || lp->attribute) return errorReply(req.service, kPathUnknown);
            if (req.service != 0x4B) return errorReply(req.service, kServiceNotSupported);
            return pccc(req);
        }
        return errorReply(req.service, kPathUnknown);
    }

    // Runs one PCCC command. A refused command still gets CIP status OK, and the failure shows in
    // the PCCC status byte inside the reply.
    Bytes pccc(const CipRequest& req) {
        auto h = decodePcccHeader(req.data);
        if (!h || h->requester.size() < 7) return errorReply(req.service, kNotEnoughData);
        std::uint8_t sts = 0x10;  // illegal command or format
        if (h->command == 0x0F && h->function == 0x67) {
            auto w = decodePcccTypedWrite(h->body);
            // applyWrite changes nothing when it returns false, so the error status also means the
            // files are as before.
            if (w && drive.applyWrite(*w, h->tns)) sts = 0;
        }
        return encodeCipReply(req.service, kOk, {}, encodePcccReply(*h, sts));
    }

    // Compares names exactly, including case; the first match wins. The pointer is valid only
    // while mu is held, since setTags replaces the vector.
    const Tag* findTag(const std::string& name) const {
        for (const auto& t : tags)
            if (t.name == name) return &t;
        return nullptr;
    }

    Bytes logixCip(const CipRequest& req, std::size_t maxReply) {
        // 0x91 opens a symbolic segment, so the path names a tag and not a class.
        if (!req.path.empty() && req.path[0] == 0x91) {
            if (req.service == 0x4C || req.service == 0x52) return readTag(req, maxReply);
            return errorReply(req.service, kServiceNotSupported);
        }
        auto lp = decodeLogicalPath(req.path);
        if (!lp || !lp->classId) return errorReply(req.service, kPathSegment);
        // The symbol object, which offers one service here: listing the tags.
        if (*lp->classId == 0x6B) {
            if (req.service != 0x55) return errorReply(req.service, kServiceNotSupported);
            return directory(req, *lp, maxReply);
        }
        return errorReply(req.service, kPathUnknown);
    }

    // Serves both read services. The fragmented one adds a byte offset; the plain one starts at 0,
    // and can also return a partial reply if the data does not fit.
    Bytes readTag(const CipRequest& req, std::size_t maxReply) {
        const bool fragmented = req.service == 0x52;
        auto sp = decodeSymbolicPath(req.path);
        if (!sp) return errorReply(req.service, kPathSegment);
        const Tag* tag = findTag(sp->joined());
        if (tag == nullptr) return errorReply(req.service, kPathSegment);
        Reader r(req.data);
        std::uint16_t count = r.u16();
        std::uint32_t offset = fragmented ? r.u32() : 0;
        if (!r.ok()) return errorReply(req.service, kNotEnoughData);
        if (r.left() != 0) return errorReply(req.service, kTooMuchData);
        if (count == 0) return errorReply(req.service, kInvalidParameter);

        // Zero dimensions are unused. The loop below takes the first dimsUsed entries, so used
        // dimensions must precede the zeros.
        std::size_t dimsUsed = 0;
        for (auto d : tag->dims)
            if (d != 0) ++dimsUsed;
        if (sp->indexes.size() > dimsUsed) return errorReply(req.service, kPathUnknown);
        std::size_t flat = 0;
        for (std::size_t i = 0; i < dimsUsed; ++i) {
            // Missing indexes count as 0, so naming an array without an index reads from its first
            // element.
            std::uint32_t idx = i < sp->indexes.size() ? sp->indexes[i] : 0;
            if (idx >= tag->dims[i]) return errorReply(req.service, kPathUnknown);
            // Row-major order, last index fastest: in a 3 by 4 array, [1, 2] gives 1 * 4 + 2 = 6.
            flat = flat * tag->dims[i] + idx;
        }
        const std::size_t elements = tagElements(*tag);
        const std::size_t elemSize = tagElementSize(*tag);
        if (flat + count > elements) return errorReply(req.service, kPathUnknown);
        const std::size_t total = std::size_t{count} * elemSize;
        // An offset equal to the total would yield an empty reply, so it is refused, except for a
        // tag without bytes, where offset 0 is the one possible value.
        if (offset > total || (offset == total && total != 0)) return errorReply(req.service, kPathUnknown);

        Bytes typeField;
        // Bit 15 marks a structure, sent as 0x02A0 plus its handle. Other types send the low byte
        // alone, which drops the array bits: 0x20C4 becomes 0x00C4.
        if (tag->type & 0x8000) {
            putU16(typeField, 0x02A0);
            putU16(typeField, tag->structHandle);
        } else {
            putU16(typeField, static_cast<std::uint16_t>(tag->type & 0x00FF));
        }
        std::size_t cap = opt.logix.fragmentSize;
        // Room left after the four-byte reply header and the type field: 504 - 4 - 2 = 498 for a
        // simple type. A configured fragment size takes precedence.
        if (cap == 0) cap = maxReply > 4 + typeField.size() ? maxReply - 4 - typeField.size() : 1;
        cap = std::max<std::size_t>(cap, 1);
        const std::size_t chunk = std::min(cap, total - offset);
        Bytes d = typeField;
        const std::size_t begin = flat * elemSize + offset;
        // Data shorter than the declared size reads as zeros.
        for (std::size_t i = 0; i < chunk; ++i) d.push_back(begin + i < tag->data.size() ? tag->data[begin + i] : 0);
        // For 1000 bytes at 498 each, offsets 0 and 498 return partial, and offset 996 returns the
        // last 4 bytes with OK.
        return encodeCipReply(req.service, offset + chunk < total ? kPartial : kOk, {}, d);
    }

    // Lists tags from the requested instance on. After a partial reply the client asks again from
    // one past the last instance it received.
    Bytes directory(const CipRequest& req, const LogicalPath& lp, std::size_t maxReply) {
        if (!lp.instance || lp.attribute) return errorReply(req.service, kPathUnknown);
        Reader r(req.data);
        std::uint16_t n = r.u16();
        std::vector<std::uint16_t> attrs;
        for (std::uint16_t i = 0; i < n && r.ok(); ++i) attrs.push_back(r.u16());
        if (!r.ok() || n == 0) return errorReply(req.service, kNotEnoughData);
        if (r.left() != 0) return errorReply(req.service, kTooMuchData);
        // The supported attributes are 1 name, 2 type, 7 element size and 8 dimensions. One
        // unknown number refuses the whole request.
        for (auto a : attrs)
            if (a != 1 && a != 2 && a != 7 && a != 8) return errorReply(req.service, kAttrNotSupported);

        std::vector<const Tag*> order;
        for (const auto& t : tags)
            if (t.instance >= *lp.instance) order.push_back(&t);
        // Tags may be stored in any order, but continuing after the last instance works only if
        // they are sent in ascending order.
        std::stable_sort(order.begin(), order.end(),
                         [](const Tag* a, const Tag* b) { return a->instance < b->instance; });
        const std::size_t limit = maxReply > 4 ? maxReply - 4 : 0;
        const std::size_t page = opt.logix.directoryPageSize;
        Bytes d;
        std::size_t entries = 0;
        bool more = false;
        for (const Tag* t : order) {
            Bytes e;
            putU32(e, t->instance);
            for (auto a : attrs) {
                switch (a) {
                    case 1: {
                        std::string name = t->name.substr(0, 0xFFFF);
                        putU16(e, static_cast<std::uint16_t>(name.size()));
                        e.insert(e.end(), name.begin(), name.end());
                        break;
                    }
                    case 2: putU16(e, t->type); break;
                    case 7: putU16(e, static_cast<std::uint16_t>(tagElementSize(*t))); break;
                    case 8:
                        // The dimensions are written in full, zeros included, so the field has a
                        // fixed length.
                        for (auto dim : t->dims) putU32(e, dim);
                        break;
                    default: break;
                }
            }
            // The first entry is sent even if it exceeds the size limit; otherwise a long name
            // would stop the listing from advancing. A page size of 0 sets no entry limit.
            if ((page != 0 && entries == page) || (entries > 0 && d.size() + e.size() > limit)) {
                more = true;
                break;
            }
            putBytes(d, e);
            ++entries;
        }
        return encodeCipReply(req.service, more ? kPartial : kOk, {}, d);
    }

    // Locks mu itself, so it must not be called with mu held. Removes the CIP connections the
    // session opened, without listing them as dropped.
    void endSession(Session* s) {
        std::lock_guard<std::mutex> lock(mu);
        if (s->handle != 0 && registered > 0) --registered;
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->second.session == s->id)
                it = conns.erase(it);
            else
                ++it;
        }
    }

    // ---- server loop ----
    void wake() const {
        if (wakeFd >= 0) {
            // An eventfd takes exactly eight bytes. Several wakes before the next read add up to
            // one wake-up.
            std::uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
        }
    }
    void loop(Simulator* owner);
};

namespace {

// Deleter for session pointers. It reaches into the simulator's state, so a session must be
// destroyed before its simulator.
void deleteSession(Simulator::Session* s) {
    if (s == nullptr) return;
    if (s->impl != nullptr) s->impl->endSession(s);
    delete s;
}

struct TcpConn {
    int fd = -1;
    std::uint64_t id = 0;
    // Erasing the TcpConn runs the deleter, which takes mu; the loop must not hold mu at that
    // point.
    std::unique_ptr<Simulator::Session, void (*)(Simulator::Session*)> session{nullptr, deleteSession};
    // May end in the middle of a frame; the rest is appended when it arrives.
    Bytes in;
    Bytes out;
    // Stops further reading; the link closes once out is empty.
    bool closeAfterFlush = false;
    // Marks the entry for removal at the end of the pass, so the list does not change while it is
    // being walked.
    bool dead = false;
};

struct Delayed {
    Clock::time_point due;
    // An id, not a pointer, because the connection may be gone when the reply falls due.
    std::uint64_t conn = 0;  // 0 = UDP
    sockaddr_in peer{};
    Bytes bytes;
    bool close = false;
};

// A client that sends requests but does not read the replies is dropped at this limit.
constexpr std::size_t kMaxOutput = 4u << 20;

}  // namespace

// Body of the server thread. Each pass applies the refuse mode, polls, sends replies that are due,
// accepts clients, serves UDP and then TCP, and finally removes dead connections. mu is held only
// for short stretches, because the owner's methods called from here lock it themselves.
void Simulator::Impl::loop(Simulator* owner) {
    std::list<TcpConn> tcp;
    std::vector<Delayed> delayed;
    auto connById = [&](std::uint64_t id) -> TcpConn* {
        for (auto& c : tcp)
            if (c.id == id && !c.dead) return &c;
        return nullptr;
    };
    auto queueOut = [&](TcpConn& c, const Outcome& o) {
        c.out.insert(c.out.end(), o.reply.begin(), o.reply.end());
        if (o.close) c.closeAfterFlush = true;
        if (c.out.size() > kMaxOutput) c.dead = true;
    };
    std::vector<std::uint8_t> buf(kMaxFrame);

    while (true) {
        // Apply the refuse mode in this thread, which owns the listener.
        {
            std::unique_lock<std::mutex> lock(mu);
            // Leaving the loop also leaves this block and releases mu, which the session cleanup
            // at the end needs.
            if (stopping) break;
            if (opt.tcp && refuse == RefuseMode::Refuse && listenFd >= 0) {
                ::close(listenFd);
                listenFd = -1;
            } else if (opt.tcp && refuse != RefuseMode::Refuse && listenFd < 0) {
                try {
                    std::uint16_t bound = 0;
                    // Binds the same port as before, so clients find the device where it was.
                    listenFd = makeSocket(SOCK_STREAM, opt.address, tcpPort, bound);
                } catch (const std::system_error&) {
                    listenFd = -1;  // port taken meanwhile; connects keep failing
                }
            }
            if (refuseApplied != refuseGen) {
                refuseApplied = refuseGen;
                cv.notify_all();
            }
        }

        std::vector<pollfd> fds;
        fds.push_back({wakeFd, POLLIN, 0});
        // When a descriptor is absent, its index equals that of the next group, so an index is
        // used only after checking that its slot exists.
        const std::size_t listenIdx = fds.size();
        if (listenFd >= 0) fds.push_back({listenFd, POLLIN, 0});
        const std::size_t udpIdx = fds.size();
        if (udpFd >= 0) fds.push_back({udpFd, POLLIN, 0});
        const std::size_t broadcastIdx = fds.size();
        if (broadcastFd >= 0) fds.push_back({broadcastFd, POLLIN, 0});
        const std::size_t connIdx = fds.size();
        for (auto& c : tcp) {
            // A closing connection is no longer read; poll still reports errors and hang-ups for
            // it.
            short ev = c.closeAfterFlush ? 0 : POLLIN;
            if (!c.out.empty()) ev |= POLLOUT;
            fds.push_back({c.fd, ev, 0});
        }
        int timeout = -1;
        if (!delayed.empty()) {
            auto next = std::min_element(delayed.begin(), delayed.end(), [](const Delayed& a, const Delayed& b) {
                            return a.due < b.due;
                        })->due;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
            // The conversion rounds down, so without the extra millisecond a reply due in 0.6 ms
            // would give timeout 0 and the loop would spin. Overdue replies give 0, and long waits
            // are split into seconds.
            timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
        }
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0 && errno != EINTR) break;
        if (n < 0) continue;

        if (fds[0].revents & POLLIN) {
            // Reading resets the counter; left alone, it would make the next poll return at once.
            std::uint64_t v;
            [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
        }

        auto now = Clock::now();
        for (auto it = delayed.begin(); it != delayed.end();) {
            if (it->due > now) {
                ++it;
                continue;
            }
            if (it->conn == 0) {
                if (udpFd >= 0)
                    ::sendto(udpFd, it->bytes.data(), it->bytes.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&it->peer), sizeof it->peer);
            } else if (TcpConn* c = connById(it->conn)) {
                // If the connection has closed meanwhile, connById finds nothing and the reply is
                // dropped.
                queueOut(*c, {it->bytes, it->close, {}});
            }
            it = delayed.erase(it);
        }

        if (listenFd >= 0 && listenIdx < fds.size() && fds[listenIdx].fd == listenFd &&
            (fds[listenIdx].revents & POLLIN)) {
            while (true) {
                int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                RefuseMode mode;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    mode = refuse;
                }
                // Refuse closes the listener; any other mode except None accepts the client and
                // closes it straight away, so connecting succeeds and then the link drops.
                if (mode != RefuseMode::None) {
                    ::close(fd);
                    continue;
                }
                TcpConn c;
                c.fd = fd;
                // newSession locks mu, so the lock above must already be released.
                c.session = owner->newSession();
                c.id = c.session->id;
                tcp.push_back(std::move(c));
            }
        }

        // Datagrams from either socket are answered from the unicast one, so that the reply's source
        // is the device's own address.
        auto serveUdp = [&](int fd) {
            while (true) {
                sockaddr_in peer{};
                socklen_t plen = sizeof peer;
                ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
                if (got < 0) break;
                Outcome o;
                try {
                    o = owner->handleDatagram(buf.data(), static_cast<std::size_t>(got));
                } catch (const std::exception&) {
                    continue;
                }
                if (o.reply.empty()) continue;
                if (o.delay.count() > 0) {
                    // The peer address is kept with the reply, since peer is overwritten by the
                    // next datagram.
                    delayed.push_back({Clock::now() + o.delay, 0, peer, o.reply, false});
                } else {
                    ::sendto(udpFd, o.reply.data(), o.reply.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&peer),
                             sizeof peer);
                }
            }
        };
        if (udpFd >= 0 && udpIdx < broadcastIdx && (fds[udpIdx].revents & POLLIN)) serveUdp(udpFd);
        if (broadcastFd >= 0 && broadcastIdx < connIdx && (fds[broadcastIdx].revents & POLLIN)) serveUdp(broadcastFd);

        // Poll entries from connIdx on follow the order of tcp. Clients accepted in this pass sit
        // at the end without an entry and wait for the next one.
        std::size_t idx = connIdx;
        for (auto& c : tcp) {
            if (idx >= fds.size()) break;
            const pollfd& pf = fds[idx++];
            if (pf.fd != c.fd) continue;
            if (pf.revents & (POLLERR | POLLNVAL)) {
                c.dead = true;
                continue;
            }
            // A hang-up is read as well, so bytes that arrived before it are still collected.
            if (pf.revents & (POLLIN | POLLHUP)) {
                while (!c.dead && !c.closeAfterFlush) {
                    ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
                    if (got > 0) {
                        c.in.insert(c.in.end(), buf.begin(), buf.begin() + got);
                        continue;
                    }
                    // The peer has closed or the socket failed. Complete frames already received
                    // are still handled below, though their replies are not sent.
                    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.dead = true;
                    break;
                }
                // Serve every complete frame.
                while (!c.closeAfterFlush && c.in.size() >= kHeaderSize) {
                    // Bytes 2 and 3 hold the body length, low byte first. 04 00 after the 24-byte
                    // header makes a 28-byte frame; a shorter buffer waits for more input.
                    std::size_t len = kHeaderSize + (c.in[2] | (c.in[3] << 8));
                    if (c.in.size() < len) break;
                    Outcome o;
                    try {
                        o = owner->handleFrame(*c.session, c.in.data(), len);
                    } catch (const std::exception&) {
                        o = {{}, true, {}};  // never take the server down over one frame
                    }
                    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(len));
                    if (o.delay.count() > 0) {
                        // A delay holds back this reply alone. Later frames on the same link are
                        // still served, and their replies may overtake it.
                        delayed.push_back({Clock::now() + o.delay, c.id, {}, o.reply, o.close});
                    } else {
                        queueOut(c, o);
                    }
                }
            }
            if (!c.out.empty() && !c.dead) {
                // Sends without waiting for the next poll. What the socket does not take stays in
                // out, and POLLOUT is then requested.
                ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                if (sent > 0) {
                    c.out.erase(c.out.begin(), c.out.begin() + sent);
                } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    c.dead = true;
                }
            }
            if (c.closeAfterFlush && c.out.empty()) c.dead = true;
        }
        for (auto it = tcp.begin(); it != tcp.end();) {
            if (it->dead) {
                ::close(it->fd);
                it = tcp.erase(it);
            } else {
                ++it;
            }
        }
    }
    // On shutdown, unsent output and delayed replies are discarded. Clearing the list ends the
    // sessions while Impl still exists, because stop() waits for this thread.
    for (auto& c : tcp) ::close(c.fd);
    tcp.clear();
}

// ---- Simulator ----

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The thread uses impl_, so it must have ended before the members are destroyed.
Simulator::~Simulator() { stop(); }

// Opens the sockets and starts the thread; does nothing if already running. On failure what was
// opened is closed again and the error is passed on, leaving the simulator stopped.
void Simulator::start() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (impl_->isRunning) return;
    Impl& m = *impl_;
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) throw std::system_error(errno, std::generic_category(), "devsim: eventfd");
    int lfd = -1, ufd = -1, bfd = -1;
    try {
        if (m.opt.tcp) {
            // A port from an earlier run takes precedence over the configured one, so a port
            // picked by the system survives a restart.
            std::uint16_t port = m.tcpPort != 0 ? m.tcpPort : m.opt.tcpPort;
            lfd = makeSocket(SOCK_STREAM, m.opt.address, port, m.tcpPort);
            // The port is bound even when connections are to be refused, so that tcpPort() can
            // report it; closing the socket then makes connects fail.
            if (m.refuse == RefuseMode::Refuse) {
                ::close(lfd);
                lfd = -1;
            }
        }
        if (m.opt.udp) {
            std::uint16_t port = m.udpPort != 0 ? m.udpPort : m.opt.udpPort;
            const std::string addr = m.opt.udpAddress.empty() ? m.opt.address : m.opt.udpAddress;
            ufd = makeSocket(SOCK_DGRAM, addr, port, m.udpPort);
            // A socket bound to a unicast address never sees 255.255.255.255; a second one bound to
            // the broadcast address lets a device on a veth address in a test namespace be
            // discovered. Loopback and the wildcard need none.
            in_addr a{};
            inet_pton(AF_INET, addr.c_str(), &a);
            // In host order the top octet is the first number of the address, which is 127 for
            // loopback.
            const std::uint32_t host = ntohl(a.s_addr);
            if (host != INADDR_ANY && (host >> 24) != 127) {
                std::uint16_t same = 0;
                bfd = makeSocket(SOCK_DGRAM, "255.255.255.255", m.udpPort, same);
            }
        }
    } catch (...) {
        if (lfd >= 0) ::close(lfd);
        if (ufd >= 0) ::close(ufd);
        ::close(wake);
        throw;
    }
    // Descriptors are stored only after every socket has opened, so a failed start leaves none
    // behind in the fields.
    m.wakeFd = wake;
    m.listenFd = lfd;
    m.udpFd = ufd;
    m.broadcastFd = bfd;
    m.stopping = false;
    m.isRunning = true;
    m.refuseApplied = m.refuseGen;
    // mu is still held, so the new thread waits at its first lock until start() returns.
    m.thread = std::thread([this] { impl_->loop(this); });
}

// Stops the thread and closes its sockets. Recorded requests, faults, parameters, tags and ports
// are kept for a later start.
void Simulator::stop() {
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (!impl_->isRunning) return;
        impl_->stopping = true;
        impl_->wake();
        // The thread is moved out so that it can be joined without mu. The loop needs mu to see
        // the flag and to end its sessions, and joining under the lock would deadlock.
        t = std::move(impl_->thread);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(impl_->mu);
    Impl& m = *impl_;
    // Closed after the join, when the loop can no longer poll these descriptors.
    if (m.listenFd >= 0) ::close(m.listenFd);
    if (m.udpFd >= 0) ::close(m.udpFd);
    if (m.broadcastFd >= 0) ::close(m.broadcastFd);
    ::close(m.wakeFd);
    m.listenFd = m.udpFd = m.broadcastFd = m.wakeFd = -1;
    m.conns.clear();
    m.isRunning = false;
    // Releases a setRefuse call that is waiting for a thread that has ended.
    m.cv.notify_all();
}

void Simulator::restart() {
    stop();
    start();
}

bool Simulator::running() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->isRunning;
}

// The bound port, not the configured one; 0 until a start has bound it.
std::uint16_t Simulator::tcpPort() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->tcpPort;
}

std::uint16_t Simulator::udpPort() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->udpPort;
}

const Options& Simulator::options() const { return impl_->opt; }

// Returns a copy, so later traffic does not alter what the caller holds.
std::vector<Request> Simulator::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->requests;
}

std::size_t Simulator::requestCount() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->requests.size();
}

void Simulator::clearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->requests.clear();
}

// Counts what is stored, not what is new, so earlier requests satisfy the wait unless
// clearRequests ran first. Returns false on timeout.
bool Simulator::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void Simulator::injectFault(Fault fault) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The counters run down in the slot, while the fault itself keeps its configured values.
    int skip = fault.skip;
    int left = fault.count;
    impl_->faults.push_back({std::move(fault), skip, left});
}

void Simulator::clearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
}

// Returns once the server thread has applied the mode, or after five seconds at the latest.
// Without a running server it takes effect at the next start.
void Simulator::setRefuse(RefuseMode mode) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->refuse = mode;
    std::uint64_t gen = ++impl_->refuseGen;
    if (!impl_->isRunning) {
        impl_->refuseApplied = gen;
        return;
    }
    impl_->wake();
    // Comparing with >= lets overlapping calls finish together when the thread applies the newest
    // mode.
    impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->refuseApplied >= gen || !impl_->isRunning; });
}

// Drops the connections without telling the clients. Their next connected message is answered with
// 0x0107 under the right T->O id.
void Simulator::dropCipConnections() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& [id, c] : impl_->conns) impl_->deadConns[id] = c.toId;
    impl_->conns.clear();
}

// Includes idle connections whose timeout has passed but not yet been noticed.
std::size_t Simulator::cipConnectionCount() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->conns.size();
}

std::size_t Simulator::sessionCount() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->registered;
}

std::optional<std::int16_t> Simulator::parameter(std::uint16_t number) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->drive.get(number);
}

// Skips the writable check, so monitoring values can be set too. The next recompute overwrites
// those it derives.
bool Simulator::setParameter(std::uint16_t number, std::int16_t value) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->drive.set(number, value);
}

DriveState Simulator::driveState() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->drive.state();
}

void Simulator::setFault(std::int16_t code) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->drive.setFault(code);
}

std::vector<Tag> Simulator::tags() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->tags;
}

// The ids are assigned on the local copy before locking, so the server thread does not see a tag
// without one.
void Simulator::setTags(std::vector<Tag> tags) {
    assignInstances(tags);
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->tags = std::move(tags);
}

// The length is not compared with the tag's dimensions. Missing bytes read as zeros, and without
// an explicit element size the new length changes it.
bool Simulator::setTagData(const std::string& name, Bytes data) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (auto& t : impl_->tags) {
        if (t.name == name) {
            t.data = std::move(data);
            return true;
        }
    }
    return false;
}

// The session keeps a plain pointer to Impl, so the caller must release it before the simulator is
// destroyed.
std::unique_ptr<Simulator::Session, void (*)(Simulator::Session*)> Simulator::newSession() {
    auto* s = new Session;
    s->impl = impl_.get();
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        s->id = impl_->nextSessionId++;
    }
    return {s, deleteSession};
}

// The lock covers the whole frame, so public calls see the state before or after a request, not in
// between.
Simulator::Outcome Simulator::handleFrame(Session& session, const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->handleFrame(session, data, size);
}

Simulator::Outcome Simulator::handleDatagram(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->handleDatagram(data, size);
}

// Zero is replaced by 1 because it means "not registered". Setting the largest value hands it out
// once, and the following handle is 1.
void Simulator::setNextSessionHandle(std::uint32_t handle) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->nextHandle = handle == 0 ? 1 : handle;
}

// This is just the starting point; forwardOpen still passes over ids in use.
void Simulator::setNextConnectionId(std::uint32_t id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->nextConnId = id == 0 ? 1 : id;
}

}  // namespace talvek::devsim
