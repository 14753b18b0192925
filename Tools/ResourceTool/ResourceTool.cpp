// Build-host tool for program resources that a resource script describes:
//
//   ResourceTool icon PICTURE.txt OUT.ico
//       Turns a text picture (one character a pixel: 0-9 and A-F pick one of
//       the 16 standard colours, '.' is transparent; lines starting with '#'
//       are comments) into a one-image, 16-colour .ico file.
//   ResourceTool posix-unit IN.res OUT.cpp
//       Turns a compiled resource file (the plain .res format windres and the
//       Windows resource compiler write) into a C++ unit that registers every
//       resource with the POSIX platform layer, byte for byte as compiled, so
//       that FindResourceA sees on POSIX what it sees in the Windows program.
//
// It runs on the build host for both targets, so it is compiled on its own with
// the host compiler and uses nothing but the C++ standard library.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void Put16(Bytes& out, unsigned value) {
    out.push_back(value & 0xFF);
    out.push_back((value >> 8) & 0xFF);
}

void Put32(Bytes& out, uint32_t value) {
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

bool ReadFile(const char* path, Bytes& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteFile(const char* path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) {
        std::remove(path);
        return false;
    }
    return true;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "ResourceTool: %s\n", message.c_str());
    return 1;
}

// ---- icon ---------------------------------------------------------------

const int kIconSize = 32;

// The 16 colours of the standard palette, as 0xRRGGBB.
const uint32_t kPalette[16] = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
                               0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

int MakeIcon(const char* picturePath, const char* outPath) {
    std::ifstream in(picturePath);
    if (!in) return Fail(std::string("cannot read ") + picturePath);
    // -1 is a transparent pixel.
    std::vector<std::vector<int>> rows;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::string where = std::string(picturePath) + ":" + std::to_string(number);
        if (line.size() != kIconSize) return Fail(where + ": a row has 32 pixels");
        std::vector<int> row;
        for (char c : line) {
            if (c == '.')
                row.push_back(-1);
            else if (c >= '0' && c <= '9')
                row.push_back(c - '0');
            else if (c >= 'A' && c <= 'F')
                row.push_back(c - 'A' + 10);
            else
                return Fail(where + ": '" + std::string(1, c) + "' is not a colour (0-9, A-F) or '.'");
        }
        rows.push_back(row);
    }
    if (rows.size() != kIconSize) return Fail(std::string(picturePath) + ": the picture has 32 rows");

    // The image: BITMAPINFOHEADER (height doubled for the mask), palette, the
    // 4-bit colour rows and the 1-bit transparency mask, both bottom row first.
    const uint32_t colourBytes = kIconSize * kIconSize / 2, maskBytes = kIconSize * kIconSize / 8;
    Bytes image;
    Put32(image, 40);
    Put32(image, kIconSize);
    Put32(image, 2 * kIconSize);
    Put16(image, 1);
    Put16(image, 4);
    Put32(image, 0);
    Put32(image, colourBytes + maskBytes);
    Put32(image, 0);
    Put32(image, 0);
    Put32(image, 16);
    Put32(image, 0);
    for (uint32_t rgb : kPalette) Put32(image, rgb);  // B, G, R, 0 in memory
    for (int y = kIconSize - 1; y >= 0; --y)
        for (int x = 0; x < kIconSize; x += 2) {
            int left = rows[y][x] < 0 ? 0 : rows[y][x], right = rows[y][x + 1] < 0 ? 0 : rows[y][x + 1];
            image.push_back(static_cast<unsigned char>(left << 4 | right));
        }
    for (int y = kIconSize - 1; y >= 0; --y)
        for (int x = 0; x < kIconSize; x += 8) {
            unsigned char bits = 0;
            for (int i = 0; i < 8; ++i)
                if (rows[y][x + i] < 0) bits |= 0x80 >> i;
            image.push_back(bits);
        }

    Bytes ico;
    Put16(ico, 0);  // ICONDIR: reserved, type 1 (icon), one image
    Put16(ico, 1);
    Put16(ico, 1);
    ico.push_back(kIconSize);  // ICONDIRENTRY
    ico.push_back(kIconSize);
    ico.push_back(16);
    ico.push_back(0);
    Put16(ico, 1);
    Put16(ico, 4);
    Put32(ico, static_cast<uint32_t>(image.size()));
    Put32(ico, 6 + 16);
    ico.insert(ico.end(), image.begin(), image.end());
    if (!WriteFile(outPath, ico.data(), ico.size())) return Fail(std::string("cannot write ") + outPath);
    return 0;
}

