// The CryptoAPI calls the signature check makes, called directly: on Windows
// the real provider, on POSIX the platform layer's advapi32.dll, checked
// against the same host-made signatures and expected to answer alike.
#include "AuthTestSupport.h"

#include <gtest/gtest.h>

namespace authtest {
namespace {

// Each test runs against a freshly made key container and a provider context on it, both set up
// and removed by the fixture class. Where signatures are checked, public key blobs are read from
// disk and imported, a message is hashed, and the hash is verified against a stored signature. The
// tests check how a call fails as well as whether it does, so GetLastError has to be read before
// another API call can replace the value.
constexpr const char* kTestContainer = "QuarryCryptoTestContainer";

// Owns the context that the helpers and tests share. A key from Import belongs to the caller, who
// destroys it before TearDown releases the context; Verify destroys the hash it makes.
class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A run that stopped before TearDown leaves its container behind, and CRYPT_NEWKEYSET
        // refuses a name that already exists.
        DeleteContainer(kTestContainer);
        ASSERT_TRUE(CryptAcquireContextA(&provider_, kTestContainer, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET))
            << std::hex << GetLastError();
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp failed, and then there is no context to
        // release.
        if (provider_) CryptReleaseContext(provider_, 0);
        DeleteContainer(kTestContainer);
    }

    HCRYPTKEY Import(const Bytes& blob) {
        HCRYPTKEY key = 0;
        // A failed import is recorded but does not stop the test: the caller goes on with a key of
        // 0.
        EXPECT_TRUE(CryptImportKey(provider_, blob.data(), (DWORD)blob.size(), 0, 0, &key))
            << std::hex << GetLastError();
        return key;
    }

    // Hashes the message in pieces of `step` bytes (0: whole) and verifies.
    BOOL Verify(const Bytes& message, const Bytes& signature, HCRYPTKEY key, size_t step = 0, DWORD* error = nullptr) {
        HCRYPTHASH hash = 0;
        EXPECT_TRUE(CryptCreateHash(provider_, CALG_MD5, 0, 0, &hash));
        size_t at = 0;
        // The body runs once even for an empty message, so hashing zero bytes is exercised too.
        // With step 7, a 10-byte message goes in as 7 and then 3 bytes; with step 0 it goes in
        // whole.
        do {
            size_t n = step ? std::min(step, message.size() - at) : message.size() - at;
            EXPECT_TRUE(CryptHashData(hash, message.data() + at, (DWORD)n, 0));
            at += n;
        } while (at < message.size());
        // Cleared so that a code left by an earlier call can't pass for the result of this
        // verification.
        SetLastError(0);
        BOOL ok = CryptVerifySignatureA(hash, signature.data(), (DWORD)signature.size(), key, nullptr, 0);
        // Read before CryptDestroyHash, which may set the last error itself.
        if (error) *error = GetLastError();
        CryptDestroyHash(hash);
        return ok;
    }

    HCRYPTPROV provider_ = 0;
};

