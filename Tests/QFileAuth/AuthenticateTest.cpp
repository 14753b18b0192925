// QFileAuthenticateArchive on both targets: against archives signed on the
// build host (the same signatures for the Windows CryptoAPI and the POSIX
// layer), against archives the writer builds here with damaged signature
// files, and with pieces of the platform missing. Every check here reads the
// host file through views of kTestViewBytes, so that each one crosses view
// borders many times; one test checks the shipped view size too.
#include "AuthTestSupport.h"

#include "ArchiveWriter.h"
#include "Signing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace authtest {
namespace {

// A prime below the sector size: view borders fall inside sectors, tables
// and the signature file, never on the grid the archive is laid out on.
constexpr uint32_t kTestViewBytes = 1021;

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr);
        DeleteContainer(kContainer);
        g_qfileAuthViewBytes = kTestViewBytes;
    }
    void TearDown() override {
        g_qfileAuthNames = &g_qfileAuthDefaultNames;
        g_qfileAuthViewBytes = kQFileAuthViewBytes;
        QFileShutdown();
    }

    // Checks bytes written to a fresh file, and also that nothing is left.
    Outcome Check(const Bytes& bytes, const std::string& name = "archive.kxa") {
        fs::path path = dir_ / name;
        test::WriteAll(path, bytes.data(), bytes.size());
        HQARCHIVE archive = nullptr;
        if (!QFileOpenArchive(WinPath(path).c_str(), 0, 0, &archive)) return {-1, 0, (uint32_t)GetLastError()};
        ResourceProbe probe(path);
        uint32_t code = 0xDEAD;
        SetLastError(0);
        int result = QFileAuthenticateArchive(archive, &code);
        uint32_t lastError = result ? 0 : (uint32_t)GetLastError();
        EXPECT_EQ(probe.Leftovers(), "");
        QFileCloseArchive(archive);
        return {result, code, lastError};
    }

    test::TempDir dir_;
};

const char* const kSignedFixtures[] = {"plain.kxa", "appended.exe", "sigend.kxa", "spanning.exe"};

TEST_F(AuthTest, HostSignedArchivesAreValid) {
    for (const char* name : kSignedFixtures) EXPECT_EQ(Check(Fixture(name)), Valid()) << name;
}

// The digest does not depend on how the host file is cut into views: views
// smaller than a sector, around the 64 KB granule, larger than the file, and
// the shipped size.
TEST_F(AuthTest, EveryViewSizeGivesTheSameDigest) {
    for (uint32_t viewBytes : {509u, 4096u, 65535u, 65536u, 65537u, 1u << 20, kQFileAuthViewBytes}) {
        g_qfileAuthViewBytes = viewBytes;
        for (const char* name : kSignedFixtures) EXPECT_EQ(Check(Fixture(name)), Valid()) << name << ", " << viewBytes;
        Bytes changed = Fixture("spanning.exe");
        changed.at(changed.size() / 2) ^= 0x08;
        EXPECT_EQ(Check(changed), Refused(QFILE_AUTH_BAD_SIGNATURE)) << viewBytes;
    }
}

