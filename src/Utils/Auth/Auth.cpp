/*
 * Keeps the accounts in memory and in one JSON file, keeps a table of logged-in clients, and
 * decides from both who may do what. init() loads the file and has to succeed before logins or
 * provisioning work. A login stores the account's name and current secret_key for the client, and
 * later checks compare that copy with the account, so a new key ends old sessions without touching
 * the table. accountsMutex guards the accounts and authMutex the table; where both are held,
 * accountsMutex is taken first. Changes requested by a client are made in memory, saved, and taken
 * back when the save fails.
 */
#include "Utils/Auth/Auth.h"

#include "Utils/Auth/AuthCrypto.h"
#include "pq/AtomicFile.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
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
    // Works only while the exception is passed by reference from the catch clause; a copy as
    // std::exception would lose the type tested here.
    if (const auto* pe = dynamic_cast<const json::parse_error*>(&e)) {
        return "JSON syntax error at byte " + std::to_string(pe->byte);
    }
    return e.what();
}

#ifdef _WIN32
// Paths are UTF-8; the wide API takes them without passing through the ANSI code page.
std::wstring widePath(const std::string& path) {
    // Going through u8string makes the path constructor read the bytes as UTF-8. Bytes that are
    // not valid UTF-8 raise, which readAccountFile reports as an invalid file name.
    return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
}

// Closes the handle on each way out of readAccountFile, including the throws.
struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Reads the whole account file. False with `missing` set only when there is no file; any other
// failure raises with the reason. Only a file on disk is read (no pipe or device in its place).
bool readAccountFile(const std::string& path, std::string& text, bool& missing) {
    missing = false;
    std::wstring wide;
    try {
        wide = widePath(path);
    } catch (const std::exception&) {
        throw std::runtime_error("invalid file name");
    }
    // A program that has the file open without read sharing (one writing it, a backup tool, a virus
    // scanner) refuses the open for a moment; it is tried again for up to 2 s, then the file is unusable.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0;; ++attempt) {
        h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a sharing violation is retried; success or another error ends the loop at once. 200
        // waits of 10 ms make up the 2 s.
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION || attempt == 200) break;
        Sleep(10);
    }
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        // A missing directory counts as a missing file too. Other errors must not, because a
        // missing file is answered by writing a placeholder in its place.
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
            missing = true;
            return false;
        }
        throw std::runtime_error("could not open (error " + std::to_string(err) + ")");
    }
    HandleCloser closer{h};
    // Asked of the open handle rather than the path, so what is checked is what is then read.
    if (GetFileType(h) != FILE_TYPE_DISK) throw std::runtime_error("not a regular file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size)) throw std::runtime_error("could not read its size");
    if (static_cast<unsigned long long>(size.QuadPart) > Auth::kMaxFileBytes)
        throw std::runtime_error("larger than " + std::to_string(Auth::kMaxFileBytes) + " bytes");
    text.clear();
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(h, buf, sizeof buf, &n, nullptr))
            throw std::runtime_error("read failed (error " + std::to_string(GetLastError()) + ")");
        // A successful read of 0 bytes is the end of the file.
        if (n == 0) break;
        text.append(buf, n);
        // The file may grow while it is read.
        if (text.size() > Auth::kMaxFileBytes)
            throw std::runtime_error("larger than " + std::to_string(Auth::kMaxFileBytes) + " bytes");
    }
    return true;
}
#else
// Reads the whole account file. False with `missing` set only when there is no file; any other
// failure raises with the reason. A FIFO or device in its place must not block start-up, so the
// file is opened without waiting and must be a regular file.
bool readAccountFile(const std::string& path, std::string& text, bool& missing) {
    missing = false;
    // O_NONBLOCK makes opening a FIFO return at once, O_NOCTTY keeps a terminal device from
    // becoming the controlling terminal, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Only this error leads to a new placeholder file. A file that exists but may not be
        // opened, for instance for lack of permission, raises instead and so is not replaced.
        if (errno == ENOENT) {
            missing = true;
            return false;
        }
        throw std::runtime_error(std::strerror(errno));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // fstat looks at the opened descriptor, so a file swapped in under the same name after the
    // open cannot change the answer.
    if (::fstat(fd, &st) != 0) throw std::runtime_error(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
    if (static_cast<unsigned long long>(st.st_size) > Auth::kMaxFileBytes)
        throw std::runtime_error("larger than " + std::to_string(Auth::kMaxFileBytes) + " bytes");
    text.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::strerror(errno));
        }
        if (n == 0) break;
        // The limit is tested after each append, so `text` exceeds it by at most one buffer before
        // the function raises.
        text.append(buf, static_cast<std::size_t>(n));
        // The file may grow while it is read.
        if (text.size() > Auth::kMaxFileBytes)
            throw std::runtime_error("larger than " + std::to_string(Auth::kMaxFileBytes) + " bytes");
    }
    return true;
}
#endif

