// Fuzz harness: resolver file text (nameserver parsing and recomposition).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "resolverFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> ns = resolverFile::parse_nameservers(text);
    std::string out = resolverFile::compose(text, {"10.8.3.1"});
    // What we write must read back as exactly the servers we set.
    std::vector<std::string> back = resolverFile::parse_nameservers(out);
    if (back != std::vector<std::string>{"10.8.3.1"} || !resolverFile::has_marker(out))
        std::abort();
    (void)ns;
    return 0;
}
