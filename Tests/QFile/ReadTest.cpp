// Reading archived files: every storage form and compression method, whole
// and in pieces, the end of a file, the CRC verdict, damaged data and sector
// tables, and the read-error modes.
#include "QFileTestSupport.h"

#include "Encoders.h"

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <random>

namespace qfiletest {
namespace {

// The codes as Win32 names them; a DWORD each, as GetLastError answers.
const DWORD kFileNotFound = ERROR_FILE_NOT_FOUND;
const DWORD kHandleEof = ERROR_HANDLE_EOF;
const DWORD kInvalidParameter = ERROR_INVALID_PARAMETER;

// One storage form paired with the kind of data it is tried on. The name becomes the first part of
// the archived file's name, so two rows with the same name would produce colliding files in the
// archive.
struct Form {
    const char* name;
    kxa::FileOptions options;
    // Besides picking the generator in DataFor, Mono and Stereo make the test round a file's size
    // down to an even number.
    enum { Text, Random, Mono, Stereo } data;
    // The ADPCM methods are lossy: what is read differs from what was stored.
    bool lossy;
    // Zero on a lossy row means the bytes cannot be predicted here, and the test compares the
    // length alone.
    int adpcmChannels;  // exact expectation for ADPCM alone: its channel count
};

// The methods byte is a mask of the compression steps applied to a sector, as the rows of Forms
// spell out: 0x01 Huffman, 0x08 implode, 0x40 ADPCM mono, 0x80 ADPCM stereo. So 0x89 is stereo
// ADPCM, implode and Huffman together.
kxa::FileOptions Multi(uint8_t methods, bool encrypted = false, bool keyAdjusted = false) {
    kxa::FileOptions o;
    o.storage = kxa::Storage::MultiMethod;
    o.methods = methods;
    o.encrypted = encrypted;
    o.keyAdjusted = keyAdjusted;
    return o;
}

// The dictionary holds 64 << dictionaryBits bytes: 4 gives 1 KB, 5 gives 2 KB, 6 gives 4 KB.
// Literal mode 0 keeps literals raw and 1 codes them.
kxa::FileOptions Imploded(int literalMode, int dictionaryBits, bool encrypted = false, bool keyAdjusted = false) {
    kxa::FileOptions o;
    o.storage = kxa::Storage::Imploded;
    o.implodeLiteralMode = literalMode;
    o.implodeDictionaryBits = dictionaryBits;
    o.encrypted = encrypted;
    o.keyAdjusted = keyAdjusted;
    return o;
}

// Leaves the storage field at the writer's default, so the result differs from plain options in
// the two cipher flags alone.
kxa::FileOptions Stored(bool encrypted = false, bool keyAdjusted = false) {
    kxa::FileOptions o;
    o.encrypted = encrypted;
    o.keyAdjusted = keyAdjusted;
    return o;
}

// Rows whose last value is 1 or 2 use ADPCM by itself, which lets AdpcmExpectation predict their
// bytes. Once ADPCM is mixed with another method, or with its other channel form, the row carries
// 0 and is checked for length.
std::vector<Form> Forms() {
    kxa::FileOptions huffmanTable5 = Multi(kxa::kMethodHuffman);
    huffmanTable5.huffmanTable = 5;
    kxa::FileOptions perSector = Multi(0);
    // Chooses the methods by sector number, so neighbouring sectors of one file need different
    // decoders: sector 0 is Huffman, 1 is implode, 2 is both, 3 is Huffman, and 4 starts the cycle
    // again. A reader that kept the first sector's method for the whole file would fail on this
    // row.
    perSector.sectorMethods = [](uint32_t i) -> uint8_t {
        static const uint8_t cycle[] = {0x01, 0x08, 0x09, 0x01};
        return cycle[i % 4];
    };
    return {
        {"stored", Stored(), Form::Text, false, 0},
        {"stored random", Stored(), Form::Random, false, 0},
        {"enciphered", Stored(true), Form::Text, false, 0},
        {"key adjusted", Stored(true, true), Form::Random, false, 0},
        {"huffman", Multi(0x01), Form::Text, false, 0},
        {"huffman table 5", huffmanTable5, Form::Text, false, 0},
        {"huffman on random data", Multi(0x01), Form::Random, false, 0},
        {"implode method", Multi(0x08), Form::Text, false, 0},
        {"huffman and implode", Multi(0x09), Form::Text, false, 0},
        {"methods per sector", perSector, Form::Text, false, 0},
        {"huffman enciphered", Multi(0x01, true), Form::Text, false, 0},
        {"huffman and implode key adjusted", Multi(0x09, true, true), Form::Text, false, 0},
        {"adpcm mono", Multi(0x40), Form::Mono, true, 1},
        {"adpcm stereo", Multi(0x80), Form::Stereo, true, 2},
        {"adpcm mono and huffman", Multi(0x41), Form::Mono, true, 0},
        {"adpcm stereo and huffman", Multi(0x81), Form::Stereo, true, 0},
        {"adpcm stereo, huffman, implode", Multi(0x89, true), Form::Stereo, true, 0},
        {"both adpcm", Multi(0xC0), Form::Stereo, true, 0},
        {"adpcm mono and implode", Multi(0x48), Form::Mono, true, 0},
        {"adpcm mono, huffman, implode", Multi(0x49), Form::Mono, true, 0},
        {"adpcm stereo and implode", Multi(0x88), Form::Stereo, true, 0},
        {"both adpcm and huffman", Multi(0xC1), Form::Stereo, true, 0},
        {"both adpcm and implode", Multi(0xC8), Form::Stereo, true, 0},
        {"every method", Multi(0xC9, true, true), Form::Stereo, true, 0},
        {"imploded 1 KB dictionary, raw literals", Imploded(0, 4), Form::Text, false, 0},
        {"imploded 2 KB dictionary, coded literals", Imploded(1, 5), Form::Text, false, 0},
        {"imploded 4 KB dictionary", Imploded(0, 6), Form::Text, false, 0},
        {"imploded random", Imploded(1, 6), Form::Random, false, 0},
        {"imploded enciphered", Imploded(1, 6, true), Form::Text, false, 0},
        {"imploded key adjusted", Imploded(0, 5, true, true), Form::Text, false, 0},
    };
}

// The same form, size and seed must give the same bytes, while the caller varies the seed to keep
// files distinguishable. Sizes for Mono and Stereo are expected to be even, because a sample takes
// two bytes.
Bytes DataFor(const Form& form, size_t size, uint32_t seed) {
    switch (form.data) {
        case Form::Text: return TextData(size, seed);
        case Form::Random: return RandomData(size, seed);
        case Form::Mono: return SoundData(size, 1, seed);
        case Form::Stereo: return SoundData(size, 2, seed);
    }
    // Reached when data holds none of the four enumerators; every real form returns from the
    // switch.
    return {};
}

// What the reader must deliver for an ADPCM-only file: per sector, the
// encoder's own account of its lossy output, or the bytes when the sector was
// stored raw.
Bytes AdpcmExpectation(const Bytes& data, uint32_t sectorSize, int channels, int shift) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += sectorSize) {
        // The last chunk is cut to what is left. With 50000 bytes and 4096-byte sectors, twelve
        // chunks are full and the thirteenth has 848 bytes.
        std::span<const uint8_t> chunk(data.data() + at, std::min<size_t>(sectorSize, data.size() - at));
        Bytes block = encoders::CompressBlock(chunk, channels == 1 ? 0x40 : 0x80);
        // A sector counts as compressed when the encoder produced something smaller than its
        // input. An empty or equally long result means the sector is stored raw, and raw sectors
        // come back without loss, so this choice has to agree with the writer's for each sector.
        if (!block.empty() && block.size() < chunk.size()) {
            Bytes decoded;
            // Called for its last argument: the samples as a decoder will reproduce them, which
            // differ from the input.
            encoders::AdpcmEncode(chunk, channels, shift, &decoded);
            out.insert(out.end(), decoded.begin(), decoded.end());
        } else {
            out.insert(out.end(), chunk.begin(), chunk.end());
        }
    }
    return out;
}

