// Modules and resources on POSIX.
#include "Posix/Resources.h"
#include "Posix/Win32Modules.h"

namespace {
const PosixMessage* g_messages = nullptr;
size_t g_messageCount = 0;
}

PosixResourceRegistration::PosixResourceRegistration(const PosixMessage* messages, size_t count) {
    g_messages = messages;
    g_messageCount = count;
}

PosixResourceRegistration::PosixResourceRegistration(const PosixResource*, size_t) {}

const PosixMessage* PosixFindMessage(DWORD code) {
    for (size_t i = 0; i < g_messageCount; ++i)
        if (g_messages[i].code == code) return &g_messages[i];
    return nullptr;
}
