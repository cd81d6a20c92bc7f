/*
 * Exchanges enciphered messages with the authorization service over one TCP socket. send_message()
 * builds a header, enciphers header and data separately and sends them back to back;
 * read_message() undoes this, with _read_exact() gathering the bytes of each part. The CRC covers
 * the plain data, so it is taken before enciphering and compared after deciphering. A failed call
 * can leave part of a message in the stream, so the connection is to be closed then and not used
 * for another message.
 */
#include "services/comRemoteDeviceAuthorization.h"

#include <chrono>
#include <sys/socket.h>

#include "foundation/crc32.h"
#include "foundation/logger.h"

bool comRemoteDeviceAuthorization::connect(const ipAddress &address, uint16_t port, waitTimeout wait)
{
    // Drops a connection left from an earlier call, so one object can serve several registrations
    // in turn.
    close();
    // The socket follows the address: an AS host reached over IPv6 works.
    if (!_create_socket(address.family, SOCK_STREAM, 0)) {
        OLOG(LL_E, LM_AUTH, "can not create socket.");
        return false;
    }
    if (!_connect(address, port, wait, nullptr)) {
        close();
        return false;
    }
    return true;
}

daregIoResult comRemoteDeviceAuthorization::send_message(uint16_t command, uint16_t length, uint8_t parameter,
                                                         const uint8_t *data, waitTimeout wait)
{
    if (length != 0 && !data)
        return DAREG_IO_RECV_FAIL;
    OLOG(LL_V, LM_AUTH, "send message to server.");
    // dareg_cipher works in place, so the caller's const data is copied first. Without data the
    // CRC stays 0 and only the header is sent.
    std::vector<uint8_t> body;
    uint32_t crc = 0;
    if (length != 0) {
        OLOG(LL_V, LM_AUTH, "packet has data section.");
        crc = crc32_table(data, length);
        body.assign(data, data + length);
    }
    uint8_t header[DAREG_HEADER_LEN];
    dareg_build_header(command, length, parameter, crc, header);
    OLOG(LL_V, LM_AUTH, "encrypt header.");
    dareg_cipher(header, DAREG_HEADER_LEN);
    if (!body.empty()) {
        dareg_cipher(body.data(), uint32_t(body.size()));
        OLOG(LL_V, LM_AUTH, "encrypt data section.");
    }
    socketState st;
    {
        // Held over both parts, so that a concurrent sender can not put its header between this
        // header and its data. The data follows only a header that went out completely.
        std::lock_guard<std::mutex> g(send_mutex_);
        st = _send_data(header, DAREG_HEADER_LEN, wait, -1);
        if (st == socketState::done && !body.empty())
            st = _send_data(body.data(), uint32_t(body.size()), wait, -1);
    }
    OLOG(LL_V, LM_AUTH, "send data by server socket return state : %d", code_of(st));
    if (st == socketState::done)
        return DAREG_IO_OK;
    return st == socketState::timeout ? DAREG_IO_TIMEOUT : DAREG_IO_RECV_FAIL;
}

socketState comRemoteDeviceAuthorization::_read_exact(uint8_t *buffer, uint32_t length, waitTimeout wait)
{
    using clock = std::chrono::steady_clock;
    // One deadline for the whole length: 100 ms times 50 slices gives 5 s, and bytes that trickle
    // in do not extend it. The product is made in 64 bits.
    const auto deadline = clock::now() + std::chrono::milliseconds(uint64_t(wait.interval) * wait.slices);
    uint32_t got = 0;
    while (got < length) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            return socketState::timeout;
        // Slices of the same interval, the last one cut to the deadline.
        uint32_t interval = wait.interval ? wait.interval : 1;
        // Rounds the remaining time up to whole slices: 250 ms left at an interval of 100 gives
        // (250 + 99) / 100 = 3.
        waitTimeout rest{interval, uint32_t((left + interval - 1) / interval)};
        uint32_t n = length - got;
        // n goes in as the bytes still missing and is read afterwards as the bytes that arrived.
        socketState st = _recv_data(buffer + got, n, rest, false, -1);
        if (st != socketState::done)
            return st;
        got += n;
    }
    return socketState::done;
}

daregIoResult comRemoteDeviceAuthorization::read_message(uint16_t &command, uint16_t &parameter,
                                                         std::vector<uint8_t> &data, waitTimeout wait)
{
    data.clear();
    OLOG(LL_V, LM_AUTH, "read message from server.");
    uint8_t header[DAREG_HEADER_LEN];
    socketState st = _read_exact(header, DAREG_HEADER_LEN, wait);
    if (st != socketState::done) {
        OLOG(LL_V, LM_AUTH, "recv data by server socket return state : %d", code_of(st));
        return st == socketState::timeout ? DAREG_IO_TIMEOUT : DAREG_IO_RECV_FAIL;
    }
    OLOG(LL_V, LM_AUTH, "decrypt header.");
    dareg_cipher(header, DAREG_HEADER_LEN);
    daregHeader h = dareg_parse_header(header);
    if (h.version != DAREG_VERSION) {
        OLOG(LL_E, LM_AUTH, "version dismatch : %d", h.version);
        return DAREG_IO_WRONG_VERSION;
    }
    // The expected value is saved because command is overwritten next, on a mismatch too, which
    // tells the caller what came instead. A timeout or a wrong version leaves it unchanged.
    const uint16_t expected = command;
    command = h.command;
    if (expected != 0 && expected != h.command) {
        OLOG(LL_E, LM_AUTH, "ERR cmd [compare_cmd =%d,CMD=%d]", expected, h.command);
        return DAREG_IO_WRONG_COMMAND;
    }
    parameter = h.parameter;
    if (h.length > 0xFFFF)
        OLOG(LL_V, LM_AUTH, "extern data length : %u", h.length);
    if (h.length == 0) {
        OLOG(LL_V, LM_AUTH, "read message by server socket succ.");
        return DAREG_IO_OK;
    }
    OLOG(LL_V, LM_AUTH, "packet has data section.");
    // A length from the network: refused before anything is allocated.
    if (h.length > DAREG_MAX_RECEIVE) {
        OLOG(LL_E, LM_AUTH, "data section of %u bytes refused.", h.length);
        return DAREG_IO_RECV_FAIL;
    }
    data.resize(h.length);
    // The data section gets a deadline of its own, so the whole call can last about twice `wait`.
    st = _read_exact(data.data(), h.length, wait);
    if (st != socketState::done) {
        OLOG(LL_E, LM_AUTH, "recv data by server socket return state : %d", code_of(st));
        data.clear();
        return st == socketState::timeout ? DAREG_IO_TIMEOUT : DAREG_IO_RECV_FAIL;
    }
    OLOG(LL_V, LM_AUTH, "decrypt data section.");
    dareg_cipher(data.data(), h.length);
    // Compared on the deciphered bytes; on a mismatch the section is emptied so that the caller
    // gets no damaged data.
    if (crc32_table(data.data(), h.length) != h.crc) {
        data.clear();
        OLOG(LL_E, LM_AUTH, "CRC not match.");
        return DAREG_IO_CRC_MISMATCH;
    }
    OLOG(LL_V, LM_AUTH, "read message by server socket succ.");
    return DAREG_IO_OK;
}
