/*
 * Serves RFCOMM clients with newline-framed text. One accept thread takes connections and gives
 * each client a reader thread, which passes lines to the message handler or the inbound queue, and
 * a writer thread, which empties that client's outbound queue. The client table, the queues and
 * the finished threads are shared under clientsMutex, while lifecycleMutex keeps start, stop and
 * destruction apart. A client's threads cannot join themselves, so they are parked in
 * finishedThreads for the accept thread to join. A wake pipe ends the accept thread's poll when a
 * stop is asked for.
 */
#include "network/BluetoothServer.h"

#include "network/Bluetooth.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#if __has_include(<bluetooth/bluetooth.h>) && __has_include(<bluetooth/rfcomm.h>)
#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
// Set only when both headers exist; otherwise opening the listener reports an unsupported address
// family and start returns false.
#define TALVEK_HAVE_RFCOMM 1
#endif

namespace {

// Messages that may be thrown away when a client is slow. The colon is part of the match: "info:5"
// is sheddable, "infoList:5" is not.
constexpr const char* kPrefixes[] = {"info:", "infoAck:", "infoType:", "infoError:", "ping:", "tick:"};

// Set only around a handler call; together they let currentClient name the sender without passing
// an id through the handler.
thread_local const BluetoothServer* tlsServer = nullptr;
thread_local unsigned long tlsClient = 0;
// The server whose client thread this is, for its whole life (handlers and the closed handler alike).
[[maybe_unused]] thread_local const BluetoothServer* tlsThreadOf = nullptr;

// An accept that fails while running waits this long before trying again, so a persistent
// failure (no descriptors left) does not spin a core.
constexpr int kAcceptPauseMs = 100;
// The accept thread wakes at least this often to join the threads of closed clients.
constexpr int kReapIntervalMs = 1000;

// Counts from 1 and never repeats within the process, so a new server at a reused memory address
// can be told from the old one.
std::uint64_t nextInstance() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

// The line and its newline go out as one insertion, since several threads print here.
void printErr(const std::string& line) { std::cerr << line + "\n" << std::flush; }

#ifdef TALVEK_HAVE_RFCOMM
int openRfcommListener() {
    int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0) {
        printErr(std::string("[Bluetooth] RFCOMM socket failed: ") + std::strerror(errno));
        return -1;
    }
    sockaddr_rc local{};
    local.rc_family = AF_BLUETOOTH;
    bdaddr_t any{};  // every local adapter
    bacpy(&local.rc_bdaddr, &any);
    local.rc_channel = static_cast<uint8_t>(BluetoothServer::kChannel);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        ::listen(fd, BluetoothServer::kBacklog) < 0) {
        // Saved first, because building the message and closing the socket may change errno.
        int e = errno;
        printErr("[Bluetooth] bind/listen on channel " + std::to_string(BluetoothServer::kChannel) +
                 " failed: " + std::strerror(e));
        ::close(fd);
        return -1;
    }
    return fd;
}

int acceptRfcomm(int listener, std::string& address) {
    sockaddr_rc peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    const uint8_t* b = peer.rc_bdaddr.b;
    char text[18];
    // The bytes are stored lowest first, so they print from b[5] down to b[0]. The text takes 17
    // characters and the terminator fills the buffer of 18.
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", b[5], b[4], b[3], b[2], b[1], b[0]);
    address = text;
    return fd;
}
#else
int openRfcommListener() {
    printErr(std::string("[Bluetooth] RFCOMM socket failed: ") + std::strerror(EAFNOSUPPORT));
    return -1;
}
int acceptRfcomm(int, std::string&) { return -1; }
#endif

}  // namespace

// The real socket functions, bundled so that the other constructor can take different ones.
BluetoothServer::Sockets BluetoothServer::rfcommSockets() {
    Sockets s;
    s.prepare = [] { return Bluetooth::makeConnectable(kServiceName, kChannel); };
    s.openListener = openRfcommListener;
    s.accept = acceptRfcomm;
    return s;
}

BluetoothServer::BluetoothServer() : BluetoothServer(rfcommSockets()) {}

