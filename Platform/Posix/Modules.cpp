// Modules and resources on POSIX: the program's own module with its registered
// resources, and the layer's built-in modules reached by name.
#include "Posix/Resources.h"
#include "Posix/Win32Errors.h"
#include "Posix/Win32Modules.h"
#include "Posix/Modules.h"

#include <link.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- Built-in modules ----------------------------------------------------

// A built-in module with the LoadLibraryA references it holds. The module's
// handle is the address of its slot. "KERNEL32.DLL" is part of every Windows
// process, so it counts as loaded without a reference.
struct ModuleSlot {
    const PosixBuiltinModule* module;
    // Makes SlotLoaded true even while `loads` is 0, and lets FreeLibrary succeed at that count.
    bool alwaysLoaded;
    // Raised by LoadLibraryA and lowered by FreeLibrary, which tests for zero first, so the
    // unsigned count does not wrap below it.
    DWORD loads;
};

// Handles point straight at these elements, so the table has to stay a fixed array: a container
// that moves its elements would invalidate handles already given out.
ModuleSlot g_slots[] = {
    {&g_posixAdvapi32Module, false, 0},
    {&g_posixDbghelpModule, false, 0},
    {&g_posixKernel32Module, true, 0},
};

// Guards the slots' counts and the test seams.
std::mutex g_moduleMutex;

struct Seams {
    std::set<std::string> missingModules;  // normalised module names
    std::set<std::string> missingProcs;    // normalised module name, '\n', entry-point name
};

// Built at the first call, so it is ready even for a caller that runs during static
// initialisation. Callers hold g_moduleMutex while they use the result.
Seams& TheSeams() {
    static Seams seams;
    return seams;
}

// Changes only A to Z and ignores the locale; other bytes, those above 0x7F included, pass through
// unchanged.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The name Windows looks for: the file name part, lower case, ".dll" added when
// there is no extension, a trailing '.' (which means "no extension") dropped.
std::string NormalizeModuleName(const char* name) {
    // `name` must not be null. "C:\Dir\Kernel32" becomes "kernel32.dll", "Foo." becomes "foo", and
    // an empty name becomes ".dll".
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    std::string s(base);
    for (char& c : s) c = AsciiLower(c);
    if (s.find('.') == std::string::npos)
        s += ".dll";
    else if (s.back() == '.')
        s.pop_back();
    return s;
}

// `normalized` must already have gone through NormalizeModuleName. The table's own names are
// normalised here for each comparison, so they may be written in any case.
ModuleSlot* FindSlotByName(const std::string& normalized) {
    for (ModuleSlot& slot : g_slots)
        if (NormalizeModuleName(slot.module->name) == normalized) return &slot;
    return nullptr;
}

// Compares addresses without dereferencing `module`, so a stale or made-up handle just yields
// null.
ModuleSlot* FindSlotByHandle(HMODULE module) {
    for (ModuleSlot& slot : g_slots)
        if (reinterpret_cast<HMODULE>(&slot) == module) return &slot;
    return nullptr;
}

HMODULE SlotHandle(ModuleSlot* slot) { return reinterpret_cast<HMODULE>(slot); }

bool SlotLoaded(const ModuleSlot& slot) { return slot.alwaysLoaded || slot.loads > 0; }

// ---- Loaded ELF objects ----------------------------------------------------

// The lowest address of an object's loaded segments: where its ELF header lies.
uintptr_t ObjectBase(const dl_phdr_info* info) {
    // Starts at the largest value, which doubles as the mark for "no PT_LOAD segment seen" and
    // gives 0 below. Otherwise the load bias is added: bias 0 with a lowest segment at 0x400000
    // gives 0x400000.
    uintptr_t lowest = UINTPTR_MAX;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_vaddr < lowest)
            lowest = info->dlpi_phdr[i].p_vaddr;
    return lowest == UINTPTR_MAX ? 0 : info->dlpi_addr + lowest;
}

