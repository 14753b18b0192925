/*
 * The KXA archive format: record layouts, flags, the format's constants and
 * its primitives (cipher table, name hash, table cipher, header search).
 *
 * A KXA archive is a 32-byte header, a hash table that maps names to block
 * entries, a block table that says where each file's data lies and how it is
 * stored, and the files' data. All values are little-endian; every position
 * stored in the archive is relative to the header, which may stand at any
 * multiple of 512 bytes inside its host file (an executable with the archive
 * appended). Both tables are stored enciphered.
 *
 * This header depends on nothing but <stdint.h>, so that the archive writer in
 * Tools/ shares the constants and rules below with the reader: every reader
 * and writer of this project must use exactly these values and rules.
 */
#pragma once

#include <stdint.h>

/* ---- The format's constants ------------------------------------------------
 * The cipher table comes from a linear congruential generator
 * state = (state * MULTIPLIER + ADDEND) mod MODULUS, started at SEED. The
 * values keep state * MULTIPLIER + ADDEND below 2^32. */
#define KXA_CIPHER_SEED         0x00031337u
#define KXA_CIPHER_MULTIPLIER   1021u
#define KXA_CIPHER_ADDEND       7u
#define KXA_CIPHER_MODULUS      0x003FFFFDu
/* Starting values of the name hash's two accumulators; the second is also
 * where the running value of the word cipher starts. */
#define KXA_HASH_START_A        0x6B1F6B1Fu
#define KXA_HASH_START_B        0xD4D4D4D4u
#define KXA_CIPHER_START        KXA_HASH_START_B
/* Added at every step of the name hash and of the word cipher. */
#define KXA_STEP_ADDEND         5u
/* Added when the word cipher moves its key on to the next word. */
#define KXA_KEY_SCHEDULE_ADDEND 0x13579BDFu

/* ---- Cipher table ----------------------------------------------------------
 * 1280 words in five sections of 256: sections 0-3 serve the four kinds of
 * name hash, section 4 the word cipher. */
#define KXA_CIPHER_TABLE_WORDS      1280u
#define KXA_CIPHER_SECTION_WORDS    256u
#define KXA_CIPHER_DECIPHER_SECTION 4u

/* Kinds of name hash (the section of the cipher table each one uses). */
#define KXA_HASH_INDEX   0u /* start of the name's probe chain */
#define KXA_HASH_CHECK_A 1u /* first check value stored in the hash entry */
#define KXA_HASH_CHECK_B 2u /* second check value stored in the hash entry */
#define KXA_HASH_KEY     3u /* cipher key of the tables and of files */

/* ---- Header ----------------------------------------------------------------
 * 32 bytes, stored in plain at a multiple of KXA_HEADER_ALIGN in the host:
 *   0  u8[4] magic            4B 58 41 1A ("KXA" and 0x1A)
 *   4  u32   headerSize       at least 32; bytes past the 32nd are ignored
 *   8  u32   archiveSize      bytes from the header to the archive's end
 *  12  u16   reserved
 *  14  u16   sectorSizeShift  sector size = 512 << (low byte & 31)
 *  16  u32   hashTableOffset  relative to the header
 *  20  u32   blockTableOffset relative to the header
 *  24  u32   hashTableCount   a power of two, at least 1
 *  28  u32   blockTableCount
 */
#define KXA_MAGIC0            0x4Bu
#define KXA_MAGIC1            0x58u
#define KXA_MAGIC2            0x41u
#define KXA_MAGIC3            0x1Au
#define KXA_MAGIC             0x1A41584Bu /* the four magic bytes read as a little-endian u32 */
#define KXA_HEADER_SIZE       32u
#define KXA_HEADER_ALIGN      512u
/* The header search reads the host in windows of this size and tests every
 * 512-byte candidate inside a window without reading again. */
#define KXA_SEARCH_WINDOW     4096u
#define KXA_BASE_SECTOR_SIZE  512u
#define KXA_SECTOR_SHIFT_MASK 31u
/* The largest sector shift this reader accepts: 512 << 15 = 16 MB. Larger
 * shifts give sector sizes that do not fit in 32 bits (23 and above) or a
 * per-archive sector cache that a 32-bit process should not be asked for. */
#define KXA_MAX_SECTOR_SHIFT  15u

typedef struct KXAHEADER {
    uint8_t magic[4];
    uint32_t headerSize;
    uint32_t archiveSize;
    uint16_t reserved;
    uint16_t sectorSizeShift;
    uint32_t hashTableOffset;
    uint32_t blockTableOffset;
    uint32_t hashTableCount;
    uint32_t blockTableCount;
} KXAHEADER;