BluetoothServer::BluetoothServer(Sockets sockets) : sockets_(std::move(sockets)), instance_(nextInstance()) {}

BluetoothServer::~BluetoothServer() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    stopLocked();
}

// Newline ends a frame, so newlines inside the text travel as 0x1E: "a", newline, "b" becomes "a",
// 0x1E, "b", newline. unframe turns them back.
std::string BluetoothServer::frame(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\n') c = '\x1e';
    out.push_back('\n');
    return out;
}

std::string BluetoothServer::unframe(std::string line) {
    for (char& c : line)
        if (c == '\x1e') c = '\n';
    return line;
}

bool BluetoothServer::isSheddable(const std::string& text) {
    for (const char* p : kPrefixes)
        if (text.compare(0, std::strlen(p), p) == 0) return true;
    return false;
}

// 0 outside a handler, on other threads, and when the handler running belongs to another server
// object.
unsigned long BluetoothServer::currentClient() const { return tlsServer == this ? tlsClient : 0; }

void BluetoothServer::onMessage(std::function<bool(const std::string&)> h) {
    // Declared before the lock, so it is destroyed after the unlock: whatever the old handler
    // captured is released without handlerMutex held.
    std::function<bool(const std::string&)> old;
    std::lock_guard<std::mutex> lock(handlerMutex);
    old.swap(handler);
    handler = std::move(h);
}

void BluetoothServer::onClientClosed(std::function<void(unsigned long id)> closed) {
    std::function<void(unsigned long)> old;
    std::lock_guard<std::mutex> lock(handlerMutex);
    old.swap(closedHandler);
    closedHandler = std::move(closed);
}

#ifndef _WIN32
// RFCOMM sockets and their threads on Linux; the Windows bodies never start.
bool BluetoothServer::start() {
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    if (running) return false;
    // What a stop asked for on a client's thread left behind: its accept thread, descriptors and clients.
    stopLocked();
    // The adapter is made ready before the socket is opened; a false result ends the start with
    // nothing to undo.
    if (sockets_.prepare && !sockets_.prepare()) return false;
    int fd = sockets_.openListener ? sockets_.openListener() : -1;
    if (fd < 0) return false;
    int pipeFds[2] = {-1, -1};
    // Non-blocking, so that a wake can never hang on a full pipe.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) < 0) {
        printErr(std::string("[Bluetooth] RFCOMM socket failed: ") + std::strerror(errno));
        ::close(fd);
        return false;
    }
    {
        std::lock_guard<std::mutex> wakeLock(wakeMutex_);
        wakePipe_[0] = pipeFds[0];
        wakePipe_[1] = pipeFds[1];
    }
    listenSocket = fd;
    // Set before the thread exists, because acceptLoop leaves at once when it reads false.
    running = true;
    // If the thread cannot be created, everything opened above is undone, leaving the server as
    // stopped as before.
    try {
        acceptThread = std::thread([this, fd] { acceptLoop(fd); });
    } catch (const std::exception&) {
        running = false;
        ::close(fd);
        listenSocket = -1;
        closeWakePipe();
        printErr("[Bluetooth] could not start the accept thread");
        return false;
    }
    return true;
}

// On a client's thread this returns before the clients have ended and does not take
// lifecycleMutex: another thread may hold it while waiting for this very thread.
void BluetoothServer::stop() {
    if (onClientThread()) {
        // A client's thread cannot join itself: the accept thread ends the clients, this one among them,
        // and the next start, stop or the destructor joins the accept thread.
        running = false;
        wake();
        return;
    }
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    stopLocked();
}

bool BluetoothServer::onClientThread() const { return tlsThreadOf == this; }

void BluetoothServer::wake() {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    if (wakePipe_[1] >= 0) {
        char b = 1;
        // The result does not matter: if the pipe is full it is readable already, which is all the
        // poll needs.
        [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &b, 1);
    }
}