class ReadTest : public FileSystemTest {};

// Crosses each form with nine sizes, twice: with 512-byte sectors in an archive that starts its
// file, then with 4096-byte sectors behind a host. Each file is read in three ways that must agree
// with one another before the result is compared with the source data.
TEST_F(ReadTest, EveryStorageFormReadsWholeAndInPieces) {
    // The sizes are cycled and add up to 10233, so a 50000-byte file takes almost five rounds and
    // the reads start at ever different places within a sector. 511 and 513 straddle the small
    // sector size, 4096 equals the large one, and 5000 reaches across a boundary of either.
    const std::vector<uint32_t> pieces = {1, 7, 100, 4096, 3, 5000, 511, 513, 2};
    // The larger sectors are read from an archive appended to an executable:
    // key-adjusted files count their position from the archive's header.
    Bytes host = RandomData(5000, 77);
    // The two letters that open a Windows executable.
    host[0] = 'M', host[1] = 'Z';
    for (uint16_t shift : {0, 3}) {
        uint32_t sectorSize = 512u << shift;
        // Covers the empty file, files shorter than one 4-byte cipher word, both sides of a sector
        // boundary, an exact number of sectors, and a short last sector. The 6 extra bytes leave
        // that last sector with one whole word and two bytes over.
        const size_t sizes[] = {
            0, 1, 3, sectorSize - 1, sectorSize, sectorSize + 1, 3 * sectorSize, 3 * sectorSize + 6, 50000};
        kxa::ArchiveOptions options;
        options.sectorSizeShift = shift;
        // Tests that rely on recorded CRCs turn this on.
        options.attributes.write = true;
        kxa::ArchiveWriter writer(options);
        std::vector<Form> forms = Forms();
        std::vector<std::pair<std::string, Bytes>> files;
        uint32_t seed = 1;
        for (const Form& form : forms) {
            for (size_t size : sizes) {
                // ADPCM takes whole 16-bit samples.
                size_t n = (form.data == Form::Mono || form.data == Form::Stereo) ? size & ~size_t(1) : size;
                // Both sizes go into the name because rounding can make them meet: with 512-byte
                // sectors, sizes 512 and 513 both give 512 bytes of sound. With the rounded size
                // alone, the two files would share a name.
                std::string name = std::string(form.name) + "\\" + std::to_string(size) + "\\" + std::to_string(n);
                // A new seed for each file makes the contents differ, so a read that delivered
                // another file's sector would show up.
                Bytes data = DataFor(form, n, seed++);
                writer.Add(name, data, form.options);
                // Kept in the order of the two loops, form outside and size inside. The checking
                // loops below walk the same order and rely on a running index to find each entry.
                files.emplace_back(name, data);
            }
        }
        HQARCHIVE archive = OpenArchive(Build("forms.kxa", writer, shift ? host : Bytes()));
        ASSERT_NE(archive, nullptr);
        // The host has 5000 bytes, and the archive begins at the next multiple of 512: 10 * 512 =
        // 5120.
        EXPECT_EQ(archive->archiveOffset, shift ? 5120u : 0u);
        size_t index = 0;
        for (const Form& form : forms) {
            for (size_t s = 0; s < sizeof sizes / sizeof sizes[0]; ++s, ++index) {
                const auto& [name, data] = files[index];
                SCOPED_TRACE(name + " in " + std::to_string(sectorSize) + "-byte sectors");
                HQFILE file = nullptr;
                ASSERT_TRUE(QFileOpenFile(archive, name.c_str(), 0, &file));
                EXPECT_EQ(QFileGetFileSize(file, nullptr), data.size());
                // An empty file has nothing to check and starts with the check off. ADPCM files
                // start with it on like the others, so it has to be dropped while they are read,
                // or their lossy output would raise reports.
                EXPECT_EQ(file->crcCheck, data.empty() ? 0u : 1u);
                Bytes whole = ReadWhole(file);
                QFileCloseFile(file);
                // The first pass left its handle at the end of the file, so the pass in pieces
                // needs a fresh one that starts at 0.
                ASSERT_TRUE(QFileOpenFile(archive, name.c_str(), 0, &file));
                Bytes small = ReadInPieces(file, pieces);
                QFileCloseFile(file);
                EXPECT_EQ(whole, small);
                EXPECT_EQ(Load(archive, name), whole);
                // Three strengths of comparison: the stored bytes for lossless forms, the
                // encoder's predicted output for ADPCM alone, and the length for mixtures. The
                // mixtures still had to read the same whole, in pieces and through Load.
                if (!form.lossy)
                    EXPECT_EQ(whole, data);
                else if (form.adpcmChannels)
                    EXPECT_EQ(whole, AdpcmExpectation(data, sectorSize, form.adpcmChannels, 5));
                else
                    EXPECT_EQ(whole.size(), data.size());
            }
        }
        // Every lossless file matched its recorded CRC; the ADPCM ones did not
        // and were not checked.
        EXPECT_TRUE(reports_.empty()) << reports_.size() << " reports, first for " << reports_[0].name;
        QFileCloseArchive(archive);
    }
}

