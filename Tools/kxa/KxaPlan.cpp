#include "KxaSignature.h"
#include "KxaTool.h"

#include "ForerunPlan.h"
#include "Quarry.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace kxa {

namespace {

namespace fs = std::filesystem;

const char* const kEffectWords[] = {"delete", "create", "replace", "start"};

struct Printer {
    std::string installDir;
    bool tsv = false;
    uint32_t logShown = 0;  // how much of the run log has been printed
    int effects = 0;

    // The log's messages since the last effect, as the run would log them;
    // with --tsv a "message" record for each line that says something.
    void ShowMessages() {
        uint32_t count = 0;
        const char* text = LogText(&count);
        std::string line;
        for (; logShown < count; ++logShown) {
            char c = text[logShown];
            if (c == '\r') continue;
            if (!tsv) {
                std::fputc(c, stdout);
            } else if (c != '\n') {
                line += c == '\t' ? ' ' : c;
            } else if (!line.empty()) {
                std::printf("message\t\t%s\n", line.c_str());
                line.clear();
            }
        }
        if (tsv && !line.empty()) std::printf("message\t\t%s\n", line.c_str());
    }
    // A line of the human form; none with --tsv.
    void Say(const std::string& text) const {
        if (!tsv) std::printf("%s\n", text.c_str());
    }
    void Record(const char* kind, const std::string& value) const {
        if (tsv) std::printf("%s\t\t%s\n", kind, value.c_str());
    }

    // A path as the script names it: what follows the install directory.
    std::string Relative(const char* path) const {
        std::string p = path;
        if (p.compare(0, installDir.size(), installDir) == 0) {
            size_t at = installDir.size();
            while (at < p.size() && QPathIsSeparator(p[at], QPATH_STYLE_WIN32)) ++at;
            return p.substr(at);
        }
        return p;
    }
};

void ShowEffect(int effect, const char* path, uint32_t size, void* context) {
    Printer* printer = static_cast<Printer*>(context);
    printer->ShowMessages();
    ++printer->effects;
    const bool sized = effect == FORERUN_EFFECT_CREATE || effect == FORERUN_EFFECT_REPLACE;
    const std::string size_ = sized ? std::to_string(size) : std::string();
    std::printf(printer->tsv ? "%s\t%s\t%s\n" : "%-8s %12s  %s\n", kEffectWords[effect], size_.c_str(),
                printer->Relative(path).c_str());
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
    "plan RUNNER INSTALL_DIR [--key PUBLIC.blob] [--ignore-signature] [--tsv]\n"
    "    what the runner would do to the install: whether it accepts the\n"
    "    signature (judged with the runner's own key: the \"CORVANEKEY\" of a\n"
    "    Windows runner, or the PUBLIC.blob given), its script, then each effect\n"
    "    (delete, create, replace, start) and message as the runner's own code\n"
    "    makes them; nothing is changed. A runner whose key kxa cannot know (a\n"
    "    POSIX one, without --key) fails the plan unless --ignore-signature.\n"
    "    --tsv: one tab-separated record a line, kind, size and text: signature\n"
    "    (accepted, refused or unknown), each effect (delete, create, replace,\n"
    "    start; size for create and replace; the path), message (a line of the\n"
    "    run's log), then result (succeed or fail). Exit code 0 when the run\n"
    "    would succeed\n";

int PlanCommand(const Options& args) {
    const std::vector<std::string>& positional = args.positional;
    if (positional.size() != 2) return Usage(args.command, "give RUNNER INSTALL_DIR");
    const std::string& runner = positional[0];
    std::error_code ec;
    if (!fs::is_directory(positional[1], ec)) return Failed(positional[1] + ": not a directory");
    JudgingKey key, builtIn;
    std::string error;
    if (!ChooseKey(runner, args.key, false, key, &error)) return Failed(error);
    const SignatureVerdict verdict = JudgeSignature(runner, key);
    // The runner's code run here checks with this kxa's built-in key, which
    // need not be the runner's.
    ChooseKey(runner, "", true, builtIn, nullptr);
    builtIn.source = JudgingKey::Source::BuiltIn;
    const bool hereAccepted = JudgeSignature(runner, builtIn).accepted();

    Printer printer;
    printer.tsv = args.tsv;
    printer.installDir = fs::absolute(positional[1], ec).string();
    while (printer.installDir.size() > 1 && QPathIsSeparator(printer.installDir.back(), QPATH_STYLE_WIN32))
        printer.installDir.pop_back();

    if (!args.tsv) ShowScript(runner);
    printer.Say("== the signature\n" + verdict.sentence);
    printer.Record("signature", verdict.accepted() ? "accepted" : verdict.known ? "refused" : "unknown");
    auto fail = [&](const std::string& why) {
        printer.Say(why);
        printer.Record("result", "fail");
        return kFailed;
    };
    if (verdict.known && !verdict.accepted() && hereAccepted)
        return fail("the run would fail before the script: nothing in it would happen");
    printer.Say("== what the runner would do to " + printer.installDir);
    if (!hereAccepted && (verdict.accepted() || !verdict.known))
        printer.Say(
            "(this kxa's built-in key is not the one that judged the signature: the runner's code run here logs "
            "that it cannot authenticate the archive, and the plan goes on as the runner would)");
    FORERUNPLAN plan = {ShowEffect, &printer, verdict.accepted() || !verdict.known};
    std::string archives = runner;
    archives.push_back('\0');
    LogRelease();
    uint32_t authentication = FORERUN_AUTH_NO_ARCHIVE;
    const int ok = PlanPatch(archives.c_str(), printer.installDir.c_str(), &plan, &authentication);
    printer.ShowMessages();
    uint32_t count = 0;
    const char* text = LogText(&count);
    const bool warnings = std::string(text ? text : "", count).find("WARNING: ") != std::string::npos;
    LogRelease();
    QFileShutdown();

    if (!ok) return fail("the run would fail at the line above; nothing after it would happen");
    printer.Say("the script would succeed" + std::string(warnings ? " with warnings" : "") + ": " +
                std::to_string(printer.effects) + (printer.effects == 1 ? " effect" : " effects"));
    if (!verdict.known && !args.ignoreSignature)
        return fail(
            "whether the runner accepts the signature is not known: give --key PUBLIC.blob, or "
            "--ignore-signature");
    printer.Say(verdict.known ? "the run would succeed" : "the signature was not judged (--ignore-signature)");
    printer.Record("result", "succeed");
    return kOk;
}

}  // namespace kxa
