// Where a script's argument lands. A patch archive is signed, but a signature
// says who made it, not that its script is sane: no command may delete, write
// or start anything outside the install directory, neither by the text of its
// path nor through a link that someone who may write into the directory (many
// games install to folders their users can write to) placed on the way.
#include "Forerun.h"

namespace {

// The joined path is read as the Win32 file calls will read it, on either
// target: '\\' and '/' both separate.
inline bool IsSeparator(char c) { return QPathIsSeparator(c, QPATH_STYLE_WIN32) != 0; }

// A component that the system takes for the parent directory. Windows drops
// trailing dots and blanks from a component, so ".. " and "..." climb as ".."
// does; any component of dots and blanks alone with two dots or more counts.
bool ClimbsUp(const char* begin, const char* end) {
    int dots = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p == '.')
            ++dots;
        else if (*p != ' ')
            return false;
    }
    return dots >= 2;
}

bool IsDot(const char* begin, const char* end) {
    if (begin == end) return true;  // an empty component: two separators in a row
    for (const char* p = begin; p < end; ++p)
        if (*p != '.' && *p != ' ') return false;
    return true;
}

// The relative part stays at or below its start: no prefix of it climbs out.
bool StaysBelow(const char* relative) {
    int depth = 0;
    const char* p = relative;
    while (*p) {
        const char* end = p;
        while (*end && !IsSeparator(*end)) ++end;
        if (ClimbsUp(p, end)) {
            if (--depth < 0) return false;
        } else if (!IsDot(p, end)) {
            ++depth;
        }
        p = *end ? end + 1 : end;
    }
    return true;
}

}  // namespace

int JoinInstallPath(const char* installDir, const char* argument, char* joined, uint32_t size) {
    // Absolute on either target, or naming a drive or a stream.
    const bool absolute = argument[0] == '/' || QStrChr(argument, ':');
    QStrCopy(joined, installDir, size);
    AppendPath(joined, argument, size);
    // The whole join, to judge the path the script names rather than a cut of
    // it; both parts are bounded by the script's and the registry's buffers.
    char whole[2 * FORERUN_PATH_SIZE + 1];
    QStrCopy(whole, installDir, sizeof whole);
    AppendPath(whole, argument, sizeof whole);
    const uint32_t wholeLength = QStrLen(whole);
    if (absolute) return FORERUN_JOIN_OUTSIDE;
    uint32_t length = QStrLen(installDir);
    while (length > 0 && IsSeparator(installDir[length - 1])) --length;
    if (wholeLength > length + 1 && !StaysBelow(whole + length + 1)) return FORERUN_JOIN_OUTSIDE;
    if (wholeLength + 1 > size || wholeLength + 1 >= sizeof whole) return FORERUN_JOIN_TOO_LONG;
    return FORERUN_JOIN_INSIDE;
}

int FindLinkOnPath(const char* installDir, const char* joined, char* link, uint32_t size) {
    if (link && size) link[0] = 0;
    char path[FORERUN_PATH_SIZE];
    QStrCopy(path, joined, sizeof path);
    uint32_t at = QStrLen(installDir);
    while (at > 0 && IsSeparator(installDir[at - 1])) --at;
    if (at > QStrLen(path)) return 0;
    while (path[at]) {
        while (IsSeparator(path[at])) ++at;
        uint32_t end = at;
        while (path[end] && !IsSeparator(path[end])) ++end;
        // "." and ".." name no entry of their own: the system resolves them in
        // the text, and the components they come back over were checked.
        if (end > at && !IsDot(path + at, path + end)) {
            const char next = path[end];
            path[end] = 0;
            const DWORD attributes = GetFileAttributesA(path);
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                if (link) QStrCopy(link, path, size);
                return 1;
            }
            path[end] = next;
        }
        at = end;
    }
    return 0;
}

int IsBlankInstallPath(const char* installDir) {
    for (const char* p = installDir; *p; ++p)
        if (*p != ' ' && *p != '\t') return 0;
    return 1;
}