// ---- .res to a POSIX registration unit ----------------------------------

struct Key {
    bool isId = false;
    unsigned id = 0;
    std::string name;  // upper case, as the resource compiler stores it
};

struct Reader {
    const Bytes& data;
    size_t pos;
    bool ok = true;

    unsigned U16() {
        if (pos + 2 > data.size()) {
            ok = false;
            return 0;
        }
        unsigned value = data[pos] | data[pos + 1] << 8;
        pos += 2;
        return value;
    }
    uint32_t U32() {
        uint32_t low = U16();
        return low | static_cast<uint32_t>(U16()) << 16;
    }
    // A type or name: 0xFFFF and a number, or a NUL-terminated UTF-16 string.
    Key ReadKey() {
        Key key;
        unsigned first = U16();
        if (first == 0xFFFF) {
            key.isId = true;
            key.id = U16();
            return key;
        }
        for (unsigned c = first; ok && c != 0; c = U16()) {
            // Names become C string literals: letters, digits and '_' only.
            bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            if (!plain)
                ok = false;
            else
                key.name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        return key;
    }
};

std::string KeyFields(const Key& key) {
    if (key.isId) return "nullptr, " + std::to_string(key.id);
    return "\"" + key.name + "\", 0";
}

int MakePosixUnit(const char* resPath, const char* outPath) {
    Bytes res;
    if (!ReadFile(resPath, res)) return Fail(std::string("cannot read ") + resPath);
    std::ostringstream arrays, rows;
    int index = 0;
    size_t pos = 0;
    while (pos < res.size()) {
        Reader r{res, pos};
        uint32_t dataSize = r.U32(), headerSize = r.U32();
        Key type = r.ReadKey();
        Key name = r.ReadKey();
        if (!r.ok || headerSize < 32 || pos + headerSize + dataSize > res.size() || headerSize % 4 != 0)
            return Fail(std::string(resPath) +
                        ": damaged resource entry (or a name not of letters, digits and _) at offset " +
                        std::to_string(pos));
        const unsigned char* data = res.data() + pos + headerSize;
        pos += headerSize + (dataSize + 3) / 4 * 4;
        // The file starts with an empty entry that only marks the format.
        if (type.isId && type.id == 0) continue;
        arrays << "// type " << (type.isId ? std::to_string(type.id) : type.name) << ", name "
               << (name.isId ? std::to_string(name.id) : name.name) << "\n"
               << "alignas(4) const unsigned char kResource" << index << "[] = {";
        for (uint32_t i = 0; i < dataSize; ++i) {
            if (i % 16 == 0) arrays << "\n   ";
            char byte[8];
            std::snprintf(byte, sizeof byte, " 0x%02x,", data[i]);
            arrays << byte;
        }
        arrays << "\n};\n\n";
        rows << "    {" << KeyFields(type) << ", " << KeyFields(name) << ", kResource" << index << ", sizeof kResource"
             << index << "},\n";
        ++index;
    }
    if (index == 0) return Fail(std::string(resPath) + ": no resources");
    std::ostringstream unit;
    unit << "// Generated by Tools/ResourceTool from " << resPath << ". Do not edit.\n"
         << "#include \"Posix/Resources.h\"\n\nnamespace {\n\n"
         << arrays.str() << "const PosixResource kResources[] = {\n"
         << rows.str() << "};\n\n"
         << "PosixResourceList g_resources = {kResources, sizeof kResources / sizeof kResources[0], nullptr};\n"
         << "[[maybe_unused]] const bool g_registered = PosixRegisterResources(&g_resources);\n\n"
         << "}  // namespace\n";
    std::string text = unit.str();
    if (!WriteFile(outPath, text.data(), text.size())) return Fail(std::string("cannot write ") + outPath);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "icon") return MakeIcon(argv[2], argv[3]);
    if (argc == 4 && std::string(argv[1]) == "posix-unit") return MakePosixUnit(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: ResourceTool icon PICTURE.txt OUT.ico\n"
                 "       ResourceTool posix-unit IN.res OUT.cpp\n");
    return 2;
}
