// FormatMessageA as the system uses it: the system's texts, the program's
// message table, inserts and escapes, buffer sizes and failures. The same
// expectations hold on Windows (under Wine) and on the POSIX layer, except the
// wording of the system's texts, where Wine has its own.
#include "Platform.h"
#include "Support/WineDifference.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const DWORD kDefaultLanguage = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

// The result of one call: the text written, or the error code when it failed.
struct Formatted {
    // When false, text is empty and error holds the code the call left; when true, error is 0.
    bool ok;
    std::string text;
    DWORD error;
};

// Makes one call on a fresh buffer and turns its outcome into a Formatted. The buffer has at least
// one byte so that &buffer[0] exists, while the call still receives the requested size, even 0.
Formatted Format(DWORD flags, LPCVOID source, DWORD id, DWORD size = 512, DWORD_PTR* args = nullptr,
                 DWORD language = kDefaultLanguage) {
    std::string buffer(size ? size : 1, 'x');
    // A value no test expects, so a failure that sets no error code shows up as 0xDEAD and not as
    // a code left by an earlier call.
    SetLastError(0xDEAD);
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY the last parameter points to an array of DWORD_PTR and
    // not to a va_list, hence the cast.
    const DWORD n = FormatMessageA(flags, source, id, language, &buffer[0], size, reinterpret_cast<va_list*>(args));
    if (!n) return {false, "", GetLastError()};
    // The returned count leaves out the closing NUL. The buffer was filled with 'x', so a NUL at
    // this place can only come from the call.
    EXPECT_EQ(buffer[n], '\0');
    return {true, buffer.substr(0, n), 0};
}

// Passes neither arguments nor the flag that ignores inserts, so a system text that contains %1
// fails here.
Formatted System(DWORD code, DWORD size = 512) { return Format(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, size); }

// The id is 0 because a string source has no message to look up. The caller adds flags to the
// source flag and passes args only along with the argument array flag.
Formatted FromString(const char* text, DWORD flags = 0, DWORD_PTR* args = nullptr) {
    return Format(FORMAT_MESSAGE_FROM_STRING | flags, text, 0, 512, args);
}

struct SystemCase {
    DWORD code;
    const char* text;
    const char* wine;
};

// Every code the system can meet, with the standard English Windows text, which
// the layer gives too, and the shorter one Wine has of its own.
const SystemCase kSystemTexts[] = {
    {0, "The operation completed successfully.", "Success."},
    {1, "Incorrect function.", "Invalid function."},
    {2, "The system cannot find the file specified.", "File not found."},
    {3, "The system cannot find the path specified.", "Path not found."},
    {4, "The system cannot open the file.", "Too many open files."},
    {5, "Access is denied.", "Access denied."},
    {6, "The handle is invalid.", "Invalid handle."},
    {8, "Not enough memory resources are available to process this command.", "Not enough memory."},
    {13, "The data is invalid.", "Invalid data."},
    {14, "Not enough memory resources are available to complete this operation.", "Out of memory."},
    {17, "The system cannot move the file to a different disk drive.", "Not same device."},
    {18, "There are no more files.", "No more files."},
    {31, "A device attached to the system is not functioning.", "General failure."},
    {32, "The process cannot access the file because it is being used by another process.", "Sharing violation."},
    {33, "The process cannot access the file because another process has locked a portion of the file.",
     "Lock violation."},
    {38, "Reached the end of the file.", "End of file."},
    {50, "The request is not supported.", "Request not supported."},
    {80, "The file exists.", "File exists."},
    {87, "The parameter is incorrect.", "Invalid parameter."},
    {109, "The pipe has been ended.", "Broken pipe."},
    {112, "There is not enough space on the disk.", "Disk full."},
    {122, "The data area passed to a system call is too small.", "Insufficient buffer."},
    {123, "The filename, directory name, or volume label syntax is incorrect.", "Invalid name."},
    {126, "The specified module could not be found.", "Module not found."},
    {127, "The specified procedure could not be found.", "Procedure not found."},
    {145, "The directory is not empty.", "Directory is not empty."},
    {161, "The specified path is invalid.", "Path is invalid."},
    {183, "Cannot create a file when that file already exists.", "File already exists."},
    {206, "The filename or extension is too long.", "File name is too long."},
    {234, "More data is available.", "More data available."},
    {259, "No more data is available.", "No more data available."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request.",
     "I/O operation aborted."},
    {997, "Overlapped I/O operation is in progress.", "Overlapped I/O pending."},
    {1006, "The volume for a file has been externally altered so that the opened file is no longer valid.",
     "File invalid."},
    {1009, "The configuration registry database is corrupt.", "Registry corrupt."},
    {1011, "The configuration registry key could not be opened.", "Can't open registry key."},
    {1015,
     "The registry is corrupted. The structure of one of the files containing registry data is corrupted, "
     "or the system's memory image of the file is corrupted, or the file could not be recovered because the "
     "alternate copy or log was absent or corrupted.",
     "Registry is corrupt."},
    {1117, "The request could not be performed because of an I/O device error.", "I/O device error."},
    {1168, "Element not found.", "Element not found."},
    {1244, "The operation being requested was not performed because the user has not been authenticated.",
     "User not authenticated."},
    {1400, "Invalid window handle.", "Invalid window handle."},
    {1460, "This operation returned because the timeout period expired.", "Timeout."},
    {1813, "The specified resource type cannot be found in the image file.", "Resource type not found."},
    {1814, "The specified resource name cannot be found in the image file.", "Resource name not found."},
};

}  // namespace

