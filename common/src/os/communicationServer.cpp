// communicationServer: the AS connection and its packet framing.
#include <cstring>
#include <memory>
#include <new>
#include <sys/socket.h>

#include "foundation/aes.h"
#include "foundation/logger.h"
#include "os/asFraming.h"
#include "os/communication.h"

communicationServer::communicationServer()
    : m_decrypt_ctx(std::make_unique<aes>()), m_encrypt_ctx(std::make_unique<aes>())
{
}

communicationServer::~communicationServer()
{
    close();
}

bool communicationServer::connect(const ipAddress &address, uint16_t port, waitTimeout wait,
                                  bool *unreachable)
{
    {
        std::lock_guard<std::mutex> lock(m_send_mutex);
        m_encrypt_flag = 0;
        m_tx_broken = false;
    }
    m_decrypt_flag.store(0);
    m_rx_broken = false;
    if (unreachable)
        *unreachable = false;
    close();
    if (!_create_socket(address.family, SOCK_STREAM, 0)) {
        OLOG(_fail_level(LL_E), LM_AS, "can not create socket.");
        return false;
    }
    _set_socket_buffer(BIG_SOCKET_BUFFER, BIG_SOCKET_BUFFER);
    if (!_connect(address, port, wait, unreachable)) {
        close();
        return false;
    }
    return true;
}

void communicationServer::set_decrypt_key(const uint8_t *key, const uint8_t *iv)
{
    m_decrypt_ctx->set_key(key, iv, AS_KEY_LEN, AS_CIPHER_BLOCK);
    m_decrypt_flag.store(1);
}

void communicationServer::set_encrypt_key(const uint8_t *key, const uint8_t *iv)
{
    std::lock_guard<std::mutex> lock(m_send_mutex);
    m_encrypt_ctx->set_key(key, iv, AS_KEY_LEN, AS_CIPHER_BLOCK);
    m_encrypt_flag = 1;
}

int communicationServer::send_message(uint16_t command, uint32_t length, uint16_t result,
                                      const uint8_t *data, waitTimeout wait)
{
    OLOG(LL_V, LM_AS, "send message to server.");
    if (length > AS_MAX_SEND_LENGTH || (length != 0 && !data)) {
        OLOG(_fail_level(LL_E), LM_AS, "refused to send packet of command %u with length %u",
             command, length);
        return COMM_ERROR;
    }
    asPacketHeader header;
    header.command = command;
    header.length = length;
    header.result = result;
    if (length != 0) {
        OLOG(LL_V, LM_AS, "packet has data section.");
        header.crc = as_data_crc(data, length);
    }

    std::lock_guard<std::mutex> lock(m_send_mutex);
    if (m_tx_broken) {
        OLOG(_fail_level(LL_E), LM_AS, "send stream is broken");
        return COMM_ERROR;
    }
    // Header and data go out as one buffer; the padding is zero.
    const bool enc = m_encrypt_flag != 0;
    const uint32_t wire = as_wire_length(length, enc);
    const uint32_t total = static_cast<uint32_t>(AS_HEADER_LEN) + wire;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[total]);
    if (!buf) {
        OLOG(_fail_level(LL_E), LM_AS, "no memory for a packet of %u bytes", total);
        return COMM_ERROR;
    }
    as_encode_header(header, buf.get());
    if (length != 0)
        std::memcpy(buf.get() + AS_HEADER_LEN, data, length);
    std::memset(buf.get() + AS_HEADER_LEN + length, 0, wire - length);
    if (enc) {
        // Enciphered under the send mutex, so the chain advances in wire order.
        OLOG(LL_V, LM_AS, "encrypt header.");
        m_encrypt_ctx->encrypt(buf.get(), buf.get(), AS_HEADER_LEN, AS_CIPHER_MODE_CBC);
        if (wire != 0) {
            m_encrypt_ctx->encrypt(buf.get() + AS_HEADER_LEN, buf.get() + AS_HEADER_LEN, wire,
                                   AS_CIPHER_MODE_CBC);
            OLOG(LL_V, LM_AS, "encrypt data section.");
        }
    }
    uint32_t sent = 0;
    int state = _send_data(buf.get(), total, wait, -1, &sent);
    OLOG(LL_V, LM_AS, "send data by server socket return state : %d", state);
    if (state != SOCK_STATE_DONE && (enc || sent != 0)) {
        // Part of a packet, or a packet the cipher chain has already passed:
        // the peer can no longer follow this stream.
        m_tx_broken = true;
        OLOG(_fail_level(LL_E), LM_AS, "send stream broken after %u of %u bytes", sent, total);
        return COMM_ERROR;
    }
    return _map_result(state);
}

int communicationServer::_read_exact(uint8_t *buffer, uint32_t length, waitTimeout wait,
                                     uint32_t &got)
{
    got = 0;
    uint32_t n = length;
    int state = _recv_data(buffer, n, wait, true, -1);
    got = n;
    return state;
}

bool communicationServer::_discard(uint32_t length, waitTimeout wait)
{
    uint8_t scratch[4096];
    const bool dec = m_decrypt_flag.load() != 0;
    while (length != 0) {
        uint32_t n = length < sizeof scratch ? length : static_cast<uint32_t>(sizeof scratch);
        uint32_t got = 0;
        if (_read_exact(scratch, n, wait, got) != SOCK_STATE_DONE)
            return false;
        if (dec) // keeps the chain in step with the sender
            m_decrypt_ctx->decrypt(scratch, scratch, n, AS_CIPHER_MODE_CBC);
        length -= n;
    }
    return true;
}