// Returns the new name of a renamed command, or an empty view when the name is not in the table.
// One step only: the result is not looked up again.
std::string_view renamedCommand(const std::string& name) {
    for (const auto& [from, to] : Auth::kRenamedCommands) {
        if (name == from) return to;
    }
    return {};
}

// Builds one account from its JSON object. A value of the wrong type raises, which makes
// loadConfig reject the whole file. `renamed` is only ever set to true, so the caller can pass the
// same flag for all accounts and save once at the end.
Auth::Account readAccount(const json& value, bool& renamed) {
    if (!value.is_object()) throw std::runtime_error("account entry is not an object");
    // Keys left out by hand take their defaults, but an object of none is no account: taken at
    // defaults it would be a disabled "admin", which switches authentication off.
    static const char* const kKeys[] = {"enabled", "isAdmin", "password_hash", "permissions", "secret_key", "username"};
    if (std::none_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return value.contains(k); }))
        throw std::runtime_error(
            "an account names none of enabled, isAdmin, password_hash, permissions, secret_key, username");
    Auth::Account a;
    a.username = "admin";
    if (auto it = value.find("enabled"); it != value.end()) a.enabled = it->get<bool>();
    if (auto it = value.find("username"); it != value.end()) a.username = it->get<std::string>();
    if (auto it = value.find("password_hash"); it != value.end()) a.password_hash = it->get<std::string>();
    if (auto it = value.find("secret_key"); it != value.end()) a.secret_key = it->get<std::string>();
    if (auto it = value.find("isAdmin"); it != value.end()) a.isAdmin = it->get<bool>();
    std::vector<std::string> stored;
    if (auto it = value.find("permissions"); it != value.end()) stored = it->get<std::vector<std::string>>();
    // Renaming comes before the duplicate test, so a list that holds both the old and the new name
    // of a command ends up with the new one once. The order of first appearance is kept.
    for (auto& name : stored) {
        if (const auto to = renamedCommand(name); !to.empty()) {
            name = std::string(to);
            renamed = true;
        }
        if (std::find(a.permissions.begin(), a.permissions.end(), name) == a.permissions.end()) {
            a.permissions.push_back(name);
        }
    }
    // Sessions are matched by this key, so an account must not go without one. The new key exists
    // only in memory until the next save.
    if (a.secret_key.empty()) a.secret_key = generateRandomHex(kSecretKeyBytes);
    return a;
}

// Names decide who is "admin", and "admin"'s flag is the authentication switch: a name that is empty,
// hides a byte, or comes twice would let a file mean something other than what it shows.
void checkNames(const std::deque<Auth::Account>& accounts) {
    // Compares each name with those before it. Uniqueness matters because getAccount returns the
    // first match, so a second account of the same name could never be reached.
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const std::string& name = accounts[i].username;
        if (name.empty()) throw std::runtime_error("an account has an empty name");
        if (!Auth::isValidUsername(name)) throw std::runtime_error("an account name holds a control character");
        for (std::size_t j = 0; j < i; ++j) {
            if (accounts[j].username == name) throw std::runtime_error("account name '" + name + "' is given twice");
        }
    }
}

}  // namespace

