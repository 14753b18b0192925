// The diagnostics block: both stack traces name this file's own functions (with
// file and line through the debug help library), the manual trace gives logical
// addresses and stops at the first unusable frame pointer without reading
// through it, and the dump has its lines, its ruler and its unreadable lines.
#include "QErrReport/ReportTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <fstream>
#endif

namespace {

// An address is written with two hex digits per byte, so this is 8 in a 32-bit build and 16 in a
// 64-bit one. The column positions in the checks below are counted from it.
const size_t kAddrDigits = 2 * sizeof(void*);

// Formats as the report's address columns do: upper-case hex, padded with zeros to kAddrDigits. In
// a 64-bit build 0x1111 becomes "0000000000001111".
std::string Addr(uintptr_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llX", static_cast<int>(kAddrDigits), static_cast<unsigned long long>(value));
    return text;
}
std::string Addr(const void* p) { return Addr(reinterpret_cast<uintptr_t>(p)); }

// Set by DiagnosticsFromHere to its own frame address. The first test expects this value in the
// manual trace's frame column and expects the dump to start below it.
const void* g_helperFrame = nullptr;
// Source line of the QErrWriteDiagnostics call, recorded just before the call is made.
int g_callLine = 0;

// Writes the diagnostics block from a frame of its own, with a marker among its
// locals that the stack dump must show.
__attribute__((noinline)) void DiagnosticsFromHere(uint32_t skip) {
    // Dump rows start at multiples of 16, so the alignment puts the 16 marker bytes in one row,
    // where its character column shows them whole. Being volatile, the array is really written to
    // the stack.
    alignas(16) volatile char marker[16];
    // The literal has exactly 16 characters before its terminator, so the marker fills the array
    // and no null is stored.
    for (int i = 0; i < 16; ++i) marker[i] = "<QERR-DUMP-MARK>"[i];
    g_helperFrame = __builtin_frame_address(0);
    rt::CapturedLines().clear();
    // The call must stay on the very next line for this number to be right. The two statements
    // after the call must also stay directly below it: they keep it from becoming a tail call,
    // which would drop this frame, and the first test accepts a return address on the call's line
    // or up to two lines further.
    g_callLine = __LINE__ + 1;
    QErrWriteDiagnostics(rt::CaptureLine, nullptr, skip);
    __asm__ volatile("" ::: "memory");
    (void)marker[0];
}

// Compares whole lines. When nothing matches the result is lines.size(), so callers can detect a
// missing line with a bounds check.
size_t Find(const std::vector<std::string>& lines, const std::string& line, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return lines.size();
}

// The lines of a section: from after its title block to the next empty line.
std::vector<std::string> SectionLines(const std::vector<std::string>& lines, const std::string& title,
                                      size_t skipLines = 0) {
    // A missing title gives an empty result, which the callers catch with their checks on the
    // number of lines.
    std::vector<std::string> out;
    size_t i = Find(lines, "    " + title);
    if (i == lines.size()) return out;
    // The first content line is three below the title. skipLines steps over a section's own
    // heading: 2 lines for the manual trace, 3 for the dump. The dump's heading contains an empty
    // line, which would end the loop at once if it were not skipped.
    for (i += 3 + skipLines; i < lines.size() && !lines[i].empty(); ++i) out.push_back(lines[i]);
    return out;
}

// The logical address of a code address in this program, found on another way
// than the library's: by the section headers of the program file.
struct Logical {
    // Counted from 1 on both targets. 0 means that the address lies in no matching section.
    uint32_t section;
    uintptr_t offset;
    std::string sectionName;
};

#if defined(_WIN32)
Logical ExpectedLogical(const void* pc) {
    // A null name gives the base address of the running program, where its headers are mapped.
    const unsigned char* base = reinterpret_cast<const unsigned char*>(GetModuleHandleA(nullptr));
    const IMAGE_NT_HEADERS* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    // Section headers hold addresses relative to the image base, so the code address is made
    // relative too before the comparison.
    const uintptr_t rva = reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(base);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i)
        if (rva >= sections[i].VirtualAddress && rva < sections[i].VirtualAddress + sections[i].Misc.VirtualSize)
            return Logical{uint32_t(i + 1), rva - sections[i].VirtualAddress,
                           std::string(reinterpret_cast<const char*>(sections[i].Name), 0, 8).c_str()};
    return Logical{0, 0, ""};
}
#else
Logical ExpectedLogical(const void* pc) {
    // The distance between the addresses in the program file and those in memory. It is not zero
    // when the program is loaded at a position of the system's choosing.
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            *static_cast<uintptr_t*>(data) = info->dlpi_addr;
            // The main program is reported first, and a nonzero result ends the walk there, before
            // a shared library could overwrite the value.
            return 1;
        },
        &bias);
    // The section headers are not needed to run a program and so need not be in memory. They are
    // read from the file itself.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    Elf64_Ehdr header;
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    in.seekg(static_cast<std::streamoff>(header.e_shoff));
    in.read(reinterpret_cast<char*>(sections.data()),
            static_cast<std::streamsize>(sections.size() * sizeof(Elf64_Shdr)));
    // Section names are offsets (sh_name) into this string section, whose index is in the file
    // header.
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    std::vector<char> strings(names.sh_size);
    in.seekg(static_cast<std::streamoff>(names.sh_offset));
    in.read(strings.data(), static_cast<std::streamsize>(strings.size()));
    // Back to the address used in the file. With a bias of 0x5000 and a section at 0x1000, a pc of
    // 0x6234 gives 0x1234, hence the offset 0x234.
    const uintptr_t vaddr = reinterpret_cast<uintptr_t>(pc) - bias;
    // Entry 0 of an ELF section table is a reserved null entry, so the search starts at 1 and the
    // table index serves directly as the section number.
    for (size_t i = 1; i < sections.size(); ++i)
        if ((sections[i].sh_flags & SHF_EXECINSTR) && vaddr >= sections[i].sh_addr &&
            vaddr < sections[i].sh_addr + sections[i].sh_size)
            return Logical{uint32_t(i), vaddr - sections[i].sh_addr, &strings[sections[i].sh_name]};
    return Logical{0, 0, ""};
}
#endif

