#pragma once
// The daemon's host abstraction: one object through which every component
// reads and changes the machine's network state, plus the OS worker, the one
// thread that changes routes and DNS while a tunnel is up. The virtual
// operations below are declared in their fixed slot order; portable logic
// lives in this class, platform primitives are overridden by `osInterface`.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "foundation/events.h"
#include "foundation/ipAddress.h"
#include "foundation/msgPool.h"
#include "msgQueue.h"
#include "os/communication.h"
#include "os/osContext.h"
#include "os/routeInfo.h"
#include "os/routeList.h"

class FJson;

enum osMsgType : uint32_t {
    OS_MSG_VNET_ROUTE = 1,
    OS_MSG_PROXY_ROUTE = 2,
    OS_MSG_PROTECT_ROUTE = 3,
    OS_MSG_CLEAN_PROXY_ROUTE = 4,
    OS_MSG_CLEAN_VNET_ROUTE = 5,
    OS_MSG_CLEAN_PROTECT_ROUTE = 6,
    OS_MSG_FLUSH_DNS = 7,
    OS_MSG_SWITCH_DEFAULT_ROUTE = 8,
    OS_MSG_CHECK_DNS = 9,
};

// Route changes the worker gathers from consecutive route messages before it
// hands them to the system as one batch.
constexpr size_t OS_ROUTE_BATCH_MAX = 1024;

constexpr size_t OS_MSG_PAYLOAD_SIZE = 2000;
constexpr size_t OS_MSG_BLOCK_SIZE = 2048;

// One OS message: lives in a block of the OS message pool.
struct osMsg {
    uint32_t type;
    uint8_t payload[OS_MSG_PAYLOAD_SIZE];
};
static_assert(sizeof(osMsg) <= OS_MSG_BLOCK_SIZE, "an OS message fits one pool block");

// The OS message blocks. A network switch posts one route message a gateway
// and subnet before the worker runs (at log-on the worker starts only once
// the tunnel is up), so the number outstanding is the size of the network
// and has no fixed bound: a block is taken from the heap for each message
// and given back once the worker has handled it. A lost route message would
// leave a route wrong for the whole session.
class osMsgPool {
public:
    osMsgPool() = default;
    ~osMsgPool();
    osMsgPool(const osMsgPool &) = delete;
    osMsgPool &operator=(const osMsgPool &) = delete;

    // A block, or null only when memory is exhausted.
    void *alloc();
    // Gives a block of alloc back; false for null.
    bool release(void *block);
    // Blocks outstanding now, and the most that were at one time.
    uint64_t outstanding() const { return outstanding_.load(); }
    uint64_t peak() const { return peak_.load(); }

private:
    std::atomic<uint64_t> outstanding_{0};
    std::atomic<uint64_t> peak_{0};
};

// The fallback DNS servers used wherever the machine's list is unusable.
constexpr const char *OS_FALLBACK_DNS = "114.114.114.114,8.8.8.8";

// The tunnel device's MTU: 1400 when none is configured, at most 1465 so
// that a full packet, framed, padded and with its trailer, still fits the
// 1509 bytes a gateway or peer reads.
constexpr uint32_t TUN_DEVICE_MTU_DEFAULT = 1400;
constexpr uint32_t TUN_DEVICE_MTU_MAX = 1465;
constexpr uint32_t effective_tun_mtu(uint32_t configured)
{
    return configured == 0 ? TUN_DEVICE_MTU_DEFAULT
                           : (configured > TUN_DEVICE_MTU_MAX ? TUN_DEVICE_MTU_MAX : configured);
}

class osInterfaceBase {
public:
    osInterfaceBase();
    osInterfaceBase(const osInterfaceBase &) = delete;
    osInterfaceBase &operator=(const osInterfaceBase &) = delete;

