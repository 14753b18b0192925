// Win32 subset on POSIX: Registry. Implemented in Posix/Registry.cpp.
#pragma once

#include "Posix/Win32Types.h"