// A signed range of seven 64 KB granules, read through hundreds of views: a
// flipped byte in each region is refused, bytes at view and granule borders
// included, while bytes the signature does not cover still do not matter.
TEST_F(AuthTest, FlippedByteInEachRegionAcrossViews) {
    const char* name = "spanning.exe";
    Bytes original = Fixture(name);
    uint32_t at = 0;
    KXAHEADER h{};
    KXABLOCK signature{}, before{}, after{};
    ASSERT_TRUE(HeaderOf(FixturePath(name), at, h));
    ASSERT_TRUE(BlockOf(FixturePath(name), KXA_SIGNATURE_NAME, signature));
    ASSERT_TRUE(BlockOf(FixturePath(name), "before.bin", before));
    ASSERT_TRUE(BlockOf(FixturePath(name), "after.bin", after));
    const uint64_t granule = 0x10000;
    const uint64_t signatureEnd = (uint64_t)signature.offset + signature.fileSize;
    const uint64_t archiveEnd = (uint64_t)at + h.archiveSize;
    ASSERT_GT(at, granule);
    ASSERT_LT(signature.offset % granule, granule - signature.fileSize + 64) << "the signature file crosses a granule";
    ASSERT_LT(archiveEnd, original.size());
    // The view borders of the small view size just below the signature file,
    // and the granule borders on either side of it.
    const uint64_t viewBorder = signature.offset - signature.offset % kTestViewBytes;
    const uint64_t granuleBefore = signature.offset - signature.offset % granule;
    const uint64_t granuleInside = granuleBefore + granule;
    const uint64_t granuleAfter = granuleInside + granule;
    ASSERT_LT(granuleInside, signatureEnd);
    ASSERT_LT(granuleAfter, after.offset + after.fileSize);

    struct Change {
        const char* what;
        uint64_t position;
        Outcome outcome;
    };
    const Change changes[] = {
        {"header", at + 12, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"first data byte", before.offset, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"byte before a view border", viewBorder - 1, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"byte at a view border", viewBorder, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"last byte of a granule", granuleBefore - 1, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"first byte of a granule", granuleBefore, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"byte right before the signature file", signature.offset - 1, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"key index", signature.offset, Refused(QFILE_AUTH_UNKNOWN_KEY)},
        {"reserved word", signature.offset + 5, Valid()},
        {"first signature byte", signature.offset + 8, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"signature byte at a granule border", granuleInside, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"last signature byte", signatureEnd - 1, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"byte right after the signature file", signatureEnd, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"enciphered byte at a granule border", granuleAfter, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"last byte of the archive", archiveEnd - 1, Refused(QFILE_AUTH_BAD_SIGNATURE)},
        {"image in front", granule, Valid()},
        {"first byte after the archive", archiveEnd, Valid()},
    };
    for (const Change& c : changes) {
        Bytes changed = original;
        changed.at(c.position) ^= 0x01;
        EXPECT_EQ(Check(changed), c.outcome) << c.what << " at " << c.position;
    }
}

TEST_F(AuthTest, AnyModulusSizeTheKeyDeclares) {
    // Signed with the 2048-bit key: the 512-bit built-in key refuses it, the
    // 2048-bit one (same blob format) accepts it.
    Bytes wide = Fixture("key2048.kxa");
    EXPECT_EQ(Check(wide), Refused(QFILE_AUTH_BAD_SIGNATURE));
    ScopedNames names;
    names->keyResource = "QFILEAUTHKEY2048";
    EXPECT_EQ(Check(wide), Valid());
    EXPECT_EQ(Check(Fixture("plain.kxa")), Refused(QFILE_AUTH_BAD_SIGNATURE));
}

TEST_F(AuthTest, ResultCodeIsOptionalAndArchiveIsNot) {
    HQARCHIVE archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(WinPath(FixturePath("plain.kxa")).c_str(), 0, 0, &archive));
    EXPECT_EQ(QFileAuthenticateArchive(archive, nullptr), 1);
    QFileCloseArchive(archive);

    uint32_t code = 0xDEAD;
    SetLastError(0);
    EXPECT_EQ(QFileAuthenticateArchive(nullptr, &code), 0);
    EXPECT_EQ(code, QFILE_AUTH_NOT_CHECKED);
    EXPECT_EQ(GetLastError(), 87u);
}

