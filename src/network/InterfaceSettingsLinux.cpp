// Linux bodies of interface listing, static addressing, the subnet split, the time zone and the reboot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "network/EthernetDevice.h"
#include "network/HostCommand.h"
#include "network/InterfaceSettings.h"
#include "network/SocketAddress.h"
#include "pq/AtomicFile.h"

using hostcmd::hostPath;
using hostcmd::shellQuote;

namespace {

void fail(std::string* err, const std::string& text) {
    if (err != nullptr) *err = text;
}

// An empty text stands for "no IPv4 address here", which the callers use to skip an entry; a null
// pointer is accepted because getifaddrs may give one.
std::string addressText(const sockaddr* a) {
    if (a == nullptr || a->sa_family != AF_INET) return {};
    return sockaddress::toText(reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
}

// Every IPv4 address of one interface as "address/prefix".
std::vector<std::string> addressesOf(const std::string& name) {
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr || name != a->ifa_name) continue;
        std::string text = addressText(a->ifa_addr);
        if (text.empty()) continue;
        // Without an IPv4 netmask the address counts as a single host.
        int prefix = 32;
        if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET)
            prefix =
                hostnet::netmaskToPrefix(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
        result.push_back(text + "/" + std::to_string(prefix));
    }
    ::freeifaddrs(list);
    return result;
}

// "/etc/network/interfaces" gives "/etc/network"; a file directly under the root, or a name
// without a slash, gives "/".
std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Replaces a file by running each step as a command behind the prefix, for a process that may not
// write it itself. All steps before mv touch the temporary file alone, so a failure there leaves
// the target as it was.
bool writeThroughPrefix(const std::string& target, const std::string& temp, const std::string& content,
                        const std::string& prefix) {
    const std::string qt = shellQuote(temp), qp = shellQuote(target);
    // tee opens the file under the prefix's rights, whereas a shell redirection would be opened by
    // the unprivileged shell. The content travels on standard input and needs no quoting.
    bool ok = hostcmd::runWithInput(prefix + "tee " + qt + " >/dev/null 2>&1", content);
    // A target that exists passes its mode on to the new file; for a first write there is nothing
    // to copy.
    if (ok && ::access(target.c_str(), F_OK) == 0)
        ok = hostcmd::runCommand(prefix + "chmod --reference=" + qp + " " + qt, nullptr);
    // The data must be on disk before the rename, or a power cut could leave the target's name on
    // an incomplete file.
    ok = ok && hostcmd::runCommand(prefix + "sync " + qt, nullptr);
    // Both names lie in the same directory, so mv is a plain rename and a reader sees either the
    // old file or the new one.
    ok = ok && hostcmd::runCommand(prefix + "mv " + qt + " " + qp, nullptr);
    if (!ok) {
        hostcmd::runCommand(prefix + "rm -f " + qt, nullptr);
        return false;
    }
    // Makes the rename itself durable. The file is already replaced, so the result is not checked.
    hostcmd::runCommand(prefix + "sync " + shellQuote(directoryOf(target)), nullptr);
    return true;
}

}  // namespace

