// The room the writer leaves for a signature; no cryptography involved, so it
// is built on every target.
#include "Signing.h"

namespace kxa {

Bytes SignatureRoom(uint32_t modulusBytes) { return Bytes(kSignatureHeaderBytes + modulusBytes, 0); }

FileOptions SignatureRoomOptions() {
    FileOptions options;
    options.crc = 0;  // no CRC-32 in "(attributes)": the bytes change when the archive is signed
    return options;
}

}  // namespace kxa
