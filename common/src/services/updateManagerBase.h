#pragma once
// The daemon's self-update client. A check worker asks the update service
// over HTTPS whether a newer build exists (first after 1000 s or on request,
// then every 8 hours), keeps the list of update hosts the service hands out,
// stores the new version and its web address and tells the application with
// update event 4. When the service asks for an automatic update, a handle
// worker waits a random delay, downloads the listed files into a private
// working directory, checks each against its MD5 digest and hands them to the
// upgrade hooks. The hooks of this class refuse every download (allowed size
// 0) and every upgrade, so nothing is ever installed.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "FJson.h"
#include "foundation/clock.h"
#include "foundation/events.h"
#include "foundation/ipAddress.h"
#include "os/communication.h"
#include "services/updateContext.h"

struct pevent;
class httpsession;
class localtionDefsBase;
class osInterfaceBase;

// One downloadable file of an update description.
struct updateFileEntry {
    std::string downloadurl;
    std::string filename;
    std::string hash;
    uint32_t filesize = 0;
};

// Fixed values of the update exchange.
constexpr uint32_t UPDATE_FIRST_CHECK_SECONDS = 1000;
constexpr uint32_t UPDATE_CHECK_PERIOD_SECONDS = 28800;
constexpr uint32_t UPDATE_SERVICE_PORT = 8447;
constexpr const char *UPDATE_SERVICE_PATH = "/v2/updatesrv/checkupdate";
constexpr const char *UPDATE_DEFAULT_DIR = "/tmp/.update";
constexpr uint32_t UPDATE_DEFAULT_DELAY = 5;      // seconds, outside the random window
constexpr int32_t UPDATE_MAX_UPDATE_TIME = 85999; // largest "updatetime" that is used
constexpr uint32_t UPDATE_RANDOM_FALLBACK = 0x08080808;
constexpr int UPDATE_DOWNLOAD_TRIES = 3;
// Domains kept from a reply or the domains file, and the longest name.
constexpr size_t UPDATE_MAX_DOMAINS = 32;
constexpr size_t UPDATE_MAX_DOMAIN_LENGTH = 253;
constexpr uint32_t UPDATE_PROBE_FAILED = 0xFFFFFFFFu;
// Waits of the name resolution and the ICMP probe (100 ms slices).
constexpr waitTimeout UPDATE_HOST_RESOLVE_WAIT{100, 100};
constexpr waitTimeout UPDATE_DOMAIN_RESOLVE_WAIT{100, 50};
constexpr waitTimeout UPDATE_PROBE_WAIT{100, 5};
// HTTP time-outs in seconds: the check POST and the file GET.
constexpr long UPDATE_POST_CONNECT_TIMEOUT = 5;
constexpr long UPDATE_POST_TOTAL_TIMEOUT = 10;
constexpr long UPDATE_GET_CONNECT_TIMEOUT = 10;
constexpr long UPDATE_GET_TOTAL_TIMEOUT = 300;

// Stages reported to on_update_stage.
enum updateStage : int {
    UPDATE_STAGE_DOWNLOAD_BEGIN = 1,
    UPDATE_STAGE_DOWNLOAD_END = 2,
    UPDATE_STAGE_UPGRADE_BEGIN = 3,
    UPDATE_STAGE_UPGRADE_END = 4,
};

class updateManagerBase {
public:
    updateManagerBase();
    virtual ~updateManagerBase();
    updateManagerBase(const updateManagerBase &) = delete;
    updateManagerBase &operator=(const updateManagerBase &) = delete;

    // ---- virtual operations, in slot order ----
    virtual void check_update();
    virtual void update_handle_worker();
    virtual void update_check_worker();
    virtual void setUpdateInfo(const FJson &description, const std::string &directory);
    virtual void doUpdate();
    virtual bool _download_files();
    virtual bool _update();
    virtual bool _download_file(const updateFileEntry &entry);
    virtual bool _doupgrade();
    virtual void _set_update_files(const FJson &list);
    virtual void _clear_update();
    virtual uint32_t get_allowed_size();
    virtual int _upgrade_type2();
    virtual int _upgrade_type1();
    virtual void on_update_stage(int stage, int value);

    // Starts both workers (true at once while they run); false (stop flag
    // set) when a thread cannot start.
    bool start();
    // Sets the stop flag and wakes both workers; does not wait.
    void stop();
    // Ends the check worker's wait at once: a check-now request was made
    // (the worker reads the request itself through the context).
    void check_now_wake();
    // Joins the check worker, then the handle worker.
    void wait_stop();
    bool running() const { return check_thread.running() || handle_thread.running(); }

    // The clock both workers time their waits on (the system clock unless a
    // test hands its own); set before start.
    void set_clock(daemonClock *clock) { clock_ = clock != nullptr ? clock : &system_clock(); }
    // What the updater reads and writes of the rest of the daemon (none
    // given: the defaults of updateContext); set before start.
    void set_context(updateContext *context) { context_ = context != nullptr ? context : &no_context_; }