namespace hostnet {

// An empty file gives true and an empty text, while a file that cannot be opened gives false and
// leaves *content alone.
bool readWholeFile(const std::string& path, std::string* content) {
    std::ifstream in(hostPath(path), std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return false;
    *content = std::move(text);
    return true;
}

// An empty prefix means the process has the rights itself and replaces the file directly;
// otherwise each step goes through sudo. The error text speaks of an applied address, so callers
// writing other files pass a null err and report in their own words.
bool writeSystemFile(const std::string& path, const std::string& content, const std::string& prefix, std::string* err) {
    const std::string target = hostPath(path);
    bool ok;
    if (prefix.empty())
        ok = atomicfile::replaceFileAtomically(target, content, atomicfile::Permissions::KeepExisting, kTempSuffix);
    else
        ok = writeThroughPrefix(target, target + kTempSuffix, content, prefix);
    if (!ok) fail(err, "address applied but writing " + path + " failed");
    return ok;
}

// Turns a missing privilege into kNeedsRootAddress. Callers ask for the prefix before their first
// change, so a refusal leaves the host untouched.
bool netAdminPrefix(std::string* prefix, std::string* err) {
    auto p = hostcmd::privilegePrefix();
    if (!p) {
        fail(err, kNeedsRootAddress);
        return false;
    }
    *prefix = *p;
    return true;
}

std::string ipTool() {
    // Searched once per process, on the first call. Full paths come first because an unprivileged
    // user's PATH may lack the sbin directories; the bare name leaves the search to the shell.
    static const std::string tool = [] {
        for (const char* candidate : {"/sbin/ip", "/usr/sbin/ip", "/bin/ip", "/usr/bin/ip"})
            if (::access(candidate, X_OK) == 0) return std::string(candidate);
        return std::string("ip");
    }();
    return tool;
}

// Works on text alone: it returns the new file content with one static stanza for interfaceName
// and carries the other interfaces' stanzas over. The first stanza found is replaced in place, so
// the file's order is kept.
std::string rebuildInterfacesFile(const std::string& current, const std::string& interfaceName, const std::string& ip,
                                  const std::string& mask, std::uint32_t ipWord, std::uint32_t maskWord) {
    const std::string header = kStanzaHeader;
    const std::string stanza = header + "\n" + "iface " + interfaceName + " inet static\n" + "        address " + ip +
                               "\n" + "        network " + ipv4ToString(ipWord & maskWord) + "\n" + "        netmask " +
                               mask + "\n" + "        broadcast " + ipv4ToString(ipWord | ~maskWord) + "\n";
    std::string out;
    out.reserve(current.size() + stanza.size());
    // skipping is true while the lines of a replaced stanza are being dropped; stanzaWritten and
    // autoSeen decide what has to be added at the end.
    bool skipping = false, stanzaWritten = false, autoSeen = false;
    std::size_t start = 0;
    while (start < current.size()) {
        std::size_t end = current.find('\n', start);
        std::string line = current.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // A last line without a newline is handled too, and gets one when it is written out.
        start = end == std::string::npos ? current.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The new stanza brings its own header, so old ones are dropped; otherwise each change
        // would add another.
        if (line == header) continue;
        if (line.empty()) {
            out += "\n";
            skipping = false;
            continue;
        }
        // Indented lines and comments belong to the stanza above them: they go with a replaced one
        // and stay with any other.
        if (line[0] == ' ' || line[0] == '\t' || line[0] == '#') {
            if (skipping) {
                if (line.find_first_not_of(" \t\r") != std::string::npos) continue;
                skipping = false;
            }
            out += line + "\n";
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
        if (w.size() >= 2 && w[0] == "iface" && w[1] == interfaceName) {
            // A further stanza for the same interface is dropped without a replacement, so the new
            // one appears once.
            if (!stanzaWritten) {
                out += stanza;
                stanzaWritten = true;
            }
            skipping = true;
            continue;
        }
        // One line can name several interfaces: in "auto lo eth0" the words after the first are
        // each compared, so eth0 counts as started at boot.
        if (!autoSeen && !w.empty() && (w[0] == "auto" || w[0] == "allow-hotplug"))
            for (std::size_t i = 1; i < w.size(); ++i) autoSeen = autoSeen || w[i] == interfaceName;
        out += line + "\n";
        skipping = false;
    }
    // Without such a line the stanza would not be brought up at boot. For an empty file the result
    // is this line followed by the stanza.
    if (!autoSeen) out += "auto " + interfaceName + "\n";
    if (!stanzaWritten) out += stanza;
    return out;
}

// Changes the running interface first and the interfaces file second, so a false after the first
// part means that the new address is live but may not outlast a reboot.
bool applyStaticAddress(const std::string& interfaceName, const std::string& ip, const std::string& mask,
                        std::string* err) {
    std::string p;
    if (!netAdminPrefix(&p, err)) return false;
    const std::string tool = p + ipTool();
    const std::string q = shellQuote(interfaceName);
    std::uint32_t ipWord = 0, maskWord = 0;
    parseIpv4(ip, &ipWord);
    const int prefix = parseNetmask(mask, &maskWord) ? netmaskToPrefix(maskWord) : 0;
    const std::string wanted = ip + "/" + std::to_string(prefix);

    // Unlike "addr add", "addr replace" also succeeds when the address is already there, so
    // applying the same settings again works.
    const std::string replace = tool + " addr replace " + shellQuote(wanted) + " dev " + q;
    std::string output;
    if (!runCommand(replace, &output)) {
        fail(err, "failed to apply " + wanted + " to " + interfaceName + (output.empty() ? "" : ": " + output));
        return false;
    }
    runCommand(tool + " link set " + q + " up", &output);
    // The old addresses go after the new one is on, so a refused new address leaves the interface
    // as it was. The same address with another prefix counts as old and is removed too.
    for (const auto& present : addressesOf(interfaceName))
        if (present != wanted) runCommand(tool + " addr del " + shellQuote(present) + " dev " + q, &output);
    // Deleting an old primary address takes the secondaries of its subnet with it, and a new address
    // in the old subnet is one of them: put it back, or the interface would end up with none.
    bool kept = false;
    // The list is read anew, because the deletions may have removed more than the addresses they
    // named.
    for (const auto& present : addressesOf(interfaceName)) kept = kept || present == wanted;
    if (!kept && !runCommand(replace, &output)) {
        fail(err, "failed to apply " + wanted + " to " + interfaceName + (output.empty() ? "" : ": " + output));
        return false;
    }

    std::string current;
    if (!readWholeFile(kInterfacesFile, &current)) {
        fail(err, std::string("address applied but ") + kInterfacesFile + " is unreadable");
        return false;
    }
    const std::string updated = rebuildInterfacesFile(current, interfaceName, ip, mask, ipWord, maskWord);
    const std::string backup = std::string(kInterfacesFile) + kBackupSuffix;
    // Made when no backup exists yet, so later changes do not overwrite the first saved content
    // with a file already rewritten here.
    if (::access(hostPath(backup).c_str(), F_OK) != 0) writeSystemFile(backup, current, p, nullptr);
    if (!writeSystemFile(kInterfacesFile, updated, p, err)) return false;
    // For eth0 this is /etc/network/interfaces.d/talvek-eth0. The main file now holds the
    // settings, and a drop-in left behind could define the interface a second time.
    runCommand(p + "rm -f " + shellQuote(hostPath(kDropInPrefix + interfaceName)), nullptr);
    runCommand(p + "nmcli connection reload >/dev/null 2>&1", nullptr);
    return true;
}

const std::string& subnetSplitScript() {
    static const std::string text =
        "#!/bin/sh\n"
        "# Installed by Talvek (EthernetDevice::fixSubnetConflict).\n"
        "# With two interfaces on one IPv4 subnet the host keeps one route for it, so a reply to a client\n"
        "# that came in through the other interface leaves through the wrong one and never arrives.\n"
        "# This gives every interface its own routing table and a rule keyed on its source address.\n"
        "# Additive and safe to re-run: it removes only rules it made itself.\n"
        "PATH=\"/usr/sbin:/sbin:/usr/bin:/bin:$PATH\"\n"
        "export PATH\n"
        "TABLE=100\n"
        "PRIORITY=1000\n"
        "for IF in $(ip -o -4 addr show scope global | awk '{print $2}' | sort -u); do\n"
        "    ADDR=$(ip -o -4 addr show dev \"$IF\" scope global | awk 'NR == 1 {print $4}')\n"
        "    [ -n \"$ADDR\" ] || continue\n"
        "    SRC=\"${ADDR%%/*}\"\n"
        "    NET=$(ip -o -4 route show dev \"$IF\" scope link | awk 'NR == 1 {print $1}')\n"
        "    GW=$(ip -o -4 route show default dev \"$IF\" | awk 'NR == 1 {print $3}')\n"
        "    ip route flush table \"$TABLE\" 2>/dev/null\n"
        "    if [ -n \"$NET\" ]; then ip route add \"$NET\" dev \"$IF\" src \"$SRC\" table \"$TABLE\" 2>/dev/null; fi\n"
        "    if [ -n \"$GW\" ]; then ip route add default via \"$GW\" dev \"$IF\" table \"$TABLE\" 2>/dev/null; fi\n"
        "    while ip rule del from \"$SRC\" 2>/dev/null; do :; done\n"
        "    ip rule add from \"$SRC\" lookup \"$TABLE\" priority \"$PRIORITY\" 2>/dev/null\n"
        "    # Slashes keep a dotted name (eth0.100) one key.\n"
        "    sysctl -qw \"net/ipv4/conf/$IF/arp_ignore=1\" 2>/dev/null\n"
        "    sysctl -qw \"net/ipv4/conf/$IF/arp_announce=2\" 2>/dev/null\n"
        "    sysctl -qw \"net/ipv4/conf/$IF/rp_filter=2\" 2>/dev/null\n"
        "    TABLE=$((TABLE + 1))\n"
        "    PRIORITY=$((PRIORITY + 1))\n"
        "done\n"
        "ip rule show\n";
    return text;
}

// NetworkManager passes the interface as the first argument and the event as the second. The
// script's path is spelled out here and in the unit, so a change of kScriptPath must be made in
// all three places.
const std::string& subnetSplitHook() {
    static const std::string text =
        "#!/bin/sh\n"
        "# Installed by Talvek: an interface that gets a new address from DHCP would otherwise leave the\n"
        "# source rules of the subnet split pointing at the old address.\n"
        "case \"$2\" in\n"
        "    up|dhcp4-change) exec /usr/local/sbin/talvek-subnet-split >/dev/null 2>&1 ;;\n"
        "esac\n"
        "exit 0\n";
    return text;
}

// Policy rules live in the kernel and are gone after a reboot, so the unit runs the script again
// at each boot. RemainAfterExit keeps the service shown as active once the script has ended.
const std::string& subnetSplitUnit() {
    static const std::string text =
        "[Unit]\n"
        "Description=Talvek source-based routing for overlapping subnets\n"
        "After=network-online.target\n"
        "Wants=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=oneshot\n"
        "RemainAfterExit=yes\n"
        "ExecStart=/usr/local/sbin/talvek-subnet-split\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    return text;
}

bool isLoopbackInterface(const std::string& interfaceName) {
    if (interfaceName == "lo") return true;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool loopback = false;
    // Loopback interfaces under other names are recognised by their flag; the loop stops at the
    // first entry that matches both name and flag.
    for (ifaddrs* a = list; a != nullptr && !loopback; a = a->ifa_next)
        loopback = a->ifa_name != nullptr && interfaceName == a->ifa_name && (a->ifa_flags & IFF_LOOPBACK) != 0;
    ::freeifaddrs(list);
    return loopback;
}

}  // namespace hostnet

using namespace hostnet;

// Lists the interfaces that have an IPv4 address, loopback left out; one without such an address
// does not appear.
std::vector<std::string> EthernetDevice::getInterfaceNames() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return names;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        // getifaddrs gives an entry per address, so an interface with two addresses comes up twice
        // and is kept once.
        bool known = false;
        for (const auto& n : names) known = known || n == a->ifa_name;
        if (!known) names.push_back(a->ifa_name);
    }
    ::freeifaddrs(list);
    return names;
}

