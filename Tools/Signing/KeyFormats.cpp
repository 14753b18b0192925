#include "KeyFormats.h"

#include "Signing.h"

#include <algorithm>
#include <cstdint>

namespace kxa {

namespace {

constexpr uint8_t kDerInteger = 0x02;
constexpr uint8_t kDerOctetString = 0x04;
constexpr uint8_t kDerNull = 0x05;
constexpr uint8_t kDerOid = 0x06;
constexpr uint8_t kDerSequence = 0x30;
// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr uint8_t kRsaEncryptionOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};

const char kPkcs8Begin[] = "-----BEGIN PRIVATE KEY-----";
const char kPkcs8End[] = "-----END PRIVATE KEY-----";
const char kPkcs1Begin[] = "-----BEGIN RSA PRIVATE KEY-----";
const char kPkcs1End[] = "-----END RSA PRIVATE KEY-----";

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

uint32_t Load32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
void Append32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(v >> (8 * i)));
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool DecodeBase64(const std::string& text, Bytes& out) {
    uint32_t bits = 0;
    int count = 0;
    size_t padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            padding++;
            continue;
        }
        const char* at = padding ? nullptr : std::find(kBase64, kBase64 + 64, c);
        if (!at || at == kBase64 + 64) return false;
        bits = (bits << 6) | (uint32_t)(at - kBase64);
        if (++count == 4) {
            out.push_back((uint8_t)(bits >> 16));
            out.push_back((uint8_t)(bits >> 8));
            out.push_back((uint8_t)bits);
            count = 0;
        }
    }
    if (count == 1 || padding > 2 || (count && (size_t)(4 - count) != padding)) return false;
    if (count >= 2) out.push_back((uint8_t)(bits >> (count == 2 ? 4 : 10)));
    if (count == 3) out.push_back((uint8_t)(bits >> 2));
    return true;
}

std::string EncodeBase64Lines(const Bytes& data) {
    std::string text;
    size_t column = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        uint32_t bits = (uint32_t)data[i] << 16;
        if (i + 1 < data.size()) bits |= (uint32_t)data[i + 1] << 8;
        if (i + 2 < data.size()) bits |= data[i + 2];
        for (size_t k = 0; k < 4; k++) text += i + k <= data.size() ? kBase64[(bits >> (18 - 6 * k)) & 63] : '=';
        if ((column += 4) == 64) {
            text += '\n';
            column = 0;
        }
    }
    if (column) text += '\n';
    return text;
}

// A DER reader over one buffer: every read checks that the element fits.
struct Der {
    std::span<const uint8_t> data;
    size_t at = 0;

    bool Element(uint8_t tag, std::span<const uint8_t>& contents) {
        if (at + 2 > data.size() || data[at] != tag) return false;
        size_t length = data[at + 1];
        size_t header = 2;
        if (length & 0x80) {
            size_t bytes = length & 0x7F;
            if (bytes == 0 || bytes > 4 || at + 2 + bytes > data.size()) return false;
            length = 0;
            for (size_t i = 0; i < bytes; i++) length = (length << 8) | data[at + 2 + i];
            header += bytes;
        }
        if (length > data.size() - at - header) return false;
        contents = data.subspan(at + header, length);
        at += header + length;
        return true;
    }
    // A non-negative INTEGER, its leading zero bytes dropped.
    bool Unsigned(std::span<const uint8_t>& value) {
        if (!Element(kDerInteger, value) || value.empty() || (value[0] & 0x80)) return false;
        while (value.size() > 1 && value[0] == 0) value = value.subspan(1);
        return true;
    }
    bool AtEnd() const { return at == data.size(); }
};