// Setting -1 under wakeMutex_ turns a late wake from a client's thread into a no-op rather than a
// write to a closed or reused descriptor.
void BluetoothServer::closeWakePipe() {
    std::lock_guard<std::mutex> lock(wakeMutex_);
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Call with lifecycleMutex held. It may run on a server that is already stopped or was never
// started, as each step checks whether there is anything to do.
void BluetoothServer::stopLocked() {
    running = false;
    // Wake the accept thread and let it finish before its descriptor is closed, so it never
    // waits on a number that has been reused.
    wake();
    if (acceptThread.joinable()) acceptThread.join();
    if (listenSocket >= 0) {
        ::shutdown(listenSocket, SHUT_RDWR);
        ::close(listenSocket);
        listenSocket = -1;
    }
    closeWakePipe();
    endClients();
}

// Shuts every socket down to release blocked reads and writes, then joins the threads outside
// clientsMutex, which they need in order to finish. It repeats until a pass finds no thread left.
void BluetoothServer::endClients() {
    for (;;) {
        std::vector<std::thread> collected;
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            for (auto& [id, client] : clients) {
                client.closing = true;
                if (*client.socket >= 0) ::shutdown(*client.socket, SHUT_RDWR);
                // Moved out before the table is cleared: destroying a thread object that is still
                // joinable terminates the process.
                if (client.reader.joinable()) collected.push_back(std::move(client.reader));
                if (client.writer.joinable()) collected.push_back(std::move(client.writer));
            }
            clients.clear();
            for (auto& t : finishedThreads) collected.push_back(std::move(t));
            finishedThreads.clear();
            connectedCount = 0;
        }
        if (collected.empty()) break;
        // Idle writers wait on this condition; on waking they find their entry gone and return.
        clientsChanged.notify_all();
        for (auto& t : collected) t.join();
    }
}

void BluetoothServer::reapFinished() {
    std::list<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        // Swapped out under the lock and joined after it, so that clients are not held up by a
        // join.
        done.swap(finishedThreads);
    }
    for (auto& t : done)
        if (t.joinable()) t.join();
}

