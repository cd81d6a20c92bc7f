// Construction and the harmless defaults of the platform primitives; a
// platform layer overrides what its machine can answer. The portable logic
// (worker, routes, DNS selection, probes, device files) lives in its own files.
#include "os/osInterfaceBase.h"

// The event is opened with the object and not by start(), so a post or a stop() that comes before
// the worker runs signals an event that already exists.
osInterfaceBase::osInterfaceBase()
{
    os_event.open("os_evnet");
}

// Messages still queued are freed unhandled, so their routes are never changed here. The body
// neither stops nor joins the worker: stop() and wait_stoped() come first, or a running worker
// would still be using the queue and the event.
osInterfaceBase::~osInterfaceBase()
{
    // Blocks come from the heap now: whatever a worker never took (a test that
    // posts without starting one, a stop before the queue drained) is freed here.
    while (osMsg *msg = os_msg_queue.pop())
        os_msg_pool.release(msg);
    os_event.close();
}

void osInterfaceBase::get_system_info() {}

bool osInterfaceBase::get_current_dns(std::string &)
{
    return false;
}

// Returns a copy made under the lock, so a set_machine_id from another thread can't change the
// string while the caller reads it.
std::string osInterfaceBase::get_machine_id()
{
    std::lock_guard<std::mutex> g(cache_mutex);
    return machine_id;
}

void osInterfaceBase::set_machine_id(const std::string &id)
{
    std::lock_guard<std::mutex> g(cache_mutex);
    machine_id = id;
}

// An IPv4 address of all zeros means no default router; _switch_default_route tests for it with
// ipv4_word.
ipAddress osInterfaceBase::get_default_gateway()
{
    ipAddress a{};
    a.family = IP_FAMILY_V4;
    return a;
}

// Goes through the virtual get_default_gateway, so a platform that overrides only that one gets a
// matching answer here.
bool osInterfaceBase::has_uplink()
{
    return ip_is_valid(get_default_gateway());
}

ipAddress osInterfaceBase::get_real_default_gateway6()
{
    return ipAddress{};
}

ipAddress osInterfaceBase::get_real_default_gateway()
{
    ipAddress a{};
    a.family = IP_FAMILY_V4;
    return a;
}

bool osInterfaceBase::set_tun_ip()
{
    return false;
}

bool osInterfaceBase::get_tun_ip(ipAddress &)
{
    return false;
}

// While this is false the worker stays in wait_tun_ready, polling every 200 ms, and takes no
// message from the queue until stop() is called.
bool osInterfaceBase::is_tun_ip_ready()
{
    return false;
}

void osInterfaceBase::reserved_hook() {}

void osInterfaceBase::restore_network_info() {}

void osInterfaceBase::backup_network_info() {}

void osInterfaceBase::flush_dns_cache() {}

void osInterfaceBase::remove_network_backup() {}

void osInterfaceBase::get_default_gateway_mac(const ipAddress &, std::string &) {}

uint32_t osInterfaceBase::get_device_class()
{
    return device_class;
}

void osInterfaceBase::set_device_class(uint32_t value)
{
    device_class = value;
}

bool osInterfaceBase::reserved_check()
{
    return true;
}

void osInterfaceBase::set_type(uint32_t) {}

bool osInterfaceBase::keepalive_on_tun()
{
    return false;
}

bool osInterfaceBase::_prepare_trace_socket()
{
    return true;
}

void osInterfaceBase::begin_file_write() {}

void osInterfaceBase::end_file_write() {}

ipAddress osInterfaceBase::get_saved_address()
{
    std::lock_guard<std::mutex> g(cache_mutex);
    return saved_address;
}

void osInterfaceBase::set_saved_address(const ipAddress &address)
{
    std::lock_guard<std::mutex> g(cache_mutex);
    saved_address = address;
}

void osInterfaceBase::fill_device_logon_request(FJson &) {}

void osInterfaceBase::on_device_logon_response(FJson &) {}

void osInterfaceBase::_setup_tun_interface() {}

// Reports success with no servers found; the buffer is left as the caller passed it.
bool osInterfaceBase::_collect_current_dns(std::string &, uint32_t &count)
{
    count = 0;
    return true;
}

bool osInterfaceBase::_set_dns(const std::string &)
{
    return false;
}

bool osInterfaceBase::_route_exists(const ipAddress &, const ipAddress &, const ipAddress &)
{
    return false;
}

bool osInterfaceBase::_route(const ipAddress &, const ipAddress &, const ipAddress &, bool, uint8_t)
{
    return false;
}

// A true here makes the worker report network_changed() and leave its loop, so the default keeps
// the tunnel up.
bool osInterfaceBase::_check_netowrk_change()
{
    return false;
}

uint32_t osInterfaceBase::_recv_trace_reply()
{
    return 0;
}

void osInterfaceBase::set_gateway_vip(const std::string &text)
{
    std::lock_guard<std::mutex> g(cache_mutex);
    gateway_vip = text;
}

std::string osInterfaceBase::get_gateway_vip()
{
    std::lock_guard<std::mutex> g(cache_mutex);
    return gateway_vip;
}

std::string osInterfaceBase::_tun_name()
{
    return context().tun_name();
}

// The static is built on the first call, so the context_ initialiser can take its address however
// early an osInterfaceBase is constructed. set_context(nullptr) comes back to this same object.
osContext &default_os_context()
{
    static osContext none;
    return none;
}
