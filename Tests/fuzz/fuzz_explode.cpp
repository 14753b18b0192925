// Explode on arbitrary streams: through the buffer routines with a work area
// that ends exactly where its allocation ends (at any alignment), and through a
// read routine that hands the input over in pieces of a chosen size.
#include "FuzzInput.h"

#include "QComp/QCompExplode.h"

namespace {

struct Pieces {
    const uint8_t* data;
    uint32_t size;
    uint32_t pos;
    uint32_t piece;
    uint32_t written;
    uint32_t checksum;
};

uint32_t ReadPieces(uint8_t* buffer, uint32_t size, void* context) {
    Pieces* p = static_cast<Pieces*>(context);
    uint32_t n = p->size - p->pos;
    if (n > p->piece) n = p->piece;
    if (n > size) n = size;
    if (n) std::memcpy(buffer, p->data + p->pos, n);
    p->pos += n;
    return n;
}

void CountWrites(const uint8_t* buffer, uint32_t size, void* context) {
    Pieces* p = static_cast<Pieces*>(context);
    // Read every byte handed over so that the sanitizers check the whole run.
    for (uint32_t i = 0; i < size; ++i) p->checksum += buffer[i];
    p->written += size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in = {data, size};
    const uint32_t offset = in.Take(1) & 7;
    const uint32_t piece = 1 + in.Take(1);
    const uint32_t capacity = in.Take(2);
    ExactBuffer stream(in.size);
    if (in.size) std::memcpy(stream.bytes, in.data, in.size);

    ExactBuffer work(QCOMP_EXPLODE_WORK_SIZE + offset);
    ExactBuffer out(capacity);
    uint32_t code = 0;
    const uint32_t n = QCompExplodeBuffer(work.bytes + offset, out.bytes, capacity, stream.bytes,
                                          static_cast<uint32_t>(stream.size), &code);
    FuzzCheck(n <= capacity && code <= QCOMP_EXPLODE_BAD_DISTANCE);

    Pieces pieces = {stream.bytes, static_cast<uint32_t>(stream.size), 0, piece, 0, 0};
    const uint32_t code2 = QCompExplode(ReadPieces, CountWrites, work.bytes + offset, &pieces);
    FuzzCheck(code2 == code);
    FuzzCheck(n == (pieces.written < capacity ? pieces.written : capacity));
    return 0;
}