TEST(FormatMessageSystem, EveryCodeTheSystemMeetsHasItsTextWithCrLf) {
    for (const SystemCase& c : kSystemTexts) {
        SCOPED_TRACE(testing::Message() << "code " << c.code);
        const Formatted f = System(c.code);
        ASSERT_TRUE(f.ok) << "error " << f.error;
        EXPECT_WINDOWS_OR_WINE(f.text, std::string(c.text) + "\r\n", std::string(c.wine) + "\r\n",
                               "Wine has system texts of its own");
    }
}

TEST(FormatMessageSystem, TextWithInsertsNeedsArgumentsOrIgnoredInserts) {
    // 193: "%1 is not a valid Win32 application."
    const Formatted plain = System(193);
    EXPECT_FALSE(plain.ok);
    EXPECT_EQ(plain.error, 87u);
    const Formatted ignored = Format(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 193);
    ASSERT_TRUE(ignored.ok);
    EXPECT_NE(ignored.text.find("%1"), std::string::npos) << ignored.text;
    EXPECT_WINDOWS_OR_WINE(ignored.text, "%1 is not a valid Win32 application.\r\n", "Bad EXE format for %1.\r\n",
                           "Wine has system texts of its own");
}

TEST(FormatMessageSystem, FailuresAndBufferSizes) {
    const Formatted unknown = System(0x00012345);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, 317u);  // ERROR_MR_MID_NOT_FOUND

    const std::string full = System(2).text;
    ASSERT_FALSE(full.empty());
    const DWORD fits = DWORD(full.size() + 1);
    EXPECT_EQ(System(2, fits).text, full);
    const Formatted tooSmall = System(2, fits - 1);
    EXPECT_FALSE(tooSmall.ok);
    EXPECT_EQ(tooSmall.error, 122u);
    EXPECT_EQ(System(2, 0).error, 122u);

    // No source flag at all.
    EXPECT_EQ(Format(0, nullptr, 2).error, 87u);
    // No buffer: refused with 87.
    SetLastError(0);
    const DWORD counted =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, kDefaultLanguage, nullptr, 64, nullptr);
    EXPECT_WINDOWS_OR_WINE(counted, 0u, DWORD(full.size()), "Wine counts the text without writing it");
    if (!counted) {
        EXPECT_EQ(GetLastError(), 87u);
    }
}

