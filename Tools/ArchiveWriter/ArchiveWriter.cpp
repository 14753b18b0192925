// The KXA archive writer. Layout of what it builds, from the header on:
//   header (headerSize bytes), the files' data in the order they were added
//   ("(attributes)" last), the hash table, the block table.
#include "ArchiveWriter.h"

#include "Encoders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kxa {

namespace {

// Writes the low byte first whatever the byte order of the machine, so 0x01020304 goes out as 04
// 03 02 01.
void PutU32(Bytes& out, uint32_t v) {
    out.push_back((uint8_t)v);
    out.push_back((uint8_t)(v >> 8));
    out.push_back((uint8_t)(v >> 16));
    out.push_back((uint8_t)(v >> 24));
}

// Takes the records' bytes as they lie in memory, so the layout and byte order of T are the stored
// form. Unlike PutU32 it converts nothing.
template <typename T>
void Append(Bytes& out, const T* records, size_t count) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(records);
    out.insert(out.end(), p, p + count * sizeof(T));
}

// The extra flags are the starting point and bits are only added to them, so they cannot clear
// what the other options ask for. A key-adjusted file is marked encrypted too. WriteFileData
// enciphers by the flags made here, but compresses by options.storage, so an extra compression bit
// alone does not change how the data is written.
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
    // A sectorMethods callback, when there is one, picks the methods for each sector by its index
    // and replaces the fixed choice.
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
    // Nothing but the length tells the two forms apart, so an encoding as long as the sector is
    // dropped too: a 4096-byte sector that encodes to 4095 bytes is kept encoded, one that encodes
    // to 4096 is stored raw.
    if (!encoded.empty() && encoded.size() < chunk.size()) return encoded;
    return Bytes(chunk.begin(), chunk.end());
}

// The result is false in every case, so a caller can report and leave in one return statement. A
// null error drops the message.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// The format's sizes and positions are 32-bit, and the reader makes every
// block offset a host-file position in 32 bits: the archive must end within
// the first 4 GiB - 1 bytes of its host, and no file can be longer.
constexpr uint64_t kFormatLimit = 0xFFFFFFFFu;
const char kLimitText[] = "4294967295 bytes (4 GiB - 1)";

// The archive's shape as the options ask for it, checked before anything is
// written: sector size, hash table size and the header's place in the host.
struct Geometry {
    uint32_t sectorSize = 0;
    uint32_t hashCount = 0;
    // Held in 64 bits so that it can be compared with the limit before it is narrowed to 32.
    uint64_t archiveOffset = 0;
};

// Both Fits and Assembly::Begin plan through this function, so the early check and the build
// agree. fileCount includes deleted entries, since each of them takes a hash slot as well.
bool PlanGeometry(const ArchiveOptions& options, uint64_t hostSize, size_t fileCount, Geometry& geometry,
                  std::string* error) {
    // Just the low byte counts as the shift here, while Finish hands the option to the header
    // without this mask.
    uint32_t shift = options.sectorSizeShift & 0xFFu;
    if (shift > KXA_MAX_SECTOR_SHIFT) return Fail(error, "sector size shift above 15");
    geometry.sectorSize = KXA_BASE_SECTOR_SIZE << shift;
    if (options.headerSize < KXA_HEADER_SIZE) return Fail(error, "header size below 32");

    size_t entryCount = fileCount + (options.attributes.write ? 1 : 0);
    geometry.hashCount = options.hashTableCount;
    // A count of 0 leaves the choice to the writer: the smallest power of two, from 16 up, that is
    // at least twice the entries. 8 entries get 16 slots and 9 get 32.
    if (geometry.hashCount == 0) {
        geometry.hashCount = 16;
        while (geometry.hashCount < entryCount * 2) geometry.hashCount *= 2;
    } else if (geometry.hashCount & (geometry.hashCount - 1)) {
        // A power of two has a single bit set, so ANDing it with itself minus one gives 0: 32 & 31
        // is 0, but 24 & 23 is 16.
        return Fail(error, "hash table size is not a power of two");
    }
    // A completely full table is allowed. One entry more would leave Place probing forever for an
    // empty slot.
    if (entryCount > geometry.hashCount) return Fail(error, "more entries than the hash table holds");

    // Rounds the host's end up to the next header boundary: with an alignment of 512, a host of
    // 1300 bytes puts the archive at 1536, and one of 512 bytes puts it at 512.
    geometry.archiveOffset = (hostSize + KXA_HEADER_ALIGN - 1) / KXA_HEADER_ALIGN * KXA_HEADER_ALIGN;
    // An offset of 0 means that none was asked for and the rounded position stands.
    if (options.archiveOffset) {
        if (options.archiveOffset % KXA_HEADER_ALIGN || options.archiveOffset < hostSize)
            return Fail(error, "archive offset must be a multiple of 512 at or after the host's end");
        geometry.archiveOffset = options.archiveOffset;
    }
    // Taking the header size from the limit, rather than adding it to the offset, keeps a very
    // large offset from wrapping round and passing the test.
    if (geometry.archiveOffset > kFormatLimit - options.headerSize)
        return Fail(error, "the host is " + std::to_string(hostSize) +
                               " bytes long; an archive must end within the first " + kLimitText + " of its host file");
    return true;
}

