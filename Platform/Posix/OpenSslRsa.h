// Layer-internal: an RSA public key for OpenSSL's libcrypto from the parts a
// PUBLICKEYBLOB carries. The one construction of such a key in the tree: the
// layer's CryptImportKey (Posix/Crypto.cpp) and the studio's signing tools
// (Tools/Signing/Signing.cpp, POSIX only, over the same libcrypto) both use
// it. What each accepts before it gets here (blob header, key sizes) stays
// its own: the layer answers as CryptoAPI does, the tools with messages.
// Header-only, so that neither side links the other.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>

namespace posix_openssl {

// The key of modulus (modulusBytes bytes, least significant first, as in a
// PUBLICKEYBLOB) and public exponent; null when OpenSSL refuses them, with
// its reason on OpenSSL's error queue. The caller frees it (EVP_PKEY_free).
inline EVP_PKEY* RsaPublicKey(const uint8_t* modulus, uint32_t modulusBytes, uint32_t exponent) {
    BIGNUM* n = BN_lebin2bn(modulus, (int)modulusBytes, nullptr);
    BIGNUM* e = BN_new();
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* pkey = nullptr;
    if (n && e && build && BN_set_word(e, exponent) && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(build)) &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(ctx) == 1) {
        if (EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(e);
    BN_free(n);
    return pkey;
}

}  // namespace posix_openssl
