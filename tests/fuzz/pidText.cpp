// The PID file's text: any bytes give a process id in range or 0.
#include <cstdint>
#include <cstdlib>

#include "control/pidFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    long pid = read_pid_text(reinterpret_cast<const char *>(data), size);
    if (pid < 0 || pid > INT32_MAX)
        std::abort();
    return 0;
}
