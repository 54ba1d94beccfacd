// Host commands on Windows: the command line goes to CreateProcess as it is, never through the command
// interpreter, so no character of a value is read by a shell. Values are put into it by quoteArgument.
#include "network/HostCommand.h"

#include "platform/windows/Adapters.h"

#include <windows.h>

#include <algorithm>

namespace hostcmd {

namespace {

struct Handle {
    HANDLE h = nullptr;
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
};

// Starts the command line; with `out`, its standard output and error go to that handle, which is
// the only handle the child inherits.
bool start(const std::string& command, HANDLE out, Handle& process) {
    std::wstring line = winnet::utf8ToWide(command);
    if (line.empty()) return false;
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    std::vector<unsigned char> attributes;
    if (out != nullptr) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        info.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!::InitializeProcThreadAttributeList(info.lpAttributeList, 1, 0, &size)) return false;
        ::UpdateProcThreadAttribute(info.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out, sizeof out,
                                    nullptr, nullptr);
        info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = nullptr;
        info.StartupInfo.hStdOutput = out;
        info.StartupInfo.hStdError = out;
    }
    PROCESS_INFORMATION pi{};
    const BOOL ok = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, out != nullptr,
                                     CREATE_NO_WINDOW | (out != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                                     nullptr, &info.StartupInfo, &pi);
    if (info.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(info.lpAttributeList);
    if (!ok) return false;
    ::CloseHandle(pi.hThread);
    process.h = pi.hProcess;
    return true;
}

bool exitedWithZero(HANDLE process) {
    DWORD code = 1;
    return ::WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process, &code) &&
           code == 0;
}

}  // namespace

std::optional<std::string> quoteArgument(const std::string& value) {
    if (value.find('"') != std::string::npos) return std::nullopt;
    // Backslashes before the closing quote are doubled: an odd run would escape it, and the rest of the
    // line, other values included, would split into arguments of their own.
    const std::size_t last = value.find_last_not_of('\\');
    const std::size_t trailing = value.size() - (last == std::string::npos ? 0 : last + 1);
    return "\"" + value + std::string(trailing, '\\') + "\"";
}

bool runCommand(const std::string& command, std::string* output) {
    Handle process;
    if (output == nullptr) return start(command, nullptr, process) && exitedWithZero(process.h);
    output->clear();
    Handle readEnd, writeEnd;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return false;
    ::SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
    const bool started = start(command, writeEnd.h, process);
    writeEnd.reset();
    if (!started) return false;
    char buffer[256];
    DWORD n = 0;
    while (::ReadFile(readEnd.h, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        std::size_t room = kMaxOutput - std::min(kMaxOutput, output->size());
        output->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    const bool ok = exitedWithZero(process.h);
    while (!output->empty() && (output->back() == '\n' || output->back() == '\r')) output->pop_back();
    return ok;
}

}  // namespace hostcmd