bool Auth::isValidUsername(const std::string& name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the test below: the UTF-8 bytes c3 a9 would be refused, though only 00..1f and 7f
        // are meant to be.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

Auth::Auth() : out(&std::cout), err(&std::cerr) {}

Auth::Auth(std::ostream& outStream, std::ostream& errStream) : out(&outStream), err(&errStream) {}

Auth& Auth::instance() {
    // A function-local static is constructed once, on first use, even when several threads arrive
    // together. Separate Auth objects can still be made with the public constructors.
    static Auth store;
    return store;
}

void Auth::setConsole(std::ostream& outStream, std::ostream& errStream) {
    // The streams are kept as pointers and must outlive their use here. verifyPasswordOf goes on
    // using the error stream after it has released this lock, so the previous stream has to stay
    // valid until checks already running have finished.
    std::lock_guard<std::mutex> lock(accountsMutex);
    out = &outStream;
    err = &errStream;
}

// One insertion per line, so lines of other threads do not interleave within it.
void Auth::say(const std::string& line) const { *out << ("[Auth] " + line + "\n") << std::flush; }

// Takes no lock itself: `err` is read under the accountsMutex that the callers hold, as is `out`
// in say().
void Auth::complain(const std::string& line) const { *err << ("[Auth] " + line + "\n") << std::flush; }

// ---- password hashes ----

std::string Auth::hashPassword(const std::string& password) {
    // The result is the prefix, then iterations$salt$key, with salt and key in hex. The iteration
    // count is stored with each hash, so existing hashes still verify after the constant is
    // changed. The derivation uses the raw salt bytes, not their hex text.
    const std::string saltText = generateRandomHex(kSaltBytes);
    const std::string key = pbkdf2(password, fromHex(saltText), kPbkdf2Iterations);
    return std::string(kPbkdf2Prefix) + std::to_string(kPbkdf2Iterations) + "$" + saltText + "$" + toHex(key);
}

bool Auth::verifyPassword(const std::string& password, const std::string& stored) {
    return verifyPassword(password, stored, std::cerr);
}

bool Auth::verifyPassword(const std::string& password, const std::string& stored, std::ostream& errStream) {
    // An empty hash means that no password is set; it matches nothing, not even an empty password.
    if (stored.empty()) return false;
    if (isLegacyHash(stored)) {
        const std::string computed = legacyHash(password);
        // The sizes are compared first because CRYPTO_memcmp reads the given length from both
        // sides. Its running time does not depend on where the bytes differ.
        return stored.size() == computed.size() && CRYPTO_memcmp(stored.data(), computed.data(), computed.size()) == 0;
    }
    const std::size_t prefixLen = std::strlen(kPbkdf2Prefix);
    // The search starts behind the prefix, so a separator inside the prefix is not mistaken for
    // the one after the iteration count. A text shorter than the prefix finds nothing and is
    // reported as malformed.
    const std::size_t p1 = stored.find('$', prefixLen);
    const std::size_t p2 = p1 == std::string::npos ? std::string::npos : stored.find('$', p1 + 1);
    if (p1 == std::string::npos || p2 == std::string::npos) {
        errStream << "[Auth] Malformed password hash.\n" << std::flush;
        return false;
    }
    try {
        // A count that is not a number or does not fit an int raises; the handler below turns that
        // into a failed check.
        const int iterations = std::stoi(stored.substr(prefixLen, p1 - prefixLen), nullptr, 10);
        const std::string salt = fromHex(stored.substr(p1 + 1, p2 - p1 - 1));
        const std::string expected = fromHex(stored.substr(p2 + 1));
        // These tests must come before the comparison, which reads kKeyBytes from `expected`
        // whatever its real size.
        if (iterations < 1 || salt.empty() || expected.size() != static_cast<std::size_t>(kKeyBytes)) return false;
        const std::string derived = pbkdf2(password, salt, iterations);
        return CRYPTO_memcmp(derived.data(), expected.data(), kKeyBytes) == 0;
    } catch (const std::exception& e) {
        errStream << (std::string("[Auth] Password verification failed: ") + e.what() + "\n") << std::flush;
        return false;
    }
}

std::string Auth::generateToken() { return generateRandomHex(16); }

// ---- file ----

bool Auth::init(const std::string& path) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    configPath = path;
    // Reset first, so that init() can be called again after an operator has repaired the file.
    unusableFile = false;
    initialized = loadConfig();
    // The table of logged-in clients is not cleared by init(), so the new key is what ends earlier
    // "admin" sessions. It also saves the file, including keys that readAccount had to generate.
    if (initialized) rotateKey("admin");
    return initialized;
}

bool Auth::authenticationOn() const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    // clientIsAuthed lets every client in while authentication is off, so an unusable file has to
    // count as on. Otherwise the enabled flag of "admin" decides, and without such an account the
    // answer is off.
    if (unusableFile) return true;
    const Account* admin = getAccount("admin");
    return admin && admin->enabled;
}

