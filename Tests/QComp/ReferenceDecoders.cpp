/*
 * Decodes adaptive Huffman and implode streams one bit at a time. Both decoders read through
 * BitReader, whose overrun flag they test after a group of reads and before they use the result.
 * Huffman builds a Tree from a weight table, walks it from the root for each symbol and changes it
 * as it goes, so each code depends on the symbols before it. Explode looks its symbols up in three
 * fixed prefix codes, collects the output in a vector and applies the capacity only at the end.
 */
#include "ReferenceDecoders.h"

#include "ImplodeCodes.h"
#include "QComp/QCompExplode.h"
#include "QComp/QCompInternal.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace reference {
namespace {

// LSB-first bits of a buffer. A bit asked for past the end reads as 0 and
// marks the reader as overrun: whatever used it is not part of the stream.
struct BitReader {
    const uint8_t* in;
    uint64_t bitLength;
    uint64_t position = 0;
    // Stays set once raised, so several reads can be followed by a single test.
    bool overrun = false;

    uint32_t Bit() {
        if (position >= bitLength) {
            overrun = true;
            return 0;
        }
        // Position 10, for example, is bit 2 of byte 1.
        const uint32_t bit = (in[position >> 3] >> (position & 7)) & 1u;
        ++position;
        return bit;
    }

    // The first bit read becomes the lowest: bits 1, 1, 0 give 3. With n = 0 nothing is consumed
    // and the value is 0.
    uint32_t Raw(uint32_t n) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < n; ++i) value |= Bit() << i;
        return value;
    }
};

// ---- Adaptive Huffman ----------------------------------------------------------

struct Node {
    Node* prev = nullptr;  // node list, lightest first
    Node* next = nullptr;
    Node* parent = nullptr;
    Node* child = nullptr;  // bit 0; bit 1 leads to child->next
    uint32_t weight = 0;
    uint32_t value = 0;
};

// Nodes point at one another inside the pool, so a Tree must stay where it is once it has been
// built.
struct Tree {
    // A full tree has 258 leaves (256 byte values, end and escape) and 257 inner nodes, 515 in
    // all. Nodes are never given back, so this only suffices while each value is introduced once.
    Node pool[515];
    uint32_t used = 0;
    Node* head = nullptr;
    Node* tail = nullptr;
    // Indexed by byte value, with 256 for the end code and 257 for the escape. Null means that the
    // value has no leaf yet.
    Node* leaf[258] = {};

    Node* Make(uint32_t value, uint32_t weight) {
        Node* n = &pool[used++];
        n->value = value;
        n->weight = weight;
        return n;
    }

    // A null `before` appends at the tail. The old links of n are overwritten, so n must not be in
    // the list at this point.
    void InsertBefore(Node* n, Node* before) {
        n->next = before;
        n->prev = before ? before->prev : tail;
        (n->prev ? n->prev->next : head) = n;
        (before ? before->prev : tail) = n;
    }

    void Unlink(Node* n) {
        (n->prev ? n->prev->next : head) = n->next;
        (n->next ? n->next->prev : tail) = n->prev;
    }

    // At the end when n is at least as heavy as the running maximum, else
    // before the first node from `from` on that weighs at least as much.
    void Place(Node* n, Node* from, uint32_t& maximum) {
        if (n->weight >= maximum) {
            InsertBefore(n, nullptr);
            maximum = n->weight;
            return;
        }
        while (from && from->weight < n->weight) from = from->next;
        // When the search has run off the list, `from` is null and n goes to the end.
        InsertBefore(n, from);
    }

    // Values of weight 0 get no leaf and can only arrive through the escape. Weights 1, 1 and 3
    // show the pairing: 1 + 1 makes a 2 that is placed before the 3, then 2 + 3 makes the root, 5,
    // at the tail.
    void Build(const uint8_t* weights) {
        uint32_t maximum = 0;
        for (uint32_t v = 0; v < 256; ++v) {
            if (!weights[v]) continue;
            leaf[v] = Make(v, weights[v]);
            Place(leaf[v], head, maximum);
        }
        for (uint32_t v = 256; v <= 257; ++v) {
            leaf[v] = Make(v, 1);
            InsertBefore(leaf[v], head);
        }
        // The parent always lands behind b, so b->next exists and starts the next pair. The loop
        // ends at the last node, which is the root.
        for (Node* a = head; a->next;) {
            Node* b = a->next;
            Node* p = Make(0, a->weight + b->weight);
            p->child = a;
            a->parent = b->parent = p;
            Place(p, b->next, maximum);
            a = b->next;
        }
    }

