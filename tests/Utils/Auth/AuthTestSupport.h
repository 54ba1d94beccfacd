#pragma once
// Shared helpers of the account store tests: a temporary folder, file helpers and stored hash
// texts with a count of 1 so that fixtures do not pay for 200000 iterations (about 1 s each under
// qemu-user), also for the fixtures of other modules that need accounts.

#include "Utils/Auth/Auth.h"
#include "Utils/Auth/AuthCrypto.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace authtest {

// What the account store prints when it rotates the session key.
inline const std::string kRotated = "[Auth] Session key rotated \xe2\x80\x94 all active sessions invalidated.\n";

inline bool isLowerHex(const std::string& s, std::size_t length) {
    return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "pbkdf2$200000$" + 32 + "$" + 64 lowercase hex digits.
inline bool isCurrentForm(const std::string& s) {
    return s.size() == 111 && s.rfind("pbkdf2$200000$", 0) == 0 && isLowerHex(s.substr(14, 32), 32) && s[46] == '$' &&
           isLowerHex(s.substr(47), 64);
}

inline std::string quickHash(const std::string& password) {
    const std::string salt = "0123456789abcdef";
    return "pbkdf2$1$" + authcrypto::toHex(salt) + "$" + authcrypto::toHex(authcrypto::pbkdf2(password, salt, 1));
}

struct FixtureAccount {
    std::string username;
    std::string password;
    bool isAdmin = false;
    std::vector<std::string> permissions;  // an administrator has every command of provisioning, then these
};

// An account file as provisioning and account creation leave it, each password stored with quickHash.
inline void writeAccounts(const std::filesystem::path& file, const std::vector<FixtureAccount>& accounts) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& a : accounts) {
        std::vector<std::string> permissions;
        if (a.isAdmin) permissions.assign(Auth::kAllCommands.begin(), Auth::kAllCommands.end());
        for (const auto& p : a.permissions)
            if (std::find(permissions.begin(), permissions.end(), p) == permissions.end()) permissions.push_back(p);
        list.push_back({{"username", a.username},
                        {"enabled", true},
                        {"isAdmin", a.isAdmin},
                        {"password_hash", quickHash(a.password)},
                        {"permissions", permissions}});
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"accounts", list}}.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // MinGW's runtime has no mkdtemp: a random name, created only when it does not exist yet.
        std::random_device random;
        for (int attempt = 0; path_.empty(); ++attempt) {
            if (attempt == 100) throw std::runtime_error("no temporary folder could be made");
            auto candidate = std::filesystem::temp_directory_path() / ("talvek-auth-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) path_ = candidate;
        }
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "talvek-auth-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
#endif
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline ino_t inodeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

inline unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace authtest
