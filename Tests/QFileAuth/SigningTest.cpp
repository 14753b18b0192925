// The signing tools (POSIX build, over OpenSSL) and kxa's signing commands:
// what they sign, the library accepts; what they refuse leaves files as they
// were.
#include "AuthTestSupport.h"

#include "ArchiveWriter.h"
#include "Signing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

namespace authtest {
namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void. If
// the load fails, the test is marked failed and goes on with whatever the loader left in key. The
// name carries its extension, as in "test512.pem".
kxa::SigningKey PrivateKey(const char* name) {
    kxa::SigningKey key;
    std::string error;
    EXPECT_TRUE(kxa::LoadPrivateKeyPem(KeyPath(name).string(), key, &error)) << error;
    return key;
}

// The blob loader takes bytes and not a path, so the file is read here first. As in PrivateKey, a
// failed load is reported but does not stop the caller.
kxa::SigningKey PublicKey(const char* name) {
    kxa::SigningKey key;
    std::string error;
    EXPECT_TRUE(kxa::LoadPublicKeyBlob(test::ReadAll(KeyPath(name)), key, &error)) << error;
    return key;
}

class SigningTest : public ::testing::Test {
protected:
    // Sets the library's global read error mode again for each test, since TearDown shuts the
    // library down after each one.
    void SetUp() override { QFileSetReadErrorMode(QFILE_READ_ERROR_FAIL, nullptr); }
    // gtest calls TearDown before it destroys the fixture, so the library is shut down while dir_
    // still exists.
    void TearDown() override { QFileShutdown(); }
    test::TempDir dir_;
};

// The blob the configure step makes with the openssl command is the blob the
// tools make of the same key.
TEST_F(SigningTest, PublicKeyBlobs) {
    for (const char* name : {"test512", "test2048"}) {
        kxa::SigningKey key = PrivateKey((std::string(name) + ".pem").c_str());
        kxa::Bytes blob;
        ASSERT_TRUE(kxa::PublicKeyBlob(key, blob));
        EXPECT_EQ(blob, test::ReadAll(KeyPath(std::string(name) + ".blob"))) << name;
        // 20 bytes come ahead of the modulus: 84 bytes in all for the 512-bit key (20 + 64) and
        // 276 for the 2048-bit one (20 + 256).
        EXPECT_EQ(blob.size(), 20u + key.Bits() / 8);
        // These twelve bytes are the same for both key sizes. The first value that depends on the
        // key is the bit count right after them, at offset 12.
        const uint8_t header[] = {0x06, 0x02, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 'R', 'S', 'A', '1'};
        EXPECT_TRUE(std::equal(std::begin(header), std::end(header), blob.begin()));
        EXPECT_EQ(Load32(blob, 12), key.Bits());

        // The way back: a key loaded from the blob has the same size but no private half, so it
        // can check signatures and not make them.
        kxa::SigningKey loaded;
        ASSERT_TRUE(kxa::LoadPublicKeyBlob(blob, loaded));
        EXPECT_EQ(loaded.Bits(), key.Bits());
        EXPECT_FALSE(loaded.HasPrivate());
    }
    kxa::SigningKey key;
    std::string error;
    // One size below the accepted ones, one that is not a whole number of bytes and one above
    // them. The same key object then takes the 768-bit key, so a refused size must not spoil it
    // for later use.
    for (uint32_t bits : {256u, 1001u, 20000u}) EXPECT_FALSE(kxa::GenerateKey(bits, key, &error)) << bits;
    ASSERT_TRUE(kxa::GenerateKey(768, key, &error)) << error;
    EXPECT_EQ(key.Bits(), 768u);
    EXPECT_FALSE(kxa::LoadPublicKeyBlob(test::ReadAll(KeyPath("bad.blob")), key, &error));
}

// Builds an unsigned archive whose signature room holds modulusBytes, which must be the key's size
// in bytes: 64 for a 512-bit key. The host bytes, if there are any, are handed to Build to go with
// the archive. A failed build is reported, and the caller then gets whatever is in out.
kxa::Bytes RichArchive(uint32_t modulusBytes, kxa::Bytes host = {}) {
    kxa::ArchiveOptions options;
    // A shift of 0 means sectors of 512 bytes, so even these small files cover several: the 3000
    // bytes of data\one.bin take six.
    options.sectorSizeShift = 0;
    options.attributes.write = true;
    kxa::ArchiveWriter writer(options);
    kxa::FileOptions huffman, imploded, keyed;
    huffman.storage = kxa::Storage::MultiMethod;
    imploded.storage = kxa::Storage::Imploded;
    keyed.keyAdjusted = true;
    std::string text;
    // The text comes to 5490 bytes: 25 fixed characters in each of 200 lines plus 490 digits. That
    // is eleven sectors of 512, the last one partly filled.
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of a patch script\r\n";
    writer.Add("forerun.lst", text, huffman);
    writer.Add("data\\one.bin", kxa::Bytes(3000, 7), imploded);
    // Added between the other files, so that the signed data lies on both sides of the signature
    // file and skipping that file in the middle is tested too.
    kxa::AddSignatureRoom(writer, modulusBytes);
    writer.Add("data\\two.bin", text, keyed);
    kxa::Bytes out;
    std::string error;
    EXPECT_TRUE(writer.Build(host, out, nullptr, &error)) << error;
    return out;
}

// Archives with every storage form, signed here: the library accepts them and
// agrees with the tools' own check on every change of a byte.
TEST_F(SigningTest, SignedArchivesPassTheLibrarysCheck) {
    kxa::SigningKey key = PrivateKey("test512.pem");
    kxa::SigningKey publicKey = PublicKey("test512.blob");
    for (bool appended : {false, true}) {
        SCOPED_TRACE(appended ? "appended" : "plain");
        kxa::Bytes archive = RichArchive(64, appended ? kxa::Bytes(10000, 0x90) : kxa::Bytes{});
        std::string error;
        // Signs the bytes in place; archive holds the signature from here on, and the loop below
        // changes copies of it.
        ASSERT_TRUE(kxa::SignArchive(archive, key, &error)) << error;
        EXPECT_EQ(AuthenticateBytes(dir_, archive), Valid());
        EXPECT_EQ(kxa::VerifyArchive(archive, publicKey), kxa::kAuthValid);

        fs::path path = dir_ / "changed.kxa";
        // 97 shares no factor with the sector size of 512, so the changed bytes fall at ever
        // different places within a sector instead of at the same few.
        for (size_t at = 0; at < archive.size(); at += 97) {
            kxa::Bytes changed = archive;
            changed[at] ^= 0x08;
            Outcome library = AuthenticateBytes(dir_, changed, "changed.kxa");
            if (library.result < 0) continue;  // no longer opens as an archive
            uint32_t tools = kxa::VerifyArchive(changed, publicKey);
            // Compares the two verdicts with each other and not with a fixed code, so the test
            // also holds where a change leads to some other verdict than a bad signature.
            EXPECT_EQ(library.code, tools) << "byte " << at;
        }
    }
}

// Signing is deterministic: the host's fixture comes out again, byte for byte.
TEST_F(SigningTest, ResigningGivesTheHostsSignature) {
    kxa::Bytes fixture = Fixture("appended.exe");
    KXABLOCK signature{};
    ASSERT_TRUE(BlockOf(FixturePath("appended.exe"), KXA_SIGNATURE_NAME, signature));
    kxa::Bytes blank = fixture;
    // Clears the signature file's contents and nothing else. The block's offset is used as an
    // index into the whole file, host included, so it has to count from the start of the file and
    // not of the archive.
    std::fill(blank.begin() + signature.offset, blank.begin() + signature.offset + signature.fileSize, 0);
    // If the fill had changed nothing, a SignArchive that did nothing at all would pass the last
    // comparison.
    ASSERT_NE(blank, fixture);
    ASSERT_TRUE(kxa::SignArchive(blank, PrivateKey("test512.pem")));
    EXPECT_EQ(blank, fixture);
}

TEST_F(SigningTest, RefusedArchivesAreLeftAsTheyWere) {
    kxa::SigningKey key = PrivateKey("test512.pem");
    // Builds a small archive for one case. "a.txt" goes in first, so whatever add puts in becomes
    // block 1, which the tamper function for the room past the end relies on. A null tamper leaves
    // the tables as they were built.
    auto build = [](const std::function<void(kxa::ArchiveWriter&)>& add, std::function<void(kxa::Tables&)> tamper) {
        kxa::ArchiveOptions options;
        options.tamper = std::move(tamper);
        kxa::ArchiveWriter writer(options);
        writer.Add("a.txt", std::string("a"));
        add(writer);
        kxa::Bytes out;
        EXPECT_TRUE(writer.Build(out));
        return out;
    };
    kxa::FileOptions compressed;
    compressed.storage = kxa::Storage::MultiMethod;
    struct Case {
        const char* what;
        kxa::Bytes bytes;
        const char* message;
    };
    // Each message is only a part of the error text expected. In the second case the room is 256
    // bytes, which is 2048 bits, against a key of 512 bits. In the fourth, the archive size is cut
    // to ten bytes past the start of the signature file, so most of the room lies outside.
    const Case cases[] = {
        {"no room", build([](kxa::ArchiveWriter&) {}, nullptr), "no \"(signature)\""},
        {"room for a larger key", build([](kxa::ArchiveWriter& w) { kxa::AddSignatureRoom(w, 256); }, nullptr),
         "2048-bit"},
        {"compressed room",
         build([&](kxa::ArchiveWriter& w) { w.Add(KXA_SIGNATURE_NAME, kxa::SignatureRoom(64), compressed); }, nullptr),
         "compressed"},
        {"room past the archive's end",
         build([](kxa::ArchiveWriter& w) { kxa::AddSignatureRoom(w, 64); },
               [](kxa::Tables& t) { t.header.archiveSize = t.blocks.at(1).offset + 10; }),
         "inside the archive"},
        {"not an archive", kxa::Bytes(4096, 0x33), "not a KXA archive"},
    };
    for (const Case& c : cases) {
        fs::path path = dir_ / "refused.kxa";
        test::WriteAll(path, c.bytes.data(), c.bytes.size());
        std::string error;
        EXPECT_FALSE(kxa::SignArchiveFile(path.string(), key, &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(test::ReadAll(path), c.bytes) << c.what;
    }
    // Each case writes to the same refused.kxa, so exactly one regular file may remain after all
    // of them. A second one would be a leftover of signing.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1u) << "a temporary file was left";
}

// Archives larger than the signing tools' 1 MB pieces, with the signature
// file in the middle, so that the signed range crosses piece borders before
// and after it. Signing the file in place gives the bytes that signing in
// memory gives, the library agrees with the tools' check on the file, and a
// byte changed past a border, or right before the signature file, is refused
// by both.
TEST_F(SigningTest, ArchivesLargerThanAPieceAreSignedInPlace) {
    const size_t piece = kxa::kSignedPieceBytes;
    kxa::ArchiveWriter writer;
    // Sizes are taken from the tools' own piece constant, so the test still crosses borders if
    // that constant changes. The odd 123 and 77 bytes keep the files from ending on whole pieces.
    writer.Add("before.bin", kxa::Bytes(2 * piece + 123, 0x5A));
    kxa::AddSignatureRoom(writer, 64);
    writer.Add("after.bin", kxa::Bytes(piece + 77, 0xA5));
    kxa::Bytes archive;
    kxa::Layout layout;
    ASSERT_TRUE(writer.Build(kxa::Bytes(5000, 0x90), archive, &layout));
    const fs::path path = dir_ / "large.kxa";
    test::WriteAll(path, archive.data(), archive.size());

    kxa::SigningKey key = PrivateKey("test512.pem");
    std::string error;
    // The file was written before either signing, so both start from the same unsigned bytes. Were
    // the memory copy signed first and then written out, the comparison would prove nothing about
    // signing in place.
    ASSERT_TRUE(kxa::SignArchiveFile(path.string(), key, &error)) << error;
    ASSERT_TRUE(kxa::SignArchive(archive, key, &error)) << error;
    EXPECT_EQ(test::ReadAll(path), archive);
    EXPECT_EQ(Authenticate(path), Valid());
    kxa::SigningKey publicKey = PublicKey("test512.blob");
    kxa::FileHost host;
    ASSERT_TRUE(host.Open(path.string(), false, &error)) << error;
    EXPECT_EQ(kxa::VerifyArchive(host, publicKey), kxa::kAuthValid);

    // The layout's data offsets count from the start of the archive, so the archive's own offset
    // behind the host bytes is added to get a position in the file.
    const uint64_t signatureAt = layout.archiveOffset + layout.Find(KXA_SIGNATURE_NAME)->dataOffset;
    const uint64_t afterAt = layout.archiveOffset + layout.Find("after.bin")->dataOffset;
    // Three places: just past the first piece border, the last byte before the signature file, and
    // one whole piece into after.bin, which is 77 bytes longer than that. The cast gives the
    // braced list a single element type.
    for (uint64_t at : {(uint64_t)layout.archiveOffset + piece + 1, signatureAt - 1, afterAt + piece}) {
        kxa::Bytes changed = archive;
        changed[at] ^= 0x10;
        EXPECT_EQ(AuthenticateBytes(dir_, changed, "changed.kxa"), Refused(QFILE_AUTH_BAD_SIGNATURE)) << at;
        EXPECT_EQ(kxa::VerifyArchive(changed, publicKey), kxa::kAuthBadSignature) << at;
    }
}

TEST_F(SigningTest, SigningAFileKeepsItsPermissions) {
    fs::path path = dir_ / "runner";
    kxa::Bytes archive = RichArchive(64, kxa::Bytes(2000, 0xCC));
    test::WriteAll(path, archive.data(), archive.size());
    // The mode has execute bits, which a newly created file would normally lack, so signing that
    // swaps in a new file without copying the mode would show up here.
    ASSERT_EQ(chmod(path.c_str(), 0750), 0);
    std::string error;
    ASSERT_TRUE(kxa::SignArchiveFile(path.string(), PrivateKey("test512.pem"), &error)) << error;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits as well as the nine permission bits, so
    // none of them may appear either.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(Authenticate(path), Valid());
}

TEST_F(SigningTest, PrivateKeysAreNeverOverwritten) {
    kxa::SigningKey key;
    ASSERT_TRUE(kxa::GenerateKey(512, key));
    fs::path path = dir_ / "key.pem";
    ASSERT_TRUE(kxa::WritePrivateKeyPem(key, path.string()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the owner may read or write the private key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    kxa::Bytes before = test::ReadAll(path);
    kxa::SigningKey other;
    ASSERT_TRUE(kxa::GenerateKey(512, other));
    std::string error;
    // Writes a different key on purpose: with the same key, an overwrite could leave equal bytes
    // and go unnoticed.
    EXPECT_FALSE(kxa::WritePrivateKeyPem(other, path.string(), &error));
    EXPECT_EQ(test::ReadAll(path), before);
    kxa::SigningKey loaded = {};
    ASSERT_TRUE(kxa::LoadPrivateKeyPem(path.string(), loaded));
    EXPECT_TRUE(loaded.HasPrivate());
}

#if defined(QFILEAUTH_TEST_KXA)

struct KxaRun {
    // -1 if the shell did not exit normally, which matches none of the codes the tests expect.
    int exitCode;
    // Standard output and standard error together, in the order they were written.
    std::string out;
};

class KxaSigningTest : public SigningTest {
protected:
    // Runs kxa through the shell from within dir_, so the tests can use bare file names. The paths
    // are quoted here but arguments is passed as it is, so a caller must quote anything in it that
    // the shell would split. Input comes from /dev/null, so kxa cannot stop to wait for an answer.
    // Each run overwrites kxa.out.
    KxaRun Kxa(const std::string& arguments) {
        fs::path out = dir_ / "kxa.out";
        std::string line = "cd '" + dir_.path().string() + "' && '" QFILEAUTH_TEST_KXA "' " + arguments + " >'" +
                           out.string() + "' 2>&1 </dev/null";
        int status = std::system(line.c_str());
        kxa::Bytes text = test::ReadAll(out);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(text.begin(), text.end())};
    }
};

// The exit codes checked here are 0 for success, 1 for a command that was understood but refused
// or whose check failed, and 2 for wrong or missing arguments.
TEST_F(KxaSigningTest, KeygenCreateSignVerify) {
    test::WriteAll(dir_ / "forerun.lst", std::string("execute DADAZARE.EXE\r\n"));
    KxaRun r = Kxa("keygen studio.pem studio.blob --bits 512");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    kxa::SigningKey studio;
    ASSERT_TRUE(kxa::LoadPublicKeyBlob(test::ReadAll(dir_ / "studio.blob"), studio));
    EXPECT_EQ(studio.Bits(), 512u);
    kxa::Bytes privateKey = test::ReadAll(dir_ / "studio.pem");
    EXPECT_EQ(Kxa("keygen studio.pem other.blob").exitCode, 1);
    EXPECT_EQ(test::ReadAll(dir_ / "studio.pem"), privateKey);

    // kxa checks with the key it was built with; the studio key is another one.
    r = Kxa("create signed.kxa forerun.lst --sign studio.pem");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(kxa::VerifyArchive(test::ReadAll(dir_ / "signed.kxa"), studio), kxa::kAuthValid);
    r = Kxa("verify signed.kxa");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("signed.kxa: the signature does not match"), std::string::npos) << r.out;

    r = Kxa("create plain.kxa forerun.lst --no-signature-room");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = Kxa("verify plain.kxa");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("plain.kxa: not signed, and there is no room"), std::string::npos) << r.out;
    kxa::Bytes unsignedBytes = test::ReadAll(dir_ / "plain.kxa");
    EXPECT_EQ(Kxa("sign plain.kxa --key studio.pem").exitCode, 1);
    EXPECT_EQ(test::ReadAll(dir_ / "plain.kxa"), unsignedBytes);

    r = Kxa("create room.kxa forerun.lst --signature-room 512");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = Kxa("sign room.kxa --key studio.pem");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(kxa::VerifyArchive(test::ReadAll(dir_ / "room.kxa"), studio), kxa::kAuthValid);
    // Making room first and signing later must give the same bytes as signing on creation. This
    // needs both the archive layout and the signature to be free of anything that varies between
    // runs, such as a time or random padding.
    EXPECT_EQ(test::ReadAll(dir_ / "room.kxa"), test::ReadAll(dir_ / "signed.kxa"));

    EXPECT_EQ(Kxa("create bad.kxa forerun.lst --signature-room 500").exitCode, 2);
    EXPECT_EQ(Kxa("sign room.kxa").exitCode, 2);
    EXPECT_EQ(Kxa("verify").exitCode, 2);
}

#if defined(QFILEAUTH_DEV_KEY)
TEST_F(KxaSigningTest, VerifyWithTheBuiltInDevelopmentKey) {
    test::WriteAll(dir_ / "forerun.lst", std::string("delete old.dat\r\n"));
    // The key path comes from a macro and may hold spaces, hence the single quotes, which Kxa does
    // not add to its arguments.
    KxaRun r = Kxa("create patch.kxa forerun.lst -c huffman -a --sign '" QFILEAUTH_DEV_KEY "'");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    r = Kxa("verify patch.kxa");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("patch.kxa: signed, and the signature matches this kxa's built-in key"), std::string::npos)
        << r.out;
    kxa::Bytes bytes = test::ReadAll(dir_ / "patch.kxa");
    // One changed bit has to turn the verdict from a match into a mismatch, with the archive still
    // readable enough for kxa to name the signature as the reason.
    bytes[40] ^= 1;
    test::WriteAll(dir_ / "patch.kxa", bytes.data(), bytes.size());
    r = Kxa("verify patch.kxa");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("patch.kxa: the signature does not match"), std::string::npos) << r.out;
}
#endif

#endif  // QFILEAUTH_TEST_KXA

}  // namespace
}  // namespace authtest
