// Win32 subset on POSIX: System. Implemented in Posix/System.cpp.
#pragma once

#include "Posix/Win32Types.h"
