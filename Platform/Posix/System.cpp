// System facts, error mode, wsprintfA and debugger output on POSIX.
#include "Posix/Win32Errors.h"
#include "Posix/Errors.h"
#include "Posix/Win32System.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <wchar.h>

#include <pwd.h>
#include <unistd.h>

void OutputDebugStringA(LPCSTR text) {
    if (text) std::fputs(text, stderr);
}

// The low byte is the major version, the next byte the minor and the high word the build, so this
// reads as 6.1 build 7601.
DWORD GetVersion(void) { return (7601u << 16) | (1u << 8) | 6u; }

namespace {

// Copies `value` into a Windows-style name buffer: on success `*size` becomes
// the length with or without the NUL (`sizeCountsNul`), the two calls differ.
BOOL ReturnName(const std::string& value, LPSTR buffer, LPDWORD size, DWORD tooSmallError, bool sizeCountsNul) {
    DWORD needed = static_cast<DWORD>(value.size() + 1);
    // A null buffer takes the same path as a short one, so a caller can ask for the size first.
    // The size reported on failure includes the NUL under either convention: "bob" asks for 4.
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(tooSmallError);
        return FALSE;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = sizeCountsNul ? needed : needed - 1;
    return TRUE;
}

}  // namespace

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name;
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found && found->pw_name)
        name = found->pw_name;
    if (name.empty()) {
        // A user without an entry (an id given to a container, say): the
        // session's own idea of the name.
        const char* variable = std::getenv("LOGNAME");
        if (!variable || !*variable) variable = std::getenv("USER");
        if (variable) name = variable;
    }
    if (name.empty()) {
        SetLastError(ERROR_NONE_MAPPED);  // no name for the account
        return FALSE;
    }
    if (name.size() > UNLEN) name.resize(UNLEN);
    return ReturnName(name, buffer, size, ERROR_INSUFFICIENT_BUFFER, true);
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    char host[256];
    if (gethostname(host, sizeof host) != 0) {
        PosixSetLastErrorFromErrno(errno);
        return FALSE;
    }
    // POSIX leaves open whether a truncated host name ends in a NUL, so one is forced before the
    // array is read as a string.
    host[sizeof host - 1] = '\0';
    std::string name = host;
    size_t dot = name.find('.');
    // Only the first label of a qualified name is kept: "node7.lan" becomes "NODE7", which needs 6
    // bytes and reports a length of 5.
    if (dot != std::string::npos) name.resize(dot);
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    // Folds ASCII letters only, so the result does not depend on the locale and other bytes pass
    // unchanged.
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return ReturnName(name, buffer, size, ERROR_BUFFER_OVERFLOW, false);
}

namespace {
std::atomic<UINT> g_errorMode{0};
}

// The exchange is one atomic step, so concurrent callers each get back exactly the mode they
// replaced.
UINT SetErrorMode(UINT mode) { return g_errorMode.exchange(mode); }
UINT GetErrorMode(void) { return g_errorMode.load(); }

// ---- wsprintfA --------------------------------------------------------------

