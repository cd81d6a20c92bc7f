// The XML file reader: arbitrary bytes as a file on disk, read with its
// encoding found from a byte-order mark or the declaration, then parsed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "foundation/xmlDocument.h"

namespace {

// One in-memory file for the whole run, rewritten for every input.
int memory_file()
{
    static int fd = memfd_create("xmlFile", MFD_CLOEXEC);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = memory_file();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    xmlDocument doc;
    doc.load_file(path);
    (void)doc.text().size();
    xmlDocument streamed;
    if (streamed.open_read_stream(path))
        streamed.close_stream();
    return 0;
}
