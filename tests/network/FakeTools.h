/*
 * Stands in for host tools in tests by putting generated shell scripts ahead of the real ones on
 * PATH. The test process and the scripts meet only in a temporary directory: replies are stored
 * under a name computed from the argument list, each script computes the same name to find its
 * reply, and the log it appends to is parsed back into calls. PATH belongs to the whole process,
 * so overlapping instances must end in reverse order of creation.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// Writes `script` as an executable under each name into `dir` and puts `dir` first on PATH; returns the PATH
// before, for takeToolsOffPath.
inline std::string putToolsOnPath(const std::string& dir, const std::vector<std::string>& names,
                                  const std::string& script) {
    for (const auto& n : names) {
        std::ofstream(dir + "/" + n) << script;
        ::chmod((dir + "/" + n).c_str(), 0755);
    }
    const char* path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv.
    std::string oldPath = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    return oldPath;
}

inline void takeToolsOffPath(const std::string& dir, const std::string& oldPath) {
    ::setenv("PATH", oldPath.c_str(), 1);
    std::error_code ec;
    // The error_code form does not throw on failure, as a destructor ends up here.
    std::filesystem::remove_all(dir, ec);
}

// Fake host tools first on PATH. Each records its argv (name first) and prints the reply set for its
// exact argument list, exiting with the status set for it (0 when none was set).
class FakeTools {
public:
    explicit FakeTools(const std::vector<std::string>& names) {
        char tmpl[] = "/tmp/talvek-tools-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(dir_ + "/reply");
        std::filesystem::create_directories(dir_ + "/status");
        // Arguments end in a NUL, which no argv string can contain, so spaces, newlines and empty
        // arguments survive; byte 1 ends the call.
        const std::string script =
            "#!/bin/sh\n"
            "d='" +
            dir_ +
            "'\n"
            "{ printf '%s\\0' \"$(basename \"$0\")\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; printf '\\001'; "
            "}"
            " >> \"$d/calls\"\n"
            "key=$(printf '%s ' \"$(basename \"$0\")\" \"$@\" | od -An -tx1 | tr -d ' \\n' | cut -c1-200)\n"
            "[ -f \"$d/reply/$key\" ] && cat \"$d/reply/$key\"\n"
            "[ -f \"$d/status/$key\" ] && exit \"$(cat \"$d/status/$key\")\"\n"
            "exit 0\n";
        oldPath_ = putToolsOnPath(dir_, names, script);
    }
    ~FakeTools() { takeToolsOffPath(dir_, oldPath_); }
    // argv: the tool's name, then its arguments.
    void reply(const std::vector<std::string>& argv, const std::string& out, int status = 0) {
        std::string k = key(argv);
        std::ofstream(dir_ + "/reply/" + k) << out;
        // Drops the status of an earlier reply to the same arguments, so a status of 0 takes
        // effect again.
        std::filesystem::remove(dir_ + "/status/" + k);
        if (status != 0) std::ofstream(dir_ + "/status/" + k) << status;
    }
    std::vector<std::vector<std::string>> calls() const {
        std::ifstream in(dir_ + "/calls", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::vector<std::string>> out;
        std::vector<std::string> cur;
        std::string arg;
        for (char c : all) {
            // The log "ip\0a\0\1" gives {"ip", "a"}; without a log file the result is empty.
            if (c == '\1') {
                out.push_back(cur);
                cur.clear();
            } else if (c == '\0') {
                cur.push_back(arg);
                arg.clear();
            } else {
                arg.push_back(c);
            }
        }
        return out;
    }
    void clearCalls() { std::filesystem::remove(dir_ + "/calls"); }
    const std::string& dir() const { return dir_; }

private:
    // Must match the script's key pipeline: {"ip", "a"} becomes "ip a ", then 6970206120. The cut
    // at 200 digits keeps file names short, so lists alike in their first 100 bytes share a reply.
    static std::string key(const std::vector<std::string>& argv) {
        static const char* hex = "0123456789abcdef";
        std::string text, k;
        for (const auto& a : argv) text += a + " ";
        for (unsigned char c : text) {
            k.push_back(hex[c >> 4]);
            k.push_back(hex[c & 15]);
        }
        return k.substr(0, 200);
    }
    std::string dir_;
    std::string oldPath_;
};
