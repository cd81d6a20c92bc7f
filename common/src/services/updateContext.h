#pragma once
// What the updater reads and writes of the rest of the daemon, handed to it in
// one object: the daemon implements it over its central state and the control
// center (controlUpdateContext), a test passes a plain one. The
// defaults describe a daemon with no paths, no OS interface and no account.

#include <string>

#include "updateEvent.h"

class localtionDefsBase;
class osInterfaceBase;

class updateContext {
public:
    virtual ~updateContext() = default;

    // The daemon's paths and its OS interface (null: none).
    virtual localtionDefsBase *paths() { return nullptr; }
    virtual osInterfaceBase *os() { return nullptr; }
    // The partner and application ids the check request carries.
    virtual void ids(std::string &partner_id, std::string &app_id)
    {
        partner_id.clear();
        app_id.clear();
    }
    // The application's request for a check now, and its clearing.
    virtual bool check_now() { return false; }
    virtual void clear_check_now() {}
    // The current account's device id ("" without an account).
    virtual std::string account_devid() { return ""; }
    // The new-version text and its web address, each replaced on its own in
    // the update record (the ignored version stays).
    virtual void set_new_version(const std::string &version) { (void)version; }
    virtual void set_weburl(const std::string &weburl) { (void)weburl; }
    // The update event (4) for the application (the default: none).
    virtual void post_update_event(const std::string &version, const std::string &changelog,
                                   const std::string &weburl, updateOutcome outcome)
    {
        (void)version;
        (void)changelog;
        (void)weburl;
        (void)outcome;
    }
};
