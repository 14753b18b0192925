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
 *
 * Self-contained: it brings none of the platform's declarations with it, so a
 * program that includes it alone may use names such as HANDLE for its own.
 * Results are int, as BOOL is, and codes and sizes uint32_t, as wide as a
 * DWORD; the platform's records appear only by their tags (struct _OVERLAPPED),
 * which are the platform's own where a program includes both headers.
 */
#pragma once

#include <stdarg.h>
#include <stdint.h>

/* The formatter's conventions are C99's on both targets, which GCC checks as
 * gnu_printf everywhere (its plain printf means the Microsoft run-time's on
 * Windows) and clang as printf. */
#if defined(__GNUC__) && !defined(__clang__)
#define QSTR_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define QSTR_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define QSTR_PRINTF_FORMAT(f, a)
#endif

/* The library's version ("0.1.0") and the target it was built for ("win32" or
 * "native"). */
const char* QuarryVersion(void);
const char* QuarryTarget(void);

/* ==== Error codes and texts ============================================== */
/* The library's codes are 0x85100000 + n: bit 31 set, facility 0x510. */
#define QUARRY_ERROR_ASSERTION             0x85100000u
#define QUARRY_ERROR_BAD_ARGUMENT          0x85100065u
#define QUARRY_ERROR_GAME_ALREADY_STARTED  0x85100066u
#define QUARRY_ERROR_GAME_FULL             0x85100067u
#define QUARRY_ERROR_GAME_NOT_FOUND        0x85100068u
#define QUARRY_ERROR_GAME_TERMINATED       0x85100069u
#define QUARRY_ERROR_INVALID_PLAYER        0x8510006Au
#define QUARRY_ERROR_NO_MESSAGES_WAITING   0x8510006Bu
#define QUARRY_ERROR_NOT_ARCHIVE           0x8510006Cu
#define QUARRY_ERROR_NOT_ENOUGH_ARGUMENTS  0x8510006Du
#define QUARRY_ERROR_NOT_IMPLEMENTED       0x8510006Eu
#define QUARRY_ERROR_NOT_IN_ARCHIVE        0x8510006Fu
#define QUARRY_ERROR_NOT_IN_GAME           0x85100070u
#define QUARRY_ERROR_NOT_INITIALIZED       0x85100071u
#define QUARRY_ERROR_NOT_PLAYING           0x85100072u
#define QUARRY_ERROR_NOT_REGISTERED        0x85100073u
#define QUARRY_ERROR_REQUIRES_CODEC        0x85100074u
#define QUARRY_ERROR_REQUIRES_UPGRADE      0x85100077u
#define QUARRY_ERROR_STILL_ACTIVE          0x85100078u
#define QUARRY_ERROR_VERSION_MISMATCH      0x85100079u
#define QUARRY_ERROR_BLOCK_NOT_ALLOCATED   0x8510007Au
#define QUARRY_ERROR_BLOCK_CORRUPTED       0x8510007Bu
#define QUARRY_ERROR_INVALID_BLOCK         0x8510007Cu
#define QUARRY_ERROR_MEM_NOT_INITIALIZED   0x8510007Du
#define QUARRY_ERROR_MEMORY_LEAK           0x8510007Eu
#define QUARRY_ERROR_HANDLE_LEAK           0x8510007Fu
#define QUARRY_ERROR_ARRAY_BOUNDS          0x85100080u
#define QUARRY_ERROR_NULL_POINTER          0x85100081u
#define QUARRY_ERROR_FILE_CORRUPT          0x85100083u
#define QUARRY_ERROR_FATAL                 0x85100084u
#define QUARRY_ERROR_GAME_TYPE_UNAVAILABLE 0x85100085u

void QErrSetLastError(uint32_t code);
int QErrGetErrorText(uint32_t code, char* out, uint32_t size);
int QErrShutdown(void);
/* ---- section: error report (owned by the critical-error report) ---- */
/* `line` is a source line (positive) or one of these kind codes, which say
 * what `name` names; the report shows it on a line of its own ("Function:",
 * ...). A memory tag's line takes the same codes. */
