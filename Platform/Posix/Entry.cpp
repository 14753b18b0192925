// main() for programs whose entry is WinMain. It is linked only into a program
// that has no main of its own, as a static library's member is.
#include "Posix/Win32Entry.h"
#include "Posix/Win32Modules.h"

#include <string>

int main(int argc, char** argv) {
    // The command line without the program's name, its arguments joined by
    // blanks (a GUI program of this system reads none).
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetModuleHandleA(nullptr));
    return WinMain(instance, nullptr, commandLine.data(), SW_SHOWDEFAULT);
}