// The limits as sentences that name the file.
std::string TooLarge(const std::string& file, uint64_t size) {
    return file + ": " + std::to_string(size) + " bytes; a file in a KXA archive holds at most " + kLimitText +
           ", as its size is a 32-bit field";
}
std::string PastTheLimit(const std::string& file, uint64_t end) {
    return file + ": with this file the archive reaches " + std::to_string(end) +
           " bytes into its host file; a KXA archive must end within the first " + kLimitText +
           " of its host, as its offsets are 32-bit";
}

// The fewest bytes a file's data can take: a stored file its size, a
// compressed one its sector offset table and a byte a sector (a sector that
// does not shrink is stored raw, so none takes more than its size).
uint64_t LeastStoredSize(uint64_t size, const FileOptions& options, uint32_t sectorSize) {
    // For example, 10000 bytes in sectors of 4096 make 3 sectors, so a compressed file needs at
    // least 4 offsets of 4 bytes and 3 data bytes, 19 in all. An empty compressed file still needs
    // the 4 bytes of its one offset.
    if (options.storage == Storage::Stored) return size;
    uint64_t sectors = (size + sectorSize - 1) / sectorSize;
    return (sectors + 1) * 4 + sectors;
}

}  // namespace

// Returns the first live entry whose name matches exactly, case included, and passes over deleted
// ones; null when there is none. The pointer leads into files, so it is good only until that
// vector changes.
const FileLayout* Layout::Find(const std::string& name) const {
    for (const FileLayout& file : files)
        if (file.name == name && file.blockIndex != KXA_HASH_ENTRY_DELETED) return &file;
    return nullptr;
}

// Where an archive is built: memory, or a file written front to back (a
// sector offset table is written once its sectors are, in place).
class ArchiveWriter::Output {
public:
    virtual ~Output() = default;
    virtual bool Append(const uint8_t* data, size_t size) = 0;
    // Replaces bytes that were appended before; neither Size nor the place of the next Append
    // moves.
    virtual bool WriteAt(uint64_t at, const uint8_t* data, size_t size) = 0;
    // Counts from the start of the host, so the host's own bytes are included.
    virtual uint64_t Size() const = 0;
    bool Append(const Bytes& bytes) { return Append(bytes.data(), bytes.size()); }
};