HMODULE ComputeProgramModule() {
    uintptr_t base = 0;
    // The first object reported is the program itself.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            *static_cast<uintptr_t*>(data) = ObjectBase(info);
            // A non-zero result ends the walk, so only the first object is looked at.
            return 1;
        },
        &base);
    // A null handle would read as a failure to callers of GetModuleHandleA(nullptr), so the
    // address of a static object stands in: it is non-null and belongs to nothing else.
    if (!base) {
        static const char fallback = 0;
        base = reinterpret_cast<uintptr_t>(&fallback);
    }
    return reinterpret_cast<HMODULE>(base);
}

HMODULE ProgramModule() {
    static const HMODULE module = ComputeProgramModule();
    return module;
}

// Null counts as the program too, so the calls that use this test accept either form; FreeLibrary
// rejects null before it gets here.
bool IsProgram(HMODULE module) { return !module || module == ProgramModule(); }

// Read once and kept. A failed readlink is kept as well, as an empty path, which
// GetModuleFileNameA reports as ERROR_MOD_NOT_FOUND.
const std::string& ExecutablePath() {
    static const std::string path = [] {
        std::string buffer(PATH_MAX, '\0');
        for (;;) {
            const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
            if (n < 0) return std::string();
            // readlink cuts a long path silently and adds no terminator. A result that fills the
            // buffer may therefore be incomplete, and is read again with twice the room; only a
            // shorter one is accepted.
            if (size_t(n) < buffer.size()) {
                buffer.resize(size_t(n));
                return buffer;
            }
            buffer.resize(buffer.size() * 2);
        }
    }();
    return path;
}

// The path of the shared object whose base address is `module`, or false.
bool SharedObjectPath(HMODULE module, std::string& path) {
    // Carries the base to look for into the callback and the result out of it, since
    // dl_iterate_phdr passes on a single pointer.
    struct Search {
        uintptr_t base;
        int index;
        bool found;
        bool isProgram;
        std::string name;
    } search{reinterpret_cast<uintptr_t>(module), 0, false, false, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            Search* s = static_cast<Search*>(data);
            const bool first = s->index++ == 0;
            if (ObjectBase(info) != s->base) return 0;
            s->found = true;
            // The loader usually reports the program with an empty name, which is no path; the
            // caller then takes ExecutablePath instead.
            s->isProgram = first || !info->dlpi_name || !*info->dlpi_name;
            if (!s->isProgram) s->name = info->dlpi_name;
            return 1;
        },
        &search);
    if (!search.found) return false;
    if (search.isProgram) {
        path = ExecutablePath();
        return true;
    }
    char resolved[PATH_MAX];
    // When the path cannot be resolved, the name is returned as the loader reported it.
    path = realpath(search.name.c_str(), resolved) ? std::string(resolved) : search.name;
    return true;
}

// ---- Resources -----------------------------------------------------------

std::mutex g_resourceMutex;
// Head of a chain linked through the lists' own `next` fields, guarded by g_resourceMutex. The
// lists belong to whoever registered them.
PosixResourceList* g_resourceLists = nullptr;

// A resource name or type as the caller gave it.
struct ResourceKey {
    // Selects the valid member: `id` when true, `text` when false. `text` is the caller's pointer,
    // not a copy, so a key must not outlive the call it was made for.
    bool isId;
    WORD id;
    const char* text;
};

ResourceKey MakeKey(LPCSTR p) {
    // Has to come before p[0] is read: such a value is an integer in pointer form, not an address.
    if (IS_INTRESOURCE(p)) return {true, LOWORD(reinterpret_cast<ULONG_PTR>(p)), nullptr};
    if (p[0] == '#' && p[1]) {
        // "#256" stands for the integer 256.
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(p + 1, &end, 10);
        // The whole rest of the text must be a number that fits a WORD. "#12x" and "#70000" fail
        // this and stay text keys, with the '#' as part of the name.
        if (!*end && errno == 0 && value <= 0xFFFF) return {true, WORD(value), nullptr};
    }
    return {false, 0, p};
}

bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (AsciiLower(*a) != AsciiLower(*b)) return false;
    return *a == *b;
}

bool KeyMatches(const ResourceKey& key, const char* text, WORD id) {
    // A registered entry with a text is a named one, and its id is ignored; an integer key
    // therefore matches only entries without text.
    if (key.isId) return !text && id == key.id;
    return text && EqualNoCase(text, key.text);
}

// Resolves the module a resource call names: the program's, or the error to
// report for a module that holds no resources.
bool ResourceModule(HMODULE module, DWORD& error) {
    if (IsProgram(module)) return true;
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    // A built-in module is a valid handle without resources, so it gets a different error from a
    // handle that is unknown. `error` is written only when the result is false.
    error = FindSlotByHandle(module) ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_INVALID_HANDLE;
    return false;
}

const PosixResource* FindProgramResource(const ResourceKey& name, const ResourceKey& type, DWORD& error) {
    // The lock covers the search, not the use of the result. The returned pointer leads into a
    // registered list, which must stay in place for as long as the pointer is used.
    std::lock_guard<std::mutex> lock(g_resourceMutex);
    bool typeSeen = false;
    // Registration adds at the front, so when two lists hold the same type and name, the one
    // registered last wins; within a list the lowest index wins.
    for (const PosixResourceList* list = g_resourceLists; list; list = list->next) {
        for (size_t i = 0; i < list->count; ++i) {
            const PosixResource& r = list->resources[i];
            if (!KeyMatches(type, r.type, r.typeId)) continue;
            typeSeen = true;
            if (KeyMatches(name, r.name, r.nameId)) return &r;
        }
    }
    error = typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
}

}  // namespace

// ---- Test seams and queries -------------------------------------------------

void PosixSetModuleMissing(const char* moduleName, bool missing) {
    // Hides the module from GetModuleHandleA and LoadLibraryA only. Counts stay as they are, and a
    // handle obtained earlier still works in GetProcAddress.
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    const std::string name = NormalizeModuleName(moduleName);
    if (missing)
        TheSeams().missingModules.insert(name);
    else
        TheSeams().missingModules.erase(name);
}

void PosixSetProcMissing(const char* moduleName, const char* procName, bool missing) {
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    // Must be put together exactly as in GetProcAddress, or the entry is never found. The module
    // part ignores case, the entry-point part does not.
    const std::string key = NormalizeModuleName(moduleName) + '\n' + procName;
    if (missing)
        TheSeams().missingProcs.insert(key);
    else
        TheSeams().missingProcs.erase(key);
}

// Counts LoadLibraryA references only, so a module marked alwaysLoaded shows 0 until it is loaded
// explicitly. An unknown name gives 0 too.
DWORD PosixModuleLoadCount(const char* moduleName) {
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    const ModuleSlot* slot = FindSlotByName(NormalizeModuleName(moduleName));
    return slot ? slot->loads : 0;
}

DWORD PosixLoadedModuleCount(void) {
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    DWORD total = 0;
    for (const ModuleSlot& slot : g_slots) total += slot.loads;
    return total;
}

