#pragma once
// What device registration reads and writes of the rest of the daemon, handed
// to it in one object: the daemon implements it over its central state
// (controlRegisterContext), a test passes a plain one. The defaults
// describe a daemon with no paths, no OS interface, no ids and no account,
// whose state changes go nowhere.

#include <atomic>
#include <cstdint>
#include <string>

class localtionDefsBase;
class osInterfaceBase;
struct authResult;

class registerContext {
public:
    virtual ~registerContext() = default;

    // The daemon's paths and its OS interface (null: none).
    virtual localtionDefsBase *paths() { return nullptr; }
    virtual osInterfaceBase *os() { return nullptr; }
    // The partner and application ids the request carries.
    virtual std::string partner_id() { return ""; }
    virtual std::string app_id() { return ""; }
    // Whether the device already has a current account.
    virtual bool has_account() { return false; }
    // The flag that aborts the name resolution (null: never).
    virtual const std::atomic<bool> *cancel_flag() { return nullptr; }
    // The connection state (registering, waiting for registration).
    virtual void set_status(uint32_t state) { (void)state; }
    // The account the service handed out becomes the current one, saved in
    // the profile with automatic log-on and its algorithm level; the state
    // then moves to disconnected (reason 1). `login` is the lower-cased name.
    virtual void store_account(const std::string &login, const authResult &result)
    {
        (void)login;
        (void)result;
    }
    // The registration result event (6) for the application.
    virtual void post_register_result(int32_t code) { (void)code; }
};
