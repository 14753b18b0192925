// The public header as an outside program sees it: a file that includes
// Quarry.h alone builds (beside names of its own that the platform also
// declares) and its calls answer.
#include "QuarryAlone.h"

#include <gtest/gtest.h>

#include <string>

TEST(QuarryHeader, AProgramThatIncludesOnlyItBuildsAndRuns) {
    const char* failed = CheckQuarryAlone();
    EXPECT_EQ(failed, nullptr) << failed;
}