    // Adds one to n and to each ancestor while keeping the list sorted. A node that has become too
    // heavy trades places with the last node lighter than its new weight: in 2, 2, 2, 5 the first
    // becomes 3 and swaps with the third, giving 2, 2, 3, 5.
    void Increment(Node* n) {
        for (; n; n = n->parent) {
            const uint32_t w = ++n->weight;
            Node* k = n;
            while (k->next && k->next->weight < w) k = k->next;
            if (k == n) continue;
            // Saved first, because moving k overwrites its next pointer.
            Node* afterK = k->next;
            Unlink(k);
            InsertBefore(k, n);
            Unlink(n);
            InsertBefore(n, afterK);
            Node* np = n->parent;
            Node* kp = k->parent;
            // Both tests come before either child pointer changes; when n and k share a parent,
            // the first assignment would falsify the second test. A second child needs no update,
            // as it is found through the list position after the first.
            const bool nFirst = np && np->child == n;
            const bool kFirst = kp && kp->child == k;
            if (nFirst) np->child = k;
            if (kFirst) kp->child = n;
            // The climb goes on from the new parent, so the weight is added along the path n now
            // has.
            n->parent = kp;
            k->parent = np;
        }
    }

    // Splits the head of the list: its value moves to a new leaf a, and v gets the leaf b in front
    // of it. The old node becomes their parent, with b on bit 0 and a on bit 1.
    void Introduce(uint32_t v) {
        Node* l = head;
        Node* a = Make(l->value, l->weight);
        a->parent = l;
        InsertBefore(a, head);
        leaf[l->value] = a;
        Node* b = Make(v, 0);
        b->parent = l;
        InsertBefore(b, head);
        leaf[v] = b;
        l->child = b;
        // Lifts b from 0 to 1 and carries the same one up to the root, so parents remain the sum
        // of their children.
        Increment(b);
    }
};

}  // namespace

void Huffman(void* destination, uint32_t* length, const void* source, uint32_t sourceLength) {
    const uint32_t capacity = *length;
    *length = 0;
    if (!capacity) return;
    // A null source counts as zero bits, so the read of the table number overruns and nothing is
    // written.
    BitReader bits{static_cast<const uint8_t*>(source), source ? uint64_t{sourceLength} * 8 : 0};
    const uint32_t t = bits.Raw(8);
    // The overrun test matters here because an absent byte reads as 0, which would pass for table
    // 0.
    if (bits.overrun || t >= QCOMP_HUFFMAN_TABLES) return;
    std::vector<Tree> holder(1);  // about 25 KB: not on the stack
    Tree& tree = holder[0];
    tree.Build(kQCompHuffmanWeights[t]);
    const bool adaptive = t == 0;

    uint8_t* out = static_cast<uint8_t*>(destination);
    uint32_t written = 0;
    for (;;) {
        Node* n = tree.tail;
        while (n->child) n = bits.Bit() ? n->child->next : n->child;
        // Past the end the walk still reaches a leaf on zero bits, but that symbol is not in the
        // stream and is dropped.
        if (bits.overrun) break;
        uint32_t s = n->value;
        if (s == 257) {
            s = bits.Raw(8);
            // A value that already has a leaf ends decoding; introducing it again would replace
            // its leaf and could exhaust the pool.
            if (bits.overrun || tree.leaf[s]) break;
            tree.Introduce(s);
            // Table 0 makes this increment at the bottom of the loop, as for any symbol. The other
            // tables count a symbol only when it is introduced.
            if (!adaptive) tree.Increment(tree.leaf[s]);
        }
        if (s == 256) break;
        out[written++] = static_cast<uint8_t>(s);
        if (written == capacity) break;
        if (adaptive) tree.Increment(tree.leaf[s]);
    }
    *length = written;
}