namespace {

class MemoryOutput : public ArchiveWriter::Output {
public:
    explicit MemoryOutput(Bytes& out) : out_(out) {}
    bool Append(const uint8_t* data, size_t size) override {
        out_.insert(out_.end(), data, data + size);
        return true;
    }
    bool WriteAt(uint64_t at, const uint8_t* data, size_t size) override {
        // The vector does not grow here, so the range must lie wholly within what has been
        // appended.
        std::memcpy(out_.data() + at, data, size);
        return true;
    }
    uint64_t Size() const override { return out_.size(); }
    using Output::Append;

private:
    Bytes& out_;
};

class FileOutput : public ArchiveWriter::Output {
public:
    // The file is borrowed and is not closed here. It must stand at its start, as size_ counts
    // from 0.
    explicit FileOutput(FILE* file) : file_(file) {}
    bool Append(const uint8_t* data, size_t size) override {
        // A short write leaves size_ behind the real file position, so after a failure the output
        // can only be given up.
        if (std::fwrite(data, 1, size, file_) != size) return false;
        size_ += size;
        return true;
    }
    bool WriteAt(uint64_t at, const uint8_t* data, size_t size) override {
        // The last seek returns to the end; without it the next Append would overwrite the data
        // that follows the patched range.
        return SeekFile(file_, at) && std::fwrite(data, 1, size, file_) == size && SeekFile(file_, size_);
    }
    uint64_t Size() const override { return size_; }
    using Output::Append;

private:
    FILE* file_;
    uint64_t size_ = 0;
};

// An entry's data, a sector at a time: from memory, read from its file, or
// asked of its source.
class DataSource {
public:
    // The size argument counts only for a file or a callback; data in memory gives its own size.
    // The bytes and the callback are held by reference, so the entry they belong to must outlive
    // this object.
    DataSource(const Bytes& bytes, const std::string& path, uint64_t size, const ArchiveWriter::ByteSource& source,
               const std::string& label)
        : bytes_(bytes),
          size_(path.empty() && !source ? bytes.size() : size),
          path_(path),
          source_(source),
          label_(label) {}
    ~DataSource() {
        if (file_) std::fclose(file_);
    }
    // A copy would hold the same FILE and close it a second time.
    DataSource(const DataSource&) = delete;
    DataSource& operator=(const DataSource&) = delete;

