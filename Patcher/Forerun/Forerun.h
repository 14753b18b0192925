// The runner module "forerun": start-up and the instance guard, the patch
// script and its commands, launching, the product's registry settings and the
// error texts of the log. The program's entry (WinMain) runs one run through
// these; tools reuse the script's parsing and path rules from here.
#pragma once

#include "Quarry.h"
#include "Platform.h"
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
// Token delimiters of a script line: no quote among them, so a double quote is
// an ordinary character.
extern const char g_forerunDelimiters[];

// ---- Install paths ------------------------------------------------------
enum FORERUNJOIN {
    FORERUN_JOIN_OUTSIDE = 0,  // the path leads outside the install directory
    FORERUN_JOIN_INSIDE = 1,
    FORERUN_JOIN_TOO_LONG = 2,  // inside, but the joined path does not fit
};
// Joins `installDir` and a script argument as the commands do (AppendPath into
// `size` characters), and tells whether the result stays inside the install
// directory: outside for an argument that is absolute on either target (a
// leading '/'), holds a ':' (a drive, a drive-relative name, a stream), or whose
// ".." components climb above the directory. Leading backslashes are joined as
// if absent, so such a path is inside. A joined path that does not fit is
// refused as too long rather than cut, since a cut one names another file.
// `joined` is filled in every case (cut when too long).
int JoinInstallPath(const char* installDir, const char* argument, char* joined, uint32_t size);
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
#define FORERUN_AUTH_NO_ARCHIVE 0xFFFFFFFFu
int RunPatchWith(const char* archives, const char* installDir, const FORERUNEFFECTS* effects, uint32_t* authentication);

// ---- Plans ---------------------------------------------------------------
// A plan runs a patch through the same code as a run and changes nothing:
// every effect a run would have goes to the plan's hook instead, after the
// checks that tell whether the system would allow it, and every message goes
// to the run log as in a run. Tools show with it what a runner would do to an
// install (kxa plan).
enum FORERUNEFFECT {
    FORERUN_EFFECT_DELETE,   // a file deleted
    FORERUN_EFFECT_CREATE,   // a new file written (size bytes)
    FORERUN_EFFECT_REPLACE,  // a file replaced (size bytes)
    FORERUN_EFFECT_START,    // a program started
};
typedef void (*FORERUNPLANHOOK)(int effect, const char* path, uint32_t size, void* context);
struct FORERUNPLAN {
    FORERUNPLANHOOK hook;
    void* context;
    int pastSignature;  // as in FORERUNEFFECTS
};
// RunPatchWith the plan's effects.
int PlanPatch(const char* archives, const char* installDir, const FORERUNPLAN* plan, uint32_t* authentication);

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
