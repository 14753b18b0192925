// The KXA archive writer. Layout of what it builds, from the header on:
//   header (headerSize bytes), the files' data in the order they were added
//   ("(attributes)" last), the hash table, the block table.
#include "ArchiveWriter.h"

#include "Encoders.h"

#include <cstdio>
#include <cstring>

namespace kxa {

namespace {

void PutU32(Bytes& out, uint32_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)(v >> 16));
    out.push_back((uint8_t)(v >> 24));
}

template <typename T>
void Append(Bytes& out, const T* records, size_t count) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(records);
    out.insert(out.end(), p, p + count * sizeof(T));
}

uint32_t BlockFlags(const FileOptions& options) {
    uint32_t flags = options.extraFlags;
    if (options.present) flags |= KXA_BLOCK_PRESENT;
    if (options.encrypted || options.keyAdjusted) flags |= KXA_BLOCK_ENCRYPTED;
    if (options.keyAdjusted) flags |= KXA_BLOCK_KEY_ADJUSTED;
    if (options.storage == Storage::MultiMethod) flags |= KXA_BLOCK_COMPRESSED;
    if (options.storage == Storage::Imploded) flags |= KXA_BLOCK_IMPLODED;
    return flags;
}

// One sector as stored: its encoding when that is shorter than the sector,
// else the sector's bytes (which the reader then copies instead of decoding).
Bytes StoreSector(std::span<const uint8_t> chunk, uint32_t index, const FileOptions& options) {
    Bytes encoded;
    if (options.storage == Storage::MultiMethod) {
        uint8_t methods = options.sectorMethods ? options.sectorMethods(index) : options.methods;
        encoders::CompressOptions compress;
        compress.huffmanTable = options.huffmanTable;
        compress.adpcmShift = options.adpcmShift;
        compress.implodeLiteralMode = options.implodeLiteralMode;
        compress.implodeDictionaryBits = options.implodeDictionaryBits;
        encoded = encoders::CompressBlock(chunk, methods, compress);
    } else {
        encoded = encoders::ImplodeEncode(chunk, options.implodeLiteralMode, options.implodeDictionaryBits);
    }
    if (!encoded.empty() && encoded.size() < chunk.size()) return encoded;
    return Bytes(chunk.begin(), chunk.end());
}

// The stored form of a file's data.
Bytes EncodeFile(const Bytes& data, const FileOptions& options, uint32_t sectorSize, uint32_t flags, uint32_t key) {
    bool encrypted = (flags & KXA_BLOCK_ENCRYPTED) != 0;
    if (options.storage == Storage::Stored) {
        Bytes out = data;
        if (encrypted) {
            uint32_t i = 0;
            for (size_t at = 0; at < out.size(); at += sectorSize, ++i)
                EncipherWords(out.data() + at, std::min<size_t>(sectorSize, out.size() - at), key + i);
        }
        return out;
    }
    size_t sectorCount = (data.size() + sectorSize - 1) / sectorSize;
    std::vector<Bytes> sectors;
    for (size_t i = 0; i < sectorCount; ++i) {
        size_t at = i * sectorSize;
        std::span<const uint8_t> chunk(data.data() + at, std::min<size_t>(sectorSize, data.size() - at));
        sectors.push_back(StoreSector(chunk, (uint32_t)i, options));
        if (encrypted) EncipherWords(sectors.back().data(), sectors.back().size(), key + (uint32_t)i);
    }
    Bytes table;
    uint32_t offset = (uint32_t)((sectorCount + 1) * 4);
    PutU32(table, offset);
    for (const Bytes& sector : sectors) {
        offset += (uint32_t)sector.size();
        PutU32(table, offset);
    }
    if (encrypted) EncipherWords(table.data(), table.size(), key - 1);
    Bytes out = std::move(table);
    for (const Bytes& sector : sectors) out.insert(out.end(), sector.begin(), sector.end());
    return out;
}

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

}  // namespace

const FileLayout* Layout::Find(const std::string& name) const {
    for (const FileLayout& file : files)
        if (file.name == name && file.blockIndex != KXA_HASH_ENTRY_DELETED) return &file;
    return nullptr;
}

