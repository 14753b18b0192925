// Errors on POSIX: the thread's last-error code, the errno mapping and the
// message formatter with the system's texts.
#include "Posix/Win32Errors.h"
#include "Posix/Win32Modules.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
// The last-error state shared by this layer, one per thread and starting at 0. Failures here
// overwrite it, while a FormatMessageA call that succeeds does not reset it, so a caller should
// read it only after a failed call.
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError(void) { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

// The errno values this layer meets, by name on both sides. A cause with no
// closer Win32 code is ERROR_GEN_FAILURE.
DWORD PosixErrorFromErrno(int err) {
    // clang-format off
    switch (err) {
    // An errno of 0 maps to success, so PosixSetLastErrorFromErrno(0) clears the thread's last
    // error.
    case 0:            return ERROR_SUCCESS;
    case ENOENT:       return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:      return ERROR_PATH_NOT_FOUND;
    // The per-process limit and the system-wide one (ENFILE) give the same code, so a caller
    // cannot tell them apart.
    case EMFILE:       return ERROR_TOO_MANY_OPEN_FILES;
    case ENFILE:       return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:       return ERROR_ACCESS_DENIED;
    case EPERM:        return ERROR_ACCESS_DENIED;
    case EROFS:        return ERROR_ACCESS_DENIED;
    case EISDIR:       return ERROR_ACCESS_DENIED;
    case EBADF:        return ERROR_INVALID_HANDLE;
    case ENOMEM:       return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:        return ERROR_NOT_SAME_DEVICE;
    case EBUSY:        return ERROR_SHARING_VIOLATION;
    case ETXTBSY:      return ERROR_SHARING_VIOLATION;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so it lands here too; a case of its own
    // would be a duplicate label.
    case EAGAIN:       return ERROR_LOCK_VIOLATION;
    case EPIPE:        return ERROR_BROKEN_PIPE;
    case ENOSPC:       return ERROR_DISK_FULL;
    case EDQUOT:       return ERROR_DISK_FULL;
    // POSIX lets rmdir report a directory with entries as EEXIST instead of ENOTEMPTY. This
    // mapping cannot know which call failed, so a caller removing a directory has to treat EEXIST
    // itself.
    case EEXIST:       return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:    return ERROR_DIR_NOT_EMPTY;
    case ENOEXEC:      return ERROR_BAD_EXE_FORMAT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EFBIG:        return ERROR_FILE_TOO_LARGE;
    case EINVAL:       return ERROR_INVALID_PARAMETER;
    case ECANCELED:    return ERROR_OPERATION_ABORTED;
    case EIO:          return ERROR_IO_DEVICE;
    case ENOSYS:       return ERROR_NOT_SUPPORTED;
    // ENOTSUP shares this value on Linux and is covered by the same case.
    case EOPNOTSUPP:   return ERROR_NOT_SUPPORTED;
    case ETIMEDOUT:    return ERROR_TIMEOUT;
    case ELOOP:        return ERROR_CANT_RESOLVE_FILENAME;
    default:           return ERROR_GEN_FAILURE;
    }
    // clang-format on
}

// Takes the value instead of reading errno, so a caller can save errno before cleanup such as
// close() changes it and pass the saved value afterwards.
void PosixSetLastErrorFromErrno(int err) { t_lastError = PosixErrorFromErrno(err); }

namespace {

// One row of the message table. The text is a string literal, so pointers to it stay valid for the
// life of the program and nobody frees them.
struct SystemText {
    DWORD code;
    const char* text;
};

// The system's message table: the standard English texts of Windows for the
// codes this system can meet (every code the layer's calls set, and those the
// portable code sets itself), exactly as FormatMessage returns them, CR LF
// included. Sorted by code. Texts with inserts (193, 317) give no text unless
// inserts are ignored or supplied, as on Windows.
const SystemText kSystemTexts[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {4, "The system cannot open the file.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {7, "The storage control blocks were destroyed.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {9, "The storage control block address is invalid.\r\n"},
    {10, "The environment is incorrect.\r\n"},
    {11, "An attempt was made to load a program with an incorrect format.\r\n"},
    {12, "The access code is invalid.\r\n"},
    {13, "The data is invalid.\r\n"},
    {14, "Not enough memory resources are available to complete this operation.\r\n"},
    {15, "The system cannot find the drive specified.\r\n"},
    {16, "The directory cannot be removed.\r\n"},
    {17, "The system cannot move the file to a different disk drive.\r\n"},
    {18, "There are no more files.\r\n"},
    {19, "The media is write protected.\r\n"},
    {21, "The device is not ready.\r\n"},
    {23, "Data error (cyclic redundancy check).\r\n"},
    {24, "The program issued a command but the command length is incorrect.\r\n"},
    {25, "The drive cannot locate a specific area or track on the disk.\r\n"},
    {29, "The system cannot write to the specified device.\r\n"},
    {30, "The system cannot read from the specified device.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {33, "The process cannot access the file because another process has locked a portion of the file.\r\n"},
    {38, "Reached the end of the file.\r\n"},
    {39, "The disk is full.\r\n"},
    {50, "The request is not supported.\r\n"},
    {80, "The file exists.\r\n"},
    {82, "The directory or file cannot be created.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {109, "The pipe has been ended.\r\n"},
    {111, "The file name is too long.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {120, "This function is not supported on this system.\r\n"},
    {122, "The data area passed to a system call is too small.\r\n"},
    {123, "The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, "The specified module could not be found.\r\n"},
    {127, "The specified procedure could not be found.\r\n"},
    {131, "An attempt was made to move the file pointer before the beginning of the file.\r\n"},
    {145, "The directory is not empty.\r\n"},
    {161, "The specified path is invalid.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {193, "%1 is not a valid Win32 application.\r\n"},
    {206, "The filename or extension is too long.\r\n"},
    {223, "The file size exceeds the limit allowed and cannot be saved.\r\n"},
    {234, "More data is available.\r\n"},
    {259, "No more data is available.\r\n"},
    {267, "The directory name is invalid.\r\n"},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {487, "Attempt to access invalid address.\r\n"},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.\r\n"},
    {997, "Overlapped I/O operation is in progress.\r\n"},
    {998, "Invalid access to memory location.\r\n"},
    {1004, "Invalid flags.\r\n"},
    {1006, "The volume for a file has been externally altered so that the opened file is no longer valid.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1010, "The configuration registry key is invalid.\r\n"},
    {1011, "The configuration registry key could not be opened.\r\n"},
    {1012, "The configuration registry key could not be read.\r\n"},
    {1013, "The configuration registry key could not be written.\r\n"},
    {1015,
     "The registry is corrupted. The structure of one of the files containing registry data is "
     "corrupted, or the system's memory image of the file is corrupted, or the file could not be "
     "recovered because the alternate copy or log was absent or corrupted.\r\n"},
    {1117, "The request could not be performed because of an I/O device error.\r\n"},
    {1168, "Element not found.\r\n"},
    {1175, "Unable to remove the file to be replaced.\r\n"},
    {1176,
     "Unable to move the replacement file to the file to be replaced. The file to be replaced has retained its "
     "original name.\r\n"},
    {1223, "The operation was canceled by the user.\r\n"},
    {1244, "The operation being requested was not performed because the user has not been authenticated.\r\n"},
    {1400, "Invalid window handle.\r\n"},
    {1450, "Insufficient system resources exist to complete the requested service.\r\n"},
    {1460, "This operation returned because the timeout period expired.\r\n"},
    {1812, "The specified image file did not contain a resource section.\r\n"},
    {1813, "The specified resource type cannot be found in the image file.\r\n"},
    {1814, "The specified resource name cannot be found in the image file.\r\n"},
    {1815, "The specified resource language ID cannot be found in the image file.\r\n"},
    {1920, "The file cannot be accessed by the system.\r\n"},
    {1921, "The name of the file cannot be resolved by the system.\r\n"},
};

// Finds the text by binary search, which works only while the rows stay in ascending order of
// code; a row out of place could be missed. Returns null for a code without a row.
const char* FindSystemText(DWORD code) {
    const SystemText* end = kSystemTexts + sizeof kSystemTexts / sizeof kSystemTexts[0];
    const SystemText* it =
        std::lower_bound(kSystemTexts, end, code, [](const SystemText& row, DWORD c) { return row.code < c; });
    // The search gives the first row not below the code, so the match must be confirmed: 20 lands
    // on the row of 21 and yields null, and a code above the last row yields `end`, which must not
    // be read.
    return it != end && it->code == code ? it->text : nullptr;
}

// Both tables hold English texts only: a request for a specific other language
// finds none (ERROR_RESOURCE_LANG_NOT_FOUND).
bool LanguageServed(DWORD languageId) {
    // Any sublanguage of the neutral language passes, but English only as US English: 0 and 0x0409
    // are served, 0x0809 (British English) is not.
    return PRIMARYLANGID(languageId) == LANG_NEUTRAL || languageId == MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

// Builds the value byte by byte, low byte first, so neither alignment nor the machine's byte order
// matters: the bytes 34 12 give 0x1234. The caller must have checked that the bytes exist.
DWORD ReadU16(const unsigned char* p) { return DWORD(p[0]) | DWORD(p[1]) << 8; }
DWORD ReadU32(const unsigned char* p) { return ReadU16(p) | ReadU16(p + 2) << 16; }

// A module's message table (resource type 11, id 1):
//   u32 blockCount; blockCount x {u32 lowId, u32 highId, u32 offsetToEntries};
//   per block, one entry per id from lowId to highId:
//   {u16 length (of the whole entry, header included), u16 flags (1 = UTF-16), text, NUL padding}.
// Every offset and length is checked against the resource's size.
bool FindModuleMessage(HMODULE module, DWORD id, std::string& text, DWORD& error) {
    HRSRC resource = FindResourceA(module, MAKEINTRESOURCEA(1), RT_MESSAGETABLE);
    if (!resource) {
        // The reason the lookup failed is handed back through `error`; FormatMessageA reports it
        // unless the system table is asked next.
        error = GetLastError();
        return false;
    }
    const unsigned char* data = static_cast<const unsigned char*>(LockResource(LoadResource(module, resource)));
    const DWORD size = SizeofResource(module, resource);
    // Set once for all the failures below: a damaged table is reported just like an id that is not
    // in it.
    error = ERROR_MR_MID_NOT_FOUND;
    if (!data || size < 4) return false;
    const DWORD blocks = ReadU32(data);
    // Dividing the space instead of multiplying the count keeps a huge count from overflowing.
    // With a size of 40, (40 - 4) / 12 allows 3 blocks. The size check before it keeps the
    // subtraction from wrapping.
    if (blocks > (size - 4) / 12) return false;
    for (DWORD b = 0; b < blocks; ++b) {
        const unsigned char* block = data + 4 + 12 * b;
        const DWORD low = ReadU32(block), high = ReadU32(block + 4);
        DWORD offset = ReadU32(block + 8);
        // Blocks need not be sorted, as each is looked at until one covers the id. That block then
        // decides the result, since the loop below leaves only by returning.
        if (id < low || id > high) continue;
        // Needs no end condition: low <= id here, so `i` reaches the id unless a bad entry returns
        // first.
        for (DWORD i = low;; ++i) {
            // The order matters: only when offset <= size can the unsigned subtraction not wrap.
            // The 4 bytes are the entry's header, read on the next line.
            if (offset > size || size - offset < 4) return false;
            const DWORD length = ReadU16(data + offset), flags = ReadU16(data + offset + 2);
            // The lower limit keeps `length - 4` from wrapping and makes the walk advance; the
            // upper one keeps the entry, and the offset of the next one, inside the resource.
            if (length < 4 || length > size - offset) return false;
            if (i == id) {
                const unsigned char* p = data + offset + 4;
                const DWORD bytes = length - 4;
                text.clear();
                if (flags & 1) {
                    // UTF-16 entries become single-byte text: Latin-1 as is, the rest '?'.
                    for (DWORD k = 0; k + 1 < bytes; k += 2) {
                        const DWORD unit = ReadU16(p + k);
                        // A zero unit is the start of the padding, not part of the text.
                        if (!unit) break;
                        // 0x00E9 becomes the byte E9 and 0x20AC becomes '?'. A character stored as
                        // a surrogate pair gives two '?', one for each unit.
                        text.push_back(unit < 0x100 ? char(unit) : '?');
                    }
                } else {
                    // The text may fill its entry without a terminating NUL, so the length is
                    // limited by the entry as well as by the padding.
                    text.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), bytes));
                }
                return true;
            }
            // Entries have no index of their own and vary in length, so the one for low + 2 is
            // reached only by adding the two lengths before it.
            offset += length;
        }
    }
    return false;
}

// The values of inserts %1 to %99: a DWORD_PTR array, or a va_list read in
// order as far as the highest insert used so far.
class InsertArguments {
public:
    InsertArguments(va_list* args, bool isArray) : args_(args), isArray_(isArray) {
        // Reading from a copy leaves the caller's va_list where it was. In array mode `args` is
        // really a pointer to DWORD_PTR values, which va_copy must not touch.
        if (args_ && !isArray_) va_copy(list_, *args_);
    }
    ~InsertArguments() {
        // The same condition as in the constructor, so va_end runs exactly when va_copy did.
        if (args_ && !isArray_) va_end(list_);
    }
    // A copied object would run va_end on a list it never set up with va_copy, so copying is ruled
    // out.
    InsertArguments(const InsertArguments&) = delete;
    InsertArguments& operator=(const InsertArguments&) = delete;

    // False without arguments and also when inserts are ignored, as ExpandMessage then passes
    // null. get() may be called only when this is true.
    bool present() const { return args_ != nullptr; }
    // `index` counts from 1. The number of arguments is unknown here, so a message that names more
    // inserts than the caller supplied reads past them.
    DWORD_PTR get(unsigned index) {
        if (isArray_) return reinterpret_cast<const DWORD_PTR*>(args_)[index - 1];
        while (read_.size() < index) read_.push_back(va_arg(list_, DWORD_PTR));
        // A va_list only moves forward, so values read are kept: for "%2 %1" the first call reads
        // two values and returns the second, and the next call finds the first in `read_`.
        return read_[index - 1];
    }

private:
    va_list* args_;
    bool isArray_;
    // Set up only when there are arguments and they are not an array.
    va_list list_;
    std::vector<DWORD_PTR> read_;
};

// Formats one insert with its printf-style format ("s" unless given as !fmt!).
// Integer conversions take the low 32 bits, as on the 32-bit Windows target;
// I64 and ll take the whole value.
bool FormatInsert(const std::string& directive, DWORD_PTR value, std::string& out) {
    // The format for snprintf is rebuilt from checked pieces and not passed through: flags, width
    // and precision are copied, the length prefix is replaced by one that fits the argument given,
    // and the conversion must be known. "-10I64d" becomes "%-10lld".
    std::string fmt = "%";
    size_t i = 0;
    while (i < directive.size() && std::strchr("-+ #0", directive[i])) fmt += directive[i++];
    // Digits and dots only. A '*' is not taken, so it fails below instead of making snprintf read
    // an argument that is not there.
    while (i < directive.size() && (std::isdigit(static_cast<unsigned char>(directive[i])) || directive[i] == '.'))
        fmt += directive[i++];
    bool wide = false;
    // The longer prefixes are tried first; if a single 'l' came before "ll", "lld" would leave
    // "ld" behind and be refused.
    if (directive.compare(i, 3, "I64") == 0) {
        wide = true;
        i += 3;
    } else if (directive.compare(i, 3, "I32") == 0) {
        i += 3;
    } else if (directive.compare(i, 2, "ll") == 0) {
        wide = true;
        i += 2;
    } else if (i < directive.size() && (directive[i] == 'l' || directive[i] == 'h')) {
        ++i;
        if (i < directive.size() && directive[i] == 'h') ++i;
    }
    // Exactly one character, the conversion, must remain. This refuses an empty directive ("%1!!")
    // as well as anything after the conversion.
    if (i + 1 != directive.size()) return false;
    const char conversion = directive[i];
    char buffer[512];
    int n;
    switch (conversion) {
        case 's': {
            const char* s = reinterpret_cast<const char*>(value);
            fmt += 's';
            n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), s ? s : "(null)");
            // snprintf returns the full length even when it cuts the output, so `n` gives the size
            // for a second pass: 600 characters need 601 bytes with the NUL.
            if (n >= int(sizeof buffer)) {
                // A long string insert: the formatted width only pads, so the text itself follows in full.
                std::vector<char> big(size_t(n) + 1);
                std::snprintf(big.data(), big.size(), fmt.c_str(), s ? s : "(null)");
                out.append(big.data(), size_t(n));
                return true;
            }
            break;
        }
        case 'c':
            fmt += 'c';
            n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), int(value & 0xFF));
            break;
        case 'd':
        case 'i':
            if (wide) {
                fmt += "ll";
                fmt += conversion;
                n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), static_cast<long long>(value));
            } else {
                fmt += conversion;
                // Cutting to 32 bits before the signed cast makes 0xFFFFFFFF print as -1 here,
                // while %u prints it as 4294967295.
                n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), static_cast<int>(static_cast<uint32_t>(value)));
            }
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            if (wide) {
                fmt += "ll";
                fmt += conversion;
                n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), static_cast<unsigned long long>(value));
            } else {
                fmt += conversion;
                n = std::snprintf(buffer, sizeof buffer, fmt.c_str(),
                                  static_cast<unsigned>(static_cast<uint32_t>(value)));
            }
            break;
        case 'p':
            fmt += 'p';
            n = std::snprintf(buffer, sizeof buffer, fmt.c_str(), reinterpret_cast<void*>(value));
            break;
        default: return false;
    }
    // Only strings have the second pass. A number padded to 512 characters or more, such as
    // "600d", fails the whole message.
    if (n < 0 || n >= int(sizeof buffer)) return false;
    // Appending by length keeps a NUL character produced by %c.
    out.append(buffer, size_t(n));
    return true;
}

