// The Win32 subset of the POSIX platform layer: the types, constants and calls
// the system uses, with the effects its callers rely on. One header per topic;
// each topic's implementation is the .cpp file of the same name.
#pragma once

#include "Posix/Win32Types.h"
#include "Posix/Win32Errors.h"
#include "Posix/Win32Files.h"
#include "Posix/Win32Memory.h"
#include "Posix/Win32Heap.h"
#include "Posix/Win32Sync.h"
#include "Posix/Win32Process.h"
#include "Posix/Win32Registry.h"
#include "Posix/Win32Modules.h"
#include "Posix/Win32Time.h"
#include "Posix/Win32System.h"
#include "Posix/Win32Ui.h"
#include "Posix/Win32Window.h"
#include "Posix/Win32Entry.h"
#include "Posix/Win32Crypto.h"
#include "Posix/Win32DebugHelp.h"