    bool Open(std::string* error) {
        // Only an entry with a path has something to open, and it must be opened before the first
        // Next.
        if (path_.empty()) return true;
        file_ = std::fopen(path_.c_str(), "rb");
        return file_ || Fail(error, "cannot read " + path_ + ": " + std::strerror(errno));
    }
    uint64_t Size() const { return size_; }
    // The next length bytes.
    bool Next(size_t length, std::span<const uint8_t>& chunk, std::string* error) {
        // The chunk is a view of buffer_ or of the entry's bytes, so it holds only until the next
        // call. The callback is told the position and fills a buffer of exactly the wanted length.
        if (source_) {
            buffer_.resize(length);
            if (!source_(at_, buffer_)) return Fail(error, label_ + ": its data cannot be had");
            chunk = buffer_;
        } else if (path_.empty()) {
            // Nothing is checked against the end here: the caller must not ask for more than
            // Size() in total, which WriteFileData ensures by cutting the last sector short.
            chunk = std::span<const uint8_t>(bytes_.data() + at_, length);
        } else {
            buffer_.resize(length);
            // A short read is either a read error or a file that has shrunk since it was added,
            // and ferror tells which to report.
            if (std::fread(buffer_.data(), 1, length, file_) != length)
                return Fail(error, path_ + ": " +
                                       (std::ferror(file_) ? std::strerror(errno) : "shorter than when it was added"));
            chunk = buffer_;
        }
        at_ += length;
        return true;
    }
    // True once every byte has been read and no more are there.
    bool AtEnd(std::string* error) {
        // Trying for one more byte finds a file that has grown. Memory and callbacks have no file
        // and count as ended.
        if (!file_ || std::fgetc(file_) == EOF) return true;
        return Fail(error, path_ + ": longer than when it was added");
    }

private:
    const Bytes& bytes_;
    uint64_t size_;
    std::string path_;
    const ArchiveWriter::ByteSource& source_;
    const std::string& label_;
    FILE* file_ = nullptr;
    Bytes buffer_;
    uint64_t at_ = 0;
};

// Writes the stored form of a file's data: its bytes (enciphered sector by
// sector when asked), or the sector offset table and the sectors. Returns the
// bytes written and the CRC-32 of the data.
bool WriteFileData(DataSource& source, const FileOptions& options, uint32_t sectorSize, uint32_t flags, uint32_t key,
                   ArchiveWriter::Output& out, uint32_t* stored, uint32_t* crc, std::string* error) {
    bool encrypted = (flags & KXA_BLOCK_ENCRYPTED) != 0;
    uint64_t size = source.Size();
    // Rounds up so that a partial last sector counts; an empty file has no sectors.
    uint64_t sectorCount = (size + sectorSize - 1) / sectorSize;
    uint64_t start = out.Size();
    *crc = 0;
    Bytes table;
    // The table holds one offset more than there are sectors, the last one marking the end of the
    // data. With 3 sectors it takes 16 bytes, so the first sector starts at 16, counted from the
    // start of this file's data.
    uint32_t offset = (uint32_t)((sectorCount + 1) * 4);
    bool compressed = options.storage != Storage::Stored;
    if (compressed) {
        // Zeros keep the table's place, since a sector's end is known only once it has been
        // encoded. The real table is then gathered in the same vector and comes to the same
        // length.
        table.assign(offset, 0);
        if (!out.Append(table)) return Fail(error, "cannot write the archive");
        table.clear();
        PutU32(table, offset);
    }
    Bytes sector;
    for (uint64_t i = 0; i < sectorCount; ++i) {
        // The last sector takes what is left: 10000 bytes are read as 4096, 4096 and 1808.
        size_t length = (size_t)std::min<uint64_t>(sectorSize, size - i * sectorSize);
        std::span<const uint8_t> chunk;
        if (!source.Next(length, chunk, error)) return false;
        *crc = Crc32(chunk, *crc);
        if (compressed)
            sector = StoreSector(chunk, (uint32_t)i, options);
        else
            sector.assign(chunk.begin(), chunk.end());
        // Enciphering comes after compression, and the CRC above was taken from the plain data.
        // Adding the index gives neighbouring sectors different keys.
        if (encrypted) EncipherWords(sector.data(), sector.size(), key + (uint32_t)i);
        if (!out.Append(sector)) return Fail(error, "cannot write the archive");
        offset += (uint32_t)sector.size();
        if (compressed) PutU32(table, offset);
    }
    // Tested before the offset table is put in place, so a file that grew fails the build instead
    // of being cut off silently.
    if (!source.AtEnd(error)) return false;
    if (compressed) {
        // The table uses the key just below that of sector 0, so the two do not share one.
        if (encrypted) EncipherWords(table.data(), table.size(), key - 1);
        if (!out.WriteAt(start, table.data(), table.size())) return Fail(error, "cannot write the archive");
    }
    *stored = (uint32_t)(out.Size() - start);
    return true;
}

}  // namespace

ArchiveWriter::ArchiveWriter(ArchiveOptions options) : options_(std::move(options)) {}

// Nothing is checked or encoded yet; the entry just joins the list, whose order is the order of
// the data in the archive.
void ArchiveWriter::Add(const std::string& name, Bytes data, FileOptions options) {
    entries_.push_back({name, std::move(data), std::move(options), false, {}, 0, {}});
}

void ArchiveWriter::Add(const std::string& name, const std::string& text, FileOptions options) {
    Add(name, Bytes(text.begin(), text.end()), std::move(options));
}

// Only the path and size are noted. The file is read during the build and must then have exactly
// this many bytes, or the build fails.
void ArchiveWriter::AddFile(const std::string& name, const std::string& path, uint64_t size, FileOptions options) {
    entries_.push_back({name, {}, std::move(options), false, path, size, {}});
}