    // ---- virtual operations, in slot order ----
    virtual ~osInterfaceBase();                                                              // 0, 1
    virtual void get_system_info();                                                          // 2
    virtual ipAddress get_local_ip(const std::string &remote, bool refresh);                 // 3
    virtual bool is_local_ip(const ipAddress &address);                                      // 4
    virtual bool is_local_link_host(const ipAddress &host);                                  // 5
    virtual bool is_net_conflict_of_local_link(const ipAddress &net, const ipAddress &mask); // 6
    virtual bool get_current_dns(std::string &out);                                          // 7
    virtual void collect_usable_dns(std::string &usable, std::string &local);                // 8
    virtual std::string get_machine_id();                                                    // 9
    virtual void get_auto_machine_id();                                                      // 10
    virtual bool route(const ipAddress &gateway, const ipAddress &destination, const ipAddress &netmask,
                       bool remove, uint8_t table);                                     // 11
    virtual ipAddress get_default_gateway();                                            // 12
    virtual ipAddress get_real_default_gateway();                                       // 13
    virtual bool set_tun_ip();                                                          // 14
    virtual bool get_tun_ip(ipAddress &out);                                            // 15
    virtual bool is_tun_ip_ready();                                                     // 16
    virtual void reserved_hook();                                                       // 17, no caller
    virtual void restore_network_info();                                                // 18
    virtual void backup_network_info();                                                 // 19
    virtual void flush_dns_cache();                                                     // 20
    virtual void remove_network_backup();                                               // 21
    virtual void get_default_gateway_mac(const ipAddress &gateway, std::string &out);   // 22
    virtual uint32_t get_device_class();                                                // 23
    virtual void set_device_class(uint32_t value);                                      // 24
    virtual bool network_active(bool check_as);                                         // 25
    virtual bool reserved_check();                                                      // 26, no caller
    virtual void set_type(uint32_t type);                                               // 27
    virtual bool keepalive_on_tun();                                                    // 28
    virtual uint32_t trace_hop_by_icmp(const ipAddress &destination, waitTimeout wait); // 29
    virtual uint32_t trace_hop_by_udp(const ipAddress &destination, const ipAddress &mine, uint16_t port,
                                      uint32_t max_ttl); // 30
    virtual uint32_t trace_hop_by_tcp(const ipAddress &destination, const ipAddress &mine, uint16_t port,
                                      uint32_t max_ttl);    // 31
    virtual bool load_device_info(const std::string &path); // 32

protected:
    virtual bool _prepare_trace_socket(); // 33

public:
    virtual uint32_t ping(const ipAddress &destination, waitTimeout wait); // 34
    virtual bool do_icmp(const ipAddress &destination, waitTimeout wait, uint8_t *reply,
                         uint32_t &reply_length);             // 35
    virtual bool start();                                     // 36
    virtual void stop();                                      // 37
    virtual void wait_stoped();                               // 38
    virtual void begin_file_write();                          // 39
    virtual void end_file_write();                            // 40
    virtual ipAddress get_saved_address();                    // 41
    virtual void set_saved_address(const ipAddress &address); // 42
    virtual void fill_device_logon_request(FJson &request);   // 43
    virtual void on_device_logon_response(FJson &response);   // 44

protected:
    // The worker's own steps: reached by the worker (osWorkerDispatch) and
    // by the platform layer, never by other components.
    virtual void _worker();                                                  // 45
    virtual void _setup_tun_interface();                                     // 46
    virtual bool _collect_current_dns(std::string &buffer, uint32_t &count); // 47
    virtual bool _set_dns(const std::string &list);                          // 48
    virtual void _check_dns_changed();                                       // 49
    virtual bool _route_exists(const ipAddress &gateway, const ipAddress &destination,
                               const ipAddress &netmask); // 50
    virtual bool _route(const ipAddress &gateway, const ipAddress &destination, const ipAddress &netmask,
                        bool remove, uint8_t table);                                // 51
    virtual void _fixed_protect_route(bool remove);                                 // 52
    virtual bool _switch_default_route();                                           // 53
    virtual bool _check_netowrk_change();                                           // 54
    virtual void _complete_route_info(uint32_t type, routeInfo *record);            // 55
    virtual void _apply_route_info(routeInfo *record);                              // 56
    virtual void _apply_route_list(routeTable &list);                               // 57
    virtual void _clean_proxy_route();                                              // 58
    virtual void _clean_protect_route();                                            // 59
    virtual void _clean_vnet_route();                                               // 60
    virtual void _route_info_judge_repetition(routeTable &list, routeInfo *record); // 61
    virtual uint32_t _same_prefix_octets(const ipAddress &a, const ipAddress &b);   // 62
    virtual uint32_t _recv_trace_reply();                                           // 63
    // Route changes in order, as one batch (callers hold the route mutex):
    // a platform hands them to the system together and says each refusal in
    // words; the base makes them one at a time with _route.
    virtual void _route_batch(const routeInfo *records, size_t count); // 64

public:
    // Whether the machine has a way out now: an IPv4 default route whose
    // link has its carrier (a route kept on a link without one leads
    // nowhere). The base: any default router.
    virtual bool has_uplink(); // 65
    // The machine's own IPv6 default router (never the tunnel's), the way
    // out for IPv6 destinations; family 0 when there is none.
    virtual ipAddress get_real_default_gateway6(); // 66

public:
    // ---- non-virtual members ----
    bool post_os_msg(uint32_t type, const void *payload, uint32_t length, bool notify);
    bool post_route_msg(uint32_t type, const ipAddress &destination, const ipAddress &netmask, bool remove,
                        bool notify);
    // The batch form of route(): every record's change (its remove flag
    // says which) under the route mutex, in order.
    void route_batch(const routeInfo *records, size_t count);
    void os_msg_notify();
    void clear();
    void load_flow_info(uint64_t &rx, uint64_t &tx, uint64_t &dlt_rx, uint64_t &dlt_tx);
    void save_flow_info(uint64_t rx, uint64_t tx, uint64_t dlt_rx, uint64_t dlt_tx);

