// Layer-internal (Posix/Crypto.cpp): the built-in CryptoAPI's test query.
#pragma once

#include "Posix/Win32Types.h"

// Contexts, keys and hashes not yet released or destroyed.
DWORD PosixCryptoHandleCount(void);