// 300000 bytes fill nine sectors of 32768 bytes and leave 5088 for a tenth, so whole sectors and a
// partial one are covered for plain, enciphered Huffman and key-adjusted imploded storage.
TEST_F(ReadTest, LargeSectorsAndLargeFiles) {
    kxa::ArchiveOptions options;
    options.sectorSizeShift = 6;  // 32 KB
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    Bytes text = TextData(300000, 8);
    writer.Add("plain", text);
    writer.Add("huffman", text, Multi(0x01, true));
    writer.Add("imploded", text, Imploded(1, 6, true, true));
    HQARCHIVE archive = OpenArchive(Build("large.kxa", writer));
    for (const char* name : {"plain", "huffman", "imploded"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Load(archive, name), text);
        HQFILE file = nullptr;
        ASSERT_TRUE(QFileOpenFile(archive, name, 0, &file));
        // The first piece crosses the boundary at 32768. The third runs from 40001 to 110001 and
        // so contains the whole of sector 2 (65536 to 98304) with partial sectors on both sides.
        EXPECT_EQ(ReadInPieces(file, {40000, 1, 70000, 33}), text);
        QFileCloseFile(file);
    }
    EXPECT_TRUE(reports_.empty());
    QFileCloseArchive(archive);
}

TEST_F(ReadTest, TwoFilesSharingTheSectorCacheReadCorrectly) {
    kxa::ArchiveWriter writer;
    // Different kinds of data, stored in different ways: a cached sector handed to the wrong file
    // cannot pass for the right one.
    Bytes a = TextData(20000, 1), b = RandomData(20000, 2);
    writer.Add("a", a, Multi(0x01));
    writer.Add("b", b, Stored(true));
    HQARCHIVE archive = OpenArchive(Build("cache.kxa", writer));
    HQFILE fa = nullptr, fb = nullptr;
    ASSERT_TRUE(QFileOpenFile(archive, "a", 0, &fa));
    ASSERT_TRUE(QFileOpenFile(archive, "b", 0, &fb));
    Bytes ra(a.size()), rb(b.size());
    // Reads longer than the read buffer but not sector-aligned go through the
    // archive's one-sector cache, which the two files take from each other.
    for (uint32_t at = 0; at < a.size();) {
        // One byte more than a 4096-byte sector, so each start slips one byte further into its
        // sector: 0, 4097, 8194, 12291, 16388. The fifth read takes the remaining 3612 bytes.
        uint32_t n = std::min<uint32_t>(4097, (uint32_t)a.size() - at);
        // The reads alternate, so whatever one file left in the cache has been open to replacement
        // by the other before it is needed again.
        ASSERT_TRUE(QFileReadFile(fa, ra.data() + at, n, nullptr, nullptr));
        ASSERT_TRUE(QFileReadFile(fb, rb.data() + at, n, nullptr, nullptr));
        at += n;
    }
    EXPECT_EQ(ra, a);
    EXPECT_EQ(rb, b);
    QFileCloseFile(fa);
    // Checked while fb is still open, although b was the last to read: neither file may remain
    // recorded as owner of the cached sector at this point.
    EXPECT_EQ(archive->cacheOwner, nullptr);
    QFileCloseFile(fb);
    QFileCloseArchive(archive);
}

// Runs the same steps on a compressed and on a plain stored file, because both must treat the end
// alike.
TEST_F(ReadTest, ReadingPastTheEnd) {
    kxa::ArchiveWriter writer;
    Bytes data = TextData(5000);
    writer.Add("f", data, Multi(0x01));
    writer.Add("g", data);
    HQARCHIVE archive = OpenArchive(Build("end.kxa", writer));
    for (const char* name : {"f", "g"}) {
        HQFILE file = nullptr;
        ASSERT_TRUE(QFileOpenFile(archive, name, 0, &file));
        Bytes buffer(6000, 0);
        uint32_t got = 0;
        // Asking for nothing succeeds, reports 0 bytes and leaves the position at 0, which the
        // next read depends on.
        EXPECT_TRUE(QFileReadFile(file, buffer.data(), 0, &got, nullptr));
        EXPECT_EQ(got, 0u);
        EXPECT_TRUE(QFileReadFile(file, buffer.data(), 1000, &got, nullptr));
        // Position 1000 of 5000 with 5000 bytes asked for: the call returns false, yet the 4000
        // bytes that exist are delivered and counted. A caller must look at the count, not just at
        // the result.
        EXPECT_FALSE(QFileReadFile(file, buffer.data() + 1000, 5000, &got, nullptr));
        EXPECT_EQ(GetLastError(), kHandleEof);
        EXPECT_EQ(got, 4000u);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5000), data);
        // The short read left the file at its end: nothing more comes.
        EXPECT_FALSE(QFileReadFile(file, buffer.data(), 1, &got, nullptr));
        EXPECT_EQ(GetLastError(), kHandleEof);
        EXPECT_EQ(got, 0u);
        // The file is at its end here, so the different error code shows that a null buffer is
        // turned down before the end is considered.
        EXPECT_FALSE(QFileReadFile(file, nullptr, 1, &got, nullptr));
        EXPECT_EQ(GetLastError(), kInvalidParameter);
        QFileCloseFile(file);
    }
    QFileCloseArchive(archive);
}

