/*
 * Runs one registration against the authorization service and hands the account to the
 * registerContext. start_register() calls run_register() directly or on worker_; that sets the
 * status, lets _DodeviceAutoRegister() do the network exchange, stores a success and posts the
 * result code. The request is built and the reply parsed by static helpers that use no object
 * state. stop() interrupts from another thread through the client socket and stopping_, each
 * thread-related member having its own lock.
 */
#include "services/deviceAutoRegister.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>

#include "asciiCase.h"
#include "daregmessage.pb.h"
#include "foundation/logger.h"
#include "foundation/md5.h"
#include "foundation/randomBytes.h"
#include "foundation/rc4.h"
#include "foundation/sha1.h"
#include "os/dnsHelper.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "services/stateRecords.h"

namespace {

// Interval in milliseconds and number of slices, 5 s in all.
constexpr waitTimeout RESOLVE_WAIT{100, 50};

// The service reverses the four bytes of its u32 fields.
uint32_t reversed(uint32_t v)
{
    // The swap is its own inverse, so it serves requests and replies alike: 5 becomes 0x05000000
    // and turns back into 5.
    return __builtin_bswap32(v);
}

} // namespace

deviceAutoRegister::~deviceAutoRegister()
{
    stop();
}

// The order matters: the flag and the closed socket make the run end early, and only then is its
// thread joined. Must not be called from the worker itself, which would have to join itself.
void deviceAutoRegister::stop()
{
    {
        // Changed under the lock that _pause() waits with; otherwise the wake-up could fall
        // between its check and its sleep and be lost.
        std::lock_guard<std::mutex> g(pause_lock_);
        stopping_ = true;
    }
    pause_wake_.notify_all();
    client_.close();
    {
        // run_register() does not take this lock, so holding it during the join can not block the
        // worker; a start_register() that wants a thread waits here until the old one is gone.
        std::lock_guard<std::mutex> g(worker_lock_);
        if (worker_.joinable())
            worker_.join();
    }
    // Reset only after the join, so that the ending run still sees the flag and a later run can
    // pause again.
    std::lock_guard<std::mutex> g(pause_lock_);
    stopping_ = false;
}

