// Many threads on one archive opened for background reading, at once:
// asynchronous readers with several reads in flight (on files of their own and
// on files they share), waited-on readers loading whole files and reading in
// pieces, readers of the same host file opened a second time without
// background reading (read on their own threads), a thread that opens and
// closes files and archives all the while, and asynchronous reads of a plain
// disk file. Every byte is checked, and so is every CRC verdict. The suite
// runs under ThreadSanitizer in CI.
#include "WorkerTestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace workertest {
namespace {

using qfiletest::RandomData;
using qfiletest::TextData;

constexpr int kRounds = 8;
constexpr int kInFlight = 4;

struct StressFile {
    const char* name;
    Bytes data;
    kxa::FileOptions options;
    bool badCrc;
};

kxa::FileOptions Options(kxa::Storage storage, uint8_t methods = kxa::kMethodHuffman, bool encrypted = false) {
    kxa::FileOptions o;
    o.storage = storage;
    o.methods = methods;
    o.encrypted = encrypted;
    return o;
}

// Reports from any thread, counted by the name they carry.
std::mutex g_reportLock;
int g_badReports = 0;
std::vector<std::string> g_otherReports;

int CountReport(uint32_t code, const char* name, int32_t, const char*, int, uint32_t) {
    std::lock_guard<std::mutex> lock(g_reportLock);
    std::string n = name ? name : "";
    if (code == QUARRY_ERROR_FILE_CORRUPT && n == "bad" && quarry::LastDamage() == KXA_DAMAGE_CRC_MISMATCH)
        ++g_badReports;
    else
        g_otherReports.push_back(n + " " + std::to_string(code));
    return 1;
}

// A wait that does not end means a lost read: its buffer could still be
// written after the test has gone, so the process ends here.
void WaitOrDie(HANDLE event) {
    if (WaitForSingleObject(event, 120000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "a read through the worker never completed\n");
        std::abort();
    }
}

// One thread's findings; checked on the main thread after the join.
struct Findings {
    std::vector<std::string> errors;
    int badLoads = 0;
    void Fail(const std::string& what) { errors.push_back(what); }
};

class StressTest : public qfiletest::FileSystemTest {
protected:
    void SetUp() override {
        FileSystemTest::SetUp();
        files_.push_back({"random", RandomData(700000, 1), Options(kxa::Storage::Stored), false});
        files_.push_back({"text", TextData(600000, 2), Options(kxa::Storage::MultiMethod, 0x09, true), false});
        files_.push_back({"imploded", TextData(300000, 3), Options(kxa::Storage::Imploded, 0, true), false});
        files_.push_back({"small", TextData(3000, 4), Options(kxa::Storage::MultiMethod), false});
        files_.push_back({"bad", TextData(200000, 5), Options(kxa::Storage::MultiMethod), true});
        kxa::ArchiveOptions options;
        options.attributes.write = true;
        kxa::ArchiveWriter writer(options);
        for (StressFile& f : files_) {
            kxa::FileOptions o = f.options;
            if (f.badCrc) o.crc = kxa::Crc32(f.data) ^ 0x10;
            writer.Add(f.name, f.data, o);
        }
        path_ = Build("stress.kxa", writer);
        diskData_ = RandomData(500000, 6);
        diskPath_ = WriteBytes("stress.bin", diskData_);
    }

    const StressFile& Pick(std::mt19937& rng, bool goodOnly) const {
        for (;;) {
            const StressFile& f = files_[rng() % files_.size()];
            if (!goodOnly || !f.badCrc) return f;
        }
    }

    // Checks an asynchronous read: the file's bytes at `at`, and what lies
    // past the end of the file untouched.
    static void CheckRead(Findings& out, const char* what, const Bytes& data, const Bytes& buffer, uint32_t at) {
        size_t n = at < data.size() ? std::min(buffer.size(), data.size() - at) : 0;
        bool ok = std::memcmp(buffer.data(), data.data() + (n ? at : 0), n) == 0;
        for (size_t i = n; ok && i < buffer.size(); ++i) ok = buffer[i] == 0xEE;
        if (!ok) out.Fail(std::string(what) + " at " + std::to_string(at) + " length " + std::to_string(buffer.size()));
    }

