// Win32 subset on POSIX: Sync. Implemented in Posix/Sync.cpp.
#pragma once

#include "Posix/Win32Types.h"
