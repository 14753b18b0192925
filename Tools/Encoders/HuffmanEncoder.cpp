// Adaptive Huffman encoder. It keeps the same tree as the decoder, built and
// updated by the same rules in the same order, and sends each symbol as the
// path from the root to its leaf (bit 0 for a first child, 1 for the other).
#include "BitWriter.h"
#include "Encoders.h"

#include "HuffmanWeights.h"

#include <algorithm>

namespace encoders {
namespace {

constexpr int kNone = -1;
constexpr int kEndOfStream = 256;
constexpr int kEscape = 257;

// Links are indices into the tree's node vector, so they stay valid when it grows. Only the first
// child is stored; the other child is recognised by its parent link.
struct Node {
    int prev = kNone, next = kNone, parent = kNone, child = kNone;
    uint32_t weight = 0;
    int value = 0;
};

// All nodes, leaves and inner ones alike, share one list that runs from the lightest at head_ to
// the heaviest at tail_.
class Tree {
public:
    explicit Tree(const uint8_t* weights) {
        // 258 leaves need 257 inner nodes, 515 in all.
        nodes_.reserve(515);
        std::fill(std::begin(leaf_), std::end(leaf_), kNone);
        uint32_t maximum = 0;
        for (int v = 0; v < 256; ++v) {
            if (!weights[v]) continue;
            int n = Make(v, weights[v]);
            leaf_[v] = n;
            PlaceWhileBuilding(n, head_, maximum);
        }
        // Weight 1 is no more than any listed weight, so putting these at the front keeps the
        // order. The escape goes in last and becomes the head.
        for (int v = kEndOfStream; v <= kEscape; ++v) {
            int n = Make(v, 1);
            leaf_[v] = n;
            InsertBefore(n, head_);
        }
        int a = head_;
        while (nodes_[a].next != kNone) {
            int b = nodes_[a].next;
            int p = Make(0, nodes_[a].weight + nodes_[b].weight);
            nodes_[p].child = a;
            nodes_[a].parent = nodes_[b].parent = p;
            PlaceWhileBuilding(p, nodes_[b].next, maximum);
            // Read only after p is placed, since p may itself be the next node to pair. The loop
            // ends at the one node left without a partner, the root.
            a = nodes_[b].next;
        }
    }

    bool Has(int symbol) const { return leaf_[symbol] != kNone; }

    // Sends the symbol's path, root first.
    void Put(int symbol, BitWriter& out) const {
        path_.clear();
        // The symbol must have a leaf; callers check Has first for data bytes.
        for (int n = leaf_[symbol]; nodes_[n].parent != kNone; n = nodes_[n].parent)
            path_.push_back(nodes_[nodes_[n].parent].child == n ? 0 : 1);
        for (auto it = path_.rbegin(); it != path_.rend(); ++it) out.Put(*it, 1);
    }

    void Increment(int symbol) {
        for (int n = leaf_[symbol]; n != kNone; n = nodes_[n].parent) {
            uint32_t w = ++nodes_[n].weight;
            // k becomes the last node still lighter than n. With weights 3, 3, 3, 5, raising the
            // first to 4 swaps it with the third, giving 3, 3, 4, 5. The climb then follows the
            // parent n has after the swap.
            int k = n;
            while (nodes_[k].next != kNone && nodes_[nodes_[k].next].weight < w) k = nodes_[k].next;
            if (k != n) Exchange(n, k);
        }
    }

    // The lightest leaf l becomes an inner node over v (bit 0, weight 0) and a
    // copy of l (bit 1); then v is incremented.
    void Introduce(int v) {
        // l keeps its place and weight as the inner node, and the list starts b, a, l. The leaf_
        // entry of l's symbol must move to a, because that symbol's path is now one bit longer.
        int l = head_;
        int a = Make(nodes_[l].value, nodes_[l].weight);
        nodes_[a].parent = l;
        InsertBefore(a, head_);
        leaf_[nodes_[l].value] = a;
        int b = Make(v, 0);
        nodes_[b].parent = l;
        InsertBefore(b, head_);
        leaf_[v] = b;
        nodes_[l].child = b;
        Increment(v);
    }

private:
    int Make(int value, uint32_t weight) {
        Node n;
        n.value = value;
        n.weight = weight;
        nodes_.push_back(n);
        return static_cast<int>(nodes_.size()) - 1;
    }

    // With kNone as `before`, n is appended at the tail; this also covers an empty list.
    void InsertBefore(int n, int before) {
        nodes_[n].next = before;
        nodes_[n].prev = before != kNone ? nodes_[before].prev : tail_;
        if (nodes_[n].prev != kNone)
            nodes_[nodes_[n].prev].next = n;
        else
            head_ = n;
        if (before != kNone)
            nodes_[before].prev = n;
        else
            tail_ = n;
    }

    void Unlink(int n) {
        if (nodes_[n].prev != kNone)
            nodes_[nodes_[n].prev].next = nodes_[n].next;
        else
            head_ = nodes_[n].next;
        if (nodes_[n].next != kNone)
            nodes_[nodes_[n].next].prev = nodes_[n].prev;
        else
            tail_ = nodes_[n].prev;
    }

    // Ties depend on the branch: a weight equal to the maximum goes last, a smaller one goes
    // before its equals. Weights 5, 3, 3 give second 3, first 3, 5.
    void PlaceWhileBuilding(int n, int from, uint32_t& maximum) {
        if (nodes_[n].weight >= maximum) {
            InsertBefore(n, kNone);
            maximum = nodes_[n].weight;
            return;
        }
        while (from != kNone && nodes_[from].weight < nodes_[n].weight) from = nodes_[from].next;
        InsertBefore(n, from);
    }

    void Exchange(int n, int k) {
        int afterK = nodes_[k].next;
        Unlink(k);
        InsertBefore(k, n);
        Unlink(n);
        InsertBefore(n, afterK);
        int np = nodes_[n].parent, kp = nodes_[k].parent;
        // Both flags are taken before either child link changes. If n and k are siblings, a later
        // test would see the new link and undo the swap.
        bool nFirst = np != kNone && nodes_[np].child == n;
        bool kFirst = kp != kNone && nodes_[kp].child == k;
        if (nFirst) nodes_[np].child = k;
        if (kFirst) nodes_[kp].child = n;
        nodes_[n].parent = kp;
        nodes_[k].parent = np;
    }

    std::vector<Node> nodes_;
    int head_ = kNone, tail_ = kNone;
    int leaf_[258];
    mutable std::vector<uint8_t> path_;
};

}  // namespace

Bytes HuffmanEncode(std::span<const uint8_t> data, int table) {
    Bytes out;
    if (table < 0 || table >= QCOMP_HUFFMAN_TABLES) return out;
    BitWriter bits(out);
    bits.Put(static_cast<uint32_t>(table), 8);
    Tree tree(kQCompHuffmanWeights[table]);
    const bool adaptive = table == 0;
    for (uint8_t v : data) {
        if (tree.Has(v)) {
            tree.Put(v, bits);
        } else {
            // The escape's path must be sent before Introduce reshapes the tree.
            tree.Put(kEscape, bits);
            bits.Put(v, 8);
            tree.Introduce(v);
            // Introduce counts the byte once and a second count follows here or below, so a new
            // byte starts at weight 2 with any table. Later occurrences add weight only with table
            // 0.
            if (!adaptive) tree.Increment(v);
        }
        if (adaptive) tree.Increment(v);
    }
    tree.Put(kEndOfStream, bits);
    bits.Flush();
    return out;
}

}  // namespace encoders