    // Tunnel MTU applied by _setup_tun_interface (profile key "tun_mtu";
    // see effective_tun_mtu).
    uint16_t get_tun_mtu() const { return tun_mtu; }
    void set_tun_mtu(uint16_t mtu) { tun_mtu = mtu; }

    // Machine id (device serial number): commands and device files write it.
    void set_machine_id(const std::string &id);
    const std::string &get_os_release() const { return os_release; }
    const std::string &get_host_name() const { return host_name; }
    bool is_64bit() const { return is_64bit_ != 0; }

    // What the OS layer reads of the rest of the daemon (set before start;
    // none given: the defaults of osContext).
    void set_context(osContext *context)
    {
        context_.store(context != nullptr ? context : &default_os_context());
    }
    osContext &context() const { return *context_.load(); }

    // Virtual gateway as text, set by the gateway configuration.
    void set_gateway_vip(const std::string &text);
    std::string get_gateway_vip();

protected:
    friend class osWorkerDispatch; // the worker thread's entry and message dispatch

    void _clean_msg_queue();

    // ---- fields, in order ----
    std::mutex route_mutex;         // serialises every call of route()
    std::mutex vnet_list_mutex;     // guards vnet_route_list
    std::mutex proxy_list_mutex;    // guards proxy_route_list
    std::mutex protect_list_mutex;  // guards protect_route_list
    std::mutex dns_mutex;           // serialises _check_dns_changed
    msgQueue<osMsg *> os_msg_queue; // pending OS messages, one level used
    osMsgPool os_msg_pool;          // OS message blocks (no lock needed)
    thread_wrapper worker_thread;   // the OS worker
    cond_event os_event;            // opened as "os_evnet"; the worker waits on it
    std::atomic<uint8_t> stop_flag{0};
    routeTable protect_route_list; // guarded by protect_list_mutex
    routeTable proxy_route_list;   // guarded by proxy_list_mutex
    routeTable vnet_route_list;    // guarded by vnet_list_mutex

    // The caches below are read and written from several threads: each is
    // guarded by cache_mutex and copied out whole.
    std::mutex cache_mutex;
    ipAddress real_default_gateway{}; // cache_mutex
    ipAddress saved_address{};        // cache_mutex
    ipAddress local_address{};        // cache_mutex
    std::string target_dns;           // dns_mutex
    std::string machine_id;           // cache_mutex
    uint8_t is_64bit_ = 0;
    std::string os_release;
    std::string host_name;
    uint32_t device_class = 0;
    uint16_t tun_mtu = 0;
    std::string gateway_vip; // cache_mutex

    std::atomic<osContext *> context_{&default_os_context()};

    // Name of the tunnel interface ("" while there is none).
    std::string _tun_name();
};