bool deviceAutoRegister::_pause(uint32_t ms)
{
    std::unique_lock<std::mutex> g(pause_lock_);
    // wait_for returns the predicate's value, true once stopped, hence the negation. A flag
    // already set ends the pause at once, and a spurious wake-up does not.
    return !pause_wake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

bool deviceAutoRegister::can_register(osInterfaceBase *os)
{
    registerContext &data = context();
    // The null check comes first because the later terms call through os.
    return os && !data.partner_id().empty() && !data.app_id().empty() && !os->get_machine_id().empty() &&
           os->get_device_class() != 0;
}

int deviceAutoRegister::start_register(bool sync)
{
    if (context().has_account())
        return RR_HAS_ACCOUNT;
    if (sync)
        return run_register();
    // Taken for the asynchronous path only; a synchronous run stays on the caller's thread. If the
    // earlier run is still going, the join below makes this call wait for its end.
    std::lock_guard<std::mutex> g(worker_lock_);
    // A finished earlier run is collected here; its owner joins every thread.
    if (worker_.joinable())
        worker_.join();
    try {
        worker_ = std::thread([this] { run_register(); });
    } catch (const std::system_error &) {
        return RR_THREAD_FAILED;
    }
    return RR_STARTED;
}

// On failure the status goes back to waiting, so registration can be tried again. On success the
// account is stored before the result is posted, so whoever handles the result finds the account
// in place.
int deviceAutoRegister::run_register()
{
    registerContext &data = context();
    data.set_status(CS_REGISTERING);
    authResult result;
    int code = _DodeviceAutoRegister(result);
    if (code != RR_OK)
        data.set_status(CS_WAIT_REGISTER);
    else
        _store(result);
    data.post_register_result(code);
    return code;
}

void deviceAutoRegister::_store(const authResult &result)
{
    // The context gets the lower-case account name as its own argument, while result.account keeps
    // the spelling the service sent.
    context().store_account(lower_ascii(result.account), result);
}

int deviceAutoRegister::_DodeviceAutoRegister(authResult &out)
{
    registerContext &data = context();
    osInterfaceBase *os = data.os();
    localtionDefsBase *defs = data.paths();

    OLOG(LL_I, LM_AUTH, "trying to convert domain ...");
    std::string usable, local;
    if (os)
        os->collect_usable_dns(usable, local);
    ipAddress address{};
    // Without a path source the host is empty and goes to host2ip like any other name. The family
    // check after it also refuses a result that is neither IPv4 nor IPv6.
    const std::string host = defs ? defs->get_as_host() : std::string();
    if (!host2ip(host, usable, address, 0, RESOLVE_WAIT, data.cancel_flag()) ||
        (address.family != IP_FAMILY_V4 && address.family != IP_FAMILY_V6)) {
        OLOG(LL_W, LM_AUTH, "can not parse device authorization service ip from dns %s", usable.c_str());
        // Spaces out repeated attempts while the name does not resolve. stop() cuts the pause
        // short, and the result is the same either way.
        _pause(RESOLVE_FAIL_PAUSE_MS);
        return RR_UNREACHABLE;
    }

    const std::string address_text = ip_to_string(address);
    OLOG(LL_I, LM_AUTH, "connect remote device authorization service %s", address_text.c_str());
    // A failed connect has already closed its socket, so this path may return directly.
    if (!client_.connect(address, htons(DAREG_PORT), CONNECT_WAIT)) {
        OLOG(LL_E, LM_AUTH, "can not connect remote device authorization service %s", address_text.c_str());
        return RR_UNREACHABLE;
    }

    int code = RR_OK;
    // A loop that runs once: each break after the connection is up leads to the single close()
    // below.
    do {
        const std::string partner = data.partner_id();
        const std::string app = data.app_id();
        const std::string sn = os ? os->get_machine_id() : std::string();
        const uint32_t device_class = os ? os->get_device_class() : 0;
        uint8_t challenge[CHALLENGE_LEN];
        memset(challenge, 0x08, sizeof challenge);
        if (!random_bytes(challenge, sizeof challenge))
            memset(challenge, 0x08, sizeof challenge);
        const std::string request =
            build_auth_request(partner, app, SIGNATURE_UUID, sn, device_class, challenge);
        OLOG(LL_D, LM_AUTH,
             "send remote device authorization request: PartnerID=%s AppID=%s SN=%s deviceClass=%d.",
             partner.c_str(), app.c_str(), sn.c_str(), int(device_class));

        // Checked before the cast to 16 bits, in which a request of 65536 bytes would become
        // length 0.
        int sent = request.size() > DAREG_MAX_SEND
                       ? DAREG_IO_RECV_FAIL
                       : client_.send_message(DAREG_CMD_REQUEST, uint16_t(request.size()), 0,
                                              reinterpret_cast<const uint8_t *>(request.data()), SEND_WAIT);
        if (sent != DAREG_IO_OK) {
            OLOG(LL_E, LM_AUTH, "send remote device authorization request fail with code %d", sent);
            code = RR_UNREACHABLE;
            break;
        }

        OLOG(LL_D, LM_AUTH, "try to read remote device authorization response message.");
        // Preset to the reply command, which makes read_message() refuse any other; a preset of 0
        // would accept all. Timeouts, a wrong version and a CRC mismatch all end as RR_BAD_REPLY.
        uint16_t command = DAREG_CMD_REPLY, status = 0;
        std::vector<uint8_t> reply;
        int got = client_.read_message(command, status, reply, RECEIVE_WAIT);
        if (got != DAREG_IO_OK) {
            OLOG(LL_E, LM_AUTH, "read remote device authorization response message error: %d.", got);
            code = RR_BAD_REPLY;
            break;
        }
        if (status != DAREG_STATUS_OK) {
            OLOG(LL_E, LM_AUTH, "remote device authorization response return error: %d", status);
            code = status == DAREG_STATUS_101   ? RR_REFUSED
                   : status == DAREG_STATUS_102 ? RR_STATUS_102
                                                : RR_STATUS_OTHER;
            break;
        }
        uint32_t auth_mode = 0;
        authResult r;
        if (!parse_auth_response(reply.data(), uint32_t(reply.size()), auth_mode, r.device_id, r.account,
                                 r.password, r.algo_level)) {
            OLOG(LL_E, LM_AUTH, "can not parse remote device authorization response message");
            code = RR_REFUSED;
            break;
        }
        // A reply can parse and still lack fields, which then read as empty strings; an account is
        // accepted only with its password and device id.
        if (r.account.empty() || r.password.empty() || r.device_id.empty()) {
            OLOG(LL_E, LM_AUTH, "error remote device authorization response message");
            code = RR_REFUSED;
            break;
        }
        OLOG(LL_D, LM_AUTH, "device authorization succ authMode=%d acc=%s did=%s algo_level=%u",
             int(auth_mode), r.account.c_str(), r.device_id.c_str(), r.algo_level);
        // Assigned only here, so after a failure the caller's result is as it was.
        out = r;
    } while (false);
    client_.close();
    return code;
}

// `challenge` must point to CHALLENGE_LEN readable bytes. RC4 works in place, so it runs on a
// copy: the request carries the same challenge in plain form next to the signature.
void deviceAutoRegister::sign_challenge(const std::string &key_text, const uint8_t *challenge,
                                        uint8_t out[20])
{
    uint8_t key[md5::DIGEST_LENGTH];
    md5_digest(key_text.data(), uint32_t(key_text.size()), key);
    uint8_t copy[CHALLENGE_LEN];
    memcpy(copy, challenge, sizeof copy);
    rc4_apply(key, sizeof key, copy, sizeof copy);
    sha1_digest(copy, sizeof copy, out);
}

std::string deviceAutoRegister::build_auth_request(const std::string &partner_id, const std::string &app_id,
                                                   const std::string &key_text, const std::string &machine_id,
                                                   uint32_t device_class, const uint8_t *challenge)
{
    tarv::dautoreg::DARegMessage message;
    message.set_op(tarv::dautoreg::DAREG_OP_AUTH);
    tarv::dautoreg::AuthMessage *auth = message.mutable_authmessage();
    auth->set_partnerid(partner_id);
    auth->set_appid(app_id);
    auth->set_sn(machine_id);
    // Device class 1 goes out as 0x01000000.
    auth->set_deviceclass(reversed(device_class));
    uint8_t signature[20];
    sign_challenge(key_text, challenge, signature);
    auth->set_random(challenge, CHALLENGE_LEN);
    auth->set_signature(signature, sizeof signature);
    return message.SerializeAsString();
}

bool deviceAutoRegister::parse_auth_response(const uint8_t *data, uint32_t length, uint32_t &auth_mode,
                                             std::string &device_id, std::string &account,
                                             std::string &password, uint32_t &algo_level)
{
    tarv::dautoreg::DARegMessage message;
    // The protobuf parser takes an int length, hence the limit. The partial parse accepts missing
    // required fields, which IsInitialized() then checks. On false none of the outputs has been
    // written.
    if (length > INT32_MAX || !message.ParsePartialFromArray(data, int(length)) || !message.IsInitialized() ||
        message.op() != tarv::dautoreg::DAREG_OP_AUTH)
        return false;
    // If the reply holds no such part, protobuf returns its default instance, and the empty
    // strings are refused by the caller.
    const tarv::dautoreg::AuthRetMessage &ret = message.authretmessage();
    auth_mode = reversed(ret.authmode());
    algo_level = reversed(ret.algo_level());
    device_id = ret.deviceid();
    account = ret.account();
    password = ret.password();
    return true;
}
