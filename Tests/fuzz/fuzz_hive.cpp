// The POSIX registry's hive text on arbitrary bytes: Parse reads only what it
// is given and either refuses the text with a line or gives a hive, and what it
// gives is written by Format into a text that parses to the same hive and is
// written the same again. A rewrite of a hive (every RegSetValueEx) must never
// change what it holds, however the file was edited by hand.
#include "FuzzInput.h"

#include "Posix/RegistryHiveText.h"

#include <string>

namespace reg = posix_registry;

namespace {

// The same hive: the same keys in the same order, each with the same path and
// the same values (name, type and bytes) in the same order, and the same form.
bool SameHive(const reg::HiveData& a, const reg::HiveData& b) {
    if (a.form.header != b.form.header || a.form.encoding != b.form.encoding || a.keys.size() != b.keys.size())
        return false;
    for (auto x = a.keys.begin(), y = b.keys.begin(); x != a.keys.end(); ++x, ++y) {
        const reg::Key& p = x->second;
        const reg::Key& q = y->second;
        if (x->first != y->first || p.path != q.path || p.values.size() != q.values.size()) return false;
        for (size_t i = 0; i < p.values.size(); ++i)
            if (p.values[i].name != q.values[i].name || p.values[i].type != q.values[i].type ||
                p.values[i].data != q.values[i].data)
                return false;
    }
    return true;
}

}  // namespace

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
    FuzzCheck(SameHive(parsed, again));
    FuzzCheck(reg::Format(again, hive) == written);
    return 0;
}
