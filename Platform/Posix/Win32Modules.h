// Win32 subset on POSIX: Modules. Implemented in Posix/Modules.cpp.
#pragma once

#include "Posix/Win32Types.h"
