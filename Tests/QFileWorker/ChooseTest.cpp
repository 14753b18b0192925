// The worker's choice of the next request, over lists built by hand: the
// urgency of waited-on reads, the seek order within an archive (with its step
// back of one sector), other archives and plain disk files, ties, and the
// pieces of one read.
#include "WorkerTestSupport.h"

#include <string>
#include <vector>

namespace workertest {
namespace {

// The due time of a read that is not urgent. The cases need it to lie more than 1000 ms ahead, as
// an asynchronous read due within that time is chosen for its urgency and not by seek order.
// Signed, because dueIn may be negative.
constexpr int32_t kFar = (int32_t)QFILE_WORKER_DELAY;

// One request of a case, filled in by position in the table below, so the order of the fields
// matters.
struct Pending {
    char file;  // 'A' (sector size 512), 'B' (4096), 'D' (a plain disk file)
    uint32_t sortKey;
    bool waitedOn;
    // Negative for a read that is already overdue.
    int32_t dueIn;  // milliseconds from now
    // Used as an index into the eight bases in Choose, so it must stay below 8.
    int base;       // 0: none; pieces of one read share a number
};

// The state the worker is left in by its last read, the requests then waiting, and the one it has
// to pick.
struct ChooseCase {
    const char* what;
    char lastArchive;  // 'A', 'B' or 0 (none: a disk file, or nothing yet)
    uint32_t lastSortKey;
    std::vector<Pending> pending;
    int chosen;  // index into pending, -1 for none
};

// Holds two archives with different sector sizes and a disk file, so that requests can point at
// real file records. The files are never read; only their archive and its sector size matter to
// the choice.
class ChooseTest : public qfiletest::FileSystemTest {
protected:
    void SetUp() override {
        FileSystemTest::SetUp();
        kxa::ArchiveOptions small;
        // Sectors of 512 bytes for archive A; B keeps the writer's default, which is checked to be
        // 4096 below. The two must differ to show whose sector size sets the step back.
        small.sectorSizeShift = 0;
        kxa::ArchiveWriter a(small);
        a.Add("a", qfiletest::TextData(3000));
        kxa::ArchiveWriter b;
        b.Add("b", qfiletest::TextData(3000));
        archiveA_ = OpenArchive(Build("a.kxa", a));
        archiveB_ = OpenArchive(Build("b.kxa", b));
        ASSERT_TRUE(archiveA_ && archiveB_);
        ASSERT_EQ(archiveA_->sectorSize, 512u);
        ASSERT_EQ(archiveB_->sectorSize, 4096u);
        ASSERT_TRUE(QFileOpenFile(archiveA_, "a", 0, &fileA_));
        ASSERT_TRUE(QFileOpenFile(archiveB_, "b", 0, &fileB_));
        std::string disk = WriteBytes("disk.bin", qfiletest::RandomData(100));
        ASSERT_TRUE(QFileOpenFile(nullptr, disk.c_str(), QFILE_OPEN_DISK_FIRST, &fileD_));
        // Without an archive, the file matches a last archive of nullptr, which is how the cases
        // express "the last read was from a disk file".
        ASSERT_EQ(fileD_->archive, nullptr);
    }
    // Closes the files before the archives they were opened from.
    void TearDown() override {
        QFileCloseFile(fileA_);
        QFileCloseFile(fileB_);
        QFileCloseFile(fileD_);
        QFileCloseArchive(archiveA_);
        QFileCloseArchive(archiveB_);
        FileSystemTest::TearDown();
    }

    // Any letter other than 'A' and 'B' gives the disk file.
    FILEREC* FileFor(char c) const { return c == 'A' ? fileA_ : c == 'B' ? fileB_ : fileD_; }
    ARCHIVEREC* ArchiveFor(char c) const { return c == 'A' ? archiveA_ : c == 'B' ? archiveB_ : nullptr; }