// A request record on an archive without background reading: the read is
// done at the record's offset on the caller's thread, the file's position
// stays, and the record's event is signalled.
TEST_F(ReadTest, ReadsWithARequestRecord) {
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    Bytes data = TextData(20000, 4);
    kxa::FileOptions wrong = Multi(0x01);
    // One bit off the real CRC, so a completed check is bound to raise a report. That makes the
    // report count below a direct sign of whether the check took place.
    wrong.crc = kxa::Crc32(data) ^ 1;
    writer.Add("f", data, wrong);
    HQARCHIVE archive = OpenArchive(Build("request.kxa", writer));
    HQFILE file = nullptr;
    ASSERT_TRUE(QFileOpenFile(archive, "f", 0, &file));
    // Manual reset and not signalled at first. Waiting does not clear it, so the test has to reset
    // it itself before it can observe the next signal.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    OVERLAPPED request{};
    request.hEvent = event;
    request.Offset = 5000;
    Bytes out(data.size());
    // Starts at 1 so that the 0 expected from the empty read must have been written by the call.
    uint32_t got = 1;

    // Even a read of no bytes has to signal the event, or a caller waiting on it would hang.
    EXPECT_TRUE(QFileReadFile(file, out.data(), 0, &got, &request));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // Without this the next wait would succeed on the signal of the empty read.
    ResetEvent(event);

    EXPECT_TRUE(QFileReadFile(file, out.data(), 100, &got, &request));
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), Bytes(data.begin() + 5000, data.begin() + 5100));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // The file's own position stays at 0: the plain reads below start there.

    // A whole read through a record from offset 0 gets its CRC verdict ...
    request.Offset = 0;
    // The read succeeds and delivers the data although the recorded CRC disagrees; the
    // disagreement shows in the report alone.
    EXPECT_TRUE(QFileReadFile(file, out.data(), (uint32_t)out.size(), &got, &request));
    EXPECT_EQ(out, data);
    EXPECT_EQ(reports_.size(), 1u);

    // ... while a record read out of sequence turns the check off for a
    // sequential read in progress.
    reports_.clear();
    // Begins a sequential read at position 0, with the CRC covering the first 1000 bytes.
    EXPECT_TRUE(QFileReadFile(file, out.data(), 1000, &got, nullptr));
    request.Offset = 10000;
    // The 100 bytes land where the following read will write, so they are overwritten and the
    // final comparison still sees the file in order.
    EXPECT_TRUE(QFileReadFile(file, out.data() + 1000, 100, &got, &request));
    // Takes up at position 1000, which the record read must not have moved, and finishes the file.
    // The recorded CRC is one bit off, so an empty report list proves that no verdict was reached.
    EXPECT_TRUE(QFileReadFile(file, out.data() + 1000, (uint32_t)data.size() - 1000, &got, nullptr));
    EXPECT_EQ(out, data);
    EXPECT_TRUE(reports_.empty());
    CloseHandle(event);
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

// An archive opened for background reading hands its reads to the read
// worker; what a caller receives is the same.
TEST_F(ReadTest, BackgroundArchivesDeliverTheSameBytes) {
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    Bytes data = TextData(300000, 9);
    writer.Add("f", data, Multi(0x09, true));
    writer.Add("g", data, Imploded(1, 6));
    HQARCHIVE archive = OpenArchive(Build("background.kxa", writer), 0, QFILE_ARCHIVE_BACKGROUND);
    ASSERT_NE(archive, nullptr);
    // Confirms that the flag took effect; otherwise the rest would pass on ordinary reads and
    // prove nothing about background ones.
    EXPECT_EQ(archive->backgroundMode, 1u);
    for (const char* name : {"f", "g"}) {
        EXPECT_EQ(Load(archive, name), data) << name;
        HQFILE file = nullptr;
        ASSERT_TRUE(QFileOpenFile(archive, name, 0, &file));
        // One round is 204114 bytes, so the file ends inside the third read of the second round,
        // with 91789 bytes left for it.
        EXPECT_EQ(ReadInPieces(file, {1, 4096, 200000, 17}), data) << name;
        QFileCloseFile(file);
    }
    EXPECT_TRUE(reports_.empty());
    QFileCloseArchive(archive);
}

TEST_F(ReadTest, AnEncipheredSliceKeepsItsLastBytesInPlain) {
    kxa::ArchiveWriter writer;
    // A hundred 4-byte words and 3 bytes over. The cipher works on whole words, so the odd 3 have
    // none to belong to.
    Bytes data = RandomData(4 * 100 + 3, 11);
    writer.Add("odd", data, Stored(true));
    kxa::Layout layout;
    std::string path = Build("odd.kxa", writer, {}, &layout);
    Bytes bytes = test::ReadAll(dir_ / "odd.kxa");
    // The archive has no host in front of it, so the offset from the layout serves directly as an
    // index into the file's bytes.
    uint32_t at = layout.files[0].dataOffset;
    EXPECT_NE(0, std::memcmp(bytes.data() + at, data.data(), 400));
    EXPECT_EQ(0, std::memcmp(bytes.data() + at + 400, data.data() + 400, 3));
    HQARCHIVE archive = OpenArchive(path);
    EXPECT_EQ(Load(archive, "odd"), data);
    QFileCloseArchive(archive);
}