// Expands a message text as FormatMessage does:
// - a line break (CR LF, CR or LF) becomes CR LF, or a space when a maximum
//   width is given (widths below 255 do not wrap here);
// - %0 ends the text, %n is CR LF, %r CR, %t a tab, also with inserts ignored;
// - %1 to %99 (with an optional !format!) are inserts: copied as they are when
//   ignored, an error when no arguments are given;
// - % before any other character gives that character (kept with its % when
//   inserts are ignored); a lone % at the end is an error.
bool ExpandMessage(const std::string& text, DWORD flags, va_list* arguments, std::string& out, DWORD& error) {
    const bool ignoreInserts = (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0;
    const bool maxWidth = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0;
    // With inserts ignored the arguments are never looked at, so callers may pass anything for
    // them.
    InsertArguments args(ignoreInserts ? nullptr : arguments, (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0);
    // The one code for each `return false` below; it means nothing when the function returns true.
    error = ERROR_INVALID_PARAMETER;
    out.clear();
    const size_t n = text.size();
    // The header has no step: every branch moves `i` past what it has used before it continues.
    for (size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one break, but LF CR as two.
            i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            out += maxWidth ? " " : "\r\n";
            continue;
        }
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= n) return false;
        const char e = text[i + 1];
        // From here `i` is behind the escape character, which is where an insert's second digit or
        // format would start.
        i += 2;
        switch (e) {
            // What was built so far is the result, and the rest, line breaks included, is dropped:
            // "a%0b" gives "a".
            case '0': return true;
            // `continue` goes on with the outer loop. This break stays CR LF even with a maximum
            // width, unlike one written in the text itself.
            case 'n': out += "\r\n"; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            default: break;
        }
        if (e >= '1' && e <= '9') {
            // Only '%' and the first digit are copied here; a second digit and a format follow as
            // ordinary characters, so "%12!d!" comes out unchanged.
            if (ignoreInserts) {
                out += '%';
                out += e;
                continue;
            }
            // At most two digits belong to the number: "%123" is insert 12 followed by the
            // character '3'.
            unsigned index = unsigned(e - '0');
            if (i < n && std::isdigit(static_cast<unsigned char>(text[i])))
                index = index * 10 + unsigned(text[i++] - '0');
            std::string directive = "s";
            if (i < n && text[i] == '!') {
                const size_t close = text.find('!', i + 1);
                if (close == std::string::npos) return false;
                directive = text.substr(i + 1, close - i - 1);
                // Goes on behind the closing '!'. For "%1!5d!" the directive is "5d".
                i = close + 1;
            }
            // The check for arguments must come first, as get() would otherwise read through a
            // null pointer.
            if (!args.present() || !FormatInsert(directive, args.get(index), out)) return false;
            continue;
        }
        if (ignoreInserts) out += '%';
        out += e;
    }
    return true;
}

}  // namespace

