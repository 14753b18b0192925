// Win32 subset on POSIX: Files. Implemented in Posix/Files.cpp.
#pragma once

#include "Posix/Win32Types.h"
