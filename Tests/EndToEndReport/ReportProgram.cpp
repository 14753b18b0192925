// A small program that raises one critical-error report for the end-to-end
// test: the report's box is shown by the platform (GTK, or Windows' own under
// Wine), a keystroke answers it, and what the program does next tells the
// answer. Keep running: "kept running" on stdout and exit code 0. Terminate:
// the report ends the process with exit code 3.
#include "Quarry.h"

#include <stdio.h>

int main() {
    int result = QErrReport(QUARRY_ERROR_FILE_CORRUPT, "ReportProgram.cpp", __LINE__,
                            "An archived file failed its check.", 1, 3);
    if (result != 1) {
        printf("report returned %d\n", result);
        return 4;
    }
    printf("kept running\n");
    fflush(stdout);
    return 0;
}
