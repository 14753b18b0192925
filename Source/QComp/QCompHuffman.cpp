// Method 0x01: adaptive Huffman decoder over 258 symbols.
//
// Symbols 0-255 are byte values, 256 ends the stream and 257 is the escape that
// brings a new byte value into the code (the 8 bits after it are the value).
// The first 8 bits of the stream choose one of nine weight tables for the
// initial tree. With table 0 the tree adapts to every decoded byte; with the
// others it only grows when the escape introduces a value. Bits are read least
// significant bit first; multi-bit values are assembled LSB first.
//
// Every code depends on the order of the node list that the build and update
// rules below produce, so they must be followed exactly: the list is kept in
// ascending order of weight, the two children of an inner node are adjacent
// (first child, reached by bit 0, then the other, reached by bit 1), and the
// root is the last node.
//
// The list lives in an array of places, the root in place 0 and the lightest
// node in the highest place in use, so that new nodes, which always enter at
// the light end, are appended. Moving a node past the run of lighter nodes
// exchanges the contents of two places; a node's parent is a property of its
// place, so only the children and grandchildren of the two moved nodes and the
// leaf table need telling. The first child of an inner node in place p sits in place
// down(p) and the other child in place down(p) - 1.
#include "QComp/QCompInternal.h"

#include <bit>
#include <string.h>

using namespace quarry;

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads input words little-endian");

constexpr uint32_t kEndOfStream = 256;
constexpr uint32_t kEscape = 257;
constexpr uint32_t kSymbols = 258;
// A full binary tree over kSymbols leaves has kSymbols - 1 inner nodes: 515
// nodes in all, enough as long as every byte value is introduced at most
// once, which the decoder enforces.
constexpr uint32_t kPoolSize = 2 * kSymbols - 1;
constexpr uint32_t kPeekBits = 7;
constexpr uint16_t kNoLeaf = 0xFFFF;
// `down` of a leaf: this flag and the leaf's symbol.
constexpr uint16_t kLeaf = 0x8000;

struct Node {
    uint32_t weight;
    uint16_t parent;  // place of the parent; unused for the root
    uint16_t down;    // inner node: place of the first child; leaf: kLeaf | symbol
};

// Lookahead entry for the next 7 bits of the stream. A code of up to 7 bits
// gives its length and symbol; a longer one gives length kPeekBits + 1 and
// the place reached after 7 bits, from which the walk goes on; length 0 is an
// empty entry. An entry describes one path from the root, so it stays true
// until one of the places on that path changes its contents: each exchange
// and each introduction empties exactly the entries whose paths pass through
// the places it changes.
struct Lookahead {
    uint16_t length;
    uint16_t target;
};

// Bit input, up to 64 bits at a time. Past the end of the input the buffer is
// filled with zero bits counted in padBits; a symbol that leaves fewer bits in
// the buffer than that has used bits the input never had, and decoding stops.
// It lives apart from the tree so that the decoding loop can keep it in
// registers.
struct BitInput {
    const uint8_t* in;
    uint32_t inLength;
    uint32_t inPos;
    uint64_t bits;
    uint32_t count;
    uint32_t padBits;
};

struct Decoder {
    uint32_t used;
    uint16_t leaf[kSymbols];
    Lookahead table[1u << kPeekBits];
    Node node[kPoolSize];
    // The parent of each place's parent, so that the climb to the root, whose
    // every step waits for the load of the one before, can take two steps per
    // load. Like the parent it belongs to the place.
    uint16_t grandparent[kPoolSize];
    // For a place that a lookahead entry passes through: its depth + 1 (high
    // byte) and the bits of its path from the root (low byte), as they were
    // when the entry was made; 0 for a place without entries. A place keeps
    // its position while entries pass through it (moving it or one of its
    // ancestors empties them), and a new entry through it writes its path
    // again, so the path stored for a place with entries is its path. A stale
    // path without entries only empties entries in vain.
    uint16_t path[kPoolSize];
};

// ---- Bits --------------------------------------------------------------------

// Tops the buffer up to at least 56 bits. With 8 input bytes at hand one
// unaligned load does it: the bits it places above the new count belong to the
// next input byte, and the next load places the same bits there again.
inline void Fill(BitInput& b) {
    if (b.inLength - b.inPos >= 8) {
        uint64_t word;
        memcpy(&word, b.in + b.inPos, 8);
        b.bits |= word << b.count;
        b.inPos += (63 - b.count) >> 3;
        b.count |= 56;
        return;
    }
    while (b.count <= 56) {
        uint64_t byte = 0;
        if (b.inPos < b.inLength)
            byte = b.in[b.inPos++];
        else
            b.padBits += 8;
        b.bits |= byte << b.count;
        b.count += 8;
    }
}