// Every covered byte: header fields, both tables, files' data, the bytes
// after the tables up to archiveSize, the signature itself. Each change leaves
// "(signature)" where it was, with key index 0.
TEST_F(AuthTest, ChangedCoveredByteIsBadSignature) {
    for (const char* name : {"plain.kxa", "appended.exe"}) {
        SCOPED_TRACE(name);
        Bytes original = Fixture(name);
        uint32_t at = 0;
        KXAHEADER h{};
        KXABLOCK signature{}, readme{}, payload{};
        ASSERT_TRUE(HeaderOf(FixturePath(name), at, h));
        ASSERT_TRUE(BlockOf(FixturePath(name), KXA_SIGNATURE_NAME, signature));
        ASSERT_TRUE(BlockOf(FixturePath(name), "readme.txt", readme));
        ASSERT_TRUE(BlockOf(FixturePath(name), "data\\payload.bin", payload));
        uint64_t hashEnd = (uint64_t)at + h.hashTableOffset + h.hashTableCount * KXA_HASH_ENTRY_BYTES;
        uint64_t blockEnd = (uint64_t)at + h.blockTableOffset + h.blockTableCount * KXA_DISK_BLOCK_BYTES;
        uint64_t archiveEnd = (uint64_t)at + h.archiveSize;
        ASSERT_LT(blockEnd, archiveEnd) << "the fixture has bytes after its tables";

        struct Change {
            const char* what;
            uint64_t position;
            uint8_t mask;
        };
        const Change changes[] = {
            {"headerSize", at + 4, 0x01},
            {"archiveSize", at + 8, 0x01},
            {"header reserved word", at + 12, 0x80},
            // The stored tables are one cipher stream, so a change garbles the
            // rest of it: change the last word, a free entry's block index
            // (EMPTY becomes DELETED), and the last block's flags (a bit not read).
            {"hash table", hashEnd - 4, 0x01},
            {"block table", blockEnd - 4, 0x01},
            {"first data byte", readme.offset, 0x20},
            {"enciphered data", payload.offset + payload.fileSize / 2, 0x04},
            {"last data byte", payload.offset + payload.fileSize - 1, 0x40},
            {"first byte after the tables", blockEnd, 0xFF},
            {"last byte of the archive", archiveEnd - 1, 0x10},
            {"first signature byte", signature.offset + 8, 0x01},
            {"last signature byte", signature.offset + signature.fileSize - 1, 0x80},
        };
        for (const Change& c : changes) {
            Bytes changed = original;
            changed.at(c.position) ^= c.mask;
            test::WriteAll(dir_ / "changed.kxa", changed.data(), changed.size());
            KXABLOCK found{};
            ASSERT_TRUE(BlockOf(dir_ / "changed.kxa", KXA_SIGNATURE_NAME, found)) << c.what;
            ASSERT_EQ(found.offset, signature.offset) << c.what;
            ASSERT_EQ(found.fileSize, signature.fileSize) << c.what;
            EXPECT_EQ(Check(changed), Refused(QFILE_AUTH_BAD_SIGNATURE)) << c.what;
        }
    }
}

// Bytes the signature does not cover: the executable in front of an appended
// archive, whatever follows the archive's end, the signature file's reserved
// word (the whole file is hashed as zeros).
TEST_F(AuthTest, UncoveredBytesDoNotMatter) {
    Bytes original = Fixture("appended.exe");
    uint32_t at = 0;
    KXAHEADER h{};
    KXABLOCK signature{};
    ASSERT_TRUE(HeaderOf(FixturePath("appended.exe"), at, h));
    ASSERT_TRUE(BlockOf(FixturePath("appended.exe"), KXA_SIGNATURE_NAME, signature));
    ASSERT_EQ(at, 1536u);
    uint64_t archiveEnd = (uint64_t)at + h.archiveSize;
    ASSERT_LT(archiveEnd, original.size());

    const uint64_t positions[] = {
        0, 1, 700, 1499, 1535, archiveEnd, original.size() - 1, signature.offset + 4, signature.offset + 7};
    for (uint64_t p : positions) {
        Bytes changed = original;
        changed.at(p) ^= 0x5A;
        EXPECT_EQ(Check(changed), Valid()) << "byte " << p;
    }
    Bytes reserved = original;
    Store32(reserved, signature.offset + 4, 0xFFFFFFFFu);
    EXPECT_EQ(Check(reserved), Valid());

    for (const char* name : kSignedFixtures) {
        Bytes longer = Fixture(name);
        longer.insert(longer.end(), 4096, 0xC3);
        EXPECT_EQ(Check(longer), Valid()) << name;
    }
}

TEST_F(AuthTest, SignatureThatEndsTheArchive) {
    Bytes original = Fixture("sigend.kxa");
    uint32_t at = 0;
    KXAHEADER h{};
    KXABLOCK signature{}, payload{};
    ASSERT_TRUE(HeaderOf(FixturePath("sigend.kxa"), at, h));
    ASSERT_TRUE(BlockOf(FixturePath("sigend.kxa"), KXA_SIGNATURE_NAME, signature));
    ASSERT_TRUE(BlockOf(FixturePath("sigend.kxa"), "data\\payload.bin", payload));
    ASSERT_EQ((uint64_t)signature.offset + signature.fileSize, (uint64_t)at + h.archiveSize);
    ASSERT_EQ(original.size(), (uint64_t)at + h.archiveSize);

    uint64_t hashLastWord = (uint64_t)at + h.hashTableOffset + h.hashTableCount * KXA_HASH_ENTRY_BYTES - 4;
    for (uint64_t p : {(uint64_t)payload.offset + payload.fileSize - 1,
                       (uint64_t)signature.offset + signature.fileSize - 1, hashLastWord, (uint64_t)at + 12}) {
        Bytes changed = original;
        changed.at(p) ^= 0x01;
        EXPECT_EQ(Check(changed), Refused(QFILE_AUTH_BAD_SIGNATURE)) << "byte " << p;
    }
}