/* ---- Hash table ------------------------------------------------------------
 * hashTableCount entries of 16 bytes, enciphered as one stream with the key
 * NameHash("(hash table)", KXA_HASH_KEY). A name's entry lies in the probe
 * chain that starts at NameHash(name, KXA_HASH_INDEX) & (count - 1) and steps
 * one entry at a time, wrapping at the end; an empty entry ends the chain. */
typedef struct KXAHASHENTRY {
    uint32_t nameCheckA; /* NameHash(name, KXA_HASH_CHECK_A) */
    uint32_t nameCheckB; /* NameHash(name, KXA_HASH_CHECK_B) */
    uint16_t variant;    /* 0 = the default entry of the name */
    uint8_t subvariant;  /* 0 = the default entry of the name */
    uint8_t reserved;
    uint32_t blockIndex; /* below blockTableCount, or a marker */
} KXAHASHENTRY;

#define KXA_HASH_ENTRY_EMPTY   0xFFFFFFFFu /* free: ends every probe that reaches it */
#define KXA_HASH_ENTRY_DELETED 0xFFFFFFFEu /* freed: never matches; probes step over it */

/* ---- Block table -----------------------------------------------------------
 * blockTableCount entries of 16 bytes on disk, enciphered as one stream with
 * the key NameHash("(block table)", KXA_HASH_KEY). In memory each entry is
 * widened to 28 bytes; the attributes file fills the two added fields, and a
 * non-zero offset is made a position in the host file. */
typedef struct KXADISKBLOCK {
    uint32_t offset; /* of the file's data, relative to the header; 0 is never relocated */
    uint32_t reserved;
    uint32_t fileSize; /* size once read (decompressed) */
    uint32_t flags;    /* KXA_BLOCK_* */
} KXADISKBLOCK;

typedef struct KXABLOCK {
    uint32_t offset; /* in memory: a position in the host file (or 0) */
    uint32_t reserved;
    uint32_t fileSize;
    uint32_t flags;
    uint32_t extraAttributeLow; /* the 64-bit attribute value, low word first */
    uint32_t extraAttributeHigh;
    uint32_t crc32; /* CRC-32 of the file's data; 0 = none known */
} KXABLOCK;

#define KXA_HASH_ENTRY_BYTES   16u
#define KXA_DISK_BLOCK_BYTES   16u
#define KXA_MEMORY_BLOCK_BYTES 28u

/* Block flags. Any bit of the compression mask means the file's data starts
 * with a sector offset table; the mask's value then selects the decoder. */
#define KXA_BLOCK_IMPLODED         0x00000100u /* every stored sector is imploded alone */
#define KXA_BLOCK_COMPRESSED       0x00000200u /* every stored sector leads with a method byte */
#define KXA_BLOCK_COMPRESSION_MASK 0x0000FF00u
#define KXA_BLOCK_ENCRYPTED        0x00010000u /* data enciphered with the file key */
#define KXA_BLOCK_KEY_ADJUSTED     0x00020000u /* key moved by the file's position and size */
#define KXA_BLOCK_PRESENT          0x80000000u /* the entry holds a file */
/* Data that cannot be used as raw bytes: compressed or enciphered. */
#define KXA_BLOCK_NOT_RAW          (KXA_BLOCK_COMPRESSION_MASK | KXA_BLOCK_ENCRYPTED)

/* ---- Names with a fixed role ---- */
#define KXA_HASH_TABLE_KEY_NAME  "(hash table)"
#define KXA_BLOCK_TABLE_KEY_NAME "(block table)"
#define KXA_SIGNATURE_NAME       "(signature)"
#define KXA_ATTRIBUTES_NAME      "(attributes)"

/* ---- The attributes file ----------------------------------------------------
 *   0  u32 reserved
 *   4  u32 flags: 0x1 CRC array present, 0x2 64-bit array present
 *   8  u32[blockTableCount] CRC-32 per block entry (with 0x1)
 *   .. u64[blockTableCount] attribute value per block entry, low word first
 *      (with 0x2; at 8 when there is no CRC array)
 * Its size must be exactly 8 + 4 * count (with 0x1) + 8 * count (with 0x2). */
#define KXA_ATTRIBUTES_CRC32        0x00000001u
#define KXA_ATTRIBUTES_EXTRA        0x00000002u
#define KXA_ATTRIBUTES_HEADER_BYTES 8u

