// The handshake steps and the device log-on over a real AS connection, for
// the AS handshake scenario:
//   e2e_asHandshake ADDRESS PORT ACCOUNT PASSWORD [--hash] [--i1 FILE]
//                   [--redirects N] [--servers]
// Prints one line per stage:
//   connect OK|FAIL
//   step1 RESULT EFFECT            (and "redirect ADDRESS PORT" for 19)
//   step2 RESULT
//   device RESULT PARSE devid=... gw_port=... nation=... sgeo_update=...
//   servers COUNT STAMP            (with --servers, when the reply asked for it)
// The redirect is followed to an address, as the log-on does.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "control/asCommands.h"
#include "control/asDeviceLogon.h"
#include "control/asGeoList.h"
#include "control/asHandshake.h"
#include "os/communication.h"
#include "os/localtionDefsBase.h"

namespace {

constexpr waitTimeout SEND_WAIT{100, 30};
constexpr waitTimeout AUTH_READ_WAIT{100, 100};
constexpr waitTimeout LIST_READ_WAIT{100, 30};

// code tells whether the exchange itself worked: 0 once a message was read, otherwise the local
// failure. result is the server's own verdict from that message, so code 0 with a nonzero result
// is a refusal that did arrive.
struct reply {
    int code = 0;
    uint16_t command = 0;
    uint16_t result = 0;
    std::vector<uint8_t> data;
};

// Sends one message and blocks for one answer. Failures come back in code rather than ending the
// program, so main can print them under the stage they belong to.
reply exchange(communicationServer &as, uint16_t command, const std::string &body, waitTimeout read_wait)
{
    reply r;
    if (as.send_message(command, static_cast<uint32_t>(body.size()), 0,
                        body.empty() ? nullptr : reinterpret_cast<const uint8_t *>(body.data()),
                        SEND_WAIT) != commResult::ok) {
        r.code = LR_NOT_SENT;
        return r;
    }
    // read_message takes cmd by reference; what it leaves there goes into the reply, so the accept
    // functions can judge the command as well as the body.
    uint16_t cmd = command;
    uint32_t len = 0;
    asPacketData data;
    r.code = code_of(as.read_message(cmd, len, r.result, data, read_wait));
    r.command = cmd;
    // Only the first len bytes belong to the message. After a failed read data stays empty.
    if (r.code == 0 && len != 0)
        r.data.assign(data.bytes.begin(), data.bytes.begin() + len);
    return r;
}

// Takes at most the first 63 characters of the first line. A missing or empty file gives an empty
// id, and the log-on is still tried with it.
std::string machine_id()
{
    FILE *f = std::fopen("/etc/machine-id", "r");
    char buf[64] = {};
    if (f) {
        if (!std::fgets(buf, sizeof buf, f))
            buf[0] = 0;
        std::fclose(f);
    }
    std::string id(buf);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: e2e_asHandshake ADDRESS PORT ACCOUNT PASSWORD [--hash] [--i1 FILE] "
                             "[--redirects N] [--servers]\n");
        return 2;
    }
    ipAddress address = ip_address_from_text(argv[1]);
    // Ports stay in network order from here on, like target.port, and are turned back only for
    // printing. On a little-endian host 8100 (0x1FA4) is held as 0xA41F.
    uint16_t port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    asAuthInput input;
    input.account = argv[3];
    input.password = argv[4];
    input.partner_id = BUILTIN_PARTNER_ID;
    input.app_id = BUILTIN_APP_ID;
    std::string i1_file;
    int redirects = 1;
    bool servers = false;
    // A value option that comes last without its value is ignored, as is an unknown option.
    for (int i = 5; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--hash")
            input.password_is_hash = true;
        else if (a == "--i1" && i + 1 < argc)
            i1_file = argv[++i];
        else if (a == "--redirects" && i + 1 < argc)
            redirects = std::atoi(argv[++i]);
        else if (a == "--servers")
            servers = true;
    }

    auto as = std::make_unique<communicationServer>();
    // Declared outside the loop because step 2 and the session keys need the same object that
    // accepted the first reply.
    std::unique_ptr<asHandshake> hs;
    for (;;) {
        bool unreachable = false;
        if (!as->connect(address, port, {100, 50}, &unreachable)) {
            std::printf("connect FAIL\n");
            // Only a failed connect exits with 1 and bad usage with 2. Later failures exit with 0,
            // since their outcome is in the printed line.
            return 1;
        }
        std::printf("connect OK\n");
        hs = std::make_unique<asHandshake>();
        std::string i1;
        // A copy for each round, so that after a redirect the handshake starts again from the
        // command line's values.
        asAuthInput step_input = input;
        int r = hs->build_i1(step_input, i1);
        if (r != 0) {
            std::printf("step1 %d 0\n", r);
            return 0;
        }
        // Written before sending, so the file exists even if the exchange fails. A redirected
        // round overwrites it with its own message.
        if (!i1_file.empty()) {
            if (FILE *f = std::fopen(i1_file.c_str(), "wb")) {
                std::fwrite(i1.data(), 1, i1.size(), f);
                std::fclose(f);
            }
        }
        reply r1 = exchange(*as, CNC_AUTH1, i1, AUTH_READ_WAIT);
        if (r1.code != 0) {
            std::printf("step1 %d 0\n", r1.code);
            return 0;
        }
        asCandidate target;
        asCodeEffect effect = AS_EFFECT_NONE;
        r = hs->accept_r1(r1.command, r1.result, r1.data.data(), r1.data.size(), target, &effect);
        std::printf("step1 %d %d\n", r, effect);
        // Tested before the general failure check below, because a redirect is a nonzero result
        // too.
        if (r == LR_REDIRECT) {
            std::printf("redirect %s %u\n",
                        target.is_name ? target.host.c_str() : ip_to_string(target.address).c_str(),
                        ntohs(target.port));
            as->close();
            // With the default of 1, the first redirect is followed and leaves 0; a second one is
            // printed and ends the run. A named target ends it without using up the count.
            if (target.is_name || redirects-- <= 0)
                return 0;
            address = target.address;
            port = target.port;
            as = std::make_unique<communicationServer>();
            continue;
        }
        if (r != 0)
            return 0;
        break;
    }

    std::string i2;
    hs->build_i2(i2);
    reply r2 = exchange(*as, CNC_AUTH2, i2, AUTH_READ_WAIT);
    if (r2.code != 0) {
        std::printf("step2 %d\n", r2.code);
        return 0;
    }
    int r = hs->accept_r2(r2.command, r2.result, r2.data.data(), r2.data.size());
    std::printf("step2 %d\n", r);
    if (r != 0)
        return 0;
    asSessionKeys keys;
    hs->session_keys(keys);
    // Set only after the second reply is accepted: both handshake exchanges run without these
    // keys, and the device log-on is the first message sent with them.
    as->set_decrypt_key(keys.recv_key, keys.recv_iv);
    as->set_encrypt_key(keys.send_key, keys.send_iv);

    deviceLogonRequest req;
    req.machine_id = machine_id();
    req.osver = "Linux";
    req.name = "test-host";
    req.x64 = true;
    req.device_class = 196673;
    req.version = "3.0.0.1839";
    std::string body = device_logon_text(device_logon_object(req));
    reply d = exchange(*as, CNC_DEVICE, body, AUTH_READ_WAIT);
    if (d.code != 0) {
        std::printf("device read %d\n", d.code);
        return 0;
    }
    deviceLogonReply dev;
    // Stays -1 when the server refuses the device; the line below then shows the defaults of dev.
    int parsed = -1;
    if (d.result == 0)
        parsed = parse_device_logon_reply(reinterpret_cast<const char *>(d.data.data()), d.data.size(),
                                          "as.test", dev);
    std::printf("device %d %d devid=%s gw_port=%u nation=%u sgeo_update=%d\n",
                d.result ? as_server_code_to_result(d.result) : 0, parsed, dev.devid.c_str(),
                ntohs(dev.gw_port), dev.nation, dev.sgeo_update ? 1 : 0);
    if (servers && parsed == 0 && dev.sgeo_update) {
        reply s = exchange(*as, CNC_SERVERS_INFO, "", LIST_READ_WAIT);
        if (s.code != 0) {
            std::printf("servers read %d\n", s.code);
            return 0;
        }
        // A refused request skips the parser, so the line reads "servers 0 0".
        uint32_t stamp = 0;
        std::vector<asgeoRecord> list;
        bool ok =
            s.code == 0 && s.result == 0 && as_parse_server_list(s.data.data(), s.data.size(), stamp, list);
        std::printf("servers %zu %u\n", ok ? list.size() : 0, stamp);
    }
    return 0;
}
