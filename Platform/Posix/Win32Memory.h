// Win32 subset on POSIX: Memory. Implemented in Posix/Memory.cpp.
#pragma once

#include "Posix/Win32Types.h"
