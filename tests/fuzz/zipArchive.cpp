// The resource archive reader over any bytes: minizip's directory parsing,
// our decryption, inflate and the checks, through the loader the zip: scheme
// uses. Nothing may crash, hang or read past an entry; a damaged entry gives
// no bytes.
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "archive/zipURLProtocol.h"
#include "uiPassword.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int fd = [] {
        // The loader logs every refusal; a run of thousands would only be noise.
        if (FILE *null = fopen("/dev/null", "w"))
            zipURLProtocol::set_log(null);
        return memfd_create("zipArchive", 0);
    }();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    for (const char *name : {"a.txt", "b.bin", ""}) {
        std::string out;
        if (zipURLProtocol::load(path, name, OSTREL_UI_PASSWORD, out) && out.empty())
            __builtin_trap(); // success always delivers the whole, non-empty entry
    }
    return 0;
}