    // Puts the case's requests into the pending list (under the lock, so the
    // worker, if one runs, never sees them), asks for a choice and takes them
    // out again. Returns the index chosen, -1 for none.
    int Choose(const ChooseCase& c) {
        // Only the addresses count: two requests belong to the same read when their base pointers
        // are equal. Entry 0 is never used as a base, since 0 stands for none.
        static uint8_t bases[8];
        QFileLockGuard lock;
        ARCHIVEREC* savedArchive = quarry::g_worker.lastArchive;
        uint32_t savedKey = quarry::g_worker.lastSortKey;
        quarry::g_worker.lastArchive = ArchiveFor(c.lastArchive);
        quarry::g_worker.lastSortKey = c.lastSortKey;

        uint32_t now = GetTickCount();
        // Sized once, before anything is linked: the list holds pointers into this vector, so it
        // must not grow while the requests are in the list.
        std::vector<REQUEST> requests(c.pending.size());
        for (size_t i = 0; i < c.pending.size(); ++i) {
            const Pending& p = c.pending[i];
            REQUEST& r = requests[i];
            r = REQUEST{};
            r.file = FileFor(p.file);
            r.sortKey = p.sortKey;
            r.waitedOn = p.waitedOn;
            // Unsigned arithmetic that may wrap: a dueIn of -5 gives now - 5, also when the tick
            // count is near 0.
            r.dueTime = now + (uint32_t)p.dueIn;
            r.base = p.base ? &bases[p.base] : nullptr;
            r.destination = &bases[0];
            r.length = 1;
            // The requests must stand in the list in the order of the case, as the cases with
            // equal scores tell the earlier from the later one.
            QListInsert(&quarry::g_requestList, &r, QLIST_BEFORE, nullptr);
        }
        // Takes the same now that the due times were made from, so that "in exactly 1000 ms" is
        // exact however long the setup took.
        REQUEST* chosen = quarry::ChooseRequest(now);
        int index = -1;
        // Goes through all requests even after a match, because each one has to leave the global
        // list before the vector is destroyed. If nothing was chosen, no address matches and the
        // index stays -1.
        for (size_t i = 0; i < requests.size(); ++i) {
            if (chosen == &requests[i]) index = (int)i;
            QLinkUnlink(&requests[i].link);
        }
        // Put back while the lock is still held, so the worker never sees the case's values.
        quarry::g_worker.lastArchive = savedArchive;
        quarry::g_worker.lastSortKey = savedKey;
        return index;
    }