// The caller holds accountsMutex. On return the list is either complete and checked, or empty with
// unusableFile set; the exception is a placeholder that could not be saved, which stays in memory
// while the result is false.
bool Auth::loadConfig() {
    accounts.clear();
    bool missing = false;
    std::string text;
    try {
        if (!readAccountFile(configPath, text, missing)) {
            // Only a file that is not there gets the placeholder.
            Account placeholder;
            // Disabled, so authentication starts switched off; the empty password hash is what
            // provisionAdmin looks for when it takes this account over.
            placeholder.enabled = false;
            placeholder.username = "admin";
            placeholder.secret_key = generateRandomHex(kSecretKeyBytes);
            placeholder.isAdmin = true;
            accounts.push_back(std::move(placeholder));
            return saveConfig();
        }
        // The whole text is one value: what follows it would be dropped by the next save.
        const json doc = json::parse(text);
        bool renamed = false;
        // Two layouts are accepted: an object with an "accounts" list, or a single bare account
        // object. saveConfig writes the list layout, so a bare account is converted by the next
        // save.
        if (doc.is_object() && doc.contains("accounts")) {
            if (!doc["accounts"].is_array()) throw std::runtime_error("\"accounts\" is not a list");
            for (const auto& entry : doc["accounts"]) accounts.push_back(readAccount(entry, renamed));
        } else {
            accounts.push_back(readAccount(doc, renamed));
        }
        if (accounts.empty()) throw std::runtime_error("no accounts");
        // Runs before the save below, so a file with bad names is left as it was.
        checkNames(accounts);
        if (renamed) {
            say("Migrated renamed command permissions.");
            // A failed save is not fatal: the new names are already in memory, and the next load
            // does the same renaming again.
            saveConfig();
        }
        return true;
    } catch (const std::exception& e) {
        // A file that is there but cannot be used must neither open the door nor be replaced:
        // nobody logs in until an operator has looked at it.
        accounts.clear();
        // From here on saveConfig refuses to write and authenticationOn answers true, until
        // another init() clears the flag.
        unusableFile = true;
        complain("Load config failed: " + configPath + ": " + describe(e) +
                 " - authentication stays on and nobody can log in. Restore the file from a backup, or move it "
                 "away and run --provision with an administrator password to start a new one; it is never "
                 "overwritten.");
        return false;
    }
}