void AppendLength(Bytes& out, size_t length) {
    if (length < 0x80) {
        out.push_back((uint8_t)length);
        return;
    }
    Bytes bytes;
    for (size_t n = length; n; n >>= 8) bytes.insert(bytes.begin(), (uint8_t)n);
    out.push_back((uint8_t)(0x80 | bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void AppendElement(Bytes& out, uint8_t tag, const Bytes& contents) {
    out.push_back(tag);
    AppendLength(out, contents.size());
    out.insert(out.end(), contents.begin(), contents.end());
}
// A little-endian number as a DER INTEGER: big-endian, shortest, with a zero
// byte in front when the top bit is set.
void AppendInteger(Bytes& out, std::span<const uint8_t> littleEndian) {
    Bytes value(littleEndian.rbegin(), littleEndian.rend());
    while (value.size() > 1 && value[0] == 0) value.erase(value.begin());
    if (value.empty()) value.push_back(0);
    if (value[0] & 0x80) value.insert(value.begin(), 0);
    AppendElement(out, kDerInteger, value);
}

// A big-endian number into `width` little-endian bytes; false when it is wider.
bool AppendFixed(Bytes& out, std::span<const uint8_t> bigEndian, size_t width) {
    if (bigEndian.size() > width) return false;
    out.insert(out.end(), bigEndian.rbegin(), bigEndian.rend());
    out.insert(out.end(), width - bigEndian.size(), 0);
    return true;
}

// The PKCS #1 RSAPrivateKey DER as a PRIVATEKEYBLOB.
bool BlobFromRsaPrivateKey(std::span<const uint8_t> der, Bytes& blob, std::string* error) {
    Der outer{der};
    std::span<const uint8_t> sequence;
    if (!outer.Element(kDerSequence, sequence)) return Fail(error, "not an RSA private key");
    Der key{sequence};
    std::span<const uint8_t> version, n, e, d, p, q, dp, dq, qinv;
    if (!key.Unsigned(version) || !key.Unsigned(n) || !key.Unsigned(e) || !key.Unsigned(d) || !key.Unsigned(p) ||
        !key.Unsigned(q) || !key.Unsigned(dp) || !key.Unsigned(dq) || !key.Unsigned(qinv))
        return Fail(error, "not an RSA private key");
    if (version.size() != 1 || version[0] != 0) return Fail(error, "an RSA private key of more than two primes");
    size_t bits = n.size() * 8;
    if (bits < kMinKeyBits || bits > kMaxKeyBits || (n[0] & 0x80) == 0)
        return Fail(error, "an RSA key whose modulus is not 384 to 16384 bits in whole bytes");
    if (e.size() > 4) return Fail(error, "the key's public exponent does not fit in 32 bits");
    uint32_t exponent = 0;
    for (uint8_t b : e) exponent = (exponent << 8) | b;

    blob = {kPrivateKeyBlob, kBlobVersion, 0, 0};
    Append32(blob, kCalgRsaSign);
    Append32(blob, kRsa2Magic);
    Append32(blob, (uint32_t)bits);
    Append32(blob, exponent);
    size_t half = bits / 16;
    bool fits = AppendFixed(blob, n, bits / 8) && AppendFixed(blob, p, half) && AppendFixed(blob, q, half) &&
                AppendFixed(blob, dp, half) && AppendFixed(blob, dq, half) && AppendFixed(blob, qinv, half) &&
                AppendFixed(blob, d, bits / 8);
    if (!fits) return Fail(error, "an RSA key whose primes are not half as long as its modulus");
    return true;
}

struct BlobParts {
    uint32_t bits = 0;
    uint32_t exponent = 0;
    std::span<const uint8_t> n, p, q, dp, dq, qinv, d;
};

bool ReadPrivateBlob(std::span<const uint8_t> blob, BlobParts& parts, std::string* error) {
    if (blob.size() < kBlobHeaderBytes || blob[0] != kPrivateKeyBlob || blob[1] != kBlobVersion)
        return Fail(error, "not a version 2 PRIVATEKEYBLOB");
    uint32_t algorithm = Load32(blob.data() + 4);
    if ((algorithm != kCalgRsaSign && algorithm != kCalgRsaKeyx) || Load32(blob.data() + 8) != kRsa2Magic)
        return Fail(error, "not an RSA private key blob");
    parts.bits = Load32(blob.data() + 12);
    parts.exponent = Load32(blob.data() + 16);
    if (parts.bits < kMinKeyBits || parts.bits > kMaxKeyBits || parts.bits % 16)
        return Fail(error, "a private key blob of " + std::to_string(parts.bits) + " bits");
    size_t full = parts.bits / 8, half = parts.bits / 16;
    if (blob.size() < kBlobHeaderBytes + 2 * full + 5 * half) return Fail(error, "shorter than its key");
    size_t at = kBlobHeaderBytes;
    auto take = [&](size_t width) {
        std::span<const uint8_t> part = blob.subspan(at, width);
        at += width;
        return part;
    };
    parts.n = take(full);
    parts.p = take(half);
    parts.q = take(half);
    parts.dp = take(half);
    parts.dq = take(half);
    parts.qinv = take(half);
    parts.d = take(full);
    return true;
}

}  // namespace

bool PrivateKeyBlobFromPem(const std::string& pem, Bytes& blob, std::string* error) {
    bool pkcs8 = pem.find(kPkcs8Begin) != std::string::npos;
    const char* begin = pkcs8 ? kPkcs8Begin : kPkcs1Begin;
    const char* end = pkcs8 ? kPkcs8End : kPkcs1End;
    size_t from = pem.find(begin);
    size_t to = from == std::string::npos ? from : pem.find(end, from);
    if (from == std::string::npos || to == std::string::npos) {
        if (pem.find("ENCRYPTED") != std::string::npos)
            return Fail(error, "an encrypted private key; kxa reads keys without a pass phrase");
        return Fail(error, "not a private key in PEM");
    }
    std::string body =
        pem.substr(from + std::char_traits<char>::length(begin), to - from - std::char_traits<char>::length(begin));
    if (body.find("Proc-Type:") != std::string::npos)
        return Fail(error, "an encrypted private key; kxa reads keys without a pass phrase");
    Bytes der;
    if (!DecodeBase64(body, der)) return Fail(error, "not a private key in PEM (bad base64)");
    if (!pkcs8) return BlobFromRsaPrivateKey(der, blob, error);

    Der outer{der};
    std::span<const uint8_t> info, version, algorithm, oid, key;
    if (!outer.Element(kDerSequence, info)) return Fail(error, "not a PKCS #8 private key");
    Der fields{info};
    if (!fields.Unsigned(version) || !fields.Element(kDerSequence, algorithm) || !fields.Element(kDerOctetString, key))
        return Fail(error, "not a PKCS #8 private key");
    Der algorithmFields{algorithm};
    if (!algorithmFields.Element(kDerOid, oid) ||
        !std::equal(oid.begin(), oid.end(), std::begin(kRsaEncryptionOid), std::end(kRsaEncryptionOid)))
        return Fail(error, "not an RSA key");
    return BlobFromRsaPrivateKey(key, blob, error);
}

bool PemFromPrivateKeyBlob(std::span<const uint8_t> blob, std::string& pem, std::string* error) {
    BlobParts parts;
    if (!ReadPrivateBlob(blob, parts, error)) return false;
    uint8_t exponent[4];
    for (int i = 0; i < 4; i++) exponent[i] = (uint8_t)(parts.exponent >> (8 * i));
    const uint8_t zero = 0;

    Bytes rsaKey;
    AppendInteger(rsaKey, {&zero, 1});
    for (std::span<const uint8_t> number :
         {parts.n, std::span<const uint8_t>(exponent), parts.d, parts.p, parts.q, parts.dp, parts.dq, parts.qinv})
        AppendInteger(rsaKey, number);
    Bytes rsaKeySequence;
    AppendElement(rsaKeySequence, kDerSequence, rsaKey);

    Bytes algorithm;
    AppendElement(algorithm, kDerOid, Bytes(std::begin(kRsaEncryptionOid), std::end(kRsaEncryptionOid)));
    AppendElement(algorithm, kDerNull, {});
    Bytes info;
    AppendInteger(info, {&zero, 1});
    AppendElement(info, kDerSequence, algorithm);
    AppendElement(info, kDerOctetString, rsaKeySequence);
    Bytes der;
    AppendElement(der, kDerSequence, info);
    pem = std::string(kPkcs8Begin) + "\n" + EncodeBase64Lines(der) + kPkcs8End + "\n";
    return true;
}

bool PublicBlobFromPrivateBlob(std::span<const uint8_t> blob, Bytes& publicBlob, std::string* error) {
    BlobParts parts;
    if (!ReadPrivateBlob(blob, parts, error)) return false;
    publicBlob = {kPublicKeyBlob, kBlobVersion, 0, 0};
    Append32(publicBlob, kCalgRsaSign);
    Append32(publicBlob, kRsa1Magic);
    Append32(publicBlob, parts.bits);
    Append32(publicBlob, parts.exponent);
    publicBlob.insert(publicBlob.end(), parts.n.begin(), parts.n.end());
    return true;
}

}  // namespace kxa
