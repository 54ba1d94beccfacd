// devsim: serves simulated drives and Logix controllers until killed.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "devsim/simulator.hpp"

namespace {

const char* kUsage =
    "usage: devsim [--bind ADDR] DEVICE [DEVICE...]\n"
    "  DEVICE is --drive or --logix, followed by its own options:\n"
    "    --port N          TCP port (default 0: any free port)\n"
    "    --bind ADDR       bind address (default 127.0.0.1; before any device: the default for all)\n"
    "    --udp-port N      also answer ListIdentity on UDP port N (0: any free port)\n"
    "    --udp-bind ADDR   bind address of the UDP socket (default: the TCP one)\n"
    "    --no-tcp          no TCP listener (discovery only)\n"
    "    --name TEXT       product name in ListIdentity replies\n"
    "    --symbols FILE    Logix symbol table (JSON)\n"
    "    --param N=V       drive parameter N starts at the raw value V (outputs included)\n"
    "    --reply-delay-ms N  every reply leaves N ms (0 to 10000) after its request, like a slow device\n"
    "  Prints one line per device: <kind> tcp <addr>:<port>|- udp <addr>:<port>|-, then runs until\n"
    "  SIGINT or SIGTERM.\n";

// Never returns, so callers can use it inside a condition and carry on as if the input were valid.
// Exit code 2 marks a bad command line; a symbol table that fails to load or a device that fails
// to start gives 1.
[[noreturn]] void usage(const std::string& error) {
    if (!error.empty()) std::cerr << "devsim: " << error << "\n";
    std::cerr << kUsage;
    std::exit(2);
}

// Accepts 0 to 65535. strtol stops at the first character it cannot use, so "502x" fails on the
// leftover 'x', and "70000" fails the range. The empty string needs its own test because end then
// already points at the terminator.
std::uint16_t parsePort(const std::string& s) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < 0 || v > 65535) usage("bad port: " + s);
    return static_cast<std::uint16_t>(v);
}

// Long enough for any slow-device scenario, short enough that a typo cannot stall a run for hours.
constexpr long kMaxReplyDelayMs = 10000;

std::chrono::milliseconds parseDelay(const std::string& s) {
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || v < 0 || v > kMaxReplyDelayMs) usage("bad reply delay: " + s);
    return std::chrono::milliseconds(v);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace talvek::devsim;
    std::string defaultBind = "127.0.0.1";
    // This vector and the next two run in parallel: entry d of each belongs to the same device, so
    // every new device must append to all three.
    std::vector<Options> devices;
    std::vector<std::vector<std::pair<std::uint16_t, std::int16_t>>> presets;
    std::vector<std::chrono::milliseconds> replyDelays;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and advances i, so the loop does not read it again as an option.
        // Whatever follows is taken, even if it looks like an option.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usage(a + " needs a value");
            return args[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (a == "--drive" || a == "--logix") {
            Options o;
            o.kind = a == "--drive" ? DeviceKind::Drive : DeviceKind::Logix;
            o.address = defaultBind;
            devices.push_back(o);
            presets.emplace_back();
            replyDelays.emplace_back(0);
        } else if (a == "--bind") {
            // The position decides the meaning: "--bind A --drive --logix --bind B" puts the drive
            // on A and the logix device on B.
            std::string v = value();
            if (devices.empty())
                defaultBind = v;
            else
                devices.back().address = v;
        } else if (devices.empty()) {
            // The options below change the latest device, and devices.back() on an empty vector is
            // undefined, so this branch has to stay ahead of them.
            usage("option " + a + " before --drive or --logix");
        } else if (a == "--port") {
            devices.back().tcpPort = parsePort(value());
        } else if (a == "--udp-port") {
            devices.back().udp = true;
            devices.back().udpPort = parsePort(value());
        } else if (a == "--udp-bind") {
            devices.back().udpAddress = value();
        } else if (a == "--no-tcp") {
            devices.back().tcp = false;
        } else if (a == "--name") {
            devices.back().identity.productName = value();
        } else if (a == "--param") {
            const std::string v = value();
            const auto eq = v.find('=');
            char* end = nullptr;
            // "7=-5" gives number 7 and raw value -5. Without '=' the number becomes -1, which the
            // range check refuses.
            const long number = eq == std::string::npos ? -1 : std::strtol(v.substr(0, eq).c_str(), &end, 10);
            const long raw = eq == std::string::npos ? 0 : std::strtol(v.c_str() + eq + 1, nullptr, 10);
            if (number < 0 || number > 65535 || raw < -32768 || raw > 32767) usage("bad parameter: " + v);
            presets.back().emplace_back(static_cast<std::uint16_t>(number), static_cast<std::int16_t>(raw));
        } else if (a == "--reply-delay-ms") {
            replyDelays.back() = parseDelay(value());
        } else if (a == "--symbols") {
            std::string path = value();
            try {
                devices.back().logix = loadSymbolTable(path);
            } catch (const std::exception& e) {
                std::cerr << "devsim: " << e.what() << "\n";
                return 1;
            }
        } else {
            usage("unknown option " + a);
        }
    }
    if (devices.empty()) usage("no device given");

    // Block the stop signals before any thread starts so that only sigwait sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::vector<std::unique_ptr<Simulator>> sims;
    for (std::size_t d = 0; d < devices.size(); ++d) {
        auto& o = devices[d];
        auto sim = std::make_unique<Simulator>(o);
        // Presets and the delay go in before start(), so that the first client already meets them.
        for (const auto& [number, raw] : presets[d])
            if (!sim->setParameter(number, raw)) usage("no parameter " + std::to_string(number));
        // Zero stands for an absent option as well as for an explicit 0; both leave the device
        // without a delay fault.
        if (replyDelays[d].count() > 0) {
            Fault slow;
            slow.kind = FaultKind::Delay;
            slow.count = -1;
            slow.delay = replyDelays[d];
            sim->injectFault(slow);
        }
        try {
            sim->start();
        } catch (const std::exception& e) {
            std::cerr << "devsim: " << e.what() << "\n";
            // Returning destroys sims and with it the simulators of the devices before this one.
            return 1;
        }
        // The ports are asked of the running simulator because a requested port 0 becomes a real
        // number only once the socket is bound.
        const Options& so = sim->options();
        std::cout << (so.kind == DeviceKind::Drive ? "drive" : "logix") << " tcp ";
        if (so.tcp)
            std::cout << so.address << ":" << sim->tcpPort();
        else
            std::cout << "-";
        std::cout << " udp ";
        if (so.udp)
            std::cout << (so.udpAddress.empty() ? so.address : so.udpAddress) << ":" << sim->udpPort();
        else
            std::cout << "-";
        // endl flushes, so a program reading this output through a pipe gets the line before main
        // blocks in sigwait.
        std::cout << std::endl;
        sims.push_back(std::move(sim));
    }
    int sig = 0;
    // Blocks until one of the two signals is pending and takes it without a handler, so the stops
    // below run as ordinary code on the main thread.
    sigwait(&set, &sig);
    for (auto& s : sims) s->stop();
    return 0;
}