namespace {

const size_t kWsprintfLimit = 1024;  // bytes, the NUL included

enum class Conversion { Char, WideChar, String, WideString, Signed, Unsigned, Hex, Unknown };

// One decoded directive. wvsprintfA later reuses `precision` as the length of the finished field
// without its prefix, and pads from there to `width`.
struct Directive {
    bool left = false;
    bool prefix = false;  // '#'
    bool zero = false;
    bool upper = false;
    size_t width = 0;
    size_t precision = 0;  // 0: none given (".0" counts as none)
    enum { Int, Long, Short, Wide, IntPtr, Int64 } size = Int;
    Conversion conversion = Conversion::Unknown;
};

// Parses the conversion after a '%'. On return `*cursor` is past it, or on the
// unknown character, which is then written as plain text.
Directive Parse(const char** cursor) {
    const char* f = *cursor;
    Directive directive;
    if (*f == '-') directive.left = true, ++f;
    if (*f == '#') directive.prefix = true, ++f;
    if (*f == '0') directive.zero = true, ++f;
    while (*f >= '0' && *f <= '9') directive.width = directive.width * 10 + static_cast<size_t>(*f++ - '0');
    if (*f == '.') {
        ++f;
        while (*f >= '0' && *f <= '9') directive.precision = directive.precision * 10 + static_cast<size_t>(*f++ - '0');
    }
    if (*f == 'l') {
        directive.size = Directive::Long, ++f;
    } else if (*f == 'h') {
        directive.size = Directive::Short, ++f;
    } else if (*f == 'w') {
        directive.size = Directive::Wide, ++f;
    } else if (*f == 'I') {
        if (f[1] == '6' && f[2] == '4') {
            directive.size = Directive::Int64, f += 3;
        } else if (f[1] == '3' && f[2] == '2') {
            f += 3;
        } else {
            directive.size = Directive::IntPtr, ++f;
        }
    }
    const bool wide = directive.size == Directive::Long || directive.size == Directive::Wide;
    switch (*f) {
        case 'c': directive.conversion = wide ? Conversion::WideChar : Conversion::Char; break;
        case 'C':
            directive.conversion = directive.size == Directive::Short ? Conversion::Char : Conversion::WideChar;
            break;
        case 's': directive.conversion = wide ? Conversion::WideString : Conversion::String; break;
        case 'S':
            directive.conversion = (directive.size == Directive::Short || directive.size == Directive::Wide)
                                       ? Conversion::String
                                       : Conversion::WideString;
            break;
        case 'd':
        case 'i': directive.conversion = Conversion::Signed; break;
        case 'u': directive.conversion = Conversion::Unsigned; break;
        case 'p':
            directive.width = 2 * sizeof(void*);
            directive.zero = true;
            directive.size = Directive::IntPtr;
            directive.upper = true;
            directive.conversion = Conversion::Hex;
            break;
        case 'X':
            directive.upper = true;
            directive.conversion = Conversion::Hex;
            break;
        case 'x': directive.conversion = Conversion::Hex; break;
        default: directive.conversion = Conversion::Unknown; break;
    }
    if (directive.conversion != Conversion::Unknown) ++f;
    *cursor = f;
    return directive;
}

// Codes up to 0xFF become the byte of the same value and the rest '?': 0xE9 is kept, 0x20AC is
// not.
char Narrow(wint_t c) { return c <= 0xFF ? static_cast<char>(c) : '?'; }

// Bounded writer over the caller's buffer. Characters written plus `room_` always make 1023, which
// reserves the last byte for Finish's NUL.
class Output {
public:
    explicit Output(char* buffer) : start_(buffer), out_(buffer) {}
    size_t room() const { return room_; }
    // A '#' prefix is not counted against the width (see below), so a field
    // may come out two characters longer than the room it was measured for:
    // what does not fit is dropped.
    void Put(char c) {
        if (room_ == 0) return;
        *out_++ = c;
        --room_;
    }
    // Writes nothing when `from` is at or past `to`, so a field longer than its width needs no
    // check by the caller.
    void Spaces(size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) Put(' ');
    }
    int Finish() {
        *out_ = '\0';
        // A full buffer returns 1024 although 1023 characters precede the NUL; this includes text
        // that fits exactly.
        return room_ > 0 ? static_cast<int>(out_ - start_) : static_cast<int>(kWsprintfLimit);
    }

private:
    char* const start_;
    char* out_;
    size_t room_ = kWsprintfLimit - 1;
};

}  // namespace

