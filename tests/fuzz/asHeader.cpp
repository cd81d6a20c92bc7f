// The AS packet reader over a byte stream: arbitrary bytes go into one end of
// a socket pair and read_message takes packets from the other until it stops.
// The first byte chooses plain or enciphered reading and the caller's buffer.
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "os/asFraming.h"
#include "os/communication.h"

namespace {

struct streamReader : communicationServer {
    void attach(int fd) { _attach_descriptor(fd, IP_FAMILY_V4); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536 + 64)
        return 0;
    asPacketHeader h;
    if (as_decode_header(data + 1, size - 1, h)) {
        uint8_t again[AS_HEADER_LEN];
        as_encode_header(h, again);
        if (again[1] != data[2] || again[2] != data[3] || again[3] != data[4] || again[4] != data[5])
            __builtin_trap();
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t off = 1;
    while (off < size) {
        ssize_t n = ::send(sv[0], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    ::close(sv[0]); // the reader sees the end of the stream after the bytes

    streamReader r;
    r.attach(sv[1]);
    if (data[0] & 1) {
        static const uint8_t key[32] = {1, 2, 3}, iv[16] = {4, 5, 6};
        r.set_decrypt_key(key, iv);
    }
    std::vector<uint8_t> mine(data[0] & 2 ? 4096 : 16);
    for (int i = 0; i < 64; ++i) {
        uint16_t cmd = (data[0] & 4) ? 7 : 0, result = 0;
        uint32_t len = 0;
        uint8_t *buf = mine.data();
        int code = r.read_message(cmd, len, result, buf, {1, 1}, static_cast<uint32_t>(mine.size()));
        if (code == AS_READ_OK && len != 0) {
            if (buf[len] != 0)
                __builtin_trap();
            if (buf != mine.data())
                delete[] buf;
        }
        if (code != AS_READ_OK && code != AS_READ_OTHER_COMMAND && code != AS_READ_CRC_MISMATCH)
            break;
    }
    return 0;
}
