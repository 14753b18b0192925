// The KXA archive writer.
//
// Builds an archive from files added one by one, optionally behind a host (an
// executable the archive is appended to, at a multiple of 512 bytes): in
// memory, or streamed to a file sector by sector, so that files added by path
// are read a sector at a time and memory stays bounded whatever their size. It produces every feature the reader understands:
// any sector size and hash-table size, probe chains, deleted and variant
// entries, blocks without the present flag, stored, enciphered and
// key-adjusted files, files compressed sector by sector by the multi-method
// scheme (any method combination; sectors that do not shrink are stored raw)
// or by implode alone, and an "(attributes)" file with CRC-32s and 64-bit
// values. A hook sees the plain tables before they are enciphered, so tests
// can build damaged archives.
//
// Nothing here throws across the interface: Build reports failure with a
// message.
#pragma once

#include "KxaFormat.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kxa {

using Bytes = std::vector<uint8_t>;

// Multi-method bits (the method byte of a compressed sector).
constexpr uint8_t kMethodHuffman = 0x01;
constexpr uint8_t kMethodImplode = 0x08;
constexpr uint8_t kMethodAdpcmMono = 0x40;
constexpr uint8_t kMethodAdpcmStereo = 0x80;

enum class Storage {
    Stored,       // the bytes as they are
    MultiMethod,  // KXA_BLOCK_COMPRESSED: sectors led by a method byte
    Imploded,     // KXA_BLOCK_IMPLODED: every sector imploded alone
};

struct FileOptions {
    Storage storage = Storage::Stored;
    // MultiMethod: the methods applied to every sector, or per sector when
    // sectorMethods is given (sector index -> methods).
    uint8_t methods = kMethodHuffman;
    std::function<uint8_t(uint32_t sector)> sectorMethods;
    int huffmanTable = 0;
    int adpcmShift = 5;
    // Imploded, and the implode step of MultiMethod.
    int implodeLiteralMode = 0;
    int implodeDictionaryBits = 6;

    bool encrypted = false;
    bool keyAdjusted = false;  // implies encrypted
    bool present = true;       // KXA_BLOCK_PRESENT
    uint16_t variant = 0;
    uint8_t subvariant = 0;
    uint32_t extraFlags = 0;  // OR'ed into the block flags as they are

    // The CRC-32 recorded in "(attributes)"; by default that of the data.
    std::optional<uint32_t> crc;
    uint64_t extraAttribute = 0;
};

struct AttributesOptions {
    bool write = false;  // add an "(attributes)" file
    uint32_t flags = KXA_ATTRIBUTES_CRC32 | KXA_ATTRIBUTES_EXTRA;
    uint32_t reserved = 0;
    // Arrays written for blockCount + countDelta entries (a file made for
    // another block table, for tests).
    int32_t countDelta = 0;
    FileOptions file;  // how "(attributes)" itself is stored
};

// The tables as they will be written, before enciphering.
struct Tables {
    KXAHEADER header;
    std::vector<KXAHASHENTRY> hash;
    std::vector<KXADISKBLOCK> blocks;
};

struct ArchiveOptions {
    uint16_t sectorSizeShift = 3;  // sector size 512 << shift: 4096
    uint32_t hashTableCount = 0;   // 0: a power of two with room to spare
    uint32_t headerSize = KXA_HEADER_SIZE;
    // Where the header goes in the host: 0 puts it at the first multiple of
    // 512 at or after the host's end; otherwise a multiple of 512 at or after it.
    uint32_t archiveOffset = 0;
    AttributesOptions attributes;
    std::function<void(Tables&)> tamper;
    // Called before each file is written: its position among the files and
    // its name (a progress line).
    std::function<void(size_t index, size_t count, const std::string& name)> progress;
};

// Where a file landed.
struct FileLayout {
    std::string name;
    uint32_t hashIndex = 0;
    uint32_t blockIndex = 0;  // KXA_HASH_ENTRY_DELETED for a deleted entry
    uint32_t dataOffset = 0;  // relative to the header
    uint32_t storedSize = 0;  // bytes of data at dataOffset (offset table included)
    uint32_t flags = 0;
    uint32_t key = 0;  // the file key (already adjusted)
};

struct Layout {
    uint32_t archiveOffset = 0;  // position of the header in the result
    KXAHEADER header{};
    std::vector<FileLayout> files;  // in the order they were added
    const FileLayout* Find(const std::string& name) const;
};

class ArchiveWriter {
public:
    explicit ArchiveWriter(ArchiveOptions options = {});

    // Adds a file. Names are kept as given (the reader folds ASCII case).
    void Add(const std::string& name, Bytes data, FileOptions options = {});
    void Add(const std::string& name, const std::string& text, FileOptions options = {});
    // Adds a deleted entry carrying the name's check values, in the name's
    // probe chain: a later Add of the same name lands behind it.
    void AddDeleted(const std::string& name);
    // Adds a file whose data is read from path when the archive is built, a
    // sector at a time. size is what the file holds when it is added; a file
    // that changes size before Build fails the build.
    void AddFile(const std::string& name, const std::string& path, uint64_t size, FileOptions options = {});
    // Fills `out` with a file's bytes from `offset` on; false when they
    // cannot be had, which fails the build.
    using ByteSource = std::function<bool(uint64_t offset, std::span<uint8_t> out)>;
    // Adds a file of `size` bytes asked of source when the archive is built, a
    // sector at a time and in order: data made as it is written (a stream, or
    // test data of gigabytes) is never held whole.
    void AddSource(const std::string& name, uint64_t size, ByteSource source, FileOptions options = {});