TEST_F(AuthTest, KeyIndexOtherThanZeroIsUnknownKey) {
    Bytes original = Fixture("plain.kxa");
    KXABLOCK signature{};
    ASSERT_TRUE(BlockOf(FixturePath("plain.kxa"), KXA_SIGNATURE_NAME, signature));
    for (uint32_t index : {1u, 2u, 0x100u, 0xFFFFFFFFu}) {
        Bytes changed = original;
        Store32(changed, signature.offset, index);
        EXPECT_EQ(Check(changed), Refused(QFILE_AUTH_UNKNOWN_KEY)) << index;
    }
}

// A file cut short, or a header whose archiveSize reaches past the file's end:
// the bytes the signature covers are not all there.
TEST_F(AuthTest, ArchiveEndPastTheFile) {
    Bytes original = Fixture("plain.kxa");
    Bytes cut(original.begin(), original.end() - 1);
    EXPECT_EQ(Check(cut), Refused(QFILE_AUTH_BAD_SIGNATURE));
    Bytes longer = original;
    Store32(longer, 8, Load32(longer, 8) + 4096);
    EXPECT_EQ(Check(longer), Refused(QFILE_AUTH_BAD_SIGNATURE));
}

// ---- Archives the writer builds here --------------------------------------

constexpr uint32_t kRoom512 = 8 + 64;

Bytes WriterArchive(const std::function<void(kxa::ArchiveWriter&)>& add,
                    std::function<void(kxa::Tables&)> tamper = nullptr) {
    kxa::ArchiveOptions options;
    options.tamper = std::move(tamper);
    kxa::ArchiveWriter writer(options);
    writer.Add("readme.txt", std::string("Built by the writer for test_qfileauth.\r\n"));
    add(writer);
    writer.Add("data\\more.bin", kxa::Bytes(3000, 0x42));
    kxa::Bytes out;
    std::string error;
    EXPECT_TRUE(writer.Build(out, nullptr, &error)) << error;
    return out;
}

// The block entry of the (second) file added by `add`.
void TamperSignature(kxa::Tables& tables, const std::function<void(KXADISKBLOCK&)>& change) {
    change(tables.blocks.at(1));
}

TEST_F(AuthTest, NoSignatureFile) {
    struct Case {
        const char* what;
        std::function<void(kxa::ArchiveWriter&)> add;
    };
    const Case cases[] = {
        {"none", [](kxa::ArchiveWriter&) {}},
        {"another variant only",
         [](kxa::ArchiveWriter& w) {
             kxa::FileOptions o;
             o.variant = 1;
             w.Add(KXA_SIGNATURE_NAME, kxa::Bytes(kRoom512, 0), o);
         }},
        {"another subvariant only",
         [](kxa::ArchiveWriter& w) {
             kxa::FileOptions o;
             o.subvariant = 2;
             w.Add(KXA_SIGNATURE_NAME, kxa::Bytes(kRoom512, 0), o);
         }},
        {"deleted entry only", [](kxa::ArchiveWriter& w) { w.AddDeleted(KXA_SIGNATURE_NAME); }},
        {"similar name", [](kxa::ArchiveWriter& w) { w.Add("(signature).bak", kxa::Bytes(kRoom512, 0)); }},
    };
    for (const Case& c : cases) EXPECT_EQ(Check(WriterArchive(c.add)), Refused(QFILE_AUTH_NO_SIGNATURE)) << c.what;
    // Found whatever the case of the name's letters.
    Bytes upper = WriterArchive([](kxa::ArchiveWriter& w) { w.Add("(SIGNATURE)", kxa::Bytes(kRoom512, 0)); });
    EXPECT_EQ(Check(upper), Refused(QFILE_AUTH_BAD_SIGNATURE));
}