    // ---- the steps of a check, callable on their own ----
    // 1 when the service at `domain` answered.
    int _askforUpdate(const std::string &domain);
    void _save_domains(const std::string &text);
    // The domains file re-serialised, or "" when missing, empty or unreadable.
    std::string _load_domains();
    // The built-in update host followed by the usable names of the file.
    std::vector<std::string> _load_update_domains();
    // The check request body, members in the service's order.
    std::string _build_request();
    bool _valid_file(const std::string &hash, const std::string &path);
    static std::string _file_md5_hex(const std::string &path);

    // ---- pure rules (no state) ----
    // Seconds to wait before a download: 5 unless 1 <= update time <= 85999,
    // then the random number mod (t - t / 3).
    static uint32_t download_delay(int32_t update_time, uint32_t random);
    // Whether the first check is due at `now_ms` (started at `start_ms`).
    static bool first_check_due(uint64_t start_ms, uint64_t now_ms, bool check_now);
    // Whether a periodic check is due (last one at `last_ms`).
    static bool periodic_check_due(uint64_t last_ms, uint64_t now_ms, bool check_now);
    // A file name from the service: a plain name inside the working directory.
    static bool valid_file_name(const std::string &name);
    // A host name (or IPv4 text) fit for the update URL and the domains file.
    static bool valid_domain(const std::string &name);
    // {"domains":[...]} holding only the usable names of `value` (never
    // more than UPDATE_MAX_DOMAINS; an empty array when `value` is no array).
    static FJson domains_object(const FJson &value);
    // The working directory for a directory handed to setUpdateInfo.
    static std::string working_dir_for(const std::string &directory);

    // ---- what the handle worker holds (read by tests) ----
    const std::vector<updateFileEntry> &get_files() const { return files; }
    const std::string &get_working_dir() const { return work_dir; }
    uint32_t get_package_type() const { return package_type; }
    int32_t get_update_time() const { return update_time; }
    bool get_autoupdate() const { return autoupdate != 0; }
    const std::string &get_task_id() const { return task_id; }
    bool is_ready() const { return ready.load(); }
    bool is_stopping() const { return stop_flag.load(); }

protected:
    // ---- the rest of the daemon, one seam each (tests override them) ----
    virtual uint32_t _random32();      // from the path table's random device
    virtual std::string _usable_dns(); // the machine's usable DNS servers
    virtual bool _resolve(const std::string &host, const std::string &dns, waitTimeout wait, ipAddress &out);
    virtual uint32_t _probe_rtt(const ipAddress &address); // ms, UPDATE_PROBE_FAILED when silent
    // The POST of the check; the response body, "" on failure.
    virtual std::string _httpsession_post_msg(const std::string &url, const std::string &body,
                                              const std::string &cert_file);
    virtual localtionDefsBase *_defs();
    virtual osInterfaceBase *_os();
    // Central-state values, from the context (see updateManagerData.cpp).
    virtual void _ids(std::string &partner_id, std::string &app_id);
    virtual bool _check_now();
    virtual void _clear_check_now();
    virtual std::string _account_devid();
    virtual void _set_new_version(const std::string &version);
    virtual void _set_weburl(const std::string &weburl);
    virtual void _post_update_event(const std::string &version, const std::string &changelog,
                                    const std::string &weburl, updateOutcome outcome);

    // Creates the working directory (mode 0700) when `create`, then checks
    // that it is a real directory of this process's user with mode 0700.
    bool _work_dir_ok(bool create);

    // ---- members, in order ----
    std::vector<updateFileEntry> files;
    std::atomic<bool> stop_flag{true};
    std::atomic<bool> ready{false};
    thread_wrapper handle_thread;
    thread_wrapper check_thread;
    pevent *wake_event = nullptr; // auto-reset: work (or the stop) for the handle worker
    pevent *stop_event = nullptr; // manual reset: set by stop, ends the workers' sleeps at once
    // Auto-reset, made with the object: a check-now request (or the stop)
    // ends the check worker's wait for its next check.
    pevent *check_event = nullptr;
    // The description below is written by the check worker only while the
    // handle worker waits (ready), and read by the handle worker after it
    // was woken: the ready flag hands it over.
    std::string work_dir;
    std::string task_id;
    uint8_t autoupdate = 0;
    uint32_t package_type = 0;
    int32_t update_time = 0;

    // The download in progress (one at a time): bytes written, bytes allowed.
    uint64_t bytes_written = 0;
    uint32_t allowed_size = 0;

    daemonClock *clock_ = &system_clock();
    updateContext no_context_;
    updateContext *context_ = &no_context_; // not owned
    uint64_t _now_ms() { return clock_->now(); }
    // Sleeps that a stop ends early.
    void _sleep_ms(uint32_t milliseconds);
    // The check worker's wait: until `deadline` on the clock, a check-now
    // request or the stop.
    void _wait_check(uint64_t deadline);

private:
    struct downloadTarget;
    static int32_t _write_file_cb(void *context, const char *data, size_t length, httpsession *session);
    static void *check_entry(void *self);
    static void *handle_entry(void *self);
};
