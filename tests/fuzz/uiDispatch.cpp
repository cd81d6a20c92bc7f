// The control socket's dispatcher and its 24 handlers on arbitrary request
// texts, as any local user can send them. Input: byte 0 picks the
// connection state the request meets, byte 1 the command number written into
// a request that parses as an object (values from 0xF0 keep the request's own
// "cmd"), the rest is the request text. Every reply must be JSON. An odd
// byte 0 sends the request as a user outside the operator group: whatever
// it is, the reply is "not allowed" (32), or the status or speed it may ask.
//
// The harness runs in a network namespace of its own when it can make one, so
// that the LAN commands reach no real network (their sends fail at once); the
// state and profile files live in a private temporary folder. The states that
// start workers of their own (registration waiting) are left out.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FJson.h"
#include "control/controlDiscoverContext.h"
#include "control/dataCenter.h"
#include "controlParts.h"
#include "ctlsocket/uiInterfaceBase.h"
#include "folderPathTable.h"
#include "os/osInterfaceBase.h"

namespace {

struct fuzzOs : osInterfaceBase {};

const uint32_t COMMANDS[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                             13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 25, 26};
const uint32_t STATES[] = {CS_INIT,         CS_CONNECTING,  CS_CONNECTED,     CS_DISCONNECTED,
                           CS_TUNNEL_BUILT, CS_REGISTERING, CS_DISCONNECTING, CS_RECONNECT_WAIT};

std::string &folder()
{
    static std::string path;
    return path;
}

struct harness {
    folderPathTable defs;
    fuzzOs os;
    controlDiscoverContext lan_context{dataCenter::instance(), controlCenter::instance()};
    uiInterfaceBase server{dataCenter::instance(), controlCenter::instance(), eventsCenter::instance(),
                           deviceAutoRegister::instance()};
    bool lan_allowed = false;

    harness()
    {
        // No network: every LAN send fails at once and nothing leaves the
        // machine. Without a namespace the LAN commands are not run.
        lan_allowed = unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
        char path[] = "/tmp/ostrel-fuzz-ui.XXXXXX";
        if (!mkdtemp(path))
            std::abort();
        defs.dir = path;
        dataCenter &data = dataCenter::instance();
        data.set_local_defs(&defs);
        data.set_os_interface(&os);
        server.set_lan_context(&lan_context);
        folder() = path;
        // The profile files the handlers wrote go with the folder.
        std::atexit([] {
            const std::string cmd = "rm -rf '" + folder() + "'";
            (void)!system(cmd.c_str());
        });
    }
};

harness &h()
{
    static harness one;
    return one;
}

bool lan_command(uint32_t cmd)
{
    return cmd >= 16 && cmd <= 21;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    harness &fx = h();
    dataCenter &dc = dataCenter::instance();
    dc.set_status(CS_INIT);
    dc.set_status(STATES[data[0] % (sizeof STATES / sizeof STATES[0])]);

    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
    FJson request;
    FJsonReader reader;
    if (reader.parse(text, request) && request.type() == JT_OBJECT) {
        if (data[1] < 0xF0)
            request["cmd"] = COMMANDS[data[1] % (sizeof COMMANDS / sizeof COMMANDS[0])];
        uint32_t cmd = 0;
        try {
            cmd = request.get("cmd").asUInt();
        } catch (const char *) {
        }
        if (lan_command(cmd) && !fx.lan_allowed)
            return 0;
        text = request.toString();
    }
    std::string reply;
    if (data[0] & 1) {
        tubePeer outsider;
        outsider.uid = 65534;
        uiRequest decoded = ui_decode_request(text);
        const bool may = decoded.parsed && !decoded.type_error && (decoded.cmd == 1 || decoded.cmd == 10);
        if (!fx.server._process_request(decoded, outsider, reply))
            std::abort(); // an outsider always learns where it stands
        FJson back;
        FJsonReader again;
        if (!again.parse(reply, back) || back.type() != JT_OBJECT)
            std::abort();
        const FJson &result = back.get("result");
        const bool numeric = result.type() == JT_INT || result.type() == JT_UINT;
        if (!may && !(numeric && result.asInt() == 32))
            std::abort();
        return 0;
    }
    if (fx.server._process_message(text, reply)) {
        FJson back;
        FJsonReader again;
        if (!again.parse(reply, back) || back.type() != JT_OBJECT)
            std::abort();
    }
    return 0;
}
