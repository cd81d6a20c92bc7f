/*
 * Keeps the device's software up to date with two threads. The check worker asks the update
 * domains over HTTPS, beginning with the one that has the shortest round trip, and setUpdateInfo
 * turns the reply into a job of package type, files and delay. For an automatic update doUpdate
 * then signals wake_event, and the handle worker waits out the delay, downloads the files,
 * compares their digests and upgrades. The job fields carry no lock: `ready` tells the check side
 * whether it may fill them. The order of calls is start, stop, wait_stop.
 */
#include "services/updateManagerBase.h"

#include <fcntl.h>
#include <ftw.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/httpSession.h"
#include "foundation/logger.h"
#include "foundation/md5.h"
#include "os/localtionDefsBase.h"
#include "os/osInterfaceBase.h"
#include "os/stateFile.h"
#include "pevents.h"

namespace {

// No domains file is larger than this.
constexpr size_t DOMAINS_FILE_LIMIT = size_t(1) << 20;

// Members of a service reply, read only when they have the expected type:
// anything else counts as missing, so no reply reaches a conversion that
// throws.
bool bool_member(const FJson &object, const char *key)
{
    const FJson &v = object.get(key);
    // A number such as 1 or the text "true" is not a boolean and reads as false.
    return v.type() == JT_BOOL && v.asBool();
}

// `out` keeps its old value when the result is false; setUpdateInfo relies on that to let one
// member override another.
bool string_member(const FJson &object, const char *key, std::string &out)
{
    const FJson &v = object.get(key);
    if (v.type() != JT_STRING)
        return false;
    out = v.asString();
    return true;
}

std::string string_or_empty(const FJson &object, const char *key)
{
    std::string s;
    string_member(object, key, s);
    return s;
}

// An integer read as unsigned 32 bits (the reader keeps every integer's
// low 32 bits as a signed value); `fallback` for any other type.
uint32_t uint_member(const FJson &object, const char *key, uint32_t fallback)
{
    const FJson &v = object.get(key);
    if (v.type() == JT_UINT)
        return v.asUInt();
    // The cast undoes the signed storage: 3000000000 is held as -1294967296 and comes back as
    // 3000000000.
    if (v.type() == JT_INT)
        return static_cast<uint32_t>(v.asInt());
    return fallback;
}

// A signed integer; an unsigned one above the signed range reads as the
// largest signed value (it is out of every window anyway).
int32_t int_member(const FJson &object, const char *key, int32_t fallback)
{
    const FJson &v = object.get(key);
    if (v.type() == JT_INT)
        return v.asInt();
    if (v.type() == JT_UINT)
        return v.asUInt() > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(v.asUInt());
    return fallback;
}

// FJson writes the literal, so a quote or backslash inside an id is escaped and cannot end the
// string early in the body that _build_request joins by hand.
std::string quoted(const std::string &text)
{
    std::string out;
    FJson(text)._write_value(out, false);
    return out;
}

// nftw gives its callback no context: the removal walk needs none.
int remove_entry(const char *path, const struct stat *, int type, struct FTW *where)
{
    if (where->level == 0)
        return 0; // the working directory itself stays
    // The walk runs with FTW_DEPTH, so a directory arrives as FTW_DP after its contents, when it
    // can be empty as AT_REMOVEDIR requires.
    int flags = (type == FTW_DP) ? AT_REMOVEDIR : 0;
    if (::unlinkat(AT_FDCWD, path, flags) != 0)
        OLOG(LL_W, LM_UPDATE, "can not remove %s: %d", path, errno);
    // A non-zero return would end the walk, so an entry that cannot be removed is logged and the
    // others are still visited.
    return 0;
}

bool starts_with_nocase(const std::string &text, const char *prefix)
{
    size_t n = std::strlen(prefix);
    return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

} // namespace

// The file of one download, opened on the first block.
struct updateManagerBase::downloadTarget {
    updateManagerBase *owner = nullptr;
    std::string path;
    int fd = -1;
    // Set only when this download made the file itself, so that cleaning up after a failure does
    // not delete a file that was there before.
    bool created = false;
};

// The event is auto-reset and exists before start: a check_now_wake that comes early stays
// signalled and ends the check worker's first wait.
updateManagerBase::updateManagerBase() : check_event(CreateEvent(false, false)) {}

updateManagerBase::~updateManagerBase()
{
    // The owner stops the workers first; a forgotten stop must not leave a
    // thread running on a destroyed object.
    if (running()) {
        stop();
        // The events may be destroyed only after both threads are joined, because the workers wait
        // on them.
        wait_stop();
    }
    if (wake_event)
        DestroyEvent(wake_event);
    if (stop_event)
        DestroyEvent(stop_event);
    if (check_event)
        DestroyEvent(check_event);
}

// ---------------------------------------------------------------- life cycle

bool updateManagerBase::start()
{
    if (running())
        return true;
    // Cleared before the threads exist, since both workers leave their loops once they see it set.
    stop_flag.store(false);
    if (!wake_event)
        wake_event = CreateEvent(false, false);
    // Manual-reset, so one SetEvent holds for the waits of both threads from then on. wake_event
    // is auto-reset instead, so that a signal is used up by the run it starts.
    if (!stop_event)
        stop_event = CreateEvent(true, false);
    // A stop_event still set from an earlier stop would make the new threads' timed waits return
    // at once.
    if (stop_event)
        ResetEvent(stop_event);
    OLOG(LL_D, LM_UPDATE, "create device updateManager check worker thread.");
    if (!check_thread.start(check_entry, this)) {
        stop_flag.store(true);
        OLOG(LL_E, LM_UPDATE, "create device updateManager check worker thread fail.");
        return false;
    }
    OLOG(LL_D, LM_UPDATE, "create device updateManager handle worker thread.");
    if (!handle_thread.start(handle_entry, this)) {
        stop_flag.store(true);
        OLOG(LL_E, LM_UPDATE, "create device updateManager handle worker thread fail.");
        return false;
    }
    OLOG(LL_D, LM_UPDATE, "updateManager modle started.");
    return true;
}

void updateManagerBase::stop()
{
    OLOG(LL_D, LM_UPDATE, "stopping updateManager interface.");
    // The flag goes first: a worker woken by one of the events tests it straight away and could
    // otherwise go back to waiting. This only requests the end; wait_stop does the joining.
    stop_flag.store(true);
    if (stop_event)
        SetEvent(stop_event);
    if (wake_event)
        SetEvent(wake_event);
    check_now_wake();
}

void updateManagerBase::check_now_wake()
{
    if (check_event)
        SetEvent(check_event);
}

// Returns at the deadline, on a stop or on a check request without saying which. The index is
// dropped because the check worker reads its flags and the clock again after the wait.
void updateManagerBase::_wait_check(uint64_t deadline)
{
    pevent *events[2];
    int count = 0;
    for (pevent *e : {stop_event, check_event})
        if (e)
            events[count++] = e;
    int index = -1;
    clock_->wait_any_until(events, count, deadline, index);
}

void updateManagerBase::_sleep_ms(uint32_t milliseconds)
{
    // Without the event the sleep cannot be cut short, and a stop is noticed only when it is over.
    if (!stop_event) {
        clock_->sleep_for(milliseconds);
        return;
    }
    int index = -1;
    clock_->wait_any_for(&stop_event, 1, milliseconds, index);
}

// Needs stop first: the handle worker waits for wake_event with no time limit, so a join without
// that signal could block for good.
void updateManagerBase::wait_stop()
{
    OLOG(LL_D, LM_UPDATE, "waiting updateManager check worker thread end.");
    check_thread.join();
    OLOG(LL_D, LM_UPDATE, "updateManager check worker thread end.");
    OLOG(LL_D, LM_UPDATE, "waiting updateManager handle worker thread end.");
    handle_thread.join();
    OLOG(LL_D, LM_UPDATE, "updateManager handle worker thread end.");
    OLOG(LL_D, LM_UPDATE, "updateManager stopped.");
}

void *updateManagerBase::check_entry(void *self)
{
    static_cast<updateManagerBase *>(self)->update_check_worker();
    return nullptr;
}

void *updateManagerBase::handle_entry(void *self)
{
    static_cast<updateManagerBase *>(self)->update_handle_worker();
    return nullptr;
}

// ---------------------------------------------------------------- pure rules

uint32_t updateManagerBase::download_delay(int32_t t, uint32_t random)
{
    if (t < 1 || t > UPDATE_MAX_UPDATE_TIME)
        return UPDATE_DEFAULT_DELAY;
    // The delay falls within the first two thirds of t, rounded up: t = 10 gives a window of 10 -
    // 3 = 7 and a delay of 0 to 6 seconds, while t = 1 gives a window of 1 and no delay.
    uint32_t window = static_cast<uint32_t>(t - t / 3); // at least 1 for t >= 1
    return random % window;
}

bool updateManagerBase::first_check_due(uint64_t start_ms, uint64_t now_ms, bool check_now)
{
    // The comparison is strict, which is why the check worker adds 1 ms to the deadline it sleeps
    // until.
    return check_now || now_ms - start_ms > uint64_t(UPDATE_FIRST_CHECK_SECONDS) * 1000;
}

bool updateManagerBase::periodic_check_due(uint64_t last_ms, uint64_t now_ms, bool check_now)
{
    return check_now || now_ms - last_ms > uint64_t(UPDATE_CHECK_PERIOD_SECONDS) * 1000;
}

bool updateManagerBase::valid_file_name(const std::string &name)
{
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return false;
    // A slash would lead out of the working directory or into a folder below it. A NUL would cut
    // the name short where _download_file passes the path on through c_str.
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool updateManagerBase::valid_domain(const std::string &name)
{
    if (name.empty() || name.size() > UPDATE_MAX_DOMAIN_LENGTH || name[0] == '.' || name[0] == '-')
        return false;
    // _askforUpdate puts the name straight into a URL, where a '/', ':' or '@' could change the
    // path, port or host.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

FJson updateManagerBase::domains_object(const FJson &value)
{
    FJson list(JT_ARRAY);
    size_t kept = 0;
    for (const FJson &e : value.elements()) {
        // Dropped entries do not count towards the limit: with a limit of 2, one bad name followed
        // by three good ones keeps the first two good ones.
        if (kept == UPDATE_MAX_DOMAINS)
            break;
        if (e.type() != JT_STRING || !valid_domain(e.asString())) {
            OLOG(LL_W, LM_UPDATE, "update domain of the wrong form dropped");
            continue;
        }
        list.push_back(e);
        ++kept;
    }
    FJson object(JT_OBJECT);
    object["domains"] = list;
    return object;
}

std::string updateManagerBase::working_dir_for(const std::string &directory)
{
    if (directory.empty())
        return UPDATE_DEFAULT_DIR;
    // The text may stand anywhere in the path: "/a/.update" and "/a/x.updates" come back
    // unchanged, while "/a/b" becomes "/a/b/.update".
    if (directory.find(".update") != std::string::npos)
        return directory;
    return directory + "/.update";
}

// ---------------------------------------------------------------- check worker

void updateManagerBase::update_check_worker()
{
    OLOG(LL_D, LM_UPDATE, "update check worker begin");
    const uint64_t t0 = _now_ms();
    // Still false after the first loop only when a stop ended it, and the periodic loop is then
    // skipped.
    bool first_done = false;
    while (!stop_flag.load()) {
        bool now_flag = _check_now();
        if (first_check_due(t0, _now_ms(), now_flag)) {
            // A check-now request does not wait for the update host to
            // resolve: the check asks every known domain anyway.
            bool go = now_flag;
            if (!go) {
                localtionDefsBase *defs = _defs();
                ipAddress ip{};
                // A failed lookup postpones the first check instead of using it up: the loop comes
                // round again after about a second.
                go = defs && _resolve(defs->get_update_host(), _usable_dns(), UPDATE_HOST_RESOLVE_WAIT, ip);
                // Picks up a request that came in while the lookup was blocking.
                go = go || _check_now();
            }
            if (go && !stop_flag.load()) {
                check_update();
                _clear_check_now();
                first_done = true;
                break;
            }
        }
        // Asleep until the first check is due or asked for; once due, a
        // second between lookups of the update host that failed.
        const uint64_t due = t0 + uint64_t(UPDATE_FIRST_CHECK_SECONDS) * 1000 + 1;
        const uint64_t now = _now_ms();
        _wait_check(now < due ? due : now + 1000);
    }
    if (first_done) {
        uint64_t t1 = _now_ms();
        while (!stop_flag.load()) {
            uint64_t now = _now_ms();
            if (periodic_check_due(t1, now, _check_now())) {
                // Taken before the check, so the period runs from start to start and the length of
                // a check is not added to it.
                t1 = now;
                check_update();
                _clear_check_now();
            }
            if (stop_flag.load())
                break;
            _wait_check(t1 + uint64_t(UPDATE_CHECK_PERIOD_SECONDS) * 1000 + 1);
        }
    }
    OLOG(LL_D, LM_UPDATE, "update check worker end");
}

std::vector<std::string> updateManagerBase::_load_update_domains()
{
    std::vector<std::string> list;
    localtionDefsBase *defs = _defs();
    // The built-in host takes index 0, so in check_update it wins a tie between round trips and is
    // asked first in the second pass.
    if (defs)
        list.push_back(defs->get_update_host());
    std::string text = _load_domains();
    if (text.empty())
        return list;
    OLOG(LL_D, LM_UPDATE, "update domains : %s", text.c_str());
    FJson root;
    FJsonReader reader;
    if (!reader.parse(text, root))
        return list;
    // Filtered again although _askforUpdate stored a filtered list, because the file may have been
    // changed since.
    FJson kept = domains_object(root.get("domains"));
    for (const FJson &e : kept.get("domains").elements())
        list.push_back(e.asString());
    return list;
}

void updateManagerBase::check_update()
{
    std::vector<std::string> domains = _load_update_domains();
    std::string dns = _usable_dns();

    int preferred = -1;
    // Starting at the failure value makes a failed probe lose the strict comparison below. Round
    // trips of 40, 25 and 25 choose index 1, as a tie keeps the earlier domain.
    uint32_t best = UPDATE_PROBE_FAILED;
    for (size_t i = 0; i < domains.size(); ++i) {
        if (stop_flag.load())
            return;
        ipAddress ip{};
        if (!_resolve(domains[i], dns, UPDATE_DOMAIN_RESOLVE_WAIT, ip))
            continue;
        if (stop_flag.load())
            return;
        uint32_t rtt = _probe_rtt(ip);
        if (rtt < best) {
            best = rtt;
            preferred = static_cast<int>(i);
        }
    }
    if (preferred >= 0 && !stop_flag.load() && _askforUpdate(domains[preferred]))
        return;
    // The second pass goes in list order and includes domains that did not resolve or whose probe
    // failed; the preferred one gets another try here.
    for (const std::string &d : domains) {
        if (stop_flag.load())
            return;
        if (_askforUpdate(d))
            return;
    }
    // Said once, where the check ends: a domain that stays silent is followed
    // by the next, which may still answer.
    if (!stop_flag.load())
        _post_update_event("", "", "", UPDATE_OUTCOME_NO_ANSWER);
}

// Without paths or an OS interface the members stay in the body, as empty text or device class 0,
// so the shape of the request does not vary.
std::string updateManagerBase::_build_request()
{
    localtionDefsBase *defs = _defs();
    osInterfaceBase *os = _os();
    std::string partner, app;
    _ids(partner, app);
    char deviceclass[16];
    std::snprintf(deviceclass, sizeof deviceclass, "%u", os ? os->get_device_class() : 0u);
    std::string body = "{\"cmd\":1";
    body += ",\"partnerid\":" + quoted(partner);
    body += ",\"appid\":" + quoted(app);
    body += ",\"version\":" + quoted(defs ? defs->get_version() : std::string());
    body += ",\"deviceclass\":";
    body += deviceclass;
    body += ",\"devicesn\":" + quoted(os ? os->get_machine_id() : std::string());
    body += ",\"deviceid\":" + quoted(_account_devid());
    body += "}";
    return body;
}

// Returns 1 for a reply that is a JSON object, even one offering no update, which ends the search
// in check_update. 0 sends the search on to the next domain.
int updateManagerBase::_askforUpdate(const std::string &domain)
{
    std::string url = "https://" + domain + ":" + std::to_string(UPDATE_SERVICE_PORT) + UPDATE_SERVICE_PATH;
    std::string body = _build_request();
    OLOG(LL_D, LM_UPDATE, "update request : %s", body.c_str());
    localtionDefsBase *defs = _defs();
    std::string response = _httpsession_post_msg(url, body, defs ? defs->get_cert_file() : std::string());
    if (response.empty()) {
        OLOG(LL_D, LM_UPDATE, "Ask(%s) for Update FAIL!", url.c_str());
        return 0;
    }
    FJson reply;
    FJsonReader reader;
    if (!reader.parse(response, reply) || reply.type() != JT_OBJECT)
        return 0;
    if (bool_member(reply, "enabled")) {
        // Stored before setUpdateInfo, which returns early when busy, so the new domain list is
        // kept even then.
        _save_domains(domains_object(reply.get("domains")).toString());
        setUpdateInfo(reply, defs ? defs->get_update_dir() : std::string());
        return 1;
    }
    _post_update_event("", "", "", UPDATE_OUTCOME_UP_TO_DATE);
    return 1;
}

std::string updateManagerBase::_httpsession_post_msg(const std::string &url, const std::string &body,
                                                     const std::string &cert_file)
{
    httpsession session;
    // The session gets the stop flag so that a stop can break off a request in progress and
    // wait_stop need not sit out the timeout.
    session.set_cancel_flag(&stop_flag);
    if (!session.init(nullptr, nullptr, UPDATE_POST_CONNECT_TIMEOUT, UPDATE_POST_TOTAL_TIMEOUT))
        return std::string();
    if (!session.post(url, body, httpsession::MODE_BODY, cert_file))
        return std::string();
    OLOG(LL_D, LM_UPDATE, "update response : %s \n", session.response_body.c_str());
    return session.response_body;
}

void updateManagerBase::_save_domains(const std::string &text)
{
    localtionDefsBase *defs = _defs();
    if (!defs)
        return;
    std::string path = defs->get_update_domains_file();
    std::string current;
    stateFile::read_all(path, current, DOMAINS_FILE_LIMIT);
    // A list equal to the stored one is not written again, which spares a file write on checks
    // that bring nothing new.
    if (text.size() < 1 || text == current) {
        OLOG(LL_D, LM_DATA, "do not write update domains file length = %d", static_cast<int>(text.size()));
        return;
    }
    osInterfaceBase *os = _os();
    // begin_file_write and end_file_write must stay paired, so nothing between them may return
    // early.
    if (os)
        os->begin_file_write();
    stateFile::write_atomic_retry(path, text, "update domains");
    if (os)
        os->end_file_write();
}

// An absent, unreadable, empty or unparsable file gives "", and _load_update_domains then goes on
// with the built-in host alone.
std::string updateManagerBase::_load_domains()
{
    localtionDefsBase *defs = _defs();
    if (!defs)
        return std::string();
    std::string path = defs->get_update_domains_file();
    if (!stateFile::exists(path))
        return std::string(); // no file: only the built-in host
    std::string text;
    if (!stateFile::read_all(path, text, DOMAINS_FILE_LIMIT) || text.empty()) {
        OLOG(LL_E, LM_DATA, "update domains file size is zero.");
        return std::string();
    }
    FJson root;
    FJsonReader reader;
    if (!reader.parse(text, root)) {
        OLOG(LL_E, LM_DATA, "can not parse update domains.");
        return std::string();
    }
    return root.toString();
}

// ---------------------------------------------------------------- description

void updateManagerBase::setUpdateInfo(const FJson &description, const std::string &directory)
{
    // While `ready` is false the handle worker may be using the fields filled below, so the whole
    // description is dropped rather than mixed into a running job.
    if (!ready.load()) {
        OLOG(LL_D, LM_UPDATE, "update modle busy");
        return;
    }
    OLOG(LL_D, LM_UPDATE, "update info:%s", description.toString().c_str());
    work_dir = working_dir_for(directory);
    package_type = uint_member(description, "type", 0);
    // "ver" is the fallback: with "ver" 1.0 and "version" 2.0 the result is 2.0, and with "ver"
    // alone it stays 1.0.
    std::string version = string_or_empty(description, "ver");
    string_member(description, "version", version);
    _set_new_version(version);
    string_member(description, "taskid", task_id);

    const FJson &file_info = description.get("files"); // null unless an object
    const FJson &info = file_info.type() == JT_OBJECT ? file_info : FJson::null_value();
    autoupdate = bool_member(info, "autoupdate") ? 1 : 0;
    update_time = int_member(info, "updatetime", 0);
    _set_update_files(info.get("files"));

    // An automatic update posts no event here. Otherwise the job stays in the fields, and the
    // handle worker sleeps on until doUpdate signals it.
    if (autoupdate) {
        doUpdate();
        return;
    }
    std::string weburl;
    if (string_member(info, "weburl", weburl))
        _set_weburl(weburl);
    _post_update_event(version, "", weburl,
                       version.empty() ? UPDATE_OUTCOME_UP_TO_DATE : UPDATE_OUTCOME_FOUND);
}

// Only the type of an entry is judged here. An object without a filename is kept and later refused
// by _download_file, which fails the whole run, whereas a non-object is merely left out.
void updateManagerBase::_set_update_files(const FJson &list)
{
    files.clear();
    for (const FJson &e : list.elements()) {
        if (e.type() != JT_OBJECT) {
            OLOG(LL_W, LM_UPDATE, "update file entry of the wrong form dropped");
            continue;
        }
        updateFileEntry entry;
        entry.downloadurl = string_or_empty(e, "downloadurl");
        entry.filename = string_or_empty(e, "filename");
        entry.hash = string_or_empty(e, "hash");
        entry.filesize = uint_member(e, "filesize", 0);
        files.push_back(std::move(entry));
    }
}

void updateManagerBase::doUpdate()
{
    if (!ready.load())
        return;
    OLOG(LL_D, LM_UPDATE, "notify update event");
    if (wake_event)
        SetEvent(wake_event);
}

// ---------------------------------------------------------------- handle worker

void updateManagerBase::update_handle_worker()
{
    OLOG(LL_D, LM_UPDATE, "update handle worker begin");
    ready.store(true);
    if (wake_event && WaitForEvent(wake_event, WAIT_INFINITE) == 0) {
        for (;;) {
            // From here until `ready` is true again the job fields belong to this thread.
            ready.store(false);
            if (stop_flag.load())
                break;
            // A successful update ends the worker with `ready` false, so setUpdateInfo turns later
            // descriptions away as busy.
            if (_update())
                break;
            OLOG(LL_D, LM_UPDATE, "do update [FAIL]");
            // Must come before `ready` turns true, or it could wipe a job the check worker has
            // just filled in.
            _clear_update();
            ready.store(true);
            if (WaitForEvent(wake_event, WAIT_INFINITE) != 0)
                break;
        }
    }
    ready.store(false);
    OLOG(LL_D, LM_UPDATE, "update handle worker end");
}

bool updateManagerBase::_update()
{
    uint32_t delay = UPDATE_DEFAULT_DELAY;
    if (update_time >= 1 && update_time <= UPDATE_MAX_UPDATE_TIME)
        delay = download_delay(update_time, _random32());
    OLOG(LL_D, LM_UPDATE, "do update after %d s", static_cast<int>(delay));
    if (stop_flag.load())
        return false;
    const uint64_t begin = _now_ms();
    // The test is inclusive and a sleep lasts about a second: a delay of 3 passes at 0, 1, 2 and 3
    // seconds and ends near 4, and a delay of 0 still sleeps once.
    while (_now_ms() - begin <= uint64_t(delay) * 1000) {
        _sleep_ms(1000);
        if (stop_flag.load())
            return false;
    }
    if (!_download_files())
        return false;
    return _doupgrade();
}

bool updateManagerBase::_download_files()
{
    on_update_stage(UPDATE_STAGE_DOWNLOAD_BEGIN, 1);
    OLOG(LL_D, LM_UPDATE, "update working directory:%s", work_dir.c_str());
    // An empty file list is a failure, so _doupgrade is not reached without a download.
    bool ok = !files.empty() && _work_dir_ok(true);
    for (size_t i = 0; ok && i < files.size(); ++i) {
        bool got = false;
        for (int attempt = 0; attempt < UPDATE_DOWNLOAD_TRIES && !got; ++attempt) {
            if (attempt > 0 && stop_flag.load())
                break; // an interrupted run counts as failed
            // A try starts from nothing: _download_file resets the byte count, and a failed try
            // deletes the file it made, without which the exclusive create of the next try would
            // fail.
            got = _download_file(files[i]);
        }
        ok = got;
    }
    on_update_stage(UPDATE_STAGE_DOWNLOAD_END, ok ? 1 : 0);
    OLOG(LL_D, LM_UPDATE, "download files finished %s", ok ? "[SUCC]" : "[FAIL]");
    return ok;
}

bool updateManagerBase::_work_dir_ok(bool create)
{
    if (work_dir.empty())
        return false;
    // The folder above (the service's cache folder, which the service unit
    // makes) is made too for a daemon started by hand.
    if (create && ::mkdir(work_dir.c_str(), 0700) != 0 && errno == ENOENT) {
        // Only one level is made: for "/a/b/.update" this is "/a/b", and "/a" must exist already.
        std::string parent = work_dir.substr(0, work_dir.rfind('/'));
        if (!parent.empty() && ::mkdir(parent.c_str(), 0700) == 0)
            ::chmod(parent.c_str(), 0700);
    }
    // When the first mkdir succeeded this one finds the directory in place, so EEXIST is no error;
    // the checks below decide whether the directory is accepted.
    if (create && ::mkdir(work_dir.c_str(), 0700) != 0 && errno != EEXIST) {
        OLOG(LL_E, LM_UPDATE, "can not create update working directory %s: %d", work_dir.c_str(), errno);
        return false;
    }
    struct stat st {};
    // lstat looks at a link itself, so a link to a directory fails the S_ISDIR test below.
    if (::lstat(work_dir.c_str(), &st) != 0) {
        OLOG(LL_E, LM_UPDATE, "update working directory %s missing: %d", work_dir.c_str(), errno);
        return false;
    }
    // Anything else (a link, another owner, a mode others can enter) may be
    // someone else's: it is neither written to nor emptied.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
        OLOG(LL_E, LM_UPDATE, "update working directory %s is not a private directory of this service",
             work_dir.c_str());
        return false;
    }
    return true;
}

// Returns the block's length once all of it is written and 0 when the block is refused or a write
// fails.
int32_t updateManagerBase::_write_file_cb(void *context, const char *data, size_t length, httpsession *)
{
    auto *target = static_cast<downloadTarget *>(context);
    if (!target || !target->owner)
        return 0;
    if (target->fd < 0) {
        // O_EXCL refuses a name that already exists, so two entries with the same filename make
        // the second one fail instead of overwriting the first.
        target->fd = ::open(target->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (target->fd < 0) {
            OLOG(LL_E, LM_UPDATE, "can not create %s: %d", target->path.c_str(), errno);
            return 0;
        }
        target->created = true;
    }
    updateManagerBase *u = target->owner;
    u->bytes_written += length;
    // Counted before writing, so a block that crosses the limit is refused whole: with 100 allowed
    // and 60 written, a block of 50 makes 110 and none of it reaches the file.
    if (u->bytes_written > u->allowed_size)
        return 0;
    size_t done = 0;
    // write may take fewer bytes than asked for; the loop carries on from where it stopped.
    while (done < length) {
        ssize_t n = ::write(target->fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(length);
}

bool updateManagerBase::_download_file(const updateFileEntry &entry)
{
    bytes_written = 0;
    allowed_size = get_allowed_size();
    OLOG(LL_D, LM_UPDATE, "download file allow size:%d", static_cast<int>(allowed_size));
    // The name comes from the service: it may only name a file inside the
    // working directory, and is refused before anything is created.
    if (!valid_file_name(entry.filename)) {
        OLOG(LL_E, LM_UPDATE, "update file name refused: %s", entry.filename.c_str());
        return false;
    }
    // A missing filesize reads as 0 and passes here; the count in _write_file_cb still holds the
    // data that really arrives to the limit.
    if (entry.filesize > allowed_size) {
        OLOG(LL_E, LM_UPDATE, "file is too big %s:%d", entry.filename.c_str(),
             static_cast<int>(entry.filesize));
        return false;
    }
    if (!starts_with_nocase(entry.downloadurl, "http://") &&
        !starts_with_nocase(entry.downloadurl, "https://")) {
        OLOG(LL_E, LM_UPDATE, "update file address refused: %s", entry.downloadurl.c_str());
        return false;
    }
    if (!_work_dir_ok(false))
        return false;

    downloadTarget target;
    target.owner = this;
    target.path = work_dir + "/" + entry.filename;
    bool ok = false;
    {
        // The session ends with this block, before the file is closed, because its callback writes
        // through `target`.
        httpsession session;
        session.set_cancel_flag(&stop_flag);
        if (session.init(&updateManagerBase::_write_file_cb, &target, UPDATE_GET_CONNECT_TIMEOUT,
                         UPDATE_GET_TOTAL_TIMEOUT)) {
            // Not verified: the file's integrity comes from the digest the
            // verified check reply gave.
            ok = session.get(entry.downloadurl, httpsession::MODE_CALLBACK, 0, std::string());
            if (ok) {
                double speed = 0, seconds = 0;
                session.get_transfer_info(speed, seconds);
                OLOG(LL_D, LM_UPDATE, "Speed: %.3f bytes/sec during %.3f seconds", speed, seconds);
            }
        }
    }
    if (target.fd >= 0) {
        // Data that cannot be flushed or closed without an error counts as a failed download, even
        // if the transfer itself went well.
        if (ok && ::fsync(target.fd) != 0)
            ok = false;
        if (::close(target.fd) != 0)
            ok = false;
        target.fd = -1;
    }
    OLOG(LL_D, LM_UPDATE, "download file %s %s", entry.filename.c_str(), ok ? "[SUCC]" : "[FAIL]");
    if (!ok) {
        if (target.created)
            ::unlink(target.path.c_str());
        return false;
    }
    bool valid = _valid_file(entry.hash, target.path);
    OLOG(LL_D, LM_UPDATE, "vaulid file %s %s", entry.filename.c_str(), valid ? "[SUCC]" : "[FAIL]");
    if (!valid) {
        if (target.created)
            ::unlink(target.path.c_str());
        return false;
    }
    return true;
}

std::string updateManagerBase::_file_md5_hex(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    md5 digest;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            // A read error gives an empty text, not the digest of the part read so far.
            return std::string();
        }
        if (n == 0)
            break;
        digest.update(buf, static_cast<uint32_t>(n));
    }
    ::close(fd);
    digest.finalize();
    return digest.hexdigest();
}

bool updateManagerBase::_valid_file(const std::string &hash, const std::string &path)
{
    std::string hex = _file_md5_hex(path);
    // Only the first 32 characters of the expected hash count, in upper or lower case. A shorter
    // or missing hash fails, and so does the empty digest of a file that could not be read.
    bool valid = hex.size() == 32 && hash.size() >= 32 && strncasecmp(hex.c_str(), hash.c_str(), 32) == 0;
    OLOG(LL_D, LM_UPDATE, "valid file %s %s", path.c_str(), valid ? "[SUCC]" : "[FAIL]");
    return valid;
}

bool updateManagerBase::_doupgrade()
{
    on_update_stage(UPDATE_STAGE_UPGRADE_BEGIN, 1);
    // Starts as failure, so a type other than 1 or 2, including the 0 that stands for a missing
    // "type", ends the run as failed.
    int result = 0;
    if (package_type == 2) {
        result = _upgrade_type2();
    } else if (package_type == 1) {
        result = _upgrade_type1();
    } else {
        OLOG(LL_E, LM_UPDATE, "updateManagerBase error upgrade type ");
    }
    on_update_stage(UPDATE_STAGE_UPGRADE_END, result);
    if (!result)
        OLOG(LL_D, LM_UPDATE, "do upgrade [FAIL]");
    return result != 0;
}

void updateManagerBase::_clear_update()
{
    // Emptied without a shell and without following links, and only when it
    // is still the private directory this service made.
    if (!work_dir.empty() && _work_dir_ok(false))
        ::nftw(work_dir.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH | FTW_MOUNT);
    bytes_written = 0;
    allowed_size = 0;
    autoupdate = 0;
    package_type = 0;
    // Cleared only after the walk has used it; until setUpdateInfo sets a new one, _work_dir_ok
    // refuses the empty name.
    work_dir.clear();
    files.clear();
    task_id.clear();
    update_time = 0;
}

// Zero admits no data: _download_file then refuses an entry with a filesize of 1, and
// _write_file_cb refuses the first non-empty block.
uint32_t updateManagerBase::get_allowed_size()
{
    return 0;
}
// _doupgrade takes 0 as a failed upgrade, after which the handle worker clears the job and waits
// for the next one.
int updateManagerBase::_upgrade_type2()
{
    return 0;
}
int updateManagerBase::_upgrade_type1()
{
    return 0;
}
void updateManagerBase::on_update_stage(int, int) {}
