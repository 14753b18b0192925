// Error texts for the run log: a code's message text on one line.
#include "Forerun.h"

namespace {

constexpr uint32_t kErrorTextSize = 256;
char s_errorText[kErrorTextSize];

}  // namespace

const char* GetErrorText(uint32_t code) {
    s_errorText[0] = 0;
    if (QErrGetErrorText(code, s_errorText, sizeof s_errorText) && s_errorText[0]) {
        // Message texts end with CR LF; the log puts its own line break after.
        TrimLineBreaks(s_errorText);
        return s_errorText;
    }
    QStrPrintf(s_errorText, sizeof s_errorText, "error 0x%08x", code);
    return s_errorText;
}

const char* GetLastErrorText(void) { return GetErrorText(GetLastError()); }

void TrimLineBreaks(char* text) {
    if (!text) return;
    uint32_t length = QStrLen(text);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) text[--length] = 0;
}