ArchiveWriter::ArchiveWriter(ArchiveOptions options) : options_(std::move(options)) {}

void ArchiveWriter::Add(const std::string& name, Bytes data, FileOptions options) {
    entries_.push_back({name, std::move(data), std::move(options), false});
}

void ArchiveWriter::Add(const std::string& name, const std::string& text, FileOptions options) {
    Add(name, Bytes(text.begin(), text.end()), std::move(options));
}

void ArchiveWriter::AddDeleted(const std::string& name) { entries_.push_back({name, {}, {}, true}); }

bool ArchiveWriter::Build(std::span<const uint8_t> host, Bytes& out, Layout* layout, std::string* error) const {
    uint32_t shift = options_.sectorSizeShift & 0xFFu;
    if (shift > KXA_MAX_SECTOR_SHIFT) return Fail(error, "sector size shift above 15");
    uint32_t sectorSize = KXA_BASE_SECTOR_SIZE << shift;
    if (options_.headerSize < KXA_HEADER_SIZE) return Fail(error, "header size below 32");

    std::vector<Entry> entries = entries_;
    if (options_.attributes.write) entries.push_back({KXA_ATTRIBUTES_NAME, {}, options_.attributes.file, false});

    uint32_t hashCount = options_.hashTableCount;
    if (hashCount == 0) {
        hashCount = 16;
        while (hashCount < entries.size() * 2) hashCount *= 2;
    } else if (hashCount & (hashCount - 1)) {
        return Fail(error, "hash table size is not a power of two");
    }
    if (entries.size() > hashCount) return Fail(error, "more entries than the hash table holds");

    uint64_t archiveOffset = (host.size() + KXA_HEADER_ALIGN - 1) / KXA_HEADER_ALIGN * KXA_HEADER_ALIGN;
    if (options_.archiveOffset) {
        if (options_.archiveOffset % KXA_HEADER_ALIGN || options_.archiveOffset < host.size())
            return Fail(error, "archive offset must be a multiple of 512 at or after the host's end");
        archiveOffset = options_.archiveOffset;
    }
    if (archiveOffset > 0xFFFFFE00u) return Fail(error, "host too large");

    Tables tables{};
    KXAHASHENTRY empty;
    std::memset(&empty, 0xFF, sizeof empty);
    tables.hash.assign(hashCount, empty);

    Layout result;
    result.archiveOffset = (uint32_t)archiveOffset;
    Bytes archive(options_.headerSize, 0);
    std::vector<uint32_t> crcs;
    std::vector<uint64_t> extras;

    uint32_t mask = hashCount - 1;
    auto place = [&](const Entry& entry, uint32_t blockIndex) {
        uint32_t i = NameHash(entry.name, KXA_HASH_INDEX) & mask;
        while (tables.hash[i].blockIndex != KXA_HASH_ENTRY_EMPTY) i = (i + 1) & mask;
        KXAHASHENTRY& slot = tables.hash[i];
        slot.nameCheckA = NameHash(entry.name, KXA_HASH_CHECK_A);
        slot.nameCheckB = NameHash(entry.name, KXA_HASH_CHECK_B);
        slot.variant = entry.options.variant;
        slot.subvariant = entry.options.subvariant;
        slot.reserved = 0;
        slot.blockIndex = blockIndex;
        return i;
    };

    auto addFile = [&](const Entry& entry, const Bytes& data) -> bool {
        if (data.size() > 0xFFFFFFFFu) return Fail(error, entry.name + ": larger than 4 GB");
        FileLayout file;
        file.name = entry.name;
        file.blockIndex = (uint32_t)tables.blocks.size();
        file.hashIndex = place(entry, file.blockIndex);
        file.flags = BlockFlags(entry.options);
        file.dataOffset = (uint32_t)archive.size();
        file.key = FileKey(entry.name, file.flags, file.dataOffset, (uint32_t)data.size());
        Bytes stored = EncodeFile(data, entry.options, sectorSize, file.flags, file.key);
        file.storedSize = (uint32_t)stored.size();
        if (archiveOffset + archive.size() + stored.size() > 0xFFFFFFFFu)
            return Fail(error, "archive larger than 4 GB");
        archive.insert(archive.end(), stored.begin(), stored.end());
        tables.blocks.push_back({file.dataOffset, 0, (uint32_t)data.size(), file.flags});
        crcs.push_back(entry.options.crc ? *entry.options.crc : Crc32(data));
        extras.push_back(entry.options.extraAttribute);
        result.files.push_back(file);
        return true;
    };

    for (size_t n = 0; n < entries.size(); ++n) {
        const Entry& entry = entries[n];
        bool isAttributes = options_.attributes.write && n + 1 == entries.size();
        if (entry.deleted) {
            FileLayout file;
            file.name = entry.name;
            file.blockIndex = KXA_HASH_ENTRY_DELETED;
            file.hashIndex = place(entry, KXA_HASH_ENTRY_DELETED);
            result.files.push_back(file);
            continue;
        }
        if (!isAttributes) {
            if (!addFile(entry, entry.data)) return false;
            continue;
        }
        // "(attributes)": one CRC and one 64-bit value per block entry, its
        // own included (as 0: nothing is known of it while it is read).
        int64_t count = (int64_t)tables.blocks.size() + 1 + options_.attributes.countDelta;
        if (count < 0) count = 0;
        crcs.push_back(0);
        extras.push_back(entry.options.extraAttribute);
        Bytes data;
        PutU32(data, options_.attributes.reserved);
        PutU32(data, options_.attributes.flags);
        if (options_.attributes.flags & KXA_ATTRIBUTES_CRC32)
            for (int64_t i = 0; i < count; ++i) PutU32(data, i < (int64_t)crcs.size() ? crcs[i] : 0);
        if (options_.attributes.flags & KXA_ATTRIBUTES_EXTRA)
            for (int64_t i = 0; i < count; ++i) {
                uint64_t v = i < (int64_t)extras.size() ? extras[i] : 0;
                PutU32(data, (uint32_t)v);
                PutU32(data, (uint32_t)(v >> 32));
            }
        crcs.pop_back();
        extras.pop_back();
        Entry attributes = entry;
        attributes.options.crc = 0;
        if (!addFile(attributes, data)) return false;
    }

    KXAHEADER& header = tables.header;
    header.magic[0] = KXA_MAGIC0;
    header.magic[1] = KXA_MAGIC1;
    header.magic[2] = KXA_MAGIC2;
    header.magic[3] = KXA_MAGIC3;
    header.headerSize = options_.headerSize;
    header.sectorSizeShift = options_.sectorSizeShift;
    header.hashTableOffset = (uint32_t)archive.size();
    header.blockTableOffset = (uint32_t)(archive.size() + hashCount * KXA_HASH_ENTRY_BYTES);
    header.hashTableCount = hashCount;
    header.blockTableCount = (uint32_t)tables.blocks.size();
    header.archiveSize =
        (uint32_t)(archive.size() + hashCount * KXA_HASH_ENTRY_BYTES + tables.blocks.size() * KXA_DISK_BLOCK_BYTES);
    if (options_.tamper) options_.tamper(tables);

    size_t hashAt = archive.size();
    Append(archive, tables.hash.data(), tables.hash.size());
    EncipherWords(archive.data() + hashAt, tables.hash.size() * KXA_HASH_ENTRY_BYTES,
                  NameHash(KXA_HASH_TABLE_KEY_NAME, KXA_HASH_KEY));
    size_t blockAt = archive.size();
    Append(archive, tables.blocks.data(), tables.blocks.size());
    EncipherWords(archive.data() + blockAt, tables.blocks.size() * KXA_DISK_BLOCK_BYTES,
                  NameHash(KXA_BLOCK_TABLE_KEY_NAME, KXA_HASH_KEY));
    std::memcpy(archive.data(), &header, sizeof header);

    out.assign(host.begin(), host.end());
    out.resize(archiveOffset, 0);
    out.insert(out.end(), archive.begin(), archive.end());
    if (layout) {
        result.header = header;
        *layout = std::move(result);
    }
    return true;
}

}  // namespace kxa