    // Rounds of kInFlight asynchronous reads each, at random places, on the
    // thread's own files or on the shared ones.
    void AsyncReader(uint32_t seed, HQARCHIVE archive, Findings& out) {
        std::mt19937 rng(seed);
        std::vector<HQFILE> own(files_.size(), nullptr);
        for (size_t i = 0; i < files_.size(); ++i)
            if (!QFileOpenFile(archive, files_[i].name, 0, &own[i])) out.Fail("open");
        for (int round = 0; round < kRounds; ++round) {
            HANDLE events[kInFlight];
            OVERLAPPED records[kInFlight];
            Bytes buffers[kInFlight];
            size_t which[kInFlight];
            for (int i = 0; i < kInFlight; ++i) {
                which[i] = rng() % files_.size();
                const Bytes& data = files_[which[i]].data;
                uint32_t at = (uint32_t)(rng() % (data.size() + 1000));
                uint32_t n = 1 + (uint32_t)(rng() % 300000);
                HQFILE file = (rng() & 1) ? own[which[i]] : shared_[which[i]];
                events[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                records[i] = OVERLAPPED{};
                records[i].Offset = at;
                records[i].hEvent = events[i];
                buffers[i].assign(n, 0xEE);
                if (!QFileReadFile(file, buffers[i].data(), n, nullptr, &records[i])) out.Fail("queue");
            }
            for (int i = 0; i < kInFlight; ++i) {
                WaitOrDie(events[i]);
                CloseHandle(events[i]);
                CheckRead(out, files_[which[i]].name, files_[which[i]].data, buffers[i], records[i].Offset);
            }
        }
        for (HQFILE f : own) QFileCloseFile(f);
    }

    // Whole loads (the CRC verdict of each) and reads in pieces of many
    // sizes, through the file's read buffer and across the worker's pieces.
    void WaitedOnReader(uint32_t seed, HQARCHIVE archive, Findings& out) {
        std::mt19937 rng(seed);
        static const uint32_t sizes[] = {1, 100, 4095, 4097, 131073, 65536, 300000};
        for (int round = 0; round < kRounds; ++round) {
            const StressFile& whole = Pick(rng, false);
            void* block = nullptr;
            uint32_t size = 0;
            if (!QFileLoadFile(archive, whole.name, &block, &size, 0, 0, nullptr)) {
                out.Fail(std::string("load ") + whole.name);
            } else {
                if (size != whole.data.size() || std::memcmp(block, whole.data.data(), size) != 0)
                    out.Fail(std::string("loaded ") + whole.name);
                QMemFree(block, "test", __LINE__, 0);
                if (whole.badCrc) ++out.badLoads;
            }

            const StressFile& piecewise = Pick(rng, true);
            HQFILE file = nullptr;
            if (!QFileOpenFile(archive, piecewise.name, 0, &file)) {
                out.Fail("open");
                continue;
            }
            Bytes got(piecewise.data.size());
            uint32_t at = 0;
            size_t k = rng() % (sizeof sizes / sizeof sizes[0]);
            while (at < got.size()) {
                uint32_t n = std::min(sizes[k++ % (sizeof sizes / sizeof sizes[0])], (uint32_t)got.size() - at);
                uint32_t delivered = 0;
                if (!QFileReadFile(file, got.data() + at, n, &delivered, nullptr) || delivered != n) {
                    out.Fail(std::string("piece of ") + piecewise.name);
                    break;
                }
                at += n;
            }
            if (got != piecewise.data) out.Fail(std::string("pieces of ") + piecewise.name);
            uint8_t extra = 0;
            uint32_t delivered = 1;
            if (QFileReadFile(file, &extra, 1, &delivered, nullptr) || delivered != 0 || GetLastError() != 38)
                out.Fail("read past the end");
            QFileCloseFile(file);
        }
    }

    // The same host file opened without background reading: whole loads and
    // reads with a record, done on this thread.
    void DirectReader(uint32_t seed, HQARCHIVE archive, Findings& out) {
        std::mt19937 rng(seed);
        for (int round = 0; round < kRounds; ++round) {
            const StressFile& whole = Pick(rng, false);
            void* block = nullptr;
            uint32_t size = 0;
            if (!QFileLoadFile(archive, whole.name, &block, &size, 0, 0, nullptr)) {
                out.Fail(std::string("direct load ") + whole.name);
            } else {
                if (size != whole.data.size() || std::memcmp(block, whole.data.data(), size) != 0)
                    out.Fail(std::string("direct loaded ") + whole.name);
                QMemFree(block, "test", __LINE__, 0);
                if (whole.badCrc) ++out.badLoads;
            }
            const StressFile& f = Pick(rng, true);
            HQFILE file = nullptr;
            if (!QFileOpenFile(archive, f.name, 0, &file)) {
                out.Fail("open");
                continue;
            }
            for (int i = 0; i < 4; ++i) {
                uint32_t at = (uint32_t)(rng() % f.data.size());
                Bytes buffer(1 + rng() % 100000, 0xEE);
                HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                OVERLAPPED record{};
                record.Offset = at;
                record.hEvent = event;
                QFileReadFile(file, buffer.data(), (uint32_t)buffer.size(), nullptr, &record);
                if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) out.Fail("direct record read not signalled");
                CloseHandle(event);
                CheckRead(out, f.name, f.data, buffer, at);
            }
            QFileCloseFile(file);
        }
    }

