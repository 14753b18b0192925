// Shared helpers of the file-system tests: fixture archives built by the
// writer at test time, data generators, a fixture that captures the reports
// the file system raises, and whole-file reads in one call or many.
#pragma once

#include "ArchiveWriter.h"
#include "QFile/QFileInternal.h"
#include "Quarry.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qfiletest {

using kxa::Bytes;

// Data to store: text-like (compresses well), random (does not), a 16-bit
// sound wave (for the ADPCM methods), and one byte value repeated.
Bytes TextData(size_t size, uint32_t seed = 1);
Bytes RandomData(size_t size, uint32_t seed = 1);
Bytes SoundData(size_t size, int channels, uint32_t seed = 1);
Bytes FilledData(size_t size, uint8_t value);

// One report raised through the file system's report seam.
struct Report {
    uint32_t code;
    std::string name;
    int32_t line;
    int allowContinue;
    KxaDamage reason;  // recorded on the reporting thread when the report was raised
};
struct Leak {
    std::string typeName;
    std::string detail;
};

// Whether this process still holds a handle on the file (a failed open, a
// released archive must hold none). Windows: a probe for a sharing violation;
// POSIX: a look through the process's file descriptors.
bool IsOpenHere(const std::string& path);

// A file name no other test process uses (tests put files beside the test
// program, which all runs share).
std::string UniqueName(const std::string& stem);

// The directory of the test program (the program directory of the file
// system), with its separator at the end, in the form the platform gives it.
std::string ProgramDir();

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the writer's archive behind `host` into `fileName` inside the
    // test's temporary directory; returns the path in the form portable code
    // uses (backslashes).
    std::string Build(const std::string& fileName, const kxa::ArchiveWriter& writer, const Bytes& host = {},
                      kxa::Layout* layout = nullptr);
    std::string WriteBytes(const std::string& fileName, const Bytes& bytes);
    std::string PathOf(const std::string& fileName) const;

    HQARCHIVE OpenArchive(const std::string& path, int32_t priority = 0, uint32_t flags = 0);

    // The whole file in one QFileReadFile call, and in calls of the sizes
    // given (cycled). Both fail the test on a short or failed read.
    Bytes ReadWhole(HQFILE file);
    Bytes ReadInPieces(HQFILE file, const std::vector<uint32_t>& sizes);
    Bytes Load(HQARCHIVE archive, const std::string& name, uint32_t openFlags = 0);

    size_t ArchiveCount() const;
    size_t OpenFileCount() const;

    test::TempDir dir_;
    static std::vector<Report> reports_;
    static std::vector<Leak> leaks_;
    // When set, called from inside a captured report (tests that let a
    // reported read go on).
    static void (*onReport_)();

private:
    static int CaptureReport(uint32_t code, const char* name, int32_t line, const char* text, int allowContinue,
                             uint32_t exitCode);
    static int CaptureLeak(const char* typeName, const char* detail);
};

}  // namespace qfiletest