void BluetoothServer::acceptLoop(int listener) {
    while (running) {
        // Waits for a connection or a wake. The wake byte is never read, so the pipe stays
        // readable until the stop closes it.
        pollfd fds[2] = {{listener, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, kReapIntervalMs);
        reapFinished();
        if (!running) break;
        // A timeout, a failed poll or a wake alone leaves nothing to accept. Errors on the
        // listener do go on to accept, which then fails and pauses.
        if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        std::string address;
        int fd = sockets_.accept(listener, address);
        if (fd < 0) {
            if (!running) break;
            // Pauses on the wake pipe rather than in a plain sleep, so a stop cuts it short.
            pollfd w{wakePipe_[0], POLLIN, 0};
            ::poll(&w, 1, kAcceptPauseMs);
            continue;
        }
        // A send blocked for this long fails, and the writer then drops the client instead of
        // hanging on a stalled peer.
        timeval tv{kSendTimeoutSeconds, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // The table entry and both threads share the descriptor. It closes when the last of them
        // lets go, so no loop can use a number that has been given to another connection.
        auto socket = std::shared_ptr<int>(new int(fd), [](int* p) {
            if (*p >= 0) ::close(*p);
            delete p;
        });
        const unsigned long id = nextClientId.fetch_add(1);
        // Held until both threads are set up, so a reader that ends at once waits in closeClient
        // until its entry is complete.
        std::lock_guard<std::mutex> lock(clientsMutex);
        Client& client = clients[id];
        client.socket = socket;
        client.address = address;
        // Counted before its reader can run, so a handler never sees a client that is not counted.
        ++connectedCount;
        try {
            client.reader = std::thread([this, id, socket] { readLoop(id, socket); });
            client.writer = std::thread([this, id, socket] { writeLoop(id, socket); });
        } catch (const std::exception&) {
            // A client never stays registered without both its threads.
            dropClient(client);
            // The reader may already be running when the writer fails to start. The shutdown above
            // ends it, and it is joined later like that of a closed client.
            if (client.reader.joinable()) finishedThreads.push_back(std::move(client.reader));
            clients.erase(id);
            --connectedCount;
            printErr("[Bluetooth] dropping client " + std::to_string(id) + ": no thread for it");
            continue;
        }
        std::cout << "[Bluetooth] client connected: " + address + "\n" << std::flush;
    }
    // Here too: a stop asked for on a client's own thread leaves the clients to this thread.
    endClients();
}

void BluetoothServer::readLoop(unsigned long id, std::shared_ptr<int> socket) {
    tlsThreadOf = this;
    std::string buffer;
    char chunk[kReadChunk];
    while (running) {
        // Clearing running does not end a blocked recv; the socket shutdown in endClients or
        // dropClient does, by making it return 0 or an error.
        ssize_t n = ::recv(*socket, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // Checked before the lines are split, so the limit covers all bytes buffered at that
        // moment, complete lines included.
        if (buffer.size() > kMaxFrame) {
            printErr("[Bluetooth] dropping client " + std::to_string(id) + ": frame exceeded " +
                     std::to_string(kMaxFrame) + " bytes");
            break;
        }
        std::size_t start = 0;
        for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = buffer.substr(start, nl - start);
            // Accepts peers that end lines with CR LF; lines left empty are skipped.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            line = unframe(std::move(line));
            std::function<bool(const std::string&)> h;
            {
                std::lock_guard<std::mutex> lock(handlerMutex);
                // Copied, so that a handler may replace itself through onMessage without deadlock.
                h = handler;
            }
            bool consumed = false;
            if (h) {
                tlsServer = this;
                tlsClient = id;
                try {
                    consumed = h(line);
                } catch (const std::exception& e) {
                    printErr(std::string("[Bluetooth] handler failed: ") + e.what());
                    // A line whose handler threw counts as handled: it is not queued for receive,
                    // and the client stays connected.
                    consumed = true;
                }
                tlsServer = nullptr;
                tlsClient = 0;
            }
            if (!consumed) {
                std::lock_guard<std::mutex> lock(inboundMutex);
                // At the limit the oldest unread line gives way to the newest.
                if (inbound.size() >= kMaxInbound) inbound.pop_front();
                inbound.push_back(std::move(line));
            }
        }
        // Keeps the unfinished tail: from "ab", newline, "cd", start is 3 and "cd" waits for the
        // next read.
        buffer.erase(0, start);
    }
    closeClient(id);
    // Here rather than in closeClient: stop empties the table first, and no message of this client can be
    // handled after this point.
    std::function<void(unsigned long)> closed;
    {
        std::lock_guard<std::mutex> lock(handlerMutex);
        closed = closedHandler;
    }
    if (closed) closed(id);
}

// Takes one frame at a time under the lock and writes it outside, so a slow peer blocks neither
// the senders nor the other clients.
void BluetoothServer::writeLoop(unsigned long id, std::shared_ptr<int> socket) {
    tlsThreadOf = this;
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> lock(clientsMutex);
            clientsChanged.wait(lock, [&] {
                auto it = clients.find(id);
                return it == clients.end() || it->second.closing || !it->second.outbound.empty();
            });
            auto it = clients.find(id);
            // Closing wins over a filled queue: frames still waiting for this client are
            // discarded.
            if (it == clients.end() || it->second.closing) return;
            Client& c = it->second;
            text = std::move(c.outbound.front());
            c.outbound.pop_front();
            // The counters fall before the write, so the pending figures leave out the frame now
            // being sent.
            c.queuedBytes -= text.size();
            if (!isSheddable(text)) c.unsheddableBytes -= text.size();
        }
        int error = 0;
        if (!writeAll(*socket, text, error)) {
            std::lock_guard<std::mutex> lock(clientsMutex);
            auto it = clients.find(id);
            if (it != clients.end()) {
                printErr("[Bluetooth] write to " + it->second.address + " failed: " + std::strerror(error) +
                         " - dropping");
                // Only marks the client and shuts its socket down; the reader wakes from recv and
                // removes the entry.
                dropClient(it->second);
            }
            return;
        }
    }
}

