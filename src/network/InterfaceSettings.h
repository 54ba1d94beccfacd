#pragma once

#include <cstdint>
#include <string>

// The pieces of interface addressing, routing and time-zone handling below EthernetDevice.
namespace hostnet {

inline constexpr const char* kInterfacesFile = "/etc/network/interfaces";
inline constexpr const char* kBackupSuffix = ".talvek-orig";
inline constexpr const char* kTempSuffix = ".talvek-tmp";
inline constexpr const char* kDropInPrefix = "/etc/network/interfaces.d/talvek-";
inline constexpr const char* kDefaultMask = "255.255.255.0";
inline constexpr const char* kStanzaHeader = "# Managed by Talvek - regenerated on every address change.";
inline constexpr const char* kNeedsRootAddress =
    "changing the address needs root (CAP_NET_ADMIN); this process runs as an unprivileged user and has no "
    "passwordless sudo rule. Start Talvek through talvek.service, which runs as root.";

inline constexpr const char* kScriptPath = "/usr/local/sbin/talvek-subnet-split";
inline constexpr const char* kHookDirectory = "/etc/NetworkManager/dispatcher.d";
inline constexpr const char* kHookPath = "/etc/NetworkManager/dispatcher.d/50-talvek-subnet-split";
inline constexpr const char* kUnitPath = "/etc/systemd/system/talvek-subnet-split.service";

// Dotted quad, 1-3 digits per group, each at most 255; leading zeros allowed.
bool parseIpv4(const std::string& text, std::uint32_t* out);
// Plain decimal, no leading zeros.
std::string ipv4ToString(std::uint32_t word);
// A valid address whose one bits are contiguous from the top; neither 0.0.0.0 nor 255.255.255.255.
bool parseNetmask(const std::string& text, std::uint32_t* out);
int netmaskToPrefix(std::uint32_t mask);

bool runCommand(const std::string& command, std::string* output);

// True for "lo" and for any interface the system flags as loopback: its 127.0.0.1 is what the host's own
// services talk over, so it is never readdressed.
bool isLoopbackInterface(const std::string& interfaceName);

// Applies ip/mask to the interface now and in the interfaces file. The caller has checked and
// normalised all three texts.
bool applyStaticAddress(const std::string& interfaceName, const std::string& ip, const std::string& mask,
                        std::string* err);

// Host files are named by their absolute path on the host and reached through the host root.
bool readWholeFile(const std::string& path, std::string* content);
// Writes through path + ".talvek-tmp": synced, renamed, the directory synced, the old file's mode kept.
bool writeSystemFile(const std::string& path, const std::string& content, const std::string& prefix, std::string* err);
bool netAdminPrefix(std::string* prefix, std::string* err);
std::string ipTool();
std::string rebuildInterfacesFile(const std::string& current, const std::string& interfaceName, const std::string& ip,
                                  const std::string& mask, std::uint32_t ipWord, std::uint32_t maskWord);

// The installed subnet-split script, its NetworkManager dispatcher hook and its systemd unit.
const std::string& subnetSplitScript();
const std::string& subnetSplitHook();
const std::string& subnetSplitUnit();

}  // namespace hostnet
