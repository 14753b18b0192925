#include "KxaTool.h"

#include "Forerun/Forerun.h"
#include "Quarry.h"
#include "common/LogFile.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace kxa {

namespace {

namespace fs = std::filesystem;

const char* const kEffectWords[] = {"delete", "create", "replace", "start"};

struct Printer {
    std::string installDir;
    uint32_t logShown = 0;  // how much of the run log has been printed
    int effects = 0;

    // The log's messages since the last effect, as the run would log them.
    void ShowMessages() {
        uint32_t count = 0;
        const char* text = LogText(&count);
        for (; logShown < count; ++logShown)
            if (text[logShown] != '\r') std::fputc(text[logShown], stdout);
    }

    // A path as the script names it: what follows the install directory.
    std::string Relative(const char* path) const {
        std::string p = path;
        if (p.compare(0, installDir.size(), installDir) == 0) {
            size_t at = installDir.size();
            while (at < p.size() && (p[at] == '\\' || p[at] == '/')) ++at;
            return p.substr(at);
        }
        return p;
    }
};

void ShowEffect(int effect, const char* path, uint32_t size, void* context) {
    Printer* printer = static_cast<Printer*>(context);
    printer->ShowMessages();
    ++printer->effects;
    if (effect == FORERUN_EFFECT_CREATE || effect == FORERUN_EFFECT_REPLACE)
        std::printf("%-8s %12u  %s\n", kEffectWords[effect], size, printer->Relative(path).c_str());
    else
        std::printf("%-8s %12s  %s\n", kEffectWords[effect], "", printer->Relative(path).c_str());
}

// The script as the archive holds it, a numbered line each.
void ShowScript(const std::string& runner) {
    HQARCHIVE archive = nullptr;
    if (!QFileOpenArchive(runner.c_str(), 0, 0, &archive)) return;
    void* text = nullptr;
    uint32_t size = 0;
    if (QFileLoadFile(archive, "forerun.lst", &text, &size, 1, 0, nullptr)) {
        std::printf("== the script \"forerun.lst\" (%u bytes)\n", size);
        // Lines as the runner takes them: any run of CR, LF and Ctrl-Z ends
        // one, and a NUL ends the script.
        const char* p = static_cast<const char*>(text);
        int number = 1;
        std::string line;
        auto show = [&] {
            if (!line.empty()) std::printf("%4d  %s\n", number++, line.c_str());
            line.clear();
        };
        for (uint32_t i = 0; i < size && p[i]; ++i) {
            if (p[i] == '\r' || p[i] == '\n' || p[i] == '\x1a')
                show();
            else
                line += p[i];
        }
        show();
        QMemFree(text, "kxa", __LINE__, 0);
    }
    QFileCloseArchive(archive);
}

}  // namespace

const char kPlanHelp[] =
    "plan RUNNER INSTALL_DIR\n"
    "    what the runner would do to the install: its script, then each effect\n"
    "    (delete, create, replace, start) and message as the runner's own code\n"
    "    makes them; nothing is changed. Exit code 0 when the run would succeed\n";

int PlanCommand(const Options& args) {
    const std::vector<std::string>& positional = args.positional;
    if (positional.size() != 2) return Usage(args.command, "give RUNNER INSTALL_DIR");
    const std::string& runner = positional[0];
    std::error_code ec;
    if (!fs::is_directory(positional[1], ec)) {
        std::fprintf(stderr, "kxa: plan: %s: not a directory\n", positional[1].c_str());
        return 1;
    }
    Printer printer;
    printer.installDir = fs::absolute(positional[1], ec).string();
    while (printer.installDir.size() > 1 && (printer.installDir.back() == '/' || printer.installDir.back() == '\\'))
        printer.installDir.pop_back();

    ShowScript(runner);
    std::printf("== what the runner would do to %s\n", printer.installDir.c_str());
    // The signature is the runner's to judge with its own key: a plan notes a
    // failed check and goes on, so that a studio's patch can be looked at with
    // any build of kxa.
    FORERUNPLAN plan = {ShowEffect, &printer, 1};
    std::string archives = runner;
    archives.push_back('\0');
    LogRelease();
    uint32_t authentication = FORERUN_AUTH_NO_ARCHIVE;
    const int ok = PlanPatch(archives.c_str(), printer.installDir.c_str(), &plan, &authentication);
    printer.ShowMessages();
    uint32_t count = 0;
    const char* text = LogText(&count);
    const std::string log(text ? text : "", count);
    const bool unconfirmed = authentication != FORERUN_AUTH_NO_ARCHIVE && authentication < QFILE_AUTH_VALID;
    const bool warnings = log.find("WARNING: ") != std::string::npos;
    LogRelease();
    QFileShutdown();

    if (unconfirmed)
        std::printf(
            "note: this kxa could not confirm the signature with its built-in key; the runner checks it "
            "with its own (kxa verify RUNNER --key PUBLIC.blob)\n");
    if (!ok) {
        std::printf("the run would fail at the line above; nothing after it would happen\n");
        return 1;
    }
    std::printf("the run would succeed%s: %d effect%s\n", warnings ? " with warnings" : "", printer.effects,
                printer.effects == 1 ? "" : "s");
    return 0;
}

}  // namespace kxa
