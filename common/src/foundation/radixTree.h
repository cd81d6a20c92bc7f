#pragma once
// Binary prefix trie, one address bit per level, holding opaque non-zero
// values (callers store pointers to their own records). IPv4 keys are
// host-order 32-bit values walked from bit 31; IPv6 keys are 16 bytes walked
// from byte 0, bit 7. The tree does no locking: its owner serialises access.

#include <cstdint>

struct radixNode {
    radixNode* one = nullptr;    // child taken when the address bit is 1
    radixNode* zero = nullptr;   // child taken when the address bit is 0
    radixNode* parent = nullptr; // absent for the root
    void* value = nullptr;       // nullptr: no value at this node
};

class radixTree {
public:
    using walk_fn = void (*)(radixNode* node, void* arg);

    radixTree() = default;
    ~radixTree();
    radixTree(const radixTree&) = delete;
    radixTree& operator=(const radixTree&) = delete;

    // Allocates the root once; true when a root exists afterwards.
    bool init();

    // True when stored; an existing value of the same prefix is never replaced.
    bool insert_v4(uint32_t addr, int32_t netmask, void* value);
    bool insert_v6(const uint8_t addr[16], const uint8_t netmask[16], void* value);

    // True when a value was removed; it is handed out through *value (which
    // the caller sets to nullptr beforehand). Childless nodes left without a
    // value are pruned up to the root.
    bool remove_v4(uint32_t addr, int32_t netmask, void** value);
    bool remove_v6(const uint8_t addr[16], const uint8_t netmask[16], void** value);

    // Value of the longest matching prefix, nullptr when none.
    void* lookup_v4(uint32_t addr) const;
    void* lookup_v6(const uint8_t addr[16]) const;

    // Number of nodes below the root.
    uint32_t count() const { return _count; }

    // Visits every node, root included, children before parent: the bit-0
    // subtree, then the bit-1 subtree, then the node.
    void walk(walk_fn fn, void* arg);

    // Frees every node below the root and empties the root; values are the
    // owner's to free.
    void clear();

private:
    template <class Key>
    bool _insert(const Key& key, unsigned len, void* value);
    template <class Key>
    bool _remove(const Key& key, unsigned len, void** value);
    template <class Key>
    void* _lookup(const Key& key) const;
    void _free_below(radixNode* node);

    uint32_t _count = 0;
    radixNode* _root = nullptr;
};