TEST_F(ReadTest, TheCrcVerdict) {
    kxa::ArchiveOptions options;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    Bytes text = TextData(30000, 5);
    // Takes the options by value and returns the changed copy, so any storage form can be given a
    // CRC that is one bit off for text.
    auto wrong = [&](kxa::FileOptions o) {
        o.crc = kxa::Crc32(text) ^ 1;
        return o;
    };
    writer.Add("wrong", text, wrong(Stored()));
    writer.Add("wrong compressed", text, wrong(Multi(0x09, true)));
    writer.Add("right", text, Multi(0x01));
    kxa::FileOptions none = Stored();
    // A recorded CRC of 0 stands for no CRC: the file is read without a verdict although 0 does
    // not match its data.
    none.crc = 0;
    writer.Add("none", text, none);
    Bytes sound = SoundData(30000, 1, 2);
    kxa::FileOptions adpcm = Multi(0x41);
    adpcm.crc = kxa::Crc32(sound) ^ 1;  // whatever it is: the check is off
    writer.Add("adpcm", sound, adpcm);
    HQARCHIVE archive = OpenArchive(Build("crc.kxa", writer));

    struct Case {
        const char* name;
        size_t reports;
    } cases[] = {{"wrong", 1}, {"wrong compressed", 1}, {"right", 0}, {"none", 0}, {"adpcm", 0}};
    for (const Case& c : cases) {
        // The verdict has to come exactly once, whether the 30000 bytes are asked for in one
        // request or gathered over many calls that ignore sector boundaries.
        for (const std::vector<uint32_t>& pieces : std::vector<std::vector<uint32_t>>{{40000}, {1, 999, 4096, 77}}) {
            reports_.clear();
            HQFILE file = nullptr;
            ASSERT_TRUE(QFileOpenFile(archive, c.name, 0, &file));
            ReadInPieces(file, pieces);
            // Must stop the test on a mismatch, because the lines below index the first report.
            ASSERT_EQ(reports_.size(), c.reports) << c.name << " in pieces of " << pieces[0];
            if (c.reports) {
                EXPECT_EQ(reports_[0].code, QUARRY_ERROR_FILE_CORRUPT);
                EXPECT_EQ(reports_[0].reason, KXA_DAMAGE_CRC_MISMATCH);
                // A CRC report carries the archived file's name, unlike the undecoded-sector
                // report, which carries the archive's path.
                EXPECT_EQ(reports_[0].name, c.name);
                EXPECT_EQ(reports_[0].line, -4);
                EXPECT_EQ(reports_[0].allowContinue, 0);
            }
            QFileCloseFile(file);
        }
    }

    // Reading only a part gives no verdict.
    reports_.clear();
    HQFILE file = nullptr;
    ASSERT_TRUE(QFileOpenFile(archive, "wrong", 0, &file));
    // One byte short of the file. The recorded CRC is off, so a verdict given too early would be
    // seen as a report.
    Bytes part(29999);
    EXPECT_TRUE(QFileReadFile(file, part.data(), (uint32_t)part.size(), nullptr, nullptr));
    EXPECT_TRUE(reports_.empty());
    QFileCloseFile(file);
    QFileCloseArchive(archive);
}

TEST_F(ReadTest, DamagedSectorData) {
    // Sector 0 compresses (text); sector 1 does not (random) and is stored raw.
    Bytes data = TextData(4096, 1);
    Bytes random = RandomData(4096, 2);
    data.insert(data.end(), random.begin(), random.end());
    kxa::Layout layout;
    kxa::ArchiveOptions options;
    // The second file's flags name a compression this reader does not know.
    options.tamper = [](kxa::Tables& t) { t.blocks[1].flags = (t.blocks[1].flags & ~0xFF00u) | 0x0400u; };
    kxa::ArchiveWriter tampered(options);
    // The first three files hold the same data, so their results differ through the damage alone.
    // "plain" stays intact and serves to fill the cache at the end.
    tampered.Add("bad method", data, Multi(0x01));
    tampered.Add("foreign compression", data, Multi(0x01));
    tampered.Add("short sector", data, Multi(0x01));
    tampered.Add("plain", random, Multi(0x01));
    std::string path = Build("damaged-data.kxa", tampered, {}, &layout);

    // The first sector's method byte gets an unknown bit; in "short sector"
    // it says "stored", so the sector decodes to fewer bytes than its size.
    Bytes bytes = test::ReadAll(dir_ / "damaged-data.kxa");
    // Indexes 0 and 2 are "bad method" and "short sector" in the order of adding. Index 1 has been
    // dealt with through its flags.
    for (auto [index, method] : {std::pair{0, 0x02}, std::pair{2, 0x00}}) {
        uint32_t tableAt = layout.files[index].dataOffset;
        uint32_t first;
        // A compressed file begins with its sector offsets, counted from the start of that table.
        // The first entry leads to sector 0, whose leading byte names its methods. Copying avoids
        // a misaligned 32-bit read.
        std::memcpy(&first, bytes.data() + tableAt, 4);
        bytes[tableAt + first] = static_cast<uint8_t>(method);
    }
    WriteBytes("damaged-data.kxa", bytes);

    HQARCHIVE archive = OpenArchive(path);
    for (const char* name : {"bad method", "foreign compression", "short sector"}) {
        SCOPED_TRACE(name);
        reports_.clear();
        HQFILE file = nullptr;
        ASSERT_TRUE(QFileOpenFile(archive, name, 0, &file));
        // Filled with a value other than zero, so zeros found later were written by the reader and
        // are not left over from the buffer.
        Bytes out(data.size(), 0xAA);
        // An undecodable sector does not fail the read: the call returns true, and the damage is
        // seen in the zeros and, for two of the files, in a report.
        EXPECT_TRUE(QFileReadFile(file, out.data(), (uint32_t)out.size(), nullptr, nullptr));
        // What no decoder wrote reads as zeros; the raw sector is copied.
        Bytes head(out.begin(), out.begin() + 4096);
        if (std::string(name) == "short sector") {
            // The compressed bytes are now taken as literal content, so the sector begins with
            // them. Being fewer than 4096, they leave a tail to be zeroed, of which the last 100
            // bytes are checked.
            EXPECT_NE(head, Bytes(4096, 0));
            EXPECT_EQ(Bytes(head.end() - 100, head.end()), Bytes(100, 0));
        } else {
            EXPECT_EQ(head, Bytes(4096, 0));
        }
        // Damage to sector 0 must not reach sector 1.
        EXPECT_EQ(Bytes(out.begin() + 4096, out.end()), random);
        // A compression named by the file's flags that the reader does not know gives zeros
        // without a report; a sector that fails to decode is reported once.
        if (std::string(name) != "foreign compression") {
            ASSERT_EQ(reports_.size(), 1u);
            EXPECT_EQ(reports_[0].code, QUARRY_ERROR_FILE_CORRUPT);
            EXPECT_EQ(reports_[0].reason, KXA_DAMAGE_SECTOR_UNDECODED);
            EXPECT_EQ(reports_[0].name, path);
            EXPECT_EQ(reports_[0].line, -4);
        } else {
            EXPECT_TRUE(reports_.empty());
        }
        QFileCloseFile(file);
    }

    // A small read goes through the one-sector cache: the short sector's
    // missing bytes must not be the bytes another file left there.
    HQFILE plain = nullptr, damaged = nullptr;
    ASSERT_TRUE(QFileOpenFile(archive, "plain", 0, &plain));
    ASSERT_TRUE(QFileOpenFile(archive, "short sector", 0, &damaged));
    uint8_t byte = 0;
    // One byte is enough to bring a full sector of random data into the cache, so leftovers in the
    // damaged sector's tail would show as values other than zero.
    ASSERT_TRUE(QFileReadFile(plain, &byte, 1, nullptr, nullptr));
    Bytes pieces = ReadInPieces(damaged, {100});
    ASSERT_GE(pieces.size(), 4096u);
    EXPECT_EQ(Bytes(pieces.begin() + 3996, pieces.begin() + 4096), Bytes(100, 0));
    QFileCloseFile(plain);
    QFileCloseFile(damaged);
    QFileCloseArchive(archive);
}