TEST(FormatMessageModule, ProgramTableWithNullModuleAndFallbackToSystem) {
    // A null source stands for the program's own module, which the next line names by its handle.
    // The id carries its facility in bits 16 to 27: 0x8510006C has facility 0x510 and code 0x6C.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 0x8510006C).text, "QUARRY_ERROR_NOT_ARCHIVE\r\n");
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleA(nullptr), 0x85100084).text, "FATAL ERROR!\r\n");

    // Code 2 is a system code that the program's table lacks, and without the system flag nothing
    // else is searched.
    const Formatted missing = Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 2);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, 317u);
    // With both sources the module comes first, then the system.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 0x8510006C).text,
              "QUARRY_ERROR_NOT_ARCHIVE\r\n");
    // The same code 2 now succeeds, and must give just what the system source gives alone.
    EXPECT_EQ(Format(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2).text, System(2).text);
}

TEST(FormatMessageModule, LanguagesOfTheTable) {
    // The table is US English (1033): neutral and that language find it, another does not.
    EXPECT_TRUE(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 0x8510006C, 512, nullptr, 0).ok);
    EXPECT_TRUE(Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 0x8510006C, 512, nullptr, 0x0409).ok);
    // 0x0407 is German. The id is in the table, so the error names the language (1815) and not a
    // missing message (317).
    const Formatted german = Format(FORMAT_MESSAGE_FROM_HMODULE, nullptr, 0x8510006C, 512, nullptr, 0x0407);
    EXPECT_FALSE(german.ok);
    EXPECT_EQ(german.error, 1815u);  // ERROR_RESOURCE_LANG_NOT_FOUND
}

TEST(FormatMessageText, EscapesAndLineBreaks) {
    struct Case {
        const char* source;
        DWORD flags;
        const char* expected;
    };
    // In the first row %n gives CR LF, %t a tab and %r a CR; %%, %., %! and "% " give the
    // character after the %, and so does the unknown %q. %0 ends the message, so the j after it is
    // dropped, with ignored inserts too. In the last row the %n stays a CR LF under the maximum
    // width flag, while the plain line break becomes a space.
    const Case cases[] = {
        {"a%%b%nc%.d%!e% f%tg%rh%qi%0j", 0, "a%b\r\nc.d!e f\tg\rhqi"},
        // Ignored inserts keep every escape with its % except the line and tab ones.
        {"a%%b%nc%.d%!e% f%tg%rh%qi%0j", FORMAT_MESSAGE_IGNORE_INSERTS, "a%%b\r\nc%.d%!e% f\tg\rh%qi"},
        {"x%1y%2!d!z%12w", FORMAT_MESSAGE_IGNORE_INSERTS, "x%1y%2!d!z%12w"},
        // Every line break becomes CR LF; with a maximum width, a space.
        {"l1\nl2\r\nl3\rl4\r\n", 0, "l1\r\nl2\r\nl3\r\nl4\r\n"},
        {"l1\nl2\r\nl3\rl4\r\n", FORMAT_MESSAGE_MAX_WIDTH_MASK, "l1 l2 l3 l4 "},
        {"l1%nl2 end\r\n", FORMAT_MESSAGE_MAX_WIDTH_MASK, "l1\r\nl2 end "},
    };
    for (const Case& c : cases) {
        const Formatted f = FromString(c.source, c.flags);
        ASSERT_TRUE(f.ok) << c.source << " error " << f.error;
        EXPECT_EQ(f.text, c.expected) << c.source;
    }
    // A lone % at the end is an error, and so is an insert without arguments.
    EXPECT_EQ(FromString("abc%").error, 87u);
    // Ignoring inserts does not rescue a lone %: it is still an error.
    EXPECT_EQ(FromString("abc%", FORMAT_MESSAGE_IGNORE_INSERTS).error, 87u);
    EXPECT_EQ(FromString("x%1y").error, 87u);
}

TEST(FormatMessageText, InsertsFromAnArgumentArray) {
    // Strings travel as pointers cast to integers and numbers as they are, so the format after
    // each insert must match the kind of its element.
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>("str"), 42, reinterpret_cast<DWORD_PTR>("s3"), 0xBEEF};
    // Inserts count from 1 and may repeat: %1 takes args[0] both times. %3!5s! pads "s3" to five
    // places, giving three spaces and s3, and %4!04X! prints 0xBEEF as BEEF.
    const Formatted f = FromString("x%1y%2!d!z%3!5s!w%1 %4!04X!", FORMAT_MESSAGE_ARGUMENT_ARRAY, args);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.text, "xstry42z   s3wstr BEEF");
}