TEST_F(CryptoTest, KeyContainers) {
    HCRYPTPROV p = 0;
    // Made, found, found under other letter case, refused twice, deleted.
    EXPECT_FALSE(CryptAcquireContextA(&p, kTestContainer, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_EXISTS);
    ASSERT_TRUE(CryptAcquireContextA(&p, "quarrycryptotestcontainer", MS_DEF_PROV_A, PROV_RSA_FULL, 0));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
    // Deleting yields no usable handle in p, so no release follows.
    EXPECT_TRUE(CryptAcquireContextA(&p, kTestContainer, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_FALSE(CryptAcquireContextA(&p, kTestContainer, MS_DEF_PROV_A, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_KEYSET);
    EXPECT_FALSE(CryptAcquireContextA(&p, kTestContainer, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_KEYSET);
    // The context made before the container was deleted still works.
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(provider_, CALG_MD5, 0, 0, &hash));
    EXPECT_TRUE(CryptDestroyHash(hash));
    // A context without a container.
    ASSERT_TRUE(CryptAcquireContextA(&p, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptReleaseContext(p, 0));
}

// A signature whose bytes were reversed or changed may, as a number, no longer
// lie below the modulus. Windows and the POSIX layer answer NTE_BAD_SIGNATURE;
// Wine's provider answers NTE_FAIL for such a number. Either way it is refused.
bool IsBadSignatureError(DWORD error) {
#if defined(_WIN32)
    // Wine runs the Windows build, so only that build accepts the second code.
    if (error == (DWORD)NTE_FAIL) return true;
#endif
    return error == (DWORD)NTE_BAD_SIGNATURE;
}

// For each message the untouched signature must pass first; then one input at a time is altered,
// so a refusal can be put down to that change alone.
TEST_F(CryptoTest, HostSignaturesVerify) {
    const HCRYPTKEY key512 = Import(test::ReadAll(KeyPath("test512.blob")));
    const HCRYPTKEY key2048 = Import(test::ReadAll(KeyPath("test2048.blob")));
    for (const char* name : {"empty", "abc", "large"}) {
        SCOPED_TRACE(name);
        std::string base = std::string("msg-") + name;
        Bytes message = Fixture(base + ".bin");
        // Only the "empty" message may have no bytes; for the others that would make the checks
        // below pass or fail on the wrong data.
        if (std::string(name) != "empty") {
            ASSERT_FALSE(message.empty());
        }
        Bytes sig512 = Fixture(base + "-512.sig"), sig2048 = Fixture(base + "-2048.sig");
        // A signature is as long as the modulus: 512 / 8 = 64 bytes and 2048 / 8 = 256.
        ASSERT_EQ(sig512.size(), 64u);
        ASSERT_EQ(sig2048.size(), 256u);
        EXPECT_TRUE(Verify(message, sig512, key512));
        EXPECT_TRUE(Verify(message, sig2048, key2048));
        for (size_t step : {1u, 7u, 4096u}) EXPECT_TRUE(Verify(message, sig512, key512, step)) << step;

        DWORD error = 0;
        // 64 bytes are too few for a key that needs 256, so the exact code is expected here.
        EXPECT_FALSE(Verify(message, sig512, key2048, 0, &error));
        EXPECT_EQ(error, (DWORD)NTE_BAD_SIGNATURE);
        // Stored most significant byte first, as PKCS #1 writes it.
        Bytes reversed(sig512.rbegin(), sig512.rend());
        EXPECT_FALSE(Verify(message, reversed, key512, 0, &error));
        EXPECT_PRED1(IsBadSignatureError, error);
        // Byte 0 is the least significant and byte 63 the most, so a flip at 63 shifts the number
        // by 2^504 and may lift it past the modulus.
        for (size_t at : {0u, 31u, 63u}) {
            Bytes changed = sig512;
            changed[at] ^= 0x01;
            EXPECT_FALSE(Verify(message, changed, key512, 0, &error)) << at;
            EXPECT_PRED1(IsBadSignatureError, error);
        }
        Bytes shorter(sig512.begin(), sig512.end() - 1);
        EXPECT_FALSE(Verify(message, shorter, key512, 0, &error));
        EXPECT_EQ(error, (DWORD)NTE_BAD_SIGNATURE);
        Bytes longer = sig512;
        // A zero at the most significant end leaves the number unchanged, so only the length of 65
        // can cause the refusal.
        longer.push_back(0);
        EXPECT_FALSE(Verify(message, longer, key512, 0, &error));
        EXPECT_EQ(error, (DWORD)NTE_BAD_SIGNATURE);
        Bytes other = message;
        other.push_back('!');
        EXPECT_FALSE(Verify(other, sig512, key512, 0, &error));
        EXPECT_EQ(error, (DWORD)NTE_BAD_SIGNATURE);
    }
    EXPECT_TRUE(CryptDestroyKey(key512));
    EXPECT_TRUE(CryptDestroyKey(key2048));
}

// Verifying finishes the hash: no more data, but the same digest again.
TEST_F(CryptoTest, VerifyFinishesTheHash) {
    HCRYPTKEY key = Import(test::ReadAll(KeyPath("test512.blob")));
    Bytes message = Fixture("msg-abc.bin"), signature = Fixture("msg-abc-512.sig");
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider_, CALG_MD5, 0, 0, &hash));
    ASSERT_TRUE(CryptHashData(hash, message.data(), (DWORD)message.size(), 0));
    EXPECT_TRUE(CryptVerifySignatureA(hash, signature.data(), (DWORD)signature.size(), key, nullptr, 0));
    EXPECT_FALSE(CryptHashData(hash, message.data(), 1, 0));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_BAD_HASH_STATE);
    // Passing again also shows that the refused byte did not alter the digest.
    EXPECT_TRUE(CryptVerifySignatureA(hash, signature.data(), (DWORD)signature.size(), key, nullptr, 0));
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptDestroyKey(key));
}

TEST_F(CryptoTest, ImportTakesPublicKeyBlobsOnly) {
    const Bytes good = test::ReadAll(KeyPath("test512.blob"));
    // 8 bytes of blob header, 12 of RSA key header and 64 of modulus.
    ASSERT_EQ(good.size(), 84u);
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // Each case overwrites one byte of a good blob. In the last, the bit length at offset 12 is
    // little-endian, so 0x04 at offset 13 turns 0x0200 (512) into 0x0400 (1024), which calls for
    // 128 modulus bytes where 64 are present.
    const Case cases[] = {
        {"private key blob type", 0, 0x07}, {"simple blob type", 0, 0x01}, {"version 1", 1, 1}, {"magic RSA2", 11, '2'},
        {"more bits than bytes", 13, 0x04},
    };
    for (const Case& c : cases) {
        Bytes blob = good;
        blob[c.at] = c.value;
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptImportKey(provider_, blob.data(), (DWORD)blob.size(), 0, 0, &key)) << c.what;
    }
    HCRYPTKEY key = 0;
    // 60 bytes hold both headers but only 40 of the 64 modulus bytes.
    EXPECT_FALSE(CryptImportKey(provider_, good.data(), 60, 0, 0, &key)) << "cut short";
    // The key-exchange algorithm is taken for a public key as well.
    Bytes exchange = good;
    // High byte of the algorithm's low word: 0x2400 for signing becomes 0xA400 for key exchange.
    exchange[5] = 0xA4;
    key = Import(exchange);
    EXPECT_NE(key, 0u);
    CryptDestroyKey(key);
}

