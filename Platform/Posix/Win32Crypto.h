// Win32 subset on POSIX: Crypto. Implemented in Posix/Crypto.cpp.
#pragma once

#include "Posix/Win32Types.h"