// The callback is asked during the build for one sector after another, from position 0 upwards.
// Each further build starts at 0 again, so it must be able to repeat its data.
void ArchiveWriter::AddSource(const std::string& name, uint64_t size, ByteSource source, FileOptions options) {
    entries_.push_back({name, {}, std::move(options), false, {}, size, std::move(source)});
}

// The entry takes a hash slot but gets no block and no data.
void ArchiveWriter::AddDeleted(const std::string& name) { entries_.push_back({name, {}, {}, true, {}, 0, {}}); }

// Adds up the least space the archive can take, so a refusal is certain but an acceptance is not:
// AddFile and Finish test the real sizes again. The build functions call this before they touch
// their output.
bool ArchiveWriter::Fits(uint64_t hostSize, std::string* error) const {
    Geometry geometry;
    size_t files = 0;
    // Only live files get a block entry, while the hash table has to hold the deleted ones too.
    for (const Entry& entry : entries_) files += !entry.deleted;
    if (!PlanGeometry(options_, hostSize, entries_.size(), geometry, error)) return false;
    uint64_t end = geometry.archiveOffset + options_.headerSize;
    for (const Entry& entry : entries_) {
        if (entry.deleted) continue;
        uint64_t size = entry.streamed() ? entry.size : entry.data.size();
        // Each size is tested before it is added and the sum after each addition, so the 64-bit
        // total cannot wrap.
        if (size > kFormatLimit) return Fail(error, TooLarge(entry.label(), size));
        end += LeastStoredSize(size, entry.options, geometry.sectorSize);
        if (end > kFormatLimit) return Fail(error, PastTheLimit(entry.label(), end));
    }
    uint64_t blocks = files + (options_.attributes.write ? 1 : 0);
    end += (uint64_t)geometry.hashCount * KXA_HASH_ENTRY_BYTES + blocks * KXA_DISK_BLOCK_BYTES;
    // The estimate is two 4-byte words and, per block, a 4-byte CRC and an 8-byte value. Two files
    // make 3 blocks with the attributes' own, so 8 + 36 = 44 bytes before compression.
    if (options_.attributes.write)
        end += LeastStoredSize(8 + 12 * blocks, options_.attributes.file, geometry.sectorSize);
    if (end > kFormatLimit)
        return Fail(error, "the archive's tables would end " + std::to_string(end) +
                               " bytes into its host file; a KXA archive must end within the first " + kLimitText +
                               " of its host, as its offsets are 32-bit");
    return true;
}

// The host must not be a view of out, whose contents are replaced first. If a later step fails,
// out is left with a partly built archive.
bool ArchiveWriter::Build(std::span<const uint8_t> host, Bytes& out, Layout* layout, std::string* error) const {
    if (!Fits(host.size(), error)) return false;
    out.assign(host.begin(), host.end());
    MemoryOutput output(out);
    return BuildInto(host.size(), output, layout, error);
}

bool ArchiveWriter::BuildFile(const std::string& hostPath, uint64_t hostBytes, const std::string& output,
                              Layout* layout, std::string* error) const {
    if (!Fits(hostBytes, error)) return false;
    ReplacementFile result;
    if (!result.Open(output, error)) return false;
    FileOutput out(result.file());
    if (!hostPath.empty()) {
        FILE* host = std::fopen(hostPath.c_str(), "rb");
        if (!host) return Fail(error, "cannot read " + hostPath + ": " + std::strerror(errno));
        Bytes chunk(1 << 16);
        uint64_t left = hostBytes;
        bool ok = true;
        // Copies exactly hostBytes bytes, at most 64 KiB at a time: 150000 bytes go as 65536,
        // 65536 and 18928. A read of nothing ends the loop as a failure, so a host shorter than
        // stated cannot keep it running.
        while (ok && left) {
            size_t n = std::fread(chunk.data(), 1, (size_t)std::min<uint64_t>(left, chunk.size()), host);
            ok = n > 0 && out.Append(chunk.data(), n);
            left -= n;
        }
        std::fclose(host);
        if (!ok) return Fail(error, "cannot copy the host " + hostPath);
    }
    // Commit is reached only when the whole archive has been written, as a failed BuildInto ends
    // the expression.
    return BuildInto(hostBytes, out, layout, error) && result.Commit(hostPath, error);
}