bool Auth::saveConfig() {
    // This is what keeps an unusable file from being overwritten; each change to the accounts is
    // saved through this function.
    if (unusableFile) return false;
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
        // The strict handler raises on text that is not valid UTF-8, so such a change fails
        // instead of being stored altered. The whole text is ready before the file is touched.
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

// `before` must be a copy made ahead of the change. On failure the lists are swapped, and Account
// pointers obtained earlier then refer to the rejected list, so callers return without using them.
bool Auth::saveOrRestore(std::deque<Account>& before) {
    if (saveConfig()) return true;
    accounts.swap(before);
    return false;
}

// Needs accountsMutex. A session counts only while the account still exists under the stored name
// and has the key recorded at login. A disabled account loses its sessions, except "admin", whose
// flag is the authentication switch.
bool Auth::sessionValid(const std::string& username, const std::string& key) const {
    if (!initialized) return false;
    const Account* a = getAccount(username);
    if (!a || a->secret_key != key) return false;
    return a->enabled || a->username == "admin";
}

// Keeps the acting client logged in after it changed its own account, by giving its record the new
// name and key. If clients 7 and 9 are both logged in as the same user and 7 makes the change, 7
// stays and 9 is out, because its record still holds the old key. Nothing is kept when the change
// disabled the account.
void Auth::keepSession(long actor, const std::string& actorUser, const std::string& oldName, const Account& now) {
    if (actorUser.empty() || actorUser != oldName) return;
    if (!now.enabled && now.username != "admin") return;
    std::lock_guard<std::mutex> lock(authMutex);
    auto it = authedClients.find(actor);
    if (it != authedClients.end() && it->second.username == oldName) it->second = {now.username, now.secret_key};
}

std::string Auth::sessionUserLocked(long client) const {
    // The caller holds accountsMutex. The record is copied so that authMutex is released before
    // the account is checked. An empty result means not logged in, and isAdminLocked turns that
    // into a refusal.
    Session session;
    {
        std::lock_guard<std::mutex> lock(authMutex);
        auto it = authedClients.find(client);
        if (it == authedClients.end()) return {};
        session = it->second;
    }
    // A client whose account was deleted, disabled or given a new password since it logged in is
    // not logged in any more.
    return sessionValid(session.username, session.key) ? session.username : std::string();
}

// Ends the sessions of this one account; an unknown name does nothing. The result of the save is
// not used, so the key in memory changes even when the file cannot be written.
void Auth::rotateKey(std::string username) {
    Account* a = getAccount(username);
    if (!a) return;
    a->secret_key = generateRandomHex(kSecretKeyBytes);
    saveConfig();
    say("Session key rotated \u2014 all active sessions invalidated.");
}

// The caller must hold accountsMutex for as long as it uses the pointer. Appending to a deque
// leaves such pointers valid, while erasing an account may not.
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

bool Auth::isAdminLocked(const std::string& username) const {
    if (username.empty()) return false;
    const Account* a = getAccount(username);
    return a && a->isAdmin;
}

// ---- login state ----

Auth::PasswordVerdict Auth::verifyPasswordOf(const std::string& username, const std::string& password) const {
    // Does the slow key derivation outside accountsMutex. The verdict carries the name and the
    // hash it was computed for, so that passwordMatches can tell later, under the lock, whether it
    // still applies.
    PasswordVerdict v;
    v.username = username;
    std::ostream* errStream;
    {
        std::lock_guard<std::mutex> lock(accountsMutex);
        if (const Account* a = getAccount(username)) v.storedHash = a->password_hash;
        errStream = err;
    }
    // The counter shows whether verifyPassword really derived a key. If it did not, one is derived
    // and thrown away, so that the time taken does not tell whether the account exists or has a
    // password.
    const auto before = keyDerivationsOnThisThread();
    v.matches = verifyPassword(password, v.storedHash, *errStream);
    // No account, no password, an older hash or a damaged one: derive a key all the same.
    if (keyDerivationsOnThisThread() == before) {
        static const std::string dummySalt = fromHex(generateRandomHex(kSaltBytes));
        pbkdf2(password, dummySalt, kPbkdf2Iterations);
    }
    return v;
}

bool Auth::passwordMatches(const Account& a, const std::string& password, const PasswordVerdict& verdict) const {
    // If the password was changed after the verdict was made, the hashes differ and the check is
    // repeated against the new hash, so the old password is not accepted. The password itself is
    // not compared: it must be the one the verdict was made for.
    if (verdict.username == a.username && verdict.storedHash == a.password_hash) return verdict.matches;
    return verifyPassword(password, a.password_hash, *err);
}

bool Auth::login(long client, const std::string& username, const std::string& password) {
    // The verdict is computed while the arguments are evaluated, before the other overload locks
    // accountsMutex. Locking first would deadlock, since verifyPasswordOf takes the same mutex.
    return login(client, username, password, verifyPasswordOf(username, password));
}

bool Auth::login(long client, const std::string& username, const std::string& password,
                 const PasswordVerdict& verdict) {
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
    if (!passwordMatches(*a, password, verdict)) {
        complain("Incorrect password for user '" + username + "'. Login failed.");
        return false;
    }
    // "admin"'s flag is the authentication switch, so only other accounts are locked out by it.
    if (!a->enabled && a->username != "admin") {
        complain("Account '" + username + "' is disabled. Login failed.");
        return false;
    }
    // Only at a successful login is the plain password at hand, so this is where an older hash can
    // be replaced. The secret_key stays the same, so other sessions of the account go on.
    if (isLegacyHash(a->password_hash)) {
        a->password_hash = hashPassword(password);
        saveConfig();
        say("Upgraded stored password hash for '" + username + "'.");
    }
    say("User '" + username + "' logged in successfully.");
    // Recorded with the key the account has now, under the same lock, so a change racing the login
    // cannot leave a record that outlives it.
    std::lock_guard<std::mutex> records(authMutex);
    // Replaces an earlier record of this client, so logging in as another user switches the
    // connection over.
    authedClients[client] = {a->username, a->secret_key};
    return true;
}

// Only the record of this client goes; the account's key stays, and with it the sessions of other
// clients. An unknown client is ignored.
void Auth::logout(long client) {
    std::lock_guard<std::mutex> lock(authMutex);
    authedClients.erase(client);
}

std::string Auth::sessionUser(long client) const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    return sessionUserLocked(client);
}

