/*
 * Quarry: the support library of the Forerun patch runner.
 *
 * The one public header of the library: memory, strings, registry, containers,
 * errors, the archive file system and decompression. Everything is a plain
 * structure or a free function; handles are opaque; operations return a boolean
 * (or a count, pointer or size) and set the thread's last-error code on failure.
 * No exception crosses this interface.
 *
 * Sizes are buffer sizes in bytes including the terminating NUL; paths and key
 * paths live in 260-byte buffers (at most 259 characters).
 */
#pragma once

#include "Platform.h"

#include <stdarg.h>
#include <stdint.h>

/* The library's version ("0.1.0") and the target it was built for ("win32" or
 * "native"). */
const char* QuarryVersion(void);
const char* QuarryTarget(void);

/* ==== Error codes and texts ============================================== */
/* The library's codes are 0x85100000 + n: bit 31 set, facility 0x510. */
#define QUARRY_ERROR_ASSERTION              0x85100000u
#define QUARRY_ERROR_BAD_ARGUMENT           0x85100065u
#define QUARRY_ERROR_GAME_ALREADY_STARTED   0x85100066u
#define QUARRY_ERROR_GAME_FULL              0x85100067u
#define QUARRY_ERROR_GAME_NOT_FOUND         0x85100068u
#define QUARRY_ERROR_GAME_TERMINATED        0x85100069u
#define QUARRY_ERROR_INVALID_PLAYER         0x8510006Au
#define QUARRY_ERROR_NO_MESSAGES_WAITING    0x8510006Bu
#define QUARRY_ERROR_NOT_ARCHIVE            0x8510006Cu
#define QUARRY_ERROR_NOT_ENOUGH_ARGUMENTS   0x8510006Du
#define QUARRY_ERROR_NOT_IMPLEMENTED        0x8510006Eu
#define QUARRY_ERROR_NOT_IN_ARCHIVE         0x8510006Fu
#define QUARRY_ERROR_NOT_IN_GAME            0x85100070u
#define QUARRY_ERROR_NOT_INITIALIZED        0x85100071u
#define QUARRY_ERROR_NOT_PLAYING            0x85100072u
#define QUARRY_ERROR_NOT_REGISTERED         0x85100073u
#define QUARRY_ERROR_REQUIRES_CODEC         0x85100074u
#define QUARRY_ERROR_REQUIRES_UPGRADE       0x85100077u
#define QUARRY_ERROR_STILL_ACTIVE           0x85100078u
#define QUARRY_ERROR_VERSION_MISMATCH       0x85100079u
#define QUARRY_ERROR_BLOCK_NOT_ALLOCATED    0x8510007Au
#define QUARRY_ERROR_BLOCK_CORRUPTED        0x8510007Bu
#define QUARRY_ERROR_INVALID_BLOCK          0x8510007Cu
#define QUARRY_ERROR_MEM_NOT_INITIALIZED    0x8510007Du
#define QUARRY_ERROR_MEMORY_LEAK            0x8510007Eu
#define QUARRY_ERROR_HANDLE_LEAK            0x8510007Fu
#define QUARRY_ERROR_ARRAY_BOUNDS           0x85100080u
#define QUARRY_ERROR_NULL_POINTER           0x85100081u
#define QUARRY_ERROR_FILE_CORRUPT           0x85100083u
#define QUARRY_ERROR_FATAL                  0x85100084u
#define QUARRY_ERROR_GAME_TYPE_UNAVAILABLE  0x85100085u

void QErrSetLastError(uint32_t code);
int  QErrGetErrorText(uint32_t code, char* out, uint32_t size);
int  QErrShutdown(void);
/* ---- section: error report (owned by the critical-error report) ---- */
/* `line` is a source line or a kind code: -1 function, -2 object, -3 handle,
 * -4 file, -5 exception. */
int  QErrReport(uint32_t code, const char* name, int32_t line, const char* text, int allowContinue, uint32_t exitCode);
[[noreturn]] void QErrFatal(uint32_t code, const char* name, int32_t line);
int  QErrReportHandleLeak(const char* typeName, const char* detail);
/* ---- end section: error report ---- */