// Takes a raw text from the caller's string, the module's table or the system table, expands it,
// and copies it out only if all of it fits. Returns the length without the NUL, or 0 with the last
// error set.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* arguments) {
    // With this flag `buffer` would be the address of a pointer to fill in, not room for text, so
    // the call is refused before anything is written.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        t_lastError = ERROR_NOT_SUPPORTED;
        return 0;
    }
    if (!buffer) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return 0;
    }
    std::string text;
    // A string source takes precedence over both tables; the message id and the language then play
    // no part.
    if (flags & FORMAT_MESSAGE_FROM_STRING) {
        if (!source) {
            t_lastError = ERROR_INVALID_PARAMETER;
            return 0;
        }
        text = static_cast<const char*>(source);
    } else {
        if (!(flags & (FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM))) {
            t_lastError = ERROR_INVALID_PARAMETER;
            return 0;
        }
        if (!LanguageServed(languageId)) {
            t_lastError = ERROR_RESOURCE_LANG_NOT_FOUND;
            return 0;
        }
        bool found = false;
        DWORD error = ERROR_MR_MID_NOT_FOUND;
        if (flags & FORMAT_MESSAGE_FROM_HMODULE) {
            HMODULE module = static_cast<HMODULE>(const_cast<void*>(source));
            found = FindModuleMessage(module, messageId, text, error);
        }
        // The system table is only the fallback: with both flags set, a module's own text for the
        // same id wins.
        if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
            if (const char* systemText = FindSystemText(messageId)) {
                text = systemText;
                found = true;
            } else {
                // Replaces the module's error, so with both sources asked the caller learns that
                // the message is missing, not why the module lookup failed.
                error = ERROR_MR_MID_NOT_FOUND;
            }
        }
        if (!found) {
            t_lastError = error;
            return 0;
        }
    }
    // Expanding into a separate string leaves the caller's buffer untouched when the expansion
    // fails or the result is too long.
    std::string out;
    DWORD error = 0;
    if (!ExpandMessage(text, flags, arguments, out, error)) {
        t_lastError = error;
        return 0;
    }
    // Equal is too small as well, because of the NUL: 10 characters need a size of 11. A size of 0
    // fails even for an empty text.
    if (out.size() >= size) {
        t_lastError = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = '\0';
    // A text that expands to nothing, such as "%0", also returns 0, but without setting the last
    // error; a caller that must tell this from a failure has to clear the last error before the
    // call.
    return DWORD(out.size());
}
