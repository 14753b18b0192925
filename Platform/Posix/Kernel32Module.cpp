// The built-in "KERNEL32.DLL" module of the POSIX layer: the entry points that
// portable code looks up by name rather than calling directly, because older
// systems lack them (IsDebuggerPresent).
#include "Posix/Win32Modules.h"
#include "Posix/Modules.h"
#include "Posix/Win32Process.h"
#include "Posix/Process.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

std::atomic<int> g_debuggerOverride{-1};

// The tracer's process id from /proc/self/status, 0 when none traces us. Read
// with plain system calls: the answer is asked for while an error is being
// reported, when the heap may be what failed.
long TracerPid() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[4096];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        if (used == sizeof buffer - 1) break;
    }
    close(fd);
    buffer[used] = '\0';
    const char* line = std::strstr(buffer, "\nTracerPid:");
    if (!line) return 0;
    return std::strtol(line + 11, nullptr, 10);
}

}  // namespace

BOOL IsDebuggerPresent(void) {
    int forced = g_debuggerOverride.load();
    if (forced >= 0) return forced ? TRUE : FALSE;
    return TracerPid() != 0 ? TRUE : FALSE;
}

void PosixSetDebuggerPresent(int present) { g_debuggerOverride.store(present < 0 ? -1 : (present ? 1 : 0)); }

namespace {
const PosixProc kKernel32Procs[] = {
    POSIX_PROC("IsDebuggerPresent", IsDebuggerPresent),
};
}  // namespace

const PosixBuiltinModule g_posixKernel32Module = {"KERNEL32.DLL", kKernel32Procs,
                                                  sizeof kKernel32Procs / sizeof kKernel32Procs[0]};
