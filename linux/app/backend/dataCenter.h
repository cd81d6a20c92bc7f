#pragma once
// The application's state: what the back-end worker learns from the daemon's
// replies and events, and what the window's script bridge reads and takes.
// A class of the application, not the daemon's central state: everything
// here lives in namespace app, so the two never meet at link level.
//
// Threads: the worker writes, the window's main thread reads. Each change
// flag has its own lock; the network list, the device list, the constant
// table and the speed history have one each; every text and the user list
// share one lock (a copy never sees a text half replaced); the numbers and
// yes/no values are atomics.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FJson.h"
#include "singleton.h"

namespace app {

enum deviceKind : uint32_t {
    DK_DEVICE = 1,
    DK_SMARTNODE = 50,
    DK_GATEWAY = 100,
};

struct networkRecord {
    std::string id;
    std::string name;
    std::string owner;
};

struct deviceRecord {
    uint32_t kind = 0; // deviceKind
    std::string name;
    std::string vip;
    uint32_t feature = 0;
    std::string owner;
    std::string domain;
    std::string ad_domain;
    uint32_t device_class = 0;
    std::string version;
    bool direct_link = false;
    std::string id;
};

// Rate samples for the page's graph: a ring of SLOTS slots, head == tail
// when empty, so it holds at most SLOTS - 1 samples; the status poll's samples
// enter every SAMPLE_EVERY-th call.
class speedHistory {
public:
    static constexpr uint32_t SLOTS = 100;
    static constexpr uint32_t SAMPLE_EVERY = 3;

    // Unforced: counts the call and keeps only every third sample.
    void add(uint32_t rx, uint32_t tx, uint32_t delay, bool forced);
    // Replaces the ring with the reply's "rx", "tx", "delay" arrays (all three
    // arrays of one non-zero length), else leaves it empty.
    void load(const FJson &reply);
    // "rx", "tx", "delay" oldest first (null when empty) and their maxima
    // "rx_max", "tx_max", "delay_max".
    void toJson(FJson &out);
    void clear();
    // Samples held (for tests and the probe).
    uint32_t count();

private:
    struct sample {
        uint32_t rx, tx, delay;
    };
    void _add_locked(uint32_t rx, uint32_t tx, uint32_t delay);

    std::mutex lock_;
    sample slots_[SLOTS] = {}; // slots_, head_, tail_, calls_: lock_ (calls_ also
    uint32_t head_ = 0;        // without it: only the worker adds unforced)
    uint32_t tail_ = 0;
    std::atomic<uint32_t> calls_{0};
};

// The texts the worker replaces and the window copies, all under one lock.
struct dataTexts {
    std::string account;
    std::string domain;
    std::string vip;          // own virtual address
    std::string netid;        // current network id
    std::string switch_asked; // the network this application last asked to switch to
    std::string snid;         // current supernode id: one id or "a,b,..."
    std::string selected_sn;  // selected supernodes that the device list holds
    std::string rx;           // "<rate>/s (<total>)"
    std::string tx;
    uint32_t rx_rate = 0; // the rates in those texts, bytes a second
    uint32_t tx_rate = 0;
    std::string ticket;
    std::string update_version;
    std::string update_weburl;
    std::string ignored_version;
    std::vector<std::string> users;
};

// An atomic number or flag with a getter and a setter of the same name.
#define APP_DC_VALUE(type, name, setter)                                                                     \
public:                                                                                                      \
    type name() const                                                                                        \
    {                                                                                                        \
        return name##_.load();                                                                               \
    }                                                                                                        \
    void setter(type value)                                                                                  \
    {                                                                                                        \
        name##_.store(value);                                                                                \
    }                                                                                                        \
                                                                                                             \
private:                                                                                                     \
    std::atomic<type> name##_ {}

class dataCenter : public singleton<dataCenter> {
    friend class singleton<dataCenter>;

public:
    virtual ~dataCenter();

    // Change flags: a zero value does nothing; a set flag is never
    // overwritten. take* returns the flag and clears it.
    void setStatusChanged(uint8_t value);
    void setNetworkChanged(uint8_t value);
    void setDeviceChanged(uint8_t value);
    void setCmdResultReady(uint8_t value);
    uint8_t takeStatusChanged();
    uint8_t takeNetworkChanged();
    uint8_t takeDeviceChanged();
    uint8_t takeCmdResultReady();

    // Named constants for the page ("URL_HOME", "URL_SIGN_UP",
    // "URL_FORGOT_PASS", "URL_CONTROL_PANEL"); "" for an absent key.
    void setConstant(const std::string &key, const std::string &value);
    std::string getConstant(const std::string &key);
    // Stores the ticket and rebuilds "URL_CONTROL_PANEL".
    void setTicket(const std::string &ticket);

    // Traffic from a status poll: formats the rx and tx texts, keeps the
    // latency and feeds the speed history. The rates are measured from the
    // totals between two polls (`now_us`, monotonic), so they agree with the
    // totals beside them; the daemon's own rates (averaged over its slower
    // sampling) stand in for the first poll and after a counter reset.
    void setTraffic(uint64_t rx_bytes, uint32_t rx_rate, uint64_t tx_bytes, uint32_t tx_rate,
                    uint64_t dlt_rx_bytes, uint32_t dlt_rx_rate, uint64_t dlt_tx_bytes, uint32_t dlt_tx_rate,
                    uint32_t latency);
    void setTrafficAt(int64_t now_us, uint64_t rx_bytes, uint32_t rx_rate, uint64_t tx_bytes,
                      uint32_t tx_rate, uint64_t dlt_rx_bytes, uint32_t dlt_rx_rate, uint64_t dlt_tx_bytes,
                      uint32_t dlt_tx_rate, uint32_t latency);
    // "1.5 KB", "1023 B", "16384 PB" (32-bit float, B to PB).
    static std::string formatBytes(uint64_t count);
    std::string getSpeedHistoryJson();
    speedHistory &history() { return history_; }

