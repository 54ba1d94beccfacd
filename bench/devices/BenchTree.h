#pragma once
// A fresh temporary tree for one benchmark run: record logs go under <tree>/work, the current directory
// while it lives, and the storage platform sees no USB drive. Removed at the end.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "logger/testing/FakeUsbPlatform.h"

class BenchTree {
public:
    explicit BenchTree(const std::string& name) {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / ("talvek-" + name + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        path_ = tmpl;
        fs::create_directories(path_ / "host" / "proc");
        if (std::FILE* f = std::fopen((path_ / "host" / "proc" / "mounts").c_str(), "w")) std::fclose(f);
        FakeUsbPlatform::instance().reset(path_ / "host");
        fs::create_directories(path_ / "work");
        fs::current_path(path_ / "work");
    }
    ~BenchTree() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::current_path(path_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    BenchTree(const BenchTree&) = delete;
    BenchTree& operator=(const BenchTree&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
