/*
 * Runs one export or import of a bundle from the command line and turns the outcome into an exit
 * code: 0 for done, 1 for a failure, 2 for wrong arguments. The arguments are read first, then
 * standard output is redirected if the bundle goes there, then the working directory is entered,
 * and after that the settings and profiles are constructed. The order matters: the relative log
 * paths depend on the directory, and console lines must not mix with the bundle.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "Utils/Config/Bundle.h"
#include "Utils/Config/Config.h"
#include "server/DeviceProfiles.h"
#include "app/Modes.h"

namespace {

// While a bundle goes to standard output, every console line of this process goes to standard
// error instead, so the output holds the bundle alone and pipes into --import-bundle -.
class StdoutForBundleOnly {
public:
    StdoutForBundleOnly() {
        // Both the C++ and the C buffers are emptied before the descriptor changes, or text
        // already queued would come out on the wrong stream.
        std::cout.flush();
        std::fflush(stdout);
        bundleFd_ = ::dup(STDOUT_FILENO);
        if (bundleFd_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~StdoutForBundleOnly() {
        std::cout.flush();
        std::fflush(stdout);
        // A negative descriptor means dup failed and nothing was redirected, so there is nothing
        // to restore.
        if (bundleFd_ >= 0) {
            ::dup2(bundleFd_, STDOUT_FILENO);
            ::close(bundleFd_);
        }
    }
    StdoutForBundleOnly(const StdoutForBundleOnly&) = delete;
    StdoutForBundleOnly& operator=(const StdoutForBundleOnly&) = delete;

    bool write(const std::string& text) {
        std::cout.flush();
        std::fflush(stdout);
        int fd = bundleFd_ >= 0 ? bundleFd_ : STDOUT_FILENO;
        std::size_t done = 0;
        // One write may take only part of the text, so the loop goes on from the first unsent
        // byte.
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int bundleFd_ = -1;
};

// At most one byte more than a bundle may hold, so that an oversized one is refused without
// being held whole.
std::string readBounded(std::istream& in) {
    std::string text;
    char buf[65536];
    // The last, partly filled read sets the stream's fail state but still has a positive gcount,
    // so its bytes are kept. The loop can overshoot by up to one buffer, which the resize below
    // trims.
    while (text.size() <= Bundle::kMaxTextBytes && in.read(buf, sizeof buf).gcount() > 0)
        text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > Bundle::kMaxTextBytes) text.resize(Bundle::kMaxTextBytes + 1);
    return text;
}

}  // namespace

int runBundle(bool exportMode, const std::vector<std::string>& args) {
    std::string file;
    std::string workDir;
    bool haveFile = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // As the last argument, --work-dir has no value, fails this test and ends in the usage
        // text.
        if (arg == "--work-dir" && i + 1 < args.size()) {
            workDir = args[++i];
        } else if (!startsWithTwoHyphens(arg) && !haveFile) {
            file = arg;
            haveFile = true;
        } else {
            std::cerr << "Usage: main " << (exportMode ? "--export-bundle" : "--import-bundle")
                      << " <file|-> [--work-dir <path>]\n";
            return 2;
        }
    }
    if (!haveFile) {
        std::cerr << "Give a file to " << (exportMode ? "write" : "read") << ", or '-'.\n";
        return 2;
    }

    // Declared before the settings and profiles, so it is destroyed after them and their last
    // console lines still go to standard error.
    std::unique_ptr<StdoutForBundleOnly> bundleOut;
    if (exportMode && file == "-") bundleOut = std::make_unique<StdoutForBundleOnly>();

    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
        std::cerr << "Cannot enter '" << workDir << "': " << std::strerror(errno) << "\n";
        return 1;
    }

    Config config;
    DeviceProfiles profiles("Logs");

    if (exportMode) {
        const std::string text = Bundle::build(config, profiles, "Logs/Motors");
        if (bundleOut) return bundleOut->write(text + "\n") ? 0 : 1;
        // A relative file name is resolved after chdir, so it lies under the working directory.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) {
            std::cerr << "Cannot write '" << file << "'.\n";
            return 1;
        }
        out << text;
        out.close();
        // Buffered bytes may reach the disk only at close, so a full disk can show up only here.
        if (!out) {
            std::cerr << "Cannot write '" << file << "'.\n";
            return 1;
        }
        std::cerr << "Wrote " << file << ".\n";
        return 0;
    }

    std::string text;
    if (file == "-") {
        text = readBounded(std::cin);
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cerr << "Cannot read '" << file << "'.\n";
            return 1;
        }
        text = readBounded(in);
    }
    Bundle::Result result;
    try {
        result = Bundle::apply(text, config, profiles, "Logs/Motors");
    } catch (const std::exception& e) {
        result.ok = false;
        result.error = e.what();
    }
    if (!result.ok) {
        std::cerr << "Import failed: " << result.error << "\n";
        return 1;
    }
    std::cout << "Import complete.\n";
    return 0;
}
