// The read worker end to end: pieces, the order in which it takes reads,
// reads with a request record, asynchronous reads of plain disk files, files
// closed while their reads are pending, short and damaged reads, the CRC
// verdict, and QFileShutdown's drain and stop.
#include "WorkerTestSupport.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
// The request record is the platform's OVERLAPPED: the read position and the
// event at these offsets in the 32-bit layout.
static_assert(offsetof(OVERLAPPED, Offset) == 8 && offsetof(OVERLAPPED, hEvent) == 16, "OVERLAPPED layout");
#endif

namespace workertest {
namespace {

using qfiletest::RandomData;
using qfiletest::TextData;

constexpr uint32_t kPiece = 131072;

kxa::FileOptions Multi(uint8_t methods, bool encrypted = false) {
    kxa::FileOptions o;
    o.storage = kxa::Storage::MultiMethod;
    o.methods = methods;
    o.encrypted = encrypted;
    return o;
}

Bytes Slice(const Bytes& data, size_t at, size_t n) {
    if (at >= data.size()) return {};
    n = std::min(n, data.size() - at);
    return Bytes(data.begin() + (ptrdiff_t)at, data.begin() + (ptrdiff_t)(at + n));
}

uint32_t RefCountOf(FILEREC* file) {
    QFileLockGuard lock;
    return file->refCount;
}

class WorkerTest : public qfiletest::FileSystemTest {
protected:
    void SetUp() override {
        FileSystemTest::SetUp();
        stored_ = RandomData(600000, 3);
        text_ = TextData(500000, 4);
    }

    // An archive for background reading: "stored" (random bytes, stored as
    // they are) and "text" (compressed and enciphered), with their CRCs.
    HQARCHIVE OpenBackground(std::string* pathOut = nullptr, const std::string& fileName = "bg.kxa") {
        kxa::ArchiveOptions options;
        options.attributes.write = true;
        kxa::ArchiveWriter writer(options);
        writer.Add("stored", stored_);
        writer.Add("text", text_, Multi(0x09, true));
        std::string path = Build(fileName, writer);
        if (pathOut) *pathOut = path;
        return OpenArchive(path, 0, QFILE_ARCHIVE_BACKGROUND);
    }

    HQFILE Open(HQARCHIVE archive, const char* name) {
        HQFILE file = nullptr;
        EXPECT_TRUE(QFileOpenFile(archive, name, 0, &file)) << name;
        return file;
    }

    // Queues an asynchronous read of n bytes at `at` into out.
    void ReadAsync(HQFILE file, Bytes& out, uint32_t at, uint32_t n, OVERLAPPED& record, const Event& done) {
        out.assign(n, 0xEE);
        record = OVERLAPPED{};
        record.Offset = at;
        record.hEvent = done.get();
        uint32_t got = 7;
        EXPECT_TRUE(QFileReadFile(file, out.data(), n, &got, &record));
        EXPECT_EQ(got, 0u) << "an asynchronous read delivers nothing at once";
    }

