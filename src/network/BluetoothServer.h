#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// The text command protocol over Bluetooth RFCOMM: one line per request, one framed text per reply,
// a writer thread and a bounded queue per client.
class BluetoothServer {
public:
    static constexpr int kChannel = 12;
    static constexpr const char* kServiceName = "Talvek";
    static constexpr std::size_t kReadChunk = 4096;
    static constexpr std::size_t kMaxFrame = 524288;
    static constexpr std::size_t kSheddableBound = 65536;
    static constexpr int kSendTimeoutSeconds = 5;
    static constexpr int kBacklog = 4;
    // Lines nobody consumed; older ones go first when a client floods.
    static constexpr std::size_t kMaxInbound = 1024;

    // Where the server gets its sockets. The default opens RFCOMM channel 12 after preparing the
    // adapter; tests put stream sockets of another family behind the same calls.
    struct Sockets {
        std::function<bool()> prepare;      // adapter set-up; false ends start
        std::function<int()> openListener;  // listening descriptor, -1 (line printed) on failure
        std::function<int(int listener, std::string& address)> accept;  // -1 on failure
    };
    static Sockets rfcommSockets();

    BluetoothServer();
    explicit BluetoothServer(Sockets sockets);
    ~BluetoothServer();
    BluetoothServer(const BluetoothServer&) = delete;
    BluetoothServer& operator=(const BluetoothServer&) = delete;

    bool start();
    // Ends the accept loop and every client, joining their threads. Called on a client's own thread (from a
    // handler), it only asks: the accept thread ends the clients and the next start, stop or the destructor
    // joins it. The destructor must not run on a client's thread.
    void stop();

    void onMessage(std::function<bool(const std::string&)> handler);
    // Called once per client when it has ended, on its reader thread after its last message was handled.
    void onClientClosed(std::function<void(unsigned long id)> closed);
    void send(const std::string& text);
    void sendTo(unsigned long id, const std::string& text);
    std::size_t pendingBytes(unsigned long id);
    std::size_t pendingUnsheddableBytes(unsigned long id);
    std::optional<std::string> receive();

    unsigned long clientCount() const { return connectedCount.load(); }
    bool isRunning() const { return running.load(); }
    unsigned long currentClient() const;
    // Unique for the life of the process, unlike the object's address, which a later server may reuse.
    std::uint64_t instance() const { return instance_; }

    static std::string frame(const std::string& text);
    static std::string unframe(std::string line);
    static bool isSheddable(const std::string& text);

private:
    struct Client {
        std::shared_ptr<int> socket;
        std::thread reader;
        std::thread writer;
        std::string address;
        std::deque<std::string> outbound;
        std::size_t queuedBytes = 0;
        std::size_t unsheddableBytes = 0;
        bool closing = false;
        bool warnedSlow = false;
    };

    void acceptLoop(int listener);
    void readLoop(unsigned long id, std::shared_ptr<int> socket);
    void writeLoop(unsigned long id, std::shared_ptr<int> socket);
    void queueFrame(unsigned long id, Client& client, const std::string& framed);
    void closeClient(unsigned long id);
    static void dropClient(Client& client);
    static bool writeAll(int socket, const std::string& text, int& error);
    void stopLocked();
    // Shuts every client down and joins its threads and those of clients already gone.
    void endClients();
    bool onClientThread() const;
    void reapFinished();
    void wake();
    void closeWakePipe();

    Sockets sockets_;
    const std::uint64_t instance_;
    std::mutex lifecycleMutex;
    std::thread acceptThread;
    std::atomic<bool> running{false};
    std::atomic<unsigned long> connectedCount{0};
    std::atomic<unsigned long> nextClientId{1};
    int listenSocket = -1;
    // Guards the wake-up descriptors against a stop asked for on a client's thread.
    std::mutex wakeMutex_;
    int wakePipe_[2] = {-1, -1};
    std::mutex clientsMutex;
    std::condition_variable clientsChanged;
    std::map<unsigned long, Client> clients;
    std::list<std::thread> finishedThreads;
    std::mutex inboundMutex;
    std::deque<std::string> inbound;
    std::mutex handlerMutex;
    std::function<bool(const std::string&)> handler;
    std::function<void(unsigned long)> closedHandler;
};