bool ArchiveWriter::BuildFile(std::span<const uint8_t> host, const std::string& modeFrom, const std::string& output,
                              Layout* layout, std::string* error) const {
    if (!Fits(host.size(), error)) return false;
    ReplacementFile result;
    if (!result.Open(output, error)) return false;
    FileOutput out(result.file());
    // An empty host is skipped, as its span may have no data pointer.
    if (!host.empty() && !out.Append(host.data(), host.size())) return Fail(error, "cannot write " + output);
    return BuildInto(host.size(), out, layout, error) && result.Commit(modeFrom, error);
}

// One build, step by step: the geometry checked against the options, the
// tables as they fill, where each file landed, and the output. Every step
// fails with a message in *error.
class ArchiveWriter::Assembly {
public:
    // Begin must come first and Finish last, with the files and then the attributes between them.
    // The options and the output are held by reference and must outlive the assembly.
    Assembly(const ArchiveOptions& options, Output& out, std::string* error)
        : options_(options), out_(out), error_(error) {}

    // Checks the options against the files to come and writes the host's
    // padding and the room of the header.
    bool Begin(uint64_t hostSize, size_t fileCount) {
        Geometry geometry;
        if (!PlanGeometry(options_, hostSize, fileCount, geometry, error_)) return false;
        sectorSize_ = geometry.sectorSize;
        hashCount_ = geometry.hashCount;
        archiveOffset_ = geometry.archiveOffset;

        KXAHASHENTRY empty;
        // Bytes of 0xFF are the state that Place takes for an empty slot, so this fill must come
        // before the first entry.
        std::memset(&empty, 0xFF, sizeof empty);
        tables_.hash.assign(hashCount_, empty);
        layout_.archiveOffset = (uint32_t)archiveOffset_;
        // With a host of 1300 bytes, the archive at 1536 and a header of 32, this writes 236 + 32
        // = 268 zeros. The header's values are not known yet; whatever room it does not use stays
        // zero.
        Bytes padding(archiveOffset_ - hostSize + options_.headerSize, 0);
        return out_.Append(padding) || Fail(error_, "cannot write the archive");
    }

    // A file, or a deleted entry that only takes its place in the hash table.
    bool Add(const Entry& entry) {
        if (!entry.deleted) return AddFile(entry);
        FileLayout file;
        file.name = entry.name;
        // This marker makes Layout::Find pass over the entry, and in the hash table it keeps the
        // slot from counting as empty.
        file.blockIndex = KXA_HASH_ENTRY_DELETED;
        file.hashIndex = Place(entry.name, entry.options, KXA_HASH_ENTRY_DELETED);
        layout_.files.push_back(file);
        return true;
    }

    // "(attributes)": one CRC and one 64-bit value per block entry, its own
    // included (as 0: nothing is known of it while it is read).
    bool AddAttributes() {
        const AttributesOptions& attributes = options_.attributes;
        Entry entry{KXA_ATTRIBUTES_NAME, {}, attributes.file, false, {}, 0, {}};
        // The one added is the block of the attributes themselves. countDelta makes the arrays
        // longer or shorter than the block table: with 3 blocks so far, 0 gives 4 items and -1
        // gives 3, and a negative result becomes 0.
        int64_t count = (int64_t)tables_.blocks.size() + 1 + attributes.countDelta;
        if (count < 0) count = 0;
        crcs_.push_back(0);
        extras_.push_back(entry.options.extraAttribute);
        Bytes& data = entry.data;
        PutU32(data, attributes.reserved);
        PutU32(data, attributes.flags);
        if (attributes.flags & KXA_ATTRIBUTES_CRC32)
            for (int64_t i = 0; i < count; ++i) PutU32(data, i < (int64_t)crcs_.size() ? crcs_[i] : 0);
        if (attributes.flags & KXA_ATTRIBUTES_EXTRA)
            for (int64_t i = 0; i < count; ++i) {
                uint64_t v = i < (int64_t)extras_.size() ? extras_[i] : 0;
                // The low half goes first, which makes the value a little-endian 64-bit number.
                PutU32(data, (uint32_t)v);
                PutU32(data, (uint32_t)(v >> 32));
            }
        // AddFile appends a CRC and a value for the block it makes, so the pair put in by hand
        // comes off first; otherwise this block would have two.
        crcs_.pop_back();
        extras_.pop_back();
        entry.options.crc = 0;
        return AddFile(entry);
    }

