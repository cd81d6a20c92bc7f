// Received key/value trees: parse arbitrary bytes, read every value with the
// accessors a peer-message reader uses, and write the tree out again.
#include "FProtobuf.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void touch(const FProtobuf &v)
{
    try {
        v.asString();
    } catch (const char *) {
    }
    try {
        v.asInt32();
    } catch (const char *) {
    }
    v.get("key").type();
    v.get(size_t(0)).type();
    for (const auto &m : v.members())
        touch(m.second);
    for (const auto &e : v.elements())
        touch(e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FProtobuf tree;
    if (!FProtobuf::parse(data, size, tree))
        return 0;
    touch(tree);
    // A root message of another type gives a null tree, which has no wire form.
    std::string wire;
    if (tree.type() != PROVT_OBJECT) {
        if (tree.type() != PROVT_NULL || tree.serialize(wire))
            std::abort();
        return 0;
    }
    if (!tree.serialize(wire)) {
        std::fprintf(stderr, "a parsed tree does not serialise\n");
        std::abort();
    }
    FProtobuf again;
    if (!wire.empty() && !FProtobuf::parse(wire.data(), wire.size(), again)) {
        std::fprintf(stderr, "serialised tree does not parse back\n");
        std::abort();
    }
    return 0;
}