// ---- Explode ---------------------------------------------------------------------

namespace {

// A canonical prefix code read one bit at a time: words are sent MSB first and
// complemented.
struct PrefixCode {
    uint32_t first[14] = {};   // first word of each length
    uint32_t count[14] = {};   // words of each length
    uint32_t offset[14] = {};  // index in `symbols` of each length's first symbol
    uint32_t symbols[256] = {};

    template <size_t kSymbols>
    explicit PrefixCode(const uint8_t (&bits)[kSymbols]) {
        uint32_t n = 0;
        uint32_t code = 0;
        for (uint32_t length = 1; length <= 13; ++length) {
            first[length] = code;
            offset[length] = n;
            for (uint32_t s = 0; s < kSymbols; ++s)
                if (bits[s] == length) symbols[n++] = s;
            count[length] = n - offset[length];
            code = (code + count[length]) << 1;
        }
    }

    uint32_t Decode(BitReader& in) const {
        uint32_t word = 0;
        for (uint32_t length = 1; length <= 13; ++length) {
            word = word << 1 | (in.Bit() ^ 1u);
            // The subtraction is unsigned: a word below first[length] wraps to a huge number, so
            // one comparison checks both ends of the range.
            if (word - first[length] < count[length]) return symbols[offset[length] + word - first[length]];
        }
        return 0;  // not reached: every code is complete
    }
};

}  // namespace

uint32_t Explode(void* destination, uint32_t capacity, const void* source, uint32_t sourceLength, uint32_t* result) {
    static const PrefixCode literals(implode::kLiteralBits);
    static const PrefixCode lengths(implode::kLengthBits);
    static const PrefixCode distances(implode::kDistanceBits);

    BitReader in{static_cast<const uint8_t*>(source), uint64_t{sourceLength} * 8};
    std::vector<uint8_t> out;
    const uint32_t literalMode = in.Raw(8);
    const uint32_t dictionaryBits = in.Raw(8);
    uint32_t code;
    if (in.overrun || literalMode > 1 || dictionaryBits < 4 || dictionaryBits > 6) {
        code = QCOMP_EXPLODE_BAD_HEADER;
    } else {
        for (;;) {
            if (!in.Bit()) {
                const uint32_t literal = literalMode ? literals.Decode(in) : in.Raw(8);
                if (in.overrun) {
                    code = QCOMP_EXPLODE_INPUT_ENDED;
                    break;
                }
                out.push_back(static_cast<uint8_t>(literal));
                continue;
            }
            const uint32_t symbol = lengths.Decode(in);
            const uint32_t length = implode::kLengthBase[symbol] + in.Raw(implode::kLengthExtra[symbol]);
            if (in.overrun) {
                code = QCOMP_EXPLODE_INPUT_ENDED;
                break;
            }
            if (length == implode::kEndLength) {
                code = QCOMP_EXPLODE_OK;
                break;
            }
            const uint32_t low = length == 2 ? 2 : dictionaryBits;
            const uint32_t high = distances.Decode(in);
            // With high = 5 and raw bits of value 3, four low bits give 5 * 16 + 3 + 1 = 84, while
            // a copy of length 2 gives 5 * 4 + 3 + 1 = 24. The added 1 rules out distance 0.
            const uint32_t distance = (high << low) + in.Raw(low) + 1;
            if (in.overrun) {
                code = QCOMP_EXPLODE_INPUT_ENDED;
                break;
            }
            // A distance equal to the output size is valid and reaches the very first byte.
            if (distance > out.size()) {
                code = QCOMP_EXPLODE_BAD_DISTANCE;
                break;
            }
            // Copying byte by byte lets a copy read what it has just written: after "AB", length 5
            // at distance 2 appends "ABABA".
            for (uint32_t i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
        }
    }
    if (result) *result = code;
    // Cutting only here means that a small capacity never changes the result code.
    const uint32_t kept = static_cast<uint32_t>(std::min<size_t>(out.size(), capacity));
    if (kept) std::memcpy(destination, out.data(), kept);
    return kept;
}

}  // namespace reference
