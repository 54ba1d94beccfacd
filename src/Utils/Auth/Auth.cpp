#include "Utils/Auth/Auth.h"

#include "Utils/Auth/AtomicFile.h"
#include "Utils/Auth/AuthCrypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

using nlohmann::json;
using namespace authcrypto;

namespace {

constexpr int kSecretKeyBytes = 32;

// JSON syntax errors quote the text they stopped at, which may be part of a password or a hash.
// Other errors name only types, positions and byte values, and are passed on as they are.
std::string describe(const std::exception& e) {
    if (const auto* pe = dynamic_cast<const json::parse_error*>(&e)) {
        return "JSON syntax error at byte " + std::to_string(pe->byte);
    }
    return e.what();
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the whole file. Returns false with errno set when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

std::string_view renamedCommand(const std::string& name) {
    for (const auto& [from, to] : Auth::kRenamedCommands) {
        if (name == from) return to;
    }
    return {};
}

Auth::Account readAccount(const json& value, bool& renamed) {
    if (!value.is_object()) throw std::runtime_error("account entry is not an object");
    Auth::Account a;
    a.username = "admin";
    if (auto it = value.find("enabled"); it != value.end()) a.enabled = it->get<bool>();
    if (auto it = value.find("username"); it != value.end()) a.username = it->get<std::string>();
    if (auto it = value.find("password_hash"); it != value.end()) a.password_hash = it->get<std::string>();
    if (auto it = value.find("secret_key"); it != value.end()) a.secret_key = it->get<std::string>();
    if (auto it = value.find("isAdmin"); it != value.end()) a.isAdmin = it->get<bool>();
    std::vector<std::string> stored;
    if (auto it = value.find("permissions"); it != value.end()) stored = it->get<std::vector<std::string>>();
    for (auto& name : stored) {
        if (const auto to = renamedCommand(name); !to.empty()) {
            name = std::string(to);
            renamed = true;
        }
        if (std::find(a.permissions.begin(), a.permissions.end(), name) == a.permissions.end()) {
            a.permissions.push_back(name);
        }
    }
    if (a.secret_key.empty()) a.secret_key = generateRandomHex(kSecretKeyBytes);
    return a;
}

}  // namespace

// Temporary file beside the target, synced, then renamed over it: a crash leaves either the old
// file or the new one, never a truncated one.
bool atomicfile::replaceFileAtomically(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        return false;
    }
    const int dfd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

Auth::Auth() : out(&std::cout), err(&std::cerr) {}

Auth::Auth(std::ostream& outStream, std::ostream& errStream) : out(&outStream), err(&errStream) {}

Auth& Auth::instance() {
    static Auth store;
    return store;
}

void Auth::setConsole(std::ostream& outStream, std::ostream& errStream) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    out = &outStream;
    err = &errStream;
}

// One insertion per line, so lines of other threads do not interleave within it.
void Auth::say(const std::string& line) const {
    *out << ("[Auth] " + line + "\n") << std::flush;
}

void Auth::complain(const std::string& line) const {
    *err << ("[Auth] " + line + "\n") << std::flush;
}

// ---- password hashes ----

std::string Auth::hashPassword(const std::string& password) {
    const std::string saltText = generateRandomHex(kSaltBytes);
    const std::string key = pbkdf2(password, fromHex(saltText), kPbkdf2Iterations);
    return std::string(kPbkdf2Prefix) + std::to_string(kPbkdf2Iterations) + "$" + saltText + "$" + toHex(key);
}

bool Auth::verifyPassword(const std::string& password, const std::string& stored) {
    return verifyPassword(password, stored, std::cerr);
}

bool Auth::verifyPassword(const std::string& password, const std::string& stored, std::ostream& errStream) {
    if (stored.empty()) return false;
    if (isLegacyHash(stored)) {
        const std::string computed = legacyHash(password);
        return stored.size() == computed.size() && CRYPTO_memcmp(stored.data(), computed.data(), computed.size()) == 0;
    }
    const std::size_t prefixLen = std::strlen(kPbkdf2Prefix);
    const std::size_t p1 = stored.find('$', prefixLen);
    const std::size_t p2 = p1 == std::string::npos ? std::string::npos : stored.find('$', p1 + 1);
    if (p1 == std::string::npos || p2 == std::string::npos) {
        errStream << "[Auth] Malformed password hash.\n" << std::flush;
        return false;
    }
    try {
        const int iterations = std::stoi(stored.substr(prefixLen, p1 - prefixLen), nullptr, 10);
        const std::string salt = fromHex(stored.substr(p1 + 1, p2 - p1 - 1));
        const std::string expected = fromHex(stored.substr(p2 + 1));
        if (iterations < 1 || salt.empty() || expected.size() != static_cast<std::size_t>(kKeyBytes)) return false;
        const std::string derived = pbkdf2(password, salt, iterations);
        return CRYPTO_memcmp(derived.data(), expected.data(), kKeyBytes) == 0;
    } catch (const std::exception& e) {
        errStream << (std::string("[Auth] Password verification failed: ") + e.what() + "\n") << std::flush;
        return false;
    }
}

