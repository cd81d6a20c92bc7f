// The domain-pattern file (records of an enciphered length byte and text)
// and the wildcard matcher over what it yields.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "services/proxy_auto_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!in)
        return 0;
    std::vector<std::string> texts;
    size_t records = pac_file_read(in, [&](const std::string &t) { texts.push_back(t); });
    fclose(in);
    if (records != texts.size() || records > size)
        __builtin_trap();
    proxy_auto_config list;
    list.configure(true, "", false);
    for (const auto &t : texts) {
        if (t.size() > PAC_RECORD_MAX)
            __builtin_trap();
        list.add_pattern(t);
    }
    if (list.size() != texts.size())
        __builtin_trap();
    // Each text matched against the others and against itself as a name.
    std::string name(reinterpret_cast<const char *>(data), size < 64 ? size : 64);
    list.Match(name);
    for (const auto &t : texts)
        pac_wildcard_match(t.c_str(), name.c_str());
    return 0;
}
