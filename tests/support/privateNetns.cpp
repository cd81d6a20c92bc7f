/*
 * Moves the calling thread into a new network namespace and brings up its loopback interface,
 * trying once per process and repeating that outcome and reason on later calls. Threads started
 * afterwards inherit the namespace; those already running stay where they were.
 */
#include "privateNetns.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

bool enter_private_netns(std::string *why)
{
    static int state = 0; // 0 not tried, 1 inside, -1 failed
    static std::string reason;
    if (state == 0) {
        // Marked failed first, so a step that fails below need only set its reason.
        state = -1;
        if (::unshare(CLONE_NEWNET) != 0) {
            reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        } else {
            int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
            if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
                reason = std::string("lo flags: ") + std::strerror(errno);
            } else {
                // The second ioctl replaces the whole set of flags, so IFF_UP is added to those
                // just read.
                ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
                if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
                    reason = std::string("lo up: ") + std::strerror(errno);
                else
                    state = 1;
            }
            if (s >= 0)
                ::close(s);
        }
    }
    if (why)
        *why = reason;
    return state == 1;
}
