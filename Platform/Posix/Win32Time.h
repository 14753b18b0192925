// Win32 subset on POSIX: Time. Implemented in Posix/Time.cpp.
#pragma once

#include "Posix/Win32Types.h"
