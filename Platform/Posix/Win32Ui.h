// Win32 subset on POSIX: Ui. Implemented in Posix/Ui.cpp.
#pragma once

#include "Posix/Win32Types.h"