// Section 1 with offset 0x234 gives "0001:00000234". The offset keeps 8 digits in 64-bit builds
// too, unlike the address columns.
std::string LogicalText(uint32_t section, uintptr_t offset) {
    char text[32];
    std::snprintf(text, sizeof text, "%04X:%08X", section, static_cast<unsigned>(offset));
    return text;
}

// The line must begin with an address. std::stoull throws when there are no hex digits to read,
// which fails the test.
uintptr_t ParseAddr(const std::string& line) { return std::stoull(line.substr(0, kAddrDigits), nullptr, 16); }

// A frame line of the trace through the debug help library:
// "<address> <module padded to 12> <symbol>+<displacement> (<file>,<line>)".
struct FrameLine {
    // The module is a file name without its directory, as the first test compares it.
    std::string module, symbol, file;
    int displacement = 0;
    int line = 0;
};

// Works inwards from both ends, because a symbol may itself contain spaces, commas, parentheses or
// a plus sign. On false, some fields of `out` may already have been filled.
bool ParseFrameLine(const std::string& text, FrameLine* out) {
    // The 14 characters are the space after the address, the module's 12 columns and the space
    // before the symbol.
    if (text.size() < kAddrDigits + 14 || text[kAddrDigits] != ' ') return false;
    // The space just checked is the first character allowed not to be a hex digit. An earlier one
    // means that the address column is damaged.
    if (text.find_first_not_of("0123456789ABCDEF") < kAddrDigits) return false;
    const size_t moduleEnd = text.find(' ', kAddrDigits + 1);
    if (moduleEnd == std::string::npos) return false;
    out->module = text.substr(kAddrDigits + 1, moduleEnd - kAddrDigits - 1);
    // Skips the padding after a short module name. If nothing follows, the result is npos, which
    // the symbolStart >= source test below rejects.
    const size_t symbolStart = text.find_first_not_of(' ', moduleEnd);
    // The last " (" opens the source part, so a parenthesis in the symbol's argument list is not
    // taken for it.
    const size_t source = text.rfind(" (");
    if (text.back() != ')' || source == std::string::npos || symbolStart >= source) return false;
    // A comma before the source part belongs to the symbol, and then there is no line number to
    // read.
    const size_t comma = text.rfind(',');
    if (comma == std::string::npos || comma < source) return false;
    out->file = text.substr(source + 2, comma - source - 2);
    out->line = std::stoi(text.substr(comma + 1));
    // Searching backwards from the source part finds the plus before the displacement, even for a
    // symbol such as "operator+". In "Foo+18 (a.cpp,42)" the symbol is "Foo" and the displacement
    // 18.
    const size_t plus = text.rfind('+', source);
    if (plus == std::string::npos || plus < symbolStart) return false;
    out->symbol = text.substr(symbolStart, plus - symbolStart);
    out->displacement = std::stoi(text.substr(plus + 1, source - plus - 1));
    return true;
}

