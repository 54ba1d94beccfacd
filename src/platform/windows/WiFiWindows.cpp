// Windows bodies of the Wi-Fi operations: state through the Native Wi-Fi API, changes through netsh.
// wlanapi.dll is loaded at run time, so the program still starts where the WLAN service is not
// installed (Windows Server without the wireless feature); every reading then comes back empty.
#include "network/HostCommand.h"
#include "network/WiFiPlatform.h"
#include "platform/windows/Adapters.h"

#include <windows.h>
#include <objbase.h>
#include <wlanapi.h>

#include <chrono>
#include <mutex>
#include <thread>

// The COM headers define `interface` as a keyword substitute; the operations here have a parameter of that name.
#undef interface

namespace wifiplatform {

namespace {

constexpr DWORD kWlanApiVersion2 = 2;
// Compared with HostedNetworkStatus::state, so the two must keep the numbering of the WLAN API.
constexpr int kHostedNetworkActive = 2;
constexpr int kHostedNetworkConnectionSettings = 0;
constexpr ULONG kIeee80211 = 71;
constexpr DWORD kIncludeHiddenAndManual = 2;

// The hosted-network declarations MinGW's headers lack; only the leading members are read.
struct HostedNetworkStatus {
    // The service allocates the full structure and this code only reads it through a pointer. The
    // member must stay first, and sizeof this type says nothing about the real size.
    int state;
};
struct HostedNetworkConnectionSettings {
    DOT11_SSID ssid;
    DWORD maxPeers;
};

// Function pointers into wlanapi.dll, null until resolved. The two hosted-network entries are left
// out of usable(), because scanning and joining work without them; hostedNetworkActive checks them
// itself.
struct WlanApi {
    HMODULE module = nullptr;
    DWORD(WINAPI* open)(DWORD, PVOID, PDWORD, PHANDLE) = nullptr;
    DWORD(WINAPI* close)(HANDLE, PVOID) = nullptr;
    VOID(WINAPI* freeMemory)(PVOID) = nullptr;
    DWORD(WINAPI* scan)(HANDLE, const GUID*, const DOT11_SSID*, const WLAN_RAW_DATA*, PVOID) = nullptr;
    DWORD(WINAPI* networks)(HANDLE, const GUID*, DWORD, PVOID, PWLAN_AVAILABLE_NETWORK_LIST*) = nullptr;
    DWORD(WINAPI* query)
    (HANDLE, const GUID*, WLAN_INTF_OPCODE, PVOID, PDWORD, PVOID*, PWLAN_OPCODE_VALUE_TYPE) = nullptr;
    DWORD(WINAPI* setProfile)(HANDLE, const GUID*, DWORD, LPCWSTR, LPCWSTR, WINBOOL, PVOID, DWORD*) = nullptr;
    DWORD(WINAPI* hostedStatus)(HANDLE, HostedNetworkStatus**, PVOID) = nullptr;
    DWORD(WINAPI* hostedProperty)(HANDLE, int, PDWORD, PVOID*, PWLAN_OPCODE_VALUE_TYPE, PVOID) = nullptr;
    bool usable() const { return open && close && freeMemory && scan && networks && query && setProfile; }
};

// F is deduced from the field, so the field's declared signature is the only description of the
// function and must match the DLL exactly. A missing export leaves the field null.
template <typename F>
void resolve(HMODULE module, const char* name, F& out) {
    out = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

// Loaded once per process and kept; a missing library is not looked for again.
const WlanApi& wlan() {
    static WlanApi api;
    static std::once_flag once;
    // Threads that arrive during the first load wait here, so none sees a half-filled table. The
    // module is never freed, which keeps the pointers valid for the life of the process.
    std::call_once(once, [] {
        api.module = ::LoadLibraryA("wlanapi.dll");
        if (api.module == nullptr) return;
        resolve(api.module, "WlanOpenHandle", api.open);
        resolve(api.module, "WlanCloseHandle", api.close);
        resolve(api.module, "WlanFreeMemory", api.freeMemory);
        resolve(api.module, "WlanScan", api.scan);
        resolve(api.module, "WlanGetAvailableNetworkList", api.networks);
        resolve(api.module, "WlanQueryInterface", api.query);
        resolve(api.module, "WlanSetProfile", api.setProfile);
        resolve(api.module, "WlanHostedNetworkQueryStatus", api.hostedStatus);
        resolve(api.module, "WlanHostedNetworkQueryProperty", api.hostedProperty);
    });
    return api;
}

// One client handle for the life of one call.
class Client {
public:
    // The handle stays null when the library is unusable or the open fails. A non-null get()
    // therefore also proves that the required function pointers are set, and callers rely on this
    // when they call scan, query or setProfile directly.
    Client() {
        const auto& api = wlan();
        DWORD negotiated = 0;
        if (api.usable() && api.open(kWlanApiVersion2, nullptr, &negotiated, &handle_) != ERROR_SUCCESS)
            handle_ = nullptr;
    }
    ~Client() {
        if (handle_ != nullptr) wlan().close(handle_, nullptr);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// An SSID is a counted run of bytes with no terminator, so the length must be passed along. It is
// capped at the array size to keep the read inside ucSSID.
std::string ssidToString(const DOT11_SSID& ssid) {
    const ULONG length = ssid.uSSIDLength > DOT11_SSID_MAX_LENGTH ? DOT11_SSID_MAX_LENGTH : ssid.uSSIDLength;
    return std::string(reinterpret_cast<const char*>(ssid.ucSSID), length);
}

// Windows gives its Wi-Fi Direct virtual adapters names with an asterisk, such as "Local Area
// Connection* 2". The description is checked as well, for adapters that were renamed.
bool isVirtualWifiAdapter(const IP_ADAPTER_ADDRESSES& adapter) {
    const std::string description = winnet::wideToUtf8(adapter.Description);
    return winnet::wideToUtf8(adapter.FriendlyName).find('*') != std::string::npos ||
           description.find("Virtual") != std::string::npos || description.find("Direct") != std::string::npos;
}

// Returns the friendly name of a matching Wi-Fi adapter, or "" when there is none. An empty name
// picks the first adapter that does not look virtual; a given name must match exactly and may be a
// virtual one. With guid, the adapter's identifier is stored for the WLAN calls.
std::string findWifiAdapter(const std::string& name, GUID* guid) {
    const auto list = winnet::adapterList(AF_UNSPEC);
    for (auto* a = winnet::firstAdapter(list); a != nullptr; a = a->Next) {
        if (a->IfType != kIeee80211) continue;
        const std::string friendly = winnet::wideToUtf8(a->FriendlyName);
        if (name.empty() ? isVirtualWifiAdapter(*a) : friendly != name) continue;
        if (guid != nullptr && a->AdapterName != nullptr) {
            // AdapterName holds the GUID as text in braces, the form CLSIDFromString parses. An
            // adapter whose text does not parse is passed over.
            const std::wstring id = winnet::utf8ToWide(a->AdapterName);
            if (id.empty() || ::CLSIDFromString(id.c_str(), guid) != NOERROR) continue;
        }
        return friendly;
    }
    return {};
}

// Tells whether the hosted network is running and, if ssid is given, its name. Once it is known to
// be active the answer stays true even if the name cannot be read; ssid is then left unchanged.
bool hostedNetworkActive(HANDLE handle, std::string* ssid) {
    const auto& api = wlan();
    if (api.hostedStatus == nullptr) return false;
    HostedNetworkStatus* status = nullptr;
    if (api.hostedStatus(handle, &status, nullptr) != ERROR_SUCCESS || status == nullptr) return false;
    const bool active = status->state == kHostedNetworkActive;
    // The state is copied out first, because the service's memory must be released on both paths
    // below.
    api.freeMemory(status);
    if (!active) return false;
    if (api.hostedProperty == nullptr || ssid == nullptr) return true;
    DWORD size = 0;
    void* data = nullptr;
    WLAN_OPCODE_VALUE_TYPE type{};
    if (api.hostedProperty(handle, kHostedNetworkConnectionSettings, &size, &data, &type, nullptr) != ERROR_SUCCESS ||
        data == nullptr)
        return true;
    // Only the leading SSID is read, so the size is checked against that member and not against
    // the whole local structure.
    if (size >= sizeof(DOT11_SSID)) *ssid = ssidToString(static_cast<HostedNetworkConnectionSettings*>(data)->ssid);
    api.freeMemory(data);
    return true;
}

// Each value of a netsh line in double quotes; a double quote inside a value cannot be carried.
bool quoted(const std::string& value, std::string& out, std::string* err) {
    auto q = hostcmd::quoteArgument(value);
    if (!q) {
        if (err) *err = "a double quote cannot be passed to netsh";
        return false;
    }
    out = *q;
    return true;
}

// Makes text fit for an XML element. Each input character is looked at once, so the ampersands
// that the replacements add are not escaped again.
std::string xmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

// Builds the WLAN profile that platformJoin stores. The network name serves as both profile name
// and SSID, and platformJoin depends on that when it passes the same text for name= and ssid=. The
// result holds the key in clear text, so keep it out of logs.
std::string wifiProfileXml(const std::string& ssid, const std::string& key) {
    const std::string name = xmlEscape(ssid);
    std::string x = "<?xml version=\"1.0\"?>\r\n";
    x += "<WLANProfile xmlns=\"http://www.microsoft.com/networking/WLAN/profile/v1\">\r\n";
    x += "  <name>" + name + "</name>\r\n";
    x += "  <SSIDConfig><SSID><name>" + name + "</name></SSID></SSIDConfig>\r\n";
    x += "  <connectionType>ESS</connectionType>\r\n";
    x += "  <connectionMode>auto</connectionMode>\r\n";
    x += "  <MSM><security>\r\n";
    x += "    <authEncryption>\r\n";
    // An empty key selects an open network; any other key selects WPA2-Personal with AES. The
    // sharedKey block below follows the same test, since an open profile has no key to carry.
    x += key.empty() ? "      <authentication>open</authentication>\r\n      <encryption>none</encryption>\r\n"
                     : "      <authentication>WPA2PSK</authentication>\r\n      <encryption>AES</encryption>\r\n";
    x += "      <useOneX>false</useOneX>\r\n";
    x += "    </authEncryption>\r\n";
    if (!key.empty()) {
        x += "    <sharedKey>\r\n";
        x += "      <keyType>passPhrase</keyType>\r\n";
        // False tells Windows that keyMaterial is plain text and not an encrypted blob.
        x += "      <protected>false</protected>\r\n";
        x += "      <keyMaterial>" + xmlEscape(key) + "</keyMaterial>\r\n";
        x += "    </sharedKey>\r\n";
    }
    x += "  </security></MSM>\r\n";
    x += "</WLANProfile>\r\n";
    return x;
}

std::string platformDefaultInterface() { return findWifiAdapter("", nullptr); }

// Unknown means that the adapter or the WLAN service could not be reached; Disconnected means that
// both were there but no connection was reported. The ssid is written only for Hotspot and Client.
WiFiMode platformMode(const std::string& interface, std::string* ssid) {
    GUID guid{};
    if (findWifiAdapter(interface, &guid).empty()) return WiFiMode::Unknown;
    Client client;
    if (client.get() == nullptr) return WiFiMode::Unknown;
    // The hosted network is checked first, so a machine that shares a network while also joined to
    // one reports Hotspot. Its state belongs to the whole host, not to the adapter asked about.
    if (hostedNetworkActive(client.get(), ssid)) return WiFiMode::Hotspot;
    WiFiMode mode = WiFiMode::Disconnected;
    DWORD size = 0;
    void* data = nullptr;
    WLAN_OPCODE_VALUE_TYPE type{};
    // This query fails on an adapter with no connection, so a failure leaves the mode at
    // Disconnected.
    if (wlan().query(client.get(), &guid, wlan_intf_opcode_current_connection, nullptr, &size, &data, &type) ==
            ERROR_SUCCESS &&
        data != nullptr) {
        const auto* connection = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(data);
        if (connection->isState == wlan_interface_state_connected) {
            mode = WiFiMode::Client;
            if (ssid != nullptr) *ssid = ssidToString(connection->wlanAssociationAttributes.dot11Ssid);
        }
    }
    if (data != nullptr) wlan().freeMemory(data);
    return mode;
}

// Blocks the caller for about four seconds when a scan starts. An empty result can mean no
// adapter, no service or no networks.
std::vector<WiFiNetwork> platformScan(const std::string& interface) {
    std::vector<WiFiNetwork> result;
    GUID guid{};
    if (findWifiAdapter(interface, &guid).empty()) return result;
    Client client;
    if (client.get() == nullptr) return result;
    const auto& api = wlan();
    // WlanScan only starts the scan and returns at once; the wait gives the driver time to fill
    // the list. If the scan is refused, the list Windows already holds is read without waiting.
    if (api.scan(client.get(), &guid, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
        std::this_thread::sleep_for(std::chrono::seconds(4));
    PWLAN_AVAILABLE_NETWORK_LIST list = nullptr;
    if (api.networks(client.get(), &guid, kIncludeHiddenAndManual, nullptr, &list) != ERROR_SUCCESS || list == nullptr)
        return result;
    for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
        const auto& n = list->Network[i];
        std::string name = ssidToString(n.dot11Ssid);
        // Hidden networks come back with a zero-length SSID and cannot be offered by name. Entries
        // that repeat a name are not merged.
        if (name.empty()) continue;
        result.push_back({std::move(name), static_cast<int>(n.wlanSignalQuality), n.bSecurityEnabled != FALSE});
    }
    api.freeMemory(list);
    return result;
}

// The profile goes straight to the WLAN service; no copy of the key is left in a file.
bool platformJoin(const std::string& interface, const std::string& ssid, const std::string& password,
                  std::string* err) {
    std::string quotedSsid, quotedInterface;
    // Both values are checked before the profile is stored, so one that netsh could not take
    // leaves the system unchanged.
    if (!quoted(ssid, quotedSsid, err) || !quoted(interface, quotedInterface, err)) return false;
    GUID guid{};
    Client client;
    const std::wstring profile = winnet::utf8ToWide(wifiProfileXml(ssid, password));
    DWORD reason = 0;
    // The order matters: findWifiAdapter fills guid, and the handle test must pass before
    // setProfile is called. TRUE lets the new profile replace one of the same name, so joining
    // again with another key takes effect. All four failures share one error text.
    if (findWifiAdapter(interface, &guid).empty() || client.get() == nullptr || profile.empty() ||
        wlan().setProfile(client.get(), &guid, 0, profile.c_str(), nullptr, TRUE, nullptr, &reason) != ERROR_SUCCESS) {
        if (err) *err = "netsh rejected the profile for " + ssid;
        return false;
    }
    // Success here is netsh's own result for the request; platformMode shows whether the adapter
    // is connected.
    std::string out;
    if (runCapture("netsh wlan connect name=" + quotedSsid + " ssid=" + quotedSsid + " interface=" + quotedInterface,
                   out))
        return true;
    return failWith(err, out, "netsh could not join " + ssid);
}

// The interface is ignored because the hosted network is not tied to an adapter chosen here.
bool platformHotspot(const std::string&, const std::string& ssid, const std::string& password, std::string* err) {
    if (password.empty()) {
        if (err) *err = "the Windows hosted network requires a key";
        return false;
    }
    std::string quotedSsid, quotedKey;
    if (!quoted(ssid, quotedSsid, err) || !quoted(password, quotedKey, err)) return false;
    std::string out;
    // Configuring comes before starting, as the start command carries no name or key and uses the
    // stored settings. These remain stored if the start then fails.
    if (!runCapture("netsh wlan set hostednetwork mode=allow ssid=" + quotedSsid + " key=" + quotedKey, out))
        return failWith(err, out, "netsh could not configure the hosted network");
    if (!runCapture("netsh wlan start hostednetwork", out))
        return failWith(err, out, "netsh could not start the hosted network (the adapter driver may not support it)");
    return true;
}

bool platformDisconnect(const std::string& interface, std::string* err) {
    std::string quotedInterface;
    if (!quoted(interface, quotedInterface, err)) return false;
    std::string out;
    // The result is ignored: stopping fails where no hosted network runs, and the client
    // connection must still be dropped. Only the disconnect below decides the return value.
    runCapture("netsh wlan stop hostednetwork", out);
    if (runCapture("netsh wlan disconnect interface=" + quotedInterface, out)) return true;
    return failWith(err, out, "netsh could not disconnect " + interface);
}

}  // namespace wifiplatform