std::string Auth::generateToken() {
    return generateRandomHex(16);
}

// ---- file ----

bool Auth::init(const std::string& path) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    configPath = path;
    initialized = loadConfig();
    if (initialized) rotateKey("admin");
    return initialized;
}

bool Auth::loadConfig() {
    accounts.clear();
    try {
        std::string text;
        if (!readWholeFile(configPath, text)) {
            // Only a file that is not there gets the placeholder: any other failure must not
            // replace the stored accounts and open the door.
            if (errno != ENOENT) throw std::runtime_error(configPath + ": " + std::strerror(errno));
            Account placeholder;
            placeholder.enabled = false;
            placeholder.username = "admin";
            placeholder.secret_key = generateRandomHex(kSecretKeyBytes);
            placeholder.isAdmin = true;
            accounts.push_back(std::move(placeholder));
            return saveConfig();
        }
        std::istringstream in(text);
        json doc;
        in >> doc;  // one value; whatever follows it is not read
        bool renamed = false;
        if (doc.is_object() && doc.contains("accounts") && doc["accounts"].is_array()) {
            for (const auto& entry : doc["accounts"]) accounts.push_back(readAccount(entry, renamed));
        } else {
            accounts.push_back(readAccount(doc, renamed));
        }
        if (renamed && !accounts.empty()) {
            say("Migrated renamed command permissions.");
            saveConfig();
        }
        return !accounts.empty();
    } catch (const std::exception& e) {
        complain("Load config failed: " + describe(e));
        return false;
    }
}

bool Auth::saveConfig() {
    std::string text;
    try {
        json list = json::array();
        for (const auto& a : accounts) {
            json o = json::object();
            o["enabled"] = a.enabled;
            o["isAdmin"] = a.isAdmin;
            o["password_hash"] = a.password_hash;
            o["permissions"] = a.permissions;
            o["secret_key"] = a.secret_key;
            o["username"] = a.username;
            list.push_back(std::move(o));
        }
        json doc = json::object();
        doc["accounts"] = std::move(list);
        text = doc.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception& e) {
        complain("Save config failed: " + describe(e));
        return false;
    }
    if (!atomicfile::replaceFileAtomically(configPath, text)) {
        complain("Cannot write config file: " + configPath);
        return false;
    }
    return true;
}

void Auth::rotateKey(std::string username) {
    Account* a = getAccount(username);
    if (!a) return;
    a->secret_key = generateRandomHex(kSecretKeyBytes);
    saveConfig();
    say("Session key rotated \u2014 all active sessions invalidated.");
}

Auth::Account* Auth::getAccount(const std::string& username) {
    for (auto& a : accounts) {
        if (a.username == username) return &a;
    }
    return nullptr;
}

const Auth::Account* Auth::getAccount(const std::string& username) const {
    for (const auto& a : accounts) {
        if (a.username == username) return &a;
    }
    return nullptr;
}

bool Auth::isAdminLocked() const {
    const Account* a = getAccount(currentUsername);
    return a && a->isAdmin;
}

// ---- login state ----

bool Auth::login(const std::string& username, const std::string& password) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    say("Attempting login for user '" + username + "'");
    if (!initialized) {
        complain("Auth module not initialized. Login failed.");
        return false;
    }
    Account* a = getAccount(username);
    if (!a) {
        complain("No account found for user '" + username + "'. Login failed.");
        return false;
    }
    if (!verifyPassword(password, a->password_hash, *err)) {
        complain("Incorrect password for user '" + username + "'. Login failed.");
        return false;
    }
    // "admin"'s flag is the authentication switch, so only other accounts are locked out by it.
    if (!a->enabled && a->username != "admin") {
        complain("Account '" + username + "' is disabled. Login failed.");
        return false;
    }
    if (isLegacyHash(a->password_hash)) {
        a->password_hash = hashPassword(password);
        saveConfig();
        say("Upgraded stored password hash for '" + username + "'.");
    }
    say("User '" + username + "' logged in successfully.");
    loggedIn = true;
    currentUsername = username;
    return true;
}

void Auth::logout() {
    std::lock_guard<std::mutex> lock(accountsMutex);
    loggedIn = false;
    currentUsername.clear();
}