// Two pages, the second one inaccessible.
struct TwoPages {
    // If the allocation fails, base stays null. The tests assert on it before they use the memory.
    TwoPages() {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        page = info.dwPageSize;
        base = static_cast<unsigned char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        // A read that runs past the first page now faults instead of quietly returning data, which
        // is how the tests notice code that reads too far.
        if (base) VirtualProtect(base + page, page, PAGE_NOACCESS, &old);
    }
    ~TwoPages() {
        // MEM_RELEASE requires a size of 0 and gives back both pages together.
        if (base) VirtualFree(base, 0, MEM_RELEASE);
    }
    unsigned char* base;
    size_t page;
};

}  // namespace

TEST(QErrDiagnostics, BothTracesNameTheCallersOwnFunctions) {
    DiagnosticsFromHere(0);
    // A copy, so the checks do not depend on the shared capture buffer.
    const std::vector<std::string> lines = rt::CapturedLines();
    // The dump alone has at least 64 rows. This also guards the fixed indexes used below.
    ASSERT_GT(lines.size(), 80u);
    EXPECT_EQ(lines.front(), std::string(78, '-'));
    EXPECT_EQ(lines.back(), std::string(78, '-'));
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], std::string(40, '-'));
    EXPECT_EQ(lines[3], "    Stack Trace (Using DBGHELP.DLL)");

    // Through the debug help library: address, module, symbol+displacement and
    // the source line of the call.
    const std::vector<std::string> frames = SectionLines(lines, "Stack Trace (Using DBGHELP.DLL)");
    ASSERT_GE(frames.size(), 3u);
    const std::string module = rt::ExecutablePath().filename().string();
    FrameLine first;
    ASSERT_TRUE(ParseFrameLine(frames[0], &first)) << frames[0];
    EXPECT_EQ(first.module, module);
    EXPECT_NE(first.symbol.find("DiagnosticsFromHere"), std::string::npos) << frames[0];
    EXPECT_EQ(first.file, "DiagnosticsTest.cpp");
    // The line of the return address: the call's, or one of the two after it.
    EXPECT_TRUE(first.line >= g_callLine && first.line <= g_callLine + 2)
        << frames[0] << " call at line " << g_callLine;
    EXPECT_NE(frames[1].find("TestBody"), std::string::npos) << frames[1];

    // By the frame pointers: the same frames, with their logical addresses.
    const std::vector<std::string> manual = SectionLines(lines, "Stack Trace (Manual)", 2);
    ASSERT_GE(manual.size(), 2u);
    // The column headings are the first content line, three below the title.
    const size_t header = Find(lines, "    Stack Trace (Manual)") + 3;
    EXPECT_EQ(lines[header], kAddrDigits == 16 ? "Address          Frame            Logical addr  Module"
                                               : "Address  Frame    Logical addr  Module");
    // Both traces must hide the same number of inner frames, so that equal positions stand for
    // equal return addresses.
    EXPECT_EQ(ParseAddr(manual[0]), ParseAddr(frames[0]));
    EXPECT_EQ(ParseAddr(manual[1]), ParseAddr(frames[1]));
    const Logical logical = ExpectedLogical(reinterpret_cast<const void*>(ParseAddr(manual[0])));
    EXPECT_EQ(logical.sectionName, ".text");
    // The whole line is compared: return address, frame pointer, logical address and module. Here
    // the module is the full path, while the debug help trace shows just the file name.
    EXPECT_EQ(manual[0], Addr(ParseAddr(manual[0])) + " " + Addr(g_helperFrame) + " " +
                             LogicalText(logical.section, logical.offset) + " " + rt::ExecutablePath().string());