#ifdef __cplusplus
static_assert(sizeof(KXAHEADER) == KXA_HEADER_SIZE, "KXA header is 32 bytes");
static_assert(sizeof(KXAHASHENTRY) == KXA_HASH_ENTRY_BYTES, "hash entry is 16 bytes");
static_assert(sizeof(KXADISKBLOCK) == KXA_DISK_BLOCK_BYTES, "block entry on disk is 16 bytes");
static_assert(sizeof(KXABLOCK) == KXA_MEMORY_BLOCK_BYTES, "block entry in memory is 28 bytes");
#endif

#ifdef __cplusplus
/* ---- Rules every reader and writer shares -----------------------------------
 * Inline and free of any dependency, so that the library's reader, the writer
 * and the signing tools in Tools/ follow one copy of each. */

/* Why an archive, or a file in it, is refused as damaged: one reason per
 * refusal. The public error stays QUARRY_ERROR_FILE_CORRUPT; the reason says
 * which condition failed (KxaDamageText). */
enum KxaDamage : uint32_t {
    KXA_DAMAGE_NONE = 0,
    /* the header, at open */
    KXA_DAMAGE_SECTOR_SHIFT,
    KXA_DAMAGE_HASH_COUNT,
    KXA_DAMAGE_HASH_TABLE_TOO_LARGE,
    KXA_DAMAGE_BLOCK_TABLE_TOO_LARGE,
    KXA_DAMAGE_HASH_TABLE_OUTSIDE,
    KXA_DAMAGE_BLOCK_TABLE_OUTSIDE,
    /* the tables, at open */
    KXA_DAMAGE_HASH_TABLE_SHORT,
    KXA_DAMAGE_BLOCK_TABLE_SHORT,
    KXA_DAMAGE_BLOCK_INDEX,
    /* a file's data, when it is read */
    KXA_DAMAGE_SECTOR_TABLE_OUTSIDE,
    KXA_DAMAGE_SECTOR_OFFSETS_ORDER,
    KXA_DAMAGE_SECTORS_OUTSIDE,
    KXA_DAMAGE_SECTOR_UNDECODED,
    KXA_DAMAGE_CRC_MISMATCH,
    KXA_DAMAGE_COUNT
};

/* A short text for each reason; "" for KXA_DAMAGE_NONE and unknown values. */
inline const char* KxaDamageText(uint32_t reason) {
    static const char* const texts[KXA_DAMAGE_COUNT] = {
        "",
        "sector size above 16 MB",
        "hash table size not a power of two",
        "hash table too large for memory",
        "block table too large for memory",
        "hash table not within the file",
        "block table not within the file",
        "hash table cut short while reading",
        "block table cut short while reading",
        "hash entry names a block beyond the block table",
        "sector offset table not within the file",
        "sector offsets not ascending",
        "sectors not within the file",
        "sector does not decode to its size",
        "data does not match its CRC-32",
    };
    return reason < KXA_DAMAGE_COUNT ? texts[reason] : "";
}

/* The sector size of a header: only the low byte of the shift counts, masked
 * to 5 bits. Meaningful once KxaCheckHeader accepted the header. */
inline uint32_t KxaSectorShift(const KXAHEADER& header) {
    return (header.sectorSizeShift & 0xFFu) & KXA_SECTOR_SHIFT_MASK;
}

/* The checks of a found header that a reader needs before it allocates or
 * reads anything the header describes: the sector size, the hash table's
 * count, both tables' sizes in memory (each must fit in 32 bits), and both
 * tables within the host file (in 64 bits, so no offset wraps; an empty block
 * table may stand anywhere). KXA_DAMAGE_NONE when the header is usable. */