bool Auth::isEnabled(const std::string& username) const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    const Account* a = getAccount(username);
    return a && a->enabled;
}

bool Auth::isAdmin(const std::string& username) const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    return isAdminLocked(username);
}

// Only the list counts here, not isAdmin: an administrator whose list lacks the command is
// refused, which is why provisionAdmin fills in the whole list. An empty name is refused without a
// message.
bool Auth::hasPermission(const std::string& username, const std::string& command) const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    if (username.empty()) return false;
    const Account* a = getAccount(username);
    if (!a) {
        complain("Account '" + username + "' does not exist.");
        return false;
    }
    return std::find(a->permissions.begin(), a->permissions.end(), command) != a->permissions.end();
}

bool Auth::checkCredentials(const std::string& username, const std::string& password,
                            const std::string& command) const {
    return checkCredentials(username, password, command, verifyPasswordOf(username, password));
}

bool Auth::checkPassword(const std::string& username, const std::string& password) const {
    return checkPassword(username, password, verifyPasswordOf(username, password));
}

// Checks a name and password sent along with a single command; no client is recorded as logged in.
// The account must also have the command in its list.
bool Auth::checkCredentials(const std::string& username, const std::string& password, const std::string& command,
                            const PasswordVerdict& verdict) const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    const Account* a = verifiedAccount(username, password, verdict);
    return a && std::find(a->permissions.begin(), a->permissions.end(), command) != a->permissions.end();
}

bool Auth::checkPassword(const std::string& username, const std::string& password,
                         const PasswordVerdict& verdict) const {
    std::lock_guard<std::mutex> lock(accountsMutex);
    return verifiedAccount(username, password, verdict) != nullptr;
}

// Needs accountsMutex, also for as long as the result is used. Applies the conditions of login(),
// but without its messages, hash upgrade or client record; nullptr covers each reason for refusal.
const Auth::Account* Auth::verifiedAccount(const std::string& username, const std::string& password,
                                           const PasswordVerdict& verdict) const {
    if (!initialized) return nullptr;
    const Account* a = getAccount(username);
    if (!a) return nullptr;
    if (!passwordMatches(*a, password, verdict)) return nullptr;
    if (!a->enabled && a->username != "admin") return nullptr;
    return a;
}

// ---- client records ----

bool Auth::clientIsAuthed(long client) const {
    // Must come before the locks below: authenticationOn takes accountsMutex itself, and a
    // std::mutex cannot be locked twice by one thread.
    if (!authenticationOn()) return true;
    Session session;
    {
        // The block releases authMutex before accountsMutex is taken. Holding it would reverse the
        // order used by login() and could deadlock with it.
        std::lock_guard<std::mutex> lock(authMutex);
        auto it = authedClients.find(client);
        if (it == authedClients.end()) return false;
        session = it->second;
    }
    std::lock_guard<std::mutex> lock(accountsMutex);
    return sessionValid(session.username, session.key);
}

// Counts records, including those whose account has since been deleted or given a new key; such a
// record stays until its client logs out or logs in again.
std::size_t Auth::sessionCount() const {
    std::lock_guard<std::mutex> lock(authMutex);
    return authedClients.size();
}

// ---- administration ----

Auth::Change Auth::createAccount(long actor, const std::string& username, const std::string& password) {
    // The key derivation takes hundreds of milliseconds: not under the lock every command's permission check takes.
    const std::string hash = hashPassword(password);
    std::lock_guard<std::mutex> lock(accountsMutex);
    // The acting user is looked up under the same lock that covers the change, so a session that
    // ended meanwhile gives no rights.
    const std::string actorUser = sessionUserLocked(actor);
    if (!isAdminLocked(actorUser)) {
        complain("Only admin can create new accounts.");
        return Change::refused;
    }
    if (!isValidUsername(username)) {
        complain("Refusing an account name that is empty or holds a control character.");
        return Change::refused;
    }
    if (getAccount(username)) {
        complain("Account '" + username + "' already exists.");
        return Change::refused;
    }
    // Copied once the checks have passed and before the first edit, so saveOrRestore can put the
    // exact old list back.
    auto before = accounts;
    Account a;
    a.enabled = true;
    a.username = username;
    a.password_hash = hash;
    a.secret_key = generateRandomHex(kSecretKeyBytes);
    a.isAdmin = false;
    accounts.push_back(std::move(a));
    if (!saveOrRestore(before)) return Change::notSaved;
    say("Account '" + username + "' created.");
    return Change::applied;
}