inline uint32_t TakeBits(BitInput& b, uint32_t n) {
    if (b.count < n) Fill(b);
    const uint32_t value = static_cast<uint32_t>(b.bits) & ((1u << n) - 1);
    b.bits >>= n;
    b.count -= n;
    return value;
}

inline bool InputOverrun(const BitInput& b) { return b.count < b.padBits; }

// ---- Building the tree ---------------------------------------------------------

// The initial list is built as a singly linked list over a scratch pool, with
// the two insertion rules of the build, and then laid out in places.
struct BuildList {
    uint16_t next[kPoolSize];
    uint16_t first[kPoolSize];  // first child of an inner node, kNoLeaf for a leaf
    uint16_t value[kPoolSize];
    uint32_t weight[kPoolSize];
    uint16_t head;
    uint16_t tail;
    uint32_t used;
    uint32_t maximum;  // the heaviest weight placed so far
};

constexpr uint16_t kEnd = 0xFFFF;

uint16_t NewBuildNode(BuildList* b, uint32_t value, uint32_t weight, uint16_t first) {
    const uint16_t n = static_cast<uint16_t>(b->used++);
    b->value[n] = static_cast<uint16_t>(value);
    b->weight[n] = weight;
    b->first[n] = first;
    return n;
}

// Links n in after `prev` (at the head when prev is kEnd).
void LinkAfter(BuildList* b, uint16_t n, uint16_t prev) {
    const uint16_t next = prev == kEnd ? b->head : b->next[prev];
    b->next[n] = next;
    (prev == kEnd ? b->head : b->next[prev]) = n;
    if (next == kEnd) b->tail = n;
}

// A node at least as heavy as the running maximum goes to the end and sets the
// new maximum; a lighter one goes before the first node after `prev` that
// weighs at least as much, so that it lands before the nodes of equal weight.
void Place(BuildList* b, uint16_t n, uint16_t prev) {
    const uint32_t w = b->weight[n];
    if (w >= b->maximum) {
        b->maximum = w;
        LinkAfter(b, n, b->head == kEnd ? kEnd : b->tail);
        return;
    }
    for (uint16_t at = prev == kEnd ? b->head : b->next[prev]; at != kEnd && b->weight[at] < w; at = b->next[at])
        prev = at;
    LinkAfter(b, n, prev);
}

void BuildTree(Decoder* d, const uint8_t* weights) {
    BuildList b;
    b.head = b.tail = kEnd;
    b.used = 0;
    b.maximum = 0;
    for (uint32_t v = 0; v < 256; ++v)
        if (weights[v]) Place(&b, NewBuildNode(&b, v, weights[v], kNoLeaf), kEnd);
    for (uint32_t v = kEndOfStream; v <= kEscape; ++v) LinkAfter(&b, NewBuildNode(&b, v, 1, kNoLeaf), kEnd);
    // Pair the two lightest unpaired nodes; their parent goes back into the
    // list after the second of them.
    for (uint16_t a = b.head; b.next[a] != kEnd;) {
        const uint16_t second = b.next[a];
        Place(&b, NewBuildNode(&b, 0, b.weight[a] + b.weight[second], a), second);
        a = b.next[second];
    }

    // Lay the list out from the root (place 0) to the head.
    uint16_t place[kPoolSize];
    uint32_t position = 0;
    for (uint16_t n = b.head; n != kEnd; n = b.next[n]) place[n] = static_cast<uint16_t>(b.used - 1 - position++);
    for (uint32_t n = 0; n < b.used; ++n) {
        Node& node = d->node[place[n]];
        node.weight = b.weight[n];
        if (b.first[n] == kNoLeaf) {
            node.down = static_cast<uint16_t>(kLeaf | b.value[n]);
            d->leaf[b.value[n]] = place[n];
        } else {
            node.down = place[b.first[n]];
            d->node[node.down].parent = place[n];
            d->node[node.down - 1].parent = place[n];
        }
    }
    d->node[0].parent = 0;
    for (uint32_t p = 0; p < b.used; ++p) d->grandparent[p] = d->node[d->node[p].parent].parent;
    d->used = b.used;
}