    // The header (seen by the tamper hook with the plain tables), the two
    // enciphered tables after the files' data, and the header in its room.
    bool Finish(Layout* layout) {
        // The files' data ends here, so this is where the hash table starts, counted from the
        // start of the archive.
        uint64_t tablesAt = Relative();
        uint64_t archiveSize = tablesAt + (uint64_t)hashCount_ * KXA_HASH_ENTRY_BYTES +
                               (uint64_t)tables_.blocks.size() * KXA_DISK_BLOCK_BYTES;
        // Tested before the offsets and the size are narrowed to 32 bits below. This counts the
        // tables at their real place, after the data as it was actually stored.
        if (archiveOffset_ + archiveSize > kFormatLimit)
            return Fail(error_, "the archive's tables end " + std::to_string(archiveOffset_ + archiveSize) +
                                    " bytes into the host file; an archive must end within the first " + kLimitText);
        KXAHEADER& header = tables_.header;
        header.magic[0] = KXA_MAGIC0;
        header.magic[1] = KXA_MAGIC1;
        header.magic[2] = KXA_MAGIC2;
        header.magic[3] = KXA_MAGIC3;
        header.headerSize = options_.headerSize;
        header.sectorSizeShift = options_.sectorSizeShift;
        header.hashTableOffset = (uint32_t)tablesAt;
        header.blockTableOffset = (uint32_t)(tablesAt + hashCount_ * KXA_HASH_ENTRY_BYTES);
        header.hashTableCount = hashCount_;
        header.blockTableCount = (uint32_t)tables_.blocks.size();
        header.archiveSize = (uint32_t)archiveSize;
        // The hook runs after the last size check, so its changes are written as they stand. The
        // table lengths below come from the vectors, not from the header's counts.
        if (options_.tamper) options_.tamper(tables_);

        Bytes hash, blocks;
        Append(hash, tables_.hash.data(), tables_.hash.size());
        // Each table has a key of its own, hashed from a fixed name. The copies are enciphered, so
        // tables_ stays plain.
        EncipherWords(hash.data(), hash.size(), NameHash(KXA_HASH_TABLE_KEY_NAME, KXA_HASH_KEY));
        Append(blocks, tables_.blocks.data(), tables_.blocks.size());
        EncipherWords(blocks.data(), blocks.size(), NameHash(KXA_BLOCK_TABLE_KEY_NAME, KXA_HASH_KEY));
        if (!out_.Append(hash) || !out_.Append(blocks) ||
            !out_.WriteAt(archiveOffset_, reinterpret_cast<const uint8_t*>(&header), sizeof header))
            return Fail(error_, "cannot write the archive");
        // The layout is moved out, so Finish can serve only one build. When a step fails the
        // caller's layout is not touched.
        if (layout) {
            layout_.header = header;
            *layout = std::move(layout_);
        }
        return true;
    }

private:
    // Stored offsets count from the start of the archive, not of the host: with the archive at
    // 1536 and a header of 32 bytes, the first file's offset is 32.
    uint64_t Relative() const { return out_.Size() - archiveOffset_; }