Auth::Change Auth::deleteAccount(long actor, const std::string& username, const std::string& password) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    const std::string actorUser = sessionUserLocked(actor);
    if (!isAdminLocked(actorUser)) {
        complain("Only admin can delete accounts.");
        return Change::refused;
    }
    const Account* a = getAccount(username);
    if (!a) {
        complain("Account '" + username + "' does not exist.");
        return Change::refused;
    }
    // The password asked for is that of the account being deleted, not the administrator's. An
    // account without a password never passes this test, so it cannot be deleted this way.
    if (!verifyPassword(password, a->password_hash, *err)) {
        complain("Incorrect password for account '" + username + "'.");
        return Change::refused;
    }
    auto before = accounts;
    // The account's sessions end with it, because sessionValid no longer finds the name. `a` must
    // not be used from here on.
    accounts.erase(
        std::remove_if(accounts.begin(), accounts.end(), [&](const Account& x) { return x.username == username; }),
        accounts.end());
    if (!saveOrRestore(before)) return Change::notSaved;
    say("Account '" + username + "' deleted.");
    return Change::applied;
}

// The command name is not checked against a list, so names bound elsewhere can be granted too.
// Sessions keep running and the permission counts from the next check, because hasPermission reads
// the list each time.
Auth::Change Auth::addPermission(long actor, const std::string& username, const std::string& command) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    const std::string actorUser = sessionUserLocked(actor);
    if (!isAdminLocked(actorUser)) {
        complain("Only admin can add permissions.");
        return Change::refused;
    }
    Account* a = getAccount(username);
    if (!a) {
        complain("Account '" + username + "' does not exist.");
        return Change::refused;
    }
    // Refusing a duplicate keeps each command at most once in the list and avoids a pointless
    // write.
    if (std::find(a->permissions.begin(), a->permissions.end(), command) != a->permissions.end())
        return Change::refused;
    auto before = accounts;
    a->permissions.push_back(command);
    if (!saveOrRestore(before)) return Change::notSaved;
    say("Permission '" + command + "' added to account '" + username + "'.");
    return Change::applied;
}

Auth::Change Auth::removePermission(long actor, const std::string& username, const std::string& command) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    const std::string actorUser = sessionUserLocked(actor);
    if (!isAdminLocked(actorUser)) {
        complain("Only admin can remove permissions.");
        return Change::refused;
    }
    Account* a = getAccount(username);
    if (!a) {
        complain("Account '" + username + "' does not exist.");
        return Change::refused;
    }
    // Removing what is not there is refused, so `applied` means that both the list and the file
    // changed.
    if (std::find(a->permissions.begin(), a->permissions.end(), command) == a->permissions.end())
        return Change::refused;
    auto before = accounts;
    a->permissions.erase(std::remove(a->permissions.begin(), a->permissions.end(), command), a->permissions.end());
    if (!saveOrRestore(before)) return Change::notSaved;
    say("Permission '" + command + "' removed from account '" + username + "'.");
    return Change::applied;
}