    // Whether the files fit the options and the format's limits behind a host
    // of hostSize bytes: each file at most 4 GiB - 1 bytes, and the archive
    // ending within the first 4 GiB - 1 bytes of its host. Compressed files
    // count with the least they can take; one that shrinks too little fails
    // the build when it is written. False with a sentence that names the file
    // and the limit. Build and BuildFile check this before writing anything.
    bool Fits(uint64_t hostSize, std::string* error = nullptr) const;

    // Builds the archive behind `host` (which may be empty). False with a
    // message when the files do not fit the options.
    bool Build(std::span<const uint8_t> host, Bytes& out, Layout* layout = nullptr, std::string* error = nullptr) const;
    bool Build(Bytes& out, Layout* layout = nullptr, std::string* error = nullptr) const {
        return Build({}, out, layout, error);
    }
    // Streams the archive into output (replaced whole, through a temporary
    // file, or left as it was), behind the first hostBytes bytes of hostPath
    // when that is given. The result keeps the host's permissions.
    bool BuildFile(const std::string& hostPath, uint64_t hostBytes, const std::string& output, Layout* layout = nullptr,
                   std::string* error = nullptr) const;
    // The same behind host bytes in memory, with the permissions of modeFrom.
    bool BuildFile(std::span<const uint8_t> host, const std::string& modeFrom, const std::string& output,
                   Layout* layout = nullptr, std::string* error = nullptr) const;

    // Where Build and BuildFile put the archive (ArchiveWriter.cpp).
    class Output;

private:
    struct Entry {
        std::string name;
        Bytes data;
        FileOptions options;
        bool deleted = false;
        std::string path;   // data read from here at Build, when not empty
        uint64_t size = 0;  // of the file at path, or of what source gives
        ByteSource source;  // data asked of this at Build, when set
        // What messages call it: the file it comes from, or its name.
        const std::string& label() const { return path.empty() ? name : path; }
        bool streamed() const { return !path.empty() || source; }
    };
    class Assembly;  // the steps of one build (ArchiveWriter.cpp)
    bool BuildInto(uint64_t hostSize, Output& out, Layout* layout, std::string* error) const;
    ArchiveOptions options_;
    std::vector<Entry> entries_;
};

// Writes bytes to a file through a temporary file, synced and renamed over it,
// so that a failure or a crash leaves the old file or the new one, never part
// of one. The file keeps the permissions of the one it replaces, or takes those
// of modeFrom when that is given. False with a message.
bool WriteFileAtomic(const std::string& path, std::span<const uint8_t> bytes, std::string* error = nullptr,
                     const std::string& modeFrom = {});

// A file that replaces path once it is whole: written under a temporary name
// beside it, then synced and renamed over it by Commit (with the permissions
// of the file it replaces, or of modeFrom). One not committed is removed.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool Open(const std::string& path, std::string* error = nullptr);
    FILE* file() const { return file_; }
    bool Commit(const std::string& modeFrom = {}, std::string* error = nullptr);

private:
    std::string path_, temp_;
    FILE* file_ = nullptr;
};

// Many files replaced as one step, for extraction: each is written under a
// temporary name beside its target, then Commit makes them durable together
// and renames each over its target, so no file is ever half written, at the
// cost of one sync rather than one per file. Temporaries not committed are
// removed when the object goes.
class StagedFiles {
public:
    StagedFiles() = default;
    ~StagedFiles();
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;

    // False with a message naming path.
    bool Stage(const std::string& path, std::span<const uint8_t> bytes, std::string* error = nullptr);
    // The same in pieces: Begin, Write any number of times, then Finish to
    // keep the file for Commit or Discard to drop it. False with a message.
    bool Begin(const std::string& path, std::string* error = nullptr);
    bool Write(std::span<const uint8_t> bytes, std::string* error = nullptr);
    bool Finish(std::string* error = nullptr);
    void Discard();
    // False when any file could not be put in place; the messages name them.
    bool Commit(std::vector<std::string>* errors = nullptr);

private:
    struct Staged {
        std::string temp, target;
    };
    std::vector<Staged> staged_;
    Staged open_;
    int fd_ = -1;
};

// Moves file to position at (64-bit on every target); false when it cannot.
bool SeekFile(FILE* file, uint64_t at);

// ---- The format's primitives, the writer's own implementation ----
uint32_t NameHash(const std::string& name, uint32_t kind);
void EncipherWords(uint8_t* data, size_t byteCount, uint32_t key);
void DecipherWords(uint8_t* data, size_t byteCount, uint32_t key);
// The CRC-32 of data; of a longer run when previous is the CRC of what came
// before it.
uint32_t Crc32(std::span<const uint8_t> data, uint32_t previous = 0);
// The key of a file stored at dataOffset (relative to the header), from its
// bare name (KxaBareName, the format's rule).
uint32_t FileKey(const std::string& name, uint32_t flags, uint32_t dataOffset, uint32_t fileSize);

}  // namespace kxa
