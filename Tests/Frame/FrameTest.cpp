// The build frame itself: the library links and knows which target it is.
#include "Quarry.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(Frame, VersionAndTarget) {
    EXPECT_STREQ(QuarryVersion(), "0.1.0");
#if defined(_WIN32)
    EXPECT_STREQ(QuarryTarget(), "win32");
    EXPECT_EQ(sizeof(void*), 4u);
#else
    EXPECT_STREQ(QuarryTarget(), "native");
#endif
}