std::string Auth::currentUser() const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    return currentUsername;
}

bool Auth::hasSession() const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    return loggedIn && !currentUsername.empty();
}

bool Auth::isLoggedIn() const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    const Account* a = getAccount(currentUsername);
    if (!a) return false;
    if (a->enabled) return loggedIn;
    // A disabled "admin" means open access; any other disabled account is locked out.
    return a->username == "admin";
}

bool Auth::isEnabled(const std::string& username) const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    const Account* a = getAccount(username);
    return a && a->enabled;
}

bool Auth::currentUserIsAdmin() const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    return isAdminLocked();
}

bool Auth::checkPermission(const std::string& command) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    if (currentUsername.empty()) return false;
    const Account* a = getAccount(currentUsername);
    if (!a) {
        complain("Account '" + currentUsername + "' does not exist.");
        return false;
    }
    return std::find(a->permissions.begin(), a->permissions.end(), command) != a->permissions.end();
}

bool Auth::checkCredentials(const std::string& username, const std::string& password,
                            const std::string& command) const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    const Account* a = verifiedAccount(username, password);
    return a && std::find(a->permissions.begin(), a->permissions.end(), command) != a->permissions.end();
}

bool Auth::checkPassword(const std::string& username, const std::string& password) const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    return verifiedAccount(username, password) != nullptr;
}

const Auth::Account* Auth::verifiedAccount(const std::string& username, const std::string& password) const {
    if (!initialized) return nullptr;
    const Account* a = getAccount(username);
    if (!a) return nullptr;
    if (!verifyPassword(password, a->password_hash, *err)) return nullptr;
    if (!a->enabled && a->username != "admin") return nullptr;
    return a;
}

// ---- client records ----

void Auth::insertUser(long client) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(accountsMutex);
        name = currentUsername;
    }
    std::lock_guard<std::mutex> lock(authMutex);
    authedClients[client] = std::move(name);
}

void Auth::removeUser(long client) {
    std::lock_guard<std::mutex> lock(authMutex);
    authedClients.erase(client);
}

bool Auth::clientIsAuthed(long client) const {
    if (!isEnabled("admin")) return true;
    std::lock_guard<std::mutex> lock(authMutex);
    return authedClients.count(client) != 0;
}

void Auth::selectClient(long client) {
    bool found = false;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(authMutex);
        if (auto it = authedClients.find(client); it != authedClients.end()) {
            found = true;
            name = it->second;
        }
    }
    std::lock_guard<std::mutex> lock(accountsMutex);
    loggedIn = found;
    currentUsername = found ? std::move(name) : std::string();
}

// ---- administration ----

void Auth::createAccount(const std::string& username, const std::string& password) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    if (!isAdminLocked()) {
        complain("Only admin can create new accounts.");
        return;
    }
    if (getAccount(username)) {
        complain("Account '" + username + "' already exists.");
        return;
    }
    Account a;
    a.enabled = true;
    a.username = username;
    a.password_hash = hashPassword(password);
    a.secret_key = generateRandomHex(kSecretKeyBytes);
    a.isAdmin = false;
    accounts.push_back(std::move(a));
    saveConfig();
    say("Account '" + username + "' created.");
}

void Auth::deleteAccount(const std::string& username, const std::string& password) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    if (!isAdminLocked()) {
        complain("Only admin can delete accounts.");
        return;
    }
    const Account* a = getAccount(username);
    if (!a) {
        complain("Account '" + username + "' does not exist.");
        return;
    }
    if (!verifyPassword(password, a->password_hash, *err)) {
        complain("Incorrect password for account '" + username + "'.");
        return;
    }
    accounts.erase(std::remove_if(accounts.begin(), accounts.end(),
                                  [&](const Account& x) { return x.username == username; }),
                   accounts.end());
    saveConfig();
    say("Account '" + username + "' deleted.");
}

void Auth::addPermission(const std::string& username, const std::string& command) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    if (!isAdminLocked()) {
        complain("Only admin can add permissions.");
        return;
    }
    Account* a = getAccount(username);
    if (!a) {
        complain("Account '" + username + "' does not exist.");
        return;
    }
    if (std::find(a->permissions.begin(), a->permissions.end(), command) != a->permissions.end()) return;
    a->permissions.push_back(command);
    saveConfig();
    say("Permission '" + command + "' added to account '" + username + "'.");
}