    // Lists: copies out, whole replacement in.
    std::vector<networkRecord> networks();
    void setNetworks(std::vector<networkRecord> list);
    std::vector<deviceRecord> devices();
    void setDevices(std::vector<deviceRecord> list);
    // One device event applied to the list by id: entered or replaced when
    // online, taken out when not. False when the list is as it was.
    bool applyDevice(const deviceRecord &device, bool online);
    // The name of the current network; "" when the list has none.
    std::string getNetworkName();
    // A smartnode or gateway with exactly this id is in the device list.
    bool isSupernodeOnline(const std::string &id);

    // Texts and the user list.
    dataTexts texts();
    std::string text(std::string dataTexts::*field);
    void setText(std::string dataTexts::*field, const std::string &value);
    std::vector<std::string> users();
    void setUsers(std::vector<std::string> list);
    // Removes the first entry equal to acc; false when none matched.
    bool removeUser(const std::string &acc);

    // The event history store, read by the window's history query; the
    // application never fills it (9-byte records: time, event code).
    struct eventRecord {
        uint64_t seconds;
        uint8_t event;
    };
    std::vector<eventRecord> eventHistory() { return {}; }

    // 1 English, 2 simplified Chinese, 3 traditional Chinese, from a
    // language tag such as "zh_CN.UTF-8" or "zh-Hant-TW"; 0 for a language
    // the application has no texts in.
    static uint32_t languageOf(const std::string &tag);
    // The first of the desktop's languages (most preferred first) that the
    // application has; English when none.
    static uint32_t languageOfList(const std::vector<std::string> &tags);

    APP_DC_VALUE(uint32_t, status, setStatus); // daemon connection state
    APP_DC_VALUE(uint32_t, language, setLanguage);
    APP_DC_VALUE(bool, connected, setConnected);     // the worker holds the daemon
    APP_DC_VALUE(bool, notOperator, setNotOperator); // the daemon refused this user
    // Refused, yet the daemon answers this user's status: `status`,
    // `disconnectReason`, `noAnswerMs` and the traffic are the machine's.
    APP_DC_VALUE(bool, watching, setWatching);

public:
    // The group the daemon named when it refused this user ("" when none).
    std::string operatorGroup() const
    {
        std::lock_guard<std::mutex> g(operator_group_lock_);
        return operator_group_;
    }
    void setOperatorGroup(const std::string &group)
    {
        std::lock_guard<std::mutex> g(operator_group_lock_);
        operator_group_ = group;
    }

private:
    mutable std::mutex operator_group_lock_;
    std::string operator_group_;
    APP_DC_VALUE(uint32_t, timestamp, setTimestamp); // log-on time
    APP_DC_VALUE(bool, autologin, setAutologin);
    APP_DC_VALUE(bool, tray, setTray); // tray agent installed
    APP_DC_VALUE(uint32_t, disconnectReason, setDisconnectReason);
    APP_DC_VALUE(uint32_t, waitCmd, setWaitCmd);       // 7 switch, 11 update check
    APP_DC_VALUE(uint32_t, waitResult, setWaitResult); // 11: an updateOutcome
    // 7 done, yet the network current afterwards is not the one asked for.
    APP_DC_VALUE(bool, switchElsewhere, setSwitchElsewhere);
    APP_DC_VALUE(uint32_t, latency, setLatency);
    // How long the gateway has not answered (ms; 0 while it answers).
    APP_DC_VALUE(uint32_t, noAnswerMs, setNoAnswerMs);
    APP_DC_VALUE(bool, updatePending, setUpdatePending);
    APP_DC_VALUE(bool, updateIgnored, setUpdateIgnored);
    APP_DC_VALUE(bool, updateArmed, setUpdateArmed);
    APP_DC_VALUE(uint32_t, featureBits, setFeatureBits); // "vip_feature"
    APP_DC_VALUE(bool, dlt, setDlt);
    APP_DC_VALUE(bool, st, setSt);
    APP_DC_VALUE(bool, snmode, setSnmode);
    APP_DC_VALUE(uint32_t, algoLevel, setAlgoLevel);

private:
    dataCenter();

    std::mutex status_changed_lock_, network_changed_lock_, device_changed_lock_, cmd_result_lock_;
    uint8_t status_changed_ = 0;   // status_changed_lock_
    uint8_t network_changed_ = 0;  // network_changed_lock_
    uint8_t device_changed_ = 0;   // device_changed_lock_
    uint8_t cmd_result_ready_ = 0; // cmd_result_lock_

    std::mutex network_list_lock_;
    std::vector<networkRecord> networks_; // network_list_lock_
    std::mutex device_list_lock_;
    std::vector<deviceRecord> devices_; // device_list_lock_
    std::mutex constant_lock_;
    std::map<std::string, std::string> constants_; // constant_lock_
    std::mutex text_lock_;
    dataTexts texts_; // text_lock_
    struct trafficPoint {
        int64_t at_us = 0;
        uint64_t rx = 0, tx = 0;
    } last_traffic_; // text_lock_

    speedHistory history_;
};

#undef APP_DC_VALUE

} // namespace app