    // The name's entry: the first empty one along its probe chain (so a
    // deleted entry of the name stays in front of it).
    uint32_t Place(const std::string& name, const FileOptions& options, uint32_t blockIndex) {
        // The loop ends because PlanGeometry refused more entries than slots, the attributes
        // included.
        uint32_t i = KxaProbeStart(NameHash(name, KXA_HASH_INDEX), hashCount_);
        while (tables_.hash[i].blockIndex != KXA_HASH_ENTRY_EMPTY) i = KxaProbeNext(i, hashCount_);
        KXAHASHENTRY& slot = tables_.hash[i];
        // The name itself is not kept in the slot, only these two further hashes of it.
        slot.nameCheckA = NameHash(name, KXA_HASH_CHECK_A);
        slot.nameCheckB = NameHash(name, KXA_HASH_CHECK_B);
        slot.variant = options.variant;
        slot.subvariant = options.subvariant;
        slot.reserved = 0;
        slot.blockIndex = blockIndex;
        return i;
    }

    bool AddFile(const Entry& entry) {
        DataSource source(entry.data, entry.path, entry.size, entry.source, entry.label());
        // Must pass before the size is narrowed to 32 bits for the key and the block entry.
        if (source.Size() > kFormatLimit) return Fail(error_, TooLarge(entry.label(), source.Size()));
        if (!source.Open(error_)) return false;
        FileLayout file;
        file.name = entry.name;
        // The block is pushed only after the data is written, so the present count is the index it
        // will get.
        file.blockIndex = (uint32_t)tables_.blocks.size();
        file.hashIndex = Place(entry.name, entry.options, file.blockIndex);
        file.flags = BlockFlags(entry.options);
        file.dataOffset = (uint32_t)Relative();
        // The key is made from the flags and the data's offset, so both must be settled first, and
        // nothing may be appended between taking the offset and writing the data.
        file.key = FileKey(entry.name, file.flags, file.dataOffset, (uint32_t)source.Size());
        uint32_t crc = 0;
        if (!WriteFileData(source, entry.options, sectorSize_, file.flags, file.key, out_, &file.storedSize, &crc,
                           error_))
            return false;
        // Fits knew only the least size. This test catches data that came out larger, after its
        // offsets were narrowed to 32 bits but before the block is recorded.
        if (out_.Size() > kFormatLimit) return Fail(error_, PastTheLimit(entry.label(), out_.Size()));
        tables_.blocks.push_back({file.dataOffset, 0, (uint32_t)source.Size(), file.flags});
        // A CRC given in the options replaces the computed one, even when it is 0.
        crcs_.push_back(entry.options.crc ? *entry.options.crc : crc);
        extras_.push_back(entry.options.extraAttribute);
        layout_.files.push_back(file);
        return true;
    }

    const ArchiveOptions& options_;
    Output& out_;
    std::string* error_;
    uint32_t sectorSize_ = 0;
    uint32_t hashCount_ = 0;
    uint64_t archiveOffset_ = 0;
    Tables tables_{};
    Layout layout_;
    std::vector<uint32_t> crcs_;  // per block entry, for "(attributes)"
    std::vector<uint64_t> extras_;
};

// The output must already hold the host's hostSize bytes, since positions are worked out from its
// size.
bool ArchiveWriter::BuildInto(uint64_t hostSize, Output& out, Layout* layout, std::string* error) const {
    Assembly assembly(options_, out, error);
    if (!assembly.Begin(hostSize, entries_.size())) return false;
    for (size_t n = 0; n < entries_.size(); ++n) {
        // Called before the entry is written, with an index from 0; deleted entries are reported
        // too, the attributes are not.
        if (options_.progress) options_.progress(n, entries_.size(), entries_[n].name);
        if (!assembly.Add(entries_[n])) return false;
    }
    // The attributes list the CRCs of the other blocks, so they can be made only after the last
    // file is written.
    if (options_.attributes.write && !assembly.AddAttributes()) return false;
    return assembly.Finish(layout);
}

}  // namespace kxa
