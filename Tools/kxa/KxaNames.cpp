#include "KxaNames.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace kxa {

// "C:\Games/./data//a.txt" becomes "Games\data\a.txt" with *rooted true. On a false return name
// may hold the parts gathered so far, and why must not be null when that can happen.
bool ArchiveName(const std::string& path, std::string& name, bool* rooted, std::string* why) {
    std::string rest = path;
    *rooted = false;
    if (rest.size() >= 2 && std::isalpha((unsigned char)rest[0]) && rest[1] == ':') {
        rest.erase(0, 2);
        *rooted = true;
    }
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) *rooted = true;
    name.clear();
    std::string part;
    // The added separator makes the loop flush the last part like the others.
    rest += '\\';
    for (char c : rest) {
        if (c != '/' && c != '\\') {
            part += c;
            continue;
        }
        if (part == "..") {
            *why = "the name climbs out with \"..\"; give PATH=NAME to store it under a name of its own";
            return false;
        }
        if (!part.empty() && part != ".") {
            if (!name.empty()) name += '\\';
            name += part;
        }
        part.clear();
    }
    if (name.empty()) {
        *why = "no name is left once \".\", \"/\" and the drive are taken away";
        return false;
    }
    return true;
}

std::string CommandLineName(const std::string& name) {
    std::string out = name;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

// Only a to z change, whatever the locale; other bytes stay as they are, so accented letters still
// differ by case.
std::string FoldedName(const std::string& name) {
    std::string out = CommandLineName(name);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return out;
}

namespace {

uint32_t Le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

}  // namespace

// RIFF "WAVE": chunks of a four-letter id, a u32 size and that many bytes
// (one more when the size is odd). "fmt " says format 1 (PCM), the channel
// count, the bits per sample; "data" holds the samples.
WaveSamples FindWaveSamples(std::span<const uint8_t> data, uint64_t fileSize) {
    WaveSamples none;
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) || std::memcmp(data.data() + 8, "WAVE", 4)) return none;
    uint32_t channels = 0;
    bool pcm16 = false;
    uint64_t at = 12;
    while (at + 8 <= data.size()) {
        const uint8_t* chunk = data.data() + at;
        uint64_t size = Le32(chunk + 4);
        uint64_t body = at + 8;
        if (!std::memcmp(chunk, "fmt ", 4)) {
            if (size < 16 || body + 16 > data.size()) return none;
            const uint8_t* f = data.data() + body;
            channels = Le16(f + 2);
            pcm16 = Le16(f) == 1 && Le16(f + 14) == 16 && (channels == 1 || channels == 2);
        } else if (!std::memcmp(chunk, "data", 4)) {
            if (!pcm16) return none;
            WaveSamples found;
            found.channels = channels;
            found.begin = body;
            found.end = std::min<uint64_t>(body + size, fileSize);
            found.frameBytes = 2 * channels;
            return found;
        }
        at = body + size + (size & 1);
    }
    return none;
}

}  // namespace kxa