// A compressed file whose sector offset table is damaged in the way given,
// either in the archive's bytes (the table of 4 offsets at tableAt) or in its
// block entry.
struct TableCase {
    // Each case sets either bytes or tables and leaves the other empty. The test checks bytes
    // before calling it and passes tables on to the writer as it is.
    const char* what;
    std::function<void(Bytes& archive, uint32_t tableAt)> bytes;
    std::function<void(kxa::Tables&)> tables;
    // The damage that must be recorded, which tells the cases apart: all of them fail with the
    // same error code.
    KxaDamage reason;
    uint64_t hostSize = 0;  // the host file grown (sparse) to this size
};

// Entries are 32-bit and counted from 0. In the table of a three-sector file, entry i is where
// sector i starts and entry 3 is where the last sector ends.
void SetOffset(Bytes& b, uint32_t tableAt, int index, uint32_t value) {
    std::memcpy(b.data() + tableAt + 4 * index, &value, 4);
}
uint32_t GetOffset(const Bytes& b, uint32_t tableAt, int index) {
    uint32_t value;
    std::memcpy(&value, b.data() + tableAt + 4 * index, 4);
    return value;
}

TEST_F(ReadTest, DamagedSectorOffsetTablesFailTheRead) {
    // Offsets count from the table's own start. Setting the last one to the archive's size
    // therefore puts the end beyond the file by exactly the table's position. A size of 0x7FFFFFFF
    // means 524288 sectors of 4096 bytes, whose table alone needs 2097156 bytes. In the last case
    // the host is large enough for the claimed end, so comparing with the host's size would not be
    // enough to refuse it.
    const TableCase cases[] = {
        {"offsets not ascending", [](Bytes& b, uint32_t at) { SetOffset(b, at, 1, 3); }, nullptr,
         KXA_DAMAGE_SECTOR_OFFSETS_ORDER},
        {"the last offset falling back", [](Bytes& b, uint32_t at) { SetOffset(b, at, 3, GetOffset(b, at, 2) - 1); },
         nullptr, KXA_DAMAGE_SECTOR_OFFSETS_ORDER},
        {"last offset beyond the file", [](Bytes& b, uint32_t at) { SetOffset(b, at, 3, 0x00F00000); }, nullptr,
         KXA_DAMAGE_SECTORS_OUTSIDE},
        {"a sector ending beyond the file", [](Bytes& b, uint32_t at) { SetOffset(b, at, 3, (uint32_t)b.size()); },
         nullptr, KXA_DAMAGE_SECTORS_OUTSIDE},
        {"table larger than the file", nullptr, [](kxa::Tables& t) { t.blocks[0].fileSize = 0x7FFFFFFF; },
         KXA_DAMAGE_SECTOR_TABLE_OUTSIDE},
        // Inside a host of over 4 GiB, but past the 32-bit positions of the
        // format: read, the run's length would wrap.
        {"sectors ending beyond 4 GiB of a larger host",
         [](Bytes& b, uint32_t at) { SetOffset(b, at, 3, 0xFFFFFFF0u); }, nullptr, KXA_DAMAGE_SECTORS_OUTSIDE,
         0x100100000ull},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.what);
        kxa::ArchiveOptions options;
        options.tamper = c.tables;
        kxa::ArchiveWriter writer(options);
        writer.Add("f", TextData(3 * 4096, 3), Multi(0x01));
        kxa::Layout layout;
        Bytes bytes;
        ASSERT_TRUE(writer.Build(bytes, &layout));
        // Applied to the finished image in memory, after the writer has laid out the table with
        // valid offsets.
        if (c.bytes) c.bytes(bytes, layout.files[0].dataOffset);
        std::string path = WriteBytes("table.kxa", bytes);
        if (c.hostSize) std::filesystem::resize_file(dir_ / "table.kxa", c.hostSize);

        HQARCHIVE archive = OpenArchive(path);
        HQFILE file = nullptr;
        // Opening succeeds even with a damaged table, because the table is not examined until the
        // first read.
        ASSERT_TRUE(QFileOpenFile(archive, "f", 0, &file));
        // The second attempt shows that a refused table is not remembered as loaded: it has to be
        // refused again, for the same reason.
        for (int attempt = 0; attempt < 2; ++attempt) {
            Bytes out(100);
            uint32_t got = 1;
            // Clears the record so that each attempt has to set the reason itself.
            quarry::RecordDamage(KXA_DAMAGE_NONE);
            EXPECT_FALSE(QFileReadFile(file, out.data(), (uint32_t)out.size(), &got, nullptr));
            EXPECT_EQ(GetLastError(), QUARRY_ERROR_FILE_CORRUPT);
            EXPECT_EQ(quarry::LastDamage(), c.reason);
            EXPECT_EQ(got, 0u);
            EXPECT_EQ(file->sectorOffsetsLoaded, 0u);
        }
        QFileCloseFile(file);
        QFileCloseArchive(archive);
    }
}