#define QERR_KIND_FUNCTION  (-1) /* a function or operation ("QMemHeapAlloc()") */
#define QERR_KIND_OBJECT    (-2) /* a type name of an object (".?AUFILEREC@@", ".D") */
#define QERR_KIND_HANDLE    (-3) /* a type name of a handle left open */
#define QERR_KIND_FILE      (-4) /* a file (an archive, a file inside one) */
#define QERR_KIND_EXCEPTION (-5) /* an exception */
int QErrReport(uint32_t code, const char* name, int32_t line, const char* text, int allowContinue, uint32_t exitCode);
[[noreturn]] void QErrFatal(uint32_t code, const char* name, int32_t line);
int QErrReportHandleLeak(const char* typeName, const char* detail);
/* Answers a report's message box in place of the user, for tests and for
 * programs that show reports their own way: while a hook is set, a report shows
 * no box and hands the hook the box's text, caption and MessageBoxA style; the
 * hook returns the button chosen (IDOK, IDCANCEL, IDYES, IDNO) or 0 for a box
 * that could not be shown, and the report acts on it as on the user's choice.
 * A hook may also answer QERR_ANSWER_KEEP_RUNNING: the report returns 1 and the
 * program goes on, even where the box offers no such choice (a tool that
 * checks archives reports each damaged file and checks the next).
 * Null restores the message box. */
#define QERR_ANSWER_KEEP_RUNNING (-2)
typedef int (*QERRREPORTHOOK)(const char* text, const char* caption, uint32_t style, void* context);
void QErrSetReportHook(QERRREPORTHOOK hook, void* context);
/* ---- end section: error report ---- */

/* ==== Memory ============================================================= */
#define QMEM_ZEROINIT     0x00000008u
#define QMEM_NOMOVE       0x00000010u
#define QMEM_NOLEAKREPORT 0x04000000u
#define QMEM_PERMANENT    0x08000000u
/* ---- section: memory (owned by the memory manager) ---- */
/* Every request carries a source tag (sourceName, line): a module name and its
 * line, an operation name with line -1, or a type name (".?AUNAME@@", ".D" for
 * character buffers) with line -2. Blocks of one tag come from heaps of their
 * own. User data of blocks up to 65159 bytes is aligned to 4 bytes (8 on a
 * 64-bit host); larger blocks to 16 bytes, to 4 under "Debug Memory", and not
 * at all under "Protect Memory", where the data ends at a page's end.
 * QMemAlloc never returns null: when memory cannot be had the process ends
 * with a critical-error report. A size of 0 gives a valid empty block.
 * QMemFree returns 1 when the block was freed, 0 when the pointer was refused
 * (last error QUARRY_ERROR_NULL_POINTER, _INVALID_BLOCK or _BLOCK_NOT_ALLOCATED);
 * a damaged guard word frees the block and sets QUARRY_ERROR_BLOCK_CORRUPTED.
 * QMemReAlloc resizes in place or moves; a null or refused ptr gives a new
 * block; under QMEM_NOMOVE it returns null, the block unchanged, when the block
 * cannot be resized where it lies. QMEM_ZEROINIT zeroes the new bytes.
 * QMemShutdown reports and frees every block still allocated (except
 * QMEM_PERMANENT ones; QMEM_NOLEAKREPORT ones silently) and gives the heaps
 * back; the next call starts the manager afresh. Always 1. */
void* QMemAlloc(uint32_t size, const char* sourceName, int32_t line, uint32_t flags);
int QMemFree(void* ptr, const char* sourceName, int32_t line, uint32_t flags);
void* QMemReAlloc(void* ptr, uint32_t size, const char* sourceName, int32_t line, uint32_t flags);
int QMemShutdown(void);
/* ---- end section: memory ---- */

/* ==== Strings, raw memory and paths ====================================== */
/* A null string or buffer sets last error 87 and gives 0 or null with nothing
 * written; a size of 0 writes nothing. QStrCmpI with a null argument gives the
 * order of the two pointer values (-1, 0 or 1). QStrPrintf follows the C99
 * printf conventions on both targets and always terminates inside dst; the
 * result is the length written (at most size - 1). The memory block routines
 * check nothing; QMemCopy copies forward, so of the overlapping regions only a
 * destination below the source is allowed. The path routines read a path in
 * the QPATH_STYLE_TARGET style below; AppendPath always joins with '\\'. */
#define QSTR_UNBOUNDED 0x7FFFFFFFu /* QStrAppend: the destination has room */
uint32_t QStrLen(const char* s);
uint32_t QStrCopy(char* dst, const char* src, uint32_t size);
uint32_t QStrAppend(char* dst, const char* src, uint32_t size);
char* QStrChr(const char* s, char c);
char* QStrChrR(const char* s, char c);
int QStrCmpI(const char* a, const char* b, uint32_t maxLength);
uint32_t QStrPrintf(char* dst, uint32_t size, const char* format, ...) QSTR_PRINTF_FORMAT(3, 4);
uint32_t QStrPrintfV(char* dst, uint32_t size, const char* format, va_list args) QSTR_PRINTF_FORMAT(3, 0);
/* Takes the next token from *cursor into dst and advances *cursor; when the
 * delimiter set holds '"', quoted runs are single tokens and *quoted (if
 * given) tells whether the token had quotes. */