    Bytes stored_;
    Bytes text_;
};

struct Piece {
    uint32_t position;
    uint32_t length;
};

void ExpectPieces(const std::vector<Taken>& taken, const std::vector<Piece>& expected, bool waitedOn,
                  const uint8_t* base) {
    ASSERT_EQ(taken.size(), expected.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        bool last = i + 1 == taken.size();
        EXPECT_EQ(taken[i].position, expected[i].position);
        EXPECT_EQ(taken[i].length, expected[i].length);
        EXPECT_EQ(taken[i].base, base);
        EXPECT_EQ(taken[i].destination, base + (expected[i].position - expected[0].position));
        EXPECT_EQ(taken[i].waitedOn, waitedOn);
        // Only the last piece carries the event; the waiting caller frees
        // its last piece itself, the worker every other.
        EXPECT_EQ(taken[i].hasEvent, last);
        EXPECT_EQ(taken[i].freeWhenDone, !(last && waitedOn));
    }
}

TEST_F(WorkerTest, ReadsAreCutIntoPiecesOf131072Bytes) {
    HQARCHIVE archive = OpenBackground();
    ASSERT_NE(archive, nullptr);
    struct SizeCase {
        uint32_t size;
        std::vector<Piece> pieces;
    };
    const SizeCase cases[] = {
        {kPiece, {{0, kPiece}}},
        {kPiece + 1, {{0, kPiece}, {kPiece, 1}}},
        {3 * kPiece + 5, {{0, kPiece}, {kPiece, kPiece}, {2 * kPiece, kPiece}, {3 * kPiece, 5}}},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE("waited-on read of " + std::to_string(c.size));
        HQFILE file = Open(archive, "stored");
        WorkerWatch watch;
        Bytes out(c.size);
        uint32_t got = 0;
        EXPECT_TRUE(QFileReadFile(file, out.data(), c.size, &got, nullptr));
        EXPECT_EQ(got, c.size);
        EXPECT_EQ(out, Slice(stored_, 0, c.size));
        EXPECT_EQ(file->position, c.size);
        ExpectPieces(watch.Recorded(), c.pieces, true, out.data());
        QFileCloseFile(file);
    }
    {
        SCOPED_TRACE("a small read fills the read buffer through the worker");
        HQFILE file = Open(archive, "text");
        WorkerWatch watch;
        uint8_t byte = 0;
        EXPECT_TRUE(QFileReadFile(file, &byte, 1, nullptr, nullptr));
        EXPECT_EQ(byte, text_[0]);
        ExpectPieces(watch.Recorded(), {{0, 4096}}, true, file->readBuffer);
        QFileCloseFile(file);
    }
    {
        SCOPED_TRACE("an asynchronous read of 131073 bytes");
        HQFILE file = Open(archive, "text");
        WorkerWatch watch;
        Event done;
        OVERLAPPED record;
        Bytes out;
        ReadAsync(file, out, 1000, kPiece + 1, record, done);
        ASSERT_TRUE(done.Wait());
        EXPECT_EQ(out, Slice(text_, 1000, kPiece + 1));
        ExpectPieces(watch.Recorded(), {{1000, kPiece}, {1000 + kPiece, 1}}, false, out.data());
        QFileCloseFile(file);
    }
    QFileCloseArchive(archive);
}

// The worker is held at a first read while more are queued: a waited-on read
// queued last is taken first, then the asynchronous ones in the order of
// their place in the host file.
TEST_F(WorkerTest, AWaitedOnReadQueuedBehindAsynchronousOnesIsTakenFirst) {
    HQARCHIVE archive = OpenBackground();
    HQFILE file = Open(archive, "stored");
    HQFILE other = Open(archive, "stored");
    WorkerWatch watch(true);
    Event heldDone, farDone, nearDone;
    OVERLAPPED heldRecord, farRecord, nearRecord;
    Bytes held, farRead, nearRead;
    ReadAsync(file, held, 100, 1000, heldRecord, heldDone);
    ASSERT_TRUE(watch.WaitUntilHeld());
    ReadAsync(file, farRead, 500000, 2000, farRecord, farDone);
    ReadAsync(file, nearRead, 250000, 3000, nearRecord, nearDone);

    Bytes waited(5000);
    uint32_t got = 0;
    int ok = 0;
    std::thread reader([&] { ok = QFileReadFile(other, waited.data(), 5000, &got, nullptr); });
    ASSERT_TRUE(WaitForPending(3));
    EXPECT_FALSE(farDone.IsSet());
    watch.Open();
    reader.join();
    ASSERT_TRUE(heldDone.Wait() && farDone.Wait() && nearDone.Wait());

    EXPECT_TRUE(ok);
    EXPECT_EQ(got, 5000u);
    EXPECT_EQ(waited, Slice(stored_, 0, 5000));
    EXPECT_EQ(held, Slice(stored_, 100, 1000));
    EXPECT_EQ(farRead, Slice(stored_, 500000, 2000));
    EXPECT_EQ(nearRead, Slice(stored_, 250000, 3000));
    std::vector<Taken> taken = watch.Recorded();
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[0].position, 100u);
    EXPECT_TRUE(taken[1].waitedOn);
    EXPECT_EQ(taken[1].position, 0u);
    EXPECT_EQ(taken[2].position, 250000u);
    EXPECT_EQ(taken[3].position, 500000u);
    QFileCloseFile(file);
    QFileCloseFile(other);
    QFileCloseArchive(archive);
}

// After a read at 200000 the seek order would prefer the third piece of a
// read from 0 (it lies ahead, the first two lie behind); the pieces of one
// read are taken in their order all the same.
TEST_F(WorkerTest, ThePiecesOfOneReadAreTakenInOrder) {
    HQARCHIVE archive = OpenBackground();
    HQFILE file = Open(archive, "stored");
    WorkerWatch watch(true);
    Event firstDone, piecesDone;
    OVERLAPPED firstRecord, piecesRecord;
    Bytes first, pieces;
    ReadAsync(file, first, 200000, 1, firstRecord, firstDone);
    ASSERT_TRUE(watch.WaitUntilHeld());
    ReadAsync(file, pieces, 0, 3 * kPiece, piecesRecord, piecesDone);
    ASSERT_TRUE(WaitForPending(3));
    watch.Open();
    ASSERT_TRUE(firstDone.Wait() && piecesDone.Wait());
    EXPECT_EQ(pieces, Slice(stored_, 0, 3 * kPiece));
    std::vector<Taken> taken = watch.Recorded();
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(taken[0].position, 200000u);
    EXPECT_EQ(taken[1].position, 0u);
    EXPECT_EQ(taken[2].position, kPiece);
    EXPECT_EQ(taken[3].position, 2 * kPiece);
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

TEST_F(WorkerTest, AReadWithARequestRecordReturnsAtOnce) {
    HQARCHIVE archive = OpenBackground();
    HQFILE file = Open(archive, "text");
    Event done, other;
    Bytes out(10000, 0xEE);
    {
        WorkerWatch watch(true);
        OVERLAPPED record{};
        record.Offset = 5000;
        record.hEvent = done.get();
        uint32_t got = 9;
        // The worker is held: the call cannot have waited for the read.
        EXPECT_TRUE(QFileReadFile(file, out.data(), 10000, &got, &record));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(file->position, 0u);
        // The record is the caller's again at once.
        record.Offset = 0;
        record.hEvent = other.get();
        ASSERT_TRUE(watch.WaitUntilHeld());
        EXPECT_FALSE(done.IsSet());
        watch.Open();
        ASSERT_TRUE(done.Wait());
    }
    EXPECT_EQ(out, Slice(text_, 5000, 10000));
    EXPECT_FALSE(other.IsSet());
    EXPECT_EQ(file->position, 0u);

    // Reading 0 bytes signals the event at once and queues nothing.
    {
        WorkerWatch watch;
        OVERLAPPED record{};
        record.hEvent = other.get();
        EXPECT_TRUE(QFileReadFile(file, out.data(), 0, nullptr, &record));
        EXPECT_TRUE(other.IsSet());
        EXPECT_EQ(PendingCount(), 0u);
        EXPECT_TRUE(watch.Recorded().empty());
    }
    // The next read without a record starts where the file's position stood.
    Bytes head(100);
    EXPECT_TRUE(QFileReadFile(file, head.data(), 100, nullptr, nullptr));
    EXPECT_EQ(head, Slice(text_, 0, 100));
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

TEST_F(WorkerTest, PlainDiskFilesAreReadAsynchronously) {
    Bytes data = RandomData(400000, 21);
    std::string path = WriteBytes("plain.bin", data);
    HQFILE file = nullptr;
    ASSERT_TRUE(QFileOpenFile(nullptr, path.c_str(), QFILE_OPEN_DISK_FIRST, &file));
    ASSERT_EQ(file->archive, nullptr);

    struct AsyncCase {
        uint32_t at;
        uint32_t n;
    };
    const AsyncCase cases[] = {{0, 1000}, {2 * kPiece + 7, kPiece + 1}, {399000, 5000}, {500000, 100}};
    Event done[4];
    OVERLAPPED records[4];
    Bytes out[4];
    {
        WorkerWatch watch;
        for (int i = 0; i < 4; ++i) ReadAsync(file, out[i], cases[i].at, cases[i].n, records[i], done[i]);
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(done[i].Wait()) << i;
        EXPECT_NE(quarry::g_worker.thread, nullptr);
        EXPECT_EQ(watch.Recorded().size(), 5u);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            Bytes expected = Slice(data, cases[i].at, cases[i].n);
            // What lies past the end of the file is left as it was.
            expected.resize(cases[i].n, 0xEE);
            EXPECT_EQ(out[i], expected);
        }

        // Without a record a disk file is read on the caller's thread, at the
        // handle's position.
        uint8_t byte = 0;
        uint32_t got = 0;
        QFileReadFile(file, &byte, 1, &got, nullptr);
        EXPECT_EQ(watch.Recorded().size(), 5u);
    }
    QFileCloseFile(file);
}

TEST_F(WorkerTest, AClosedFileLivesUntilItsLastRequestIsReleased) {
    std::string path;
    HQARCHIVE archive = OpenBackground(&path);
    HQFILE file = Open(archive, "text");
    Event longDone, shortDone;
    OVERLAPPED longRecord, shortRecord;
    Bytes longRead, shortRead;
    {
        WorkerWatch watch(true);
        ReadAsync(file, longRead, 0, 200000, longRecord, longDone);
        ASSERT_TRUE(watch.WaitUntilHeld());
        ReadAsync(file, shortRead, 300000, 1000, shortRecord, shortDone);
        EXPECT_TRUE(QFileCloseFile(file));
        EXPECT_TRUE(QFileCloseArchive(archive));
        EXPECT_EQ(OpenFileCount(), 0u);
        EXPECT_EQ(ArchiveCount(), 0u);
        // The piece being read, the second piece and the short read.
        EXPECT_EQ(RefCountOf(file), 3u);
        EXPECT_TRUE(qfiletest::IsOpenHere(path));
        watch.Open();
        ASSERT_TRUE(longDone.Wait() && shortDone.Wait());
    }
    EXPECT_EQ(longRead, Slice(text_, 0, 200000));
    EXPECT_EQ(shortRead, Slice(text_, 300000, 1000));
    // The last release freed the file and, with it, the closed archive.
    EXPECT_FALSE(qfiletest::IsOpenHere(path));
}

// The host file is open while the closed file's record lives: a report that
// the read raises at its end (a wrong CRC) sees it still open.
std::string g_closedHost;
bool g_hostOpenAtReport = false;
void NoteHostAtReport() { g_hostOpenAtReport = qfiletest::IsOpenHere(g_closedHost); }

TEST_F(WorkerTest, AFileClosedDuringAWaitedOnReadStaysUntilTheReadReturns) {
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    kxa::FileOptions wrong = Multi(0x01);
    wrong.crc = kxa::Crc32(text_) ^ 1;
    writer.Add("text", text_, wrong);
    g_closedHost = Build("closed.kxa", writer);
    HQARCHIVE archive = OpenArchive(g_closedHost, 0, QFILE_ARCHIVE_BACKGROUND);
    HQFILE file = Open(archive, "text");
    Bytes out(text_.size());
    uint32_t got = 0;
    int ok = 0;
    g_hostOpenAtReport = false;
    onReport_ = &NoteHostAtReport;
    {
        WorkerWatch watch(true);
        std::thread reader([&] { ok = QFileReadFile(file, out.data(), (uint32_t)out.size(), &got, nullptr); });
        ASSERT_TRUE(watch.WaitUntilHeld());
        EXPECT_TRUE(QFileCloseFile(file));
        EXPECT_TRUE(QFileCloseArchive(archive));
        watch.Open();
        reader.join();
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, out.size());
    EXPECT_EQ(out, text_);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].name, "text");
    EXPECT_TRUE(g_hostOpenAtReport);
    EXPECT_FALSE(qfiletest::IsOpenHere(g_closedHost));
}

