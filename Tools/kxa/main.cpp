// kxa: builds and checks KXA archives, for people who make patches.
//
// Reading goes through the library's own file system, so what kxa lists and
// extracts is exactly what the runner would read. Writing goes through the
// archive writer. Each command is a file of its own; this one holds the table
// of commands and the general usage.
#include "KxaTool.h"

#include <cstdio>
#include <string>
#include <vector>

#ifndef QUARRY_VERSION_TEXT
// Fallback for builds that define no version, so that kxa version still prints a line.
#define QUARRY_VERSION_TEXT "unknown"
#endif

namespace kxa {

namespace {

const Command kCommands[] = {
    {"list", kList, &ListCommand, kListHelp},         {"extract", kExtract, &ExtractCommand, kExtractHelp},
    {"test", kTest, &TestCommand, kTestHelp},         {"info", kInfo, &InfoCommand, kInfoHelp},
    {"create", kCreate, &CreateCommand, kCreateHelp}, {"diff", kDiff, &DiffCommand, kDiffHelp},
    {"plan", kPlan, &PlanCommand, kPlanHelp},         {"sign", kSign, &SignCommand, kSignHelp},
    {"verify", kVerify, &VerifyCommand, kVerifyHelp}, {"keygen", kKeygen, &KeygenCommand, kKeygenHelp},
};

const Command* FindCommand(const std::string& name) {
    for (const Command& command : kCommands)
        if (name == command.name) return &command;
    return nullptr;
}

void PrintIndented(const char* text, const char* indent) {
    std::string line;
    for (const char* p = text; *p; ++p) {
        line += *p;
        if (*p == '\n') {
            std::printf("%s%s", indent, line.c_str());
            line.clear();
        }
    }
    if (!line.empty()) std::printf("%s%s\n", indent, line.c_str());
}

void PrintHelp() {
    std::printf("usage: kxa COMMAND ARGUMENTS [OPTIONS]\n\ncommands:\n");
    for (const Command& command : kCommands) PrintIndented(command.help, "  ");
    std::printf(
        "\n"
        "every command takes -q, --quiet (errors only) and -v, --verbose (a line for\n"
        "each file); kxa COMMAND --help (or kxa help COMMAND) shows one command's usage.\n"
        "-- ends the options: later arguments are names even when they start with -.\n"
        "exit codes: 0 done (verify, test: a valid signature), 1 an archive or file could\n"
        "not be used, 2 wrong usage\n");
}

bool AsksForHelp(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--") return false;
        if (a == "-h" || a == "--help") return true;
    }
    return false;
}

}  // namespace

}  // namespace kxa

int main(int argc, char** argv) {
    using namespace kxa;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("", "no command given");
    std::string word = args[0];
    args.erase(args.begin());
    if (word == "-h" || word == "--help" || word == "help") {
        if (args.empty()) {
            PrintHelp();
            return kOk;
        }
        const Command* command = FindCommand(args[0]);
        if (!command) return Usage("", "unknown command " + args[0]);
        PrintCommandHelp(*command);
        return kOk;
    }
    if (word == "--version" || word == "version") {
        std::printf("kxa %s (%s)\n", QUARRY_VERSION_TEXT, FORERUN_RELEASE_TEXT);
        return kOk;
    }
    const Command* command = FindCommand(word);
    if (!command) return Usage("", "unknown command " + word);
    if (AsksForHelp(args)) {
        PrintCommandHelp(*command);
        return kOk;
    }
    Options options;
    if (ParseOptions(*command, args, options) != kOk) return kUsage;
    return command->run(options);
}