TEST_F(AuthTest, UnusableSignatureFile) {
    auto room = [](kxa::FileOptions options, uint32_t size = kRoom512) {
        return [options, size](kxa::ArchiveWriter& w) { w.Add(KXA_SIGNATURE_NAME, kxa::Bytes(size, 0), options); };
    };
    kxa::FileOptions plain, huffman, imploded, enciphered, otherMethod;
    huffman.storage = kxa::Storage::MultiMethod;
    imploded.storage = kxa::Storage::Imploded;
    enciphered.encrypted = true;
    otherMethod.extraFlags = 0x00000400;  // a compression bit with no decoder: still not raw bytes
    struct Case {
        const char* what;
        std::function<void(kxa::ArchiveWriter&)> add;
        std::function<void(kxa::Tables&)> tamper;
    };
    const Case cases[] = {
        {"compressed", room(huffman), nullptr},
        {"imploded", room(imploded), nullptr},
        {"enciphered", room(enciphered), nullptr},
        {"other compression bit", room(otherMethod), nullptr},
        {"8 bytes", room(plain, 8), nullptr},
        {"4 bytes", room(plain, 4), nullptr},
        {"empty", room(plain, 0), nullptr},
        {"at offset 0", room(plain), [](kxa::Tables& t) { TamperSignature(t, [](KXADISKBLOCK& b) { b.offset = 0; }); }},
        {"past the file's end", room(plain),
         [](kxa::Tables& t) { TamperSignature(t, [](KXADISKBLOCK& b) { b.offset = 0x7FFFFF00u; }); }},
        {"longer than the file", room(plain),
         [](kxa::Tables& t) { TamperSignature(t, [](KXADISKBLOCK& b) { b.fileSize = 0x10000000u; }); }},
        {"not signed (zeros)", room(plain), nullptr},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Check(WriterArchive(c.add, c.tamper)), Refused(QFILE_AUTH_BAD_SIGNATURE)) << c.what;
}

// Signature bytes at a position before the header of an appended archive.
TEST_F(AuthTest, SignatureFileBeforeTheHeader) {
    kxa::ArchiveOptions options;
    options.tamper = [](kxa::Tables& t) { t.blocks.at(0).offset = 0xFFFFFF00u; };  // -256, wraps below the header
    kxa::ArchiveWriter writer(options);
    writer.Add(KXA_SIGNATURE_NAME, kxa::Bytes(kRoom512, 0));
    kxa::Bytes host(4096, 0x90), out;
    ASSERT_TRUE(writer.Build(host, out));
    EXPECT_EQ(Check(out), Refused(QFILE_AUTH_BAD_SIGNATURE));
}

// ---- The platform's part ---------------------------------------------------

TEST_F(AuthTest, MissingLibraryEntryPointOrKeyIsNotChecked) {
    Bytes signedArchive = Fixture("appended.exe");
    {
        ScopedNames names;
        names->library = "qfileauth-absent.dll";
        EXPECT_EQ(Check(signedArchive), Refused(QFILE_AUTH_NOT_CHECKED)) << "library";
    }
    for (int i = 0; i < QFILEAUTH_PROC_COUNT; ++i) {
        ScopedNames names;
        names->procs[i] = "QFileAuthAbsentEntryPoint";
        EXPECT_EQ(Check(signedArchive), Refused(QFILE_AUTH_NOT_CHECKED)) << g_qfileAuthDefaultNames.procs[i];
    }
    for (const char* key : {"QFILEAUTHNOKEY", "QFILEAUTHBADKEY"}) {
        ScopedNames names;
        names->keyResource = key;
        EXPECT_EQ(Check(signedArchive), Refused(QFILE_AUTH_NOT_CHECKED)) << key;
    }
    // No signature: the check ends before it needs the library.
    ScopedNames names;
    names->library = "qfileauth-absent.dll";
    EXPECT_EQ(Check(WriterArchive([](kxa::ArchiveWriter&) {})), Refused(QFILE_AUTH_NO_SIGNATURE));
}