// Loops because send may take only part of the text. On failure, error holds the reason, with
// EPIPE standing in when send returned 0 and set no errno.
bool BluetoothServer::writeAll(int socket, const std::string& text, int& error) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EPIPE;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Call with clientsMutex held. The entry stays in the table, and a second call changes nothing.
void BluetoothServer::dropClient(Client& client) {
    if (client.closing) return;
    client.closing = true;
    if (*client.socket >= 0) ::shutdown(*client.socket, SHUT_RDWR);
}

// Call with clientsMutex held. queuedBytes and unsheddableBytes must change together with
// outbound, as the pending queries rely on them.
void BluetoothServer::queueFrame(unsigned long id, Client& client, const std::string& framed) {
    if (client.closing) return;
    bool shed = false;
    // Removes the oldest sheddable frames until the new one fits. With a bound of 100, a queue of
    // 40 sheddable and 50 other bytes and a new frame of 30, the 40 go and 80 remain queued. Other
    // frames are never removed, so the queue can pass the bound.
    for (auto it = client.outbound.begin();
         it != client.outbound.end() && client.queuedBytes + framed.size() > kSheddableBound;) {
        if (isSheddable(*it)) {
            client.queuedBytes -= it->size();
            it = client.outbound.erase(it);
            shed = true;
        } else {
            ++it;
        }
    }
    // Reported once per connection, however often frames are shed afterwards.
    if (shed && !client.warnedSlow) {
        client.warnedSlow = true;
        printErr("[Bluetooth] client " + std::to_string(id) + " (" + client.address +
                 ") cannot keep up - dropping stale telemetry");
    }
    client.queuedBytes += framed.size();
    if (!isSheddable(framed)) client.unsheddableBytes += framed.size();
    client.outbound.push_back(framed);
}

void BluetoothServer::send(const std::string& text) {
    // Framed once, before the lock, and then copied into each client's queue.
    const std::string framed = frame(text);
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (auto& [id, client] : clients) queueFrame(id, client, framed);
    }
    clientsChanged.notify_all();
}

void BluetoothServer::sendTo(unsigned long id, const std::string& text) {
    const std::string framed = frame(text);
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        auto it = clients.find(id);
        // An unknown or closed id is ignored, so callers may hold an id longer than its
        // connection.
        if (it == clients.end()) return;
        queueFrame(id, it->second, framed);
    }
    clientsChanged.notify_all();
}

std::size_t BluetoothServer::pendingBytes(unsigned long id) {
    std::lock_guard<std::mutex> lock(clientsMutex);
    auto it = clients.find(id);
    return it == clients.end() ? 0 : it->second.queuedBytes;
}

// Counts only what shedding cannot remove, so stale telemetry does not make a client look
// overloaded.
std::size_t BluetoothServer::pendingUnsheddableBytes(unsigned long id) {
    std::lock_guard<std::mutex> lock(clientsMutex);
    auto it = clients.find(id);
    return it == clients.end() ? 0 : it->second.unsheddableBytes;
}

#endif

// Never waits: returns the oldest line that no handler consumed, or nothing when there is none.
std::optional<std::string> BluetoothServer::receive() {
    std::lock_guard<std::mutex> lock(inboundMutex);
    if (inbound.empty()) return std::nullopt;
    std::string line = std::move(inbound.front());
    inbound.pop_front();
    return line;
}

#ifndef _WIN32
// Runs on the client's own reader thread, so it parks both threads for joining elsewhere. If
// endClients or a failed start has already removed the entry, it returns without counting the
// client down twice.
void BluetoothServer::closeClient(unsigned long id) {
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        auto it = clients.find(id);
        if (it == clients.end()) return;
        Client& c = it->second;
        std::cout << "[Bluetooth] client disconnected: " + c.address + "\n" << std::flush;
        c.closing = true;
        if (*c.socket >= 0) ::shutdown(*c.socket, SHUT_RDWR);
        if (c.reader.joinable()) finishedThreads.push_back(std::move(c.reader));
        if (c.writer.joinable()) finishedThreads.push_back(std::move(c.writer));
        clients.erase(it);
        --connectedCount;
    }
    // Wakes the client's writer, which finds no entry and returns.
    clientsChanged.notify_all();
}
#endif
