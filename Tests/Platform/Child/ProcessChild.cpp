// The program the process tests start, built for both targets:
//   process_child args ARG...   writes ARG... to "args.out" in its working
//                               directory, each ended by a NUL byte
//   process_child exit CODE     ends with exit code CODE
//   process_child sleep MS      sleeps MS milliseconds, then ends with 0
// On Windows its arguments come from the C run-time library's split of the
// command line, on POSIX from the layer's: the tests compare the two.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace {

void SleepMilliseconds(long milliseconds) {
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(milliseconds));
#else
    struct timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {}
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "args") == 0) {
        std::FILE* out = std::fopen("args.out", "wb");
        if (!out) return 101;
        for (int i = 2; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, out);
        return std::fclose(out) == 0 ? 0 : 102;
    }
    if (argc == 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "sleep") == 0) {
        SleepMilliseconds(std::atol(argv[2]));
        return 0;
    }
    return 100;
}