inline KxaDamage KxaCheckHeader(const KXAHEADER& header, uint32_t archiveOffset, uint64_t hostSize) {
    if (KxaSectorShift(header) > KXA_MAX_SECTOR_SHIFT) return KXA_DAMAGE_SECTOR_SHIFT;
    uint32_t count = header.hashTableCount;
    if (!count || (count & (count - 1))) return KXA_DAMAGE_HASH_COUNT;
    if (count > 0xFFFFFFFFu / KXA_HASH_ENTRY_BYTES) return KXA_DAMAGE_HASH_TABLE_TOO_LARGE;
    if (header.blockTableCount > 0xFFFFFFFFu / KXA_MEMORY_BLOCK_BYTES) return KXA_DAMAGE_BLOCK_TABLE_TOO_LARGE;
    uint64_t hashEnd = (uint64_t)archiveOffset + header.hashTableOffset + (uint64_t)count * KXA_HASH_ENTRY_BYTES;
    if (hashEnd > hostSize) return KXA_DAMAGE_HASH_TABLE_OUTSIDE;
    uint64_t blockEnd =
        (uint64_t)archiveOffset + header.blockTableOffset + (uint64_t)header.blockTableCount * KXA_DISK_BLOCK_BYTES;
    if (header.blockTableCount && blockEnd > hostSize) return KXA_DAMAGE_BLOCK_TABLE_OUTSIDE;
    return KXA_DAMAGE_NONE;
}

/* The probe chain of a name in a hash table of `count` entries (a power of
 * two): it starts at NameHash(name, KXA_HASH_INDEX) & (count - 1) and steps
 * one entry at a time, wrapping at the end. */
inline uint32_t KxaProbeStart(uint32_t indexHash, uint32_t count) { return indexHash & (count - 1); }
inline uint32_t KxaProbeNext(uint32_t entry, uint32_t count) { return (entry + 1) & (count - 1); }

/* The lookup: index of the name's default entry (variant 0, subvariant 0)
 * along its probe chain, given the name's three hashes (INDEX, CHECK_A,
 * CHECK_B); -1 when an empty entry ends the chain first, or when the whole
 * table has been walked. Deleted entries never match and are stepped over. */
inline int32_t KxaFindHashEntry(const KXAHASHENTRY* table, uint32_t count, uint32_t indexHash, uint32_t checkA,
                                uint32_t checkB) {
    uint32_t start = KxaProbeStart(indexHash, count);
    uint32_t i = start;
    do {
        const KXAHASHENTRY& entry = table[i];
        if (entry.blockIndex == KXA_HASH_ENTRY_EMPTY) return -1;
        if (entry.nameCheckA == checkA && entry.nameCheckB == checkB && entry.blockIndex != KXA_HASH_ENTRY_DELETED &&
            entry.variant == 0 && entry.subvariant == 0)
            return (int32_t)i;
        i = KxaProbeNext(i, count);
    } while (i != start);
    return -1;
}

/* The bare name, whose NameHash(.., KXA_HASH_KEY) keys a file's cipher: the
 * name after its last ':', then after its last '\'. A '/' is no separator
 * in an archive name, on any target: the rule is the format's, and every
 * stored enciphered file was keyed by it, so it must not follow the host's
 * path rules (where '/' may separate). */
inline const char* KxaBareName(const char* name) {
    const char* bare = name;
    for (const char* p = name; *p; ++p)
        if (*p == ':') bare = p + 1;
    for (const char* p = bare; *p; ++p)
        if (*p == '\\') bare = p + 1;
    return bare;
}

/* ---- Primitives (Source/Format/KxaFormat.cpp) --------------------------------
 * The reader's side, built into the library. The writer in Tools/ carries its
 * own enciphering side and takes nothing from here but the constants and the
 * shared rules above. */
/* Fills the process-wide cipher table unless it exists already. Called under
 * the file-system lock; FreeCipherTable (at QFileShutdown) releases it. */
namespace quarry {
void BuildCipherTable(void);
void FreeCipherTable(void);
/* The cipher table, or null before BuildCipherTable. */
const uint32_t* CipherTable(void);

/* Hash of a zero-terminated name, ASCII letters folded to upper case (no
 * other byte changes: slash and backslash stay different). kind is one of
 * KXA_HASH_*. Needs the cipher table. */
uint32_t NameHash(const char* name, uint32_t kind);

/* Deciphers the first byteCount / 4 words of buffer in place as one stream;
 * the last byteCount % 4 bytes are stored in plain and stay untouched. */
void DecipherWords(void* buffer, uint32_t byteCount, uint32_t key);

/* The header search: scans the host file at 512-byte steps, reading it in
 * 4096-byte windows into `window` (KXA_SEARCH_WINDOW bytes, the caller's),
 * for the first candidate whose 32 bytes start with the magic and carry a
 * headerSize of at least 32. Yields the header's position and a copy of it;
 * false when the file holds none (the caller reports QUARRY_ERROR_NOT_ARCHIVE). */
bool FindArchiveHeader(void* fileHandle, uint8_t* window, uint32_t* archiveOffset, KXAHEADER* header);
}  // namespace quarry
#endif
