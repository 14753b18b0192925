// kxa plan RUNNER INSTALL_DIR: what the runner would do to an install, shown
// through the runner's own script code (a plan of the patch), changing nothing.
#pragma once

#include <string>
#include <vector>

namespace kxa {

// Exit codes: 0 the run would succeed (also with warnings), 1 it would fail,
// 2 wrong usage.
int PlanCommand(const std::vector<std::string>& args);

}  // namespace kxa
