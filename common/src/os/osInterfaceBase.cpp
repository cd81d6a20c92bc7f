// The OS worker: the one thread that changes routes and DNS while a tunnel is
// up, fed through a pool of message blocks and a queue.
#include "os/osInterfaceBase.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "pevents.h"

namespace {

constexpr int OS_IDLE_WAIT_SECONDS = 5;
constexpr uint32_t OS_MSG_PAYLOAD_MAX = OS_MSG_PAYLOAD_SIZE - 1; // 1999
constexpr auto TUN_READY_POLL = std::chrono::milliseconds(200);
constexpr int TUN_READY_SETTLE_SECONDS = 1;

bool known_msg_type(uint32_t type)
{
    return type >= OS_MSG_VNET_ROUTE && type <= OS_MSG_CHECK_DNS;
}

} // namespace

// The worker thread's entry and its message dispatch: the one outside caller
// of the protected steps.
class osWorkerDispatch {
public:
    static void *entry(void *arg)
    {
        static_cast<osInterfaceBase *>(arg)->_worker();
        return nullptr;
    }
    static void handle(osInterfaceBase &os, osMsg *msg);
    // Judges a route message against its list; the changes it asks of the
    // routing table join `batch`, which goes to the system once the queue
    // holds no more route messages (or the batch is full). A network switch
    // posts thousands at once: one exchange with the system a batch instead
    // of one a route.
    static bool gather_route(osInterfaceBase &os, osMsg *msg, std::vector<routeInfo> &batch);
    static void apply(osInterfaceBase &os, std::vector<routeInfo> &batch)
    {
        os.route_batch(batch.data(), batch.size());
        batch.clear();
    }
};

bool osWorkerDispatch::gather_route(osInterfaceBase &os, osMsg *msg, std::vector<routeInfo> &batch)
{
    if (msg->type != OS_MSG_VNET_ROUTE && msg->type != OS_MSG_PROXY_ROUTE &&
        msg->type != OS_MSG_PROTECT_ROUTE)
        return false;
    routeInfo record;
    std::memcpy(&record, msg->payload, sizeof record);
    record.apply = 1;
    os._complete_route_info(msg->type, &record);
    if (record.apply == 1)
        batch.push_back(record);
    if (batch.size() >= OS_ROUTE_BATCH_MAX)
        apply(os, batch);
    return true;
}

void osWorkerDispatch::handle(osInterfaceBase &os, osMsg *msg)
{
    switch (msg->type) {
    case OS_MSG_CLEAN_PROXY_ROUTE:
        os._clean_proxy_route();
        break;
    case OS_MSG_CLEAN_VNET_ROUTE:
        os._clean_vnet_route();
        break;
    case OS_MSG_CLEAN_PROTECT_ROUTE:
        os._clean_protect_route();
        break;
    case OS_MSG_FLUSH_DNS:
        os.flush_dns_cache();
        break;
    case OS_MSG_SWITCH_DEFAULT_ROUTE:
        os._switch_default_route();
        break;
    case OS_MSG_CHECK_DNS:
        os._check_dns_changed();
        break;
    default:
        break;
    }
}

osMsgPool::~osMsgPool() = default;

void *osMsgPool::alloc()
{
    void *block = ::operator new(sizeof(osMsg), std::nothrow);
    if (block == nullptr)
        return nullptr;
    const uint64_t now = outstanding_.fetch_add(1) + 1;
    uint64_t peak = peak_.load();
    while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
    }
    return block;
}

bool osMsgPool::release(void *block)
{
    if (block == nullptr)
        return false;
    ::operator delete(block);
    outstanding_.fetch_sub(1);
    return true;
}

bool osInterfaceBase::post_os_msg(uint32_t type, const void *payload, uint32_t length, bool notify)
{
    void *block = os_msg_pool.alloc();
    if (block == nullptr) {
        // Out of memory: a lost route message leaves a route wrong for the
        // whole session, never dropped without a word.
        OLOG(LL_E, LM_OS, "os msg pool exhausted, msg type %u dropped", type);
        return false;
    }
    osMsg *msg = static_cast<osMsg *>(block);
    std::memset(msg->payload, 0, sizeof msg->payload);
    msg->type = type;
    uint16_t len16 = static_cast<uint16_t>(length);
    if (payload != nullptr && len16 >= 1 && len16 <= OS_MSG_PAYLOAD_MAX)
        std::memcpy(msg->payload, payload, len16);
    if (!os_msg_queue.push(msg, 1)) {
        os_msg_pool.release(msg);
        OLOG(LL_E, LM_OS, "os msg queue refused msg type %u", type);
        return false;
    }
    if (notify)
        os_event.signal();
    return true;
}

void osInterfaceBase::os_msg_notify()
{
    if (stop_flag.load() != 0)
        return;
    OLOG(LL_D, LM_OS, "notify os event");
    os_event.signal();
}