int communicationServer::read_message(uint16_t &command, uint32_t &length, uint16_t &result,
                                      uint8_t *&data, waitTimeout wait, uint32_t capacity)
{
    const uint16_t expected = command;
    const waitTimeout header_wait{wait.interval, 1};
    const uint64_t attempts = static_cast<uint64_t>(wait.slices) + 1;
    if (m_rx_broken) {
        OLOG(_fail_level(LL_E), LM_AS, "receive stream is broken");
        return AS_READ_ERROR;
    }
    int code = AS_READ_TIMEOUT;
    for (uint64_t attempt = 0; attempt < attempts; ++attempt) {
        if (attempt != 0 && (is_stopped() || (m_cancel_flag && m_cancel_flag->load())))
            break;
        OLOG(LL_V, LM_AS, "read message from server.");
        uint8_t hdr[AS_HEADER_LEN];
        uint32_t got = 0;
        int state = _read_exact(hdr, AS_HEADER_LEN, header_wait, got);
        if (state != SOCK_STATE_DONE && got != 0) {
            // Part of a header arrived: the rest belongs to it, whatever the wait.
            uint32_t more = 0;
            state = _read_exact(hdr + got, static_cast<uint32_t>(AS_HEADER_LEN) - got, wait, more);
            if (state != SOCK_STATE_DONE) {
                m_rx_broken = true;
                OLOG(_fail_level(LL_E), LM_AS, "stream broken in a header, state %d", state);
                return AS_READ_ERROR;
            }
        }
        if (state != SOCK_STATE_DONE) {
            OLOG(LL_V, LM_AS, "recv data by server socket return state : %d", state);
            if (state == SOCK_STATE_TIMEOUT) {
                code = AS_READ_TIMEOUT;
                continue;
            }
            return AS_READ_ERROR;
        }
        OLOG(LL_V, LM_AS, "data available.");
        const bool dec = m_decrypt_flag.load() != 0;
        if (dec) {
            OLOG(LL_V, LM_AS, "decrypt header.");
            m_decrypt_ctx->decrypt(hdr, hdr, AS_HEADER_LEN, AS_CIPHER_MODE_CBC);
        }
        asPacketHeader h;
        as_decode_header(hdr, sizeof hdr, h);
        if (h.version != AS_PACKET_VERSION) {
            // Nothing in this header can be trusted, so the next packet's start
            // is unknown: the stream is over.
            OLOG(_fail_level(LL_E), LM_AS, "version dismatch : %d", h.version);
            m_rx_broken = true;
            return AS_READ_OTHER_VERSION;
        }
        command = h.command;
        const uint32_t wire = as_wire_length(h.length, dec);
        if (expected != 0 && h.command != expected) {
            OLOG(_fail_level(LL_E), LM_AS, "ERR cmd [compare_cmd =%d,CMD=%d]", expected, h.command);
            // Skip the rejected packet's data, so the next header is a header.
            if (wire != 0 && !_discard(wire, wait)) {
                m_rx_broken = true;
                return AS_READ_ERROR;
            }
            code = AS_READ_OTHER_COMMAND;
            continue;
        }
        result = h.result;
        length = h.length;
        if (h.flags & AS_FLAG_LONG_LENGTH)
            OLOG(LL_V, LM_AS, "extern data length : %d", static_cast<int>(h.length));
        if (h.length == 0) {
            OLOG(LL_V, LM_AS, "read message by server socket succ.");
            return AS_READ_OK;
        }
        OLOG(LL_V, LM_AS, "packet has data section.");
        uint8_t *buf = nullptr;
        std::unique_ptr<uint8_t[]> owned;
        if (data && !(h.flags & AS_FLAG_LONG_LENGTH) && static_cast<uint64_t>(wire) + 1 <= capacity) {
            buf = data;
        } else {
            owned.reset(new (std::nothrow) uint8_t[static_cast<size_t>(wire) + 1]);
            buf = owned.get();
            if (!buf) {
                OLOG(_fail_level(LL_E), LM_AS, "no memory for a packet of %u bytes", wire);
                m_rx_broken = true;
                return AS_READ_ERROR;
            }
        }
        state = _read_exact(buf, wire, wait, got);
        if (state != SOCK_STATE_DONE) {
            OLOG(_fail_level(LL_E), LM_AS, "recv data by server socket return state : %d", state);
            m_rx_broken = true; // in mid packet: nothing later can be framed
            return AS_READ_ERROR;
        }
        if (dec) {
            m_decrypt_ctx->decrypt(buf, buf, wire, AS_CIPHER_MODE_CBC);
            OLOG(LL_V, LM_AS, "decrypt data section.");
        }
        if (as_data_crc(buf, h.length) != h.crc) {
            OLOG(_fail_level(LL_E), LM_AS, "CRC not match.");
            return AS_READ_CRC_MISMATCH;
        }
        buf[h.length] = 0;
        data = owned ? owned.release() : buf;
        OLOG(LL_V, LM_AS, "read message by server socket succ.");
        return AS_READ_OK;
    }
    return code;
}
