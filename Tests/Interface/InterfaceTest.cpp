// The public header as an outside program sees it: a file that includes
// Quarry.h alone builds (beside names of its own that the platform also
// declares) and its calls answer; and a program with functions of its own under
// the names the library uses inside links beside it, each side calling its own.
#include "OwnNames.h"
#include "QuarryAlone.h"

#include "ArchiveWriter.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

TEST(QuarryHeader, AProgramThatIncludesOnlyItBuildsAndRuns) {
    const char* failed = CheckQuarryAlone();
    EXPECT_EQ(failed, nullptr) << failed;
}

TEST(QuarryHeader, AProgramsOwnFunctionsKeepTheLibrarysNames) {
    const std::string text = "Text of a file read by the library beside a program's own Crc32 and NameHash.\r\n";
    kxa::FileOptions options;
    options.storage = kxa::Storage::MultiMethod;
    options.keyAdjusted = true;
    kxa::ArchiveOptions archiveOptions;
    archiveOptions.attributes.write = true;
    kxa::ArchiveWriter writer(archiveOptions);
    writer.Add("data\\own.txt", text, options);
    kxa::Bytes bytes;
    ASSERT_TRUE(writer.Build(bytes));
    test::TempDir dir;
    test::WriteAll(dir / "own.kxa", bytes.data(), bytes.size());

    const char* failed = CheckOwnNames((dir.win() + "\\own.kxa").c_str(), text.c_str());
    EXPECT_EQ(failed, nullptr) << failed;
}
