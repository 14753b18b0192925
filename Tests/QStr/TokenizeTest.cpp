// The tokenizer: plain and quoted tokens, where the cursor comes to rest, cut
// tokens, and the argument checks.
#include "Quarry.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one call of QStrTokenize gave back, kept together so that a whole run can be compared as a
// vector.
struct Token {
    std::string text;
    int quoted;
    size_t cursor;  // offset of the cursor after the call
    bool operator==(const Token&) const = default;
};

// GoogleTest uses this to print a Token when a comparison fails; without it the message would show
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Token& t) {
    return os << "{\"" << t.text << "\", quoted " << t.quoted << ", cursor " << t.cursor << "}";
}

// Makes a fixed number of calls on one cursor and records each result. The caller sets the count
// because an empty token does not mark the end: empty quotes give one as well.
std::vector<Token> Tokenize(const char* text, const char* delimiters, uint32_t size, size_t calls) {
    std::vector<Token> tokens;
    const char* cursor = text;
    for (size_t i = 0; i < calls; ++i) {
        // The extra byte keeps dst.data() usable, and a new buffer for each call keeps an earlier
        // token from passing as the current one.
        std::vector<char> dst(size + 1, '#');
        // Neither 0 nor 1, so a call that leaves the flag unset shows up in the comparison.
        int quoted = -1;
        // Size 0 goes with a null buffer, the one case where a null buffer is valid.
        QStrTokenize(&cursor, size ? dst.data() : nullptr, size, delimiters, &quoted);
        tokens.push_back({size ? std::string(dst.data()) : std::string(), quoted, static_cast<size_t>(cursor - text)});
    }
    return tokens;
}

const char kBlanks[] = " \t";
// Having the quote in the delimiter set is what turns quoting on; with kBlanks a quote is part of
// the token.
const char kBlanksAndQuote[] = " \t\"";

}  // namespace

TEST(QStrTokenize, YieldsTokensAndWhereTheCursorRests) {
    struct Case {
        const char* name;
        const char* text;
        const char* delimiters;
        uint32_t size;
        std::vector<Token> want;
    };
    // In "  ab  cd" the first token ends at the blank at offset 4, which is consumed, so the
    // cursor is 5. The second ends at the NUL, where the cursor stays at 8 however often it is
    // called. A quote that ends a plain token is not consumed, since it has to open the next one.
    const Case cases[] = {
        {"blanks, then an empty token at the end", "  ab  cd", kBlanks, 16, {{"ab", 0, 5}, {"cd", 0, 8}, {"", 0, 8}}},
        {"without a quote in the set a quote is an ordinary character",
         "a\"b c\"",
         kBlanks,
         16,
         {{"a\"b", 0, 4}, {"c\"", 0, 6}}},
        {"a quoted run is one token; the cursor rests after the closing quote",
         "\"b c\" d",
         kBlanksAndQuote,
         16,
         {{"b c", 1, 5}, {"d", 0, 7}}},
        {"a quote after token characters ends the token and opens the next",
         "ab\"cd\"",
         kBlanksAndQuote,
         16,
         {{"ab", 0, 2}, {"cd", 1, 6}, {"", 0, 6}}},
        {"a cut token is consumed whole", "abcdef gh", kBlanks, 4, {{"abc", 0, 7}, {"gh", 0, 9}}},
        {"empty quotes give an empty quoted token", "\"\" x", kBlanksAndQuote, 16, {{"", 1, 2}, {"x", 0, 4}}},
        {"an unclosed quote runs to the end", "\"ab c", kBlanksAndQuote, 16, {{"ab c", 1, 5}, {"", 0, 5}}},
        {"a quoted run is cut like any token", "\"abcdef\" g", kBlanksAndQuote, 3, {{"ab", 1, 8}, {"g", 0, 10}}},
        {"only delimiters", " \t ", kBlanks, 16, {{"", 0, 3}}},
        {"the empty text", "", kBlanks, 16, {{"", 0, 0}, {"", 0, 0}}},
        {"an empty delimiter set takes the rest", "a b", "", 16, {{"a b", 0, 3}}},
        {"other delimiters", "k=v;w", "=;", 16, {{"k", 0, 2}, {"v", 0, 4}, {"w", 0, 5}}},
        {"size 1 keeps only the NUL, and ends the token where a larger size does",
         "ab\"cd\" e",
         kBlanksAndQuote,
         1,
         {{"", 0, 2}, {"", 1, 6}, {"", 0, 8}}},
        {"size 0 with no buffer skips tokens the same way",
         "ab\"cd\" e",
         kBlanksAndQuote,
         0,
         {{"", 0, 2}, {"", 1, 6}, {"", 0, 8}}},
    };
    // The number of expected tokens is also the number of calls, so a row tests calls past the end
    // only if it lists their empty tokens.
    for (const Case& c : cases) EXPECT_EQ(Tokenize(c.text, c.delimiters, c.size, c.want.size()), c.want) << c.name;
}

TEST(QStrTokenize, QuoteFlagIsOptional) {
    const char* cursor = "\"a b\" c";
    char dst[8];
    QStrTokenize(&cursor, dst, sizeof dst, kBlanksAndQuote, nullptr);
    EXPECT_STREQ(dst, "a b");
    // The blank after the closing quote is left for the next call to skip.
    EXPECT_STREQ(cursor, " c");
}

TEST(QStrTokenize, BadArgumentsTouchNothing) {
    const char* text = "ab cd";
    struct Case {
        const char* name;
        bool nullCursor;
        const char* cursorValue;
        bool nullBuffer;
        uint32_t size;
        const char* delimiters;
    };
    // Each row breaks one argument and keeps the others valid, so the error can have only that
    // cause.
    const Case cases[] = {
        {"no cursor", true, text, false, 8, kBlanks},
        {"cursor on null", false, nullptr, false, 8, kBlanks},
        {"no delimiters", false, text, false, 8, nullptr},
        {"no buffer with a size", false, text, true, 8, kBlanks},
    };
    for (const Case& c : cases) {
        const char* cursor = c.cursorValue;
        // Seven characters and a NUL, so that the buffer can be compared as a string after the
        // call.
        char dst[8] = "#######";
        // The flag is only ever expected to be 0 or 1, so 7 reveals a write of either.
        int quoted = 7;
        SetLastError(0);
        QStrTokenize(c.nullCursor ? nullptr : &cursor, c.nullBuffer ? nullptr : dst, c.size, c.delimiters, &quoted);
        EXPECT_EQ(GetLastError(), 87u) << c.name;
        EXPECT_EQ(cursor, c.cursorValue) << c.name;
        EXPECT_STREQ(dst, "#######") << c.name;
        EXPECT_EQ(quoted, 7) << c.name;
    }
}