    // Opens and closes files of the background archive (each close empties
    // the archive's sector cache while the worker may be reading it), and
    // whole background archives of the same host file.
    void Churner(uint32_t seed, HQARCHIVE archive, Findings& out) {
        std::mt19937 rng(seed);
        for (int round = 0; round < kRounds * 4; ++round) {
            const StressFile& f = Pick(rng, true);
            HQFILE file = nullptr;
            if (!QFileOpenFile(archive, f.name, 0, &file)) {
                out.Fail("churn open");
                continue;
            }
            uint8_t head[64];
            uint32_t n = (uint32_t)std::min<size_t>(sizeof head, f.data.size());
            uint32_t got = 0;
            if (!QFileReadFile(file, head, n, &got, nullptr) || std::memcmp(head, f.data.data(), n) != 0)
                out.Fail(std::string("churn read ") + f.name);
            QFileCloseFile(file);
            if (round % 4 == 0) {
                HQARCHIVE again = nullptr;
                if (!QFileOpenArchive(path_.c_str(), 0, QFILE_ARCHIVE_BACKGROUND, &again)) {
                    out.Fail("churn archive");
                    continue;
                }
                void* block = nullptr;
                uint32_t size = 0;
                if (!QFileLoadFile(again, "small", &block, &size, 0, 0, nullptr) ||
                    std::memcmp(block, files_[3].data.data(), size) != 0)
                    out.Fail("churn load");
                if (block) QMemFree(block, "test", __LINE__, 0);
                QFileCloseArchive(again);
            }
        }
    }

    // Asynchronous reads of one plain disk file, and reads without a record
    // (at the handle's position) on the same file in between.
    void DiskReader(uint32_t seed, Findings& out) {
        std::mt19937 rng(seed);
        HQFILE file = nullptr;
        if (!QFileOpenFile(nullptr, diskPath_.c_str(), QFILE_OPEN_DISK_FIRST, &file) || file->archive) {
            out.Fail("disk open");
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            HANDLE events[kInFlight];
            OVERLAPPED records[kInFlight];
            Bytes buffers[kInFlight];
            for (int i = 0; i < kInFlight; ++i) {
                records[i] = OVERLAPPED{};
                records[i].Offset = (uint32_t)(rng() % (diskData_.size() + 1000));
                events[i] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
                records[i].hEvent = events[i];
                buffers[i].assign(1 + rng() % 300000, 0xEE);
                if (!QFileReadFile(file, buffers[i].data(), (uint32_t)buffers[i].size(), nullptr, &records[i]))
                    out.Fail("disk queue");
            }
            // Wherever the handle stands, what comes is a run of the file.
            Bytes run(777);
            uint32_t got = 0;
            QFileReadFile(file, run.data(), (uint32_t)run.size(), &got, nullptr);
            if (got >= 16) {
                bool found = false;
                for (size_t at = 0; !found && at + got <= diskData_.size(); ++at)
                    found = std::memcmp(diskData_.data() + at, run.data(), got) == 0;
                if (!found) out.Fail("disk read without a record");
            }
            for (int i = 0; i < kInFlight; ++i) {
                WaitOrDie(events[i]);
                CloseHandle(events[i]);
                CheckRead(out, "disk", diskData_, buffers[i], records[i].Offset);
            }
        }
        QFileCloseFile(file);
    }

    std::vector<StressFile> files_;
    std::vector<HQFILE> shared_;
    std::string path_;
    Bytes diskData_;
    std::string diskPath_;
};

TEST_F(StressTest, ThreadsReadingOneBackgroundArchive) {
    HQARCHIVE background = OpenArchive(path_, 0, QFILE_ARCHIVE_BACKGROUND);
    HQARCHIVE direct = OpenArchive(path_);
    ASSERT_TRUE(background && direct);
    shared_.assign(files_.size(), nullptr);
    for (size_t i = 0; i < files_.size(); ++i) ASSERT_TRUE(QFileOpenFile(background, files_[i].name, 0, &shared_[i]));

    {
        std::lock_guard<std::mutex> lock(g_reportLock);
        g_badReports = 0;
        g_otherReports.clear();
    }
    g_qfileReport = &CountReport;

    std::vector<Findings> findings(10);
    std::vector<std::thread> threads;
    uint32_t seed = 100;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&, i, s = seed++] { AsyncReader(s, background, findings[i]); });
    for (int i = 3; i < 6; ++i)
        threads.emplace_back([&, i, s = seed++] { WaitedOnReader(s, background, findings[i]); });
    for (int i = 6; i < 8; ++i) threads.emplace_back([&, i, s = seed++] { DirectReader(s, direct, findings[i]); });
    threads.emplace_back([&, s = seed++] { Churner(s, background, findings[8]); });
    threads.emplace_back([&, s = seed++] { DiskReader(s, findings[9]); });
    for (std::thread& t : threads) t.join();

    int badLoads = 0;
    for (size_t i = 0; i < findings.size(); ++i) {
        for (const std::string& e : findings[i].errors) ADD_FAILURE() << "thread " << i << ": " << e;
        badLoads += findings[i].badLoads;
    }
    {
        std::lock_guard<std::mutex> lock(g_reportLock);
        // Exactly one verdict for every whole load of the file whose CRC is
        // wrong, none for any other read.
        EXPECT_EQ(g_badReports, badLoads);
        for (const std::string& r : g_otherReports) ADD_FAILURE() << "unexpected report: " << r;
    }
    EXPECT_GT(badLoads, 0);
    for (HQFILE f : shared_) QFileCloseFile(f);
    QFileCloseArchive(background);
    QFileCloseArchive(direct);
    EXPECT_EQ(PendingCount(), 0u);
}

}  // namespace
}  // namespace workertest
