// Runs a command and records the peak resident memory of every process below
// it, each as it ends: "<name> <kilobytes>" a line, appended to REPORT. A
// program started under Wine is not a child of the one that starts it (Wine
// starts processes detached), so only a subreaper sees it end: this program
// becomes the reaper of everything below it, takes each process's name while
// it is a zombie and its rusage as it reaps it. The command sees REPORT in
// QUARRY_PEAKS_FILE, and reads its children's lines there once they ended.
//
//   large_patch_peaks REPORT -- COMMAND [ARGUMENT...]
// Exits with the command's exit code (128 + the signal when it was killed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string ProcessName(pid_t pid) {
    std::string name = "?";
    if (FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, comm)) name.assign(text, std::strcspn(text, "\n"));
        std::fclose(comm);
    }
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: large_patch_peaks REPORT -- COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const char* report = argv[1];
    if (FILE* empty = std::fopen(report, "w")) std::fclose(empty);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        std::perror("large_patch_peaks: PR_SET_CHILD_SUBREAPER");
        return 2;
    }
    setenv("QUARRY_PEAKS_FILE", report, 1);
    pid_t command = fork();
    if (command == 0) {
        execvp(argv[3], argv + 3);
        std::perror("large_patch_peaks: exec");
        _exit(127);
    }
    if (command < 0) return 2;
    for (;;) {
        siginfo_t info = {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) return 2;
        pid_t pid = info.si_pid;
        std::string name = ProcessName(pid);
        int status = 0;
        struct rusage usage = {};
        if (wait4(pid, &status, 0, &usage) != pid) continue;
        if (FILE* out = std::fopen(report, "a")) {
            std::fprintf(out, "%s %ld\n", name.c_str(), usage.ru_maxrss);
            std::fclose(out);
        }
        if (pid == command) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}
