// The library's identity, for the tools and the demo.
#include "Quarry.h"

const char* QuarryVersion(void) { return QUARRY_VERSION_STRING; }
const char* QuarryTarget(void) { return QUARRY_TARGET_STRING; }
