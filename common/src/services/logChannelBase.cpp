/*
 * Uploads the daemon's log lines to a log server over one TCP connection. start() stores the
 * parameters and launches _worker, which resolves the server, adds a protect route where wanted,
 * connects, sends the device record and, for a streaming channel, the system report and then the
 * queued lines. Logging threads meet the worker in lines_ and lc_event_, and route_ tells whether
 * lines are accepted. The logger's own settings are saved when streaming begins and put back when
 * it ends. However the session ends, the worker itself removes the route, closes the socket and
 * empties the queue.
 */
#include "services/logChannelBase.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

#include "FJson.h"
#include "foundation/crc32.h"
#include "foundation/md5.h"
#include "os/dnsHelper.h"
#include "os/osInterfaceBase.h"
#include "services/stateRecords.h"

namespace {
constexpr uint32_t ROUTE_KIND_PROTECT = 3;
constexpr const char *LC_EVENT_NAME = "lc_event";
} // namespace

LogChannelBase::LogChannelBase()
{
    // With a bound, a slow or stalled server costs old lines rather than growing memory.
    lines_.set_bound(QUEUE_BOUND);
    logger_instance(); // built first, so it outlives the channel
}

LogChannelBase::~LogChannelBase()
{
    // The logger may still log during exit: it must not reach a dead sink.
    logger_instance().detach_sink(this);
    // Joins the worker; destroying a std::thread that is still joinable would terminate the
    // process.
    stop();
}

// Runs on the thread that logs, so it just queues the line and leaves the network to the worker.
// The signal follows the push so that a woken worker finds the line.
void LogChannelBase::output(const std::string &line)
{
    lines_.push(line, 1);
    lc_event_.signal();
}

bool LogChannelBase::enabled(int level, int module, const char *, const char *)
{
    if (!route_.load())
        return false;
    // Lines logged before channel mode switches the logger over (while
    // resolving and connecting) pass the daemon's own level and mask: only
    // those the server asked for are queued.
    if (level_ > 7)
        return true;
    // With level_ 4, levels up to 4 pass and 5 does not, and the module's bit must also be set in
    // the mask.
    return level <= int(level_) && (module_mask_ & logger::module_bit(module)) != 0;
}

// stopped_ doubles as the sign that no worker is active. The parameters are written while none is,
// so the worker can read them without a lock. When one is running, the new parameters are ignored
// and the result is still true.
bool LogChannelBase::start(const std::string &lc_key, uint32_t lc_type, uint32_t log_level,
                           const std::string &log_index, const std::string &lc_server, uint16_t lc_port)
{
    if (!stopped_.load()) {
        OLOG(LL_D, LM_LC, "LogChannel worker started.");
        return true;
    }
    // A worker that ended on its own is collected before the next one.
    if (worker_.joinable())
        worker_.join();
    // Cleared before the thread exists, because the worker's loops end as soon as they see it set.
    stopped_.store(false);
    level_ = log_level;
    server_ = lc_server;
    port_ = lc_port;
    type_ = lc_type;
    md5_digest(lc_key.data(), uint32_t(lc_key.size()), key_);
    std::string index = log_index;
    // Spaces are dropped so that grouped digits parse as one hex number: "00 00 01 0F" becomes
    // "0000010F", mask 0x10F. Text without hex digits gives mask 0, which lets no module through.
    index.erase(std::remove(index.begin(), index.end(), ' '), index.end());
    module_mask_ = uint32_t(strtoll(index.c_str(), nullptr, 16));
    OLOG(LL_D, LM_LC,
         "lc_key = %s, lc_type = %d, log_level = %d, log_index = %s, lc_server = %s, lc_port = %d",
         lc_key.c_str(), int(lc_type), int(log_level), log_index.c_str(), lc_server.c_str(),
         int(ntohs(lc_port)));
    OLOG(LL_D, LM_LC, "create LogChannel worker thread.");
    try {
        worker_ = std::thread([this] { _worker(); });
    } catch (const std::system_error &) {
        // Put back, or the next start() would take the channel for running.
        stopped_.store(true);
        OLOG(LL_E, LM_LC, "create LogChannel worker thread fail.");
        return false;
    }
    OLOG(LL_D, LM_LC, "LogChannel worker started.");
    return true;
}

