// The private key file between PEM and the CryptoAPI's PRIVATEKEYBLOB,
// checked against what the openssl command made of the same key at configure
// time (PKCS #8 and PKCS #1 PEM, a PVK file holding the PRIVATEKEYBLOB).
#include "KeyFormats.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kxa::Bytes;

constexpr size_t kPvkHeaderBytes = 24;

std::string KeyFile(const std::string& name) { return std::string(SHIPPING_KEY_DIR) + "/" + name; }
std::string Text(const std::string& name) {
    std::vector<unsigned char> bytes = test::ReadAll(KeyFile(name));
    return std::string(bytes.begin(), bytes.end());
}

// The PVK file's blob with its algorithm made CALG_RSA_SIGN, the one the
// signing keys carry (openssl marks its blobs as key-exchange keys).
Bytes OpensslBlob() {
    std::vector<unsigned char> pvk = test::ReadAll(KeyFile("studio.pvk"));
    Bytes blob(pvk.begin() + kPvkHeaderBytes, pvk.end());
    blob[5] = 0x24;
    blob[6] = blob[7] = 0;
    return blob;
}

TEST(KeyFormats, BothPemFormsGiveTheBlobOpensslWrites) {
    for (const char* name : {"studio.pem", "studio-pkcs1.pem"}) {
        SCOPED_TRACE(name);
        Bytes blob;
        std::string error;
        ASSERT_TRUE(kxa::PrivateKeyBlobFromPem(Text(name), blob, &error)) << error;
        EXPECT_EQ(blob, OpensslBlob());
    }
}

TEST(KeyFormats, TheBlobIsWrittenAsOpensslWritesPkcs8) {
    std::string pem;
    std::string error;
    ASSERT_TRUE(kxa::PemFromPrivateKeyBlob(OpensslBlob(), pem, &error)) << error;
    EXPECT_EQ(pem, Text("studio.pem"));
}

TEST(KeyFormats, ThePublicHalfIsTheBuildsKeyBlob) {
    Bytes publicBlob;
    ASSERT_TRUE(kxa::PublicBlobFromPrivateBlob(OpensslBlob(), publicBlob));
    std::vector<unsigned char> expected = test::ReadAll(KeyFile("studio.blob"));
    EXPECT_EQ(publicBlob, Bytes(expected.begin(), expected.end()));
}

TEST(KeyFormats, WhatIsNotAnUnencryptedRsaKeyIsRefused) {
    std::string pem = Text("studio.pem");
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        const char* what;
        std::string pem;
        const char* message;
    };
    const Case cases[] = {
        {"empty", "", "not a private key in PEM"},
        {"a public key", Text("studio.pem").replace(0, 27, "-----BEGIN PUBLIC KEY-----"), "not a private key"},
        {"encrypted PKCS #8", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIB\n-----END ENCRYPTED PRIVATE KEY-----\n",
         "encrypted"},
        {"encrypted PKCS #1", replaced(Text("studio-pkcs1.pem"), "KEY-----\n", "KEY-----\nProc-Type: 4,ENCRYPTED\n"),
         "encrypted"},
        {"bad base64", replaced(pem, "\n", "\n*"), "bad base64"},
        {"cut short", pem.substr(0, 120) + "\n-----END PRIVATE KEY-----\n", nullptr},
        {"no end line", pem.substr(0, pem.size() - 26), "not a private key in PEM"},
        // Bytes 18 to 20 of the DER, 01 01 05 ("AQEF"): the rsaEncryption
        // OID's last byte and the NULL's tag. 01 02 05 names another algorithm.
        {"another algorithm", replaced(pem, "9w0BAQEF", "9w0BAQIF"), "not an RSA key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes blob;
        std::string error;
        EXPECT_FALSE(kxa::PrivateKeyBlobFromPem(c.pem, blob, &error));
        EXPECT_FALSE(error.empty());
        if (c.message) {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
}

TEST(KeyFormats, BlobsThatAreNotPrivateKeysAreRefused) {
    Bytes good = OpensslBlob();
    Bytes publicBlob = good;
    publicBlob[0] = 0x06;
    Bytes wrongMagic = good;
    wrongMagic[11] = '1';
    Bytes cutShort(good.begin(), good.end() - 1);
    for (const Bytes* blob : {&publicBlob, &wrongMagic, &cutShort}) {
        std::string pem, error;
        EXPECT_FALSE(kxa::PemFromPrivateKeyBlob(*blob, pem, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