int wvsprintfA(LPSTR buffer, LPCSTR format, va_list arguments) {
    if (!buffer) return 0;
    Output out(buffer);
    const char* f = format ? format : "";
    while (*f && out.room() > 0) {
        if (*f != '%') {
            out.Put(*f++);
            continue;
        }
        ++f;
        if (*f == '%') {
            out.Put(*f++);
            continue;
        }
        Directive directive = Parse(&f);
        if (directive.left) directive.zero = false;
        if (directive.width > out.room()) directive.width = out.room();

        // The field: `text` (for a number, its sign and digits) after `prefix`
        // ("0x" for '#'). As on Windows the prefix counts neither for the width
        // nor for the precision: "%-#6x" of 0x1f is "0x1f" and four blanks,
        // "%#06x" is "0x00001f".
        std::string text;
        const char* prefix = "";
        bool number = false;
        switch (directive.conversion) {
            case Conversion::Char:
                text.assign(1, static_cast<char>(va_arg(arguments, int)));
                directive.precision = 1;
                break;
            case Conversion::WideChar:
                text.assign(1, Narrow(static_cast<wint_t>(va_arg(arguments, int))));
                directive.precision = 1;
                break;
            case Conversion::String: {
                const char* s = va_arg(arguments, const char*);
                if (!s) s = "(null)";
                size_t n = 0;
                while ((directive.precision == 0 || n < directive.precision) && s[n]) ++n;
                if (n > out.room()) n = out.room();
                text.assign(s, n);
                directive.precision = n;
                break;
            }
            case Conversion::WideString: {
                const wchar_t* s = va_arg(arguments, const wchar_t*);
                if (!s) s = L"(null)";
                size_t n = 0;
                while ((directive.precision == 0 || n < directive.precision) && s[n]) ++n;
                if (n > out.room()) n = out.room();
                for (size_t i = 0; i < n; ++i) text += Narrow(static_cast<wint_t>(s[i]));
                directive.precision = n;
                break;
            }
            case Conversion::Signed:
            case Conversion::Unsigned:
            case Conversion::Hex: {
                number = true;
                uint64_t magnitude;
                bool negative = false;
                if (directive.size == Directive::Int64 || directive.size == Directive::IntPtr) {
                    int64_t value = directive.size == Directive::Int64
                                        ? va_arg(arguments, long long)
                                        : static_cast<int64_t>(va_arg(arguments, intptr_t));
                    if (directive.size == Directive::IntPtr && directive.conversion != Conversion::Signed)
                        value = static_cast<int64_t>(static_cast<uintptr_t>(value));
                    negative = directive.conversion == Conversion::Signed && value < 0;
                    magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
                } else {
                    int value = va_arg(arguments, int);
                    negative = directive.conversion == Conversion::Signed && value < 0;
                    magnitude = negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(value))
                                         : static_cast<uint64_t>(static_cast<unsigned>(value));
                }
                if (negative) text.push_back('-');
                if (directive.prefix && directive.conversion == Conversion::Hex) prefix = directive.upper ? "0X" : "0x";
                const char* digits = directive.upper ? "0123456789ABCDEF" : "0123456789abcdef";
                unsigned base = directive.conversion == Conversion::Hex ? 16 : 10;
                char reversed[24];
                size_t count = 0;
                do {
                    reversed[count++] = digits[magnitude % base];
                    magnitude /= base;
                } while (magnitude);
                while (count) text += reversed[--count];
                if (text.size() > out.room()) text.resize(out.room());
                if (directive.precision < text.size()) directive.precision = text.size();
                if (directive.precision > out.room()) directive.precision = out.room();
                if (directive.zero && directive.width > directive.precision) directive.precision = directive.width;
                break;
            }
            case Conversion::Unknown: break;
        }

        if (!directive.left) out.Spaces(directive.precision, directive.width);
        for (const char* p = prefix; *p; ++p) out.Put(*p);
        if (number) {
            size_t sign = text[0] == '-' ? 1 : 0;
            if (sign) out.Put('-');
            for (size_t i = text.size(); i < directive.precision; ++i) out.Put('0');
            for (size_t i = sign; i < text.size(); ++i) out.Put(text[i]);
        } else {
            for (char c : text) out.Put(c);
        }
        if (directive.left) out.Spaces(directive.precision, directive.width);
    }
    return out.Finish();
}

int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = wvsprintfA(buffer, format, arguments);
    va_end(arguments);
    return result;
}
