// The probe: a program that patches start in the runner's tests. It appends
// to "probe.log" in its current directory a line when it starts (its file
// name and the directory) and, when its name says so, another when it ends:
//   nap*    ends after 200 ms, well within the runner's 2-second wait
//   sleep*  ends after 6 s, long after the runner has moved on
//   updater* holds the updater's named event for a minute, as the product's
//            updater does while it runs
// The runner passes no arguments; the name is all the probe has.
#include "Platform.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

std::string BaseName(const char* path) {
    std::string s = path;
    size_t cut = s.find_last_of("\\/");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

void Note(const std::string& line) {
    if (FILE* log = std::fopen("probe.log", "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = BaseName(argc > 0 ? argv[0] : "probe");
    std::error_code ec;
    Note("start " + name + " args " + std::to_string(argc - 1) + " in " + std::filesystem::current_path(ec).string());
    int wait = 0;
    if (name.rfind("updater", 0) == 0) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "DADazare Check For Other Instances");
        Note(event ? "holding the updater's event" : "no event");
        wait = 60000;
    }
    if (name.rfind("nap", 0) == 0) wait = 200;
    if (name.rfind("sleep", 0) == 0) wait = 6000;
    if (wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
        Note("end " + name);
    }
    return 0;
}