// An administrator sets the password without giving the old one. `notSaved` is written only when
// the save fails, so the caller has to set it to false beforehand; it tells that case from a
// refusal.
bool Auth::setPassword(long actor, const std::string& username, const std::string& password, bool* notSaved) {
    // As in createAccount: the derivation is done before the lock is taken.
    const std::string hash = password.empty() ? std::string() : hashPassword(password);
    std::lock_guard<std::mutex> lock(accountsMutex);
    const std::string actorUser = sessionUserLocked(actor);
    if (!isAdminLocked(actorUser)) {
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
    auto before = accounts;
    a->password_hash = hash;
    // The new key ends every session opened with the old password; keepSession below restores only
    // the acting client's, and only if it changed its own account.
    a->secret_key = generateRandomHex(kSecretKeyBytes);
    if (!saveOrRestore(before)) {
        if (notSaved) *notSaved = true;
        return false;
    }
    say("Password changed for account '" + username + "'.");
    keepSession(actor, actorUser, username, *getAccount(username));
    return true;
}

// Open to whoever knows the account's current password, administrator or not. The JSON may hold
// currentPassword, enabled, username and newPassword; fields left out stay as they are.
bool Auth::updateConfig(long actor, const std::string& username, const std::string& jsonText, bool* notSaved) {
    std::lock_guard<std::mutex> lock(accountsMutex);
    const std::string actorUser = sessionUserLocked(actor);
    auto before = accounts;
    try {
        const json doc = json::parse(jsonText);
        Account* a = getAccount(username);
        if (!a) return false;
        if (!a->password_hash.empty()) {
            std::string current;
            if (doc.is_object()) {
                // When the field is missing, `current` stays empty, and an empty password does not
                // match a hash made from a real one.
                if (auto it = doc.find("currentPassword"); it != doc.end()) current = it->get<std::string>();
            }
            if (!verifyPassword(current, a->password_hash, *err)) return false;
        } else {
            // Without a password anyone could take the account over; once authentication is on
            // only an administrator may give it one.
            const Account* admin = getAccount("admin");
            if (admin && admin->enabled && !isAdminLocked(actorUser)) {
                complain("Only admin can update an account without a password.");
                return false;
            }
        }
        if (doc.is_object()) {
            // The new name is checked before the first edit, so a refusal here leaves the account
            // as it was. Comparing addresses lets a client send the account's present name without
            // it counting as taken.
            if (auto it = doc.find("username"); it != doc.end() && it->is_string()) {
                const auto& newName = it->get_ref<const std::string&>();
                const bool taken = std::any_of(accounts.begin(), accounts.end(),
                                               [&](const Account& x) { return &x != a && x.username == newName; });
                if (!newName.empty() && taken) {
                    complain("Account '" + newName + "' already exists.");
                    return false;
                }
                if (!newName.empty() && !isValidUsername(newName)) {
                    complain("Refusing an account name that holds a control character.");
                    return false;
                }
            }
            if (auto it = doc.find("enabled"); it != doc.end()) a->enabled = it->get<bool>();
            if (auto it = doc.find("username"); it != doc.end()) {
                auto name = it->get<std::string>();
                // An empty username means no change, and so does an empty newPassword below;
                // neither can be used to clear the value.
                if (!name.empty()) a->username = std::move(name);
            }
            if (auto it = doc.find("newPassword"); it != doc.end()) {
                const auto pw = it->get<std::string>();
                if (!pw.empty()) a->password_hash = hashPassword(pw);
            }
        }
        // The key changes with each update, even one that only renames, because the records in the
        // client table hold the old name.
        a->secret_key = generateRandomHex(kSecretKeyBytes);
        if (!saveOrRestore(before)) {
            if (notSaved) *notSaved = true;
            return false;
        }
        say("Session key rotated \u2014 all active sessions invalidated.");
        // Called with the old name, which the client's record still holds, while `*a` carries the
        // new one. When client 3, logged in as "bob", renames the account to "rob", its record
        // becomes "rob" with the new key.
        keepSession(actor, actorUser, username, *a);
        return true;
    } catch (const std::exception& e) {
        complain("Update config failed: " + describe(e));
        return false;
    }
}

// Takes no acting client and checks no rights, so the caller decides who may use it. An existing
// account of that name gets the new password and becomes an administrator.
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
    if (!isValidUsername(username)) {
        complain("Refusing to provision an account name that holds a control character.");
        return false;
    }
    if (password.empty()) {
        complain("Refusing to provision an empty password.");
        return false;
    }
    Account* a = getAccount(username);
    if (!a) {
        // A lone administrator without a password, such as the placeholder loadConfig writes, is
        // renamed and reused, so a first start does not leave an unused second administrator
        // behind.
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
    // Sessions opened before provisioning end here, since their records hold the old key.
    a->secret_key = generateRandomHex(kSecretKeyBytes);
    // Replaces the list instead of adding to it, so permissions granted under other names have to
    // be added again afterwards.
    a->permissions.assign(kAllCommands.begin(), kAllCommands.end());
    if (!saveConfig()) return false;
    say("Provisioned admin account '" + username + "'.");
    return true;
}

// Gives only whether a password is set; the hash and the session key stay out of the reply. It
// checks no rights itself, so that is up to the caller.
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
