// The JSON-lines transcript: one object a line per event.
#include "gateway.h"

namespace gw {

FILE *g_out = stdout;
std::chrono::steady_clock::time_point g_start;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
}

std::string peer_name(const sockaddr_storage &a)
{
    char host[64] = "?";
    uint16_t port = 0;
    if (a.ss_family == AF_INET) {
        auto *s = reinterpret_cast<const sockaddr_in *>(&a);
        inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
        port = ntohs(s->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto *s = reinterpret_cast<const sockaddr_in6 *>(&a);
        inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
        port = ntohs(s->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// Datagram length of the message being noted (0 for events).
size_t g_wire = 0;

// One transcript line: the common fields, then `extra` (already JSON, may be
// empty). "len" is the payload length, "wire" the datagram's.
void note(const char *dir, const client *c, int cmd, size_t len, const char *extra)
{
    char line[1024];
    int n = std::snprintf(
        line, sizeof line, "{\"t\":%.3f,\"dir\":\"%s\",\"peer\":\"%s\",\"cmd\":%d,\"len\":%zu,\"wire\":%zu",
        now_s(), dir, c ? c->name.c_str() : "", cmd, len, std::strcmp(dir, "event") ? g_wire : 0);
    if (c && c->helo)
        n += std::snprintf(line + n, sizeof line - n, ",\"suite\":[%u,%u]", c->algo, c->hmac);
    if (extra && *extra)
        n += std::snprintf(line + n, sizeof line - n, ",%s", extra);
    std::snprintf(line + n, sizeof line - n, "}\n");
    std::fputs(line, g_out);
    std::fflush(g_out);
}

void note_event(const client *c, const char *event)
{
    char extra[128];
    std::snprintf(extra, sizeof extra, "\"event\":\"%s\"", event);
    note("event", c, 0, 0, extra);
}
} // namespace gw
