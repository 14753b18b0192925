// Win32 subset on POSIX: Process. Implemented in Posix/Process.cpp.
#pragma once

#include "Posix/Win32Types.h"