// ---- Updating the tree ---------------------------------------------------------

// Empties the lookahead entries whose paths pass through place p.
inline void Forget(Decoder* d, uint32_t p) {
    const uint32_t path = d->path[p];
    if (!path) return;
    d->path[p] = 0;
    const uint32_t step = 1u << ((path >> 8) - 1);
    for (uint32_t i = path & 0xFF; i < (1u << kPeekBits); i += step) d->table[i].length = 0;
}

// The node now in place p tells its children and grandchildren, or the leaf
// table, where it is.
inline void Settle(Decoder* d, uint32_t p) {
    const uint32_t down = d->node[p].down;
    if (down & kLeaf) {
        d->leaf[down & ~kLeaf] = static_cast<uint16_t>(p);
        return;
    }
    for (uint32_t c = down - 1; c <= down; ++c) {
        d->node[c].parent = static_cast<uint16_t>(p);
        d->grandparent[c] = d->node[p].parent;
        const uint32_t below = d->node[c].down;
        if (!(below & kLeaf)) d->grandparent[below] = d->grandparent[below - 1] = static_cast<uint16_t>(p);
    }
}

// Exchanges the nodes in places n and k: each takes the other's place in the
// list, and with it the other's parent and first-child link.
template <bool kUseLookahead>
inline void Exchange(Decoder* d, uint32_t n, uint32_t k) {
    if (kUseLookahead) {
        Forget(d, n);
        Forget(d, k);
    }
    const Node a = d->node[n];
    d->node[n].weight = d->node[k].weight;
    d->node[n].down = d->node[k].down;
    d->node[k].weight = a.weight;
    d->node[k].down = a.down;
    Settle(d, n);
    Settle(d, k);
}

// Adds 1 to the weight of the node in place n and of every node above it,
// moving each past the run of lighter nodes that follows it in the list (the
// lower places) so that the list stays sorted.
// The climb runs for every decoded byte and is kept inline in the decoding
// loop; exchanges are rare and kept out of it.
template <bool kUseLookahead>
[[gnu::noinline]] uint32_t MovePast(Decoder* d, uint32_t n, uint32_t w) {
    uint32_t k = n - 1;
    while (k && d->node[k - 1].weight < w) --k;
    Exchange<kUseLookahead>(d, n, k);
    return k;
}

// The climb runs for every decoded byte and is kept inline in the decoding
// loop; exchanges are rare and kept out of it. It goes two levels at a time:
// n and its parent p, then n's grandparent, unless an exchange moved one of
// them (then the climb goes on from the moved node's new parent).
template <bool kUseLookahead>
[[gnu::always_inline]] inline void Increment(Decoder* d, uint32_t n) {
    Node* node = d->node;
    for (;;) {
        const uint32_t p = node[n].parent;
        const uint32_t g = d->grandparent[n];
        uint32_t w = ++node[n].weight;
        if (n && node[n - 1].weight < w) {
            n = MovePast<kUseLookahead>(d, n, w);
            if (!n) return;
            n = node[n].parent;
            continue;
        }
        if (!n) return;
        w = ++node[p].weight;
        if (p && node[p - 1].weight < w) {
            n = MovePast<kUseLookahead>(d, p, w);
            if (!n) return;
            n = node[n].parent;
            continue;
        }
        if (!p) return;
        n = g;
    }
}

// Splits the lightest node l, always a leaf: it becomes an inner node over a
// new leaf for v (bit 0, weight 0) and a copy of itself (bit 1); then v's leaf
// is incremented.
template <bool kUseLookahead>
void Introduce(Decoder* d, uint32_t v) {
    const uint32_t l = d->used - 1;
    const uint32_t a = d->used;
    const uint32_t b = d->used + 1;
    d->used += 2;
    if (kUseLookahead) Forget(d, l);
    d->node[a] = {d->node[l].weight, static_cast<uint16_t>(l), d->node[l].down};
    d->node[b] = {0, static_cast<uint16_t>(l), static_cast<uint16_t>(kLeaf | v)};
    d->node[l].down = static_cast<uint16_t>(b);
    d->grandparent[a] = d->grandparent[b] = d->node[l].parent;
    Settle(d, a);
    Settle(d, b);
    Increment<kUseLookahead>(d, b);
}

// ---- Symbols -----------------------------------------------------------------

