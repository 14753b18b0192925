// Win32 subset on POSIX: DebugHelp. Implemented in Posix/DebugHelp.cpp.
#pragma once

#include "Posix/Win32Types.h"