void Auth::removePermission(const std::string& username, const std::string& command) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    if (!isAdminLocked()) {
        complain("Only admin can remove permissions.");
        return;
    }
    Account* a = getAccount(username);
    if (!a) {
        complain("Account '" + username + "' does not exist.");
        return;
    }
    const auto before = a->permissions.size();
    a->permissions.erase(std::remove(a->permissions.begin(), a->permissions.end(), command), a->permissions.end());
    if (a->permissions.size() == before) return;
    saveConfig();
    say("Permission '" + command + "' removed from account '" + username + "'.");
}

bool Auth::setPassword(const std::string& username, const std::string& password) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    if (!isAdminLocked()) {
        complain("Only admin can change passwords.");
        return false;
    }
    if (password.empty()) {
        complain("Refusing to set an empty password.");
        return false;
    }
    Account* a = getAccount(username);
    if (!a) {
        complain("Account '" + username + "' does not exist.");
        return false;
    }
    a->password_hash = hashPassword(password);
    a->secret_key = generateRandomHex(kSecretKeyBytes);
    say("Password changed for account '" + username + "'.");
    return saveConfig();
}

bool Auth::updateConfig(const std::string& username, const std::string& jsonText) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    try {
        const json doc = json::parse(jsonText);
        Account* a = getAccount(username);
        if (!a) return false;
        if (!a->password_hash.empty()) {
            std::string current;
            if (doc.is_object()) {
                if (auto it = doc.find("currentPassword"); it != doc.end()) current = it->get<std::string>();
            }
            if (!verifyPassword(current, a->password_hash, *err)) return false;
        } else {
            // Without a password anyone could take the account over; once authentication is on
            // only an administrator may give it one.
            const Account* admin = getAccount("admin");
            if (admin && admin->enabled && !isAdminLocked()) {
                complain("Only admin can update an account without a password.");
                return false;
            }
        }
        if (doc.is_object()) {
            if (auto it = doc.find("username"); it != doc.end() && it->is_string()) {
                const auto& newName = it->get_ref<const std::string&>();
                const bool taken = std::any_of(accounts.begin(), accounts.end(), [&](const Account& x) {
                    return &x != a && x.username == newName;
                });
                if (!newName.empty() && taken) {
                    complain("Account '" + newName + "' already exists.");
                    return false;
                }
            }
            if (auto it = doc.find("enabled"); it != doc.end()) a->enabled = it->get<bool>();
            if (auto it = doc.find("username"); it != doc.end()) {
                auto name = it->get<std::string>();
                if (!name.empty()) a->username = std::move(name);
            }
            if (auto it = doc.find("newPassword"); it != doc.end()) {
                const auto pw = it->get<std::string>();
                if (!pw.empty()) a->password_hash = hashPassword(pw);
            }
        }
        a->secret_key = generateRandomHex(kSecretKeyBytes);
        saveConfig();
        say("Session key rotated \u2014 all active sessions invalidated.");
        return saveConfig();
    } catch (const std::exception& e) {
        complain("Update config failed: " + describe(e));
        return false;
    }
}

bool Auth::provisionAdmin(const std::string& username, const std::string& password, bool allowNewAccount) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    if (!initialized) {
        complain("Not initialized - call init() before provisioning.");
        return false;
    }
    if (username.empty()) {
        complain("Refusing to provision an account with no username.");
        return false;
    }
    if (password.empty()) {
        complain("Refusing to provision an empty password.");
        return false;
    }
    Account* a = getAccount(username);
    if (!a) {
        if (accounts.size() == 1 && accounts.front().isAdmin && accounts.front().password_hash.empty()) {
            a = &accounts.front();
            a->username = username;
        } else if (!allowNewAccount) {
            complain("No account '" + username + "' on this device, and " + std::to_string(accounts.size()) +
                     " already exist. Refusing to add a second administrator by accident - pass "
                     "--create-user if that is really what you want.");
            return false;
        } else {
            accounts.emplace_back();
            a = &accounts.back();
            a->username = username;
        }
    }
    a->enabled = true;
    a->isAdmin = true;
    a->password_hash = hashPassword(password);
    a->secret_key = generateRandomHex(kSecretKeyBytes);
    a->permissions.assign(kAllCommands.begin(), kAllCommands.end());
    say("Provisioned admin account '" + username + "'.");
    return saveConfig();
}

std::string Auth::listUsersJson() const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    json list = json::array();
    for (const auto& a : accounts) {
        json o = json::object();
        o["enabled"] = a.enabled;
        o["isAdmin"] = a.isAdmin;
        o["passwordSet"] = !a.password_hash.empty();
        o["permissions"] = a.permissions;
        o["username"] = a.username;
        list.push_back(std::move(o));
    }
    // A reply must not fail over a stray byte in a hand-edited name.
    return list.dump(-1, ' ', false, json::error_handler_t::replace);
}