TEST_F(WorkerTest, ShortAndDamagedReads) {
    HQARCHIVE archive = OpenBackground();
    {
        SCOPED_TRACE("past the end, across pieces");
        HQFILE file = Open(archive, "stored");
        Bytes out(700000);
        uint32_t got = 0;
        EXPECT_FALSE(QFileReadFile(file, out.data(), (uint32_t)out.size(), &got, nullptr));
        EXPECT_EQ(GetLastError(), 38u);
        EXPECT_EQ(got, stored_.size());
        EXPECT_EQ(file->position, stored_.size());
        EXPECT_EQ(Slice(out, 0, stored_.size()), stored_);
        EXPECT_FALSE(QFileReadFile(file, out.data(), 1, &got, nullptr));
        EXPECT_EQ(GetLastError(), 38u);
        EXPECT_EQ(got, 0u);
        QFileCloseFile(file);
    }
    QFileCloseArchive(archive);

    SCOPED_TRACE("a damaged sector offset table");
    kxa::ArchiveWriter writer;
    writer.Add("f", TextData(3 * kPiece, 3), Multi(0x01));
    kxa::Layout layout;
    Bytes bytes;
    ASSERT_TRUE(writer.Build(bytes, &layout));
    uint32_t lastEntry = layout.files[0].dataOffset + 4 * (3 * kPiece / 4096);
    bytes[lastEntry + 2] = 0xF0;  // the last offset far beyond the host file
    archive = OpenArchive(WriteBytes("table.kxa", bytes), 0, QFILE_ARCHIVE_BACKGROUND);
    HQFILE file = Open(archive, "f");
    Bytes out(2 * kPiece);
    uint32_t got = 1;
    EXPECT_FALSE(QFileReadFile(file, out.data(), (uint32_t)out.size(), &got, nullptr));
    EXPECT_EQ(GetLastError(), QUARRY_ERROR_FILE_CORRUPT);
    // Met on the worker's thread, given to the caller's with its error.
    EXPECT_EQ(quarry::LastDamage(), KXA_DAMAGE_SECTORS_OUTSIDE);
    EXPECT_EQ(got, 0u);
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

// The second of three pieces meets a failing system read (its host handle is
// swapped for one open for writing only) and delivers nothing; the third
// reads again. What the caller is given ends where the gap begins.
TEST_F(WorkerTest, AShortPieceEndsWhatAWaitedOnReadDelivers) {
    HQARCHIVE archive = OpenBackground();
    HQFILE file = Open(archive, "stored");
    std::string writeOnly = WriteBytes("write-only.bin", Bytes(10, 0));
    HANDLE broken = CreateFileA(writeOnly.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(broken, INVALID_HANDLE_VALUE);
    HANDLE good = archive->fileHandle;
    Bytes out(3 * kPiece, 0xEE);
    uint32_t got = 0;
    {
        WorkerWatch watch;
        watch.SetOnTake([&](REQUEST* request) {
            EnterCriticalSection(&archive->ioLock);
            archive->fileHandle = request->position == kPiece ? broken : good;
            archive->filePointer = 0xFFFFFFFFu;
            LeaveCriticalSection(&archive->ioLock);
        });
        EXPECT_FALSE(QFileReadFile(file, out.data(), (uint32_t)out.size(), &got, nullptr));
        EXPECT_EQ(watch.Recorded().size(), 3u);
    }
    EXPECT_EQ(GetLastError(), 38u);
    EXPECT_EQ(got, kPiece);
    EXPECT_EQ(file->position, kPiece);
    EXPECT_EQ(Slice(out, 0, kPiece), Slice(stored_, 0, kPiece));
    // The next read goes on from there.
    Bytes rest(stored_.size() - kPiece);
    EXPECT_TRUE(QFileReadFile(file, rest.data(), (uint32_t)rest.size(), &got, nullptr));
    EXPECT_EQ(rest, Slice(stored_, kPiece, rest.size()));
    CloseHandle(broken);
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

TEST_F(WorkerTest, TheCrcVerdictOfReadsThroughTheWorker) {
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    kxa::FileOptions wrong = Multi(0x01);
    wrong.crc = kxa::Crc32(text_) ^ 1;
    writer.Add("good", text_, Multi(0x01));
    writer.Add("bad", text_, wrong);
    HQARCHIVE archive = OpenArchive(Build("crc.kxa", writer), 0, QFILE_ARCHIVE_BACKGROUND);
    for (const char* name : {"good", "bad"}) {
        SCOPED_TRACE(name);
        bool bad = std::strcmp(name, "bad") == 0;
        reports_.clear();
        EXPECT_EQ(Load(archive, name), text_);
        HQFILE file = Open(archive, name);
        EXPECT_EQ(ReadInPieces(file, {kPiece + 1}), text_);
        QFileCloseFile(file);
        ASSERT_EQ(reports_.size(), bad ? 2u : 0u);
        for (const qfiletest::Report& r : reports_) {
            EXPECT_EQ(r.code, QUARRY_ERROR_FILE_CORRUPT);
            EXPECT_EQ(r.reason, KXA_DAMAGE_CRC_MISMATCH);
            EXPECT_EQ(r.name, name);
        }
    }
    // An asynchronous read returns before the data is there: it gets no verdict.
    reports_.clear();
    HQFILE file = Open(archive, "bad");
    Event done;
    OVERLAPPED record;
    Bytes out;
    ReadAsync(file, out, 0, (uint32_t)text_.size(), record, done);
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(out, text_);
    EXPECT_TRUE(reports_.empty());
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

TEST_F(WorkerTest, QueueRequestRefusesANullDestination) {
    HQARCHIVE archive = OpenBackground();
    HQFILE file = Open(archive, "stored");
    SetLastError(0);
    EXPECT_EQ(
        quarry::QueueRequest({.file = file, .destination = nullptr, .length = 10, .freeWhenDone = true, .wake = true}),
        nullptr);
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(RefCountOf(file), 1u);
    EXPECT_EQ(PendingCount(), 0u);
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

// A fresh process state for the tests of starting and stopping the worker.
class WorkerLifeTest : public WorkerTest {
protected:
    void SetUp() override {
        WorkerTest::SetUp();
        QFileShutdown();
        ASSERT_EQ(quarry::g_worker.thread, nullptr);
    }
};

TEST_F(WorkerLifeTest, OneWorkerAboveNormalPriorityStartedByTheFirstBackgroundRead) {
    kxa::ArchiveWriter writer;
    writer.Add("f", TextData(10000));
    std::string path = Build("plain.kxa", writer);
    HQARCHIVE plain = OpenArchive(path);
    HQFILE file = Open(plain, "f");
    Event done;
    OVERLAPPED record{};
    record.hEvent = done.get();
    Bytes out(100);
    uint32_t got = 0;
    // A record on an archive without background reading: read on the spot.
    EXPECT_TRUE(QFileReadFile(file, out.data(), 100, &got, &record));
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(done.IsSet());
    EXPECT_EQ(quarry::g_worker.thread, nullptr);
    QFileCloseFile(file);
    QFileCloseArchive(plain);

    HQARCHIVE first = OpenArchive(path, 0, QFILE_ARCHIVE_BACKGROUND);
    HANDLE thread = quarry::g_worker.thread;
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_ABOVE_NORMAL);
    HQARCHIVE second = OpenArchive(path, 0, QFILE_ARCHIVE_BACKGROUND);
    EXPECT_EQ(quarry::g_worker.thread, thread);
    EXPECT_EQ(Load(second, "f"), TextData(10000));
    EXPECT_EQ(quarry::g_worker.thread, thread);
    QFileCloseArchive(first);
    QFileCloseArchive(second);
}

TEST_F(WorkerLifeTest, ShutdownCompletesPendingReadsBeforeTheWorkerStops) {
    std::string path;
    HQARCHIVE archive = OpenBackground(&path);
    HQFILE kept = Open(archive, "stored");
    HQFILE closed = Open(archive, "text");
    Event done[3];
    OVERLAPPED records[3];
    Bytes out[3];
    {
        WorkerWatch watch(true);
        // Slow reads: when QFileShutdown begins, most of them are still queued.
        watch.SetPauseMs(20);
        ReadAsync(kept, out[0], 0, 3 * kPiece, records[0], done[0]);
        ASSERT_TRUE(watch.WaitUntilHeld());
        ReadAsync(closed, out[1], 1000, 50000, records[1], done[1]);
        ReadAsync(kept, out[2], 400000, 100000, records[2], done[2]);
        QFileCloseFile(closed);
        EXPECT_EQ(PendingCount(), 4u);
        watch.Open();
        EXPECT_TRUE(QFileShutdown());
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(done[i].IsSet()) << i;
        EXPECT_EQ(watch.Recorded().size(), 5u);
    }
    EXPECT_EQ(out[0], Slice(stored_, 0, 3 * kPiece));
    EXPECT_EQ(out[1], Slice(text_, 1000, 50000));
    EXPECT_EQ(out[2], Slice(stored_, 400000, 100000));
    EXPECT_EQ(quarry::g_worker.thread, nullptr);
    EXPECT_EQ(PendingCount(), 0u);
    ASSERT_EQ(leaks_.size(), 2u);
    EXPECT_EQ(leaks_[0].typeName, "HQFILE");
    EXPECT_EQ(leaks_[0].detail, "stored");
    EXPECT_EQ(leaks_[1].typeName, "HQARCHIVE");
    EXPECT_FALSE(qfiletest::IsOpenHere(path));

    // A later background archive starts a new worker.
    HQARCHIVE again = OpenBackground(nullptr, "again.kxa");
    EXPECT_NE(quarry::g_worker.thread, nullptr);
    EXPECT_EQ(Load(again, "text"), text_);
    QFileCloseArchive(again);
}

// The stop sequence on its own (without the drain): what is still queued is
// released unsignalled; the read the worker is busy with stays the worker's
// until it is done, even when that takes longer than the stop waits.
TEST_F(WorkerLifeTest, StoppingReleasesQueuedReadsAndLeavesTheCurrentOneToTheWorker) {
    std::string path;
    HQARCHIVE archive = OpenBackground(&path);
    HQFILE file = Open(archive, "stored");
    Event busyDone, queuedDone;
    OVERLAPPED busyRecord, queuedRecord;
    Bytes busy, queued;
    {
        WorkerWatch watch(true);
        ReadAsync(file, busy, 0, 1000, busyRecord, busyDone);
        ASSERT_TRUE(watch.WaitUntilHeld());
        ReadAsync(file, queued, 5000, 1000, queuedRecord, queuedDone);
        QFileCloseFile(file);
        QFileCloseArchive(archive);

        quarry::StopWorker();
        EXPECT_EQ(quarry::g_worker.thread, nullptr);
        EXPECT_EQ(PendingCount(), 0u);
        EXPECT_FALSE(queuedDone.IsSet());
        EXPECT_EQ(RefCountOf(file), 1u);
        EXPECT_TRUE(qfiletest::IsOpenHere(path));

        watch.Open();
        ASSERT_TRUE(busyDone.Wait());
    }
    EXPECT_EQ(busy, Slice(stored_, 0, 1000));
    EXPECT_FALSE(queuedDone.IsSet());
    EXPECT_FALSE(qfiletest::IsOpenHere(path));

    HQARCHIVE again = OpenBackground(nullptr, "again.kxa");
    EXPECT_EQ(Load(again, "stored"), stored_);
    QFileCloseArchive(again);
}

// A worker held in a read past its stop must not stop the worker started after
// it: reads queued meanwhile are served while the old one still reads.
TEST_F(WorkerLifeTest, AWorkerStartedWhileTheStoppedOneStillReadsServesReads) {
    HQARCHIVE archive = OpenBackground();
    HQFILE file = Open(archive, "stored");
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> taken{0};
    Event oldDone, newDone;
    OVERLAPPED oldRecord, newRecord;
    Bytes oldBytes, newBytes;
    {
        WorkerWatch watch;
        watch.SetOnTake([&](REQUEST*) {
            if (taken++ != 0) return;
            std::unique_lock<std::mutex> lock(gate);
            opened.wait(lock, [&] { return open; });
        });
        ReadAsync(file, oldBytes, 0, 1000, oldRecord, oldDone);
        for (int i = 0; i < 20000 && taken == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(taken, 1);
        quarry::StopWorker();
        ASSERT_EQ(quarry::g_worker.thread, nullptr);

        HQARCHIVE again = OpenBackground(nullptr, "again.kxa");
        HQFILE other = Open(again, "stored");
        ReadAsync(other, newBytes, 5000, 1000, newRecord, newDone);
        EXPECT_TRUE(newDone.Wait());
        EXPECT_FALSE(oldDone.IsSet());
        {
            std::lock_guard<std::mutex> lock(gate);
            open = true;
        }
        opened.notify_all();
        EXPECT_TRUE(oldDone.Wait());
        QFileCloseFile(other);
        QFileCloseArchive(again);
    }
    EXPECT_EQ(newBytes, Slice(stored_, 5000, 1000));
    EXPECT_EQ(oldBytes, Slice(stored_, 0, 1000));
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

}  // namespace
}  // namespace workertest