/* ==== Memory ============================================================= */
#define QMEM_ZEROINIT       0x00000008u
#define QMEM_NOMOVE         0x00000010u
#define QMEM_NOLEAKREPORT   0x04000000u
#define QMEM_PERMANENT      0x08000000u
/* ---- section: memory (owned by the memory manager) ---- */
void* QMemAlloc(uint32_t size, const char* sourceName, int32_t line, uint32_t flags);
int   QMemFree(void* ptr, const char* sourceName, int32_t line, uint32_t flags);
void* QMemReAlloc(void* ptr, uint32_t size, const char* sourceName, int32_t line, uint32_t flags);
int   QMemShutdown(void);
/* ---- end section: memory ---- */

/* ==== Strings, raw memory and paths ====================================== */
#define QSTR_UNBOUNDED 0x7FFFFFFFu
uint32_t    QStrLen(const char* s);
uint32_t    QStrCopy(char* dst, const char* src, uint32_t size);
uint32_t    QStrAppend(char* dst, const char* src, uint32_t size);
char*       QStrChr(const char* s, char c);
char*       QStrChrR(const char* s, char c);
int         QStrCmpI(const char* a, const char* b, uint32_t maxLength);
uint32_t    QStrPrintf(char* dst, uint32_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
uint32_t    QStrPrintfV(char* dst, uint32_t size, const char* format, va_list args);
void        QStrTokenize(const char** cursor, char* dst, uint32_t size, const char* delimiters, int* quoted);
uint32_t    QMemCopy(void* dst, const void* src, uint32_t count);
void        QMemFill(void* dst, uint32_t count, uint8_t value);
void        QMemZero(void* dst, uint32_t count);
char*       GetFileNamePart(const char* path);
void        StripFileName(char* path);
void        AppendPath(char* dir, const char* name, uint32_t size);

/* ==== Registry =========================================================== */
#define QREG_USER_ONLY      0x01u
#define QREG_SERVICE_BASE   0x02u
#define QREG_LOCAL_MACHINE  0x04u
#define QREG_FLUSH          0x08u
#define QREG_NO_BASE        0x10u
#define QREG_MULTI_STRING   0x80u
int QRegReadString(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t bufferSize);
int QRegReadValue(const char* key, const char* valueName, uint32_t flags, uint32_t* value);
int QRegWriteData(const char* key, const char* valueName, uint32_t flags, const void* data, uint32_t byteCount);
int QRegWriteString(const char* key, const char* valueName, uint32_t flags, const char* string);
int QRegWriteValue(const char* key, const char* valueName, uint32_t flags, uint32_t value);

/* ==== Containers ========================================================= */
/* QLink: normally the first member of the object it links. `next` is the
 * address of the next object when positive as a signed pointer-width integer,
 * otherwise the complement of the address of the list's terminator. */
typedef struct QLink {
    struct QLink* prevLink;
    intptr_t next;
} QLink;

typedef struct QList {
    int32_t linkOffset;
    QLink terminator;
} QList;

void   QListInit(QList* list);
void   QListInsert(QList* list, void* object, int where, void* reference);
void   QLinkUnlink(QLink* link);
QLink* NextLink(QLink* link, int32_t linkOffset);
void   QListClear(QList* list);

/* QGrowArray of elements of `elementSize` bytes; a zero-filled array is empty. */
typedef struct QGrowArray {
    uint32_t capacity;
    uint32_t count;
    void* data;
    uint32_t granularity;
} QGrowArray;

void QGrowArrayReserve(QGrowArray* array, uint32_t extra, uint32_t elementSize);
void QGrowArraySetCapacity(QGrowArray* array, uint32_t capacity, uint32_t elementSize);
void QGrowArrayAppend(QGrowArray* array, const void* elements, uint32_t count, uint32_t elementSize);
void QGrowArrayFree(QGrowArray* array);

/* ==== Decompression ====================================================== */
/* ---- section: decompression (owned by QComp) ---- */
/* ---- end section: decompression ---- */

/* ==== Archive file system ================================================ */
/* ---- section: file system (owned by QFile) ---- */
/* ---- end section: file system ---- */