TEST_F(ReadTest, AFileExtendingBeyondItsHostDeliversWhatIsThere) {
    kxa::ArchiveOptions options;
    // The entry now claims 110000 bytes where 10000 were stored, far more than the archive file
    // holds.
    options.tamper = [](kxa::Tables& t) { t.blocks[0].fileSize += 100000; };
    kxa::ArchiveWriter writer(options);
    Bytes data = TextData(10000);
    writer.Add("f", data);
    HQARCHIVE archive = OpenArchive(Build("beyond.kxa", writer));
    HQFILE file = nullptr;
    ASSERT_TRUE(QFileOpenFile(archive, "f", 0, &file));
    Bytes out(110000);
    uint32_t got = 0;
    EXPECT_FALSE(QFileReadFile(file, out.data(), (uint32_t)out.size(), &got, nullptr));
    EXPECT_EQ(GetLastError(), kHandleEof);
    // Not an exact count: the archive's bytes that follow the file's data are delivered too, until
    // the host runs out.
    EXPECT_GE(got, data.size());
    EXPECT_LT(got, out.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + data.size()), data);
    QFileCloseFile(file);
    // A pointer that is not null, so the null expected after the failed load must have been stored
    // by the call.
    void* buffer = reinterpret_cast<void*>(1);
    EXPECT_FALSE(QFileLoadFile(archive, "f", &buffer, nullptr, 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), kHandleEof);
    EXPECT_EQ(buffer, nullptr);
    QFileCloseArchive(archive);
}

TEST_F(ReadTest, LoadFileArguments) {
    kxa::ArchiveWriter writer;
    writer.Add("script", "Extract x\r\n");
    HQARCHIVE archive = OpenArchive(Build("load.kxa", writer));
    void* buffer = nullptr;
    uint32_t size = 0;
    // With nowhere to put the buffer's address the call is refused at once, even though the file
    // exists.
    EXPECT_FALSE(QFileLoadFile(archive, "script", nullptr, &size, 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    buffer = reinterpret_cast<void*>(1);
    EXPECT_FALSE(QFileLoadFile(archive, nullptr, &buffer, &size, 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), kInvalidParameter);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_FALSE(QFileLoadFile(archive, "missing", &buffer, &size, 0, 0, nullptr));
    EXPECT_EQ(GetLastError(), kFileNotFound);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    // The size pointer may be null. The text is compared as a C string below but is stored without
    // a terminator, so the 1 asks for a byte beyond its 11.
    ASSERT_TRUE(QFileLoadFile(archive, "script", &buffer, nullptr, 1, 0, nullptr));
    EXPECT_STREQ(static_cast<char*>(buffer), "Extract x\r\n");
    // The caller owns a loaded buffer and gives it back through the library's own allocator.
    QMemFree(buffer, "test", __LINE__, 0);
    // Counted before the archive is closed: neither the refused loads nor the successful one may
    // leave a file open.
    EXPECT_EQ(OpenFileCount(), 0u);
    QFileCloseArchive(archive);
}

// The read-error modes need a system read that fails: the archive's host
// handle is swapped for one opened for writing only. A read retries with the
// same handle, so the tests end the retries through the mode and the answers.
class ReadErrorTest : public FileSystemTest {
protected:
    void SetUp() override {
        FileSystemTest::SetUp();
        kxa::ArchiveWriter writer;
        writer.Add("f", TextData(10000, 6));
        archive_ = OpenArchive(Build("modes.kxa", writer));
        // Has to come before the handle is swapped, so that the tests start from a properly opened
        // file and the failure falls on the read.
        ASSERT_TRUE(QFileOpenFile(archive_, "f", 0, &file_));
        std::string writeOnly = WriteBytes("write-only.bin", Bytes(10, 0));
        broken_ = CreateFileA(writeOnly.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(broken_, INVALID_HANDLE_VALUE);
        // Kept so that TearDown can put it back; until then this fixture alone remembers the
        // archive's real handle.
        good_ = archive_->fileHandle;
        archive_->fileHandle = broken_;
        // The list is static and outlives a test, so it is emptied here. The answer is static too
        // but is not reset here; tests that set it to 0 put back 1 themselves.
        calls_.clear();
    }
    void TearDown() override {
        // Restored before anything is closed: the archive must close its own handle, while the
        // write-only one belongs to the fixture and is closed here.
        archive_->fileHandle = good_;
        CloseHandle(broken_);
        QFileCloseFile(file_);
        QFileCloseArchive(archive_);
        FileSystemTest::TearDown();
    }
    bool Read() {
        // Wipes the previous attempt's bytes, so a comparison after a later read cannot pass on
        // old data.
        out_.assign(10000, 0);
        return QFileReadFile(file_, out_.data(), (uint32_t)out_.size(), nullptr, nullptr) != 0;
    }

    struct Call {
        std::string name;
        uint32_t code;
        // Failures before this one, from 0 for the first.
        uint32_t retry;
    };
    // Asks for a retry until the third failure.
    static int Callback(const char* name, uint32_t code, uint32_t retry) {
        calls_.push_back({name, code, retry});
        // With an answer of 1, retries 0 and 1 are granted and retry 2 is declined, which makes
        // three calls. The limit matters because the handle keeps failing and the reads would
        // otherwise go on.
        return retry < 2 ? answer_ : 0;
    }
    // From inside the report of mode 2: the retry that follows meets mode 1.
    static void SwitchToModeOne() { QFileSetReadErrorMode(QFILE_READ_ERROR_CALLBACK, &Callback); }

    HQARCHIVE archive_ = nullptr;
    HQFILE file_ = nullptr;
    HANDLE broken_ = INVALID_HANDLE_VALUE;
    HANDLE good_ = INVALID_HANDLE_VALUE;
    Bytes out_;
    static std::vector<Call> calls_;
    static int answer_;
};
std::vector<ReadErrorTest::Call> ReadErrorTest::calls_;
int ReadErrorTest::answer_ = 1;

TEST_F(ReadErrorTest, ModeZeroFailsAtOnce) {
    // A callback is passed on purpose: this mode must leave it uncalled.
    QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, &Callback);
    EXPECT_FALSE(Read());
    EXPECT_TRUE(calls_.empty());
    EXPECT_TRUE(reports_.empty());
}

TEST_F(ReadErrorTest, ModeOneAsksTheCallbackBeforeEveryRetry) {
    answer_ = 1;
    EXPECT_TRUE(QFileSetReadErrorMode(QFILE_READ_ERROR_CALLBACK, &Callback));
    EXPECT_FALSE(Read());
    ASSERT_EQ(calls_.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls_[i].retry, i);
        EXPECT_EQ(calls_[i].name, archive_->path);
        EXPECT_NE(calls_[i].code, 0u);
        // The handle is the same on each attempt, so the system's error must reach the callback
        // unchanged each time.
        EXPECT_EQ(calls_[i].code, calls_[0].code);
    }
    EXPECT_TRUE(reports_.empty());
    // Once the handle reads again (and is known to need a seek), so does the file.
    archive_->fileHandle = good_;
    archive_->filePointer = 0xFFFFFFFFu;
    EXPECT_TRUE(Read());
    EXPECT_EQ(out_, TextData(10000, 6));
}

TEST_F(ReadErrorTest, ModeOneFailsWhenTheCallbackDeclinesOrIsMissing) {
    answer_ = 0;
    QFileSetReadErrorMode(QFILE_READ_ERROR_CALLBACK, &Callback);
    EXPECT_FALSE(Read());
    EXPECT_EQ(calls_.size(), 1u);
    // With no callback there is nobody to grant a retry, so the read fails, and the call count
    // stays where the declined read left it.
    QFileSetReadErrorMode(QFILE_READ_ERROR_CALLBACK, nullptr);
    EXPECT_FALSE(Read());
    EXPECT_EQ(calls_.size(), 1u);
    answer_ = 1;
}

TEST_F(ReadErrorTest, ModeTwoReportsAndRetries) {
    answer_ = 0;
    QFileSetReadErrorMode(QFILE_READ_ERROR_REPORT, nullptr);
    // The mode retries after each report, and the handle would fail again each time. Changing the
    // mode from inside the report hands the next failure to the callback, whose answer of 0 ends
    // the read.
    onReport_ = &SwitchToModeOne;
    EXPECT_FALSE(Read());
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].code, 0u);
    EXPECT_EQ(reports_[0].name, archive_->path);
    EXPECT_EQ(reports_[0].line, -4);
    EXPECT_EQ(reports_[0].allowContinue, 0);
    // The retry after the report failed again, as the second attempt.
    ASSERT_EQ(calls_.size(), 1u);
    // The count of failures carries over the change of mode: the report took failure 0, so the
    // callback first hears of failure 1.
    EXPECT_EQ(calls_[0].retry, 1u);
    EXPECT_EQ(calls_[0].code, reports_[0].code);
    answer_ = 1;
}

}  // namespace
}  // namespace qfiletest

