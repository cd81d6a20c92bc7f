/*
 * Supplies the neutral behaviour of a tunnel device, for derived devices to override. Opening,
 * reading and sending do nothing and return the failure value 1, while waiting and closing are
 * passed on to the socket base class. The batch send is built on the virtual single send, so a
 * device that overrides only the latter gets both.
 */
#include "os/communicationTunBase.h"

communicationTunBase::~communicationTunBase()
{
    name_.clear();
    communicationBase::close();
}

int communicationTunBase::open()
{
    return 1;
}

commResult communicationTunBase::wait_readable(bool for_read, waitTimeout timeout, int descriptor,
                                               const stopFlag *outside_stop)
{
    return _map_result(_wait_socket(for_read, timeout, descriptor, outside_stop));
}

commResult communicationTunBase::wait_beside(communicationBase *, tunWake &woke)
{
    woke = {};
    return commResult::error;
}

int communicationTunBase::read_message(uint8_t *, uint32_t &)
{
    return 1;
}

int communicationTunBase::reserved_read()
{
    return 1;
}

int communicationTunBase::send_message(const uint8_t *, uint32_t)
{
    return 1;
}

int communicationTunBase::reserved_send()
{
    return 1;
}

std::string communicationTunBase::get_tun_name()
{
    return name_;
}

void communicationTunBase::close()
{
    communicationBase::close();
}

bool communicationTunBase::is_open()
{
    return get_socket() > 0;
}

void communicationTunBase::send_messages(const uint8_t *const *frames, const uint32_t *lengths, bool *ok,
                                         uint32_t count)
{
    // A failed frame does not stop the batch; its ok entry is false and the next one is tried.
    for (uint32_t i = 0; i < count; ++i)
        ok[i] = send_message(frames[i], lengths[i]) == 0;
}