#if defined(_WIN32)
    EXPECT_EQ(logical.section, 1u);
#endif

    // The dump starts at the diagnostics operation's stack pointer, just below
    // the caller's frame, whose marker it shows.
    const size_t dumpTitle = Find(lines, "    Memory Dump");
    // Also fails when the title is missing, since Find then returns lines.size().
    ASSERT_LT(dumpTitle + 3, lines.size());
    const std::string espPrefix = "Stack: 1024 bytes starting at (ESP = ";
    const std::string& espLine = lines[dumpTitle + 3];
    // The length is checked first, so that the substr calls below cut out exactly the prefix, the
    // address and the closing parenthesis.
    ASSERT_EQ(espLine.size(), espPrefix.size() + kAddrDigits + 1) << espLine;
    ASSERT_EQ(espLine.substr(0, espPrefix.size()), espPrefix);
    ASSERT_EQ(espLine.back(), ')');
    const uintptr_t sp = std::stoull(espLine.substr(espPrefix.size(), kAddrDigits), nullptr, 16);
    // The stack grows downwards, so the inner function's stack pointer is below its caller's
    // frame. The distance must be under 1024, or the dump would end before it reached that frame.
    EXPECT_LT(sp, reinterpret_cast<uintptr_t>(g_helperFrame));
    EXPECT_LT(reinterpret_cast<uintptr_t>(g_helperFrame) - sp, 1024u);
    const std::vector<std::string> dump = SectionLines(lines, "Memory Dump", 3);
    // 1024 bytes are 64 rows of 16. A start inside a row touches one more: from an address ending
    // in 8, the first and the last row are each half covered.
    EXPECT_EQ(dump.size(), sp % 16 ? 65u : 64u);
    // A full row has 70 characters after the address: ": ", 52 columns of hex digits and spacing,
    // then 16 characters starting at column 54. Testing the length first keeps the shorter "can't
    // read" rows away from substr.
    bool marker = false;
    for (const std::string& d : dump)
        if (d.size() == kAddrDigits + 70 && d.substr(kAddrDigits + 54) == "<QERR-DUMP-MARK>") marker = true;
    EXPECT_TRUE(marker);
}

TEST(QErrDiagnostics, FramesUpToTheSkipCountAreHidden) {
    // Frame 0, the diagnostics operation, is never shown.
    DiagnosticsFromHere(0);
    // Copied, because the second call to DiagnosticsFromHere clears the captured lines.
    std::vector<std::string> frames = SectionLines(rt::CapturedLines(), "Stack Trace (Using DBGHELP.DLL)");
    std::vector<std::string> manual = SectionLines(rt::CapturedLines(), "Stack Trace (Manual)", 2);
    // Four frames are needed because frames[3] is compared after the second call.
    ASSERT_GE(frames.size(), 4u);
    EXPECT_NE(frames[0].find("DiagnosticsFromHere"), std::string::npos) << frames[0];
    EXPECT_NE(frames[1].find("TestBody"), std::string::npos) << frames[1];
    for (const std::string& f : frames) EXPECT_EQ(f.find("QErrWriteDiagnostics"), std::string::npos) << f;
    ASSERT_GE(manual.size(), 2u);
    EXPECT_EQ(ParseAddr(manual[1]), ParseAddr(frames[1]));

    DiagnosticsFromHere(3);
    std::vector<std::string> fewer = SectionLines(rt::CapturedLines(), "Stack Trace (Using DBGHELP.DLL)");
    // With a skip of 3, frames 0 to 3 are hidden instead of frame 0 alone, so the former frames[3]
    // becomes the first line.
    ASSERT_EQ(fewer.size() + 3, frames.size());
    // The two calls are made from different places in TestBody, but this frame lies further out
    // and is unchanged between them. The address column is left out of the comparison.
    EXPECT_EQ(fewer[0].substr(kAddrDigits), frames[3].substr(kAddrDigits));
}

