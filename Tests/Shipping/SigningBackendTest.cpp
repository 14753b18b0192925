// This build's signing backend (OpenSSL on POSIX, the CryptoAPI on Windows)
// through Signing.h: its signatures are the openssl command's to the byte, the
// library's own check accepts the archives it signs, and the keys it makes
// and writes are PEM files that read back as the same key.
#include "ArchiveWriter.h"
#include "Quarry.h"
#include "Signing.h"
#include "Support/TestSupport.h"
#include "Support/WineDifference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;
using kxa::Bytes;

std::string KeyFile(const std::string& name) { return std::string(SHIPPING_KEY_DIR) + "/" + name; }
Bytes Read(const fs::path& path) {
    std::vector<unsigned char> bytes = test::ReadAll(path);
    return Bytes(bytes.begin(), bytes.end());
}

kxa::SigningKey LoadPrivate(const std::string& path) {
    kxa::SigningKey key;
    std::string error;
    EXPECT_TRUE(kxa::LoadPrivateKeyPem(path, key, &error)) << error;
    return key;
}

Bytes SignedPatch(const kxa::SigningKey& key, const Bytes& host = Bytes(5000, 0x90)) {
    kxa::ArchiveWriter writer;
    writer.Add("forerun.lst", std::string("Extract readme.txt\r\n"));
    writer.Add("readme.txt", std::string("patched\r\n"));
    kxa::AddSignatureRoom(writer, key.ModulusBytes());
    Bytes out;
    std::string error;
    EXPECT_TRUE(writer.Build(host, out, nullptr, &error)) << error;
    EXPECT_TRUE(kxa::SignArchive(out, key, &error)) << error;
    return out;
}

// The library's check with this program's CORVANEKEY (the configure step's key).
uint32_t LibraryCheck(const test::TempDir& dir, const Bytes& file) {
    fs::path path = dir / "patch.exe";
    test::WriteAll(path, file.data(), file.size());
    HQARCHIVE archive = nullptr;
    uint32_t code = 99;
    if (QFileOpenArchive(dir.win().append("\\patch.exe").c_str(), 0, 0, &archive)) {
        QFileAuthenticateArchive(archive, &code);
        QFileCloseArchive(archive);
    }
    QFileShutdown();
    return code;
}

TEST(SigningBackend, SignaturesAreTheOpensslCommands) {
    for (const char* name : {"studio.pem", "studio-pkcs1.pem"}) {
        SCOPED_TRACE(name);
        kxa::SigningKey key = LoadPrivate(KeyFile(name));
        ASSERT_EQ(key.Bits(), 1024u);
        Bytes signature;
        std::string error;
        ASSERT_TRUE(kxa::SignMessage(Read(KeyFile("message.txt")), key, signature, &error)) << error;
        // openssl writes the most significant byte first; the format the least.
        std::reverse(signature.begin(), signature.end());
        EXPECT_EQ(signature, Read(KeyFile("studio.sig")));
    }
}

TEST(SigningBackend, TheLibraryAcceptsWhatItSigns) {
    test::TempDir dir;
    kxa::SigningKey key = LoadPrivate(KeyFile("studio.pem"));
    Bytes patch = SignedPatch(key);
    EXPECT_EQ(LibraryCheck(dir, patch), (uint32_t)QFILE_AUTH_VALID);

    kxa::SigningKey publicKey;
    std::string error;
    ASSERT_TRUE(kxa::LoadPublicKeyBlob(Read(KeyFile("studio.blob")), publicKey, &error)) << error;
    EXPECT_FALSE(publicKey.HasPrivate());
    EXPECT_EQ(kxa::VerifyArchive(patch, publicKey), kxa::kAuthValid);
    Bytes changed = patch;
    changed[patch.size() - 40] ^= 1;
    EXPECT_EQ(kxa::VerifyArchive(changed, publicKey), kxa::kAuthBadSignature);
    EXPECT_EQ(LibraryCheck(dir, changed), (uint32_t)QFILE_AUTH_BAD_SIGNATURE);

    // A public key signs nothing.
    Bytes signature;
    EXPECT_FALSE(kxa::SignDigest({}, publicKey, signature, &error));
}

// Whether only the file's owner (the current user) may open it: mode 0600 on
// POSIX, a protected access list of one entry for the user on Windows.
bool OwnerOnly(const std::string& path) {
#ifdef _WIN32
    DWORD needed = 0;
    GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> descriptor(needed);
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!needed || !GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, descriptor.data(), needed, &needed) ||
        !GetSecurityDescriptorDacl(descriptor.data(), &present, &acl, &defaulted) || !present || !acl ||
        !GetSecurityDescriptorControl(descriptor.data(), &control, &revision))
        return false;
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!(control & SE_DACL_PROTECTED) || acl->AceCount != 1 || !GetAce(acl, 0, (void**)&ace) ||
        ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
        return false;
    HANDLE token = nullptr;
    alignas(8) BYTE user[256];
    DWORD length = 0;
    bool mine = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                GetTokenInformation(token, TokenUser, user, sizeof user, &length) &&
                EqualSid(((TOKEN_USER*)user)->User.Sid, &ace->SidStart);
    if (token) CloseHandle(token);
    return mine;
#else
    struct stat info;
    return stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
#endif
}

TEST(SigningBackend, NewKeysAreWrittenOnceAndReadBack) {
    test::TempDir dir;
    kxa::SigningKey key;
    std::string error;
    ASSERT_TRUE(kxa::GenerateKey(1024, key, &error)) << error;
    EXPECT_TRUE(key.HasPrivate());
    EXPECT_EQ(key.Bits(), 1024u);
    Bytes blob;
    ASSERT_TRUE(kxa::PublicKeyBlob(key, blob, &error)) << error;
    ASSERT_EQ(blob.size(), 20u + 128u);

    std::string path = (dir / "new.pem").string();
    ASSERT_TRUE(kxa::WritePrivateKeyPem(key, path, &error)) << error;
    std::vector<unsigned char> written = test::ReadAll(path);
    EXPECT_EQ(std::string(written.begin(), written.begin() + 27), "-----BEGIN PRIVATE KEY-----");
    EXPECT_WINDOWS_OR_WINE(OwnerOnly(path), true, false,
                           "Wine reads back an access list made from the file's Unix mode, not the one it was given");
    // Never over an existing file, which stays as it was.
    EXPECT_FALSE(kxa::WritePrivateKeyPem(key, path, &error));
    EXPECT_NE(error.find("never overwritten"), std::string::npos) << error;
    EXPECT_EQ(test::ReadAll(path), written);

    kxa::SigningKey again = LoadPrivate(path);
    Bytes againBlob;
    ASSERT_TRUE(kxa::PublicKeyBlob(again, againBlob, &error)) << error;
    EXPECT_EQ(againBlob, blob);
    kxa::SigningKey publicKey;
    ASSERT_TRUE(kxa::LoadPublicKeyBlob(blob, publicKey, &error)) << error;
    EXPECT_EQ(kxa::VerifyArchive(SignedPatch(again), publicKey), kxa::kAuthValid);
    // Another key's signature does not pass.
    EXPECT_EQ(kxa::VerifyArchive(SignedPatch(LoadPrivate(KeyFile("studio.pem"))), publicKey), kxa::kAuthBadSignature);
}

TEST(SigningBackend, KeySizesOutsideTheRangeAreRefused) {
    for (uint32_t bits : {256u, 504u, 16392u}) {
        kxa::SigningKey key;
        std::string error;
        EXPECT_FALSE(kxa::GenerateKey(bits, key, &error)) << bits;
        EXPECT_FALSE(key.Valid());
    }
}

}  // namespace