// Also joins a worker that ended by itself. It must not be called on the worker thread, which
// cannot join itself.
void LogChannelBase::stop()
{
    if (!worker_.joinable())
        return;
    // The flag is set before the close and the signal, so a worker woken by either finds it set.
    stopped_.store(true);
    socket_.close();
    lc_event_.signal();
    worker_.join();
}

// Header and data are enciphered separately, each from the start of the key stream, while the CRC
// is taken over the plain data. A failure may leave half a message sent, so the callers here give
// up the connection on 0.
int LogChannelBase::send_packet(uint16_t command, const uint8_t *data, uint16_t length, waitTimeout wait)
{
    uint8_t header[LC_HEADER_LEN];
    lc_build_header(command, length, length ? crc32_table(data, length) : 0, header);
    lc_cipher(key_, header, LC_HEADER_LEN);
    if (socket_.send_data(header, LC_HEADER_LEN, wait) != commResult::ok)
        return 0;
    if (length == 0)
        return 1;
    // Enciphering works in place, so it is done on a copy and the caller's data stays readable.
    std::string body(reinterpret_cast<const char *>(data), length);
    lc_cipher(key_, reinterpret_cast<uint8_t *>(body.data()), length);
    return socket_.send_data(body.data(), length, wait) == commResult::ok ? 1 : 0;
}

bool LogChannelBase::_is_as_address(const ipAddress &address)
{
    logChannelContext &data = context();
    return ipAddress::equal(address, data.as_address(IP_FAMILY_V4)) ||
           ipAddress::equal(address, data.as_address(IP_FAMILY_V6));
}

bool LogChannelBase::_add_protect_route(const ipAddress &address, bool remove)
{
    logChannelContext &data = context();
    osInterfaceBase *os = data.os();
    if (!os)
        return false;
    // Whether a route is wanted is decided when it is added; its removal
    // follows that decision, so a local link or split-tunnel setting that
    // changed meanwhile never leaves the route behind.
    if (!remove) {
        if (!(address.family == IP_FAMILY_V6 || (address.family == IP_FAMILY_V4 && ip_is_valid(address))))
            return false;
        // With the account's switch off the route is added whatever the protect flag says; with it
        // on, the flag must be set too.
        if (data.account_st() && !data.protect_route())
            return false;
        if (os->is_local_link_host(address))
            return false;
    }
    const std::string text = ip_to_string(address);
    OLOG(LL_D, LM_LC, "%s protect route %s/32", remove ? "remove" : "add", text.c_str());
    // A host mask: the route is meant for the log server's address alone, not its network.
    ipAddress mask{};
    ip_from_string(mask, "255.255.255.255");
    os->post_route_msg(ROUTE_KIND_PROTECT, address, mask, remove, true);
    return true;
}

// One line of JSON with a single product_info object. An empty account device name falls back to
// the host name; without an OS interface the device code is 0 and the serial number empty.
std::string LogChannelBase::_device_record()
{
    logChannelContext &data = context();
    osInterfaceBase *os = data.os();
    std::string name = data.account_devname();
    if (name.empty() && os)
        name = os->get_host_name();
    FJson info(JT_OBJECT);
    info["name"] = name;
    info["partnerId"] = data.partner_id();
    info["appId"] = data.app_id();
    info["deviceCode"] = os ? os->get_device_class() : 0u;
    info["deviceSn"] = os ? os->get_machine_id() : std::string();
    info["deviceId"] = data.account_devid();
    FJson record(JT_OBJECT);
    record["product_info"] = info;
    return record.toString() + "\n";
}