void QStrTokenize(const char** cursor, char* dst, uint32_t size, const char* delimiters, int* quoted);
uint32_t QMemCopy(void* dst, const void* src, uint32_t count);
void QMemFill(void* dst, uint32_t count, uint32_t value); /* low 8 bits of value */
void QMemZero(void* dst, uint32_t count);
char* GetFileNamePart(const char* path);
void StripFileName(char* path);
void AppendPath(char* dir, const char* name, uint32_t size);
/* Which characters separate the components of a host path, a path on disk.
 * Every rule that reads a host path names its style. Names inside an archive
 * are not host paths: the archive format reads them with a rule of its own
 * ('\\' alone, on every target), since they key the cipher of stored files. */
typedef enum QPATHSTYLE {
    QPATH_STYLE_BACKSLASH = 0, /* '\\' alone: a name written as an archive's names are, sought on disk */
    QPATH_STYLE_WIN32 = 1,     /* '\\' and '/': as the Win32 file calls read a path, on either target */
    QPATH_STYLE_TARGET = 2     /* the path routines' own: BACKSLASH on Windows, WIN32 on POSIX, where
                                * the system's own paths (the executable's, a temporary one) use '/' */
} QPATHSTYLE;
int QPathIsSeparator(char c, QPATHSTYLE style);

/* ==== Registry =========================================================== */
/* Keys are named below "Software\Corvane Entertainment\" (QREG_SERVICE_BASE:
 * "Software\Kingsway\"; QREG_NO_BASE: as given), the whole path cut to 259
 * characters. Reads try HKEY_CURRENT_USER, then HKEY_LOCAL_MACHINE; writes go
 * to HKEY_CURRENT_USER (QREG_LOCAL_MACHINE: HKEY_LOCAL_MACHINE) and create
 * missing keys. On failure the last error is 87 for bad arguments, else the
 * registry's code (2 for a value or key that is not there). */
#define QREG_USER_ONLY     0x01u /* reads do not fall back to HKEY_LOCAL_MACHINE */
#define QREG_SERVICE_BASE  0x02u /* the online service's base key */
#define QREG_LOCAL_MACHINE 0x04u /* reads skip, writes go to, HKEY_LOCAL_MACHINE */
#define QREG_FLUSH         0x08u /* writes flush the key before closing it */
#define QREG_NO_BASE       0x10u /* the key name is used as given */
#define QREG_MULTI_STRING  0x80u /* QRegWriteData stores REG_MULTI_SZ, not REG_BINARY */
int QRegReadString(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t bufferSize);
int QRegReadValue(const char* key, const char* valueName, uint32_t flags, uint32_t* value);
int QRegWriteData(const char* key, const char* valueName, uint32_t flags, const void* data, uint32_t byteCount);
int QRegWriteString(const char* key, const char* valueName, uint32_t flags, const char* string);
int QRegWriteValue(const char* key, const char* valueName, uint32_t flags, uint32_t value);

/* ==== Containers ========================================================= */
/* QList: an intrusive doubly linked ring of objects that carry their own QLink
 * (normally as their first member: link offset 0). Linking and unlinking never
 * allocate; nothing locks, the owner of a list serialises access to it.
 *
 * QLink.prevLink is the previous link (another object's, or the list's
 * terminator), null when the object is in no list. QLink.next is the address
 * of the next object, or the complement of the address of the terminator; 0
 * when in no list. Objects and links lie on even addresses, so a complement is
 * odd: QLinkIsObject tells the two apart (their sign cannot, since a
 * large-address-aware 32-bit program has objects above 2 GB). Walk a list as:
 *   for (intptr_t o = list.terminator.next; QLinkIsObject(o);
 *        o = ((QLink*)((char*)o + list.linkOffset))->next) ... */
typedef struct QLink {
    struct QLink* prevLink;
    intptr_t next;
} QLink;

static inline int QLinkIsObject(intptr_t next) { return next != 0 && (next & 1) == 0; }

/* linkOffset: where the QLink sits inside the objects (0 after QListInit). A
 * negative offset given to NextLink finds the offset from the neighbours. */
typedef struct QList {
    int32_t linkOffset;
    QLink terminator;
} QList;

#define QLIST_AFTER  1 /* QListInsert: after the reference; other values: before */
#define QLIST_BEFORE 2

