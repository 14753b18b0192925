// The runner module "forerun": start-up and the instance guard, the patch
// script and its commands, launching, the product's registry settings and the
// error texts of the log. The program's entry (WinMain) runs one run through
// these; tools reuse the script's parsing and path rules through ForerunPlan.h.
#pragma once

#include "Quarry.h"
#include "Platform.h"
#include "ForerunPlan.h"
#include "RunLog/Replacement.h"

// ---- Start-up -----------------------------------------------------------
// True when the run must be refused: another runner, or the product's updater,
// is running. The runner's own event stays open for the life of the process.
int IsOtherInstanceRunning(void);
// True when another holder of the named event exists; then brings that
// program's window (of `windowClass`) forward if one is found within 2 s.
int CheckForOtherInstances(const char* windowClass, const char* eventName, HANDLE* event);
// The run proper: install path, patch settings, the patch. True on success.
int RunForerun(void);
int GetExecutablePath(char* buffer, uint32_t size);
int GetExecutableDir(char* buffer, uint32_t size);

// ---- Patch script -------------------------------------------------------
// `archives`: NUL-terminated paths one after another, ended by an empty one.
int RunPatch(const char* archives, const char* installDir);
int ProcessArchive(const char* archivePath);
int ProcessScriptLine(char** cursor);
int GetCommandArgument(const char** position, char* buffer, uint32_t size);
int DeleteCommand(const char* position);
int ExtractCommand(const char* position);
int ExecuteCommand(const char* position);

// The script's command table: searched in order, ended by an entry with no name.
typedef int (*FORERUNCOMMAND)(const char* position);
struct FORERUNCOMMANDREC {
    const char* name;
    FORERUNCOMMAND handler;
};
extern const FORERUNCOMMANDREC g_forerunCommands[];

// The buffer sizes of a script line (characters including the NUL).
#define FORERUN_WORD_SIZE 128u

// ---- Install paths ------------------------------------------------------
// JoinInstallPath is in ForerunPlan.h.
// The first component of `joined` below `installDir` that is a link (any
// reparse point: a symbolic link, a junction), copied into `link` (`size`
// characters); false when there is none. Each component is judged as the
// system meets it (GetFileAttributesA, which reports a link itself and not its
// target), "." and ".." excepted; the install directory itself may be reached
// through links.
int FindLinkOnPath(const char* installDir, const char* joined, char* link, uint32_t size);
// True for an install directory that is empty or blanks only, which would put
// every path at the root: a run refuses it.
int IsBlankInstallPath(const char* installDir);

// ---- Launching ----------------------------------------------------------
// Appends the install directory joined with `name` to the launch queue and
// returns the queue's new byte count.
uint32_t QueueProgram(const char* name);
int LaunchQueuedPrograms(void);

// ---- The run in the log (RunRecord.cpp) -----------------------------------
// Banner, product line and time stamp; they do not count as noted messages.
void LogStartRun(void);
// The time-stamp line: 12-hour clock, month/day/full year.
void LogPrintTimeStamp(const SYSTEMTIME* time);
// RESULT line, "forerun.log" beside the executable, the failure dialog when
// `failed`, then the log is released.
void LogFinishRun(int failed);

// ---- Effects -------------------------------------------------------------
// Everything a patch does to the install goes through one table of effects:
// a run fills it with the real actions, a plan (below) with ones that check and
// record. Each acts as the system calls it stands for do, a result and, on
// failure, the last error, so that the script's code makes every decision and
// logs every message in one place for both. Main thread only.
struct FORERUNEFFECTS {
    int (*deleteFile)(void* context, const char* path);
    // A new, empty temporary file beside `destination`.
    int (*createOutput)(void* context, const char* destination, FORERUNOUTPUT* output);
    // All `size` bytes, or false (a short write sets ERROR_DISK_FULL).
    int (*writeOutput)(void* context, FORERUNOUTPUT* output, const void* data, uint32_t size);
    int (*closeOutput)(void* context, FORERUNOUTPUT* output);
    // The closed temporary takes the place of `destination` (`size` bytes).
    int (*commitOutput)(void* context, FORERUNOUTPUT* output, const char* destination, uint32_t size);
    // Removes a temporary that will not be committed (closed first).
    void (*discardOutput)(void* context, FORERUNOUTPUT* output);
    // Starts the program and gives it its moment before the next one.
    int (*startProgram)(void* context, const char* program, const char* directory);
    void* context;
    // Go on with the script of an archive whose signature this program cannot
    // confirm, after logging it: only a plan may, since the runner checks the
    // signature with its own key.
    int pastSignature;
};
// The real actions.
extern const FORERUNEFFECTS g_forerunRunEffects;

// RunPatch through `effects`. `authentication` (optional) receives the result
// code of the last archive's signature check (the run stops at the first that
// fails; QFILE_AUTH_VALID and above accepted it), or FORERUN_AUTH_NO_ARCHIVE
// when no archive could be opened to be checked.
int RunPatchWith(const char* archives, const char* installDir, const FORERUNEFFECTS* effects, uint32_t* authentication);

// ---- Plans ---------------------------------------------------------------
// The plan interface is in ForerunPlan.h.

// ---- Error texts --------------------------------------------------------
// The text of a code without its line break, or "error 0x%08x"; one shared
// 256-character buffer that every call overwrites.
const char* GetErrorText(uint32_t code);
const char* GetLastErrorText(void);
void TrimLineBreaks(char* text);

// ---- Product registry settings -------------------------------------------
struct FORERUNPATCHDATAREC {
    char sourceValue[32];     // value under the product key holding a directory
    char files[256];          // names joined to it, separated by ';'
    const char* targetValue;  // value under the patch key; null ends the table
};

struct FORERUNPRODUCTREC {
    const char* patchKey;        // under the online service's base key
    const char* patchListValue;  // REG_MULTI_SZ: the archive list
    const char* keepFilesValue;  // REG_DWORD, always 1
    char productKey[32];         // under the maker's base key
    char installPathValue[64];
    FORERUNPATCHDATAREC patchData[4];
    const char* displayName;  // the product line of the log
};

extern const FORERUNPRODUCTREC g_forerunProduct;

int ReadInstallPath(char* buffer, uint32_t size);
int WritePatchSettings(const char* archives);
int NextListItem(const char** cursor, char* buffer, uint32_t size);
void LogRegistryError(const char* key, const char* valueName, int saving);
int RegReadStringLogged(const char* key, const char* valueName, uint32_t flags, char* buffer, uint32_t size,
                        int logAlways);
int RegWriteDataLogged(const char* key, const char* valueName, uint32_t flags, const void* data, uint32_t count);
int RegWriteStringLogged(const char* key, const char* valueName, uint32_t flags, const char* string);
int RegWriteValueLogged(const char* key, const char* valueName, uint32_t flags, uint32_t value);
