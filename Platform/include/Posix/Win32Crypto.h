// Win32 subset on POSIX: CryptoAPI. Implemented in Posix/Crypto.cpp as the
// built-in module "advapi32.dll"; portable code reaches these functions through
// LoadLibraryA and GetProcAddress, as on Windows, and uses the declarations
// below for their types.
//
// One provider type, PROV_RSA_FULL, under the names of the Microsoft RSA
// providers (null: the base provider). What it offers is what verifying a
// signature needs: MD5 and SHA-1 hashes, import of an RSA PUBLICKEYBLOB, and
// PKCS #1 v1.5 verification of a signature stored least significant byte
// first, all over OpenSSL's libcrypto. Key containers are names kept in the
// process (created, opened and deleted as on Windows); they hold no key pairs,
// so CryptSignHashA fails with NTE_NO_KEY.
//
// Failures set the last error to the code a Windows caller sees: NTE_BAD_UID,
// NTE_BAD_KEY and NTE_BAD_HASH for unknown handles, NTE_BAD_FLAGS for flags the
// call does not take, NTE_BAD_SIGNATURE for a signature that does not match.
#pragma once

#include "Posix/Win32Types.h"

typedef unsigned int ALG_ID;

// Provider types and names.
#define PROV_RSA_FULL      1u
#define MS_DEF_PROV_A      "Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_A   "Microsoft Strong Cryptographic Provider"
#define MS_DEF_PROV        MS_DEF_PROV_A
#define MS_ENHANCED_PROV   MS_ENHANCED_PROV_A
#define MS_STRONG_PROV     MS_STRONG_PROV_A

// CryptAcquireContextA flags.
#define CRYPT_VERIFYCONTEXT              0xF0000000u
#define CRYPT_NEWKEYSET                  0x00000008u
#define CRYPT_DELETEKEYSET               0x00000010u
#define CRYPT_MACHINE_KEYSET             0x00000020u
#define CRYPT_SILENT                     0x00000040u
#define CRYPT_DEFAULT_CONTAINER_OPTIONAL 0x00000080u

// CryptImportKey flags (accepted; a public key has no use for them).
#define CRYPT_EXPORTABLE     0x00000001u
#define CRYPT_USER_PROTECTED 0x00000002u
#define CRYPT_NO_SALT        0x00000010u
#define CRYPT_OAEP           0x00000040u

// CryptHashData flag.
#define CRYPT_USERDATA 0x00000001u

// CryptVerifySignatureA flag: the signature holds the bare digest, without
// the DigestInfo that names its algorithm.
#define CRYPT_NOHASHOID 0x00000001u

// Key specs.
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE   2u

// Algorithm ids.
#define CALG_MD5      0x00008003u
#define CALG_SHA1     0x00008004u
#define CALG_RSA_SIGN 0x00002400u
#define CALG_RSA_KEYX 0x0000A400u

// Key blobs.
#define PUBLICKEYBLOB    0x6u
#define CUR_BLOB_VERSION 2u

// The header of every key blob.
typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

// An RSA public key blob is a BLOBHEADER, this record, and the modulus of
// bitlen / 8 bytes, least significant byte first.
typedef struct _RSAPUBKEY {
    DWORD magic;   // "RSA1" (0x31415352) for a public key
    DWORD bitlen;  // of the modulus
    DWORD pubexp;
} RSAPUBKEY;

#define RSA1_MAGIC 0x31415352u

// CryptoAPI error codes (HRESULTs, as GetLastError returns them).
#define NTE_BAD_UID            ((DWORD)0x80090001u)
#define NTE_BAD_HASH           ((DWORD)0x80090002u)
#define NTE_BAD_KEY            ((DWORD)0x80090003u)
#define NTE_BAD_LEN            ((DWORD)0x80090004u)
#define NTE_BAD_DATA           ((DWORD)0x80090005u)
#define NTE_BAD_SIGNATURE      ((DWORD)0x80090006u)
#define NTE_BAD_VER            ((DWORD)0x80090007u)
#define NTE_BAD_ALGID          ((DWORD)0x80090008u)
#define NTE_BAD_FLAGS          ((DWORD)0x80090009u)
#define NTE_BAD_TYPE           ((DWORD)0x8009000Au)
#define NTE_BAD_HASH_STATE     ((DWORD)0x8009000Cu)
#define NTE_NO_KEY             ((DWORD)0x8009000Du)
#define NTE_EXISTS             ((DWORD)0x8009000Fu)
#define NTE_BAD_KEYSET         ((DWORD)0x80090016u)
#define NTE_PROV_TYPE_NOT_DEF  ((DWORD)0x80090017u)
#define NTE_KEYSET_NOT_DEF     ((DWORD)0x80090019u)
#define NTE_PROV_TYPE_NO_MATCH ((DWORD)0x8009001Bu)

// Contexts. A container name is matched without regard to ASCII case, as a
// Windows provider matches it; null or empty names the caller's default
// container. CRYPT_MACHINE_KEYSET containers are a second set of names. With
// CRYPT_DELETEKEYSET the container is removed and *provider set to 0.
BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType, DWORD flags);
// Keys and hashes made from the context stay usable until they are destroyed.
// A non-zero `flags` releases the context all the same and fails with
// NTE_BAD_FLAGS, as on Windows.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// PUBLICKEYBLOB of an RSA key (CALG_RSA_SIGN or CALG_RSA_KEYX) with a modulus
// of 384 to 16384 bits in steps of 8, the range of the Windows providers; data
// past the modulus is not read. NTE_BAD_TYPE for another blob type,
// NTE_BAD_VER, NTE_BAD_ALGID, NTE_BAD_DATA for a short or malformed blob.
BOOL CryptImportKey(HCRYPTPROV provider, const BYTE* data, DWORD dataLength, HCRYPTKEY wrappingKey, DWORD flags,
                    HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);

// CALG_MD5 or CALG_SHA1; `key` must be 0 or a key of this layer (unused).
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
// NTE_BAD_HASH_STATE once the hash has been finished by a verification.
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD dataLength, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);

// Finishes the hash and checks the PKCS #1 v1.5 signature (least significant
// byte first, exactly as long as the key's modulus) against its digest with the
// digest's DigestInfo (CRYPT_NOHASHOID: without). A description is not
// supported (ERROR_INVALID_PARAMETER): pass null, as Windows asks.
BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD signatureLength, HCRYPTKEY publicKey,
                           LPCSTR description, DWORD flags);
// The containers hold no key pairs: NTE_NO_KEY for a valid request.
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR description, DWORD flags, BYTE* signature,
                    DWORD* signatureLength);
