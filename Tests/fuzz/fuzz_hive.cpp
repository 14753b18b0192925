// The POSIX registry's hive text on arbitrary bytes: Parse reads only what it
// is given and either refuses the text with a line or gives a hive, and what it
// gives is written by Format into a text that parses to the same hive and is
// written the same again. A rewrite of a hive (every RegSetValueEx) must never
// change what it holds, however the file was edited by hand.
#include "FuzzInput.h"

#include "Posix/RegistryHiveText.h"

#include <string>

namespace reg = posix_registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    const reg::Hive hive = (in.Take(1) & 1) ? reg::kLocalMachine : reg::kCurrentUser;
    const std::string text(reinterpret_cast<const char*>(in.data), in.size);

    reg::HiveData parsed;
    int line = 0;
    std::string reason;
    if (!reg::Parse(text, hive, parsed, &line, &reason)) {
        FuzzCheck(line >= 1 && !reason.empty());
        return 0;
    }
    const std::string written = reg::Format(parsed, hive);
    reg::HiveData again;
    FuzzCheck(reg::Parse(written, hive, again, &line, &reason));
    FuzzCheck(reg::Format(again, hive) == written);
    return 0;
}
