// Device identity and traffic counter files of the OS interface.
#include <cstdio>

#include "FJson.h"
#include "foundation/logger.h"
#include "foundation/randomBytes.h"
#include "os/flowInfo.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "os/stateFile.h"
#include "singleton.h"

namespace {

constexpr size_t DEVICE_INFO_MAX = 1024;
constexpr size_t FLOW_INFO_MAX = 64 * 1024;
constexpr size_t AUTO_ID_RANDOM_BYTES = 16;

// A member that is not a string reads as empty text, so one emptiness test in the caller covers
// wrong types as well.
std::string text_member(const FJson &root, const char *key)
{
    const FJson &v = root.get(key);
    return v.type() == JT_STRING ? v.asString() : std::string();
}

// 0 stands for no usable number. Text such as "5" also gives 0, which makes load_device_info try
// its second key and then refuse the file.
uint32_t integer_member(const FJson &root, const char *key)
{
    const FJson &v = root.get(key);
    if (v.type() == JT_INT || v.type() == JT_UINT)
        return v.asUInt();
    return 0;
}

} // namespace

// Builds the identity from "AUTO" and two uppercase hex digits per random byte, 36 characters for
// 16 bytes. When the random source cannot be read, the empty text is still passed to
// set_machine_id.
void osInterfaceBase::get_auto_machine_id()
{
    localtionDefsBase *defs = context().paths();
    std::string path = defs != nullptr ? defs->get_random_dev() : std::string("/dev/urandom");
    std::string id;
    unsigned char bytes[AUTO_ID_RANDOM_BYTES];
    if (random_bytes_from(path.c_str(), bytes, sizeof bytes)) {
        id = "AUTO";
        char hex[3];
        for (unsigned char b : bytes) {
            std::snprintf(hex, sizeof hex, "%02X", b);
            id += hex;
        }
    }
    set_machine_id(id);
}

bool osInterfaceBase::load_device_info(const std::string &path)
{
    // Like every state file: a FIFO or a device there is not waited on.
    std::string text;
    if (!stateFile::read_all(path, text, DEVICE_INFO_MAX)) {
        OLOG(LL_E, LM_OS, "can not open device info file.");
        return false;
    }
    if (text.empty()) {
        OLOG(LL_E, LM_OS, "can not read device info file.");
        return false;
    }
    FJson root;
    FJsonReader reader;
    if (!reader.parse(text.data(), text.size(), root) || root.type() != JT_OBJECT) {
        OLOG(LL_E, LM_OS, "can not parser device info file.");
        return false;
    }
    // Nothing is stored until these values have been checked, so a false return comes before any
    // identifier, machine ID or device class is set. Partner, app and a nonzero code are required;
    // the serial is optional.
    std::string partner = text_member(root, "partnerId");
    std::string app = text_member(root, "appId");
    std::string serial = text_member(root, "deviceSn");
    if (serial.empty())
        serial = text_member(root, "devicesn");
    uint32_t code = integer_member(root, "deviceCode");
    if (code == 0)
        code = integer_member(root, "deviceClass");
    if (partner.empty() || app.empty() || code == 0) {
        OLOG(LL_E, LM_OS, "partnerId/appId/deviceCode is empty.");
        return false;
    }
    context().set_ids(partner, app);
    // Without a paths object the choice of servers is skipped and loading still succeeds.
    if (localtionDefsBase *defs = context().paths())
        defs->select_default_servers(app);
    // A file without a serial leaves the machine ID in place instead of replacing it with empty
    // text.
    if (!serial.empty())
        set_machine_id(serial);
    set_device_class(code);
    return true;
}

// Every failure returns with the four arguments unchanged, so they must hold meaningful values
// before the call.
void osInterfaceBase::load_flow_info(uint64_t &rx, uint64_t &tx, uint64_t &dlt_rx, uint64_t &dlt_tx)
{
    localtionDefsBase *defs = context().paths();
    if (defs == nullptr)
        return;
    std::string text;
    if (!stateFile::read_all(defs->get_history_file(), text, FLOW_INFO_MAX))
        return;
    if (text.empty()) {
        OLOG(LL_E, LM_DATA, "flow info file size is zero.");
        return;
    }
    // Seeded with the caller's values because the parser leaves absent members alone: a file
    // holding just rx_bytes changes rx and keeps the other three. The brace order must follow the
    // field order of flowTotals.
    flowTotals c{rx, tx, dlt_rx, dlt_tx};
    if (!flow_info_parse(text, c)) {
        OLOG(LL_E, LM_DATA, "can not parse flow info.");
        return;
    }
    rx = c.rx;
    tx = c.tx;
    dlt_rx = c.dlt_rx;
    dlt_tx = c.dlt_tx;
}

void osInterfaceBase::save_flow_info(uint64_t rx, uint64_t tx, uint64_t dlt_rx, uint64_t dlt_tx)
{
    localtionDefsBase *defs = context().paths();
    if (defs == nullptr)
        return;
    // The totals are written as passed, not added to the stored ones.
    std::string text = flow_info_compose(flowTotals{rx, tx, dlt_rx, dlt_tx});
    std::string path = defs->get_history_file();
    // An early return added between begin_file_write and end_file_write would skip the closing
    // call.
    begin_file_write();
    // Replaced whole: a crash mid-write leaves the previous counts.
    stateFile::write_atomic_retry(path, text, "flow info");
    end_file_write();
}
