// GetSystemTimePreciseAsFileTime, defined here so that main.exe does not import it from kernel32 (it is
// missing before Windows 8). Callers built against the import library call through the __imp_ pointer;
// a plain definition of the function would clash with the import library's stub, the pointer does not.
// Linked ahead of the system libraries, it satisfies every such reference.
#include <windows.h>

namespace {
void WINAPI systemTimeAsPrecise(LPFILETIME time) { GetSystemTimeAsFileTime(time); }
}  // namespace

extern "C" {
__attribute__((used)) void(WINAPI* __imp_GetSystemTimePreciseAsFileTime)(LPFILETIME) = systemTimeAsPrecise;
}
