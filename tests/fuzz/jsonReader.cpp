// The JSON reader on arbitrary text: no crash, and whatever it accepts is
// written by the writers into text that reads back to the same text.
#include "FJson.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void touch(const FJson &v)
{
    try {
        v.asInt();
    } catch (const char *) {
    }
    try {
        v.asDouble();
    } catch (const char *) {
    }
    try {
        v.asString();
    } catch (const char *) {
    }
    v.asBool();
    v.size();
    v.isMember("a");
    for (const auto &m : v.members())
        touch(m.second);
    for (const auto &e : v.elements())
        touch(e);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FJsonReader reader;
    FJson root;
    if (!reader.parse(reinterpret_cast<const char *>(data), size, root))
        return 0;
    touch(root);
    const std::string compact = root.toString();
    FJson again;
    if (!reader.parse(compact, again) || again.toString() != compact) {
        std::fprintf(stderr, "writer output does not read back: %s\n", compact.c_str());
        std::abort();
    }
    FJson styled;
    if (!reader.parse(root.toStyledString(), styled) || styled.toString() != compact) {
        std::fprintf(stderr, "styled output does not read back: %s\n", compact.c_str());
        std::abort();
    }
    return 0;
}