// CRYPT_NEWKEYSET makes an empty container, and nothing here generates a key pair in it.
TEST_F(CryptoTest, ContainerHoldsNoKeyToSignWith) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider_, CALG_MD5, 0, 0, &hash));
    BYTE signature[256];
    DWORD length = sizeof signature;
    EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature, &length));
    EXPECT_EQ(GetLastError(), (DWORD)NTE_NO_KEY);
    CryptDestroyHash(hash);
}

#if defined(QUARRY_PLATFORM_POSIX)
// Handles of the POSIX layer are never followed once they are gone.
TEST_F(CryptoTest, StaleAndMadeUpHandlesAreRefused) {
    // The fixture's context is already open, so the counts are compared with this starting value:
    // the key and the hash add two.
    DWORD before = PosixCryptoHandleCount();
    HCRYPTKEY key = Import(test::ReadAll(KeyPath("test512.blob")));
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(provider_, CALG_MD5, 0, 0, &hash));
    EXPECT_EQ(PosixCryptoHandleCount(), before + 2);
    ASSERT_TRUE(CryptDestroyHash(hash));
    ASSERT_TRUE(CryptDestroyKey(key));
    EXPECT_EQ(PosixCryptoHandleCount(), before);

    BYTE data[4] = {};
    // The variables still hold the old handle values after the destroy calls, which is what makes
    // them stale here.
    EXPECT_FALSE(CryptHashData(hash, data, 4, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_FALSE(CryptDestroyHash(hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH);
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    EXPECT_FALSE(CryptCreateHash(0x12345, CALG_MD5, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    EXPECT_FALSE(CryptReleaseContext(0x12345, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    EXPECT_FALSE(CryptCreateHash(provider_, 0x6601 /* CALG_DES */, 0, 0, &hash));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    // The hash variable merely serves as the output slot; the call must fail on the provider name.
    EXPECT_FALSE(CryptAcquireContextA(&hash, kTestContainer, "No Such Provider", PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
    EXPECT_FALSE(CryptAcquireContextA(&hash, kTestContainer, MS_DEF_PROV_A, PROV_RSA_FULL, 0x4000));
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
}
#endif

}  // namespace
}  // namespace authtest