// Reports the first IPv4 address the system lists for the interface. Either pointer may be null.
bool EthernetDevice::getInterfaceConfig(const std::string& name, std::string* ip, std::string* mask) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        if (a->ifa_name == nullptr || name != a->ifa_name) continue;
        std::string text = addressText(a->ifa_addr);
        if (text.empty()) continue;
        found = true;
        if (ip != nullptr) *ip = text;
        std::string maskText = addressText(a->ifa_netmask);
        // Without an IPv4 netmask *mask stays as it was and the call still succeeds;
        // changeIpAddress starts from an empty text and then falls back to the default mask.
        if (mask != nullptr && !maskText.empty()) *mask = maskText;
    }
    ::freeifaddrs(list);
    return found;
}

// True when there is no conflict to solve, or when every address in a conflict has its own source
// rule. Rules that cannot be read count as not active.
bool EthernetDevice::sourceRoutingActive() {
    auto conflicts = subnetConflicts();
    if (conflicts.empty()) return true;
    std::string rules;
    if (!runCommand("ip -4 rule show 2>/dev/null", &rules)) return false;
    for (const auto& c : conflicts)
        for (const auto& address : c.addresses)
            if (rules.find("from " + address + " lookup ") == std::string::npos) return false;
    return true;
}

// Installs the split script and runs it at once; the hook and the unit repeat it after address
// changes and at boot. Those two are optional: the result depends on the script being written and
// run.
bool EthernetDevice::fixSubnetConflict(std::string* err) {
    // Two fixes at once would write the same files through the same temporary names.
    static std::mutex oneAtATime;
    std::lock_guard<std::mutex> lock(oneAtATime);
    std::string p;
    if (!netAdminPrefix(&p, err)) return false;
    if (!writeSystemFile(kScriptPath, subnetSplitScript(), p, nullptr)) {
        fail(err, std::string("could not write ") + kScriptPath);
        return false;
    }
    const std::string script = hostPath(kScriptPath);
    // The write does not make a new file executable, and the script is started by its path below.
    runCommand(p + "chmod 0755 " + shellQuote(script), nullptr);
    // The hook directory belongs to NetworkManager; without it there is nothing that would call
    // the hook.
    if (runCommand("test -d " + shellQuote(hostPath(kHookDirectory)), nullptr) &&
        writeSystemFile(kHookPath, subnetSplitHook(), p, nullptr))
        runCommand(p + "chmod 0755 " + shellQuote(hostPath(kHookPath)), nullptr);
    if (writeSystemFile(kUnitPath, subnetSplitUnit(), p, nullptr)) {
        // systemd has to read the new unit file before the unit is enabled.
        runCommand(p + "systemctl daemon-reload >/dev/null 2>&1", nullptr);
        runCommand(p + "systemctl enable talvek-subnet-split.service >/dev/null 2>&1", nullptr);
    }
    std::string output;
    if (runCommand(p + shellQuote(script), &output)) return true;
    fail(err, output.empty() ? "could not apply the routing rules" : output);
    return false;
}