// Walks down from place n, one bit per level, to a leaf; `depth` counts the
// levels from the root, and the places of the first 7 levels record their
// paths (`peek`, the next 7 bits at the root). A walk longer than the pool is
// deep cannot happen in a sound tree; it is cut short rather than trusted.
template <bool kUseLookahead>
inline uint32_t Walk(Decoder* d, BitInput& b, uint32_t n, uint32_t& depth, uint32_t peek, uint32_t& after7) {
    const Node* node = d->node;
    while (!(node[n].down & kLeaf)) {
        if (!b.count) {
            Fill(b);
            if (depth > kPoolSize) {
                b.padBits = ~0u;
                return 0;
            }
        }
        n = node[n].down - static_cast<uint32_t>(b.bits & 1);
        b.bits >>= 1;
        --b.count;
        ++depth;
        if (kUseLookahead && depth <= kPeekBits) {
            d->path[n] = static_cast<uint16_t>((depth + 1) << 8 | (peek & ((1u << depth) - 1)));
            if (depth == kPeekBits) after7 = n;
        }
    }
    return n;
}

template <bool kUseLookahead>
inline uint32_t DecodeSymbol(Decoder* d, BitInput& b) {
    if (b.count < 32) Fill(b);
    const uint32_t peek = static_cast<uint32_t>(b.bits) & ((1u << kPeekBits) - 1);
    uint32_t depth = 0;
    uint32_t after7 = 0;
    if (kUseLookahead) {
        const Lookahead e = d->table[peek];
        if (e.length && e.length <= kPeekBits) {
            b.bits >>= e.length;
            b.count -= e.length;
            return e.target;
        }
        if (e.length) {
            b.bits >>= kPeekBits;
            b.count -= kPeekBits;
            depth = kPeekBits;
            return d->node[Walk<false>(d, b, e.target, depth, peek, after7)].down & ~kLeaf;
        }
        d->path[0] = 1 << 8;
    }
    const uint32_t n = Walk<kUseLookahead>(d, b, 0, depth, peek, after7);
    const uint32_t symbol = d->node[n].down & ~kLeaf;
    if (kUseLookahead) {
        if (depth <= kPeekBits) {
            const Lookahead e = {static_cast<uint16_t>(depth), static_cast<uint16_t>(symbol)};
            for (uint32_t i = peek & ((1u << depth) - 1); i < (1u << kPeekBits); i += 1u << depth) d->table[i] = e;
        } else {
            d->table[peek] = {kPeekBits + 1, static_cast<uint16_t>(after7)};
        }
    }
    return symbol;
}

template <bool kUseLookahead>
void Decode(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    const uint32_t capacity = *length;
    *length = 0;
    if (!capacity) return;

    BitInput in = {static_cast<const uint8_t*>(source), source ? sourceLength : 0, 0, 0, 0, 0};
    Decoder d;

    // No weights exist for a table number above 8: such a stream decodes to
    // nothing.
    const uint32_t t = TakeBits(in, 8);
    if (InputOverrun(in) || t >= QCOMP_HUFFMAN_TABLES) return;
    memset(d.leaf, 0xFF, sizeof d.leaf);
    memset(d.table, 0, sizeof d.table);
    memset(d.path, 0, sizeof d.path);
    BuildTree(&d, kQCompHuffmanWeights[t]);
    const bool adaptive = t == 0;

    uint8_t* out = static_cast<uint8_t*>(destination);
    uint32_t written = 0;
    for (;;) {
        uint32_t s = DecodeSymbol<kUseLookahead>(&d, in);
        if (InputOverrun(in)) break;
        if (s == kEscape) {
            s = TakeBits(in, 8);
            // A value that already has a leaf cannot be introduced again (the
            // node pool only suffices for one introduction of each value).
            if (InputOverrun(in) || d.leaf[s] != kNoLeaf) break;
            Introduce<kUseLookahead>(&d, s);
            if (!adaptive) Increment<kUseLookahead>(&d, d.leaf[s]);
        }
        if (s == kEndOfStream) break;
        out[written++] = static_cast<uint8_t>(s);
        if (written == capacity) break;
        if (adaptive) Increment<kUseLookahead>(&d, d.leaf[s]);
    }
    *length = written;
}

}  // namespace

void quarry::DecompressHuffman(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    Decode<true>(destination, length, source, sourceLength);
}

void quarry::DecompressHuffmanFromRoot(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    Decode<false>(destination, length, source, sourceLength);
}
