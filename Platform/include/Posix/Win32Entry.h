// Win32 subset on POSIX: the entry of a GUI program. A program that defines
// WinMain and no main gets the main() of Posix/Entry.cpp, which calls WinMain
// as the Windows run-time does: the program's module, no previous instance,
// the command line after the program's name, SW_SHOWDEFAULT.
#pragma once

#include "Posix/Win32Types.h"

#define SW_SHOWDEFAULT 10

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR commandLine, int show);