std::string EthernetDevice::getTimezone() {
    std::string output;
    // runCommand has already cut the line end. The file used as a fallback is read raw, so its
    // line end is removed below.
    if (runCommand("timedatectl show -p Timezone --value", &output) && !output.empty()) return output;
    std::string content;
    if (!readWholeFile("/etc/timezone", &content)) return {};
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    return content;
}

bool EthernetDevice::changeTimezone(const std::string& name, std::string* err) {
    // The name becomes part of a path and of a command line: a leading '/' or a ".." could point
    // outside the zoneinfo directory, and a leading '-' would be read as an option.
    bool valid =
        !name.empty() && name.size() <= 128 && name[0] != '/' && name[0] != '-' && name.find("..") == std::string::npos;
    for (char c : name)
        valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '-' || c == '/' || c == '_');
    if (!valid) {
        fail(err, "invalid timezone name");
        return false;
    }
    // "Europe/Berlin" is looked up as /usr/share/zoneinfo/Europe/Berlin under the host root, which
    // gives an unknown zone its own message before any privilege is asked for.
    if (::access(hostPath("/usr/share/zoneinfo/" + name).c_str(), F_OK) != 0) {
        fail(err, "unknown timezone " + name);
        return false;
    }
    auto p = hostcmd::privilegePrefix();
    if (!p) {
        fail(err,
             "changing the timezone needs root; this process runs as an unprivileged user and has no passwordless "
             "sudo rule. Start Talvek through talvek.service, which runs as root.");
        return false;
    }
    std::string output;
    if (runCommand(*p + "timedatectl set-timezone " + shellQuote(name), &output)) return true;
    fail(err, output.empty() ? "failed to set timezone" : output);
    return false;
}

// Returns at once, since the shell puts the job in the background; true means that it was
// launched, not that the reboot worked. setsid detaches it from this process's session, so it
// outlives the caller, which has about three seconds left. /sbin/reboot runs when systemctl fails.
bool EthernetDevice::restartSystem() {
    auto p = hostcmd::privilegePrefix();
    if (!p) return false;
    return runCommand(*p + "setsid sh -c 'sleep 3; systemctl reboot 2>/dev/null || /sbin/reboot' </dev/null "
                           ">/dev/null 2>&1 &",
                      nullptr);
}