#if defined(QUARRY_PLATFORM_POSIX)
// The same through the platform layer's own seams.
TEST_F(AuthTest, MissingBuiltinModuleOrEntryPoint) {
    Bytes signedArchive = Fixture("plain.kxa");
    PosixSetModuleMissing("advapi32.dll", true);
    EXPECT_EQ(Check(signedArchive), Refused(QFILE_AUTH_NOT_CHECKED));
    PosixSetModuleMissing("advapi32.dll", false);
    for (const char* proc : g_qfileAuthDefaultNames.procs) {
        PosixSetProcMissing("advapi32.dll", proc, true);
        EXPECT_EQ(Check(signedArchive), Refused(QFILE_AUTH_NOT_CHECKED)) << proc;
        PosixSetProcMissing("advapi32.dll", proc, false);
    }
    EXPECT_EQ(Check(signedArchive), Valid());
}
#endif

// Nothing is left behind, whatever the outcome: checked through the platform
// with a library that nothing else loads.
TEST_F(AuthTest, CleanUpOnEveryWayOut) {
    Bytes good = Fixture("plain.kxa");
    KXABLOCK signature{};
    ASSERT_TRUE(BlockOf(FixturePath("plain.kxa"), KXA_SIGNATURE_NAME, signature));
    Bytes bad = good, unknownKey = good;
    bad.at(40) ^= 1;
    Store32(unknownKey, signature.offset, 1);

    ScopedNames names;
    names->library = LoneCryptoLibrary();
    EXPECT_EQ(Check(good), Valid());  // the first check may set up what the provider keeps for good
    EXPECT_EQ(Check(good), Valid());
    EXPECT_EQ(Check(bad), Refused(QFILE_AUTH_BAD_SIGNATURE));
    EXPECT_EQ(Check(unknownKey), Refused(QFILE_AUTH_UNKNOWN_KEY));
    names->keyResource = "QFILEAUTHBADKEY";
    EXPECT_EQ(Check(good), Refused(QFILE_AUTH_NOT_CHECKED));
    names->keyResource = "QFILEAUTHNOKEY";
    EXPECT_EQ(Check(good), Refused(QFILE_AUTH_NOT_CHECKED));
    names->keyResource = g_qfileAuthDefaultNames.keyResource;
    names->procs[QFILEAUTH_VERIFY_SIGNATURE] = "QFileAuthAbsentEntryPoint";
    EXPECT_EQ(Check(good), Refused(QFILE_AUTH_NOT_CHECKED));
}

// The probe itself sees a mapping and a view left open on the archive.
TEST_F(AuthTest, ProbeSeesLeftMapping) {
    fs::path path = FixturePath("plain.kxa");
    HANDLE file = CreateFileA(WinPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ResourceProbe probe(path);
    HANDLE mapping = CreateFileMappingA(file, nullptr, SEC_COMMIT | PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    std::string left = probe.Leftovers();
    EXPECT_NE(left.find("views"), std::string::npos) << left;
#if defined(QUARRY_PLATFORM_WINDOWS)
    EXPECT_NE(left.find("handles"), std::string::npos) << left;
#else
    EXPECT_NE(left.find("descriptors"), std::string::npos) << left;
#endif
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    EXPECT_EQ(probe.Leftovers(), "");
    CloseHandle(file);
}

// The container is the check's own: made when missing, and deleted at the end
// even when it was there before.
TEST_F(AuthTest, KeyContainerIsDeletedAfterwards) {
    HCRYPTPROV provider = 0;
    ASSERT_TRUE(CryptAcquireContextA(&provider, kContainer, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(provider, 0);
    ASSERT_TRUE(ContainerExists(kContainer));
    EXPECT_EQ(Authenticate(FixturePath("plain.kxa")), Valid());
    EXPECT_FALSE(ContainerExists(kContainer));
    EXPECT_EQ(Authenticate(FixturePath("plain.kxa")), Valid());
    EXPECT_FALSE(ContainerExists(kContainer));
}

// The check takes no file-system lock: threads may check one open archive at once.
TEST_F(AuthTest, ConcurrentChecksOfOneArchive) {
    HQARCHIVE archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(WinPath(FixturePath("appended.exe")).c_str(), 0, 0, &archive));
    std::atomic<int> valid{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 6; ++i) {
                uint32_t code = 0;
                if (QFileAuthenticateArchive(archive, &code) && code == QFILE_AUTH_VALID) ++valid;
            }
        });
    for (std::thread& t : threads) t.join();
    QFileCloseArchive(archive);
    EXPECT_EQ(valid.load(), 24);
    EXPECT_FALSE(ContainerExists(kContainer));
}

}  // namespace
}  // namespace authtest