void LogChannelBase::_worker()
{
    OLOG(LL_D, LM_LC, "log channel worker begin");
    lc_event_.open(LC_EVENT_NAME);
    logChannelContext &data = context();
    bool routed = false;
    // Runs once; the loop form lets each failed step break to the common cleanup below.
    do {
        ipAddress address{};
        if (!host2ip(server_, data.local_dns(), address, 0, RESOLVE_WAIT, nullptr) ||
            !socket_.create(address.family))
            break;
        // Kept so that the cleanup removes the route for this very address.
        server_address_ = address;
        // Set before connecting, so that lines logged meanwhile wait in the queue and are sent
        // once streaming starts.
        route_.store(true);
        routed = !_is_as_address(address) && _add_protect_route(address, false);
        if (data.has_selected_supernode() && !data.routes_handed_over()) {
            OLOG(LL_D, LM_LC, "notify rebuild tunnel(for Android and iOS).");
            data.post_rebuild_tunnel();
            // Up to 20 * 100 ms = 2 s for the rebuild, in short sleeps so that a stop is noticed
            // soon.
            for (int i = 0; i < 20 && !stopped_.load(); ++i)
                usleep(100000);
        }
        // A further second before connecting, whether or not a rebuild was asked for.
        for (int i = 0; i < 10 && !stopped_.load(); ++i)
            usleep(100000);
        if (stopped_.load() || !socket_._connect(address, port_, CONNECT_WAIT, nullptr)) {
            OLOG(LL_D, LM_LC, "connect log channel server fail");
            break;
        }
        connected_.store(true);
        const std::string record = _device_record();
        // The length travels as 16 bits, so the size is capped before the cast; 65536 would
        // otherwise turn into 0.
        if (!send_packet(LC_CMD_TEXT, reinterpret_cast<const uint8_t *>(record.data()),
                         uint16_t(std::min<size_t>(record.size(), LC_MAX_DATA)), SEND_WAIT)) {
            OLOG(LL_D, LM_LC, "send log device info fail");
            break;
        }
        // Other channel types are finished once the device has announced itself.
        if (type_ != TYPE_STREAM)
            break;
        if (!send_system_info()) {
            OLOG(LL_D, LM_LC, "send system route info fail");
            break;
        }
        // Switched on this late so that a failure in the steps above leaves the logger's settings
        // untouched.
        _channel_mode_on();
        OLOG(LL_D, LM_LC, "send logs begin");
        _send_loop();
        // Lines are no longer taken from here on: the mode ends first.
        route_.store(false);
        _channel_mode_off();
        OLOG(LL_D, LM_LC, "send logs end");
    } while (false);
    // Needed for the breaks above, which leave the flag set.
    route_.store(false);
    OLOG(LL_D, LM_LC, "log channel worker end");
    if (routed)
        _add_protect_route(server_address_, true);
    socket_.close();
    lc_event_.close();
    connected_.store(false);
    // Lines of this session never go to a later server.
    lines_.clear();
    // Set last: until then start() reports a running worker instead of launching another beside
    // this cleanup.
    stopped_.store(true);
}

// Empties the queue before it waits, so a burst goes out without a pause; an idle pass also checks
// the connection. Returns on a stop, a failed send or a socket error.
void LogChannelBase::_send_loop()
{
    std::string line;
    uint8_t scratch[100];
    while (!stopped_.load()) {
        if (lines_.pop(line)) {
            if (line.empty())
                continue;
            if (!send_packet(LC_CMD_TEXT, reinterpret_cast<const uint8_t *>(line.data()),
                             uint16_t(std::min<size_t>(line.size(), LC_MAX_DATA)), SEND_WAIT))
                break;
            continue;
        }
        // A bounded wait: a server that has closed is noticed within a
        // second even when no line comes (the logger would otherwise stay
        // switched to a channel nobody reads). Without the semaphore the
        // queue is looked at every 100 ms.
        if (lc_event_.wait_ms(IDLE_LOOK_MS) < 0)
            usleep(100000);
        if (stopped_.load())
            break;
        // Reset on each pass because recv_data takes it by reference. Whatever the server sends is
        // discarded; what counts is the error result, while finding nothing to read keeps the loop
        // going.
        uint32_t n = sizeof scratch;
        if (socket_.recv_data(scratch, n, READ_WAIT) == commResult::error)
            break;
    }
    lines_.clear();
}

void LogChannelBase::_channel_mode_on()
{
    logger &log = logger_instance();
    // Saved before anything changes, as _channel_mode_off restores exactly these values.
    saved_threshold_ = log.get_threshold();
    saved_mask_ = log.get_module_mask();
    saved_locked_ = log.is_level_locked();
    saved_file_output_ = log.get_file_output();
    if (level_ <= 7) {
        log.set_threshold(int(level_));
        log.set_module_mask(module_mask_);
    }
    log.set_level_locked(true);
    log.set_file_output(false);
    logChannelContext &data = context();
    if (data.status() == CS_DISCONNECTED)
        data.connect();
}

void LogChannelBase::_channel_mode_off()
{
    // The settings in force before the channel come back (not threshold 1).
    logger &log = logger_instance();
    log.set_threshold(saved_threshold_);
    log.set_module_mask(saved_mask_);
    log.set_level_locked(saved_locked_);
    log.set_file_output(saved_file_output_);
}
