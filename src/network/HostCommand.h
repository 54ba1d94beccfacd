#pragma once

#include <optional>
#include <string>

// Running host tools and reaching host files, shared by every part of the network code that
// drives the host (addressing, routing, time zone, Wi-Fi, Bluetooth).
namespace hostcmd {

// One shell word holding exactly `value`: single quotes, each ' written as '\''. Every value put
// into a command line goes through this, whatever its source.
std::string shellQuote(const std::string& value);

// Runs `command` with /bin/sh -c. Without `output`: true when the exit status is 0. With `output`:
// runs command + " 2>&1" with its standard output and error going to one pipe, keeps at most kMaxOutput bytes of what
// it prints (the rest is read and dropped), removes trailing CR and LF, and returns true when the exit status is 0. The
// child inherits no descriptor beyond 0-2, no blocked signal and no ignored SIGPIPE.
constexpr std::size_t kMaxOutput = 64 * 1024;
bool runCommand(const std::string& command, std::string* output);

#ifdef _WIN32
// On Windows the command line is started directly (CreateProcess), without the command interpreter,
// and the calls below it are not built. A value goes into the line as one double-quoted argument;
// nullopt when it holds a double quote, which such an argument cannot carry.
std::optional<std::string> quoteArgument(const std::string& value);
#endif

// Runs `command` with `input` on its standard input; true when all of it was written and the exit
// status is 0. A reader that goes away early gives false, never a SIGPIPE for the process.
bool runWithInput(const std::string& command, const std::string& input);

// Where the host's absolute path `path` lives: the host root (empty: "/") followed by `path`.
std::string hostPath(const std::string& path);
// Tests point host files (/etc/..., /usr/local/sbin/..., /usr/share/zoneinfo/...) at a directory of
// their own; "" restores the real root. The root must be absolute.
void setHostRoot(const std::string& root);

// True when the process runs as root; tests may pretend it does not, to reach the sudo path.
bool runsAsRoot();
void setRunsAsRootOverride(std::optional<bool> value);

// "" as root, "sudo -n " when passwordless sudo works; nullopt when neither.
std::optional<std::string> privilegePrefix();

}  // namespace hostcmd
