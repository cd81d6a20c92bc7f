// The machine-id file's text: a well-formed id (36 characters, upper-case
// hex in 8-4-4-4-12 groups) or nothing.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "machineId.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string id = machine_id_format(std::string(reinterpret_cast<const char *>(data), size));
    if (id.empty())
        return 0;
    if (id.size() != 36)
        std::abort();
    for (size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : !(std::isdigit(uint8_t(id[i])) || (id[i] >= 'A' && id[i] <= 'F')))
            std::abort();
    }
    return 0;
}
