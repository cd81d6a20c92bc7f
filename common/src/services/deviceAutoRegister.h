#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "services/comRemoteDeviceAuthorization.h"
#include "services/registerContext.h"
#include "singleton.h"

class osInterfaceBase;

// Outcome of one registration, carried as "result" of event 6.
enum registerResult : int {
    RR_OK = 0,
    RR_BAD_REPLY = 6,    // the reply could not be read
    RR_UNREACHABLE = 26, // no address, no connection, or the request not sent
    RR_REFUSED = 27,     // unparsable or incomplete reply, or status 101
    RR_STATUS_102 = 28,
    RR_STATUS_OTHER = 29, // status 100 or any other non-zero status
};

// What start_register answers besides a registerResult.
enum : int {
    RR_THREAD_FAILED = 1,
    RR_STARTED = 23,
    RR_HAS_ACCOUNT = 24,
};

// The account the service handed out.
struct authResult {
    std::string account;
    std::string password;
    std::string device_id;
    uint32_t algo_level = 0;
};

// Obtains a log-on account from the device authorization service (TCP 8400 of
// the AS host) for a device that has none, and makes it the daemon's account.
class deviceAutoRegister : public singleton<deviceAutoRegister> {
    friend class singleton<deviceAutoRegister>;

public:
    static constexpr const char *SIGNATURE_UUID = "3C9E4B17-A2F6-4D58-8B0C-71E5D94A26F3";
    static constexpr uint32_t CHALLENGE_LEN = 32;
    static constexpr waitTimeout CONNECT_WAIT{100, 50};
    static constexpr waitTimeout SEND_WAIT{100, 30};
    static constexpr waitTimeout RECEIVE_WAIT{100, 50};
    static constexpr uint32_t RESOLVE_FAIL_PAUSE_MS = 5000;

    // 24 when an account is already set. Synchronous: the registerResult of
    // one run. Otherwise the run goes to a thread: 23 started, 1 it could not.
    int start_register(bool sync);
    // One registration with its state changes, store and event 6.
    int run_register();
    // Resolve, connect, send, receive, interpret.
    int _DodeviceAutoRegister(authResult &out);

    // True when the ids, the machine id and the device class are all set.
    bool can_register(osInterfaceBase *os);

    // What registration reads and writes of the rest of the daemon (none
    // given: the defaults of registerContext); set before the first run.
    void set_context(registerContext *context)
    {
        context_.store(context != nullptr ? context : &no_context_);
    }

    // The serialised request; `challenge` is the 32-byte random value.
    static std::string build_auth_request(const std::string &partner_id, const std::string &app_id,
                                          const std::string &key_text, const std::string &machine_id,
                                          uint32_t device_class, const uint8_t *challenge);
    static bool parse_auth_response(const uint8_t *data, uint32_t length, uint32_t &auth_mode,
                                    std::string &device_id, std::string &account, std::string &password,
                                    uint32_t &algo_level);
    // The 20-byte signature of a challenge: SHA-1 over its RC4 encipherment
    // under MD5 of the key text.
    static void sign_challenge(const std::string &key_text, const uint8_t *challenge, uint8_t out[20]);

    // Ends a run in progress (socket closed, pause cut short) and waits for
    // its thread; later runs still work.
    void stop();

private:
    deviceAutoRegister() = default;
    ~deviceAutoRegister();
    // Waits up to `ms` unless stop() is called; false when stopped.
    bool _pause(uint32_t ms);
    void _store(const authResult &result);
    registerContext &context() const { return *context_.load(); }

    comRemoteDeviceAuthorization client_;
    std::thread worker_; // guarded by worker_lock_
    std::mutex worker_lock_;
    std::mutex pause_lock_;
    std::condition_variable pause_wake_;
    bool stopping_ = false; // guarded by pause_lock_
    registerContext no_context_;
    std::atomic<registerContext *> context_{&no_context_}; // not owned
};