void QListInit(QList* list);
/* Links `object` after (where 1) or before (other values) `reference`; a null
 * reference is the terminator, so after it is first and before it is last. An
 * object already in a list is moved. */
void QListInsert(QList* list, void* object, int where, void* reference);
void QLinkUnlink(QLink* link); /* no-op for a link in no list; clears both fields */
QLink* NextLink(QLink* link, int32_t linkOffset);
/* Unlinks every object (they are not freed), then the terminator: both of its
 * fields are then 0. */
void QListClear(QList* list);

/* QGrowArray of elements of `elementSize` bytes; a zero-filled array is empty.
 * Capacity grows in steps of `granularity` elements; 0 selects the automatic
 * step (the highest power of two not above the count needed, and 256 from
 * when 256 are needed on). Storage is tagged (".D", -2). Growth that does not
 * fit 32-bit sizes ends the process as exhausted memory does. Setting the
 * capacity below the count keeps the first `capacity` elements and lowers the
 * count to match. QGrowArrayFree keeps the granularity. */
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

#if defined(__cplusplus)
/* Process-wide containers: define them at namespace scope. The list is made
 * empty and the array zero-filled by static initialisation, before the entry
 * function runs; static termination clears the list and frees the array's
 * storage if it is still held. The owner frees its objects and storage before
 * the memory manager shuts down. */
struct QStaticList {
    QList list;
    QStaticList() { QListInit(&list); }
    ~QStaticList() { QListClear(&list); }
    QStaticList(const QStaticList&) = delete;
    QStaticList& operator=(const QStaticList&) = delete;
};

struct QStaticGrowArray {
    QGrowArray array;
    constexpr explicit QStaticGrowArray(uint32_t granularity = 0) : array{0, 0, nullptr, granularity} {}
    ~QStaticGrowArray() { QGrowArrayFree(&array); }
    QStaticGrowArray(const QStaticGrowArray&) = delete;
    QStaticGrowArray& operator=(const QStaticGrowArray&) = delete;
};
#endif

/* ==== Decompression ====================================================== */
/* ---- section: decompression (owned by QComp) ---- */
/* A compressed block starts with a method byte: the bits of the methods that
 * were applied, undone in the order implode, Huffman, stereo ADPCM, mono ADPCM.
 * A method byte of 0 means the bytes after it are the data. */
#define QCOMP_METHOD_HUFFMAN      0x01u
#define QCOMP_METHOD_PKWARE       0x08u
#define QCOMP_METHOD_ADPCM_MONO   0x40u
#define QCOMP_METHOD_ADPCM_STEREO 0x80u

/* Restores one block. *outputLength is the capacity of `output` on entry (also
 * the expected size of the data) and the number of bytes produced on return.
 * A block exactly as long as the capacity is stored: it is copied whole. Output
 * and input may be the same buffer or overlap. False with last error 87 for a
 * null buffer, an empty input or an input longer than the capacity; false with
 * the last error untouched for a method byte with an unknown bit. */
int QCompDecompress(void* output, uint32_t* outputLength, const void* input, uint32_t inputLength);
/* ---- end section: decompression ---- */

/* ==== Archive file system ================================================ */
/* ---- section: file system (owned by QFile) ---- */
/* Open archives and open files. The handles are opaque and reference-counted:
 * an archive stays in memory until its handle and every file opened from it
 * are closed. The file-system lock serialises every operation below except the
 * signature check (a lock of its own) and the wait of a background read, which
 * leaves the lock while the read worker reads. */
typedef struct ARCHIVEREC* HQARCHIVE;
typedef struct FILEREC* HQFILE;

/* QFileOpenArchive flags. */
#define QFILE_ARCHIVE_BACKGROUND 0x00000002u /* reads go through the read worker */

/* QFileOpenFile flags (may be combined). */
#define QFILE_OPEN_DISK_FIRST \
    0x00000001u /* a plain disk file of that name (anchored, or in
                                                 the program directory) takes precedence */
#define QFILE_OPEN_DISK_BASENAME \
    0x00000002u /* a plain file with the name's last component in
                                                 the program directory takes precedence */
#define QFILE_OPEN_RAW_HANDLE \
    0x00000004u /* *file receives a platform HANDLE positioned at the
                                                 file's bytes; close it with CloseHandle */

/* Read-error modes of QFileSetReadErrorMode: what a failing system read does. */
#define QFILE_READ_ERROR_FAIL     0u /* fail at once */
#define QFILE_READ_ERROR_CALLBACK 1u /* ask the callback whether to retry */
#define QFILE_READ_ERROR_REPORT   2u /* raise the critical-error report, then retry (the default) */

