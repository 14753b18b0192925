// A private RSA key between its two forms: the PEM file that kxa reads and
// writes on every target, and the CryptoAPI PRIVATEKEYBLOB that the Windows
// backend imports. No cryptography, so it is built (and tested) everywhere.
//
// PEM: base64 of DER between "-----BEGIN PRIVATE KEY-----" (PKCS #8
// PrivateKeyInfo: version 0, the rsaEncryption algorithm, and an OCTET STRING
// holding the key) or "-----BEGIN RSA PRIVATE KEY-----" (PKCS #1
// RSAPrivateKey alone: version 0, n, e, d, p, q, d mod (p-1), d mod (q-1),
// q^-1 mod p). Keys are written as PKCS #8, as the OpenSSL side writes them.
// Encrypted keys are refused: kxa asks for no pass phrase.
//
// PRIVATEKEYBLOB: BLOBHEADER {u8 type 7, u8 version 2, u16 0, u32 CALG_RSA_SIGN},
// RSAPUBKEY {u32 "RSA2", u32 bits, u32 e}, then n (bits/8 bytes), p, q,
// d mod (p-1), d mod (q-1), q^-1 mod p (bits/16 bytes each), d (bits/8),
// every number least significant byte first.
#pragma once

#include "ArchiveWriter.h"

#include <cstdint>
#include <span>
#include <string>

namespace kxa {

// The two blobs' fields: BLOBHEADER {u8 type, u8 version, u16 reserved, u32
// algorithm}, RSAPUBKEY {u32 magic, u32 bits, u32 exponent}, then the numbers.
constexpr uint8_t kPublicKeyBlob = 0x06;
constexpr uint8_t kPrivateKeyBlob = 0x07;
constexpr uint8_t kBlobVersion = 2;
constexpr uint32_t kCalgRsaSign = 0x00002400;
constexpr uint32_t kCalgRsaKeyx = 0x0000A400;
constexpr uint32_t kRsa1Magic = 0x31415352;  // "RSA1", a public key
constexpr uint32_t kRsa2Magic = 0x32415352;  // "RSA2", a private key
constexpr uint32_t kBlobHeaderBytes = 20;

bool PrivateKeyBlobFromPem(const std::string& pem, Bytes& blob, std::string* error = nullptr);
// The PKCS #8 PEM text of a PRIVATEKEYBLOB; false for a blob that is not one.
bool PemFromPrivateKeyBlob(std::span<const uint8_t> blob, std::string& pem, std::string* error = nullptr);
// The PUBLICKEYBLOB (type 6, "RSA1", n alone) of a PRIVATEKEYBLOB.
bool PublicBlobFromPrivateBlob(std::span<const uint8_t> blob, Bytes& publicBlob, std::string* error = nullptr);

}  // namespace kxa
