/*
 * Stores values under address prefixes and finds the longest prefix that matches an address. The
 * public v4 and v6 methods wrap the address in a key view and turn the mask into a length, then
 * share one template each for insert, remove and lookup. A node's depth is its prefix length and
 * its path spells the prefix, so nodes hold no address. init() must succeed before anything can be
 * inserted.
 */
#include "foundation/radixTree.h"

#include <new>

namespace {

// Key views: bit(d) is address bit d counted from the most significant one.
struct v4Key {
    uint32_t addr;
    static constexpr unsigned bits = 32;
    unsigned bit(unsigned d) const { return (addr >> (31 - d)) & 1u; }
};

struct v6Key {
    const uint8_t* addr;
    static constexpr unsigned bits = 128;
    // Bit 10 is read from addr[1] with a shift of 5, the third bit from its top.
    unsigned bit(unsigned d) const { return (addr[d >> 3] >> (7 - (d & 7))) & 1u; }
};

// Prefix length: the leading one bits of the mask; bits after the first zero
// are ignored.
unsigned prefix_len_v4(int32_t netmask)
{
    uint32_t m = static_cast<uint32_t>(netmask);
    unsigned len = 0;
    // The length test comes first so that the shift stays below 32. 0xFFFFFF00 gives 24,
    // 0xFF00FF00 gives 8, and 0 gives 0, which is the root.
    while (len < 32 && (m & (0x80000000u >> len)))
        ++len;
    return len;
}

unsigned prefix_len_v6(const uint8_t netmask[16])
{
    unsigned len = 0;
    while (len < 128 && (netmask[len >> 3] & (0x80u >> (len & 7))))
        ++len;
    return len;
}

// Returns a reference to the link itself, so that _insert can attach a new node by assigning to
// it.
radixNode*& child(radixNode* node, unsigned bit)
{
    return bit ? node->one : node->zero;
}

// The recursion goes at most 128 levels below the root. fn also gets nodes without a value, so it
// must check node->value.
void walk_below(radixNode* node, radixTree::walk_fn fn, void* arg)
{
    if (node->zero)
        walk_below(node->zero, fn, arg);
    if (node->one)
        walk_below(node->one, fn, arg);
    fn(node, arg);
}

} // namespace

radixTree::~radixTree()
{
    if (_root) {
        clear();
        delete _root;
    }
}

bool radixTree::init()
{
    if (!_root)
        _root = new (std::nothrow) radixNode{};
    return _root != nullptr;
}

template <class Key>
bool radixTree::_insert(const Key& key, unsigned len, void* value)
{
    // A null value is refused because null marks a node as empty.
    if (!_root || !value)
        return false;
    radixNode* node = _root;
    for (unsigned d = 0; d < len; ++d) {
        radixNode*& next = child(node, key.bit(d));
        if (!next) {
            radixNode* made = new (std::nothrow) radixNode{};
            if (!made)
                return false; // the nodes made so far stay, without a value
            made->parent = node;
            next = made;
            ++_count;
        }
        node = next;
    }
    if (node->value)
        return false;
    node->value = value;
    return true;
}

template <class Key>
bool radixTree::_remove(const Key& key, unsigned len, void** value)
{
    if (!_root)
        return false;
    radixNode* node = _root;
    for (unsigned d = 0; d < len; ++d) {
        node = child(node, key.bit(d));
        if (!node)
            return false;
    }
    void* removed = node->value;
    node->value = nullptr;
    if (removed && value)
        *value = removed;
    // A node with children stays as part of their paths, and the root stays for later inserts.
    if (node == _root || node->one || node->zero)
        return removed != nullptr;
    // A leaf below the root: free it and every ancestor it leaves empty.
    while (node != _root && !node->one && !node->zero && !node->value) {
        // Read before the delete. With values at a /8 and a /24 inside it, removing the /24 frees
        // 16 nodes and stops at the /8, which still has its value.
        radixNode* parent = node->parent;
        (parent->one == node ? parent->one : parent->zero) = nullptr;
        delete node;
        --_count;
        node = parent;
    }
    return removed != nullptr;
}

template <class Key>
void* radixTree::_lookup(const Key& key) const
{
    void* best = nullptr;
    const radixNode* node = _root;
    for (unsigned d = 0; node; ++d) {
        // Deeper nodes are longer prefixes, so the last value met wins; one at the root matches
        // every address.
        if (node->value)
            best = node->value;
        // A full-length prefix sits at depth 32 or 128, so its value is checked before stopping,
        // and no bit past the key is read.
        if (d == Key::bits)
            break;
        node = key.bit(d) ? node->one : node->zero;
    }
    return best;
}

bool radixTree::insert_v4(uint32_t addr, int32_t netmask, void* value)
{
    return _insert(v4Key{addr}, prefix_len_v4(netmask), value);
}

bool radixTree::insert_v6(const uint8_t addr[16], const uint8_t netmask[16], void* value)
{
    return _insert(v6Key{addr}, prefix_len_v6(netmask), value);
}

bool radixTree::remove_v4(uint32_t addr, int32_t netmask, void** value)
{
    return _remove(v4Key{addr}, prefix_len_v4(netmask), value);
}

bool radixTree::remove_v6(const uint8_t addr[16], const uint8_t netmask[16], void** value)
{
    return _remove(v6Key{addr}, prefix_len_v6(netmask), value);
}

void* radixTree::lookup_v4(uint32_t addr) const
{
    return _lookup(v4Key{addr});
}

void* radixTree::lookup_v6(const uint8_t addr[16]) const
{
    return _lookup(v6Key{addr});
}

void radixTree::walk(walk_fn fn, void* arg)
{
    if (_root && fn)
        walk_below(_root, fn, arg);
}

// Leaves the node itself to the caller, which lets clear() keep the root and the tree take inserts
// again without init().
void radixTree::_free_below(radixNode* node)
{
    if (node->zero) {
        _free_below(node->zero);
        delete node->zero;
        node->zero = nullptr;
    }
    if (node->one) {
        _free_below(node->one);
        delete node->one;
        node->one = nullptr;
    }
}

void radixTree::clear()
{
    if (!_root)
        return;
    _free_below(_root);
    _root->value = nullptr;
    _count = 0;
}