/* Answers non-zero to ask for another attempt; retryIndex counts 0, 1, 2 ...
 * within one positioned read. */
typedef int (*QFILEREADERRORCALLBACK)(const char* name, uint32_t systemErrorCode, uint32_t retryIndex);

/* The request record of an asynchronous read is the platform's OVERLAPPED:
 * Offset is the position to read from, hEvent the event to signal. */
struct _OVERLAPPED;

int QFileOpenArchive(const char* name, int32_t priority, uint32_t flags, HQARCHIVE* archive);
int QFileCloseArchive(HQARCHIVE archive);
int QFileShutdown(void);
int QFileOpenFile(HQARCHIVE archive, const char* name, uint32_t flags, HQFILE* file);
uint32_t QFileGetFileSize(HQFILE file, uint32_t* sizeHigh);
int QFileCloseFile(HQFILE file);
int QFileReadFile(HQFILE file, void* buffer, uint32_t toRead, uint32_t* read, struct _OVERLAPPED* request);
/* Loads a whole file into a block of its size + extra bytes (the extra ones
 * zeroed) that the caller frees with QMemFree. */
int QFileLoadFile(HQARCHIVE archive, const char* name, void** buffer, uint32_t* size, uint32_t extra,
                  uint32_t openFlags, struct _OVERLAPPED* request);
int QFileSetReadErrorMode(uint32_t mode, QFILEREADERRORCALLBACK callback);
/* Why the last refusal of damaged data on this thread (a call that failed with
 * QUARRY_ERROR_FILE_CORRUPT, or a report of that code) was made, as a short
 * text such as "hash table not within the file"; "" when this thread has met
 * no damage. Like the last error, it stays until the next damage. */
const char* QFileGetDamageReason(void);

/* Result codes of QFileAuthenticateArchive. */
#define QFILE_AUTH_NOT_CHECKED   0u /* the cryptographic service, the file mapping or the key failed */
#define QFILE_AUTH_NO_SIGNATURE  1u /* the archive holds no "(signature)" file */
#define QFILE_AUTH_BAD_SIGNATURE 2u /* "(signature)" is unusable, or does not match the archive */
#define QFILE_AUTH_UNKNOWN_KEY   3u /* the signature names a key the program does not have */
#define QFILE_AUTH_VALID         5u /* the signature matches, checked with the built-in key */

/* Checks the archive's signature against the program's public-key resource
 * "CORVANEKEY" (type 256). *resultCode (optional) receives one of the codes
 * above. True only with QFILE_AUTH_VALID; every false result sets last error
 * 1244 (ERROR_NOT_AUTHENTICATED), a null archive 87. Takes no file-system
 * lock: the archive must stay open until it returns. */
int QFileAuthenticateArchive(HQARCHIVE archive, uint32_t* resultCode);

/* What an open archive holds, for tools that describe archives (kxa info and
 * list). The header's fields are as stored; `path` is the host file as the
 * archive was opened, valid while the archive is open. */
typedef struct QFILEARCHIVEINFO {
    const char* path;
    uint64_t hostSize;      /* of the host file at open */
    uint32_t archiveOffset; /* of the header in the host file */
    uint32_t headerSize;
    uint32_t archiveSize;
    uint32_t sectorSizeShift;
    uint32_t sectorSize;
    uint32_t hashTableOffset; /* relative to the header */
    uint32_t hashTableCount;
    uint32_t hashEntriesUsed; /* entries that point at a block */
    uint32_t hashEntriesDeleted;
    uint32_t blockTableOffset; /* relative to the header */
    uint32_t blockTableCount;
} QFILEARCHIVEINFO;

/* One block-table entry: where a file's data lies and how it is stored. */
typedef struct QFILEBLOCKINFO {
    uint32_t offset;   /* of the file's data in the host file */
    uint32_t fileSize; /* once read (decompressed) */
    uint32_t flags;    /* the block flags of the archive format */
    uint32_t crc32;    /* from "(attributes)"; 0 = none known */
} QFILEBLOCKINFO;

/* False with last error 87 for a null archive or info. */
int QFileGetArchiveInfo(HQARCHIVE archive, QFILEARCHIVEINFO* info);
/* With a name: the entry that the name's default hash entry in this archive
 * (no other) points at, also when its file is deleted; false with last error 2
 * when the name has none. Without one (null): block-table entry `index`; false
 * with 87 when there is no such entry. False with 87 for a null archive or info. */
int QFileGetBlockInfo(HQARCHIVE archive, const char* name, uint32_t index, QFILEBLOCKINFO* info);
/* ---- end section: file system ---- */