    // Null from the start, because gtest runs TearDown even when an assertion in SetUp fails
    // before the handles are set.
    HQARCHIVE archiveA_ = nullptr;
    HQARCHIVE archiveB_ = nullptr;
    HQFILE fileA_ = nullptr;
    HQFILE fileB_ = nullptr;
    HQFILE fileD_ = nullptr;
};

// Urgent reads go first, the earliest due ahead; the others go by lowest score, the later one on a
// tie. For sectors of 512 and a last key of 4096 the sweep stands at 3584: key 5000 scores 1416,
// while key 100 lies behind and scores 100 + 0x8000000, so 5000 wins. Another archive scores
// 0xFFFFFFFE. Among the waited-on pieces, the one due at -50 is the most urgent but follows
// another piece of its read, so index 2, due now, beats index 0, due much later.
TEST_F(ChooseTest, ChoosesTheNextRequest) {
    // clang-format off
    const ChooseCase cases[] = {
        {"nothing pending", 'A', 4096, {}, -1},
        {"a waited-on read queued behind asynchronous ones",
         'A', 4096, {{'A', 5000, false, kFar, 0}, {'A', 6000, false, kFar, 0}, {'A', 100, true, kFar, 0}}, 2},
        {"equally urgent waited-on reads: the first",
         'A', 4096, {{'A', 9000, true, kFar, 0}, {'A', 5000, true, kFar, 0}}, 0},
        {"an asynchronous read past its due time",
         'A', 4096, {{'A', 5000, false, kFar, 0}, {'A', 100, false, -5, 0}}, 1},
        {"an asynchronous read due in exactly 1000 ms",
         'A', 4096, {{'A', 5000, false, kFar, 0}, {'A', 100, false, 1000, 0}}, 1},
        {"asynchronous reads due in over 1000 ms follow the seek order",
         'A', 4096, {{'A', 100, false, 1001, 0}, {'A', 5000, false, 1500, 0}}, 1},
        {"5000 before 100 after 4096 with sectors of 512",
         'A', 4096, {{'A', 5000, false, kFar, 0}, {'A', 100, false, kFar, 0}}, 0},
        {"the same, listed the other way round",
         'A', 4096, {{'A', 100, false, kFar, 0}, {'A', 5000, false, kFar, 0}}, 1},
        {"then 100 after 5000, as nothing else is left", 'A', 5000, {{'A', 100, false, kFar, 0}}, 0},
        {"a step back of one sector is allowed",
         'A', 4096, {{'A', 4600, false, kFar, 0}, {'A', 3584, false, kFar, 0}}, 1},
        {"a step back of more waits for the next sweep",
         'A', 4096, {{'A', 4600, false, kFar, 0}, {'A', 3583, false, kFar, 0}}, 0},
        {"within the first sector nothing lies behind",
         'A', 512, {{'A', 400, false, kFar, 0}, {'A', 0, false, kFar, 0}}, 1},
        {"the step back is the request's archive's sector",
         'B', 8192, {{'B', 9000, false, kFar, 0}, {'B', 4096, false, kFar, 0}}, 1},
        // After 4096 the sweep stands at 3584; a step back to 100 scores
        // 100 + 0x8000000, as far as a request at 3584 + 0x8000000 + 100.
        {"a step back outranks a request further ahead than its penalty",
         'A', 4096, {{'A', 100, false, kFar, 0}, {'A', 0x8000000u + 3684 + 1, false, kFar, 0}}, 0},
        {"a request exactly as far ahead as the penalty ties: the later",
         'A', 4096, {{'A', 100, false, kFar, 0}, {'A', 0x8000000u + 3684, false, kFar, 0}}, 1},
        {"another archive comes after the farthest request ahead",
         'A', 4096, {{'A', 0xFFFFFFFFu, false, kFar, 0}, {'B', 0, false, kFar, 0}}, 0},
        {"but before a distance of 0xFFFFFFFF, the one score above another archive's",
         'A', 0, {{'B', 0, false, kFar, 0}, {'A', 0xFFFFFFFFu, false, kFar, 0}}, 0},
        {"and ties with a distance of 0xFFFFFFFE: the later",
         'A', 0, {{'B', 0, false, kFar, 0}, {'A', 0xFFFFFFFEu, false, kFar, 0}}, 1},
        {"another archive comes after everything behind",
         'A', 4096, {{'B', 3600, false, kFar, 0}, {'A', 100, false, kFar, 0}}, 1},
        {"another archive when the last one has nothing: the later on equal scores",
         'A', 4096, {{'B', 7000, false, kFar, 0}, {'B', 10, false, kFar, 0}}, 1},
        {"equal scores: the later request",
         'A', 4096, {{'A', 6000, false, kFar, 0}, {'A', 6000, false, kFar, 0}}, 1},
        {"a later piece of a read waits for the first",
         'A', 100000,
         {{'A', 100, false, kFar, 1}, {'A', 65636, false, kFar, 1}, {'A', 131172, false, kFar, 1}}, 0},
        {"a later piece is passed over also when waited on",
         'A', 4096, {{'A', 900000, true, kFar, 1}, {'A', 5000, false, kFar, 0}, {'A', 5000, true, 0, 2},
                     {'A', 5001, true, -50, 2}},
         2},
        {"pieces of different reads are each eligible",
         'A', 4096, {{'A', 100, false, kFar, 1}, {'A', 5000, false, kFar, 2}}, 1},
        {"requests without a base are never later pieces",
         'A', 4096, {{'A', 100, false, kFar, 0}, {'A', 5000, false, kFar, 0}}, 1},
        {"plain disk files: the lowest key, no step back",
         0, 5000, {{'D', 5100, false, kFar, 0}, {'D', 4800, false, kFar, 0}}, 1},
        {"an archive after a plain disk file counts as another archive",
         0, 0, {{'A', 10, false, kFar, 0}, {'D', 99999, false, kFar, 0}}, 1},
        {"a plain disk file after an archive counts as another archive",
         'A', 4096, {{'D', 0, false, kFar, 0}, {'A', 100, false, kFar, 0}}, 1},
    };
    // clang-format on
    for (const ChooseCase& c : cases) EXPECT_EQ(Choose(c), c.chosen) << c.what;
}

}  // namespace
}  // namespace workertest