bool osInterfaceBase::start()
{
    stop_flag.store(0);
    if (!worker_thread.start(&osWorkerDispatch::entry, this, true)) {
        OLOG(LL_E, LM_OS, "create os worker thread fail.");
        return false;
    }
    OLOG(LL_D, LM_OS, "create os worker thread succ.");
    return true;
}

void osInterfaceBase::stop()
{
    OLOG(LL_D, LM_OS, "stopping os interface.");
    stop_flag.store(1);
    os_event.signal();
}

void osInterfaceBase::wait_stoped()
{
    OLOG(LL_D, LM_OS, "waiting worker end.");
    worker_thread.join();
    OLOG(LL_D, LM_OS, "os interface stopped.");
}

void osInterfaceBase::clear()
{
    _clean_msg_queue();
    {
        std::lock_guard<std::mutex> g(cache_mutex);
        real_default_gateway = ipAddress{};
        saved_address = ipAddress{};
        local_address = ipAddress{};
    }
    {
        std::lock_guard<std::mutex> g(dns_mutex);
        target_dns.clear();
    }
    // The most blocks this run held at once, in bytes.
    OLOG(LL_D, LM_OS, "os msg pool size : %lu",
         static_cast<unsigned long>(os_msg_pool.peak() * sizeof(osMsg)));
}

void osInterfaceBase::_clean_msg_queue()
{
    while (osMsg *msg = os_msg_queue.pop()) {
        if (!known_msg_type(msg->type))
            OLOG(LL_O, LM_OS, "msg type = %d undo!", static_cast<int>(msg->type));
        os_msg_pool.release(msg);
    }
}

namespace {

// Waits until the tunnel device is open and carries the own virtual address,
// then lets it settle; the worker's stop flag ends the wait.
bool wait_tun_ready(osInterfaceBase &os, const std::atomic<uint8_t> &stop_flag, const char *label,
                    int settle_seconds)
{
    OLOG(LL_D, LM_GW, "%s waitting for tun ready", label);
    for (;;) {
        if (stop_flag.load() != 0) {
            OLOG(LL_D, LM_GW, "%s cancel wait tun device", label);
            return false;
        }
        if (os.context().tun_open() && os.is_tun_ip_ready())
            break;
        std::this_thread::sleep_for(TUN_READY_POLL);
    }
    // The monotonic clock: a wall clock stepped back while the device
    // settles (a time service after a resume) would hold every route behind
    // this wait for as long as the step.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(settle_seconds);
    while (std::chrono::steady_clock::now() < until && stop_flag.load() == 0)
        std::this_thread::sleep_for(TUN_READY_POLL);
    OLOG(LL_D, LM_GW, "%s wait end tun is ready", label);
    return true;
}

} // namespace

void osInterfaceBase::_worker()
{
    osContext &ctx = context();
    OLOG(LL_D, LM_OS, "os worker loop begin.");
    if (ctx.dns_takeover()) {
        post_os_msg(OS_MSG_CHECK_DNS, nullptr, 0, false);
        post_os_msg(OS_MSG_FLUSH_DNS, nullptr, 0, false);
    }
    _fixed_protect_route(false);
    backup_network_info();
    _setup_tun_interface();
    set_tun_ip();
    wait_tun_ready(*this, stop_flag, "osInterfaceBase", TUN_READY_SETTLE_SECONDS);

    std::vector<routeInfo> batch;
    batch.reserve(OS_ROUTE_BATCH_MAX);
    while (stop_flag.load() == 0) {
        if (osMsg *msg = os_msg_queue.pop()) {
            OLOG(LL_O, LM_OS, "process os msg type %d ", static_cast<int>(msg->type));
            if (!osWorkerDispatch::gather_route(*this, msg, batch)) {
                // Other messages keep their place after the routes before them.
                osWorkerDispatch::apply(*this, batch);
                osWorkerDispatch::handle(*this, msg);
            }
            os_msg_pool.release(msg);
            continue;
        }
        osWorkerDispatch::apply(*this, batch);
        if (os_event.timed_wait(OS_IDLE_WAIT_SECONDS) != WAIT_TIMEOUT)
            continue;
        if (stop_flag.load() != 0)
            break;
        if (_check_netowrk_change()) {
            ctx.network_changed();
            OLOG(LL_W, LM_CTL, "disconnect reason network unusable");
            break;
        }
        if (ctx.dns_takeover())
            _check_dns_changed();
    }

    // Routes judged already are in their lists: they reach the table too,
    // so that the clean below takes out exactly what went in.
    osWorkerDispatch::apply(*this, batch);
    OLOG(LL_D, LM_OS, "os worker restore netinfo  begin");
    restore_network_info();
    OLOG(LL_D, LM_OS, "os worker restore netinfo end");
    _fixed_protect_route(true);
    _clean_protect_route();
    _clean_proxy_route();
    _clean_vnet_route();
    OLOG(LL_D, LM_OS, "os worker loop end.");
}
