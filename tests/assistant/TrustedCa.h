#pragma once

// Inside the test's own mount namespace, the system CA bundle is replaced (by a bind mount) with one
// that holds only the test CA, so the program verifies the receivers' certificates the way it verifies
// any other: the program itself gets no CA setting.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../network/NamespaceLab.h"
#include "WebhookReceiver.h"

namespace webhook_test {

inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

inline std::string nsOf(const std::string& pid) {
    char buf[256];
    const ssize_t n = ::readlink(("/proc/" + pid + "/ns/mnt").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// "" when the test CA now stands in for the system bundle, else why not. Refuses outright unless this
// process runs in a mount namespace other than the one of pid 1, so the host's bundle is never covered.
inline std::string trustTestCaInsideNamespace() {
    static const std::string result = [] {
        if (!talvek_test::insideOwnNamespaces(talvek_test::kNetworkAndMounts))
            return std::string("not inside the test's namespaces");
        const std::string mine = nsOf("self");
        if (mine.empty() || mine == nsOf("1")) return std::string("the mount namespace is the host's");
        const auto& certs = Certificates::get();
        if (!certs.ok) return "certificates could not be made: " + certs.error;
        const std::string cmd =
            "mount --make-rprivate / && mount --bind " + network_test::shellQuote(certs.caCert()) + " " + kSystemBundle;
        if (!network_test::sh(cmd)) return std::string("the bind mount failed");
        return std::string();
    }();
    return result;
}

}  // namespace webhook_test