// The word-at-a-time CRC-32 against the writer's byte-at-a-time one, for every
// length around the 8-byte steps and every start offset within a word, and in
// pieces that split the words.
TEST(Crc32, MatchesTheByteAtATimeCrc) {
    std::vector<uint8_t> data(300);
    // 131 is odd, so the values run through all 256 bytes before they repeat.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (uint32_t start = 0; start < 8; ++start) {
        for (uint32_t length = 0; length + start <= 40; ++length) {
            std::span<const uint8_t> part(data.data() + start, length);
            // All three flags in one call: begin, add the bytes and finish. The loop after this
            // one passes them in separate calls.
            uint32_t crc = quarry::Crc32(0, data.data() + start, length, CRC32_START | CRC32_ADD | CRC32_FINISH);
            EXPECT_EQ(crc, kxa::Crc32(part)) << start << "+" << length;
        }
    }
    // Starting takes no data, so a null pointer with length 0 is in order. What comes back is a
    // running state, comparable with a finished CRC after the finish call.
    uint32_t crc = quarry::Crc32(0, nullptr, 0, CRC32_START);
    // 13 is no multiple of 8, so the pieces end inside words. 300 bytes make 23 pieces and a last
    // one of a single byte.
    for (uint32_t at = 0; at < data.size(); at += 13)
        crc = quarry::Crc32(crc, data.data() + at, std::min<uint32_t>(13, static_cast<uint32_t>(data.size()) - at),
                            CRC32_ADD);
    EXPECT_EQ(quarry::Crc32(crc, nullptr, 0, CRC32_FINISH), kxa::Crc32(data));
}

// The CRC-32 as defined, a bit at a time, against the table-driven one over
// random starts, lengths (past many 16-byte steps) and splits into pieces.
TEST(Crc32, MatchesTheBitwiseDefinitionOverRandomPieces) {
    auto bitwise = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the
            // reflected CRC-32 polynomial is applied exactly when the bit shifted out is 1.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    // A fixed seed makes each run use the same data and splits, so a failure can be repeated.
    std::mt19937 random(19);
    std::vector<uint8_t> data(5000);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    std::fill(data.begin() + 3000, data.begin() + 3300, 0xFF);  // a run of ones through the tables' top entries
    for (int round = 0; round < 400; ++round) {
        const uint32_t start = random() % 64;
        // The first 100 rounds stay below 80 bytes, including 0, where few or no wide steps fit.
        // Later rounds reach up to the data's end, and subtracting start keeps them inside it.
        const uint32_t length = round < 100 ? random() % 80 : random() % (static_cast<uint32_t>(data.size()) - start);
        const uint8_t* p = data.data() + start;
        uint32_t crc = quarry::Crc32(0, nullptr, 0, CRC32_START);
        for (uint32_t at = 0; at < length;) {
            // At least 1 and at most 700, then cut to what remains, so the loop advances on each
            // pass and ends exactly at length.
            const uint32_t piece = std::min<uint32_t>(length - at, 1 + random() % 700);
            crc = quarry::Crc32(crc, p + at, piece, CRC32_ADD);
            at += piece;
        }
        ASSERT_EQ(quarry::Crc32(crc, nullptr, 0, CRC32_FINISH), bitwise(p, length)) << start << "+" << length;
    }
}
