#include "foundation/randomBytes.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "foundation/uniqueFd.h"

bool random_bytes(void *out, size_t length)
{
    auto *p = static_cast<uint8_t *>(out);
    while (length != 0) {
        // At most 256 bytes are guaranteed whole per call; longer requests
        // may come back short, so the loop asks again for the rest.
        ssize_t n = ::getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool random_bytes_from(const char *device, void *out, size_t length)
{
    uniqueFd fd(::open(device, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    auto *p = static_cast<uint8_t *>(out);
    while (length != 0) {
        ssize_t n = ::read(fd.get(), p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}
