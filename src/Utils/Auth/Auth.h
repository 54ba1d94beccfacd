#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The account store: the accounts of "auth.json", the per-client login records and the
// administrator operations. Whoever acts is named in each call: a client id or an account name.
//
// Console lines carry the "[Auth] " tag: progress on the out stream, refusals and errors on the
// err stream (std::cout / std::cerr unless given). Passwords, hashes and keys are never printed
// or returned.
//
// Thread safety: every public operation takes the store's own mutex; the client records are
// guarded by a second mutex, which may be taken while the first is held but never the other way
// round.
class Auth {
public:
    struct Account {
        bool enabled = false;  // for "admin": the authentication switch
        std::string username = "guest";
        std::string password_hash;  // empty: the account has no password
        std::string secret_key;
        bool isAdmin = false;
        std::vector<std::string> permissions;
    };

    // What provisioning gives an administrator, in this order.
    static constexpr std::array<std::string_view, 39> kAllCommands{
        "addPermission",  "authStatus",       "bluetooth",
        "changeInfo",     "changeInit",       "changePermission",
        "config",         "controlBar",       "createUser",
        "deleteUser",     "downloadFetch",    "downloadLogs",
        "ethernet",       "faults",           "getPing",
        "init",           "inquiry",          "listAllLogs",
        "listAllMotors",  "listCommands",     "listLogs",
        "listMotors",     "listUsers",        "login",
        "logout",         "messageConfig",    "messageRecipients",
        "PLCTag",         "removePermission", "requestFaults",
        "requestHistory", "requestInfo",      "requestLog",
        "requestPlcLog",  "sendMessage",      "setPassword",
        "timezone",       "usbStatus",        "wifi"};

    // Older permission names, replaced whenever the file is read.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRenamedCommands{{
        {"plcTags", "PLCTag"},
        {"plcTrackTag", "PLCTag"},
        {"plcUntrackTag", "PLCTag"},
        {"plcListTags", "PLCTag"},
        {"plcTagValues", "PLCTag"},
        {"plcReadTag", "PLCTag"},
    }};

    Auth();
    Auth(std::ostream& out, std::ostream& err);
    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    // The process-wide store used by provisioning; the server holds its own.
    static Auth& instance();

    // Where console lines go. The streams must outlive the store (or the next call).
    void setConsole(std::ostream& out, std::ostream& err);

    // Largest "auth.json" that is read.
    static constexpr std::size_t kMaxFileBytes = 1 << 20;

    // An account name the file may hold: not empty, no control character. A file with any other, or
    // with one name twice, is unusable, so the service never gives an account such a name.
    static bool isValidUsername(const std::string& name);

    // What an administrator operation did: refused operations change nothing, and one whose
    // file write failed is taken back in memory too.
    enum class Change { applied, refused, notSaved };

    // Reads (or creates) the account file at `path` and rotates the key of "admin". Only a missing
    // file gets the first-start account; one that cannot be used keeps authentication on with no
    // account able to log in, and is never written.
    bool init(const std::string& path);
    // True while the accounts ask for a login: "admin" is enabled, or the file could not be used.
    bool authenticationOn() const;

    // The costly half of a login or credential check: exactly one key derivation whether or not the account
    // exists or has a password, so the time taken tells nothing about the name. The store's lock is held only
    // to copy the stored hash, so any thread may call it while commands run.
    struct PasswordVerdict {
        std::string username;
        std::string storedHash;  // what was checked; a hash changed since voids the verdict
        bool matches = false;
    };
    PasswordVerdict verifyPasswordOf(const std::string& username, const std::string& password) const;

    // Checks the password and, when it matches an account that may log in, records `client` as
    // logged in as it (replacing any earlier login of that client); a failure changes nothing.
    bool login(long client, const std::string& username, const std::string& password);
    // The same with the hash already taken.
    bool login(long client, const std::string& username, const std::string& password, const PasswordVerdict& verdict);
    // Forgets the client's login record.
    void logout(long client);
    // The account a client is logged in as: empty without a record, or when the account was deleted,
    // disabled or given a new key since.
    std::string sessionUser(long client) const;
    bool isEnabled(const std::string& username) const;
    bool isAdmin(const std::string& username) const;
    // False for an empty name; a name with no account is refused with a console line.
    bool hasPermission(const std::string& username, const std::string& command) const;
    // A check that changes nothing (the download route's HTTP Basic credentials).
    bool checkCredentials(const std::string& username, const std::string& password, const std::string& command) const;
    // The password part of checkCredentials alone, so the download route can tell 401 from 403.
    bool checkPassword(const std::string& username, const std::string& password) const;
    bool checkCredentials(const std::string& username, const std::string& password, const std::string& command,
                          const PasswordVerdict& verdict) const;
    bool checkPassword(const std::string& username, const std::string& password, const PasswordVerdict& verdict) const;

    // Per-client login records: true while authentication is off.
    bool clientIsAuthed(long client) const;
    // Records held, valid or not.
    std::size_t sessionCount() const;

    // Account administration, asked for by the client `actor`, judged by the account it is logged
    // in as. Deleting an account, disabling it or changing its password logs out every other client
    // logged in as it; a name created again is a new account. `notSaved`, when given, is set when
    // the change was refused only because the file could not be written.
    Change createAccount(long actor, const std::string& username, const std::string& password);
    Change deleteAccount(long actor, const std::string& username, const std::string& password);
    Change addPermission(long actor, const std::string& username, const std::string& command);
    Change removePermission(long actor, const std::string& username, const std::string& command);
    bool setPassword(long actor, const std::string& username, const std::string& password, bool* notSaved = nullptr);
    bool updateConfig(long actor, const std::string& username, const std::string& jsonText, bool* notSaved = nullptr);
    bool provisionAdmin(const std::string& username, const std::string& password, bool allowNewAccount);
    std::string listUsersJson() const;

    // Password hash text and random keys.
    static std::string hashPassword(const std::string& password);
    static bool verifyPassword(const std::string& password, const std::string& stored);
    // Same, with its failure lines on `err`.
    static bool verifyPassword(const std::string& password, const std::string& stored, std::ostream& err);
    static std::string generateToken();

private:
    bool loadConfig();
    bool saveConfig();
    // saveConfig, or the accounts are put back to `before`.
    bool saveOrRestore(std::deque<Account>& before);
    // The account a client record names, while its key is still the one it logged in with.
    bool sessionValid(const std::string& username, const std::string& key) const;
    // Keeps `actor`, logged in as `actorUser`, logged in after it changed its own account.
    void keepSession(long actor, const std::string& actorUser, const std::string& oldName, const Account& now);
    // Caller holds accountsMutex: the account `client` is logged in as, empty when none.
    std::string sessionUserLocked(long client) const;
    bool isAdminLocked(const std::string& username) const;
    void rotateKey(std::string username);
    Account* getAccount(const std::string& username);
    const Account* getAccount(const std::string& username) const;
    // Caller holds accountsMutex.
    const Account* verifiedAccount(const std::string& username, const std::string& password,
                                   const PasswordVerdict& verdict) const;
    bool passwordMatches(const Account& a, const std::string& password, const PasswordVerdict& verdict) const;
    void say(const std::string& line) const;
    void complain(const std::string& line) const;

    std::deque<Account> accounts;
    std::string configPath;
    bool initialized = false;
    bool unusableFile = false;
    mutable std::mutex accountsMutex;
    std::ostream* out;
    std::ostream* err;

    // A login is tied to the key the account had then: a rotated key ends it.
    struct Session {
        std::string username;
        std::string key;
    };
    std::unordered_map<long, Session> authedClients;
    mutable std::mutex authMutex;
};
