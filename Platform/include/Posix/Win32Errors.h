// Win32 subset on POSIX: errors and message texts. Implemented in Posix/Errors.cpp.
#pragma once

#include "Posix/Win32Types.h"

#include <stdarg.h>

DWORD GetLastError(void);
void SetLastError(DWORD code);

// Message texts. FORMAT_MESSAGE_FROM_SYSTEM gives the standard English Windows
// text of a system error code, with its CR LF; FORMAT_MESSAGE_FROM_HMODULE the
// text from a module's message table (a null module is the program itself);
// FORMAT_MESSAGE_FROM_STRING formats `source` itself. `size` counts the NUL.
// Inserts (%1 to %99) take their values from `arguments` (a DWORD_PTR array
// with FORMAT_MESSAGE_ARGUMENT_ARRAY, else a va_list*); with no arguments and
// inserts not ignored, a text with inserts fails with ERROR_INVALID_PARAMETER.
// FORMAT_MESSAGE_ALLOCATE_BUFFER is not provided (ERROR_NOT_SUPPORTED).
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments);

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS  0x00000200
#define FORMAT_MESSAGE_FROM_STRING     0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE    0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM     0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY  0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK  0x000000FF

#define LANG_NEUTRAL        0x00
#define LANG_ENGLISH        0x09
#define SUBLANG_NEUTRAL     0x00
#define SUBLANG_DEFAULT     0x01
#define SUBLANG_ENGLISH_US  0x01
#define MAKELANGID(p, s)    ((((WORD)(s)) << 10) | (WORD)(p))
#define PRIMARYLANGID(lgid) ((WORD)(lgid)&0x3ff)
#define SUBLANGID(lgid)     ((WORD)(lgid) >> 10)

// The Win32 error codes the system meets, spelled as <winerror.h> spells them.
#define ERROR_SUCCESS                    0L
#define NO_ERROR                         0L
#define ERROR_INVALID_FUNCTION           1L
#define ERROR_FILE_NOT_FOUND             2L
#define ERROR_PATH_NOT_FOUND             3L
#define ERROR_TOO_MANY_OPEN_FILES        4L
#define ERROR_ACCESS_DENIED              5L
#define ERROR_INVALID_HANDLE             6L
#define ERROR_NOT_ENOUGH_MEMORY          8L
#define ERROR_BAD_FORMAT                 11L
#define ERROR_INVALID_DATA               13L
#define ERROR_OUTOFMEMORY                14L
#define ERROR_NOT_SAME_DEVICE            17L
#define ERROR_NO_MORE_FILES              18L
#define ERROR_BAD_LENGTH                 24L
#define ERROR_GEN_FAILURE                31L
#define ERROR_SHARING_VIOLATION          32L
#define ERROR_LOCK_VIOLATION             33L
#define ERROR_HANDLE_EOF                 38L
#define ERROR_HANDLE_DISK_FULL           39L
#define ERROR_NOT_SUPPORTED              50L
#define ERROR_FILE_EXISTS                80L
#define ERROR_CANNOT_MAKE                82L
#define ERROR_INVALID_PARAMETER          87L
#define ERROR_BROKEN_PIPE                109L
#define ERROR_BUFFER_OVERFLOW            111L
#define ERROR_DISK_FULL                  112L
#define ERROR_CALL_NOT_IMPLEMENTED       120L
#define ERROR_INSUFFICIENT_BUFFER        122L
#define ERROR_INVALID_NAME               123L
#define ERROR_MOD_NOT_FOUND              126L
#define ERROR_PROC_NOT_FOUND             127L
#define ERROR_NEGATIVE_SEEK              131L
#define ERROR_DIR_NOT_EMPTY              145L
#define ERROR_BAD_PATHNAME               161L
#define ERROR_ALREADY_EXISTS             183L
#define ERROR_BAD_EXE_FORMAT             193L
#define ERROR_FILENAME_EXCED_RANGE       206L
#define ERROR_FILE_TOO_LARGE             223L
#define ERROR_MORE_DATA                  234L
#define ERROR_NO_MORE_ITEMS              259L
#define ERROR_DIRECTORY                  267L
#define ERROR_MR_MID_NOT_FOUND           317L
#define ERROR_INVALID_ADDRESS            487L
#define ERROR_OPERATION_ABORTED          995L
#define ERROR_NOACCESS                   998L
#define ERROR_IO_PENDING                 997L
#define ERROR_INVALID_FLAGS              1004L
#define ERROR_FILE_INVALID               1006L
#define ERROR_BADDB                      1009L
#define ERROR_BADKEY                     1010L
#define ERROR_CANTOPEN                   1011L
#define ERROR_CANTREAD                   1012L
#define ERROR_CANTWRITE                  1013L
#define ERROR_REGISTRY_CORRUPT           1015L
#define ERROR_REGISTRY_IO_FAILED         1016L
#define ERROR_IO_DEVICE                  1117L
#define ERROR_MAPPED_ALIGNMENT           1132L
#define ERROR_NOT_FOUND                  1168L
#define ERROR_UNABLE_TO_REMOVE_REPLACED  1175L
#define ERROR_UNABLE_TO_MOVE_REPLACEMENT 1176L
#define ERROR_CANCELLED                  1223L
#define ERROR_NOT_AUTHENTICATED          1244L
#define ERROR_NONE_MAPPED                1332L
#define ERROR_INVALID_WINDOW_HANDLE      1400L
#define ERROR_CONTROL_ID_NOT_FOUND       1421L
#define ERROR_NO_SYSTEM_RESOURCES        1450L
#define ERROR_TIMEOUT                    1460L
#define ERROR_RESOURCE_DATA_NOT_FOUND    1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND    1813L
#define ERROR_RESOURCE_NAME_NOT_FOUND    1814L
#define ERROR_RESOURCE_LANG_NOT_FOUND    1815L
#define ERROR_CANT_ACCESS_FILE           1920L
#define ERROR_CANT_RESOLVE_FILENAME      1921L

// Layer-internal: the Win32 code a Windows caller would see for an errno value
// (ENOENT -> 2, EACCES -> 5, EEXIST -> 183, ENOMEM -> 8, ...), and the shortcut
// that sets it as the thread's last error. Callers for which Windows reports a
// different code for the same condition (ENOENT on a missing directory -> 3,
// EEXIST on a create-new -> 80) choose that code themselves.
DWORD PosixErrorFromErrno(int err);
void PosixSetLastErrorFromErrno(int err);
