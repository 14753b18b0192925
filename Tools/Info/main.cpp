// quarry-info: prints the library's version and the target it was built for.
#include "Quarry.h"

#include <cstdio>

int main() {
    std::printf("Quarry %s (%s)\n", QuarryVersion(), QuarryTarget());
    return 0;
}
