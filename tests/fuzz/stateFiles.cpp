// The daemon's own state files as read back from disk (network backup,
// traffic counters): any content gives a result, never a crash or a throw.
#include <cstdint>
#include <string>

#include "os/flowInfo.h"
#include "os/netBackup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    flowTotals c;
    flow_info_parse(text, c);
    netBackupRecord r;
    netbackup_parse(netbackup_first_word(text), r);
    netbackup_parse(text, r);
    return 0;
}