TEST(QErrDiagnostics, TheManualTraceStopsAtTheFirstUnusableFramePointer) {
    TwoPages pages;
    ASSERT_NE(pages.base, nullptr);
    const uintptr_t w = sizeof(uintptr_t);
    uintptr_t* words = reinterpret_cast<uintptr_t*>(pages.base);
    auto at = [&](size_t offset) { return reinterpret_cast<uintptr_t>(pages.base) + offset; };
    const uintptr_t noAccess = at(pages.page);
    // The last place where both words of a record, frame pointer and return address, are still
    // readable.
    const uintptr_t lastRecord = at(pages.page - 2 * w);
    struct Case {
        const char* what;
        uintptr_t third;  // the frame pointer in the third record
        // The first two records give 0x1111 and 0x2222 in each case. The return address 0x3333 is
        // listed only if the frame pointer stored beside it is usable, which makes the third line.
        size_t lines;     // frames written with skip 0 (frame 0 is hidden)
    } cases[] = {
        {"the chain turns back down", at(0x100), 2},
        {"a frame pointer that is not aligned", at(0x400) + 1, 2},
        {"a frame pointer into inaccessible memory", noAccess, 2},
        {"a record whose second word would lie in inaccessible memory", noAccess - w, 2},
        {"a frame pointer at the last record before inaccessible memory", lastRecord, 3},
        {"a null frame pointer", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left behind, so that a chain can't continue through old
        // records.
        std::memset(pages.base, 0, pages.page);
        // Records at 0x100, 0x200 and 0x300: {caller's frame pointer, return address}.
        words[0x100 / w] = at(0x200);
        words[0x100 / w + 1] = 0x1111;
        words[0x200 / w] = at(0x300);
        words[0x200 / w + 1] = 0x2222;
        words[0x300 / w] = c.third;
        words[0x300 / w + 1] = 0x3333;
        // The record at the end of the page closes the chain with a null frame pointer. Its return
        // address 0x4444 must therefore not appear, and the longest case stops at three lines.
        words[(pages.page - 2 * w) / w] = 0;
        words[(pages.page - w) / w] = 0x4444;
        rt::CapturedLines().clear();
        // The address 0x1000 belongs to frame 0, which is hidden, so it is not among the expected
        // lines.
        QErrWriteManualTrace(rt::CaptureLine, nullptr, reinterpret_cast<const void*>(0x1000),
                             reinterpret_cast<const void*>(at(0x100)), 0);
        std::vector<std::string> lines = rt::CapturedLines();
        ASSERT_GE(lines.size(), 7u);
        // Drops the five lines of the title block and the two lines of column headings, leaving
        // the frames.
        lines.erase(lines.begin(), lines.begin() + 7);
        ASSERT_EQ(lines.size(), c.lines);
        // The made-up return addresses lie in no module, so the logical address is zero and the
        // program's own path is shown.
        const std::string tail = " 0000:00000000 " + rt::ExecutablePath().string();
        EXPECT_EQ(lines[0], Addr(0x1111) + " " + Addr(at(0x200)) + tail);
        EXPECT_EQ(lines[1], Addr(0x2222) + " " + Addr(at(0x300)) + tail);
        if (c.lines == 3) {
            EXPECT_EQ(lines[2], Addr(0x3333) + " " + Addr(lastRecord) + tail);
        }
    }
    // Starting from a frame pointer that cannot be read writes nothing.
    for (uintptr_t start : {uintptr_t(0), noAccess, at(0x100) + 3}) {
        rt::CapturedLines().clear();
        QErrWriteManualTrace(rt::CaptureLine, nullptr, reinterpret_cast<const void*>(0x1000),
                             reinterpret_cast<const void*>(start), 0);
        EXPECT_EQ(rt::CapturedLines().size(), 7u);
    }
}

TEST(QErrDiagnostics, DumpLinesAndRuler) {
    TwoPages pages;
    ASSERT_NE(pages.base, nullptr);
    // Since 7 is odd, 256 bytes in a row take on every byte value once, so printable and
    // unprintable characters both occur.
    for (size_t i = 0; i < pages.page; ++i) pages.base[i] = static_cast<unsigned char>(i * 7);
    std::memcpy(pages.base + 0x200, "Quarry dump 0123", 16);
    const size_t hex = kAddrDigits + 2;  // column of the first byte's digits
    // Sixteen bytes at 3 columns make 48, three extra spaces between groups of four make 51, and
    // one more space precedes the characters.
    const size_t chars = hex + 52;
    struct Case {
        size_t offset;
        size_t lines;
        // Rows that lie in the second page. From page - 508 the first row begins at page - 512, so
        // 32 of the 65 rows are readable and 33 are not.
        size_t unreadable;
    } cases[] = {
        {0x200, 64, 0}, {0x204, 65, 0}, {0x20F, 65, 0}, {pages.page - 512, 64, 32}, {pages.page - 508, 65, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        const unsigned char* start = pages.base + c.offset;
        rt::CapturedLines().clear();
        QErrWriteMemoryDump(rt::CaptureLine, nullptr, start);
        const std::vector<std::string>& lines = rt::CapturedLines();
        // Five lines of title block, then the start address, an empty line and the ruler, then the
        // rows and two empty lines.
        ASSERT_EQ(lines.size(), 5 + 3 + c.lines + 2);
        EXPECT_EQ(lines[2], "    Memory Dump");
        EXPECT_EQ(lines[5], "Stack: 1024 bytes starting at (ESP = " + Addr(start) + ")");
        EXPECT_EQ(lines[6], "");
        const std::string& ruler = lines[7];
        const size_t k = c.offset % 16;
        std::string expected(chars + 16, ' ');
        expected.replace(0, 8, "* = addr");
        // The ruler puts stars over both digits of the start byte and over its character. For
        // 0x204, k is 4: the digits are at hex + 13 and hex + 14, past one group gap, and the
        // character is at chars + 4.
        expected[hex + 3 * k + k / 4] = expected[hex + 3 * k + k / 4 + 1] = '*';
        expected[chars + k] = '*';
        EXPECT_EQ(ruler, expected);
        size_t unreadable = 0;
        for (size_t n = 0; n < c.lines; ++n) {
            const std::string& line = lines[8 + n];
            // Rows begin at the multiple of 16 at or below the start: for 0x204 the first row is
            // 0x200.
            const unsigned char* row = pages.base + (c.offset - k) + 16 * n;
            // This must come before the byte checks, because they read row[b] directly and would
            // fault in the inaccessible page.
            if (line == Addr(row) + ": <can't read from this address>") {
                ++unreadable;
                continue;
            }
            ASSERT_EQ(line.size(), chars + 16) << line;
            EXPECT_EQ(line.substr(0, hex), Addr(row) + ": ");
            for (size_t b = 0; b < 16; ++b) {
                char digits[3];
                std::snprintf(digits, sizeof digits, "%02X", row[b]);
                EXPECT_EQ(line.substr(hex + 3 * b + b / 4, 2), digits);
                // Printable ASCII, 0x20 to 0x7E, is shown as it is. Other bytes become a dot.
                const char shown = row[b] >= 0x20 && row[b] < 0x7F ? static_cast<char>(row[b]) : '.';
                EXPECT_EQ(line[chars + b], shown);
            }
        }
        EXPECT_EQ(unreadable, c.unreadable);
        EXPECT_EQ(lines[lines.size() - 1], "");
        EXPECT_EQ(lines[lines.size() - 2], "");
    }
    // The line of 0x200 in full, as 32-bit Windows writes it after its address.
    rt::CapturedLines().clear();
    // Index 8 is the first row, after the title block and the dump's three heading lines. The
    // start is aligned, so that row begins at 0x200 itself.
    QErrWriteMemoryDump(rt::CaptureLine, nullptr, pages.base + 0x200);
    EXPECT_EQ(rt::CapturedLines()[8].substr(kAddrDigits),
              ": 51 75 61 72  72 79 20 64  75 6D 70 20  30 31 32 33  Quarry dump 0123");
}

TEST(QErrDiagnostics, LogicalAddresses) {
    const std::string exe = rt::ExecutablePath().string();
    struct Case {
        const char* what;
        const void* address;
        // True when a real section and offset are expected. Otherwise both must be 0.
        bool ownCode;
        const char* path;
    };
    // Its address is on the stack: allocated memory that belongs to no module, hence "<unknown>"
    // and not the program's path.
    int local = 0;
    const void* code = reinterpret_cast<const void*>(&DiagnosticsFromHere);
    // A region given back is free: it belongs to no allocation, and the
    // program's module stands in.
    void* released = VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(released, nullptr);
    VirtualFree(released, 0, MEM_RELEASE);
    const Case cases[] = {
        {"this program's code", code, true, exe.c_str()},
        {"the stack", &local, false, "<unknown>"},
        {"free memory", released, false, exe.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starting from 99 shows that the call really writes the zeros expected for addresses
        // outside a module.
        uint32_t section = 99;
        uintptr_t offset = 99;
        char path[MAX_PATH];
        QErrLogicalAddress(c.address, &section, &offset, path, sizeof path);
        EXPECT_STREQ(path, c.path);
        if (c.ownCode) {
            const Logical expected = ExpectedLogical(c.address);
            EXPECT_EQ(expected.sectionName, ".text");
            EXPECT_EQ(section, expected.section);
            EXPECT_EQ(offset, expected.offset);
        } else {
            EXPECT_EQ(section, 0u);
            EXPECT_EQ(offset, 0u);
        }
    }
    // Code of a system library: its own path and one of its sections.
#if defined(_WIN32)
    const void* system =
        reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount"));
    HMODULE owner = nullptr;
    // The owner is looked up by address, as an exported function may be forwarded to another
    // library than the one it was asked from. The flag leaves the reference count unchanged, so
    // there is nothing to release.
    ASSERT_TRUE(
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(system), &owner));
    char ownerPath[MAX_PATH];
    ASSERT_NE(GetModuleFileNameA(owner, ownerPath, MAX_PATH), 0u);
#else
    const void* system = reinterpret_cast<const void*>(&strlen);
    Dl_info info;
    ASSERT_NE(dladdr(system, &info), 0);
    const char* ownerPath = info.dli_fname;
#endif
    uint32_t section = 0;
    uintptr_t offset = 0;
    char path[MAX_PATH];
    QErrLogicalAddress(system, &section, &offset, path, sizeof path);
#if defined(_WIN32)
    EXPECT_STREQ(path, ownerPath);
#else
    // The same library can be reached through different names or symbolic links, so both paths are
    // resolved before they are compared.
    EXPECT_EQ(std::filesystem::canonical(path), std::filesystem::canonical(ownerPath));
#endif
    EXPECT_NE(std::string(path), exe);
    // 0 would mean that no section was found. The exact number depends on the system's library.
    EXPECT_GE(section, 1u);
}

#if !defined(_WIN32)
TEST(QErrDiagnostics, WithoutTheDebugHelpLibraryTheTraceSaysSo) {
    struct Case {
        const char* what;
        const char* missingProc;  // null: the whole library is missing
        // The expected message ends in the system error code: 126 for a module that is not found,
        // 127 for a procedure that is not found.
        const char* line;
    } cases[] = {
        {"library missing", nullptr, "****  Couldn't load DBGHELP.DLL, error: 126"},
        {"entry point missing", "SymGetLineFromAddr", "****  Couldn't load DBGHELP.DLL, error: 127"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.missingProc)
            PosixSetProcMissing("dbghelp.dll", c.missingProc, true);
        else
            PosixSetModuleMissing("dbghelp.dll", true);
        DiagnosticsFromHere(1);
        // Both settings are undone whichever was made, and before the first assertion, so that a
        // failed check can't leave the library missing for later tests.
        PosixSetProcMissing("dbghelp.dll", "SymGetLineFromAddr", false);
        PosixSetModuleMissing("dbghelp.dll", false);
        const std::vector<std::string>& lines = rt::CapturedLines();
        const size_t title = Find(lines, "    Stack Trace (Using DBGHELP.DLL)");
        // Covers a missing title as well, and makes the indexes up to title + 7 valid.
        ASSERT_LT(title + 7, lines.size());
        EXPECT_EQ(lines[title + 3], c.line);
        EXPECT_EQ(lines[title + 4], "");
        EXPECT_EQ(lines[title + 7], "    Stack Trace (Manual)");
        // The manual trace and the dump must still be written in full when the debug help library
        // can't be used.
        EXPECT_GE(SectionLines(lines, "Stack Trace (Manual)", 2).size(), 2u);
        EXPECT_GE(SectionLines(lines, "Memory Dump", 3).size(), 64u);
        // A partial load is released again.
        EXPECT_EQ(PosixModuleLoadCount("dbghelp.dll"), 0u);
    }
    // A trace releases the library it loaded.
    DiagnosticsFromHere(1);
    EXPECT_EQ(PosixModuleLoadCount("dbghelp.dll"), 0u);
}
#endif