// ---- Modules ---------------------------------------------------------------

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (!moduleName) return ProgramModule();
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    const std::string name = NormalizeModuleName(moduleName);
    ModuleSlot* slot = FindSlotByName(name);
    // Takes no reference: the module must be loaded already, and the caller has nothing to give
    // back.
    if (!slot || !SlotLoaded(*slot) || TheSeams().missingModules.count(name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return SlotHandle(slot);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    const std::string name = NormalizeModuleName(fileName);
    ModuleSlot* slot = FindSlotByName(name);
    if (!slot || TheSeams().missingModules.count(name)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Each success adds one reference, to be given back with one FreeLibrary call.
    ++slot->loads;
    return SlotHandle(slot);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    // The program exports nothing.
    if (IsProgram(module)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    ModuleSlot* slot = FindSlotByHandle(module);
    // A slot's address stays findable after its last reference is gone, so the loaded test is what
    // turns down a handle used after the final FreeLibrary.
    if (!slot || !SlotLoaded(*slot)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // The order matters: null and ordinals are ruled out before `procName` is read as a string to
    // build the key.
    if (!procName || IS_INTRESOURCE(procName) ||
        TheSeams().missingProcs.count(NormalizeModuleName(slot->module->name) + '\n' + procName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    for (size_t i = 0; i < slot->module->procCount; ++i)
        if (std::strcmp(slot->module->procs[i].name, procName) == 0) return slot->module->procs[i].proc;
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (IsProgram(module)) return TRUE;
    std::lock_guard<std::mutex> lock(g_moduleMutex);
    ModuleSlot* slot = FindSlotByHandle(module);
    // Counted references go first, even for an alwaysLoaded module, so that explicit loads balance
    // out in PosixModuleLoadCount; at zero such a module still reports success.
    if (slot && slot->loads > 0) {
        --slot->loads;
        return TRUE;
    }
    if (slot && slot->alwaysLoaded) return TRUE;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    std::string path;
    bool known = IsProgram(module);
    if (known) {
        path = ExecutablePath();
    } else {
        {
            // Held for the slot lookup only, so that the walk over the loaded objects in
            // SharedObjectPath runs without g_moduleMutex.
            std::lock_guard<std::mutex> lock(g_moduleMutex);
            known = FindSlotByHandle(module) != nullptr;
        }
        // A built-in module has no file of its own, so the program's path is given for it.
        if (known)
            path = ExecutablePath();
        else
            known = SharedObjectPath(module, path);
    }
    if (!known || path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Equal lengths count as too long because the terminator needs a byte. With size 5 and the
    // path "/a/bcd", the buffer gets "/a/b" and a terminator, and the result is 5.
    if (path.size() >= size) {
        std::memcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, path.c_str(), path.size() + 1);
    return DWORD(path.size());
}

// ---- Resources -----------------------------------------------------------

bool PosixRegisterResources(PosixResourceList* list) {
    std::lock_guard<std::mutex> lock(g_resourceMutex);
    // The node is linked in, not copied, so it and its resources must live until it is
    // unregistered. It must not be in the chain already: adding the head again would make it point
    // to itself, and a search could run forever.
    list->next = g_resourceLists;
    g_resourceLists = list;
    return true;
}

void PosixUnregisterResources(PosixResourceList* list) {
    std::lock_guard<std::mutex> lock(g_resourceMutex);
    // Walks the links rather than the nodes, so removing the head needs no special case. A list
    // that is not registered is left untouched.
    for (PosixResourceList** p = &g_resourceLists; *p; p = &(*p)->next) {
        if (*p == list) {
            *p = list->next;
            list->next = nullptr;
            return;
        }
    }
}

bool PosixRegisterStrings(const PosixString* strings, size_t count) {
    // Resource id -> the 16 strings of that table.
    std::map<WORD, std::array<std::string, 16>> tables;
    // Id 100 goes to table (100 >> 4) + 1 = 7, position 100 & 0xF = 4. Positions nobody fills stay
    // empty strings, and a repeated id keeps the last text.
    for (size_t i = 0; i < count; ++i)
        tables[WORD((LOWORD(strings[i].id) >> 4) + 1)][strings[i].id & 0xF] = strings[i].text;
    // The storage stays registered for the life of the process.
    struct Storage {
        // Owns the bytes that `resources` points to: entry i of one belongs to entry i of the
        // other.
        std::vector<std::vector<unsigned char>> blocks;
        std::vector<PosixResource> resources;
        PosixResourceList list;
    };
    Storage* storage = new Storage;
    for (const auto& [id, table] : tables) {
        std::vector<unsigned char> block;
        for (const std::string& text : table) {
            // Lengths go low byte first and each text byte becomes a two-byte unit with a zero
            // high byte, so "Hi" is stored as 02 00 48 00 69 00. An empty string still takes its
            // two length bytes; without them, later strings would move to a wrong position.
            block.push_back(uint8_t(text.size()));
            block.push_back(uint8_t(text.size() >> 8));
            for (unsigned char c : text) {
                block.push_back(c);
                block.push_back(0);
            }
        }
        storage->blocks.push_back(std::move(block));
        // Null texts make type and name integer keys: type 6, which has to equal the RT_STRING
        // that LoadStringA searches for, and the table number as the name.
        storage->resources.push_back({nullptr, 6, nullptr, id, nullptr, 0});
    }
    for (size_t i = 0; i < storage->blocks.size(); ++i) {
        storage->resources[i].data = storage->blocks[i].data();
        storage->resources[i].size = DWORD(storage->blocks[i].size());
    }
    storage->list = {storage->resources.data(), storage->resources.size(), nullptr};
    return PosixRegisterResources(&storage->list);
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
    DWORD error = 0;
    if (!ResourceModule(module, error)) {
        SetLastError(error);
        return nullptr;
    }
    // Null has to be caught here, as MakeKey would turn it into the integer key 0. With both
    // missing, the type is the one reported.
    if (!type) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (!name) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const PosixResource* r = FindProgramResource(MakeKey(name), MakeKey(type), error);
    if (!r) {
        SetLastError(error);
        return nullptr;
    }
    // The handle is the address of the registered entry itself; LoadResource and SizeofResource
    // cast it back, so it is valid only while its list stays registered.
    return reinterpret_cast<HRSRC>(const_cast<PosixResource*>(r));
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
    if (!resource) return nullptr;
    // Hands out the registered bytes without a copy. They must not be written to or freed, and
    // LockResource returns the same pointer.
    return const_cast<void*>(reinterpret_cast<const PosixResource*>(resource)->data);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE, HRSRC resource) {
    return resource ? reinterpret_cast<const PosixResource*>(resource)->size : 0;
}

// LoadResource allocates nothing, so there is nothing to free; for this Win32 call FALSE means
// success.
BOOL FreeResource(HGLOBAL) { return FALSE; }

// A string table resource (RT_STRING, id = string id / 16 + 1) holds strings
// 16 * (id - 1) to 16 * (id - 1) + 15, each a u16 length and that many UTF-16LE
// code units; an empty string is an absent one.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) {
    if (!buffer || bufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Done before the lookup, so that every later failure leaves the caller an empty string.
    buffer[0] = '\0';
    HRSRC resource = FindResourceA(instance, MAKEINTRESOURCEA((LOWORD(id) >> 4) + 1), RT_STRING);
    if (!resource) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(LockResource(LoadResource(instance, resource)));
    const DWORD size = SizeofResource(instance, resource);
    if (!p) return 0;
    DWORD offset = 0;
    // Strings vary in length, so the ones before the wanted position are stepped over one by one.
    // The loop needs no bound of its own: it ends at position id & 0xF, at most 15, or when the
    // data runs out.
    for (UINT index = 0;; ++index) {
        // The first test keeps the unsigned subtraction in the second from wrapping.
        if (offset > size || size - offset < 2) return 0;
        const DWORD length = DWORD(p[offset]) | DWORD(p[offset + 1]) << 8;
        offset += 2;
        // Dividing the remaining bytes, rather than doubling `length`, keeps the comparison free
        // of overflow; once it passes, `offset` cannot move beyond `size`.
        if (length > (size - offset) / 2) return 0;
        if (index == (id & 0xF)) {
            int n = 0;
            // Keeps one byte for the terminator: with bufferMax 3, "abc" comes back as "ab" and
            // the result is 2.
            for (DWORD k = 0; k < length && n < bufferMax - 1; ++k) {
                const DWORD unit = DWORD(p[offset + 2 * k]) | DWORD(p[offset + 2 * k + 1]) << 8;
                // Units below 0x100 go back to the single byte PosixRegisterStrings made them
                // from; a larger unit does not fit in a char and becomes '?'.
                buffer[n++] = unit < 0x100 ? char(unit) : '?';
            }
            buffer[n] = '\0';
            return n;
        }
        offset += 2 * length;
    }
}
